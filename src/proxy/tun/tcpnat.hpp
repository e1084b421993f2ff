// The reflection NAT of the packet stack: the flow table that lets the kernel's own TCP
// stack end every captured application connection at a local listener. An application's
// flow A→D is given a reflection endpoint R (an address of the tunnel's prefix and a port);
// its packets are rewritten R→L (L: the listener) and the listener's answers L→R become
// D→A. This table keeps the flows, hands out the endpoints, follows each flow's state from
// the flags seen both ways and decides when a flow expires and when its endpoint is free
// again. The stack parses, rewrites and writes the packets; nothing here reads a clock or
// touches a device: times come from the caller (the engine clock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/netaddr.hpp"
#include "base/stream.hpp"

namespace orvo::proxy::tun {

// One flow's pair of ends: the application's address and port and its destination (or, in
// the UDP table, the same pair for a session).
struct flowKey {
  base::AddrPort src;
  base::AddrPort dst;
  friend bool operator==(const flowKey&, const flowKey&) = default;
};

struct flowKeyHash {
  size_t operator()(const flowKey& k) const noexcept {
    return k.src.hash() * 0x9e3779b97f4a7c15ULL ^ k.dst.hash();
  }
};

enum class tcpState : uint8_t {
  stateNew = 0,      // the application's SYN went to the listener; no answer yet
  stateOpen = 1,     // the kernel side has answered
  stateClosing = 2,  // a reset, or FINs from both sides; ends at until
  stateRetired = 3,  // over; out of the forward table, its endpoint held until until
};

// A flow's idle and hold times.
inline constexpr base::Duration kTCPHalfOpen = std::chrono::seconds(30);
inline constexpr base::Duration kTCPResetLinger = std::chrono::seconds(5);
inline constexpr base::Duration kTCPFinLinger = std::chrono::seconds(30);
inline constexpr base::Duration kTCPResetHold = std::chrono::seconds(10);
inline constexpr base::Duration kTCPHold = std::chrono::seconds(150);
// One allocation examines at most this many candidates.
inline constexpr uint64_t kReflMaxProbes = 65536;

// An endpoint as the NAT keeps it: the address's 16 bytes (an IPv4 address in its mapped
// form) with its family and the port, 20 bytes and no zone (addresses read from packets
// carry none). Hashed and compared as plain bytes.
struct natEnd {
  std::array<uint32_t, 4> words{};
  uint16_t port = 0;
  uint8_t family = 0;  // 4, 6, or 0 for the invalid address

  static natEnd of(const base::AddrPort& ap) {
    const base::Addr& a = ap.addr();
    const uint64_t hi = a.high64();
    const uint64_t lo = a.low64();
    natEnd e;
    e.words = {static_cast<uint32_t>(hi >> 32), static_cast<uint32_t>(hi),
               static_cast<uint32_t>(lo >> 32), static_cast<uint32_t>(lo)};
    e.port = ap.port();
    e.family = a.is4() ? 4 : a.is6() ? 6 : 0;
    return e;
  }
  base::AddrPort addrPort() const {
    if (family == 0) return {base::Addr(), port};
    const uint64_t hi = uint64_t{words[0]} << 32 | words[1];
    const uint64_t lo = uint64_t{words[2]} << 32 | words[3];
    return {base::Addr::fromBits(hi, lo, family == 4), port};
  }
  // Word by word: comparing the array whole calls memcmp, dear on the packet path.
  friend bool operator==(const natEnd& a, const natEnd& b) {
    return a.words[3] == b.words[3] && a.port == b.port && a.words[2] == b.words[2] &&
           a.words[1] == b.words[1] && a.words[0] == b.words[0] && a.family == b.family;
  }
};

// The hashes fold an endpoint's words into one and mix once at the end.
inline uint64_t natFold(const natEnd& e) noexcept {
  const uint64_t hi = uint64_t{e.words[0]} << 32 | e.words[1];
  const uint64_t lo = uint64_t{e.words[2]} << 32 | e.words[3];
  return lo ^ (hi << 7 | hi >> 57) ^ (uint64_t{e.port} << 8 | e.family) << 40;
}
inline size_t natMix(uint64_t h) noexcept {
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 31);
}

struct natEndHash {
  size_t operator()(const natEnd& e) const noexcept { return natMix(natFold(e)); }
};

// The forward table's key: the application's end and what it addressed.
struct natKey {
  natEnd app;
  natEnd dst;
  friend bool operator==(const natKey&, const natKey&) = default;
};

struct natKeyHash {
  size_t operator()(const natKey& k) const noexcept {
    return natMix(natFold(k.app) * 0x94d049bb133111ebULL ^ natFold(k.dst));
  }
};

struct tcpFlow {
  natEnd app;           // the application's end (A)
  natEnd dst;           // what it addressed (D)
  natEnd refl;          // the reflection endpoint (R)
  natEnd lis;           // the listener it is sent to (L)
  bool dns = false;     // the accepted connection goes to the stack's DNS server
  tcpState state = tcpState::stateNew;
  bool finApp = false;
  bool finKern = false;
  uint32_t appAck = 0;  // the application's last acknowledgment number
  bool hasAck = false;
  base::TimePoint created;
  base::TimePoint seen;
  base::TimePoint until;  // of stateClosing and stateRetired
  base::StreamPtr conn;   // the accepted connection, once there is one
};

// The endpoints of one family: candidate k is addrs[k / ports] with port lo + k % ports.
struct reflPool {
  std::vector<base::Addr> addrs;
  uint16_t lo = 0;
  uint16_t hi = 0;
  uint64_t next = 0;
  uint64_t candidates() const;
  natEnd candidate(uint64_t k) const;
};

// What sweep reports of a flow that expired, as it was before it was retired.
struct expiredFlow {
  base::AddrPort app;
  base::AddrPort dst;
  uint32_t appAck = 0;
  bool hasAck = false;
  base::StreamPtr conn;
};

// What fromApp gives: where to send the packet, or why not.
struct appRoute {
  bool ok = false;
  bool exhausted = false;  // failed for lack of a free endpoint
  base::AddrPort refl;
  base::AddrPort lis;
};

// The ends a kernel-side packet is rewritten to: from dst to app.
struct kernelRoute {
  base::AddrPort dst;
  base::AddrPort app;
};

// What an accepted connection stands for.
struct acceptedFlow {
  base::AddrPort app;
  base::AddrPort dst;
  bool dns = false;
};

// A uniform number below n (n > 0).
using natRandom = std::function<uint64_t(uint64_t n)>;

class tcpNAT {
 public:
  // Each pool with a candidate starts at a random one (rnd; empty: a generator seeded from
  // the system's random source).
  tcpNAT(std::vector<base::Addr> refl4, std::vector<base::Addr> refl6, uint16_t portLo,
         uint16_t portHi, natRandom rnd = {});
  tcpNAT(const tcpNAT&) = delete;
  tcpNAT& operator=(const tcpNAT&) = delete;

  // Whether a flow of (app, dst) exists that is not closing.
  bool has(const base::AddrPort& app, const base::AddrPort& dst);
  // An application's packet with TCP flags and acknowledgment number ack. A pure SYN (of
  // FIN, SYN, RST and ACK only SYN) without a live flow makes one; lis unset (no listener of
  // the family) refuses it.
  appRoute fromApp(const base::AddrPort& app, const base::AddrPort& dst, uint8_t flags,
                   uint32_t ack, base::TimePoint now, const base::AddrPort& lis, bool dns);
  // A listener's packet sent to refl; nothing for an unknown or retired flow.
  std::optional<kernelRoute> fromKernel(const base::AddrPort& refl, base::TimePoint now,
                                        uint8_t flags);
  // The listener accepted a connection from refl; conn is recorded in the flow. Nothing for
  // an unknown or retired flow (a closing one is accepted).
  std::optional<acceptedFlow> accepted(const base::AddrPort& refl, base::StreamPtr conn);
  // Retires what expired by now (open flows idle longer than tcpIdle) and frees endpoints
  // whose hold passed. The caller resets and closes what is listed, outside the lock.
  std::vector<expiredFlow> sweep(base::TimePoint now, base::Duration tcpIdle);
  // Empties both tables; total stays.
  void closeAll();
  // Flows made and not retired, and flows ever made.
  std::pair<uint64_t, uint64_t> counts();

 private:
  bool allocLocked(bool v4, base::TimePoint now, natEnd& out);
  void retireLocked(tcpFlow& f, base::TimePoint now);

  std::mutex mu_;  // guards everything below
  // Both tables are keyed by packed endpoints; the reverse one holds the flows in its nodes,
  // whose addresses stay put, so the forward one can point at them.
  std::unordered_map<natKey, tcpFlow*, natKeyHash> fwd_;
  std::unordered_map<natEnd, tcpFlow, natEndHash> rev_;  // owns the flows
  reflPool pools_[2];                                // IPv4, IPv6
  uint64_t active_ = 0;
  uint64_t total_ = 0;
};

}  // namespace orvo::proxy::tun

// IP fragments in both directions: the reassembler that rebuilds whole datagrams from the
// fragments applications send into the tunnel, and the splitting of what the stack sends
// into fragments that fit the device's MTU.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/netaddr.hpp"
#include "proxy/tun/packet.hpp"

namespace orvo::proxy::tun {

// No fragment may end beyond this payload byte: a rebuilt IPv4 packet stays within 65535
// bytes behind its 20-byte header, an IPv6 one within the 16-bit payload length.
inline constexpr int kFragMaxEnd = 65495;
// At most this many datagrams in progress.
inline constexpr size_t kFragMaxDatagrams = 64;
// At most this many bytes of data buffers over all datagrams in progress.
inline constexpr size_t kFragMaxBytes = size_t{4} << 20;
// A datagram not complete this long after its first fragment is dropped.
inline constexpr base::Duration kFragTimeout = std::chrono::seconds(15);

// Identifies one datagram.
struct fragKey {
  base::Addr src;
  base::Addr dst;
  uint32_t id = 0;  // IPv4 identification widened, or the IPv6 Fragment header's
  uint8_t proto = 0;
  friend bool operator==(const fragKey&, const fragKey&) = default;
};

struct fragKeyHash {
  size_t operator()(const fragKey& k) const noexcept;
};

// One datagram in progress.
struct fragEntry {
  std::vector<uint8_t> data;  // the payload so far at its offsets; as long as the largest end
  std::array<uint64_t, 128> have{};  // bit i: the 8-byte block i has arrived
  int total = -1;                    // the whole payload's length once the last fragment came
  int got = 0;                       // payload bytes received
  base::TimePoint deadline;
};

// Rebuilds datagrams from their fragments. Any overlap or repeat discards the datagram.
// Times are engine-clock time points given by the caller; nothing here reads a clock.
class reassembler {
 public:
  // Takes one fragment: pkt parsed as ip (its payload lies from ip.headerLen to
  // ip.totalLen). Returns the rebuilt packet once the datagram is complete; nothing while it
  // waits for more or when the fragment was refused.
  std::optional<std::vector<uint8_t>> add(std::span<const uint8_t> pkt, const ipPacket& ip,
                                          base::TimePoint now);
  // Drops every datagram whose deadline lies before now.
  void expire(base::TimePoint now);

 private:
  using Map = std::unordered_map<fragKey, fragEntry, fragKeyHash>;
  void expireLocked(base::TimePoint now);
  void eraseLocked(Map::iterator it);

  std::mutex mu_;  // guards everything below
  Map m_;
  size_t bytes_ = 0;  // the data lengths of all entries
};

// Splits payload (everything behind the IP header) into fragments of a datagram from src to
// dst that each fit mtu, and hands each, a complete packet, to emit in order of offset.
// IPv4 fragments carry id's low 16 bits, IPv6 fragments a Fragment header with all of it.
// Nothing is sent when the MTU leaves less than 8 payload bytes a fragment.
void fragmentPayload(const base::Addr& src, const base::Addr& dst, uint8_t protocol, int mtu,
                     uint32_t id, std::span<const uint8_t> payload,
                     const std::function<void(std::vector<uint8_t>)>& emit);

}  // namespace orvo::proxy::tun

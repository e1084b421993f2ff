// The user-space packet stack of the TUN capture. It reads the device's IP packets and
// turns them into what the engine understands: TCP is not ended here but reflected (the
// NAT of tcpnat.hpp rewrites each application flow towards a local listener on the
// tunnel's own address, whose accepted connections go to HandleTCP with the application's
// addresses), UDP flows become sessions (udp.hpp) for HandleUDP. What the stack itself
// builds (resets, UDP replies, ICMP) is fragmented above the MTU. Pings and DNS sent to the
// tunnel are answered by the stack itself (icmp.cpp, dns.cpp). Every unwanted packet moves one
// of thirteen counters instead of a log line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/memory.hpp"
#include "base/socket_stream.hpp"
#include "base/stream.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "proxy/tun/config.hpp"
#include "proxy/tun/device.hpp"
#include "proxy/tun/frag.hpp"
#include "proxy/tun/icmp.hpp"
#include "proxy/tun/tcpnat.hpp"
#include "proxy/tun/tun.hpp"
#include "proxy/tun/udp.hpp"

namespace orvo::proxy::tun {

class stack;

// The connection HandleTCP receives: the listener's accepted connection, which reports the
// application's destination as its local end and the application as its remote end. Bytes
// pass unchanged, so it hands its descriptor to the relay (spliceFd).
class tcpConn final : public base::StreamWrapper {
 public:
  tcpConn(base::StreamPtr inner, std::weak_ptr<stack> s);
  void setEnds(base::AddrPort local, base::AddrPort remote);
  const base::AddrPort& local() const { return local_; }
  const base::AddrPort& remote() const { return remote_; }

  // The first call leaves the stack's set; every call closes the wrapped connection.
  void close() override;
  std::string localAddress() const override { return local_.toString(); }
  std::string remoteAddress() const override { return remote_.toString(); }
  int spliceFd() override { return innerPtr()->spliceFd(); }

 private:
  std::weak_ptr<stack> s_;
  base::AddrPort local_;
  base::AddrPort remote_;
  std::atomic<bool> once_{false};
};
using tcpConnPtr = std::shared_ptr<tcpConn>;

// A listener's or connection's "ip:port" as an address and port: IPv4-mapped made IPv4, no
// zone; nothing for anything else.
std::optional<base::AddrPort> addrPortOf(std::string_view address);

// The thirteen counters, each moved atomically.
struct stackCounters {
  std::atomic<uint64_t> packetsIn{0};
  std::atomic<uint64_t> packetsOut{0};
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<uint64_t> dnsQueries{0};
  std::atomic<uint64_t> icmpEchoes{0};
  std::atomic<uint64_t> reassembled{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> natExhausted{0};
  std::atomic<uint64_t> queueDrops{0};
  std::atomic<uint64_t> readErrors{0};
  std::atomic<uint64_t> writeErrors{0};
};

// Moves one of the counters.
inline void count(std::atomic<uint64_t>& c, uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}

// The room in front of what the stack builds, where sendIP writes the IP header.
inline constexpr size_t kIPRoom = 40;
// The read buffer's size: the largest IP packet, an IPv6 one of 65535 payload bytes (a
// device with offloads hands over super-segments that large).
inline constexpr size_t kReadBufSize = 40 + 65535;
// The first so many read and write failures are logged.
inline constexpr uint64_t kLoggedIOErrors = 10;
// DNS queries over UDP resolved at once.
inline constexpr size_t kDNSSlots = 512;

class stack final : public udpOwner, public std::enable_shared_from_this<stack> {
 public:
  // The defaults: no logf discards lines; sweepEvery <= 0 gives 2 s; portLo 0 gives the
  // ports 1024 to 65535. rnd picks the NAT's first candidates (tests).
  static std::shared_ptr<stack> newStack(devicePtr dev, HandlerPtr h, stackConfig cfg,
                                         natRandom rnd = {});
  // With a pinger for echo requests to outside destinations (none: they are dropped).
  static std::shared_ptr<stack> newStack(devicePtr dev, HandlerPtr h, pingerPtr ping,
                                         stackConfig cfg, natRandom rnd = {});
  ~stack() override;

  // Before run: one listener per family. "tun: listener has no TCP address".
  base::Status addListener(base::ListenerPtr l);
  // Starts the reading task (on the device's loop), the housekeeping task and one accepting
  // task per listener (each on its listener's loop).
  void run();
  // Stops everything once: the stack's call ends, the listeners and the device close, the
  // UDP sessions end, the NAT empties, the handed-out connections close, and the stack's own
  // tasks are joined. The device's close result; a second call gives no error.
  base::Task<base::Status> shutdown();
  TunnelStats stats();

  // One packet read from the device, handled in place (the reading task; tests, fuzzing and
  // benchmarks call it directly). Nothing of pkt is kept after it returns.
  void handle(std::span<uint8_t> pkt);
  // The same behind its offload header: a TCP super-segment or partial checksum is
  // reflected as it is and written back behind the same header; anything else is made
  // whole first (its checksum completed, a UDP super-segment cut into datagrams).
  void handle(std::span<uint8_t> pkt, const vnetHeader& off);
  // One housekeeping pass at now.
  void sweep(base::TimePoint now);

  base::Status sendUDP(const base::AddrPort& src, const base::AddrPort& dst,
                       std::span<const uint8_t> payload) override;
  udpTable& udpSessions() override { return udp_; }
  // DNS over one connection of a flow to port 53 (meta: "tcp", the application, where it
  // connected): queries behind their 2-byte lengths, each read within 30 s and answered in
  // order, each answer written within 10 s. Ends well on a length of 0, on a query the
  // handler gives no answer for and on an answer over 65535 bytes; else with the failed
  // read's or write's error. The caller closes the connection.
  base::Task<base::Status> serveDNS(base::Stream& conn, const Meta& meta);
  // An administratively-prohibited ICMP error about pkt (parsed as ip, cut to its total
  // length), to its source: IPv4 type 3 code 13 quoting the header and 8 bytes, IPv6 type 1
  // code 1 quoting up to 1232 bytes. From pkt's destination, or the tunnel's own address
  // when that is unroutable.
  void sendICMPError(std::span<const uint8_t> pkt, const ipPacket& ip);

  const stackConfig& config() const { return cfg_; }
  const stackCounters& counters() const { return st_; }
  tcpNAT& nat() { return nat_; }

 private:
  friend class tcpConn;
  stack(devicePtr dev, HandlerPtr h, pingerPtr ping, stackConfig cfg, natRandom rnd);

  base::Task<void> readLoop(std::shared_ptr<stack> self);
  base::Task<void> janitor(std::shared_ptr<stack> self);
  base::Task<void> acceptLoop(std::shared_ptr<stack> self, base::ListenerPtr l);
  void accept(base::StreamPtr c);
  // Where a DNS query or a new UDP flow is handled: the next work loop other than the
  // device's, the device's own when there is no other.
  boost::asio::any_io_executor workLoop() const;
  // Starts task in the handler group on ex once the packet in hand is done: never inside
  // handle(), so the reading task never runs a handler's work.
  void handOff(boost::asio::any_io_executor ex, const char* name, base::Task<void> task);
  static base::Task<void> runTCP(std::shared_ptr<stack> self, tcpConnPtr conn, Meta meta);
  static base::Task<void> runUDP(std::shared_ptr<stack> self, udpSessionPtr s, Meta meta);
  static base::Task<base::Status> closeDevice(devicePtr dev);

  // pkt cut to its total length, by protocol.
  void dispatch(std::span<uint8_t> pkt, const ipPacket& ip);
  void handleOffloaded(std::span<uint8_t> pkt, const ipPacket& ip, const vnetHeader& off);
  void handleTCP(std::span<uint8_t> pkt, const ipPacket& ip, const vnetHeader& off);
  void handleUDP(std::span<uint8_t> pkt, const ipPacket& ip);
  void handleICMP(std::span<uint8_t> pkt, const ipPacket& ip);
  void icmpEcho(std::span<const uint8_t> pkt, const ipPacket& ip, std::span<const uint8_t> msg);
  void icmpUnreachable(std::span<const uint8_t> quoted);
  bool isLocal(const base::Addr& a) const;
  void sendEchoReply(const base::Addr& src, const base::Addr& dst, uint16_t id, uint16_t seq,
                     std::span<const uint8_t> data);
  static base::Task<void> runPing(std::shared_ptr<stack> self, base::AsyncSemaphore::Permit slot,
                                  base::Addr app, base::Addr dst, uint16_t id, uint16_t seq,
                                  std::vector<uint8_t> data);

  // DNS served inside the tunnel (dns.cpp).
  void dnsUDP(const base::AddrPort& src, const base::AddrPort& dst, std::span<const uint8_t> query);
  // The handler's answer, a SERVFAIL when it fails, nothing when the stack is shutting down.
  base::Task<std::optional<std::vector<uint8_t>>> resolve(std::span<const uint8_t> query,
                                                          const Meta& meta);
  static base::Task<void> runDNSUDP(std::shared_ptr<stack> self, base::AsyncSemaphore::Permit slot,
                                    std::vector<uint8_t> query, base::AddrPort src,
                                    base::AddrPort dst);
  static base::Task<void> serveDNSTCP(std::shared_ptr<stack> self, tcpConnPtr conn,
                                      base::AddrPort src, base::AddrPort dst);
  void replyRST(const ipPacket& ip, const tcpHeader& th);
  void sendReset(const base::AddrPort& from, const base::AddrPort& to, uint32_t seq, uint32_t ack,
                 bool withAck);
  // A buffer of need bytes for a packet the stack builds (pooled when small), given to fn.
  template <class Fn>
  void withOutBuf(size_t need, Fn&& fn) {
    if (need <= kPacketBufSize) {
      bufPool::Buf pooled = packetPool().get();
      fn(std::span<uint8_t>(pooled.get(), need));
      packetPool().put(std::move(pooled));
      return;
    }
    std::vector<uint8_t> big(need);
    fn(std::span<uint8_t>(big));
  }
  // buf: 40 bytes of room, then the transport header and data.
  void sendIP(std::span<uint8_t> buf, const base::Addr& src, const base::Addr& dst,
              uint8_t protocol);
  void write(std::span<const uint8_t> pkt, const vnetHeader& off = {});

  bool deliverable(const base::Addr& a) const;
  bool isDNS(const base::Addr& dst, uint16_t port) const;
  bool track(const tcpConnPtr& c);
  void untrack(tcpConn* c);
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    cfg_.logf(fmt::format(f, std::forward<Args>(args)...));
  }

  stackConfig cfg_;
  devicePtr dev_;
  HandlerPtr h_;
  ConnFilter* filter_ = nullptr;  // h_ itself, when it is one
  pingerPtr ping_;                // none: pings to outside destinations are dropped
  tcpNAT nat_;
  udpTable udp_;
  // The janitor gives freed memory back once a burst of flows has ended (at least
  // kBurstFlows flows at once, then fewer than half of them).
  static constexpr size_t kBurstFlows = 1024;
  base::BurstWatch burst_{kBurstFlows};
  reassembler frag_;
  base::Addr bcast4_;                  // the directed broadcast of addr4
  std::array<base::AddrPort, 2> lis_;  // the IPv4 and IPv6 listeners' addresses
  std::vector<base::ListenerPtr> lns_;
  stackCounters st_;
  std::atomic<uint32_t> ipID_{0};
  base::AsyncSemaphore dnsSem_{kDNSSlots};    // UDP queries in flight
  base::AsyncSemaphore icmpSem_{kPingSlots};  // forwarded pings in flight
  // Reading, housekeeping, accepting and forwarded pings; joined by shutdown.
  base::TaskGroup own_;
  base::TaskGroup handlers_;  // HandleTCP, HandleUDP and DNS; never joined
  std::atomic<bool> closing_{false};
  std::atomic<bool> running_{false};
  std::mutex connMu_;  // guards conns_
  std::unordered_map<tcpConn*, tcpConnPtr> conns_;
};

}  // namespace orvo::proxy::tun

// The user-space packet stack of the TUN capture. It reads the device's IP packets and
// turns them into what the engine understands: TCP is not ended here but reflected (the
// NAT of tcpnat.hpp rewrites each application flow towards a local listener on the
// tunnel's own address, whose accepted connections go to HandleTCP with the application's
// addresses), UDP flows become sessions (udp.hpp) for HandleUDP. What the stack itself
// builds (resets, UDP replies) is fragmented above the MTU. Every unwanted packet moves one
// of thirteen counters instead of a log line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/socket_stream.hpp"
#include "base/stream.hpp"
#include "base/task.hpp"
#include "proxy/tun/config.hpp"
#include "proxy/tun/device.hpp"
#include "proxy/tun/frag.hpp"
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

// The read buffer's size: the largest IP packet.
inline constexpr size_t kReadBufSize = 65535;
// The first so many read and write failures are logged.
inline constexpr uint64_t kLoggedIOErrors = 10;

class stack final : public udpOwner, public std::enable_shared_from_this<stack> {
 public:
  // The defaults: no logf discards lines; sweepEvery <= 0 gives 2 s; portLo 0 gives the
  // ports 1024 to 65535. rnd picks the NAT's first candidates (tests).
  static std::shared_ptr<stack> newStack(devicePtr dev, HandlerPtr h, stackConfig cfg,
                                         natRandom rnd = {});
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
  // One housekeeping pass at now.
  void sweep(base::TimePoint now);

  base::Status sendUDP(const base::AddrPort& src, const base::AddrPort& dst,
                       std::span<const uint8_t> payload) override;
  udpTable& udpSessions() override { return udp_; }

  const stackConfig& config() const { return cfg_; }
  const stackCounters& counters() const { return st_; }
  tcpNAT& nat() { return nat_; }

 private:
  friend class tcpConn;
  stack(devicePtr dev, HandlerPtr h, stackConfig cfg, natRandom rnd);

  base::Task<void> readLoop(std::shared_ptr<stack> self);
  base::Task<void> janitor(std::shared_ptr<stack> self);
  base::Task<void> acceptLoop(std::shared_ptr<stack> self, base::ListenerPtr l);
  void accept(base::StreamPtr c);
  static base::Task<void> runTCP(std::shared_ptr<stack> self, tcpConnPtr conn, Meta meta);
  static base::Task<void> runUDP(std::shared_ptr<stack> self, udpSessionPtr s, Meta meta);
  static base::Task<base::Status> closeDevice(devicePtr dev);

  void handleTCP(std::span<uint8_t> pkt, const ipPacket& ip);
  void handleUDP(std::span<uint8_t> pkt, const ipPacket& ip);
  void handleICMP(std::span<uint8_t> pkt, const ipPacket& ip);
  void sendICMPError(std::span<const uint8_t> pkt, const ipPacket& ip);
  void replyRST(const ipPacket& ip, const tcpHeader& th);
  void sendReset(const base::AddrPort& from, const base::AddrPort& to, uint32_t seq, uint32_t ack,
                 bool withAck);
  // buf: 40 bytes of room, then the transport header and data.
  void sendIP(std::span<uint8_t> buf, const base::Addr& src, const base::Addr& dst,
              uint8_t protocol);
  void write(std::span<const uint8_t> pkt);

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
  tcpNAT nat_;
  udpTable udp_;
  reassembler frag_;
  base::Addr bcast4_;                  // the directed broadcast of addr4
  std::array<base::AddrPort, 2> lis_;  // the IPv4 and IPv6 listeners' addresses
  std::vector<base::ListenerPtr> lns_;
  stackCounters st_;
  std::atomic<uint32_t> ipID_{0};
  base::TaskGroup own_;       // reading, housekeeping, accepting; joined by shutdown
  base::TaskGroup handlers_;  // HandleTCP and HandleUDP; never joined
  std::atomic<bool> closing_{false};
  std::atomic<bool> running_{false};
  std::mutex connMu_;  // guards conns_
  std::unordered_map<tcpConn*, tcpConnPtr> conns_;
};

}  // namespace orvo::proxy::tun

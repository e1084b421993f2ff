// The direct path: the system's sockets and resolver as a Base (SystemBase), and the
// Dialer that reaches destinations without a proxy (directDialer) with its datagram socket
// that also sends to host names (directPacketConn).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/stream.hpp"
#include "base/task.hpp"
#include "base/udp.hpp"
#include "proxy/outbound/dialer.hpp"

namespace orvo::proxy::outbound {

namespace asio = boost::asio;

// Sets options on a raw socket before it connects (streams) or binds (datagrams), such as
// binding it to an interface (base::bindToInterface). network and address are those of the
// operation; a failure ends it.
using SocketControl = std::function<base::Status(const base::Call& call, std::string_view network,
                                                 std::string_view address, int fd)>;
// A name resolver: the host's addresses in the resolver's order.
using LookupFn = std::function<base::Task<base::Result<std::vector<base::Addr>>>(base::Call call,
                                                                                 std::string host)>;

// The Base over the operating system's sockets and resolver. Its zero value is ready to
// use; it ignores InterfaceFrom(call) unless a control hook reads it. Holds no mutable
// state: any number of tasks may use it at once.
struct SystemBase final : Base {
  struct DialerSettings {
    // The TCP keep-alive period (idle time and probe interval); zero or less: off.
    std::chrono::seconds keepAlive{15};
    SocketControl control;
  };
  struct ListenSettings {
    SocketControl control;
    // The receive buffer asked for on every datagram socket (base::setReceiveBuffer); zero
    // or less: the system's default. A refusal leaves the socket as it is and logs a
    // warning, once per process.
    int receiveBuffer = base::kBusyReceiveBuffer;
  };

  DialerSettings Dialer;
  ListenSettings Listen;
  // The resolver for LookupHost; null: the system's (getaddrinfo on the blocking pool).
  LookupFn Resolver;

  // network "tcp", "tcp4" or "tcp6"; a host name in address is looked up and its addresses
  // are tried in order ("tcp4"/"tcp6" keep only that family). Errors read as
  // "dial tcp 127.0.0.1:1: connect: connection refused"; a dial cut by the call carries
  // the call's error.
  base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call, std::string network,
                                                        std::string address) override;
  // network "udp", "udp4" or "udp6"; address "host:port" with an empty host for every
  // local address (a dual-stack socket for "udp" where IPv6 is available).
  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call, std::string network,
                                                       std::string address) override;
  // An address literal is its own answer. Lookup failures carry DNSError and read as
  // "lookup nowhere.invalid: no such host".
  base::Task<base::Result<std::vector<base::Addr>>> LookupHost(base::Call call,
                                                               std::string host) override;
};

// The "network" check of dialers: "", "tcp", "tcp4" and "tcp6" pass; anything else fails
// with "unsupported network %q (only tcp)".
base::Status checkNetwork(std::string_view network);

// How long the fallback family waits for the primary one in a dial to a name with both.
inline constexpr std::chrono::milliseconds kFallbackDelay{300};

// The Dialer without a proxy, named "Direct". It resolves names through its Base, races
// the two address families (the resolver's first answer picks the primary family, the
// other starts kFallbackDelay later or as soon as the primary one has failed), and leaves
// through its own interface when it has one (overriding the call's). Its errors are the
// Base's, plain: callers wrap them with their stage. Thread-safe; the tasks of its address
// races are its own: the race's losers are cancelled and close what they still bring, and
// destroying the dialer cancels whatever still runs.
class directDialer final : public Dialer {
 public:
  // iface: the interface to leave through; "" for none of its own.
  explicit directDialer(BasePtr base, std::string iface = {});

  base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call, std::string network,
                                                        std::string address) override;
  // A directPacketConn on a fresh "udp" socket of the Base bound to ":0".
  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call) override;
  std::string Name() const override { return "Direct"; }
  bool SupportsUDP() const override { return true; }

  const std::string& iface() const { return iface_; }

  // A stream to port on addresses already looked up, raced by family as a dial to a name
  // is.
  base::Task<base::Result<base::StreamPtr>> dialAddrs(base::Call call,
                                                      std::vector<base::Addr> addrs, uint16_t port);

 private:
  BasePtr base_;
  std::string iface_;
  base::TaskGroup races_;  // the racing dials and their timers
};

// Dials the addresses one after another through base, each try with its share of the
// call's remaining time (at least 2 s; the last address gets all that is left). Returns
// the first connection, or the first failure; "no addresses to dial" for an empty list.
base::Task<base::Result<base::StreamPtr>> dialSerial(base::Call call, BasePtr base,
                                                     std::vector<base::Addr> addrs, uint16_t port);

// A datagram socket of the direct dialer whose destinations may be host names. Names are
// checked as dial destinations are (makeTarget), resolved through the Base (on the dialer's
// interface) and cached for 60 s, at most 257 of them (the cache is emptied when it is
// full); an address is sent to without its zone, an IPv4-mapped one as IPv4. Senders are
// reported in IPv4 form where they are IPv4-mapped. Reading and writing may run in
// different tasks at once.
class directPacketConn final : public base::PacketConnWrapper {
 public:
  directPacketConn(PacketConnPtr pc, BasePtr base, std::string iface);

  base::Task<base::Result<Datagram>> readFrom(asio::mutable_buffer buf) override;
  // A host name is resolved first (its errors wrap errResolveFailed()).
  base::Task<base::Status> writeTo(asio::const_buffer buf, base::PacketAddr to) override;

 private:
  struct resolved {
    base::Addr ip;
    base::TimePoint exp;
  };
  base::Task<base::Result<base::Addr>> resolve(std::string host);

  BasePtr base_;
  std::string iface_;
  std::mutex mu_;  // guards cache_ only; never held across a lookup
  std::unordered_map<std::string, resolved> cache_;
};

}  // namespace orvo::proxy::outbound

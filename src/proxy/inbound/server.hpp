// The local proxy port: one listening socket on which HTTP proxy, SOCKS4/4a and SOCKS5
// clients meet, told apart by their first byte. Serve accepts and admits
// clients, bounds each handshake in time and bytes, hands every request to a Handler and
// relays the connection it returns, or for a SOCKS5 UDP association the datagrams of each
// destination through the datagram relay it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/ifaddrs.hpp"
#include "base/log.hpp"
#include "base/netaddr.hpp"
#include "base/relay.hpp"
#include "base/socket_stream.hpp"
#include "base/stream.hpp"
#include "base/udp.hpp"
#include "proxy/wire/error.hpp"
#include "proxy/wire/socks_addr.hpp"

namespace orvo::proxy::inbound {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;

// The networks of this computer's interfaces, for admission. The list handed out is never
// changed afterwards.
using NetList = std::shared_ptr<const std::vector<base::Prefix>>;
using InterfaceNetsFn = std::function<NetList()>;

// Opens the relay socket of a SOCKS5 UDP association on executor ex: network "udp" (also
// "udp4", "udp6"), bound to address ("ip:port", port 0 for any free port).
using ListenPacketFn = std::function<base::Result<base::PacketConnPtr>(
    const base::Call& call, asio::any_io_executor ex, std::string_view network,
    std::string_view address)>;

// The server's settings. Serve works on its own copy, with the defaults applied there.
struct Options {
  // When set, clients must sign in (HTTP Basic, SOCKS5 user name and password) and SOCKS4 is
  // refused.
  std::string Username{};
  std::string Password{};
  // Admit clients of private, link-local and shared-address (100.64.0.0/10) networks and
  // of this computer's own interface networks.
  bool AllowLAN = false;
  // Client networks always admitted, also without AllowLAN.
  std::vector<base::Prefix> Allow{};
  // From acceptance to the end of the handshake, and again after each dial for the
  // reply; 15 s when zero or negative.
  Duration HandshakeTimeout{};
  // Idle limit of a relay; zero or negative: none. Also the wait for the next request on a
  // kept-alive HTTP connection; zero or negative: 120 s.
  Duration IdleTimeout{};
  // Idle limit of one destination of a UDP association; 120 s when zero or negative.
  Duration UDPIdleTimeout{};
  // Opens the relay socket of a UDP association; absent: listenUDP.
  ListenPacketFn ListenPacket{};
  // Most client connections served at once; zero or negative: no limit.
  int64_t MaxConns = 0;
  // The realm of the HTTP Basic challenge; "Orvo Proxy Manager" when empty.
  std::string Realm{};
  // Receives the server's log lines; absent: nothing is logged.
  base::LineLogger Logf{};
  // The loop each accepted connection runs on, asked once a connection (the engine's loops
  // in turn); absent: the listener's loop. Called by the accepting task only.
  std::function<asio::any_io_executor()> NextLoop{};
  // The networks of this computer's interfaces; absent: cachedInterfaceNets. Tests set it.
  InterfaceNetsFn interfaceNets{};

  // Whether a client at this address ("ip:port" as its connection reports it) may use the
  // server. An address that is not an IP address (a listener of another kind) is admitted.
  bool allowed(std::string_view clientAddress) const;
};

inline constexpr Duration kDefaultHandshakeTimeout = std::chrono::seconds(15);
inline constexpr Duration kDefaultUDPIdleTimeout = std::chrono::seconds(120);
inline constexpr std::string_view kDefaultRealm = "Orvo Proxy Manager";
// The bytes a client may send during its handshake.
inline constexpr int64_t kHandshakeBudget = 1 << 20;

// Options with the defaults of the table above applied.
Options withDefaults(Options o);

// The receive buffer asked for on a UDP association's relay socket.
inline constexpr int kRelayReceiveBuffer = base::kBusyReceiveBuffer;

// The default relay socket opener: a UDP socket bound to the address, with a receive
// buffer of kRelayReceiveBuffer (raiseReceiveBuffer).
base::Result<base::PacketConnPtr> listenUDP(const base::Call& call, asio::any_io_executor ex,
                                            std::string_view network, std::string_view address,
                                            const base::LineLogger& log);
// Asks for a receive buffer of `bytes` on pc. When the system refuses, pc keeps the one it
// has and the refusal goes to log (when present): "UDP relay socket %s: cannot set a
// receive buffer of %d bytes: %v".
void raiseReceiveBuffer(base::UdpPacketConn& pc, int bytes, const base::LineLogger& log);

// One client request as handed to the Handler.
struct Request {
  std::string Network{};   // "tcp" for Dial, "udp" for ListenPacket
  std::string Dst{};       // "host:port": an IPv6 host in brackets, a name as the client gave it
  std::string Src{};       // the client's address as its (TCP) connection reports it
  std::string User{};      // the signed-in user name; empty when the server has no Username
  std::string Protocol{};  // "socks4", "socks5", "http" or "http-connect"
};

// Where every admitted request leaves the server; the service hands it to the routing
// engine. Called from many connections (and loops) at once: implementations are
// thread-safe.
class Handler {
 public:
  virtual ~Handler() = default;
  // A connection to request.Dst, on the calling coroutine's executor. A request blocked by
  // a rule fails with an error that is (base::is) ErrBlocked(); a proxy failure carries the
  // outbound error payload, from which the reply code is taken.
  virtual base::Task<base::Result<base::StreamPtr>> Dial(base::Call call, Request request) = 0;
  // A datagram relay towards request.Dst for one destination of a SOCKS5 UDP association,
  // on the calling coroutine's executor. Its readFrom gives each answer's sender (invalid
  // when it cannot tell) and fails once it is closed; close() releases a pending read and
  // may be called more than once. A blocked destination fails as Dial does.
  virtual base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call call,
                                                                     Request request) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// Serves listener until call ends (then returns success) or accepting fails for good
// (then that error). Accepting runs on the calling coroutine's executor, each connection on
// the loop NextLoop gives (else on that executor too). Returns once every connection has
// been closed. The connections are members of one base::TaskGroup: its running() is the
// count a new connection is checked against (MaxConns; one past it is refused and logged),
// and the server's end cancels the group's call and joins it. A connection's session
// (its reader, parsers and frames) is gone before the relay starts, so a relayed
// connection holds only the relay.
base::Task<base::Status> Serve(base::Call call, base::ListenerPtr listener, HandlerPtr handler,
                               Options options);

// Error values of the package (compared with base::is), each made on first use.
const base::Error& ErrBlocked();          // "blocked by a rule"
const base::Error& errIdle();             // "connection closed after being idle"
const base::Error& errHeaderTooLarge();   // "request header too large"
using wire::errInvalidHost;               // "invalid host name", shared with the dialers
using wire::errUnknownAddrType;           // "unknown address type N", shared with the dialers

// Whether Serve should try accepting again after this error: a time-out, no descriptors
// left (EMFILE, ENFILE), or a client that gave up before acceptance (ECONNABORTED).
bool retryAccept(const base::Error& err);

// The SOCKS5 reply code for a failed dial: 2 for a blocked request, else the outbound
// reason when there is one, else 1.
uint8_t socks5Code(const base::Error& err);
// The HTTP status for a failed dial: 403 blocked (or not allowed by the proxy's ruleset),
// 504 a time-out, else 502.
int httpStatus(const base::Error& err);
// Whether the error is or wraps a socket or call deadline.
bool isTimeout(const base::Error& err);

// Copies a -> b and b -> a until both directions end (end of stream is passed on as a
// half-close), then closes both. An idle limit (zero or negative: none) ends it with
// errIdle(). aToB counts what a sent.
base::Task<base::RelayResult> Relay(base::StreamPtr a, base::StreamPtr b, Duration idle);
// Relay, also ended (with the call's error) when call ends.
base::Task<base::RelayResult> relay(base::Call call, base::StreamPtr a, base::StreamPtr b,
                                    Duration idle);

// The networks of this computer's interfaces, listed at most once every 30 s by every
// server together. A failure to list them gives the empty list until the next refill.
class interfaceNetCache {
 public:
  using Lister = std::function<base::Result<std::vector<base::InterfaceAddress>>()>;
  static constexpr Duration kRefresh = std::chrono::seconds(30);

  explicit interfaceNetCache(Lister list) : list_(std::move(list)) {}
  NetList nets();

 private:
  Lister list_;
  std::mutex mu_;
  NetList nets_;
  std::optional<base::TimePoint> filled_;
};

// The interface networks of the process-wide cache (the default of Options::interfaceNets).
NetList cachedInterfaceNets();

// The prefixes of interface addresses: each address with a canonical mask of at least one
// bit gives its network (an IPv4-mapped address as IPv4, the length capped at the
// address's bit length); the others are skipped.
std::vector<base::Prefix> interfaceNetworks(const std::vector<base::InterfaceAddress>& addrs);

}  // namespace orvo::proxy::inbound

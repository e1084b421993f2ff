/*
 * Dials TCP and opens UDP sockets straight from this host, with its own name lookup. DialContext
 * checks the network, splits and checks host and port, and looks the host up through LookupHost.
 * It then drops addresses of the wrong family and tries the rest one after another, returning the
 * first stream that connects or else the first failure. ListenPacket opens a UDP socket on an
 * address literal or on every local address, runs Listen.control on it, then binds it. LookupHost
 * returns a literal as it is, asks Resolver when one is set, and otherwise runs the system lookup
 * on the lookup pool.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <optional>

#include "base/log.hpp"
#include "base/lookup.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "base/udp.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/error.hpp"

namespace orvo::proxy::outbound {

namespace {

using tcp = asio::ip::tcp;

// The DNSError payload carries the host and the raw code, so callers can match the failure by type
// rather than by its text.
base::Error lookupError(const std::string& host, int code) {
  return base::Error::WithPayload(fmt::format("lookup {}: {}", host, base::lookupText(code)),
                                  DNSError(host, code));
}

// A nonzero code from the system lookup is a failure; otherwise the addresses come back in the
// order the lookup gave them.
base::Result<std::vector<base::Addr>> systemLookup(const std::string& host) {
  auto r = base::systemLookupHost(host);
  if (r.code != 0) return base::fail(lookupError(host, r.code));
  return std::move(r.addrs);
}

// "tcp4" and "udp4" keep IPv4 only, "tcp6" and "udp6" IPv6 only.
bool familyFits(std::string_view network, const base::Addr& a) {
  // unmap first, so an IPv4-mapped IPv6 address counts as IPv4 for "tcp4"/"udp4" and is refused by
  // "tcp6"/"udp6"; plain "tcp" and "udp" keep every address.
  if (network.ends_with('4')) return a.unmap().is4();
  if (network.ends_with('6')) return a.is6() && !a.is4In6();
  return true;
}

base::Result<uint16_t> parsePort(std::string_view text) {
  uint16_t n = 0;
  // from_chars into a uint16_t reports out of range above 65535, so "65536" fails; the end check
  // refuses trailing text such as "80x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::fail(fmt::format("invalid port {}", text));
  }
  return n;
}

}  // namespace

base::Task<base::Result<base::StreamPtr>> SystemBase::DialContext(base::Call call,
                                                                  std::string network,
                                                                  std::string address) {
  // Every error after the network check is wrapped with "dial network address"; the lambda
  // captures by reference, so it uses the current strings.
  auto failure = [&](const base::Error& e) {
    return base::fail(base::wrapf(e, "dial {} {}", network, address));
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return base::fail(base::errorf("dial {} {}: unknown network {}", network, address, network));
  }
  auto hp = base::splitHostPort(address);
  if (!hp) co_return failure(hp.error());
  auto port = parsePort(hp->port);
  if (!port) co_return failure(port.error());
  auto addrs = co_await LookupHost(call, hp->host);
  if (!addrs) co_return failure(addrs.error());
  std::erase_if(*addrs, [&](const base::Addr& a) { return !familyFits(network, a); });
  if (addrs->empty()) co_return failure(base::Error::New("no suitable address found"));

  auto ex = co_await asio::this_coro::executor;
  base::Error first;
  for (const auto& a : *addrs) {
    // The address is unmapped, so a mapped result is dialled with an IPv4 socket.
    base::AddrPort ap(a.unmap(), *port);
    std::string text = ap.toString();
    // Each attempt owns its socket, so a failed attempt's socket closes when that coroutine
    // returns, before the next address is tried.
    auto attempt = [&]() -> base::Task<base::Result<base::StreamPtr>> {
      auto dialFail = [&](const base::Error& e) {
        return base::fail(base::wrapf(e, "dial {} {}", network, text));
      };
      tcp::endpoint ep = ap.toEndpoint<tcp>();
      tcp::socket s(ex);
      if (auto o = base::openTcpSocket(s, ep.protocol()); !o) co_return dialFail(o.error());
      // Keep-alive and the control hook are applied before connect, so control sees the descriptor
      // while it is still unconnected.
      if (auto k = base::setKeepAlive(s, Dialer.keepAlive); !k) co_return dialFail(k.error());
      if (Dialer.control) {
        if (auto c = Dialer.control(call, network, text, s.native_handle()); !c) {
          co_return dialFail(c.error());
        }
      }
      auto connected = co_await call.bound(base::connectTcpSocket(s, ep));
      if (!connected) co_return dialFail(connected.error());
      co_return base::makeTcpStream(std::move(s));
    };
    auto r = co_await attempt();
    if (r) co_return r;
    // Only the first address's error is kept and returned if all fail; errors from later addresses
    // are dropped.
    if (!first) first = r.error();
    // Once the call is done, no further address is tried.
    if (call.done()) break;
  }
  co_return base::fail(first);
}

base::Task<base::Result<PacketConnPtr>> SystemBase::ListenPacket(base::Call call,
                                                                 std::string network,
                                                                 std::string address) {
  using udp = asio::ip::udp;
  auto failure = [&](const base::Error& e) {
    return base::fail(base::wrapf(e, "listen {} {}", network, address));
  };
  if (network != "udp" && network != "udp4" && network != "udp6") {
    co_return base::fail(
        base::errorf("listen {} {}: unknown network {}", network, address, network));
  }
  auto hp = base::splitHostPort(address);
  if (!hp) co_return failure(hp.error());
  auto port = parsePort(hp->port);
  if (!port) co_return failure(port.error());

  auto ex = co_await asio::this_coro::executor;
  udp::socket s(ex);
  boost::system::error_code ec;
  udp::endpoint ep;
  // An empty host means every local address.
  if (hp->host.empty()) {
    // Every local address: dual-stack where IPv6 is there, else IPv4.
    if (network != "udp4") {
      s.open(udp::v6(), ec);
      if (!ec) s.set_option(asio::ip::v6_only(network == "udp6"), ec);
      if (!ec) ep = udp::endpoint(udp::v6(), *port);
    }
    // For "udp", a failed IPv6 open or option falls back to IPv4, e.g. on a host without IPv6; ec
    // is cleared because it still holds the IPv6 error. For "udp6", the error stands and fails
    // below.
    if (network == "udp4" || (ec && network == "udp")) {
      if (s.is_open()) s.close(ec);
      ec.clear();
      s.open(udp::v4(), ec);
      ep = udp::endpoint(udp::v4(), *port);
    }
  } else {
    auto a = base::parseAddr(hp->host);
    if (!a) co_return failure(a.error());
    // A literal of the wrong family gets the same message DialContext gives.
    if (!familyFits(network, *a)) co_return failure(base::Error::New("no suitable address found"));
    ep = base::AddrPort(*a, *port).toEndpoint<udp>();
    s.open(ep.protocol(), ec);
  }
  if (ec) co_return failure(base::osError(ec, "socket"));
  // control runs after open and before bind, so options it sets are in place when bind runs.
  if (Listen.control) {
    if (auto c = Listen.control(call, network, address, s.native_handle()); !c) {
      co_return failure(c.error());
    }
  }
  s.bind(ep, ec);
  if (ec) co_return failure(base::osError(ec, "bind"));
  if (Listen.receiveBuffer > 0) {
    auto granted = base::setReceiveBuffer(s, Listen.receiveBuffer);
    // The flag is shared by every listen in the process, so the warning is logged at most once; a
    // refused buffer size never fails the listen.
    static std::atomic<bool> warned{false};
    if (!granted && !warned.exchange(true)) {
      base::logf("warn", "listen {} {}: cannot set a receive buffer of {} bytes: {}", network,
                 address, Listen.receiveBuffer, granted.error());
    }
  }
  co_return std::make_shared<base::UdpPacketConn>(std::move(s));
}

base::Task<base::Result<std::vector<base::Addr>>> SystemBase::LookupHost(base::Call call,
                                                                         std::string host) {
  // An address literal skips both Resolver and the system lookup.
  if (auto a = base::parseAddr(host)) co_return std::vector<base::Addr>{*a};
  if (Resolver) co_return co_await Resolver(std::move(call), std::move(host));
  // getaddrinfo cannot be interrupted, but a dial need not wait for it: a lookup the call
  // gave up on finishes on the lookup pool, which it holds up alone.
  // Named first: g++ 12 mis-copies a closure built inside a co_await expression.
  auto lookup = [host] { return systemLookup(host); };
  auto r = co_await base::blocking(call, base::lookupPool(), std::move(lookup));
  // Only when the call has ended and the lookup failed with the call's own error is that error
  // wrapped with the host; other errors pass through unchanged.
  if (!r && call.err() && base::is(r.error(), call.err())) {
    co_return base::fail(base::wrapf(r.error(), "lookup {}", host));
  }
  co_return r;
}

}  // namespace orvo::proxy::outbound

/*
 * Implements the base dialer. Every socket it opens passes through runControl, which asks
 * controlFor for that call's hook, so a hook replaced by setControl applies to sockets opened
 * afterwards. Streams and bound datagram sockets come from the SystemBase member, whose hooks the
 * constructor points back at runControl. Connected UDP sockets are built by hand in DialUDP and
 * run the same hook. Host lookups go to the weakly linked resolver, and the free functions bind a
 * socket to a named interface.
 */
#include "proxy/service/base_dialer.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <mutex>

#include "base/text.hpp"
#include "base/udp.hpp"

namespace orvo::proxy::service {

namespace asio = boost::asio;

baseDialer::baseDialer() {
  // Keep-alive applies to the stream sockets that DialContext opens through sys_.
  sys_.Dialer.keepAlive = kKeepAlive;
  // Each socket asks for its hook when it is opened (controlFor reads the call).
  auto hook = [this](const base::Call& call, std::string_view network, std::string_view address,
                     int fd) { return runControl(call, network, address, fd); };
  // The hook captures this; it cannot outlive the dialer because sys_ is a member. Dialing and
  // listening sockets share the one hook.
  sys_.Dialer.control = hook;
  sys_.Listen.control = hook;
}

void baseDialer::setResolver(std::weak_ptr<core::Resolver> res) {
  std::unique_lock lock(resMu_);
  res_ = std::move(res);
}

void baseDialer::setControl(SocketControl control) {
  std::unique_lock lock(mu_);
  control_ = std::move(control);
}

SocketControl baseDialer::ctl() const {
  std::shared_lock lock(mu_);
  return control_;
}

SocketControl baseDialer::controlFor(const base::Call& call) const {
  SocketControl current = ctl();
  // The exit interface name is trimmed, so " eth0 " binds eth0 and a name of only spaces counts as
  // none.
  std::string name(base::trimSpaceUnicode(outbound::InterfaceFrom(call)));
  if (name.empty()) return current;
  // The composed hook holds a copy of the current hook, so a later setControl does not change a
  // socket whose setup has already begun.
  return [current = std::move(current), name = std::move(name)](
             const base::Call& c, std::string_view network, std::string_view address,
             int fd) -> base::Status {
    if (current) {
      // A failing capture hook stops the setup before any binding; the interface binding runs
      // last, so it overrides any binding the capture hook made.
      if (auto st = current(c, network, address, fd); !st) return st;
    }
    return bindInterface(network, address, fd, name);
  };
}

base::Status baseDialer::runControl(const base::Call& call, std::string_view network,
                                    std::string_view address, int fd) const {
  SocketControl control = controlFor(call);
  // With no capture hook and no exit interface, the socket is used as the system made it.
  if (!control) return base::ok();
  return control(call, network, address, fd);
}

base::Task<base::Result<base::StreamPtr>> baseDialer::DialContext(base::Call call,
                                                                  std::string network,
                                                                  std::string address) {
  return sys_.DialContext(std::move(call), std::move(network), std::move(address));
}

base::Task<base::Result<outbound::PacketConnPtr>> baseDialer::ListenPacket(base::Call call,
                                                                           std::string network,
                                                                           std::string address) {
  // ":0" lets the system choose the port on every address.
  if (address.empty()) address = ":0";
  return sys_.ListenPacket(std::move(call), std::move(network), std::move(address));
}

base::Task<base::Result<std::vector<base::Addr>>> baseDialer::LookupHost(base::Call call,
                                                                         std::string host) {
  std::shared_ptr<core::Resolver> res;
  {
    std::shared_lock lock(resMu_);
    // The resolver is held only weakly; once it is gone, lookups fail with an internal error
    // instead of reaching a destroyed object.
    res = res_.lock();
  }
  if (!res) co_return base::fail(base::Error::New("internal: the base dialer has no resolver"));
  co_return co_await res->LookupIP(std::move(call), std::move(host));
}

base::Task<base::Result<base::PacketConnPtr>> baseDialer::DialUDP(base::Call call,
                                                                  base::AddrPort to) {
  using udp = asio::ip::udp;
  const base::AddrPort peer(to.addr().unmap(), to.port());
  const std::string text = peer.toString();
  auto failure = [&](const base::Error& e) { return base::fail(base::wrapf(e, "dial udp {}", text)); };
  auto ex = co_await asio::this_coro::executor;
  const udp::endpoint ep = peer.toEndpoint<udp>();
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) co_return failure(base::osError(ec, "socket"));
  const std::string network = peer.addr().is4() ? "udp4" : "udp6";
  // The hook runs between open and connect, as the hook's contract requires; its error ends the
  // dial, and the unconnected socket closes with s.
  if (auto st = runControl(call, network, text, s.native_handle()); !st) {
    co_return failure(st.error());
  }
  s.connect(ep, ec);
  if (ec) co_return failure(base::osError(ec, "connect"));
  // Only a socket that both the hook and connect accepted is handed out; every earlier return
  // destroys s.
  co_return base::PacketConnPtr(std::make_shared<base::UdpPacketConn>(std::move(s), peer));
}

namespace {

// Own the dialer for as long as the socket is being made.
base::Task<base::Result<base::StreamPtr>> dialStream(std::shared_ptr<baseDialer> b,
                                                     base::Call call, base::AddrPort to) {
  // The shared_ptr parameter lives in the coroutine frame, so the dialer survives until the dial
  // ends even if every other owner has let go.
  co_return co_await b->DialContext(std::move(call), "tcp", to.toString());
}

base::Task<base::Result<base::PacketConnPtr>> dialDatagram(std::shared_ptr<baseDialer> b,
                                                           base::Call call, base::AddrPort to) {
  co_return co_await b->DialUDP(std::move(call), to);
}

}  // namespace

dnsproxy::DialFunc baseDialer::dialFunc(std::shared_ptr<baseDialer> self) {
  dnsproxy::DialFunc f;
  // Each lambda holds its own copy of self, so the DialFunc keeps the dialer alive for as long as
  // it exists.
  f.stream = [self](base::Call call, base::AddrPort to) {
    return dialStream(self, std::move(call), to);
  };
  f.datagram = [self](base::Call call, base::AddrPort to) {
    return dialDatagram(self, std::move(call), to);
  };
  return f;
}

namespace {

// The index of the named interface through host; "the network interface %q is not
// available: %v" when there is none.
base::Result<unsigned> indexVia(const base::BindHost& host, std::string_view name) {
  // An index of 0 means no such interface; the reason is taken from errno as the lookup left it.
  const unsigned idx = host.InterfaceIndex(std::string(name));
  if (idx == 0) {
    const boost::system::error_code ec(errno, boost::system::system_category());
    return base::fail(base::errorf("the network interface {} is not available: {}",
                                   base::quote(name), base::errnoText(ec)));
  }
  return idx;
}

}  // namespace

base::Result<unsigned> interfaceIndex(std::string_view name) {
  return indexVia(base::localBindHost(), name);
}

base::Status bindInterface(std::string_view network, std::string_view address, int fd,
                           std::string_view name) {
  return bindInterface(base::localBindHost(), network, address, fd, name);
}

base::Status bindInterface(const base::BindHost& host, std::string_view network,
                           std::string_view address, int fd, std::string_view name) {
  // The index is resolved first even where binding is by name, so a missing interface fails with
  // the same message everywhere, before any option is set.
  auto idx = indexVia(host, name);
  if (!idx) return base::fail(idx.error());
  base::InterfaceBinding to;
  to.index = *idx;
  to.name = std::string(name);
  // isV6Socket picks the IPv4 or IPv6 option from the network and address; a refusal is wrapped as
  // "leave through <name>".
  if (auto st = base::bindToInterface(host, fd, base::isV6Socket(network, address), to); !st) {
    return base::fail(base::wrapf(st.error(), "leave through {}", name));
  }
  return base::ok();
}

}  // namespace orvo::proxy::service

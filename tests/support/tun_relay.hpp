// Relays a connection the TUN packet stack captured to where the application sent it,
// through a socket bound to the physical interface as the engine's own sockets are (the
// tunnel's routing rule lets marked sockets past it). Header-only; the binary links the
// tun library. Shared by the namespace tests and the namespace benchmark.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/relay.hpp"
#include "base/socket_stream.hpp"
#include "proxy/tun/bind.hpp"
#include "proxy/tun/physif.hpp"
#include "proxy/tun/tun.hpp"

namespace orvo::testing {

// Dials meta.Dst through phys and relays conn to it until both ends are done; conn is
// closed on every path.
inline base::Task<void> relayThrough(proxy::tun::Iface phys, base::StreamPtr conn,
                                     proxy::tun::Meta meta) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(meta.Dst.addr().is4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
  const std::string dst = meta.Dst.toString();
  if (ec || !proxy::tun::Control(phys)(base::Call(), "tcp", dst, sock.native_handle())) {
    conn->close();
    co_return;
  }
  auto ep = meta.Dst.toEndpoint<asio::ip::tcp>();
  auto [cerr] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cerr) {
    conn->close();
    co_return;
  }
  base::StreamPtr up = base::makeTcpStream(std::move(sock));
  (void)co_await base::relay(base::Call(), conn, up);
  conn->close();
  up->close();
}

}  // namespace orvo::testing

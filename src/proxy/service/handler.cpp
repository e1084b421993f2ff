/*
 * Turns the local proxy port's requests into routing-engine requests. Dial checks the destination,
 * builds the request with request(), and maps the engine's blocked error to the port's own.
 * ListenPacket builds the same request and returns an engine packet router on the current
 * executor.
 */
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "proxy/service/outs.hpp"

namespace orvo::proxy::service {

const base::Error& errBadDestination() {
  static const base::Error e = base::Error::New("invalid destination address");
  return e;
}

core::Request inboundHandler::request(const inbound::Request& in) const {
  core::Request r;
  r.Network = in.Network;
  r.Inbound = "system";
  // A source that cannot be parsed leaves Src at its default and Inbound at "system".
  if (auto src = base::parseAddrPort(in.Src)) {
    r.Src = *src;
    if (src->addr().isValid() && !src->addr().unmap().isLoopback()) r.Inbound = "lan";
  }
  r.Local = listener_;
  r.User = in.User;
  auto hp = base::splitHostPort(in.Dst);
  if (!hp) return r;
  int64_t port = 0;
  // The port must be all digits and fit in int64: "80x" or an empty port both give 0.
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || end != hp->port.data() + hp->port.size()) port = 0;
  r.Port = port;
  if (auto ip = base::parseAddr(hp->host)) {
    r.IP = *ip;
  } else {
    r.Host = hp->host;
  }
  return r;
}

base::Task<base::Result<base::StreamPtr>> inboundHandler::Dial(base::Call call,
                                                               inbound::Request in) {
  if (!base::splitHostPort(in.Dst)) co_return base::fail(errBadDestination());
  core::Request r = request(in);
  auto conn = co_await engine_->DialInbound(std::move(call), std::move(r));
  // Only the engine's blocked error is remapped; every other result passes through unchanged.
  if (!conn && base::is(conn.error(), core::ErrBlocked())) {
    co_return base::fail(inbound::ErrBlocked());
  }
  co_return conn;
}

base::Task<base::Result<base::PacketConnPtr>> inboundHandler::ListenPacket(
    base::Call call, inbound::Request in) {
  auto ex = co_await asio::this_coro::executor;
  core::Request r = request(in);
  co_return base::PacketConnPtr(engine_->NewPacketRouter(std::move(call), ex, std::move(r)));
}

}  // namespace orvo::proxy::service

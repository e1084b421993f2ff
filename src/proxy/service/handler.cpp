#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "proxy/service/outs.hpp"

namespace orvo::proxy::service {

core::Request inboundHandler::clientRequest(const inbound::Request& in) const {
  core::Request r;
  r.Network = "tcp";
  r.Inbound = "system";
  if (auto src = base::parseAddrPort(in.Src)) {
    r.Src = *src;
    if (!src->addr().unmap().isLoopback()) r.Inbound = "lan";
  }
  r.Local = listener_;
  r.User = in.User;
  return r;
}

base::Result<core::Request> inboundHandler::requestOf(const inbound::Request& in) const {
  auto hp = base::splitHostPort(in.Dst);
  if (!hp) return base::fail(hp.error());
  int64_t port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || end != hp->port.data() + hp->port.size()) {
    return base::fail(base::errorf("invalid port in {}", in.Dst));
  }
  core::Request r = clientRequest(in);
  r.Port = port;
  if (auto ip = base::parseAddr(hp->host)) {
    r.IP = *ip;
  } else {
    r.Host = hp->host;
  }
  return r;
}

base::Task<base::Result<base::StreamPtr>> inboundHandler::Dial(base::Call call,
                                                               inbound::Request request) {
  auto r = requestOf(request);
  if (!r) co_return base::fail(r.error());
  auto conn = co_await engine_->DialInbound(std::move(call), std::move(*r));
  if (!conn && base::is(conn.error(), core::ErrBlocked())) co_return base::fail(inbound::ErrBlocked());
  co_return conn;
}

base::Task<base::Result<base::PacketConnPtr>> inboundHandler::ListenPacket(
    base::Call call, inbound::Request request) {
  auto ex = co_await asio::this_coro::executor;
  core::Request r = clientRequest(request);
  r.Network = "udp";
  co_return base::PacketConnPtr(engine_->NewPacketRouter(std::move(call), ex, std::move(r)));
}

}  // namespace orvo::proxy::service

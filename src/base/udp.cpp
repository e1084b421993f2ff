/*
 * Wraps an asio UDP socket as a PacketConn, and opens sockets that are bound (listenUdp) or
 * connected (dialUdp). Each asynchronous read or write runs between its direction's begin and end,
 * with the awaiting coroutine's cancellation state, and its failure goes through that direction's
 * error along with closed_. tryReadFrom calls recvfrom itself without blocking and sets knownIdle_
 * when nothing is queued; waitReadable hands that flag to the shared helper, and readFrom clears
 * it. peer_ is set only for a connected socket: writes then use send, and writeTo refuses any
 * other target.
 */
#include "base/udp.hpp"

#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "base/netaddr.hpp"
#include "base/socket_stream.hpp"
#include "base/text.hpp"

namespace orvo::base {

UdpPacketConn::UdpPacketConn(asio::ip::udp::socket socket, std::optional<AddrPort> peer)
    : ex_(socket.get_executor()),
      socket_(std::move(socket)),
      read_(ex_),
      write_(ex_),
      peer_(std::move(peer)) {
  if (peer_) {
    // A dialled socket: its family is the peer's, its own address is looked up when asked.
    v6_ = peer_->addr().is6();
    return;
  }
  // When this lookup fails, local_ stays empty and v6_ stays false, so IPv4 targets are then sent
  // unmapped.
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (!ec) {
    local_ = endpointText(ep.address(), ep.port());
    v6_ = ep.address().is_v6();
  }
}

// local_ is mutable so this const method can keep the first address it finds; once the socket is
// closed nothing is looked up, and an address never found stays empty.
std::string UdpPacketConn::localAddress() const {
  if (local_.empty() && !closed_) {
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (!ec) local_ = endpointText(ep.address(), ep.port());
  }
  return local_;
}

Task<Result<PacketConn::Datagram>> UdpPacketConn::readFrom(asio::mutable_buffer buf) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (auto st = read_.begin(closed_, cs); !st) co_return fail(st.error());
  // A read is now under way, so an earlier try that found nothing no longer says the socket is
  // idle.
  knownIdle_ = false;
  asio::ip::udp::endpoint from;
  auto [ec, n] = co_await socket_.async_receive_from(buf, from, read_.token());
  read_.end(cs);
  if (ec) co_return fail(read_.error(ec, closed_, "read"));
  Datagram d{n, AddrPort(Addr::fromAsio(from.address()).unmap(), from.port())};
  co_return d;
}

Task<Status> UdpPacketConn::waitReadable() {
  // The helper is given knownIdle_, which tells it whether the last try already found nothing
  // queued.
  return detail::waitReadableOn(socket_, read_, closed_, knownIdle_);
}

std::optional<Result<PacketConn::Datagram>> UdpPacketConn::tryReadFrom(asio::mutable_buffer buf) {
  if (closed_) return fail(ErrClosed());
  if (auto st = read_.check(); !st) return fail(st.error());
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  ssize_t n;
  // A recvfrom cut short by a signal is retried, not reported.
  do {
    n = ::recvfrom(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&from), &fromLen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Nothing is queued: the caller gets nullopt, and knownIdle_ lets the next waitReadable skip
    // polling.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      knownIdle_ = true;
      return std::nullopt;
    }
    return fail(osError(boost::system::error_code(errno, boost::system::system_category()), "read"));
  }
  asio::ip::udp::endpoint ep;
  // A sender address too long for asio's endpoint leaves ep at its default rather than being
  // copied past its end.
  if (fromLen <= ep.capacity()) {
    std::memcpy(ep.data(), &from, fromLen);
    ep.resize(fromLen);
  }
  return Datagram{static_cast<size_t>(n),
                  AddrPort(Addr::fromAsio(ep.address()).unmap(), ep.port())};
}

Task<Status> UdpPacketConn::writeTo(asio::const_buffer buf, PacketAddr to) {
  // A PacketAddr that carries a host name has no valid AddrPort, so it is refused here.
  if (!to.addrPort().isValid()) {
    co_return fail(errorf("write to {}: a UDP socket needs an address", quote(to.toString())));
  }
  Addr addr = to.addrPort().addr();
  addr = v6_ && addr.is4() ? Addr::from16(addr.as16()) : v6_ ? addr : addr.unmap();
  asio::ip::udp::endpoint ep(addr.toAsio(), to.port());

  // peer_ is stored unmapped, so the target is unmapped before the comparison; the mapped and the
  // plain form of the peer both pass.
  if (peer_ && AddrPort(addr.unmap(), to.port()) != *peer_) {
    co_return fail(errorf("write to {}: the socket is connected to {}", to.toString(),
                          peer_->toString()));
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (auto st = write_.begin(closed_, cs); !st) co_return st;
  boost::system::error_code err;
  // A connected socket sends with send and the kernel supplies its peer; other sockets name ep on
  // every send.
  if (peer_) {
    std::tie(err, std::ignore) = co_await socket_.async_send(buf, write_.token());
  } else {
    std::tie(err, std::ignore) = co_await socket_.async_send_to(buf, ep, write_.token());
  }
  write_.end(cs);
  if (err) co_return fail(write_.error(err, closed_, "write"));
  co_return ok();
}

void UdpPacketConn::close() {
  // A second close does nothing. read_ is stopped before the socket closes, and an error from
  // closing is dropped.
  if (closed_) return;
  closed_ = true;
  read_.stop();
  boost::system::error_code ec;
  socket_.close(ec);
}

Status UdpPacketConn::setReadDeadline(std::optional<TimePoint> t) {
  // A deadline set on a closed socket fails instead of being kept.
  if (closed_) return fail(ErrClosed());
  read_.setDeadline(t);
  return ok();
}

namespace {

// A socket for ep's family, bound to ep (listen) or connected to it (dial); errors read as
// "<what> udp <ep>: bind: ...".
Result<std::shared_ptr<UdpPacketConn>> udpSocket(asio::any_io_executor ex,
                                                 const asio::ip::udp::endpoint& ep, bool dial) {
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  const char* op = "socket";
  socket.open(ep.protocol(), ec);
  if (!ec) {
    op = dial ? "connect" : "bind";
    if (dial) {
      socket.connect(ep, ec);
    } else {
      socket.bind(ep, ec);
    }
  }
  if (ec) {
    return fail(wrapf(osError(ec, op), "{} udp {}", dial ? "dial" : "listen",
                      endpointText(ep.address(), ep.port())));
  }
  std::optional<AddrPort> peer;
  // The peer is kept unmapped, the form that writeTo compares against.
  if (dial) peer = AddrPort(Addr::fromAsio(ep.address()).unmap(), ep.port());
  return std::make_shared<UdpPacketConn>(std::move(socket), std::move(peer));
}

}  // namespace

Result<std::shared_ptr<UdpPacketConn>> listenUdp(asio::any_io_executor ex,
                                                 asio::ip::udp::endpoint ep) {
  return udpSocket(std::move(ex), ep, false);
}

Result<std::shared_ptr<UdpPacketConn>> dialUdp(asio::any_io_executor ex, const AddrPort& to) {
  return udpSocket(std::move(ex), to.toEndpoint<asio::ip::udp>(), true);
}

Result<int> setReceiveBuffer(asio::ip::udp::socket& s, int bytes) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  if (ec) return fail(osError(ec, "setsockopt SO_RCVBUF"));
  // Read around asio, which halves Linux's figure back to the size asked for.
  int granted = 0;
  socklen_t len = sizeof granted;
  // The raw call reports the kernel's own figure: on Linux, asking for 4 MiB under the default
  // rmem_max of 212,992 reports 425,984.
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) {
    return fail(osError(boost::system::error_code(errno, boost::system::system_category()),
                        "getsockopt SO_RCVBUF"));
  }
  return granted;
}

}  // namespace orvo::base

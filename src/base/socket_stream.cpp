#include "base/socket_stream.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/netaddr.hpp"

namespace orvo::base {

namespace {

std::string localText(const asio::local::stream_protocol::endpoint& ep) {
  std::string path = ep.path();
  // An abstract socket's name starts with a NUL byte; print it the way ss(8) does.
  if (!path.empty() && path[0] == '\0') path[0] = '@';
  return path;
}

template <class Endpoint>
std::string endpointString(const Endpoint& ep) {
  if constexpr (std::is_same_v<Endpoint, asio::local::stream_protocol::endpoint>) {
    return localText(ep);
  } else {
    return endpointText(ep.address(), ep.port());
  }
}

// The text of the socket's own end (local) or its peer's; "" when the system cannot say.
template <class Socket>
std::string endOf(const Socket& s, bool local) {
  boost::system::error_code ec;
  auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  return ec ? std::string() : endpointString(ep);
}

}  // namespace

std::string endpointText(const asio::ip::address& addr, uint16_t port) {
  return AddrPort(Addr::fromAsio(addr).unmap(), port).toString();
}

template <class Protocol>
SocketStream<Protocol>::SocketStream(Socket socket, std::optional<std::string> remote)
    : ex_(socket.get_executor()),
      socket_(std::move(socket)),
      read_(ex_),
      write_(ex_),
      remote_(std::move(remote)) {}

template <class Protocol>
std::string SocketStream<Protocol>::address(std::optional<std::string>& known, bool local) const {
  if (!known) {
    if (closed_) return {};
    known = endOf(socket_, local);
  }
  return *known;
}

template <class Protocol>
std::optional<Result<size_t>> SocketStream<Protocol>::tryReadSome(asio::mutable_buffer buf) {
  if (closed_) return fail(ErrClosed());
  if (auto st = read_.check(); !st) return fail(st.error());
  auto got = receiveNow(buf);
  if (!got) knownIdle_ = true;
  return got;
}

template <class Protocol>
std::optional<Result<size_t>> SocketStream<Protocol>::receiveNow(asio::mutable_buffer buf) {
  ssize_t n;
  do {
    n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return fail(
        osError(boost::system::error_code(errno, boost::system::system_category()), "read"));
  }
  if (n == 0 && buf.size() > 0) return fail(ErrEOF());
  return static_cast<size_t>(n);
}

template <class Protocol>
Task<Result<size_t>> SocketStream<Protocol>::readSome(asio::mutable_buffer buf) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (auto st = read_.begin(closed_, cs); !st) co_return fail(st.error());
  if (buf.size() == 0) {
    read_.end(cs);
    co_return 0;
  }
  if (ended_) {
    read_.end(cs);
    co_return fail(ErrEOF());
  }
  knownIdle_ = false;
  // Bytes or the end already there are read here, without a trip through the loop (asio
  // would queue the completion of even a read that needed no wait); only a read that finds
  // nothing waits on the reactor.
  if (auto got = receiveNow(buf)) {
    read_.end(cs);
    co_return std::move(*got);
  }
  auto [ec, n] = co_await socket_.async_read_some(buf, read_.token());
  read_.end(cs);
  if (ec == asio::error::eof) ended_ = true;
  if (ec) co_return fail(read_.error(ec, closed_, "read"));
  co_return n;
}

template <class Protocol>
Task<Status> SocketStream<Protocol>::writeAll(asio::const_buffer buf) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (auto st = write_.begin(closed_, cs); !st) co_return st;
  // What the socket takes at once is written here, without a trip through the loop (asio
  // would queue the completion of even a write that needed no wait); the rest waits on the
  // reactor.
  while (buf.size() > 0) {
    ssize_t n =
        ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      buf += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) break;
    if (n < 0 && errno == EINTR) continue;
    boost::system::error_code ec(errno, boost::system::system_category());
    write_.end(cs);
    co_return fail(write_.error(ec, closed_, "write"));
  }
  while (buf.size() > 0) {
    auto [ec, n] = co_await socket_.async_write_some(buf, write_.token());
    buf += n;
    if (ec) {
      write_.end(cs);
      co_return fail(write_.error(ec, closed_, "write"));
    }
  }
  write_.end(cs);
  co_return ok();
}

template <class Protocol>
Task<Status> SocketStream<Protocol>::waitReadable() {
  // Bytes, end of stream or an error already there: no trip through the reactor.
  return detail::waitReadableOn(socket_, read_, closed_, knownIdle_);
}

template <class Protocol>
Task<Status> SocketStream<Protocol>::waitWritable() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (auto st = write_.begin(closed_, cs); !st) co_return st;
  auto [ec] = co_await socket_.async_wait(Socket::wait_write, write_.token());
  write_.end(cs);
  if (ec) co_return fail(write_.error(ec, closed_, "write"));
  co_return ok();
}

template <class Protocol>
int SocketStream<Protocol>::spliceFd() {
  if (closed_ || read_.hasDeadline() || write_.hasDeadline()) return -1;
  // Already so once any asynchronous operation ran on the socket (asio keeps the mode).
  if (!socket_.native_non_blocking()) {
    boost::system::error_code ec;
    socket_.native_non_blocking(true, ec);
    if (ec) return -1;
  }
  return socket_.native_handle();
}

template <class Protocol>
Status SocketStream<Protocol>::closeWrite() {
  if (closed_) return fail(ErrClosed());
  boost::system::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec) return fail(osError(ec, "shutdown"));
  return ok();
}

template <class Protocol>
void SocketStream<Protocol>::close() {
  if (closed_) return;
  closed_ = true;
  read_.stop();
  write_.stop();
  // Closing cancels the pending operations; they see closed_ and report ErrClosed().
  boost::system::error_code ec;
  socket_.close(ec);
}

template <class Protocol>
Status SocketStream<Protocol>::setReadDeadline(std::optional<TimePoint> t) {
  if (closed_) return fail(ErrClosed());
  read_.setDeadline(t);
  return ok();
}

template <class Protocol>
Status SocketStream<Protocol>::setWriteDeadline(std::optional<TimePoint> t) {
  if (closed_) return fail(ErrClosed());
  write_.setDeadline(t);
  return ok();
}

template class SocketStream<asio::ip::tcp>;
template class SocketStream<asio::local::stream_protocol>;

std::shared_ptr<TcpStream> makeTcpStream(asio::ip::tcp::socket socket,
                                         std::optional<std::string> remote) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);  // best effort
  return std::make_shared<TcpStream>(std::move(socket), std::move(remote));
}

std::shared_ptr<UnixStream> makeUnixStream(asio::local::stream_protocol::socket socket) {
  return std::make_shared<UnixStream>(std::move(socket));
}

namespace {

boost::system::error_code lastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

// asio keeps, beside each socket, whether it has put the socket in non-blocking mode, and
// makes that call (FIONBIO) before its first asynchronous operation on it otherwise; and it
// takes a socket it was handed (assign) for one that may be shared, so it removes it from
// its epoll set by a call of its own when closing it. For a socket we have just opened
// non-blocking, both marks are set as asio's own open would leave them, without those two
// calls. The marks are the socket's protected implementation, reached through a member
// pointer taken in a derived class (which may name it).
#if defined(SOCK_NONBLOCK)
template <class Socket>
struct SocketImplAccess : Socket {
  static constexpr auto member() { return &SocketImplAccess::impl_; }
};

template <class Socket>
void markOpenedNonBlocking(Socket& s) {
  namespace ops = asio::detail::socket_ops;
  auto& state = (s.*SocketImplAccess<Socket>::member()).get_implementation().state_;
  state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
}
#endif

// Hands s the socket fd that we have just opened or accepted ourselves, non-blocking and
// close-on-exec (where the system can open it so), and tells asio so; fd is closed when
// that fails (an error of op).
Status adoptOpenedSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& p, int fd,
                         std::string_view op) {
  boost::system::error_code ec;
  s.assign(p, fd, ec);
  if (ec) {
    ::close(fd);
    return fail(osError(ec, op));
  }
#if defined(SOCK_NONBLOCK)
  markOpenedNonBlocking(s);
#endif
  return ok();
}

// accept(2) of a connection from the listening socket fd, non-blocking and close-on-exec in
// one call where the system has accept4; -1 with errno as accept(2) sets it.
int acceptNonBlocking(int fd, sockaddr* peer, socklen_t* len) {
#if defined(SOCK_NONBLOCK)
  return ::accept4(fd, peer, len, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
  int c = ::accept(fd, peer, len);
  if (c >= 0 && (::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK) != 0 ||
                 ::fcntl(c, F_SETFD, FD_CLOEXEC) != 0)) {
    int err = errno;
    ::close(c);
    errno = err;
    return -1;
  }
  return c;
#endif
}

template <class Protocol>
Task<Result<typename Protocol::socket>> connectSocket(typename Protocol::endpoint ep) {
  auto ex = co_await asio::this_coro::executor;
  typename Protocol::socket socket(ex);
  auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return fail(ErrCanceled());
  if (ec) co_return fail(osError(ec, "connect"));
  co_return std::move(socket);
}

template <>
Task<Result<asio::ip::tcp::socket>> connectSocket<asio::ip::tcp>(asio::ip::tcp::endpoint ep) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  if (auto st = openTcpSocket(socket, ep.protocol()); !st) co_return fail(st.error());
  if (auto st = co_await connectTcpSocket(socket, ep); !st) co_return fail(st.error());
  co_return std::move(socket);
}

template <class Protocol>
Task<Result<typename Protocol::socket>> acceptSocket(typename Protocol::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return fail(ErrCanceled());
  if (ec) co_return fail(osError(ec, "accept"));
  co_return std::move(socket);
}

template <class Protocol>
Result<typename Protocol::acceptor> listenOn(asio::any_io_executor ex,
                                             const typename Protocol::endpoint& ep,
                                             bool reuseAddress) {
  typename Protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  const char* op = "socket";
  acceptor.open(ep.protocol(), ec);
  if (!ec && reuseAddress) {
    op = "setsockopt";
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    op = "bind";
    acceptor.bind(ep, ec);
  }
  if (!ec) {
    op = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return fail(osError(ec, op));
  return acceptor;
}

}  // namespace

Status setKeepAlive(asio::ip::tcp::socket& s, std::chrono::seconds period) {
  if (period <= std::chrono::seconds::zero()) return ok();
  int on = 1;
  int secs = static_cast<int>(period.count());
  int fd = s.native_handle();
#ifdef TCP_KEEPIDLE
  constexpr int kIdle = TCP_KEEPIDLE;
#else
  constexpr int kIdle = TCP_KEEPALIVE;  // macOS
#endif
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, kIdle, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return fail(osError(boost::system::error_code(errno, boost::system::system_category()),
                        "setsockopt"));
  }
  return ok();
}

Status openTcpSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& p) {
#if defined(SOCK_NONBLOCK)
  int fd = ::socket(p.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, p.protocol());
  if (fd < 0) return fail(osError(lastError(), "socket"));
  return adoptOpenedSocket(s, p, fd, "socket");
#else
  boost::system::error_code ec;
  s.open(p, ec);
  if (ec) return fail(osError(ec, "socket"));
  return ok();
#endif
}

Task<Status> connectTcpSocket(asio::ip::tcp::socket& s, asio::ip::tcp::endpoint ep) {
  if (!s.native_non_blocking()) {
    boost::system::error_code ec;
    s.native_non_blocking(true, ec);
    if (ec) co_return fail(osError(ec, "connect"));
  }
  if (::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
    co_return ok();
  }
  if (errno != EINPROGRESS && errno != EINTR) co_return fail(osError(lastError(), "connect"));
  // Under way: writable once it is settled either way, and SO_ERROR says which.
  auto [ec] =
      co_await s.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return fail(ErrCanceled());
  if (ec) co_return fail(osError(ec, "connect"));
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    co_return fail(osError(lastError(), "connect"));
  }
  if (err != 0) {
    co_return fail(
        osError(boost::system::error_code(err, boost::system::system_category()), "connect"));
  }
  co_return ok();
}

Task<Result<std::shared_ptr<TcpStream>>> connectTcp(Call call, asio::ip::tcp::endpoint ep) {
  auto socket = co_await call.bound(connectSocket<asio::ip::tcp>(ep));
  if (!socket) {
    co_return fail(wrapf(socket.error(), "dial tcp {}", endpointText(ep.address(), ep.port())));
  }
  co_return makeTcpStream(std::move(*socket));
}

Task<Result<std::shared_ptr<UnixStream>>> connectUnix(Call call, std::string path) {
  auto socket = co_await call.bound(
      connectSocket<asio::local::stream_protocol>(asio::local::stream_protocol::endpoint(path)));
  if (!socket) co_return fail(wrapf(socket.error(), "dial unix {}", path));
  co_return makeUnixStream(std::move(*socket));
}

Result<asio::ip::tcp::acceptor> listenTcp(asio::any_io_executor ex, asio::ip::tcp::endpoint ep) {
  auto acceptor = listenOn<asio::ip::tcp>(std::move(ex), ep, true);
  if (!acceptor) {
    return fail(wrapf(acceptor.error(), "listen tcp {}", endpointText(ep.address(), ep.port())));
  }
  return acceptor;
}

Result<asio::local::stream_protocol::acceptor> listenUnix(asio::any_io_executor ex,
                                                          std::string path) {
  auto acceptor = listenOn<asio::local::stream_protocol>(
      std::move(ex), asio::local::stream_protocol::endpoint(path), false);
  if (!acceptor) return fail(wrapf(acceptor.error(), "listen unix {}", path));
  return acceptor;
}

Task<Result<std::shared_ptr<TcpStream>>> acceptTcp(Call call, asio::ip::tcp::acceptor& acceptor) {
  auto socket = co_await call.bound(acceptSocket<asio::ip::tcp>(acceptor));
  if (!socket) co_return fail(socket.error());
  co_return makeTcpStream(std::move(*socket));
}

Task<Result<std::shared_ptr<UnixStream>>> acceptUnix(
    Call call, asio::local::stream_protocol::acceptor& acceptor) {
  auto socket = co_await call.bound(acceptSocket<asio::local::stream_protocol>(acceptor));
  if (!socket) co_return fail(socket.error());
  co_return makeUnixStream(std::move(*socket));
}

TcpListener::TcpListener(asio::ip::tcp::acceptor acceptor)
    : ex_(acceptor.get_executor()), acceptor_(std::move(acceptor)) {
  boost::system::error_code ec;
  // Accepted sockets are taken with accept4 while the queue holds any, so the listening
  // socket must not block.
  acceptor_.native_non_blocking(true, ec);
  // Linux gives an accepted socket the listener's TCP_NODELAY; the first accept checks it.
  acceptor_.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) noDelayInherited_ = false;
}

Task<Result<StreamPtr>> TcpListener::accept(asio::any_io_executor on) {
  // A listener left blocking (its mode could not be set) is only tried once readable.
  const bool blocking = !acceptor_.native_non_blocking();
  bool wait = blocking;
  for (;;) {
    if (closed_) co_return fail(ErrClosed());
    if (wait) {
      auto [ec] = co_await acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return fail(ErrClosed());
      if (ec == asio::error::operation_aborted) co_return fail(ErrCanceled());
      if (ec) co_return fail(osError(ec, "accept"));
    }
    wait = blocking;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = acceptNonBlocking(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) {
      int err = errno;
      // A client that gave up before we took it, as asio's own accept skips it.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        co_return fail(
            osError(boost::system::error_code(err, boost::system::system_category()), "accept"));
      }
      wait = true;  // no client queued: wait for the next
      continue;
    }
    asio::ip::tcp::endpoint ep;
    len = std::min<socklen_t>(len, static_cast<socklen_t>(ep.capacity()));
    std::memcpy(ep.data(), &peer, len);
    ep.resize(len);
    asio::ip::tcp::socket socket(on);
    if (auto st = adoptOpenedSocket(socket, ep.protocol(), fd, "accept"); !st) {
      co_return fail(st.error());
    }
    if (!noDelayInherited_.value_or(false)) {
      asio::ip::tcp::no_delay noDelay;
      boost::system::error_code ec;
      if (!noDelayInherited_) {
        socket.get_option(noDelay, ec);
        noDelayInherited_ = !ec && noDelay.value();
      }
      if (!*noDelayInherited_) socket.set_option(asio::ip::tcp::no_delay(true), ec);  // best effort
    }
    co_return std::make_shared<TcpStream>(std::move(socket), endpointText(ep.address(), ep.port()));
  }
}

void TcpListener::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
}

std::string TcpListener::address() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep.address(), ep.port());
}

}  // namespace orvo::base

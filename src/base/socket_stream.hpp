// Streams over asio stream sockets: TCP and UNIX-domain.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/call.hpp"
#include "base/io_direction.hpp"
#include "base/stream.hpp"

namespace orvo::base {

// A Stream over a connected asio socket of Protocol (asio::ip::tcp or
// asio::local::stream_protocol).
// - Errors: end of stream is ErrEOF(); any operation after or cut by close() fails with
//   ErrClosed(); one cut by its deadline with ErrTimeout(); one cut through the awaiting
//   coroutine's cancellation slot with ErrCanceled(); others are osError(ec, "read"/"write").
// - Deadlines (Go net.Conn semantics) are per direction; see detail::IoDirection.
// - Addresses are read from the socket when first asked for (an accepted stream has its
//   peer's from the accept), so a connection that never shows them costs no system call:
//   "ip:port" ("[::1]:80"; an IPv4-mapped IPv6 address prints as IPv4) for TCP, the path
//   ("" when unnamed, "@name" for the abstract namespace) for UNIX sockets.
// Not thread-safe: use it on its executor, one thread at a time (an io_context run by one
// thread, as every event loop here is, or a strand).
template <class Protocol>
class SocketStream final : public Stream {
 public:
  using Socket = typename Protocol::socket;

  // remote, when given, is the peer's address text as accept() reported it, so that it
  // need not be asked for again.
  explicit SocketStream(Socket socket, std::optional<std::string> remote = std::nullopt);

  asio::any_io_executor executor() const override { return ex_; }
  Task<Result<size_t>> readSome(asio::mutable_buffer buf) override;
  // What the socket takes at once is written without a trip through the loop; only the
  // rest waits on the reactor.
  Task<Status> writeAll(asio::const_buffer buf) override;
  Status closeWrite() override;
  void close() override;
  Status setReadDeadline(std::optional<TimePoint> t) override;
  Status setWriteDeadline(std::optional<TimePoint> t) override;
  // Ready at once when the socket holds bytes (or EOF, or an error); else waits on the
  // reactor.
  Task<Status> waitReadable() override;
  // A read that does not wait (MSG_DONTWAIT, so the socket needs no mode change); a
  // would-block answer also spares the next waitReadable its readiness check.
  std::optional<Result<size_t>> tryReadSome(asio::mutable_buffer buf) override;
  // Waits on the reactor until the socket takes more bytes.
  Task<Status> waitWritable() override;
  // The socket, in non-blocking mode; -1 once closed or while a deadline is set (bytes
  // moved around the stream would not see it).
  int spliceFd() override;
  // Read from the socket on first use and kept; an address first asked for after close()
  // is "".
  std::string localAddress() const override { return address(local_, true); }
  std::string remoteAddress() const override { return address(remote_, false); }

  // The socket itself, for options (TCP_NODELAY, SO_PEERCRED...). Reading or writing
  // around the stream, or closing it directly, breaks the stream's bookkeeping.
  Socket& socket() { return socket_; }

 private:
  // The address kept in known, read from the socket when it is first asked for.
  std::string address(std::optional<std::string>& known, bool local) const;
  // One non-blocking read: its bytes, the end of stream or the failure; nothing when the
  // socket has nothing to read now.
  std::optional<Result<size_t>> receiveNow(asio::mutable_buffer buf);

  asio::any_io_executor ex_;
  Socket socket_;
  detail::IoDirection read_;
  detail::IoDirection write_;
  mutable std::optional<std::string> local_;
  mutable std::optional<std::string> remote_;
  bool closed_ = false;
  bool knownIdle_ = false;  // tryReadSome just found nothing to read
  // A read found the end. asio's reactor waits for readiness to change before it reads again
  // after an empty read, and after the end nothing changes: later reads answer from here.
  bool ended_ = false;
};

using TcpStream = SocketStream<asio::ip::tcp>;
using UnixStream = SocketStream<asio::local::stream_protocol>;
extern template class SocketStream<asio::ip::tcp>;
extern template class SocketStream<asio::local::stream_protocol>;

// "ip:port" of a TCP or UDP endpoint: "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80"; an
// IPv4-mapped IPv6 address prints in its IPv4 form, as a dual-stack socket's IPv4 peer.
std::string endpointText(const asio::ip::address& addr, uint16_t port);

// Wraps a connected TCP socket; TCP_NODELAY is set, as relayed streams forward small
// writes (handshakes, replies) that must not wait for Nagle's algorithm.
std::shared_ptr<TcpStream> makeTcpStream(asio::ip::tcp::socket socket,
                                         std::optional<std::string> remote = std::nullopt);
std::shared_ptr<UnixStream> makeUnixStream(asio::local::stream_protocol::socket socket);

// Turns TCP keep-alive on: the first probe after period of silence, then one every period.
// Zero or less leaves it off. Errors read as "setsockopt: ...".
Status setKeepAlive(asio::ip::tcp::socket& s, std::chrono::seconds period);

// Opens s for protocol p in non-blocking mode with close-on-exec, as asio would leave it
// before its first asynchronous operation but without the extra system call asio makes for
// that (Linux; elsewhere asio's own open). Errors read as "socket: ...".
Status openTcpSocket(asio::ip::tcp::socket& s, const asio::ip::tcp& p);

// Connects the open socket s to ep: a non-blocking connect, a wait for writability, then the
// socket's error (the system calls asio's connect makes, less its extra poll). Ends with
// ErrCanceled() when the awaiting coroutine is cancelled; errors read as "connect: ...".
Task<Status> connectTcpSocket(asio::ip::tcp::socket& s, asio::ip::tcp::endpoint ep);

// Connects to ep on the calling coroutine's executor, until the call ends. Errors read as
// "dial tcp 127.0.0.1:1: connect: connection refused".
Task<Result<std::shared_ptr<TcpStream>>> connectTcp(Call call, asio::ip::tcp::endpoint ep);
Task<Result<std::shared_ptr<UnixStream>>> connectUnix(Call call, std::string path);

// A listening socket on ep (SO_REUSEADDR set; port 0 picks a free port). Errors read as
// "listen tcp 127.0.0.1:80: bind: address already in use".
Result<asio::ip::tcp::acceptor> listenTcp(asio::any_io_executor ex, asio::ip::tcp::endpoint ep);
// A listening UNIX socket at path (which must not exist).
Result<asio::local::stream_protocol::acceptor> listenUnix(asio::any_io_executor ex,
                                                          std::string path);

// Accepts one connection, until the call ends; the stream runs on the acceptor's
// executor.
Task<Result<std::shared_ptr<TcpStream>>> acceptTcp(Call call, asio::ip::tcp::acceptor& acceptor);
Task<Result<std::shared_ptr<UnixStream>>> acceptUnix(
    Call call, asio::local::stream_protocol::acceptor& acceptor);

// A source of accepted streams that a server loops over: a listening socket, or a test's
// stand-in that fails on cue.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual asio::any_io_executor executor() const = 0;
  // The next connection, its stream on executor `on` (another loop may serve it).
  // ErrClosed() once close() has run, also for an accept pending then; ErrCanceled() through
  // the awaiting coroutine's cancellation slot; otherwise osError(ec, "accept").
  virtual Task<Result<StreamPtr>> accept(asio::any_io_executor on) = 0;
  // Stops listening; idempotent. On the listener's executor.
  virtual void close() = 0;
  // "ip:port" (or the path) it listens on; "" once closed.
  virtual std::string address() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// A Listener over a listening TCP socket (from listenTcp); streams as makeTcpStream. The
// socket is put in non-blocking mode and given TCP_NODELAY: accepted sockets come
// non-blocking and close-on-exec from one accept4 while clients are queued (the reactor is
// asked only when none is), and take TCP_NODELAY from the listener where the system passes
// it on (Linux), set one by one elsewhere.
class TcpListener final : public Listener {
 public:
  explicit TcpListener(asio::ip::tcp::acceptor acceptor);

  asio::any_io_executor executor() const override { return ex_; }
  Task<Result<StreamPtr>> accept(asio::any_io_executor on) override;
  void close() override;
  std::string address() const override;

 private:
  asio::any_io_executor ex_;
  asio::ip::tcp::acceptor acceptor_;
  bool closed_ = false;
  // Whether accepted sockets come with TCP_NODELAY; asked of the first one.
  std::optional<bool> noDelayInherited_;
};

}  // namespace orvo::base

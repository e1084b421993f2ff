// Type-erased asynchronous byte streams and datagram sockets. TCP and UNIX sockets,
// descriptors, memory pipes, TLS, the outbound clients' layers (deadlineConn, bufConn,
// routedConn, Shadowsocks, Trojan) and the engine's (countingConn, peekConn, doneConn)
// implement Stream; every protocol layer takes a Stream and gives a Stream.
// UDP sockets, the datagram layers of SOCKS5, Shadowsocks and Trojan, and the engine's
// packet router implement PacketConn.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/call.hpp"
#include "base/netaddr.hpp"

namespace orvo::base {

// One bidirectional byte stream. Streams are shared (std::shared_ptr): a relay reads in
// one task and writes in another, and any task may close.
// Contract:
// - readSome waits for at least one byte and returns how many were read; ErrEOF() once the
//   far end finished writing; ErrClosed() after close(); ErrTimeout() past the read deadline.
// - writeAll writes every byte or fails (ErrClosed(), ErrTimeout(), an OS error).
// - At most one readSome and one writeAll are pending at a time; both honour their
//   coroutine's cancellation slot (so call.bound(...) can break them).
// - close() is idempotent, may be called from any task on the stream's executor, and
//   makes pending operations fail with ErrClosed().
class Stream {
 public:
  virtual ~Stream() = default;

  virtual asio::any_io_executor executor() const = 0;
  virtual Task<Result<size_t>> readSome(asio::mutable_buffer buf) = 0;
  virtual Task<Status> writeAll(asio::const_buffer buf) = 0;
  // Half-close: the far end reads EOF; reading goes on.
  virtual Status closeWrite() = 0;
  virtual void close() = 0;

  // Deadlines: an operation pending at or started after the deadline fails with
  // ErrTimeout(); nullopt clears it. Streams without deadline support return an error.
  virtual Status setReadDeadline(std::optional<TimePoint> t);
  virtual Status setWriteDeadline(std::optional<TimePoint> t);
  Status setDeadline(std::optional<TimePoint> t);

  // Bytes that readSome would return without waiting (held in a buffer of this layer).
  virtual size_t buffered() const { return 0; }
  // Waits until readSome would not block, without taking bytes; lets a relay borrow its
  // buffer only when data is there. Layers that cannot tell return at once.
  virtual Task<Status> waitReadable() { co_return ok(); }
  // Reads what can be read without waiting: the bytes read, or the error readSome would
  // give (ErrEOF(), ErrClosed(), ErrTimeout()...); nullopt when it would have to wait, or when the
  // layer cannot read without waiting (the default). Not while a readSome is pending. A
  // relay tries it first with a pooled buffer and waits with waitReadable only on nullopt:
  // on a busy socket that saves a readiness check per chunk.
  virtual std::optional<Result<size_t>> tryReadSome(asio::mutable_buffer) { return std::nullopt; }
  // Waits until a write would not block, without writing (a relay that writes around the
  // stream through spliceFd waits with it). Layers that cannot tell return at once.
  virtual Task<Status> waitWritable() { co_return ok(); }
  // The descriptor of the socket this stream reads and writes, for a relay that moves bytes
  // between two sockets inside the kernel (splice), in non-blocking mode; -1 when the
  // stream is no socket, is closed, has a deadline, or holds or changes bytes of its own.
  virtual int spliceFd() { return -1; }
  // A relay that moved bytes around this stream through spliceFd reports them: n bytes read
  // from the socket (splicedRead) or written to it (splicedWrite). A layer that watches
  // bytes without changing them (a counter) sees them here as it sees its reads and writes.
  virtual void splicedRead(size_t) {}
  virtual void splicedWrite(size_t) {}

  // The wrapped stream, for layers that wrap one (nullptr otherwise).
  virtual Stream* inner() const { return nullptr; }
  // "ip:port" texts of the two ends where known, else "".
  virtual std::string localAddress() const { return {}; }
  virtual std::string remoteAddress() const { return {}; }
};
using StreamPtr = std::shared_ptr<Stream>;

// A layer over another stream (TLS, a proxy protocol, a read-ahead buffer, deadline
// emulation, counting): every operation goes to the inner stream unless the layer
// overrides it. A layer overrides what it changes and nothing else, so what it does not
// touch (waitReadable and tryReadSome above all, which keep a relay's pooled fast path)
// keeps working through it. inner() gives the wrapped stream. spliceFd is the exception: a
// layer that passes bytes through unchanged says so by forwarding it, so that one that
// changes them is never bypassed by mistake; one that only watches them forwards it too and
// watches the relay's splicedRead/splicedWrite reports, which go on to the inner stream.
class StreamWrapper : public Stream {
 public:
  explicit StreamWrapper(StreamPtr inner) : inner_(std::move(inner)) {}

  asio::any_io_executor executor() const override { return inner_->executor(); }
  Task<Result<size_t>> readSome(asio::mutable_buffer buf) override {
    return inner_->readSome(buf);
  }
  Task<Status> writeAll(asio::const_buffer buf) override { return inner_->writeAll(buf); }
  Status closeWrite() override { return inner_->closeWrite(); }
  void close() override { inner_->close(); }
  Status setReadDeadline(std::optional<TimePoint> t) override {
    return inner_->setReadDeadline(t);
  }
  Status setWriteDeadline(std::optional<TimePoint> t) override {
    return inner_->setWriteDeadline(t);
  }
  size_t buffered() const override { return inner_->buffered(); }
  Task<Status> waitReadable() override { return inner_->waitReadable(); }
  std::optional<Result<size_t>> tryReadSome(asio::mutable_buffer buf) override {
    return inner_->tryReadSome(buf);
  }
  Task<Status> waitWritable() override { return inner_->waitWritable(); }
  void splicedRead(size_t n) override { inner_->splicedRead(n); }
  void splicedWrite(size_t n) override { inner_->splicedWrite(n); }
  Stream* inner() const override { return inner_.get(); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 protected:
  // The wrapped stream, shared (a layer's helper task may keep it alive).
  const StreamPtr& innerPtr() const { return inner_; }

 private:
  StreamPtr inner_;
};

// Reads exactly buf.size() bytes: ErrEOF() when nothing came before the end,
// ErrUnexpectedEOF() when the end came in the middle.
Task<Status> readFull(Stream& s, asio::mutable_buffer buf);

// A datagram socket. Peers are typed (PacketAddr): an address and port, or a host name and
// port where the protocol carries names; no text is made or parsed per datagram. Sockets
// are shared (std::shared_ptr): a reply task reads while other tasks write, and any may
// close.
// Contract:
// - readFrom waits for one whole datagram and copies it into buf: a datagram longer than
//   buf is cut to buf's size, its rest is lost, and the next read gives the next datagram.
//   Datagram::from is its sender as the layer knows it: an address (a socket's IPv4 sender
//   in IPv4 form, never IPv4-mapped), or a name and port as a protocol that carries names
//   wrote it (never looked up or turned into text); not valid when the layer cannot tell.
//   A layer that sent to a name and answers under it (the packet router) gives that name
//   as written. Datagrams a layer cannot use (from another sender, malformed, not for it)
//   are dropped, and the read waits on.
// - writeTo sends one datagram to `to` whole, or fails. A layer whose protocol carries
//   names (SOCKS5, Shadowsocks, Trojan) sends a name as it is; one that looks names up (the
//   direct dialer's socket, the packet router) sends to the address found; a bare UDP
//   socket fails on a name and sends nothing. There is no write deadline.
// - At most one readFrom is pending at a time; writes may run beside it. Both honour their
//   coroutine's cancellation slot (call.bound(...) breaks them with ErrCanceled()), and a
//   read cancelled that way loses no datagram that had not been given yet.
// - setReadDeadline(t): a read that waits when t passes, or starts after t, fails with
//   ErrTimeout() until the deadline is moved or cleared (nullopt); a datagram waiting then
//   stays for a later read. A read already waiting when the deadline is set follows the
//   new one on the system socket and the layers over it, the old one on the packet router.
//   A socket without deadlines returns an error.
// - close() is idempotent, may be called from any task on the socket's executor, and makes
//   a pending read and every later operation fail with ErrClosed(); a layer closes what it
//   stands on.
// - Errors: the shared texts above (ErrClosed(), ErrTimeout(), ErrCanceled()), else the
//   layer's own or the operating system's (osError) error.
class PacketConn {
 public:
  struct Datagram {
    size_t size = 0;
    PacketAddr from;  // not valid when the socket cannot tell
  };
  virtual ~PacketConn() = default;
  virtual asio::any_io_executor executor() const = 0;
  virtual Task<Result<Datagram>> readFrom(asio::mutable_buffer buf) = 0;
  virtual Task<Status> writeTo(asio::const_buffer buf, PacketAddr to) = 0;
  virtual void close() = 0;
  virtual Status setReadDeadline(std::optional<TimePoint> t);
  // The "ip:port" text of the local socket where known, else "".
  virtual std::string localAddress() const { return {}; }
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// A layer over another datagram socket (a sender filter, name resolution, a proxy's
// datagram header or cipher): every operation goes to the inner socket unless the layer
// overrides it, as StreamWrapper does for streams.
class PacketConnWrapper : public PacketConn {
 public:
  explicit PacketConnWrapper(PacketConnPtr inner) : inner_(std::move(inner)) {}

  asio::any_io_executor executor() const override { return inner_->executor(); }
  Task<Result<Datagram>> readFrom(asio::mutable_buffer buf) override {
    return inner_->readFrom(buf);
  }
  Task<Status> writeTo(asio::const_buffer buf, PacketAddr to) override {
    return inner_->writeTo(buf, std::move(to));
  }
  void close() override { inner_->close(); }
  Status setReadDeadline(std::optional<TimePoint> t) override { return inner_->setReadDeadline(t); }
  std::string localAddress() const override { return inner_->localAddress(); }

 protected:
  // The wrapped socket, shared (a layer's helper task may keep it alive).
  const PacketConnPtr& innerPtr() const { return inner_; }

 private:
  PacketConnPtr inner_;
};

// The instant the call's end moves a connection's deadline to: long past.
inline const TimePoint kPastDeadline{std::chrono::seconds(1)};

// Binds the call to the connection: when the call ends, by cancellation or at its
// deadline, the connection's deadline moves to kPastDeadline on its own loop, so that a
// read or write blocked on it fails at once (with ErrTimeout). Any deadline the
// connection had is cleared. Resetting the hook unbinds and tells whether the call's end
// had not reached the connection.
Result<Call::Hook> bindContext(const Call& call, const StreamPtr& conn);
Result<Call::Hook> bindContext(const Call& call, const PacketConnPtr& conn);

// The error an operation under call reports: the call's own once it has ended (a
// connection bound to it with bindContext fails with a time-out then), else err.
Error underCall(const Call& call, const Error& err);

}  // namespace orvo::base

// What the fuzz targets of the outbound proxy clients share: the input read as fields, a
// client run against a far end that sends scripted bytes over a memory pipe, a datagram
// socket that hands out scripted datagrams, and the SOCKS5 address round trip.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory_pipe.hpp"
#include "base/stream.hpp"
#include "invariant.hpp"
#include "proxy/outbound/target.hpp"

namespace orvo::fuzz {

namespace asio = boost::asio;

// The fuzz input read front to back; past its end a byte reads as 0 and a piece as empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : all_(reinterpret_cast<const char*>(data), size) {}

  uint8_t byte() { return at_ < all_.size() ? static_cast<uint8_t>(all_[at_++]) : 0; }
  uint16_t u16() {
    uint16_t hi = byte();
    return static_cast<uint16_t>(hi << 8 | byte());
  }
  // At most n bytes.
  std::string take(size_t n) {
    n = std::min(n, all_.size() - at_);
    std::string out(all_.substr(at_, n));
    at_ += n;
    return out;
  }
  std::string rest() { return take(all_.size() - at_); }
  bool empty() const { return at_ == all_.size(); }
  // The whole input, for failInvariant.
  std::string_view all() const { return all_; }

 private:
  std::string_view all_;
  size_t at_ = 0;
};

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Rethrows what a spawned coroutine threw, so that io_context::run ends with it and
// libFuzzer reports it.
inline void rethrow(const std::exception_ptr& e) {
  if (e) std::rethrow_exception(e);
}

// A server: writes the bytes and half-closes, then reads what comes until the client
// closes (a client that stops reading early ends the write with a failure).
inline base::Task<void> sendThenClose(base::StreamPtr s, std::string bytes) {
  if (!bytes.empty() && !co_await s->writeAll(asio::buffer(bytes))) co_return;
  (void)s->closeWrite();
  std::array<char, 512> sink{};
  while (co_await s->readSome(asio::buffer(sink))) {
  }
}

template <class T>
base::Task<void> runThenClose(base::StreamPtr c,
                              std::function<base::Task<T>(base::StreamPtr)> client,
                              std::optional<T>* out) {
  *out = co_await client(c);
  c->close();
}

// Runs client on one end of a memory pipe whose far end sends serverBytes and half-closes,
// until neither has anything left to do; the client's end is closed when it returns. The
// client must end by itself: one still waiting when the loop runs dry breaks the promise
// that an exchange ends. T holds plain values (no stream of the pipe, which goes with the
// loop).
template <class T>
T runAgainst(std::string_view input, std::string serverBytes, base::PipeOptions opts,
             std::function<base::Task<T>(base::StreamPtr)> client) {
  std::optional<T> out;
  {
    asio::io_context io;
    auto [near, far] = base::memoryPipe(io.get_executor(), opts);
    asio::co_spawn(io, sendThenClose(far, std::move(serverBytes)), rethrow);
    asio::co_spawn(io, runThenClose<T>(near, std::move(client), &out), rethrow);
    near.reset();
    far.reset();  // the coroutines hold the ends
    io.run();
  }
  if (!out) failInvariant("the client still waits after the server's last byte", input);
  return std::move(*out);
}

// A datagram socket that gives out the scripted datagrams in order (each cut to the
// reader's buffer, as a socket does), then fails with ErrClosed(). Writes are dropped.
class ScriptedPacketConn final : public base::PacketConn {
 public:
  struct Datagram {
    std::string bytes;
    base::PacketAddr from;
  };

  ScriptedPacketConn(asio::any_io_executor ex, std::deque<Datagram> script)
      : ex_(std::move(ex)), script_(std::move(script)) {}

  asio::any_io_executor executor() const override { return ex_; }
  base::Task<base::Result<base::PacketConn::Datagram>> readFrom(asio::mutable_buffer buf) override {
    if (closed_ || script_.empty()) co_return base::fail(base::ErrClosed());
    Datagram d = std::move(script_.front());
    script_.pop_front();
    size_t n = std::min(buf.size(), d.bytes.size());
    if (n > 0) std::memcpy(buf.data(), d.bytes.data(), n);
    base::PacketConn::Datagram got{.size = n, .from = std::move(d.from)};
    co_return got;
  }
  base::Task<base::Status> writeTo(asio::const_buffer, base::PacketAddr) override {
    co_return base::ok();
  }
  void close() override { closed_ = true; }

 private:
  asio::any_io_executor ex_;
  std::deque<Datagram> script_;
  bool closed_ = false;
};

// Whether t, written in the SOCKS5 address form, reads back as t with every byte used.
inline bool socksRoundTrips(const proxy::outbound::target& t) {
  std::vector<uint8_t> b;
  t.appendSOCKS(b);
  auto back = proxy::outbound::parseSOCKSAddr(b);
  return back && back->first == t && back->second == b.size();
}

// A datagram as a reader got it, and as a plain reading of the bytes expects it.
struct DatagramRead {
  size_t size = 0;
  std::string payload;  // what landed in the reader's buffer
  base::PacketAddr from;
};
struct DatagramWant {
  std::string payload;  // whole, before the reader's buffer cuts it
  proxy::outbound::target from;
};

// Reads datagrams into a buffer of bufSize bytes until a read fails (that error goes to
// *end), then closes the socket.
inline base::Task<void> readDatagrams(std::shared_ptr<base::PacketConn> pc, size_t bufSize,
                                      std::vector<DatagramRead>* reads, base::Error* end) {
  std::vector<char> buf(bufSize);
  for (;;) {
    auto d = co_await pc->readFrom(asio::buffer(buf));
    if (!d) {
      *end = d.error();
      break;
    }
    std::string payload(buf.data(), std::min(d->size, buf.size()));
    reads->push_back(DatagramRead{d->size, std::move(payload), d->from});
  }
  pc->close();
}

// The datagrams read are the ones expected, in order: each payload the expected bytes cut
// to the reader's buffer (so inside the datagram), each sender the address the datagram
// named, which re-encodes alike.
inline void checkDatagrams(const std::vector<DatagramRead>& reads,
                           const std::vector<DatagramWant>& want, size_t bufSize,
                           std::string_view input) {
  if (reads.size() != want.size()) {
    failInvariant("datagrams kept or dropped against a plain reading", input);
  }
  for (size_t i = 0; i < reads.size(); ++i) {
    const DatagramRead& r = reads[i];
    const DatagramWant& w = want[i];
    if (r.size > bufSize || r.payload != w.payload.substr(0, bufSize)) {
      failInvariant("a payload that is not the datagram's bytes behind its header", input);
    }
    if (!(r.from == w.from.packetAddr())) {
      failInvariant("a sender the datagram does not name", input);
    }
    if (!socksRoundTrips(w.from)) failInvariant("a sender that does not re-encode alike", input);
  }
}

}  // namespace orvo::fuzz

// Reading the destination's host name from the first bytes a captured application sends:
// the server name of a TLS ClientHello or the Host header of a plain HTTP request. Nothing
// is consumed: the bytes looked at stay in the connection's read-ahead buffer and reach the
// destination through the relay like every later byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/relay.hpp"
#include "base/stream.hpp"

namespace orvo::proxy::core {

namespace asio = boost::asio;

// What sniffHost found: the host (may be empty) and the protocol it was read from ("tls" or
// "http"; "tls" with an empty host when a TLS record began but held no name; both empty
// when nothing was found).
struct Sniffed {
  std::string host;
  std::string protocol;
  friend bool operator==(const Sniffed&, const Sniffed&) = default;
};

// A captured client connection behind a read-ahead buffer of at most kSize bytes. Reads
// drain the buffer first, then go to the connection; everything else (writes, half-close,
// close, deadlines, addresses) is the connection's. The buffer is a relay buffer borrowed
// while bytes are held, so a connection whose looked-at bytes are gone holds none, and
// gives a relay the connection's socket to splice.
class peekConn final : public base::StreamWrapper {
 public:
  static constexpr size_t kSize = 16384;
  static_assert(kSize <= base::RelayBuffer::kSize);

  explicit peekConn(base::StreamPtr client) : StreamWrapper(std::move(client)) {}

  // Looks at the connection's first bytes within limit (a read deadline on the connection,
  // cleared again whatever happens). Never fails: a slow, silent or malformed client gives
  // no host.
  base::Task<Sniffed> sniffHost(base::Duration limit);

  // Waits until at least n bytes (at most kSize) are held, the connection ends or a read
  // fails (its read deadline included); returns the held bytes, at most n.
  base::Task<std::span<const uint8_t>> peek(size_t n);
  // The held bytes topped up with what the connection has without waiting, at most n.
  std::span<const uint8_t> peekReady(size_t n);

  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override;
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer buf) override;
  base::Task<base::Status> waitReadable() override;
  size_t buffered() const override { return (end_ - off_) + StreamWrapper::buffered(); }
  int spliceFd() override { return end_ > off_ ? -1 : innerPtr()->spliceFd(); }

 private:
  std::span<const uint8_t> held(size_t n) const;
  // Serves held bytes into buf; the buffer goes back to the pool once empty.
  size_t take(asio::mutable_buffer buf);
  // Room after the held bytes, moving them to the front (and borrowing a buffer) first.
  asio::mutable_buffer room();

  std::optional<base::RelayBuffer> buf_;
  size_t off_ = 0;
  size_t end_ = 0;
};

// The server name of a TLS ClientHello record, in lower case; "" when the bytes hold none
// (or stop before it), or when the first one is not a host the engine can dial (an address,
// or a name outbound::makeTarget takes).
std::string parseSNI(std::span<const uint8_t> b);
// The host of an HTTP request's Host header (without port and brackets, in lower case);
// "" unless the bytes begin with one of the recognised methods and hold such a header, and
// the host is one the engine can dial.
std::string parseHTTPHost(std::string_view b);

}  // namespace orvo::proxy::core

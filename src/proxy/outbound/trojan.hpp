// The Trojan client: the request key, the request header, the stream whose header goes
// out with its first data (or alone before its first read), and datagrams framed on a
// TLS connection of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream.hpp"
#include "base/sync.hpp"
#include "proxy/outbound/dialer.hpp"
#include "proxy/outbound/proxy.hpp"
#include "proxy/outbound/target.hpp"

namespace orvo::proxy::outbound {

// SHA-224 of the password as 56 lower-case hexadecimal digits.
std::string trojanKey(std::string_view password);
// The request header: key, CR LF, command (1 CONNECT, 3 UDP ASSOCIATE), the destination in
// SOCKS5 form, CR LF.
std::vector<uint8_t> trojanRequest(std::string_view key, uint8_t command, const target& t);

// A stream over the TLS connection to a Trojan server whose request header is pending
// until the first write (which carries it) or the first read (which sends it alone).
class trojanConn final : public base::StreamWrapper {
 public:
  trojanConn(base::StreamPtr tls, std::vector<uint8_t> header)
      : StreamWrapper(std::move(tls)), header_(std::move(header)) {}

  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override;
  base::Task<base::Status> writeAll(asio::const_buffer buf) override;
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer buf) override;
  base::Task<base::Status> waitReadable() override;

 private:
  base::Task<base::Status> flushHeader();

  base::AsyncMutex wmu_;
  std::optional<std::vector<uint8_t>> header_;
};

// Largest datagram a frame carries (its length field is two bytes).
inline constexpr size_t kTrojanMaxDatagram = 65535;

// Appends one datagram frame: the peer in SOCKS5 form, the length (big-endian), CR LF,
// the data.
void appendTrojanFrame(std::vector<uint8_t>& out, const target& peer,
                       std::span<const uint8_t> data);

// The head of a received frame: the sender, the payload length and the head's size.
struct trojanFrameHead {
  target from;
  size_t length = 0;
  size_t size = 0;
};
// Decodes the head of a frame at the start of bytes: nullopt while the bytes end before
// the head does; an unknown address type is an error. The two bytes after the length are
// not checked.
base::Result<std::optional<trojanFrameHead>> parseTrojanFrameHead(std::span<const uint8_t> bytes);

// Datagrams through a Trojan server: frames both ways on one TLS connection. The first
// datagram that goes out successfully carries the request header (command 3) before its
// frame. Frames are read through a 4096-byte buffer; a datagram longer than the caller's
// buffer is cut. A frame's head is parsed only once it is whole in the buffer, so a read
// that fails or times out before then loses nothing; a failure in the middle of a frame's
// payload breaks the read side for good, as the frame boundaries are lost.
class trojanPacketConn final : public base::PacketConn {
 public:
  static constexpr size_t kReadBuffer = 4096;

  trojanPacketConn(base::StreamPtr tls, std::string key)
      : c_(std::move(tls)), key_(std::move(key)) {}

  asio::any_io_executor executor() const override { return c_->executor(); }
  base::Task<base::Result<Datagram>> readFrom(asio::mutable_buffer buf) override;
  base::Task<base::Status> writeTo(asio::const_buffer buf, base::PacketAddr to) override;
  void close() override { c_->close(); }
  base::Status setReadDeadline(std::optional<base::TimePoint> t) override {
    return c_->setReadDeadline(t);
  }
  std::string localAddress() const override { return c_->localAddress(); }

 private:
  // One read of the TLS connection into the buffer behind the bytes held.
  base::Task<base::Status> fill();

  base::StreamPtr c_;
  std::string key_;
  base::AsyncMutex wmu_;
  bool started_ = false;
  base::AsyncMutex rmu_;
  std::vector<uint8_t> rbuf_;  // kReadBuffer bytes once the first read starts
  size_t rpos_ = 0;
  size_t rend_ = 0;
  base::Error rerr_;
};

class trojanDialer final : public proxyDialer {
 public:
  explicit trojanDialer(proxyBase b);

  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call) override;
  // The datagrams ride on the TLS connection, so the forwarder need not carry UDP.
  bool SupportsUDP() const override { return proxy().UDP; }
  base::Task<base::Result<base::StreamPtr>> dial(base::Call call, target t,
                                                 std::optional<base::TimePoint> hop) const override;

  // The password's key as the requests carry it.
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

}  // namespace orvo::proxy::outbound

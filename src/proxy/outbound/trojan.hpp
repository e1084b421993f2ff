// The Trojan client: the request key, the request header, and the stream whose header goes
// out with its first data (or alone before its first read).
#pragma once

#include <cstdint>
#include <optional>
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

class trojanDialer final : public proxyDialer {
 public:
  explicit trojanDialer(proxyBase b);

  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call) override;
  // Datagrams over Trojan are not built yet: none through this dialer.
  bool SupportsUDP() const override { return false; }
  base::Task<base::Result<base::StreamPtr>> dial(base::Call call, target t,
                                                 std::optional<base::TimePoint> hop) const override;

 private:
  std::string key_;
};

}  // namespace orvo::proxy::outbound

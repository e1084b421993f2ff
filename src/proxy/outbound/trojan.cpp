#include "proxy/outbound/trojan.hpp"

#include <openssl/evp.h>

#include <array>

#include "proxy/outbound/error.hpp"

namespace orvo::proxy::outbound {

std::string trojanKey(std::string_view password) {
  std::array<uint8_t, 28> d{};
  EVP_Digest(password.data(), password.size(), d.data(), nullptr, EVP_sha224(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(56);
  for (uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::vector<uint8_t> trojanRequest(std::string_view key, uint8_t command, const target& t) {
  std::vector<uint8_t> out(key.begin(), key.end());
  out.insert(out.end(), {'\r', '\n', command});
  t.appendSOCKS(out);
  out.insert(out.end(), {'\r', '\n'});
  return out;
}

base::Task<base::Status> trojanConn::writeAll(asio::const_buffer buf) {
  auto g = co_await wmu_.lock();
  if (!g) co_return base::fail(g.error());
  if (!header_) co_return co_await StreamWrapper::writeAll(buf);
  // Marked sent before the write: a failed first write never sends it again.
  std::vector<uint8_t> out = std::exchange(header_, std::nullopt).value();
  const auto* p = static_cast<const uint8_t*>(buf.data());
  out.insert(out.end(), p, p + buf.size());
  co_return co_await StreamWrapper::writeAll(asio::buffer(out));
}

base::Task<base::Status> trojanConn::flushHeader() {
  if (!header_) co_return base::ok();
  auto g = co_await wmu_.lock();
  if (!g) co_return base::fail(g.error());
  if (!header_) co_return base::ok();
  std::vector<uint8_t> out = std::exchange(header_, std::nullopt).value();
  co_return co_await StreamWrapper::writeAll(asio::buffer(out));
}

base::Task<base::Result<size_t>> trojanConn::readSome(asio::mutable_buffer buf) {
  if (auto st = co_await flushHeader(); !st) co_return base::fail(st.error());
  co_return co_await StreamWrapper::readSome(buf);
}

std::optional<base::Result<size_t>> trojanConn::tryReadSome(asio::mutable_buffer buf) {
  if (header_) return std::nullopt;  // the request goes out first, which means waiting
  return StreamWrapper::tryReadSome(buf);
}

base::Task<base::Status> trojanConn::waitReadable() {
  if (auto st = co_await flushHeader(); !st) co_return st;
  co_return co_await StreamWrapper::waitReadable();
}

trojanDialer::trojanDialer(proxyBase b)
    : proxyDialer(std::move(b)), key_(trojanKey(proxy().Password)) {}

base::Task<base::Result<base::StreamPtr>> trojanDialer::dial(
    base::Call call, target t, std::optional<base::TimePoint> hop) const {
  if (t.isDomain() && !sendHostname()) {
    auto local = co_await localName(call, t, false);
    if (!local) co_return base::fail(local.error());
    t = std::move(*local);
  }
  auto conn = co_await dialServer(call, hop);
  if (!conn) co_return base::fail(conn.error());
  auto tj = std::make_shared<trojanConn>(*conn, trojanRequest(key_, 1, t));
  co_return routed(std::move(tj), **conn);
}

base::Task<base::Result<PacketConnPtr>> trojanDialer::ListenPacket(base::Call) {
  co_return base::fail(errUDPUnsupported());
}

}  // namespace orvo::proxy::outbound

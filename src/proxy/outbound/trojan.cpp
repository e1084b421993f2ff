/*
 * Implements the Trojan client. The key is the lowercase hex SHA-224 of the password, and a
 * connection starts with a request: key, CRLF, a command byte, the target in SOCKS5 form, CRLF.
 * trojanConn holds that request until the first write, which sends it together with the payload,
 * or until the first read, which sends it alone. trojanPacketConn puts the request with command 3
 * in front of its first datagram, and sends each datagram as a frame: SOCKS5 address, two-byte
 * length, CRLF, payload. Its reads parse frames from a buffer that keeps partial heads, with wmu_
 * serialising writes and rmu_ reads.
 */
#include "proxy/outbound/trojan.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "proxy/outbound/error.hpp"

namespace orvo::proxy::outbound {

std::string trojanKey(std::string_view password) {
  // 28 bytes is the SHA-224 digest size, giving 56 hex characters.
  std::array<uint8_t, 28> d{};
  EVP_Digest(password.data(), password.size(), d.data(), nullptr, EVP_sha224(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(56);
  for (uint8_t b : d) {
    // High nibble first: byte 0xa3 gives "a3".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::vector<uint8_t> trojanRequest(std::string_view key, uint8_t command, const target& t) {
  std::vector<uint8_t> out(key.begin(), key.end());
  // The command byte follows the CRLF. Example for a name target: key, \r\n, 1, 0x03, length,
  // name, two port bytes, \r\n.
  out.insert(out.end(), {'\r', '\n', command});
  t.appendSOCKS(out);
  out.insert(out.end(), {'\r', '\n'});
  return out;
}

base::Task<base::Status> trojanConn::writeAll(asio::const_buffer buf) {
  // The lock orders this against flushHeader, so the request goes out once and ahead of any
  // payload.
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
  // The unlocked check is a fast path; it is repeated under the lock because another coroutine may
  // have sent the request while this one waited.
  if (!header_) co_return base::ok();
  auto g = co_await wmu_.lock();
  if (!g) co_return base::fail(g.error());
  if (!header_) co_return base::ok();
  std::vector<uint8_t> out = std::exchange(header_, std::nullopt).value();
  co_return co_await StreamWrapper::writeAll(asio::buffer(out));
}

base::Task<base::Result<size_t>> trojanConn::readSome(asio::mutable_buffer buf) {
  // A read on a connection that has not written yet still sends the request first.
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
  auto forServer = co_await serverTarget(call, std::move(t));
  if (!forServer) co_return base::fail(forServer.error());
  t = std::move(*forServer);
  auto conn = co_await dialServer(call, hop);
  if (!conn) co_return base::fail(conn.error());
  // Command 1 is used for streams. The request is only stored here, and the connection is returned
  // without waiting for any server byte.
  auto tj = std::make_shared<trojanConn>(*conn, trojanRequest(key_, 1, t));
  co_return routed(std::move(tj), **conn);
}

base::Task<base::Result<PacketConnPtr>> trojanDialer::ListenPacket(base::Call call) {
  if (!proxy().UDP) co_return base::fail(errUDPUnsupported());
  if (auto open = set()->checkOpen(); !open) co_return base::fail(open.error());
  auto hop = hopDeadline(call);
  // The cancel function is called after the dial whether it worked or not; record gets a null
  // error on success.
  std::pair<base::Call, base::Call::CancelFn> bounded = set()->bound(call);
  auto conn = co_await dialServer(bounded.first, hop);
  record(bounded.first, conn ? base::Error() : conn.error());
  bounded.second();
  if (!conn) co_return base::fail(conn.error());
  // The request with command 3 is not sent here but with the first writeTo.
  co_return PacketConnPtr(std::make_shared<trojanPacketConn>(*conn, key_));
}

// ---- datagrams ----

void appendTrojanFrame(std::vector<uint8_t>& out, const target& peer,
                       std::span<const uint8_t> data) {
  peer.appendSOCKS(out);
  // The length is written as two bytes, high byte first: 1300 bytes give 0x05 0x14.
  out.insert(out.end(), {static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size()),
                         '\r', '\n'});
  out.insert(out.end(), data.begin(), data.end());
}

base::Result<std::optional<trojanFrameHead>> parseTrojanFrameHead(
    std::span<const uint8_t> bytes) {
  auto addr = parseSOCKSAddr(bytes);
  if (!addr) {
    // A truncated address means more bytes are needed (nullopt); any other address error, such as
    // an unknown type, is returned as an error.
    if (base::is(addr.error(), errTruncatedAddress())) return std::nullopt;
    return base::fail(addr.error());
  }
  size_t at = addr->second;
  // The 4 is two length bytes and the CRLF; the CRLF bytes are skipped without being checked.
  if (bytes.size() < at + 4) return std::nullopt;
  // Example: bytes 0x05 0x14 give 1300.
  size_t length = (size_t(bytes[at]) << 8) | bytes[at + 1];
  return std::optional<trojanFrameHead>(
      trojanFrameHead{.from = std::move(addr->first), .length = length, .size = at + 4});
}

base::Task<base::Status> trojanPacketConn::writeTo(asio::const_buffer buf, base::PacketAddr to) {
  static const base::Error tooLarge = base::Error::New("trojan: datagram too large");
  // The size check runs before the lock is taken.
  if (buf.size() > kTrojanMaxDatagram) co_return base::fail(tooLarge);
  auto dest = targetOf(to);
  if (!dest) co_return base::fail(dest.error());
  auto g = co_await wmu_.lock();
  if (!g) co_return base::fail(g.error());
  std::vector<uint8_t> out;
  // started_ is set only after a write succeeds, so a failed first datagram leaves the request to
  // go out with the next one.
  if (!started_) out = trojanRequest(key_, 3, *dest);
  std::span<const uint8_t> data(static_cast<const uint8_t*>(buf.data()), buf.size());
  appendTrojanFrame(out, *dest, data);
  // A failed write leaves the header to the next datagram.
  auto st = co_await c_->writeAll(asio::buffer(out));
  if (st) started_ = true;
  co_return st;
}

base::Task<base::Status> trojanPacketConn::fill() {
  // The read buffer is allocated on the first read.
  if (rbuf_.empty()) rbuf_.resize(kReadBuffer);
  // Unread bytes are moved to the front only when the buffer is filled to its end and bytes were
  // consumed before them.
  if (rend_ == rbuf_.size() && rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  auto n = co_await c_->readSome(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
  if (!n) co_return base::fail(n.error());
  rend_ += *n;
  co_return base::ok();
}

base::Task<base::Result<base::PacketConn::Datagram>> trojanPacketConn::readFrom(
    asio::mutable_buffer buf) {
  auto g = co_await rmu_.lock();
  if (!g) co_return base::fail(g.error());
  // rerr_ is sticky: after a framing error or an end inside a frame, every later read returns it.
  if (rerr_) co_return base::fail(rerr_);
  // The head stays in the buffer until it is whole, so a read that fails or times out
  // before then loses nothing.
  std::optional<trojanFrameHead> head;
  for (;;) {
    auto h = parseTrojanFrameHead(std::span<const uint8_t>(rbuf_.data() + rpos_, rend_ - rpos_));
    if (!h) {
      rerr_ = h.error();
      co_return base::fail(rerr_);
    }
    if (*h) {
      head = std::move(*h);
      break;
    }
    // An end of stream with no bytes buffered is a clean end between frames, returned as EOF and
    // not stored; with part of a head buffered, it becomes a sticky unexpected EOF.
    bool partial = rend_ > rpos_;
    auto st = co_await fill();
    if (!st) {
      if (partial && base::is(st.error(), base::ErrEOF())) {
        rerr_ = base::ErrUnexpectedEOF();
        co_return base::fail(rerr_);
      }
      // Other fill errors are not stored: the partial head stays in the buffer, so the next read
      // resumes it.
      co_return base::fail(st.error());
    }
  }
  rpos_ += head->size;
  auto* dst = static_cast<uint8_t*>(buf.data());
  size_t copied = 0;
  for (size_t left = head->length; left > 0;) {
    if (rpos_ == rend_) {
      // The buffer is empty here, so both indexes restart at zero and no bytes need moving.
      rpos_ = rend_ = 0;
      auto st = co_await fill();
      if (!st) {
        // Once the payload has started, every failure is stored, because the position inside the
        // frame is lost.
        rerr_ = base::is(st.error(), base::ErrEOF()) ? base::ErrUnexpectedEOF() : st.error();
        co_return base::fail(rerr_);
      }
    }
    size_t take = std::min(left, rend_ - rpos_);
    // A payload longer than buf is cut: with 1300 bytes and a 1000-byte buf, 1000 are copied and
    // 300 are consumed and dropped, so the next read starts at the next frame.
    size_t keep = std::min(take, buf.size() - copied);
    if (keep > 0) std::memcpy(dst + copied, rbuf_.data() + rpos_, keep);
    copied += keep;
    rpos_ += take;
    left -= take;
  }
  // copied reports only what fit in buf, and the peer is the frame's address.
  co_return Datagram{copied, head->from.packetAddr()};
}

}  // namespace orvo::proxy::outbound

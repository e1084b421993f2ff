/*
 * Implements peekConn's read-ahead buffer, which lets sniffHost look at a captured connection's
 * first bytes without consuming them, and parses TLS ClientHello server names and HTTP Host
 * headers. sniffHost peeks one byte to choose a parser, then either waits for the whole TLS record
 * or takes the HTTP bytes that are already ready. The held bytes sit between off_ and end_ of a
 * borrowed relay buffer. readSome, tryReadSome and waitReadable serve those bytes before the
 * wrapped stream, so the relay later delivers them to the destination in order.
 */
#include "proxy/core/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/netaddr.hpp"
#include "base/scope_exit.hpp"
#include "base/text.hpp"
#include "proxy/outbound/target.hpp"

namespace orvo::proxy::core {

namespace {

// The record type of a handshake and the handshake type of a ClientHello. A record header is one
// type byte, two version bytes and a two-byte length.
constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr size_t kRecordHeader = 5;
// The HTTP reader looks at no more than this of what has already arrived.
constexpr size_t kHTTPPeek = 4096;

// The request methods whose requests are read for a Host header, each with its blank.
constexpr std::array<std::string_view, 9> kMethods = {
    "GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};

// A bounds-checked reader over a byte range; every read that does not fit fails.
struct cursor {
  std::span<const uint8_t> b;

  bool has(size_t n) const { return n <= b.size(); }
  std::optional<size_t> u8() {
    if (!has(1)) return std::nullopt;
    size_t v = b[0];
    b = b.subspan(1);
    return v;
  }
  std::optional<size_t> u16() {
    if (!has(2)) return std::nullopt;
    // Big-endian, so the bytes 0x01 0xBB give 443.
    size_t v = (size_t(b[0]) << 8) | b[1];
    b = b.subspan(2);
    return v;
  }
  std::optional<std::span<const uint8_t>> bytes(size_t n) {
    if (!has(n)) return std::nullopt;
    auto v = b.first(n);
    b = b.subspan(n);
    return v;
  }
  // Skips a vector whose length has lenBytes bytes.
  bool skipVector(int lenBytes) {
    // Fails on a length that cannot be read and on a body longer than what remains; a successful
    // skip leaves the cursor after the body.
    auto len = lenBytes == 1 ? u8() : u16();
    return len && bytes(*len);
  }
};

// The first host name of a server_name extension's data; nullopt when an entry does not fit
// (which ends the search), "" when the list holds no host name.
std::optional<std::string> serverName(std::span<const uint8_t> data) {
  // parseSNI only passes data of at least two bytes, so dropping the list length cannot overrun.
  // Each entry is then a type byte, a two-byte length and a body.
  cursor c{data.subspan(2)};  // the list's own length
  while (c.has(1)) {
    auto type = c.u8();
    auto len = c.u16();
    if (!len) return std::nullopt;
    auto name = c.bytes(*len);
    if (!name) return std::nullopt;
    // Type 0 is a host name; entries of other types are stepped over.
    if (*type == 0) {
      return base::toLowerUnicode(
          std::string_view(reinterpret_cast<const char*>(name->data()), name->size()));
    }
  }
  return std::string();
}

// The name when the engine can dial it (an address, or a name ValidDomain takes); "" for
// anything else a client wrote there.
std::string dialable(std::string name) {
  // Port 0 is used only for the check.
  if (!outbound::makeTarget(name, 0)) return {};
  return name;
}

}  // namespace

std::string parseSNI(std::span<const uint8_t> b) {
  // Byte 5 is the first byte after the five-byte record header. Bytes 6 to 8 are the 24-bit
  // handshake length.
  if (b.size() < 9 || b[0] != kHandshakeRecord || b[5] != kClientHello) return {};
  size_t length = (size_t(b[6]) << 16) | (size_t(b[7]) << 8) | b[8];
  // The body is clipped to what has arrived, so a truncated record is parsed as far as it goes and
  // fails at the first field that runs past the end.
  cursor c{b.subspan(9, std::min(length, b.size() - 9))};
  if (!c.bytes(34)) return {};  // version and random
  // Skips the session id (1-byte length), the cipher suites (2-byte length) and the compression
  // methods (1-byte length) to reach the extensions.
  if (!c.skipVector(1) || !c.skipVector(2) || !c.skipVector(1)) return {};
  auto extLen = c.u16();
  if (!extLen) return {};
  cursor ext{c.b.first(std::min(*extLen, c.b.size()))};
  while (ext.has(4)) {
    auto type = ext.u16();
    auto len = ext.u16();
    // An extension body that runs past the end stops parsing with no name, rather than skipping
    // ahead.
    auto data = ext.bytes(*len);
    if (!data) return {};
    // Only server_name (type 0) is read. A body of one byte or less cannot hold the list length,
    // so it is skipped.
    if (*type != 0 || *len <= 1) continue;
    auto name = serverName(*data);
    if (!name) return {};
    // An empty name list moves on to later extensions. The first host name found decides the
    // result, whether or not it is dialable.
    if (!name->empty()) return dialable(std::move(*name));
  }
  return {};
}

std::string parseHTTPHost(std::string_view b) {
  // Bytes that do not start with a known method are not taken as HTTP.
  if (std::none_of(kMethods.begin(), kMethods.end(),
                   [b](std::string_view m) { return b.starts_with(m); })) {
    return {};
  }
  // The first line is the request line, and the loop walks the header lines after it. A last line
  // with no CRLF before the end of the peeked bytes is still read whole.
  size_t pos = b.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t start = pos + 2;
    pos = b.find("\r\n", start);
    std::string_view line = b.substr(start, pos == std::string_view::npos ? b.npos : pos - start);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Header names match "host" case-insensitively after trimming. Only the first Host header
    // counts, valid or not.
    if (!base::equalFoldUnicode(base::trimSpaceUnicode(line.substr(0, colon)), "host")) continue;
    std::string value = base::toLowerUnicode(base::trimSpaceUnicode(line.substr(colon + 1)));
    std::string_view host = value;
    // A port is dropped when present, so "example.com:8080" gives "example.com"; otherwise the
    // whole value stays.
    auto hp = base::splitHostPort(value);
    if (hp) host = hp->host;
    // Surrounding brackets are stripped, so "[::1]" gives "::1"; a value of only brackets gives
    // "".
    size_t first = host.find_first_not_of("[]");
    if (first == std::string_view::npos) return {};
    return dialable(std::string(host.substr(first, host.find_last_not_of("[]") + 1 - first)));
  }
  return {};
}

std::span<const uint8_t> peekConn::held(size_t n) const {
  if (!buf_) return {};
  auto* p = reinterpret_cast<const uint8_t*>(buf_->data()) + off_;
  return {p, std::min(n, end_ - off_)};
}

asio::mutable_buffer peekConn::room() {
  // The first borrow starts empty. Later calls slide the held bytes to the front so that all free
  // space is one run at the end.
  if (!buf_) {
    buf_ = base::RelayBuffer::borrow();
    off_ = end_ = 0;
  } else if (off_ > 0) {
    std::memmove(buf_->data(), buf_->data() + off_, end_ - off_);
    end_ -= off_;
    off_ = 0;
  }
  return asio::buffer(buf_->data() + end_, kSize - end_);
}

base::Task<std::span<const uint8_t>> peekConn::peek(size_t n) {
  n = std::min(n, kSize);
  // A failed read (end of stream, error or deadline) ends the loop, and the caller gets fewer than
  // n bytes.
  while (end_ - off_ < n) {
    auto got = co_await StreamWrapper::readSome(room());
    if (!got) break;
    end_ += *got;
  }
  // Returning the buffer when nothing is held keeps an idle connection from holding a pool buffer.
  if (end_ == off_) buf_.reset();
  co_return held(n);
}

std::span<const uint8_t> peekConn::peekReady(size_t n) {
  n = std::min(n, kSize);
  if (end_ - off_ < n) {
    // Makes one attempt without waiting. No result, an error or zero bytes leave the held bytes as
    // they were.
    if (auto got = StreamWrapper::tryReadSome(room()); got && *got) end_ += **got;
    if (end_ == off_) buf_.reset();
  }
  return held(n);
}

base::Task<Sniffed> peekConn::sniffHost(base::Duration limit) {
  // A deadline that cannot be set gives no host instead of an unbounded wait. The guard clears the
  // deadline on every exit, including after the suspensions below.
  if (!setReadDeadline(base::Clock::now() + limit)) co_return Sniffed{};
  base::ScopeExit clear([this] { (void)setReadDeadline(std::nullopt); });

  auto first = co_await peek(1);
  if (first.empty()) co_return Sniffed{};
  // Anything other than a handshake record byte is tried as HTTP, over up to 4096 bytes already
  // held or ready, with no further waiting.
  if (first[0] != kHandshakeRecord) {
    auto ready = peekReady(kHTTPPeek);
    std::string host =
        parseHTTPHost(std::string_view(reinterpret_cast<const char*>(ready.data()), ready.size()));
    if (host.empty()) co_return Sniffed{};
    co_return Sniffed{std::move(host), "http"};
  }
  auto header = co_await peek(kRecordHeader);
  if (header.size() < kRecordHeader) co_return Sniffed{"", "tls"};
  // The record length is in header bytes 3 and 4. A length of 512, for example, peeks 517 bytes,
  // which peek caps at kSize; parseSNI then reads whatever part arrived.
  size_t length = (size_t(header[3]) << 8) | header[4];
  auto record = co_await peek(length + kRecordHeader);
  co_return Sniffed{parseSNI(record), "tls"};
}

size_t peekConn::take(asio::mutable_buffer buf) {
  // Only called while bytes are held, so buf_ is present.
  size_t n = std::min(buf.size(), end_ - off_);
  std::memcpy(buf.data(), buf_->data() + off_, n);
  off_ += n;
  if (off_ == end_) buf_.reset();
  return n;
}

base::Task<base::Result<size_t>> peekConn::readSome(asio::mutable_buffer buf) {
  // While bytes are held, only those are returned, even when buf has room for more.
  if (end_ > off_) co_return take(buf);
  co_return co_await StreamWrapper::readSome(buf);
}

std::optional<base::Result<size_t>> peekConn::tryReadSome(asio::mutable_buffer buf) {
  if (end_ > off_) return take(buf);
  return StreamWrapper::tryReadSome(buf);
}

base::Task<base::Status> peekConn::waitReadable() {
  if (end_ > off_) co_return base::ok();
  co_return co_await StreamWrapper::waitReadable();
}

}  // namespace orvo::proxy::core

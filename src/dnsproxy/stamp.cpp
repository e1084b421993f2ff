/*
 * Turns a DNS stamp into an upstreamSpec. parseStamp trims the text, drops the scheme prefix and
 * trailing '=', decodes the Base64, and dispatches on the first byte, which gives the protocol.
 * Plain, DoT and DoH stamps skip eight property bytes, then read their length-prefixed fields
 * through a stampReader; its first error sticks, so a caller may read several fields and check
 * once. parseStampAddr and parseEncryptedStamp then validate the address, host, port and
 * certificate hashes, and for DoH build the request URL from the stamp's path.
 */
#include "dnsproxy/stamp.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace orvo::dnsproxy {

using base::Error;
using base::fail;
using base::Result;

namespace {

// The origin a DNS-over-HTTPS stamp's path is read against; its host is then replaced.
constexpr std::string_view kPathOrigin = "https://stamp.invalid";

// Every stamp failure carries the same prefix, so the message names the input that was wrong.
Error stampError(std::string_view what) {
  return Error::New(fmt::format("invalid sdns stamp: {}", what));
}

// Plain DNS has no host name to resolve, so the address field must carry an IP; a field with only
// a port is refused.
Result<upstreamSpec> parsePlainStamp(std::string_view address, stampReader& r) {
  std::string field = r.lp();
  if (r.err()) return fail(r.err());
  auto addr = parseStampAddr(field);
  if (!addr) return fail(addr.error());
  if (!addr->ip) return fail(stampError("a plain DNS stamp needs a server IP address"));
  return newSpec(address, proto::udp, addr->ip->toString(), addr->port);
}

}  // namespace

// Empties the rest as well as recording the error, so every later read also finds nothing.
void stampReader::truncated() {
  err_ = stampError("truncated");
  rest_ = {};
}

std::string stampReader::lp() {
  if (err_) return {};
  if (rest_.empty()) {
    truncated();
    return {};
  }
  // The length byte is read unsigned: 0xff means 255, not -1.
  size_t n = static_cast<uint8_t>(rest_.front());
  // rest_ is not empty here, so size() - 1 cannot wrap. Example: a length byte of 5 followed by
  // only 3 bytes is truncated.
  if (rest_.size() - 1 < n) {
    truncated();
    return {};
  }
  std::string out(rest_.substr(1, n));
  rest_ = rest_.substr(1 + n);
  return out;
}

std::vector<std::string> stampReader::vlp() {
  std::vector<std::string> out;
  if (err_) return out;
  for (;;) {
    if (rest_.empty()) {
      truncated();
      return out;
    }
    // The top bit only says another entry follows. Example: 0x83 is a 3-byte entry with more after
    // it; 0x03 is a last entry of 3 bytes.
    auto b = static_cast<uint8_t>(rest_.front());
    size_t n = b & 0x7f;
    if (rest_.size() - 1 < n) {
      truncated();
      return out;
    }
    // A zero-length entry still moves past its length byte but adds nothing.
    if (n > 0) out.emplace_back(rest_.substr(1, n));
    rest_ = rest_.substr(1 + n);
    if ((b & 0x80) == 0) return out;
  }
}

void stampReader::skip(size_t n) {
  if (err_) return;
  // Asking to skip more than remains records truncation instead of reading past the end.
  if (rest_.size() < n) {
    truncated();
    return;
  }
  rest_ = rest_.substr(n);
}

Result<upstreamSpec> parseStamp(std::string_view address) {
  // The first seven characters are dropped as they stand, whatever their case. A shorter text is
  // clamped by min, leaving nothing to decode.
  address = base::trimSpaceUnicode(address);
  std::string_view text = address.substr(std::min<size_t>(7, address.size()));
  while (text.ends_with('=')) text.remove_suffix(1);
  // Padding was trimmed above, so padded and unpadded stamps reach the decoder alike.
  auto bytes = base::base64Decode(text, base::Base64Alphabet::url, false);
  if (!bytes) return fail(stampError("illegal base64 data"));
  if (bytes->empty()) return fail(stampError("empty"));
  // The reader starts after the protocol byte. Cases 0x00, 0x02 and 0x03 first pass over eight
  // property bytes.
  auto protocol = static_cast<uint8_t>(bytes->front());
  stampReader r(std::string_view(*bytes).substr(1));
  switch (protocol) {
    case 0x00:
      r.skip(8);
      return parsePlainStamp(address, r);
    case 0x01:
      return fail(notSupported("DNSCrypt is"));
    case 0x02:
      r.skip(8);
      return parseEncryptedStamp(address, proto::https, r);
    case 0x03:
      r.skip(8);
      return parseEncryptedStamp(address, proto::tls, r);
    case 0x04:
      return fail(notSupported("DNS-over-QUIC is"));
    case 0x05:
    case 0x85:
      return fail(notSupported("Oblivious DoH is"));
    case 0x81:
      return fail(notSupported("anonymized DNSCrypt relays are"));
    default:
      return fail(base::errorf("unknown sdns stamp protocol 0x{:02x}", protocol));
  }
}

// All fields are read first and the sticky error is checked once: address, hashes, host and, for
// DoH only, the path.
Result<upstreamSpec> parseEncryptedStamp(std::string_view address, proto p, stampReader& r) {
  std::string addrField = r.lp();
  std::vector<std::string> hashes = r.vlp();
  std::string hostField = r.lp();
  std::string path = p == proto::https ? r.lp() : std::string();
  if (r.err()) return fail(r.err());

  auto addr = parseStampAddr(addrField);
  if (!addr) return fail(addr.error());
  if (hostField.empty()) return fail(stampError("missing hostname"));
  std::string_view host = hostField;
  std::string hostPort;
  // A port in the host field is kept as hostPort and cut off the host. Example: "doh.test:8443"
  // gives host "doh.test" and port "8443".
  if (auto hp = base::splitHostPort(hostField)) {
    if (auto st = checkPort(hp->port); !st) return fail(base::wrap(st.error(), "invalid sdns stamp"));
    hostPort = hp->port;
    host = std::string_view(hostField).substr(0, hostField.size() - hp->port.size() - 1);
  }
  // Brackets of an IPv6 literal are removed: "[2001:db8::1]" becomes "2001:db8::1".
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  for (const auto& h : hashes) {
    // Each hash must be exactly 32 bytes, the digest size verifyPins compares against.
    if (h.size() != 32) {
      return fail(stampError(fmt::format(
          "certificate hash of {} bytes (want a 32-byte SHA-256 digest)", h.size())));
    }
  }
  // The address field's port takes precedence over the host field's. An IP in the address field
  // becomes the spec's only address, so dialing does no bootstrap lookup.
  auto spec = newSpec(address, p, host, !addr->port.empty() ? addr->port : hostPort);
  if (!spec) return fail(base::wrap(spec.error(), "invalid sdns stamp"));
  if (addr->ip) spec->ips = {*addr->ip};
  spec->pins = std::move(hashes);
  // DNS-over-TLS stamps are done here; only DoH needs a request URL.
  if (p != proto::https) return spec;

  if (path.empty() || path.front() != '/') {
    return fail(stampError(fmt::format("DoH path {} must start with /", base::quote(path))));
  }
  // The path is parsed against a placeholder origin so parseUrl gets an absolute URL. requestUrl
  // then builds the final URL with the spec's host and the host field's port.
  auto u = base::parseUrl(fmt::format("{}{}", kPathOrigin, path));
  if (!u) return fail(base::wrap(u.error(), "invalid sdns stamp"));
  auto url = requestUrl(*u, spec->host, hostPort);
  if (!url) return fail(base::wrap(url.error(), "invalid sdns stamp"));
  spec->url = std::move(*url);
  return spec;
}

// Accepted forms are: empty (neither IP nor port); ":port" (port only, checked by checkPort);
// "ip:port" (port 0 refused); or a bare IP, bracketed or not, which leaves the port empty.
Result<stampAddr> parseStampAddr(std::string_view field) {
  stampAddr out;
  if (field.empty()) return out;
  if (field.front() == ':') {
    auto port = field.substr(1);
    if (auto st = checkPort(port); !st) return fail(base::wrap(st.error(), "invalid sdns stamp"));
    out.port = std::string(port);
    return out;
  }
  if (auto ap = base::parseAddrPort(field)) {
    if (ap->port() == 0) return fail(stampError("port 0"));
    out.ip = ap->addr();
    out.port = std::to_string(ap->port());
    return out;
  }
  std::string_view bare = field;
  if (bare.starts_with('[')) bare.remove_prefix(1);
  if (bare.ends_with(']')) bare.remove_suffix(1);
  auto ip = base::parseAddr(bare);
  if (!ip) return fail(stampError(fmt::format("bad server address {}", base::quote(field))));
  out.ip = *ip;
  return out;
}

}  // namespace orvo::dnsproxy

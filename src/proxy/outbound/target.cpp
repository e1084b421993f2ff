#include "proxy/outbound/target.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/text.hpp"
#include "proxy/outbound/error.hpp"

namespace orvo::proxy::outbound {

namespace {

constexpr uint8_t kTypeIPv4 = 0x01;
constexpr uint8_t kTypeName = 0x03;
constexpr uint8_t kTypeIPv6 = 0x04;
constexpr size_t kMaxName = 255;

std::string_view stripBrackets(std::string_view host) {
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

// An address as a target holds it: IPv4-mapped IPv6 as IPv4, no zone.
base::Addr plainAddr(const base::Addr& a) { return a.unmap().withZone(""); }

// The target for the body of a SOCKS5 address of this type; the body is complete (the
// length byte of a name included).
target decodeBody(uint8_t type, std::span<const uint8_t> body) {
  target t;
  switch (type) {
    case kTypeIPv4:
      t.addr = base::Addr::fromBytes(body.subspan(0, 4));
      break;
    case kTypeIPv6:
      t.addr = plainAddr(base::Addr::fromBytes(body.subspan(0, 16)));
      break;
    default: {
      std::string_view name(reinterpret_cast<const char*>(body.data() + 1), body[0]);
      if (auto a = base::parseAddr(name)) {
        t.addr = plainAddr(*a);
      } else {
        t.host = std::string(name);
      }
      break;
    }
  }
  const uint8_t* p = body.data() + body.size() - 2;
  t.port = static_cast<uint16_t>((p[0] << 8) | p[1]);
  return t;
}

// The length of the address body behind the type byte: fixed for the address types; 0 for
// a name, whose length byte decides (nameBodySize).
base::Result<size_t> bodySize(uint8_t type) {
  switch (type) {
    case kTypeIPv4:
      return 4 + 2;
    case kTypeIPv6:
      return 16 + 2;
    case kTypeName:
      return 0;
    default:
      return base::fail(base::errorf("unknown address type {}", type));
  }
}

// The body of a name of n bytes: the length byte, the name and the port.
size_t nameBodySize(uint8_t n) { return 1 + size_t{n} + 2; }

}  // namespace

std::string target::hostString() const {
  if (isDomain()) return host;
  return addr.toString();
}

std::string target::String() const {
  return base::joinHostPort(hostString(), std::to_string(port));
}

void target::appendSOCKS(std::vector<uint8_t>& buf) const {
  if (isDomain()) {
    buf.push_back(kTypeName);
    buf.push_back(static_cast<uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  } else if (addr.is4()) {
    buf.push_back(kTypeIPv4);
    auto b = addr.as4();
    buf.insert(buf.end(), b.begin(), b.end());
  } else {
    buf.push_back(kTypeIPv6);
    auto b = addr.as16();
    buf.insert(buf.end(), b.begin(), b.end());
  }
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port));
}

base::PacketAddr target::packetAddr() const {
  if (isDomain()) return base::PacketAddr::named(host, port);
  return base::AddrPort(addr, port);
}

base::Result<target> targetOf(const base::PacketAddr& peer) {
  if (peer.isName()) return makeTarget(peer.host(), peer.port());
  if (!peer.isValid()) return base::fail("no destination");
  return target{.host = {}, .addr = plainAddr(peer.addrPort().addr()), .port = peer.port()};
}

base::Result<target> parseTarget(std::string_view text) {
  auto hp = base::splitHostPort(text);
  if (!hp) {
    return base::fail(base::Error::Wrapping(
        fmt::format("bad destination {}: {}", base::quote(text), hp.error().message()),
        {hp.error()}));
  }
  const std::string& port = hp->port;
  uint16_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n, 10);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return base::fail(fmt::format("bad port in destination {}", base::quote(text)));
  }
  return makeTarget(hp->host, n);
}

base::Result<target> makeTarget(std::string_view host, uint16_t port) {
  host = stripBrackets(host);
  if (host.empty()) return base::fail("empty host in destination");
  if (auto a = base::parseAddr(host)) {
    return target{.host = {}, .addr = plainAddr(*a), .port = port};
  }
  if (host.size() > kMaxName) {
    return base::fail(base::Error::Wrapping(
        fmt::format("{}: host name too long ({} bytes)", errInvalidHost().message(), host.size()),
        {errInvalidHost()}));
  }
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (!ValidDomain(name)) {
    return base::fail(base::Error::Wrapping(
        fmt::format("{} {}", errInvalidHost().message(), base::quote(host)), {errInvalidHost()}));
  }
  return target{.host = std::string(name), .addr = {}, .port = port};
}

bool ValidDomain(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
    switch (c) {
      case ':':
      case '/':
      case '\\':
      case '@':
      case '[':
      case ']':
      case '%':
      case '?':
      case '#':
      case '"':
      case '<':
      case '>':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool isIPv6Literal(std::string_view text) {
  auto a = base::parseAddr(stripBrackets(text));
  return a && a->is6() && !a->is4In6();
}

base::Task<base::Result<target>> readSOCKSAddr(base::Stream& s) {
  uint8_t type = 0;
  auto r = co_await base::readFull(s, asio::buffer(&type, 1));
  if (!r) co_return base::fail(r.error());
  co_return co_await readSOCKSAddrType(s, type);
}

base::Task<base::Result<target>> readSOCKSAddrType(base::Stream& s, uint8_t type) {
  std::array<uint8_t, 1 + kMaxName + 2> body{};
  auto size = bodySize(type);
  if (!size) co_return base::fail(size.error());
  size_t need = *size;
  size_t have = 0;
  if (need == 0) {
    auto r = co_await base::readFull(s, asio::buffer(body.data(), 1));
    if (!r) co_return base::fail(r.error());
    have = 1;
    need = nameBodySize(body[0]);
  }
  auto r = co_await base::readFull(s, asio::buffer(body.data() + have, need - have));
  if (!r) co_return base::fail(r.error());
  co_return decodeBody(type, std::span<const uint8_t>(body.data(), need));
}

const base::Error& errTruncatedAddress() {
  static const base::Error e = base::Error::New("truncated address");
  return e;
}

base::Result<std::pair<target, size_t>> parseSOCKSAddr(std::span<const uint8_t> bytes) {
  const base::Error& truncated = errTruncatedAddress();
  if (bytes.empty()) return base::fail(truncated);
  auto size = bodySize(bytes[0]);
  if (!size) return base::fail(size.error());
  size_t need = *size;
  if (need == 0) {
    if (bytes.size() < 2) return base::fail(truncated);
    need = nameBodySize(bytes[1]);
  }
  if (bytes.size() < 1 + need) return base::fail(truncated);
  return std::make_pair(decodeBody(bytes[0], bytes.subspan(1, need)), 1 + need);
}

}  // namespace orvo::proxy::outbound

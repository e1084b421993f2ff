#include "proxy/outbound/target.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/text.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/wire/socks_addr.hpp"

namespace orvo::proxy::outbound {

namespace {

constexpr size_t kMaxName = wire::kMaxNameSize;

// The host without the pair of brackets around it; a lone bracket stays (and then fails
// as a name).
std::string_view stripBrackets(std::string_view host) {
  // Example: "[::1]" becomes "::1", while "[::1" is returned unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An address as a target holds it: IPv4-mapped IPv6 as IPv4, no zone.
base::Addr plainAddr(const base::Addr& a) { return a.unmap().withZone(""); }

// The target a SOCKS5 address names: a name that is an address literal is that address.
target targetOfSocks(wire::SocksAddr a) {
  target t;
  t.port = a.port;
  // Address types are taken as the codec gives them; only a name is checked for being an address
  // literal.
  if (!a.isName()) {
    t.addr = a.addr;
  } else if (auto ip = base::parseAddr(a.name)) {
    t.addr = plainAddr(*ip);
  } else {
    t.host = std::move(a.name);
  }
  return t;
}

}  // namespace

std::string target::hostString() const {
  // A default target (no host, invalid address) also counts as a domain, so this returns an empty
  // string for it.
  if (isDomain()) return host;
  return addr.toString();
}

std::string target::String() const {
  return base::joinHostPort(hostString(), std::to_string(port));
}

void target::appendSOCKS(std::vector<uint8_t>& buf) const {
  if (isDomain()) {
    wire::appendSocksName(buf, host, port);
  } else {
    wire::appendSocksIP(buf, addr, port);
  }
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
    // The split error is wrapped, not replaced, so base::is still matches it.
    return base::fail(base::Error::Wrapping(
        fmt::format("bad destination {}: {}", base::quote(text), hp.error().message()),
        {hp.error()}));
  }
  auto port = base::parsePort(hp->port);
  // The port's own parse error is not kept; only the quoted text appears.
  if (!port) return base::fail(fmt::format("bad port in destination {}", base::quote(text)));
  return makeTarget(hp->host, *port);
}

base::Result<target> makeTarget(std::string_view host, uint16_t port) {
  host = stripBrackets(host);
  if (host.empty()) return base::fail("empty host in destination");
  // Literals are tried before the length and name rules, so "::1" is accepted though it is no
  // valid name.
  if (auto a = base::parseAddr(host)) {
    return target{.host = {}, .addr = plainAddr(*a), .port = port};
  }
  // The length limit applies to the host before its trailing dot is removed.
  if (host.size() > kMaxName) {
    return base::fail(base::Error::Wrapping(
        fmt::format("{}: host name too long ({} bytes)", errInvalidHost().message(), host.size()),
        {errInvalidHost()}));
  }
  std::string_view name = host;
  // Only one dot is removed: "a.." becomes "a.", which then goes to ValidDomain.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (!ValidDomain(name)) {
    return base::fail(base::Error::Wrapping(
        fmt::format("{} {}", errInvalidHost().message(), base::quote(host)), {errInvalidHost()}));
  }
  // The name is stored without the dot, so "example.com." and "example.com" give equal targets.
  return target{.host = std::string(name), .addr = {}, .port = port};
}

bool isIPv6Literal(std::string_view text) {
  auto a = base::parseAddr(stripBrackets(text));
  return a && a->is6() && !a->is4In6();
}

base::Task<base::Result<target>> readSOCKSAddr(base::Stream& s) {
  auto a = co_await wire::readSocksAddr(s);
  if (!a) co_return base::fail(a.error());
  co_return targetOfSocks(std::move(*a));
}

base::Task<base::Result<target>> readSOCKSAddrType(base::Stream& s, uint8_t type) {
  auto a = co_await wire::readSocksAddrType(s, type);
  if (!a) co_return base::fail(a.error());
  co_return targetOfSocks(std::move(*a));
}

// The count includes the type byte and the port, so callers can slice off exactly the address.
base::Result<std::pair<target, size_t>> parseSOCKSAddr(std::span<const uint8_t> bytes) {
  auto a = wire::parseSocksAddr(bytes);
  if (!a) return base::fail(a.error());
  return std::make_pair(targetOfSocks(std::move(a->first)), a->second);
}

}  // namespace orvo::proxy::outbound

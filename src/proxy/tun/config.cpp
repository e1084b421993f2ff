/*
 * Fills unset TUN settings with defaults, checks them, and derives the packet stack's narrower
 * record. setDefaults sets Addr4 and Addr6 before the DNS addresses and placeholder ranges,
 * because those defaults are computed from the final addresses; it then returns validate's
 * verdict. validate gathers every failed check into one error instead of stopping at the first.
 * reflAddrs serves both validate, which demands at least one reflection address, and
 * Config::stackConfig, which copies the result into the stack's record. The default prefixes are
 * function-local statics, parsed once on first use.
 */
#include "proxy/tun/config.hpp"

#include <chrono>

#include "base/text.hpp"
#include "proxy/tun/packet.hpp"
#include "proxy/tun/runner.hpp"

namespace orvo::proxy::tun {

using namespace std::chrono_literals;

namespace {

// Only for literals known to parse; the result is used without checking.
base::Prefix mustPrefix(std::string_view text) { return base::parsePrefix(text).value(); }

// "utun" followed by any number of digits.
bool macDeviceName(std::string_view name) {
  if (!name.starts_with("utun")) return false;
  // "utun" alone passes, since the remainder is empty: "utun7" passes, "utun7a" and "tun0" fail.
  for (char c : name.substr(4)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 1 to 15 letters, digits, '_', '.', '%' or '-'.
bool interfaceName(std::string_view name) {
  // 15 bytes plus the terminating NUL fill Linux's 16-byte interface name field.
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '%' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isIPv4Prefix(const base::Prefix& p) { return p.isValid() && p.addr().is4(); }

}  // namespace

const base::Prefix& defaultAddr4() {
  static const base::Prefix p = mustPrefix("198.18.0.1/15");
  return p;
}

const base::Prefix& defaultAddr6() {
  static const base::Prefix p = mustPrefix("fdfe:dcba:9876::1/64");
  return p;
}

const base::Prefix& defaultFakeIPv6() {
  static const base::Prefix p = mustPrefix("fdfe:dcba:9876::/48");
  return p;
}

const std::vector<base::Prefix>& defaultRoutes() {
  static const std::vector<base::Prefix> routes = {mustPrefix("0.0.0.0/1"),
                                                   mustPrefix("128.0.0.0/1"), mustPrefix("::/1"),
                                                   mustPrefix("8000::/1")};
  return routes;
}

base::Status setDefaults(Config& c, std::string_view goos) {
  if (c.Name.empty()) {
    if (goos == "darwin") {
      c.Name = "utun";
    } else if (goos == "windows") {
      c.Name = "Orvo Proxy Manager";
    } else {
      c.Name = "velproxy0";
    }
  }
  if (c.MTU == 0) c.MTU = 1500;
  if (!c.Addr4.isValid()) c.Addr4 = defaultAddr4();
  if (!c.Addr6.isValid()) c.Addr6 = defaultAddr6();
  if (!c.Routes) c.Routes = defaultRoutes();
  if (!c.DNSAddr4.isValid()) c.DNSAddr4 = c.Addr4.addr().next();
  if (!c.DNSAddr6.isValid()) c.DNSAddr6 = c.Addr6.addr().next();
  if (!c.FakeIPv4.isValid()) c.FakeIPv4 = c.Addr4.masked();
  if (!c.FakeIPv6.isValid()) {
    // The default Addr6 fdfe:dcba:9876::1 lies inside the /48, which is then used; an Addr6
    // outside it gets its own masked subnet instead.
    c.FakeIPv6 = defaultFakeIPv6().contains(c.Addr6.addr()) ? defaultFakeIPv6() : c.Addr6.masked();
  }
  if (c.UDPTimeout <= base::Duration::zero()) c.UDPTimeout = 60s;
  if (c.TCPIdleTimeout <= base::Duration::zero()) c.TCPIdleTimeout = 7440s;
  if (!c.Runner) c.Runner = std::make_shared<base::ExecRunner>(runPolicy());
  // Filled fields stay in c even when validation fails.
  return validate(c, goos);
}

base::Status validate(const Config& c, std::string_view goos) {
  std::vector<base::Error> errs;
  auto add = [&](std::string message) { errs.push_back(base::Error::New(std::move(message))); };

  if (goos == "darwin") {
    if (!macDeviceName(c.Name)) {
      add(fmt::format("Name {}: macOS only allows utun or utunN", base::quote(c.Name)));
    }
  } else if (goos == "windows") {
    if (c.Name.size() > 120) add(fmt::format("Name {} is too long", base::quote(c.Name)));
  } else if (!interfaceName(c.Name)) {
    add(fmt::format("Name {}: at most 15 letters, digits, '.', '-', '_' or '%'",
                    base::quote(c.Name)));
  }

  if (c.MTU < 1280 || c.MTU > 65535) add(fmt::format("MTU {}: must be 1280–65535", c.MTU));

  // Computed once up front because the DNS check below also needs it.
  const base::Addr bcast4 = broadcastOf(c.Addr4);
  if (!isIPv4Prefix(c.Addr4)) {
    add(fmt::format("Addr4 {} is not IPv4", c.Addr4));
  } else if (c.Addr4.bits() < 1 || c.Addr4.bits() > 30) {
    add(fmt::format("Addr4 {}: prefix length must be 1–30", c.Addr4));
  } else if (c.Addr4.addr() == c.Addr4.masked().addr() || c.Addr4.addr() == bcast4) {
    add(fmt::format("Addr4 {} is the subnet's network or broadcast address", c.Addr4));
  }

  const base::Addr& a6 = c.Addr6.addr();
  // IPv4-mapped addresses and zoned addresses are both refused.
  if (!a6.is6() || a6.is4In6() || !a6.zone().empty()) {
    add(fmt::format("Addr6 {} is not a plain IPv6 address", c.Addr6));
  } else if (c.Addr6.bits() < 1 || c.Addr6.bits() > 126) {
    add(fmt::format("Addr6 {}: prefix length must be 1–126", c.Addr6));
  }

  if (!c.Addr4.contains(c.DNSAddr4) || c.DNSAddr4 == c.Addr4.addr() || c.DNSAddr4 == bcast4) {
    add(fmt::format("DNSAddr4 {} must be another address in {}", c.DNSAddr4, c.Addr4.masked()));
  }
  if (!c.Addr6.contains(c.DNSAddr6) || c.DNSAddr6 == c.Addr6.addr()) {
    add(fmt::format("DNSAddr6 {} must be another address in {}", c.DNSAddr6, c.Addr6.masked()));
  }

  if (c.Routes) {
    for (const auto& r : *c.Routes) {
      if (!r.isValid() || r != r.masked()) add(fmt::format("route {} is not a masked prefix", r));
    }
  }
  for (const auto& e : c.Exclude) {
    if (!e.isValid()) add(fmt::format("exclusion {} is not a valid prefix", e));
  }

  if (!isIPv4Prefix(c.FakeIPv4) || !c.FakeIPv6.isValid() || c.FakeIPv6.addr().is4()) {
    add(fmt::format("FakeIPv4 {} / FakeIPv6 {} have the wrong family", c.FakeIPv4, c.FakeIPv6));
  }

  if (reflAddrs(c.Addr4, c.DNSAddr4).empty()) {
    add(fmt::format("Addr4 {} leaves no address for the TCP NAT", c.Addr4));
  }

  if (errs.empty()) return base::ok();
  return base::fail(base::wrap(base::join(errs), "tun: invalid config"));
}

std::vector<base::Addr> reflAddrs(const base::Prefix& p, const base::Addr& dns) {
  constexpr size_t kMaxRefl = 8;
  const base::Addr bcast = broadcastOf(p);  // the zero address for IPv6
  std::vector<base::Addr> out;
  for (base::Addr a = p.addr().next(); a.isValid() && p.contains(a) && out.size() < kMaxRefl;
       a = a.next()) {
    if (a == dns || a == bcast) continue;
    out.push_back(a);
  }
  if (out.empty() && dns.isValid() && p.contains(dns) && dns != bcast) out.push_back(dns);
  return out;
}

tun::stackConfig Config::stackConfig(bool wantIPv6) const {
  tun::stackConfig s;
  s.mtu = MTU;
  s.addr4 = Addr4;
  s.dns4 = DNSAddr4;
  s.fake4 = FakeIPv4;
  s.refl4 = reflAddrs(Addr4, DNSAddr4);
  s.hijackDNS = DNSHijack;
  s.blockIPv6 = BlockIPv6;
  s.udpTimeout = UDPTimeout;
  s.tcpIdle = TCPIdleTimeout;
  s.logf = Logf;
  // Without IPv6 these fields keep their default, unset values; portLo, portHi, sweepEvery and
  // workLoops are never set here, so the stack's own defaults apply to them.
  if (wantIPv6) {
    s.addr6 = Addr6;
    s.dns6 = DNSAddr6;
    s.fake6 = FakeIPv6;
    s.refl6 = reflAddrs(Addr6, DNSAddr6);
  }
  return s;
}

}  // namespace orvo::proxy::tun

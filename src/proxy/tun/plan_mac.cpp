// The macOS form of the host changes: "/sbin/ifconfig" for the utun interface, "/sbin/route"
// for routes, kill-switch blackholes and exclusions, socketfilterfw for the application
// firewall and networksetup for the DNS servers of the primary network service.
#include <optional>

#include "base/text.hpp"
#include "proxy/tun/lines.hpp"
#include "proxy/tun/plan.hpp"

namespace orvo::proxy::tun {

namespace {

constexpr std::string_view kRouteTool = "/sbin/route";
constexpr std::string_view kIfconfigTool = "/sbin/ifconfig";
constexpr std::string_view kFirewallTool = "/usr/libexec/ApplicationFirewall/socketfilterfw";
constexpr std::string_view kNetworksetupTool = "/usr/sbin/networksetup";

// Phrases in route output that mean the route is already present; blackholes, exclusions and
// routes built with existsOK carry them in exists.
const std::vector<std::string>& macRouteExists() {
  static const std::vector<std::string> phrases{"File exists", "entry already exists"};
  return phrases;
}

std::string macFamily(bool v6) { return v6 ? "-inet6" : "-inet"; }

commandArgv macRouteCmd(std::string_view verb, bool v6, std::vector<std::string> rest) {
  commandArgv c{std::string(kRouteTool), "-n", std::string(verb), macFamily(v6)};
  c.insert(c.end(), rest.begin(), rest.end());
  return c;
}

std::string macLower(std::string_view s) { return base::toLowerUnicode(std::string(s)); }

// True for an IPv4 /32 or an IPv6 /128, which halves cannot split.
bool hostRoute(const base::Prefix& p) { return p.bits() == p.addr().bitLen(); }

}  // namespace

step macRouteVia(const base::Prefix& p, const std::string& device, bool existsOK) {
  bool v6 = p.addr().is6();
  step s;
  s.desc = "route " + p.toString() + " into " + device;
  s.doCmds = {macRouteCmd("add", v6, {p.toString(), "-interface", device})};
  s.undo = {macRouteCmd("delete", v6, {p.toString(), "-interface", device})};
  s.device = true;
  s.v6 = v6;
  s.hint = std::string(kRouteHint);
  // macAddresses passes true for the prefix routes of the tunnel addresses; macRoutes passes
  // false, so configured routes carry no exists phrases.
  if (existsOK) s.exists = macRouteExists();
  return s;
}

step macRouteCheck(const base::Addr& a, const std::string& device) {
  step s;
  s.desc = "check that " + a.toString() + " routes into " + device;
  s.doCmds = {macRouteCmd("get", a.is6(), {a.toString()})};
  s.v6 = a.is6();
  // The verdict on the "route get" output is left to routeIntoCheck.
  s.check = routeIntoCheck(device);
  return s;
}

step macBlackholeCheck(const base::Prefix& p) {
  // Looks up the masked prefix with "route get"; "not in table" is listed in exists,
  // noOtherRouteCheck judges any other output, and the step carries kRouteHint.
  base::Prefix m = p.masked();
  step s;
  s.desc = "check that no other route holds " + m.toString();
  s.doCmds = {macRouteCmd("get", m.addr().is6(), {m.toString()})};
  s.exists = {"not in table"};
  s.hint = std::string(kRouteHint);
  s.check = noOtherRouteCheck(m);
  s.v6 = m.addr().is6();
  return s;
}

step macBlackhole(const base::Prefix& p) {
  bool v6 = p.addr().is6();
  // The blackhole points at the loopback address of the prefix's family, and the undo deletes the
  // same destination with the same gateway.
  std::string loop = v6 ? "::1" : "127.0.0.1";
  step s;
  s.desc = "blackhole " + p.toString() + " (kill switch)";
  s.doCmds = {macRouteCmd("add", v6, {p.toString(), loop, "-blackhole"})};
  s.undo = {macRouteCmd("delete", v6, {p.toString(), loop})};
  s.exists = macRouteExists();
  s.ownExists = true;
  s.v6 = v6;
  return s;
}

std::pair<base::Prefix, base::Prefix> halves(const base::Prefix& p) {
  base::Prefix m = p.masked();
  int bits = m.bits();
  const base::Addr& a = m.addr();
  base::u128 bit = base::u128(1) << (a.bitLen() - 1 - bits);
  base::Addr upper = base::fromU128(base::toU128(a) | bit, a.is4());
  return {base::Prefix(a, bits + 1), base::Prefix(upper, bits + 1)};
}

std::vector<step> macAddresses(const planEnv& env) {
  const Config& c = *env.config;
  const std::string& dev = env.name;
  std::vector<step> out;
  step mtu;
  mtu.desc = "set the MTU of " + dev;
  // The MTU comes first; each family's prefix route and route check then follow that family's own
  // address.
  mtu.doCmds = {{std::string(kIfconfigTool), dev, "mtu", std::to_string(c.MTU)}};
  out.push_back(std::move(mtu));
  std::string a4 = c.Addr4.addr().toString();
  step v4;
  v4.desc = "assign " + c.Addr4.toString() + " to " + dev;
  // The IPv4 address is both the local and the destination address of the point-to-point utun
  // link, with the mask from dottedMask, and this command also brings the interface up.
  v4.doCmds = {{std::string(kIfconfigTool), dev, "inet", a4, a4, "netmask",
                dottedMask(c.Addr4.bits()), "up"}};
  out.push_back(std::move(v4));
  out.push_back(macRouteVia(c.Addr4.masked(), dev, true));
  out.push_back(macRouteCheck(addressToCheck(c.Addr4, c.DNSAddr4), dev));
  step v6;
  v6.desc = "assign " + c.Addr6.toString() + " to " + dev;
  v6.doCmds = {{std::string(kIfconfigTool), dev, "inet6", c.Addr6.addr().toString(), "prefixlen",
                std::to_string(c.Addr6.bits())}};
  v6.v6 = true;
  v6.gate6 = true;
  out.push_back(std::move(v6));
  out.push_back(macRouteVia(c.Addr6.masked(), dev, true));
  out.push_back(macRouteCheck(addressToCheck(c.Addr6, c.DNSAddr6), dev));
  return out;
}

std::vector<step> macFirewall(const planEnv& env) {
  // Steps are added only when the program path is known, the global state reads "enabled", and the
  // app query either fails or says the program is not part of the firewall.
  if (env.exe.empty()) return {};
  const std::string fw(kFirewallTool);
  auto global = env.runner->Run(env.ctx, fw, {"--getglobalstate"});
  if (global.err || macLower(global.out).find("enabled") == std::string::npos) return {};
  auto all = env.runner->Run(env.ctx, fw, {"--getblockall"});
  // Block-all mode only draws a warning; no step is planned for it.
  if (!all.err && macLower(all.out).find("enabled") != std::string::npos) {
    planWarn(env,
             "the macOS firewall blocks all incoming connections, which also stops captured TCP "
             "from reaching the tunnel");
  }
  auto app = env.runner->Run(env.ctx, fw, {"--getappblocked", env.exe});
  if (!app.err && macLower(app.out).find("not part of the firewall") == std::string::npos) {
    return {};
  }
  step add;
  add.desc = "add " + env.exe + " to the application firewall";
  add.doCmds = {{fw, "--add", env.exe}};
  // Only the add step has an undo; the unblock step has none.
  add.undo = {{fw, "--remove", env.exe}};
  add.optional = true;
  step allow;
  allow.desc = "allow incoming connections to " + env.exe;
  allow.doCmds = {{fw, "--unblockapp", env.exe}};
  allow.optional = true;
  return {std::move(add), std::move(allow)};
}

std::vector<step> macRoutes(const planEnv& env) {
  const Config& c = *env.config;
  std::vector<step> out = macFirewall(env);
  for (const auto& p : c.Routes.value_or(std::vector<base::Prefix>{})) {
    // Outside StrictRoute, and for host routes, each prefix becomes one plain route into the
    // device.
    if (!c.StrictRoute || hostRoute(p)) {
      out.push_back(macRouteVia(p, env.name, false));
      continue;
    }
    auto [lo, hi] = halves(p);
    out.push_back(macBlackholeCheck(p));
    out.push_back(macRouteVia(lo, env.name, false));
    out.push_back(macRouteVia(hi, env.name, false));
    out.push_back(macBlackhole(p));
  }
  return out;
}

std::vector<step> macPhysical(const planEnv& env) {
  const Config& c = *env.config;
  std::vector<step> out;
  for (const auto& p : c.Exclude) {
    base::Prefix m = p.masked();
    bool v6 = m.addr().is6();
    // The gateway of the exclusion's family is preferred; without one, the physical interface's
    // name is used; without either, the exclusion is skipped with a warning.
    const base::Addr& gw = v6 ? env.phys.Gateway6 : env.phys.Gateway4;
    std::vector<std::string> target;
    if (gw.isValid()) {
      target = {gw.toString()};
    } else if (!env.phys.Name.empty()) {
      target = {"-interface", env.phys.Name};
    } else {
      planWarn(env, fmt::format("exclusion {} not routed: no physical interface", m.toString()));
      continue;
    }
    std::vector<std::string> rest{m.toString()};
    rest.insert(rest.end(), target.begin(), target.end());
    step s;
    s.desc = "exclude " + m.toString() + " via " + target.front();
    if (target.size() > 1) s.desc += " " + target[1];
    s.doCmds = {macRouteCmd("add", v6, rest)};
    // The undo repeats the destination and target, so it deletes the same route it added.
    s.undo = {macRouteCmd("delete", v6, rest)};
    s.group = "physical";
    s.optional = true;
    s.exists = macRouteExists();
    s.v6 = v6;
    out.push_back(std::move(s));
  }
  // The DNS steps follow the exclusions and share their "physical" group.
  if (c.SetSystemDNS) {
    auto dns = macDNS(env);
    out.insert(out.end(), dns.begin(), dns.end());
  }
  return out;
}

std::vector<step> macDNS(const planEnv& env) {
  const Config& c = *env.config;
  // The service is found by the physical interface's device name, so an empty name stops here with
  // a warning.
  if (env.phys.Name.empty()) {
    planWarn(env, "system DNS not set: no primary network service (no default route)");
    return {};
  }
  const std::string ns(kNetworksetupTool);
  auto order = env.runner->Run(env.ctx, ns, {"-listnetworkserviceorder"});
  if (order.err) {
    planWarn(env, "system DNS not set: " + order.err.message());
    return {};
  }
  std::string service;
  for (const auto& svc : parseServiceOrder(order.out)) {
    // The first enabled service whose device is the physical interface is taken; disabled services
    // are passed over.
    if (svc.Device == env.phys.Name && svc.Enabled) {
      service = svc.Name;
      break;
    }
  }
  if (service.empty()) {
    planWarn(env, "system DNS not set: no network service uses " + env.phys.Name);
    return {};
  }
  auto current = env.runner->Run(env.ctx, ns, {"-getdnsservers", service});
  if (current.err) {
    planWarn(env, "system DNS not set: " + current.err.message());
    return {};
  }
  std::vector<std::string> present = parseDNSServers(current.out);
  std::vector<std::string> servers{c.DNSAddr4.toString()};
  if (!env.noV6) servers.push_back(c.DNSAddr6.toString());
  // Current servers that already include a tunnel DNS address are treated as left over: the list
  // is cleared, so the undo resets the service to automatic servers instead of restoring the
  // tunnel's own.
  for (const auto& p : present) {
    if (p == c.DNSAddr4.toString() || (c.DNSAddr6.isValid() && p == c.DNSAddr6.toString())) {
      planWarn(env, fmt::format("{} already pointed at the tunnel (left over without a journal?): "
                                "it will be reset to DHCP",
                                service));
      present.clear();
      break;
    }
  }
  // "Empty" is the networksetup word that clears the manual list, so when no servers were set the
  // undo returns the service to DHCP-provided DNS.
  if (present.empty()) present = {"Empty"};
  commandArgv set{ns, "-setdnsservers", service};
  set.insert(set.end(), servers.begin(), servers.end());
  commandArgv restore{ns, "-setdnsservers", service};
  restore.insert(restore.end(), present.begin(), present.end());
  // The same two commands run after the change (point.after) and again as the separate best-effort
  // flush step.
  std::vector<commandArgv> flushes{{"/usr/bin/dscacheutil", "-flushcache"},
                                   {"/usr/bin/killall", "-HUP", "mDNSResponder"}};
  step point;
  point.desc = "point the DNS of network service " + base::quote(service) + " at the tunnel";
  point.group = "physical";
  point.doCmds = {std::move(set)};
  point.undo = {std::move(restore)};
  point.after = flushes;
  step flush;
  flush.desc = "flush the DNS cache";
  flush.group = "physical";
  flush.doCmds = flushes;
  flush.bestEffort = true;
  return {std::move(point), std::move(flush)};
}

std::vector<macService> parseServiceOrder(std::string_view output) {
  std::vector<macService> out;
  std::optional<macService> open;
  // Works line by line: a service line such as "(1) Wi-Fi" opens a service, and the next
  // "(Hardware Port: Wi-Fi, Device: en0)" fills in Port and Device and closes it. A second service
  // line before any hardware line replaces the open one, which is lost, and a hardware line with
  // nothing open is ignored.
  forEachLine(output, [&](std::string_view raw) {
    std::string_view line = base::trimSpaceUnicode(raw);
    // After the parentheses are stripped, the text is split at the last ", Device:" (9 characters)
    // and "Hardware Port:" (14 characters) is cut from the front; without ", Device:" the service
    // is still kept, with empty Port and Device.
    if (line.size() > 14 && line.starts_with("(Hardware Port:")) {
      if (!open) return;
      std::string_view body = line.substr(1);
      if (body.ends_with(')')) body.remove_suffix(1);
      size_t at = body.rfind(", Device:");
      if (at != std::string_view::npos) {
        std::string_view port = body.substr(0, at);
        if (port.starts_with("Hardware Port:")) port.remove_prefix(14);
        open->Port = std::string(base::trimSpaceUnicode(port));
        open->Device = std::string(base::trimSpaceUnicode(body.substr(at + 9)));
      }
      out.push_back(std::move(*open));
      open.reset();
      return;
    }
    if (!line.starts_with('(')) return;
    size_t close = line.find(')');
    if (close == std::string_view::npos) return;
    std::string_view mark = line.substr(1, close - 1);
    // A mark that parseDecimal accepts, such as "1", makes an enabled service and "*" a disabled
    // one; other parenthesised lines are ignored, as are lines not starting with "(", such as the
    // listing's header.
    bool enabled = parseDecimal(mark).has_value();
    if (!enabled && mark != "*") return;
    macService svc;
    svc.Name = std::string(base::trimSpaceUnicode(line.substr(close + 1)));
    svc.Enabled = enabled;
    open = std::move(svc);
  });
  return out;
}

std::vector<std::string> parseDNSServers(std::string_view output) {
  std::vector<std::string> out;
  size_t start = 0;
  // Splits on "\n" by hand, so the text after the last newline is examined too; a trailing newline
  // yields one empty piece, which is not an address.
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line =
        output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Lines that are not addresses, such as a message that no servers are set, are dropped; the
    // rest are printed again in canonical form, so comparisons with the tunnel's addresses match
    // as text.
    if (auto a = base::parseAddr(base::trimSpaceUnicode(line))) out.push_back(a->toString());
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace orvo::proxy::tun

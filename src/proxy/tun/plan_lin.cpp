// The Linux form of the host changes: "ip" for addresses, the link, routes and policy
// rules (routes into table 673, chosen by rules for traffic without the mark 0x2a1),
// firewalld or iptables to accept what arrives on the device, resolvectl for
// systemd-resolved.
#include "base/text.hpp"
#include "proxy/tun/plan.hpp"

namespace orvo::proxy::tun {

namespace {

// "ip", then "-6" for IPv6.
commandArgv linIp(bool v6) {
  if (v6) return {"ip", "-6"};
  return {"ip"};
}

// For example linCmd(true, {"route", "get", "::1"}) gives ip -6 route get ::1.
commandArgv linCmd(bool v6, std::initializer_list<std::string> words) {
  commandArgv c = linIp(v6);
  c.insert(c.end(), words.begin(), words.end());
  return c;
}

// The step whose undo is its do command with "add" turned into "del".
step addDel(std::string desc, const commandArgv& doCmd) {
  step s;
  s.desc = std::move(desc);
  commandArgv undo = doCmd;
  // Only the first "add" is swapped, so "ip rule add not fwmark ..." is undone by "ip rule del not
  // fwmark ..." and every later word stays the same.
  for (auto& w : undo) {
    if (w == "add") {
      w = "del";
      break;
    }
  }
  s.doCmds = {doCmd};
  s.undo = {std::move(undo)};
  return s;
}

std::string probeTrimmed(const planEnv& env, const std::string& program,
                         const std::vector<std::string>& args, bool& ok) {
  // ok tells only whether the runner returned an error, and the trimmed output is returned either
  // way, so callers test both.
  auto out = env.runner->Run(env.ctx, program, args);
  ok = !out.err;
  return std::string(base::trimSpaceUnicode(out.out));
}

}  // namespace

const std::vector<base::Prefix>& linAlwaysExcluded() {
  // Built once, on the first call; the literals are fixed, so each parse result is dereferenced
  // without a check.
  static const std::vector<base::Prefix> list = [] {
    std::vector<base::Prefix> out;
    for (const char* p :
         {"224.0.0.0/4", "255.255.255.255/32", "169.254.0.0/16", "fe80::/10", "ff00::/8"}) {
      out.push_back(*base::parsePrefix(p));
    }
    return out;
  }();
  return list;
}

step linRouteCheck(const base::Addr& a, const std::string& device) {
  step s;
  s.desc = "check that " + a.toString() + " routes into " + device;
  s.doCmds = {linCmd(a.is6(), {"route", "get", a.toString()})};
  s.v6 = a.is6();
  // The step runs "ip route get" for the address and leaves the verdict on its output to
  // linRouteIntoCheck.
  s.check = linRouteIntoCheck(device);
  return s;
}

std::vector<step> linAddresses(const planEnv& env) {
  const Config& c = *env.config;
  const std::string& dev = env.name;
  std::vector<step> out;
  step a4;
  a4.desc = "assign " + c.Addr4.toString() + " to " + dev;
  // The address steps carry no undo; the IPv6 one adds "nodad", which skips duplicate address
  // detection so the address is usable at once.
  a4.doCmds = {{"ip", "addr", "add", c.Addr4.toString(), "dev", dev}};
  out.push_back(std::move(a4));
  step a6;
  a6.desc = "assign " + c.Addr6.toString() + " to " + dev;
  a6.doCmds = {{"ip", "-6", "addr", "add", c.Addr6.toString(), "dev", dev, "nodad"}};
  a6.v6 = true;
  a6.gate6 = true;
  out.push_back(std::move(a6));
  step up;
  up.desc = "bring " + dev + " up";
  up.doCmds = {{"ip", "link", "set", "dev", dev, "mtu", std::to_string(c.MTU), "up"}};
  out.push_back(std::move(up));
  // The route checks come after the link is up; each looks up the first reflection address of its
  // tunnel prefix or, lacking one, the family's DNS address.
  out.push_back(linRouteCheck(addressToCheck(c.Addr4, c.DNSAddr4), dev));
  out.push_back(linRouteCheck(addressToCheck(c.Addr6, c.DNSAddr6), dev));
  return out;
}

std::vector<step> linFirewall(const planEnv& env) {
  const std::string& dev = env.name;
  std::vector<step> out;
  bool ok = false;
  // firewall-cmd runs before ok is read, so ok belongs to this probe; firewalld gets a step only
  // when the probe answers "running" without an error.
  if (probeTrimmed(env, "firewall-cmd", {"--state"}, ok) == "running" && ok) {
    step s;
    s.desc = "let firewalld accept reflected connections on " + dev;
    s.doCmds = {{"firewall-cmd", "--zone=trusted", "--add-interface=" + dev}};
    s.undo = {{"firewall-cmd", "--zone=trusted", "--remove-interface=" + dev}};
    s.optional = true;
    out.push_back(std::move(s));
  }
  // Both iptables tools get a rule whether or not firewalld is used; -I puts it first in INPUT, -w
  // waits for the xtables lock, and the undo removes the same rule spec with -D.
  for (const char* tool : {"iptables", "ip6tables"}) {
    step s;
    s.desc = "accept reflected connections on " + dev + " (" + tool + ")";
    s.doCmds = {{tool, "-w", "-I", "INPUT", "-i", dev, "-j", "ACCEPT"}};
    s.undo = {{tool, "-w", "-D", "INPUT", "-i", dev, "-j", "ACCEPT"}};
    s.bestEffort = true;
    s.v6 = std::string_view(tool) == "ip6tables";
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<step> linRoutes(const planEnv& env) {
  const Config& c = *env.config;
  const std::string& dev = env.name;
  const std::string table = std::to_string(kLinTable);
  // Firewall steps come first, then one route per configured prefix into the private table, then
  // the policy rules of each family, then the DNS steps.
  std::vector<step> out = linFirewall(env);
  for (const auto& p : c.Routes.value_or(std::vector<base::Prefix>{})) {
    bool v6 = p.addr().is6();
    step s = addDel("route " + p.toString() + " into " + dev,
                    linCmd(v6, {"route", "add", p.toString(), "dev", dev, "table", table}));
    s.v6 = v6;
    s.device = true;
    out.push_back(std::move(s));
  }
  // Rules are consulted by priority: exclusions at 9000 use main, the non-strict rule at 9001 uses
  // main but discards its default routes so LAN and other specific routes win, and 9002 sends
  // packets without the mark into the table, so marked traffic never reaches it.
  for (bool v6 : {false, true}) {
    std::vector<step> fam;
    if (c.StrictRoute) {
      // The unreachable default sits at metric 4294967295, the largest 32-bit value, so any other
      // default in the table wins; without it, a lookup that finds no route in the table would
      // fall through to later rules such as main.
      fam.push_back(addDel("kill switch: unreachable default in table " + table,
                           linCmd(v6, {"route", "add", "unreachable", "default", "table", table,
                                       "metric", "4294967295"})));
    }
    std::vector<base::Prefix> excluded = linAlwaysExcluded();
    excluded.insert(excluded.end(), c.Exclude.begin(), c.Exclude.end());
    for (const auto& p : excluded) {
      if (p.addr().is6() != v6) continue;
      std::string m = p.masked().toString();
      fam.push_back(addDel("exclude " + m, linCmd(v6, {"rule", "add", "to", m, "table", "main",
                                                       "priority", "9000"})));
    }
    if (!c.StrictRoute) {
      fam.push_back(addDel("keep more specific routes (LAN) outside the TUN",
                           linCmd(v6, {"rule", "add", "table", "main", "suppress_prefixlength", "0",
                                       "priority", "9001"})));
    }
    fam.push_back(addDel("send unmarked traffic into table " + table,
                         linCmd(v6, {"rule", "add", "not", "fwmark", std::string(kLinMark), "table",
                                     table, "priority", "9002"})));
    for (auto& s : fam) {
      s.v6 = v6;
      s.ownExists = true;
      s.exists = {"File exists"};
      out.push_back(std::move(s));
    }
  }
  if (c.SetSystemDNS) {
    auto dns = linDNS(env);
    out.insert(out.end(), dns.begin(), dns.end());
  }
  return out;
}

std::vector<step> linDNS(const planEnv& env) {
  const Config& c = *env.config;
  const std::string& dev = env.name;
  bool ok = false;
  // Only systemd-resolved is handled; when it is not active, or systemctl fails, the plan warns
  // and adds no DNS steps.
  if (probeTrimmed(env, "systemctl", {"is-active", "systemd-resolved"}, ok) != "active" || !ok) {
    planWarn(env,
             "system DNS not set: systemd-resolved is not running (port 53 is hijacked when "
             "DNSHijack is on)");
    return {};
  }
  std::vector<step> out;
  step link;
  link.desc = "make " + dev + " the DNS server link of systemd-resolved";
  commandArgv set{"resolvectl", "dns", dev, c.DNSAddr4.toString()};
  // With noV6 the tunnel's IPv6 DNS address is left out of the server list.
  if (!env.noV6) set.push_back(c.DNSAddr6.toString());
  link.doCmds = {std::move(set)};
  // Only this step has an undo: resolvectl revert resets all of the link's DNS settings, which
  // also drops the domain and default-route set by the next steps.
  link.undo = {{"resolvectl", "revert", dev}};
  link.after = {{"resolvectl", "flush-caches"}};
  out.push_back(std::move(link));
  step domain;
  domain.desc = "route all DNS domains to " + dev;
  // "~." is a routing-only domain that matches every name, so every query is sent to this link.
  domain.doCmds = {{"resolvectl", "domain", dev, "~."}};
  out.push_back(std::move(domain));
  step def;
  def.desc = "make " + dev + " the default DNS route";
  def.doCmds = {{"resolvectl", "default-route", dev, "true"}};
  def.optional = true;
  out.push_back(std::move(def));
  step flush;
  flush.desc = "flush the resolver cache";
  flush.doCmds = {{"resolvectl", "flush-caches"}};
  flush.bestEffort = true;
  out.push_back(std::move(flush));
  return out;
}

}  // namespace orvo::proxy::tun

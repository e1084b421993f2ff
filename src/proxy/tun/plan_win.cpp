// The Windows form of the host changes: "netsh" for the adapter's addresses, MTU and
// metrics, the firewall rule of the TCP listener, the tunnel routes, the exclusions through
// the physical interface and the adapter's DNS servers; "ipconfig" for the cache flush.
#include <fmt/format.h>

#include "proxy/tun/plan.hpp"

namespace orvo::proxy::tun {

namespace {

// Any address that is not IPv4 is given as ipv6 in netsh commands.
std::string winFamily(const base::Addr& a) { return a.is4() ? "ipv4" : "ipv6"; }

// The step has a single do command and no undo; callers add undo, flags and retries afterwards.
step winStep(std::string desc, commandArgv cmd) {
  step s;
  s.desc = std::move(desc);
  s.doCmds = {std::move(cmd)};
  return s;
}

}  // namespace

// With the zone dropped, fe80::1%12 is printed as fe80::1, the form used for netsh's nexthop.
std::string winAddrString(const base::Addr& a) { return a.withZone("").toString(); }

std::string winFirewallRuleName(std::string_view device) {
  return std::string(kWinFirewallRulePrefix) + std::string(device) + ")";
}

std::vector<step> winAddresses(const planEnv& env) {
  const Config& c = *env.config;
  // Every command names the adapter by env.index, not by env.name.
  const std::string i = std::to_string(env.index);
  const std::string mtu = "mtu=" + std::to_string(c.MTU);
  std::vector<step> out;

  // "set address" with source=static replaces the adapter's IPv4 configuration; store=active keeps
  // each change here out of the persistent store, so none lasts past a restart.
  step v4 = winStep("assign " + c.Addr4.toString() + " to adapter " + i,
                    {"netsh", "interface", "ipv4", "set", "address", "name=" + i, "source=static",
                     "address=" + c.Addr4.addr().toString(), "mask=" + dottedMask(c.Addr4.bits()),
                     "gateway=none", "store=active"});
  v4.retries = 20;
  out.push_back(std::move(v4));

  // Duplicate address detection and router discovery are turned off before the IPv6 address is
  // added, so the address does not wait on DAD; the step is optional.
  step dad = winStep("turn off DAD and router discovery on adapter " + i,
                     {"netsh", "interface", "ipv6", "set", "interface", i, "dadtransmits=0",
                      "routerdiscovery=disabled", "store=active"});
  dad.optional = true;
  dad.v6 = true;
  out.push_back(std::move(dad));

  // IPv6 is added with its whole prefix text, while IPv4 was given as an address plus a dotted
  // mask.
  step v6 = winStep("assign " + c.Addr6.toString() + " to adapter " + i,
                    {"netsh", "interface", "ipv6", "add", "address", "interface=" + i,
                     "address=" + c.Addr6.toString(), "store=active"});
  v6.v6 = true;
  v6.gate6 = true;
  v6.retries = 4;
  out.push_back(std::move(v6));

  // Both MTU steps use the same "mtu=N" text built above.
  out.push_back(winStep("set the IPv4 MTU", {"netsh", "interface", "ipv4", "set", "subinterface", i,
                                             mtu, "store=active"}));
  step mtu6 = winStep("set the IPv6 MTU", {"netsh", "interface", "ipv6", "set", "subinterface", i,
                                           mtu, "store=active"});
  mtu6.v6 = true;
  out.push_back(std::move(mtu6));

  // metric=1 for each family ranks the adapter ahead of interfaces with higher metrics; both steps
  // are optional.
  for (bool six : {false, true}) {
    std::string family = six ? "ipv6" : "ipv4";
    step metric = winStep(fmt::format("lower the IPv{} interface metric", six ? 6 : 4),
                          {"netsh", "interface", family, "set", "interface", i, "metric=1"});
    metric.optional = true;
    metric.v6 = six;
    out.push_back(std::move(metric));
  }
  return out;
}

std::vector<step> winRoutes(const planEnv& env) {
  const Config& c = *env.config;
  const std::string i = std::to_string(env.index);
  std::vector<step> out;

  // The rule is planned only when the program path is known, since it is tied to program=exe; it
  // allows inbound TCP to the tunnel's own addresses, including IPv6 unless noV6 is set.
  if (!env.exe.empty()) {
    const std::string rule = "name=" + winFirewallRuleName(env.name);
    std::string local = c.Addr4.addr().toString();
    if (!env.noV6) local += "," + c.Addr6.addr().toString();
    step fw = winStep(
        "allow reflected connections to the TCP listener through the firewall",
        {"netsh", "advfirewall", "firewall", "add", "rule", rule, "dir=in", "action=allow",
         "protocol=TCP", "localip=" + local, "program=" + env.exe, "profile=any", "enable=yes"});
    // The undo deletes by name and direction, which removes every inbound rule with that name.
    fw.undo = {{"netsh", "advfirewall", "firewall", "delete", "rule", rule, "dir=in"}};
    fw.optional = true;
    out.push_back(std::move(fw));
  }

  for (const base::Prefix& r : c.Routes.value_or(std::vector<base::Prefix>{})) {
    const std::string family = winFamily(r.addr());
    const std::string prefix = "prefix=" + r.toString();
    // Each configured route goes onto the adapter at metric 0; the delete repeats prefix and
    // interface but takes no metric.
    step route = winStep("route " + r.toString() + " into adapter " + i,
                         {"netsh", "interface", family, "add", "route", prefix, "interface=" + i,
                          "metric=0", "store=active"});
    route.undo = {{"netsh", "interface", family, "delete", "route", prefix, "interface=" + i,
                   "store=active"}};
    route.device = true;
    route.v6 = !r.addr().is4();
    out.push_back(std::move(route));
  }

  if (c.SetSystemDNS) {
    // Both families' servers are set whenever SetSystemDNS is on, with no undo; register=none
    // turns off DNS registration and validate=no skips netsh's check of the server.
    for (bool six : {false, true}) {
      const base::Addr& dns = six ? c.DNSAddr6 : c.DNSAddr4;
      step set =
          winStep(fmt::format("set the adapter's IPv{} DNS server", six ? 6 : 4),
                  {"netsh", "interface", six ? "ipv6" : "ipv4", "set", "dnsservers", "name=" + i,
                   "source=static", "address=" + dns.toString(), "register=none", "validate=no"});
      set.v6 = six;
      out.push_back(std::move(set));
    }
    step flush = winStep("flush the DNS cache", {"ipconfig", "/flushdns"});
    flush.bestEffort = true;
    out.push_back(std::move(flush));
  }
  return out;
}

std::vector<step> winPhysical(const planEnv& env) {
  std::vector<step> out;
  for (const base::Prefix& entry : env.config->Exclude) {
    const base::Prefix e = entry.masked();
    // Without a physical interface index, each exclusion is skipped with its own warning.
    if (env.phys.Index == 0) {
      planWarn(env, fmt::format("exclusion {} not routed: no physical interface", e.toString()));
      continue;
    }
    const bool six = !e.addr().is4();
    const std::string j = std::to_string(env.phys.Index);
    const base::Addr& gw = six ? env.phys.Gateway6 : env.phys.Gateway4;
    std::vector<std::string> args{"prefix=" + e.toString(), "interface=" + j};
    // Without a gateway of its family the route is bound to the interface alone.
    if (gw.isValid() && gw.is4() != six) args.push_back("nexthop=" + winAddrString(gw));

    const std::string family = winFamily(e.addr());
    commandArgv add{"netsh", "interface", family, "add", "route"};
    add.insert(add.end(), args.begin(), args.end());
    add.insert(add.end(), {"metric=0", "store=active"});
    commandArgv del{"netsh", "interface", family, "delete", "route"};
    del.insert(del.end(), args.begin(), args.end());
    del.push_back("store=active");

    step s = winStep("exclude " + e.toString() + " via adapter " + j, std::move(add));
    s.group = "physical";
    s.undo = {std::move(del)};
    s.optional = true;
    s.v6 = six;
    s.exists = {"already exists"};
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace orvo::proxy::tun

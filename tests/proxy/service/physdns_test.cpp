// The physical network's DNS servers while the TUN capture runs: the tunnel's own addresses
// filtered out, the DHCP answer's servers, the per-interface settings and the fallbacks.
#include "proxy/service/physdns.hpp"

#include <gtest/gtest.h>

#include "proxy/service/tun_glue.hpp"
#include "proxy/tun/runner.hpp"
#include "support/fake_runner.hpp"

namespace orvo::proxy::service {
namespace {

namespace sysnet = internal::sysnet;
using Servers = std::vector<std::string>;

addrFilter defaultOwn() {
  return ownResolvers(*base::parsePrefix("198.18.0.0/15"),
                      *base::parsePrefix("fdfe:dcba:9876::/48"));
}

TEST(FilterServers, DropsOnlyTheTunnelsOwnAddresses) {
  struct Case {
    std::string name;
    std::string fake4, fake6;
    Servers in, want;
  };
  const std::vector<Case> cases = {
      {"the tunnel's DNS address",
       "198.18.0.0/15",
       "fdfe:dcba:9876::/48",
       {"198.18.0.2", "192.168.1.1"},
       {"192.168.1.1"}},
      {"names and other addresses stay, in order",
       "198.18.0.0/15",
       "fdfe:dcba:9876::/48",
       {"dns.example", "fd00::1", "8.8.8.8"},
       {"dns.example", "fd00::1", "8.8.8.8"}},
      {"mapped, IPv6 range and the fixed /64",
       "198.18.0.0/15",
       "fdfe:dcba:9876::/48",
       {"::ffff:198.19.255.255", "fdfe:dcba:9876::2", "198.20.0.1"},
       {"198.20.0.1"}},
      {"the profile's own ranges count as well as the fixed ones",
       "100.64.0.0/10",
       "fd00:1::/64",
       {"100.64.0.2", "fd00:1::9", "198.18.0.2", "fdfe:dcba:9876::2", "fd00:2::1"},
       {"fd00:2::1"}},
      {"a zone does not hide the address",
       "198.18.0.0/15",
       "fdfe:dcba:9876::/48",
       {"fdfe:dcba:9876::2%eth0", "fe80::1%eth0"},
       {"fe80::1%eth0"}},
      {"nothing", "198.18.0.0/15", "fdfe:dcba:9876::/48", {}, {}},
  };
  for (const auto& c : cases) {
    // The rows run in one loop, so the trace names the row that failed.
    SCOPED_TRACE(c.name);
    // Each row builds its own filter from its own prefixes rather than using defaultOwn.
    addrFilter own = ownResolvers(*base::parsePrefix(c.fake4), *base::parsePrefix(c.fake6));
    EXPECT_EQ(filterServers(c.in, own), c.want);
  }
}

TEST(ParseDHCPServers, Table) {
  struct Case {
    std::string name;
    std::string text;
    Servers want;
  };
  const std::vector<Case> cases = {
      {"two servers in order",
       "op = BOOTREPLY\nyiaddr = 192.168.1.20\n"
       "domain_name_server (ip_mult): {192.168.1.1, 192.168.1.2}\nend (none):\n",
       {"192.168.1.1", "192.168.1.2"}},
      {"blanks around the line and the items, IPv6 canonical",
       "  \tdomain_name_server (ip_mult): { 2001:DB8::0:1 ,10.0.0.1,  }  \r\n",
       {"2001:db8::1", "10.0.0.1"}},
      {"items that are not addresses are skipped",
       "domain_name_server (ip_mult): {dns.example, 10.0.0.1, 300.1.1.1}",
       {"10.0.0.1"}},
      {"without braces: none", "domain_name_server (ip_mult): 192.168.1.1, 192.168.1.2", {}},
      {"only the first such line is read, even when it has no braces",
       "domain_name_server (ip_mult): 192.168.1.1\ndomain_name_server (ip_mult): {10.0.0.1}",
       {}},
      {"braces reversed", "domain_name_server (ip_mult): }10.0.0.1{", {}},
      {"from the first brace to the last",
       "domain_name_server (ip_mult): {10.0.0.1, {10.0.0.2}, 10.0.0.3}",
       {"10.0.0.1", "10.0.0.3"}},
      {"the line must begin with the key", "x domain_name_server (ip_mult): {10.0.0.1}", {}},
      {"no such line", "op = BOOTREPLY\nrouter (ip_mult): {192.168.1.1}\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDHCPServers(c.text), c.want);
  }
}

TEST(InterfaceServers, FirstEntryOfTheInterfaceWithServersLeft) {
  // The defaults carry the tunnel's own address, so the fallback rows also show the filter at
  // work.
  const Servers defaults = {"198.18.0.2", "192.0.2.53"};
  const std::vector<sysnet::InterfaceDNS> list = {
      {"eth0", 2, {"198.18.0.2"}, false, {}},  // only the tunnel's own: skipped
      {"ETH0", 0, {"192.0.2.10"}, false, {}},  // by name, any case
      {"wlan0", 3, {"192.0.2.30"}, false, {}},
      {"renamed", 2, {"192.0.2.20"}, false, {}},  // by index
  };
  struct Case {
    std::string name;
    tun::Iface iface;
    Servers want;
  };
  // In "by index alone", the eth0 entry of index 2 is filtered empty and ETH0 and wlan0 do not
  // match. The renamed entry, of index 2, answers.
  const std::vector<Case> cases = {
      {"by name after a filtered entry", {"eth0", 2, {}, {}, {}, {}}, {"192.0.2.10"}},
      {"by index alone", {"", 2, {}, {}, {}, {}}, {"192.0.2.20"}},
      {"by name alone", {"wlan0", 0, {}, {}, {}, {}}, {"192.0.2.30"}},
      {"an index 0 matches no entry of index 0", {"", 0, {}, {}, {}, {}}, {"192.0.2.53"}},
      {"unknown interface: the filtered defaults", {"eth9", 9, {}, {}, {}, {}}, {"192.0.2.53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interfaceServers(defaults, list, defaultOwn(), c.iface), c.want);
  }
}

// On macOS the DHCP answer comes first; anywhere else, or when it gives nothing usable, the
// system DNS settings; none when those cannot be read.
TEST(PhysicalDNS, SourcesInTurn) {
  // The system's en0 entry has index 0, so en0, of index 4, matches it only by name.
  const tun::Iface en0{"en0", 4, {}, {}, {}, {}};
  sysnet::SystemDNS system;
  system.Defaults = {"192.0.2.53"};
  system.Interfaces = {{"en0", 0, {"192.0.2.4"}, false, {}}};
  struct Case {
    std::string name;
    std::string goos;
    tun::Iface iface;
    std::optional<testing::FakeReply> ipconfig;  // expected run and its reply
    bool systemFails = false;
    Servers want;
  };
  const std::string dhcp = "domain_name_server (ip_mult): {198.18.0.2, 192.168.1.1, 192.168.1.2}";
  const std::vector<Case> cases = {
      {"macOS: the DHCP servers",
       "darwin",
       en0,
       testing::FakeReply().out(dhcp),
       false,
       {"192.168.1.1", "192.168.1.2"}},
      {"macOS: a line without braces asks the system",
       "darwin",
       en0,
       testing::FakeReply().out("domain_name_server (ip_mult): 192.168.1.1"),
       false,
       {"192.0.2.4"}},
      {"macOS: only own servers in the answer",
       "darwin",
       en0,
       testing::FakeReply().out("domain_name_server (ip_mult): {198.18.0.2}"),
       false,
       {"192.0.2.4"}},
      {"macOS: ipconfig fails",
       "darwin",
       en0,
       testing::FakeReply().exit(1).err("no packet"),
       false,
       {"192.0.2.4"}},
      {"macOS: no interface name, no ipconfig", "darwin", {}, std::nullopt, false, {"192.0.2.53"}},
      {"Linux has no ipconfig", "linux", en0, std::nullopt, false, {"192.0.2.4"}},
      {"the system DNS cannot be read", "linux", en0, std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<testing::FakeRunner>(tun::runPolicy());
    if (c.ipconfig) runner->script.expect({"/usr/sbin/ipconfig", "getpacket", "en0"}) = *c.ipconfig;
    // Holds the time left on the call's deadline at the moment the system settings were asked for.
    // It stays empty if they never were.
    std::optional<base::Duration> left;
    physDNSEnv env;
    env.goos = c.goos;
    env.runner = runner;
    // Captures the row and system by reference. This is safe because physicalDNS completes within
    // the loop body.
    env.systemDNS = [&](const base::Call& call) -> base::Result<sysnet::SystemDNS> {
      if (auto d = call.deadline()) left = *d - base::Clock::now();
      // When the system cannot be read, physicalDNS yields an empty list; the last row expects
      // that.
      if (c.systemFails) return base::fail("sysnet: read /etc/resolv.conf: no such file");
      return system;
    };
    // base::Call() carries no deadline of its own, so any deadline the stub sees was set by
    // physicalDNS.
    EXPECT_EQ(physicalDNS(base::Call(), defaultOwn(), c.iface, env), c.want);
    EXPECT_TRUE(runner->script.pending().empty());
    // Only the row whose DHCP answer is usable never asks the system; every other row, the failing
    // one included, must have asked.
    if (c.want != Servers{"192.168.1.1", "192.168.1.2"}) {
      // The system was asked within the 10 s limit.
      ASSERT_TRUE(left.has_value());
      // The lower bound of 9 s leaves up to a second for the fake ipconfig run and the scheduling
      // before the system is asked.
      EXPECT_GT(*left, std::chrono::seconds(9));
      EXPECT_LE(*left, kPhysicalDNSLimit);
    }
  }
}

}  // namespace
}  // namespace orvo::proxy::service

// The macOS system DNS through a hand-built host: recorded scutil and networksetup output,
// the fallbacks between the two sources, the restore and its flush.
#include "internal/sysnet/dns_mac.hpp"

#include <gtest/gtest.h>

#include "internal/sysnet/journal.hpp"
#include "internal/sysnet/proxy_mac.hpp"
#include "internal/sysnet/snapshot.hpp"
#include "internal/sysnet/util.hpp"
#include "support/sysnet_fakes.hpp"

namespace orvo::internal::sysnet {
namespace {

using Strings = std::vector<std::string>;

// "scutil --dns" as macOS prints it: an unscoped section with the resolver of the
// network, a local-domain resolver, a corporate domain's and a second resolver repeating
// the network's server; then the scoped section with a per-interface resolver.
constexpr std::string_view kScutilOutput =
    "DNS configuration\n"
    "\n"
    "resolver #1\n"
    "  search domain[0] : lan\n"
    "  nameserver[0] : 192.168.1.1\n"
    "  nameserver[1] : 2001:db8::53\n"
    "  if_index : 6 (en0)\n"
    "  flags    : Request A records, Request AAAA records\n"
    "  reach    : 0x00020002 (Reachable,Directly Reachable Address)\n"
    "\n"
    "resolver #2\n"
    "  domain   : local\n"
    "  options  : mdns\n"
    "  timeout  : 5\n"
    "  order    : 300000\n"
    "\n"
    "resolver #3\n"
    "  domain   : corp.example\n"
    "  nameserver[0] : 10.0.0.53\n"
    "  if_index : many (utun3)\n"
    "\n"
    "resolver #4\n"
    "  nameserver[0] : 192.168.1.1\n"
    "  nameserver[1] : 9.9.9.9\n"
    "\n"
    "DNS configuration (for scoped queries)\n"
    "\n"
    "resolver #1\n"
    "  nameserver[0] : 192.168.1.1\n"
    "  nameserver[1] : 10.9.9.9\n"
    "  if_index : 6 (en0)\n"
    "  flags    : Scoped, Request A records\n";

constexpr std::string_view kDNSListing =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "Wi-Fi\n"
    "*Thunderbolt Bridge\n"
    "USB 10/100/1000 LAN\n";

TEST(ScutilDNS, ResolversAndDefaults) {
  std::vector<scResolver> got = parseScutilDNS(kScutilOutput);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (scResolver{false, "", {"192.168.1.1", "2001:db8::53"}, {"lan"}, 6, "en0", 0}));
  EXPECT_EQ(got[1], (scResolver{false, "local", {}, {}, 0, "", 300000}));
  EXPECT_EQ(got[2], (scResolver{false, "corp.example", {"10.0.0.53"}, {}, 0, "utun3", 0}));
  EXPECT_TRUE(got[4].Scoped);
  EXPECT_FALSE(got[3].Scoped);
  // Only the unscoped resolvers without a domain count, each server once.
  EXPECT_EQ(defaultResolverServers(got), (Strings{"192.168.1.1", "2001:db8::53", "9.9.9.9"}));
  // Lines before any resolver, and lines without " : ", are passed over.
  EXPECT_TRUE(parseScutilDNS("nameserver[0] : 1.1.1.1\nNo DNS configuration available\n").empty());
}

class MacDNSTest : public ::testing::Test {
 protected:
  testing::FakeReply& ns(Strings args) {
    Strings argv{"/usr/sbin/networksetup"};
    argv.insert(argv.end(), args.begin(), args.end());
    return fake.script().expect(argv);
  }
  testing::FakeReply& scutil() { return fake.script().expect({"/usr/sbin/scutil", "--dns"}); }
  // The listing and the servers of the two enabled services: Wi-Fi automatic, the LAN
  // adapter set by hand.
  void expectServices() {
    ns({"-listallnetworkservices"}).out(std::string(kDNSListing));
    ns({"-getdnsservers", "Wi-Fi"}).out("There aren't any DNS Servers set on Wi-Fi.\n");
    ns({"-getdnsservers", "USB 10/100/1000 LAN"}).out("1.1.1.1\n 2606:4700:4700::1111,\nbogus\n");
  }
  std::vector<InterfaceDNS> expectedServices() {
    return {InterfaceDNS{"Wi-Fi", 0, {}, false, {}},
            InterfaceDNS{"USB 10/100/1000 LAN", 0, {"1.1.1.1", "2606:4700:4700::1111"}, true, {}}};
  }
  void expectFlush() {
    fake.script().expect({"/usr/bin/dscacheutil", "-flushcache"});
    fake.script().expect({"/usr/bin/killall", "-HUP", "mDNSResponder"});
  }

  testing::FakeHost fake{"darwin"};
  base::Call call = base::Call::background();
};

TEST_F(MacDNSTest, BothSourcesWork) {
  scutil().out(std::string(kScutilOutput));
  expectServices();
  auto dns = GetSystemDNS(fake.host(), call);
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ(dns->Backend, "networksetup");
  EXPECT_EQ(dns->Defaults, (Strings{"192.168.1.1", "2001:db8::53", "9.9.9.9"}));
  EXPECT_EQ(dns->Interfaces, expectedServices());
  EXPECT_TRUE(fake.script().pending().empty());
}

TEST_F(MacDNSTest, FallbackMatrix) {
  // scutil fails: the first service with servers set by hand gives the defaults.
  scutil().exit(1).err("scutil: broken\n");
  expectServices();
  auto dns = macGetDNS(fake.host(), call);
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ(dns->Defaults, (Strings{"1.1.1.1", "2606:4700:4700::1111"}));
  EXPECT_EQ(dns->Interfaces, expectedServices());

  // scutil fails and no service has servers: empty defaults, no error.
  scutil().exit(1);
  ns({"-listallnetworkservices"})
      .out("An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
  ns({"-getdnsservers", "Wi-Fi"}).out("There aren't any DNS Servers set on Wi-Fi.\n");
  dns = macGetDNS(fake.host(), call);
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_TRUE(dns->Defaults.empty());
  EXPECT_EQ(dns->Interfaces.size(), 1u);

  // The services cannot be read: scutil's servers and no entries.
  scutil().out(std::string(kScutilOutput));
  ns({"-listallnetworkservices"}).exit(1).err("listing failed\n");
  dns = macGetDNS(fake.host(), call);
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ(dns->Defaults.size(), 3u);
  EXPECT_TRUE(dns->Interfaces.empty());

  // Every enabled service fails: that also counts as the service reading failing.
  scutil().exit(2).err("scutil: broken\n");
  ns({"-listallnetworkservices"})
      .out("An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
  ns({"-getdnsservers", "Wi-Fi"}).out("** Error: The parameters were not valid.\n");
  dns = macGetDNS(fake.host(), call);
  ASSERT_FALSE(dns);
  const std::string text = dns.error().message();
  EXPECT_TRUE(text.starts_with("/usr/sbin/scutil --dns: ")) << text;
  EXPECT_NE(text.find("\nread DNS of \"Wi-Fi\": /usr/sbin/networksetup -getdnsservers Wi-Fi: "
                      "** Error: The parameters were not valid."),
            std::string::npos)
      << text;
  EXPECT_TRUE(fake.script().pending().empty());
}

TEST_F(MacDNSTest, CaptureLeavesOutAFailingServiceUnlessAllFail) {
  ns({"-listallnetworkservices"}).out(std::string(kDNSListing));
  ns({"-getdnsservers", "Wi-Fi"}).exit(1);
  ns({"-getdnsservers", "USB 10/100/1000 LAN"}).out("8.8.8.8\n");
  auto got = macCaptureDNS(fake.host(), call);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<macServiceDNS>{{"USB 10/100/1000 LAN", {"8.8.8.8"}}}));
}

TEST_F(MacDNSTest, RestoreRunsEveryCommandThenFlushes) {
  std::vector<macServiceDNS> recorded{
      {"Wi-Fi", {}}, {"Gone", {"8.8.8.8"}}, {"Thunderbolt Bridge", {"1.1.1.1", "9.9.9.9"}}};
  ns({"-listallnetworkservices"}).out(std::string(kDNSListing));
  ns({"-setdnsservers", "Wi-Fi", "Empty"}).out("Wi-Fi is not a recognized network service.\n");
  ns({"-setdnsservers", "Thunderbolt Bridge", "1.1.1.1", "9.9.9.9"}).exit(1).err("denied\n");
  fake.script().expect({"/usr/bin/dscacheutil", "-flushcache"}).exit(1);
  fake.script().expect({"/usr/bin/killall", "-HUP", "mDNSResponder"});
  auto st = macRestoreDNS(fake.host(), call, recorded);
  ASSERT_FALSE(st);
  // The failures in order, the flush's last; the vanished service ran nothing.
  const Strings failures = lines(st.error().message());
  ASSERT_EQ(failures.size(), 3u) << st.error().message();
  EXPECT_EQ(failures[0],
            "/usr/sbin/networksetup -setdnsservers Wi-Fi Empty: Wi-Fi is not a recognized network "
            "service.");
  EXPECT_TRUE(failures[1].starts_with(
      "/usr/sbin/networksetup -setdnsservers \"Thunderbolt Bridge\" 1.1.1.1 9.9.9.9: "))
      << failures[1];
  EXPECT_TRUE(failures[2].starts_with("/usr/bin/dscacheutil -flushcache: ")) << failures[2];
  EXPECT_TRUE(fake.script().pending().empty());

  // Without a listing every recorded service is restored; the listing's error is not
  // reported, and a clean run succeeds.
  ns({"-listallnetworkservices"}).exit(1);
  ns({"-setdnsservers", "Gone", "8.8.8.8"});
  expectFlush();
  EXPECT_TRUE(macRestoreDNS(fake.host(), call, {{"Gone", {"8.8.8.8"}}}));
  EXPECT_TRUE(fake.script().pending().empty());
}

TEST_F(MacDNSTest, RestoreThroughTheSnapshot) {
  macDNSState state{{{"Wi-Fi", {"1.1.1.1"}}}};
  auto snap = fake.host().newSnapshot(kSystemDNSKind, kMacBackend, state);
  ASSERT_TRUE(snap);

  // No administrator rights: nothing runs.
  fake.admin = false;
  auto st = fake.host().RestoreSnapshot(call, *snap);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "changing the system DNS: " + ErrAdmin().message());
  EXPECT_TRUE(base::is(st.error(), ErrAdmin()));
  EXPECT_TRUE(fake.script().calls().empty());

  // Taken on macOS, restored on Linux: refused by the snapshot check, before the rights.
  testing::FakeHost linuxHost("linux");
  linuxHost.admin = false;
  st = linuxHost.host().RestoreSnapshot(call, *snap);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), ErrNotSupported())) << st.error().message();
  EXPECT_TRUE(linuxHost.script().calls().empty());

  fake.admin = true;
  ns({"-listallnetworkservices"}).out(std::string(kDNSListing));
  ns({"-setdnsservers", "Wi-Fi", "1.1.1.1"});
  expectFlush();
  EXPECT_TRUE(fake.host().RestoreSnapshot(call, *snap));
  EXPECT_TRUE(fake.script().pending().empty());

  // A backend nobody knows.
  snap->Backend = "dnsmasq";
  st = RestoreSystemDNS(fake.host(), call, *snap);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sysnet: unknown DNS snapshot backend \"dnsmasq\"");
}

TEST_F(MacDNSTest, MergeKeepsTheOlderEntryOfEachService) {
  auto older = fake.host().newSnapshot(kSystemDNSKind, kMacBackend,
                                       macDNSState{{{"Wi-Fi", {}}, {"USB", {"1.1.1.1"}}}});
  auto newer =
      fake.host().newSnapshot(kSystemDNSKind, kMacBackend,
                              macDNSState{{{"Ethernet", {"8.8.8.8"}}, {"Wi-Fi", {"127.0.0.1"}}}});
  ASSERT_TRUE(older && newer);
  Snapshot merged = fake.host().mergeSnapshots(*older, *newer);
  macDNSState got;
  ASSERT_TRUE(decodeState(got, merged));
  EXPECT_EQ(got.Services, (std::vector<macServiceDNS>{
                              {"Wi-Fi", {}}, {"USB", {"1.1.1.1"}}, {"Ethernet", {"8.8.8.8"}}}));
}

TEST(InterfaceDNSJson, KeysAndOmissions) {
  EXPECT_EQ(*base::json::encode(InterfaceDNS{"Wi-Fi", 0, {}, false, {}}),
            R"({"name":"Wi-Fi","static":false})");
  EXPECT_EQ(*base::json::encode(InterfaceDNS{"eth0", 2, {"10.0.0.1"}, true, {"~."}}),
            R"({"name":"eth0","index":2,"servers":["10.0.0.1"],"static":true,"domains":["~."]})");
  EXPECT_EQ(*base::json::encode(macServiceDNS{"Wi-Fi", {}}), R"({"service":"Wi-Fi"})");
}

}  // namespace
}  // namespace orvo::internal::sysnet

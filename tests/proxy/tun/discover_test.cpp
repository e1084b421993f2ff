// Finding the physical interface through the fake runner: the platforms' tools answer with
// outputs written in the form each prints, and the interface list is built by the test.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "proxy/tun/physif.hpp"
#include "proxy/tun/runner.hpp"
#include "recorded_outputs.hpp"
#include "support/fake_runner.hpp"

namespace orvo::proxy::tun::discover_testing {
namespace {

using Argv = std::vector<std::string>;

base::Addr ip(std::string_view text) { return base::parseAddr(text).value(); }

// Renders a result as one string so each case's expectation is a single literal. Errors are
// prefixed "error: ", and an unset address prints as "invalid IP".
std::string text(const base::Result<Iface>& r) {
  if (!r) return "error: " + r.error().message();
  return r->String() + " addr4 " + r->Addr4.toString() + " addr6 " + r->Addr6.toString();
}

// The interfaces of the machines below.
interfaceList interfaces(std::vector<ifInfo> ifs) {
  // The lambda keeps its own copy of ifs, so the list stays valid after the caller's vector is
  // gone.
  return [ifs] { return base::Result<std::vector<ifInfo>>(ifs); };
}
interfaceList failingList() {
  return [] { return base::Result<std::vector<ifInfo>>(base::fail("no interface list")); };
}
const std::vector<ifInfo> kLinuxIfs = {
    {"lo", 1, {ip("127.0.0.1"), ip("::1")}},
    {"eth0", 2, {ip("169.254.3.3"), ip("192.168.1.20"), ip("fe80::2%eth0"), ip("fd00::2")}},
    {"wlan0", 3, {ip("::ffff:10.0.0.7"), ip("2001:db8::7")}},
    {"velproxy0", 9, {ip("198.18.0.1")}},
};

// Marks which interfaces are the proxy's own: velproxy0 here and utun4 in the macOS cases.
bool ownVelproxy(std::string_view name) { return name == "velproxy0" || name.starts_with("utun4"); }

struct toolReply {
  Argv argv;
  std::string out;
  int exit = 0;
};

struct discoveryCase {
  std::string name;
  std::vector<toolReply> tools;
  std::string want;  // text() of the result
};

// Each case gets a fresh FakeRunner that answers only the scripted commands. A failing reply also
// writes stderr text, which shows up in the error, as in "exit status 1: the tool failed".
void runCases(std::string_view os, const std::vector<discoveryCase>& cases,
              const interfaceList& list) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRunner runner(runPolicy());
    for (const auto& t : c.tools) {
      auto& reply = runner.script.expect(t.argv).out(t.out).exit(t.exit);
      if (t.exit != 0) reply.err("the tool failed");
    }
    auto r = physicalInterface(base::Call(), os, runner, ownVelproxy, list);
    EXPECT_EQ(text(r), c.want);
    // Nothing pending means every scripted command was run.
    EXPECT_TRUE(runner.script.pending().empty());
  }
}

const Argv kIP4 = {"ip", "-4", "route", "show", "default"};
const Argv kIP6 = {"ip", "-6", "route", "show", "default"};

TEST(TunDiscover, Linux) {
  // In the first case the metrics are 100, 600 and 50, so eth0's route with metric 50 wins and its
  // gateway is 192.168.1.254. In the second, wlan0 and eth0 tie at 600 and the earlier line,
  // wlan0, is chosen. In the last, ppp0 is missing from the list, so its index stays 0 and its
  // addresses stay unset, and the IPv6 tool's exit 2 does not fail the result.
  std::vector<discoveryCase> cases = {
      {"the lowest metric wins; IPv6 on the same device",
       {{kIP4,
         "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100 \n"
         "default via 10.0.0.1 dev wlan0 proto dhcp metric 600 \n"
         "default via 192.168.1.254 dev eth0 metric 50 \n"},
        {kIP6, "default via fe80::1 dev eth0 proto ra metric 1024 pref medium\n"}},
       "eth0#2 via 192.168.1.254 via fe80::1 addr4 192.168.1.20 addr6 fd00::2"},
      {"the earlier of equal metrics; an own device is skipped",
       {{kIP4,
         "default dev velproxy0 scope link \n"
         "default via 10.0.0.1 dev wlan0 metric 600 \n"
         "default via 192.168.1.1 dev eth0 metric 600 \n"},
        {kIP6, ""}},
       "wlan0#3 via 10.0.0.1 addr4 10.0.0.7 addr6 2001:db8::7"},
      {"an IPv6 default through another device leaves Gateway6 empty",
       {{kIP4, "default via 10.0.0.1 dev wlan0 \n"},
        {kIP6, "default via inet6 fe80::1 dev eth0 metric 100\n"}},
       "wlan0#3 via 10.0.0.1 addr4 10.0.0.7 addr6 2001:db8::7"},
      {"IPv6 only: a multipath route's first next hop",
       {{kIP4, ""},
        {kIP6,
         "default proto ra metric 1024 pref medium\n"
         "\tnexthop via fe80::1 dev eth0 weight 1 \n"
         "\tnexthop via fe80::2 dev wlan0 weight 1 \n"}},
       "eth0#2 via fe80::1 addr4 192.168.1.20 addr6 fd00::2"},
      {"nothing but the own device",
       {{kIP4, "default dev velproxy0 \n"}, {kIP6, ""}},
       "error: tun: no default route"},
      {"the IPv4 tool fails and nothing is found: its error",
       {{kIP4, "", 1}, {kIP6, ""}},
       "error: ip -4 route show default: exit status 1: the tool failed"},
      {"the IPv4 tool fails but IPv6 finds one",
       {{kIP4, "", 1}, {kIP6, "default via fe80::1 dev eth0 metric 100\n"}},
       "eth0#2 via fe80::1 addr4 192.168.1.20 addr6 fd00::2"},
      {"an interface the list lacks keeps what the routes said",
       {{kIP4, "default via 172.16.0.1 dev ppp0 \n"}, {kIP6, "", 2}},
       "ppp0#0 via 172.16.0.1 addr4 invalid IP addr6 invalid IP"},
  };
  // The FreeBSD run reuses cases[2] with the same expected result as under "linux".
  runCases("linux", cases, interfaces(kLinuxIfs));
  // Any name but darwin and windows is Linux; a failed list leaves the completion out.
  runCases("freebsd", {cases[2]}, interfaces(kLinuxIfs));
  // With a failing list, eth0 keeps index 0 and unset addresses, but both gateways from the routes
  // remain.
  runCases("linux",
           {{"no list", cases[0].tools,
             "eth0#0 via 192.168.1.254 via fe80::1 addr4 invalid IP addr6 invalid IP"}},
           failingList());
}

const Argv kRouteGet4 = {"/sbin/route", "-n", "get", "default"};
const Argv kRouteGet6 = {"/sbin/route", "-n", "get", "-inet6", "default"};
// The netstat table is asked for only when "route get" for IPv4 names an own interface or fails.
const Argv kNetstat = {"/usr/sbin/netstat", "-rn", "-f", "inet"};

// "route -n get default" while the tunnel utun4 holds the default route.
constexpr std::string_view kGetUtun =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "  interface: utun4\n"
    "      flags: <UP,DONE,STATIC,PRCLONING,GLOBAL>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0\n";
constexpr std::string_view kGetEn0 =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n";
constexpr std::string_view kGet6En0 =
    "   route to: ::\n"
    "destination: ::\n"
    "       mask: default\n"
    "    gateway: fe80::1%en0\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n";
constexpr std::string_view kGet6En7 =
    "   route to: ::\n"
    "destination: ::\n"
    "       mask: default\n"
    "    gateway: fe80::9%en7\n"
    "  interface: en7\n";
// "netstat -rn -f inet" under the tunnel: the Wi-Fi's default route scoped to en0 ("I").
using recorded::kNetstat4;

TEST(TunDiscover, MacOS) {
  const std::vector<ifInfo> ifs = {
      {"lo0", 1, {ip("127.0.0.1")}},
      {"en0", 6, {ip("fe80::1c3a%en0"), ip("192.168.1.100"), ip("2a01:e0a::100")}},
      {"en5", 8, {ip("10.1.1.2")}},
      {"utun4", 22, {ip("198.18.0.1")}},
  };
  // Without a usable IPv4 interface from "route get", the netstat table is read instead. An
  // unscoped row of another interface is taken before the scoped en0 row, and en5 has no IPv6
  // address. An IPv6 default on another interface is ignored.
  std::vector<discoveryCase> cases = {
      {"route get names en0; IPv6 on en0 keeps its zone",
       {{kRouteGet4, std::string(kGetEn0)}, {kRouteGet6, std::string(kGet6En0)}},
       "en0#6 via 192.168.1.1 via fe80::1%en0 addr4 192.168.1.100 addr6 2a01:e0a::100"},
      {"route get names the own utun: the scoped row of netstat",
       {{kRouteGet4, std::string(kGetUtun)},
        {kNetstat, std::string(kNetstat4)},
        {kRouteGet6, "", 1}},
       "en0#6 via 192.168.1.1 addr4 192.168.1.100 addr6 2a01:e0a::100"},
      {"an unscoped row of another interface goes before the scoped one",
       {{kRouteGet4, std::string(kGetUtun)},
        {kNetstat, std::string(kNetstat4) +
                       "default            10.1.1.1           UGSc                  en5       \n"},
        {kRouteGet6, std::string(kGet6En0)}},
       "en5#8 via 10.1.1.1 addr4 10.1.1.2 addr6 invalid IP"},
      {"an IPv6 default of another interface is ignored",
       {{kRouteGet4, std::string(kGetEn0)}, {kRouteGet6, std::string(kGet6En7)}},
       "en0#6 via 192.168.1.1 addr4 192.168.1.100 addr6 2a01:e0a::100"},
      {"IPv6 only",
       {{kRouteGet4, "route: writing to routing socket: not in table\n", 1},
        {kNetstat, "Routing tables\n"},
        {kRouteGet6, std::string(kGet6En0)}},
       "en0#6 via fe80::1%en0 addr4 192.168.1.100 addr6 2a01:e0a::100"},
      {"the tools' failures end as no default route",
       {{kRouteGet4, "", 1}, {kNetstat, "", 1}, {kRouteGet6, "", 1}},
       "error: tun: no default route"},
  };
  runCases("darwin", cases, interfaces(ifs));
}

const Argv kPrint4 = {"route", "print", "-4"};
const Argv kPrint6 = {"route", "print", "-6"};

constexpr std::string_view kRoutePrint4 =
    "IPv4 Route Table\n"
    "===========================================================================\n"
    "Active Routes:\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\n"
    "          0.0.0.0          0.0.0.0         On-link        198.18.0.1      3\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.100     35\n"
    "          0.0.0.0          0.0.0.0         10.9.0.1         10.9.0.2     25\n"
    "          0.0.0.0          0.0.0.0      172.20.0.1      172.20.0.5     55\n"
    "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\n"
    "===========================================================================\n";
// The IPv6 table; the long destination of index 12's row pushes its gateway to the next
// line.
constexpr std::string_view kRoutePrint6 =
    "IPv6 Route Table\n"
    "===========================================================================\n"
    "Active Routes:\n"
    " If Metric Network Destination      Gateway\n"
    " 25    261 ::/0                     On-link\n"
    " 12    281 ::/0                     fe80::1\n"
    " 12    266 ::/0\n"
    "                                    fe80::254\n"
    "  1    331 ::1/128                  On-link\n"
    "===========================================================================\n";

TEST(TunDiscover, Windows) {
  // 10.9.0.2 belongs to no listed interface; 198.18.0.1 is the own device.
  const std::vector<ifInfo> ifs = {
      {"Ethernet", 12, {ip("192.168.1.100"), ip("fe80::5%12")}},
      {"Wi-Fi", 14, {ip("172.20.0.5")}},
      {"velproxy0", 25, {ip("198.18.0.1")}},
  };
  // In the IPv6 table, If 25 is the own device, and index 12's metrics 281 and 266 pick fe80::254
  // from the split row. Ethernet has only a link-local IPv6 address, so addr6 stays unset.
  std::vector<discoveryCase> cases = {
      {"the lowest metric among known, foreign interfaces; a split IPv6 row",
       {{kPrint4, std::string(kRoutePrint4)}, {kPrint6, std::string(kRoutePrint6)}},
       "Ethernet#12 via 192.168.1.1 via fe80::254 addr4 192.168.1.100 addr6 invalid IP"},
      {"IPv6 only: the index comes from the row, the name from the list",
       {{kPrint4, "IPv4 Route Table\n"}, {kPrint6, std::string(kRoutePrint6)}},
       "Ethernet#12 via fe80::254 addr4 192.168.1.100 addr6 invalid IP"},
      {"the IPv6 tool's failure leaves Gateway6 out",
       {{kPrint4, std::string(kRoutePrint4)}, {kPrint6, "", 1}},
       "Ethernet#12 via 192.168.1.1 addr4 192.168.1.100 addr6 invalid IP"},
      {"the IPv4 tool's failure comes back at once",
       {{kPrint4, "", 1}},
       "error: route print -4: exit status 1: the tool failed"},
      {"nothing but the own device",
       {{kPrint4, "          0.0.0.0          0.0.0.0         On-link        198.18.0.1      3\n"},
        {kPrint6, " 25    261 ::/0                     On-link\n"}},
       "error: tun: no default route"},
  };
  runCases("windows", cases, interfaces(ifs));
  // On Windows a failed interface list is returned as the error, unlike the Linux case where
  // discovery goes on without it.
  runCases("windows",
           {{"the list's failure comes back",
             {{kPrint4, std::string(kRoutePrint4)}},
             "error: no interface list"}},
           failingList());
}

TEST(TunDiscover, CompleteIface) {
  Iface byName;
  byName.Name = "eth0";
  byName.Gateway4 = ip("192.168.1.1");
  Iface byIndex;
  byIndex.Index = 3;
  Iface unknown;
  unknown.Name = "ppp0";
  unknown.Gateway4 = ip("172.16.0.1");
  const std::vector<ifInfo> linkLocalOnly = {{"en0", 4, {ip("169.254.9.9"), ip("fe80::9%en0")}}};
  Iface en0;
  en0.Name = "en0";

  // A match by name fills in the index and addresses and keeps the gateway already set.
  EXPECT_EQ(text(completeIface(interfaces(kLinuxIfs), byName)),
            "eth0#2 via 192.168.1.1 addr4 192.168.1.20 addr6 fd00::2");
  // Matched by index; the mapped IPv4 address counts as IPv4.
  EXPECT_EQ(text(completeIface(interfaces(kLinuxIfs), byIndex)),
            "wlan0#3 addr4 10.0.0.7 addr6 2001:db8::7");
  // An interface missing from the list, a failing list and an empty list function each give back
  // the input unchanged.
  EXPECT_EQ(completeIface(interfaces(kLinuxIfs), unknown), unknown);
  EXPECT_EQ(completeIface(failingList(), byName), byName);
  EXPECT_EQ(completeIface(interfaceList(), byName), byName);
  // Only link-local addresses are present, so the index is filled in but both addresses stay
  // unset.
  EXPECT_EQ(text(completeIface(interfaces(linkLocalOnly), en0)),
            "en0#4 addr4 invalid IP addr6 invalid IP");
  // An Iface with neither name nor index matches nothing and comes back as it was.
  EXPECT_EQ(completeIface(interfaces(kLinuxIfs), Iface()), Iface());
}

}  // namespace
}  // namespace orvo::proxy::tun::discover_testing

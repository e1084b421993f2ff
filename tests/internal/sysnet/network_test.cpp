// Network identity: the name tables, the macOS reading as golden runs of recorded tool
// output, and the Linux parsers and reading over a moved root with a sysfs tree of the
// test's own.
#include "internal/sysnet/network.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::sysnet {

// Argument-dependent lookup finds this only in Network's own namespace, not inside the anonymous
// one below, so it sits here; gtest then prints a mismatched Network as its JSON in failure
// messages instead of raw bytes.
void PrintTo(const Network& n, std::ostream* os) { *os << *base::json::encode(n); }

namespace {

using Strings = std::vector<std::string>;

// Each name is checked against all three predicates at once, so one row pins how the tables
// differ: the VPN-name check trims and lowers ("  UTUN2 " matches), the tunnel-route prefixes take
// the name as given (" tailscale0" fails), and only descriptions match Windows adapter texts such
// as "WAN Miniport (IKEv2)".
TEST(NetworkNames, Tables) {
  struct Case {
    std::string_view name;
    bool vpnName;
    bool tunnelRoute;
    bool vpnDescription;
  };
  const Case cases[] = {
      {"utun4", true, true, false},
      {"  UTUN2 ", true, true, false},       // trimmed and lowered for the VPN names
      {" tailscale0", false, false, false},  // not trimmed for the tunnel prefixes
      {"tailscale0", false, true, false},
      {"ZT3jnlk", false, true, false},
      {"wg0", true, true, false},
      {"nordlynx", true, true, true},
      {"en0", false, false, false},
      {"eth0", false, false, false},
      {"TAP-Windows Adapter V9", false, true, true},
      {"Intel(R) Wi-Fi 6 AX201", false, false, false},
      {"WAN Miniport (IKEv2)", false, false, true},
      {"Private VPN adapter", false, false, true},
  };
  // The name is streamed with each expectation so a failing row can be told apart from the others.
  for (const auto& c : cases) {
    EXPECT_EQ(isVPNInterfaceName(c.name), c.vpnName) << c.name;
    EXPECT_EQ(isTunnelRoute(c.name), c.tunnelRoute) << c.name;
    EXPECT_EQ(isVPNDescription(c.name), c.vpnDescription) << c.name;
  }
}

TEST(NetworkJson, KeysAndEquality) {
  // An empty Network encodes only "kind" and "vpn": empty strings are left out and the kind
  // defaults to "other".
  EXPECT_EQ(*base::json::encode(Network{}), R"({"kind":"other","vpn":false})");
  Network n{"Home", "en0", "192.168.1.1", "wifi", true};
  EXPECT_EQ(
      *base::json::encode(n),
      R"({"ssid":"Home","interface":"en0","gateway":"192.168.1.1","kind":"wifi","vpn":true})");
  // Equality has to cover the VPN flag too: flipping only that field makes the copies unequal, and
  // flipping it back makes them equal again.
  Network other = n;
  other.VPN = false;
  EXPECT_NE(n, other);
  other.VPN = true;
  EXPECT_EQ(n, other);
}

// Neither "freebsd" nor "plan9" has a reading. The error carries the OS in its message but still
// matches ErrNotSupported through base::is, so callers can test for it without parsing text.
TEST(CurrentNetwork, OtherSystems) {
  for (std::string os : {"freebsd", "plan9"}) {
    testing::FakeHost fake(os);
    auto got = CurrentNetwork(fake.host(), base::Call());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "network identity on " + os + ": " + ErrNotSupported().message());
    EXPECT_TRUE(base::is(got.error(), ErrNotSupported()));
  }
}

// ---- macOS ----

std::string routeGet(std::string_view gateway, std::string_view iface) {
  // Output in the shape of "route -n get default"; only the gateway and interface lines vary
  // between cases.
  return "   route to: default\ndestination: default\n       mask: default\n    gateway: " +
         std::string(gateway) + "\n  interface: " + std::string(iface) +
         "\n      flags: <UP,GATEWAY,DONE,STATIC,PRSCOPING>\n"
         " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
         "       0         0         0         0         0         0      1500         0\n";
}

// The header row the netstat rows follow; the parser finds its columns by these names, so the rows
// below need not line up with it exactly.
constexpr std::string_view kNetstatHeader =
    "Routing tables\n\nInternet:\nDestination        Gateway            Flags               Netif "
    "Expire\n";

// en0 is a Wi-Fi port, en5 and en7 are wired ports, and bridge0 is a bridge, which counts as
// "other"; en9 is left out on purpose so a case can fall back to getsummary's InterfaceType.
constexpr std::string_view kHardwarePorts =
    "\nHardware Port: Wi-Fi\nDevice: en0\nEthernet Address: a4:83:e7:00:00:01\n\n"
    "Hardware Port: Thunderbolt Ethernet Slot 1\nDevice: en5\nEthernet Address: "
    "00:00:00:00:00:05\n\n"
    "Hardware Port: USB 10/100/1000 LAN\nDevice: en7\nEthernet Address: 00:00:00:00:00:07\n\n"
    "Hardware Port: Thunderbolt Bridge\nDevice: bridge0\nEthernet Address: 00:00:00:00:00:08\n\n"
    "VLAN Configurations\n===================\n";

// An ipconfig getsummary dictionary; an empty type or SSID leaves that line out, so a case can
// model a summary that lacks either one.
std::string summary(std::string_view ssid, std::string_view type) {
  std::string out =
      "<dictionary> {\n  BSSID : <redacted>\n  IPv4 : <array> {\n    0 : <dictionary> {\n"
      "      Addresses : <array> {\n        0 : 192.168.1.20\n      }\n    }\n  }\n";
  if (!type.empty()) out += "  InterfaceType : " + std::string(type) + "\n";
  out += "  LinkStatusActive : TRUE\n";
  if (!ssid.empty()) out += "  SSID : " + std::string(ssid) + "\n";
  return out + "}\n";
}

// One command of a golden run: its arguments and its output, or a failure.
struct Step {
  Strings argv;
  // The reply's text is used only when the command succeeds; a command scripted with nullopt exits
  // with status 1.
  std::optional<std::string> out;  // nullopt: the command fails
};

struct MacCase {
  std::string name;
  std::vector<Step> steps;
  // The Network the reading must return once every step has been replayed.
  Network want;
};

// Each helper fixes the exact absolute path and arguments the reading must run, so a changed flag
// or path fails the script match.
Step route(std::optional<std::string> out) {
  return {{"/sbin/route", "-n", "get", "default"}, out};
}
Step netstat(std::string rows) {
  return {{"/usr/sbin/netstat", "-rn", "-f", "inet"}, std::string(kNetstatHeader) + rows};
}
// By default the hardware port listing above; pass nullopt to make networksetup fail.
Step ports(std::optional<std::string> out = std::string(kHardwarePorts)) {
  return {{"/usr/sbin/networksetup", "-listallhardwareports"}, out};
}
Step getsummary(std::string iface, std::optional<std::string> out) {
  return {{"/usr/sbin/ipconfig", "getsummary", iface}, out};
}
Step airport(std::string iface, std::optional<std::string> out) {
  return {{"/usr/sbin/networksetup", "-getairportnetwork", iface}, out};
}

// A case lists exactly the commands one reading runs. In these runs getsummary is only scripted
// when the interface is a Wi-Fi port or missing from the port list, and the Wi-Fi name lookup only
// when the SSID comes back redacted. In the first case, utun4 holds the default route but en0's
// scoped row (flag I) gives the physical interface and gateway, while the tunnel makes VPN true.
TEST(MacNetwork, GoldenRuns) {
  const MacCase cases[] = {
      {"utun4 carries the default route; en0's scoped row is found in the second pass",
       {route(routeGet("10.8.0.1", "utun4")),
        netstat("default            link#20            UCSg               utun4\n"
                "default            192.168.1.1        UGScIg               en0\n"
                "127                127.0.0.1          UCS                  lo0\n"),
        ports(), getsummary("en0", summary("Home Net", "WiFi"))},
       {"Home Net", "en0", "192.168.1.1", "wifi", true}},
      {"en0 without tunnels",
       {route(routeGet("192.168.1.1", "en0")),
        netstat("default            192.168.1.1        UGScg                en0\n"), ports(),
        getsummary("en0", summary("Home Net", "WiFi"))},
       {"Home Net", "en0", "192.168.1.1", "wifi", false}},
      {"a gateway printed as link#12 is dropped",
       {route(routeGet("link#12", "en5")), netstat(""), ports()},
       {"", "en5", "", "ethernet", false}},
      {"0/1 and 128.0/1 through utun3 make VPN true beside en0",
       {route(routeGet("192.168.1.1", "en7")),
        netstat("0/1                10.8.0.1           UGScg              utun3\n"
                "default            192.168.1.1        UGScg                en7\n"
                "128.0/1            10.8.0.1           UGSc               utun3\n"),
        ports()},
       {"", "en7", "192.168.1.1", "ethernet", true}},
      {"half-default routes scoped to utun3 do not count",
       {route(routeGet("192.168.1.1", "bridge0")),
        netstat("0/1                10.8.0.1           UGScIg             utun3\n"), ports()},
       {"", "bridge0", "192.168.1.1", "other", false}},
      {"not in the hardware ports: the summary's InterfaceType",
       {route(routeGet("192.168.1.1", "en9")), netstat(""), ports(),
        getsummary("en9", summary("Cafe", "WiFi"))},
       {"Cafe", "en9", "192.168.1.1", "wifi", false}},
      {"neither hardware port nor InterfaceType",
       {route(routeGet("192.168.1.1", "en9")), netstat(""), ports(std::nullopt),
        getsummary("en9", std::nullopt)},
       {"", "en9", "192.168.1.1", "other", false}},
      {"a redacted name: networksetup's Wi-Fi name",
       {route(routeGet("192.168.1.1", "en0")), netstat(""), ports(),
        getsummary("en0", summary("<REDACTED>", "WiFi")),
        airport("en0", "Current Wi-Fi Network: Office 5G \n")},
       {"Office 5G", "en0", "192.168.1.1", "wifi", false}},
      {"a redacted name and no marker line",
       {route(routeGet("192.168.1.1", "en0")), netstat(""), ports(),
        getsummary("en0", summary("<redacted>", "WiFi")),
        airport("en0", "You are not associated with an AirPort network.\n")},
       {"", "en0", "192.168.1.1", "wifi", false}},
      {"no default route at all",
       {route(std::nullopt),
        netstat("127                127.0.0.1          UCS                  lo0\n"
                "0/1                10.8.0.1           UGSc               utun3\n")},
       {"", "", "", "other", true}},
      {"route fails; the table gives the physical default route",
       {route(std::nullopt),
        netstat("default            192.168.7.1        UGScg                en5\n"), ports()},
       {"", "en5", "192.168.7.1", "ethernet", false}},
  };
  // Each case gets a fresh FakeHost, so no script is left over from an earlier case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHost fake("darwin");
    for (const auto& step : c.steps) {
      // Registers the command's exact argv; its reply is either the scripted output or exit status
      // 1.
      auto& reply = fake.script().expect(step.argv);
      if (step.out) {
        reply.out(*step.out);
      } else {
        reply.exit(1);
      }
    }
    auto got = CurrentNetwork(fake.host(), base::Call());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    // Every scripted command was used up, so the reading ran no fewer commands than the case
    // lists.
    EXPECT_TRUE(fake.script().pending().empty());
  }
}

// The parsers tested on their own, apart from any command runs.
TEST(MacNetwork, Parsers) {
  // Later lines win; a gateway that is no address is dropped, a zone is kept.
  auto r = parseRouteGet("gateway: 10.0.0.1\ninterface: en0\ngateway: fe80::1%en0\n");
  // The second gateway line replaces the first, and its "%en0" zone stays on the address.
  EXPECT_EQ(r.Gateway, "fe80::1%en0");
  EXPECT_EQ(r.Interface, "en0");

  // Rows before a header are dropped; a new header moves the columns; short rows go.
  auto rows = parseNetstatRoutes(
      "default 1.1.1.1 UG en0\n"
      "Destination Gateway Flags Netif\n"
      "default 192.168.1.1 UGSc en0\n"
      "short 1.2.3.4 U\n"
      "Destination Flags Gateway Refs Netif\n"
      "0/1 UGSc 10.8.0.1 3 utun3\n"
      "Destination Gateway Netif\n"
      "default 10.0.0.1 en1\n");
  EXPECT_EQ(rows, (std::vector<routeEntry>{{"default", "192.168.1.1", "UGSc", "en0"},
                                           {"0/1", "10.8.0.1", "UGSc", "utun3"}}));

  // A port name is matched by its words, not by a list of whole names: "USB 10/100/1000 LAN" is
  // ethernet, but "LAN Adapter 2" and "Thunderbolt Bridge" are other, and an empty name gives an
  // empty kind.
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"Wi-Fi", "wifi"},
      {"AirPort", "wifi"},
      {"Thunderbolt Ethernet Slot 1", "ethernet"},
      {"USB 10/100/1000 LAN", "ethernet"},
      {"LAN Adapter 2", "other"},
      {"Thunderbolt Bridge", "other"},
      {"iPhone USB", "other"},
      {"", ""},
  };
  for (const auto& [port, kind] : kinds) EXPECT_EQ(macPortKind(port), kind) << port;

  // A device line without a port before it maps nothing.
  EXPECT_EQ(parseHardwarePorts("Device: en3\nHardware Port: Wi-Fi\nDevice: en0\nDevice: en1\n"),
            (std::map<std::string, std::string>{{"en0", "Wi-Fi"}}));

  // The first marker line wins, whether it says AirPort or Wi-Fi.
  EXPECT_EQ(
      parseAirportNetwork("x\nCurrent AirPort Network: Old Net\nCurrent Wi-Fi Network: New\n"),
      "Old Net");
  // Text that is not a dictionary gives an empty SSID rather than an error.
  EXPECT_EQ(parseGetSummary("not a dictionary").SSID, "");
}

// ---- Linux ----

TEST(LinuxNetwork, IPRouteDefault) {
  // A default line with no "dev" and every non-default route are dropped; "metric" with no value
  // counts as 0. The rest come out in metric order: 0, 0, 50, 600.
  EXPECT_EQ(parseIPRouteDefault(
                "default via 192.168.1.1 dev wlp2s0 proto dhcp src 192.168.1.20 metric 600\n"
                "default dev wg0 scope link metric 50\n"
                "default via 10.0.0.1 dev eth0 proto static\n"
                "default via 10.0.0.9\n"
                "10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.2\n"
                "default via 172.16.0.1 dev eth1 metric\n"),
            (std::vector<linuxRoute>{{"eth0", "10.0.0.1", 0},
                                     {"eth1", "172.16.0.1", 0},
                                     {"wg0", "", 50},
                                     {"wlp2s0", "192.168.1.1", 600}}));
}

TEST(LinuxNetwork, ProcNetRoute) {
  constexpr std::string_view table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "wlp2s0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
      "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"
      "eth0\t00000000\tZZZZ\t0003\t0\t0\t700\t00000000\t0\t0\t0\n";
  // Only rows with destination 00000000 are kept, so the 0001A8C0 subnet row is gone. A zero
  // gateway gives an empty Via, and "ZZZZ" gives an empty Via but keeps the row. Routes are
  // ordered by metric (50, 600, 700).
  EXPECT_EQ(parseProcNetRoute(table, byteOrder::little),
            (std::vector<linuxRoute>{
                {"wg0", "", 50}, {"wlp2s0", "192.168.1.1", 600}, {"eth0", "", 700}}));
  EXPECT_EQ(parseProcNetRoute(table, byteOrder::big)[1].Via, "1.1.168.192");
}

TEST(LinuxNetwork, ProcAddr) {
  struct Case {
    std::string_view text;
    bool v6;
    std::string want;  // "address port" or the error
  };
  // An address must be exactly 8 hex digits for IPv4 and 32 for IPv6, and the port a hex number
  // that fits 16 bits: FFFF gives 65535, while five digits, empty or non-hex ports fail. The v6
  // flag with 8 digits is rejected as a bad address.
  const Case cases[] = {
      {"0101A8C0:0035", false, "192.168.1.1 53"},
      {"0100007F:FFFF", false, "127.0.0.1 65535"},
      {"B80D0120000000000000000001000000:01BB", true, "2001:db8::1 443"},
      {"0101A8C0", false, "sysnet: bad /proc/net address \"0101A8C0\""},
      {"0101A8C0:10000", false, "sysnet: bad /proc/net port \"10000\""},
      {"0101A8C0:", false, "sysnet: bad /proc/net port \"\""},
      {"0101A8C0:zz", false, "sysnet: bad /proc/net port \"zz\""},
      {"0101A8:0035", false, "sysnet: bad /proc/net address \"0101A8\""},
      {"0101A8C0:0035", true, "sysnet: bad /proc/net address \"0101A8C0\""},
      {"0101A8CG:0035", false, "sysnet: bad /proc/net address \"0101A8CG\""},
  };
  for (const auto& c : cases) {
    auto got = parseProcAddr(c.text, c.v6, byteOrder::little);
    // A success and an error are both turned into one string, so a single table column covers both
    // outcomes.
    EXPECT_EQ(got ? got->addr.toString() + " " + std::to_string(got->port) : got.error().message(),
              c.want)
        << c.text;
  }
}

// In nmcli's terse form a backslash escapes a colon or another backslash; a lone trailing
// backslash stays as it is.
TEST(LinuxNetwork, NmcliFields) {
  const std::pair<std::string_view, Strings> cases[] = {
      {"yes:Home\\:Net", {"yes", "Home:Net"}},
      {"no:", {"no", ""}},
      {"plain", {"plain"}},
      {"yes:back\\\\slash:x", {"yes", "back\\slash", "x"}},
      {"yes:end\\", {"yes", "end\\"}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(nmcliFields(line), want) << line;
  // The first line marked "yes" or "*" gives the SSID; an active line with no SSID field gives ""
  // rather than moving on to a later line.
  EXPECT_EQ(parseNmcliWifi("no:Neighbour\nyes:Home\\:Net\nyes:Other\n"), "Home:Net");
  EXPECT_EQ(parseNmcliWifi("*:Star\n"), "Star");
  EXPECT_EQ(parseNmcliWifi("no:Neighbour\nyes\n"), "");
}

// A host over a moved root with a sysfs tree of the test's own.
class LinuxTree : public ::testing::Test {
 protected:
  // The empty sys/class/net folder exists from the start, so a test that adds no interfaces still
  // reads an empty directory rather than a missing one.
  LinuxTree() { std::filesystem::create_directories(root_.file("sys/class/net")); }
  Host host() {
    // The fake host with its root moved to the temp dir, so the reading's /sys and /proc paths
    // resolve inside the test's own tree.
    Host h = fake_.host();
    h.Root = root_.path();
    return h;
  }
  // An interface folder with these files ("name" -> content) and folders ("name/").
  void iface(const std::string& name, std::vector<std::pair<std::string, std::string>> entries) {
    const std::string dir = "sys/class/net/" + name;
    std::filesystem::create_directories(root_.file(dir));
    for (const auto& [entry, content] : entries) {
      // A trailing "/" makes a folder. "device" and "phy80211" become symlinks to a target that is
      // never created, since only their presence is tested. Any other entry is a file holding its
      // content.
      if (entry.ends_with("/")) {
        std::filesystem::create_directories(root_.file(dir + "/" + entry));
      } else if (entry == "device" || entry == "phy80211") {
        std::filesystem::create_symlink("../../devices/x", root_.file(dir + "/" + entry));
      } else {
        root_.write(dir + "/" + entry, content);
      }
    }
  }

  testing::TempDir root_;
  testing::FakeHost fake_{"linux"};
};

// A wireless folder, a phy80211 link or DEVTYPE=wlan in uevent each makes "wifi", even beside a
// device link. Type 1 with a device link is "ethernet", and the space before the 1 is tolerated. A
// bridge folder, type 65534 or a missing folder is "other".
TEST_F(LinuxTree, InterfaceKinds) {
  iface("wlan0", {{"wireless/", ""}, {"type", "1\n"}, {"device", ""}});
  iface("wlan1", {{"phy80211", ""}, {"type", "1\n"}});
  iface("wlan2", {{"uevent", "DEVTYPE=wlan\nINTERFACE=wlan2\n"}, {"type", "1\n"}});
  iface("eth0", {{"type", " 1\n"}, {"device", ""}, {"uevent", "INTERFACE=eth0\n"}});
  iface("br0", {{"type", "1\n"}, {"bridge/", ""}});
  iface("tun0", {{"type", "65534\n"}, {"device", ""}});
  const std::pair<std::string, std::string> cases[] = {
      {"wlan0", "wifi"}, {"wlan1", "wifi"}, {"wlan2", "wifi"},    {"eth0", "ethernet"},
      {"br0", "other"},  {"tun0", "other"}, {"missing", "other"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(linuxIfaceKind(host(), name), kind) << name;

  // A device entry that is a dangling link still counts: it is not followed.
  iface("eth1", {{"type", "1"}});
  // The link target does not exist, yet the kind is still "ethernet", because the link is never
  // followed.
  std::filesystem::create_symlink("/nonexistent", root_.file("sys/class/net/eth1/device"));
  EXPECT_EQ(linuxIfaceKind(host(), "eth1"), "ethernet");
}

TEST_F(LinuxTree, VPNUp) {
  // An empty interface folder means no VPN.
  EXPECT_FALSE(linuxVPNUp(host()));
  iface("tun0", {{"operstate", "down\n"}});
  iface("eth0", {{"operstate", "up\n"}});
  // tun0 does not count while down, and eth0 does not count because its name is not a tunnel name.
  EXPECT_FALSE(linuxVPNUp(host()));
  iface("WG0", {{"operstate", " unknown \n"}});
  // The name matches even in upper case, and operstate " unknown " counts as up once trimmed.
  EXPECT_TRUE(linuxVPNUp(host()));
  std::filesystem::remove_all(root_.file("sys/class/net"));
  // With sys/class/net removed entirely, the answer is false rather than an error.
  EXPECT_FALSE(linuxVPNUp(host()));
}

TEST_F(LinuxTree, Readings) {
  iface("wlp2s0", {{"wireless/", ""}, {"operstate", "up\n"}});
  iface("wg0", {{"operstate", "unknown\n"}});
  // Only the tools listed here are found on the search path; clearing the list later makes every
  // one of them missing.
  fake_.tools = {
      {"ip", "/usr/sbin/ip"}, {"nmcli", "/usr/bin/nmcli"}, {"iwgetid", "/usr/sbin/iwgetid"}};
  auto& script = fake_.script();

  // Two default routes: the tunnel's sorts first but the Wi-Fi one is chosen. nmcli's first
  // form fails, its second names the network.
  script.expect({"/usr/sbin/ip", "route", "show", "default"})
      .out(
          "default via 192.168.1.1 dev wlp2s0 proto dhcp metric 600\n"
          "default dev wg0 scope link metric 50\n");
  // nmcli's first form exits 2, so the reading falls back to the same query without "list --rescan
  // no".
  script
      .expect(
          {"/usr/bin/nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi", "list", "--rescan", "no"})
      .exit(2);
  script.expect({"/usr/bin/nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"})
      .out("no:Neighbour\nyes:Home\\:Net\n");
  auto got = CurrentNetwork(host(), base::Call());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Network{"Home:Net", "wlp2s0", "192.168.1.1", "wifi", true}));

  // ip prints nothing: the kernel's table; nmcli names nothing, iwgetid does.
  std::filesystem::create_directories(root_.file("proc/net"));
  root_.write(
      "proc/net/route",
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
  // ip succeeds but prints nothing, which sends the reading to proc/net/route under the moved
  // root.
  script.expect({"/usr/sbin/ip", "route", "show", "default"});
  // This time the first nmcli form succeeds but has no active line, so its second form is not run
  // and iwgetid is asked next; its padded output is trimmed.
  script
      .expect(
          {"/usr/bin/nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi", "list", "--rescan", "no"})
      .out("no:Neighbour\n");
  script.expect({"/usr/sbin/iwgetid", "-r", "wlp2s0"}).out(" Cafe \n");
  got = CurrentNetwork(host(), base::Call());
  ASSERT_TRUE(got);
  // No route through a tunnel: the wg0 that is up makes VPN true.
  EXPECT_EQ(*got, (Network{"Cafe", "wlp2s0", "192.168.1.1", "wifi", true}));

  // No default route anywhere, no tools: only the VPN flag from sysfs.
  fake_.tools.clear();
  // The header alone: no default route, so only the sysfs VPN check gives a value.
  root_.write("proc/net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n");
  got = CurrentNetwork(host(), base::Call());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Network{"", "", "", "other", true}));
  // Every command scripted across the three readings was run.
  EXPECT_TRUE(script.pending().empty());
}

}  // namespace
}  // namespace orvo::internal::sysnet

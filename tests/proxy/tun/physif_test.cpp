/*
 * Unit tests for the text parsers and selectors that find the interface behind the default route:
 * key-value route lookups, netstat tables, ip route listings and route-print tables, plus the
 * Iface record they feed. Each parser is given literal or recorded output, and its records are
 * compared whole against expected aggregates. Table-driven cases run under SCOPED_TRACE, so a
 * failure names its case. The PrintTo overloads turn records into text when a comparison fails.
 */
#include "proxy/tun/physif.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "recorded_outputs.hpp"

namespace orvo::proxy::tun {

// Readable failures: the records as text.
inline void PrintTo(const Iface& i, std::ostream* os) {
  *os << i.String() << " addr4 " << i.Addr4.toString() << " addr6 " << i.Addr6.toString();
}
// gtest finds PrintTo by argument-dependent lookup in the record's own namespace, which is why
// these overloads sit in orvo::proxy::tun and not in the test namespace below.
inline void PrintTo(const rtEntry& e, std::ostream* os) {
  *os << "{" << e.Dst << " " << e.Gateway << " " << e.Flags << " " << e.Netif << "}";
}
// The fields print in aggregate order (via, dev, src, metric), the same order the expected ipRoute
// values below are built in.
inline void PrintTo(const ipRoute& r, std::ostream* os) {
  *os << "{via " << r.Via.toString() << " dev " << r.Dev << " src " << r.Src.toString()
      << " metric " << r.Metric << "}";
}
// Aggregate order is gateway, interface address, interface index, metric, as in the expected
// winDefault vectors.
inline void PrintTo(const winDefault& w, std::ostream* os) {
  *os << "{gateway " << w.gateway.toString() << " ifaddr " << w.ifaddr.toString() << " ifindex "
      << w.ifindex << " metric " << w.metric << "}";
}

}  // namespace orvo::proxy::tun

namespace orvo::proxy::tun::physif_testing {
namespace {

base::Addr addr(std::string_view text) { return base::parseAddr(text).value(); }

using recorded::kNetstat4;
using recorded::kNetstat6;

TEST(TunIface, StringAndEquality) {
  // Iface fields in order: name, index, IPv4 gateway, IPv6 gateway, IPv4 address, IPv6 address.
  Iface en0{"en0", 4, addr("192.168.1.1"), addr("fe80::1"), {}, {}};
  struct Case {
    std::string name;
    Iface iface;
    std::string want;
  };
  Iface v6Global = en0;
  v6Global.Gateway6 = addr("1000::1");
  Iface zoned = en0;
  zoned.Gateway6 = addr("fe80::1%en0");
  Iface addrsOnly{"en0", 4, {}, {}, addr("192.168.1.20"), addr("2001:db8::20")};
  std::vector<Case> cases = {
      {"empty", Iface{}, "(none)"},
      {"no gateways", Iface{"en0", 4, {}, {}, {}, {}}, "en0#4"},
      {"both gateways", en0, "en0#4 via 192.168.1.1 via fe80::1"},
      {"via parts sorted as text", v6Global, "en0#4 via 1000::1 via 192.168.1.1"},
      {"zone kept", zoned, "en0#4 via 192.168.1.1 via fe80::1%en0"},
      {"IPv6 gateway only", Iface{"en1", 9, {}, addr("fe80::2"), {}, {}}, "en1#9 via fe80::2"},
      {"index without a name", Iface{"", 7, {}, {}, {}, {}}, "#7"},
      {"addresses are not shown", addrsOnly, "en0#4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.iface.String(), c.want);
  }

  // Equality covers all six fields, including the addresses String() leaves out and the zone of an
  // IPv6 gateway. An index alone is enough to differ from the empty record.
  EXPECT_EQ(en0, (Iface{"en0", 4, addr("192.168.1.1"), addr("fe80::1"), {}, {}}));
  Iface other = en0;
  other.Addr6 = addr("2001:db8::20");
  EXPECT_NE(en0, other);
  EXPECT_NE(en0, zoned);  // the zone counts
  EXPECT_NE(Iface{}, (Iface{"", 1, {}, {}, {}, {}}));
}

TEST(TunIface, NoDefaultRouteError) {
  EXPECT_EQ(errNoDefaultRoute().message(), "tun: no default route");
  // base::is matches the error against a freshly made one, so callers can test for this case by
  // value.
  EXPECT_TRUE(base::is(errNoDefaultRoute(), errNoDefaultRoute()));
}

// The parser reads "key: value" lines and keeps only the gateway and interface keys. A gateway
// that does not parse as an address is skipped, so the last valid one wins. The last interface
// line also wins, and spaces and carriage returns around keys and values are trimmed.
TEST(TunPhysif, ParseRouteGet) {
  struct Case {
    std::string name;
    std::string output;
    std::string gateway;  // empty: invalid
    std::string iface;
  };
  std::vector<Case> cases = {
      {"IPv4 default",
       "   route to: default\n"
       "destination: default\n"
       "       mask: default\n"
       "    gateway: 192.168.1.1\n"
       "  interface: en0\n"
       "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
       " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
       "       0         0         0         0         0         0      1500         0\n",
       "192.168.1.1", "en0"},
      {"IPv6 default keeps the zone",
       "   route to: ::\n"
       "destination: ::\n"
       "       mask: default\n"
       "    gateway: fe80::1%en0\n"
       "  interface: en0\n"
       "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n",
       "fe80::1%en0", "en0"},
      {"route into the tunnel, no gateway",
       "   route to: 198.18.0.3\n"
       "destination: 198.18.0.0\n"
       "       mask: 255.254.0.0\n"
       "  interface: utun4\n"
       "      flags: <UP,DONE,STATIC,PRCLONING>\n",
       "", "utun4"},
      {"a gateway that is no address is ignored; the last address wins",
       "gateway: 10.0.0.1\ngateway: 10.0.0.2\ngateway: link#6\ninterface: en1\n", "10.0.0.2",
       "en1"},
      {"carriage returns and lines without a colon",
       "route to: default\r\nno colon here\r\n  gateway:10.1.1.1  \r\ninterface : en2\r\n",
       "10.1.1.1", "en2"},
      {"the last interface wins", "interface: en0\ninterface: utun3", "", "utun3"},
      {"empty output", "", "", ""},
      {"the tool's failure text", "route: writing to routing socket: not in table\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routeGet r = parseRouteGet(c.output);
    // An invalid address prints as "invalid IP", so an empty expected gateway is compared against
    // that text.
    EXPECT_EQ(r.gateway.toString(), c.gateway.empty() ? "invalid IP" : c.gateway);
    EXPECT_EQ(r.iface, c.iface);
  }
}

TEST(TunPhysif, ParseNetstat) {
  // The recorded IPv4 table yields 10 rows on its own (see below), so the IPv6 table adds the last
  // 2 of the 12.
  auto rows = parseNetstat(std::string(kNetstat4) + std::string(kNetstat6));
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[0], (rtEntry{"default", "link#22", "UCSg", "utun4"}));
  EXPECT_EQ(rows[1], (rtEntry{"default", "192.168.1.1", "UGScIg", "en0"}));
  EXPECT_EQ(rows[8], (rtEntry{"192.168.1.1", "a4:91:b1:12:34:56", "UHLWIir", "en0"}));
  // The second heading's columns read the IPv6 table.
  EXPECT_EQ(rows[10], (rtEntry{"default", "fe80::1%en0", "UGcg", "en0"}));
  EXPECT_EQ(rows[11], (rtEntry{"::1", "::1", "UHL", "lo0"}));

  struct Case {
    std::string name;
    std::string output;
    std::vector<rtEntry> want;
  };
  std::vector<Case> cases = {
      {"columns by the heading's positions (older tools list Refs and Use)",
       "Destination Gateway Flags Refs Use Netif Expire\n"
       "default 10.0.0.1 UGSc 12 0 en1\n",
       {{"default", "10.0.0.1", "UGSc", "en1"}}},
      {"rows before the first heading and short rows are skipped",
       "default 10.0.0.9 UGSc en9\n"
       "Destination Gateway Flags Netif Expire\n"
       "default 10.0.0.1 UGSc\n"
       "\n"
       "default 10.0.0.2 UGSc en2\n",
       {{"default", "10.0.0.2", "UGSc", "en2"}}},
      {"a heading without Netif reads no rows until a complete heading",
       "Destination Gateway Flags Expire\n"
       "default 10.0.0.1 UGSc en1\n"
       "Destination Gateway Flags Netif\n"
       "default 10.0.0.2 UGSc en2\n",
       {{"default", "10.0.0.2", "UGSc", "en2"}}},
      {"no heading at all", "default 10.0.0.1 UGSc en1\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseNetstat(c.output), c.want);
  }
}

TEST(TunPhysif, MacDefaultFromNetstat) {
  auto ownUtun4 = [](std::string_view name) { return name == "utun4"; };
  auto rows = parseNetstat(kNetstat4);
  ASSERT_EQ(rows.size(), 10u);
  struct Case {
    std::string name;
    std::vector<rtEntry> rows;
    ownDeviceTest own;
    std::string wantName;
    std::string wantGateway;  // empty: invalid
  };
  std::vector<rtEntry> withUnscoped = rows;
  withUnscoped.push_back({"default", "10.8.0.1", "UGSc", "en1"});
  std::vector<Case> cases = {
      {"own tunnel skipped, scoped row taken when nothing else", rows, ownUtun4, "en0",
       "192.168.1.1"},
      {"an unscoped row of another interface beats an earlier scoped one", withUnscoped, ownUtun4,
       "en1", "10.8.0.1"},
      {"without an own-device test the first unscoped row wins", rows, nullptr, "utun4", ""},
      {"another VPN's utun is no own device", rows, [](std::string_view) { return false; }, "utun4",
       ""},
      {"no default row", {{"127", "127.0.0.1", "UCS", "lo0"}}, ownUtun4, "", ""},
      {"only own default rows", {{"default", "link#22", "UCSg", "utun4"}}, ownUtun4, "", ""},
      {"lower-case i is no scope",
       {{"default", "10.0.0.1", "UGSci", "en3"}},
       ownUtun4,
       "en3",
       "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netstatDefault d = macDefaultFromNetstat(c.rows, c.own);
    EXPECT_EQ(d.name, c.wantName);
    EXPECT_EQ(d.gateway.toString(), c.wantGateway.empty() ? "invalid IP" : c.wantGateway);
  }
}

// Each unindented line starts one route, and metric is 0 unless given. An indented nexthop line
// fills in a route only while that route has no device. In the multipath case, the first next hop
// sets eth0 and fe80::1, and the second is then ignored because a device is set. The metric 1024
// comes from the header line.
TEST(TunPhysif, ParseIPRoute) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<ipRoute> want;
  };
  std::vector<Case> cases = {
      {"family word between via and the address",
       "default via inet6 fe80::1 dev eth0 metric 100\n",
       {{addr("fe80::1"), "eth0", {}, 100}}},
      {"two IPv4 defaults",
       "default via 192.168.1.1 dev wlan0 proto dhcp src 192.168.1.20 metric 600 \n"
       "default via 10.0.0.1 dev eth0 proto static metric 100 \n",
       {{addr("192.168.1.1"), "wlan0", addr("192.168.1.20"), 600},
        {addr("10.0.0.1"), "eth0", {}, 100}}},
      {"multipath takes the first next hop",
       "default proto ra metric 1024 expires 1797sec pref medium\n"
       "\tnexthop via fe80::1 dev eth0 weight 1 \n"
       "\tnexthop via fe80::2 dev eth1 weight 1 \n",
       {{addr("fe80::1"), "eth0", {}, 1024}}},
      {"a route with a device ignores next hops",
       "default via 10.0.0.1 dev eth0\n  nexthop via 10.0.0.2 dev eth1\n",
       {{addr("10.0.0.1"), "eth0", {}, 0}}},
      {"indented lines other than nexthop are ignored",
       "default proto static\n    cache expires 10sec\n\tnexthop dev ppp0 weight 1\n",
       {{{}, "ppp0", {}, 0}}},
      {"a continuation before any route belongs to none",
       "\tnexthop via 10.0.0.2 dev eth1\ndefault dev wg0 scope link\n",
       {{{}, "wg0", {}, 0}}},
      {"empty lines and empty output", "\n\n", {}},
      {"no default route", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseIPRoute(c.output), c.want);
  }
}

// Keys are looked for at every word position, each taking the word after it. A value that does not
// parse leaves its field unchanged, a repeated key overwrites the earlier value, and a family word
// after "via" is skipped. 99999999999 exceeds int, so metric stays 0.
TEST(TunPhysif, ParseRouteFields) {
  struct Case {
    std::string name;
    std::vector<std::string_view> words;
    ipRoute want;
  };
  std::vector<Case> cases = {
      {"any order",
       {"proto", "dhcp", "src", "10.0.0.5", "metric", "7", "dev", "eth1"},
       {{}, "eth1", addr("10.0.0.5"), 7}},
      {"every position, not only every second",
       {"default", "dev", "eth0", "via", "10.0.0.1"},
       {addr("10.0.0.1"), "eth0", {}, 0}},
      {"a key without a following word sets nothing", {"dev", "eth0", "via"}, {{}, "eth0", {}, 0}},
      {"values that do not parse", {"via", "gw", "x", "src", "me", "metric", "high"}, {}},
      {"via with a family word and no address after it", {"via", "inet6"}, {}},
      {"the later key wins",
       {"dev", "eth0", "dev", "eth1", "metric", "5", "metric", "9"},
       {{}, "eth1", {}, 9}},
      {"a metric beyond int", {"metric", "99999999999"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipRoute r;
    parseRouteFields(c.words, r);
    EXPECT_EQ(r, c.want);
  }
  // Fields the words do not name keep their values.
  ipRoute r{addr("10.0.0.1"), "eth0", {}, 3};
  std::vector<std::string_view> words = {"src", "10.0.0.9"};
  // Only src is named, so via, dev and metric keep their earlier values.
  parseRouteFields(words, r);
  EXPECT_EQ(r, (ipRoute{addr("10.0.0.1"), "eth0", addr("10.0.0.9"), 3}));
}

TEST(TunPhysif, ParseRoutePrint) {
  constexpr std::string_view kRoutePrint4 =
      "===========================================================================\n"
      "Interface List\n"
      " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection\n"
      " 25...00 ff 3a 4b 5c 6d ......Orvo Proxy Manager\n"
      "  1...........................Software Loopback Interface 1\n"
      "===========================================================================\n"
      "\n"
      "IPv4 Route Table\n"
      "===========================================================================\n"
      "Active Routes:\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.100     25\n"
      "          0.0.0.0        128.0.0.0         On-link        198.18.0.1      5\n"
      "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\n"
      "        127.0.0.1  255.255.255.255         On-link         127.0.0.1    331\n"
      "          0.0.0.0          0.0.0.0         On-link        198.18.0.1      3\n"
      "===========================================================================\n"
      "Persistent Routes:\n"
      "  Network Address          Netmask  Gateway Address  Metric\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1  Default\n"
      "===========================================================================\n";
  routePrint r4 = parseRoutePrint(kRoutePrint4);
  EXPECT_EQ(r4.v4, (std::vector<winDefault>{{addr("192.168.1.1"), addr("192.168.1.100"), 0, 25},
                                            {{}, addr("198.18.0.1"), 0, 3}}));
  EXPECT_TRUE(r4.v6.empty());

  // IPv6 rows read index, metric, destination and gateway. When the destination is too long, the
  // gateway wraps onto the next line, so a three-word row waits for it. The 14/290 default is
  // completed by fe80::2 on the following line, while the wrapped /128 host route is not a
  // default.
  constexpr std::string_view kRoutePrint6 =
      "IPv6 Route Table\r\n"
      "===========================================================================\r\n"
      "Active Routes:\r\n"
      " If Metric Network Destination      Gateway\r\n"
      " 12    281 ::/0                     fe80::1\r\n"
      " 25      5 ::/0                     On-link\r\n"
      "  1    331 ::1/128                  On-link\r\n"
      " 12    281 2001:db8:1234:5678::/64  On-link\r\n"
      " 12    281 2001:db8:1234:5678:9abc:def0:1234:5678/128\r\n"
      "                                    On-link\r\n"
      " 14    290 ::/0\r\n"
      "                                    fe80::2\r\n"
      " 12    281 fe80::/64                On-link\r\n"
      "===========================================================================\r\n"
      "Persistent Routes:\r\n"
      "  None\r\n";
  // Neither the route table's first word nor the Persistent Routes section adds anything to the
  // IPv4 list here.
  routePrint r6 = parseRoutePrint(kRoutePrint6);
  EXPECT_TRUE(r6.v4.empty());
  EXPECT_EQ(r6.v6,
            (std::vector<winDefault>{
                {addr("fe80::1"), {}, 12, 281}, {{}, {}, 25, 5}, {addr("fe80::2"), {}, 14, 290}}));

  struct Case {
    std::string name;
    std::string output;
    std::vector<winDefault> v4;
    std::vector<winDefault> v6;
  };
  std::vector<Case> cases = {
      {"a waiting row is dropped by a line of more words, which is read as usual",
       " 14 290 ::/0\n 12 300 ::/0 fe80::3\n",
       {},
       {{addr("fe80::3"), {}, 12, 300}}},
      {"a waiting row is dropped by an empty line", " 14 290 ::/0\n\nfe80::2\n", {}, {}},
      {"a waiting row at the end is dropped", " 14 290 ::/0\n", {}, {}},
      {"an IPv6 unspecified mask counts",
       "0.0.0.0 :: 10.0.0.1 10.0.0.2 1\n",
       {{addr("10.0.0.1"), addr("10.0.0.2"), 0, 1}},
       {}},
      {"rows that are not IPv4 defaults",
       "0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.2 x\n"
       "0.0.0.0 0.0.0.0 10.0.0.1 eth0 5\n"
       ":: 0.0.0.0 10.0.0.1 10.0.0.2 5\n"
       "10.0.0.0 0.0.0.0 10.0.0.1 10.0.0.2 5\n"
       "0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.2 -5\n",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routePrint r = parseRoutePrint(c.output);
    EXPECT_EQ(r.v4, c.v4);
    EXPECT_EQ(r.v6, c.v6);
  }
}

// A row is appended only when it has four words: a decimal index and metric, exactly ::/0, and a
// gateway that is an address or On-link.
TEST(TunPhysif, AddRoutePrint6) {
  struct Case {
    std::string name;
    std::vector<std::string_view> words;
    bool added;
    winDefault want = {};
  };
  std::vector<Case> cases = {
      {"default with a gateway",
       {"12", "281", "::/0", "fe80::1"},
       true,
       {addr("fe80::1"), {}, 12, 281}},
      {"on-link default", {"25", "5", "::/0", "On-link"}, true, {{}, {}, 25, 5}},
      {"a longer prefix", {"12", "281", "::/1", "fe80::1"}, false},
      {"an IPv4 default", {"12", "281", "0.0.0.0/0", "10.0.0.1"}, false},
      {"no prefix", {"12", "281", "default", "fe80::1"}, false},
      {"index not decimal", {"x", "281", "::/0", "fe80::1"}, false},
      {"three words", {"12", "281", "::/0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<winDefault> out;
    addRoutePrint6(c.words, out);
    // Asserting the size first keeps out[0] from being read on an empty vector.
    ASSERT_EQ(out.size(), c.added ? 1u : 0u);
    if (c.added) {
      EXPECT_EQ(out[0], c.want);
    }
  }
}

TEST(TunPhysif, LinesUpTo64KiB) {
  // "gateway: " is 9 characters, so 65527 + 9 makes a line of exactly 65536 bytes, which is still
  // read in full.
  std::string pad(64 * 1024 - 9, 'x');  // with "gateway: " a line of exactly 64 KiB
  std::string atLimit = "gateway: " + pad + "\ninterface: en0\n";
  EXPECT_EQ(parseRouteGet(atLimit).iface, "en0");
  // A longer line ends the reading: what follows it is not read.
  std::string beyond = "interface: en1\ngateway: x" + pad + "\ninterface: en0\n";
  // The over-long gateway line stops the scan, so en1 stays and the later en0 line is never
  // reached.
  EXPECT_EQ(parseRouteGet(beyond).iface, "en1");
  std::string route = "default via 10.0.0.1 dev eth0\n" + std::string(64 * 1024 + 1, 'y') +
                      "\ndefault via 10.0.0.2 dev eth1\n";
  // The 65537-byte line likewise ends reading, so only the first default route is returned.
  EXPECT_EQ(parseIPRoute(route).size(), 1u);
}

}  // namespace
}  // namespace orvo::proxy::tun::physif_testing

/*
 * Tests the Linux and macOS route checks and the parser of macOS "route -n get" output. Each case
 * hands one output text to one check, and the check's failure message is compared, with "" meaning
 * success. The routeGet helper builds macOS-style text from its fields, so the cases state only
 * the parts they vary. Cases run under SCOPED_TRACE, so a failing expectation names its case.
 */
#include "proxy/tun/routecheck.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::proxy::tun::routecheck_testing {
namespace {

// value() throws on an unparsable text, which fails the test instead of letting an invalid prefix
// reach a check.
base::Prefix prefixOf(std::string_view text) { return base::parsePrefix(text).value(); }

// The message of a check's failure; "" on success.
std::string failure(const outputCheck& check, std::string_view output) {
  // The result converts to true on success, and only a failed result carries an error, so error()
  // is read only on the false branch.
  auto r = check(output);
  return r ? "" : r.error().message();
}

// "route -n get -inet" outputs as macOS prints them.
std::string routeGet(std::string_view dst, std::string_view mask, std::string_view gateway,
                     std::string_view iface, std::string_view flags) {
  // Lines come in the order macOS prints them; mask and gateway lines are left out when empty, as
  // for host routes or interface routes without a gateway.
  std::string out =
      "   route to: " + std::string(dst) + "\ndestination: " + std::string(dst) + "\n";
  if (!mask.empty()) out += "       mask: " + std::string(mask) + "\n";
  if (!gateway.empty()) out += "    gateway: " + std::string(gateway) + "\n";
  // The metric header and values after the flags line are unrelated lines that the parsers must
  // skip.
  out += "  interface: " + std::string(iface) + "\n      flags: <" + std::string(flags) +
         ">\n recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
         "       0         0         0         0         0         0      1500         0 \n";
  return out;
}

// One output given to one check, and the failure expected ("" for success).
struct CheckCase {
  std::string name;
  outputCheck check;
  std::string output;
  std::string want;
};

void expectChecks(const std::vector<CheckCase>& cases) {
  for (const auto& c : cases) {
    // The trace lives for one loop pass, so a failure reports the name of the case that produced
    // it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.check, c.output), c.want);
  }
}

// On Linux the word after the first "dev" decides the interface, and output without one is quoted,
// trimmed, as unexpected. On macOS an empty output still names an interface, "", and fails as
// foreign. The two platforms word the failure differently.
TEST(TunRouteCheck, RoutesIntoDevice) {
  auto lin = linRouteIntoCheck("velproxy0");
  auto mac = routeIntoCheck("utun4");
  expectChecks({
      {"linux: into the device", lin,
       "198.18.0.3 dev velproxy0 src 198.18.0.1 uid 0 \n    cache \n", ""},
      {"linux: another interface", lin,
       "198.18.0.3 via 192.168.1.1 dev eth0 src 192.168.1.20 uid 0 \n",
       "it routes into \"eth0\": another interface uses this subnet; choose another "
       "Addr4/Addr6"},
      {"linux: the first dev decides", lin, "198.18.0.3 dev lo dev velproxy0\n",
       "it routes into \"lo\": another interface uses this subnet; choose another Addr4/Addr6"},
      {"linux: dev as the last word only", lin, "  198.18.0.3 dev\n",
       "unexpected output \"198.18.0.3 dev\""},
      {"linux: empty output", lin, "", "unexpected output \"\""},
      {"linux: an error text", lin, "RTNETLINK answers: Network is unreachable\n",
       "unexpected output \"RTNETLINK answers: Network is unreachable\""},
      {"macOS: into the device", mac,
       routeGet("198.18.0.3", "255.254.0.0", "", "utun4", "UP,DONE,STATIC"), ""},
      {"macOS: another VPN's utun", mac,
       routeGet("198.18.0.3", "255.254.0.0", "", "utun2", "UP,DONE,STATIC"),
       "it routes into \"utun2\": another proxy or VPN uses this subnet; choose another "
       "Addr4/Addr6"},
      {"macOS: the default route", mac,
       routeGet("default", "default", "192.168.1.1", "en0", "UP,GATEWAY,DONE,STATIC"),
       "it routes into \"en0\": another proxy or VPN uses this subnet; choose another "
       "Addr4/Addr6"},
      {"macOS: no interface named", mac, "",
       "it routes into \"\": another proxy or VPN uses this subnet; choose another Addr4/Addr6"},
  });
}

TEST(TunRouteCheck, ParseRouteGetEntry) {
  struct Case {
    std::string name;
    std::string output;
    bool v6;
    std::string dst;      // "" for the invalid prefix
    std::string gateway;  // "" for none
    std::string iface;
    bool blackhole;
  };
  std::vector<Case> cases = {
      {"kill-switch blackhole",
       routeGet("0.0.0.0", "128.0.0.0", "127.0.0.1", "lo0",
                "UP,GATEWAY,DONE,STATIC,BLACKHOLE,PRCLONING"),
       false, "0.0.0.0/1", "127.0.0.1", "lo0", true},
      {"default with a mask is the family's zero address",
       routeGet("default", "default", "192.168.1.1", "en0", "UP,GATEWAY,DONE,STATIC"), false,
       "0.0.0.0/0", "192.168.1.1", "en0", false},
      {"IPv6 default, zone dropped",
       routeGet("default", "default", "fe80::1%en0", "en0", "UP,GATEWAY,DONE,STATIC"), true, "::/0",
       "fe80::1", "en0", false},
      {"IPv6 mask", routeGet("8000::", "8000::", "::1", "lo0", "UP,GATEWAY,BLACKHOLE"), true,
       "8000::/1", "::1", "lo0", true},
      {"destination not masked",
       routeGet("198.18.0.1", "255.254.0.0", "", "utun4", "UP,DONE,STATIC"), false, "198.18.0.1/15",
       "", "utun4", false},
      {"host route without a mask", routeGet("192.168.1.1", "", "", "en0", "UP,HOST,DONE"), false,
       "", "", "en0", false},
      {"default without a mask", routeGet("default", "", "10.0.0.1", "en0", "UP"), false, "",
       "10.0.0.1", "en0", false},
      {"mask with a hole", routeGet("10.0.0.0", "255.0.255.0", "", "en0", "UP"), false, "", "",
       "en0", false},
      {"mask of the other family", routeGet("10.0.0.0", "ffff::", "", "en0", "UP"), false, "", "",
       "en0", false},
      {"flags with spaces and a later flags line",
       "destination: 10.0.0.0\nmask: 255.0.0.0\nflags: < UP , BLACKHOLE >\nflags: <UP>\n", false,
       "10.0.0.0/8", "", "", false},
      {"a later gateway that is no address is ignored",
       "gateway: 10.0.0.1\ngateway: link#6\nflags: <BLACKHOLE>\n", false, "", "10.0.0.1", "", true},
      {"empty output", "", false, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routeGetEntry e = parseRouteGetEntry(c.output, c.v6);
    // Invalid fields print as "", so one table covers both parsed and rejected values.
    EXPECT_EQ(e.Dst.isValid() ? e.Dst.toString() : "", c.dst);
    EXPECT_EQ(e.Gateway.isValid() ? e.Gateway.toString() : "", c.gateway);
    EXPECT_EQ(e.Interface, c.iface);
    EXPECT_EQ(e.Blackhole, c.blackhole);
  }
}

TEST(TunRouteCheck, NoOtherRoute) {
  // Wrapping the prefix text keeps each case readable; the failure names the gateway, or the
  // interface when no gateway is shown.
  auto check = [](std::string_view p) { return noOtherRouteCheck(prefixOf(p)); };
  expectChecks({
      {"our own blackhole through 127.0.0.1", check("0.0.0.0/1"),
       routeGet("0.0.0.0", "128.0.0.0", "127.0.0.1", "lo0", "UP,GATEWAY,DONE,STATIC,BLACKHOLE"),
       ""},
      {"the same prefix through 192.168.1.1", check("0.0.0.0/1"),
       routeGet("0.0.0.0", "128.0.0.0", "192.168.1.1", "en0", "UP,GATEWAY,DONE,STATIC"),
       "0.0.0.0/1 is already routed via 192.168.1.1"},
      {"a blackhole through a gateway that is not loopback", check("128.0.0.0/1"),
       routeGet("128.0.0.0", "128.0.0.0", "192.168.1.1", "en0", "UP,GATEWAY,BLACKHOLE"),
       "128.0.0.0/1 is already routed via 192.168.1.1"},
      {"loopback gateway without the blackhole flag", check("128.0.0.0/1"),
       routeGet("128.0.0.0", "128.0.0.0", "127.0.0.1", "lo0", "UP,GATEWAY,STATIC"),
       "128.0.0.0/1 is already routed via 127.0.0.1"},
      {"another VPN's route without a gateway names its interface", check("0.0.0.0/1"),
       routeGet("0.0.0.0", "128.0.0.0", "", "utun2", "UP,DONE,STATIC"),
       "0.0.0.0/1 is already routed via utun2"},
      {"a shorter prefix", check("0.0.0.0/1"),
       routeGet("default", "default", "192.168.1.1", "en0", "UP,GATEWAY,DONE,STATIC"), ""},
      {"a longer prefix", check("10.0.0.0/8"),
       routeGet("10.1.0.0", "255.255.0.0", "10.0.0.1", "en0", "UP,GATEWAY"), ""},
      {"host bits of the checked prefix are cleared", check("10.9.9.9/8"),
       routeGet("10.0.0.0", "255.0.0.0", "10.0.0.1", "en0", "UP,GATEWAY"),
       "10.0.0.0/8 is already routed via 10.0.0.1"},
      {"IPv6, zone dropped", check("8000::/1"),
       routeGet("8000::", "8000::", "fe80::1%en0", "en0", "UP,GATEWAY,DONE,STATIC"),
       "8000::/1 is already routed via fe80::1"},
      {"IPv6 blackhole through ::1", check("::/1"),
       routeGet("::", "8000::", "::1", "lo0", "UP,GATEWAY,DONE,STATIC,BLACKHOLE"), ""},
      {"IPv6 default passes ::/1", check("::/1"),
       routeGet("default", "default", "fe80::1%en0", "en0", "UP,GATEWAY"), ""},
      {"unreadable output", check("0.0.0.0/1"), "route: bad address: 0.0.0.0/1\n", ""},
  });
}

}  // namespace
}  // namespace orvo::proxy::tun::routecheck_testing

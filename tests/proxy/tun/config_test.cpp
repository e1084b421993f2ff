/*
 * Tests how setDefaults fills in and validates a tunnel Config for a given OS name, and the two
 * helpers that build on its result: reflAddrs, which picks addresses from the tunnel prefix, and
 * Config::stackConfig, which copies the finished configuration into the stack's settings with or
 * without IPv6. Each validation failure is expected as a separate cause inside one wrapped error,
 * in check order. The expected whole message is the fixed prefix followed by those causes joined
 * by newlines. Worked cases show where the derived DNS address, placeholder ranges and reflection
 * addresses land for small and edge-case prefixes.
 */
#include "proxy/tun/config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "proxy/tun/runner.hpp"
#include "support/fake_runner.hpp"

namespace orvo::proxy::tun {
namespace {

using namespace std::chrono_literals;

// Test helpers that take value() directly; they are used only on literals that parse.
base::Prefix pfx(std::string_view text) { return base::parsePrefix(text).value(); }
base::Addr ip(std::string_view text) { return base::parseAddr(text).value(); }

std::vector<base::Addr> ips(std::initializer_list<std::string_view> texts) {
  std::vector<base::Addr> out;
  for (auto t : texts) out.push_back(ip(t));
  return out;
}

// The messages of the individual failures, as the wrapped causes carry them.
std::vector<std::string> causeMessages(const base::Error& err) {
  std::vector<std::string> out;
  if (err.causes().size() != 1) return out;
  for (const auto& c : err.causes()[0].causes()) out.push_back(c.message());
  return out;
}

// With "darwin", every unset field is filled in and each derived address follows from the default
// tunnel prefixes.
TEST(TunConfig, DefaultsOfAnEmptyConfig) {
  Config c;
  ASSERT_TRUE(setDefaults(c, "darwin"));
  EXPECT_EQ(c.Name, "utun");
  EXPECT_EQ(c.MTU, 1500);
  EXPECT_EQ(c.Addr4, pfx("198.18.0.1/15"));
  EXPECT_EQ(c.Addr6, pfx("fdfe:dcba:9876::1/64"));
  ASSERT_TRUE(c.Routes);
  EXPECT_EQ(*c.Routes, (std::vector<base::Prefix>{pfx("0.0.0.0/1"), pfx("128.0.0.0/1"), pfx("::/1"),
                                                  pfx("8000::/1")}));
  EXPECT_TRUE(c.Exclude.empty());
  EXPECT_EQ(c.DNSAddr4, ip("198.18.0.2"));
  EXPECT_EQ(c.DNSAddr6, ip("fdfe:dcba:9876::2"));
  EXPECT_EQ(c.FakeIPv4, pfx("198.18.0.0/15"));
  EXPECT_EQ(c.FakeIPv6, pfx("fdfe:dcba:9876::/48"));
  EXPECT_EQ(c.UDPTimeout, 60s);
  EXPECT_EQ(c.TCPIdleTimeout, 7440s);
  EXPECT_FALSE(c.Logf);
  // The command runner of the capture's own policy, with its 30 s limit.
  auto* exec = dynamic_cast<base::ExecRunner*>(c.Runner.get());
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->policy().timeout, kCommandTimeout);

  // Filling in a default route list gives each configuration its own copy.
  c.Routes->push_back(pfx("10.0.0.0/8"));
  Config other;
  ASSERT_TRUE(setDefaults(other, "darwin"));
  EXPECT_EQ(other.Routes->size(), 4u);

  // Set values are kept.
  auto runner = std::make_shared<testing::FakeRunner>(runPolicy());
  Config set;
  set.Name = "utun7";
  set.MTU = 9000;
  set.UDPTimeout = 5s;
  set.TCPIdleTimeout = 10s;
  set.Runner = runner;
  ASSERT_TRUE(setDefaults(set, "darwin"));
  EXPECT_EQ(set.Name, "utun7");
  EXPECT_EQ(set.MTU, 9000);
  EXPECT_EQ(set.UDPTimeout, 5s);
  EXPECT_EQ(set.TCPIdleTimeout, 10s);
  EXPECT_EQ(set.Runner, runner);
}

// setDefaults over a configuration that a case changes first: the error text it gives ("" for
// none) and what the completed configuration holds.
TEST(TunConfig, DefaultsAndValidation) {
  // set changes a fresh Config before setDefaults runs with goos. An empty err means success is
  // expected. check runs after both successes and failures.
  struct Case {
    const char* name;
    std::string_view goos;
    std::function<void(Config&)> set;
    std::string err;
    std::function<void(const Config&)> check = nullptr;
  };
  // Every expected error message begins with this prefix.
  const std::string bad = "tun: invalid config: ";
  const std::vector<Case> cases = {
      {"linux defaults", "linux", [](Config&) {}, "",
       [](const Config& c) {
         // On linux the default name differs, while the IPv4 prefix stays the same as on darwin.
         EXPECT_EQ(c.Name, "velproxy0");
         EXPECT_EQ(c.Addr4, pfx("198.18.0.1/15"));
       }},
      {"windows name", "windows", [](Config&) {}, "",
       [](const Config& c) { EXPECT_EQ(c.Name, "Orvo Proxy Manager"); }},
      {"windows name too long", "windows", [](Config& c) { c.Name = std::string(121, 'x'); },
       bad + "Name \"" + std::string(121, 'x') + "\" is too long"},
      {"windows name of 120 bytes", "windows", [](Config& c) { c.Name = std::string(120, 'x'); },
       ""},
      {"own IPv6 range", "darwin", [](Config& c) { c.Addr6 = pfx("fd00::1/64"); }, "",
       [](const Config& c) {
         // A custom Addr6 moves the derived values with it: the placeholder range becomes its /64
         // network (fd00::/64), and DNS becomes the next address (fd00::2).
         EXPECT_EQ(c.FakeIPv6, pfx("fd00::/64"));
         EXPECT_EQ(c.DNSAddr6, ip("fd00::2"));
       }},
      {"IPv6 inside the default range", "darwin",
       [](Config& c) { c.Addr6 = pfx("fdfe:dcba:9876:5::1/64"); }, "",
       [](const Config& c) { EXPECT_EQ(c.FakeIPv6, pfx("fdfe:dcba:9876::/48")); }},
      {"/30 first host", "darwin", [](Config& c) { c.Addr4 = pfx("10.0.0.1/30"); }, "",
       [](const Config& c) {
         EXPECT_EQ(c.DNSAddr4, ip("10.0.0.2"));
         EXPECT_EQ(c.FakeIPv4, pfx("10.0.0.0/30"));
         EXPECT_EQ(reflAddrs(c.Addr4, c.DNSAddr4), ips({"10.0.0.2"}));
       }},
      {"/30 second host", "darwin", [](Config& c) { c.Addr4 = pfx("10.0.0.2/30"); },
       bad + "DNSAddr4 10.0.0.3 must be another address in 10.0.0.0/30\n"
             "Addr4 10.0.0.2/30 leaves no address for the TCP NAT"},
      {"network address", "darwin", [](Config& c) { c.Addr4 = pfx("10.0.0.0/24"); },
       bad + "Addr4 10.0.0.0/24 is the subnet's network or broadcast address"},
      {"broadcast address", "darwin", [](Config& c) { c.Addr4 = pfx("10.0.0.255/24"); },
       bad + "Addr4 10.0.0.255/24 is the subnet's network or broadcast address\n"
             "DNSAddr4 10.0.1.0 must be another address in 10.0.0.0/24\n"
             "Addr4 10.0.0.255/24 leaves no address for the TCP NAT"},
      {"/31", "darwin", [](Config& c) { c.Addr4 = pfx("10.0.0.1/31"); },
       bad + "Addr4 10.0.0.1/31: prefix length must be 1–30\n"
             "DNSAddr4 10.0.0.2 must be another address in 10.0.0.0/31\n"
             "Addr4 10.0.0.1/31 leaves no address for the TCP NAT"},
      {"/32", "darwin", [](Config& c) { c.Addr4 = pfx("10.0.0.1/32"); },
       bad + "Addr4 10.0.0.1/32: prefix length must be 1–30\n"
             "DNSAddr4 10.0.0.2 must be another address in 10.0.0.1/32\n"
             "Addr4 10.0.0.1/32 leaves no address for the TCP NAT"},
      {"DNS at the network address", "darwin", [](Config& c) { c.DNSAddr4 = ip("198.18.0.0"); }, "",
       [](const Config& c) {
         EXPECT_EQ(reflAddrs(c.Addr4, c.DNSAddr4).front(), ip("198.18.0.2"));
       }},
      {"DNS at the broadcast address", "darwin",
       [](Config& c) { c.DNSAddr4 = ip("198.19.255.255"); },
       bad + "DNSAddr4 198.19.255.255 must be another address in 198.18.0.0/15"},
      {"DNS at the tunnel address", "darwin",
       [](Config& c) { c.DNSAddr6 = ip("fdfe:dcba:9876::1"); },
       bad + "DNSAddr6 fdfe:dcba:9876::1 must be another address in fdfe:dcba:9876::/64"},
      {"MTU 1279", "darwin", [](Config& c) { c.MTU = 1279; }, bad + "MTU 1279: must be 1280–65535"},
      {"MTU 65536", "darwin", [](Config& c) { c.MTU = 65536; },
       bad + "MTU 65536: must be 1280–65535"},
      {"MTU -1", "darwin", [](Config& c) { c.MTU = -1; }, bad + "MTU -1: must be 1280–65535"},
      {"MTU 65535", "darwin", [](Config& c) { c.MTU = 65535; }, ""},
      {"utun12", "darwin", [](Config& c) { c.Name = "utun12"; }, ""},
      {"tun0 on macOS", "darwin", [](Config& c) { c.Name = "tun0"; },
       bad + "Name \"tun0\": macOS only allows utun or utunN"},
      {"utun with a letter", "darwin", [](Config& c) { c.Name = "utun1a"; },
       bad + "Name \"utun1a\": macOS only allows utun or utunN"},
      {"tun0 elsewhere", "linux", [](Config& c) { c.Name = "tun0"; }, ""},
      {"15 characters with every sign", "linux", [](Config& c) { c.Name = "Ab9_.%-xxxxxxxx"; }, ""},
      {"16 characters", "linux", [](Config& c) { c.Name = "abcdefghijklmnop"; },
       bad + "Name \"abcdefghijklmnop\": at most 15 letters, digits, '.', '-', '_' or '%'"},
      {"a blank", "freebsd", [](Config& c) { c.Name = "tun 0"; },
       bad + "Name \"tun 0\": at most 15 letters, digits, '.', '-', '_' or '%'"},
      {"route not masked", "darwin", [](Config& c) { c.Routes = {pfx("10.1.2.3/8")}; },
       bad + "route 10.1.2.3/8 is not a masked prefix"},
      {"exclusion not masked", "darwin", [](Config& c) { c.Exclude = {pfx("10.1.2.3/8")}; }, ""},
      {"routes given empty", "darwin", [](Config& c) { c.Routes.emplace(); }, "",
       [](const Config& c) {
         // An explicitly given empty route list stays empty instead of being replaced by the
         // defaults.
         ASSERT_TRUE(c.Routes);
         EXPECT_TRUE(c.Routes->empty());
       }},
      {"IPv6 address as Addr4", "darwin", [](Config& c) { c.Addr4 = pfx("fd00::1/64"); },
       bad + "Addr4 fd00::1/64 is not IPv4\n"
             "FakeIPv4 fd00::/64 / FakeIPv6 fdfe:dcba:9876::/48 have the wrong family"},
      {"IPv4-mapped Addr6", "darwin", [](Config& c) { c.Addr6 = pfx("::ffff:10.0.0.1/120"); },
       bad + "Addr6 ::ffff:10.0.0.1/120 is not a plain IPv6 address"},
      {"Addr6 /127", "darwin", [](Config& c) { c.Addr6 = pfx("fd00::1/127"); },
       bad + "Addr6 fd00::1/127: prefix length must be 1–126\n"
             "DNSAddr6 fd00::2 must be another address in fd00::/127"},
      {"IPv4 placeholder range for IPv6", "darwin",
       [](Config& c) { c.FakeIPv6 = pfx("10.0.0.0/8"); },
       bad + "FakeIPv4 198.18.0.0/15 / FakeIPv6 10.0.0.0/8 have the wrong family"},
      // Every check runs after earlier failures and reports in check order; unset prefixes
      // print as the prefix type prints them.
      {"many at once", "darwin",
       [](Config& c) {
         c.Name = "en0";
         c.MTU = 100;
         c.Routes = {pfx("10.0.0.0/8"), base::Prefix(), pfx("1.2.3.4/24")};
         c.Exclude = {base::Prefix(), pfx("10.1.2.3/8"), base::Prefix()};
         c.FakeIPv4 = pfx("fd00::/64");
       },
       bad + "Name \"en0\": macOS only allows utun or utunN\n"
             "MTU 100: must be 1280–65535\n"
             "route invalid Prefix is not a masked prefix\n"
             "route 1.2.3.4/24 is not a masked prefix\n"
             "exclusion invalid Prefix is not a valid prefix\n"
             "exclusion invalid Prefix is not a valid prefix\n"
             "FakeIPv4 fd00::/64 / FakeIPv6 fdfe:dcba:9876::/48 have the wrong family"},
  };
  // SCOPED_TRACE labels any failure with the case name, and each case starts from a fresh Config.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    tc.set(c);
    auto st = setDefaults(c, tc.goos);
    if (tc.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // A fatal assertion here returns from the test, which skips all remaining cases.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), tc.err);
      // Each failure is a cause of its own.
      std::string lines;
      // Joining the causes with newlines must rebuild the message exactly, so the whole message is
      // the prefix followed by one line per cause.
      for (const auto& m : causeMessages(st.error())) lines += (lines.empty() ? "" : "\n") + m;
      EXPECT_EQ(bad + lines, tc.err);
    }
    if (tc.check) tc.check(c);
  }
}

// With the defaults, reflAddrs returns eight addresses that follow the tunnel address .1 and skip
// the DNS address .2, giving .3 to .10.
TEST(TunConfig, ReflectionAddresses) {
  // The defaults: eight addresses after the tunnel and DNS addresses.
  EXPECT_EQ(reflAddrs(pfx("198.18.0.1/15"), ip("198.18.0.2")),
            ips({"198.18.0.3", "198.18.0.4", "198.18.0.5", "198.18.0.6", "198.18.0.7", "198.18.0.8",
                 "198.18.0.9", "198.18.0.10"}));
  EXPECT_EQ(
      reflAddrs(pfx("fdfe:dcba:9876::1/64"), ip("fdfe:dcba:9876::2")),
      ips({"fdfe:dcba:9876::3", "fdfe:dcba:9876::4", "fdfe:dcba:9876::5", "fdfe:dcba:9876::6",
           "fdfe:dcba:9876::7", "fdfe:dcba:9876::8", "fdfe:dcba:9876::9", "fdfe:dcba:9876::a"}));
  // Never below the tunnel address; the DNS address skipped wherever it lies.
  EXPECT_EQ(reflAddrs(pfx("10.0.0.5/29"), ip("10.0.0.1")), ips({"10.0.0.6"}));
  // After .4 come .5 and .6, but .6 is the DNS address and is skipped, which leaves .5.
  EXPECT_EQ(reflAddrs(pfx("10.0.0.4/29"), ip("10.0.0.6")), ips({"10.0.0.5"}));
  // Nothing after the tunnel address: the DNS address alone, unless it is the broadcast
  // address or outside the prefix.
  EXPECT_EQ(reflAddrs(pfx("10.0.0.6/29"), ip("10.0.0.1")), ips({"10.0.0.1"}));
  // A DNS address that is the broadcast address, lies outside the prefix, or is unset yields an
  // empty list.
  EXPECT_EQ(reflAddrs(pfx("10.0.0.6/29"), ip("10.0.0.7")), ips({}));
  EXPECT_EQ(reflAddrs(pfx("10.0.0.6/29"), ip("10.0.1.1")), ips({}));
  EXPECT_EQ(reflAddrs(pfx("10.0.0.6/29"), base::Addr()), ips({}));
  // An IPv6 prefix has no broadcast address; the end of the address space ends the walk.
  EXPECT_EQ(reflAddrs(pfx("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/126"), base::Addr()),
            ips({"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));
  // An unset prefix yields no addresses.
  EXPECT_EQ(reflAddrs(base::Prefix(), base::Addr()), ips({}));
}

// DNSHijack, BlockIPv6 and Logf are set before defaulting to check that stackConfig carries them
// into the stack settings.
TEST(TunConfig, StackSettings) {
  Config c;
  c.DNSHijack = true;
  c.BlockIPv6 = true;
  std::vector<std::string> lines;
  c.Logf = [&](std::string_view line) { lines.emplace_back(line); };
  ASSERT_TRUE(setDefaults(c, "darwin"));

  // With IPv6 on, every field is copied from the finished Config, and refl4 equals what reflAddrs
  // gives for the tunnel and DNS addresses.
  stackConfig both = c.stackConfig(true);
  EXPECT_EQ(both.mtu, 1500);
  EXPECT_EQ(both.addr4, c.Addr4);
  EXPECT_EQ(both.dns4, c.DNSAddr4);
  EXPECT_EQ(both.fake4, c.FakeIPv4);
  EXPECT_EQ(both.refl4, reflAddrs(c.Addr4, c.DNSAddr4));
  EXPECT_EQ(both.addr6, c.Addr6);
  EXPECT_EQ(both.dns6, c.DNSAddr6);
  EXPECT_EQ(both.fake6, c.FakeIPv6);
  EXPECT_EQ(both.refl6.size(), 8u);
  EXPECT_TRUE(both.hijackDNS);
  EXPECT_TRUE(both.blockIPv6);
  EXPECT_EQ(both.udpTimeout, 60s);
  EXPECT_EQ(both.tcpIdle, 7440s);
  // The stack applies its own port range and sweep interval.
  EXPECT_EQ(both.portLo, 0);
  EXPECT_EQ(both.portHi, 0);
  EXPECT_EQ(both.sweepEvery, base::Duration::zero());
  ASSERT_TRUE(both.logf);
  // The stack's logf forwards to the Config's Logf.
  both.logf("hello");
  EXPECT_EQ(lines, std::vector<std::string>{"hello"});

  // With IPv6 off, the IPv4 half is unchanged, while every IPv6 prefix and address is left invalid
  // and refl6 is empty.
  stackConfig v4 = c.stackConfig(false);
  EXPECT_EQ(v4.addr4, c.Addr4);
  EXPECT_EQ(v4.refl4, both.refl4);
  EXPECT_FALSE(v4.addr6.isValid());
  EXPECT_FALSE(v4.dns6.isValid());
  EXPECT_FALSE(v4.fake6.isValid());
  EXPECT_TRUE(v4.refl6.empty());
}

}  // namespace
}  // namespace orvo::proxy::tun

/*
 * Tests the IP address library: parsing and canonical printing of addresses, address-port pairs
 * and prefixes, their ordering and hashing, stepping, classification, 128-bit numbers, host:port
 * text, and conversion to and from Asio types, socket addresses and packet peers. Most tests are
 * tables run in a loop, with SCOPED_TRACE naming the row so a failure points at its input.
 * mustAddr and mustPrefix turn text into a value; on a parse failure they record a non-fatal
 * failure and return the invalid default, so later checks in the same test still run.
 * expectAscending takes values already in their intended order and checks every comparison and the
 * hash against the list positions.
 */
#include "base/netaddr.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace orvo::base {
namespace {

// The error message is streamed only when the expectation fails, which is when a holds no value,
// so a.error() is not read on success.
Addr mustAddr(std::string_view s) {
  auto a = parseAddr(s);
  EXPECT_TRUE(a) << s << ": " << a.error().message();
  return a ? *a : Addr();
}

// Same pattern as mustAddr: a bad prefix yields an invalid Prefix after a non-fatal failure.
Prefix mustPrefix(std::string_view s) {
  auto p = parsePrefix(s);
  EXPECT_TRUE(p) << s << ": " << p.error().message();
  return p ? *p : Prefix();
}

// Checks compare(), <, == and hashing over values listed in strictly ascending order.
template <class T>
void expectAscending(const std::vector<T>& sorted) {
  // Every ordered pair is checked, each value against itself included; for three values, pair
  // (0,2) must compare as -1, (2,0) as 1 and (1,1) as 0.
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      SCOPED_TRACE(sorted[i].toString() + " vs " + sorted[j].toString());
      EXPECT_EQ(sorted[i].compare(sorted[j]), i < j ? -1 : i > j ? 1 : 0);
      EXPECT_EQ(sorted[i] < sorted[j], i < j);
      EXPECT_EQ(sorted[i] == sorted[j], i == j);
    }
  }
  // Because == has already told all values apart, the set must keep every one of them; this also
  // requires std::hash<T> to be usable for the type.
  std::unordered_set<T> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
}

// Each row gives the input, its canonical text, the bit length, whether it is an IPv4-mapped IPv6
// address, and its zone.
TEST(Addr, ParseValid) {
  struct Case {
    std::string_view in;
    std::string_view str;  // the canonical text
    int bits;
    bool is4In6;
    std::string_view zone;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", 32, false, ""},
      {"192.168.140.255", "192.168.140.255", 32, false, ""},
      {"::", "::", 128, false, ""},
      {"::1", "::1", 128, false, ""},
      {"fd7a:115c:a1e0:ab12:4843:cd96:626b:430b", "fd7a:115c:a1e0:ab12:4843:cd96:626b:430b", 128,
       false, ""},
      {"fd7a:115c::626b:430b", "fd7a:115c::626b:430b", 128, false, ""},
      {"fd7a:115c:a1e0:ab12:4843:cd96::", "fd7a:115c:a1e0:ab12:4843:cd96::", 128, false, ""},
      // A single zero field is never compressed.
      {"fd7a:115c:a1e0:ab12:4843:cd96:626b::", "fd7a:115c:a1e0:ab12:4843:cd96:626b:0", 128, false,
       ""},
      {"fd7a:115c:a1e0::4843:cd96:626b:430b", "fd7a:115c:a1e0:0:4843:cd96:626b:430b", 128, false,
       ""},
      // The longest zero run is compressed; on a tie the first one.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128, false, ""},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128, false, ""},
      {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0", 128, false, ""},
      {"1:0:0:0:0:0:0:0", "1::", 128, false, ""},
      {"FD9E:1A04:F01D::1", "fd9e:1a04:f01d::1", 128, false, ""},
      {"0001:0db8:0000:0000:0000:0000:0000:0001", "1:db8::1", 128, false, ""},
      // IPv4-mapped addresses keep their dotted form, in whatever form they were written.
      {"::ffff:192.168.140.255", "::ffff:192.168.140.255", 128, true, ""},
      {"::ffff:c000:0280", "::ffff:192.0.2.128", 128, true, ""},
      {"0:0:0:0:0:ffff:1.2.3.4", "::ffff:1.2.3.4", 128, true, ""},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0", 128, true, ""},
      {"::ffff:192.168.140.255%eth1", "::ffff:192.168.140.255%eth1", 128, true, "eth1"},
      // Other embedded IPv4 forms print in hexadecimal.
      {"1:2::ffff:192.168.140.255%eth1", "1:2::ffff:c0a8:8cff%eth1", 128, false, "eth1"},
      {"::1.2.3.4", "::102:304", 128, false, ""},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128, false, ""},
      {"fe80::1%eth0", "fe80::1%eth0", 128, false, "eth0"},
      {"fd7a:115c:a1e0:ab12:4843:cd96:626b:430b%eth0",
       "fd7a:115c:a1e0:ab12:4843:cd96:626b:430b%eth0", 128, false, "eth0"},
      // A zone is any non-empty text after the first "%".
      {"::%0", "::%0", 128, false, "0"},
      {"fe80::1%a%b", "fe80::1%a%b", 128, false, "a%b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = parseAddr(c.in);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->toString(), c.str);
    EXPECT_EQ(a->bitLen(), c.bits);
    // is4 and is6 are derived from the expected bit length: 32 means IPv4 and 128 means IPv6.
    EXPECT_EQ(a->is4(), c.bits == 32);
    EXPECT_EQ(a->is6(), c.bits == 128);
    EXPECT_EQ(a->is4In6(), c.is4In6);
    EXPECT_EQ(a->zone(), c.zone);
    // The canonical text parses back to the same value.
    auto again = parseAddr(a->toString());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);
  }
}

// Each message quotes the whole input; where the parser stopped partway, "(at ...)" quotes the
// text left from that point.
TEST(Addr, ParseErrors) {
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  const Case cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"bad", R"(ParseAddr("bad"): unable to parse IP)"},
      {"1234", R"(ParseAddr("1234"): unable to parse IP)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"1.2.3.04", R"(ParseAddr("1.2.3.04"): IPv4 field has octet with leading zero)"},
      {"010.000.015.001",
       R"(ParseAddr("010.000.015.001"): IPv4 field has octet with leading zero)"},
      {"0300.0250.0214.0377",
       R"(ParseAddr("0300.0250.0214.0377"): IPv4 field has octet with leading zero)"},
      {"192.168.300.1", R"(ParseAddr("192.168.300.1"): IPv4 field has value >255)"},
      {"127.1", R"(ParseAddr("127.1"): IPv4 address too short)"},
      {"192.168.12345", R"(ParseAddr("192.168.12345"): IPv4 field has value >255)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit (at ".1.2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"0xc0.0xa8.0x8c.0xff",
       R"(ParseAddr("0xc0.0xa8.0x8c.0xff"): unexpected character (at "xc0.0xa8.0x8c.0xff"))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"1.2.3.4:80", R"(ParseAddr("1.2.3.4:80"): unexpected character (at ":80"))"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4::5:6:7:8",
       R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6:7:8::",
       R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      // Five digits are refused even when the value would fit in 16 bits.
      {"fe801::1",
       R"(ParseAddr("fe801::1"): each colon-separated field must have at most 4 hex digits (at "fe801::1"))"},
      {"::00001",
       R"(ParseAddr("::00001"): each colon-separated field must have at most 4 hex digits (at "00001"))"},
      {"fe80:tail:scal:e::",
       R"(ParseAddr("fe80:tail:scal:e::"): each colon-separated field must have at least one digit (at "tail:scal:e::"))"},
      {":1",
       R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"fe80:1?:1", R"(ParseAddr("fe80:1?:1"): unexpected character, want colon (at "?:1"))"},
      {"fe80:", R"(ParseAddr("fe80:"): colon must be followed by more characters (at ":"))"},
      {"fe80::1::1", R"(ParseAddr("fe80::1::1"): multiple :: in address (at ":1"))"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:192.168.140.255",
       R"(ParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:192.168.140.255"): embedded IPv4 address must replace the final 2 fields of the address (at "192.168.140.255"))"},
      {"ffff::ffff:ffff:ffff:ffff:ffff:ffff:192.168.140.255",
       R"(ParseAddr("ffff::ffff:ffff:ffff:ffff:ffff:ffff:192.168.140.255"): too many hex fields to fit an embedded IPv4 at the end of the address (at "192.168.140.255"))"},
      // Errors in an embedded IPv4 part name the whole input.
      {"::ffff:1.2.03.4",
       R"(ParseAddr("::ffff:1.2.03.4"): IPv4 field has octet with leading zero)"},
      {"::ffff:192.168.140.bad",
       R"(ParseAddr("::ffff:192.168.140.bad"): unexpected character (at "bad"))"},
      {"::ffff:1.2.3%eth0", R"(ParseAddr("::ffff:1.2.3%eth0"): IPv4 address too short)"},
      {"[::1]",
       R"(ParseAddr("[::1]"): each colon-separated field must have at least one digit (at "[::1]"))"},
      // Unprintable input is quoted with escapes.
      {"1.2.3.\n", "ParseAddr(\"1.2.3.\\n\"): unexpected character (at \"\\n\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = parseAddr(c.in);
    // The parsed address is printed only when the parse unexpectedly succeeds, since that is when
    // ASSERT_FALSE fails.
    ASSERT_FALSE(a) << a->toString();
    EXPECT_EQ(a.error().message(), c.err);
  }
}

TEST(Addr, BytesZoneAndUnmap) {
  // The IPv4 address and its IPv4-mapped IPv6 form are different values, even though they share
  // the same four bytes.
  Addr v4 = Addr::from4({192, 0, 2, 1});
  Addr mapped = mustAddr("::ffff:192.0.2.1%eth0");
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.unmap(), v4);  // the zone goes with the IPv6 form
  EXPECT_EQ(v4.unmap(), v4);
  EXPECT_EQ(mustAddr("fe80::1%eth0").unmap(), mustAddr("fe80::1%eth0"));
  // as4 of the mapped form yields the same four bytes as the plain IPv4 address.
  EXPECT_EQ(mapped.as4(), v4.as4());
  // as16 of an IPv4 address gives the 16 bytes of its mapped form.
  EXPECT_EQ(v4.as16(), mustAddr("::ffff:192.0.2.1").as16());
  EXPECT_EQ(v4.asSlice(), (std::vector<uint8_t>{192, 0, 2, 1}));
  // The slice length follows the family: 4 bytes for IPv4, 16 for IPv6, and none for the invalid
  // address.
  EXPECT_EQ(mapped.asSlice().size(), 16u);
  EXPECT_TRUE(Addr().asSlice().empty());

  const uint8_t four[] = {10, 1, 2, 3};
  const uint8_t sixteen[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(Addr::fromBytes(four).toString(), "10.1.2.3");
  EXPECT_EQ(Addr::fromBytes(sixteen).toString(), "2001:db8::1");
  // fromBytes accepts 4 or 16 bytes; a length of 5 gives the invalid address.
  EXPECT_FALSE(Addr::fromBytes(five).isValid());

  EXPECT_EQ(mustAddr("fe80::1").withZone("eth0").toString(), "fe80::1%eth0");
  // An empty zone removes the zone that was there.
  EXPECT_EQ(mustAddr("fe80::1%eth0").withZone("").toString(), "fe80::1");
  EXPECT_EQ(v4.withZone("eth0"), v4);  // IPv4 carries no zone
  // Adding a zone to the invalid address does not make it valid.
  EXPECT_FALSE(Addr().withZone("eth0").isValid());

  EXPECT_FALSE(Addr().isValid());
  EXPECT_EQ(Addr().toString(), "invalid IP");
  EXPECT_EQ(Addr().bitLen(), 0);
  // The fmt formatter prints the same text as toString, the invalid address included.
  EXPECT_EQ(fmt::format("{} {}", v4, Addr()), "192.0.2.1 invalid IP");
  EXPECT_EQ(Addr::ipv4Unspecified().toString(), "0.0.0.0");
  EXPECT_EQ(Addr::ipv6Unspecified().toString(), "::");
}

TEST(Addr, OrderAndHash) {
  // In ascending order: the invalid address, IPv4, then IPv6 by value and then zone.
  const std::vector<Addr> sorted = {
      Addr(),
      mustAddr("0.0.0.0"),
      mustAddr("1.2.3.4"),
      mustAddr("255.255.255.255"),
      mustAddr("::"),
      mustAddr("::1"),
      mustAddr("::ffff:0.0.0.1"),
      mustAddr("fe80::1"),
      mustAddr("fe80::1%eth0"),
      mustAddr("fe80::1%eth1"),
      mustAddr("fe80::2"),
  };
  expectAscending(sorted);
  std::unordered_set<Addr> set(sorted.begin(), sorted.end());
  // Parsing lowercases hex digits, so uppercase text finds the stored address; the zone still has
  // to match, which is why eth2 is not found.
  EXPECT_TRUE(set.count(mustAddr("FE80::1%eth0")));
  EXPECT_FALSE(set.count(mustAddr("fe80::1%eth2")));
}

// Each row lists the input, its successor and its predecessor; "" means the step ran off the end
// of the family's range and gave the invalid address.
TEST(Addr, NextPrev) {
  struct Case {
    std::string_view in;
    std::string_view next;  // "" for the invalid address
    std::string_view prev;
  };
  const Case cases[] = {
      {"10.0.0.255", "10.0.1.0", "10.0.0.254"},
      {"0.0.0.0", "0.0.0.1", ""},
      {"255.255.255.255", "", "255.255.255.254"},
      {"::", "::1", ""},
      {"::ffff:ffff:ffff", "::1:0:0:0", "::ffff:255.255.255.254"},
      {"::ffff:ffff:ffff:ffff", "0:0:0:1::", "::ffff:ffff:ffff:fffe"},
      {"0:0:0:1::", "::1:0:0:0:1", "::ffff:ffff:ffff:ffff"},  // a tie: the first run
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"fe80::1%eth0", "fe80::2%eth0", "fe80::%eth0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Addr a = mustAddr(c.in);
    Addr n = a.next();
    Addr p = a.prev();
    // An invalid result is turned into "" so that it can be compared with the table.
    EXPECT_EQ(n.isValid() ? n.toString() : "", c.next);
    EXPECT_EQ(p.isValid() ? p.toString() : "", c.prev);
  }
  EXPECT_FALSE(Addr().next().isValid());
  EXPECT_FALSE(Addr().prev().isValid());
}

TEST(Addr, Classification) {
  constexpr unsigned loopback = 1, priv = 2, multicast = 4, llUnicast = 8, llMulticast = 16,
                     ifMulticast = 32, global = 64, unspecified = 128;
  struct Case {
    std::string_view in;
    unsigned flags;
  };
  const Case cases[] = {
      {"0.0.0.0", unspecified},
      {"::", unspecified},
      // With a zone it is not the unspecified address, and so counts as global unicast.
      {"::%eth0", global},
      {"::ffff:0.0.0.0", 0},
      {"255.255.255.255", 0},
      {"127.0.0.1", loopback},
      {"127.255.1.2", loopback},
      {"::1", loopback},
      {"::ffff:127.0.0.1", loopback},
      {"10.1.2.3", priv | global},
      {"172.16.0.1", priv | global},
      {"172.31.255.255", priv | global},
      {"172.32.0.1", global},
      {"192.168.1.1", priv | global},
      {"::ffff:192.168.1.20", priv | global},
      {"fc00::1", priv | global},
      {"fdfe:dcba:9876::1", priv | global},
      {"fe00::1", global},
      {"8.8.8.8", global},
      {"2001:db8::1", global},
      {"169.254.1.1", llUnicast},
      {"::ffff:169.254.1.1", llUnicast},
      {"fe80::1%eth0", llUnicast},
      {"febf::1", llUnicast},
      {"fec0::1", global},
      {"224.0.0.251", multicast | llMulticast},
      {"224.0.1.1", multicast},
      {"239.255.255.250", multicast},
      {"::ffff:224.0.0.1", multicast | llMulticast},
      {"ff02::1", multicast | llMulticast},
      {"ff12::1", multicast | llMulticast},
      {"ff01::1", multicast | ifMulticast},
      {"ff31::1", multicast | ifMulticast},
      {"ff05::2", multicast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Addr a = mustAddr(c.in);
    unsigned got = (a.isLoopback() ? loopback : 0) | (a.isPrivate() ? priv : 0) |
                   (a.isMulticast() ? multicast : 0) | (a.isLinkLocalUnicast() ? llUnicast : 0) |
                   (a.isLinkLocalMulticast() ? llMulticast : 0) |
                   (a.isInterfaceLocalMulticast() ? ifMulticast : 0) |
                   (a.isGlobalUnicast() ? global : 0) | (a.isUnspecified() ? unspecified : 0);
    EXPECT_EQ(got, c.flags);
  }
  // The default, invalid address satisfies none of the predicates.
  Addr zero;
  EXPECT_FALSE(zero.isLoopback() || zero.isPrivate() || zero.isMulticast() ||
               zero.isLinkLocalUnicast() || zero.isLinkLocalMulticast() ||
               zero.isInterfaceLocalMulticast() || zero.isGlobalUnicast() || zero.isUnspecified());
}

// ok selects whether str is the canonical text or the error message; a port may have leading
// zeros, as 0080 prints as 80, but no sign.
TEST(AddrPort, Parse) {
  struct Case {
    std::string_view in;
    std::string_view str;  // the canonical text, or the error
    bool ok;
  };
  // Brackets are required around IPv6 addresses and refused around IPv4 ones; an error in the
  // address part quotes just that part, not the whole input.
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", true},
      {"1.2.3.4:0080", "1.2.3.4:80", true},
      {"0.0.0.0:0", "0.0.0.0:0", true},
      {"1.2.3.4:65535", "1.2.3.4:65535", true},
      {"[::1]:80", "[::1]:80", true},
      {"[fe80::1%eth0]:80", "[fe80::1%eth0]:80", true},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80", true},
      {"[::ffff:c000:280%eth0]:53", "[::ffff:192.0.2.128%eth0]:53", true},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443", true},
      {"1.2.3.4", "not an ip:port", false},
      {"", "not an ip:port", false},
      {":80", "no IP", false},
      {"1.2.3.4:", "no port", false},
      {"[::1:80", "missing ]", false},
      {"[:80", "missing ]", false},
      {"1.2.3.4:65536", R"(invalid port "65536" parsing "1.2.3.4:65536")", false},
      {"1.2.3.4:-1", R"(invalid port "-1" parsing "1.2.3.4:-1")", false},
      {"1.2.3.4:+80", R"(invalid port "+80" parsing "1.2.3.4:+80")", false},
      {"1.2.3.4:http", R"(invalid port "http" parsing "1.2.3.4:http")", false},
      {"::1:80",
       R"(invalid ip:port "::1:80", IPv6 addresses must be surrounded by square brackets)", false},
      {"[1.2.3.4]:80",
       R"(invalid ip:port "[1.2.3.4]:80", square brackets can only be used with IPv6 addresses)",
       false},
      // The port is checked before the address.
      {"bad:99999", R"(invalid port "99999" parsing "bad:99999")", false},
      {"1.2.3.04:80", R"(ParseAddr("1.2.3.04"): IPv4 field has octet with leading zero)", false},
      {"[fe80::1%]:80", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ap = parseAddrPort(c.in);
    // The streamed text uses the same branch as the check below, so it prints the value or the
    // error, whichever exists.
    ASSERT_EQ(static_cast<bool>(ap), c.ok) << (ap ? ap->toString() : ap.error().message());
    EXPECT_EQ(ap ? ap->toString() : ap.error().message(), c.str);
  }
  auto ap = parseAddrPort("[fe80::1%eth0]:8080");
  ASSERT_TRUE(ap);
  // A zone inside the brackets stays on the address, and the port is read separately.
  EXPECT_EQ(ap->addr(), mustAddr("fe80::1%eth0"));
  EXPECT_EQ(ap->port(), 8080);
  // The invalid pair prints its own marker text and reports itself as not valid.
  EXPECT_EQ(AddrPort().toString(), "invalid AddrPort");
  EXPECT_FALSE(AddrPort().isValid());
  EXPECT_EQ(AddrPort(Addr::from4({127, 0, 0, 1}), 0).toString(), "127.0.0.1:0");
  EXPECT_EQ(fmt::format("{}", AddrPort(mustAddr("::1"), 53)), "[::1]:53");
}

TEST(AddrPort, OrderAndHash) {
  // Pairs sort by address first, then by port; the zoned ::1 comes after the unzoned one.
  const std::vector<AddrPort> sorted = {
      AddrPort(),
      AddrPort(mustAddr("1.2.3.4"), 0),
      AddrPort(mustAddr("1.2.3.4"), 80),
      AddrPort(mustAddr("1.2.3.5"), 1),
      AddrPort(mustAddr("::1"), 1),
      AddrPort(mustAddr("::1%lo"), 1),
  };
  expectAscending(sorted);
  std::unordered_set<AddrPort> set(sorted.begin(), sorted.end());
  // A pair parsed from text must hash and compare equal to the stored one built from parts.
  EXPECT_TRUE(set.count(*parseAddrPort("1.2.3.4:80")));
}

// An empty masked field marks an error row, and str then holds the error message.
TEST(Prefix, Parse) {
  struct Case {
    std::string_view in;
    std::string_view str;  // the prefix as parsed, or the error
    std::string_view masked;
  };
  // The length after the slash is plain decimal: no sign, no leading zero except a lone 0, and no
  // spaces; a number too large for 64 bits is reported as bad bits, not as out of range.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32"},
      {"192.168.1.255/23", "192.168.1.255/23", "192.168.0.0/23"},
      {"2001:DB8::1/32", "2001:db8::1/32", "2001:db8::/32"},
      {"::/0", "::/0", "::/0"},
      {"fe80::1/128", "fe80::1/128", "fe80::1/128"},
      {"fdfe:dcba:9876::1/64", "fdfe:dcba:9876::1/64", "fdfe:dcba:9876::/64"},
      {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"::ffff:10.1.2.3/120", "::ffff:10.1.2.3/120", "::ffff:10.1.2.0/120"},
      {"1.2.3.4", R"(netip.ParsePrefix("1.2.3.4"): no '/')", ""},
      {"1.2.3.4/33", R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)", ""},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)", ""},
      {"1.2.3.4/", R"(netip.ParsePrefix("1.2.3.4/"): bad bits after slash: "")", ""},
      {"1.2.3.4/-1", R"(netip.ParsePrefix("1.2.3.4/-1"): bad bits after slash: "-1")", ""},
      {"1.2.3.4/+8", R"(netip.ParsePrefix("1.2.3.4/+8"): bad bits after slash: "+8")", ""},
      {"1.2.3.4/08", R"(netip.ParsePrefix("1.2.3.4/08"): bad bits after slash: "08")", ""},
      {"1.2.3.4/00", R"(netip.ParsePrefix("1.2.3.4/00"): bad bits after slash: "00")", ""},
      {"1.2.3.4/8a", R"(netip.ParsePrefix("1.2.3.4/8a"): bad bits after slash: "8a")", ""},
      {"1.2.3.4/ 8", R"(netip.ParsePrefix("1.2.3.4/ 8"): bad bits after slash: " 8")", ""},
      {"1.2.3.4/1000", R"(netip.ParsePrefix("1.2.3.4/1000"): prefix length out of range)", ""},
      {"1.2.3.4/9223372036854775807",
       R"(netip.ParsePrefix("1.2.3.4/9223372036854775807"): prefix length out of range)", ""},
      {"1.2.3.4/9223372036854775808",
       R"(netip.ParsePrefix("1.2.3.4/9223372036854775808"): bad bits after slash: "9223372036854775808")",
       ""},
      {"fe80::1%eth0/64",
       R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)", ""},
      {"1.2.3.04/8",
       R"(netip.ParsePrefix("1.2.3.04/8"): ParseAddr("1.2.3.04"): IPv4 field has octet with leading zero)",
       ""},
      {"/8", R"(netip.ParsePrefix("/8"): ParseAddr(""): unable to parse IP)", ""},
      {"1.2.3.4/8/8",
       R"(netip.ParsePrefix("1.2.3.4/8/8"): ParseAddr("1.2.3.4/8"): unexpected character (at "/8"))",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = parsePrefix(c.in);
    // Parsing must succeed exactly for the rows that give a masked form.
    ASSERT_EQ(static_cast<bool>(p), !c.masked.empty()) << (p ? p->toString() : p.error().message());
    if (!p) {
      EXPECT_EQ(p.error().message(), c.str);
      continue;
    }
    EXPECT_EQ(p->toString(), c.str);
    EXPECT_EQ(p->masked().toString(), c.masked);
    EXPECT_EQ(p->masked().bits(), p->bits());
  }
}

TEST(Prefix, ValuesFromAddr) {
  Prefix invalid;
  EXPECT_FALSE(invalid.isValid());
  // An invalid Prefix reports -1 bits.
  EXPECT_EQ(invalid.bits(), -1);
  EXPECT_EQ(invalid.toString(), "invalid Prefix");
  EXPECT_FALSE(invalid.masked().isValid());
  // The constructor gives an invalid Prefix for an invalid address or for a length outside 0 to
  // the family's bit count.
  EXPECT_FALSE(Prefix(Addr(), 0).isValid());
  EXPECT_FALSE(Prefix(mustAddr("1.2.3.4"), 33).isValid());
  EXPECT_FALSE(Prefix(mustAddr("1.2.3.4"), -1).isValid());
  // The zone is dropped and the host bits kept.
  Prefix p(mustAddr("fe80::1%eth0"), 64);
  EXPECT_EQ(p.toString(), "fe80::1/64");
  EXPECT_EQ(p.addr().zone(), "");

  // Addr::prefix returns a result that may hold an error, which is why it is dereferenced below.
  auto single = mustAddr("192.0.2.7").prefix(32);
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->isSingleIP());
  EXPECT_TRUE(mustPrefix("::1/128").isSingleIP());
  EXPECT_FALSE(mustPrefix("::1/127").isSingleIP());
  EXPECT_FALSE(invalid.isSingleIP());

  // Unlike the constructor, Addr::prefix masks the host bits and drops the zone.
  EXPECT_EQ(mustAddr("10.1.2.3").prefix(8)->toString(), "10.0.0.0/8");
  EXPECT_EQ(mustAddr("2001:db8::1%eth0").prefix(32)->toString(), "2001:db8::/32");
  EXPECT_EQ(mustAddr("10.1.2.3").prefix(33).error().message(),
            "prefix length 33 too large for IPv4");
  EXPECT_EQ(mustAddr("::1").prefix(129).error().message(), "prefix length 129 too large for IPv6");
  EXPECT_EQ(mustAddr("::1").prefix(-1).error().message(), "negative Prefix bits");
  // On the invalid address, prefix succeeds but yields an invalid Prefix rather than an error.
  EXPECT_FALSE(Addr().prefix(8)->isValid());
  EXPECT_EQ(fmt::format("{}", mustPrefix("10.0.0.0/8")), "10.0.0.0/8");
}

// Each row states whether the address falls inside the prefix.
TEST(Prefix, Contains) {
  struct Case {
    std::string_view prefix;
    std::string_view addr;
    bool in;
  };
  // The host bits of the prefix are ignored, and the families must match. For /65 the first four
  // fields must match, plus the top bit of the fifth: 0x7fff has that bit clear and is inside,
  // 0x8000 has it set and is outside.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // the host bits of the prefix do not matter
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      // IPv4 networks hold no IPv4-mapped IPv6 address, and the reverse.
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.1", true},
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "1.2.3.4", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::/65", "2001:db8::7fff:ffff:ffff:ffff", true},
      {"2001:db8::/65", "2001:db8::8000:0:0:0", false},
      // An address with a zone is in no network.
      {"fe80::/10", "fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + std::string(c.addr));
    // fe80::/10 holds febf::1 because both start 1111111010, while fec0::1 starts 1111111011.
    EXPECT_EQ(mustPrefix(c.prefix).contains(mustAddr(c.addr)), c.in);
  }
  // The invalid prefix contains nothing, and no prefix contains the invalid address.
  EXPECT_FALSE(Prefix().contains(mustAddr("1.2.3.4")));
  EXPECT_FALSE(mustPrefix("0.0.0.0/0").contains(Addr()));
}

TEST(Prefix, Overlaps) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool overlap;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},          {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},          {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.1.2.3/8", "10.200.0.0/16", true},  // not masked beforehand
      {"0.0.0.0/0", "192.168.0.0/16", true},        {"1.2.3.4/32", "1.2.3.4/32", true},
      {"1.2.3.4/32", "1.2.3.5/32", false},          {"0.0.0.0/0", "::/0", false},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", false}, {"2001:db8::/32", "2001:db8:1::/48", true},
      {"2001:db8::/32", "2001:db9::/32", false},    {"::/0", "fe80::/10", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
    EXPECT_EQ(mustPrefix(c.a).overlaps(mustPrefix(c.b)), c.overlap);
  }
  // An invalid prefix overlaps nothing, not even another invalid one.
  EXPECT_FALSE(Prefix().overlaps(Prefix()));
  EXPECT_FALSE(Prefix().overlaps(mustPrefix("0.0.0.0/0")));
}

TEST(Prefix, OrderAndHash) {
  // By masked address (IPv4 first), then length, then the address as given.
  const std::vector<Prefix> sorted = {
      Prefix(),
      mustPrefix("0.0.0.0/0"),
      mustPrefix("10.0.0.0/8"),
      mustPrefix("10.1.2.3/8"),
      mustPrefix("10.0.0.0/16"),
      mustPrefix("10.1.0.0/16"),
      mustPrefix("192.168.0.0/16"),
      mustPrefix("::/0"),
      mustPrefix("2001:db8::/32"),
  };
  expectAscending(sorted);
  std::unordered_set<Prefix> set(sorted.begin(), sorted.end());
  EXPECT_TRUE(set.count(mustPrefix("10.1.2.3/8")));
}

TEST(Addr, Numbers) {
  struct Case {
    std::string text;
    u128 want;
  };
  // An IPv4 address takes the low 32 bits, while a mapped address keeps its ffff field, which
  // gives 0xffff01020304 for ::ffff:1.2.3.4.
  const Case cases[] = {
      {"0.0.1.0", 256},
      {"255.255.255.255", 0xffffffff},
      {"::ffff:1.2.3.4", u128{0xffff'0102'0304}},
      {"2001:db8::ff", u128{0x2001'0db8'0000'0000} << 64 | 0xff},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ~u128{0}},
  };
  for (const Case& c : cases) {
    const Addr a = *parseAddr(c.text);
    EXPECT_TRUE(toU128(a) == c.want) << c.text;
    EXPECT_EQ(fromU128(c.want, a.is4()), a) << c.text;
  }
  // The invalid address converts to zero.
  EXPECT_TRUE(toU128(Addr()) == 0);
  // An IPv4 address is made of the low 32 bits.
  EXPECT_EQ(fromU128(u128{1} << 64 | 0x0a000001, true), *parseAddr("10.0.0.1"));
}

// joinHostPort adds brackets when the host contains a colon, so localhost%lo0 stays bare; empty
// hosts and ports are allowed both ways.
TEST(HostPortText, SplitAndJoin) {
  struct Case {
    std::string_view host;
    std::string_view port;
    std::string_view joined;
  };
  const Case cases[] = {
      {"www.google.com", "80", "www.google.com:80"},
      {"127.0.0.1", "1234", "127.0.0.1:1234"},
      {"::1", "80", "[::1]:80"},
      {"fe80::1%lo0", "80", "[fe80::1%lo0]:80"},
      {"localhost%lo0", "80", "localhost%lo0:80"},
      {"", "0", ":0"},
      {"google.com", "https%foo", "google.com:https%foo"},
      {"127.0.0.1", "", "127.0.0.1:"},
      {"", "", ":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(joinHostPort(c.host, c.port), c.joined);
    // Splitting the joined text must give back the original host and port exactly.
    auto hp = splitHostPort(c.joined);
    ASSERT_TRUE(hp) << hp.error().message();
    EXPECT_EQ(*hp, (HostPort{std::string(c.host), std::string(c.port)}));
  }
  // Forms that split but are not what joinHostPort writes.
  EXPECT_EQ(*splitHostPort("[localhost%lo0]:80"), (HostPort{"localhost%lo0", "80"}));
  EXPECT_EQ(*splitHostPort("[127.0.0.1]:80"), (HostPort{"127.0.0.1", "80"}));
  EXPECT_EQ(*splitHostPort("[]:80"), (HostPort{"", "80"}));
}

// A port is one or more decimal digits with value at most 65535; leading zeros are allowed, as
// 065535 shows, but signs, spaces, letters and the empty string are refused, and the result is
// empty then.
TEST(HostPortText, Port) {
  const std::pair<std::string_view, std::optional<uint16_t>> cases[] = {
      {"0", 0},           {"80", 80},          {"065535", 65535},    {"65535", 65535},
      {"65536", {}},      {"99999", {}},       {"", {}},             {"+5", {}},
      {"-0", {}},         {" 80", {}},         {"80 ", {}},          {"http", {}},
      {"8o", {}},         {"0x50", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parsePort(text), want);
  }
}

// Each message starts with the quoted address, except for empty input. A bracketed host must be
// followed at once by ":" and the port; anything else counts as a missing port.
TEST(HostPortText, SplitErrors) {
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  const Case cases[] = {
      {"www.google.com", "address www.google.com: missing port in address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[fe80::1%lo0]", "address [fe80::1%lo0]: missing port in address"},
      {"localhost%lo0", "address localhost%lo0: missing port in address"},
      {"", "missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"fe80::1%lo0:80", "address fe80::1%lo0:80: too many colons in address"},
      {"[foo:bar]", "address [foo:bar]: missing port in address"},
      {"[foo:bar]baz", "address [foo:bar]baz: missing port in address"},
      {"[foo]bar:baz", "address [foo]bar:baz: missing port in address"},
      {"[foo]:[bar]:baz", "address [foo]:[bar]:baz: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[foo]:[bar]baz", "address [foo]:[bar]baz: unexpected '[' in address"},
      {"foo[bar]:baz", "address foo[bar]:baz: unexpected '[' in address"},
      {"foo]bar:baz", "address foo]bar:baz: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = splitHostPort(c.in);
    ASSERT_FALSE(hp) << hp->host << " " << hp->port;
    EXPECT_EQ(hp.error().message(), c.err);
  }
}

// The answer says whether a socket for this network and address would be IPv6.
TEST(IsV6Socket, Table) {
  struct Case {
    std::string_view network, address;
    bool want;
  };
  // A network name ending in 4 or 6 settles the answer. Otherwise the host must parse as an IPv6
  // address that is not IPv4-mapped; unparsable hosts, names and an unclosed bracket give false.
  const Case cases[] = {
      // The network decides first.
      {"tcp4", "[::1]:80", false},
      {"udp6", "127.0.0.1:53", true},
      {"ip4:icmp", "::1", false},
      {"ip6:ipv6-icmp", "192.0.2.1", true},
      // Then the host: in brackets, before the only colon, or the whole text.
      {"tcp", "[2001:db8::1]:443", true},
      {"udp", "[fe80::1%en0]:53", true},
      {"tcp", "[::1]", true},
      {"tcp", "2001:db8::1", true},
      {"ip:58", "2001:db8::1", true},
      {"tcp", "192.0.2.1:80", false},
      {"tcp", "192.0.2.1", false},
      {"udp", "[::ffff:192.0.2.1]:53", false},  // IPv4-mapped
      {"udp", "::ffff:192.0.2.1", false},
      {"udp", "example.com:53", false},
      {"tcp", ":0", false},
      {"tcp", "[::1", false},
      {"ip", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + std::string(c.address));
    EXPECT_EQ(isV6Socket(c.network, c.address), c.want);
  }
  // The addresses sockets are opened for are host and port: there the host is the one
  // splitHostPort gives.
  for (std::string_view address : {"[2001:db8::1]:443", "[fe80::1%lo0]:80", "[::ffff:10.0.0.1]:1",
                                   "[::]:0", "10.0.0.1:53", ":0", "[]:80", "localhost:80"}) {
    SCOPED_TRACE(address);
    auto hp = splitHostPort(address);
    ASSERT_TRUE(hp);
    auto a = parseAddr(hp->host);
    EXPECT_EQ(isV6Socket("udp", address), a && a->is6() && !a->is4In6());
  }
}

TEST(Addr, AsioAndSockaddr) {
  namespace ip = boost::asio::ip;
  const std::string loName = "lo";
  // if_nametoindex returns 0 when no interface has that name, and the loopback checks below are
  // then skipped.
  const unsigned loIndex = if_nametoindex(loName.c_str());

  // Plain addresses both ways; an IPv4-mapped address stays IPv6 in Asio and back.
  for (std::string_view text : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1", "::"}) {
    SCOPED_TRACE(text);
    Addr a = mustAddr(text);
    ip::address asio = a.toAsio();
    EXPECT_EQ(asio.is_v4(), a.is4());
    // Converting to Asio and back must return an equal address, and a mapped address stays IPv6 in
    // Asio.
    EXPECT_EQ(Addr::fromAsio(asio), a);
  }
  // The invalid address converts to a default-constructed Asio address.
  EXPECT_EQ(Addr().toAsio(), ip::address());

  // A zone is the interface's scope id; an unknown numeric zone is the index itself.
  if (loIndex != 0) {
    Addr zoned = mustAddr("fe80::1%" + loName);
    EXPECT_EQ(zoned.toAsio().to_v6().scope_id(), loIndex);
    EXPECT_EQ(Addr::fromAsio(zoned.toAsio()), zoned);
    EXPECT_EQ(mustAddr("fe80::1%" + std::to_string(loIndex)).toAsio().to_v6().scope_id(), loIndex);
  }
  // A numeric zone that names no interface is used as the scope id itself, while an unknown
  // interface name gives scope id 0.
  EXPECT_EQ(mustAddr("fe80::1%4000000").toAsio().to_v6().scope_id(), 4000000u);
  // In the other direction, a scope id with no matching interface name becomes a decimal zone.
  EXPECT_EQ(Addr::fromAsio(ip::make_address("fe80::1%4000000")).zone(), "4000000");
  EXPECT_EQ(mustAddr("fe80::1%no-such-if").toAsio().to_v6().scope_id(), 0u);

  // Endpoints.
  AddrPort ap = *parseAddrPort("[2001:db8::5]:8443");
  // The endpoint type is chosen by the protocol argument; the same pair converts to TCP or UDP.
  ip::tcp::endpoint tcp = ap.toEndpoint<ip::tcp>();
  EXPECT_EQ(tcp.address(), ip::make_address("2001:db8::5"));
  EXPECT_EQ(tcp.port(), 8443);
  EXPECT_EQ(AddrPort::fromEndpoint(tcp), ap);
  ip::udp::endpoint udp(ip::make_address("127.0.0.1"), 53);
  EXPECT_EQ(AddrPort::fromEndpoint(udp).toString(), "127.0.0.1:53");

  // Socket addresses.
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_port = htons(1080);
  inet_pton(AF_INET, "10.0.0.1", &in4.sin_addr);
  EXPECT_EQ(AddrPort::fromSockaddr(reinterpret_cast<const sockaddr*>(&in4), sizeof in4).toString(),
            "10.0.0.1:1080");
  // A length shorter than the structure of its family gives an invalid pair.
  EXPECT_FALSE(AddrPort::fromSockaddr(reinterpret_cast<const sockaddr*>(&in4), 4).isValid());

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &in6.sin6_addr);
  // An IPv4-mapped address in a sockaddr_in6 stays IPv6 and prints in brackets with its dotted
  // tail.
  EXPECT_EQ(AddrPort::fromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6).toString(),
            "[::ffff:10.0.0.1]:443");
  inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
  in6.sin6_scope_id = 4000000;
  // A scope id that names no interface prints as a numeric zone.
  EXPECT_EQ(AddrPort::fromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6).toString(),
            "[fe80::1%4000000]:443");
  if (loIndex != 0) {
    in6.sin6_scope_id = loIndex;
    // A scope id that names an interface turns back into the interface's name.
    EXPECT_EQ(
        AddrPort::fromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6).toString(),
        "[fe80::1%lo]:443");
  }

  sockaddr unixAddr{};
  unixAddr.sa_family = AF_UNIX;
  // Families other than IPv4 and IPv6, and a null pointer, give an invalid pair.
  EXPECT_FALSE(AddrPort::fromSockaddr(&unixAddr, sizeof unixAddr).isValid());
  EXPECT_FALSE(AddrPort::fromSockaddr(nullptr, 0).isValid());
}

// A PacketAddr holds either an address and port or a host name and port; each row gives its text
// and whether it is a name.
TEST(PacketAddr, FormsTextAndIdentity) {
  struct Case {
    PacketAddr a;
    std::string text;
    bool name;
  };
  const std::vector<Case> cases = {
      {*parseAddrPort("192.0.2.1:53"), "192.0.2.1:53", false},
      {*parseAddrPort("[2001:db8::1]:443"), "[2001:db8::1]:443", false},
      {*parseAddrPort("[fe80::1%eth0]:53"), "[fe80::1%eth0]:53", false},
      {PacketAddr::named("Example.COM", 53), "Example.COM:53", true},
      {PacketAddr::named("", 443), ":443", true},
      {PacketAddr(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.a.toString(), c.text);
    EXPECT_EQ(fmt::format("{}", c.a), c.text);
    EXPECT_EQ(c.a.isName(), c.name);
    // Validity matches non-empty text: the default value prints as "", while a name with an empty
    // host still prints ":443" and counts as valid.
    EXPECT_EQ(c.a.isValid(), !c.text.empty());
  }
  // A name is kept as written: another case, or the same text as an address, is another
  // peer.
  auto name = PacketAddr::named("Example.COM", 53);
  EXPECT_EQ(name.host(), "Example.COM");
  EXPECT_EQ(name.port(), 53);
  // A named peer has no address-port value, so addrPort() is invalid.
  EXPECT_FALSE(name.addrPort().isValid());
  // Names compare as written, so a change of case gives a different peer, and a name that looks
  // like an address is not equal to that address.
  EXPECT_NE(name, PacketAddr::named("example.com", 53));
  EXPECT_NE(PacketAddr::named("192.0.2.1", 53), PacketAddr(*parseAddrPort("192.0.2.1:53")));
  std::unordered_map<PacketAddr, int> flows;
  flows[name] = 1;
  flows[*parseAddrPort("192.0.2.1:53")] = 2;
  // This key is equal to name, so += updates the existing entry: 1 + 10 = 11, and the map keeps 2
  // entries.
  flows[PacketAddr::named("Example.COM", 53)] += 10;
  EXPECT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[name], 11);
}

}  // namespace
}  // namespace orvo::base

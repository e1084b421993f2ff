/*
 * Checks how destination text, host and port pairs, datagram peers and SOCKS address bytes become
 * targets and turn back into text, bytes and peers. parseTarget splits "host:port" text,
 * makeTarget checks a host and port given apart, and ValidDomain decides what counts as a name.
 * appendSOCKS writes a target's address bytes, while parseSOCKSAddr and readSOCKSAddr read them
 * from a buffer and from a stream; round-trip tests tie the writer to both readers. Each table
 * pairs an input with its expected target or its exact error text, and host errors must also match
 * errInvalidHost.
 */
#include "proxy/outbound/target.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "proxy/outbound/error.hpp"
#include "support/protocol_check.hpp"

namespace orvo::proxy::outbound {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a byte vector from leading numbers, a text middle and trailing numbers, keeping each
// number's low byte; bytesOf({0x03, 11}, "example.com", {0x01, 0xBB}) gives 1 + 1 + 11 + 2 = 15
// bytes.
Bytes bytesOf(std::initializer_list<int> prefix, std::string_view middle = {},
              std::initializer_list<int> suffix = {}) {
  Bytes b;
  for (int v : prefix) b.push_back(static_cast<uint8_t>(v));
  b.insert(b.end(), middle.begin(), middle.end());
  for (int v : suffix) b.push_back(static_cast<uint8_t>(v));
  return b;
}

TEST(ParseTarget, Table) {
  struct Case {
    std::string in;
    std::string host;  // expected name, or "" for an address
    std::string addr;  // expected address text, or "" for a name
    uint16_t port;
    std::string text;  // String()
  };
  // 255 bytes is the longest name that parses, matching ValidDomain, which takes 255 bytes and
  // refuses 256.
  const std::string longest(255, 'a');
  // One trailing dot is dropped ("printer." becomes printer), case is kept, brackets around a name
  // are removed, an IPv4-mapped IPv6 address becomes plain IPv4, the zone is dropped, and leading
  // zeros of the port go ("00443" becomes 443).
  const std::vector<Case> cases = {
      {"printer.:443", "printer", "", 443, "printer:443"},
      {"Example.COM:80", "Example.COM", "", 80, "Example.COM:80"},
      {"[example.com]:80", "example.com", "", 80, "example.com:80"},
      {"h\xc3\xa9llo.example:8080", "h\xc3\xa9llo.example", "", 8080, "h\xc3\xa9llo.example:8080"},
      {"1.2.3.4:0", "", "1.2.3.4", 0, "1.2.3.4:0"},
      {"[::ffff:10.1.2.3]:80", "", "10.1.2.3", 80, "10.1.2.3:80"},
      {"[fe80::1%en0]:53", "", "fe80::1", 53, "[fe80::1]:53"},
      {"[2001:db8::1]:443", "", "2001:db8::1", 443, "[2001:db8::1]:443"},
      {"example.com:00443", "example.com", "", 443, "example.com:443"},
      {longest + ":65535", longest, "", 65535, longest + ":65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseTarget(c.in);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->isDomain(), !c.host.empty());
    if (c.addr.empty()) {
      EXPECT_FALSE(t->addr.isValid());
    } else {
      EXPECT_EQ(t->addr.toString(), c.addr);
      EXPECT_TRUE(t->addr.zone().empty());
    }
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->String(), c.text);
    // hostString gives the name for a domain and the bare address otherwise, so IPv6 has no
    // brackets here although String adds them.
    EXPECT_EQ(t->hostString(), c.host.empty() ? c.addr : c.host);
  }
}

TEST(ParseTarget, Errors) {
  struct Case {
    std::string in;
    std::string message;
    bool invalidHost;
  };
  // 255 letters plus the dot is 256 bytes, and the message reports 256: the length written, dot
  // included, even though a single trailing dot is otherwise removed.
  const std::string tooLong = std::string(255, 'a') + ".";
  // Only the first two messages come from splitting host from port. A port must be plain digits in
  // 0 to 65535, with no sign. invalidHost is true only where the name itself is refused, never for
  // an empty host or a bad port.
  const std::vector<Case> cases = {
      {"example.com",
       R"(bad destination "example.com": address example.com: missing port in address)", false},
      {"::1:80", R"(bad destination "::1:80": address ::1:80: too many colons in address)", false},
      {"example.com:65536", R"(bad port in destination "example.com:65536")", false},
      {"example.com:-1", R"(bad port in destination "example.com:-1")", false},
      {"example.com:+1", R"(bad port in destination "example.com:+1")", false},
      {"example.com:", R"(bad port in destination "example.com:")", false},
      {"example.com:http", R"(bad port in destination "example.com:http")", false},
      {":80", "empty host in destination", false},
      {"[]:80", "empty host in destination", false},
      {"ex ample.com:80", R"(invalid host name "ex ample.com")", true},
      {"user@example.com:80", R"(invalid host name "user@example.com")", true},
      {"a%25b:80", R"(invalid host name "a%25b")", true},
      {".:80", R"(invalid host name ".")", true},
      {tooLong + ":80", "invalid host name: host name too long (256 bytes)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseTarget(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.message);
    // Whatever the text, the error must count as errInvalidHost exactly in the invalidHost cases,
    // so callers can tell a bad name apart by identity.
    EXPECT_EQ(base::is(t.error(), errInvalidHost()), c.invalidHost);
  }
}

TEST(MakeTarget, BracketsAndTrailingDot) {
  // Brackets around an IPv6 literal are stripped before parsing, and String puts them back.
  auto t = makeTarget("[::1]", 22);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->String(), "[::1]:22");
  // Only a pair is removed: a lone bracket stays and is no name.
  for (const char* lone : {"[example.com", "example.com]", "[::1", "::1]", "[", "]"}) {
    t = makeTarget(lone, 1);
    ASSERT_FALSE(t) << lone;
    // The message quotes the lone input exactly as base::quote renders it.
    EXPECT_EQ(t.error().message(), fmt::format("invalid host name {}", base::quote(lone)));
  }
  // Only one trailing dot goes; the message quotes the name as written.
  t = makeTarget("bad name.", 1);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), R"(invalid host name "bad name.")");
}

TEST(ValidDomain, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Bytes of 0x80 and above pass without any UTF-8 check ("\xff\x80" is accepted), as do
  // underscore and dash. Whitespace, NUL, DEL and the punctuation of URLs and addresses are
  // refused, and so are the empty name and 256 bytes.
  const std::vector<Case> cases = {
      {"a", true},
      {"xn--bcher-kva.example", true},
      {"under_score-and-dash.example", true},
      {"b\xc3\xbc"
       "cher.example",
       true},
      {"\xff\x80", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {"has space", false},
      {"tab\there", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7f", false},
      {"a:b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a@b", false},
      {"[a", false},
      {"a]", false},
      {"a%b", false},
      {"a?b", false},
      {"a#b", false},
      {"a\"b", false},
      {"<a", false},
      {"a>", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidDomain(c.name), c.ok) << base::quote(c.name);
  }
}

TEST(IsIPv6Literal, Table) {
  // Brackets must come in pairs, a zone is allowed, and IPv4-mapped text does not count as an IPv6
  // literal.
  EXPECT_TRUE(isIPv6Literal("::1"));
  EXPECT_TRUE(isIPv6Literal("[2001:db8::1]"));
  EXPECT_TRUE(isIPv6Literal("[fe80::1%eth0]"));
  EXPECT_FALSE(isIPv6Literal("[::1"));
  EXPECT_FALSE(isIPv6Literal("::1]"));
  EXPECT_FALSE(isIPv6Literal("::ffff:1.2.3.4"));
  EXPECT_FALSE(isIPv6Literal("1.2.3.4"));
  EXPECT_FALSE(isIPv6Literal("example.com"));
  EXPECT_FALSE(isIPv6Literal(""));
}

TEST(SOCKSAddr, AppendTable) {
  struct Case {
    std::string target;
    Bytes wire;
  };
  // Each entry is a type byte (1 IPv4, 3 name with a length byte, 4 IPv6), then the address, then
  // the port big-endian: 80 is 0x00 0x50 and 443 is 0x01 0xBB. A mapped IPv6 target is written as
  // type 1.
  const std::vector<Case> cases = {
      {"[::ffff:10.1.2.3]:80", bytesOf({0x01, 0x0A, 0x01, 0x02, 0x03, 0x00, 0x50})},
      {"example.com:443", bytesOf({0x03, 11}, "example.com", {0x01, 0xBB})},
      {"[2001:db8::1]:65535",
       bytesOf({0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = parseTarget(c.target);
    ASSERT_TRUE(t);
    Bytes buf = {0xAA};  // appends behind what the buffer holds
    t->appendSOCKS(buf);
    Bytes want = {0xAA};
    want.insert(want.end(), c.wire.begin(), c.wire.end());
    EXPECT_EQ(buf, want);
  }
  // A name of the maximum length still fits its length byte.
  auto t = makeTarget(std::string(255, 'n'), 1);
  ASSERT_TRUE(t);
  Bytes buf;
  t->appendSOCKS(buf);
  // 1 type byte + 1 length byte + 255 name bytes + 2 port bytes = 259.
  ASSERT_EQ(buf.size(), 1u + 1 + 255 + 2);
  EXPECT_EQ(buf[1], 255);
}

TEST(SOCKSAddr, ParseTable) {
  struct Case {
    std::string name;
    Bytes in;
    std::string want;  // String() of the target, or the error text
    size_t used;       // 0 for an error
    bool domain = false;
  };
  Bytes mapped6 = {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0x00, 0x50};
  Bytes v6 = {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0xBB};
  Bytes v6short(v6.begin(), v6.end() - 1);
  // used is the count of bytes consumed, so trailing payload stays: IPv4 takes 1 + 4 + 2 = 7 and
  // an 11-byte name 1 + 1 + 11 + 2 = 15. A name holding address text becomes an address (domain
  // false), while the empty name and "a b" come back as names unchecked. Any shortfall gives
  // "truncated address", and an unknown type byte, zero included, is reported by number.
  const std::vector<Case> cases = {
      {"ipv4 then payload", bytesOf({0x01, 0x7F, 0, 0, 1, 0x00, 0x35}, "payload"), "127.0.0.1:53",
       7},
      {"ipv4 truncated", bytesOf({0x01, 0x7F, 0x00}), "truncated address", 0},
      {"name", bytesOf({0x03, 11}, "example.com", {0x00, 0x50}), "example.com:80", 15, true},
      {"name holding ipv4", bytesOf({0x03, 9}, "127.0.0.1", {0x00, 0x35}), "127.0.0.1:53", 13},
      {"name holding mapped ipv6", bytesOf({0x03, 15}, "::ffff:10.1.2.3", {0x00, 0x50}),
       "10.1.2.3:80", 19},
      {"name holding ipv6 with zone", bytesOf({0x03, 11}, "fe80::1%en0", {0x00, 0x35}),
       "[fe80::1]:53", 15},
      {"empty name", bytesOf({0x03, 0x00, 0x01, 0xBB}), ":443", 4, true},
      {"name not checked", bytesOf({0x03, 3}, "a b", {0x00, 0x01}), "a b:1", 7, true},
      {"name truncated", bytesOf({0x03, 5}, "ab"), "truncated address", 0},
      {"name without port", bytesOf({0x03, 2}, "ab"), "truncated address", 0},
      {"name length missing", bytesOf({0x03}), "truncated address", 0},
      {"ipv6", v6, "[2001:db8::1]:443", 19},
      {"mapped ipv6", mapped6, "1.2.3.4:80", 19},
      {"ipv6 truncated", v6short, "truncated address", 0},
      {"empty", {}, "truncated address", 0},
      {"unknown type", bytesOf({0x05, 1, 2, 3, 4, 0, 80}), "unknown address type 5", 0},
      {"type zero", bytesOf({0x00}), "unknown address type 0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseSOCKSAddr(c.in);
    // used 0 marks a case that must fail with the text in want.
    if (c.used == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first.String(), c.want);
    EXPECT_EQ(r->first.isDomain(), c.domain);
    EXPECT_EQ(r->second, c.used);
  }
}

TEST(SOCKSAddr, RoundTrip) {
  // One target of each type: written then parsed back, it must compare equal and use every byte
  // written.
  for (const char* text : {"example.com:1", "10.0.0.1:1080", "[2001:db8::2]:53"}) {
    SCOPED_TRACE(text);
    auto t = parseTarget(text);
    ASSERT_TRUE(t);
    Bytes buf;
    t->appendSOCKS(buf);
    auto back = parseSOCKSAddr(buf);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, *t);
    EXPECT_EQ(back->second, buf.size());
  }
}

TEST(Target, DatagramPeers) {
  struct Case {
    base::PacketAddr peer;
    std::string want;  // String() of the target, or the error text
    bool domain = false;
  };
  // A named peer passes the name checks (trailing dot dropped, bad or empty names refused), and
  // one holding IPv4 text becomes an address. An address peer loses its mapping and zone. A
  // default PacketAddr has no destination at all.
  const std::vector<Case> cases = {
      {base::PacketAddr::named("Example.COM.", 53), "Example.COM:53", true},
      {base::PacketAddr::named("10.1.2.3", 80), "10.1.2.3:80"},
      {*base::parseAddrPort("[::ffff:10.1.2.3]:80"), "10.1.2.3:80"},
      {*base::parseAddrPort("[fe80::1%en0]:53"), "[fe80::1]:53"},
      {base::PacketAddr::named("bad host", 53), "invalid host name \"bad host\""},
      {base::PacketAddr::named("", 53), "empty host in destination"},
      {base::PacketAddr(), "no destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer.toString());
    auto t = targetOf(c.peer);
    if (!t) {
      EXPECT_EQ(t.error().message(), c.want);
      continue;
    }
    EXPECT_EQ(t->String(), c.want);
    EXPECT_EQ(t->isDomain(), c.domain);
  }
  // Back to a peer: a name stays a name, an address an address.
  auto named = parseTarget("printer.local:631");
  ASSERT_TRUE(named);
  // packetAddr keeps a domain as a name rather than resolving it.
  EXPECT_EQ(named->packetAddr(), base::PacketAddr::named("printer.local", 631));
  auto addr = parseTarget("[2001:db8::1]:53");
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->packetAddr(), base::PacketAddr(*base::parseAddrPort("[2001:db8::1]:53")));
}

// Reads one address from the stream; fails unless it reads as want.
base::Task<base::Status> readAddrAs(base::StreamPtr s, std::string want) {
  auto t = co_await readSOCKSAddr(*s);
  if (!t) co_return base::fail(t.error());
  // A target that reads differently becomes a failure, so a script that expects success catches
  // it.
  if (t->String() != want) co_return base::fail("read " + t->String() + ", wanted " + want);
  co_return base::ok();
}

TEST(SOCKSAddr, ReadFromStreamAtEverySplitAndFailure) {
  struct Case {
    std::string name;
    Bytes in;
    bool ends;          // the far end half-closes after the bytes
    std::string want;   // String() of the target
    std::string error;  // or the error text
  };
  Bytes v6 = {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0xBB};
  Bytes mapped6 = {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0x00, 0x50};
  // Each address type is read from a stream. A stream ending before any byte gives "EOF", and one
  // cut after the first byte gives "unexpected EOF".
  const std::vector<Case> cases = {
      {"ipv4", bytesOf({0x01, 10, 0, 0, 1, 0x01, 0xBB}), false, "10.0.0.1:443", ""},
      {"ipv6", v6, false, "[2001:db8::1]:443", ""},
      {"mapped ipv6", mapped6, false, "1.2.3.4:80", ""},
      {"name", bytesOf({0x03, 11}, "example.com", {0x00, 0x50}), false, "example.com:80", ""},
      {"name holding an address", bytesOf({0x03, 9}, "127.0.0.1", {0x00, 0x35}), false,
       "127.0.0.1:53", ""},
      {"empty name", bytesOf({0x03, 0x00, 0x01, 0xBB}), false, ":443", ""},
      {"longest name", bytesOf({0x03, 255}, std::string(255, 'n'), {0x00, 0x01}), false,
       std::string(255, 'n') + ":1", ""},
      {"unknown type", bytesOf({0x05, 1, 2}), false, "", "unknown address type 5"},
      {"nothing", {}, true, "", "EOF"},
      {"cut in the address", bytesOf({0x01, 0x7F, 0x00}), true, "", "unexpected EOF"},
      {"cut in the name", bytesOf({0x03, 5}, "ab"), true, "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script delivers the bytes, half-closes when the case says so, and expects either success
    // or the exact error text from readAddrAs.
    orvo::testing::ProtocolScript script;
    if (!c.in.empty()) script.send(std::string(c.in.begin(), c.in.end()));
    if (c.ends) script.closeWrite();
    if (c.error.empty()) {
      script.succeeds();
    } else {
      script.failsWith(c.error);
    }
    std::string want = c.want;
    // want is captured by value, so the handler keeps its own copy for each call, whatever becomes
    // of the loop's local.
    orvo::testing::checkProtocol(script, [want](base::StreamPtr s) { return readAddrAs(s, want); });
  }
}

}  // namespace
}  // namespace orvo::proxy::outbound

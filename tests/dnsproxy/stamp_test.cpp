#include "dnsproxy/stamp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "support/bytes.hpp"

namespace orvo::dnsproxy {
namespace {

using testing::bytes;
using testing::hex;

// A stamp's fields, written byte by byte.
std::string lp(std::string_view s) { return static_cast<char>(s.size()) + std::string(s); }
// Property bytes sit right after the protocol byte in every helper here, so field offsets are the
// same for plain, DoT and DoH stamps.
const std::string kProps(8, '\0');

// ThroughParseUpstream appends "==" to this text itself, so the parser has to accept the encoding
// both with and without padding.
std::string stamp(std::string_view raw) {
  return "sdns://" + base::base64Encode(raw, base::Base64Alphabet::url, false);
}

// Protocol byte 0x00 parses as proto::udp, and the address field is the only field read; Accepted
// shows that bytes after it are ignored.
std::string plain(std::string_view addr) { return bytes({0x00}) + kProps + lp(addr); }
// A DoT stamp with one hash (or none).
std::string dot(std::string_view addr, std::string_view hash, std::string_view host) {
  // Protocol byte 0x03 parses as proto::tls. The hash goes in as one plain lp field, so a
  // non-empty hash is a one-entry list, and an empty one is a single zero byte that ends the list
  // with no pins.
  return bytes({0x03}) + kProps + lp(addr) + lp(hash) + lp(host);
}
std::string doh(std::string_view addr, std::string_view hash, std::string_view host,
                std::string_view path) {
  // Protocol byte 0x02 parses as proto::https, with the path as a fourth field after the host.
  return bytes({0x02}) + kProps + lp(addr) + lp(hash) + lp(host) + lp(path);
}

// Accepted requires every pin to be exactly 32 bytes, and Refused rejects 31 and 33.
const std::string kHash(32, '\x5a');

// ips holds the expected addresses as text, pins holds a count, and url stays empty when the stamp
// yields no URL.
struct StampWant {
  proto p;
  std::string host;
  std::string port;
  std::vector<std::string> ips;
  size_t pins = 0;
  std::string url = "";
};

TEST(ParseStamp, Accepted) {
  // First entry byte 0x80|32 has the top bit set, which means another entry follows; the second
  // byte, 32, has the top bit clear and ends the list, so two pins are read.
  const std::string hash2 =
      static_cast<char>(0x80 | 32) + kHash + static_cast<char>(32) + std::string(32, '\x01');
  // Default ports follow the protocol (53, 853, 443). Host names are lowercased and lose a
  // trailing dot, and bracketed IPv6 hosts also fill ips.
  const std::pair<std::string, StampWant> cases[] = {
      {plain("1.2.3.4"), {proto::udp, "1.2.3.4", "53", {"1.2.3.4"}}},
      {plain("1.2.3.4:5353"), {proto::udp, "1.2.3.4", "5353", {"1.2.3.4"}}},
      {plain("[2001:db8::1]:53"), {proto::udp, "2001:db8::1", "53", {"2001:db8::1"}}},
      {plain("[2001:db8::1]"), {proto::udp, "2001:db8::1", "53", {"2001:db8::1"}}},
      {plain("1.2.3.4:65535"), {proto::udp, "1.2.3.4", "65535", {"1.2.3.4"}}},
      // What follows the fields (bootstrap addresses) is not read.
      {plain("1.2.3.4") + lp("9.9.9.9"), {proto::udp, "1.2.3.4", "53", {"1.2.3.4"}}},
      {dot("", kHash, "dns.example"), {proto::tls, "dns.example", "853", {}, 1}},
      {dot("9.9.9.9", "", "DNS.Example.:8853"), {proto::tls, "dns.example", "8853", {"9.9.9.9"}}},
      // The address field's port wins over the host name's.
      {dot("9.9.9.9:853", kHash, "dns.example:8853"), {proto::tls, "dns.example", "853", {"9.9.9.9"}, 1}},
      {dot(":8853", "", "dns.example"), {proto::tls, "dns.example", "8853", {}}},
      {dot("", "", "[2001:db8::1]:853"), {proto::tls, "2001:db8::1", "853", {"2001:db8::1"}}},
      {bytes({0x03}) + kProps + lp("") + hash2 + lp("dns.example"),
       {proto::tls, "dns.example", "853", {}, 2}},
      {doh("", kHash, "dns.example", "/dns-query"),
       {proto::https, "dns.example", "443", {}, 1, "https://dns.example/dns-query"}},
      // The URL keeps the host name's port, not the address field's.
      {doh("1.2.3.4:443", "", "dns.example:8443", "/q?x=1#f"),
       {proto::https, "dns.example", "443", {"1.2.3.4"}, 0, "https://dns.example:8443/q?x=1"}},
      {doh("", "", "[2001:DB8::1]", "/"),
       {proto::https, "2001:db8::1", "443", {"2001:db8::1"}, 0, "https://[2001:db8::1]/"}},
  };
  for (const auto& [raw, w] : cases) {
    std::string text = stamp(raw);
    auto s = parseStamp(text);
    ASSERT_TRUE(s) << hex(raw) << ": " << s.error().message();
    EXPECT_EQ(s->proto, w.p) << hex(raw);
    EXPECT_EQ(s->host, w.host) << hex(raw);
    EXPECT_EQ(s->port, w.port) << hex(raw);
    std::vector<std::string> ips;
    // Addresses are compared as their toString text, in the order the parser stored them.
    for (const auto& ip : s->ips) ips.push_back(ip.toString());
    EXPECT_EQ(ips, w.ips) << hex(raw);
    EXPECT_EQ(s->pins.size(), w.pins) << hex(raw);
    for (const auto& pin : s->pins) EXPECT_EQ(pin.size(), 32u);
    // In "/q?x=1#f" the fragment is dropped from the URL while the query stays.
    EXPECT_EQ(s->url ? std::string(s->url->buffer()) : "", w.url) << hex(raw);
    // display must equal the input text exactly as encoded.
    EXPECT_EQ(s->display, text);
  }
}

// Scheme matching ignores case ("SDNS"), surrounding spaces are trimmed, and the padding is kept
// in display while the spaces are not.
TEST(ParseStamp, ThroughParseUpstream) {
  std::string text = stamp(dot("", kHash, "dns.example"));
  text.replace(0, 4, "SDNS");
  auto s = parseUpstream("  " + text + "== ");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->proto, proto::tls);
  EXPECT_EQ(s->display, text + "==");
  ASSERT_EQ(s->pins.size(), 1u);
  EXPECT_EQ(s->pins[0], kHash);
}

TEST(ParseStamp, Refused) {
  const std::string hash31(31, '\x01');
  const std::pair<std::string, std::string> cases[] = {
      {"sdns://", "invalid sdns stamp: empty"},
      {"sdns://AA!A", "invalid sdns stamp: illegal base64 data"},
      {"sdns://A=A", "invalid sdns stamp: illegal base64 data"},
      {stamp(bytes({0x01})), "DNSCrypt is not supported"},
      {stamp(bytes({0x04})), "DNS-over-QUIC is not supported"},
      {stamp(bytes({0x05})), "Oblivious DoH is not supported"},
      {stamp(bytes({0x85})), "Oblivious DoH is not supported"},
      {stamp(bytes({0x81})), "anonymized DNSCrypt relays are not supported"},
      {stamp(bytes({0x06})), "unknown sdns stamp protocol 0x06"},
      {stamp(bytes({0xff, 1, 2})), "unknown sdns stamp protocol 0xff"},
      {stamp(plain(":53")), "invalid sdns stamp: a plain DNS stamp needs a server IP address"},
      {stamp(plain("")), "invalid sdns stamp: a plain DNS stamp needs a server IP address"},
      {stamp(plain("1.2.3.4:0")), "invalid sdns stamp: port 0"},
      {stamp(plain("[::1]:0")), "invalid sdns stamp: port 0"},
      {stamp(plain(":0")), "invalid sdns stamp: invalid port \"0\""},
      {stamp(plain(":65536")), "invalid sdns stamp: invalid port \"65536\""},
      {stamp(plain("1.2.3.4:65536")), "invalid sdns stamp: bad server address \"1.2.3.4:65536\""},
      {stamp(plain("dns.example")), "invalid sdns stamp: bad server address \"dns.example\""},
      {stamp(dot("", kHash, "")), "invalid sdns stamp: missing hostname"},
      {stamp(dot("", kHash, "dns.example:0")), "invalid sdns stamp: invalid port \"0\""},
      {stamp(dot("", hash31, "dns.example")),
       "invalid sdns stamp: certificate hash of 31 bytes (want a 32-byte SHA-256 digest)"},
      {stamp(dot("", kHash + "x", "dns.example")),
       "invalid sdns stamp: certificate hash of 33 bytes (want a 32-byte SHA-256 digest)"},
      {stamp(dot("", kHash, "Bad Name")), "invalid sdns stamp: invalid hostname \"Bad Name\""},
      {stamp(doh("", kHash, "dns.example", "dns-query")),
       "invalid sdns stamp: DoH path \"dns-query\" must start with /"},
      {stamp(doh("", kHash, "dns.example", "")), "invalid sdns stamp: DoH path \"\" must start with /"},
      {stamp(doh("", "", "dns.example", "/a%zz")),
       "invalid sdns stamp: parse \"https://stamp.invalid/a%zz\": invalid URL escape \"%zz\""},
      // The first failing check decides, in the order the fields are checked.
      {stamp(dot("bad", kHash, "dns.example").substr(0, 20)), "invalid sdns stamp: truncated"},
      {stamp(dot("bad", hash31, "")), "invalid sdns stamp: bad server address \"bad\""},
      {stamp(dot("", hash31, "x.example:0")), "invalid sdns stamp: invalid port \"0\""},
      {stamp(dot("", hash31, "Bad Name")),
       "invalid sdns stamp: certificate hash of 31 bytes (want a 32-byte SHA-256 digest)"},
      {stamp(doh("", "", "Bad Name", "x")), "invalid sdns stamp: invalid hostname \"Bad Name\""},
  };
  // Each case must fail, and with exactly this message.
  for (const auto& [text, want] : cases) {
    auto s = parseStamp(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message(), want) << text;
  }
}

// Every proper prefix must report "truncated" rather than some field's validation error. The
// fourth stamp ends its hash list with a zero-length entry.
TEST(ParseStamp, CutAnywhereIsTruncated) {
  const std::string whole[] = {
      plain("1.2.3.4"),
      dot("9.9.9.9", kHash, "dns.example"),
      doh("9.9.9.9", kHash, "dns.example", "/dns-query"),
      bytes({0x03}) + kProps + lp("") + static_cast<char>(0x80 | 32) + kHash + bytes({0}) +
          lp("dns.example"),
  };
  for (const auto& raw : whole) {
    ASSERT_TRUE(parseStamp(stamp(raw))) << hex(raw);
    for (size_t n = 1; n < raw.size(); ++n) {
      auto s = parseStamp(stamp(raw.substr(0, n)));
      ASSERT_FALSE(s) << hex(raw.substr(0, n));
      EXPECT_EQ(s.error().message(), "invalid sdns stamp: truncated") << hex(raw.substr(0, n));
    }
  }
}

// After the first failure, later lp and vlp calls return empty, and err() returns the very same
// error object (same, not just an equal message).
TEST(StampReader, FirstErrorSticks) {
  const std::string fields = bytes({3, 'a', 'b', 'c', 5, 'x', 1, 'y'});
  stampReader r(fields);
  EXPECT_EQ(r.lp(), "abc");
  EXPECT_EQ(r.lp(), "");  // 5 announced, 2 there
  EXPECT_EQ(r.err().message(), "invalid sdns stamp: truncated");
  auto first = r.err();
  EXPECT_EQ(r.lp(), "");
  EXPECT_TRUE(r.vlp().empty());
  EXPECT_TRUE(r.err().same(first));

  // Empty entries are read and left out; the list ends at the first clear top bit.
  const std::string list = bytes({0x80, 0x82, 'a', 'b', 0x00, 1, 'z'});
  // 0x80 is an empty entry with more to come and is dropped; 0x82 is "ab" with more to come; 0x00
  // is empty with the top bit clear and ends the list; then lp reads "z".
  stampReader v(list);
  EXPECT_EQ(v.vlp(), (std::vector<std::string>{"ab"}));
  EXPECT_EQ(v.lp(), "z");
  EXPECT_FALSE(v.err());
}

// Bracketed IPv6 takes a port; a zero-padded port is accepted and normalized; an empty string is
// valid and yields neither address nor port.
TEST(ParseStampAddr, Forms) {
  auto both = parseStampAddr("[2001:db8::1]:853");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->ip->toString(), "2001:db8::1");
  EXPECT_EQ(both->port, "853");
  auto leadingZeros = parseStampAddr("1.2.3.4:0053");
  ASSERT_TRUE(leadingZeros);
  EXPECT_EQ(leadingZeros->port, "53");  // written back in decimal
  auto none = parseStampAddr("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->ip);
  EXPECT_EQ(none->port, "");
}

}  // namespace
}  // namespace orvo::dnsproxy

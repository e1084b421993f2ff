#include "dnsproxy/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::dnsproxy {
namespace {

// What an accepted address must give; url "" when there is none.
struct Want {
  proto p;
  std::string host;
  std::string port;
  std::vector<std::string> ips;
  std::string display;
  std::string url = "";
};

std::vector<std::string> ipTexts(const upstreamSpec& s) {
  std::vector<std::string> out;
  for (const auto& ip : s.ips) out.push_back(ip.toString());
  return out;
}

void expectSpec(const std::string& address, const Want& w) {
  auto s = parseUpstream(address);
  ASSERT_TRUE(s) << address << ": " << s.error().message();
  EXPECT_EQ(s->proto, w.p) << address;
  EXPECT_EQ(s->host, w.host) << address;
  EXPECT_EQ(s->port, w.port) << address;
  EXPECT_EQ(ipTexts(*s), w.ips) << address;
  EXPECT_EQ(s->display, w.display) << address;
  EXPECT_EQ(s->url ? std::string(s->url->buffer()) : "", w.url) << address;
  EXPECT_TRUE(s->pins.empty()) << address;
}

TEST(ParseUpstream, Accepted) {
  const std::string label63(63, 'a');
  // Four labels of 63 and one dot each: 4 * 64 - 1 = 255; cut to 253 and 254 below.
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::pair<std::string, Want> cases[] = {
      {"  1.2.3.4  ", {proto::udp, "1.2.3.4", "53", {"1.2.3.4"}, "1.2.3.4"}},
      {"[2001:db8::1]:5353", {proto::udp, "2001:db8::1", "5353", {"2001:db8::1"}, "[2001:db8::1]:5353"}},
      {"2001:DB8::1", {proto::udp, "2001:db8::1", "53", {"2001:db8::1"}, "2001:DB8::1"}},
      {"fe80::1%eth0", {proto::udp, "fe80::1%eth0", "53", {"fe80::1%eth0"}, "fe80::1%eth0"}},
      {"dns.example:", {proto::udp, "dns.example", "53", {}, "dns.example:"}},
      {"DNS.Example.", {proto::udp, "dns.example", "53", {}, "DNS.Example."}},
      {"dns.example:1", {proto::udp, "dns.example", "1", {}, "dns.example:1"}},
      {"dns.example:65535", {proto::udp, "dns.example", "65535", {}, "dns.example:65535"}},
      // Digits that are no IP address make a name.
      {"1.2.3.04", {proto::udp, "1.2.3.04", "53", {}, "1.2.3.04"}},
      {"a_b.example", {proto::udp, "a_b.example", "53", {}, "a_b.example"}},
      {label63 + ".example", {proto::udp, label63 + ".example", "53", {}, label63 + ".example"}},
      {long253, {proto::udp, long253, "53", {}, long253}},
      {"UDP://8.8.8.8", {proto::udp, "8.8.8.8", "53", {"8.8.8.8"}, "UDP://8.8.8.8"}},
      {"udp://::1", {proto::udp, "::1", "53", {"::1"}, "udp://::1"}},
      {"tcp://[::1]:5353", {proto::tcp, "::1", "5353", {"::1"}, "tcp://[::1]:5353"}},
      {"tls://dns.example/", {proto::tls, "dns.example", "853", {}, "tls://dns.example/"}},
      {"tls://1.1.1.1", {proto::tls, "1.1.1.1", "853", {"1.1.1.1"}, "tls://1.1.1.1"}},
      {"https://dns.example",
       {proto::https, "dns.example", "443", {}, "https://dns.example",
        "https://dns.example/dns-query"}},
      {"https://dns.example/",
       {proto::https, "dns.example", "443", {}, "https://dns.example/", "https://dns.example/"}},
      {"HTTPS://DNS.Example:8443",
       {proto::https, "dns.example", "8443", {}, "HTTPS://DNS.Example:8443",
        "https://dns.example:8443/dns-query"}},
      {"https://[2001:DB8::1]/q",
       {proto::https, "2001:db8::1", "443", {"2001:db8::1"}, "https://[2001:DB8::1]/q",
        "https://[2001:db8::1]/q"}},
      {"https://user:secret@dns.example/q?x=1#frag",
       {proto::https, "dns.example", "443", {}, "https://user:xxxxx@dns.example/q?x=1#frag",
        "https://dns.example/q?x=1"}},
  };
  for (const auto& [address, want] : cases) expectSpec(address, want);
}

TEST(ParseUpstream, UserInformationHeldApart) {
  auto s = parseUpstream("https://us%40er:p%3Ass@dns.example/dns-query");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->user);
  EXPECT_EQ(s->user->name, "us@er");
  EXPECT_EQ(s->user->password, "p:ss");
  EXPECT_EQ(std::string(s->url->buffer()), "https://dns.example/dns-query");

  auto alone = parseUpstream("https://token@dns.example/dns-query");
  ASSERT_TRUE(alone) << alone.error().message();
  ASSERT_TRUE(alone->user);
  EXPECT_EQ(alone->user->name, "token");
  EXPECT_FALSE(alone->user->password);
  // A user name alone is a secret too (it goes out as Basic authentication).
  EXPECT_EQ(alone->display, "https://xxxxx@dns.example/dns-query");

  EXPECT_FALSE(parseUpstream("https://dns.example")->user);
}

TEST(ParseUpstream, Refused) {
  const std::string label64(64, 'a');
  const std::string label63(63, 'a');
  const std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty address"},
      {"   ", "empty address"},
      {"http://dns.example", "unencrypted DNS-over-HTTP is not allowed; use https://"},
      {"h3://dns.example", "DNS-over-HTTP/3 is not supported (use https://, which negotiates HTTP/2)"},
      {"quic://dns.example", "DNS-over-QUIC is not supported"},
      {"DoQ://dns.example", "DNS-over-QUIC is not supported"},
      {"FTP://dns.example", "unknown scheme \"ftp\" (use udp://, tcp://, tls://, https:// or sdns://)"},
      {"user@dns.example", "not a valid address (expected an IP address, host:port or a URL like tls://host)"},
      {"[::1]", "not a valid address (expected an IP address, host:port or a URL like tls://host)"},
      {"dns.example/x", "not a valid address (expected an IP address, host:port or a URL like tls://host)"},
      {"1.2.3.4:0", "invalid port \"0\""},
      {"1.2.3.4:65536", "invalid port \"65536\""},
      {"1.2.3.4:5x", "invalid port \"5x\""},
      {"tls://dns.example:0", "invalid port \"0\""},
      {"dns exa.mple", "invalid hostname \"dns exa.mple\""},
      {label64 + ".example", "invalid hostname \"" + label64 + ".example\""},
      {long254, "invalid hostname \"" + long254 + "\""},
      {"-a.example", "invalid hostname \"-a.example\""},
      {"a-.example", "invalid hostname \"a-.example\""},
      {"a..example", "invalid hostname \"a..example\""},
      {".a.example", "invalid hostname \".a.example\""},
      {"B\xC3\xBC" "cher.example",
       "invalid hostname \"B\xC3\xBC" "cher.example\": use the ASCII (xn--) form of internationalised names"},
      {"tls://dns.example//", "tls:// addresses take no path or query"},
      {"tcp://dns.example/x", "tcp:// addresses take no path or query"},
      {"udp://dns.example?x=1", "udp:// addresses take no path or query"},
      {"udp://dns.example#f", "udp:// addresses take no path or query"},
      {"udp://:53", "missing host"},
      {"tcp://user@1.2.3.4", "credentials are only supported in https:// addresses"},
      {"tcp://user:pw@1.2.3.4", "credentials are only supported in https:// addresses"},
      {"tls://dns.example:port", "invalid address: invalid port \":port\" after host"},
      {"tls://[::1", "invalid address: missing ']' in host"},
      {"https://", "missing host"},
      {"https:///dns-query", "missing host"},
      {"https://dns example/", "invalid URL: invalid character \" \" in host name"},
      {"https://dns.example:99999/", "invalid port \"99999\""},
      {"https://Bad_Name-.example/", "invalid hostname \"Bad_Name-.example\""},
  };
  for (const auto& [address, want] : cases) {
    auto s = parseUpstream(address);
    ASSERT_FALSE(s) << address;
    EXPECT_EQ(s.error().message(), want) << address;
  }
}

TEST(ParseUpstream, KnownButUnbuiltProtocolsWrapNotSupported) {
  for (const char* address : {"quic://x.example", "doq://x.example", "h3://x.example"}) {
    auto s = parseUpstream(address);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::is(s.error(), ErrNotSupported())) << address;
  }
  EXPECT_FALSE(base::is(parseUpstream("ftp://x").error(), ErrNotSupported()));
}

TEST(Proto, NamesAndPorts) {
  EXPECT_EQ(proto(proto::udp).String(), "udp");
  EXPECT_EQ(proto(proto::tcp).String(), "tcp");
  EXPECT_EQ(proto(proto::tls).String(), "tls");
  EXPECT_EQ(proto(proto::https).String(), "https");
  EXPECT_EQ(proto(uint8_t{7}).String(), "https");
  EXPECT_EQ(proto(proto::udp).defaultPort(), "53");
  EXPECT_EQ(proto(proto::tcp).defaultPort(), "53");
  EXPECT_EQ(proto(proto::tls).defaultPort(), "853");
  EXPECT_EQ(proto(proto::https).defaultPort(), "443");
}

TEST(RedactAddress, Rows) {
  const std::pair<std::string, std::string> cases[] = {
      {"tls://dns.example", "tls://dns.example"},
      {"https://user:secret@dns.example/dns-query", "https://user:xxxxx@dns.example/dns-query"},
      {"https://user:@dns.example/", "https://user:xxxxx@dns.example/"},
      {"https://user@dns.example/dns-query", "https://xxxxx@dns.example/dns-query"},
      {"https://us%40er:p%3Ass@[::1]:8443/a?b=c#d", "https://us%40er:xxxxx@[::1]:8443/a?b=c#d"},
      // Not a URL: everything between the scheme and the last "@" goes.
      {"https://user:pa ss@dns.example/", "https://xxxxx@dns.example/"},
      {"tls://a@b@dns.example:853 x", "tls://xxxxx@dns.example:853 x"},
      // No scheme before the "@": nothing to redact.
      {"user@dns.example", "user@dns.example"},
      {"a@b://c", "a@b://c"},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(redactAddress(address), want) << address;
}

TEST(ParseBootstrapServer, SystemAndPlainServersByAddress) {
  for (const char* text : {"system", "SYSTEM", " System "}) {
    auto b = parseBootstrapServer(text);
    ASSERT_TRUE(b) << text;
    EXPECT_TRUE(b->system) << text;
  }
  const std::pair<std::string, std::string> accepted[] = {
      {"1.1.1.1", "1.1.1.1"},
      {"[2606:4700:4700::1111]:53", "2606:4700:4700::1111"},
      {"tcp://8.8.8.8", "8.8.8.8"},
  };
  for (const auto& [text, ip] : accepted) {
    auto b = parseBootstrapServer(text);
    ASSERT_TRUE(b) << text << ": " << b.error().message();
    EXPECT_FALSE(b->system);
    ASSERT_EQ(b->spec.ips.size(), 1u);
    EXPECT_EQ(b->spec.ips[0].toString(), ip);
  }
  const std::string refusal =
      "bootstrap servers must be plain DNS servers given by IP address (such as 1.1.1.1, "
      "[2606:4700:4700::1111]:53 or tcp://8.8.8.8), or \"system\"";
  for (const char* text : {"tls://1.1.1.1", "dns.example", "tcp://dns.example",
                           "https://1.1.1.1/dns-query"}) {
    auto b = parseBootstrapServer(text);
    ASSERT_FALSE(b) << text;
    EXPECT_EQ(b.error().message(), refusal) << text;
  }
  // A parse error is passed on as it is.
  EXPECT_EQ(parseBootstrapServer("ftp://x").error().message(),
            "unknown scheme \"ftp\" (use udp://, tcp://, tls://, https:// or sdns://)");
}

}  // namespace
}  // namespace orvo::dnsproxy

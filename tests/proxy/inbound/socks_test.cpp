/*
 * Checks each SOCKS wire helper directly from tables, with no server or sockets: which host names
 * validHost accepts, how appendAddr encodes "host:port" text as a SOCKS5 address, the SOCKS5 and
 * SOCKS4 reply bytes, the method chooseMethod picks, exact credential matching, and parsing and
 * printing of addresses.
 */
#include "proxy/inbound/socks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/bytes.hpp"

namespace orvo::proxy::inbound {
namespace {

using testing::bytes;
using testing::hex;

TEST(SocksWire, ValidHost) {
  struct Case {
    std::string host;
    bool valid;
  };
  // IP literals pass, bracketed or not and with a zone after '%', as do names of up to 255 bytes;
  // a space, '/', '@', a stray ':' or '%', 0x7f, an empty name and a lone dot fail.
  const Case cases[] = {
      {"example.com", true},
      {"example.com.", true},  // one trailing dot is left out
      {"10.0.0.1", true},
      {"::1", true},
      {"[::1]", true},
      {"[10.0.0.1]", true},
      {"[2001:db8::1", false},  // brackets only as a pair
      {"::1]", false},
      {"[[::1]]", false},
      {"fe80::1%eth0", true},
      {"fe80::1%eth 0", false},  // a zone must be a valid name
      {"exa mple.com", false},
      {"a:b", false},
      {"a/b", false},
      {"a@b", false},
      {"a%b", false},
      {"", false},
      {".", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"b\xc3\xbc"
       "cher.de",
       true},  // bytes from 0x80 up pass
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validHost(c.host), c.valid) << base::quote(c.host);
  }
}

TEST(SocksWire, AppendAddr) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Text that cannot be encoded, because the port is bad or missing or there is no address, comes
  // out as type 1 with the zero address and port 0.
  std::string zero = bytes({1, 0, 0, 0, 0, 0, 0});
  // The zone of fe80::1%eth0 is dropped, the mapped address is written as IPv4, and a 300-byte
  // name is cut to 255 bytes with length byte 255.
  const Case cases[] = {
      {"10.0.0.1:53", bytes({1, 10, 0, 0, 1, 0, 53})},
      {"[::ffff:10.0.0.1]:53", bytes({1, 10, 0, 0, 1, 0, 53})},
      {"[2001:db8::1]:443",
       bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb})},
      {"[fe80::1%eth0]:80",
       bytes({4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {"example.com:80", bytes({3, 11}) + "example.com" + bytes({0, 80})},
      {"example.com:65535", bytes({3, 11}) + "example.com" + bytes({0xff, 0xff})},
      {"example.com:65536", zero},
      {"example.com:-1", zero},
      {"example.com:http", zero},
      {"example.com", zero},
      {"", zero},
      {std::string(300, 'x') + ":1", bytes({3, 255}) + std::string(255, 'x') + bytes({0, 1})},
  };
  for (const auto& c : cases) {
    // The leading 0xAA checks that appendAddr appends and leaves existing bytes untouched.
    std::vector<uint8_t> out{0xAA};  // appends after what is there
    appendAddr(out, c.text);
    EXPECT_EQ(hex(out), hex("\xAA" + c.want)) << c.text;
  }
}

TEST(SocksWire, Replies) {
  // Port 1080 is written as 0x04 0x38 (4*256 + 56 = 1080).
  EXPECT_EQ(hex(socks5ReplyBytes(0, "127.0.0.1:1080")),
            hex(bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38})));
  EXPECT_EQ(hex(socks5ReplyBytes(0, "[::ffff:127.0.0.1]:1080")),
            hex(bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38})));
  // No address, or one that is not an IP address: the zero address.
  EXPECT_EQ(hex(socks5ReplyBytes(7, "")), hex(bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(hex(socks5ReplyBytes(0, "/run/x.sock")), hex(bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(hex(socks5ReplyBytes(0, "example.com:80")), hex(bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(hex(socks4ReplyBytes(91)), hex(bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})));
}

TEST(SocksWire, MethodChoice) {
  struct Case {
    bool signIn;
    std::vector<uint8_t> offered;
    uint8_t want;
  };
  // With sign-in on, only method 2 is accepted; with it off, 0 is preferred over 2 in any order, 2
  // is taken when it is the only one, and anything else gives 0xFF.
  const Case cases[] = {
      {true, {0x00, 0x02}, 0x02}, {true, {0x02}, 0x02},        {true, {0x00}, 0xFF},
      {true, {}, 0xFF},           {false, {0x02, 0x00}, 0x00}, {false, {0x00}, 0x00},
      {false, {0x02}, 0x02},      {false, {0x01, 0x80}, 0xFF}, {false, {}, 0xFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseMethod(c.signIn, c.offered), c.want)
        << "sign-in " << c.signIn << ", " << c.offered.size() << " methods";
  }
}

TEST(SocksWire, CredentialsMatch) {
  struct Case {
    std::string user, password;
    bool want;
  };
  // Both fields must equal the configured ones byte for byte, so case, length and a trailing NUL
  // all count; empty credentials match only empty configured ones.
  const Case cases[] = {
      {"alice", "s3cret", true},
      {"alice", "s3creT", false},
      {"alicE", "s3cret", false},
      {"alice", "s3cre", false},
      {"alic", "s3cret", false},
      {"", "", false},
      {"alice", std::string("s3cret\0", 7), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credentialsMatch(c.user, c.password, "alice", "s3cret"), c.want)
        << c.user << " / " << c.password;
  }
  EXPECT_TRUE(credentialsMatch("", "", "", ""));
}

TEST(SocksWire, AddrPortAndIPText) {
  // A mapped IPv6 address comes back as IPv4 and a zone stays in the text; names and empty text
  // give no value.
  auto ap = addrPort("[::ffff:192.168.1.20]:5000");
  ASSERT_TRUE(ap.has_value());
  EXPECT_EQ(ap->toString(), "192.168.1.20:5000");
  EXPECT_EQ(addrPort("[fe80::1%eth0]:80")->toString(), "[fe80::1%eth0]:80");
  EXPECT_FALSE(addrPort("example.com:80").has_value());
  EXPECT_FALSE(addrPort("").has_value());

  // ipText takes 16 or 4 bytes, and the mapped 16-byte form prints as dotted IPv4.
  std::vector<uint8_t> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  EXPECT_EQ(ipText(mapped), "10.0.0.1");
  std::vector<uint8_t> v4{192, 0, 2, 7};
  EXPECT_EQ(ipText(v4), "192.0.2.7");
}

}  // namespace
}  // namespace orvo::proxy::inbound

/*
 * Exercises the sysnet text and path helpers through their observable results. It covers splitting
 * tool output into lines and `Key: value` pairs, and parsing and validating hosts, ports, bypass
 * entries and IP lists. It also covers strict integer parsing, folding output onto one line,
 * quoting command lines for display, spotting permission and missing-session phrases in error
 * text, and checking directories through an `OSFS`.
 */
#include "internal/sysnet/util.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/sysnet/fs.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::sysnet {
namespace {

using Strings = std::vector<std::string>;

TEST(Util, Lines) {
  struct Case {
    std::string in;
    Strings out;
  } cases[] = {
      {"a\r\nb\n", {"a", "b"}}, {"\n\nx\n\ny\n  \n\t\n", {"", "", "x", "", "y"}},
      {"\n\n\n", {}},           {"", {}},
      {"one", {"one"}},
  };
  // Interior empty lines are kept as "" and leading ones too, but trailing lines that are empty or
  // hold only spaces or tabs are dropped, so all-newline or empty input gives no lines; CRLF ends
  // a line like LF.
  for (const auto& c : cases) EXPECT_EQ(lines(c.in), c.out) << c.in;
}

TEST(Util, KeyValue) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> kv;
  } cases[] = {
      {"Enabled:", std::pair{"Enabled", ""}},
      {"Server: 10.0.0.1:8080", std::pair{"Server", "10.0.0.1:8080"}},
      {"  Port:\t8080 ", std::pair{"Port", "8080"}},
      {"URL:http://x: y", std::pair{"URL:http://x", "y"}},
      {"Ünïcode key: v", std::pair{"Ünïcode key", "v"}},
      {"key:value", std::nullopt},
      {"1 Server: x", std::nullopt},
      {"fe80::1", std::nullopt},
      {"Addr::1 x: y", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = keyValue(c.line);
    ASSERT_EQ(got.has_value(), c.kv.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->key, c.kv->first) << c.line;
      EXPECT_EQ(got->value, c.kv->second) << c.line;
    }
  }
}

TEST(Util, SplitHostPort) {
  // Surrounding spaces are trimmed and the brackets of an IPv6 literal removed, while the zone
  // after '%' stays part of the host.
  auto v6 = splitHostPort(" [fe80::1%en0]:443 ");
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->host, "fe80::1%en0");
  EXPECT_EQ(v6->port, 443);
  auto name = splitHostPort("proxy.local:8080");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->host, "proxy.local");

  struct Case {
    std::string in, err;
  } cases[] = {
      {"host:0", "sysnet: \"host:0\" has an invalid port"},
      {"host:65536", "sysnet: \"host:65536\" has an invalid port"},
      {"host:http", "sysnet: \"host:http\" has an invalid port"},
      {"-bad:80", "sysnet: \"-bad:80\" has an invalid host"},
      {"nohost", "sysnet: \"nohost\" is not host:port: address nohost: missing port in address"},
  };
  // Each failure message quotes the whole input; a missing port also carries the inner address
  // error after a colon.
  for (const auto& c : cases) {
    auto got = splitHostPort(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST(Util, ValidHostAndBypassEntry) {
  EXPECT_TRUE(validHost("fe80::1%en0"));
  EXPECT_TRUE(validHost("my_host.example"));
  EXPECT_TRUE(validHost("10.0.0.1"));
  // 253 characters is the longest host accepted; one more is refused.
  EXPECT_TRUE(validHost(std::string(253, 'a')));
  EXPECT_FALSE(validHost(std::string(254, 'a')));
  EXPECT_FALSE(validHost("-x.example"));
  EXPECT_FALSE(validHost(".example"));
  EXPECT_FALSE(validHost(""));
  EXPECT_FALSE(validHost("a b"));

  // Entries may be address ranges, wildcards, "<local>" or URLs, up to 255 characters. The
  // rejected set shows the rules: "<local>" is matched case-sensitively, and any entry starting
  // with '-' is refused.
  for (std::string ok :
       std::vector<std::string>{"<local>", "10.0.0.0/8", "fd00::/8", "::1", "*.example.com",
                                "192.168.?.*", "http://x:80/p", std::string(255, 'b')}) {
    EXPECT_TRUE(validBypassEntry(ok)) << ok;
  }
  for (std::string bad : std::vector<std::string>{"", "a b", "x;y", std::string(256, 'b'),
                                                  "<Local>", "-x", "--help", "-10.0.0.0/8"}) {
    EXPECT_FALSE(validBypassEntry(bad)) << bad;
  }
}

TEST(Util, DedupeAndParseIPs) {
  // Entries are trimmed and empty ones dropped; duplicates are found case-insensitively, non-ASCII
  // letters included, and the first spelling seen is the one kept.
  EXPECT_EQ(dedupe({"  A ", "a", "", "b", "B", " ÄB", "äb"}), (Strings{"A", "b", "ÄB"}));
  // Commas, semicolons and spaces around entries are stripped, and IPv6 is rewritten in lower-case
  // compressed form with its zone kept. Names and the incomplete "1.2.3" are dropped, but a
  // repeated address is not removed.
  EXPECT_EQ(parseIPs({" 10.0.0.1, ", ";2001:DB8::0:1;", "fe80::1%en0", "dns.example", "1.2.3",
                      "10.0.0.1"}),
            (Strings{"10.0.0.1", "2001:db8::1", "fe80::1%en0", "10.0.0.1"}));
}

TEST(Util, Atoi) {
  EXPECT_EQ(atoi(" 42 "), 42);
  EXPECT_EQ(atoi("-7"), -7);
  EXPECT_EQ(atoi("+7"), 7);
  // The most negative long long parses, while one past the largest positive value fails as
  // overflow; fractions, hex and inner spaces also fail.
  EXPECT_EQ(atoi("-9223372036854775808"), std::numeric_limits<long long>::min());
  for (auto bad : {"", "-", "1.5", "0x10", "9223372036854775808", "1 2"}) {
    EXPECT_FALSE(atoi(bad)) << bad;
  }
}

TEST(Util, OneLineAndCommandLine) {
  EXPECT_EQ(oneLine("a\r\nb\n"), "a | b");
  // Runs of spaces and tabs within a line collapse to one space and lines are joined with " | ",
  // so the blank line between y and z becomes an empty segment.
  EXPECT_EQ(oneLine("  x \t  y\n\n z  "), "x y | | z");
  // Plain arguments are left bare; an empty argument becomes "" and one with a space is wrapped in
  // double quotes.
  EXPECT_EQ(commandLine("/usr/sbin/networksetup", {"-setwebproxy", "Wi-Fi", "", "a b"}),
            "/usr/sbin/networksetup -setwebproxy Wi-Fi \"\" \"a b\"");
  EXPECT_EQ(quoteArg("it's"), "\"it's\"");
  // Quotes and control characters get C-style escapes inside double quotes; valid non-ASCII UTF-8
  // passes through and alone does not force quoting, while a stray byte such as 0xff is written as
  // \xff.
  EXPECT_EQ(quoteArg("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(quoteArg("tab\there é\x01\xff"), "\"tab\\there é\\x01\\xff\"");
  EXPECT_EQ(quoteArg("Ünïcode"), "Ünïcode");
}

TEST(Util, PhraseRecognition) {
  // Matching ignores case, as the upper-case inputs show.
  EXPECT_TRUE(looksLikePermissionDenied("ip: RTNETLINK answers: Operation Not Permitted"));
  EXPECT_TRUE(looksLikePermissionDenied("Error -60005 from AuthorizationCopyRights"));
  EXPECT_TRUE(looksLikePermissionDenied("ACCESS IS DENIED."));
  EXPECT_FALSE(looksLikePermissionDenied("no such file or directory"));
  EXPECT_TRUE(looksLikeNoUserSession("Cannot autolaunch D-Bus without X11 $DISPLAY"));
  EXPECT_TRUE(looksLikeNoUserSession(
      "GLib-GIO-Message: Using the 'memory' GSettings backend.  Your settings will not be saved"));
  EXPECT_FALSE(looksLikeNoUserSession("permission denied"));
}

TEST(Util, DirExists) {
  testing::TempDir dir;
  OSFS fs;
  std::string file = dir.write("f", "x");
  // True only for a directory: a regular file and a path that does not exist both give false.
  EXPECT_TRUE(dirExists(fs, dir.path()));
  EXPECT_FALSE(dirExists(fs, file));
  EXPECT_FALSE(dirExists(fs, dir.file("missing")));
}

}  // namespace
}  // namespace orvo::internal::sysnet

#include "proxy/importer/lists.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::proxy::importer {
namespace {

using Strings = std::vector<std::string>;

std::vector<listToken> toks(std::initializer_list<std::pair<const char*, bool>> items) {
  std::vector<listToken> out;
  for (const auto& [t, m] : items) out.push_back({t, m});
  return out;
}

TEST(TokenizeList, SeparatorsQuotesAndMissingSeparators) {
  struct Case {
    std::string text;
    int kind;
    std::vector<listToken> want;
  };
  const Case cases[] = {
      {"a.test; b.test\nc.test;;", kAppEntries,
       toks({{"a.test", false}, {"b.test", false}, {"c.test", true}})},
      {"\"Web Browser\"; Terminal", kAppEntries,
       toks({{"Web Browser", false}, {"Terminal", false}})},
      {"10.0.0.1 - 10.0.0.9 mail.test", kHostEntries,
       toks({{"10.0.0.1-10.0.0.9", false}, {"mail.test", true}})},
      {"10.0.0.1 - 10.0.0.9 mail.test", kAppEntries,
       toks({{"10.0.0.1 - 10.0.0.9 mail.test", false}})},
      {"\"a;b\nc", kAppEntries, toks({{"a;b", false}, {"c", true}})},
      {"a\"b;c\"d", kAppEntries, toks({{"ab;cd", false}})},
      // ";" after a line break clears the flag even for an empty item.
      {"a\n;b", kAppEntries, toks({{"a", false}, {"b", false}})},
      // An empty item ended by a line break leaves the flag as it was.
      {"a;\n\nb", kAppEntries, toks({{"a", false}, {"b", false}})},
      {"a\n\n b", kAppEntries, toks({{"a", false}, {"b", true}})},
      {"80 443;8080\t8443", kPortEntries,
       toks({{"80", false}, {"443", true}, {"8080", false}, {"8443", true}})},
      {"\"a b\" c", kHostEntries, toks({{"a b", false}, {"c", true}})},
      {"x\r\ny", kAppEntries, toks({{"x", false}, {"y", true}})},
      {"  ;  ; ", kAppEntries, {}},
      {"", kAppEntries, {}},
      {"\u00a0caf\u00e9\u2003", kAppEntries, toks({{"caf\u00e9", false}})},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizeList(c.text, c.kind), c.want) << c.text;
}

TEST(TokenizeList, SqueezeDashesAndJoin) {
  EXPECT_EQ(squeezeDashes("8000 - 9000"), "8000-9000");
  EXPECT_EQ(squeezeDashes("a \t-\t b - c"), "a-b-c");
  EXPECT_EQ(squeezeDashes("\"x - y\""), "\"x-y\"");  // quotes do not protect
  EXPECT_EQ(squeezeDashes("no dash  here"), "no dash  here");

  EXPECT_EQ(joinList({"Web Browser", "Terminal"}), "\"Web Browser\"; Terminal");
  EXPECT_EQ(joinList({"a;b", "tab\there", "c"}), "\"a;b\"; \"tab\there\"; c");
  EXPECT_EQ(joinList({}), "");
  const Strings items{"Web Browser", "a;b", "x", "10.0.0.0/8"};
  EXPECT_EQ(modelList(joinList(items)), items);
}

struct HostCase {
  std::string entry;
  std::string err;  // empty: accepted
  hostKind kind = hostKind::exactName;
  std::string text = {};
  std::string value = {};
};

TEST(ParseHost, EveryKindAndError) {
  using K = hostKind;
  const HostCase cases[] = {
      {" Mail.TEST. ", "", K::exactName, "mail.test", "mail.test"},
      {"mail.test..", "", K::exactName, "mail.test.", "mail.test."},
      {"my-host.local", "", K::exactName, "my-host.local", "my-host.local"},
      {"b\u00fccher.example", "", K::exactName, "b\u00fccher.example", "b\u00fccher.example"},
      {"\u0411\u042e.\u0420\u0424", "", K::exactName, "\u0431\u044e.\u0440\u0444",
       "\u0431\u044e.\u0440\u0444"},
      {"*.mail.test", "", K::wildcard, "*.mail.test", "*.mail.test"},
      {"ad?.test", "", K::wildcard, "ad?.test", "ad?.test"},
      {"+.Mail.test", "", K::suffix, "+.mail.test", "mail.test"},
      {"KEYWORD: Ads", "", K::keyword, "keyword:ads", "ads"},
      {"/^ad[sx]/", "", K::regex, "/^ad[sx]/", "^ad[sx]"},
      {"192.168.1.7", "", K::singleAddr, "192.168.1.7", ""},
      {"[::1]", "", K::singleAddr, "::1", ""},
      {"2001:DB8:0:0::1", "", K::singleAddr, "2001:db8::1", ""},
      {"::ffff:10.0.0.1", "", K::singleAddr, "10.0.0.1", ""},
      {"10.0.0.1-10.0.0.1", "", K::singleAddr, "10.0.0.1", ""},
      {"10.0.0.1-10.0.0.9", "", K::addrRange, "10.0.0.1-10.0.0.9", ""},
      {"2001:db8::1-2001:db8::ff", "", K::addrRange, "2001:db8::1-2001:db8::ff", ""},
      {"::ffff:10.0.0.1-10.0.0.5", "", K::addrRange, "10.0.0.1-10.0.0.5", ""},
      {"192.168.1.7/24", "", K::network, "192.168.1.0/24", ""},
      {"10.1.2.3/8", "", K::network, "10.0.0.0/8", ""},
      {"2001:DB8::/32", "", K::network, "2001:db8::/32", ""},
      {"[2001:db8::]/32", "", K::network, "2001:db8::/32", ""},
      {"::ffff:10.1.0.0/112", "", K::network, "10.1.0.0/16", ""},
      {"::ffff:10.1.0.0/90", "", K::network, "0.0.0.0/0", ""},
      {"%ComputerName%", "", K::computerName, "%ComputerName%", ""},
      {"%simplehostnames%", "", K::simpleHostnames, "%SimpleHostnames%", ""},
      {"%lan%", "", K::lan, "%LAN%", ""},
      // Errors, in the order the steps run.
      {"  ", "empty entry"},
      {"%foo%", "unknown placeholder %foo%"},
      {"//", "empty regular expression"},
      {"/a\"b/", "regular expression /a\"b/ contains a quote or line break"},
      {"/a(b/", "invalid regular expression /a(b/"},
      {"/(?=x)/", "invalid regular expression /(?=x)/"},
      {"keyword:a b", "invalid keyword \"keyword:a b\""},
      {"keyword:a;b", "invalid keyword \"keyword:a;b\""},
      {"keyword:", "\"keyword:\": invalid character ':' in a host name"},
      {"a b.test", "\"a b.test\" contains a blank or a quote"},
      {"a\"b", "\"a\\\"b\" contains a blank or a quote"},
      {"10.0.0.0/33", "invalid network \"10.0.0.0/33\""},
      {"10.0.0.0/08", "invalid network \"10.0.0.0/08\""},
      {"fe80::1%en0/64", "invalid network \"fe80::1%en0/64\""},
      {"host/path", "invalid network \"host/path\""},
      {"10.0.0.9-10.0.0.1", "reversed address range \"10.0.0.9-10.0.0.1\""},
      {"10.0.0.1-::1", "invalid address range \"10.0.0.1-::1\""},
      {"10.0.0.1-x", "invalid address range \"10.0.0.1-x\""},
      {"fe80::1%en0-fe80::2", "invalid address range \"fe80::1%en0-fe80::2\""},
      {"fe80::1%en0", "address \"fe80::1%en0\" has a zone"},
      {"+.*.mail.test", "\"+.*.mail.test\": wildcards are not allowed here"},
      {"+.", "\"+.\": invalid character '+' in a host name"},  // the "." goes first
      {"+..", "\"+..\": empty host name"},
      {".a.test", "\".a.test\": empty label in a host name"},
      {"a..b", "\"a..b\": empty label in a host name"},
      {"a!b", "\"a!b\": invalid character '!' in a host name"},
      {"[::1", "\"[::1\": invalid character '[' in a host name"},
      {"010.0.0.1", "", K::exactName, "010.0.0.1", "010.0.0.1"},
      {std::string(254, 'a'), "\"" + std::string(254, 'a') + "\": host name is too long"},
      {"bad\xff", "\"bad\\xff\": invalid character '\xef\xbf\xbd' in a host name"},
  };
  for (const auto& c : cases) {
    auto got = parseHost(c.entry);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.entry;
      EXPECT_EQ(got.error().message(), c.err) << c.entry;
      continue;
    }
    ASSERT_TRUE(got) << c.entry << ": " << got.error().message();
    EXPECT_EQ(got->kind, c.kind) << c.entry;
    EXPECT_EQ(got->text, c.text) << c.entry;
    EXPECT_EQ(got->value, c.value) << c.entry;
  }
}

TEST(ParseHost, AddressFields) {
  auto range = parseHost("10.0.0.1-10.0.0.9");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first.toString(), "10.0.0.1");
  EXPECT_EQ(range->last.toString(), "10.0.0.9");
  auto single = parseHost("[2001:db8::1]");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->first, single->last);
  auto net = parseHost("10.1.2.3/8");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->network.toString(), "10.0.0.0/8");
}

TEST(Entries, HostnameAndLiteralChecks) {
  EXPECT_TRUE(checkHostname("a_b-c.d", false));
  EXPECT_EQ(checkHostname("", true).error().message(), "empty host name");
  EXPECT_EQ(checkHostname("a*b", false).error().message(), "wildcards are not allowed here");
  // The first offending character decides.
  EXPECT_EQ(checkHostname("a*!", false).error().message(), "wildcards are not allowed here");
  EXPECT_EQ(checkHostname("a\tb", true).error().message(),
            "invalid character '\\t' in a host name");
  EXPECT_TRUE(isIPLiteral("[[::1]]"));
  EXPECT_TRUE(isIPLiteral("fe80::1%en0"));
  EXPECT_FALSE(isIPLiteral("example.com"));
  EXPECT_FALSE(isIPLiteral("[]"));
}

struct EntryCase {
  std::string in;
  std::string want;  // the normalised entry, or the error
  bool ok;
};

void expectEntry(const base::Result<std::string>& got, const EntryCase& c) {
  if (c.ok) {
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Entries, Ports) {
  const EntryCase cases[] = {
      {" 8000 - 8080 ", "8000-8080", true},
      {"0080", "80", true},
      {"80-80", "80", true},
      {"1-65535", "1-65535", true},
      {"443-80", "reversed port range \"443-80\"", false},
      {"0", "invalid port \"0\"", false},
      {"80-", "invalid port range \"80-\"", false},
      {"-80", "invalid port \"-80\"", false},
      {"65536", "invalid port \"65536\"", false},
      {"123456", "invalid port \"123456\"", false},
      {"80-90-100", "invalid port range \"80-90-100\"", false},
      {"http", "invalid port \"http\"", false},
      {" ", "empty entry", false},
  };
  for (const auto& c : cases) expectEntry(normPort(c.in), c);
  EXPECT_EQ(portNumber("65535"), 65535);
  EXPECT_EQ(portNumber("00001"), 1);
  EXPECT_EQ(portNumber("000001").error().message(), "not a port");
  EXPECT_EQ(portNumber("").error().message(), "not a port");
  EXPECT_EQ(portNumber("+80").error().message(), "not a port");
  EXPECT_EQ(portNumber("0").error().message(), "port out of range");
  EXPECT_EQ(portNumber("99999").error().message(), "port out of range");
}

TEST(Entries, Applications) {
  const EntryCase cases[] = {
      {"\"Terminal.app\"", "Terminal.app", true},
      {"pid=", "pid=", true},
      {"PID= 42", "PID= 42", true},
      {"pid=+7", "pid=+7", true},
      {"pid=0", "\"pid=0\" is not a process id", false},
      {"pid=-3", "\"pid=-3\" is not a process id", false},
      {"pid=x", "\"pid=x\" is not a process id", false},
      {"pid=9223372036854775807", "pid=9223372036854775807", true},
      {"pid=9223372036854775808", "\"pid=9223372036854775808\" is not a process id", false},
      {"pid=99999999999999999999999", "\"pid=99999999999999999999999\" is not a process id", false},
      {"a\x01"
       "b",
       "\"a\\x01b\" contains a control character", false},
      {"a\u0085b", "\"a\\u0085b\" contains a control character", false},
      {"\"\"", "empty entry", false},
  };
  for (const auto& c : cases) expectEntry(normApp(c.in), c);
  EXPECT_EQ(normalizeEntry(kHostEntries, "+.A.test"), "+.a.test");
  EXPECT_EQ(normalizeEntry(kPortEntries, "0080"), "80");
  EXPECT_EQ(normalizeEntry(kAppEntries, " Safari "), "Safari");
}

TEST(GlobToRegex, EscapesMetacharacters) {
  EXPECT_EQ(globToRegex("*.mail.test"), "^.*\\.mail\\.test$");
  EXPECT_EQ(globToRegex("a?b"), "^a.b$");
  EXPECT_EQ(globToRegex("x+(y)|[z]{1}^$\\"), "^x\\+\\(y\\)\\|\\[z\\]\\{1\\}\\^\\$\\\\$");
  EXPECT_EQ(globToRegex("Caf\u00e9"), "^Caf\u00e9$");
}

Strings prefixes(const std::string& first, const std::string& last) {
  Strings out;
  for (const auto& p : rangePrefixes(*base::parseAddr(first), *base::parseAddr(last))) {
    out.push_back(p.toString());
  }
  return out;
}

TEST(AddressArithmetic, RangesAndBounds) {
  EXPECT_EQ(prefixes("10.0.0.1", "10.0.0.6"),
            (Strings{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
  EXPECT_EQ(prefixes("0.0.0.0", "255.255.255.255"), Strings{"0.0.0.0/0"});
  EXPECT_EQ(prefixes("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), Strings{"::/0"});
  EXPECT_EQ(prefixes("255.255.255.255", "255.255.255.255"), Strings{"255.255.255.255/32"});
  EXPECT_EQ(prefixes("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
                     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
            Strings{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"});
  EXPECT_EQ(prefixes("10.0.0.9", "10.0.0.1"), Strings{});
  EXPECT_EQ(prefixes("0.0.0.1", "255.255.255.254").size(), 62u);
  EXPECT_EQ(prefixes("::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe").size(), 254u);
  EXPECT_TRUE(rangePrefixes(base::Addr(), *base::parseAddr("::1")).empty());

  struct Bounds {
    std::string net, first, last;
  };
  const Bounds bounds[] = {
      {"10.1.2.3/8", "10.0.0.0", "10.255.255.255"},
      {"0.0.0.0/0", "0.0.0.0", "255.255.255.255"},
      {"::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::1/128", "2001:db8::1", "2001:db8::1"},
  };
  for (const auto& b : bounds) {
    auto [first, last] = prefixBounds(*base::parsePrefix(b.net));
    EXPECT_EQ(first.toString(), b.first) << b.net;
    EXPECT_EQ(last.toString(), b.last) << b.net;
  }
}

}  // namespace
}  // namespace orvo::proxy::importer

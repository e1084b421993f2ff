/*
 * Tests the proxy's matching layer: splitting list text, compiling host, port and application
 * patterns, matching host lists, sorting addresses into LAN or not, glob matching, and compiling
 * and running rule lists. Host lists come from CompileHosts and are queried with Match, and a
 * seeded random test checks that the indexed Match gives the same answer as calling matchPat on
 * each entry of pats(). Application patterns from compileApps are tried against AppInfo records
 * through appsMatch, which also walks the ancestors until isLauncher stops it. Rules are compiled
 * by CompileRules against a map of named rule sets; Match picks a rule, and Explain also returns
 * one Step per rule it tried, in order.
 */
#include "proxy/core/match.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/text.hpp"
#include "support/model_builders.hpp"

namespace orvo::proxy::core {
namespace {

using base::Addr;
using model::Rule;

// Parses an address used as test input. A parse failure is a non-fatal expectation failure that
// names the text, and the empty Addr is returned so the test keeps running.
Addr matchIp(std::string_view text) {
  auto a = base::parseAddr(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : Addr{};
}

// Semicolons and every line-break form (\r, \n, \r\n) separate items. Double quotes protect
// separators and are removed even in mid-item, so "x\"y;\nz\"w" yields one item. An unclosed quote
// runs to the end. Items are trimmed, and empty items are dropped, including a quoted "".
TEST(SplitList, Grammar) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a; \"b;c\";c ;\n\nd", {"a", "b;c", "c", "d"}},
      {"a; \"b;c\" ;\n\nd", {"a", "b;c", "d"}},
      {"", {}},
      {" ;\n\r ;\t; ", {}},
      {"one\rtwo\r\nthree", {"one", "two", "three"}},
      {"x\"y;\nz\"w", {"xy;\nzw"}},
      {"\"a b\"; \"\"; c", {"a b", "c"}},
      {"open \"quote; never closed", {"open quote; never closed"}},
      {"\xc2\xa0wide\xe3\x80\x80", {"wide"}},  // Unicode white space is trimmed too
  };
  // base::quote in the failure message shows the control characters of a failing case readably.
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.text), c.want) << base::quote(c.text);
}

// Names are lower-cased and lose one trailing dot. A "+." prefix gives a suffix entry whose s has
// the prefix removed. A keyword is trimmed and lower-cased. Regular expressions and every address
// kind leave s empty.
TEST(CompileHost, Kinds) {
  struct Case {
    std::string item;
    hostKind kind;
    std::string s;
  };
  const std::vector<Case> cases = {
      {"Example.COM.", hostKind::exact, "example.com"},
      {"my-host", hostKind::exact, "my-host"},
      {"*.corp.test", hostKind::wildcard, "*.corp.test"},
      {"host?.test.", hostKind::wildcard, "host?.test"},
      {"+.Corp.Test.", hostKind::suffix, "corp.test"},
      {"keyword: Ads ", hostKind::keyword, "ads"},
      {"/^ads[0-9]+\\./", hostKind::regex, ""},
      {"10.1.2.3/8", hostKind::network, ""},
      {"[2001:db8::1/32]", hostKind::network, ""},
      {"10.0.0.1 - 10.0.0.9", hostKind::range, ""},
      {"192.168.1.1", hostKind::addr, ""},
      {"[::1]", hostKind::addr, ""},
      {"::ffff:1.2.3.4", hostKind::addr, ""},
      {"%computername%", hostKind::computerName, ""},
      {"%SimpleHostnames%", hostKind::simpleHostnames, ""},
      {"%LAN%", hostKind::lan, ""},
  };
  for (const auto& c : cases) {
    auto p = compileHost(c.item);
    ASSERT_TRUE(p) << c.item << ": " << p.error().message();
    EXPECT_EQ(p->kind, c.kind) << c.item;
    EXPECT_EQ(p->s, c.s) << c.item;
  }
  EXPECT_EQ(compileHost("10.1.2.3/8")->prefix.toString(), "10.0.0.0/8");
  EXPECT_EQ(compileHost("::ffff:1.2.3.4")->lo.toString(), "1.2.3.4");
  // A range whose start is written in mapped form still compiles, and its start is held as IPv4,
  // so it meets plain IPv4 bounds and queries in the same family.
  auto range = compileHost("::ffff:10.0.0.1-10.0.0.9");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->kind, hostKind::range);
  EXPECT_TRUE(range->lo.is4());
}

// Each message quotes the whole item. A reversed range and a range mixing IPv4 and IPv6 both fail
// as "incorrect address range". A prefix over 32 fails for IPv4, and so does a bracketed address
// with its prefix outside the brackets, while "[2001:db8::1/32]" compiles as a network.
TEST(CompileHost, Errors) {
  struct Case {
    std::string item;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"keyword:", "empty keyword in \"keyword:\""},
      {"keyword:   ", "empty keyword in \"keyword:   \""},
      {"+.", "empty domain in \"+.\""},
      {"+..", "empty domain in \"+..\""},
      {"10.0.0.9-10.0.0.1", "incorrect address range \"10.0.0.9-10.0.0.1\""},
      {"10.0.0.1-::1", "incorrect address range \"10.0.0.1-::1\""},
      {"my host", "a host name cannot contain spaces: \"my host\""},
      {"tab\there", "a host name cannot contain spaces: \"tab\\there\""},
      {"10.0.0.0/33", "incorrect network \"10.0.0.0/33\""},
      {"a/b", "incorrect network \"a/b\""},
      {"[2001:db8::1]/32", "incorrect network \"[2001:db8::1]/32\""},
  };
  for (const auto& c : cases) {
    auto p = compileHost(c.item);
    ASSERT_FALSE(p) << c.item;
    EXPECT_EQ(p.error().message(), c.want);
  }
  // Only the fixed prefix is checked, because the rest of the message is the regular expression
  // library's own text.
  auto bad = compileHost("/(unclosed/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("bad regular expression \"/(unclosed/\": "))
      << bad.error().message();
}

TEST(HostList, Match) {
  struct Case {
    std::string list;
    std::string name;
    std::string addr;  // empty: absent
    bool want;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com", "", true},
      {"EXAMPLE.com.", "example.com", "", true},
      {"example.com", "www.example.com", "", false},
      {"*.corp.test", "corp.test", "", false},
      {"*.corp.test", "a.corp.test", "", true},
      {"*", "", "", false},
      {"+.corp.test", "corp.test", "", true},
      {"+.corp.test", "a.b.corp.test", "", true},
      {"+.corp.test", "badcorp.test", "", false},
      {"keyword:tube", "www.youtube.com", "", true},
      {"keyword:tube", "", "1.2.3.4", false},
      {"/^ADS[0-9]+\\./", "ads12.example.com", "", true},
      {"/^ads[0-9]+\\./", "x.ads12.example.com", "", false},
      {"/example/", "www.example.org", "", true},
      {"//", "", "", false},
      {"10.0.0.0/8", "", "10.200.1.1", true},
      {"10.0.0.0/8", "", "::ffff:10.200.1.1", true},
      {"10.0.0.0/8", "10.200.1.1", "", false},
      {"fe80::/10", "", "fe80::1%eth0", true},
      {"10.0.0.1-10.0.0.9", "", "10.0.0.9", true},
      {"10.0.0.1-10.0.0.9", "", "10.0.0.10", false},
      {"::1-::9", "", "0.0.0.5", false},
      {"192.168.1.1", "192.168.1.1", "", true},
      {"192.168.1.1", "", "192.168.1.1", true},
      {"192.168.1.1", "", "192.168.1.2", false},
      {"[::1]", "", "::1", true},
      {"fe80::1%eth0", "", "fe80::1", false},
      {"fe80::1%eth0", "fe80::1%eth0", "", true},
      {"%SimpleHostnames%", "intranet", "", true},
      {"%SimpleHostnames%", "a.b", "", false},
      {"%SimpleHostnames%", "", "", false},
      {"%LAN%", "printer.local", "", true},
      {"%LAN%", "nas.lan", "", true},
      {"%LAN%", "router.home.arpa", "", true},
      {"%LAN%", "localhost", "", true},
      {"%LAN%", "", "100.64.1.1", true},
      {"%LAN%", "example.com", "93.184.216.34", false},
      {" ; ;", "example.com", "", false},
      {"a.test; +.b.test; 10.0.0.0/8", "x.b.test", "", true},
      // Wildcard forms the index of a long list answers without trying them one by one.
      {"ab*ba", "aba", "", false},
      {"ab*ba", "abba", "", true},
      {"ab*ba", "ab.x.ba", "", true},
      {"www.*", "www.", "", true},
      {"www.*", "www", "", false},
      {"*ample.com", "example.com", "", true},
      {"*ample.com", "ample.co", "", false},
      {"*.corp.test", ".corp.test", "", true},
      {"*tube*", "youtube.com", "", true},
      {"*tube*", "tub.e", "", false},
      {"**tube**", "tube", "", true},
      {"h?st.*.test", "host.a.test", "", true},
      {"h?st.*.test", "hst.a.test", "", false},
      {"*.b*.c", "a.b.c", "", true},
      {"keyword:b.c", "a.b.c", "", true},
      {"/\\.B\\.C$/", "a.b.c", "", true},
      {"/^b\\./", "a.b.c", "", false},
  };
  // Padded to a length that is indexed, every list must answer the same.
  std::string padding;
  // Twenty entries of the form padN.invalid, which no case's name can hit, are appended. Each case
  // therefore runs once as a short list and once as a long one, and both must give the same
  // answer.
  for (int i = 0; i < 20; ++i) padding += fmt::format("; pad{}.invalid", i);
  for (const auto& c : cases) {
    for (const std::string& text : {c.list, c.list + padding}) {
      auto list = CompileHosts(text);
      ASSERT_TRUE(list) << text << ": " << list.error().message();
      // An empty addr string stands for no address, passed as the empty Addr.
      Addr a = c.addr.empty() ? Addr{} : matchIp(c.addr);
      EXPECT_EQ(list->Match(c.name, a), c.want) << text << " / " << c.name << " / " << c.addr;
    }
  }
}

// %ComputerName% matches this machine's full host name and its first label, but not the name with
// more labels after it, and never the empty name. The test is skipped when the host name cannot be
// read.
TEST(HostList, ComputerName) {
  const std::string& host = ownHostName();
  if (host.empty()) GTEST_SKIP() << "this computer's host name cannot be read";
  auto list = CompileHosts("%ComputerName%");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->Match(host, Addr{}));
  // If the host name has no dot, find returns npos and substr keeps the whole name, so the check
  // repeats the full-name case.
  EXPECT_TRUE(list->Match(host.substr(0, host.find('.')), Addr{}));
  EXPECT_FALSE(list->Match(host + ".elsewhere.test", Addr{}));
  EXPECT_FALSE(list->Match("", Addr{}));
}

// hasIPs is true when at least one entry matches by address (a network, a range, a single address
// or %LAN%). Lists made only of name kinds give false, including the %SimpleHostnames% and
// %ComputerName% forms.
TEST(HostList, HasIPs) {
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{
           {"a.test; +.b; *.c; keyword:d; /e/; %SimpleHostnames%; %ComputerName%", false},
           {"a.test; 10.0.0.0/8", true},
           {"10.0.0.1-10.0.0.2", true},
           {"1.2.3.4", true},
           {"%LAN%", true}}) {
    EXPECT_EQ(CompileHosts(text)->hasIPs(), want) << text;
  }
}

// The index must answer exactly as trying every entry in order, for lists of every kind and
// lists heavy in keywords, regular expressions or wildcards, and for names of any case, bytes
// and length.
TEST(HostList, IndexAgreesWithScan) {
  // A fixed seed makes every run build the same lists and queries, so a failing list and name can
  // be reproduced from the message.
  std::mt19937 rng(20240611);
  // Returns a value from 0 to n-1; for example, pick(4) gives 0, 1, 2 or 3.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Mixed-case and non-ASCII labels exercise case folding and multi-byte names in both entries and
  // queries.
  const std::vector<std::string> labels = {"a",
                                           "b",
                                           "corp",
                                           "test",
                                           "x1",
                                           "ab",
                                           "local",
                                           "\xc3\xa9t\xc3\xa9",
                                           "Ab",
                                           "ba",
                                           "\xc3\x89T\xc3\x89"};
  auto label = [&] { return labels[pick(static_cast<int>(labels.size()))]; };
  // pick(4) gives 0 to 3 extra parts and the loop runs to parts inclusive, so each name has 1 to 4
  // dot-joined labels.
  auto name = [&] {
    std::string n;
    int parts = pick(4);
    for (int i = 0; i <= parts; ++i) {
      if (i) n += '.';
      n += label();
    }
    return n;
  };
  // Wildcards made of small pieces, so that they overlap and hit often.
  auto wildcard = [&] {
    // One wildcard in 30 is the bare "*".
    if (pick(30) == 0) return std::string("*");
    // "*" is listed twice so that stars come up more often than other pieces. The lone non-ASCII
    // byte lets a wildcard end in the middle of a multi-byte character.
    const std::vector<std::string> pieces = {"*", "*", "?", ".", "a", "b", "corp", "t", "\xc3"};
    std::string w;
    int n = 1 + pick(5);
    for (int i = 0; i < n; ++i) w += pieces[pick(static_cast<int>(pieces.size()))];
    // Pieces with no '*' or '?' would compile as an exact name, so a '*' is appended to keep the
    // entry a wildcard; for example, "a.b" becomes "a.b*".
    if (w.find_first_of("*?") == std::string::npos) w += '*';
    return w;
  };
  // Keyword forms: one label, two labels joined by a dot, the first byte of a label, or a label
  // with a leading dot.
  auto keyword = [&] {
    switch (pick(4)) {
      case 0:
        return "keyword:" + label();
      case 1:
        return "keyword:" + label() + "." + label();
      case 2:
        // For a label that begins with a multi-byte character, this keeps a single byte, so a
        // keyword can be part of a character.
        return "keyword:" + label().substr(0, 1);
      default:
        return "keyword:." + label();
    }
  };
  // Regular expression forms: anchored at the start, anchored at the end, an alternation, an
  // upper-case non-ASCII literal, or a bare label.
  auto regex = [&] {
    switch (pick(5)) {
      case 0:
        return "/^" + label() + "\\./";
      case 1:
        return "/\\." + label() + "$/";
      case 2:
        return std::string("/(a|b)+\\.t/");
      case 3:
        return std::string("/\xc3\x89T/");  // upper-case letters match lower-case names
      default:
        return "/" + label() + "/";
    }
  };
  // Addresses stay within 10.0-2.0-3.x so they often fall inside the generated IPv4 networks and
  // ranges.
  auto addr4 = [&] { return fmt::format("10.{}.{}.{}", pick(3), pick(4), pick(256)); };
  // Both parts print in hex, so addresses stay under fd00::0-2:0-12b, near the generated IPv6
  // networks and ranges.
  auto addr6 = [&] { return fmt::format("fd00::{:x}:{:x}", pick(3), pick(300)); };
  auto entry = [&]() -> std::string {
    // There are fifteen choices. Wildcards get two, so they come up twice as often as any other
    // kind.
    switch (pick(15)) {
      case 0:
        // One name entry in 20 is a lone dot.
        return pick(20) == 0 ? "." : name();
      case 1:
      case 2:
        return wildcard();
      case 3:
        return "+." + name();
      case 4:
        return keyword();
      case 5:
        return regex();
      case 6:
        // Prefix lengths run from 16 to 32, so some networks are single addresses.
        return fmt::format("10.{}.{}.0/{}", pick(3), pick(4), 16 + pick(17));
      case 7:
        // IPv6 prefix lengths run from 100 to 128.
        return fmt::format("fd00::{:x}:0/{}", pick(3), 100 + pick(29));
      case 8: {
        // The start's third octet is 0 or 1 and the end's is 2 or 3, so every range is ascending
        // and always compiles.
        int lo = pick(256);
        return fmt::format("10.1.{}.{}-10.1.{}.{}", pick(2), lo, 2 + pick(2), pick(256));
      }
      case 9:
        return addr4();
      case 10:
        return addr6();
      case 11:
        return "%SimpleHostnames%";
      case 12:
        return "%LAN%";
      case 13:
        return "*." + name();
      default:
        // The start is at most 99 and the end at least 100, so the range is never reversed.
        return fmt::format("fd00::{:x}-fd00::{:x}", pick(100), 100 + pick(400));
    }
  };
  // Long names: labels repeated to 64 KiB, then a short name, so that suffix entries can hit;
  // or a short name first, so that head entries can.
  auto longName = [&] {
    // The unit is either "a." or a random label with a dot, repeated until the fill reaches at
    // least 65536 bytes.
    std::string fill;
    std::string unit = pick(2) ? "a." : label() + ".";
    while (fill.size() < 65536) fill += unit;
    // The fill ends in a dot, so fill + name joins cleanly and suffix entries can hit. In the
    // other order the fill's last dot is dropped, so the short name comes first and entries
    // anchored at the start can hit.
    return pick(2) ? fill + name() : name() + "." + fill.substr(0, fill.size() - 1);
  };
  // Each ASCII lower-case letter becomes upper case with a one-in-three chance. Other bytes are
  // left alone, so multi-byte labels keep their case.
  auto mixCase = [&](std::string n) {
    for (char& c : n) {
      if (c >= 'a' && c <= 'z' && pick(3) == 0) c = static_cast<char>(c - 'a' + 'A');
    }
    return n;
  };

  // Entries that match no generated name bring every list to a length that is indexed, so that
  // short lists, whose answer is often false, test the index too.
  std::string padding;
  // Sixteen pN.q entries; no generated label is "q" or pN, so the padding never decides an answer.
  for (int i = 0; i < 16; ++i) padding += fmt::format("p{}.q;", i);
  for (int round = 0; round < 400; ++round) {
    // Lists of every kind, then lists heavy in one kind.
    int heavy = round < 160 ? -1 : round % 3;
    std::string text = padding;
    // Odd rounds build 1 to 6 entries and even rounds 1 to 100, on top of the padding.
    int n = 1 + pick(round % 2 ? 6 : 100);
    for (int i = 0; i < n; ++i) {
      if (heavy == 0 && pick(4) != 0) {
        text += keyword();
      } else if (heavy == 1 && pick(4) != 0) {
        text += regex();
      } else if (heavy == 2 && pick(4) != 0) {
        text += wildcard();
      } else {
        text += entry();
      }
      text += ";";
    }
    auto list = CompileHosts(text);
    ASSERT_TRUE(list) << text << ": " << list.error().message();
    for (int q = 0; q < 20; ++q) {
      std::string qname;
      Addr qaddr;
      // The first query of every fourth round uses a long name. Otherwise: 0 is a name, sometimes
      // with a leading dot; 1 is an address alone; 2 is an IPv4 text given as a name; 3 is a
      // mixed-case name; 4 and 5 are a name with an IPv4-mapped address.
      switch (q == 0 && round % 4 == 0 ? -1 : pick(6)) {
        case -1:
          qname = longName();
          break;
        case 0:
          qname = (pick(4) == 0 ? "." : "") + name();
          break;
        case 1:
          qaddr = matchIp(pick(2) ? addr4() : addr6());
          break;
        case 2:
          qname = addr4();
          break;
        case 3:
          qname = mixCase(name());
          break;
        default:
          qname = name();
          qaddr = matchIp("::ffff:" + addr4());
      }
      // Match gets qaddr as it is, while the scan is given the unmapped form, so mapped addresses
      // must reach IPv4 entries through both paths alike.
      Addr unmapped = qaddr.unmap();
      bool scan = std::any_of(list->pats().begin(), list->pats().end(),
                              [&](const hostPat& p) { return matchPat(p, qname, unmapped); });
      // The name is cut to 200 bytes in the message because long names run past 64 KiB.
      ASSERT_EQ(list->Match(qname, qaddr), scan)
          << "list " << text << "\nname " << qname.substr(0, 200) << " (" << qname.size()
          << " bytes) addr " << qaddr.toString();
    }
  }
}

TEST(IsLAN, Table) {
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{{"10.1.2.3", true},
                                                                     {"172.31.255.255", true},
                                                                     {"172.32.0.0", false},
                                                                     {"192.168.0.1", true},
                                                                     {"127.0.0.1", true},
                                                                     {"169.254.9.9", true},
                                                                     {"100.64.1.1", true},
                                                                     {"100.128.0.1", false},
                                                                     {"::1", true},
                                                                     {"fd12::1", true},
                                                                     {"fe80::1", true},
                                                                     {"fe80::1%eth0", true},
                                                                     {"224.0.0.251", true},
                                                                     {"ff02::fb", true},
                                                                     {"255.255.255.255", true},
                                                                     {"::ffff:192.168.1.1", true},
                                                                     {"8.8.8.8", false},
                                                                     {"2001:db8::1", false}}) {
    EXPECT_EQ(IsLAN(matchIp(text)), want) << text;
  }
  EXPECT_FALSE(IsLAN(Addr{}));
}

// Commas, semicolons and line breaks separate items. Empty items are skipped, a leading '+' is
// accepted, duplicates are kept in order, spaces may surround '-', and empty text gives an empty
// list.
TEST(CompilePorts, Table) {
  auto ranges = CompilePorts("80, 443; 8000-8100");
  ASSERT_TRUE(ranges);
  EXPECT_EQ(*ranges, (std::vector<portRange>{{80, 80}, {443, 443}, {8000, 8100}}));
  EXPECT_EQ(*CompilePorts(" +22 ,, 22\n1 - 65535"),
            (std::vector<portRange>{{22, 22}, {22, 22}, {1, 65535}}));
  EXPECT_TRUE(CompilePorts("")->empty());

  struct Case {
    std::string text;
    std::string want;
  };
  // Port 0 and ports over 65535 are reported before order, so "10-0" names port 0 rather than a
  // reversed range, and "80--5" is reported as reversed. A number too long to parse counts as an
  // incorrect port. The first bad item ends compilation, as "443, 80-x" shows.
  const std::vector<Case> cases = {
      {"0", "port 0 is not allowed (\"0\")"},
      {"10-0", "port 0 is not allowed (\"10-0\")"},
      {"70000", "port above 65535 (\"70000\")"},
      {"1-70000", "port above 65535 (\"1-70000\")"},
      {"90-80", "reversed port range \"90-80\""},
      {"80--5", "reversed port range \"80--5\""},
      {"x", "incorrect port \"x\""},
      {"-5", "incorrect port \"-5\""},
      {"99999999999999999999", "incorrect port \"99999999999999999999\""},
      {"80-x", "incorrect port range \"80-x\""},
      {"80-", "incorrect port range \"80-\""},
      {"443, 80-x", "incorrect port range \"80-x\""},
  };
  for (const auto& c : cases) {
    auto r = CompilePorts(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(GlobMatch, Table) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"*", "", true},          {"*", "abc", true},       {"", "", true},
      {"", "a", false},         {"a*c", "abbbc", true},   {"a*c", "abbb", false},
      {"a?c", "abc", true},     {"a?c", "ac", false},     {"*.exe", "tool.exe", true},
      {"*a*b", "xaxbxb", true}, {"*a*b", "xaxbx", false}, {"A", "a", false},
      {"a**", "a", true},       {"?", "\xc3\xa9", false}, {"??", "\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
}

// pid= and user= keys are accepted in any case, and user names are lower-cased. Paths are
// lower-cased with backslashes turned to slashes and flagged isPath; plain names are lower-cased.
// A pid of zero, a negative one, a non-number or an empty value fails, and the message quotes the
// whole item.
TEST(CompileApps, Forms) {
  auto apps = compileApps("pid= 42; USER=Alice; C:\\Tools\\App.EXE; Safari");
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 4u);
  EXPECT_EQ((*apps)[0].pid, 42);
  EXPECT_EQ((*apps)[1].user, "alice");
  EXPECT_EQ((*apps)[2].glob, "c:/tools/app.exe");
  EXPECT_TRUE((*apps)[2].isPath);
  EXPECT_EQ((*apps)[3].glob, "safari");
  EXPECT_FALSE((*apps)[3].isPath);

  for (std::string bad : {"pid=0", "pid=abc", "PID=-3", "pid="}) {
    auto r = compileApps(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "incorrect process id " + base::quote(bad));
  }
}

// Builds an AppInfo whose fields are empty unless given, with process id 500 by default.
AppInfo app(std::string name, std::string path = {}, std::string appPath = {},
            std::string bundle = {}, int64_t pid = 500) {
  AppInfo a;
  a.PID = pid;
  a.Name = std::move(name);
  a.Path = std::move(path);
  a.AppPath = std::move(appPath);
  a.Bundle = std::move(bundle);
  return a;
}

// A plain name matches Name, the last part of Path, or the bundle path's name without ".app", but
// not a bundle identifier, which needs a glob such as "com.example.*". A path pattern matches
// paths under that directory but not a partial component. "tool.exe" matches the name "tool", and
// "tool" matches a Windows path to Tool.EXE. user= ignores case and a domain prefix but does not
// match part of a name.
TEST(AppsMatch, Patterns) {
  AppInfo byName = app("Editor");
  AppInfo byPath = app("x", "/Applications/Editor.app/Contents/MacOS/Editor");
  AppInfo byBundlePath = app("x", "", "/Applications/Editor.app");
  AppInfo byBundle = app("x", "", "", "com.example.Editor");
  AppInfo helper = app("Helper", "/Applications/Editor.app/Contents/Frameworks/Helper");
  AppInfo tool = app("tool");
  AppInfo winTool = app("x", "C:\\Program Files\\Tool.EXE");
  AppInfo alice = app("sh");
  alice.User = "Alice";
  AppInfo corpAlice = app("sh");
  corpAlice.User = "CORP\\alice";
  // An all-empty record, which even "*" does not match.
  AppInfo nobody;

  struct Case {
    std::string patterns;
    const AppInfo* app;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Editor", &byName, true},
      {"Editor", &byPath, true},
      {"Editor", &byBundlePath, true},
      {"Editor", &byBundle, false},
      {"com.example.*", &byBundle, true},
      {"/applications/editor.app", &helper, true},
      {"/applications/editor.app", &byBundlePath, true},
      {"/Applications/Edit*/Contents/MacOS/*", &byPath, true},
      {"/applications/editor.ap", &helper, false},
      {"tool.exe", &tool, true},
      {"tool", &winTool, true},
      {"c:\\program files\\tool.exe", &winTool, true},
      {"edi?or", &byName, true},
      {"*", &nobody, false},
      {"pid=500", &byName, true},
      {"pid=501", &byName, false},
      {"user=Alice", &alice, true},
      {"user=alice", &corpAlice, true},
      {"user=lice", &corpAlice, false},
      {"user=alice", &byName, false},
      {"nothing; Editor", &byName, true},
  };
  for (const auto& c : cases) {
    auto pats = compileApps(c.patterns);
    ASSERT_TRUE(pats) << c.patterns;
    EXPECT_EQ(appsMatch(*pats, *c.app), c.want) << c.patterns << " vs " << c.app->Name;
  }
}

// "user=" with nothing after it is a user pattern for the empty name: an empty account or one
// of a domain ("CORP\\"), never a process name, and never through the ancestors.
TEST(AppsMatch, EmptyUserPattern) {
  // The empty user pattern compiles as one user entry with an empty glob, not as a process name.
  auto pats = compileApps("user=");
  ASSERT_TRUE(pats);
  ASSERT_EQ(pats->size(), 1u);
  EXPECT_TRUE((*pats)[0].isUser);
  EXPECT_TRUE((*pats)[0].glob.empty());

  auto withUser = [](std::string name, std::string user) {
    AppInfo a = app(std::move(name));
    a.User = std::move(user);
    return a;
  };
  AppInfo child = withUser("git", "bob");
  child.Ancestors = {withUser("zsh", "")};
  struct Case {
    AppInfo app;
    bool want;
  };
  const std::vector<Case> cases = {
      {withUser("sh", ""), true},
      {withUser("sh", "CORP\\"), true},
      {withUser("sh", "bob"), false},
      {withUser(".exe", "bob"), false},
      {withUser("sh", "corp\\bob"), false},
      {child, false},
      {AppInfo{}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appsMatch(*pats, c.app), c.want) << c.app.Name << " / " << c.app.User;
  }
}

// A name pattern matches through an ancestor, but a pid pattern checks the process alone. A
// launcher between the process and the matching ancestor ends the walk, whether it is known by
// name, in another case, or by pid 1.
TEST(AppsMatch, AncestorWalkStopsAtLauncher) {
  auto editor = compileApps("Editor");
  auto byPid = compileApps("pid=500");
  ASSERT_TRUE(editor && byPid);

  AppInfo child = app("git", "/usr/bin/git", "", "", 900);
  child.Ancestors = {app("zsh", "/bin/zsh", "", "", 800), app("Editor", "", "", "", 500)};
  EXPECT_TRUE(appsMatch(*editor, child));
  // Process-id and user patterns look at the process itself only.
  EXPECT_FALSE(appsMatch(*byPid, child));

  for (AppInfo launcher : {app("launchd", "", "", "", 77), app("SSHD", "", "", "", 77),
                           app("anything", "", "", "", 1)}) {
    AppInfo viaLauncher = child;
    // Inserting at position one puts the launcher after zsh and before Editor, so the walk reaches
    // the launcher before the matching ancestor.
    viaLauncher.Ancestors.insert(viaLauncher.Ancestors.begin() + 1, launcher);
    EXPECT_FALSE(appsMatch(*editor, viaLauncher)) << launcher.Name;
  }
  // An empty record counts as a launcher, so a walk stops at an unknown parent.
  EXPECT_TRUE(isLauncher(AppInfo{}));
  EXPECT_FALSE(isLauncher(app("Editor")));
}

// A rule through "p1" whose id is made from its name.
Rule matchRule(std::string name, std::string hosts = {}) {
  // Builds a proxy rule through "p1" whose id is "id-" plus its name, with the given host list.
  std::string id = "id-" + name;
  Rule r = testing::ruleRecord(std::move(id), std::move(name), "proxy", "p1");
  r.Hosts = std::move(hosts);
  return r;
}

// Empty fields are left out of the JSON, and so are the ancestors even when set, while pid and
// name are always written. A Step is written as rule, index and result.
TEST(AppInfo, JSON) {
  AppInfo a = app("Editor", "/Applications/Editor.app/Contents/MacOS/Editor");
  a.Ancestors = {app("launchd", "", "", "", 1)};
  EXPECT_EQ(
      *base::json::encode(a),
      R"({"pid":500,"name":"Editor","path":"/Applications/Editor.app/Contents/MacOS/Editor"})");
  EXPECT_EQ(*base::json::encode(AppInfo{}), R"({"pid":0,"name":""})");
  EXPECT_EQ(*base::json::encode(Step{"Default", -1, "match"}),
            R"({"rule":"Default","index":-1,"result":"match"})");
}

// Errors name a rule by quoted name, or by 1-based position when the name is blank; the default
// rule comes first, so the blank case reads "rule 2". A rule-set reference missing from the map
// and a rule set whose text fails to compile give different messages. Network values are
// case-sensitive, so "TCP" is refused.
TEST(CompileRules, Errors) {
  struct Case {
    Rule r;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Rule r = matchRule("  ");
    cases.push_back({r, "rule 2: please specify the name of the rule"});
  }
  {
    Rule r = matchRule("Apps");
    r.Apps = "pid=x";
    cases.push_back({r, "rule \"Apps\", applications: incorrect process id \"pid=x\""});
  }
  {
    Rule r = matchRule("Hosts", "a b");
    cases.push_back(
        {r, "rule \"Hosts\", target hosts: a host name cannot contain spaces: \"a b\""});
  }
  {
    Rule r = matchRule("Ports");
    r.Ports = "0";
    cases.push_back({r, "rule \"Ports\", target ports: port 0 is not allowed (\"0\")"});
  }
  {
    Rule r = matchRule("Set");
    r.RuleSet = "rs9";
    cases.push_back({r, "rule \"Set\" refers to a missing rule set"});
  }
  {
    Rule r = matchRule("BadSet");
    r.RuleSet = "bad";
    cases.push_back({r, "rule set of \"BadSet\": empty domain in \"+.\""});
  }
  {
    Rule r = matchRule("Net");
    r.Network = "TCP";
    cases.push_back({r, "rule \"Net\": network must be tcp or udp"});
  }
  std::map<std::string, std::string> sets = {{"bad", "a.test\n+."}};
  for (const auto& c : cases) {
    // Every case is compiled after a default rule with an empty name, and no error names that
    // rule.
    Rule def = matchRule("");
    def.Default = true;
    auto m = CompileRules({def, c.r}, sets);
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error().message(), c.want);
  }
}

TEST(Matcher, ExplainGivesEveryReasonInOrder) {
  std::vector<Rule> rules;
  Rule disabled = matchRule("Disabled");
  disabled.Enabled = false;
  rules.push_back(disabled);
  Rule udp = matchRule("UDP only");
  udp.Network = "udp";
  rules.push_back(udp);
  Rule port = matchRule("Port 22");
  port.Ports = "22";
  rules.push_back(port);
  rules.push_back(matchRule("Other host", "other.test"));
  Rule wifi = matchRule("Home Wi-Fi");
  wifi.SSIDs = "Home";
  rules.push_back(wifi);
  Rule apps = matchRule("Browser");
  apps.Apps = "Safari";
  rules.push_back(apps);
  Rule def = matchRule("Fallback");
  def.Default = true;
  def.Action.Type = "block";
  // Inserting at index 2 moves every later rule up by one, which is why the steps jump from 1 to
  // 3.
  rules.insert(rules.begin() + 2, def);
  rules.push_back(matchRule("Everything else", "+.example.com"));

  auto m = CompileRules(rules, {});
  ASSERT_TRUE(m) << m.error().message();
  matchInput in;
  in.PID = 100;
  in.Name = "curl";
  in.Host = "WWW.Example.COM.";
  in.Port = 443;
  in.Network = "tcp";
  in.SSID = "Office";

  auto [steps, got] = m->Explain(in);
  EXPECT_EQ(got.Name, "Everything else");
  EXPECT_EQ(steps, (std::vector<Step>{{"Disabled", 0, "disabled"},
                                      {"UDP only", 1, "protocol"},
                                      {"Port 22", 3, "port"},
                                      {"Other host", 4, "target host"},
                                      {"Home Wi-Fi", 5, "network (Wi-Fi)"},
                                      {"Browser", 6, "application"},
                                      {"Everything else", 7, "match"}}));
  EXPECT_EQ(m->Match(in).Name, "Everything else");

  in.Host = "elsewhere.test";
  auto [steps2, fallback] = m->Explain(in);
  EXPECT_EQ(fallback.Name, "Fallback");
  EXPECT_EQ(fallback.Action.Type, "block");
  EXPECT_EQ(steps2.back(), (Step{"Fallback", -1, "match"}));
  EXPECT_EQ(m->Match(in).Name, "Fallback");

  // A disabled rule reports "disabled" although everything else would match; Wi-Fi names
  // compare without regard to case.
  in.SSID = "HOME";
  auto explained = m->Explain(in);
  // The walk stops at the first match: four failures, then the Wi-Fi rule at index 5.
  ASSERT_EQ(explained.first.size(), 5u);
  EXPECT_EQ(explained.first[0].Result, "disabled");
  EXPECT_EQ(explained.first[4], (Step{"Home Wi-Fi", 5, "match"}));
  EXPECT_EQ(explained.second.Name, "Home Wi-Fi");

  // With no Wi-Fi name the Wi-Fi rule fails, and the process name Safari makes the application
  // rule match.
  in.SSID = "";
  in.Name = "Safari";
  EXPECT_EQ(m->Match(in).Name, "Browser");
}

// With no rules, Match returns a built-in enabled "direct" rule named Default.
TEST(Matcher, DefaultRule) {
  auto empty = CompileRules({}, {});
  ASSERT_TRUE(empty);
  Rule got = empty->Match(matchInput{});
  EXPECT_EQ(got.Name, "Default");
  EXPECT_EQ(got.Action.Type, "direct");
  EXPECT_TRUE(got.Default && got.Enabled);

  // When several rules are default, the last one is used, even if it is disabled. rules() holds
  // only the non-default rules, and each keeps idx as its position in the input.
  Rule first = matchRule("First");
  first.Default = true;
  Rule last = matchRule("Last");
  last.Default = true;
  last.Enabled = false;
  auto m = CompileRules({first, matchRule("Mid", "x.test"), last}, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rules().size(), 1u);
  EXPECT_EQ(m->rules()[0].idx, 1);
  EXPECT_EQ(m->Match(matchInput{}).Name, "Last");
}

// The Separators rule, whose host text splits into no entries, matches neither query. A rule set
// fills in when the host text yields no entries. A network entry matches a mapped address when the
// name does not match, and with neither, the built-in Default is chosen.
TEST(Matcher, HostsAndRuleSetAreAlternatives) {
  Rule onlySeparators = matchRule("Separators", " ; ;");
  Rule withSet = matchRule("With set", " ; ");
  withSet.RuleSet = "rs1";
  Rule ipRule = matchRule("IP", "10.0.0.0/8");
  auto m = CompileRules({onlySeparators, withSet, ipRule}, {{"rs1", "+.set.test"}});
  ASSERT_TRUE(m);
  matchInput in;
  in.Host = "a.set.test";
  EXPECT_EQ(m->Match(in).Name, "With set");
  in.Host = "other.test";
  in.IP = matchIp("::ffff:10.1.1.1");
  EXPECT_EQ(m->Match(in).Name, "IP");
  in.IP = Addr{};
  EXPECT_EQ(m->Match(in).Name, "Default");
}

}  // namespace
}  // namespace orvo::proxy::core

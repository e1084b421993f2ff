// Rule-set files: format names and detection, every reader, the size limit, repeats, the
// import of a whole rule list, and the real rule lists of the shared fixtures read in place.
#include "proxy/importer/ruleset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "proxy/core/match.hpp"
#include "proxy/importer/sbjson.hpp"
#include "support/source_tree.hpp"

namespace orvo::proxy::importer {
namespace {

using strings = std::vector<std::string>;

// Splits on "\n" only. An empty text gives no lines, and "a\n" gives {"a", ""}. The joined entry
// texts here have no trailing newline, so each line is one entry.
strings splitLines(const std::string& text) {
  strings out;
  if (text.empty()) return out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// The text compiles in the routing engine and splits back into exactly these entries.
void expectEngineReads(const std::string& text, const strings& entries, const std::string& what) {
  // Compiling checks that the routing engine accepts the text. SplitList checks that it splits
  // back into exactly the expected entries, so quoting survives the round trip.
  auto compiled = core::CompileHosts(text);
  EXPECT_TRUE(compiled) << what << ": " << (compiled ? "" : compiled.error().message());
  EXPECT_EQ(core::SplitList(text), entries) << what;
}

// parseClashSetFormat accepts "clash" with an optional behaviour (domain, ipcidr, classical) and
// an optional "-text" suffix. Names are compared exactly, without trimming. A bare "clash-" is
// accepted, while "clash--text" and "clash-domain-" are refused.
TEST(RuleSetFormats, Names) {
  const struct {
    std::string name;
    bool ok;
    std::string behavior;
    bool text;
  } cases[] = {
      {"clash", true, "", false},
      {"clash-", true, "", false},
      {"clash-text", true, "", true},
      {"clash-domain", true, "domain", false},
      {"clash-ipcidr-text", true, "ipcidr", true},
      {"clash-classical", true, "classical", false},
      {"clash-domaintext", false, "", false},
      {"clash--text", false, "", false},
      {"clash-domain-", false, "", false},
      {"Clash-Domain", false, "", false},  // compared exactly
      {" clash", false, "", false},
      {"clashy", false, "", false},
  };
  for (const auto& c : cases) {
    const clashSetFormat f = parseClashSetFormat(c.name);
    EXPECT_EQ(f.ok, c.ok) << c.name;
    EXPECT_EQ(f.behavior, c.behavior) << c.name;
    EXPECT_EQ(f.text, c.text) << c.name;
  }
}

// parseRuleSet trims and lower-cases the format name before choosing a reader, so "
// Clash-Domain-Text " works. An unknown name falls back to "domains" with a warning quoting the
// name as given. "" and "AUTO" read the plain line as domains silently, and the other names map to
// fixed readers.
TEST(RuleSetFormats, ReadersByName) {
  const std::string plain = "a.test\n";
  const struct {
    std::string format;
    std::string data;
    std::string reader;
    strings entries;
    strings warnings;
  } cases[] = {
      {" Clash-Domain-Text ",
       ".a.test\n*\n",
       "clash-domain-text",
       {"*.a.test", "%SimpleHostnames%"},
       {}},
      {"clash-ipcidr",
       "10.1.0.0/16\na.test\n",
       "clash-ipcidr",
       {"10.1.0.0/16"},
       {"rule set: \"a.test\" is not an address or network and was skipped"}},
      {"clash-domaintext",
       plain,
       "domains",
       {"+.a.test"},
       {"unknown rule-set format \"clash-domaintext\"; it was read as \"domains\""}},
      {" Weird ",
       plain,
       "domains",
       {"+.a.test"},
       {"unknown rule-set format \" Weird \"; it was read as \"domains\""}},
      {"", plain, "domains", {"+.a.test"}, {}},
      {"AUTO", plain, "domains", {"+.a.test"}, {}},
      {"velmora", "a.test; b.test\n", "ours", {"a.test", "b.test"}, {}},
      {"native", "a.test; b.test\n", "ours", {"a.test", "b.test"}, {}},
      {"list", "DOMAIN,a.test\n", "clash", {"a.test"}, {}},
      {"surge", "a.test\n", "clash", {"a.test"}, {}},
      {"domain-list", "full:a.test\n", "domains", {"a.test"}, {}},
      {"plain-cidr", "10.0.0.1 # x\n", "cidr", {"10.0.0.1"}, {}},
      {"source", R"({"rules":[{"domain":"a.test"}]})", "singbox", {"a.test"}, {}},
      {"hosts-file", "0.0.0.0 a.test\n", "hosts", {"a.test"}, {}},
  };
  for (const auto& c : cases) {
    warnings w;
    // w collects warnings, and out() returns them in the order they were raised.
    const parsedRuleSet got = parseRuleSet(c.data, c.format, w);
    EXPECT_EQ(got.reader, c.reader) << c.format;
    EXPECT_EQ(got.entries, c.entries) << c.format;
    EXPECT_EQ(w.out(), c.warnings) << c.format;
  }
}

TEST(RuleSetFormats, Detection) {
  std::string hostsMostly;
  for (int i = 0; i < 3; ++i) hostsMostly += "0.0.0.0 h" + std::to_string(i) + ".test\n";
  hostsMostly += "a.test\nb.test\nc.test\n";
  std::string lateComma(400, '\n');
  for (int i = 0; i < 400; ++i) lateComma += "d" + std::to_string(i) + ".test\n";
  lateComma += "DOMAIN,x.test\n";
  const struct {
    std::string what;
    std::string data;
    std::string reader;
  } cases[] = {
      {"json", "  \n{\"rules\": []}", "singbox"},
      {"payload", "# c\npayload:\n  - a.test\n", "clash"},
      {"payload after a domain", "a.test\npayload: x\n", "clash"},
      {"indented payload", "  payload:\n", "clash"},
      {"hosts with fewer domains", hostsMostly, "hosts"},
      {"hosts outnumbered", "0.0.0.0 a.test\nb.test\nc.test\n", "domains"},
      {"hosts beside networks", "0.0.0.0 a.test\n10.0.0.0/8\n10.0.0.1\n", "hosts"},
      {"bracketed hosts address", "[::1] a.test # c\n", "hosts"},
      {"classical", "DOMAIN,a.test\n10.0.0.0/8\n", "clash"},
      {"own grammar", "a.test; b.test\n", "ours"},
      {"keyword", "KEYWORD:ads\n", "ours"},
      {"placeholder", "%LAN%\n", "ours"},
      {"regex", "/^a/\n", "ours"},
      {"addresses only", "10.0.0.0/8\n10.0.0.1-10.0.0.9\n::1\n", "cidr"},
      {"one domain among networks", "10.0.0.0/8\n10.0.0.1\na.test\n", "domains"},
      {"ad-block with commas", "||a.test^$script,third-party\n", "clash"},
      {"comments only", "# a\n! b\n// c\n", "domains"},
      {"empty", "", "domains"},
      {"a comma after 400 lines", lateComma, "domains"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectRuleSetFormat(c.data), c.reader) << c.what;
}

// The domains reader prefixes bare names with "+.", keeps full: names exact, writes regexp: values
// between slashes, and lower-cases keywords and names. It drops "@" attributes and the ad-block
// "||...^" frame, but a name with options fails. Networks pass through. Warnings name the line,
// counted from 1.
TEST(RuleSetReaders, Entries) {
  const struct {
    std::string format;
    std::string data;
    strings entries;
    strings warnings;
  } cases[] = {
      // Domain lists.
      {"domains",
       "a.test\nfull:b.test\ndomain:c.test\nregexp:^d[0-9]+\\.test$\nkeyword:Ads\n"
       "include:other\next:file.dat:tag\nE.test @cn @ads\n||f.test^\n||g.test^$third-party\n"
       "*.h.test\n10.0.0.0/8\nFULL:i.test # comment\n+.j.test\n.k.test\n",
       {"+.a.test", "b.test", "+.c.test", "/^d[0-9]+\\.test$/", "keyword:ads", "+.e.test",
        "+.f.test", "*.h.test", "10.0.0.0/8", "i.test", "+.j.test", "+.k.test"},
       {"line 6: \"include:other\" was skipped: includes are not supported",
        "line 7: \"ext:file.dat:tag\" was skipped: \"+.ext:file.dat:tag\": invalid character ':' "
        "in a host name",
        "line 10: \"||g.test^$third-party\" was skipped: \"+.g.test^$third-party\": invalid "
        "character '^' in a host name"}},
      // Address lists.
      {"cidr",
       "10.1.2.3/8 # x\n\n10.0.0.1-10.0.0.9\nfe80::1%eth0\na.test\n",
       {"10.0.0.0/8", "10.0.0.1-10.0.0.9"},
       {"line 4: \"fe80::1%eth0\" was skipped: address \"fe80::1%eth0\" has a zone",
        "line 5: \"a.test\" is not an address or network and was skipped"}},
      // The own grammar: blanks separate too, quotes keep ";" inside an item, and "#" is no
      // comment.
      {"ours",
       "a.test b.test;\"/x;y/\"\n10.0.0.1 - 10.0.0.9 # not a comment\n",
       {"a.test", "b.test", "/x;y/", "10.0.0.1-10.0.0.9", "not", "a", "comment"},
       {"line 2: \"#\" was skipped: \"#\": invalid character '#' in a host name"}},
      // Hosts files.
      {"hosts",
       "0.0.0.0 ads.test localhost LocalHost.LocalDomain\n127.0.0.1 10.0.0.0/8 *.w.test # c\n"
       "::1 ip6-localhost bad_name! \nc.test; d.test\n",
       {"ads.test", "*.w.test", "c.test", "d.test"},
       {"line 2: \"10.0.0.0/8\" is not a host name and was skipped",
        "line 3: \"bad_name!\" was skipped: \"bad_name!\": invalid character '!' in a host name"}},
      // Clash payloads: quotes, classical lines, the expected shape.
      {"clash",
       "payload:\n  - \"'.a.test'\"\n  - '+.b.test'\n  - DOMAIN-SUFFIX,c.test\n"
       "  - IP-CIDR,10.0.0.0/8,no-resolve\n  - PROCESS-NAME,curl\n  - GEOIP,CN\n  - '*'\n"
       "  - {DOMAIN: x}\n  - ~\n  - [1]\n  - '# comment'\n",
       {"*.a.test", "+.b.test", "+.c.test", "10.0.0.0/8", "%SimpleHostnames%"},
       {"rule set: \"PROCESS-NAME,curl\" was skipped (rule sets hold hosts only)",
        "rule set: \"GEOIP,CN\" was skipped: GeoIP rules (CN) are not supported"}},
      {"clash-classical",
       "a.test\nDOMAIN,b.test\nRULE-SET,x\n",
       {"b.test"},
       {"rule set: \"a.test\" was skipped (expected TYPE,VALUE)",
        "rule set: \"RULE-SET,x\" was skipped: RULE-SET rules are not supported"}},
      {"clash",
       "payload:\n  - a.test\n  bad: [\n",
       {},
       {"rule set: the file is not valid YAML (line 3, column 3: end of map not found)"}},
      {"clash", "payload: [a.test]\n---\npayload: [b.test]\n", {"a.test"}, {}},
      // Read as YAML, but the root is no mapping.
      {"clash", "-\n  payload: [a.test]\n", {}, {}},
      // Repeats: the first place stays.
      {"domains", "a.test\nb.test\na.test\n+.b.test\n", {"+.a.test", "+.b.test"}, {}},
  };
  for (const auto& c : cases) {
    warnings w;
    const parsedRuleSet got = parseRuleSet(c.data, c.format, w);
    EXPECT_EQ(got.entries, c.entries) << c.data;
    EXPECT_EQ(w.out(), c.warnings) << c.data;
  }
}

// The 108-character line is quoted as its first 59 characters plus an ellipsis, and the reason
// follows unclipped.
TEST(RuleSetReaders, LongLinesAreClippedInWarnings) {
  warnings w;
  const std::string line = "include:" + std::string(100, 'x');
  (void)parseRuleSet(line, "domains", w);
  ASSERT_EQ(w.out().size(), 1u);
  EXPECT_EQ(w.out()[0], "line 1: \"include:" + std::string(51, 'x') +
                            "\u2026\" was skipped: includes are not supported");
}

// The text of exactly kMaxFileSize bytes is read. The same text one newline longer is refused as a
// whole, with no entries and one warning.
TEST(ParseRuleSet, SizeLimitAndJoining) {
  std::string exact(kMaxFileSize, '\n');
  // replace keeps the length, so the text stays exactly at the limit.
  exact.replace(0, 7, "a.test\n");
  const ruleSetText read = ParseRuleSet(exact, "domains");
  EXPECT_EQ(read.entries, "+.a.test");
  EXPECT_TRUE(read.warnings.empty());
  exact.push_back('\n');
  const ruleSetText refused = ParseRuleSet(exact, "domains");
  EXPECT_EQ(refused.entries, "");
  EXPECT_EQ(refused.warnings, strings{"the file is larger than 20 MB"});

  // One entry a line; an entry the list grammar would cut is quoted as joinList writes it.
  const ruleSetText joined = ParseRuleSet("regexp:a;b\nregexp:c d\nx.test\n", "domains");
  EXPECT_EQ(joined.entries, "\"/a;b/\"\n\"/c d/\"\n+.x.test");
  expectEngineReads(joined.entries, {"/a;b/", "/c d/", "+.x.test"}, "quoted entries");

  // Nothing readable is an empty text without an error.
  const ruleSetText none = ParseRuleSet("# nothing\n", "");
  EXPECT_EQ(none.entries, "");
  EXPECT_TRUE(none.warnings.empty());
}

// The rule-set name is the file name without its folder ("/" or "\") and last extension, and a
// leading dot alone is no extension. An empty name gives "Imported rule set". Import of a
// classical list names the profile the same way, or "Imported profile".
TEST(ImportRuleSet, ProfilesAndNames) {
  const struct {
    std::string name;
    std::string ruleSet;
    std::string profile;
  } cases[] = {
      {"/x/My List.v2.txt", "My List.v2", "My List.v2"},
      {"C:\\lists\\ads.list", "ads", "ads"},
      {".hidden", ".hidden", ".hidden"},
      {".hidden.txt", ".hidden", ".hidden"},
      {"", "Imported rule set", "Imported profile"},
  };
  for (const auto& c : cases) {
    auto r = importRuleSet("a.test\nb.test\n", c.name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, "ruleset");
    // RuleSets may be absent, so it is asserted before being dereferenced.
    ASSERT_TRUE(r->profile.RuleSets);
    ASSERT_EQ(r->profile.RuleSets->size(), 1u);
    const model::RuleSet& rs = r->profile.RuleSets->front();
    EXPECT_EQ(rs.ID, "rs1");
    EXPECT_EQ(rs.Name, c.ruleSet) << c.name;
    EXPECT_EQ(rs.Format, "hosts");
    EXPECT_EQ(rs.Entries, "+.a.test\n+.b.test");
    EXPECT_TRUE(rs.URL.empty() && rs.Updated.empty() && rs.ETag.empty() && rs.SHA256.empty());
    // Only the Default rule, which refers to no rule set.
    ASSERT_EQ(r->profile.Rules->size(), 1u);
    EXPECT_TRUE(r->profile.Rules->front().Default);

    auto whole = Import("DOMAIN,a.test\nDOMAIN,b.test\n", c.name);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->kind, "ruleset");
    EXPECT_EQ(whole->profile.Name, c.profile) << c.name;
  }

  // With nothing readable the import fails. When a warning exists, it is appended in parentheses.
  const struct {
    std::string data;
    std::string error;
  } failures[] = {
      {"# nothing\n", "the rule set has no entries that could be read"},
      {"include:a\n",
       "the rule set has no entries that could be read (line 1: \"include:a\" was "
       "skipped: includes are not supported)"},
  };
  for (const auto& c : failures) {
    auto r = importRuleSet(c.data, "x.txt");
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// An unreadable file becomes an empty string, which the callers assert against.
std::string readRuleFixture(const std::filesystem::path& rel) {
  return base::readFile((testing::fixturesDir() / rel).string()).value_or("");
}

// This is a macro so that GTEST_SKIP returns from the test body itself when the fixture folder is
// missing.
#define SKIP_WITHOUT_RULE_FIXTURES()                                              \
  if (!std::filesystem::is_directory(testing::fixturesDir())) {                   \
    GTEST_SKIP() << "fixtures folder " << testing::fixturesDir() << " is absent"; \
  }

// For each fixture, the test checks the detected reader, entry count, sample entries, warning
// count, first warning and an engine round trip. The final loop fails on any file in the folder
// not listed here.
TEST(RuleSetFixtures, EveryFile) {
  SKIP_WITHOUT_RULE_FIXTURES();
  // Counts worked out from the files: distinct host names of the hosts file without the local
  // names; one "+." entry per provider domain; one entry per distinct network; the 62
  // distinct host lines of the Surge list, its ten USER-AGENT and two PROCESS-NAME lines
  // warned about; twenty "include:" lines skipped.
  const struct {
    std::string file;
    std::string format;  // given to ParseRuleSet; empty: detected
    std::string detected;
    size_t entries;
    size_t warnings;
    strings someEntries;
    std::string firstWarning;
  } cases[] = {
      {"adaway-hosts-format.txt", "", "hosts", 6540, 0, {"analytics.163.com", "tag.1rx.io"}, ""},
      {"hotkids-surge-ruleset-streaming-tw.list",
       "",
       "clash",
       62,
       12,
       {"+.bahamut.com.tw", "gamer-cds.cdn.hinet.net", "keyword:akmcdnoverse", "118.26.32.0/22"},
       "rule set: \"USER-AGENT,Anime*\" was skipped: HTTP request rules are not supported"},
      {"loyalsoldier-clash-provider-classical-process-names.yaml",
       "",
       "clash",
       0,
       96,
       {},
       "rule set: \"PROCESS-NAME,frpc\" was skipped (rule sets hold hosts only)"},
      {"loyalsoldier-clash-provider-domain-google.yaml",
       "",
       "clash",
       143,
       0,
       {"+.265.com", "+.2mdn.net"},
       ""},
      {"loyalsoldier-clash-provider-ipcidr-cn-v4v6.yaml",
       "",
       "clash",
       8649,
       0,
       {"1.0.1.0/24", "1.0.2.0/23"},
       ""},
      {"nocoin-adblock-plus-options-exceptions-regex.txt",
       "domains",
       "clash",
       0,
       0,
       {"+.45.15.156.210", "+.acbp0020171456.page.tl"},
       "line 1: \"[Adblock Plus 2.0]\" was skipped: \"+.[Adblock Plus 2.0]\" contains a blank or "
       "a quote"},
      {"v2fly-dlc-category-dev-cn-include-attr-filter.txt",
       "",
       "domains",
       12,
       20,
       {"+.aardio.com", "+.weboss.hk", "+.zuidaima.com"},
       "line 1: \"include:aixcoder\" was skipped: includes are not supported"},
      {"v2fly-dlc-google-play-regexp-attr.txt",
       "",
       "domains",
       10,
       0,
       {"+.googleplay.com", "/^r+[0-9]+(---|\\.)sn-(2x3|ni5|j5o)\\w{5}\\.googlevideo\\.com$/",
        "redirector.c.play.google.com"},
       ""},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    const std::string data = readRuleFixture(std::filesystem::path("rulesets") / c.file);
    ASSERT_FALSE(data.empty()) << c.file;
    seen.insert(c.file);
    EXPECT_EQ(detectRuleSetFormat(data), c.detected) << c.file;
    const ruleSetText r = ParseRuleSet(data, c.format);
    const strings entries = splitLines(r.entries);
    // An entry count of zero means the count is not checked, as for the process-name list and the
    // ad-block file.
    if (c.entries != 0) {
      EXPECT_EQ(entries.size(), c.entries) << c.file;
    }
    for (const std::string& e : c.someEntries) {
      EXPECT_NE(std::find(entries.begin(), entries.end(), e), entries.end()) << c.file << ": " << e;
    }
    // The warning count is skipped only when it is zero and a first warning is given. The ad-block
    // file, read forcibly as domains although detected as clash, checks just its first warning.
    if (c.warnings != 0 || c.firstWarning.empty()) {
      EXPECT_EQ(r.warnings.size(), c.warnings) << c.file;
    }
    if (!c.firstWarning.empty()) {
      ASSERT_FALSE(r.warnings.empty()) << c.file;
      EXPECT_EQ(r.warnings.front(), c.firstWarning) << c.file;
    }
    // The ruling's check: the engine compiles the text and reads these entries back.
    expectEngineReads(r.entries, entries, c.file);
  }
  // Every file in the folder must appear in the table exactly once.
  for (const auto& entry :
       std::filesystem::directory_iterator(testing::fixturesDir() / "rulesets")) {
    EXPECT_EQ(seen.count(entry.path().filename().string()), 1u) << entry.path();
  }
}

// Every line of this list is a process rule, so the import fails. Its message appends only the
// first of the 96 warnings.
TEST(RuleSetFixtures, ClassicalProcessListCannotBeImported) {
  SKIP_WITHOUT_RULE_FIXTURES();
  auto r = importRuleSet(
      readRuleFixture("rulesets/loyalsoldier-clash-provider-classical-process-names.yaml"),
      "p.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the rule set has no entries that could be read (rule set: \"PROCESS-NAME,frpc\" was "
            "skipped (rule sets hold hosts only))");
}

// The same list in two formats must yield the same entries, with order ignored through std::set.
// The sing-box form warns once for the whole process_name condition, while the Surge form warns
// per line.
TEST(RuleSetFixtures, SingBoxAndSurgeFormsAgree) {
  SKIP_WITHOUT_RULE_FIXTURES();
  const ruleSetText surge =
      ParseRuleSet(readRuleFixture("rulesets/hotkids-surge-ruleset-streaming-tw.list"), "");
  const ruleSetText sing =
      ParseRuleSet(readRuleFixture("singbox/hotkids-ruleset-source-v2-streaming-tw.json"), "");
  const strings a = splitLines(surge.entries);
  const strings b = splitLines(sing.entries);
  EXPECT_EQ(std::set<std::string>(a.begin(), a.end()), std::set<std::string>(b.begin(), b.end()));
  EXPECT_EQ(
      sing.warnings,
      strings{"rule set: the process_name condition was skipped (rule sets hold hosts only)"});
  EXPECT_NE(
      std::find(
          surge.warnings.begin(), surge.warnings.end(),
          "rule set: \"PROCESS-NAME,com.iqiyi.i18n\" was skipped (rule sets hold hosts only)"),
      surge.warnings.end());
}

}  // namespace
}  // namespace orvo::proxy::importer

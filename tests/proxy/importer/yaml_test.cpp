// The YAML reader and walker: resolution with its hop limit, merge keys with their precedence
// and depth limit, the element budget, the typed reads, and real configurations walked whole.
#include "proxy/importer/yaml.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "proxy/importer/util.hpp"
#include "support/memory_status.hpp"
#include "support/source_tree.hpp"
#include "support/yaml_walk.hpp"

namespace orvo::proxy::importer {
namespace {

using strings = std::vector<std::string>;

// Parses under the 'clash' label and records a test failure with the reader's message if parsing
// fails. It then returns an empty document so the test can go on.
yamlDoc mustParse(std::string_view text) {
  auto doc = parseYAML(text, "clash");
  EXPECT_TRUE(doc) << text << ": " << (doc ? "" : doc.error().message());
  return doc ? std::move(*doc) : yamlDoc();
}

// Copies the view's keys in the order the view keeps them, which the tests compare exactly.
strings keysOf(const ymap& v) { return strings(v.keys().begin(), v.keys().end()); }

TEST(YAML, ParseResults) {
  // Empty text, a comment only, or blank lines all parse, but to a root that is neither a mapping
  // nor resolvable.
  for (const char* empty : {"", "# only a comment\n", "\n\n"}) {
    const yamlDoc doc = mustParse(empty);
    yw w(doc);
    EXPECT_FALSE(w.mapping(doc.root()).exists()) << empty;
    EXPECT_EQ(w.resolve(doc.root()), kNoNode) << empty;
  }
  // Only the first document is read.
  const yamlDoc two = mustParse("a: 1\n---\nb: 2\n");
  yw w(two);
  EXPECT_EQ(keysOf(w.mapping(two.root())), strings{"a"});

  // Errors carry the format label, then the reader's line, column and message in parentheses.
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"a: [1, 2\n",
       "rule set: the file is not valid YAML (line 2, column 1: end of sequence flow not found)"},
      {"a: *nowhere\n",
       "rule set: the file is not valid YAML (line 1, column 4: the referenced anchor is not "
       "defined)"},
      {"a: b: c\n", "rule set: the file is not valid YAML (line 1, column 5: illegal map value)"},
      {std::string(2000, '['), ""},  // too deep for the reader; its own words
  };
  // Every failure starts with the same prefix, the deep-nesting one included, even though its
  // wording is left to the reader.
  for (const auto& c : bad) {
    auto doc = parseYAML(c.text, "rule set");
    ASSERT_FALSE(doc) << c.text.substr(0, 20);
    if (!c.error.empty()) {
      EXPECT_EQ(doc.error().message(), c.error);
    }
    EXPECT_TRUE(doc.error().message().starts_with("rule set: the file is not valid YAML ("))
        << doc.error().message();
  }
}

TEST(YAML, UTF16ReadsAsItsUTF8Form) {
  // The name's non-ASCII text is converted to UTF-16 units and written under each byte-order mark.
  // The parser must detect the mark and give back the same UTF-8 bytes.
  const std::string utf8 = "name: \xE9\xA6\x99\xE6\xB8\xAF\nport: 80\n";
  const std::u16string units = base::toUTF16(utf8);
  for (const bool little : {true, false}) {
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t u : units) {
      // Each 16-bit unit is split into its high and low bytes, which are emitted low-first for
      // little-endian and high-first for big-endian.
      const char hi = static_cast<char>(u >> 8);
      const char lo = static_cast<char>(u & 0xFF);
      bytes += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    const yamlDoc doc = mustParse(bytes);
    yw w(doc);
    const ymap m = w.mapping(doc.root());
    EXPECT_EQ(w.str(m, "name"), "\xE9\xA6\x99\xE6\xB8\xAF");
    EXPECT_EQ(w.intv(m, "port"), 80);
  }
}

TEST(YAML, MappingViews) {
  const yamlDoc doc = mustParse(R"(
dup: 1
other: x
dup: 2
base: &base {x: 2, y: 3}
one: &one {k: first, a: 1}
two: &two {k: second, b: 2}
merged: {<<: *base, x: 1}
mergedList: {<<: [*one, *two]}
quoted: {"<<": *base}
tagged: {!!merge m: *base}
twoMerges: {<<: *one, <<: *two}
notMapping: {<<: [*one, scalar, [1]], <<: text}
nullKey: {~: a, [1, 2]: b, c: d}
)");
  yw w(doc);
  const ymap top = w.mapping(doc.root());
  ASSERT_TRUE(top.exists());
  // With a duplicate key the first value wins and the key is counted once, so 13 entries give 12
  // keys.
  EXPECT_EQ(w.str(top, "dup"), "1");
  EXPECT_EQ(keysOf(top).size(), 12u);

  const struct {
    std::string mapping;
    strings keys;
    strings values;  // str of each key in order
  } cases[] = {
      {"merged", {"x", "y"}, {"1", "3"}},
      {"mergedList", {"k", "a", "b"}, {"first", "1", "2"}},
      {"quoted", {"<<"}, {""}},
      {"tagged", {"x", "y"}, {"2", "3"}},
      {"twoMerges", {"k", "a", "b"}, {"first", "1", "2"}},
      {"notMapping", {"k", "a"}, {"first", "1"}},
      {"nullKey", {"", "c"}, {"a", "d"}},
  };
  // The rows check each merge rule. Own keys override merged ones (x is 1), and the earlier source
  // in a merge list wins a shared key (k is first). A repeated << acts like a list, and a !!merge
  // tag makes any key a merge, while a quoted '<<' is an ordinary key. Non-mapping merge sources
  // are skipped. A null key reads as the empty string, and a sequence key is dropped. str of a
  // mapping value is empty.
  for (const auto& c : cases) {
    const ymap m = w.mappingDepth(top.at(c.mapping), 0);
    ASSERT_TRUE(m.exists()) << c.mapping;
    EXPECT_EQ(keysOf(m), c.keys) << c.mapping;
    strings values;
    for (const std::string& k : c.keys) values.push_back(w.str(m, k));
    EXPECT_EQ(values, c.values) << c.mapping;
  }
  // The quoted << holds the aliased mapping itself, reachable as an ordinary value.
  EXPECT_TRUE(w.mapping(w.mapping(top.at("quoted")).at("<<")).exists());
  // Not mappings, and the none view.
  EXPECT_FALSE(w.mapping(top.at("other")).exists());
  EXPECT_FALSE(w.mapping(top.at("absent")).exists());
  // A default-constructed view has no keys, and every typed read on it returns the empty result.
  const ymap none;
  EXPECT_FALSE(none.has("x"));
  EXPECT_EQ(w.str(none, "x"), "");
  EXPECT_EQ(w.intv(none, "x"), std::nullopt);
}

// Levels of mappings, each merging the one below it: level i holds the key ki.
std::string mergeLadder(int levels) {
  // The doubled braces in the format strings come out as literal braces of flow mappings. For 3
  // levels, for example, the text defines l0, l1 and l2, and top merges l2.
  std::string text = "l0: &l0 {k0: v}\n";
  for (int i = 1; i < levels; ++i) {
    text += fmt::format("l{0}: &l{0} {{<<: *l{1}, k{0}: v}}\n", i, i - 1);
  }
  return text + fmt::format("top: {{<<: *l{}}}\n", levels - 1);
}

TEST(YAML, MergesNestAtMost16Deep) {
  // top merges l16 (depth 1), which merges l15 (depth 2), ... l0 lies 17 levels below.
  const yamlDoc doc = mustParse(mergeLadder(17));
  yw w(doc);
  const ymap top = w.mapping(w.mapping(doc.root()).at("top"));
  EXPECT_TRUE(top.has("k16"));
  EXPECT_TRUE(top.has("k1"));
  EXPECT_FALSE(top.has("k0"));
  // Merges at depths 1 to 16 bring k16 down to k1; the seventeenth is not followed. Top has no
  // keys of its own, which leaves 16.
  EXPECT_EQ(top.keys().size(), 16u);
}

// A document whose root is a chain of `aliases` alias nodes ending at a scalar, or at the first
// alias again.
yamlDoc aliasChain(uint32_t aliases, bool cycle) {
  // Nodes are built by hand. The document node comes first, then the aliases, each naming the next
  // index or, for the last one in a cycle, index 1. The scalar comes last.
  std::vector<yamlDoc::node> nodes;
  nodes.push_back({0, 1, ykind::document, ytag::other, false});
  for (uint32_t i = 1; i <= aliases; ++i) {
    const uint32_t next = cycle && i == aliases ? 1 : i + 1;
    nodes.push_back({next, 0, ykind::alias, ytag::other, false});
  }
  nodes.push_back({0, 1, ykind::scalar, ytag::other, true});
  return yamlDoc(std::move(nodes), {1}, "v");
}

TEST(YAML, ResolutionHops) {
  const struct {
    uint32_t aliases;
    bool cycle;
    bool found;
  } cases[] = {
      {0, false, true},    // the document: one hop
      {62, false, true},   // 63 hops
      {63, false, false},  // 64 hops
      {1, true, false},   {5, true, false},
  };
  // Reaching the scalar takes one hop more than the number of aliases. 63 hops resolve and 64 do
  // not, and a cycle never ends, so it always hits the limit.
  for (const auto& c : cases) {
    const yamlDoc doc = aliasChain(c.aliases, c.cycle);
    yw w(doc);
    EXPECT_EQ(w.scalar(doc.root()).has_value(), c.found) << c.aliases << (c.cycle ? " cycle" : "");
    // Resolution charges nothing against the budget, whether it finds a node or not.
    EXPECT_EQ(w.budget(), kYAMLBudget);
  }
  // An alias to its own ancestor is a real cycle of the tree; reads stay bounded.
  const yamlDoc self = mustParse("a: &a {b: *a, c: 1}\n");
  yw w(self);
  ymap m = w.mapping(w.mapping(self.root()).at("a"));
  // Following b a hundred times re-enters the same mapping each step, yet every read stays finite
  // and c is still found.
  for (int i = 0; i < 100; ++i) m = w.mapping(m.at("b"));
  EXPECT_EQ(w.str(m, "c"), "1");
}

TEST(YAML, TypedReads) {
  const yamlDoc doc = mustParse(R"(
port: " 8080 "
hex: 0x1F
frac: 1.5
pair: 1 2
nul: ~
empty:
tagged: !!null x
big: 1234567890123456789012345
small: -99999999999999999999
neg: -42
plus: +7
sign: "-"
yes: Yes
off: OFF
two: 2
enabled: enabled
y: y
spaced: " a b "
block: |
  text
list: [a, b]
)");
  yw w(doc);
  const ymap m = w.mapping(doc.root());
  const struct {
    std::string key;
    std::string str;
    std::string raw;
    std::optional<int64_t> intv;
    std::optional<bool> boolv;
  } cases[] = {
      {"port", "8080", " 8080 ", 8080, std::nullopt},
      {"hex", "0x1F", "0x1F", std::nullopt, std::nullopt},
      {"frac", "1.5", "1.5", std::nullopt, std::nullopt},
      {"pair", "1 2", "1 2", std::nullopt, std::nullopt},
      {"nul", "", "", std::nullopt, std::nullopt},
      {"empty", "", "", std::nullopt, std::nullopt},
      {"tagged", "", "", std::nullopt, std::nullopt},
      {"big",
       "1234567890123456789012345",
       "1234567890123456789012345",
       INT64_MAX,
       std::nullopt},
      {"small",
       "-99999999999999999999",
       "-99999999999999999999",
       INT64_MIN,
       std::nullopt},
      {"neg", "-42", "-42", -42, std::nullopt},
      {"plus", "+7", "+7", 7, std::nullopt},
      {"sign", "-", "-", std::nullopt, std::nullopt},
      {"yes", "Yes", "Yes", std::nullopt, true},
      {"off", "OFF", "OFF", std::nullopt, false},
      {"two", "2", "2", 2, std::nullopt},
      {"enabled", "enabled", "enabled", std::nullopt, std::nullopt},
      {"y", "y", "y", std::nullopt, true},
      {"spaced", "a b", " a b ", std::nullopt, std::nullopt},
      {"block", "text", "text\n", std::nullopt, std::nullopt},
      {"list", "", "", std::nullopt, std::nullopt},
      {"missing", "", "", std::nullopt, std::nullopt},
  };
  // str trims and is empty for null, tagged null, lists and missing keys, while raw keeps the
  // scalar untrimmed, a block scalar's newline included. intv takes decimals with an optional sign
  // and blanks, saturating at the INT64 limits, and rejects hex, fractions and a lone sign. boolv
  // accepts words like Yes, OFF and y but not enabled.
  for (const auto& c : cases) {
    EXPECT_EQ(w.str(m, c.key), c.str) << c.key;
    EXPECT_EQ(w.raw(m, c.key), c.raw) << c.key;
    EXPECT_EQ(w.intv(m, c.key), c.intv) << c.key;
    EXPECT_EQ(w.boolv(m, c.key), c.boolv) << c.key;
  }
  // A key whose value is null or empty still exists, and lookup is case-sensitive.
  EXPECT_TRUE(m.has("empty"));
  EXPECT_TRUE(m.has("nul"));
  EXPECT_FALSE(m.has("Port"));
}

TEST(YAML, TextLists) {
  const yamlDoc doc = mustParse(R"(
one: a, b
items: ["  x  ", "", ~, [n], {m: 1}, plain]
nul: ~
blank: "  "
alias: &s "  shared "
viaAlias: [*s, *s]
)");
  yw w(doc);
  const ymap m = w.mapping(doc.root());
  const struct {
    std::string key;
    strings items;
  } cases[] = {
      {"one", {"a, b"}},     {"items", {"x", "plain"}},          {"nul", {}},     {"blank", {}},
      {"alias", {"shared"}}, {"viaAlias", {"shared", "shared"}}, {"missing", {}},
  };
  // A scalar becomes one item with its commas left alone. Items are trimmed, and empty, null and
  // container items are dropped. Aliases are followed, and a missing, null or blank value gives an
  // empty list.
  for (const auto& c : cases) EXPECT_EQ(w.strList(m.at(c.key)), c.items) << c.key;
  EXPECT_EQ(w.strList(doc.root()), strings{});  // a mapping gives nothing
}

TEST(YAML, Budget) {
  // Each entry's view charges its merge pair and the 1,000 merged pairs: 10,001 entries cross
  // the budget of 10,000,000; ten do not.
  std::string base = "base: &b\n";
  for (int i = 0; i < 1000; ++i) base += fmt::format("  k{}: {}\n", i, i);
  for (const int entries : {10, 10001}) {
    std::string text = base + "proxies:\n";
    for (int i = 0; i < entries; ++i) text += "  - <<: *b\n";
    const yamlDoc doc = mustParse(text);
    yw w(doc);
    const auto walk = [&] {
      const ymap top = w.mapping(doc.root());
      for (const ynode item : w.seq(top.at("proxies"))) (void)w.mappingDepth(item, 0);
    };
    if (entries < 10000) {
      walk();
      // Traced for 10 entries: the top mapping's 2 pairs, 10 for listing the sequence, and 10 ×
      // 1,001 for the views, 10,022 in all.
      EXPECT_EQ(w.budget(), kYAMLBudget - 2 - entries - int64_t{entries} * 1001);
      continue;
    }
    try {
      walk();
      ADD_FAILURE() << "the budget was not exhausted";
    } catch (const limitError& e) {
      EXPECT_EQ(std::string(e.what()), kYAMLTooComplex);
    }
    // guardError turns the caught limitError into the same message guard gives for a thrown one.
    EXPECT_EQ(guardError("clash", std::make_exception_ptr(limitError(std::string(kYAMLTooComplex))))
                  .message(),
              "clash: the file is too complex (too many YAML elements or aliases)");
  }

  // Listing charges every time, a skipped pair too.
  const yamlDoc doc = mustParse("s: [1, 2, 3]\n? [k]\n: v\n");
  // With a budget of 10, the top mapping's two pairs cost 2, the complex-key pair included, which
  // leaves 8. Each listing of the three-item sequence then costs 3: 8, 5, 2.
  yw w(doc, 10);
  const ymap top = w.mapping(doc.root());
  EXPECT_EQ(w.budget(), 8);
  (void)w.seq(top.at("s"));
  (void)w.seq(top.at("s"));
  EXPECT_EQ(w.budget(), 2);
  EXPECT_THROW((void)w.strList(top.at("s")), limitError);  // three more: 2 − 3 is below zero
}

TEST(YAML, NestedAliasesExhaustTheBudgetWithFlatMemory) {
  // Nine levels of ten aliases each: 10^9 scalars from about 1 KiB of text.
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    text += fmt::format("{0}: &{0} [", c);
    for (int i = 0; i < 10; ++i) text += fmt::format("{}*{}", i ? ", " : "", char(c - 1));
    text += "]\n";
  }
  ASSERT_LT(text.size(), 1100u);
  const yamlDoc doc = mustParse(text);
  yw w(doc);
  // Resetting the peak lets VmHWM afterwards reflect only this walk. If it cannot be reset, or the
  // status cannot be read, the memory check below is skipped.
  const bool peakReset = testing::resetPeak();
  const long before = testing::statusKiB("VmHWM");
  testing::yamlWalkCount count;
  // The walk throws once the budget drops below zero, after counting over a million scalars.
  EXPECT_THROW(testing::walkYAML(w, doc.root(), count), limitError);
  EXPECT_LT(w.budget(), 0);
  EXPECT_GT(count.scalars, 1000000u);
  // A sanitizer's quarantine keeps freed memory resident, so only a plain build measures.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (peakReset && before > 0) {
    EXPECT_LT(testing::statusKiB("VmHWM") - before, 16 * 1024) << "KiB above the peak before";
  }
#else
  (void)peakReset;
  (void)before;
#endif
}

std::string readYAMLFixture(const std::filesystem::path& rel) {
  // Gives empty text when the file cannot be read, so the caller's emptiness assert reports the
  // failure.
  return base::readFile((testing::fixturesDir() / rel).string()).value_or("");
}

TEST(YAML, RealConfigurations) {
  // Without the fixtures directory the test is skipped. Otherwise each file is walked whole and
  // then read through a second walker.
  if (!std::filesystem::is_directory(testing::fixturesDir())) GTEST_SKIP() << "no fixtures";
  {
    const std::string text =
        readYAMLFixture("clash/hotkids-mihomo-anchor-list-flow-style-regex-aliases.yaml");
    ASSERT_FALSE(text.empty());
    const yamlDoc doc = mustParse(text);
    yw w(doc);
    testing::yamlWalkCount count;
    testing::walkYAML(w, doc.root(), count);
    EXPECT_GT(count.scalars, 100u);
    // A second walker has a fresh budget, so the full walk's charges do not count against these
    // reads.
    yw reads(doc);
    const ymap top = reads.mapping(doc.root());
    ymap hk;
    for (const ynode g : reads.seq(top.at("proxy-groups"))) {
      ymap view = reads.mapping(g);
      if (reads.str(view, "name") == "\U0001F1ED\U0001F1F0 Hong Kong") hk = std::move(view);
    }
    ASSERT_TRUE(hk.exists());
    EXPECT_EQ(
        reads.str(hk, "filter"),
        "(?i)(?:\U0001F1ED\U0001F1F0|\xE9\xA6\x99\xE6\xB8\xAF|Hong Kong|\\b(?:HK|HKG)\\d*\\b)");
    // Keys keep their document order.
    EXPECT_EQ(keysOf(hk), (strings{"name", "filter", "icon", "type", "include-all-providers"}));
    EXPECT_EQ(reads.str(hk, "type"), "select");
    EXPECT_EQ(reads.boolv(hk, "include-all-providers"), true);
  }
  {
    const std::string text =
        readYAMLFixture("clash/mihomo-docs-example-mrs-anchors-include-all.yaml");
    ASSERT_FALSE(text.empty());
    const yamlDoc doc = mustParse(text);
    yw w(doc);
    testing::yamlWalkCount count;
    testing::walkYAML(w, doc.root(), count);
    EXPECT_GT(count.mappings, 20u);
    const ymap providers = w.mapping(w.mapping(doc.root()).at("rule-providers"));
    const ymap cn = w.mapping(providers.at("cn_domain"));
    EXPECT_EQ(w.str(cn, "behavior"), "domain");
    EXPECT_EQ(w.str(cn, "format"), "mrs");
    EXPECT_EQ(w.intv(cn, "interval"), 86400);
    const ymap priv = w.mapping(providers.at("private_domain"));
    EXPECT_EQ(keysOf(priv), (strings{"url", "type", "interval", "behavior", "format"}));
  }
}

}  // namespace
}  // namespace orvo::proxy::importer

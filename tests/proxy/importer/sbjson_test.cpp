// JSON access for the sing-box formats: the commented-JSON reader and its error lines, the
// lenient accessors, durations, the host conditions of a rule and a whole source rule set.
#include "proxy/importer/sbjson.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvo::proxy::importer {
namespace {

using strings = std::vector<std::string>;

// Comments outside strings are skipped, but "x // y" inside a string is kept whole. A repeated key
// ends with its last value ("a" is "last"). A number is handed back as written, so 1.50 stays
// "1.50" rather than becoming 1.5.
TEST(SingBoxJSON, Decoding) {
  auto ok = decodeJSONObject(
      "// a config\n{\"a\": \"x // y\", /* between\n members */ \"n\": 1.50, \"a\": \"last\"}",
      "sing-box");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(jstr(&*ok, "a"), "last");
  EXPECT_EQ(jstr(&*ok, "n"), "1.50");
  // The same quoted "//" must also come through whole when the text holds no comments at all.
  auto quoted = decodeJSONObject("{\"a\": \"x // y\"}", "sing-box");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(jstr(&*quoted, "a"), "x // y");
  // Text after the first value is not examined.
  EXPECT_TRUE(decodeJSONObject("{} trailing", "rule set"));

  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"/* one\n two\n three */\n{\n  \"a\": ]\n}",
       "rule set: the file is not valid JSON (line 5: a: expected a value, got ']' at offset 13)"},
      {"[1, 2]", "rule set: the top level is not a JSON object"},
      {"\"text\"", "rule set: the top level is not a JSON object"},
      {"{\"a\": [1, 2",
       "rule set: the file is not valid JSON (a[1]: the text ends too soon at offset 11)"},
      {"", "rule set: the file is not valid JSON (the text holds no value)"},
  };
  for (const auto& c : bad) {
    auto r = decodeJSONObject(c.text, "rule set");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// jstr gives strings, numbers and booleans as text, with outer blanks trimmed (" 8080 " gives
// "8080"), and gives empty for null, arrays, objects and missing keys. jint takes whole numbers
// and whole-number strings, but not 80.5, 8e3, true or a value past 64 bits. jlist turns a scalar
// into one item; from an array it keeps trimmed strings, numbers and booleans and drops null,
// objects, nested arrays and empty strings, so the mixed list ends as a, 1, b, false.
TEST(SingBoxJSON, Accessors) {
  auto obj = decodeJSONObject(R"({
    "num": 8080, "text": "8080", "spaced": " 8080 ", "frac": 80.5, "exp": 8e3, "yes": true,
    "big": 99999999999999999999, "neg": "-12", "nul": null, "list": ["a", 1, null, {"x": 1},
    " b ", "", [2], false], "one": "solo", "empty": "", "obj": {}
  })",
                              "sing-box");
  ASSERT_TRUE(obj);
  const struct {
    std::string key;
    std::string str;
    std::optional<int64_t> num;
    strings list;
  } cases[] = {
      {"num", "8080", 8080, {"8080"}},
      {"text", "8080", 8080, {"8080"}},
      {"spaced", "8080", 8080, {"8080"}},
      {"frac", "80.5", std::nullopt, {"80.5"}},
      {"exp", "8e3", std::nullopt, {"8e3"}},
      {"yes", "true", std::nullopt, {"true"}},
      {"big", "99999999999999999999", std::nullopt, {"99999999999999999999"}},
      {"neg", "-12", -12, {"-12"}},
      {"nul", "", std::nullopt, {}},
      {"list", "", std::nullopt, {"a", "1", "b", "false"}},
      {"one", "solo", std::nullopt, {"solo"}},
      {"empty", "", std::nullopt, {}},
      {"obj", "", std::nullopt, {}},
      {"missing", "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jstr(&*obj, c.key), c.str) << c.key;
    EXPECT_EQ(jint(&*obj, c.key), c.num) << c.key;
    EXPECT_EQ(jlist(&*obj, c.key), c.list) << c.key;
  }
  // A null object is accepted and reads as empty, the same as a missing key.
  EXPECT_EQ(jstr(nullptr, "num"), "");
  EXPECT_EQ(jlist(nullptr, "list"), strings{});
}

// sbDuration returns whole seconds, cutting fractions toward zero ("1.5s" gives 1, "-1.5s" gives
// -1). Units chain: "1d12h" is 86400 + 43200 = 129600. It refuses a bare number, an unknown unit,
// a trailing number with no unit ("1d10") and a unit with no number. 106751991167300 × 86400 =
// 9223372036854720000 fits below 9223372036854775807, but one more day does not. Adding 2562047 h
// (9223369200 s) overflows the sum, while "3000000h" on its own is refused.
TEST(SingBoxJSON, Durations) {
  const struct {
    std::string text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"1d", 86400},
      {"24h", 86400},
      {"86400s", 86400},
      {"7d", 604800},
      {"1d12h", 129600},
      {"30m", 1800},
      {"1.5s", 1},
      {"1h30m", 5400},
      {"1.5h", 5400},
      {" 90s ", 90},
      {"1500\xC2\xB5s", 0},
      {"2000000\xCE\xBCs", 2},
      {"-1.5s", -1},
      {"10", std::nullopt},
      {"1x", std::nullopt},
      {"", std::nullopt},
      {"xd", std::nullopt},
      {"1d1x", std::nullopt},
      {"1d10", std::nullopt},
      {"d1h", std::nullopt},
      {"3000000h", std::nullopt},
      // Days beyond what 64-bit seconds hold are not read, nor is an overflowing sum.
      {"106751991167301d", std::nullopt},
      {"106751991167300d", 9223372036854720000},
      {"106751991167300d2562047h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sbDuration(c.text), c.seconds) << c.text;
}

TEST(SingBoxJSON, HostConditionsOfARule) {
  const struct {
    std::string rule;
    strings entries;
    std::string problems;
  } cases[] = {
      {R"({"domain": ["a.test", "A.test", "a.test"], "domain_suffix": [".b.test", "c.test"]})",
       {"a.test", "*.b.test", "+.c.test"},
       ""},
      {R"({"domain_keyword": "Ads", "domain_regex": "^x[0-9]$", "ip_cidr": ["10.1.2.3/8", "::1"]})",
       {"keyword:ads", "/^x[0-9]$/", "10.0.0.0/8", "::1"},
       ""},
      {R"({"geoip": ["private", "cn", "cn"], "ip_is_private": true})",
       {"%LAN%"},
       "GeoIP cn is not supported"},
      {R"({"ip_is_private": "yes"})", {"%LAN%"}, ""},
      {R"({"ip_is_private": false, "geosite": ["cn", "google"]})",
       {},
       "GeoSite cn is not supported; GeoSite google is not supported"},
      {R"({"domain": ["bad name", "ok.test"], "domain_regex": ["("]})",
       {"ok.test"},
       "\"bad name\" contains a blank or a quote; invalid regular expression /(/"},
  };
  for (const auto& c : cases) {
    auto rule = decodeJSONObject(c.rule, "rule set");
    ASSERT_TRUE(rule) << c.rule;
    const sbHostsResult got = sbHosts(*rule);
    EXPECT_EQ(got.entries, c.entries) << c.rule;
    EXPECT_EQ(got.problems, c.problems) << c.rule;
    // partial holds only when entries and problems are both non-empty; for example the last row
    // keeps ok.test beside two problems, while the GeoSite-only row has no entries.
    EXPECT_EQ(got.partial, !c.entries.empty() && !c.problems.empty()) << c.rule;
  }
}

TEST(SingBoxJSON, RuleSets) {
  const struct {
    std::string file;
    strings entries;
    strings warnings;
  } cases[] = {
      {R"({"version": 2, "rules": [
          {"domain": "a.test", "port": 443, "process_name": ["x"], "type": "default"},
          {"type": "logical", "mode": "and", "rules": [{"domain": "b.test"}]},
          {"geoip": ["private", "CN"]},
          "not an object",
          {"domain": "a.test", "rule_set": "other", "invert": true}]})",
       {"a.test", "%LAN%", "a.test"},
       {"rule set: the port condition was skipped (rule sets hold hosts only)",
        "rule set: the process_name condition was skipped (rule sets hold hosts only)",
        "rule set: a logical rule was skipped", "rule set: GeoIP CN is not supported",
        "rule set: the invert condition was skipped (rule sets hold hosts only)"}},
      {R"({"version": 2})", {}, {}},
      {R"({"rules": {"domain": "a.test"}})", {}, {}},
      {"[]", {}, {"rule set: the top level is not a JSON object"}},
  };
  for (const auto& c : cases) {
    // The warnings object collects messages in the order they were raised, and out() returns that
    // list for the exact comparison below.
    warnings w;
    EXPECT_EQ(parseSingBoxRuleSet(c.file, w), c.entries) << c.file;
    EXPECT_EQ(w.out(), c.warnings) << c.file;
  }
}

}  // namespace
}  // namespace orvo::proxy::importer

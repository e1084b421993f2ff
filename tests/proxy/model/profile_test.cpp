/*
 * Tests the profile model's JSON form: golden files from the source tree are decoded over a fresh
 * default profile, re-encoded with indentation and compared byte for byte. Other tests pin the
 * reading rules (any key case, a later duplicate winning, unknown keys ignored, null clearing only
 * optional parts), check that a wrong type fails the whole decode with a message prefixed by the
 * field's path, and check that each Defaults call returns its own values.
 */
#include "proxy/model/profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/source_tree.hpp"

namespace orvo::proxy::model {
namespace {

namespace json = base::json;

// Reads in binary so line endings are compared exactly; a missing file fails the test and yields
// an empty string.
std::string testdata(const std::string& name) {
  auto path = orvo::testing::sourceDir() / "tests/proxy/model/testdata" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string encodeIndented(const Profile& p) {
  auto out = json::encode(p, json::Style::Indented);
  EXPECT_TRUE(out) << out.error().message();
  // An empty string on failure still gives the caller something to compare, and the failure has
  // already been reported.
  return out.value_or("");
}

// Reads text over the default profile, as a profile file is read.
Profile readOverDefaults(std::string_view text) {
  // The name "x" lets tests see that an absent or null name keeps the default.
  Profile p = Defaults("x");
  auto st = json::decode(text, p);
  EXPECT_TRUE(st) << st.error().message();
  return p;
}

TEST(Profile, DefaultsMatchTheGoldenFile) {
  // The golden default file was produced from a profile named "Default".
  EXPECT_EQ(encodeIndented(Defaults("Default")), testdata("default.json"));
}

TEST(Profile, GoldenFilesRoundTrip) {
  for (const char* name : {"default.json", "full.json"}) {
    std::string golden = testdata(name);
    // Decoding then encoding must give back the same bytes, so nothing is lost and the defaults
    // add no fields the file lacks.
    EXPECT_EQ(encodeIndented(readOverDefaults(golden)), golden) << name;
  }
}

TEST(Profile, FullFileFillsEveryField) {
  Profile p = readOverDefaults(testdata("full.json"));
  ASSERT_TRUE(p.Proxies && p.Proxies->size() == 2);
  const Proxy& px = (*p.Proxies)[0];
  EXPECT_EQ(px.Label, "Office <HTTPS> & more");
  EXPECT_EQ(px.SendHostname, std::optional<bool>(false));
  // The line and paragraph separators must survive decoding; the round trip above checks how they
  // are encoded.
  EXPECT_EQ(px.Notes, "line\u2028separator and paragraph\u2029");
  ASSERT_TRUE(px.TLS && px.TLS->ALPN);
  EXPECT_EQ(*px.TLS->ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE((*p.Proxies)[1].TLS.has_value());
  ASSERT_TRUE(p.Groups && p.Groups->size() == 3);
  // An empty Members array stays present and empty, unlike the absent Members of the next group.
  EXPECT_TRUE((*p.Groups)[1].Members && (*p.Groups)[1].Members->empty());
  EXPECT_FALSE((*p.Groups)[2].Members.has_value());
  EXPECT_EQ(p.Options.SystemProxyBypass, "<local>");
  ASSERT_TRUE(p.RuleSets && p.Subscriptions);
  EXPECT_EQ((*p.RuleSets)[0].Entries, "ads.example\nkeyword:track");
}

TEST(Profile, ReadingRules) {
  // Keys in any case, a later duplicate wins, unknown keys are ignored, absent keys keep the
  // value they had.
  Profile p = readOverDefaults(R"({
    "VERSION": 5, "Version": 2,
    "Options": {"LISTENPORT": 8080, "listenport": 9090, "unknown": [1, {"x": null}]},
    "dNs": {"SERVERS": ["1.1.1.1"]},
    "surprise": {"deep": true}
  })");
  // "Version" comes after "VERSION" in the text, so its 2 replaces the 5.
  EXPECT_EQ(p.Version, 2);
  EXPECT_EQ(p.Options.ListenPort, 9090);
  EXPECT_EQ(p.Options.LogLevel, "normal");
  EXPECT_EQ(p.DNS.Servers, (std::vector<std::string>{"1.1.1.1"}));
  EXPECT_EQ(p.DNS.Mode, "auto");
  EXPECT_EQ(p.Name, "x");

  // null makes lists and optional records absent and leaves other fields alone.
  Profile n = readOverDefaults(R"({"rules": null, "dns": null, "name": null,
    "proxies": [{"id": "p", "tls": null, "sendHostname": null}]})");
  EXPECT_FALSE(n.Rules.has_value());
  EXPECT_EQ(n.DNS.Mode, "auto");
  EXPECT_EQ(n.Name, "x");
  ASSERT_TRUE(n.Proxies && n.Proxies->size() == 1);
  EXPECT_FALSE((*n.Proxies)[0].TLS.has_value());
  EXPECT_FALSE((*n.Proxies)[0].SendHostname.has_value());
  std::string out = encodeIndented(n);
  // A null list is written back as null, while the absent optional bool is left out entirely.
  EXPECT_NE(out.find("\"rules\": null"), std::string::npos);
  EXPECT_EQ(out.find("sendHostname"), std::string::npos);
}

TEST(Profile, WrongTypesFailTheDocument) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"options": {"listenPort": "8080"}})",
       "options.listenPort: expected a whole number, got a string"},
      {R"({"version": 1.5})", "version: expected a whole number, got 1.5"},
      {R"({"proxies": [{"port": true}]})", "proxies[0].port: expected a whole number, got true"},
      {R"({"rules": {}})", "rules: expected an array of objects, got an object"},
      {R"({"dns": "auto"})", "dns: expected an object, got a string"},
  };
  for (const auto& c : cases) {
    Profile p = Defaults("x");
    auto st = json::decode(c.text, p);
    // ASSERT stops this case so error() is never read from a successful decode.
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.want);
  }
  Profile p = Defaults("x");
  // Truncated JSON also fails.
  EXPECT_FALSE(json::decode("{\"version\": 1", p));
}

TEST(Profile, DefaultsAreFresh) {
  Profile a = Defaults("A");
  Profile b = Defaults("B");
  (*a.Rules)[0].Name = "changed";
  a.DNS.Servers->push_back("1.1.1.1");
  EXPECT_EQ((*b.Rules)[0].Name, "Localhost");
  EXPECT_EQ(b.DNS.Servers->size(), 1u);
  EXPECT_EQ(a.Name, "A");
  EXPECT_FALSE(b.RuleSets.has_value());
  EXPECT_FALSE(b.Subscriptions.has_value());
}

}  // namespace
}  // namespace orvo::proxy::model

// Real link lists and subscription bodies from ../shared/fixtures/links, read in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "proxy/importer/links.hpp"
#include "support/source_tree.hpp"

namespace orvo::proxy::importer {
namespace {

namespace fs = std::filesystem;

fs::path linksFolder() { return orvo::testing::fixturesDir() / "links"; }

std::string readFixture(const std::string& name) {
  std::ifstream f(linksFolder() / name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

#define REQUIRE_FIXTURES()                                                                      \
  if (!fs::is_directory(linksFolder())) {                                                       \
    GTEST_SKIP() << "fixtures folder " << linksFolder() << " is absent; link fixtures skipped"; \
  }

// The lines ParseLinks reads: those of the text, or of its base64 decoding when that is what
// holds the proxies.
std::vector<std::string> contentLines(const std::string& text) {
  std::string body(base::trimSpaceUnicode(text));
  if (auto decoded = decodeBase64Body(body)) body = *decoded;
  std::vector<std::string> lines;
  std::stringstream ss(body);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

struct Outcome {
  linksResult result;
  std::map<std::string, int> refused;  // scheme → lines refused
  std::set<int> skippedLines;
};

Outcome parseFixture(const std::string& text) {
  Outcome o;
  o.result = ParseLinks(text);
  for (const std::string& w : o.result.warnings) {
    int line = 0;
    char rest[2048];
    if (std::sscanf(w.c_str(), "line %d: %2047[^\n]", &line, rest) == 2) {
      EXPECT_TRUE(o.skippedLines.insert(line).second) << "line " << line << " reported twice";
      const std::string r(rest);
      const size_t sep = r.find(":// proxies are not supported");
      if (sep != std::string::npos) ++o.refused[r.substr(0, sep)];
    }
  }
  return o;
}

// Every line that is not blank or a comment became a proxy or a numbered warning.
void expectNothingSilentlyLost(const std::string& text, const Outcome& o) {
  size_t content = 0;
  for (const std::string& line : contentLines(text)) {
    const std::string_view t = base::trimSpaceUnicode(line);
    if (t.empty() || t.front() == '#' || t.substr(0, 2) == "//") continue;
    ++content;
  }
  ASSERT_TRUE(o.result.proxies.has_value());
  EXPECT_EQ(o.result.proxies->size() + o.skippedLines.size(), content);
  for (const std::string& w : o.result.warnings) {
    EXPECT_EQ(w.find("internal error"), std::string::npos) << w;
  }
}

TEST(LinkFixtures, Base64SubscriptionBody) {
  REQUIRE_FIXTURES();
  const std::string text = readFixture("2530zzz-base64-subscription-body.txt");
  const Outcome o = parseFixture(text);
  expectNothingSilentlyLost(text, o);
  ASSERT_TRUE(o.result.proxies);
  std::map<std::string, int> types;
  for (const auto& p : *o.result.proxies) ++types[p.Type];
  EXPECT_EQ(types, (std::map<std::string, int>{{"shadowsocks", 3}, {"socks5", 1}}));
  for (const char* scheme : {"vless", "vmess", "hysteria", "hysteria2"}) {
    EXPECT_GT(o.refused.count(scheme), 0u) << scheme;
  }
  // The raw emoji tag with blanks and "|" survives as the label.
  bool rawTag = false;
  for (const auto& p : *o.result.proxies) {
    if (p.Type == "socks5") rawTag = p.Label.find(" | ") != std::string::npos;
  }
  EXPECT_TRUE(rawTag);
}

TEST(LinkFixtures, MixedListWithCommentsAndEmbeddedBody) {
  REQUIRE_FIXTURES();
  const std::string text = readFixture("barabama-mixed-comments-embedded-base64-socks.txt");
  const Outcome o = parseFixture(text);
  expectNothingSilentlyLost(text, o);
  ASSERT_TRUE(o.result.proxies);
  std::map<std::string, int> types;
  for (const auto& p : *o.result.proxies) ++types[p.Type];
  EXPECT_GT(types["shadowsocks"], 0);
  EXPECT_GT(types["trojan"], 0);
  EXPECT_GT(types["socks5"], 0);
  EXPECT_GT(o.refused.count("vless"), 0u);
  EXPECT_GT(o.refused.count("vmess"), 0u);
  // The embedded base64 body is one line that is not a proxy: reported, not dropped.
  bool embedded = false;
  for (const std::string& w : o.result.warnings) {
    embedded = embedded || w.find("is not a proxy (expected host:port)") != std::string::npos;
  }
  EXPECT_TRUE(embedded);
  // A plugin the engine cannot run is named.
  bool plugin = false;
  for (const std::string& w : o.result.warnings) {
    plugin = plugin || w.find("the plugin \"v2ray-plugin\" is not supported") != std::string::npos;
  }
  EXPECT_TRUE(plugin);
}

TEST(LinkFixtures, PlainShareLinks) {
  REQUIRE_FIXTURES();
  const std::string text = readFixture("ermaozi-share-links-vmess-vless-trojan-ss-hysteria.txt");
  const Outcome o = parseFixture(text);
  expectNothingSilentlyLost(text, o);
  EXPECT_EQ(o.refused, (std::map<std::string, int>{
                           {"hysteria", 1}, {"hysteria2", 3}, {"vless", 9}, {"vmess", 6}}));
  ASSERT_TRUE(o.result.proxies);
  ASSERT_EQ(o.result.proxies->size(), 3u);
  const model::Proxy& ss = o.result.proxies->at(1);
  EXPECT_EQ(ss.Type, "shadowsocks");  // the legacy whole-base64 form
  EXPECT_EQ(ss.Cipher, "aes-256-cfb");
  EXPECT_EQ(ss.Host, "98.89.48.191");
  EXPECT_EQ(ss.Port, 443);
  EXPECT_NE(
      std::find(o.result.warnings.begin(), o.result.warnings.end(),
                "98.89.48.191:443: the cipher \"aes-256-cfb\" may not be supported (Orvo "
                "Proxy Manager supports aes-128-gcm, aes-256-gcm and chacha20-ietf-poly1305)"),
      o.result.warnings.end());
}

TEST(LinkFixtures, SIP002Examples) {
  REQUIRE_FIXTURES();
  const std::string doc = readFixture("shadowsocks-org-sip002-spec.md");
  // The document as a whole is prose: read without a fault, every line accounted for, and no
  // credential of its example links quoted.
  const Outcome whole = parseFixture(doc);
  expectNothingSilentlyLost(doc, whole);
  for (const std::string& w : whole.result.warnings) {
    EXPECT_EQ(w.find("YWVzLTEyOC1nY206dGVzdA"), std::string::npos) << w;
  }
  // Its example links, taken from between the backquotes, are read as links.
  std::string links;
  for (size_t at = doc.find("`ss://"); at != std::string::npos; at = doc.find("`ss://", at + 1)) {
    const size_t end = doc.find('`', at + 1);
    links += doc.substr(at + 1, end - at - 1) + "\n";
  }
  const linksResult r = ParseLinks(links);
  ASSERT_TRUE(r.proxies);
  std::vector<std::string> got;
  for (const auto& p : *r.proxies) {
    got.push_back(fmt::format("{} {}:{} {} {}", p.Label, p.Host, p.Port, p.Cipher, p.Password));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"Dummy+profile+name 192.168.100.1:8888 bf-cfb test",
                                           "Example1 192.168.100.1:8888 aes-128-gcm test",
                                           "Example2 192.168.100.1:8888 rc4-md5 passwd",
                                           "Example3 192.168.100.1:8888 2022-blake3-aes-256-gcm "
                                           "UkVEQUNURUQta2V5LTMyLWJ5dGVzLWZha2UtMDAwMDQ=",
                                           "Example3 192.168.100.1:8888 2022-blake3-aes-256-gcm "
                                           "UkVEQUNURUQta2V5LTMyLWJ5dGVzLWZha2UtMDAwMDQ="}));
  for (const char* plugin : {"url-encoded-plugin-argument-value", "obfs-local", "v2ray-plugin"}) {
    const std::string want = fmt::format(
        "192.168.100.1:8888: the plugin \"{}\" is not supported; the proxy was imported without it "
        "and may not connect",
        plugin);
    EXPECT_NE(std::find(r.warnings.begin(), r.warnings.end(), want), r.warnings.end()) << want;
  }
}

TEST(LinkFixtures, JSONDocumentIsNotAList) {
  REQUIRE_FIXTURES();
  const std::string text = readFixture("shadowsocks-org-sip008-json-doc-example.jsonc");
  const Outcome o = parseFixture(text);
  expectNothingSilentlyLost(text, o);
  EXPECT_TRUE(o.result.proxies->empty());
}

}  // namespace
}  // namespace orvo::proxy::importer

// Format detection and import of the real files under the shared fixtures folder, read in
// place. The expected kind of each file follows from what the file holds, not from the folder
// it sits in: a sing-box rule-set source is a rule set, a JSON document without a telling
// member is a sing-box configuration only by its ".json" name.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "proxy/importer/importer.hpp"
#include "proxy/model/profile.hpp"
#include "support/source_tree.hpp"

namespace orvo::proxy::importer {
namespace {

namespace fs = std::filesystem;
using testing::fixturesDir;

// Joins the relative path onto the fixtures folder. A file that cannot be read comes back as an
// empty string, which DetectEveryFile rejects with its non-empty assertion.
std::string readConfigFixture(const fs::path& relative) {
  return base::readFile((fixturesDir() / relative).string()).value_or("");
}

// A macro rather than a function because GTEST_SKIP returns from the enclosing test body; inside a
// helper it would return only from the helper.
#define SKIP_WITHOUT_FIXTURES()                                                   \
  if (!fs::is_directory(fixturesDir())) {                                         \
    GTEST_SKIP() << "fixtures folder " << fixturesDir()                           \
                 << " is absent (set ORVO_FIXTURES to read them from elsewhere)"; \
  }

// Two Detect verdicts per file show which come from the content and which from the name. For
// example, "ntlmv2-vectors.json" is "singbox" with its name and "unknown" as "ntlmv2-vectors",
// because only the ".json" name decides.
struct Expected {
  std::string named;  // with the file's own name
  std::string noExt;  // with the extension removed from the name
};

const std::map<std::string, Expected>& expectedKinds() {
  // Keys are paths relative to the fixtures folder with '/' separators, matching generic_string in
  // DetectEveryFile. The function-local static is built once, on first use.
  static const std::map<std::string, Expected> kKinds = {
      {"clash/clash-readme-2020-06-relay-providers-dangling-member.yaml", {"clash", "clash"}},
      {"clash/ermaozi-subscription-refused-types-vmess-vless-hysteria.yaml", {"clash", "clash"}},
      {"clash/hotkids-mihomo-anchor-list-flow-style-regex-aliases.yaml", {"clash", "clash"}},
      {"clash/mihomo-docs-example-mrs-anchors-include-all.yaml", {"clash", "clash"}},
      {"clash/mihomo-docs-reference-config.yaml", {"clash", "clash"}},
      {"links/2530zzz-base64-subscription-body.txt", {"links", "links"}},
      {"links/barabama-mixed-comments-embedded-base64-socks.txt", {"links", "links"}},
      {"links/ermaozi-share-links-vmess-vless-trojan-ss-hysteria.txt", {"links", "links"}},
      // Markdown whose links sit inside backticks: no line begins with a scheme.
      {"links/shadowsocks-org-sip002-spec.md", {"unknown", "unknown"}},
      // {version, servers}: no JSON verdict, and ".jsonc" is not ".json".
      {"links/shadowsocks-org-sip008-json-doc-example.jsonc", {"unknown", "unknown"}},
      {"ntlm/ntlmv2-vectors.json", {"singbox", "unknown"}},
      {"proxifier/5aaee9-windows-v102-label-block-action.ppx", {"ppx", "ppx"}},
      {"proxifier/chasylexus-macos-v101-quoted-apps-multiline-targets.ppx", {"ppx", "ppx"}},
      {"proxifier/dkingalpha-windows-v101-crlf-multiline-lists.ppx", {"ppx", "ppx"}},
      {"proxifier/zforcandy-windows-v102-tabs-reordered-elements.ppx", {"ppx", "ppx"}},
      {"rulesets/adaway-hosts-format.txt", {"ruleset", "ruleset"}},
      {"rulesets/hotkids-surge-ruleset-streaming-tw.list", {"ruleset", "ruleset"}},
      {"rulesets/loyalsoldier-clash-provider-classical-process-names.yaml", {"ruleset", "ruleset"}},
      {"rulesets/loyalsoldier-clash-provider-domain-google.yaml", {"ruleset", "ruleset"}},
      {"rulesets/loyalsoldier-clash-provider-ipcidr-cn-v4v6.yaml", {"ruleset", "ruleset"}},
      {"rulesets/nocoin-adblock-plus-options-exceptions-regex.txt", {"ruleset", "ruleset"}},
      {"rulesets/v2fly-dlc-category-dev-cn-include-attr-filter.txt", {"ruleset", "ruleset"}},
      {"rulesets/v2fly-dlc-google-play-regexp-attr.txt", {"ruleset", "ruleset"}},
      {"singbox/chika-tun-windows-comments-logical-and.json", {"singbox", "singbox"}},
      {"singbox/dean-cherry-fork-providers-fallback-rules.json", {"singbox", "singbox"}},
      {"singbox/hotkids-1.12-typed-dns-selectors-ss2022.json", {"singbox", "singbox"}},
      {"singbox/hotkids-ruleset-source-v2-streaming-tw.json", {"ruleset", "ruleset"}},
      {"singbox/sing-box-release-default-config.json", {"singbox", "singbox"}},
      {"surge/chasylexus-surge-macos-include-directive-dns-section.conf", {"surge", "surge"}},
      {"surge/hackl0us-surge-lazy-positional-auth-proxies.conf", {"surge", "surge"}},
      {"surge/hotkids-surge-profile-smart-policy-path-mitm.conf", {"surge", "surge"}},
      {"surge/johnshall-shadowrocket-top500-whitelist-mixed-case-policies.conf",
       {"surge", "surge"}},
  };
  return kKinds;
}

TEST(ImportFixtures, DetectEveryFile) {
  SKIP_WITHOUT_FIXTURES();
  std::set<std::string> seen;
  // The check runs both ways: every file found must have an entry, and the loop after this one
  // requires every entry to name a file that was found.
  for (const auto& entry : fs::recursive_directory_iterator(fixturesDir())) {
    // The fixtures sit in one folder per source format; the manifest beside them is no fixture.
    if (!entry.is_regular_file() || entry.path().parent_path() == fixturesDir()) continue;
    // generic_string gives '/' separators on every platform, so the lookup matches the table keys
    // on Windows too.
    const std::string rel = entry.path().lexically_relative(fixturesDir()).generic_string();
    const auto it = expectedKinds().find(rel);
    if (it == expectedKinds().end()) {
      ADD_FAILURE() << rel << " has no expected kind in this table";
      // An unlisted file is reported, and the loop goes on so the remaining files are still
      // checked.
      continue;
    }
    // Recorded before reading, so an empty file is reported as empty and not as missing.
    seen.insert(rel);
    const std::string data = readConfigFixture(rel);
    // This ASSERT ends the whole test, so files after an empty one are not checked.
    ASSERT_FALSE(data.empty()) << rel;
    EXPECT_EQ(Detect(data, entry.path().filename().string()), it->second.named) << rel;
    // stem() drops only the last extension: "foo.yaml" is passed as "foo", and a name like
    // "a.b.yaml" would go as "a.b".
    EXPECT_EQ(Detect(data, entry.path().stem().string()), it->second.noExt) << rel << " (no ext)";
  }
  for (const auto& [rel, kinds] : expectedKinds()) {
    EXPECT_TRUE(seen.count(rel) != 0) << rel << " is missing from the fixtures folder";
  }
}

TEST(ImportFixtures, LinkListsBecomeProfilesNamedAfterTheFile) {
  SKIP_WITHOUT_FIXTURES();
  for (const char* name :
       {"2530zzz-base64-subscription-body.txt", "barabama-mixed-comments-embedded-base64-socks.txt",
        "ermaozi-share-links-vmess-vless-trojan-ss-hysteria.txt"}) {
    const std::string data = readConfigFixture(fs::path("links") / name);
    // The made-up directory shows that only the last path component names the profile and the
    // proxies' origin.
    auto r = Import(data, std::string("/downloads/") + name);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(r->kind, "links");
    const model::Profile& p = r->profile;
    EXPECT_EQ(p.Name, fs::path(name).stem().string());
    ASSERT_FALSE(p.Proxies->empty()) << name;
    // Ids must be unique within each file; the set restarts for every file.
    std::set<std::string> ids;
    for (const model::Proxy& x : *p.Proxies) {
      EXPECT_TRUE(ids.insert(x.ID).second) << name << ": id " << x.ID << " twice";
      EXPECT_EQ(x.Imported, name);
    }
    // A link list gets no rules of its own, only the Default rule, and it comes last.
    ASSERT_EQ(p.Rules->size(), 1u);
    EXPECT_TRUE(p.Rules->back().Default);
  }
}

// The promises of an imported profile: ids unique in their spaces, every group member and rule
// target names a proxy or group that exists, every rule set a rule names exists, and exactly
// one Default rule, last.
void expectStructurallySound(const model::Profile& p, const std::string& what) {
  // Proxies and groups share one id space, so a group and a proxy with the same id count as a
  // duplicate. Rule set ids are kept in a separate set.
  std::set<std::string> objects, sets;
  for (const model::Proxy& x : *p.Proxies) {
    EXPECT_TRUE(objects.insert(x.ID).second) << what << ": id " << x.ID << " twice";
  }
  for (const model::Group& g : *p.Groups) {
    EXPECT_TRUE(objects.insert(g.ID).second) << what << ": id " << g.ID << " twice";
  }
  // An absent RuleSets list counts as empty, so a rule naming a set then fails the check below.
  for (const model::RuleSet& s : p.RuleSets.value_or(std::vector<model::RuleSet>{})) {
    EXPECT_TRUE(sets.insert(s.ID).second) << what << ": rule set " << s.ID << " twice";
  }
  for (const model::Group& g : *p.Groups) {
    for (const model::Member& m : *g.Members) {
      EXPECT_TRUE(objects.count(m.Ref) != 0) << what << ": group " << g.Name << " holds " << m.Ref;
    }
  }
  std::set<std::string> ruleIDs;
  size_t defaults = 0;
  for (const model::Rule& r : *p.Rules) {
    EXPECT_TRUE(ruleIDs.insert(r.ID).second) << what << ": rule id " << r.ID << " twice";
    defaults += r.Default ? 1 : 0;
    // Only "proxy" actions carry a Ref that must name an existing proxy or group.
    if (r.Action.Type == "proxy") {
      EXPECT_TRUE(objects.count(r.Action.Ref) != 0) << what << ": rule " << r.Name;
    }
    if (!r.RuleSet.empty()) {
      EXPECT_TRUE(sets.count(r.RuleSet) != 0) << what << ": " << r.Name;
    }
  }
  EXPECT_EQ(defaults, 1u) << what;
  // Guards back() on the next line, which would be undefined behaviour on an empty list.
  ASSERT_FALSE(p.Rules->empty()) << what;
  EXPECT_TRUE(p.Rules->back().Default) << what;
}

TEST(ImportFixtures, SingBoxConfigurationsImport) {
  SKIP_WITHOUT_FIXTURES();
  for (const auto& [rel, kinds] : expectedKinds()) {
    // The folder prefix excludes "ntlm/ntlmv2-vectors.json": its name makes it "singbox", but it
    // is not a sing-box configuration.
    if (kinds.named != "singbox" || !rel.starts_with("singbox/")) continue;
    SCOPED_TRACE(rel);
    auto r = Import(readConfigFixture(rel), fs::path(rel).filename().string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, "singbox");
    expectStructurallySound(r->profile, rel);
    for (const std::string& w : r->warnings) {
      // Warnings are allowed, but none may report an internal error.
      EXPECT_FALSE(w.find("internal error") != std::string::npos) << w;
    }
  }
}

TEST(ImportFixtures, ClashConfigurationsImport) {
  SKIP_WITHOUT_FIXTURES();
  for (const auto& [rel, kinds] : expectedKinds()) {
    if (kinds.named != "clash") continue;
    SCOPED_TRACE(rel);
    auto r = Import(readConfigFixture(rel), fs::path(rel).filename().string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, "clash");
    // A Clash import must yield at least one proxy or one group.
    EXPECT_FALSE(r->profile.Proxies->empty() && r->profile.Groups->empty());
    expectStructurallySound(r->profile, rel);
    for (const std::string& w : r->warnings) {
      EXPECT_FALSE(w.find("internal error") != std::string::npos) << w;
    }
  }
}

TEST(ImportFixtures, SurgeConfigurationsImport) {
  SKIP_WITHOUT_FIXTURES();
  size_t files = 0;
  for (const auto& [rel, kinds] : expectedKinds()) {
    if (kinds.named != "surge") continue;
    SCOPED_TRACE(rel);
    // Counted so that the check against 4 at the end catches a table whose surge entries went
    // missing, which would otherwise pass with nothing tested.
    ++files;
    auto r = Import(readConfigFixture(rel), fs::path(rel).filename().string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, "surge");
    expectStructurallySound(r->profile, rel);
    for (const std::string& w : r->warnings) {
      EXPECT_FALSE(w.find("internal error") != std::string::npos) << w;
      // Managed-profile addresses carry subscription tokens: only scheme and host show.
      if (w.starts_with("this is a managed profile from ")) {
        const std::string shown = w.substr(0, w.find(';'));
        EXPECT_EQ(shown.find('/', shown.find("://") + 3), std::string::npos) << w;
      }
    }
  }
  EXPECT_EQ(files, 4u);
}

}  // namespace
}  // namespace orvo::proxy::importer

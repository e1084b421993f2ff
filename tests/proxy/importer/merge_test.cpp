// The check of a whole profile, and the merge of an import into the current profile.
#include "proxy/importer/merge.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.hpp"
#include "support/model_builders.hpp"

namespace orvo::proxy::importer {
namespace {

// Builds a proxy through testing::proxyRecord, whose arguments run id, type, host, port; this
// helper puts host before type so the cases below can leave the type at "socks5" and the port at
// 1080.
model::Proxy mProxy(std::string id, std::string host, int64_t port = 1080,
                    std::string type = "socks5") {
  return testing::proxyRecord(std::move(id), std::move(type), std::move(host), port);
}

// Every member listed is made enabled, through testing::enabledMembers.
model::Group mGroup(std::string id, std::string name, std::vector<std::string> members,
                    std::string type = "select") {
  return testing::groupRecord(std::move(id), std::move(name), std::move(type),
                              testing::enabledMembers(std::move(members)));
}

// Every call gives the same id "r-default" and the name "Default", so an imported Default rule and
// the current one carry equal ids; only the action varies.
model::Rule mDefault(std::string action = "direct", std::string ref = {}) {
  model::Rule r = testing::ruleRecord("r-default", "Default", std::move(action), std::move(ref));
  r.Default = true;
  return r;
}

// A sound profile: two proxies, a group, a rule set, a subscription, two rules and Default.
model::Profile soundProfile() {
  model::Profile p;
  p.Name = "Mine";
  p.Proxies = {mProxy("p1", "one.example"), mProxy("p2", "two.example", 8080, "https")};
  p.Groups = {mGroup("g1", "Pick", {"p1", "p2"})};
  model::RuleSet rs;
  rs.ID = "rs1";
  rs.Name = "Ads";
  // Rule set entries are separated by "; "; the "rule set entry" case below breaks this list with
  // a host containing a space.
  rs.Entries = "ads.example; *.track.example";
  p.RuleSets = {rs};
  model::Subscription s;
  s.ID = "sub1";
  s.URL = "https://subs.example/list";
  s.Group = "g1";
  p.Subscriptions = {s};
  model::Rule web = testing::ruleRecord("r1", "Web", "proxy", "g1");
  // Hosts mix a wildcard and a CIDR block, and the ports include the range 8000-9000, so the sound
  // profile already exercises each entry parser that the failing cases then break one field at a
  // time.
  web.Hosts = "*.example.com; 10.0.0.0/8";
  web.Ports = "80; 443; 8000-9000";
  web.Apps = "firefox; Safari";
  web.Network = "tcp";
  model::Rule ads = testing::ruleRecord("r2", "Ads", "block");
  ads.RuleSet = "rs1";
  // The Default rule is placed last, which validate demands (see the "Default first" and "no
  // Default" cases).
  p.Rules = {web, ads, mDefault()};
  p.DNS.List = "*.lan";
  // These ranges pass; below, a /25 IPv4 range and a /120 IPv6 range fail, while a /24 IPv4 range
  // passes in WhatPasses.
  p.DNS.FakeIPv4 = "198.18.0.0/15";
  p.DNS.FakeIPv6 = "fdfe:dcba:9876::/48";
  p.Options.ExcludeHosts = "localhost; 127.0.0.1";
  return p;
}

// Profiles are compared by their encoded JSON text, so equal strings mean the profiles agree in
// every field the encoder writes.
std::string profileJSON(const model::Profile& p) { return *base::json::encode(p); }

// Each case makes one or two edits to a fresh sound profile and expects validate to report the
// first problem. Cases with two faults ("address before type", "applications only after everything
// else") pin the order in which the checks run.
TEST(Validate, FirstProblemInCheckOrder) {
  // The sound profile itself must pass; its message is shown only if it does not.
  ASSERT_FALSE(validate(soundProfile())) << validate(soundProfile()).message();
  using Edit = std::function<void(model::Profile&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string want;  // a prefix where the rest is the entry parser's own text
  } cases[] = {
      {"duplicate proxy id, named by address",
       [](auto& p) { p.Proxies->push_back(mProxy("p1", "::1", 1)); },
       R"(proxy [::1]:1: missing or duplicate id "p1")"},
      {"labelled proxy without id",
       [](auto& p) {
         (*p.Proxies)[0].ID = "";
         (*p.Proxies)[0].Label = "Home";
       },
       R"(proxy Home: missing or duplicate id "")"},
      {"address before type",
       [](auto& p) {
         (*p.Proxies)[0].Port = 65536;
         (*p.Proxies)[0].Type = "bogus";
       },
       R"(proxy "p1": invalid address one.example:65536)"},
      {"empty host", [](auto& p) { (*p.Proxies)[0].Host = ""; },
       R"(proxy "p1": invalid address :1080)"},
      {"socks4a is no type", [](auto& p) { (*p.Proxies)[0].Type = "socks4a"; },
       R"(proxy "p1": unknown type "socks4a")"},
      {"types are exact", [](auto& p) { (*p.Proxies)[0].Type = "Socks5"; },
       R"(proxy "p1": unknown type "Socks5")"},
      {"group with a proxy's id", [](auto& p) { p.Groups->push_back(mGroup("p2", "Two", {})); },
       R"(group "Two": missing or duplicate id "p2")"},
      {"group type", [](auto& p) { (*p.Groups)[0].Type = "fallback"; },
       R"(group "g1": unknown type "fallback")"},
      {"member that contains itself",
       [](auto& p) {
         (*p.Groups)[0].Members->push_back({"g1", true});
       },
       R"(group "g1": bad member "g1")"},
      {"unknown member",
       [](auto& p) {
         (*p.Groups)[0].Members->push_back({"nope", true});
       },
       R"(group "g1": bad member "nope")"},
      {"duplicate rule set", [](auto& p) { p.RuleSets->push_back((*p.RuleSets)[0]); },
       R"(rule set "rs1": missing or duplicate id)"},
      {"rule set entry", [](auto& p) { (*p.RuleSets)[0].Entries = "good.example; bad host"; },
       R"(rule set "rs1": )"},
      {"subscription naming a proxy", [](auto& p) { (*p.Subscriptions)[0].Group = "p1"; },
       R"(subscription "sub1": group "p1" does not exist)"},
      {"no rules", [](auto& p) { p.Rules->clear(); }, "no rules: the Default rule is missing"},
      {"duplicate rule id", [](auto& p) { (*p.Rules)[1].ID = "r1"; },
       R"(rule 2: missing or duplicate id "r1")"},
      {"Default first",
       [](auto& p) {
         // The Default rule comes first here, so the error names rule 1; in "no Default" the last
         // rule loses its flag, and the error names rule 3 instead.
         p.Rules = std::vector<model::Rule>{mDefault(), testing::ruleRecord("r1", "Web", "direct")};
       },
       R"(rule 1 ("Default"): the Default rule must be the last rule, and only the last)"},
      {"no Default", [](auto& p) { p.Rules->back().Default = false; },
       R"(rule 3 ("Default"): the Default rule must be the last rule, and only the last)"},
      {"Default with hosts", [](auto& p) { p.Rules->back().Hosts = "a.example"; },
       "the Default rule has conditions or is disabled"},
      {"Default disabled", [](auto& p) { p.Rules->back().Enabled = false; },
       "the Default rule has conditions or is disabled"},
      {"blank name", [](auto& p) { (*p.Rules)[1].Name = " \t"; }, "rule 2 has no name"},
      {"missing proxy", [](auto& p) { (*p.Rules)[0].Action.Ref = "gone"; },
       R"(rule "Web": action refers to "gone", which does not exist)"},
      {"unknown action", [](auto& p) { (*p.Rules)[1].Action.Type = "Block"; },
       R"(rule "Ads": unknown action "Block")"},
      {"missing rule set", [](auto& p) { (*p.Rules)[1].RuleSet = "rs9"; },
       R"(rule "Ads": rule set "rs9" does not exist)"},
      {"bad host", [](auto& p) { (*p.Rules)[0].Hosts = "ok.example; 1.2.3.4/40"; },
       R"(rule "Web" hosts: )"},
      {"bad port", [](auto& p) { (*p.Rules)[0].Ports = "80; 70000"; }, R"(rule "Web" ports: )"},
      {"network case", [](auto& p) { (*p.Rules)[0].Network = "TCP"; },
       R"(rule "Web": bad network "TCP")"},
      {"DNS list", [](auto& p) { p.DNS.List = "a b"; }, "DNS list: "},
      {"excluded hosts", [](auto& p) { p.Options.ExcludeHosts = "a b"; }, "excluded hosts: "},
      {"applications only after everything else",
       [](auto& p) {
         (*p.Rules)[0].Apps = "firefox; pid=abc";
         // Both the application list and the excluded hosts are bad, and the excluded-hosts error
         // is the one reported, so applications are checked after the excluded hosts.
         p.Options.ExcludeHosts = "a b";
       },
       "excluded hosts: "},
      {"bad application", [](auto& p) { (*p.Rules)[0].Apps = "firefox; pid=abc"; },
       R"(rule "Web" applications: )"},
      {"fake IPv4 /25", [](auto& p) { p.DNS.FakeIPv4 = "198.18.0.0/25"; },
       R"(fake IPv4 range "198.18.0.0/25")"},
      {"fake IPv4 given IPv6", [](auto& p) { p.DNS.FakeIPv4 = "fd00::/64"; },
       R"(fake IPv4 range "fd00::/64")"},
      {"fake IPv6 /120", [](auto& p) { p.DNS.FakeIPv6 = "fdfe:dcba:9876::/120"; },
       R"(fake IPv6 range "fdfe:dcba:9876::/120")"},
      {"fake IPv6 given IPv4", [](auto& p) { p.DNS.FakeIPv6 = "10.0.0.0/8"; },
       R"(fake IPv6 range "10.0.0.0/8")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Profile p = soundProfile();
    c.edit(p);
    // A base::Error converts to true when it holds an error.
    base::Error e = validate(p);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with(c.want)) << e.message();
    // When the message is not exactly the expected text, it must be strictly longer. Together with
    // the prefix check, the parser's own text must follow wants such as "rule set \"rs1\": ".
    if (e.message() != c.want) {
      EXPECT_GT(e.message().size(), c.want.size());
    }
  }
}

// Edits that validate accepts, each applied to a fresh sound profile.
TEST(Validate, WhatPasses) {
  using Edit = std::function<void(model::Profile&)>;
  struct Case {
    const char* name;
    Edit edit;
  } cases[] = {
      {"only the Default rule", [](auto& p) { p.Rules = std::vector<model::Rule>{mDefault()}; }},
      {"nameless Default with an interface",
       [](auto& p) {
         // The Default rule may have no name and may set an Interface, though a blank name on
         // another rule fails, and hosts on the Default rule fail as a condition.
         p.Rules->back().Name = "";
         p.Rules->back().Interface = "en0";
       }},
      {"member naming a later group, and groups holding each other",
       [](auto& p) {
         (*p.Groups)[0].Members->push_back({"g2", true});
         // g1 now holds g2, defined after it, and g2 holds g1. Such a cycle and a forward
         // reference pass, while a group listing itself directly is rejected above.
         p.Groups->push_back(mGroup("g2", "Other", {"g1"}));
       }},
      {"two subscriptions with one id",
       [](auto& p) { p.Subscriptions->push_back((*p.Subscriptions)[0]); }},
      {"a /24 placeholder range and no IPv6 one",
       [](auto& p) {
         // A /24 IPv4 range passes where /25 fails, and an empty IPv6 range is allowed.
         p.DNS.FakeIPv4 = "100.64.1.0/24";
         p.DNS.FakeIPv6 = "";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Profile p = soundProfile();
    c.edit(p);
    base::Error e = validate(p);
    EXPECT_FALSE(e) << e.message();
  }
}

// Merging a profile with a copy of itself must match every item and add none.
TEST(Merge, AProfileMergedWithItselfAddsNothing) {
  model::Profile cur = soundProfile();
  // The Default rule somewhere else than last: the merge puts it back at the end.
  std::swap((*cur.Rules)[1], (*cur.Rules)[2]);
  // Merge returns the merged profile and a report. It takes the current profile, the import and
  // two flags; the third argument is the one TheDefaultRule calls takeDefault.
  auto [merged, rep] = Merge(cur, soundProfile(), false, false);
  EXPECT_EQ(rep.ProxiesMatched, 2);
  EXPECT_EQ(rep.GroupsMatched, 1);
  EXPECT_EQ(rep.RuleSetsMatched, 1);
  EXPECT_EQ(rep.SubscriptionsMatched, 1);
  // Only Web and Ads count as matched rules; the Default rule is not among them.
  EXPECT_EQ(rep.RulesMatched, 2);
  EXPECT_EQ(rep.ProxiesAdded + rep.GroupsAdded + rep.RuleSetsAdded + rep.SubscriptionsAdded +
                rep.RulesAdded,
            0);
  EXPECT_TRUE(rep.IDChanges.empty());
  EXPECT_TRUE(rep.Warnings.empty()) << rep.Warnings.front();
  // The merged profile equals the unswapped sound profile, so the merge moved the Default rule
  // back to the end.
  EXPECT_EQ(profileJSON(merged), profileJSON(soundProfile()));
  // cur still has the swapped order, so Merge left its first argument as it was.
  EXPECT_NE(profileJSON(cur), profileJSON(soundProfile()));  // the input is unchanged
}

TEST(Merge, ImportedItemsFollowTheirMatchesAndNewIDs) {
  model::Profile cur = soundProfile();
  model::Profile imp;
  // p1 again (other id, label and host case); a new proxy whose id p2 is taken.
  model::Proxy same = mProxy("x1", "ONE.example");
  same.Label = "Renamed";
  same.Notes = "from elsewhere";
  // A copy of p2 under the new id y2; with same, this gives the two matched proxies.
  model::Proxy twin = (*cur.Proxies)[1];
  twin.ID = "y2";
  // A new proxy whose id p2 is already taken in cur, so it is renumbered to p3.
  model::Proxy other = mProxy("p2", "three.example");
  imp.Proxies = {same, twin, other};
  // A copy of g1 over the matched proxy, a group named like it that holds it, and a group
  // that lists a missing member.
  model::Group copy = mGroup("gA", "Pick", {"x1", "p2x"});
  // Members x1 and y2 translate to p1 and p2, so gB equals g1 and is matched; both its name and
  // its members match.
  model::Group equal = mGroup("gB", "Pick", {"x1", "y2"});
  // gC holds gB, x1 twice and itself. In the merged group, gB becomes g1 and x1 becomes p1; the
  // duplicate and the self-reference are dropped, and no warning names them.
  imp.Groups = {mGroup("gC", "Pick", {"gB", "x1", "x1", "gC"}), equal, copy};
  // Its id r1 is taken in cur, as is r2, so it becomes r3; its target is missing, so it is
  // disabled and turned into a block rule.
  model::Rule toMissing = testing::ruleRecord("r1", "Missing", "proxy", "nowhere");
  // A name of one space is blank, so the merged rule is renamed "Imported rule"; its target gC
  // keeps its id, because gC is added and not matched.
  model::Rule toGroup = testing::ruleRecord("r7", " ", "proxy", "gC");
  model::Rule viaSet = testing::ruleRecord("r8", "Set gone", "block");
  viaSet.RuleSet = "rsX";
  // The same dangling rule set, but with hosts of its own. The merged rule keeps its Enabled flag
  // and loses only the rule set, and no warning is raised for it.
  model::Rule viaSetHosts = viaSet;
  viaSetHosts.ID = "r9";
  viaSetHosts.Name = "Set gone, hosts kept";
  viaSetHosts.Hosts = "a.example";
  // The imported Default rule targets gB, which becomes g1 in the merge.
  imp.Rules = {toMissing, toGroup, viaSet, viaSetHosts, mDefault("proxy", "gB")};
  // The current subscription under another id is matched. The two noURL copies have no address and
  // are both added, each renumbered because sub1 is taken, with gB translated to g1.
  model::Subscription again = (*cur.Subscriptions)[0];
  again.ID = "s9";
  model::Subscription noURL;
  noURL.ID = "sub1";
  noURL.Group = "gB";
  imp.Subscriptions = {again, noURL, noURL};

  // With takeDefault set, the imported Default rule's action replaces the current one.
  auto [merged, rep] = Merge(cur, imp, true, true);
  EXPECT_EQ(rep.ProxiesMatched, 2);
  EXPECT_EQ(rep.ProxiesAdded, 1);
  const auto& proxies = *merged.Proxies;
  ASSERT_EQ(proxies.size(), 3u);
  EXPECT_EQ(proxies[2].ID, "p3");  // the first free "p" id
  EXPECT_EQ(proxies[2].Host, "three.example");

  // gB equals g1 once its members are translated; gC names gB and so is never matched.
  EXPECT_EQ(rep.GroupsMatched, 1);
  // gC and gA are added, in import order, after the matched groups.
  EXPECT_EQ(rep.GroupsAdded, 2);
  const auto& groups = *merged.Groups;
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[1].ID, "gC");
  EXPECT_EQ(groups[1].Name, "Pick (2)");
  // gC's four members shrink to g1 and p1, as the import's comment explains.
  ASSERT_EQ(groups[1].Members->size(), 2u);
  EXPECT_EQ((*groups[1].Members)[0].Ref, "g1");  // the matched group's current id
  EXPECT_EQ((*groups[1].Members)[1].Ref, "p1");
  EXPECT_EQ(groups[2].Name, "Pick (3)");
  // gA keeps only x1, as p1; p2x is left out with a warning.
  EXPECT_EQ(groups[2].Members->size(), 1u);

  EXPECT_EQ(rep.SubscriptionsMatched, 1);
  EXPECT_EQ(rep.SubscriptionsAdded, 2);  // without an address, always added
  const auto& subs = *merged.Subscriptions;
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[1].ID, "sub2");
  EXPECT_EQ(subs[1].Group, "g1");

  // Imported rules first; the Default rule last, sent to the matched group.
  const auto& rules = *merged.Rules;
  // Seven rules: the four imported non-default rules first, then cur's Web and Ads, then the one
  // Default rule.
  ASSERT_EQ(rules.size(), 7u);
  EXPECT_EQ(rules[0].Name, "Missing");
  EXPECT_FALSE(rules[0].Enabled);
  EXPECT_EQ(rules[0].Action.Type, "block");
  EXPECT_EQ(rules[0].ID, "r3");
  EXPECT_EQ(rules[1].Name, "Imported rule");
  EXPECT_EQ(rules[1].Action.Ref, "gC");
  EXPECT_FALSE(rules[2].Enabled);
  EXPECT_EQ(rules[2].RuleSet, "");
  EXPECT_TRUE(rules[3].Enabled);
  EXPECT_EQ(rules[3].RuleSet, "");
  EXPECT_EQ(rules[4].ID, "r1");
  EXPECT_TRUE(rules.back().Default);
  EXPECT_EQ(rules.back().Action.Ref, "g1");
  EXPECT_TRUE(rep.DefaultChanged);
  EXPECT_EQ(rep.RulesAdded, 4);

  // IDChanges maps each imported id to its id in the merged profile. An item that keeps its id,
  // such as the added gC, has no entry.
  EXPECT_EQ(rep.IDChanges.at("x1"), "p1");
  EXPECT_EQ(rep.IDChanges.at("p2"), "p3");
  EXPECT_EQ(rep.IDChanges.at("gB"), "g1");
  EXPECT_EQ(rep.IDChanges.at("r1"), "r3");
  EXPECT_EQ(rep.IDChanges.count("gC"), 0u);

  std::vector<std::string> want = {
      R"(group "Pick": member "p2x" does not exist and was left out)",
      R"x(a group named "Pick" already exists; the imported group was renamed "Pick (2)")x",
      R"x(a group named "Pick" already exists; the imported group was renamed "Pick (3)")x",
      R"(rule "Missing" refers to "nowhere", which does not exist; the rule was disabled and set to Block)",
      R"(rule "Set gone": its rule set does not exist; the rule was disabled)",
  };
  // Each expected warning must appear. The size check after the loop then rules out any other
  // warning, such as one for gC's repeated member or for the rule set rule that kept its hosts.
  for (const auto& line : want) {
    EXPECT_NE(std::find(rep.Warnings.begin(), rep.Warnings.end(), line), rep.Warnings.end())
        << line;
  }
  EXPECT_EQ(rep.Warnings.size(), want.size());
  // The merge result must itself pass validate.
  EXPECT_FALSE(validate(merged)) << validate(merged).message();
}

// cur has no Default rule, and the import's Default rule points at a group that does not exist.
TEST(Merge, TheDefaultRule) {
  model::Profile cur = soundProfile();
  cur.Rules = std::vector<model::Rule>{testing::ruleRecord("r1", "Web", "direct")};
  model::Profile imp;
  imp.Rules = {mDefault("proxy", "missing")};
  // A direct Default rule with the id "r-default" is added. The import's rule is rejected despite
  // takeDefault, so DefaultChanged stays false.
  auto [merged, rep] = Merge(cur, imp, true, false);
  EXPECT_EQ(merged.Rules->back().ID, "r-default");
  EXPECT_EQ(merged.Rules->back().Action.Type, "direct");
  EXPECT_FALSE(rep.DefaultChanged);
  // The warning about the added Default rule comes before the one about the rejected import.
  EXPECT_EQ(
      rep.Warnings,
      (std::vector<std::string>{
          "the profile had no Default rule; one that connects directly was added",
          R"(the imported Default rule refers to "missing", which does not exist; the Default rule was not changed)"}));

  // An equal action changes nothing; without takeDefault the import's is ignored.
  imp.Rules = {mDefault("direct")};
  // An imported Default action equal to the current one ("direct") does not count as a change.
  EXPECT_FALSE(Merge(soundProfile(), imp, true, false).second.DefaultChanged);
  imp.Rules = {mDefault("block")};
  // With takeDefault false, a different imported action ("block") is ignored.
  EXPECT_FALSE(Merge(soundProfile(), imp, false, false).second.DefaultChanged);
  auto changed = Merge(soundProfile(), imp, true, false);
  EXPECT_TRUE(changed.second.DefaultChanged);
  EXPECT_EQ(changed.first.Rules->back().Action.Type, "block");
}

// The merge still adds a rule that validate rejects. It reports the problem as a warning, made of
// validate's message behind a fixed prefix, and returns no error.
TEST(Merge, AMergedProfileThatNeedsAttentionSaysWhy) {
  model::Profile imp;
  model::Rule bad = testing::ruleRecord("r5", "Odd", "direct");
  bad.Network = "TCP";
  imp.Rules = {bad};
  auto [merged, rep] = Merge(soundProfile(), imp, false, false);
  EXPECT_EQ(rep.RulesAdded, 1);
  EXPECT_EQ(rep.Warnings,
            std::vector<std::string>{
                R"(the merged profile needs attention: rule "Odd": bad network "TCP")"});
}

}  // namespace
}  // namespace orvo::proxy::importer

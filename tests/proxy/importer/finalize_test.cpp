/*
 * Tests the finalize pass that repairs an importer's draft profile. Each draft is built by
 * decoding a case's JSON, finalized with a warnings collector, and flattened by summary into text
 * that is compared with the expected string and warning list. Every parameterised case also
 * requires version 1, present proxy, group and rule lists, and a Default rule in last place. Each
 * case then runs finalize again on a copy, which must change nothing and warn nothing. A separate
 * test closes 100000 groups into one loop to exercise loop detection on a very deep chain.
 */
#include "proxy/importer/finalize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace orvo::proxy::importer {
namespace {

using base::quote;
using Strings = std::vector<std::string>;

// An importer's draft: the starting profile with the JSON laid over it.
model::Profile draft(const std::string& json) {
  model::Profile p = newProfile();
  const base::Status st = base::json::decode(json, p);
  // EXPECT rather than ASSERT is used because gtest's ASSERT macros cannot be used in a function
  // that returns a value. A bad case still yields a profile, and the summary comparison then shows
  // what went wrong.
  EXPECT_TRUE(st) << st.error().message();
  return p;
}

// What finalize decides, one line per object: ids, names, members ("-" marks a disabled one),
// selections, rule states and actions.
std::string summary(const model::Profile& p) {
  std::string s;
  // The proxies line is left out when the list is null or empty, so cases without proxies start at
  // their group or rule lines. NoRulesAtAll, for example, expects nothing but kDefaultRule.
  if (p.Proxies && !p.Proxies->empty()) {
    s += "proxies";
    for (const model::Proxy& x : *p.Proxies) s += " " + x.ID;
    s += "\n";
  }
  // value_or makes a null list print exactly like an empty one. Group "D" with null members
  // therefore prints as "group d \"D\":" with no members after the colon.
  for (const model::Group& g : p.Groups.value_or(std::vector<model::Group>{})) {
    s += "group " + g.ID + " " + quote(g.Name) + ":";
    for (const model::Member& m : g.Members.value_or(std::vector<model::Member>{})) {
      s += std::string(" ") + (m.Enabled ? "" : "-") + m.Ref;
    }
    // The selection only appears when it is non-empty. In MembersThatAreNotThere, groups B and C
    // print no selection while A keeps "selected p", even though p is disabled there.
    if (!g.Selected.empty()) s += " selected " + g.Selected;
    s += "\n";
  }
  for (const model::RuleSet& rs : p.RuleSets.value_or(std::vector<model::RuleSet>{})) {
    s += "ruleset " + rs.ID + " " + quote(rs.Name) + "\n";
  }
  for (const model::Subscription& sub :
       p.Subscriptions.value_or(std::vector<model::Subscription>{})) {
    s += "subscription " + sub.ID + " group " + quote(sub.Group) + "\n";
  }
  for (const model::Rule& r : p.Rules.value_or(std::vector<model::Rule>{})) {
    // The rule line prints its fields in a fixed order, then the action type, then ":ref" when a
    // ref is set. In DefaultRulesFirstKeptAndMovedLast, d1 prints only its notes, so the test
    // shows that the kept Default rule loses its apps, hosts, ports, network, set and ssids.
    s += "rule " + r.ID + " " + quote(r.Name) + (r.Enabled ? " on" : " off");
    if (r.Default) s += " default";
    // Each pair holds a label and a pointer to the field, so the strings are not copied. The list
    // takes its element type from the first pair, which means every listed field must have the
    // same type as Apps.
    for (const auto& [key, value] : {std::pair{"apps", &r.Apps},
                                     {"hosts", &r.Hosts},
                                     {"ports", &r.Ports},
                                     {"net", &r.Network},
                                     {"set", &r.RuleSet},
                                     {"ssids", &r.SSIDs}}) {
      if (!value->empty()) s += std::string(" ") + key + " " + *value;
    }
    s += " " + r.Action.Type;
    if (!r.Action.Ref.empty()) s += ":" + r.Action.Ref;
    if (!r.Notes.empty()) s += " notes " + quote(r.Notes);
    s += "\n";
  }
  // Only AllowLAN is printed from the options. AllowLanWithoutPassword checks that finalize
  // switched it off through the missing "allowLan" line together with the kAllowLanOff warning.
  if (p.Options.AllowLAN) s += "allowLan\n";
  return s;
}

// This is the Default rule that finalize adds when the profile has none. It ends most expected
// summaries: id r-default, enabled, action direct.
constexpr const char* kDefaultRule = "rule r-default \"Default\" on default direct\n";

// name becomes the parameter's test name through caseName, so it must be unique and made only of
// letters, digits and underscores. warnings lists the messages in the order finalize emits them.
struct FinalizeCase {
  const char* name;
  std::string input;
  std::string want;  // summary()
  Strings warnings;
};

class Finalize : public ::testing::TestWithParam<FinalizeCase> {};

TEST_P(Finalize, Repairs) {
  const FinalizeCase& c = GetParam();
  model::Profile p = draft(c.input);
  warnings w;
  finalize(p, w);
  EXPECT_EQ(summary(p), c.want);
  EXPECT_EQ(w.out(), c.warnings);
  EXPECT_EQ(p.Version, 1);
  // This stops the test before back() dereferences Rules if finalize left any of the three lists
  // null.
  ASSERT_TRUE(p.Proxies && p.Groups && p.Rules);
  EXPECT_TRUE(p.Rules->back().Default);

  // A finalised profile is left alone by a second pass.
  warnings again;
  // Copying keeps p unchanged, so its summary can be compared with the result of the second pass.
  model::Profile twice = p;
  finalize(twice, again);
  EXPECT_EQ(summary(twice), summary(p));
  EXPECT_EQ(again.out(), Strings{});
}

// In DuplicateProxyIds, the first "a" keeps its id and each later clash takes the next unused pN.
// The second "a" becomes p1 and the third becomes p2. The proxy with no id becomes p3 and draws no
// warning. The original "p1" now clashes with the renamed proxy and becomes p4. A warning names a
// proxy by its label, or otherwise by host:port with IPv6 hosts in brackets.
const FinalizeCase kFinalizeCases[] = {
    {"DuplicateProxyIds",
     R"({"proxies":[
       {"id":"a","label":"One","type":"socks5","host":"h1","port":1},
       {"id":"a","type":"socks5","host":"::1","port":2},
       {"id":"a","label":"Three","type":"socks5","host":"h3","port":3},
       {"type":"socks5","host":"h4","port":4},
       {"id":"p1","type":"socks5","host":"h5","port":5}]})",
     std::string("proxies a p1 p2 p3 p4\n") + kDefaultRule,
     {"duplicate id \"a\" (proxy [::1]:2): it was renamed p1",
      "duplicate id \"a\" (proxy Three): it was renamed p2",
      "duplicate id \"p1\" (proxy h5:5): it was renamed p4"}},
    {"GroupSharingAProxyIdAndNamelessGroup",
     R"({"proxies":[{"id":"x","type":"socks5","host":"h","port":1}],
       "groups":[{"id":"x","name":"G","type":"select","members":[{"ref":"x","enabled":true}]},
                 {"type":"select","members":[{"ref":"x","enabled":true}]}]})",
     std::string("proxies x\ngroup g1 \"G\": x\ngroup g2 \"g2\": x\n") + kDefaultRule,
     {"duplicate id \"x\" (group \"G\"): it was renamed g1"}},
    {"MembersThatAreNotThere",
     R"({"proxies":[{"id":"p","type":"socks5","host":"h","port":1}],
       "groups":[
         {"id":"a","name":"A","type":"select","selected":"p","members":[
           {"ref":"a","enabled":true},{"ref":"p","enabled":false},{"ref":"gone","enabled":true}]},
         {"id":"b","name":"B","type":"select","selected":"gone","members":[
           {"ref":"gone","enabled":true}]},
         {"id":"c","name":"C","type":"select","selected":"missing","members":[
           {"ref":"p","enabled":true}]},
         {"id":"d","name":"D","type":"chain","members":null}]})",
     std::string("proxies p\ngroup a \"A\": -p selected p\ngroup b \"B\":\ngroup c \"C\": p\n"
                 "group d \"D\":\n") +
         kDefaultRule,
     {"group \"A\" contains itself; that member was removed",
      "group \"A\": member \"gone\" does not exist and was removed",
      "group \"B\": member \"gone\" does not exist and was removed"}},
    {"LoopOfThreeGroups",
     R"({"groups":[
       {"id":"a","name":"A","type":"select","members":[{"ref":"b","enabled":true}]},
       {"id":"b","name":"B","type":"select","members":[{"ref":"c","enabled":true}]},
       {"id":"c","name":"C","type":"select","selected":"a","members":[{"ref":"a","enabled":true}]}]})",
     std::string("group a \"A\": b\ngroup b \"B\": c\ngroup c \"C\":\n") + kDefaultRule,
     {"group \"C\": member \"A\" would make a loop and was removed"}},
    {"LoopThroughADisabledMember",
     R"({"proxies":[{"id":"p","type":"socks5","host":"h","port":1}],
       "groups":[
         {"id":"a","name":"A","type":"select","members":[
           {"ref":"b","enabled":true},{"ref":"c","enabled":true}]},
         {"id":"b","name":"B","type":"select","members":[
           {"ref":"a","enabled":false},{"ref":"c","enabled":true}]},
         {"id":"c","name":"C","type":"select","members":[{"ref":"p","enabled":true}]}]})",
     std::string("proxies p\ngroup a \"A\": b c\ngroup b \"B\": c\ngroup c \"C\": p\n") +
         kDefaultRule,
     {"group \"B\": member \"A\" would make a loop and was removed"}},
    {"RuleSetsAndSubscriptions",
     R"({"proxies":[{"id":"p","type":"socks5","host":"h","port":1}],
       "groups":[{"id":"g","name":"G","type":"select","members":[]}],
       "ruleSets":[{"name":""},{"id":"","name":""},{"id":"lists","name":"Lists"},
                   {"id":"lists","name":"Again"}],
       "subscriptions":[{"id":"s","name":"S","group":"p"},{"id":"s","name":"T","group":"g"},
                        {"name":"U","group":"none"}],
       "rules":[
         {"id":"r1","name":"ByName","enabled":true,"hosts":"a.test","ruleSet":"Lists",
          "action":{"type":"direct"}},
         {"id":"r2","name":"NoHosts","enabled":true,"ruleSet":"Lists","action":{"type":"direct"}},
         {"id":"r3","name":"Good","enabled":true,"ruleSet":"rs3","action":{"type":"direct"}}]})",
     std::string("proxies p\ngroup g \"G\":\n"
                 "ruleset rs1 \"rs1\"\nruleset rs2 \"rs2\"\nruleset lists \"Lists\"\n"
                 "ruleset rs3 \"Again\"\n"
                 "subscription s group \"\"\nsubscription sub1 group \"g\"\n"
                 "subscription sub2 group \"\"\n"
                 "rule r1 \"ByName\" on hosts a.test direct\n"
                 "rule r2 \"NoHosts\" off direct\n"
                 "rule r3 \"Good\" on set rs3 direct\n") +
         kDefaultRule,
     {"subscription \"S\": group \"p\" does not exist",
      "subscription \"U\": group \"none\" does not exist",
      "rule \"ByName\" refers to rule set \"Lists\", which does not exist",
      "rule \"NoHosts\" refers to rule set \"Lists\", which does not exist"}},
    {"NoRulesAtAll",
     R"({"version":0,"proxies":null,"groups":null,"rules":null})",
     kDefaultRule,
     {}},
    {"DefaultRulesFirstKeptAndMovedLast",
     R"({"rules":[
       {"id":"d1","name":"","enabled":false,"default":true,"apps":"x.app","hosts":"a.test",
        "ports":"80","network":"tcp","ruleSet":"rs","ssids":"wifi","notes":"keep",
        "action":{"type":"direct"}},
       {"id":"r1","name":"R1","enabled":true,"action":{"type":"block","ref":"zzz"}},
       {"id":"d2","name":"Second","default":true,"action":{"type":"block"}},
       {"id":"d3","name":"Third","default":true,"action":{"type":"block"}}]})",
     "rule r1 \"R1\" on block\nrule d1 \"Default\" on default direct notes \"keep\"\n",
     {"the profile has more than one Default rule; only the first was kept"}},
    {"RuleIdsAndNames",
     R"({"rules":[
       {"id":"r-default","name":"A","enabled":true,"action":{"type":"direct"}},
       {"id":"","name":"","enabled":true,"action":{"type":"direct"}},
       {"id":"r1","name":"   ","enabled":true,"action":{"type":"direct"}},
       {"id":"x","name":" Keep ","enabled":true,"action":{"type":"direct"}},
       {"id":"x","name":"Dup","enabled":true,"action":{"type":"direct"}},
       {"default":true,"action":{"type":"direct"}}]})",
     "rule r-default \"A\" on direct\nrule r1 \"Rule 2\" on direct\n"
     "rule r2 \"Rule 3\" on direct\nrule x \" Keep \" on direct\nrule r3 \"Dup\" on direct\n"
     "rule r4 \"Default\" on default direct\n",
     {}},
    {"Networks",
     R"({"rules":[
       {"id":"a","name":"A","enabled":true,"network":"UDP","action":{"type":"direct"}},
       {"id":"b","name":"B","enabled":true,"network":"ICMP","action":{"type":"direct"}},
       {"id":"c","name":"C","enabled":true,"network":"Tcp","action":{"type":"direct"}}]})",
     std::string("rule a \"A\" on net udp direct\nrule b \"B\" off direct\n"
                 "rule c \"C\" on net tcp direct\n") +
         kDefaultRule,
     {"rule \"B\": network \"icmp\" is not tcp or udp; the rule was disabled"}},
    {"Actions",
     R"({"proxies":[{"id":"p","type":"socks5","host":"h","port":1}],
       "groups":[{"id":"g","name":"G","type":"select","members":[{"ref":"p","enabled":true}]}],
       "rules":[
         {"id":"a","name":"ToProxy","enabled":true,"action":{"type":"proxy","ref":"p"}},
         {"id":"b","name":"ToGroup","enabled":true,"action":{"type":"proxy","ref":"g"}},
         {"id":"c","name":"Missing","enabled":true,"action":{"type":"proxy","ref":"nope"}},
         {"id":"d","name":"Capital","enabled":true,"notes":"old","action":{"type":"Proxy","ref":"p"}},
         {"id":"e","name":"Empty","enabled":true,"action":{}},
         {"id":"f","name":"Direct","enabled":true,"action":{"type":"direct","ref":"p"}},
         {"id":"z","name":"Default","default":true,"action":{"type":"proxy","ref":"gone"}}]})",
     "proxies p\ngroup g \"G\": p\n"
     "rule a \"ToProxy\" on proxy:p\nrule b \"ToGroup\" on proxy:g\n"
     "rule c \"Missing\" off block notes \"Imported disabled: the rule refers to proxy or chain "
     "\\\"nope\\\", which does not exist.\"\n"
     "rule d \"Capital\" off block notes \"old Imported disabled: the rule has an unknown action "
     "\\\"Proxy\\\".\"\n"
     "rule e \"Empty\" off block notes \"Imported disabled: the rule has an unknown action "
     "\\\"\\\".\"\n"
     "rule f \"Direct\" on direct\n"
     "rule z \"Default\" on default block\n",
     {"rule \"Missing\" refers to proxy or chain \"nope\", which does not exist; the rule was "
      "disabled and set to Block",
      "rule \"Capital\" has an unknown action \"Proxy\"; the rule was disabled and set to Block",
      "rule \"Empty\" has an unknown action \"\"; the rule was disabled and set to Block",
      "the Default rule refers to proxy or chain \"gone\", which does not exist; it now blocks "
      "\u2014 choose its action again"}},
    {"AllowLanWithUserAndPassword",
     R"({"options":{"allowLan":true,"inboundUser":"u","inboundPass":"p"}})",
     std::string(kDefaultRule) + "allowLan\n",
     {}},
    {"AllowLanWithoutPassword",
     R"({"options":{"allowLan":true,"inboundUser":"u"}})",
     kDefaultRule,
     {std::string(kAllowLanOff)}},
};

// The returned name becomes the suffix of each instance, as in
// Cases/Finalize.Repairs/DuplicateProxyIds.
std::string caseName(const ::testing::TestParamInfo<FinalizeCase>& c) { return c.param.name; }
INSTANTIATE_TEST_SUITE_P(Cases, Finalize, ::testing::ValuesIn(kFinalizeCases), caseName);

// The loop search keeps its own stack: a chain of groups as long as the group list, closed
// into one loop, loses only the member that closes it.
TEST(FinalizeLoops, LongChainOfGroups) {
  // Group i lists only g((i+1) mod 100000), so g99999 points back to g0 and the groups form a
  // single ring. A search that starts at g0 must walk through all the other groups before it meets
  // g0 again.
  constexpr size_t kGroups = 100000;
  model::Profile p = newProfile();
  for (size_t i = 0; i < kGroups; ++i) {
    model::Group g;
    g.ID = "g" + std::to_string(i);
    g.Name = "G" + std::to_string(i);
    g.Type = "select";
    // The member is built in the order Ref, Enabled, so every link is enabled.
    g.Members = std::vector<model::Member>{{"g" + std::to_string((i + 1) % kGroups), true}};
    // This relies on newProfile providing a present, empty Groups list, since it is dereferenced
    // without a check.
    p.Groups->push_back(std::move(g));
  }
  warnings w;
  finalize(p, w);
  // The only warning is for G99999 and its member G0, which is the edge that closes the ring.
  EXPECT_EQ(w.out(),
            Strings{fmt::format("group \"G{}\": member \"G0\" would make a loop and was removed",
                                kGroups - 1)});
  // The last group has lost its single member, while the group before it still points to the last
  // one. This shows that only the closing edge was removed and the rest of the chain survives.
  EXPECT_TRUE(p.Groups->back().Members->empty());
  EXPECT_EQ((*p.Groups)[kGroups - 2].Members->at(0).Ref, p.Groups->back().ID);
}

}  // namespace
}  // namespace orvo::proxy::importer

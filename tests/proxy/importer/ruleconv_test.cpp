// The rule-line converter: splitting rule lines, the conversion of one condition of every rule
// type, logical rules with their depth and growth limits, and the merging of neighbouring rules.
#include "proxy/importer/ruleconv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "proxy/importer/rulelogic.hpp"
#include "support/model_builders.hpp"

namespace orvo::proxy::importer {
namespace {

using strings = std::vector<std::string>;

// splitRuleLine trims blanks around every part and keeps empty parts. Only the logical and
// sub-rule types keep a parenthesised group as one part, and " or " shows that the type is matched
// after trimming and in any case. For an ordinary type such as DOMAIN-REGEX, commas inside
// parentheses still split.
TEST(RuleLine, Splitting) {
  const struct {
    std::string line;
    strings parts;
  } cases[] = {
      {"DOMAIN-SUFFIX , shop.test , Proxy , no-resolve",
       {"DOMAIN-SUFFIX", "shop.test", "Proxy", "no-resolve"}},
      {"DOMAIN,,Proxy", {"DOMAIN", "", "Proxy"}},
      {"DOMAIN", {"DOMAIN"}},
      {"AND,((DOMAIN,a.test),(DST-PORT,443)),Proxy",
       {"AND", "((DOMAIN,a.test),(DST-PORT,443))", "Proxy"}},
      {" or ,((DOMAIN,a.test))", {"or", "((DOMAIN,a.test))"}},
      {"SUB-RULE,(NETWORK,tcp),sub", {"SUB-RULE", "(NETWORK,tcp)", "sub"}},
      // Parentheses mean nothing to an ordinary line.
      {"DOMAIN-REGEX,(a,b),Proxy", {"DOMAIN-REGEX", "(a", "b)", "Proxy"}},
  };
  // Each failure prints its input line, so the case that broke can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(splitRuleLine(c.line), c.parts) << c.line;

  // splitTop splits only at commas outside parentheses. The unmatched ")" at the end stays in the
  // last piece, "d)".
  EXPECT_EQ(splitTop("a,(b,c),d)"), (strings{"a", "(b,c)", "d)"}));
  // A surplus ")" does not make the depth negative: the comma after it still splits.
  EXPECT_EQ(splitTop("a),b"), (strings{"a)", "b"}));
  // An empty input gives one empty piece rather than none, and a trailing comma gives a trailing
  // empty piece. So the result always has at least one element.
  EXPECT_EQ(splitTop(""), (strings{""}));
  EXPECT_EQ(splitTop("a,"), (strings{"a", ""}));
  // Quotes give no grouping: the comma between them still splits.
  EXPECT_EQ(splitTop("\"a,b\""), (strings{"\"a", "b\""}));
}

// Each case converts one condition with leaf(type, value, params). A non-empty field expects a
// cond with that field and those values. An empty field expects an error whose text is
// values.front().
TEST(RuleLine, Leaves) {
  const struct {
    std::string type;
    std::string value;
    strings params;
    std::string field;  // empty: an error is expected
    strings values;     // or the error text
    int counted = 0;    // address rules without no-resolve
  } cases[] = {
      // Host conditions.
      {"DOMAIN", " Shop.Test ", {}, "hosts", {"shop.test"}},
      {"DOMAIN", "*.shop.test", {}, "hosts", {"*.shop.test"}},
      {"DOMAIN", "10.0.0.1", {}, "hosts", {"10.0.0.1"}},
      {"DOMAIN-WILDCARD", "a?.test", {}, "hosts", {"a?.test"}},
      {"DOMAIN", "", {}, "", {"empty entry"}},
      {"DOMAIN-SUFFIX", "shop.test", {}, "hosts", {"+.shop.test"}},
      {"DOMAIN-SUFFIX", "+.shop.test", {}, "hosts", {"+.shop.test"}},
      {"DOMAIN-SUFFIX", ".shop.test", {}, "hosts", {"*.shop.test"}},
      {"DOMAIN-SUFFIX", "+..shop.test", {}, "hosts", {"*.shop.test"}},
      {"DOMAIN-KEYWORD", "Ads", {}, "hosts", {"keyword:ads"}},
      {"DOMAIN-REGEX", "^ad[sx]", {}, "hosts", {"/^ad[sx]/"}},
      {"DOMAIN-REGEX", "a(", {}, "", {"invalid regular expression /a(/"}},
      // Address rules are counted before their value is looked at.
      {"IP-CIDR", "10.1.2.3/8", {}, "hosts", {"10.0.0.0/8"}, 1},
      {"IP-CIDR6", "2001:DB8::/32", {"NO-RESOLVE"}, "hosts", {"2001:db8::/32"}, 0},
      {"IP-CIDR", "10.0.0.0/8", {" no-resolve "}, "hosts", {"10.0.0.0/8"}, 0},
      {"IP-CIDR", "10.0.0.0/33", {}, "", {"invalid network \"10.0.0.0/33\""}, 1},
      {"IP-CIDR", "host.test", {"x"}, "hosts", {"host.test"}, 1},
      {"GEOIP", "private", {}, "hosts", {"%LAN%"}},
      {"GEOIP", "lan", {}, "hosts", {"%LAN%"}},
      {"GEOIP", "CN", {}, "", {"GeoIP rules (CN) are not supported"}},
      // Ports.
      {"DST-PORT", "80/443, 8000:8080", {}, "ports", {"80", "443", "8000-8080"}},
      {"DEST-PORT", "443;443", {}, "ports", {"443", "443"}},
      {"DEST-PORT-RANGE", "1000 - 2000", {}, "ports", {"1000-2000"}},
      {"DST-PORT", "//", {}, "", {"no port"}},
      {"DST-PORT", "", {}, "", {"no port"}},
      {"DST-PORT", "80/x", {}, "", {"invalid port \"x\""}},
      {"DST-PORT", "90:80", {}, "", {"reversed port range \"90-80\""}},
      // Applications, networks and Wi-Fi names.
      {"PROCESS-NAME", "\"Google Chrome\"", {}, "apps", {"Google Chrome"}},
      {"PROCESS-PATH", "/usr/bin/curl", {}, "apps", {"/usr/bin/curl"}},
      {"PROCESS-NAME-WILDCARD", "chrom*", {}, "apps", {"chrom*"}},
      {"PROCESS-PATH-WILDCARD", "pid=0", {}, "", {"\"pid=0\" is not a process id"}},
      {"NETWORK", "TCP", {}, "network", {"tcp"}},
      {"PROTOCOL", "udp", {}, "network", {"udp"}},
      {"NETWORK", "icmp", {}, "", {"NETWORK icmp cannot be expressed (only TCP or UDP)"}},
      {"SUBNET", "ssid : Office WLAN", {}, "Wi-Fi", {"Office WLAN"}},
      {"SUBNET", "TYPE:WIFI", {}, "", {"SUBNET TYPE:WIFI cannot be expressed (only SSID:name)"}},
      {"SUBNET", "SSID:", {}, "", {"SUBNET SSID: cannot be expressed (only SSID:name)"}},
      {"SUBNET", "Office", {}, "", {"SUBNET Office cannot be expressed (only SSID:name)"}},
      // Refusals.
      {"RULE-SET", "ads", {}, "", {"RULE-SET rules are not supported"}},
      {"DOMAIN-SET", "https://x.test/l", {}, "", {"DOMAIN-SET rules are not supported"}},
      {"GEOSITE", "cn", {}, "", {"GeoSite rules (cn) are not supported"}},
      {"IP-ASN", "13335", {}, "", {"ASN rules are not supported"}},
      {"SRC-IP-ASN", "13335", {}, "", {"ASN rules are not supported"}},
      {"IP-SUFFIX", "1.2.3.4/8", {}, "", {"IP-SUFFIX rules are not supported"}},
      {"SRC-IP-CIDR", "10.0.0.0/8", {}, "", {"source-address rules are not supported"}},
      {"SRC-PORT", "80", {}, "", {"source-address rules are not supported"}},
      {"IN-PORT", "7890", {}, "", {"inbound rules are not supported"}},
      {"IN-USER", "u", {}, "", {"inbound rules are not supported"}},
      {"USER-AGENT", "Netflix*", {}, "", {"HTTP request rules are not supported"}},
      {"URL-REGEX", "^http", {}, "", {"HTTP request rules are not supported"}},
      {"PROCESS-NAME-REGEX", ".*", {}, "", {"process regular expressions are not supported"}},
      {"MATCH", "", {}, "", {"MATCH rules are not supported"}},
      {"AND", "((DOMAIN,a))", {}, "", {"AND rules are not supported"}},
      {"SUB-RULE", "(DOMAIN,a)", {}, "", {"SUB-RULE rules are not supported"}},
      {"CELLULAR-RADIO", "LTE", {}, "", {"CELLULAR-RADIO rules are not supported"}},
      {"FOO", "x", {}, "", {"unknown rule type \"FOO\""}},
      {"domain", "a.test", {}, "", {"unknown rule type \"domain\""}},
  };
  for (const auto& c : cases) {
    ruleConv rc;
    // Starting at 10 rather than 0 checks that leaf adds to the count and does not reset it. A
    // counted case must leave 11.
    rc.noResolveCount = 10;
    auto got = rc.leaf(c.type, c.value, c.params);
    const std::string what = c.type + "," + c.value;
    // The count is checked before the success or failure branch, so failing address rules are
    // checked as counted too.
    EXPECT_EQ(rc.noResolveCount, 10 + c.counted) << what;
    if (c.field.empty()) {
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().message(), c.values.front()) << what;
      continue;
    }
    ASSERT_TRUE(got) << what << ": " << got.error().message();
    EXPECT_EQ(got->field, c.field) << what;
    EXPECT_EQ(got->values, c.values) << what;
    // Plain leaves never carry a rule-set reference; only the ruleSets resolver fills it.
    EXPECT_EQ(got->ruleSet, "") << what;
  }
}

// rc.ruleSets is a callback. leaf hands it the RULE-SET value after trimming (" ads " arrives as
// "ads") and returns its cond or its error unchanged. A DOMAIN-SET value is not passed to this
// resolver.
TEST(RuleLine, ResolversAnswerForSets) {
  ruleConv rc;
  strings asked;
  rc.ruleSets = [&](std::string_view v) -> base::Result<cond> {
    asked.emplace_back(v);
    if (v == "missing") return base::fail(std::string("rule provider \"missing\" is not defined"));
    return cond{"hosts", {}, "rs-" + std::string(v)};
  };
  auto c = rc.leaf("RULE-SET", " ads ", {});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (cond{"hosts", {}, "rs-ads"}));
  auto missing = rc.leaf("RULE-SET", "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "rule provider \"missing\" is not defined");
  // Each RULE-SET call reached the resolver once, in call order, including the one that failed.
  EXPECT_EQ(asked, (strings{"ads", "missing"}));
  // Without its own resolver a domain set stays refused.
  EXPECT_EQ(rc.leaf("DOMAIN-SET", "x", {}).error().message(), "DOMAIN-SET rules are not supported");
}

// A line as the callers pass it: the type upper-cased, the value, the parameters.
base::Result<std::vector<model::Rule>> convertLine(ruleConv& rc, std::string_view line) {
  strings parts = splitRuleLine(line);
  // Padding with empty strings keeps parts[1] valid and parts.begin() + 3 in range for a short
  // line. "DOMAIN" becomes {"DOMAIN", "", ""} with no parameters.
  parts.resize(std::max<size_t>(parts.size(), 3));
  const strings params(parts.begin() + 3, parts.end());
  // Upper-casing here lets the lower-case "and" and "or" lines below reach the same logic as
  // upper-case ones.
  return convert(rc, base::toUpperUnicode(parts[0]), parts[1], params);
}

// Builds "OP,(e0,e1,...),Proxy", with each operand made by formatting `each` with its index. For
// example, operands("OR", 2, "(DOMAIN,h{}.test)") gives
// "OR,((DOMAIN,h0.test),(DOMAIN,h1.test)),Proxy". fmt::runtime is needed because the pattern is
// not a compile-time constant.
std::string operands(const std::string& op, int n, const std::string& each) {
  std::string s = op + ",(";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + fmt::format(fmt::runtime(each), i);
  return s + "),Proxy";
}

// An operand nested `levels` logical levels below the line's operator.
std::string nested(int levels) {
  std::string inner = "(DOMAIN,a.test)";
  // Each pass wraps the operand in one more AND. nested(1) gives
  // "AND,((AND,((DOMAIN,a.test)))),Proxy".
  for (int i = 0; i < levels; ++i) inner = "(AND,(" + inner + "))";
  return "AND,(" + inner + "),Proxy";
}

// Each line goes through convertLine. Successes compare every produced rule, flattened by show;
// failures compare the one error.
TEST(RuleLine, LogicalRules) {
  // Each rule: hosts | ports | apps | network | ruleSet.
  const auto show = [](const model::Rule& r) {
    // show also checks that every produced rule is enabled.
    EXPECT_TRUE(r.Enabled);
    return r.Hosts + "|" + r.Ports + "|" + r.Apps + "|" + r.Network + "|" + r.RuleSet;
  };
  std::string orOf64Hosts;
  // This is the expected joined host text "h0.test; h1.test; ...; h63.test", which OR over 64
  // DOMAIN operands must produce as a single rule.
  for (int i = 0; i < 64; ++i) orOf64Hosts += (i ? "; " : "") + fmt::format("h{}.test", i);
  // This is one two-way OR of a host and a port. operands fills {0} with the index, so pair 0 is
  // a0.test or port 440.
  const std::string orPair = "(OR,((DOMAIN,a{0}.test),(DST-PORT,44{0})))";
  // In these cases, OR over hosts joins them into one rule with "; ", and repeated operands
  // collapse. OR over different fields or two networks gives one rule per operand. AND puts
  // different fields into one rule but refuses two hosts conditions. Nesting 16 levels passes and
  // 17 fails; 64 OR operands pass and 65 fail.
  const struct {
    std::string line;
    strings rules;  // or the one error
    bool fails = false;
  } cases[] = {
      {"DOMAIN-SUFFIX,shop.test,Proxy", {"+.shop.test||||"}},
      {"OR,((DOMAIN,a.test),(DOMAIN-SUFFIX,b.test)),Proxy", {"a.test; +.b.test||||"}},
      {"OR,((DOMAIN,a.test),(DST-PORT,443)),Proxy", {"a.test||||", "|443|||"}},
      {"AND,((DOMAIN,a.test),(DST-PORT,443)),Proxy", {"a.test|443|||"}},
      {"and,((or,((DOMAIN,a.test),(DOMAIN,b.test))),(NETWORK,udp)),Proxy",
       {"a.test; b.test|||udp|"}},
      {"OR,((NETWORK,tcp),(NETWORK,udp)),Proxy", {"|||tcp|", "|||udp|"}},
      {"OR,((DOMAIN,a.test),(DOMAIN,a.test)),Proxy", {"a.test||||"}},
      {"AND,((DOMAIN,a.test),(DOMAIN,b.test)),Proxy",
       {"two hosts conditions joined by AND cannot be expressed"},
       true},
      {"NOT,((DOMAIN,a.test)),Proxy", {"NOT rules cannot be expressed"}, true},
      {"NOT,((DOMAIN,a.test),(DOMAIN,b.test)),Proxy", {"malformed logic rule"}, true},
      {"AND,((DOMAIN)),Proxy", {"malformed logic rule"}, true},
      {"AND,(DOMAIN,a.test),Proxy", {"malformed logic rule"}, true},
      {"AND,,Proxy", {"malformed logic rule"}, true},
      {"AND,(),Proxy", {"malformed logic rule"}, true},
      {"AND,((DOMAIN,a.test),DOMAIN),Proxy", {"malformed logic rule"}, true},
      {"OR,((GEOSITE,cn),(FOO,x)),Proxy", {"GeoSite rules (cn) are not supported"}, true},
      {"AND,((NOT,((DOMAIN,a))),(FOO,x)),Proxy", {"NOT rules cannot be expressed"}, true},
      {"AND,((SUB-RULE,(DOMAIN,a)),(DOMAIN,b)),Proxy", {"SUB-RULE rules are not supported"}, true},
      {nested(16), {"a.test||||"}},
      {nested(17), {"logic rule nested too deeply"}, true},
      {operands("OR", 64, "(DOMAIN,h{}.test)"), {orOf64Hosts + "||||"}},
      {operands("OR", 65, "(DOMAIN,h{}.test)"), {"logic rule is too complex"}, true},
      // Six two-way alternatives expand to 64 conjunctions, which then cannot be expressed;
      // seven would be 128.
      {operands("AND", 6, orPair),
       {"two hosts conditions joined by AND cannot be expressed"},
       true},
      {operands("AND", 7, orPair), {"logic rule is too complex"}, true},
  };
  for (const auto& c : cases) {
    // A fresh converter per case keeps counts and resolvers from carrying over between lines.
    ruleConv rc;
    auto got = convertLine(rc, c.line);
    if (c.fails) {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error().message(), c.rules.front()) << c.line;
      continue;
    }
    ASSERT_TRUE(got) << c.line << ": " << got.error().message();
    strings shown;
    for (const model::Rule& r : *got) shown.push_back(show(r));
    EXPECT_EQ(shown, c.rules) << c.line;
  }
}

// The resolver returns the value itself as the rule-set reference. OR over two rule sets stays two
// rules, while a rule set OR a domain becomes one rule carrying both Hosts and RuleSet.
TEST(RuleLine, LogicalRulesWithRuleSetsAndCounts) {
  ruleConv rc;
  rc.ruleSets = [](std::string_view v) -> base::Result<cond> {
    return cond{"hosts", {}, std::string(v)};
  };
  auto two = convertLine(rc, "OR,((RULE-SET,rs1),(RULE-SET,rs2)),Proxy");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].RuleSet, "rs1");
  EXPECT_EQ((*two)[1].RuleSet, "rs2");
  auto one = convertLine(rc, "OR,((RULE-SET,rs1),(DOMAIN,a.test)),Proxy");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Hosts, "a.test");
  EXPECT_EQ((*one)[0].RuleSet, "rs1");

  // Address leaves inside logical rules count, each with its own parameters.
  auto counted = convertLine(
      rc, "OR,((IP-CIDR,10.0.0.0/8),(IP-CIDR,10.1.0.0/16,no-resolve),(IP-CIDR6,::1/128)),P");
  ASSERT_TRUE(counted);
  // Only the middle leaf has no-resolve, so two of the three are counted. The earlier conversions
  // held no address leaves, so the total is exactly 2.
  EXPECT_EQ(rc.noResolveCount, 2);
}

// Builds a record through testing::ruleRecord and then sets its hosts. Rules built with a
// different ref, such as "p2", count as another action and end a merge run below.
model::Rule hostRule(std::string name, std::string hosts, std::string ref = "p1") {
  model::Rule r = testing::ruleRecord("", std::move(name), "proxy", std::move(ref));
  r.Hosts = std::move(hosts);
  return r;
}

// Adjacent enabled rules with the same action and only hosts merge into one. The first name gains
// "(+N more)" and the hosts are joined with "; " without repeats.
TEST(MergeAdjacent, Runs) {
  std::vector<model::Rule> in = {
      hostRule("DOMAIN-SUFFIX a.test", "+.a.test"),
      hostRule("DOMAIN-SUFFIX b.test", "+.b.test"),
      hostRule("DOMAIN-SUFFIX a.test", "+.a.test"),
  };
  auto out = mergeAdjacent(in);
  ASSERT_EQ(out.size(), 1u);
  // The third rule repeats a.test and adds nothing, so only one rule is counted and the hosts stay
  // two.
  EXPECT_EQ(out[0].Name, "DOMAIN-SUFFIX a.test (+1 more)");
  EXPECT_EQ(out[0].Hosts, "+.a.test; +.b.test");

  // A rule that brings nothing is absorbed without a count, and the text stays as written.
  out = mergeAdjacent({hostRule("a", "a.test;a.test"), hostRule("b", "a.test")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Name, "a");
  EXPECT_EQ(out[0].Hosts, "a.test;a.test");

  // Breaks: another action, a disabled rule, a network, two conditions; those stay unchanged.
  model::Rule disabled = hostRule("off", "c.test");
  disabled.Enabled = false;
  model::Rule withNet = hostRule("net", "d.test");
  withNet.Network = "udp";
  model::Rule twoConds = hostRule("two", "e.test");
  twoConds.Ports = "443";
  in = {hostRule("x", "x.test"),
        hostRule("y", "y.test", "p2"),
        hostRule("z", "z.test", "p2"),
        disabled,
        hostRule("w", "w.test", "p2"),
        withNet,
        twoConds,
        hostRule("v", "v.test", "p2")};
  // x stands alone because y has another action, while y and z merge. The disabled rule breaks the
  // run, so w cannot join z. The network and two-condition rules stay single, so v stays alone
  // after them.
  out = mergeAdjacent(in);
  strings names;
  for (const auto& r : out) names.push_back(r.Name + "=" + r.Hosts);
  EXPECT_EQ(names, (strings{"x=x.test", "y (+1 more)=y.test; z.test", "off=c.test", "w=w.test",
                            "net=d.test", "two=e.test", "v=v.test"}));

  // A rule set joins when the run has none, and a second one ends the run.
  model::Rule rsA = hostRule("rsA", "");
  rsA.RuleSet = "rs1";
  model::Rule rsB = hostRule("rsB", "");
  rsB.RuleSet = "rs2";
  out = mergeAdjacent({hostRule("h", "h.test"), rsA, rsB});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "h (+1 more)");
  EXPECT_EQ(out[0].RuleSet, "rs1");
  EXPECT_EQ(out[1].Name, "rsB");

  // Entries with blanks keep their quotes through the run.
  model::Rule app1;
  app1.Name = "a1";
  app1.Enabled = true;
  app1.Apps = "\"Google Chrome\"";
  model::Rule app2 = app1;
  app2.Name = "a2";
  app2.Apps = "curl";
  out = mergeAdjacent({app1, app2});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Apps, "\"Google Chrome\"; curl");
}

// 2500 single-host rules with one action split into runs of at most 2000 entries. The first covers
// h0 to h1999 (+1999) and the second h2000 to h2499 (+499).
TEST(MergeAdjacent, ARunClosesAt2000Entries) {
  std::vector<model::Rule> in;
  for (int i = 0; i < 2500; ++i) {
    ruleConv rc;
    // Each rule comes from convert with a fresh converter, so its fields are what conversion
    // produces.
    auto r = convert(rc, "DOMAIN", fmt::format("h{}.test", i), {});
    ASSERT_TRUE(r);
    model::Rule rule = r->front();
    rule.Name = fmt::format("DOMAIN h{}.test", i);
    // Every rule gets the same action, so only the entry limit can end the run.
    rule.Action = {"direct", ""};
    in.push_back(std::move(rule));
  }
  const auto out = mergeAdjacent(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "DOMAIN h0.test (+1999 more)");
  EXPECT_EQ(out[1].Name, "DOMAIN h2000.test (+499 more)");
  EXPECT_EQ(out[0].Hosts.substr(0, 16), "h0.test; h1.test");
  // 499 separators mean 500 hosts in the second run.
  EXPECT_EQ(std::count(out[1].Hosts.begin(), out[1].Hosts.end(), ';'), 499);
}

}  // namespace
}  // namespace orvo::proxy::importer

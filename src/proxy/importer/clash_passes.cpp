// The Clash import's later passes: proxy providers, proxy groups (created first, filled once
// every group and chain has a name), dialer chains, rule providers and rules.
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "proxy/importer/clash.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/ruleconv.hpp"
#include "proxy/importer/rulelogic.hpp"
#include "proxy/importer/ruleset.hpp"

namespace orvo::proxy::importer {

namespace {

// Rule lines and rule names are shown at most this long.
constexpr size_t kRuleClip = 80;

}  // namespace

// Rounds a positive number of seconds up to whole hours; zero or a negative value gives 0. For
// example, 3600 gives 1, 3601 gives 1 + 1 = 2, and 1 gives 1.
int64_t clashHours(int64_t seconds) {
  if (seconds <= 0) return 0;
  return seconds / 3600 + (seconds % 3600 != 0 ? 1 : 0);
}

// Matching ignores case, and the note is empty only when the mapping is exact. An empty strategy
// becomes consistent-hash with no note. An unknown one also becomes consistent-hash, and its note
// quotes the text as written.
clashStrategyResult clashStrategy(std::string_view text) {
  const std::string s = base::toLowerUnicode(text);
  if (s == "round-robin") return {"round-robin", ""};
  if (s.empty() || s == "consistent-hashing") return {"consistent-hash", ""};
  if (s == "sticky-sessions") {
    return {"consistent-hash",
            "sticky-sessions became consistent-hash (the same destination uses the same proxy)"};
  }
  return {"consistent-hash",
          fmt::format("the strategy {} is unknown; consistent-hash is used", quoteInput(text))};
}

// The behavior is compared exactly, so callers pass it already lowercased; the format is compared
// ignoring ASCII case. For example, behavior "domain" with format "TEXT" gives
// "clash-domain-text", and an unknown behavior with format "yaml" gives plain "clash".
std::string clashSetFormatName(std::string_view behavior, std::string_view format) {
  std::string f = "clash";
  if (behavior == "domain" || behavior == "ipcidr" || behavior == "classical") {
    f += "-" + std::string(behavior);
  }
  if (base::equalFoldASCII(format, "text")) f += "-text";
  return f;
}

// ---- proxy providers ----

void clashImp::providers(ynode node) {
  // Each key of the mapping names a provider; a value that is not a mapping is dropped without a
  // warning.
  const ymap v = walker_.mappingDepth(node, 0);
  for (const std::string_view key : v.keys()) {
    const std::string name(key);
    const ymap pv = walker_.mappingDepth(v.at(key), 0);
    if (!pv.exists()) continue;
    // The record and its place in providerOrder_ are made before the type is checked. A file,
    // url-less http or unknown-type provider therefore still exists by name, so a group that uses
    // it gets no proxies from it rather than a "does not exist" warning.
    clashProvider& prov = providerByName_[name];
    providerOrder_.push_back(name);
    const std::string type = base::toLowerUnicode(walker_.str(pv, "type"));
    if (type == "file") {
      warn_.add("proxy provider {} reads the local file {}; import that file separately",
                quoteInput(name), quoteInput(walker_.str(pv, "path")));
    } else if (type == "http") {
      std::string url = walker_.str(pv, "url");
      if (url.empty()) {
        warn_.add("proxy provider {} has no url and was skipped", quoteInput(name));
        continue;
      }
      // Subscriptions is optional and is created by the first http provider.
      if (!profile_.Subscriptions) profile_.Subscriptions.emplace();
      model::Subscription s;
      s.ID = subIDs_.fresh("sub");
      s.Name = name;
      s.URL = std::move(url);
      // Clash gives the interval in seconds, and the subscription keeps whole hours rounded up; a
      // missing interval gives 0.
      s.Interval = clashHours(walker_.intv(pv, "interval").value_or(0));
      // The size before push_back is the index the new subscription will take; use() later indexes
      // Subscriptions with it.
      prov.sub = static_cast<int64_t>(profile_.Subscriptions->size());
      profile_.Subscriptions->push_back(std::move(s));
      if (pv.has("filter") || pv.has("exclude-filter") || pv.has("override") ||
          pv.has("exclude-type")) {
        warn_.add("proxy provider {}: its filter and override settings were not imported",
                  quoteInput(name));
      }
    } else if (type == "inline") {
      const auto items = walker_.seq(pv.at("payload"));
      for (size_t i = 0; i < items.size(); ++i) {
        // proxy() can skip an item without adding anything, so a proxy is credited to this
        // provider only when the list grew; the new proxy is then the last one.
        const size_t before = profile_.Proxies->size();
        proxy(items[i], i);
        if (profile_.Proxies->size() > before) prov.proxies.push_back(profile_.Proxies->back().ID);
      }
    } else {
      warn_.add("proxy provider {} has an unknown type {} and was skipped", quoteInput(name),
                quoteInput(type));
    }
  }
}

// ---- groups ----

std::vector<ymap> clashImp::groupsPass1(ynode node) {
  // Each mapping entry becomes a select group with an empty member list. Its name is bound in
  // byName_ before any member is resolved, so a group may name groups declared after it.
  // groupsPass2 pairs views[i] with Groups[i], so these groups must be the first entries of
  // Groups.
  std::vector<ymap> views;
  const auto items = walker_.seq(node);
  for (size_t i = 0; i < items.size(); ++i) {
    ymap gv = walker_.mappingDepth(items[i], 0);
    // A skipped entry adds neither a view nor a group, which keeps the two lists aligned; the
    // warning counts entries from 1.
    if (!gv.exists()) {
      warn_.add("proxy-groups: entry {} is not a mapping and was skipped", i + 1);
      continue;
    }
    const std::string name = entryName(gv, i, true);
    model::Group g;
    g.ID = ids_.fresh("g");
    g.Name = name;
    g.Type = "select";
    g.Members.emplace();
    byName_[name] = g.ID;
    profile_.Groups->push_back(std::move(g));
    views.push_back(std::move(gv));
  }
  return views;
}

// Each resolved dialer gets a chain group, and the proxy's name in byName_ is rebound to that
// chain. Later group members and rule targets that name the proxy therefore reach it through its
// dialer. Dialers are handled in order, so one whose dialer-proxy names an earlier dialer's proxy
// is routed through that proxy's chain.
void clashImp::dialerChains() {
  for (const clashDialer& d : dialers_) {
    const auto via = byName_.find(d.via);
    std::string why;
    if (via == byName_.end()) {
      const auto skip = skipped_.find(d.via);
      why = skip != skipped_.end() ? fmt::format("was skipped ({})", skip->second)
                                   : std::string("does not exist");
    } else if (via->second == d.id) {
      // A proxy reached through itself would never connect.
      why = "is the proxy itself";
    }
    if (!why.empty()) {
      warn_.add("proxy {}: its dialer-proxy {} {}; the proxy is used directly", quoteInput(d.name),
                quoteInput(d.via), why);
      continue;
    }
    // why is empty only when the lookup succeeded, so via is valid here.
    model::Group chain = dialerChain(d, ids_.fresh("g"), via->second);
    byName_[d.name] = chain.ID;
    profile_.Groups->push_back(std::move(chain));
  }
}

// The dialer comes first and the proxy second. For example, proxy "hk" with dialer-proxy "jump"
// gives the chain "hk via jump" with the members [jump, hk].
model::Group dialerChain(const clashDialer& d, std::string id, std::string viaID) {
  model::Group chain;
  chain.ID = std::move(id);
  chain.Name = fmt::format("{} via {}", d.name, d.via);
  chain.Type = "chain";
  chain.Members = std::vector<model::Member>{{std::move(viaID), true}, {d.id, true}};
  return chain;
}

// members_ counts every member added to any group of the import, duplicates included, because
// duplicates are removed only later in groupsPass2. limitError is thrown on the first member past
// kMaxClashMembers.
void clashImp::addMember(model::Group& g, const std::string& id) {
  if (++members_ > kMaxClashMembers) {
    throw limitError(
        fmt::format("the groups of the file hold more than {} members", kMaxClashMembers));
  }
  g.Members->push_back({id, true});
}

// An exact name in byName_ wins over the built-in policies, so a proxy or group named "direct" is
// used as a member. Only unknown names are upper-cased and compared to the built-ins. groupsPass2
// sets the group's final type before calling this function, and the DIRECT handling depends on
// that type. In a chain group, DIRECT is dropped without a warning.
void clashImp::member(model::Group& g, const std::string& name) {
  if (const auto it = byName_.find(name); it != byName_.end()) {
    if (it->second == g.ID) {
      warn_.add("group {} contains itself; that member was removed", quoteInput(g.Name));
    } else {
      addMember(g, it->second);
    }
    return;
  }
  const std::string up = base::toUpperUnicode(name);
  if (up == "DIRECT") {
    if (g.Type == "select") {
      warn_.add(
          "group {}: the DIRECT choice was not imported (groups hold proxies; use a Direct rule "
          "instead)",
          quoteInput(g.Name));
    } else if (g.Type != "chain") {
      g.DirectIfAllFail = true;
      warn_.add("group {}: its DIRECT member became \"connect directly if all proxies fail\"",
                quoteInput(g.Name));
    }
  } else if (up == "PASS" || up == "GLOBAL" || up == "REJECT" || up == "COMPATIBLE" ||
             up == "REJECT-DROP") {
    warn_.add("group {}: the {} choice was not imported", quoteInput(g.Name), up);
  } else if (const auto skip = skipped_.find(name); skip != skipped_.end()) {
    warn_.add("group {}: member {} was skipped ({})", quoteInput(g.Name), quoteInput(name),
              skip->second);
  } else {
    warn_.add("group {}: member {} does not exist", quoteInput(g.Name), quoteInput(name));
  }
}

// Each filter entry may hold several patterns separated by backticks; for example, "HK`JP" gives
// "HK" and "JP", and empty pieces are skipped. RE2 is told not to log, and each pattern it rejects
// is dropped with a warning. If every include pattern is rejected, the include list is empty and
// all names pass. Shared pointers let the predicate be copied, because RE2 objects cannot be
// copied.
clashImp::predicate clashImp::groupFilter(const std::string& group, const ymap& v) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto compile = [&](std::string_view key) {
    std::vector<std::shared_ptr<const RE2>> out;
    for (const std::string& entry : walker_.strList(v.at(key))) {
      size_t start = 0;
      while (start <= entry.size()) {
        size_t end = entry.find('`', start);
        if (end == std::string::npos) end = entry.size();
        const std::string piece = entry.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        auto re = std::make_shared<const RE2>(piece, opts);
        if (!re->ok()) {
          warn_.add(
              "group {}: the {} pattern {} is not supported by the regular-expression syntax "
              "(RE2) and was ignored",
              quoteInput(group), key, quoteInput(piece));
          continue;
        }
        out.push_back(std::move(re));
      }
    }
    return out;
  };
  auto include = compile("filter");
  auto exclude = compile("exclude-filter");
  std::unordered_set<std::string> types;
  // exclude-type entries are split on "|", trimmed and lowercased; for example, "Direct | ss"
  // excludes "direct" and "ss".
  for (const std::string& entry : walker_.strList(v.at("exclude-type"))) {
    size_t start = 0;
    while (start <= entry.size()) {
      size_t end = entry.find('|', start);
      if (end == std::string::npos) end = entry.size();
      types.insert(base::toLowerUnicode(trim(std::string_view(entry).substr(start, end - start))));
      start = end + 1;
    }
  }
  // The excluded types are checked first, then any exclude match rejects the name. With no include
  // patterns, everything else passes; otherwise the name needs at least one include match.
  return [include = std::move(include), exclude = std::move(exclude), types = std::move(types)](
             const std::string& name, const std::string& type) {
    if (types.count(type) != 0) return false;
    for (const auto& re : exclude) {
      if (RE2::PartialMatch(name, *re)) return false;
    }
    if (include.empty()) return true;
    for (const auto& re : include) {
      if (RE2::PartialMatch(name, *re)) return true;
    }
    return false;
  };
}

// An http provider's subscription is tied to the first group that uses it, and later groups only
// get a warning. The filtered proxies are added only for providers whose proxies were listed
// inline.
void clashImp::use(model::Group& g, const std::string& provider, const predicate& pass) {
  const auto it = providerByName_.find(provider);
  if (it == providerByName_.end()) {
    warn_.add("group {} uses the proxy provider {}, which does not exist", quoteInput(g.Name),
              quoteInput(provider));
    return;
  }
  const clashProvider& prov = it->second;
  if (prov.sub >= 0) {
    model::Subscription& s = (*profile_.Subscriptions)[static_cast<size_t>(prov.sub)];
    if (s.Group.empty()) {
      s.Group = g.ID;
    } else if (s.Group != g.ID) {
      warn_.add(
          "the proxy provider {} is used by several groups; its proxies go to the first one "
          "only",
          quoteInput(provider));
    }
  }
  for (const std::string& id : prov.proxies) {
    if (pass(nameByID_[id], typeByID_[id])) addMember(g, id);
  }
}

// The type is mapped first because member() decides how to treat DIRECT from g.Type. Members are
// then added in this order: listed proxies, used providers, then the include-all additions.
// include-all turns on both include-all-proxies and include-all-providers.
void clashImp::groupsPass2(const std::vector<ymap>& views) {
  for (size_t i = 0; i < views.size(); ++i) {
    const ymap& v = views[i];
    model::Group& g = (*profile_.Groups)[i];
    const std::string type = base::toLowerUnicode(walker_.str(v, "type"));
    if (type == "select") {
      g.Type = "select";
    } else if (type == "url-test") {
      g.Type = "urltest";
    } else if (type == "fallback") {
      g.Type = "failover";
    } else if (type == "load-balance") {
      g.Type = "loadbalance";
      clashStrategyResult s = clashStrategy(walker_.str(v, "strategy"));
      g.Strategy = std::move(s.strategy);
      if (!s.note.empty()) warn_.add("group {}: {}", quoteInput(g.Name), s.note);
    } else if (type == "relay") {
      g.Type = "chain";
    } else if (type == "smart") {
      g.Type = "urltest";
      warn_.add("group {}: smart groups were imported as url-test groups", quoteInput(g.Name));
    } else {
      g.Type = "select";
      warn_.add("group {} has the unknown type {}; it was imported as a select group",
                quoteInput(g.Name), quoteInput(type));
    }

    for (const std::string& name : walker_.strList(v.at("proxies"))) member(g, name);
    const predicate pass = groupFilter(g.Name, v);
    for (const std::string& name : walker_.strList(v.at("use"))) use(g, name, pass);
    const bool all = walker_.boolv(v, "include-all").value_or(false);
    if (all || walker_.boolv(v, "include-all-proxies").value_or(false)) {
      for (const std::string& id : topIDs_) {
        if (pass(nameByID_[id], typeByID_[id])) addMember(g, id);
      }
    }
    if (all || walker_.boolv(v, "include-all-providers").value_or(false)) {
      // Providers are added through use(), so the rule of one subscription group per provider and
      // its warning apply here too.
      for (const std::string& name : providerOrder_) use(g, name, pass);
    }

    // A member is removed if it refers to the group itself or repeats an earlier member; the first
    // occurrence keeps its place. For example, [a, b, a] becomes [a, b].
    std::unordered_set<std::string> seen;
    std::erase_if(*g.Members, [&](const model::Member& m) {
      return m.Ref == g.ID || !seen.insert(m.Ref).second;
    });

    // Select and chain groups keep none of the probe settings (url, interval, tolerance, timeout).
    if (g.Type != "chain" && g.Type != "select") {
      g.TestURL = walker_.str(v, "url");
      g.Interval = walker_.intv(v, "interval").value_or(0);
      g.Tolerance = walker_.intv(v, "tolerance").value_or(0);
      g.Timeout = walker_.intv(v, "timeout").value_or(0);
    }
    // The warning is checked after duplicates are removed, so it reports the final member list.
    if (g.Members->empty()) warn_.add("group {} has no usable members", quoteInput(g.Name));
  }
}

// ---- rule providers ----

void clashImp::ruleProviders(ynode node) {
  // Every mapping entry yields a rule set, even with an unknown type or no url, so RULE-SET rules
  // that name it still resolve. With an unknown behavior, the format name carries no behavior
  // suffix.
  const ymap v = walker_.mappingDepth(node, 0);
  for (const std::string_view key : v.keys()) {
    const std::string name(key);
    const ymap rv = walker_.mappingDepth(v.at(key), 0);
    if (!rv.exists()) continue;
    model::RuleSet set;
    set.ID = setIDs_.fresh("rs");
    set.Name = name;
    const std::string behavior = base::toLowerUnicode(walker_.str(rv, "behavior"));
    if (!behavior.empty() && behavior != "domain" && behavior != "ipcidr" &&
        behavior != "classical") {
      warn_.add("rule provider {} has the unknown behavior {}", quoteInput(name),
                quoteInput(behavior));
    }
    const std::string type = base::toLowerUnicode(walker_.str(rv, "type"));
    if (type == "file") {
      warn_.add(
          "rule provider {} reads the local file {}; import that file into the rule set (it is "
          "empty for now)",
          quoteInput(name), quoteInput(walker_.str(rv, "path")));
    } else if (type == "http") {
      set.URL = walker_.str(rv, "url");
      const std::string format = walker_.str(rv, "format");
      set.Format = clashSetFormatName(behavior, format);
      set.Interval = clashHours(walker_.intv(rv, "interval").value_or(0));
      // "mrs" replaces the format computed above.
      if (base::equalFoldASCII(format, "mrs")) {
        set.Format = "mrs";
        warn_.add(
            "rule provider {} uses the binary .mrs format, which cannot be read; point it at the "
            "provider's yaml or text source",
            quoteInput(name));
      }
      if (set.URL.empty()) {
        warn_.add("rule provider {} has no url; the rule set is empty", quoteInput(name));
      }
    } else if (type == "inline") {
      // Only scalar payload items are kept, and others are dropped silently. The payload is
      // converted into entries joined by newlines and stored with the "hosts" format.
      std::vector<std::string> lines;
      for (const ynode item : walker_.seq(rv.at("payload"))) {
        if (const auto s = walker_.scalar(item)) lines.emplace_back(*s);
      }
      set.Format = "hosts";
      const std::vector<std::string> entries =
          clashPayload(lines, behavior, warn_, fmt::format("rule provider {}", quoteInput(name)));
      set.Entries = fmt::format("{}", fmt::join(entries, "\n"));
    } else {
      warn_.add("rule provider {} has the unknown type {}; the rule set is empty", quoteInput(name),
                quoteInput(type));
    }
    // RuleSets is optional and is created by the first provider; setByName_ lets the rules resolve
    // RULE-SET names to set IDs.
    if (!profile_.RuleSets) profile_.RuleSets.emplace();
    setByName_[name] = set.ID;
    profile_.RuleSets->push_back(std::move(set));
  }
}

// ---- rules ----

void clashImp::target(model::Rule& r, std::string_view policy) {
  // Names are resolved through byName_, which dialerChains has updated, so a target that names a
  // dialer proxy reaches its chain. When the policy cannot be resolved, brokenAction handles the
  // rule.
  policyResult res = policyAction(policy, byName_, skipped_);
  if (!res.reason.empty()) {
    brokenAction(r, res.reason, warn_);
    return;
  }
  r.Action.Type = std::move(res.type);
  r.Action.Ref = std::move(res.ref);
}

void clashImp::rules(ynode node) {
  ruleConv rc;
  // A RULE-SET value becomes a "hosts" condition on the named set's ID; an unknown name fails the
  // whole line.
  rc.ruleSets = [this](std::string_view value) -> base::Result<cond> {
    const auto it = setByName_.find(std::string(value));
    if (it == setByName_.end()) {
      return base::fail(fmt::format("rule provider {} is not defined", quoteInput(value)));
    }
    return cond{"hosts", {}, it->second};
  };

  // The rules are merged as they are made; the Default rule is held back.
  ruleMerger merge(*profile_.Rules);
  std::optional<model::Rule> def;
  int64_t afterMatch = 0;
  const auto items = walker_.seq(node);
  for (size_t i = 0; i < items.size(); ++i) {
    const auto text = walker_.scalar(items[i]);
    if (!text) {
      warn_.add("rules: entry {} is not a string and was skipped", i + 1);
      continue;
    }
    const std::string_view line = trim(*text);
    if (line.empty()) continue;
    // Once MATCH or FINAL is seen, every later non-empty line is only counted. Blank lines were
    // already skipped above, so they are not counted.
    if (def) {
      ++afterMatch;
      continue;
    }
    const std::vector<std::string> parts = splitRuleLine(line);
    const std::string type = base::toUpperUnicode(parts[0]);
    // MATCH and FINAL need only a target, for example "MATCH,Proxy"; the last such line wins only
    // if no earlier one ended the list.
    if (type == "MATCH" || type == "FINAL") {
      if (parts.size() < 2 || parts[1].empty()) {
        warn_.add("rule {} has no target and was skipped", quoteInput(clip(line, kRuleClip)));
        continue;
      }
      model::Rule r;
      r.Name = "Default";
      r.Enabled = true;
      r.Default = true;
      target(r, parts[1]);
      def = std::move(r);
      continue;
    }
    // Other rules need a type, a value and a target, such as "DOMAIN,example.com,Proxy"; any
    // fields after these are passed on as parameters.
    if (parts.size() < 3) {
      warn_.add("rule {} is incomplete and was skipped", quoteInput(clip(line, kRuleClip)));
      continue;
    }
    const std::vector<std::string> params(parts.begin() + 3, parts.end());
    // One line can produce several rules, and each of them gets the line's target.
    auto made = convert(rc, type, parts[1], params);
    if (!made) {
      warn_.add("rule {} was skipped: {}", quoteInput(clip(line, kRuleClip)),
                made.error().message());
      continue;
    }
    nameLineRules(*made, type, parts[1], kRuleClip);
    for (model::Rule& r : *made) {
      target(r, parts[2]);
      merge.add(r);
    }
  }
  if (afterMatch > 0) {
    warn_.add("{} rules after MATCH were ignored (MATCH ends the rule list)", afterMatch);
  }
  warnNoResolve(warn_, rc.noResolveCount);
  // The merge is finished before the Default rule is appended, so Default stays last and is never
  // merged.
  merge.finish();
  if (def) profile_.Rules->push_back(std::move(*def));
}

}  // namespace orvo::proxy::importer

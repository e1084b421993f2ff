// The sing-box import's route steps: the rule sets, the route rules (each expanded into
// alternatives, one profile rule for each, neighbours merged) and the closing Default rule.
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/lists.hpp"
#include "proxy/importer/sbjson.hpp"
#include "proxy/importer/singbox.hpp"

namespace orvo::proxy::importer {

using base::fail;
using base::json::Kind;
using base::json::Value;

namespace {

// Route-rule names are cut to this many characters.
constexpr size_t kRouteLabelClip = 80;

// The keys whose first item names a plain route rule, in the order they are tried.
constexpr std::string_view kRouteLabelKeys[] = {
    "process_name", "process_path", "domain",  "domain_suffix", "domain_keyword",
    "domain_regex", "rule_set",     "ip_cidr", "geoip",         "port",
    "port_range",   "wifi_ssid",    "network"};

// Route-rule actions that make no profile rule and need no word.
constexpr std::string_view kSilentActions[] = {"sniff", "bypass", "resolve", "hijack-dns",
                                               "route-options"};

// The one error both the "or" and the "and" branches of alts return when the count of conjunctions
// would go past kMaxConjunctions.
base::Error routeTooComplex() { return base::Error::New("rule is too complex"); }

}  // namespace

// The keys plainAlts accepts in a plain rule; any other key fails the whole rule. The logical keys
// (type, mode, rules) and action, outbound and invert are listed too, so a rule is not refused for
// carrying them. The transparent std::less<> lets plainAlts look up a string_view key without
// building a string.
const std::set<std::string, std::less<>>& sbRouteKeys() {
  static const std::set<std::string, std::less<>> kKeys{
      "domain",        "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr",
      "ip_is_private", "geoip",         "geosite",        "rule_set",     "port",
      "port_range",    "process_name",  "process_path",   "network",      "wifi_ssid",
      "action",        "outbound",      "type",           "mode",         "rules",
      "invert"};
  return kKeys;
}

// Runs each item through normApp, drops those it gives nothing for, and drops repeats after
// normalising, keeping first-seen order. It serves both process names and Wi-Fi names.
std::vector<std::string> cleanApps(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& item : items) {
    auto app = normApp(item);
    if (app && seen.insert(*app).second) out.push_back(std::move(*app));
  }
  return out;
}

// The position is zero-based and the shown number one-based. A logical rule at position 2 with no
// mode reads "Route rule 3 (and)". A rule with three domains reads "domain a.com (+2)". A rule
// with nothing listed reads "Route rule N".
std::string sbRuleLabel(const Value& rule, size_t position) {
  if (jstr(&rule, "type") == "logical") {
    const std::string mode = jstr(&rule, "mode");
    return clip(fmt::format("Route rule {} ({})", position + 1, mode.empty() ? "and" : mode),
                kRouteLabelClip);
  }
  // The order of kRouteLabelKeys decides which condition names a rule that has several;
  // ip_is_private is only tried after all of them.
  for (const std::string_view key : kRouteLabelKeys) {
    const std::vector<std::string> items = jlist(&rule, key);
    if (items.empty()) continue;
    std::string name = fmt::format("{} {}", key, items.front());
    if (items.size() >= 2) name += fmt::format(" (+{})", items.size() - 1);
    return clip(name, kRouteLabelClip);
  }
  if (sbFlag(&rule, "ip_is_private")) return "ip_is_private";
  return fmt::format("Route rule {}", position + 1);
}

// ---- rule sets ----

void sbImp::ruleSet(const Value& obj) {
  // A set with no tag is dropped without a word, since route rules can reach a set only by its
  // tag.
  const std::string tag = jstr(&obj, "tag");
  if (tag.empty()) return;
  model::RuleSet set;
  set.ID = setIDs_.fresh("rs");
  set.Name = tag;
  const std::string type = jstr(&obj, "type");
  // A missing type counts as inline. Its "rules" become host entries, one per line.
  if (type.empty() || type == "inline") {
    set.Format = "hosts";
    const std::vector<std::string> entries =
        sbHostEntries(sbItems(&obj, "rules"), warn_, fmt::format("rule set {}", quoteInput(tag)));
    set.Entries = fmt::format("{}", fmt::join(entries, "\n"));
  } else if (type == "remote") {
    set.URL = jstr(&obj, "url");
    if (const auto seconds = sbDuration(jstr(&obj, "update_interval"))) {
      set.Interval = clashHours(*seconds);
    }
    // The .srs test ignores case, so "LIST.SRS" is caught too.
    if (jstr(&obj, "format") == "binary" || base::toLowerUnicode(set.URL).ends_with(".srs")) {
      set.Format = "srs";
      warn_.add(
          "rule set {} is in the binary .srs format, which cannot be read; point it at the JSON "
          "source",
          quoteInput(tag));
    } else {
      set.Format = "singbox";
    }
  } else if (type == "local") {
    warn_.add(
        "rule set {} reads the local file {}; import that file into the rule set (it is empty "
        "for now)",
        quoteInput(tag), quoteInput(jstr(&obj, "path")));
  } else {
    warn_.add("rule set {} has the unknown type {}; it is empty", quoteInput(tag),
              quoteInput(type));
  }
  if (!profile_.RuleSets) profile_.RuleSets.emplace();
  // A repeated tag points at the later set; the earlier set stays in the list but can no longer be
  // reached.
  setByTag_[tag] = set.ID;
  profile_.RuleSets->push_back(std::move(set));
}

// ---- conditions ----

void sbImp::chargeCopies(const conjunction& conds, size_t times) {
  // Estimates the bytes of copying a conjunction `times` more times: 32 per condition plus 32 and
  // the length of each value. One condition with values "a" and "bc" costs 32 + 33 + 34 = 99, so
  // times 3 charges 297.
  if (times == 0) return;
  int64_t bytes = 0;
  for (const cond& c : conds) {
    bytes += 32;
    for (const std::string& v : c.values) bytes += 32 + static_cast<int64_t>(v.size());
  }
  charge(bytes * static_cast<int64_t>(times));
}

void sbImp::charge(int64_t bytes) {
  // copied_ is a member, so the limit covers the whole import, not one rule. Exceeding it throws
  // rather than failing a single rule.
  copied_ += bytes;
  if (copied_ > kMaxRouteCopyBytes) {
    throw limitError(
        fmt::format("the route rules are too complex (their expansion copies more "
                    "than {} MiB)",
                    kMaxRouteCopyBytes >> 20));
  }
}

// Expands a rule into alternatives: a list of conjunctions, where the rule matches when any one
// conjunction matches. Depth starts at 0 from rules(). "invert" is refused at every level.
base::Result<alternatives> sbImp::alts(const Value& rule, int depth) {
  if (depth > kMaxLogicDepth) return fail(std::string("rule nested too deeply"));
  if (sbFlag(&rule, "invert")) return fail(std::string("inverted rules cannot be expressed"));
  if (jstr(&rule, "type") != "logical") return plainAlts(rule);

  std::vector<alternatives> subs;
  for (const Value& item : sbItems(&rule, "rules")) {
    if (item.kind() != Kind::Object) {
      // A non-object item becomes one empty conjunction. Under "and" it adds no condition; under
      // "or" it is an alternative with no condition at all.
      subs.push_back(alternatives{conjunction{}});
      continue;
    }
    auto sub = alts(item, depth + 1);
    // The first sub-rule that fails fails the whole logical rule.
    if (!sub) return sub;
    subs.push_back(std::move(*sub));
  }
  if (subs.empty()) return fail(std::string("empty logical rule"));

  alternatives list;
  // Only an exact "or" concatenates; any other mode, empty or unknown, is taken as "and".
  if (jstr(&rule, "mode") == "or") {
    size_t total = 0;
    for (const alternatives& sub : subs) total += sub.size();
    // The total is checked before reserve, so an oversized count never allocates.
    if (total > kMaxConjunctions) return fail(routeTooComplex());
    list.reserve(total);
    for (alternatives& sub : subs) {
      for (conjunction& c : sub) list.push_back(std::move(c));
    }
    return list;
  }
  // Starts from one empty conjunction, the neutral start of the product. Each sub then multiplies
  // the list: {[A],[B]} and {[C],[D]} give [A,C], [A,D], [B,C], [B,D].
  list.emplace_back();
  for (const alternatives& sub : subs) {
    const size_t n = list.size() * sub.size();
    if (n > kMaxConjunctions) return fail(routeTooComplex());
    // Each outer conjunction is copied once per inner and each inner once per outer. Every
    // expansion returns at least one conjunction, so these sizes minus one never wrap. The charge
    // comes before the copies, so an oversized product throws before it is built.
    for (const conjunction& outer : list) chargeCopies(outer, sub.size() - 1);
    for (const conjunction& inner : sub) chargeCopies(inner, list.size() - 1);
    alternatives next;
    next.reserve(n);
    for (const conjunction& outer : list) {
      for (const conjunction& inner : sub) {
        conjunction joined = outer;
        joined.insert(joined.end(), inner.begin(), inner.end());
        next.push_back(std::move(joined));
      }
    }
    list = std::move(next);
  }
  return list;
}

// Keys are sorted before checking, so the error always names the alphabetically first unsupported
// key, whatever the JSON order.
base::Result<alternatives> sbImp::plainAlts(const Value& rule) {
  std::vector<std::string_view> keys;
  keys.reserve(rule.members().size());
  for (const base::json::Member& m : rule.members()) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  for (const std::string_view key : keys) {
    if (sbRouteKeys().count(key) == 0) {
      return fail(base::errorf("the {} condition is not supported", key));
    }
  }

  sbHostsResult hosts = sbHosts(rule);
  const std::vector<std::string> tags = jlist(&rule, "rule_set");
  if (!hosts.problems.empty()) {
    // Problems fail the rule only when sbHosts does not mark the result partial and no rule set
    // could still give it destinations. Otherwise the loss is warned and the rest is kept.
    if (!hosts.partial && tags.empty()) return fail(std::move(hosts.problems));
    warn_.add("a route rule lost part of its destination list: {}", hosts.problems);
  }

  conjunction base;
  std::vector<std::string> ports;
  for (const std::string& item : jlist(&rule, "port")) {
    auto p = normPort(item);
    if (!p) return fail(p.error());
    ports.push_back(std::move(*p));
  }
  // Missing ends default to 1 and 65535: ":443" gives "1-443", "1000:" gives "1000-65535". An item
  // without a colon, such as "80", gives "80-65535".
  for (const std::string& item : jlist(&rule, "port_range")) {
    const size_t colon = item.find(':');
    std::string start = item.substr(0, colon);
    std::string end = colon == std::string::npos ? std::string() : item.substr(colon + 1);
    if (start.empty()) start = "1";
    if (end.empty()) end = "65535";
    auto p = normPort(start + "-" + end);
    if (!p) return fail(p.error());
    ports.push_back(std::move(*p));
  }
  if (!ports.empty()) base.push_back(cond{"ports", std::move(ports), {}});

  std::vector<std::string> apps = jlist(&rule, "process_name");
  const std::vector<std::string> paths = jlist(&rule, "process_path");
  if (!apps.empty() && !paths.empty()) {
    warn_.add("a route rule needs both a process name and a process path; it now matches either");
  }
  // Names and paths share one "apps" condition, which is why a rule that has both now matches
  // either.
  apps.insert(apps.end(), paths.begin(), paths.end());
  if (std::vector<std::string> clean = cleanApps(apps); !clean.empty()) {
    base.push_back(cond{"apps", std::move(clean), {}});
  } else if (!apps.empty()) {
    // Fails only when names were given but none survived cleanApps; a rule without any keeps no
    // app condition.
    return fail(std::string("none of its process names can be read"));
  }

  // Only a single tcp or udp becomes a condition. Both together, or any other value, leave the
  // network unconstrained.
  if (const std::vector<std::string> net = jlist(&rule, "network");
      net.size() == 1 && (net.front() == "tcp" || net.front() == "udp")) {
    base.push_back(cond{"network", net, {}});
  }

  const std::vector<std::string> ssids = jlist(&rule, "wifi_ssid");
  if (std::vector<std::string> clean = cleanApps(ssids); !clean.empty()) {
    base.push_back(cond{"Wi-Fi", std::move(clean), {}});
  } else if (!ssids.empty()) {
    return fail(std::string("none of its Wi-Fi names can be read"));
  }

  // Without rule sets the rule is one conjunction, with the host entries appended when there are
  // any.
  if (tags.empty()) {
    if (!hosts.entries.empty()) base.push_back(cond{"hosts", std::move(hosts.entries), {}});
    return alternatives{std::move(base)};
  }
  std::vector<std::string> sets;
  sets.reserve(tags.size());
  // Rule sets must be imported before the route rules, since tags resolve through setByTag_, which
  // only ruleSet fills.
  for (const std::string& tag : tags) {
    const auto it = setByTag_.find(tag);
    if (it == setByTag_.end())
      return fail(base::errorf("rule set {} is not defined", quoteInput(tag)));
    sets.push_back(it->second);
  }
  // Every tag after the first is one more alternative, and one more rule of the import.
  charge(static_cast<int64_t>(tags.size() - 1) * kRouteRuleBytes);
  // The base conditions are copied once per extra tag.
  chargeCopies(base, tags.size() - 1);
  alternatives out;
  out.reserve(tags.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    conjunction alt = base;
    // Only the first alternative carries the inline host entries. With two tags the result is
    // [base, hosts(entries, set 1)] and [base, hosts(none, set 2)].
    alt.push_back(cond{"hosts", i == 0 ? std::move(hosts.entries) : std::vector<std::string>{},
                       std::move(sets[i])});
    out.push_back(std::move(alt));
  }
  return out;
}

// ---- rules ----

sbTarget sbImp::target(const std::string& tag) const {
  // Proxies and groups in byTag_ come first, then block and direct built-ins, then skipped
  // outbounds with their reason. Any other tag, including another built-in, reads as missing. A
  // non-empty note means the action is broken.
  if (const auto it = byTag_.find(tag); it != byTag_.end()) return {"proxy", it->second, ""};
  if (const auto it = builtin_.find(tag); it != builtin_.end()) {
    if (it->second == "block") return {"block", "", ""};
    if (it->second == "direct") return {"direct", "", ""};
  }
  if (const auto it = skipped_.find(tag); it != skipped_.end()) {
    return {"", "",
            fmt::format("uses outbound {}, which was skipped ({})", quoteInput(tag), it->second)};
  }
  return {"", "", fmt::format("uses outbound {}, which does not exist", quoteInput(tag))};
}

// profile_.Rules must already hold a list, since it is dereferenced here.
void sbImp::rules(const Value* list, const std::string& final) {
  // The rules are merged as they are made; the Default rule comes last.
  ruleMerger merge(*profile_.Rules);
  const std::vector<Value>& items =
      list != nullptr && list->kind() == Kind::Array ? list->items() : sbItems(nullptr, "");
  for (size_t j = 0; j < items.size(); ++j) {
    const Value& item = items[j];
    if (item.kind() != Kind::Object) continue;
    // Warnings number rules from 1, counting non-object items as well.
    const size_t n = j + 1;
    const std::string action = jstr(&item, "action");
    sbTarget to;
    if (action.empty() || action == "route") {
      const std::string out = jstr(&item, "outbound");
      const auto builtin = builtin_.find(out);
      // A rule without an outbound, or one routed to a dns built-in, makes no profile rule and no
      // warning.
      if (out.empty() || (builtin != builtin_.end() && builtin->second == "dns")) continue;
      to = target(out);
    } else if (action == "reject") {
      to.type = "block";
    } else if (std::find(std::begin(kSilentActions), std::end(kSilentActions), action) !=
               std::end(kSilentActions)) {
      continue;
    } else {
      warn_.add("route rule {} has the unknown action {} and was skipped", n, quoteInput(action));
      continue;
    }

    // A rule that cannot be expanded is skipped with the reason; the loop goes on with the next.
    auto expanded = alts(item, 0);
    if (!expanded) {
      warn_.add("route rule {} was skipped: {}", n, expanded.error().message());
      continue;
    }
    const alternatives merged = mergeAlternatives(std::move(*expanded));
    const std::string label = sbRuleLabel(item, j);
    const size_t m = merged.size();
    // Each profile rule beyond the first is charged like an extra rule-set tag.
    if (m > 1) charge(static_cast<int64_t>(m - 1) * kRouteRuleBytes);
    for (size_t k = 0; k < m; ++k) {
      auto r = condsToRule(merged[k]);
      if (!r) {
        warn_.add("route rule {} was skipped: {}", n, r.error().message());
        // A failing alternative stops this rule, but the alternatives already added stay.
        break;
      }
      // Several alternatives are numbered, e.g. "domain a.com (2/3)".
      r->Name = m > 1 ? fmt::format("{} ({}/{})", label, k + 1, m) : label;
      if (!to.note.empty()) {
        brokenAction(*r, to.note, warn_);
      } else {
        r->Action.Type = to.type;
        r->Action.Ref = to.ref;
      }
      merge.add(*r);
    }
  }
  // Finished before the Default rule is made, so Default is never merged and stays last.
  merge.finish();

  model::Rule def;
  def.Name = "Default";
  def.Enabled = true;
  def.Default = true;
  def.Action.Type = "direct";
  // The route's "final" outbound wins; without one firstTag_ is used. With neither, Default
  // connects directly.
  if (const std::string& tag = final.empty() ? firstTag_ : final; !tag.empty()) {
    const sbTarget to = target(tag);
    if (!to.note.empty()) {
      brokenAction(def, to.note, warn_);
    } else {
      def.Action.Type = to.type;
      def.Action.Ref = to.ref;
    }
  }
  profile_.Rules->push_back(std::move(def));
}

}  // namespace orvo::proxy::importer

/*
 * Turns conditions into profile rules. Logical AND, OR and NOT lines are parsed into a tree, which
 * is expanded into alternatives of conjunctions, with a cap on their number. Alternatives that
 * test the same single field are merged into one condition, and each conjunction becomes one rule.
 * Separately, ruleMerger folds runs of neighbouring rules that test one field with the same action
 * into a single rule, using ruleAcc to keep the entries in order without duplicates. nameLineRules
 * names the rules of one line, and warnNoResolve reports the count of IP rules without no-resolve.
 */
#include "proxy/importer/rulelogic.hpp"

#include <optional>

#include "base/text.hpp"
#include "proxy/importer/lists.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {

using base::fail;

namespace {

base::Error malformedLogic() { return base::Error::New("malformed logic rule"); }
base::Error tooComplex() { return base::Error::New("logic rule is too complex"); }

bool parenthesised(std::string_view t) {
  return t.size() >= 2 && t.front() == '(' && t.back() == ')';
}

// The rule's text in one of the mergeable fields.
std::string& fieldText(model::Rule& r, std::string_view field) {
  if (field == "apps") return r.Apps;
  if (field == "ports") return r.Ports;
  if (field == "Wi-Fi") return r.SSIDs;
  return r.Hosts;
}
// The const_cast only reuses the mapping; a const reference is returned, so r is not changed.
const std::string& fieldText(const model::Rule& r, std::string_view field) {
  return fieldText(const_cast<model::Rule&>(r), field);
}

}  // namespace

// Converts one rule line into rules. An OR of two DOMAIN leaves becomes one rule listing both
// hosts; an AND of DOMAIN and DST-PORT becomes one rule with hosts and ports. Any failing leaf or
// conjunction fails the whole line.
base::Result<std::vector<model::Rule>> convert(ruleConv& rc, std::string_view type,
                                               std::string_view value,
                                               const std::vector<std::string>& params) {
  alternatives alts;
  if (type == "AND" || type == "OR" || type == "NOT") {
    auto node = parseLogic(type, value, 0);
    if (!node) return fail(node.error());
    auto expanded = dnf(rc, *node);
    if (!expanded) return fail(expanded.error());
    alts = std::move(*expanded);
  } else {
    auto c = rc.leaf(type, value, params);
    if (!c) return fail(c.error());
    alts.push_back({std::move(*c)});
  }
  alts = mergeAlternatives(std::move(alts));
  std::vector<model::Rule> rules;
  rules.reserve(alts.size());
  for (const conjunction& conj : alts) {
    auto r = condsToRule(conj);
    if (!r) return fail(r.error());
    rules.push_back(std::move(*r));
  }
  return rules;
}

// The text must be "( ... )", and each operand must itself be parenthesised with at least a type
// and a value. Nested AND, OR and NOT recurse with depth+1 and fail past kMaxLogicDepth. Parts
// after a leaf's value become its params. NOT needs exactly one operand, and an empty operand list
// fails.
base::Result<logicNode> parseLogic(std::string_view op, std::string_view text, int depth) {
  if (depth > kMaxLogicDepth) return fail(std::string("logic rule nested too deeply"));
  const std::string_view t = trim(text);
  if (!parenthesised(t)) return fail(malformedLogic());
  logicNode node;
  node.op = std::string(op);
  for (const std::string& operand : splitTop(t.substr(1, t.size() - 2))) {
    if (!parenthesised(operand)) return fail(malformedLogic());
    std::vector<std::string> parts =
        splitTop(std::string_view(operand).substr(1, operand.size() - 2));
    if (parts.size() < 2) return fail(malformedLogic());
    std::string type = base::toUpperUnicode(parts[0]);
    if (type == "AND" || type == "OR" || type == "NOT") {
      auto kid = parseLogic(type, parts[1], depth + 1);
      if (!kid) return fail(kid.error());
      node.kids.push_back(std::move(*kid));
      continue;
    }
    logicNode kid;
    kid.typ = std::move(type);
    kid.val = std::move(parts[1]);
    kid.params.assign(std::make_move_iterator(parts.begin() + 2),
                      std::make_move_iterator(parts.end()));
    node.kids.push_back(std::move(kid));
  }
  if (node.kids.empty() || (node.op == "NOT" && node.kids.size() != 1)) {
    return fail(malformedLogic());
  }
  return node;
}

// A leaf (empty op) gives one conjunction. AND starts from one empty conjunction and multiplies in
// each kid's alternatives: AND(OR(a,b), OR(c,d)) gives a+c, a+d, b+c and b+d. Each kid is merged
// first, so an OR of two domains counts as one alternative. The product is checked against
// kMaxConjunctions before it is built. OR concatenates, and reaching NOT always fails.
base::Result<alternatives> dnf(ruleConv& rc, const logicNode& node) {
  if (node.op.empty()) {
    auto c = rc.leaf(node.typ, node.val, node.params);
    if (!c) return fail(c.error());
    return alternatives{{std::move(*c)}};
  }
  if (node.op == "AND") {
    alternatives result{conjunction{}};
    for (const logicNode& kid : node.kids) {
      auto expanded = dnf(rc, kid);
      if (!expanded) return fail(expanded.error());
      const alternatives kidAlts = mergeAlternatives(std::move(*expanded));
      if (result.size() * kidAlts.size() > kMaxConjunctions) return fail(tooComplex());
      alternatives next;
      next.reserve(result.size() * kidAlts.size());
      for (const conjunction& conj : result) {
        for (const conjunction& alt : kidAlts) {
          conjunction joined = conj;
          joined.insert(joined.end(), alt.begin(), alt.end());
          next.push_back(std::move(joined));
        }
      }
      result = std::move(next);
    }
    return result;
  }
  if (node.op == "OR") {
    alternatives result;
    for (const logicNode& kid : node.kids) {
      auto expanded = dnf(rc, kid);
      if (!expanded) return fail(expanded.error());
      if (result.size() + expanded->size() > kMaxConjunctions) return fail(tooComplex());
      for (conjunction& conj : *expanded) result.push_back(std::move(conj));
    }
    return result;
  }
  if (node.op == "NOT") return fail(std::string("NOT rules cannot be expressed"));
  return fail(malformedLogic());
}

// Collapses only when there are at least two alternatives, every alternative is one condition on
// the same field, the field is not network, and at most one alternative carries a rule set. Values
// are de-duplicated in first-seen order: [hosts a] and [hosts b,a] become [hosts a,b].
alternatives mergeAlternatives(alternatives alts) {
  if (alts.size() < 2) return alts;
  const std::string field = alts.front().empty() ? std::string() : alts.front().front().field;
  size_t withRuleSet = 0;
  for (const conjunction& conj : alts) {
    if (conj.size() != 1 || conj.front().field != field) return alts;
    if (!conj.front().ruleSet.empty()) ++withRuleSet;
  }
  if (field == "network" || withRuleSet > 1) return alts;
  cond merged{field, {}, {}};
  std::unordered_set<std::string> seen;
  for (const conjunction& conj : alts) {
    for (const std::string& v : conj.front().values) {
      if (seen.insert(v).second) merged.values.push_back(v);
    }
    if (!conj.front().ruleSet.empty()) merged.ruleSet = conj.front().ruleSet;
  }
  return alternatives{{std::move(merged)}};
}

// Each field may appear at most once per conjunction, because a single rule cannot require two
// hosts lists at once. Network takes the first value. A rule set is copied only from the hosts
// condition.
base::Result<model::Rule> condsToRule(const conjunction& conds) {
  model::Rule r;
  r.Enabled = true;
  std::unordered_set<std::string> fields;
  for (const cond& c : conds) {
    if (!fields.insert(c.field).second) {
      return fail(base::errorf("two {} conditions joined by AND cannot be expressed", c.field));
    }
    if (c.field == "network") {
      r.Network = c.values.empty() ? std::string() : c.values.front();
      continue;
    }
    fieldText(r, c.field) = joinList(c.values);
    if (c.field == "hosts") r.RuleSet = c.ruleSet;
  }
  return r;
}

// Returns a field name only for an enabled, plain rule with exactly one of apps, hosts, ports or
// Wi-Fi set; a RuleSet alone counts as hosts. An empty result prevents merging.
std::string singleField(const model::Rule& r) {
  if (!r.Enabled || r.Default || r.AutoCreated || !r.Network.empty() || !r.Interface.empty() ||
      !r.DNS.empty() || !r.QUIC.empty() || !r.Notes.empty()) {
    return {};
  }
  std::string field;
  int present = 0;
  const auto note = [&](bool has, const char* name) {
    if (!has) return;
    ++present;
    field = name;
  };
  note(!r.Apps.empty(), "apps");
  note(!r.Hosts.empty() || !r.RuleSet.empty(), "hosts");
  note(!r.Ports.empty(), "ports");
  note(!r.SSIDs.empty(), "Wi-Fi");
  return present == 1 ? field : std::string();
}

// A rule can join a run only when both rules test the same single field, have the same action type
// and ref, and carry the same rule set or at most one rule set between them.
bool canMerge(const model::Rule& acc, const model::Rule& next) {
  const std::string field = singleField(acc);
  return !field.empty() && field == singleField(next) && acc.Action.Type == next.Action.Type &&
         acc.Action.Ref == next.Action.Ref &&
         (acc.RuleSet.empty() || next.RuleSet.empty() || acc.RuleSet == next.RuleSet);
}

// Seeds the seen set from the rule's own list, without duplicates. A rule with no single field
// keeps an empty list, and canMerge then refuses every rule that follows.
ruleAcc newRuleAcc(const model::Rule& r) {
  ruleAcc acc;
  acc.r = r;
  acc.field = singleField(r);
  if (!acc.field.empty()) {
    for (std::string& e : modelList(fieldText(r, acc.field))) {
      if (acc.seen.insert(e).second) acc.list.push_back(std::move(e));
    }
  }
  return acc;
}

// Only new entries are appended. merged counts the rules that brought a new entry or the first
// rule set, so an exact duplicate is absorbed without raising the count.
void ruleAcc::add(const model::Rule& next) {
  bool brought = false;
  for (std::string& e : modelList(fieldText(next, field))) {
    if (seen.count(e) != 0) continue;
    seen.insert(e);
    list.push_back(std::move(e));
    brought = true;
  }
  if (!next.RuleSet.empty() && r.RuleSet.empty()) {
    r.RuleSet = next.RuleSet;
    brought = true;
  }
  if (brought) ++merged;
}

// With nothing merged, the original rule is returned unchanged. Otherwise the list is joined and
// the name gains a suffix: with two contributing rules, "DOMAIN a" becomes "DOMAIN a (+2 more)".
model::Rule ruleAcc::rule() const {
  if (merged == 0) return r;
  model::Rule out = r;
  fieldText(out, field) = joinList(list);
  out.Name = fmt::format("{} (+{} more)", r.Name, merged);
  return out;
}

// The open run is closed once its list reaches kMaxRunEntries or the next rule cannot merge. The
// size is checked before the add, so the last rule can push a run past kMaxRunEntries.
void ruleMerger::add(const model::Rule& r) {
  if (open_ && open_->list.size() < kMaxRunEntries && canMerge(open_->r, r)) {
    open_->add(r);
    return;
  }
  if (open_) out_.push_back(open_->rule());
  open_ = newRuleAcc(r);
}

// Must be called after the last add, or the final open run is never emitted.
void ruleMerger::finish() {
  if (open_) out_.push_back(open_->rule());
  open_.reset();
}

std::vector<model::Rule> mergeAdjacent(const std::vector<model::Rule>& rules) {
  std::vector<model::Rule> out;
  ruleMerger merge(out);
  for (const model::Rule& r : rules) merge.add(r);
  merge.finish();
  return out;
}

// Builds the name from the type and value and clips it to clipAt; the position suffix is added
// after clipping. With three rules the names end in "(1/3)", "(2/3)" and "(3/3)".
void nameLineRules(std::vector<model::Rule>& rules, std::string_view type, std::string_view value,
                   size_t clipAt) {
  const std::string name = clip(value.empty() ? type : fmt::format("{} {}", type, value), clipAt);
  const size_t k = rules.size();
  for (size_t j = 0; j < k; ++j) {
    rules[j].Name = k > 1 ? fmt::format("{} ({}/{})", name, j + 1, k) : name;
  }
}

// A zero or negative count adds no warning.
void warnNoResolve(warnings& w, int64_t count) {
  if (count <= 0) return;
  w.add(
      "{} IP-CIDR rules without no-resolve: Orvo Proxy Manager looks up a host name to match "
      "address rules only when names are resolved locally, not when they go through the proxy",
      count);
}

}  // namespace orvo::proxy::importer

// The second half of the rule-line converter: logical rules ("AND", "OR", "NOT", nested to a
// bounded depth) expanded into alternatives of conjunctions with bounded growth, alternatives
// that differ in the entries of one field merged, conjunctions turned into profile rules, and
// runs of neighbouring rules on one field with one action joined into one rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "proxy/importer/ruleconv.hpp"
#include "proxy/importer/util.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::importer {

// Limits: a logical operand at most this many levels below the line's operator, an expansion
// of at most this many conjunctions, and a run of merged rules extended only while it holds
// fewer entries than this.
inline constexpr int kMaxLogicDepth = 16;
inline constexpr size_t kMaxConjunctions = 64;
inline constexpr size_t kMaxRunEntries = 2000;

// One parsed node of a logical rule: an operator with its operands, or a leaf.
struct logicNode {
  std::string op;                   // "AND", "OR", "NOT"; empty for a leaf
  std::string typ;                  // leaf: the rule type, upper case
  std::string val;                  // leaf: the value
  std::vector<std::string> params;  // leaf: the parts after the value
  std::vector<logicNode> kids;
};

// Any of the conjunctions holds; a conjunction holds when all of its conditions hold.
using conjunction = std::vector<cond>;
using alternatives = std::vector<conjunction>;

// One rule line without its target: the rules (enabled, conditions set, no name, id or
// action), or why the line cannot be carried over.
base::Result<std::vector<model::Rule>> convert(ruleConv& rc, std::string_view type,
                                               std::string_view value,
                                               const std::vector<std::string>& params);

// The operands of a logical rule: text is "((TYPE,value),(OR,(...)),...)".
base::Result<logicNode> parseLogic(std::string_view op, std::string_view text, int depth);

// The alternatives of a parsed node; the first error in the written order ends it.
base::Result<alternatives> dnf(ruleConv& rc, const logicNode& node);

// Alternatives that are single conditions on one field (not "network", at most one with a
// rule set) become one condition with all their values; anything else is returned unchanged.
alternatives mergeAlternatives(alternatives alts);

// The rule of one conjunction; a field met twice cannot be expressed.
base::Result<model::Rule> condsToRule(const conjunction& conds);

// The one field ("apps", "hosts", "ports", "Wi-Fi") a plain enabled rule uses, or empty.
std::string singleField(const model::Rule& r);

// Whether `next` can join the run whose rule so far is `acc`.
bool canMerge(const model::Rule& acc, const model::Rule& next);

// The rule built from a run of neighbouring rules.
struct ruleAcc {
  model::Rule r;                  // a copy of the run's first rule
  std::string field;              // the run's field, or empty when the first rule cannot be merged
  std::vector<std::string> list;  // the field's entries over the run, each once
  std::unordered_set<std::string> seen;
  int64_t merged = 0;  // later rules that brought an entry or a rule set

  void add(const model::Rule& next);
  model::Rule rule() const;
};
ruleAcc newRuleAcc(const model::Rule& r);

// Runs of neighbouring mergeable rules joined as the rules come, each finished rule appended
// to `out`: a long list is merged without being held whole first.
class ruleMerger {
 public:
  explicit ruleMerger(std::vector<model::Rule>& out) : out_(out) {}
  void add(const model::Rule& r);
  // Appends the open run; called once, after the last rule.
  void finish();

 private:
  std::vector<model::Rule>& out_;
  std::optional<ruleAcc> open_;
};

// Runs of neighbouring mergeable rules joined, in one pass; every other rule unchanged.
std::vector<model::Rule> mergeAdjacent(const std::vector<model::Rule>& rules);

// Names the rules one rule line produced: the type, a blank and the value (the type alone when
// the value is empty) clipped to `clipAt`, with " (j/k)" appended when the line made k > 1.
void nameLineRules(std::vector<model::Rule>& rules, std::string_view type, std::string_view value,
                   size_t clipAt);

// The warning on a rule list's address rules without "no-resolve", when it had any.
void warnNoResolve(warnings& w, int64_t count);

}  // namespace orvo::proxy::importer

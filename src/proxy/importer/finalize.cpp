/*
 * Turns an importer's draft profile into one that needs no further repair, fixing it in place and
 * recording each user-visible repair as a warning. finalize runs the passes in a fixed order.
 * First it assigns proxy and group ids into the shared kinds map. It then drops bad members and
 * breaks group loops, and clears selections those drops left dangling. Last come rule-set ids,
 * subscriptions and the rule pass, which all check references against the ids recorded earlier.
 */
#include "proxy/importer/finalize.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace orvo::proxy::importer {

using base::quote;

namespace {

// Ids for proxies, then groups, in the space they share; fills `kinds`.
void assignObjectIds(model::Profile& p, warnings& w, objectKinds& kinds) {
  // Proxies and groups draw from one id space, so a group whose id equals a proxy's is renamed,
  // and each id in `kinds` maps to exactly one kind.
  idSpace ids;
  for (model::Proxy& x : *p.Proxies) {
    if (!ids.claim(x.ID)) {
      std::string old = std::move(x.ID);
      x.ID = ids.fresh("p");
      // The refused id is replaced by a fresh "p" id; a warning is given only when there was an
      // old id to report, so a proxy that came without an id is filled in silently.
      if (!old.empty()) {
        w.add("duplicate id {} (proxy {}): it was renamed {}", quote(old),
              x.Label.empty() ? hostPort(x.Host, x.Port) : x.Label, x.ID);
      }
    }
    kinds[x.ID] = objectKind::proxy;
  }
  for (model::Group& g : *p.Groups) {
    if (!ids.claim(g.ID)) {
      std::string old = std::move(g.ID);
      g.ID = ids.fresh("g");
      if (!old.empty()) {
        w.add("duplicate id {} (group {}): it was renamed {}", quote(old), quote(g.Name), g.ID);
      }
    }
    // A nameless group shows its id, so warnings that quote group names always have something to
    // print.
    if (g.Name.empty()) g.Name = g.ID;
    kinds[g.ID] = objectKind::group;
  }
}

// Members that name the group itself or nothing known are dropped.
void checkMembers(model::Profile& p, warnings& w, const objectKinds& kinds) {
  for (model::Group& g : *p.Groups) {
    // `kept` is assigned even when Members was absent, so after this pass every group has an
    // engaged member list; breakCycles and clearLostSelections rely on that.
    std::vector<model::Member> kept;
    if (g.Members) {
      kept.reserve(g.Members->size());
      for (model::Member& m : *g.Members) {
        // Checked before existence: the group's own id is in `kinds`, so the existence test alone
        // would keep a self-reference.
        if (m.Ref == g.ID) {
          w.add("group {} contains itself; that member was removed", quote(g.Name));
        } else if (kinds.count(m.Ref) != 0) {
          kept.push_back(std::move(m));
        } else {
          w.add("group {}: member {} does not exist and was removed", quote(g.Name), quote(m.Ref));
        }
      }
    }
    g.Members = std::move(kept);
  }
}

// Runs after breakCycles, so a selection naming a member dropped as a loop is cleared too; the
// selection is dropped without a warning.
void clearLostSelections(model::Profile& p) {
  for (model::Group& g : *p.Groups) {
    if (g.Selected.empty()) continue;
    bool found = false;
    for (const model::Member& m : *g.Members) found = found || m.Ref == g.Selected;
    if (!found) g.Selected.clear();
  }
}

// Rule-set ids form their own space, so one may repeat a proxy id; renames here give no warning,
// and the returned ids are what finalizeRules checks rule references against.
std::unordered_set<std::string> assignRuleSetIds(model::Profile& p) {
  idSpace ids;
  if (p.RuleSets) {
    for (model::RuleSet& rs : *p.RuleSets) {
      if (!ids.claim(rs.ID)) rs.ID = ids.fresh("rs");
      if (rs.Name.empty()) rs.Name = rs.ID;
    }
  }
  return ids.used();
}

// Subscription ids have their own space too; a subscription's group must be a group, so one naming
// a proxy id is cleared like a missing one.
void checkSubscriptions(model::Profile& p, warnings& w, const objectKinds& kinds) {
  if (!p.Subscriptions) return;
  idSpace ids;
  for (model::Subscription& s : *p.Subscriptions) {
    if (!ids.claim(s.ID)) s.ID = ids.fresh("sub");
    if (s.Group.empty()) continue;
    const auto it = kinds.find(s.Group);
    if (it == kinds.end() || it->second != objectKind::group) {
      w.add("subscription {}: group {} does not exist", quote(s.Name), quote(s.Group));
      s.Group.clear();
    }
  }
}

}  // namespace

void finalize(model::Profile& p, warnings& w) {
  // A version of 0 is raised to 1; the lists are made engaged so every pass below can dereference
  // them unchecked.
  if (p.Version == 0) p.Version = 1;
  if (!p.Proxies) p.Proxies.emplace();
  if (!p.Groups) p.Groups.emplace();

  objectKinds kinds;
  assignObjectIds(p, w, kinds);
  checkMembers(p, w, kinds);
  // Must follow checkMembers, since breakCycles treats any member that is not a group id as a
  // proxy.
  breakCycles(p, w);
  clearLostSelections(p);
  const std::unordered_set<std::string> ruleSetIds = assignRuleSetIds(p);
  checkSubscriptions(p, w, kinds);
  finalizeRules(p, w, kinds, ruleSetIds);

  model::Options& o = p.Options;
  // importNative makes the same check before calling here; once it has turned Allow LAN off, this
  // test fails and the warning is not repeated.
  if (o.AllowLAN && (o.InboundUser.empty() || o.InboundPass.empty())) {
    o.AllowLAN = false;
    w.addText(std::string(kAllowLanOff));
  }
}

void breakCycles(model::Profile& p, warnings& w) {
  if (!p.Groups) return;
  std::vector<model::Group>& groups = *p.Groups;
  // The keys are views into the groups' ids; they stay valid because this function never resizes
  // the list or changes an id. If ids repeated, emplace would keep the first index.
  std::unordered_map<std::string_view, size_t> position;
  position.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) position.emplace(groups[i].ID, i);

  enum class mark : uint8_t { notVisited, onPath, done };
  std::vector<mark> state(groups.size(), mark::notVisited);

  // The walk keeps its own stack: a chain of groups may be as long as the list of groups.
  struct visit {
    size_t group;
    size_t next = 0;  // the member to look at next
    std::vector<model::Member> kept{};
  };
  std::vector<visit> stack;
  // Example: A has member B and B has member A. The walk enters A, then B; B's member A is on the
  // path, so it is dropped and warned about. B finishes, then A finishes keeping B.
  for (size_t root = 0; root < groups.size(); ++root) {
    if (state[root] != mark::notVisited) continue;
    state[root] = mark::onPath;
    stack.push_back(visit{root});
    while (!stack.empty()) {
      visit& v = stack.back();
      model::Group& g = groups[v.group];
      const size_t count = g.Members ? g.Members->size() : 0;
      // A finished group gets only the members it kept; a group without members finishes at once
      // with an empty list.
      if (v.next == count) {
        g.Members = std::move(v.kept);
        state[v.group] = mark::done;
        stack.pop_back();
        continue;
      }
      // Members are moved out by index, so the vector's size, and `count`, stay stable; the
      // moved-from slots vanish when `kept` replaces the list.
      model::Member& m = (*g.Members)[v.next++];
      const auto it = position.find(m.Ref);
      if (it == position.end()) {  // a proxy
        v.kept.push_back(std::move(m));
        continue;
      }
      const size_t target = it->second;
      // Only a group on the current path closes a loop; a finished group is kept and not walked
      // again.
      if (state[target] == mark::onPath) {
        w.add("group {}: member {} would make a loop and was removed", quote(g.Name),
              quote(groups[target].Name));
        continue;
      }
      v.kept.push_back(std::move(m));
      if (state[target] == mark::notVisited) {
        state[target] = mark::onPath;
        stack.push_back(visit{target});  // `v` is not used past this point
      }
    }
  }
}

void finalizeRules(model::Profile& p, warnings& w, const objectKinds& kinds,
                   const std::unordered_set<std::string>& ruleSetIds) {
  std::vector<model::Rule> rules;
  std::optional<model::Rule> def;
  if (p.Rules) {
    // One extra slot is reserved for the Default rule appended at the end.
    rules.reserve(p.Rules->size() + 1);
    for (model::Rule& r : *p.Rules) {
      if (!r.Default) {
        rules.push_back(std::move(r));
      } else if (!def) {
        def = std::move(r);
      } else {
        w.add("the profile has more than one Default rule; only the first was kept");
      }
    }
  }
  // When no Default rule came in, a Direct one is made.
  if (!def) {
    def.emplace();
    def->Name = "Default";
    def->Default = true;
    def->Action.Type = "direct";
  }
  // The Default rule loses every condition and stays enabled, so it catches all traffic; this is
  // also why the network and rule-set checks below never fire for it.
  def->Enabled = true;
  def->Apps.clear();
  def->Hosts.clear();
  def->Ports.clear();
  def->Network.clear();
  def->RuleSet.clear();
  def->SSIDs.clear();
  if (def->Name.empty()) def->Name = "Default";
  rules.push_back(std::move(*def));

  idSpace ids;
  for (size_t i = 0; i < rules.size(); ++i) {
    model::Rule& r = rules[i];
    if (!ids.claim(r.ID)) {
      // A refused Default id becomes "r-default" when that is still free; otherwise, like any
      // rule, it gets a fresh "r" id.
      r.ID = r.Default && ids.claim("r-default") ? "r-default" : ids.fresh("r");
    }
    // The number is the 1-based position after reordering: an unnamed third rule becomes "Rule 3".
    // A name of only Unicode spaces counts as empty.
    if (base::trimSpaceUnicode(r.Name).empty()) r.Name = "Rule " + std::to_string(i + 1);

    r.Network = base::toLowerUnicode(r.Network);
    if (!r.Network.empty() && r.Network != "tcp" && r.Network != "udp") {
      w.add("rule {}: network {} is not tcp or udp; the rule was disabled", quote(r.Name),
            quote(r.Network));
      r.Network.clear();
      r.Enabled = false;
    }

    if (!r.RuleSet.empty() && ruleSetIds.count(r.RuleSet) == 0) {
      w.add("rule {} refers to rule set {}, which does not exist", quote(r.Name), quote(r.RuleSet));
      r.RuleSet.clear();
      // A rule left with neither a rule set nor hosts is disabled.
      if (r.Hosts.empty()) r.Enabled = false;
    }

    const std::string& type = r.Action.Type;
    if (type == "block" || type == "direct") {
      r.Action.Ref.clear();
    } else if (type == "proxy") {
      // A proxy action may name a proxy or a group, since both kinds are in `kinds`.
      if (kinds.count(r.Action.Ref) == 0) {
        brokenAction(
            r,
            fmt::format("refers to proxy or chain {}, which does not exist", quote(r.Action.Ref)),
            w);
      }
    } else {
      brokenAction(r, fmt::format("has an unknown action {}", quote(type)), w);
    }
  }
  p.Rules = std::move(rules);
}

void brokenAction(model::Rule& r, std::string_view reason, warnings& w) {
  r.Action.Type = "block";
  r.Action.Ref.clear();
  // The Default rule is never disabled, so the profile keeps a final rule; only the warning asks
  // the user to choose again.
  if (r.Default) {
    w.add("the Default rule {}; it now blocks \u2014 choose its action again", reason);
    return;
  }
  r.Enabled = false;
  std::string note = fmt::format("Imported disabled: the rule {}.", reason);
  // The note is appended to existing notes after a space rather than replacing them.
  r.Notes = r.Notes.empty() ? std::move(note) : r.Notes + " " + note;
  w.add("rule {} {}; the rule was disabled and set to Block", quote(r.Name), reason);
}

}  // namespace orvo::proxy::importer

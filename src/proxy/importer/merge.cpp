/*
 * Checks a whole profile and merges an imported profile into the current one. validate collects
 * proxy and group ids into one table, then checks group members, rule sets, subscriptions, rules,
 * the DNS and excluded-host lists, application lists and the fake ranges in that order, and
 * returns at the first problem. Merge starts from a copy of the current profile and indexes its
 * items by identity key. It adds each imported item whose key is unknown and records in id maps
 * where every imported proxy, group and rule-set id ended up. Those maps then translate the
 * references in members, selections, subscriptions and rule actions. The result is run through
 * validate, and any failure becomes a warning.
 */
#include "proxy/importer/merge.hpp"

#include <unordered_map>
#include <unordered_set>

#include "base/json.hpp"
#include "base/netaddr.hpp"
#include "base/text.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/lists.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {

using base::quote;

namespace {

// Proxy types validate accepts; any other type is reported as unknown.
const std::unordered_set<std::string_view> kProxyTypes = {
    "ssh", "http", "https", "socks4", "socks5", "trojan", "shadowsocks"};
const std::unordered_set<std::string_view> kGroupTypes = {"chain", "select", "urltest", "failover",
                                                          "loadbalance"};

// An absent list reads as empty. The reference points into the optional or at a function-local
// static, so it stays valid as long as the argument does.
template <class T>
const std::vector<T>& listOf(const std::optional<std::vector<T>>& l) {
  static const std::vector<T> none;
  return l ? *l : none;
}

// The first entry of a list field that check refuses, as check's error.
template <class Check>
base::Error firstBad(std::string_view list, Check check) {
  // modelList splits in application mode, so only ";" separates items. When every item passes, the
  // default Error comes back, which callers test as no problem.
  for (const auto& item : modelList(list)) {
    if (auto r = check(item); !r) return r.error();
  }
  return {};
}

base::Error badHosts(std::string_view list) {
  return firstBad(list, [](const std::string& e) { return parseHost(e); });
}

// The prefix must parse, be of the asked family and be no longer than maxBits. A shorter prefix is
// a larger range: 24 bits leaves at least 2^(32-24) = 256 IPv4 addresses, and 112 leaves 2^16 IPv6
// addresses. For example, a /15 passes the IPv4 check and a /25 fails it.
bool fakeRange(std::string_view text, bool v4, int maxBits) {
  auto p = base::parsePrefix(text);
  return p && p->addr().is4() == v4 && p->bits() <= maxBits;
}

}  // namespace

base::Error validate(const model::Profile& p) {
  // Proxies and groups share this table, so a group may not reuse a proxy's id, and a member or an
  // action may name either.
  std::unordered_map<std::string, std::string_view> objects;  // id → "proxy" or "group"
  for (const auto& x : listOf(p.Proxies)) {
    // Built before the checks so the duplicate-id message names something even when the proxy has
    // no label.
    std::string addr = hostPort(x.Host, x.Port);
    if (x.ID.empty() || objects.count(x.ID) != 0) {
      return base::errorf("proxy {}: missing or duplicate id {}", x.Label.empty() ? addr : x.Label,
                          quote(x.ID));
    }
    objects.emplace(x.ID, "proxy");
    if (x.Port < 1 || x.Port > 65535 || x.Host.empty()) {
      return base::errorf("proxy {}: invalid address {}", quote(x.ID), addr);
    }
    if (kProxyTypes.count(x.Type) == 0) {
      return base::errorf("proxy {}: unknown type {}", quote(x.ID), quote(x.Type));
    }
  }
  for (const auto& g : listOf(p.Groups)) {
    if (g.ID.empty() || objects.count(g.ID) != 0) {
      return base::errorf("group {}: missing or duplicate id {}", quote(g.Name), quote(g.ID));
    }
    objects.emplace(g.ID, "group");
    if (kGroupTypes.count(g.Type) == 0) {
      return base::errorf("group {}: unknown type {}", quote(g.ID), quote(g.Type));
    }
  }
  // A second pass, run once every id is known, so a member may name a group listed later. Only a
  // group naming itself is refused; longer loops pass.
  for (const auto& g : listOf(p.Groups)) {
    for (const auto& m : listOf(g.Members)) {
      if (objects.count(m.Ref) == 0 || m.Ref == g.ID) {
        return base::errorf("group {}: bad member {}", quote(g.ID), quote(m.Ref));
      }
    }
  }
  std::unordered_set<std::string> ruleSets;
  for (const auto& rs : listOf(p.RuleSets)) {
    if (rs.ID.empty() || !ruleSets.insert(rs.ID).second) {
      return base::errorf("rule set {}: missing or duplicate id", quote(rs.ID));
    }
    if (auto e = badHosts(rs.Entries)) return base::errorf("rule set {}: {}", quote(rs.ID), e);
  }
  // A subscription without a group is fine. One with a group must name an existing group, not a
  // proxy.
  for (const auto& s : listOf(p.Subscriptions)) {
    if (s.Group.empty()) continue;
    if (auto it = objects.find(s.Group); it == objects.end() || it->second != "group") {
      return base::errorf("subscription {}: group {} does not exist", quote(s.ID), quote(s.Group));
    }
  }
  const auto& rules = listOf(p.Rules);
  if (rules.empty()) return base::Error::New("no rules: the Default rule is missing");
  std::unordered_set<std::string> ruleIDs;
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    // Messages count rules from 1.
    const size_t pos = i + 1;
    if (r.ID.empty() || !ruleIDs.insert(r.ID).second) {
      return base::errorf("rule {}: missing or duplicate id {}", pos, quote(r.ID));
    }
    // The Default flag must equal "is last". With 3 rules, rule 3 must be the Default rule and
    // rules 1 and 2 must not be.
    if (r.Default != (pos == rules.size())) {
      return base::errorf("rule {} ({}): the Default rule must be the last rule, and only the last",
                          pos, quote(r.Name));
    }
    // The Default rule matches everything, so any condition on it, or disabling it, is refused.
    if (r.Default) {
      if (!r.Apps.empty() || !r.Hosts.empty() || !r.Ports.empty() || !r.Network.empty() ||
          !r.RuleSet.empty() || !r.SSIDs.empty() || !r.Enabled) {
        return base::Error::New("the Default rule has conditions or is disabled");
      }
    } else if (base::trimSpaceUnicode(r.Name).empty()) {
      return base::errorf("rule {} has no name", pos);
    }
    const std::string& type = r.Action.Type;
    // Only proxy actions carry a reference, and it may name a proxy or a group. block and direct
    // need none.
    if (type == "proxy") {
      if (objects.count(r.Action.Ref) == 0) {
        return base::errorf("rule {}: action refers to {}, which does not exist", quote(r.Name),
                            quote(r.Action.Ref));
      }
    } else if (type != "block" && type != "direct") {
      return base::errorf("rule {}: unknown action {}", quote(r.Name), quote(type));
    }
    if (!r.RuleSet.empty() && ruleSets.count(r.RuleSet) == 0) {
      return base::errorf("rule {}: rule set {} does not exist", quote(r.Name), quote(r.RuleSet));
    }
    if (auto e = badHosts(r.Hosts)) return base::errorf("rule {} hosts: {}", quote(r.Name), e);
    if (auto e = firstBad(r.Ports, [](const std::string& x) { return normPort(x); })) {
      return base::errorf("rule {} ports: {}", quote(r.Name), e);
    }
    if (!r.Network.empty() && r.Network != "tcp" && r.Network != "udp") {
      return base::errorf("rule {}: bad network {}", quote(r.Name), quote(r.Network));
    }
  }
  if (auto e = badHosts(p.DNS.List)) return base::errorf("DNS list: {}", e);
  if (auto e = badHosts(p.Options.ExcludeHosts)) return base::errorf("excluded hosts: {}", e);
  // Application lists get their own pass after the DNS and excluded-host lists, so errors in those
  // lists are reported first.
  for (const auto& r : rules) {
    if (auto e = firstBad(r.Apps, [](const std::string& x) { return normApp(x); })) {
      return base::errorf("rule {} applications: {}", quote(r.Name), e);
    }
  }
  if (!p.DNS.FakeIPv4.empty() && !fakeRange(p.DNS.FakeIPv4, true, 24)) {
    return base::errorf("fake IPv4 range {}", quote(p.DNS.FakeIPv4));
  }
  if (!p.DNS.FakeIPv6.empty() && !fakeRange(p.DNS.FakeIPv6, false, 112)) {
    return base::errorf("fake IPv6 range {}", quote(p.DNS.FakeIPv6));
  }
  return {};
}

// ---- identity ----

namespace {

template <class T>
std::string compactJSON(const T& v) {
  // Yields an empty string if encoding fails.
  auto text = base::json::encode(v);
  // Records of the model hold texts, numbers and lists only: writing them cannot fail.
  return text ? std::move(*text) : std::string();
}

}  // namespace

// Two proxies that differ only in the cleared fields, or in the letter case of the host, give the
// same key and are treated as one.
std::string proxyKey(const model::Proxy& p) {
  model::Proxy k = p;
  k.ID.clear();
  k.Label.clear();
  k.Notes.clear();
  k.Imported.clear();
  k.Host = base::toLowerUnicode(k.Host);
  return compactJSON(k);
}

// An absent member list is stored as an empty one, so the two compare equal. The name stays part
// of the key.
std::string groupKey(const model::Group& g) {
  model::Group k = g;
  k.ID.clear();
  if (!k.Members) k.Members.emplace();
  return compactJSON(k);
}

// Everything but the id counts, including name, enabled state and notes.
std::string ruleKey(const model::Rule& r) {
  model::Rule k = r;
  k.ID.clear();
  return compactJSON(k);
}

namespace {

// A rule set with a URL is identified by the URL alone. A local one is identified by its name and
// entries, with a NUL byte between them so that name "a" with entries "bc" differs from "ab" with
// "c". The "url " and "local " prefixes keep the two kinds from colliding.
std::string ruleSetKey(const model::RuleSet& rs) {
  if (!rs.URL.empty()) return "url " + rs.URL;
  std::string key = "local " + rs.Name;
  key += '\0';
  key += rs.Entries;
  return key;
}

template <class T>
void append(std::optional<std::vector<T>>& list, T v) {
  if (!list) list.emplace();
  list->push_back(std::move(v));
}

// The merged id of an imported id, or "" when the import's item is gone. An empty id
// names nothing, so it never translates.
std::string translate(const std::unordered_map<std::string, std::string>& ids,
                      const std::string& id) {
  if (id.empty()) return {};
  auto it = ids.find(id);
  return it == ids.end() ? std::string() : it->second;
}

// Keeps the id when the space's claim accepts it; otherwise a fresh id with the prefix.
std::string keepOrFresh(idSpace& space, const std::string& id, const std::string& prefix) {
  return space.claim(id) ? id : space.fresh(prefix);
}

using idMap = std::unordered_map<std::string, std::string>;

// Empty ids are never recorded, which matches translate never looking one up.
void mapID(idMap& m, const std::string& from, const std::string& to) {
  if (!from.empty()) m[from] = to;
}

// Adds each imported item unless an item with its key is indexed (current, or imported
// before): then its id maps to that item's. An added item keeps its id where it is free.
template <class T, class Key>
void addUnlessKnown(const std::vector<T>& in, Key key, idMap& index, idSpace& space,
                    const std::string& prefix, idMap& ids, std::optional<std::vector<T>>& out,
                    int& added, int& matched) {
  for (const T& item : in) {
    std::string k = key(item);
    // A known item is not copied; references to its imported id now lead to the indexed item.
    if (auto it = index.find(k); it != index.end()) {
      mapID(ids, item.ID, it->second);
      ++matched;
      continue;
    }
    T copy = item;
    copy.ID = keepOrFresh(space, item.ID, prefix);
    mapID(ids, item.ID, copy.ID);
    // Indexing the added copy makes a later equal item in the same import match it instead of
    // being added twice.
    index.emplace(std::move(k), copy.ID);
    append(out, std::move(copy));
    ++added;
  }
}

}  // namespace

std::pair<model::Profile, mergeReport> Merge(const model::Profile& current,
                                             const model::Profile& imported, bool takeDefault,
                                             bool importedFirst) {
  // Everything not merged below, such as the name, DNS and options, stays as in the current
  // profile.
  model::Profile out = current;
  mergeReport rep;
  warnings w;
  // Imported proxy and group ids, and rule-set ids, to their ids in the merged profile.
  idMap objects, sets;

  // One id space for proxies and groups, matching validate's shared table.
  idSpace objectIDs;
  for (const auto& p : listOf(current.Proxies)) objectIDs.claim(p.ID);
  for (const auto& g : listOf(current.Groups)) objectIDs.claim(g.ID);

  // Proxies: an equal one is reused, whether current or imported before.
  idMap proxyIndex;
  for (const auto& p : listOf(current.Proxies)) proxyIndex.emplace(proxyKey(p), p.ID);
  addUnlessKnown(listOf(imported.Proxies), proxyKey, proxyIndex, objectIDs, "p", objects,
                 out.Proxies, rep.ProxiesAdded, rep.ProxiesMatched);

  // Groups: ids first, so that members may name groups further down.
  std::vector<model::Group> groups = listOf(imported.Groups);
  for (auto& g : groups) {
    std::string id = keepOrFresh(objectIDs, g.ID, "g");
    mapID(objects, g.ID, id);
    g.ID = std::move(id);
  }
  // Each member is translated. A member that is gone is dropped with a warning; self-references
  // and repeats are dropped silently. For example, members [a, b, a, self], with a and b known,
  // become [a', b'].
  for (auto& g : groups) {
    if (g.Members) {
      std::vector<model::Member> kept;
      std::unordered_set<std::string> seen;
      for (const auto& m : *g.Members) {
        std::string ref = translate(objects, m.Ref);
        if (ref.empty()) {
          w.add("group {}: member {} does not exist and was left out", quote(g.Name), quote(m.Ref));
          continue;
        }
        if (ref == g.ID || !seen.insert(ref).second) continue;
        kept.push_back({ref, m.Enabled});
      }
      g.Members = std::move(kept);
    }
    // A selection whose target is gone becomes empty.
    if (!g.Selected.empty()) g.Selected = translate(objects, g.Selected);
  }
  // Only current groups are indexed, so imported groups never match each other.
  std::unordered_map<std::string, std::string> groupIndex;
  std::unordered_set<std::string> names;
  for (const auto& g : listOf(current.Groups)) {
    groupIndex.emplace(groupKey(g), g.ID);
    names.insert(g.Name);
  }
  // Imported groups equal to a current one, by their merged id; compared with current
  // groups only.
  std::unordered_map<std::string, std::string> matched;
  // Keys are taken after translation, so an imported group matches a current one only when its
  // members resolve to the same merged ids.
  for (const auto& g : groups) {
    if (auto it = groupIndex.find(groupKey(g)); it != groupIndex.end()) {
      matched[g.ID] = it->second;
      ++rep.GroupsMatched;
    }
  }
  auto redirect = [&matched](std::string& id) {
    if (auto it = matched.find(id); it != matched.end()) id = it->second;
  };
  // Every imported id that led to a matched group now leads to the equal current group. Later
  // translations through objects see the redirected id.
  for (auto& [from, to] : objects) redirect(to);
  // Matched groups are not added. The rest have their references redirected and are renamed on a
  // name clash before they are appended.
  for (auto& g : groups) {
    if (matched.count(g.ID) != 0) continue;
    if (g.Members) {
      for (auto& m : *g.Members) redirect(m.Ref);
    }
    redirect(g.Selected);
    if (names.count(g.Name) != 0) {
      std::string renamed = uniqueName(g.Name, names);
      w.add("a group named {} already exists; the imported group was renamed {}", quote(g.Name),
            quote(renamed));
      g.Name = std::move(renamed);
    }
    names.insert(g.Name);
    append(out.Groups, std::move(g));
    ++rep.GroupsAdded;
  }

  // Rule sets.
  idSpace setIDs;
  idMap setIndex;
  for (const auto& rs : listOf(current.RuleSets)) {
    setIDs.claim(rs.ID);
    setIndex.emplace(ruleSetKey(rs), rs.ID);
  }
  // Rule sets use their own id space, separate from proxies and groups.
  addUnlessKnown(listOf(imported.RuleSets), ruleSetKey, setIndex, setIDs, "rs", sets, out.RuleSets,
                 rep.RuleSetsAdded, rep.RuleSetsMatched);

  // Subscriptions, one per address.
  idSpace subIDs;
  std::unordered_set<std::string> urls;
  for (const auto& s : listOf(current.Subscriptions)) {
    subIDs.claim(s.ID);
    if (!s.URL.empty()) urls.insert(s.URL);
  }
  for (const auto& s : listOf(imported.Subscriptions)) {
    if (!s.URL.empty() && urls.count(s.URL) != 0) {
      ++rep.SubscriptionsMatched;
      continue;
    }
    model::Subscription added = s;
    added.ID = keepOrFresh(subIDs, s.ID, "sub");
    // Subscription ids are in neither id map, so their changes are recorded here.
    if (added.ID != s.ID && !s.ID.empty()) rep.IDChanges[s.ID] = added.ID;
    if (!added.Group.empty()) added.Group = translate(objects, added.Group);
    if (!s.URL.empty()) urls.insert(s.URL);
    append(out.Subscriptions, std::move(added));
    ++rep.SubscriptionsAdded;
  }

  // Rules: the current ones without their Default rule, which goes last.
  std::vector<model::Rule> currentRules;
  std::optional<model::Rule> def;
  for (const auto& r : listOf(current.Rules)) {
    if (!r.Default) {
      currentRules.push_back(r);
    } else if (!def) {
      def = r;
    }
  }
  if (!def) {
    model::Rule r;
    r.ID = "r-default";
    r.Name = "Default";
    r.Enabled = true;
    r.Default = true;
    r.Action.Type = "direct";
    def = std::move(r);
    w.add("the profile had no Default rule; one that connects directly was added");
  }
  // All current ids are claimed, including those of dropped extra Default rules, and the Default
  // rule's id is claimed too, which matters when it is the synthesized "r-default".
  idSpace ruleIDs;
  std::unordered_set<std::string> ruleKeys;
  for (const auto& r : listOf(current.Rules)) {
    ruleIDs.claim(r.ID);
    ruleKeys.insert(ruleKey(r));
  }
  ruleIDs.claim(def->ID);

  std::vector<model::Rule> importedRules;
  std::optional<model::Rule> importedDefault;
  // An imported Default rule is never added as a rule; only the first one's action is used, and
  // only when takeDefault is set.
  for (const auto& in : listOf(imported.Rules)) {
    if (in.Default) {
      if (!importedDefault) importedDefault = in;
      continue;
    }
    model::Rule r = in;
    const bool toProxy = r.Action.Type == "proxy";
    if (toProxy) r.Action.Ref = translate(objects, in.Action.Ref);
    if (!r.RuleSet.empty()) {
      r.RuleSet = translate(sets, r.RuleSet);
      // A rule whose rule set is gone is disabled only when it has no hosts; with hosts it still
      // has a condition of its own.
      if (r.RuleSet.empty() && r.Hosts.empty()) {
        r.Enabled = false;
        w.add("rule {}: its rule set does not exist; the rule was disabled", quote(r.Name));
      }
    }
    if (toProxy && r.Action.Ref.empty()) {
      brokenAction(r, fmt::format("refers to {}, which does not exist", quote(in.Action.Ref)), w);
    }
    // The key is taken after translation, so rules are compared in merged ids. Inserting it also
    // catches a repeat within the import.
    std::string key = ruleKey(r);
    if (!ruleKeys.insert(std::move(key)).second) {
      ++rep.RulesMatched;
      continue;
    }
    r.ID = keepOrFresh(ruleIDs, in.ID, "r");
    if (r.ID != in.ID && !in.ID.empty()) rep.IDChanges[in.ID] = r.ID;
    if (base::trimSpaceUnicode(r.Name).empty()) r.Name = "Imported rule";
    importedRules.push_back(std::move(r));
    ++rep.RulesAdded;
  }

  if (takeDefault && importedDefault) {
    std::string type = importedDefault->Action.Type;
    std::string ref = importedDefault->Action.Ref;
    // A proxy action is translated. If the target is gone the current Default stays, and
    // DefaultChanged is set only when type or reference actually differ.
    if (type == "proxy") ref = translate(objects, ref);
    if (type == "proxy" && ref.empty()) {
      w.add(
          "the imported Default rule refers to {}, which does not exist; the Default rule was "
          "not changed",
          quote(importedDefault->Action.Ref));
    } else if (type != def->Action.Type || ref != def->Action.Ref) {
      def->Action.Type = std::move(type);
      def->Action.Ref = std::move(ref);
      rep.DefaultChanged = true;
    }
  }

  std::vector<model::Rule> rules;
  rules.reserve(currentRules.size() + importedRules.size() + 1);
  // importedFirst only swaps the two blocks; the Default rule is appended last either way.
  auto& first = importedFirst ? importedRules : currentRules;
  auto& second = importedFirst ? currentRules : importedRules;
  rules.insert(rules.end(), first.begin(), first.end());
  rules.insert(rules.end(), second.begin(), second.end());
  rules.push_back(std::move(*def));
  out.Rules = std::move(rules);

  // Proxy, group and rule-set ids that changed are added to IDChanges. Matched items map to an
  // existing id, so they appear as well.
  for (const auto* ids : {&objects, &sets}) {
    for (const auto& [from, to] : *ids) {
      if (from != to) rep.IDChanges[from] = to;
    }
  }
  // Merge never fails; a merged profile that does not validate comes back with the reason as a
  // warning.
  if (auto e = validate(out)) w.add("the merged profile needs attention: {}", e);
  rep.Warnings = w.out();
  return {std::move(out), std::move(rep)};
}

}  // namespace orvo::proxy::importer

// The plan of the Proxifier export: which proxies can be written, groups converted to chains
// (on an explicit stack, each once), numeric ids, the exclusions and rules as Proxifier rules.
#include "proxy/importer/ppx_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"

namespace orvo::proxy::importer {
namespace {

// A failure text keeps at most this much of the failure of a member group it wraps.
constexpr size_t kPPXMaxNestedFailure = 1000;

// A list text built item by item as joinList writes it, later repeats of an item left out.
// Items are found again through their place in the text, so a long list costs a few bytes per
// item besides the text itself.
class ppxUniqueJoin {
 public:
  // Room for a list text of about `bytes` bytes.
  void reserve(size_t bytes) {
    text_.reserve(std::min(bytes, kMaxPPXExport + 1));
    items_.reserve(std::min(bytes, kMaxPPXExport) / 16);
  }
  bool add(std::string_view item) {
    if (items_.size() * 2 >= table_.size()) grow();
    const uint32_t hash = ppxHash(item);
    const size_t slot = find(item, hash);
    if (table_[slot] != 0) return false;
    if (!text_.empty()) text_ += "; ";
    const bool quoteIt = item.find_first_of(" \t;") != std::string_view::npos;
    if (quoteIt) text_ += '"';
    items_.push_back(
        ppxSpan{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(item.size()), hash});
    text_ += item;
    if (quoteIt) text_ += '"';
    if (text_.size() > kMaxPPXExport) throw limitError(std::string(kPPXTooLarge));
    table_[slot] = static_cast<uint32_t>(items_.size());
    return true;
  }
  void addAll(const ppxUniqueJoin& o) {
    for (const ppxSpan& s : o.items_) add(std::string_view(o.text_).substr(s.at, s.len));
  }
  bool empty() const { return items_.empty(); }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  struct ppxSpan {
    uint32_t at, len, hash;
  };
  static uint32_t ppxHash(std::string_view x) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(x));
  }
  // The slot that holds x, or the free slot where it goes.
  size_t find(std::string_view x, uint32_t hash) const {
    const size_t mask = table_.size() - 1;
    size_t i = hash & mask;
    for (; table_[i] != 0; i = (i + 1) & mask) {
      const ppxSpan& s = items_[table_[i] - 1];
      if (s.hash == hash && std::string_view(text_).substr(s.at, s.len) == x) break;
    }
    return i;
  }
  void grow() {
    table_.assign(table_.empty() ? 16 : table_.size() * 2, 0);
    const size_t mask = table_.size() - 1;
    for (uint32_t index = 1; index <= items_.size(); ++index) {
      size_t i = items_[index - 1].hash & mask;
      while (table_[i] != 0) i = (i + 1) & mask;
      table_[i] = index;
    }
  }
  std::string text_;
  std::vector<ppxSpan> items_;
  std::vector<uint32_t> table_;  // 0: free, else an index into items_ plus one
};

// A group's chain, or why it has none.
struct ppxRep {
  const ppxOutChain* chain = nullptr;
  std::string failure;
};

class ppxPlanner {
 public:
  // The profile is read in place and never changed; the plan keeps its own lists of the
  // proxies and groups it writes.
  ppxPlanner(const std::string& platform, const model::Profile& p, warnings& w)
      : src_(p), mac_(platform == "MacOSX"), warn_(w) {
    plan_.profile = &p;
    plan_.platform = platform;
    plan_.mac = mac_;
  }

  ppxPlan plan();

 private:
  std::string proxyReason(const model::Proxy& x) const;
  ppxRep rep(const std::string& id);
  std::string primary(const std::string& id, std::string& failure) const;
  std::string label(const std::string& id) const {
    auto it = proxies_.find(id);
    return it == proxies_.end() ? id : ppxProxyName(*it->second);
  }
  std::string groupDisplay(const std::string& id) const {
    auto it = groups_.find(id);
    return it != groups_.end() && !it->second->Name.empty() ? it->second->Name : id;
  }
  void assignIDs();
  void exclusions();
  std::vector<std::string> apps(std::string_view list, std::string_view context);
  template <class F>
  void targets(std::string_view entry, std::string_view context, F&& out);
  std::string cidr(const base::Prefix& network) const;
  bool rule(const model::Rule& r, ppxOutRule& out);
  std::pair<std::string, std::string> action(const std::string& type, const std::string& ref,
                                             std::string_view context);
  const ppxUniqueJoin& ruleSetTargets(const model::RuleSet& rs);
  void charge(const ppxOutRule& r) {
    planned_ += r.apps.size() + r.targets.size() + r.port.size();
    if (planned_ > kMaxPPXExport) throw limitError(std::string(kPPXTooLarge));
  }

  const model::Profile& src_;
  bool mac_;
  warnings& warn_;
  ppxPlan plan_;
  std::vector<const model::Proxy*> proxyList_;  // without repeated ids
  std::vector<const model::Group*> groupList_;  // without repeated ids
  std::unordered_map<std::string, const model::Proxy*> proxies_;
  std::unordered_map<std::string, const model::Group*> groups_;
  std::unordered_map<std::string, const model::RuleSet*> ruleSets_;
  std::unordered_map<std::string, std::string> reasons_;
  std::vector<ppxOutChain*> chains_;  // the groups converted, in the profile's order
  std::unordered_map<std::string, ppxOutChain> chainByGroup_;
  std::unordered_map<std::string, std::string> failures_;
  std::unordered_set<std::string> inProgress_;
  size_t planned_ = 0;
  std::unordered_map<std::string, ppxUniqueJoin> setTargets_;
};

std::string ppxPlanner::proxyReason(const model::Proxy& x) const {
  const std::string& t = x.Type;
  if (t == "http" || t == "https" || t == "socks4" || t == "socks5") {
    if (x.TLS) return "Proxifier cannot connect to a proxy over TLS";
    if (x.Host.empty() || x.Port < 1 || x.Port > 65535) return "invalid address";
    return {};
  }
  if (t == "ssh") return "Proxifier has no SSH tunnels";
  if (t == "trojan") return "Proxifier has no Trojan proxies";
  if (t == "shadowsocks") return "Proxifier has no Shadowsocks proxies";
  return fmt::format("unknown proxy type {}", quoteInput(t));
}

std::string ppxPlanner::primary(const std::string& start, std::string& failure) const {
  std::unordered_set<std::string> visited;
  std::string id = start;
  for (int looked = 1;; ++looked) {
    if (auto p = proxies_.find(id); p != proxies_.end()) {
      if (auto r = reasons_.find(id); r != reasons_.end()) {
        failure = fmt::format("its first member {} cannot be exported ({})",
                              ppxProxyName(*p->second), r->second);
        return {};
      }
      return id;
    }
    auto g = groups_.find(id);
    if (g == groups_.end() || visited.count(id) != 0) {
      failure = "it has no usable member";
      return {};
    }
    if (looked >= 64) {
      failure = "its members are nested too deeply";
      return {};
    }
    visited.insert(id);
    const model::Group& grp = *g->second;
    std::optional<std::string> next;
    if (grp.Type == "select" && !grp.Selected.empty()) {
      next = grp.Selected;
    } else if (grp.Members) {
      for (const model::Member& m : *grp.Members) {
        if (!m.Enabled) continue;
        const bool unusable = proxies_.count(m.Ref) != 0 && reasons_.count(m.Ref) != 0;
        if (grp.Type == "chain" || !unusable) {
          next = m.Ref;
          break;
        }
      }
    }
    if (!next) {
      failure = "it has no enabled member";
      return {};
    }
    id = std::move(*next);
  }
}

// Group conversion. Member groups of chains and select groups are converted first; the walk
// keeps its own stack, so a chain of nested groups may be as long as the list of groups.
ppxRep ppxPlanner::rep(const std::string& rootID) {
  auto quick = [&](const std::string& id) -> std::optional<ppxRep> {
    if (auto c = chainByGroup_.find(id); c != chainByGroup_.end()) return ppxRep{&c->second, ""};
    if (auto f = failures_.find(id); f != failures_.end()) return ppxRep{nullptr, f->second};
    if (groups_.count(id) == 0) return ppxRep{nullptr, "it does not exist"};
    if (inProgress_.count(id) != 0) return ppxRep{nullptr, "it contains itself"};
    return std::nullopt;
  };
  if (auto r = quick(rootID)) return *r;

  struct frame {
    const model::Group* g;
    ppxOutChain chain;
    size_t next = 0;        // the member to look at next
    std::string memberRef{};  // the member whose group is being converted
    bool memberEnabled = true;
    std::string failure{};  // set: the conversion failed
    bool done = false;
  };
  std::vector<frame> stack;
  auto push = [&](const std::string& id) {
    const model::Group* g = groups_.at(id);
    inProgress_.insert(id);
    frame f{g, ppxOutChain{g->ID, g->Name.empty() ? g->ID : g->Name, "simple", {}}};
    stack.push_back(std::move(f));
  };
  // The hops of a member group once its conversion is known (`hops` after its `rep`).
  auto memberHops = [&](frame& f, const std::string& ref, bool enabled, const ppxRep& r) {
    if (!r.chain) {
      f.failure = fmt::format("its member group {} cannot be exported ({})",
                              quoteInput(groupDisplay(ref)), clip(r.failure, kPPXMaxNestedFailure));
      return;
    }
    if (r.chain->typ == "simple") {
      for (const ppxHop& h : r.chain->hops)
        f.chain.hops.push_back(ppxHop{h.ref, enabled && h.enabled});
      return;
    }
    std::string failure;
    const std::string p = primary(ref, failure);
    if (p.empty()) {
      f.failure = std::move(failure);
      return;
    }
    warn_.add(
        "group {}: Proxifier chains cannot contain {} chains, so member group {} was replaced by "
        "its first member, {}",
        quoteInput(f.g->Name), r.chain->typ, quoteInput(groupDisplay(ref)), label(p));
    f.chain.hops.push_back(ppxHop{p, enabled});
  };
  // One member of a chain or select group: a proxy, a group already known, or a group to
  // convert first (returns true when it was pushed).
  auto member = [&](frame& f, const std::string& ref, bool enabled) -> bool {
    if (auto p = proxies_.find(ref); p != proxies_.end()) {
      if (auto rs = reasons_.find(ref); rs != reasons_.end()) {
        f.failure = fmt::format("its member {} cannot be exported ({})", ppxProxyName(*p->second),
                                rs->second);
      } else {
        f.chain.hops.push_back(ppxHop{ref, enabled});
      }
      return false;
    }
    if (auto r = quick(ref)) {
      memberHops(f, ref, enabled, *r);
      return false;
    }
    f.memberRef = ref;
    f.memberEnabled = enabled;
    push(ref);
    return true;
  };

  push(rootID);
  std::optional<ppxRep> child;
  for (;;) {
    frame& f = stack.back();
    const model::Group& g = *f.g;
    if (child) {
      memberHops(f, f.memberRef, f.memberEnabled, *child);
      child.reset();
      if (g.Type == "select" && f.failure.empty()) {
        warn_.add("select group {} was exported as a simple chain through its selected member",
                  quoteInput(g.Name));
      }
      if (g.Type == "select") f.done = true;
    }
    bool pushed = false;
    if (!f.done && f.failure.empty()) {
      if (g.Type == "chain") {
        const size_t count = g.Members ? g.Members->size() : 0;
        // `f` is not used once a member group was pushed.
        while (!pushed && f.next < count && f.failure.empty()) {
          const model::Member& m = (*g.Members)[f.next++];
          pushed = member(f, m.Ref, m.Enabled);
        }
        if (!pushed && f.failure.empty() && f.chain.hops.empty()) {
          f.failure = "it has no members (Proxifier would connect directly)";
        }
      } else if (g.Type == "select") {
        std::string chosen = g.Selected;
        if (chosen.empty() && g.Members) {
          for (const model::Member& m : *g.Members) {
            if (m.Enabled) {
              chosen = m.Ref;
              break;
            }
          }
        }
        if (chosen.empty()) {
          f.failure = "it has no enabled member";
        } else {
          pushed = member(f, chosen, true);
          if (!pushed && f.failure.empty()) {
            warn_.add("select group {} was exported as a simple chain through its selected member",
                      quoteInput(g.Name));
          }
        }
      } else if (g.Type == "urltest" || g.Type == "failover" || g.Type == "loadbalance") {
        if (mac_) {
          std::string failure;
          const std::string p = primary(g.ID, failure);
          if (p.empty()) {
            f.failure = std::move(failure);
          } else {
            f.chain.hops.push_back(ppxHop{p, true});
            warn_.add(
                "group {}: Proxifier for Mac has simple chains only, so it was exported as a "
                "chain through its first member, {}",
                quoteInput(g.Name), label(p));
          }
        } else {
          f.chain.typ = g.Type == "loadbalance" ? "load-balancing" : "redundancy";
          if (g.Members) {
            for (const model::Member& m : *g.Members) {
              if (auto p = proxies_.find(m.Ref); p != proxies_.end()) {
                if (auto rs = reasons_.find(m.Ref); rs != reasons_.end()) {
                  warn_.add("group {}: member {} was left out ({})", quoteInput(g.Name),
                            ppxProxyName(*p->second), rs->second);
                } else {
                  f.chain.hops.push_back(ppxHop{m.Ref, m.Enabled});
                }
                continue;
              }
              std::string failure;
              const std::string p = primary(m.Ref, failure);
              if (p.empty()) {
                warn_.add("group {}: member group {} was left out ({})", quoteInput(g.Name),
                          quoteInput(groupDisplay(m.Ref)), failure);
                continue;
              }
              warn_.add(
                  "group {}: Proxifier chains cannot contain chains, so member group {} was "
                  "replaced by its first member, {}",
                  quoteInput(g.Name), quoteInput(groupDisplay(m.Ref)), label(p));
              f.chain.hops.push_back(ppxHop{p, m.Enabled});
            }
          }
          if (f.chain.hops.empty()) {
            f.failure = "none of its members can be exported";
          } else {
            if (g.Type == "urltest") {
              warn_.add(
                  "url-test group {} was exported as a redundancy chain: Proxifier uses the "
                  "first working proxy, not the fastest",
                  quoteInput(g.Name));
            }
            if (g.Interval != 0 || g.Timeout != 0 || g.DirectIfAllFail ||
                (!g.Strategy.empty() && g.Strategy != "random") || !g.TestURL.empty()) {
              warn_.add(
                  "group {}: its health-check, timeout and strategy settings were not exported "
                  "(set them in Proxifier)",
                  quoteInput(g.Name));
            }
          }
        }
      } else {
        f.failure = fmt::format("unknown group type {}", quoteInput(g.Type));
      }
    }
    if (pushed) continue;
    // This group is finished: record it and hand the result to the group that waits for it.
    const std::string id = g.ID;
    inProgress_.erase(id);
    ppxRep res;
    if (!f.failure.empty()) {
      res.failure = f.failure;
      failures_[id] = std::move(f.failure);
    } else {
      res.chain = &chainByGroup_.insert_or_assign(id, std::move(f.chain)).first->second;
    }
    stack.pop_back();
    if (stack.empty()) return res;
    child = std::move(res);
  }
}

void ppxPlanner::assignIDs() {
  std::vector<std::string> candidates;
  for (const model::Proxy* p : proxyList_) {
    if (reasons_.count(p->ID) == 0) candidates.push_back(p->ID);
  }
  for (const ppxOutChain* c : chains_) candidates.push_back(c->id);
  std::unordered_set<int64_t> taken;
  int64_t next = 100;
  constexpr int64_t kMaxKept = int64_t{1} << 30;
  for (const std::string& id : candidates) {
    if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos ||
        (id.size() > 1 && id[0] == '0') || plan_.ids.count(id) != 0) {
      continue;
    }
    const int64_t n = std::stoll(id);
    if (n > kMaxKept || taken.count(n) != 0) continue;
    taken.insert(n);
    plan_.ids.emplace(id, n);
    next = std::max(next, n + 1);
  }
  for (const std::string& id : candidates) {
    if (plan_.ids.count(id) != 0) continue;
    while (taken.count(next) != 0) ++next;
    taken.insert(next);
    plan_.ids.emplace(id, next++);
  }
}

std::vector<std::string> ppxPlanner::apps(std::string_view list, std::string_view context) {
  std::vector<std::string> out;
  ppxEachItem(list, [&](std::string item) {
    const std::string l = base::toLowerUnicode(item);
    if (l.starts_with("user=")) {
      warn_.add("{}: {} was left out (Proxifier cannot match by user)", context, quoteInput(item));
    } else if (mac_ && l.starts_with("pid=")) {
      warn_.add("{}: {} was left out (Proxifier for Mac cannot match by process id)", context,
                quoteInput(item));
    } else if (auto n = normApp(item)) {
      out.push_back(std::move(*n));
    }
  });
  return out;
}

std::string ppxPlanner::cidr(const base::Prefix& network) const {
  if (!mac_ && network.addr().is4()) return network.toString();
  const auto [first, last] = prefixBounds(network);
  if (first == last) return first.toString();
  return first.toString() + "-" + last.toString();
}

template <class F>
void ppxPlanner::targets(std::string_view entry, std::string_view context, F&& out) {
  auto h = parseHost(entry);
  if (!h) {
    warn_.add("{}: {}; the entry was left out", context, h.error().message());
    return;
  }
  switch (h->kind) {
    case hostKind::exactName:
    case hostKind::wildcard:
    case hostKind::singleAddr:
    case hostKind::addrRange:
    case hostKind::computerName:
      out(h->text);
      break;
    case hostKind::suffix:
      out(h->value);
      out("*." + h->value);
      break;
    case hostKind::keyword:
      out("*" + h->value + "*");
      break;
    case hostKind::regex:
      warn_.add("{}: the regular expression {} was left out (Proxifier has wildcards only)",
                context, h->text);
      break;
    case hostKind::network:
      out(cidr(h->network));
      break;
    case hostKind::simpleHostnames:
      warn_.add(
          "{}: %SimpleHostnames% was left out (Proxifier supports it only in the name resolution "
          "list)",
          context);
      break;
    case hostKind::lan:
      for (const base::Prefix& n : lanNetworks()) out(cidr(n));
      break;
  }
}

void ppxPlanner::exclusions() {
  const std::vector<std::string> a = apps(src_.Options.ExcludeApps, "the excluded applications");
  if (!a.empty()) {
    ppxOutRule r;
    r.name = "Excluded applications";
    r.apps = joinList(a);
    r.action = "Direct";
    charge(r);
    plan_.rules.push_back(std::move(r));
    warn_.add("the excluded applications were exported as a Direct rule at the top");
  }
  ppxUniqueJoin hosts;
  ppxEachItem(src_.Options.ExcludeHosts, [&](const std::string& item) {
    targets(item, "the excluded hosts", [&](std::string_view t) { hosts.add(t); });
  });
  if (!hosts.empty()) {
    ppxOutRule r;
    r.name = "Excluded hosts";
    r.targets = hosts.take();
    r.action = "Direct";
    charge(r);
    plan_.rules.push_back(std::move(r));
    warn_.add("the excluded hosts were exported as a Direct rule at the top");
  }
}

const ppxUniqueJoin& ppxPlanner::ruleSetTargets(const model::RuleSet& rs) {
  if (auto it = setTargets_.find(rs.ID); it != setTargets_.end()) return it->second;
  ppxUniqueJoin got;
  // One item a line, and the two forms of a "+." entry: the text is about as long as the set.
  got.reserve(rs.Entries.size() + rs.Entries.size() / 8);
  const std::string context = "rule set " + quoteInput(rs.Name);
  ppxEachItem(rs.Entries, [&](const std::string& item) {
    targets(item, context, [&](std::string_view t) { got.add(t); });
  });
  return setTargets_.emplace(rs.ID, std::move(got)).first->second;
}

bool ppxPlanner::rule(const model::Rule& r, ppxOutRule& out) {
  std::string name(trim(r.Name));
  if (name.empty()) name = "Rule";
  const std::string context = "rule " + quoteInput(name);
  out.enabled = r.Enabled;
  out.name = name;
  if (!trim(r.SSIDs).empty()) {
    warn_.add("{} was not exported: Proxifier cannot limit a rule to Wi-Fi networks", context);
    return false;
  }
  if (r.Network == "tcp") {
    warn_.add("{}: the TCP-only condition was dropped (Proxifier proxies TCP only anyway)",
              context);
  } else if (r.Network == "udp") {
    warn_.add("{} was not exported: it matches UDP only, and Proxifier proxies TCP only", context);
    return false;
  }
  const std::vector<std::string> a = apps(r.Apps, context);
  if (!r.Apps.empty() && a.empty()) {
    warn_.add("{} was not exported: none of its applications can be expressed", context);
    return false;
  }
  ppxUniqueJoin collected;
  std::string copied;  // the targets when they are a rule set's alone
  ppxEachItem(r.Hosts, [&](const std::string& item) {
    targets(item, context, [&](std::string_view t) { collected.add(t); });
  });
  if (!r.RuleSet.empty()) {
    if (auto it = ruleSets_.find(r.RuleSet); it != ruleSets_.end()) {
      const model::RuleSet& rs = *it->second;
      if (!trim(rs.Entries).empty()) {
        const ppxUniqueJoin& set = ruleSetTargets(rs);
        // The rule's targets hold at least the set's: a copy that cannot fit is never made.
        if (planned_ + set.text().size() > kMaxPPXExport) throw limitError(std::string(kPPXTooLarge));
        if (collected.empty()) {
          copied = set.text();
        } else {
          collected.addAll(set);
        }
        warn_.add(
            "{}: the entries of rule set {} were copied into the rule (Proxifier has no "
            "rule sets)",
            context, quoteInput(rs.Name));
      } else {
        warn_.add(
            "{}: rule set {} has not been downloaded, so its hosts could not be copied into the "
            "rule",
            context, quoteInput(rs.Name));
      }
    }
  }
  if ((!r.Hosts.empty() || !r.RuleSet.empty()) && collected.empty() && copied.empty()) {
    warn_.add("{} was not exported: none of its target hosts can be expressed", context);
    return false;
  }
  std::vector<std::string> ports;
  ppxEachItem(r.Ports, [&](const std::string& item) {
    if (auto p = normPort(item)) ports.push_back(std::move(*p));
  });
  if (!r.Interface.empty() || !r.DNS.empty() || !r.QUIC.empty()) {
    warn_.add("{}: its interface, name resolution and QUIC settings were not exported", context);
  }
  out.apps = joinList(a);
  out.targets = collected.empty() ? std::move(copied) : collected.take();
  out.port = joinList(ports);
  std::tie(out.action, out.ref) = action(r.Action.Type, r.Action.Ref, context);
  charge(out);
  return true;
}

std::pair<std::string, std::string> ppxPlanner::action(const std::string& type,
                                                        const std::string& ref,
                                                        std::string_view context) {
  if (type == "direct") return {"Direct", ""};
  if (type == "block") return {"Block", ""};
  if (type != "proxy") {
    warn_.add("{} has an unknown action {}; it blocks instead", context, quoteInput(type));
    return {"Block", ""};
  }
  if (auto p = proxies_.find(ref); p != proxies_.end()) {
    if (auto rs = reasons_.find(ref); rs != reasons_.end()) {
      warn_.add("{} uses proxy {}, which cannot be exported ({}); it blocks instead", context,
                ppxProxyName(*p->second), rs->second);
      return {"Block", ""};
    }
    return {"Proxy", ref};
  }
  if (auto g = groups_.find(ref); g != groups_.end()) {
    if (chainByGroup_.count(ref) != 0) return {"Chain", ref};
    warn_.add("{} uses group {}, which cannot be exported; it blocks instead", context,
              quoteInput(g->second->Name));
    return {"Block", ""};
  }
  warn_.add("{} uses {}, which does not exist; it blocks instead", context, quoteInput(ref));
  return {"Block", ""};
}

ppxPlan ppxPlanner::plan() {
  static const std::vector<model::Proxy> kNoProxies;
  static const std::vector<model::Group> kNoGroups;
  for (const model::Proxy& p : src_.Proxies ? *src_.Proxies : kNoProxies) {
    if (!proxies_.emplace(p.ID, &p).second) {
      warn_.add("proxy {} was not exported: its id {} is used twice", ppxProxyName(p),
                quoteInput(p.ID));
      continue;
    }
    proxyList_.push_back(&p);
  }
  for (const model::Proxy* p : proxyList_) {
    std::string reason = proxyReason(*p);
    if (reason.empty()) continue;
    warn_.add("proxy {} was not exported: {}", ppxProxyName(*p), reason);
    reasons_.emplace(p->ID, std::move(reason));
  }

  for (const model::Group& g : src_.Groups ? *src_.Groups : kNoGroups) {
    if (proxies_.count(g.ID) != 0 || !groups_.emplace(g.ID, &g).second) {
      warn_.add("group {} was not exported: its id {} is used twice", quoteInput(g.Name),
                quoteInput(g.ID));
      continue;
    }
    groupList_.push_back(&g);
  }

  if (src_.RuleSets) {
    for (const model::RuleSet& rs : *src_.RuleSets) ruleSets_[rs.ID] = &rs;
  }

  for (const model::Group* g : groupList_) {
    const ppxRep r = rep(g->ID);
    if (!r.chain) warn_.add("group {} was not exported: {}", quoteInput(g->Name), r.failure);
  }
  for (const model::Group* g : groupList_) {
    if (auto c = chainByGroup_.find(g->ID); c != chainByGroup_.end()) chains_.push_back(&c->second);
  }
  assignIDs();
  exclusions();

  model::Action def{"direct", ""};
  static const std::vector<model::Rule> kNoRules;
  for (const model::Rule& r : src_.Rules ? *src_.Rules : kNoRules) {
    if (r.Default) {
      def = r.Action;
      continue;
    }
    ppxOutRule out;
    if (rule(r, out)) plan_.rules.push_back(std::move(out));
  }
  ppxOutRule last;
  last.enabled = true;
  last.name = "Default";
  std::tie(last.action, last.ref) = action(def.Type, def.Ref, "the Default rule");
  plan_.rules.push_back(std::move(last));

  for (const model::Proxy* p : proxyList_) {
    if (reasons_.count(p->ID) == 0) plan_.proxies.push_back(p);
  }
  for (ppxOutChain* c : chains_) plan_.chains.push_back(std::move(*c));
  return std::move(plan_);
}

}  // namespace

std::string ppxProxyName(const model::Proxy& x) {
  return x.Label.empty() ? hostPort(x.Host, x.Port) : x.Label;
}

ppxPlan planPPX(const std::string& platform, const model::Profile& profile, warnings& w) {
  ppxPlanner planner(platform, profile, w);
  return planner.plan();
}

}  // namespace orvo::proxy::importer

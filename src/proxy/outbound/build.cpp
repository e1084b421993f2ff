/*
 * Checks a profile's proxies and groups and builds from it the Set of dialers the engine connects
 * through. validate works in stages. It checks each proxy record and the uniqueness of every id,
 * then each group. Only when those pass does it look for cycles among groups and then at hop order
 * inside chains, using chainInfo::ends to find the proxies a node begins or ends with. Set::Build
 * runs validation again, copies the records, and instantiates every id over the direct forwarder.
 * Dialers are cached by id and forwarder, and all instances of a group share one groupState for
 * its selected member.
 */
#include "proxy/outbound/build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/url.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/httpconnect.hpp"
#include "proxy/outbound/httpforward.hpp"
#include "proxy/outbound/proxy.hpp"
#include "proxy/outbound/shadowsocks.hpp"
#include "proxy/outbound/socks.hpp"
#include "proxy/outbound/target.hpp"
#include "proxy/outbound/trojan.hpp"

namespace orvo::proxy::outbound {

// ---- fixed tables ----

namespace {

// Matches are exact and case-sensitive; among is a plain linear search.
constexpr std::array<std::string_view, 5> kGroupTypes = {"chain", "failover", "loadbalance",
                                                         "select", "urltest"};
// The empty string is listed, so an unset strategy passes. Callers lowercase first, and both the
// hyphenated and the joined spellings are accepted.
constexpr std::array<std::string_view, 8> kStrategies = {
    "", "random", "round-robin", "roundrobin", "consistent-hash", "consistenthash",
    "sticky-process", "sticky"};
constexpr std::array<std::string_view, 7> kProxyKinds = {"socks4", "socks5",  "https", "http",
                                                         "shadowsocks", "trojan", "ssh"};

// The order here is the order SSCiphers lists the names in error messages.
constexpr std::array<ssCipher, 3> kCiphers = {{
    {"aes-128-gcm", 16, ssCipher::AEAD::AESGCM},
    {"aes-256-gcm", 32, ssCipher::AEAD::AESGCM},
    {"chacha20-ietf-poly1305", 32, ssCipher::AEAD::ChaCha20Poly1305},
}};
// Applied to the trimmed, lowercased name before the table lookup, so " AEAD_AES_128_GCM" finds
// "aes-128-gcm". No canonical name is itself an alias, so at most one rewrite applies.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCipherAliases = {{
    {"aead_aes_128_gcm", "aes-128-gcm"},
    {"aead_aes_256_gcm", "aes-256-gcm"},
    {"aead_chacha20_poly1305", "chacha20-ietf-poly1305"},
    {"chacha20-poly1305", "chacha20-ietf-poly1305"},
}};

template <size_t N>
bool among(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

}  // namespace

bool isGroupType(std::string_view type) { return among(kGroupTypes, type); }
bool isStrategy(std::string_view lowered) { return among(kStrategies, lowered); }
bool isProxyKind(std::string_view type) { return among(kProxyKinds, type); }

// Built once from kCiphers on the first call, keeping the table's order.
const std::vector<std::string>& SSCiphers() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> v;
    for (const auto& c : kCiphers) v.emplace_back(c.name);
    return v;
  }();
  return kNames;
}

const ssCipher* lookupSSCipher(std::string_view name) {
  // For example, " AES-256-GCM " becomes "aes-256-gcm" and matches the second entry.
  std::string n = base::toLowerUnicode(base::trimSpaceUnicode(name));
  for (const auto& [alias, canonical] : kCipherAliases) {
    if (n == alias) n = std::string(canonical);
  }
  for (const auto& c : kCiphers) {
    if (c.name == n) return &c;
  }
  // Both validateProxy and newProxy treat nullptr as an unknown cipher.
  return nullptr;
}

// A group with an empty name is shown by its id.
std::string groupName(const model::Group& g) { return g.Name.empty() ? g.ID : g.Name; }

const std::vector<model::Member>& membersOf(const model::Group& g) {
  // A static empty list lets a group with absent members read as having none, and the returned
  // reference stays valid.
  static const std::vector<model::Member> kNone;
  return g.Members ? *g.Members : kNone;
}

// ---- validation ----

std::vector<std::string> validateProxy(const model::Proxy& p, std::optional<sshMethods>* ssh) {
  // An unknown type returns only this one error and skips every other check.
  if (!isProxyKind(p.Type)) {
    return {fmt::format(
        "unknown type {} (use socks4, socks5, https, http, shadowsocks, trojan or ssh)",
        base::quote(p.Type))};
  }
  std::vector<std::string> errs;
  const std::string& t = p.Type;
  // Emptiness is tested after trimming, but the space check looks at the raw address for spaces
  // and tabs only.
  if (base::trimSpaceUnicode(p.Host).empty()) {
    errs.emplace_back("the proxy server address is empty");
  } else if (p.Host.find_first_of(" \t") != std::string::npos) {
    errs.emplace_back("Proxy server address cannot contain a space.");
  }
  if (p.Port < 1 || p.Port > 65535) errs.emplace_back("Invalid Port number.");
  if (p.TLS && !p.TLS->Fingerprint.empty()) {
    // The fingerprint is parsed only when one is set; the parser's own message becomes the error.
    if (auto pin = parseFingerprint(p.TLS->Fingerprint); !pin) errs.push_back(pin.error().message());
  }
  if (t == "ssh") {
    if (p.Username.empty()) errs.emplace_back("SSH needs a user name");
    // The SSH auth methods are worked out here, and on success they are handed back through ssh,
    // which may be null when the caller does not want them.
    auto methods = sshAuthMethods(p.SSHKey, p.Password);
    if (methods) {
      if (ssh) *ssh = std::move(*methods);
    } else {
      errs.push_back(methods.error().message());
    }
    if (auto pin = normalizeSSHPin(p.SSHHostKey); !pin) errs.push_back(pin.error().message());
  }
  if (t == "http" || t == "https") {
    // Auth is compared case-insensitively. Empty, basic and ntlm are accepted, and NTLM is allowed
    // only for https with a user name.
    bool ntlm = base::equalFoldUnicode(p.Auth, "ntlm");
    if (t == "http" && ntlm) {
      errs.emplace_back("NTLM authentication is only supported for HTTPS (CONNECT) proxies");
    }
    if (ntlm && p.Username.empty()) errs.emplace_back("NTLM authentication needs a user name");
    if (!p.Auth.empty() && !ntlm && !base::equalFoldUnicode(p.Auth, "basic")) {
      errs.push_back(
          fmt::format("unknown authentication {} (use basic or ntlm)", base::quote(p.Auth)));
    }
  }
  // SOCKS4 sends the user id ended by a NUL byte, so an embedded NUL would cut it short.
  if (t == "socks4" && p.UserID.find('\0') != std::string::npos) {
    errs.emplace_back("the SOCKS4 user id cannot contain a NUL character");
  }
  // SOCKS5 username/password authentication carries each length in one byte, hence the 255-byte
  // limit.
  if (t == "socks5" && (p.Username.size() > 255 || p.Password.size() > 255)) {
    errs.emplace_back("SOCKS5 user names and passwords are limited to 255 bytes");
  }
  if (t == "trojan" && p.Password.empty()) errs.emplace_back("Trojan needs a password");
  if (t == "shadowsocks") {
    if (!lookupSSCipher(p.Cipher)) {
      std::string names;
      // The supported names are joined with ", " for the message.
      for (const auto& n : SSCiphers()) names += (names.empty() ? "" : ", ") + n;
      errs.push_back(fmt::format("unknown Shadowsocks cipher {} (supported: {})",
                                 base::quote(p.Cipher), names));
    }
    if (p.Password.empty()) errs.emplace_back("Shadowsocks needs a password");
  }
  // Every problem found is returned; an empty list means the proxy is valid.
  return errs;
}

std::vector<std::string> validateGroup(const std::unordered_set<std::string>& ids,
                                       const model::Group& g) {
  if (!isGroupType(g.Type)) {
    return {fmt::format("unknown type {} (use chain, failover, loadbalance, select or urltest)",
                        base::quote(g.Type))};
  }
  std::vector<std::string> errs;
  // Disabled members are checked too. A ref must name a proxy or group whose id was accepted:
  // non-empty and first of its kind.
  for (const auto& m : membersOf(g)) {
    if (!ids.contains(m.Ref)) errs.push_back(fmt::format("member {} does not exist", base::quote(m.Ref)));
  }
  if (g.Interval < 0 || g.Timeout < 0 || g.Tolerance < 0) {
    errs.emplace_back("interval, timeout and tolerance cannot be negative");
  }
  // The strategy is lowercased before lookup, so "Round-Robin" passes and an empty one is
  // accepted.
  if (g.Type == "loadbalance" && !isStrategy(base::toLowerUnicode(g.Strategy))) {
    errs.push_back(fmt::format(
        "unknown load-balancing strategy {} (use random, round-robin, consistent-hash or "
        "sticky-process)",
        base::quote(g.Strategy)));
  }
  if (!g.TestURL.empty()) {
    auto u = base::parseUrl(g.TestURL);
    // The URL must parse, with scheme http or https and a non-empty host.
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
      errs.push_back(
          fmt::format("the test URL {} must be an http:// or https:// URL", base::quote(g.TestURL)));
    }
  }
  return errs;
}

// Returns the first cycle found as the ids along it, with the repeated group at both ends. For
// example, A with member B and B with member A give A, B, A. An empty result means there is no
// cycle.
std::vector<std::string> findCycle(
    const std::vector<model::Group>& groups,
    const std::unordered_map<std::string, const model::Group*>& byID) {
  // Depth first, on a stack of our own (groups nest as deep as a profile says), each group
  // entered once. The ids are the groups' own, which outlive the walk.
  enum class mark { onPath, done };
  // The keys view the groups' own id strings, so no copies are made.
  std::unordered_map<std::string_view, mark> marks;
  marks.reserve(byID.size());
  struct frame {
    const model::Group* group;
    size_t next = 0;  // the member to look at next
  };
  std::vector<frame> path;
  for (const auto& root : groups) {
    auto stored = byID.find(root.ID);
    // Skips roots whose id was rejected, such as a later duplicate whose id maps to another
    // record, and roots already walked from an earlier root.
    if (stored == byID.end() || stored->second != &root || marks.contains(root.ID)) continue;
    marks.emplace(root.ID, mark::onPath);
    path.push_back({&root});
    while (!path.empty()) {
      frame& top = path.back();
      const auto& members = membersOf(*top.group);
      if (top.next == members.size()) {
        marks[top.group->ID] = mark::done;
        path.pop_back();
        continue;
      }
      const std::string& ref = members[top.next++].Ref;
      auto it = byID.find(ref);
      // Refs to proxies are not in byID and end the path. Members are followed whether they are
      // enabled or not.
      if (it == byID.end()) continue;
      auto seen = marks.find(ref);
      if (seen == marks.end()) {
        marks.emplace(it->second->ID, mark::onPath);
        // push_back may reallocate path, which makes top dangling; the loop takes path.back()
        // afresh on each turn.
        path.push_back({it->second});  // top is not used past this point
      } else if (seen->second == mark::onPath) {
        auto from = std::find_if(path.begin(), path.end(),
                                 [&](const frame& f) { return f.group->ID == ref; });
        std::vector<std::string> cycle;
        for (; from != path.end(); ++from) cycle.push_back(from->group->ID);
        cycle.push_back(ref);
        return cycle;
      }
    }
  }
  return {};
}

// Returns the proxies a node can begin with (first) or end with (otherwise), using a separate memo
// for each direction. For example, a chain of enabled proxies X then Y has ends {X} when first and
// {Y} when not.
std::vector<const model::Proxy*> chainInfo::ends(const std::string& id, bool first) const {
  // Each node's ends are worked out once and kept (groups that share members are met again
  // on every path through them), bottom up on a stack of our own. A group is entered (kept,
  // not done) when its members are put on the stack and done once they are; a member entered
  // but not done lies on a cycle, which validation reports first: it reaches no proxy.
  auto& memo = first ? firstEnds_ : lastEnds_;
  if (memo.empty()) memo.reserve(proxies.size() + groups.size());
  std::vector<std::string_view> stack{id};
  while (!stack.empty()) {
    const std::string_view node = stack.back();
    auto known = memo.find(node);
    // A node already finished needs no more work.
    if (known != memo.end() && known->second.done) {
      stack.pop_back();
      continue;
    }
    if (known == memo.end()) {
      if (auto p = proxies.find(std::string(node)); p != proxies.end()) {
        // A proxy's only end is itself, and it is done at once.
        memo.emplace(p->first, nodeEnds{true, {p->second}});
        stack.pop_back();
        continue;
      }
      auto g = groups.find(std::string(node));
      if (g == groups.end()) {
        stack.pop_back();  // nothing by that id: no ends, nothing kept
        continue;
      }
      // The group's first visit. Its enabled members not yet in the memo are stacked above it, so
      // they finish before the group is met again. A member in the memo but not done lies on a
      // cycle and is not stacked.
      memo.emplace(g->first, nodeEnds{});
      for (const auto& m : membersOf(*g->second)) {
        if (m.Enabled && !memo.contains(m.Ref)) stack.push_back(m.Ref);
      }
      continue;  // back here once the members are done
    }
    // The group's second visit: its members are done, or they lie on a cycle and endsOf skips
    // them.
    const model::Group& g = *groups.at(std::string(node));
    const auto& members = membersOf(g);
    auto endsOf = [&](const model::Member& m) -> const std::vector<const model::Proxy*>* {
      if (!m.Enabled) return nullptr;
      auto e = memo.find(m.Ref);
      return e == memo.end() || !e->second.done ? nullptr : &e->second.proxies;
    };
    std::vector<const model::Proxy*> out;
    // A member reaching no proxy, such as a disabled one or an empty nested chain, is passed over.
    // For example, in a chain of an empty chain, then P, then Q, the first end is {P} and the last
    // end is {Q}.
    if (g.Type == "chain") {
      // The first hop that reaches a proxy (the last one, for the chain's last end).
      auto pick = [&](const model::Member& m) {
        const auto* e = endsOf(m);
        if (e && !e->empty()) out = *e;
        return !out.empty();
      };
      if (first) {
        (void)std::find_if(members.begin(), members.end(), pick);
      } else {
        (void)std::find_if(members.rbegin(), members.rend(), pick);
      }
    } else {
      // Any member of a policy group may be the one chosen; a proxy reached through several
      // members counts once.
      std::unordered_set<const model::Proxy*> seen;
      // The result is the union of the members' ends in member order, with duplicates dropped.
      for (const auto& m : members) {
        const auto* e = endsOf(m);
        if (!e) continue;
        for (const model::Proxy* p : *e) {
          if (seen.insert(p).second) out.push_back(p);
        }
      }
    }
    known->second = nodeEnds{true, std::move(out)};  // no node was added since the find
    stack.pop_back();
  }
  auto found = memo.find(id);
  // Returns a copy. An id that names nothing gives an empty list.
  return found == memo.end() ? std::vector<const model::Proxy*>{} : found->second.proxies;
}

// Hops are the enabled members that reach a proxy. For each adjacent pair, a possible last proxy
// of the earlier hop that is HTTP is an error, and so is a SOCKS4 one whose next hop may begin at
// a proxy with an IPv6 literal host.
std::vector<std::string> chainInfo::check(const model::Group& chain) const {
  std::string name = groupName(chain);
  std::vector<std::string> hops;
  for (const auto& m : membersOf(chain)) {
    if (m.Enabled && !ends(m.Ref, true).empty()) hops.push_back(m.Ref);
  }
  std::vector<std::string> errs;
  // Written as i + 1 < size so an empty hop list does not wrap around.
  for (size_t i = 0; i + 1 < hops.size(); ++i) {
    for (const model::Proxy* p : ends(hops[i], false)) {
      if (p->Type == "http") {
        errs.push_back(fmt::format(
            "chain {}: HTTP proxy server must be the last one in the chain. ({} is followed by "
            "another hop)",
            base::quote(name), ProxyName(*p)));
      } else if (p->Type == "socks4") {
        for (const model::Proxy* q : ends(hops[i + 1], true)) {
          if (!isIPv6Literal(q->Host)) continue;
          errs.push_back(fmt::format(
              "chain {}: SOCKS4 doesn't support IPv6 addresses. ({} cannot connect to {})",
              base::quote(name), ProxyName(*p), ProxyName(*q)));
        }
      }
    }
  }
  return errs;
}

profileCheck validate(const model::Profile& prof) {
  static const std::vector<model::Proxy> kNoProxies;
  static const std::vector<model::Group> kNoGroups;
  // Absent lists are treated as empty.
  const auto& proxies = prof.Proxies ? *prof.Proxies : kNoProxies;
  const auto& groups = prof.Groups ? *prof.Groups : kNoGroups;

  profileCheck out;
  std::unordered_set<std::string> ids;
  ids.reserve(proxies.size() + groups.size());
  chainInfo info;
  info.proxies.reserve(proxies.size());
  info.groups.reserve(groups.size());
  for (size_t i = 0; i < proxies.size(); ++i) {
    const auto& p = proxies[i];
    // Positions in messages are 1-based. A proxy without an id stays out of ids, so any ref to it
    // fails later.
    if (p.ID.empty()) {
      out.errors.push_back(fmt::format("proxy #{} ({}): missing id", i + 1, p.Host));
      continue;
    }
    // The first record with an id is kept; later ones only add errors.
    if (!ids.insert(p.ID).second) {
      out.errors.push_back(fmt::format("proxy {}: the id is used twice", base::quote(p.ID)));
      continue;
    }
    // The map points into prof, so prof must outlive info.
    info.proxies[p.ID] = &p;
    std::optional<sshMethods> ssh;
    for (const auto& e : validateProxy(p, &ssh)) {
      out.errors.push_back(fmt::format("proxy {} ({}): {}", base::quote(p.ID), ProxyName(p), e));
    }
    // Prepared SSH auth is kept by proxy id for Set::Build to hand to the SSH dialer.
    if (ssh) out.sshAuth[p.ID] = std::move(*ssh);
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    if (g.ID.empty()) {
      out.errors.push_back(fmt::format("group #{} ({}): missing id", i + 1, g.Name));
      continue;
    }
    // Proxies and groups share one id space, so a group may not reuse a proxy's id.
    if (!ids.insert(g.ID).second) {
      out.errors.push_back(fmt::format(
          "group {}: the id is already used by another proxy or group", base::quote(g.ID)));
      continue;
    }
    info.groups[g.ID] = &g;
  }
  for (const auto& g : groups) {
    auto stored = info.groups.find(g.ID);
    // Checks only the record that owns its id, so a rejected duplicate is not checked twice.
    if (stored == info.groups.end() || stored->second != &g) continue;
    for (const auto& e : validateGroup(ids, g)) {
      out.errors.push_back(fmt::format("group {}: {}", base::quote(groupName(g)), e));
    }
  }
  // The graph checks run only once every id and member ref is known to be good.
  if (!out.errors.empty()) return out;

  if (auto cycle = findCycle(groups, info.groups); !cycle.empty()) {
    std::string names;
    for (const auto& id : cycle) {
      // The cycle is shown by group names, joined with arrows, the repeated group closing it.
      if (!names.empty()) names += " → ";
      names += groupName(*info.groups.at(id));
    }
    out.errors.push_back("groups refer to each other in a cycle: " + names);
    return out;
  }
  for (const auto& g : groups) {
    if (g.Type != "chain") continue;
    // Every chain group is checked, and all of their errors are gathered.
    auto errs = info.check(g);
    out.errors.insert(out.errors.end(), errs.begin(), errs.end());
  }
  return out;
}

namespace {

// Joins the messages one per line into a single error.
base::Error joinedLines(const std::vector<std::string>& errors) {
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += '\n';
    text += e;
  }
  return base::Error::New(std::move(text));
}

}  // namespace

base::Status Validate(const model::Profile& p) {
  auto checked = validate(p);
  if (checked.errors.empty()) return base::ok();
  return base::fail(joinedLines(checked.errors));
}

// ---- the set ----

base::Result<std::shared_ptr<Set>> Set::Build(BasePtr base, const model::Profile& profile,
                                              Options opts) {
  // Validation is repeated here so a Set is never built from a profile that fails it.
  auto checked = validate(profile);
  if (!checked.errors.empty()) return base::fail(joinedLines(checked.errors));

  std::shared_ptr<Set> s(new Set(std::move(base), std::move(opts)));
  s->sshAuth_ = std::move(checked.sshAuth);
  if (profile.Proxies) {
    for (const auto& p : *profile.Proxies) {
      // Records are copied by value. Proxies come before groups in order_, which sets the order of
      // instantiation.
      s->proxies_[p.ID] = p;
      s->order_.push_back(p.ID);
    }
  }
  if (profile.Groups) {
    for (const auto& g : *profile.Groups) {
      s->groups_[g.ID] = g;
      s->order_.push_back(g.ID);
      // Each group's state starts from the profile's Selected value.
      s->states_[g.ID] = std::make_shared<groupState>(g.Selected);
    }
  }
  for (const auto& id : s->order_) {
    // Every id gets a top-level node over the direct forwarder; Get returns these.
    auto d = s->instantiate(id, s->core_->fwdDirect());
    if (!d) {
      s->core_->markClosed();  // nothing runs yet: closing is marking it closed
      return base::fail(d.error());
    }
    s->nodes_[id] = *d;
  }
  return s;
}

// Caches by id and forwarder pointer. A proxy used both on its own and as the second hop of a
// chain gets two dialers, one over direct and one over the first hop. Repeated uses over the same
// forwarder share one dialer.
base::Result<DialerPtr> Set::instantiate(const std::string& id, const DialerPtr& fwd) {
  auto key = std::make_pair(id, fwd.get());
  if (auto it = inst_.find(key); it != inst_.end()) return it->second;
  // A placeholder failure, replaced by whichever branch matches.
  base::Result<DialerPtr> d = base::fail("");
  if (auto p = proxies_.find(id); p != proxies_.end()) {
    d = newProxy(fwd, p->second);
  } else if (auto g = groups_.find(id); g != groups_.end()) {
    d = newGroup(fwd, g->second);
  } else {
    return base::fail(base::errorf("unknown proxy or group {}", base::quote(id)));
  }
  // Only successes are cached, so a failed id is tried again on its next use.
  if (d) inst_[key] = *d;
  return d;
}

base::Result<DialerPtr> Set::newProxy(DialerPtr fwd, const model::Proxy& p) {
  // The proxy's interface applies only when it is reached directly, not when it sits behind
  // another hop.
  if (fwd == core_->fwdDirect() && !p.Interface.empty()) fwd = core_->directFor(p.Interface);
  const std::string& t = p.Type;
  if (!isProxyKind(t)) {
    return base::fail(base::errorf("proxy {}: unknown type {}", base::quote(p.ID), base::quote(t)));
  }
  // TLS to the server: always for Trojan, when the record asks for it for the kinds that
  // can speak it, never for the others.
  std::shared_ptr<const base::TlsClientContext> tls;
  // The second argument says whether TLS is required, which it is only for Trojan.
  if (t == "trojan" || t == "socks5" || t == "http" || t == "https") {
    auto conf = tlsConfig(core_->options().RootCAs, t == "trojan", p);
    if (!conf) return base::fail(conf.error());
    tls = std::move(*conf);
  }
  proxyBase b(core_, p, std::move(fwd), std::move(tls));
  if (t == "socks4") return DialerPtr(std::make_shared<socks4Dialer>(std::move(b)));
  if (t == "socks5") return DialerPtr(std::make_shared<socks5Dialer>(std::move(b)));
  if (t == "https") return DialerPtr(newHTTPSDialer(std::move(b)));
  if (t == "shadowsocks") {
    const ssCipher* c = lookupSSCipher(p.Cipher);
    // The cipher is looked up again here to get its table entry, failing if the name is unknown.
    if (!c) return base::fail(base::errorf("proxy {}: unknown cipher {}", base::quote(p.ID), base::quote(p.Cipher)));
    return DialerPtr(std::make_shared<ssDialer>(std::move(b), *c));
  }
  if (t == "trojan") return DialerPtr(std::make_shared<trojanDialer>(std::move(b)));
  if (t == "http") return DialerPtr(std::make_shared<httpDialer>(std::move(b)));
  if (t == "ssh") {
    auto prepared = sshAuth_.find(p.ID);
    auto d = newSSHDialer(core_->options().SSHKeepAlive,
                          prepared == sshAuth_.end() ? nullptr : &prepared->second, std::move(b));
    if (!d) return base::fail(base::wrapf(d.error(), "proxy {}", base::quote(p.ID)));
    // Kept so Close can close every SSH dialer.
    ssh_.push_back(*d);
    return DialerPtr(std::move(*d));
  }
  // Every kind isProxyKind accepts has its client above.
  return base::fail(base::errorf("proxy {}: unknown type {}", base::quote(p.ID), base::quote(t)));
}

base::Result<DialerPtr> Set::newGroup(const DialerPtr& fwd, const model::Group& g) {
  // root is true when this group is dialed over the direct forwarder.
  bool root = fwd == core_->fwdDirect();
  if (g.Type == "chain") {
    // Each enabled hop is built over the one before it, so a chain of A then B over direct puts B
    // over A. Nested chains with no hops are skipped, and empty stays true when no hop remains.
    DialerPtr last = fwd;
    bool empty = true;
    for (const auto& m : membersOf(g)) {
      if (!m.Enabled) continue;
      auto hop = instantiate(m.Ref, last);
      if (!hop) return base::fail(hop.error());
      if (const auto* c = dynamic_cast<const chainDialer*>(hop->get()); c && c->empty()) continue;
      last = *hop;
      empty = false;
    }
    return DialerPtr(std::make_shared<chainDialer>(core_, g.ID, groupName(g), last, empty, root));
  }
  // Members of a policy group all share the group's own forwarder.
  std::vector<member> members;
  for (const auto& m : membersOf(g)) {
    if (!m.Enabled) continue;
    auto d = instantiate(m.Ref, fwd);
    if (!d) return base::fail(d.error());
    members.push_back({m.Ref, *d});
  }
  // states_ is keyed by group id, so every instance of this group shares one selection.
  return DialerPtr(std::make_shared<policyDialer>(core_, g, groupName(g), states_.at(g.ID), fwd,
                                                  root, std::move(members)));
}

DialerPtr Set::Get(std::string_view id) const {
  auto it = nodes_.find(std::string(id));
  // An unknown id gives nullptr.
  return it == nodes_.end() ? nullptr : it->second;
}

base::Status Set::Select(std::string_view groupID, std::string_view memberID) {
  auto g = groups_.find(std::string(groupID));
  if (g == groups_.end()) return base::fail(base::errorf("unknown group {}", base::quote(groupID)));
  const std::string name = groupName(g->second);
  if (g->second.Type != "select") {
    return base::fail(base::errorf(
        "group {} is a {} group: only select groups are switched by hand", base::quote(name),
        g->second.Type));
  }
  const auto& ms = membersOf(g->second);
  // Only an enabled member of a select group may be chosen.
  bool enabled = std::any_of(ms.begin(), ms.end(), [&](const model::Member& m) {
    return m.Enabled && m.Ref == memberID;
  });
  if (!enabled) {
    return base::fail(base::errorf("{} is not an enabled member of group {}",
                                   base::quote(memberID), base::quote(name)));
  }
  auto& st = *states_.at(g->first);
  bool changed = false;
  {
    std::lock_guard lock(st.mu);
    // The comparison and the assignment happen under the state's lock, so a change is logged only
    // by the call that made it.
    changed = st.selected != memberID;
    st.selected = std::string(memberID);
  }
  if (changed) {
    auto node = Get(memberID);
    // Logs the member's node name when it has one, otherwise the id as given.
    core_->logf("({}) selected {}", name, node ? node->Name() : std::string(memberID));
  }
  return base::ok();
}

base::Task<void> Set::Close() {
  // markClosed returns false when the set is already closed, so a second Close returns at once.
  if (!core_->markClosed()) co_return;
  co_await stopHealthChecks();
  // Health checks stop before the SSH dialers are closed.
  for (const auto& d : ssh_) d->close();
}

std::string Set::testURL(std::string_view id) const {
  // A group's own test URL wins; proxies and groups without one use the options' URL.
  if (auto g = groups_.find(std::string(id)); g != groups_.end() && !g->second.TestURL.empty()) {
    return g->second.TestURL;
  }
  return core_->options().TestURL;
}

}  // namespace orvo::proxy::outbound

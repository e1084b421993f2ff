// The sing-box import's entry and its first steps: the inbounds, the "dns" section, the
// outbounds and endpoints, the chains made from detours and the members of the groups. The
// route steps (rule sets, rules, the final outbound) are in singbox_route.cpp.
#include "proxy/importer/singbox.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/sbjson.hpp"

namespace orvo::proxy::importer {

using base::json::Kind;
using base::json::Value;

namespace {

// The top-level keys of which a sing-box configuration holds at least one.
constexpr std::string_view kSingBoxKeys[] = {"outbounds", "route", "dns", "inbounds", "endpoints"};

// "enabled" of an object member as a flag; false when the member is not an object.
bool sbEnabled(const Value* obj, std::string_view key) {
  // sbObject gives null for anything that is not an object, and sbFlag of null is false. So
  // "reality": true, written as a bare flag rather than an object, counts as off.
  return sbFlag(sbObject(obj, key), "enabled");
}

}  // namespace

const Value* sbObject(const Value* obj, std::string_view key) {
  const Value* v = obj == nullptr ? nullptr : obj->find(key);
  return v != nullptr && v->kind() == Kind::Object ? v : nullptr;
}

const std::vector<Value>& sbItems(const Value* obj, std::string_view key) {
  // A static empty list lets callers hold the returned reference even when the member is absent.
  static const std::vector<Value> kNone;
  const Value* v = obj == nullptr ? nullptr : obj->find(key);
  return v != nullptr && v->kind() == Kind::Array ? v->items() : kNone;
}

bool sbFlag(const Value* obj, std::string_view key) {
  const Value* v = obj == nullptr ? nullptr : obj->find(key);
  if (v == nullptr) return false;
  if (v->kind() == Kind::Bool) return v->boolean();
  return v->kind() == Kind::String && parseBool(v->text(), false);
}

// The profile starts from newProfile's defaults, which the later steps change only where the file
// says so.
sbImp::sbImp() : profile_(newProfile()) {}

// ---- inbounds ----

void sbImp::inbounds(const Value* list) {
  if (list == nullptr || list->kind() != Kind::Array) return;
  // Only the first mixed, socks or http inbound with a valid port sets the listen options. A tun
  // inbound sets the mode wherever it appears in the list.
  bool portTaken = false;
  model::Options& o = profile_.Options;
  for (const Value& in : list->items()) {
    const std::string type = jstr(&in, "type");
    if (type == "tun") {
      o.Mode = "tun";
      continue;
    }
    if (portTaken || (type != "mixed" && type != "socks" && type != "http")) continue;
    const auto port = jint(&in, "listen_port");
    // An inbound with an invalid port does not take the slot, so a later inbound can still take
    // it.
    if (!port || *port < 1 || *port > 65535) continue;
    portTaken = true;
    o.ListenPort = *port;
    const std::string listen = jstr(&in, "listen");
    // Only the wildcard addresses count as allowing the LAN; a specific address leaves AllowLAN
    // false.
    o.AllowLAN = listen == "0.0.0.0" || listen == "::";
    const std::vector<Value>& users = sbItems(&in, "users");
    if (!users.empty()) {
      // Only the first user is read, and "username" falls back to "user".
      o.InboundUser = jstr(&users.front(), "username");
      if (o.InboundUser.empty()) o.InboundUser = jstr(&users.front(), "user");
      o.InboundPass = jstr(&users.front(), "password");
    }
  }
}

// ---- DNS ----

void sbImp::fakeRanges(const Value& obj) {
  model::DNS& d = profile_.DNS;
  if (const std::string range = jstr(&obj, "inet4_range"); !range.empty()) {
    // fakeNetwork returns "" when it rejects the range. The previous FakeIPv4 value is then kept,
    // and the warning says the default is used.
    if (std::string net = fakeNetwork(range, true, 24); !net.empty()) {
      d.FakeIPv4 = std::move(net);
    } else {
      warn_.add(
          "dns: the fake IP range {} is not an IPv4 network of /24 or larger; the default is "
          "used",
          quoteInput(range));
    }
  }
  if (const std::string range = jstr(&obj, "inet6_range"); !range.empty()) {
    if (std::string net = fakeNetwork(range, false, 112); !net.empty()) {
      d.FakeIPv6 = std::move(net);
    } else {
      warn_.add("dns: the fake IPv6 range {} is not valid; the default is used", quoteInput(range));
    }
  }
}

void sbImp::dns(const Value* obj) {
  if (obj == nullptr || obj->kind() != Kind::Object) return;
  model::DNS& d = profile_.DNS;
  bool placeholder = false;
  std::vector<std::string> servers;
  for (const Value& s : sbItems(obj, "servers")) {
    // A server written with "address" is handled in this branch only. The continue keeps it from
    // also being read as the typed form below.
    if (const std::string address = jstr(&s, "address"); !address.empty()) {
      const std::string low = base::toLowerUnicode(address);
      if (low == "fakeip") {
        placeholder = true;
      } else if (!low.starts_with("rcode://")) {
        if (std::string n = normDNSServer(address, warn_); !n.empty()) {
          servers.push_back(std::move(n));
        }
      }
      continue;
    }
    std::string server = jstr(&s, "server");
    if (const auto port = jint(&s, "server_port"); port && *port > 0 && !server.empty()) {
      server = hostPort(server, *port);
    }
    const std::string type = jstr(&s, "type");
    if (type.empty() || type == "udp") {
      if (!server.empty()) servers.push_back(std::move(server));
    } else if (type == "tcp" || type == "tls" || type == "quic" || type == "https" ||
               type == "h3") {
      if (server.empty()) continue;
      std::string entry = type + "://" + server;
      if (type == "https" || type == "h3") {
        const std::string path = jstr(&s, "path");
        entry += path.empty() ? "/dns-query" : path;
      }
      servers.push_back(std::move(entry));
    } else if (type == "dhcp" || type == "local") {
      // Several dhcp or local servers each add "system"; dropRepeats later keeps one of them.
      servers.emplace_back("system");
    } else if (type == "fakeip") {
      fakeRanges(s);
      placeholder = true;
    } else {
      warn_.add("dns: the {} server {} was not imported", type, quoteInput(jstr(&s, "tag")));
    }
  }
  // The top-level "fakeip" object is read as well. When it is enabled, its ranges are applied
  // after any fakeip server's ranges, so its values win.
  const Value* fake = sbObject(obj, "fakeip");
  const bool fakeOn = sbFlag(fake, "enabled");
  if (fakeOn) fakeRanges(*fake);
  if (placeholder || fakeOn) d.Mode = "remote";
  // The profile's servers are replaced only when at least one server was imported.
  if (!servers.empty()) {
    dropRepeats(servers);
    d.Servers = std::move(servers);
  }
  // Only "ipv4_only" is mapped; every other strategy leaves the IPv6 setting as it was.
  if (jstr(obj, "strategy") == "ipv4_only") d.IPv6 = "block";
  if (!sbItems(obj, "rules").empty()) {
    warn_.add(
        "dns: the DNS rules were not imported (Orvo Proxy Manager resolves through the proxy or "
        "locally per its name resolution list)");
  }
}

// ---- outbounds ----

const Value* sbImp::outbound(const Value& obj, size_t position) {
  if (obj.kind() != Kind::Object) return nullptr;
  const std::string type = jstr(&obj, "type");
  std::string tag = jstr(&obj, "tag");
  // An outbound without a tag gets its type and 1-based position, so an untagged third outbound of
  // type socks becomes "socks-3".
  if (tag.empty()) tag = fmt::format("{}-{}", type, position + 1);
  // The tag at position 0 is recorded before any type check, so it may name a builtin or a skipped
  // outbound.
  if (position == 0) firstTag_ = tag;
  // Only groups and proxies are in byTag_, so this check catches repeats of those two kinds only.
  if (byTag_.count(tag) != 0) {
    warn_.add("the outbound tag {} is used twice; the second outbound was skipped",
              quoteInput(tag));
    return nullptr;
  }
  if (type == "direct" || type == "block" || type == "dns") {
    builtin_[tag] = type;
    return nullptr;
  }
  // The group gets its ID and empty member list now, so members can later name groups that appear
  // further down the file. The returned pointer points into the parsed document, which must stay
  // alive until groupMembers runs.
  if (type == "selector" || type == "urltest") {
    model::Group g;
    g.ID = ids_.fresh("g");
    g.Name = tag;
    g.Type = type == "selector" ? "select" : "urltest";
    g.Members.emplace();
    byTag_[tag] = g.ID;
    profile_.Groups->push_back(std::move(g));
    return &obj;
  }
  if (type == "socks" || type == "http" || type == "shadowsocks" || type == "trojan" ||
      type == "ssh") {
    model::Proxy p;
    if (std::string reason = proxy(obj, type, tag, p); !reason.empty()) {
      warn_.add("outbound {} was skipped: {}", quoteInput(tag), reason);
      skipped_[tag] = std::move(reason);
      return nullptr;
    }
    // The bound is checked before the proxy is added, so the throw happens on the proxy after the
    // bound is reached.
    if (profile_.Proxies->size() >= kMaxSingBoxProxies) {
      throw limitError(fmt::format("the file holds more than {} proxies", kMaxSingBoxProxies));
    }
    p.ID = ids_.fresh("p");
    p.Label = tag;
    byTag_[tag] = p.ID;
    // The detour is resolved later, in detours(), once every outbound's tag is known.
    if (std::string via = jstr(&obj, "detour"); !via.empty()) {
      detourList_.push_back(clashDialer{tag, p.ID, std::move(via)});
    }
    profile_.Proxies->push_back(std::move(p));
    return nullptr;
  }
  // The reason is stored in skipped_ so that groups and detours naming this tag can repeat it.
  skipped_[tag] = fmt::format("{} outbounds are not supported", clip(type, kTypeClip));
  warn_.add("outbound {} was skipped: {}", quoteInput(tag), skipped_[tag]);
  return nullptr;
}

void sbImp::endpoint(const Value& obj) {
  const std::string tag = jstr(&obj, "tag");
  const std::string type = jstr(&obj, "type");
  // Every endpoint is skipped, and a missing tag is stored as "".
  skipped_[tag] = fmt::format("{} endpoints are not supported", clip(type, kTypeClip));
  warn_.add("endpoint {} was skipped: {}", quoteInput(tag), skipped_[tag]);
}

std::string sbImp::tls(const Value* obj, const std::string& tag, std::optional<model::TLS>& out) {
  // When TLS is off, out stays unset and the outbound is still usable.
  if (!sbFlag(obj, "enabled")) return "";
  // REALITY makes the whole outbound unusable, while ECH only causes a warning.
  if (sbEnabled(obj, "reality")) return "REALITY is not supported";
  if (sbEnabled(obj, "ech")) {
    warn_.add("outbound {}: ECH is not supported and was turned off", quoteInput(tag));
  }
  model::TLS t;
  t.ServerName = jstr(obj, "server_name");
  if (std::vector<std::string> alpn = jlist(obj, "alpn"); !alpn.empty()) t.ALPN = std::move(alpn);
  t.Insecure = sbFlag(obj, "insecure");
  out = std::move(t);
  return "";
}

std::string sbImp::proxy(const Value& obj, const std::string& type, const std::string& tag,
                         model::Proxy& p) {
  const std::string server = jstr(&obj, "server");
  // Brackets are stripped from both ends, so "[::1]" becomes "::1"; a server of only brackets
  // becomes empty.
  const size_t first = server.find_first_not_of("[]");
  p.Host = first == std::string::npos
               ? std::string()
               : server.substr(first, server.find_last_not_of("[]") + 1 - first);
  p.Interface = jstr(&obj, "bind_interface");
  if (p.Host.empty()) return "it has no server";
  const auto port = jint(&obj, "server_port");
  if (!port || *port < 1 || *port > 65535) return "it has no valid server_port";
  p.Port = *port;
  // A network of "tcp" turns UDP off for socks5, trojan and shadowsocks.
  const bool tcpOnly = jstr(&obj, "network") == "tcp";

  const Value* uot = obj.find("udp_over_tcp");
  // udp_over_tcp warns both when it is a true flag and when it is an object, whatever the object's
  // contents.
  if (sbFlag(&obj, "udp_over_tcp") || (uot != nullptr && uot->kind() == Kind::Object)) {
    warn_.add("outbound {}: UDP over TCP is not supported", quoteInput(tag));
  }
  if (sbEnabled(&obj, "multiplex")) {
    warn_.add("outbound {}: multiplexing is not supported and was turned off", quoteInput(tag));
  }
  std::optional<model::TLS> t;
  if (std::string reason = tls(sbObject(&obj, "tls"), tag, t); !reason.empty()) return reason;

  if (type == "ssh") {
    p.Type = "ssh";
    p.Username = jstr(&obj, "user");
    p.Password = jstr(&obj, "password");
    std::string key;
    // private_key may be one text or a list of lines; the lines are joined with newlines.
    for (const std::string& line : jlist(&obj, "private_key")) {
      if (!key.empty()) key += '\n';
      key += line;
    }
    if (!key.empty()) {
      p.SSHKey = std::move(key);
      // With a key present, the passphrase replaces the password read above.
      p.Password = jstr(&obj, "private_key_passphrase");
    } else if (const std::string path = jstr(&obj, "private_key_path"); !path.empty()) {
      warn_.add("outbound {}: its private key is the file {}; paste the key into the proxy",
                quoteInput(tag), quoteInput(path));
    }
    if (const std::vector<std::string> keys = jlist(&obj, "host_key"); !keys.empty()) {
      // Only the first host key is used; if sshFingerprint rejects it, no host key is set.
      if (auto fp = sshFingerprint(keys.front())) p.SSHHostKey = std::move(*fp);
    }
  } else if (type == "http") {
    p.Type = "https";
    p.Username = jstr(&obj, "username");
    p.Password = jstr(&obj, "password");
    p.TLS = std::move(t);
    if (const Value* headers = sbObject(&obj, "headers")) {
      std::vector<const base::json::Member*> names;
      for (const base::json::Member& m : headers->members()) names.push_back(&m);
      // Headers are sorted by key so the warnings come in a fixed order.
      std::sort(names.begin(), names.end(),
                [](const auto* a, const auto* b) { return a->key < b->key; });
      for (const base::json::Member* m : names) {
        if (base::equalFoldASCII(m->key, "User-Agent")) {
          if (std::vector<std::string> v = jlist(headers, m->key); !v.empty()) {
            p.UserAgent = std::move(v.front());
          }
        } else {
          warn_.add("outbound {}: the header {} was not imported", quoteInput(tag),
                    quoteInput(m->key));
        }
      }
    }
    if (const std::string path = jstr(&obj, "path"); !path.empty() && path != "/") {
      warn_.add("outbound {}: the request path {} was not imported", quoteInput(tag),
                quoteInput(path));
    }
  } else if (type == "socks") {
    const std::string version = jstr(&obj, "version");
    // Any version other than "4" and "4a", or none at all, gives socks5.
    if (version == "4" || version == "4a") {
      p.Type = "socks4";
      p.SOCKS4A = version == "4a";
      p.UserID = jstr(&obj, "username");
    } else {
      p.Type = "socks5";
      p.Username = jstr(&obj, "username");
      p.Password = jstr(&obj, "password");
      p.UDP = !tcpOnly;
    }
  } else if (type == "trojan") {
    p.Type = "trojan";
    p.Password = jstr(&obj, "password");
    p.UDP = !tcpOnly;
    // Any transport makes the trojan outbound unusable.
    if (const std::string transport = jstr(sbObject(&obj, "transport"), "type");
        !transport.empty()) {
      return fmt::format("the {} transport is not supported", clip(transport, kTypeClip));
    }
    // A trojan proxy always gets TLS; default settings are used when the file turned TLS off.
    p.TLS = t ? std::move(t) : model::TLS{};
  } else {
    p.Type = "shadowsocks";
    p.Cipher = base::toLowerUnicode(jstr(&obj, "method"));
    p.Password = jstr(&obj, "password");
    p.UDP = !tcpOnly;
    if (p.Cipher.empty()) return "it has no method";
    // An unknown method produces only a warning; the proxy is still imported.
    if (ssCipherSet().count(p.Cipher) == 0) {
      warn_.add(
          "outbound {}: the method {} may not be supported (Orvo Proxy Manager supports "
          "aes-128-gcm, aes-256-gcm and chacha20-ietf-poly1305)",
          quoteInput(tag), quoteInput(p.Cipher));
    }
    if (const std::string plugin = jstr(&obj, "plugin"); !plugin.empty()) {
      warn_.add(
          "outbound {}: the {} plugin is not supported; the proxy was imported without it and "
          "may not connect",
          quoteInput(tag), quoteInput(plugin));
    }
  }
  return "";
}

// ---- detours and group members ----

void sbImp::detours() {
  for (const clashDialer& d : detourList_) {
    // byTag_ may already map the detour tag to a chain made earlier in this loop, so the order of
    // detourList_ decides which object a detour reaches.
    if (const auto via = byTag_.find(d.via); via != byTag_.end()) {
      if (via->second == d.id) {
        // A proxy reached through itself would never connect.
        warn_.add("outbound {}: its detour {} is the proxy itself; the proxy is used directly",
                  quoteInput(d.name), quoteInput(d.via));
        continue;
      }
      model::Group chain = dialerChain(d, ids_.fresh("g"), via->second);
      // The tag now names the chain, so groups and rules that reference the proxy's tag reach the
      // chain instead.
      byTag_[d.name] = chain.ID;
      profile_.Groups->push_back(std::move(chain));
      continue;
    }
    const auto builtin = builtin_.find(d.via);
    // A detour to a direct outbound is dropped without a warning, and the proxy is used as it is.
    if (builtin != builtin_.end() && builtin->second == "direct") continue;
    const auto skip = skipped_.find(d.via);
    const std::string why = skip != skipped_.end() ? fmt::format("was skipped ({})", skip->second)
                                                   : std::string("does not exist");
    warn_.add("outbound {}: its detour {} {}; the proxy is used directly", quoteInput(d.name),
              quoteInput(d.via), why);
  }
}

void sbImp::groupMembers(model::Group& g, const Value& obj) {
  const bool urltest = g.Type == "urltest";
  for (const std::string& tag : jlist(&obj, "outbounds")) {
    if (const auto it = byTag_.find(tag); it != byTag_.end()) {
      g.Members->push_back({it->second, true});
      continue;
    }
    const auto builtin = builtin_.find(tag);
    // A block or dns member is refused with a warning that names its type.
    if (builtin != builtin_.end() && builtin->second != "direct") {
      warn_.add("group {}: the {} choice was not imported", quoteInput(g.Name), builtin->second);
    } else if (builtin != builtin_.end() && urltest) {
      g.DirectIfAllFail = true;
      warn_.add("group {}: its direct member became \"connect directly if all proxies fail\"",
                quoteInput(g.Name));
    } else if (builtin != builtin_.end()) {
      warn_.add(
          "group {}: the direct choice was not imported (groups hold proxies; use a Direct rule "
          "instead)",
          quoteInput(g.Name));
    } else if (const auto skip = skipped_.find(tag); skip != skipped_.end()) {
      warn_.add("group {}: member {} was skipped ({})", quoteInput(g.Name), quoteInput(tag),
                skip->second);
    } else {
      warn_.add("group {}: member {} does not exist", quoteInput(g.Name), quoteInput(tag));
    }
  }
  std::unordered_set<std::string> seen;
  // A group listing itself and any repeated members are removed, keeping the first of each. seen
  // then holds the refs that remain, which the default check below relies on.
  std::erase_if(*g.Members, [&](const model::Member& m) {
    return m.Ref == g.ID || !seen.insert(m.Ref).second;
  });
  if (urltest) {
    g.TestURL = jstr(&obj, "url");
    // The interval is read with sbDuration, so "3m" gives 180. A missing or unreadable interval
    // gives 0.
    g.Interval = sbDuration(jstr(&obj, "interval")).value_or(0);
    g.Tolerance = jint(&obj, "tolerance").value_or(0);
  } else if (const std::string def = jstr(&obj, "default"); !def.empty()) {
    // The default is selected only when it resolves to a member that was kept.
    if (const auto it = byTag_.find(def); it != byTag_.end() && seen.count(it->second) != 0) {
      g.Selected = it->second;
    }
  }
  if (g.Members->empty()) warn_.add("group {} has no usable members", quoteInput(g.Name));
}

// ---- entry ----

base::Result<ImportResult> ImportSingBox(std::string_view data) {
  // The size is checked before any parsing.
  if (data.size() > kMaxFileSize) return base::fail(std::string(kFileTooLarge));
  return guard("sing-box", [&]() -> base::Result<ImportResult> {
    auto top = decodeJSONObject(data, "sing-box");
    if (!top) return base::fail(top.error());
    // The object must contain at least one of the known top-level keys.
    if (std::none_of(std::begin(kSingBoxKeys), std::end(kSingBoxKeys),
                     [&](std::string_view k) { return top->find(k) != nullptr; })) {
      return base::fail(std::string(
          "sing-box: not a sing-box configuration (no outbounds, route, dns or inbounds)"));
    }
    sbImp imp;
    imp.inbounds(top->find("inbounds"));
    imp.dns(top->find("dns"));
    const std::vector<Value>& outbounds = sbItems(&*top, "outbounds");
    // The reservation is capped at the proxy bound, so a large outbounds list cannot reserve more
    // than the import may use.
    imp.profile().Proxies->reserve(std::min(outbounds.size(), kMaxSingBoxProxies));
    std::vector<const Value*> groupObjects;
    for (size_t i = 0; i < outbounds.size(); ++i) {
      if (const Value* g = imp.outbound(outbounds[i], i)) groupObjects.push_back(g);
    }
    for (const Value& e : sbItems(&*top, "endpoints")) imp.endpoint(e);
    // Detours run before groupMembers, so group members that name a proxy with a detour resolve to
    // its chain.
    imp.detours();
    // The groups made by the outbounds come first in the list, in the order of their objects.
    for (size_t k = 0; k < groupObjects.size(); ++k) {
      imp.groupMembers((*imp.profile().Groups)[k], *groupObjects[k]);
    }
    const Value* route = sbObject(&*top, "route");
    // Rule sets are read before the rules so that rules can refer to them.
    for (const Value& s : sbItems(route, "rule_set")) imp.ruleSet(s);
    imp.rules(route == nullptr ? nullptr : route->find("rules"), jstr(route, "final"));
    finalize(imp.profile(), imp.warn());
    return ImportResult{std::move(imp.profile()), "singbox", imp.warn().out()};
  });
}

}  // namespace orvo::proxy::importer

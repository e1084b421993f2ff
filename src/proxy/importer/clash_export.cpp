/*
 * Turns a profile into a Clash/mihomo YAML document and collects a warning for each setting Clash
 * cannot carry. build fixes the order: DNS first, which also decides whether IP conditions get
 * no-resolve, then proxies, all group names, subscriptions as http proxy providers, the groups,
 * and last the rules. Every proxy and group name goes through name(), which keeps names unique
 * among themselves and against Clash's built-in policy names. Groups and rules refer to entries
 * only through those names. Rule sets become rule providers the first time a rule refers to them.
 * ExportClash writes the document and returns its text or the writer's error, with the warnings
 * either way.
 */
#include "proxy/importer/clash_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>
#include <variant>

#include "proxy/importer/lists.hpp"
#include "proxy/importer/ruleset.hpp"
#include "proxy/importer/util.hpp"
#include "proxy/importer/yaml_writer.hpp"

namespace orvo::proxy::importer {
namespace {

// One Clash rule condition.
struct clashCond {
  std::string typ;
  std::string val;
  bool noResolve = false;

  // inner omits the target; it is used for the parts of AND/OR rules and for inline provider
  // payloads.
  std::string inner() const {
    return noResolve ? fmt::format("{},{},no-resolve", typ, val) : fmt::format("{},{}", typ, val);
  }
  std::string line(std::string_view target) const {
    return noResolve ? fmt::format("{},{},{},no-resolve", typ, val, target)
                     : fmt::format("{},{},{}", typ, val, target);
  }
};

// A condition, or why the entry cannot be written (exactly one of them is set).
struct cxCondOrReason {
  std::vector<clashCond> conds;
  std::string reason;
};

// hours × 3600, saturating at the ends of int64.
int64_t cxHoursToSeconds(int64_t hours) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The bounds are tested before multiplying, so the product never overflows. For example, 2 gives
  // 7200, and anything above max/3600 gives max.
  if (hours > kMax / 3600) return kMax;
  if (hours < kMin / 3600) return kMin;
  return hours * 3600;
}

// A provider interval: hours as seconds, one day when the interval is 0.
int64_t cxProviderInterval(int64_t hours) { return hours == 0 ? 86400 : cxHoursToSeconds(hours); }

// Commas separate the fields of Clash rule lines, where names appear as targets, so each comma
// becomes a space: "a,b" gives "a b".
std::string cxReplaceCommas(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), ',', ' ');
  return out;
}

bool cxHasGlob(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

std::string cxAsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

clashCond cxNetCond(const base::Prefix& p, bool noResolve) {
  return {p.addr().is4() ? "IP-CIDR" : "IP-CIDR6", p.toString(), noResolve};
}

// A condition for one application entry, or the reason it cannot be written.
cxCondOrReason clashAppCond(std::string_view entry) {
  // The lower-case copy serves only the prefix test; the condition keeps the entry as written.
  cxCondOrReason r;
  std::string lower(entry);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.starts_with("pid=") || lower.starts_with("user=")) {
    r.reason = fmt::format("{} was left out (Clash cannot match by process id or user)",
                           quoteInput(entry));
    return r;
  }
  // Commas and parentheses would break the rule's fields or the AND/OR nesting that rule() builds.
  if (entry.find_first_of(",()") != std::string_view::npos) {
    r.reason = fmt::format("{} was left out (Clash rules cannot contain commas or parentheses)",
                           quoteInput(entry));
    return r;
  }
  // A slash or backslash selects the path form, and a * or ? selects the regex form. So
  // "chrome.exe" gives PROCESS-NAME, and "C:\Apps\*.exe" gives PROCESS-PATH-REGEX with
  // globToRegex's pattern.
  const bool path = entry.find_first_of("/\\") != std::string_view::npos;
  if (cxHasGlob(entry)) {
    r.conds.push_back({path ? "PROCESS-PATH-REGEX" : "PROCESS-NAME-REGEX", globToRegex(entry)});
  } else {
    r.conds.push_back({path ? "PROCESS-PATH" : "PROCESS-NAME", std::string(entry)});
  }
  return r;
}

// "ipcidr" when every entry that parses is an address or a network, "domain" when every one is
// an exact name or a suffix, else (and for no entries) "classical".
std::string inferBehavior(const std::vector<std::string>& entries) {
  if (entries.empty()) return "classical";
  bool addrs = true;
  bool domains = true;
  for (const std::string& e : entries) {
    auto h = parseHost(e);
    if (!h) continue;
    addrs = addrs && (h->kind == hostKind::singleAddr || h->kind == hostKind::network);
    domains = domains && (h->kind == hostKind::exactName || h->kind == hostKind::suffix);
  }
  if (addrs) return "ipcidr";
  if (domains) return "domain";
  return "classical";
}

// The Clash strategy of a load-balancing group and, when the engine's strategy has no Clash
// form, the warning's kind: 1 sticky sessions stand in, 2 round-robin stands in.
std::pair<std::string, int> cxStrategy(std::string_view s) {
  // The second value is 0 when Clash has the strategy as such. Any unrecognised strategy falls
  // back to round-robin with kind 2.
  if (s == "consistent-hash" || s == "consistenthash" || s == "consistent-hashing") {
    return {"consistent-hashing", 0};
  }
  if (s == "round-robin" || s == "roundrobin") return {"round-robin", 0};
  if (s == "sticky-process" || s == "sticky") return {"sticky-sessions", 1};
  return {"round-robin", 2};
}

class clashExp {
 public:
  explicit clashExp(const model::Profile& p) : profile_(p) {
    // taken_ gets seven more slots for Clash's built-in policy names, each mapped to itself so no
    // proxy or group can be given one. A proxy labelled DIRECT is renamed by name().
    const size_t named = (p.Proxies ? p.Proxies->size() : 0) + (p.Groups ? p.Groups->size() : 0);
    names_.reserve(named);
    taken_.reserve(named + 7);
    for (const char* reserved :
         {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL", "MATCH"}) {
      taken_.emplace(reserved, reserved);
    }
  }

  yamlValue build();
  warnings warn;

 private:
  std::string name(std::string_view raw, const std::string& id);
  yamlValue dns();
  std::optional<yamlValue> proxy(const model::Proxy& p);
  yamlValue group(const model::Group& g);
  std::string target(std::string_view type, const std::string& ref, std::string_view desc);
  std::vector<std::string> rule(const model::Rule& r);
  cxCondOrReason hostConds(std::string_view entry);
  std::string ruleSet(const std::string& id);

  const model::Profile& profile_;
  std::unordered_map<std::string, std::string> names_;  // profile id → document name
  std::unordered_map<std::string, std::string> taken_;  // document name → profile id
  // The number from which the next "name (n)" of a name is looked for.
  std::unordered_map<std::string, uint64_t> nextNumber_;
  // Maps a rule-set id to its provider name, or "" for a set that could not be written, so each
  // set is converted and warned about once.
  std::unordered_map<std::string, std::string> setNames_;
  // The proxy provider of each subscription, in subscription order: its group id and name.
  std::vector<std::pair<std::string, std::string>> subProvs_;
  std::map<std::string, yamlValue> proxyProvs_;
  std::map<std::string, yamlValue> ruleProvs_;
  // Set by build before dns() and before any rule, so every IP condition carries no-resolve when
  // the profile resolves names remotely.
  bool remoteDNS_ = false;
};

std::string clashExp::name(std::string_view raw, const std::string& id) {
  // Commas become spaces before trimming, and an empty result falls back to the id.
  std::string n(trim(cxReplaceCommas(raw)));
  if (n.empty()) n = id;
  if (taken_.count(n) != 0) {
    // The counter for a taken name starts at 2 and is passed by reference to uniqueName, so it
    // persists between calls for the same name.
    uint64_t& next = nextNumber_.try_emplace(n, 2).first->second;
    n = uniqueName(n, taken_, next);
  }
  // Both directions are recorded: taken_ blocks the name for later entries, and names_ lets groups
  // and rules find it by profile id.
  taken_[n] = id;
  names_[id] = n;
  return n;
}

yamlValue clashExp::dns() {
  const model::DNS& d = profile_.DNS;
  yamlValue out;
  // DNS is always enabled in the output. Any mode but remote, including auto and unknown modes,
  // becomes redir-host.
  out.flag("enable", true);
  out.flag("ipv6", d.IPv6 != "block");
  if (d.Mode == "auto") {
    warn.add("dns: Clash has no automatic mode; names are resolved locally (redir-host)");
  }
  if (d.Mode != "remote") {
    out.str("enhanced-mode", "redir-host");
  } else {
    out.str("enhanced-mode", "fake-ip");
    // Only fake-ip mode writes the range and the name list; redir-host output carries no filter at
    // all.
    out.strOpt("fake-ip-range", d.FakeIPv4);
    std::vector<std::string> filter;
    for (const std::string& item : modelList(d.List)) {
      auto h = parseHost(item);
      if (!h) continue;
      switch (h->kind) {
        case hostKind::exactName:
        case hostKind::suffix:
          filter.push_back(h->text);
          break;
        // "*.example.com" goes back to Clash's ".example.com" when the rest holds no further * or
        // ?. Other wildcards are written as they are.
        case hostKind::wildcard: {
          const std::string_view rest = std::string_view(h->text).substr(2);
          if (h->text.starts_with("*.") && !cxHasGlob(rest)) {
            filter.push_back("." + std::string(rest));
          } else {
            filter.push_back(h->text);
          }
          break;
        }
        case hostKind::simpleHostnames:
          filter.push_back("*");
          break;
        // Computer names are dropped without a warning, while addresses, networks and other kinds
        // get one.
        case hostKind::computerName:
          break;
        default:
          warn.add(
              "dns: {} was left out of fake-ip-filter (Clash's filter holds domain patterns only)",
              h->text);
      }
    }
    if (d.OnlyListed) out.str("fake-ip-filter-mode", "whitelist");
    out.textsOpt("fake-ip-filter", std::move(filter));
  }
  std::vector<std::string> servers;
  for (const std::string& s : d.Servers.value_or(std::vector<std::string>{})) {
    const std::string_view t = trim(s);
    if (!t.empty()) servers.emplace_back(t);
  }
  out.textsOpt("nameserver", std::move(servers));
  return out;
}

std::optional<yamlValue> clashExp::proxy(const model::Proxy& p) {
  // desc is the label, or host:port when there is none. It is both the text of warnings and the
  // raw name given to name().
  const std::string desc = p.Label.empty() ? hostPort(p.Host, p.Port) : p.Label;
  const std::string& t = p.Type;
  std::string type;
  if (t == "http" || t == "https") {
    type = "http";
    if (t == "http") {
      warn.add(
          "proxy {} forwards plain HTTP only; Clash's http proxy uses CONNECT, so check that the "
          "proxy supports it",
          desc);
    }
    if (p.Auth == "ntlm") {
      warn.add("proxy {}: Clash has no NTLM authentication; basic authentication is used", desc);
    }
  } else if (t == "socks5" || t == "trojan" || t == "ssh") {
    type = t;
  } else if (t == "shadowsocks") {
    type = "ss";
  } else if (t == "socks4") {
    warn.add("proxy {} was not exported: Clash/mihomo has no SOCKS4 proxies", desc);
    return std::nullopt;
  } else {
    warn.add("proxy {} was not exported: unknown type {}", desc, quoteInput(t));
    return std::nullopt;
  }

  // The keys in the order Clash's proxy records are written.
  std::string username, password, cipher, sni, fingerprint, userAgent, key, passphrase;
  bool tls = false, insecure = false;
  std::vector<std::string> alpn;
  // value_or gives an empty TLS record when there is none, so tlsRec can always be read; hasTLS
  // decides whether its fields are used.
  const bool hasTLS = p.TLS.has_value();
  const model::TLS tlsRec = p.TLS.value_or(model::TLS{});
  if (type == "http") {
    username = p.Username;
    password = p.Password;
    if (hasTLS) {
      tls = true;
      sni = tlsRec.ServerName;
      insecure = tlsRec.Insecure;
      fingerprint = tlsRec.Fingerprint;
      alpn = tlsRec.ALPN.value_or(std::vector<std::string>{});
    }
    userAgent = p.UserAgent;
  } else if (type == "socks5") {
    username = p.Username;
    password = p.Password;
    if (hasTLS) {
      tls = true;
      insecure = tlsRec.Insecure;
      fingerprint = tlsRec.Fingerprint;
    }
  } else if (type == "trojan") {
    password = p.Password;
    // Trojan writes no tls flag. Only the record's server name, verification, fingerprint and ALPN
    // are carried.
    if (hasTLS) {
      sni = tlsRec.ServerName;
      insecure = tlsRec.Insecure;
      fingerprint = tlsRec.Fingerprint;
      alpn = tlsRec.ALPN.value_or(std::vector<std::string>{});
    }
  } else if (type == "ss") {
    cipher = p.Cipher;
    password = p.Password;
  } else {  // ssh
    username = p.Username;
    // With a private key, the password field carries its passphrase, the inverse of the import;
    // otherwise it carries the plain password.
    if (!p.SSHKey.empty()) {
      key = p.SSHKey;
      passphrase = p.Password;
    } else {
      password = p.Password;
    }
    if (!p.SSHHostKey.empty()) {
      warn.add(
          "proxy {}: the pinned host key fingerprint cannot be written (Clash wants the full "
          "public key); the host key is not checked",
          desc);
    }
  }

  yamlValue out;
  out.str("name", name(desc, p.ID));
  out.str("type", type);
  out.str("server", p.Host);
  out.num("port", p.Port);
  out.strOpt("username", std::move(username));
  out.strOpt("password", std::move(password));
  out.strOpt("cipher", std::move(cipher));
  out.flagOpt("tls", tls);
  out.strOpt("sni", std::move(sni));
  out.flagOpt("skip-cert-verify", insecure);
  out.strOpt("fingerprint", std::move(fingerprint));
  out.textsOpt("alpn", std::move(alpn));
  out.flagOpt("udp", p.UDP);
  if (!userAgent.empty()) {
    yamlValue headers;
    headers.str("User-Agent", std::move(userAgent));
    out.put("headers", std::move(headers));
  }
  out.strOpt("private-key", std::move(key));
  out.strOpt("private-key-passphrase", std::move(passphrase));
  out.strOpt("interface-name", p.Interface);
  return out;
}

yamlValue clashExp::group(const model::Group& g) {
  const std::string quotedName = quoteInput(g.Name);
  std::vector<std::string> members;
  // Disabled members and members whose profile id never got a name, such as unexported proxies,
  // are left out silently.
  for (const model::Member& m : g.Members.value_or(std::vector<model::Member>{})) {
    if (!m.Enabled) continue;
    if (auto it = names_.find(m.Ref); it != names_.end()) members.push_back(it->second);
  }
  std::vector<std::string> use;
  // Each subscription whose Group is this group's id contributes its proxy provider to use.
  for (const auto& [groupID, prov] : subProvs_) {
    if (groupID == g.ID) use.push_back(prov);
  }

  std::string type = "select";
  bool probes = false;
  std::string strategy;
  if (g.Type == "chain") {
    type = "relay";
  } else if (g.Type == "urltest") {
    type = "url-test";
    probes = true;
  } else if (g.Type == "failover") {
    type = "fallback";
    probes = true;
    // Only failover can connect directly, by listing DIRECT last; every other type warns below
    // instead.
    if (g.DirectIfAllFail) members.emplace_back("DIRECT");
  } else if (g.Type == "loadbalance") {
    type = "load-balance";
    probes = true;
    auto [s, loss] = cxStrategy(g.Strategy);
    strategy = std::move(s);
    if (loss == 1) {
      warn.add(
          "group {}: sticky-process became sticky-sessions (Clash keys on addresses, not "
          "processes)",
          quotedName);
    } else if (loss == 2) {
      warn.add("group {}: Clash has no random load balancing; round-robin is used", quotedName);
    }
  }
  if (g.DirectIfAllFail && g.Type != "failover") {
    warn.add("group {}: \"connect directly if all proxies fail\" was not exported", quotedName);
  }
  // REJECT fills a group left with neither members nor providers, so the group blocks instead of
  // being empty.
  if (members.empty() && use.empty()) {
    members.emplace_back("REJECT");
    warn.add("group {} has no members that could be exported; in Clash it blocks", quotedName);
  }

  yamlValue out;
  out.str("name", names_[g.ID]);
  out.str("type", type);
  out.textsOpt("proxies", std::move(members));
  out.textsOpt("use", std::move(use));
  // Probe settings are written for url-test, fallback and load-balance only, and tolerance for
  // url-test alone.
  if (probes) {
    out.strOpt("url", g.TestURL);
    out.numOpt("interval", g.Interval);
    if (g.Type == "urltest") out.numOpt("tolerance", g.Tolerance);
    out.numOpt("timeout", g.Timeout);
  }
  out.strOpt("strategy", std::move(strategy));
  return out;
}

std::string clashExp::target(std::string_view type, const std::string& ref, std::string_view desc) {
  // ref is looked up among exported proxies and groups, and a missing one blocks with a warning.
  // Any action type besides proxy and direct yields REJECT without a warning.
  if (type == "proxy") {
    if (auto it = names_.find(ref); it != names_.end()) return it->second;
    warn.add("{} uses {}, which was not exported; it blocks instead", desc, quoteInput(ref));
    return "REJECT";
  }
  if (type == "direct") return "DIRECT";
  return "REJECT";
}

cxCondOrReason clashExp::hostConds(std::string_view entry) {
  cxCondOrReason r;
  auto h = parseHost(entry);
  if (!h) {
    r.reason = fmt::format("{} was left out: {}", quoteInput(entry), h.error().message());
    return r;
  }
  switch (h->kind) {
    case hostKind::exactName:
      r.conds.push_back({"DOMAIN", h->value});
      break;
    case hostKind::wildcard:
      r.conds.push_back({"DOMAIN-REGEX", globToRegex(h->text)});
      break;
    case hostKind::suffix:
      r.conds.push_back({"DOMAIN-SUFFIX", h->value});
      break;
    case hostKind::keyword:
      // A comma would end the keyword early and make the rest a target or an option.
      if (h->value.find(',') != std::string::npos) {
        r.reason =
            fmt::format("the keyword {} was left out (Clash rules cannot contain commas)", h->text);
      } else {
        r.conds.push_back({"DOMAIN-KEYWORD", h->value});
      }
      break;
    case hostKind::regex:
      if (h->value.find(',') != std::string::npos) {
        r.reason = fmt::format(
            "the regular expression {} was left out (Clash rules cannot contain commas)", h->text);
      } else {
        r.conds.push_back({"DOMAIN-REGEX", h->value});
      }
      break;
    case hostKind::singleAddr:
      r.conds.push_back(cxNetCond(base::Prefix(h->first, h->first.bitLen()), remoteDNS_));
      break;
    case hostKind::addrRange:
      // A range becomes one condition per prefix that rangePrefixes returns for it.
      for (const base::Prefix& p : rangePrefixes(h->first, h->last)) {
        r.conds.push_back(cxNetCond(p, remoteDNS_));
      }
      break;
    case hostKind::network:
      r.conds.push_back(cxNetCond(h->network, remoteDNS_));
      break;
    case hostKind::computerName:
      r.reason = fmt::format("{} was left out (Clash cannot express it)", h->text);
      break;
    case hostKind::simpleHostnames:
      // Matches names without a dot, the Clash counterpart of simple hostnames.
      r.conds.push_back({"DOMAIN-REGEX", "^[^.]+$"});
      break;
    case hostKind::lan:
      for (const base::Prefix& p : lanNetworks()) r.conds.push_back(cxNetCond(p, remoteDNS_));
      break;
  }
  return r;
}

std::string clashExp::ruleSet(const std::string& id) {
  if (auto it = setNames_.find(id); it != setNames_.end()) return it->second;
  // Repeated ids resolve to the last matching set. An id with no set returns "" and is not cached.
  const model::RuleSet* rs = nullptr;  // the last one with the id
  if (profile_.RuleSets) {
    for (const model::RuleSet& s : *profile_.RuleSets) {
      if (s.ID == id) rs = &s;
    }
  }
  if (rs == nullptr) return "";

  std::string provName(trim(cxReplaceCommas(rs->Name)));
  if (provName.empty()) provName = rs->ID;
  while (ruleProvs_.count(provName) != 0) provName += "_";
  const std::string quotedName = quoteInput(rs->Name);

  const std::vector<std::string> entries = modelList(rs->Entries);
  const clashSetFormat clash = parseClashSetFormat(rs->Format);
  const std::string_view f = rs->Format;
  // Clash downloads a set itself only when the set has a URL and a format Clash reads: a Clash
  // format or one of these plain file formats.
  const bool fileFormat = f == "plain-cidr" || f == "cidr" || f == "domains" || f == "mrs";
  yamlValue prov;
  if (!rs->URL.empty() && (clash.ok || fileFormat)) {
    std::string behavior, format;
    if (clash.ok) {
      behavior = clash.behavior;
      if (clash.text) format = "text";
      // A Clash format without a behavior infers it from the entries known so far. With no entries
      // it falls back to classical and warns.
      if (behavior.empty()) {
        behavior = inferBehavior(entries);
        if (entries.empty()) {
          warn.add(
              "rule set {}: its Clash behavior is unknown and it has not been downloaded; it was "
              "written as classical — check it",
              quotedName);
        }
      }
    } else if (f == "plain-cidr" || f == "cidr") {
      behavior = "ipcidr";
      format = "text";
    } else if (f == "domains") {
      behavior = "domain";
      format = "text";
      warn.add(
          "rule set {}: Clash reads a plain domain list as exact names (Orvo Proxy Manager also "
          "matches their subdomains)",
          quotedName);
    } else {  // mrs
      format = "mrs";
      // An mrs file is taken as ipcidr only when its known entries infer as ipcidr, and as domain
      // otherwise.
      behavior = !entries.empty() && inferBehavior(entries) == "ipcidr" ? "ipcidr" : "domain";
    }
    prov.str("type", "http");
    prov.str("behavior", std::move(behavior));
    prov.strOpt("format", std::move(format));
    prov.str("url", rs->URL);
    // The cache file is named after the provider, passed through safeFileName.
    prov.str("path", "./rule_providers/" + safeFileName(provName) + ".yaml");
    prov.numOpt("interval", cxProviderInterval(rs->Interval));
  } else {
    // Without a readable download, the set's current entries are written inline as classical
    // conditions. An empty set is cached as "", so its warning appears once and rules simply get
    // no RULE-SET for it.
    if (entries.empty()) {
      warn.add(
          "rule set {} is empty or in a format Clash cannot read; rules that use it match their "
          "other hosts only",
          quotedName);
      setNames_[id] = "";
      return "";
    }
    std::vector<std::string> payload;
    for (const std::string& e : entries) {
      cxCondOrReason c = hostConds(e);
      if (!c.reason.empty()) warn.add("rule set {}: {}", quotedName, c.reason);
      // Payload lines carry no target, so inner() is used. Each entry that hostConds refuses
      // leaves a warning and no line.
      for (const clashCond& cond : c.conds) payload.push_back(cond.inner());
    }
    if (!rs->URL.empty()) {
      warn.add(
          "rule set {}: Clash cannot read its {} format, so its current entries were written "
          "inline",
          quotedName, quoteInput(rs->Format));
    }
    prov.str("type", "inline");
    prov.str("behavior", "classical");
    prov.textsOpt("payload", std::move(payload));
  }
  ruleProvs_.emplace(provName, std::move(prov));
  setNames_[id] = provName;
  return provName;
}

std::vector<std::string> clashExp::rule(const model::Rule& r) {
  const std::string desc = fmt::format("rule {}", quoteInput(r.Name));
  // SSIDs drop the whole rule, since leaving them out would make it match on every network.
  if (!trim(r.SSIDs).empty()) {
    warn.add("{} was not exported: Clash cannot limit a rule to Wi-Fi networks", desc);
    return {};
  }
  if (!r.Interface.empty() || !r.DNS.empty() || !r.QUIC.empty()) {
    warn.add("{}: its interface, name resolution and QUIC settings were not exported", desc);
  }

  // Each element of groups is one kind of condition whose entries are alternatives; the kinds must
  // all hold. When apps or hosts are given but none can be expressed, the rule is dropped rather
  // than widened.
  std::vector<std::vector<clashCond>> groups;
  if (!r.Apps.empty()) {
    std::vector<clashCond> apps;
    for (const std::string& item : modelList(r.Apps)) {
      cxCondOrReason c = clashAppCond(item);
      if (!c.reason.empty()) warn.add("{}: {}", desc, c.reason);
      for (clashCond& cond : c.conds) apps.push_back(std::move(cond));
    }
    if (apps.empty()) {
      warn.add("{} was not exported: none of its applications can be expressed", desc);
      return {};
    }
    groups.push_back(std::move(apps));
  }
  if (!r.Hosts.empty() || !r.RuleSet.empty()) {
    std::vector<clashCond> hosts;
    for (const std::string& item : modelList(r.Hosts)) {
      cxCondOrReason c = hostConds(item);
      if (!c.reason.empty()) warn.add("{}: {}", desc, c.reason);
      for (clashCond& cond : c.conds) hosts.push_back(std::move(cond));
    }
    if (!r.RuleSet.empty()) {
      std::string prov = ruleSet(r.RuleSet);
      // The rule set counts as one more host condition, and a set cached as "" adds none.
      if (!prov.empty()) hosts.push_back({"RULE-SET", std::move(prov)});
    }
    if (hosts.empty()) {
      warn.add("{} was not exported: none of its target hosts can be expressed", desc);
      return {};
    }
    groups.push_back(std::move(hosts));
  }
  if (!r.Ports.empty()) {
    std::vector<clashCond> ports;
    // Ports that normPort rejects are skipped silently. When none remain, the rule carries no port
    // condition.
    for (const std::string& item : modelList(r.Ports)) {
      if (auto p = normPort(item)) ports.push_back({"DST-PORT", *p});
    }
    if (!ports.empty()) groups.push_back(std::move(ports));
  }
  if (!r.Network.empty()) groups.push_back({{"NETWORK", cxAsciiUpper(r.Network)}});

  const std::string tgt = target(r.Action.Type, r.Action.Ref, desc);
  if (groups.empty()) {
    warn.add("{} has no conditions: it became MATCH, so the rules after it never apply in Clash",
             desc);
    return {"MATCH," + tgt};
  }
  std::vector<std::string> lines;
  // A single kind needs no AND: each condition becomes its own line with the same target, which
  // Clash reads as alternatives in order.
  if (groups.size() == 1) {
    for (const clashCond& c : groups.front()) lines.push_back(c.line(tgt));
    return lines;
  }
  // Several kinds nest. For example, apps {chrome.exe} with ports 443 and 80 and target T give
  // "AND,((PROCESS-NAME,chrome.exe),(OR,((DST-PORT,443),(DST-PORT,80)))),T", if normPort keeps the
  // numbers as written.
  std::string line = "AND,(";
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) line += ",";
    const std::vector<clashCond>& g = groups[i];
    if (g.size() == 1) {
      line += "(" + g.front().inner() + ")";
      continue;
    }
    line += "(OR,(";
    for (size_t j = 0; j < g.size(); ++j) {
      if (j > 0) line += ",";
      line += "(" + g[j].inner() + ")";
    }
    line += "))";
  }
  line += ")," + tgt;
  lines.push_back(std::move(line));
  return lines;
}

yamlValue clashExp::build() {
  const model::Options& o = profile_.Options;
  // remoteDNS_ must be set before any rule is converted, because hostConds reads it.
  remoteDNS_ = profile_.DNS.Mode == "remote";
  yamlValue dnsOut = dns();

  // Proxies are named before groups, so when the names collide the proxy keeps the name and the
  // group is renamed.
  yamlValue proxies = yamlValue::list();
  if (profile_.Proxies) {
    for (const model::Proxy& p : *profile_.Proxies) {
      if (auto out = proxy(p)) proxies.items.push_back(std::move(*out));
    }
  }
  if (profile_.Groups) {
    // All group names are assigned before any group is converted, so groups may reference each
    // other in any order.
    for (const model::Group& g : *profile_.Groups) name(g.Name, g.ID);
  }
  // Each subscription becomes an http proxy provider with a fixed health check. subProvs_ records
  // which group lists it in use, so this loop must run before the groups are converted.
  if (profile_.Subscriptions) {
    for (const model::Subscription& s : *profile_.Subscriptions) {
      std::string n(trim(s.Name));
      if (n.empty()) n = s.ID;
      while (proxyProvs_.count(n) != 0) n += "_";
      yamlValue health;
      health.flag("enable", true);
      health.str("url", std::string(kClashHealthCheckURL));
      health.num("interval", kClashHealthCheckInterval);
      yamlValue prov;
      prov.str("type", "http");
      prov.str("url", s.URL);
      prov.numOpt("interval", cxProviderInterval(s.Interval));
      prov.str("path", "./proxy_providers/" + safeFileName(n) + ".yaml");
      prov.put("health-check", std::move(health));
      proxyProvs_.emplace(n, std::move(prov));
      subProvs_.emplace_back(s.Group, std::move(n));
    }
  }
  yamlValue groups = yamlValue::list();
  if (profile_.Groups) {
    for (const model::Group& g : *profile_.Groups) groups.items.push_back(group(g));
  }

  std::vector<std::string> rules;
  auto add = [&rules](std::vector<std::string> lines) {
    for (std::string& l : lines) rules.push_back(std::move(l));
  };
  // The exclusions come first as direct rules, so they win over every profile rule.
  if (!modelList(o.ExcludeApps).empty()) {
    model::Rule r;
    r.Name = "Excluded applications";
    r.Enabled = true;
    r.Apps = o.ExcludeApps;
    r.Action.Type = "direct";
    add(rule(r));
  }
  if (!o.ExcludeHosts.empty()) {
    model::Rule r;
    r.Name = "Excluded hosts";
    r.Enabled = true;
    r.Hosts = o.ExcludeHosts;
    r.Action.Type = "direct";
    add(rule(r));
  }
  std::string final = "DIRECT";
  size_t disabled = 0;
  if (profile_.Rules) {
    for (const model::Rule& r : *profile_.Rules) {
      // The Default rule is never written as a line. Its target, the last one if there are
      // several, becomes the final MATCH, which is DIRECT when there is none.
      if (r.Default) {
        final = target(r.Action.Type, r.Action.Ref, "the Default rule");
      } else if (!r.Enabled) {
        ++disabled;
      } else {
        add(rule(r));
      }
    }
  }
  if (disabled > 0) {
    warn.add("{} disabled rules were left out (Clash has no disabled rules)", disabled);
  }
  // MATCH is always the last line. Rule sets became providers while the rules were built, so
  // ruleProvs_ is complete by now.
  rules.push_back("MATCH," + final);

  yamlValue doc;
  doc.numOpt("mixed-port", o.ListenPort);
  doc.flag("allow-lan", o.AllowLAN);
  if (!o.InboundUser.empty()) {
    doc.put("authentication", yamlValue::texts({o.InboundUser + ":" + o.InboundPass}));
  }
  doc.str("mode", "rule");
  // Only debug and error have Clash names of their own; normal and any other level become info.
  doc.str("log-level",
          o.LogLevel == "debug" || o.LogLevel == "error" ? o.LogLevel : std::string("info"));
  doc.flag("ipv6", profile_.DNS.IPv6 != "block");
  if (o.Mode == "tun") {
    yamlValue tun;
    tun.flag("enable", true);
    tun.str("stack", "mixed");
    tun.flag("auto-route", true);
    tun.flag("auto-detect-interface", true);
    // TUN mode gets fixed settings that route all traffic and hijack DNS on port 53.
    tun.put("dns-hijack", yamlValue::texts({"any:53"}));
    doc.put("tun", std::move(tun));
  }
  doc.put("dns", std::move(dnsOut));
  doc.put("proxies", std::move(proxies));
  yamlValue provs;
  for (auto& [n, p] : proxyProvs_) provs.put(n, std::move(p));
  doc.nodeOpt("proxy-providers", std::move(provs));
  doc.put("proxy-groups", std::move(groups));
  yamlValue ruleProvs;
  for (auto& [n, p] : ruleProvs_) ruleProvs.put(n, std::move(p));
  doc.nodeOpt("rule-providers", std::move(ruleProvs));
  doc.put("rules", yamlValue::texts(std::move(rules)));
  return doc;
}

}  // namespace

std::string safeFileName(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Path separators, colons, spaces and control bytes become "_", so "My Set/v2" gives
    // "My_Set_v2".
    if (c == '/' || c == '\\' || c == ':' || c == ' ' || static_cast<unsigned char>(c) < 0x20) {
      c = '_';
    }
  }
  return out;
}

ExportResult ExportClash(const model::Profile& profile) {
  clashExp x(profile);
  const yamlValue doc = x.build();
  ExportResult out;
  // The warnings are returned whether writing succeeds or not; on failure Data keeps its default
  // value.
  if (auto text = writeYAML(doc); !text) {
    out.Err = base::errorf("clash: {}", text.error().message());
  } else {
    out.Data = std::move(*text);
  }
  out.Warnings = x.warn.out();
  return out;
}

}  // namespace orvo::proxy::importer

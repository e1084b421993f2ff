// The Clash import's entry and its first passes: the general settings, the "dns" section and
// the proxies. The later passes (providers, groups, chains, rule providers, rules) are in
// clash_passes.cpp.
#include "proxy/importer/clash.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/netaddr.hpp"
#include "base/text.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/lists.hpp"

namespace orvo::proxy::importer {

namespace {

// The top-level keys of which a Clash configuration holds at least one.
constexpr std::string_view kClashKeys[] = {
    "proxies",         "proxy-groups", "rules",      "rule-providers",
    "proxy-providers", "dns",          "mixed-port", "port",
    "socks-port",      "tun",          "mode"};

}  // namespace

// Initialised once, on first call, as C++ guarantees for function-local statics even with
// concurrent callers. proxyFields consults it only to word the skip reason, so a recognised but
// refused type ("vmess proxies are not supported") is told apart from an unknown one.
const std::set<std::string, std::less<>>& refusedClashTypes() {
  static const std::set<std::string, std::less<>> kTypes = {
      "vmess", "vless",     "hysteria", "hysteria2", "tuic",      "wireguard",
      "snell", "ssr",       "mieru",    "anytls",    "socks4",    "direct",
      "dns",   "tailscale", "masque",   "sudoku",    "shadowtls", "juicity"};
  return kTypes;
}

clashImp::clashImp(const yamlDoc& doc) : walker_(doc, kYAMLBudget), profile_(newProfile()) {}

// ---- general settings ----

void clashImp::general(const ymap& top) {
  model::Options& o = profile_.Options;
  // The first of the three keys holding a port in 1..65535 wins, and the rest are not read. For
  // example, mixed-port: 0 with port: 7890 gives 7890. Out-of-range values are passed over without
  // a warning.
  for (const char* key : {"mixed-port", "port", "socks-port"}) {
    const auto port = walker_.intv(top, key);
    if (port && *port >= 1 && *port <= 65535) {
      o.ListenPort = *port;
      break;
    }
  }
  if (const auto allow = walker_.boolv(top, "allow-lan")) o.AllowLAN = *allow;

  // Only the first account is used, split at its first colon: "u:p:q" gives user "u" and password
  // "p:q", and "u" alone gives an empty password.
  const std::vector<std::string> accounts = walker_.strList(top.at("authentication"));
  if (!accounts.empty()) {
    const std::string& first = accounts.front();
    const size_t colon = first.find(':');
    o.InboundUser = first.substr(0, colon);
    o.InboundPass = colon == std::string::npos ? "" : first.substr(colon + 1);
    if (accounts.size() > 1) {
      warn_.add("only the first of the {} accounts of the local proxy port was imported",
                accounts.size());
    }
  }

  // Clash's five levels fold onto three; an empty or unrecognised value leaves the profile's log
  // level unchanged.
  const std::string level = base::toLowerUnicode(walker_.str(top, "log-level"));
  if (level == "debug") {
    o.LogLevel = "debug";
  } else if (level == "info" || level == "warning") {
    o.LogLevel = "normal";
  } else if (level == "error" || level == "silent") {
    o.LogLevel = "error";
  }

  const std::string mode = base::toLowerUnicode(walker_.str(top, "mode"));
  // A missing or "rule" mode passes silently. Any other mode only warns, since the imported
  // profile always routes by its rules.
  if (!mode.empty() && mode != "rule") {
    warn_.add("mode {} was not imported: Orvo Proxy Manager always applies the rules",
              quoteInput(mode));
  }

  // boolv yields an optional, so the comparison with false holds only for an explicit ipv6: false.
  // A missing key keeps the DNS IPv6 setting.
  if (walker_.boolv(top, "ipv6") == false) profile_.DNS.IPv6 = "block";

  const ymap tun = walker_.mappingDepth(top.at("tun"), 0);
  // Only an explicit tun.enable: true switches the mode; a missing or false value leaves it as it
  // was.
  if (walker_.boolv(tun, "enable").value_or(false)) o.Mode = "tun";

  if (top.has("hosts")) warn_.add("the hosts section (static name mappings) was not imported");
  if (top.has("sub-rules")) warn_.add("sub-rules were not imported (SUB-RULE is not supported)");
}

// ---- DNS ----

std::vector<std::string> clashDNSPattern(std::string_view entry, warnings& w) {
  // The prefix test runs on a lower-cased copy, so GEOSITE:cn is refused as well, while an entry
  // that is kept keeps its case.
  std::string e(trim(entry));
  const std::string low = base::toLowerUnicode(e);
  for (std::string_view ref : {"geosite:", "rule-set:", "geoip:"}) {
    if (low.starts_with(ref)) {
      w.add(
          "dns: the fake-ip-filter entry {} was not imported (GeoSite and rule-set references are "
          "not supported)",
          quoteInput(e));
      return {};
    }
  }
  // A bare * maps to the simple-hostnames token, which the exporter turns back into *, so the pair
  // survives a round trip.
  if (e == "*") return {"%SimpleHostnames%"};
  // Clash's leading-dot form is rewritten for parseHost, so ".example.com" becomes
  // "*.example.com". A double dot is left as written for parseHost to judge.
  if (e.starts_with(".") && !e.starts_with("..")) e.insert(0, "*");
  auto host = parseHost(e);
  // An entry parseHost refuses is warned with its message and contributes nothing; a valid one
  // contributes exactly its text form.
  if (!host) {
    w.add("dns: the fake-ip-filter entry {} was not imported: {}", quoteInput(e),
          host.error().message());
    return {};
  }
  return {host->text};
}

void clashImp::dns(ynode node) {
  const ymap v = walker_.mappingDepth(node, 0);
  // Nothing in the profile's DNS changes when the section is missing, is not a mapping, or has an
  // explicit enable: false.
  if (!v.exists()) return;
  if (walker_.boolv(v, "enable") == false) return;
  model::DNS& d = profile_.DNS;

  // fake-ip maps to remote, and redir-host or normal to local; any other value keeps the profile's
  // mode.
  const std::string mode = base::toLowerUnicode(walker_.str(v, "enhanced-mode"));
  if (mode == "fake-ip") {
    d.Mode = "remote";
  } else if (mode == "redir-host" || mode == "normal") {
    d.Mode = "local";
  }

  if (const std::string range = walker_.str(v, "fake-ip-range"); !range.empty()) {
    if (std::string net = fakeNetwork(range, true, 24); !net.empty()) {
      d.FakeIPv4 = std::move(net);
    } else {
      warn_.add(
          "dns: fake-ip-range {} is not an IPv4 network of /24 or larger; the default {} is "
          "used",
          quoteInput(range), d.FakeIPv4);
    }
  }
  if (const std::string range = walker_.str(v, "fake-ip-range6"); !range.empty()) {
    if (std::string net = fakeNetwork(range, false, 112); !net.empty()) {
      d.FakeIPv6 = std::move(net);
    } else {
      warn_.add("dns: fake-ip-range6 {} is not valid; the default {} is used", quoteInput(range),
                d.FakeIPv6);
    }
  }

  const std::vector<std::string> filter = walker_.strList(v.at("fake-ip-filter"));
  const bool whitelist = base::equalFoldASCII(walker_.str(v, "fake-ip-filter-mode"), "whitelist");
  // In blacklist mode the Clash entries are appended to the profile's existing list. Whitelist
  // mode discards that list and sets OnlyListed even with an empty filter, leaving an empty list.
  // With neither a filter nor whitelist mode the list is untouched.
  if (!filter.empty() || whitelist) {
    std::vector<std::string> items;
    if (!whitelist) items = modelList(d.List);
    for (const std::string& e : filter) {
      for (std::string& s : clashDNSPattern(e, warn_)) items.push_back(std::move(s));
    }
    if (items.size() > 1) dropRepeats(items);
    d.List = joinList(items);
    d.OnlyListed = whitelist;
  }

  // Servers that normDNSServer cannot use come back empty and are dropped. The profile's servers
  // are replaced only when at least one survives, so an all-invalid list keeps the previous
  // servers.
  std::vector<std::string> servers;
  for (const std::string& e : walker_.strList(v.at("nameserver"))) {
    if (std::string s = normDNSServer(e, warn_); !s.empty()) servers.push_back(std::move(s));
  }
  dropRepeats(servers);
  if (!servers.empty()) d.Servers = std::move(servers);

  // fallback and nameserver-policy have no place in the profile and are only reported.
  if (v.has("fallback")) warn_.add("dns: the fallback servers were not imported");
  if (v.has("nameserver-policy")) {
    warn_.add("dns: per-domain servers (nameserver-policy) were not imported");
  }
  if (walker_.boolv(v, "ipv6") == false) d.IPv6 = "block";
}

// ---- proxies ----

std::string clashImp::entryName(const ymap& v, size_t index, bool group) {
  std::string name = walker_.str(v, "name");
  // An unnamed entry is named by its 1-based position in its own list, so the proxy at index 2
  // becomes "proxy 3".
  if (name.empty()) {
    name = fmt::format("{} {}", group ? "group" : "proxy", index + 1);
    warn_.add("{}: entry {} has no name; it was called {}", group ? "proxy-groups" : "proxies",
              index + 1, quoteInput(name));
  }
  // byName_ holds the proxies and groups registered so far. A proxy refused by proxyFields is
  // never registered, so a later entry may reuse its name unchanged. renameFrom_[name] carries
  // uniqueName's counter for each taken name between calls.
  if (byName_.count(name) == 0) return name;
  std::string renamed = uniqueName(name, byName_, renameFrom_[name]);
  if (group) {
    warn_.add("the group name {} is already used by a proxy or group; the group was renamed {}",
              quoteInput(name), quoteInput(renamed));
  } else {
    warn_.add(
        "the proxy name {} is used twice; the second proxy was renamed {} (groups and rules use "
        "the first)",
        quoteInput(name), quoteInput(renamed));
  }
  return renamed;
}

void clashImp::proxy(ynode node, size_t index) {
  const ymap v = walker_.mappingDepth(node, 0);
  if (!v.exists()) {
    warn_.add("proxies: entry {} is not a mapping and was skipped", index + 1);
    return;
  }
  // The name is settled before the fields are read, so every warning from proxyFields can name the
  // proxy.
  const std::string name = entryName(v, index, false);
  model::Proxy p;
  // A refused proxy is recorded in skipped_ with its reason and takes no id; the partly filled p
  // is discarded.
  if (const std::string reason = proxyFields(v, name, p); !reason.empty()) {
    skipped_.emplace(name, reason);
    warn_.add("proxy {} was skipped: {}", quoteInput(name), reason);
    return;
  }
  // Checked after a proxy proves usable and before it is added. Only usable proxies count, and the
  // list never grows past kMaxClashProxies. The throw stops the import instead of skipping one
  // entry.
  if (profile_.Proxies->size() >= kMaxClashProxies) {
    throw limitError(fmt::format("the file holds more than {} proxies", kMaxClashProxies));
  }
  p.ID = ids_.fresh("p");
  p.Label = name;
  // The lookup tables are keyed by final name and by id; typeByID_ keeps the lower-cased Clash
  // type.
  byName_[name] = p.ID;
  typeByID_[p.ID] = base::toLowerUnicode(walker_.str(v, "type"));
  nameByID_[p.ID] = name;
  // A dialer-proxy is only noted here; dialerChains resolves it after groupsPass1 has run.
  if (std::string via = walker_.str(v, "dialer-proxy"); !via.empty()) {
    dialers_.push_back(clashDialer{name, p.ID, std::move(via)});
  }
  profile_.Proxies->push_back(std::move(p));
}

model::TLS clashImp::tlsBlock(const ymap& v, const std::string& name) {
  model::TLS t;
  t.ServerName = walker_.str(v, "sni");
  if (t.ServerName.empty()) t.ServerName = walker_.str(v, "servername");
  if (std::vector<std::string> alpn = walker_.strList(v.at("alpn")); !alpn.empty()) {
    t.ALPN = std::move(alpn);
  }
  t.Insecure = walker_.boolv(v, "skip-cert-verify").value_or(false);
  if (const std::string fp = walker_.str(v, "fingerprint"); !fp.empty()) {
    // certFingerprint returns empty for anything that is not a SHA-256 hash. The field then stays
    // empty and only a warning is left.
    t.Fingerprint = certFingerprint(fp);
    if (t.Fingerprint.empty()) {
      warn_.add(
          "proxy {}: the certificate fingerprint {} is not a SHA-256 hash and was not imported",
          quoteInput(name), quoteInput(fp));
    }
  }
  return t;
}

std::string clashImp::proxyFields(const ymap& v, const std::string& name, model::Proxy& p) {
  const std::string type = base::toLowerUnicode(walker_.str(v, "type"));
  std::string host = walker_.str(v, "server");
  // Leading and trailing brackets are stripped, so "[2001:db8::1]" becomes "2001:db8::1". A value
  // made only of brackets becomes empty and is refused below.
  const size_t first = host.find_first_not_of("[]");
  host =
      first == std::string::npos ? "" : host.substr(first, host.find_last_not_of("[]") + 1 - first);
  p.Host = host;

  // Checks run in a fixed order: no type, then an unknown or refused type, an unusable server, and
  // a bad port. The first failure is the reason returned.
  if (type.empty()) return "it has no type";
  const bool known = type == "ss" || type == "shadowsocks" || type == "ssh" || type == "http" ||
                     type == "socks5" || type == "trojan";
  if (!known) {
    if (refusedClashTypes().count(type) != 0)
      return fmt::format("{} proxies are not supported", type);
    return fmt::format("unknown proxy type {}", quoteInput(type));
  }
  // A server containing a space, tab or slash is refused, which rejects values such as a URL.
  if (host.empty() || host.find_first_of(" \t/") != std::string::npos) {
    return "it has no valid server";
  }
  const auto port = walker_.intv(v, "port");
  if (!port || *port < 1 || *port > 65535) return "it has no valid port";
  p.Port = *port;
  p.UDP = walker_.boolv(v, "udp").value_or(false);
  p.Interface = walker_.str(v, "interface-name");

  if (type == "ss" || type == "shadowsocks") {
    p.Type = "shadowsocks";
    p.Cipher = base::toLowerUnicode(walker_.str(v, "cipher"));
    p.Password = walker_.raw(v, "password");
    // A missing cipher refuses the proxy, while an unrecognised one is kept with a warning.
    if (p.Cipher.empty()) return "it has no cipher";
    if (ssCipherSet().count(p.Cipher) == 0) {
      warn_.add(
          "proxy {}: the cipher {} may not be supported (Orvo Proxy Manager supports "
          "aes-128-gcm, aes-256-gcm and chacha20-ietf-poly1305)",
          quoteInput(name), quoteInput(p.Cipher));
    }
    if (const std::string plugin = walker_.str(v, "plugin"); !plugin.empty()) {
      warn_.add(
          "proxy {}: the {} plugin is not supported; the proxy was imported without it and may "
          "not connect",
          quoteInput(name), quoteInput(plugin));
    }
    if (walker_.boolv(v, "udp-over-tcp").value_or(false)) {
      warn_.add("proxy {}: UDP over TCP is not supported", quoteInput(name));
    }
  } else if (type == "ssh") {
    p.Type = "ssh";
    p.Username = walker_.str(v, "username");
    if (p.Username.empty()) p.Username = walker_.str(v, "user");
    p.Password = walker_.raw(v, "password");
    const std::string key = walker_.raw(v, "private-key");
    const std::string_view keyText = trim(key);
    if (!keyText.empty()) {
      // A value without a PEM header is taken for a file path. It is reported and not imported,
      // and the password stays in use.
      if (keyText.find("-----BEGIN") == std::string_view::npos) {
        warn_.add("proxy {}: its private key is the file {}; paste the key into the proxy",
                  quoteInput(name), quoteInput(keyText));
      } else {
        p.SSHKey = key;
        const bool hadPassword = !p.Password.empty();
        // With a PEM key, the password field carries the key's passphrase instead, empty when none
        // is given. Any plain password is dropped with a warning.
        p.Password = walker_.raw(v, "private-key-passphrase");
        if (hadPassword) {
          warn_.add("proxy {} has both a password and a private key; the private key is used",
                    quoteInput(name));
        }
      }
    }
    // Only the first host key is converted. When sshFingerprint cannot read it, SSHHostKey stays
    // empty.
    const std::vector<std::string> hostKeys = walker_.strList(v.at("host-key"));
    if (!hostKeys.empty()) {
      if (auto fp = sshFingerprint(hostKeys.front())) {
        p.SSHHostKey = std::move(*fp);
      } else {
        warn_.add(
            "proxy {}: the host key could not be read; the key is trusted on first use instead",
            quoteInput(name));
      }
      if (hostKeys.size() > 1) {
        warn_.add("proxy {}: only the first of {} host keys was kept", quoteInput(name),
                  hostKeys.size());
      }
    }
  } else if (type == "http") {
    // Clash's http type is stored as model type https. The exporter maps both https and http back
    // to http and warns only for plain http.
    p.Type = "https";
    p.Username = walker_.str(v, "username");
    p.Password = walker_.raw(v, "password");
    if (walker_.boolv(v, "tls").value_or(false)) p.TLS = tlsBlock(v, name);
    const ymap headers = walker_.mappingDepth(v.at("headers"), 0);
    // User-Agent is matched without regard to ASCII case, and a non-scalar value becomes an empty
    // agent. Every other header is reported and dropped.
    for (const std::string_view header : headers.keys()) {
      if (base::equalFoldASCII(header, "User-Agent")) {
        p.UserAgent = std::string(walker_.scalar(headers.at(header)).value_or(""));
      } else {
        warn_.add("proxy {}: the header {} was not imported", quoteInput(name), quoteInput(header));
      }
    }
  } else if (type == "socks5") {
    p.Type = "socks5";
    p.Username = walker_.str(v, "username");
    p.Password = walker_.raw(v, "password");
    if (walker_.boolv(v, "tls").value_or(false)) p.TLS = tlsBlock(v, name);
  } else {
    // The remaining known type is trojan, which always gets a TLS block. A transport other than
    // tcp, or REALITY options, refuse the proxy.
    p.Type = "trojan";
    p.Password = walker_.raw(v, "password");
    const std::string network = base::toLowerUnicode(walker_.str(v, "network"));
    if (!network.empty() && network != "tcp") {
      return fmt::format("the {} transport is not supported", network);
    }
    if (v.has("reality-opts")) return "REALITY is not supported";
    p.TLS = tlsBlock(v, name);
  }
  return "";
}

// ---- entry ----

base::Result<ImportResult> ImportClash(std::string_view data) {
  // The size limit is checked before any parsing.
  if (data.size() > kMaxFileSize) return base::fail(std::string(kFileTooLarge));
  return guard("clash", [&]() -> base::Result<ImportResult> {
    auto doc = parseYAML(data, "clash");
    if (!doc) return base::fail(doc.error());
    clashImp imp(*doc);
    yw& walker = imp.walker();
    const ymap top = walker.mappingDepth(doc->root(), 0);
    if (!top.exists()) {
      return base::fail(
          std::string("clash: not a Clash/mihomo configuration (the top level is not a mapping)"));
    }
    // A top-level mapping counts as Clash only when it holds one of kClashKeys, so an unrelated
    // YAML file is refused before any pass runs.
    if (std::none_of(std::begin(kClashKeys), std::end(kClashKeys),
                     [&](std::string_view k) { return top.has(k); })) {
      return base::fail(std::string(
          "clash: not a Clash/mihomo configuration (no proxies, proxy-groups, rules or dns)"));
    }
    imp.general(top);
    imp.dns(top.at("dns"));
    const auto items = walker.seq(top.at("proxies"));
    // Room for the list at once: moving grown proxies took a sixth of a large import.
    imp.profile().Proxies->reserve(std::min(items.size(), kMaxClashProxies));
    // topIDs receives an id only when proxy() actually appended one, so refused entries leave no
    // gap and the list follows file order.
    for (size_t i = 0; i < items.size(); ++i) {
      const size_t before = imp.profile().Proxies->size();
      imp.proxy(items[i], i);
      if (imp.profile().Proxies->size() > before) {
        imp.topIDs().push_back(imp.profile().Proxies->back().ID);
      }
    }
    imp.providers(top.at("proxy-providers"));
    const std::vector<ymap> groups = imp.groupsPass1(top.at("proxy-groups"));
    imp.dialerChains();
    imp.groupsPass2(groups);
    imp.ruleProviders(top.at("rule-providers"));
    imp.rules(top.at("rules"));
    // finalize sees the profile only after every pass, and its warnings join the import's before
    // they are returned.
    finalize(imp.profile(), imp.warn());
    return ImportResult{std::move(imp.profile()), "clash", imp.warn().out()};
  });
}

}  // namespace orvo::proxy::importer

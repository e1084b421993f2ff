// The Surge/Shadowrocket import: the reading of the text into sections, the parameter grammar
// of proxy and group lines, and the passes over [General], [Proxy], [Proxy Group] and [Rule].
#include "proxy/importer/surge.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "base/url.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/lists.hpp"
#include "proxy/importer/rulelogic.hpp"

namespace orvo::proxy::importer {

namespace {

// Offending [Rule] lines are quoted this long, rule names cut this long.
constexpr size_t kSurgeLineClip = 60;
constexpr size_t kSurgeNameClip = 80;

// The proxies a "policy-regex-filter" may be tried on over one import: each try runs a
// regular expression that no byte of the file pays for.
constexpr size_t kMaxSurgeFilterTests = 20000000;

// The text without "[" and "]" at either end.
std::string_view stripBrackets(std::string_view s) {
  // Strips any run of brackets at either end: "[::1]" gives "::1", "[[a]]" gives "a", and a text
  // of brackets alone gives empty.
  const size_t first = s.find_first_not_of("[]");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of("[]") + 1 - first);
}

// The last element of a slash-separated path, trailing slashes ignored: "." for an empty path,
// "/" for one of slashes alone.
std::string_view lastElement(std::string_view path) {
  // "/a/b.txt/" gives "b.txt". "///" shrinks to "/" and returns it.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path's extension: from its last "." that has no "/" after it; empty when there is none.
std::string_view pathExtension(std::string_view path) {
  // Scans back from the end and stops at the first "/". "/x/ads.list" gives ".list", "/a.b/c"
  // gives nothing, and "/.hidden" gives ".hidden".
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

// The group types that carry a test URL, interval, tolerance and timeout, and that turn a DIRECT
// member into DirectIfAllFail.
bool isTestedGroup(std::string_view type) {
  return type == "urltest" || type == "failover" || type == "loadbalance";
}

}  // namespace

// ---- the text ----

const std::vector<iniLine>& iniDoc::section(const std::string& key) const {
  // Gives missing sections a lasting empty list to return by reference. Keys are lower-case, as
  // parseINI stores them.
  static const std::vector<iniLine> kNone;
  const auto it = lines.find(key);
  return it == lines.end() ? kNone : it->second;
}

// Lines before any header fall into the "" section. A repeated header appends to the same section.
// The first spelling of a name is kept for messages, and order records first appearances.
iniDoc parseINI(std::string_view text) {
  iniDoc d;
  std::vector<iniLine>* cur = &d.lines[""];
  int64_t n = 0;
  // Running to pos == size reads a last line that has no newline. A trailing newline just adds one
  // empty line, which is skipped.
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    // n counts every line, blank and comment lines too, so warnings point at the real line of the
    // file.
    ++n;
    // Checked before the comment test, since the marker itself starts with "#". The second field
    // is the managed address.
    if (line.size() >= 16 && line.starts_with("#!MANAGED-CONFIG")) {
      const auto fields = base::fieldsUnicode(line);
      if (fields.size() >= 2) d.managed = std::string(fields[1]);
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == ';' || line.starts_with("//")) continue;
    // "[Proxy Group]" is stored as "proxy group", so section names match in any case.
    if (line.front() == '[' && line.back() == ']') {
      const std::string_view name = trim(line.substr(1, line.size() - 2));
      std::string key = base::toLowerUnicode(name);
      if (d.names.count(key) == 0) {
        d.order.push_back(key);
        d.names.emplace(key, std::string(name));
      }
      cur = &d.lines[key];
      continue;
    }
    cur->push_back(iniLine{n, line});
  }
  return d;
}

// Commas inside double quotes do not split, and the quotes are kept for unquote. The result always
// has at least one item, "" for empty text, which lets callers read items[0]. For example, a,
// "b,c", d gives a, "b,c" and d.
std::vector<std::string> splitParams(std::string_view text) {
  std::vector<std::string> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ',' && !quoted) {
      out.emplace_back(trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.emplace_back(trim(text.substr(start)));
  return out;
}

// Trims, then removes one pair of enclosing quotes; whitespace inside the quotes stays.
std::string unquote(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return std::string(t);
}

// The keys without a hyphen that still count as key=value parameters; any key with a hyphen counts
// anyway.
const std::set<std::string, std::less<>>& surgeParamKeys() {
  static const std::set<std::string, std::less<>> kKeys = {
      "username", "password",   "sni",    "tfo",    "interface", "ws",       "obfs",
      "alpn",     "version",    "psk",    "tls13",  "url",       "interval", "tolerance",
      "timeout",  "persistent", "method", "hidden", "ecn",       "default"};
  return kKeys;
}

const std::string& surgeParams::get(std::string_view key) const {
  static const std::string kEmpty;
  const auto it = kv.find(key);
  return it == kv.end() ? kEmpty : it->second;
}

// An item becomes key=value only when the text before its first "=" is lower-case letters, digits
// and hyphens, and either holds a hyphen or is listed. "password=ab=c" gives the value "ab=c",
// while a positional "ab=cd" or "Foo=1" stays positional. A later repeat of a key replaces the
// earlier one.
surgeParams params(const std::vector<std::string>& items, size_t from) {
  surgeParams out;
  for (size_t i = from; i < items.size(); ++i) {
    const std::string_view item = items[i];
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = trim(item.substr(0, eq));
      const bool plain = !key.empty() && key.find_first_not_of(
                                             "abcdefghijklmnopqrstuvwxyz"
                                             "0123456789-") == std::string_view::npos;
      if (plain && (key.find('-') != std::string_view::npos || surgeParamKeys().count(key) != 0)) {
        out.kv.insert_or_assign(std::string(key), unquote(item.substr(eq + 1)));
        continue;
      }
    }
    out.positional.push_back(unquote(item));
  }
  return out;
}

// Accepts an optional sign and ASCII digits only. Anything from_chars cannot fit in 64 bits, or
// beyond the int64 range, gives nullopt.
std::optional<int64_t> surgeInteger(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // The magnitude as unsigned, so that the most negative value reads too.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // A negative number may reach 2^63, so "-9223372036854775808" reads.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  // Negates in unsigned arithmetic, so the most negative value comes out without signed overflow.
  return negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
}

// Reads seconds and returns whole milliseconds: "1.5" gives 1500 and "2e3" gives 2000000. Zero,
// negatives, "inf", "nan" and hex forms give nullopt.
std::optional<int64_t> surgeTimeoutMillis(std::string_view text) {
  text = trim(text);
  // Only the plain decimal form: sign, digits with at most one ".", an exponent of digits.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t mantissa = i;
  size_t digits = 0;
  bool dot = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      ++digits;
    } else if (text[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t expStart = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == expStart) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // from_chars does not take a leading "+", so it is skipped. A "-" is kept and then refused by
  // the check below. The text cannot be empty here, since a digit was found.
  const std::string_view number = text.substr(text[0] == '+' ? mantissa : 0);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
  // Out of a double's range either way: too large to read, or too small to be above 0.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (!(seconds > 0)) return std::nullopt;
  const double millis = seconds * 1000;
  // Keeps the cast in range: "1e300" gives nullopt.
  if (!(millis < 0x1p63)) return std::nullopt;
  // Truncates: "0.0005" is 0.5 ms and gives 0, not nullopt.
  return static_cast<int64_t>(millis);
}

// ---- the import ----

surgeImp::surgeImp() : profile_(newProfile()) {}

// Keys are matched in lower case. Keys it does not know are passed over without a warning.
void surgeImp::general(const std::vector<iniLine>& lines) {
  model::Options& o = profile_.Options;
  std::vector<std::string> servers;
  bool listening = false;
  for (const iniLine& line : lines) {
    const size_t eq = line.text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = base::toLowerUnicode(trim(line.text.substr(0, eq)));
    const std::string_view value = trim(line.text.substr(eq + 1));
    if (key == "loglevel") {
      const std::string level = base::toLowerUnicode(value);
      // "verbose" maps to verbose and info, notify or warning to normal. Other levels leave the
      // log level as it was.
      if (level == "verbose") {
        o.LogLevel = "verbose";
      } else if (level == "info" || level == "notify" || level == "warning") {
        o.LogLevel = "normal";
      }
    } else if (key == "ipv6") {
      // An unreadable value counts as true, so only a clear false blocks IPv6.
      if (!parseBool(value, true)) profile_.DNS.IPv6 = "block";
    } else if (key == "dns-server" || key == "encrypted-dns-server") {
      // Both keys feed one list. It is deduplicated and replaces the profile's servers only when
      // some entry was readable.
      for (const std::string& item : splitParams(value)) {
        if (std::string s = normDNSServer(item, warn_); !s.empty()) servers.push_back(std::move(s));
      }
    } else if (key == "skip-proxy") {
      std::vector<std::string> kept;
      for (const std::string& item : splitParams(value)) {
        if (item.empty() || item.find_first_of(";\"") != std::string::npos) continue;
        kept.push_back(item);
      }
      // Entries with ";" or a quote are dropped. A later skip-proxy line replaces an earlier one.
      o.SystemProxyBypass = joinList(kept);
    } else if (key == "always-real-ip" || key == "tun-excluded-routes" || key == "bypass-tun") {
      const bool dns = key == "always-real-ip";
      // Entries are added to what the field already holds, so repeated lines accumulate. Both TUN
      // keys fill ExcludeHosts, and always-real-ip fills the DNS list.
      std::string& field = dns ? profile_.DNS.List : o.ExcludeHosts;
      std::vector<std::string> entries = modelList(field);
      for (const std::string& item : splitParams(value)) {
        if (item.empty() || (dns && item.starts_with("-"))) continue;
        auto host = parseHost(item);
        if (!host) {
          warn_.add("[General] {}: {} was not imported: {}", key, quoteInput(item),
                    host.error().message());
          continue;
        }
        entries.push_back(std::move(host->text));
      }
      dropRepeats(entries);
      field = joinList(entries);
    } else if (key == "http-listen" || key == "mixed-listen" || key == "socks5-listen") {
      // The first readable listen line of the three keys wins.
      if (listening) continue;
      // The last colon splits host from port: "[::]:6152" gives host "::" and port 6152, which
      // allows LAN. A bare "6152" gives an empty host.
      const size_t colon = value.rfind(':');
      const std::string_view host = colon == std::string_view::npos
                                        ? std::string_view()
                                        : stripBrackets(value.substr(0, colon));
      const auto port =
          portNumber(trim(colon == std::string_view::npos ? value : value.substr(colon + 1)));
      if (!port) continue;
      listening = true;
      o.ListenPort = *port;
      if (host == "0.0.0.0" || host == "::") o.AllowLAN = true;
    } else if (key == "allow-wifi-access") {
      if (parseBool(value, false)) o.AllowLAN = true;
    }
  }
  if (!servers.empty()) {
    dropRepeats(servers);
    profile_.DNS.Servers = std::move(servers);
  }
}

// Expects "name = type, server, port, …", with a quoted name unquoted. The first line with a name
// wins.
void surgeImp::proxy(int64_t n, std::string_view text) {
  const size_t eq = text.find('=');
  const std::string name = eq == std::string_view::npos ? "" : unquote(text.substr(0, eq));
  const std::string_view def = eq == std::string_view::npos ? "" : trim(text.substr(eq + 1));
  if (name.empty() || def.empty()) {
    warn_.add("[Proxy] line {} is not \"name = type, …\" and was skipped", n);
    return;
  }
  if (byName_.count(name) != 0) {
    warn_.add("[Proxy] the name {} is used twice; line {} was skipped", quoteInput(name), n);
    return;
  }
  const std::vector<std::string> items = splitParams(def);
  const std::string type = base::toLowerUnicode(items[0]);
  // Direct and reject types are not proxies; they register their name as a built-in that groups
  // and rules can use.
  if (type == "direct") {
    builtin_[name] = "direct";
    return;
  }
  if (type == "reject" || type == "reject-drop" || type == "reject-no-drop" ||
      type == "reject-tinygif") {
    builtin_[name] = "block";
    return;
  }
  const surgeParams pr = params(items, 1);
  model::Proxy p;
  if (std::string reason = proxyFields(type, pr, name, p); !reason.empty()) {
    warn_.add("proxy {} was skipped: {}", quoteInput(name), reason);
    // The reason is kept so that groups and rules naming this proxy can say why it is gone.
    skipped_[name] = std::move(reason);
    return;
  }
  // Checked before adding, so at most kMaxSurgeProxies proxies are kept.
  if (profile_.Proxies->size() >= kMaxSurgeProxies) {
    throw limitError(fmt::format("the file holds more than {} proxies", kMaxSurgeProxies));
  }
  p.ID = ids_.fresh("p");
  p.Label = name;
  byName_[name] = p.ID;
  // The chain is only recorded here; underlyingChains builds it once all groups exist.
  if (const std::string& via = pr.get("underlying-proxy"); !via.empty()) {
    chains_.push_back(clashDialer{name, p.ID, via});
  }
  profile_.Proxies->push_back(std::move(p));
}

// Returns "" when p was filled, or the reason it cannot be imported. The server and port are the
// first two positional items.
std::string surgeImp::proxyFields(const std::string& type, const surgeParams& pr,
                                  const std::string& name, model::Proxy& p) {
  static const std::set<std::string, std::less<>> kRefused = {
      "ssr",      "tuic",   "tuic-v5",  "vless",    "vmess",     "snell",
      "snell-v4", "anytls", "external", "hysteria", "hysteria2", "wireguard"};
  static const std::set<std::string, std::less<>> kAccepted = {
      "ss", "shadowsocks", "custom", "http", "https", "socks5", "socks5-tls", "trojan", "ssh"};
  if (kRefused.count(type) != 0) return type + " proxies are not supported";
  if (kAccepted.count(type) == 0) return fmt::format("unknown proxy type {}", quoteInput(type));

  const std::vector<std::string>& pos = pr.positional;
  if (pos.size() < 2) return "it has no server and port";
  p.Host = std::string(stripBrackets(pos[0]));
  const auto port = portNumber(trim(pos[1]));
  // A server with a blank in it is refused by the engine along with the whole profile.
  if (p.Host.empty() || p.Host.find_first_of(" \t") != std::string::npos || !port) {
    return "it has no valid server and port";
  }
  p.Port = *port;
  // A keyed value wins; otherwise the positional item at that index is used, and "" when there is
  // none.
  auto fallback = [&](std::string_view key, size_t index) {
    const std::string& v = pr.get(key);
    if (!v.empty() || pos.size() <= index) return v;
    return pos[index];
  };
  const std::string user = fallback("username", 2);
  const std::string password = fallback("password", 3);
  p.UDP = parseBool(pr.get("udp-relay"), false);
  p.Interface = pr.get("interface");

  // Only the https, socks5-tls and trojan types build TLS settings.
  auto tls = [&] {
    model::TLS t;
    t.ServerName = pr.get("sni");
    t.Insecure = parseBool(pr.get("skip-cert-verify"), false) ||
                 parseBool(pr.get("skip-common-name-verify"), false);
    // The value splits on commas, so "h2,http/1.1" gives two protocols. In the line it must be
    // quoted, alpn="h2,http/1.1", or splitParams would cut it first.
    if (const std::string& alpn = pr.get("alpn"); !alpn.empty()) {
      std::vector<std::string> pieces;
      for (size_t start = 0;;) {
        const size_t comma = alpn.find(',', start);
        pieces.push_back(alpn.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      t.ALPN = std::move(pieces);
    }
    if (const std::string& fp = pr.get("server-cert-fingerprint-sha256"); !fp.empty()) {
      t.Fingerprint = certFingerprint(fp);
    }
    return t;
  };

  if (type == "http" || type == "https" || type == "socks5" || type == "socks5-tls" ||
      type == "ssh") {
    // Plain http and https both become "https"; only https gets TLS. socks5 and socks5-tls become
    // socks5.
    p.Type = type == "http" || type == "https" ? "https" : type == "ssh" ? "ssh" : "socks5";
    p.Username = user;
    p.Password = password;
    if (type == "https" || type == "socks5-tls") p.TLS = tls();
    if (type == "ssh") {
      if (const std::string& key = pr.get("private-key"); !key.empty()) {
        warn_.add(
            "proxy {}: its private key {} is stored in Surge's keystore; paste the key into the "
            "proxy",
            quoteInput(name), quoteInput(key));
      }
    }
    return "";
  }
  if (type == "trojan") {
    p.Type = "trojan";
    // Trojan has no username, so its password sits at position 2.
    p.Password = fallback("password", 2);
    // A WebSocket trojan is refused outright, not imported without the transport.
    if (parseBool(pr.get("ws"), false)) return "the WebSocket transport is not supported";
    p.TLS = tls();
    return "";
  }
  p.Type = "shadowsocks";
  p.Cipher = pr.get("encrypt-method");
  if (p.Cipher.empty()) p.Cipher = pr.get("method");
  p.Cipher = base::toLowerUnicode(p.Cipher);
  p.Password = pr.get("password");
  if (type == "custom") {
    if (p.Cipher.empty() && pos.size() > 2) p.Cipher = base::toLowerUnicode(pos[2]);
    if (p.Password.empty() && pos.size() > 3) p.Password = pos[3];
  }
  if (p.Cipher.empty()) return "it has no encrypt-method";
  // An unlisted cipher is still imported, only with a warning.
  if (ssCipherSet().count(p.Cipher) == 0) {
    warn_.add(
        "proxy {}: the cipher {} may not be supported (Orvo Proxy Manager supports aes-128-gcm, "
        "aes-256-gcm and chacha20-ietf-poly1305)",
        quoteInput(name), quoteInput(p.Cipher));
  }
  if (!pr.get("obfs").empty()) {
    warn_.add(
        "proxy {}: obfuscation plugins are not supported; the proxy was imported without it and "
        "may not connect",
        quoteInput(name));
  }
  return "";
}

// ---- groups ----

std::vector<surgeGroup> surgeImp::groupsPass1(const std::vector<iniLine>& lines) {
  // Every group is created first as an empty select group with its ID, so that pass 2 can resolve
  // members that name groups appearing later. Its type, keyed parameters and member names are kept
  // for pass 2.
  std::vector<surgeGroup> out;
  for (const iniLine& line : lines) {
    const size_t eq = line.text.find('=');
    std::string name = eq == std::string_view::npos ? "" : unquote(line.text.substr(0, eq));
    const std::string_view def = eq == std::string_view::npos ? "" : trim(line.text.substr(eq + 1));
    if (name.empty() || def.empty()) {
      warn_.add("[Proxy Group] line {} is not \"name = type, …\" and was skipped", line.n);
      continue;
    }
    if (byName_.count(name) != 0) {
      // Only the new group is renamed; the old name keeps pointing at whatever held it first.
      std::string renamed = uniqueName(name, byName_, renameFrom_[name]);
      warn_.add("the group name {} is already used by a proxy or group; the group was renamed {}",
                quoteInput(name), quoteInput(renamed));
      name = std::move(renamed);
    }
    const std::vector<std::string> items = splitParams(def);
    surgeGroup sg;
    // The index into Groups stays valid, since later additions such as chain groups are appended
    // at the end.
    sg.idx = profile_.Groups->size();
    sg.n = line.n;
    sg.typ = base::toLowerUnicode(items[0]);
    sg.kv = params(items, 1);
    // The positional items are the member names; they are moved out and positional is left empty.
    sg.members = std::move(sg.kv.positional);
    sg.kv.positional.clear();

    model::Group g;
    g.ID = ids_.fresh("g");
    g.Name = name;
    g.Type = "select";
    g.Members.emplace();
    byName_[name] = g.ID;
    profile_.Groups->push_back(std::move(g));
    out.push_back(std::move(sg));
  }
  return out;
}

// Must run after groupsPass1, so an underlying-proxy may name a group, and before groupsPass2 and
// rules, so both see the proxy's name rebound to its chain. The via name resolves through byName_
// as it stands at that moment.
void surgeImp::underlyingChains() {
  for (const clashDialer& d : chains_) {
    const auto via = byName_.find(d.via);
    if (via == byName_.end()) {
      const auto b = builtin_.find(d.via);
      // A via of a direct built-in means connecting directly, which the proxy already does.
      if (b != builtin_.end() && b->second == "direct") continue;
      warn_.add("proxy {}: its underlying-proxy {} does not exist; the proxy is used directly",
                quoteInput(d.name), quoteInput(d.via));
      continue;
    }
    if (via->second == d.id) {
      // A proxy reached through itself would never connect.
      warn_.add("proxy {}: its underlying-proxy {} is the proxy itself; the proxy is used directly",
                quoteInput(d.name), quoteInput(d.via));
      continue;
    }
    model::Group chain = dialerChain(d, ids_.fresh("g"), via->second);
    // From here the proxy's name means the chain group, so members and rules that name it go
    // through the underlying proxy.
    byName_[d.name] = chain.ID;
    profile_.Groups->push_back(std::move(chain));
  }
}

void surgeImp::addMember(model::Group& g, const std::string& id) {
  // members_ counts across all groups of the import; passing the limit throws and ends the import.
  if (++members_ > kMaxSurgeMembers) {
    throw limitError(
        fmt::format("the groups of the file hold more than {} members", kMaxSurgeMembers));
  }
  g.Members->push_back({id, true});
}

// Known proxies, groups and chains are added. DIRECT and names starting with REJECT are recognised
// in any case, e.g. "reject-tinygif". Other names are warned about and dropped.
void surgeImp::member(model::Group& g, const std::string& name) {
  if (const auto it = byName_.find(name); it != byName_.end()) {
    addMember(g, it->second);
    return;
  }
  std::string policy;
  if (const auto b = builtin_.find(name); b != builtin_.end()) {
    policy = b->second;
  } else {
    const std::string up = base::toUpperUnicode(name);
    if (up == "DIRECT") {
      policy = "direct";
    } else if (up.starts_with("REJECT")) {
      policy = "block";
    }
  }
  if (policy == "block") {
    warn_.add("group {}: the {} choice was not imported", quoteInput(g.Name), name);
  } else if (policy == "direct") {
    // g.Type must already be set, so groupsPass2 sets the type before adding members.
    if (isTestedGroup(g.Type)) {
      g.DirectIfAllFail = true;
      warn_.add("group {}: its DIRECT member became \"connect directly if all proxies fail\"",
                quoteInput(g.Name));
    } else {
      warn_.add(
          "group {}: the DIRECT choice was not imported (groups hold proxies; use a Direct rule "
          "instead)",
          quoteInput(g.Name));
    }
  } else if (const auto skip = skipped_.find(name); skip != skipped_.end()) {
    warn_.add("group {}: member {} was skipped ({})", quoteInput(g.Name), quoteInput(name),
              skip->second);
  } else {
    warn_.add("group {}: member {} does not exist", quoteInput(g.Name), quoteInput(name));
  }
}

// For each group, in this order: type, listed members, proxies added by filter, repeats removed,
// subscription from policy-path, test settings, and a warning when it ends up empty.
void surgeImp::groupsPass2(const std::vector<surgeGroup>& groups) {
  size_t filterTests = 0;
  for (const surgeGroup& sg : groups) {
    model::Group& g = (*profile_.Groups)[sg.idx];
    const surgeParams& kv = sg.kv;
    std::vector<std::string> names = sg.members;
    if (sg.typ == "select") {
      g.Type = "select";
    } else if (sg.typ == "url-test") {
      g.Type = "urltest";
    } else if (sg.typ == "smart") {
      g.Type = "urltest";
      warn_.add("group {}: smart groups were imported as url-test groups", quoteInput(g.Name));
    } else if (sg.typ == "fallback") {
      g.Type = "failover";
    } else if (sg.typ == "load-balance") {
      g.Type = "loadbalance";
      // persistent=true maps to consistent-hash; anything else to random.
      g.Strategy = parseBool(kv.get("persistent"), false) ? "consistent-hash" : "random";
    } else if (sg.typ == "ssid" || sg.typ == "subnet") {
      g.Type = "select";
      // The listed members are dropped; only the default policy, when given, remains.
      names.clear();
      if (const std::string& def = kv.get("default"); !def.empty()) names.push_back(def);
      warn_.add(
          "group {} chooses its policy by network ({}), which cannot be expressed; it was "
          "imported as a select group of its default policy",
          quoteInput(g.Name), sg.typ);
    } else {
      g.Type = "select";
      warn_.add(
          "group {} has the type {}, which cannot be expressed; it was imported as a select group",
          quoteInput(g.Name), quoteInput(sg.typ));
    }

    for (const std::string& name : names) member(g, name);

    std::unique_ptr<RE2> filter;
    if (const std::string& text = kv.get("policy-regex-filter"); !text.empty()) {
      RE2::Options opts;
      opts.set_log_errors(false);
      filter = std::make_unique<RE2>(text, opts);
      // A pattern RE2 cannot compile, such as one with lookaround, is dropped, and
      // include-all-proxies then adds every proxy unfiltered.
      if (!filter->ok()) {
        warn_.add(
            "group {}: the policy-regex-filter {} is not supported by the regular-expression "
            "syntax (RE2) and was ignored",
            quoteInput(g.Name), quoteInput(text));
        filter.reset();
      }
    }
    // Only proxies from [Proxy] are added, never groups. The filter is a partial match on the
    // label, so "HK" keeps "HK 01". The filter-test count runs over all groups.
    if (parseBool(kv.get("include-all-proxies"), false)) {
      for (const model::Proxy& p : *profile_.Proxies) {
        if (filter) {
          if (++filterTests > kMaxSurgeFilterTests) {
            throw limitError(
                fmt::format("the group filters of the file would be tried on more than {} proxies",
                            kMaxSurgeFilterTests));
          }
          if (!RE2::PartialMatch(p.Label, *filter)) continue;
        }
        addMember(g, p.ID);
      }
    }

    std::unordered_set<std::string> seen;
    // Drops a group listed as its own member and repeated members, keeping the first.
    std::erase_if(*g.Members, [&](const model::Member& m) {
      return m.Ref == g.ID || !seen.insert(m.Ref).second;
    });

    if (!kv.get("include-other-group").empty()) {
      warn_.add("group {}: include-other-group was not imported; add those members by hand",
                quoteInput(g.Name));
    }
    const std::string& path = kv.get("policy-path");
    // A web address becomes a subscription feeding this group; an unreadable update-interval is
    // passed on as 0.
    if (path.starts_with("http://") || path.starts_with("https://")) {
      if (!profile_.Subscriptions) profile_.Subscriptions.emplace();
      model::Subscription s;
      s.ID = subIDs_.fresh("sub");
      s.Name = g.Name;
      s.URL = path;
      s.Interval = clashHours(surgeInteger(kv.get("update-interval")).value_or(0));
      s.Group = g.ID;
      profile_.Subscriptions->push_back(std::move(s));
    } else if (!path.empty()) {
      warn_.add("group {} reads its proxies from the local file {}; import that file separately",
                quoteInput(g.Name), quoteInput(path));
    }

    if (isTestedGroup(g.Type)) {
      g.TestURL = kv.get("url");
      // A negative value reads as none: the engine refuses a group that holds one.
      g.Interval = std::max<int64_t>(0, surgeInteger(kv.get("interval")).value_or(0));
      g.Tolerance = std::max<int64_t>(0, surgeInteger(kv.get("tolerance")).value_or(0));
      g.Timeout = surgeTimeoutMillis(kv.get("timeout")).value_or(0);
    }
    // A group fed by a policy-path is not warned about, since its members come from elsewhere.
    if (g.Members->empty() && path.empty()) {
      warn_.add("group {} has no usable members", quoteInput(g.Name));
    }
  }
}

// ---- rules ----

base::Result<cond> surgeImp::remoteSet(std::string_view address, std::string_view format) {
  // The format and address together form the key, so the same address used with both formats makes
  // two sets, while a repeat reuses one.
  std::string key = fmt::format("{} {}", format, address);
  if (const auto it = remote_.find(key); it != remote_.end()) return cond{"hosts", {}, it->second};
  const auto u = base::parseUrl(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::fail(
        fmt::format("the rule set {} is not a web address (local rule sets are not supported)",
                    quoteInput(address)));
  }
  std::string_view name = lastElement(u->path);
  const std::string_view ext = pathExtension(u->path);
  if (name.ends_with(ext)) name.remove_suffix(ext.size());
  model::RuleSet set;
  set.ID = setIDs_.fresh("rs");
  set.Name = name.empty() || name == "." || name == "/" ? u->host : std::string(name);
  set.URL = std::string(address);
  set.Format = std::string(format);
  // Every rule set made here gets the same fixed interval of 24.
  set.Interval = 24;
  if (!profile_.RuleSets) profile_.RuleSets.emplace();
  remote_.emplace(std::move(key), set.ID);
  cond c{"hosts", {}, set.ID};
  profile_.RuleSets->push_back(std::move(set));
  return c;
}

// Built-in names resolve first. Any other name goes through policyAction, and a failure marks the
// rule broken with the reason.
void surgeImp::target(model::Rule& r, std::string_view policy) {
  const std::string name = unquote(policy);
  if (const auto b = builtin_.find(name); b != builtin_.end()) {
    r.Action.Type = b->second;
    r.Action.Ref.clear();
    return;
  }
  policyResult res = policyAction(name, byName_, skipped_);
  if (!res.reason.empty()) {
    brokenAction(r, res.reason, warn_);
    return;
  }
  r.Action.Type = std::move(res.type);
  r.Action.Ref = std::move(res.ref);
}

void surgeImp::rules(const std::vector<iniLine>& lines) {
  ruleConv rc;
  // The rule-set hook: "LAN" becomes a host condition, "SYSTEM" is refused, and any other value is
  // a remote classical-text set.
  rc.ruleSets = [this](std::string_view value) -> base::Result<cond> {
    const std::string up = base::toUpperUnicode(value);
    if (up == "LAN") return hostCond("%LAN%");
    if (up == "SYSTEM")
      return base::fail(std::string("the built-in SYSTEM rule set is not supported"));
    return remoteSet(value, "clash-classical-text");
  };
  rc.domainSets = [this](std::string_view value) { return remoteSet(value, "domains"); };

  // The rules are merged as they are made; the Default rule is held back.
  ruleMerger merge(*profile_.Rules);
  std::optional<model::Rule> def;
  int64_t afterFinal = 0;
  // The first FINAL or MATCH with a policy ends the list; every line after it is only counted.
  for (const iniLine& line : lines) {
    if (def) {
      ++afterFinal;
      continue;
    }
    const std::vector<std::string> parts = splitRuleLine(line.text);
    const std::string type = base::toUpperUnicode(parts[0]);
    if (type == "FINAL" || type == "MATCH") {
      // An empty policy ("FINAL,") counts as none: it would block everything.
      if (parts.size() < 2 || parts[1].empty()) {
        warn_.add("[Rule] line {} has no policy and was skipped", line.n);
        continue;
      }
      model::Rule r;
      r.Name = "Default";
      r.Enabled = true;
      r.Default = true;
      target(r, parts[1]);
      def = std::move(r);
      continue;
    }
    // A rule line is type, value and policy, and anything from its fourth part on is passed as
    // options.
    if (parts.size() < 3) {
      warn_.add("[Rule] line {} ({}) is incomplete and was skipped", line.n,
                clip(line.text, kSurgeLineClip));
      continue;
    }
    const std::vector<std::string> options(parts.begin() + 3, parts.end());
    auto made = convert(rc, type, parts[1], options);
    if (!made) {
      warn_.add("[Rule] line {} ({}) was skipped: {}", line.n, clip(line.text, kSurgeLineClip),
                made.error().message());
      continue;
    }
    nameLineRules(*made, type, parts[1], kSurgeNameClip);
    // One line can make several profile rules; each gets the line's policy and is merged in order.
    for (model::Rule& r : *made) {
      target(r, parts[2]);
      merge.add(r);
    }
  }
  if (afterFinal > 0) {
    warn_.add("{} rules after FINAL were ignored (FINAL ends the rule list)", afterFinal);
  }
  warnNoResolve(warn_, rc.noResolveCount);
  // The Default rule is added after finish, so it stays last and unmerged.
  merge.finish();
  if (def) profile_.Rules->push_back(std::move(*def));
}

// ---- entry ----

base::Result<ImportResult> ImportSurge(std::string_view data) {
  // The size is checked on the raw input, before any conversion.
  if (data.size() > kMaxFileSize) return base::fail(std::string(kFileTooLarge));
  return guard("surge", [&]() -> base::Result<ImportResult> {
    const std::string text = toUTF8(std::string(data));
    const iniDoc doc = parseINI(text);
    // At least one of the four known sections must be present.
    if (!doc.has("general") && !doc.has("proxy") && !doc.has("proxy group") && !doc.has("rule")) {
      return base::fail(std::string(
          "surge: not a Surge or Shadowrocket configuration (no [General], [Proxy], [Proxy "
          "Group] or [Rule] section)"));
    }
    surgeImp imp;
    if (!doc.managed.empty()) {
      // The address usually carries the subscription's token: only its scheme and host show.
      imp.warn().add(
          "this is a managed profile from {}; it was imported once and will not update itself",
          base::redactURL(doc.managed));
    }
    // The order matters: proxies before groups, group shells before chains, chains before members,
    // and all names before rules.
    imp.general(doc.section("general"));
    const std::vector<iniLine>& proxies = doc.section("proxy");
    // The reservation is capped, since proxy() throws past the limit anyway.
    imp.profile().Proxies->reserve(std::min(proxies.size(), kMaxSurgeProxies));
    for (const iniLine& line : proxies) imp.proxy(line.n, line.text);
    const std::vector<surgeGroup> groups = imp.groupsPass1(doc.section("proxy group"));
    imp.underlyingChains();
    imp.groupsPass2(groups);
    imp.rules(doc.section("rule"));
    // Sections left over are warned about in their first order and original spelling. Lines before
    // any header are not reported.
    for (const std::string& key : doc.order) {
      if (key.empty() || key == "general" || key == "proxy" || key == "proxy group" ||
          key == "rule") {
        continue;
      }
      imp.warn().add("the [{}] section was not imported", doc.names.at(key));
    }
    finalize(imp.profile(), imp.warn());
    return ImportResult{std::move(imp.profile()), "surge", imp.warn().out()};
  });
}

}  // namespace orvo::proxy::importer

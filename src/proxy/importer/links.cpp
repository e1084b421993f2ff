/*
 * Turns share links and plain proxy lines into model::Proxy records. ParseLinksAs checks the size,
 * then readLinkList converts the text to UTF-8. When the text itself holds no proxy line, it falls
 * back to a base64-decoded body, then walks every line: lines with a scheme go through
 * lookupScheme and parseLink, the others through parseBulkLine with the chosen bare type. Each
 * parser writes its output only on success, and each failing line becomes a warning with its
 * 1-based number, so one bad line never stops the list. Messages quote lines through redactLine,
 * so user information shows the user but not the password. When the guarded read yields an error,
 * ParseLinksAs returns the warnings gathered so far, then that error, and no proxies.
 */
#include "proxy/importer/links.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/text.hpp"
#include "proxy/importer/lists.hpp"

namespace orvo::proxy::importer {

using base::fail;
using base::Result;
using base::Status;

namespace {

// Shared by splitHostPortLoose and parseBulkLine: unbracketed text with more than one colon is
// refused with this hint, since the port cannot be told apart from the address.
constexpr std::string_view kBracketsHint = "put IPv6 addresses in brackets ([2001:db8::1]:1080)";
// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"
constexpr size_t kMaxIPv6Text = 45;
// How far anyProxyLine looks: positions 0 to 2,000.
constexpr size_t kProxyLineProbe = 2001;

// Value of one hex digit of either case, or -1 so that unescape can refuse the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plusIsBlank` for query texts. nullopt for a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: with "%4" at the end, i + 2 equals the size and the
      // whole text is refused, while "%41" yields the byte 0x41 and i then skips both digits.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Returns the first value of a possibly repeated key, and empty both when the key is missing and
// when it has no values, so callers treat absent and empty alike.
std::string firstValue(const queryValues& q, std::string_view key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

// The first `max` lines of the text.
std::vector<std::string> splitLines(std::string_view text, size_t max) {
  // A text ending in a newline yields a final empty line ("a\nb\n" gives "a", "b", ""), and an
  // empty text yields one empty line. Only the first max lines are copied, which keeps the
  // anyProxyLine probe cheap on a huge list.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (lines.size() < max) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Splits at `sep` into at most `n` pieces; the last keeps any further separators.
std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n) {
  // Example: splitN("h:1080:bob:p:w", ':', 4) gives "h", "1080", "bob", "p:w", so a password may
  // hold colons; with n = npos it splits at every separator.
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s = s.substr(i + 1);
  }
  out.push_back(s);
  return out;
}

bool hasBlankOrTab(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos; }

}  // namespace

// ---- the scheme table ----

const linkScheme* lookupScheme(std::string_view scheme) {
  // Built once on first use through a function-local static; the keys are string_views into
  // literals, so they stay valid for the program's life. socks5h maps to socks5 and socks4a to
  // socks4, while http and https both give the https type with no default port.
  static const std::unordered_map<std::string_view, linkScheme> kTable = [] {
    std::unordered_map<std::string_view, linkScheme> t{
        {"socks", {"socks5", 1080}},  {"socks5", {"socks5", 1080}},  {"socks5h", {"socks5", 1080}},
        {"socks4", {"socks4", 1080}}, {"socks4a", {"socks4", 1080}}, {"http", {"https", 0}},
        {"https", {"https", 0}},      {"ss", {"shadowsocks", 0}},    {"trojan", {"trojan", 443}},
        {"ssh", {"ssh", 22}},
    };
    // Refused schemes are known but get a row with an empty type, so parseLink reports them as
    // unsupported instead of as not a proxy link.
    for (std::string_view refused :
         {"vmess", "vless", "hysteria", "hysteria2", "hy2", "tuic", "wireguard", "wg", "ssr",
          "snell", "anytls", "juicity", "mieru", "naive+https", "naive+quic", "shadowtls"}) {
      t.emplace(refused, linkScheme{});
    }
    return t;
  }();
  auto it = kTable.find(scheme);
  // The lookup is exact, so callers must lower-case the scheme first, as readLinkList does.
  return it == kTable.end() ? nullptr : &it->second;
}

size_t schemePrefix(std::string_view line) {
  const size_t i = line.find("://");
  if (i == std::string_view::npos || i == 0) return 0;
  for (const char c : line.substr(0, i)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return 0;
  }
  return i;
}

// ---- small pieces ----

std::string linkUnescape(std::string_view text) {
  // A malformed escape falls back to the raw text instead of failing, so a password holding a
  // literal '%' is kept as written.
  auto s = unescape(text, false);
  return s ? std::move(*s) : std::string(text);
}

// Pairs split at '&' and at their first '='. '+' reads as a blank, and a key without '=' gets an
// empty value. Empty pairs and pairs with a malformed escape are dropped, and a repeated key
// collects its values in order: "a=1&&a=2&b" gives a: [1, 2] and b: [""].
queryValues parseQuery(std::string_view query) {
  queryValues q;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    q[std::move(*key)].push_back(std::move(*value));
  }
  return q;
}

bool isIPv6(std::string_view text) {
  auto a = base::parseAddr(text);
  return a && a->is6();
}

// Accepts an IP literal without a zone, or a name that checkHostname passes after Unicode
// lower-casing with wildcards refused; errors quote the host as given.
Status checkProxyHost(std::string_view host) {
  if (host.empty()) return fail("no host");
  if (auto a = base::parseAddr(host)) {
    if (!a->zone().empty()) return fail(quoted("{}: zones are not supported", host));
    return base::ok();
  }
  if (!checkHostname(base::toLowerUnicode(host), false)) {
    return fail(quoted("{} is not a host name or address", host));
  }
  return base::ok();
}

Result<hostAndPort> splitHostPortLoose(std::string_view text, int defaultPort) {
  // Examples: "[2001:db8::1]:1080" gives that address and 1080, and "h" with defaultPort 22 gives
  // port 22. "h" with defaultPort 0 fails with "has no port", and an unbracketed "2001:db8::1"
  // fails with the bracket hint because a second colon makes the port ambiguous.
  const std::string_view t = trim(text);
  std::string_view host;
  std::string_view port;
  if (!t.empty() && t.front() == '[') {
    const size_t close = t.find(']');
    if (close == std::string_view::npos) return fail(quoted("{} has an unclosed '['", t));
    // An empty pair "[]" leaves an empty host, which checkProxyHost refuses as "no host".
    host = t.substr(1, close - 1);
    const std::string_view after = t.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(quoted("{} is not host:port", t));
      port = after.substr(1);
    }
  } else {
    const size_t colon = t.find(':');
    if (colon != std::string_view::npos && t.find(':', colon + 1) != std::string_view::npos) {
      return fail(base::Error::New(fmt::format("{}: {}", quoteInput(t), kBracketsHint)));
    }
    host = t.substr(0, colon);
    if (colon != std::string_view::npos) port = t.substr(colon + 1);
  }
  // The host is checked before the port, so a bad host is the error reported even when the port is
  // bad too.
  if (auto st = checkProxyHost(host); !st) return fail(st.error());
  hostAndPort hp{std::string(host), defaultPort};
  if (!port.empty()) {
    // portNumber refuses 0 and values above 65535, so a port from the text is always 1 to 65535,
    // and it wins over defaultPort.
    auto n = portNumber(port);
    if (!n) return fail(quoted("{} has an invalid port", t));
    hp.port = *n;
  } else if (defaultPort == 0) {
    return fail(quoted("{} has no port", t));
  }
  return hp;
}

// ---- Shadowsocks ----

Result<ssCredentials> ssUserinfo(std::string_view userinfo) {
  // Two forms are accepted: plain "method:password", possibly percent-escaped, or the same text in
  // base64. A colon after unescaping picks the plain form, since base64 text never contains one.
  // The method is lower-cased, and the password keeps any later colons.
  std::string u = linkUnescape(userinfo);
  if (u.find(':') == std::string::npos) {
    auto decoded = decodeBase64Loose(u);
    if (!decoded) return fail("the ss:// user info is not valid base64");
    u = std::move(*decoded);
  }
  const size_t colon = u.find(':');
  // A colon at the start means an empty method, which is refused like a missing colon.
  if (colon == std::string::npos || colon == 0)
    return fail("the ss:// link has no method:password");
  return ssCredentials{base::toLowerUnicode(std::string_view(u).substr(0, colon)),
                       u.substr(colon + 1)};
}

void ssWarnings(const queryValues& query, warnings& w, const model::Proxy& p) {
  // Only a warning: the proxy is still imported with the cipher exactly as given.
  if (ssCipherSet().count(p.Cipher) == 0) {
    w.add(
        "{}: the cipher {} may not be supported (Orvo Proxy Manager supports aes-128-gcm, "
        "aes-256-gcm and chacha20-ietf-poly1305)",
        hostPort(p.Host, p.Port), quoteInput(p.Cipher));
  }
  // Plugin options follow the first ';', so for "name;opts" only "name" is quoted.
  const std::string plugin = firstValue(query, "plugin");
  if (!plugin.empty()) {
    w.add(
        "{}: the plugin {} is not supported; the proxy was imported without it and may not "
        "connect",
        hostPort(p.Host, p.Port), quoteInput(std::string_view(plugin).substr(0, plugin.find(';'))));
  }
}

// ---- one link ----

Status parseLink(std::string_view scheme, std::string_view rest, warnings& w, model::Proxy& out) {
  // The caller passes the scheme already lower-cased and rest as the text after "://". The
  // fragment is cut off first and the query second, so a '?' or '@' inside the label never reaches
  // the later splits.
  const linkScheme* row = lookupScheme(scheme);
  if (row == nullptr) return fail(fmt::format("{}:// is not a proxy link", scheme));
  if (row->type.empty()) return fail(fmt::format("{}:// proxies are not supported", scheme));

  model::Proxy p;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.Label = std::string(trim(linkUnescape(rest.substr(hash + 1))));
    rest = rest.substr(0, hash);
  }
  queryValues query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = parseQuery(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (scheme == "ss" && rest.find('@') == std::string_view::npos) {
    // The whole "method:password@host:port" in base64.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    auto decoded = decodeBase64Loose(rest);
    if (!decoded) return fail("the ss:// link is not valid base64");
    const size_t at = decoded->rfind('@');
    if (at == std::string::npos) return fail("the ss:// link has no server");
    const std::string_view info = std::string_view(*decoded).substr(0, at);
    const size_t colon = info.find(':');
    if (colon == std::string_view::npos) return fail("the ss:// link has no method:password");
    // Port 0 because this form has no default port.
    auto hp = splitHostPortLoose(std::string_view(*decoded).substr(at + 1), 0);
    if (!hp) return fail(hp.error());
    p.Type = "shadowsocks";
    p.Host = std::move(hp->host);
    p.Port = hp->port;
    p.Cipher = base::toLowerUnicode(info.substr(0, colon));
    p.Password = std::string(info.substr(colon + 1));
    ssWarnings(query, w, p);
    out = std::move(p);
    return base::ok();
  }

  std::string_view userinfo;
  std::string_view server = rest;
  // The last '@' splits user information from the server, so an unescaped '@' in a password still
  // works; without any '@' the user information is empty.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    userinfo = rest.substr(0, at);
    server = rest.substr(at + 1);
  }
  if (const size_t slash = server.find('/'); slash != std::string_view::npos) {
    const std::string_view path = server.substr(slash);
    server = server.substr(0, slash);
    // Only http and https links with a path other than "/" fail; for other schemes the path is
    // dropped silently.
    if ((scheme == "http" || scheme == "https") && path != "/") {
      return fail("it is a web address with a path, not a proxy");
    }
  }
  auto hp = splitHostPortLoose(server, row->defaultPort);
  if (!hp) return fail(hp.error());
  p.Type = std::string(row->type);
  p.Host = std::move(hp->host);
  p.Port = hp->port;

  // User and password split at the first colon, so the password may hold colons. Each half is
  // unescaped on its own, so an escaped %3A in the user stays in the user.
  const size_t colon = userinfo.find(':');
  const std::string user = linkUnescape(userinfo.substr(0, colon));
  const std::string password =
      colon == std::string_view::npos ? std::string() : linkUnescape(userinfo.substr(colon + 1));

  // Used only for trojan and https links. sni wins over peer. Any of the three insecure keys that
  // parseBool reads as true turns verification off, and none of them can turn it back on.
  auto tlsRecord = [&] {
    model::TLS tls;
    tls.ServerName = firstValue(query, "sni");
    if (tls.ServerName.empty()) tls.ServerName = firstValue(query, "peer");
    for (std::string_view key : {"allowInsecure", "insecure", "skip-cert-verify"}) {
      if (parseBool(firstValue(query, key), false)) tls.Insecure = true;
    }
    return tls;
  };

  if (scheme == "ss") {
    auto cred = ssUserinfo(userinfo);
    if (!cred) return fail(cred.error());
    p.Cipher = std::move(cred->cipher);
    p.Password = std::move(cred->password);
    ssWarnings(query, w, p);
  } else if (scheme == "socks4" || scheme == "socks4a") {
    p.UserID = user;
    p.SOCKS4A = scheme == "socks4a";
  } else if (scheme == "trojan") {
    // Trojan has no user: the whole user information, colons included, is the password.
    p.Password = linkUnescape(userinfo);
    const std::string type = base::toLowerUnicode(firstValue(query, "type"));
    // An absent type means TCP; any other transport fails the whole link, as does REALITY security
    // below.
    if (!type.empty() && type != "tcp") {
      return fail(fmt::format("trojan over {} is not supported", type));
    }
    if (base::equalFoldUnicode(firstValue(query, "security"), "reality")) {
      return fail("trojan with REALITY is not supported");
    }
    model::TLS tls = tlsRecord();
    if (const std::string alpn = firstValue(query, "alpn"); !alpn.empty()) {
      std::vector<std::string> items;
      // Every comma-separated item is kept in order, empty ones included.
      for (std::string_view item : splitN(alpn, ',', std::string::npos)) items.emplace_back(item);
      tls.ALPN = std::move(items);
    }
    p.TLS = std::move(tls);
  } else {
    // ssh, http, https and the SOCKS5 schemes.
    p.Username = user;
    p.Password = password;
    if (scheme == "https") p.TLS = tlsRecord();
  }

  // Tested on the type so that socks4a links warn too; the socks4 branch never stores the
  // password.
  if (p.Type == "socks4" && !password.empty()) {
    w.add("{}: SOCKS4 has no password; it was ignored", hostPort(p.Host, p.Port));
  }
  // out is written only here and in the base64 ss branch, so a failing link leaves the caller's
  // record untouched.
  out = std::move(p);
  return base::ok();
}

// ---- one line without a scheme ----

std::string redactLine(std::string_view line) {
  // Follows the layouts parseBulkLine accepts so that the password field is hidden:
  // "bob:pw@h:1080" becomes "bob:***@h:1080", "h:1080:bob:pw" becomes "h:1080:bob:***", and "h
  // 1080 bob pw" becomes "h 1080 bob ***". A line whose part before the last '@' has no colon
  // carries no password and is returned unchanged.
  std::string out;
  if (const size_t at = line.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = line.substr(0, at);
    const size_t colon = info.find(':');
    if (colon == std::string_view::npos) return std::string(line);
    return fmt::format("{}:***{}", info.substr(0, colon), line.substr(at));
  }
  // Keeps the first `keep` pieces split at `sep` and hides the rest.
  auto hideAfter = [](std::string_view s, char sep, size_t keep) {
    // Returns s unchanged when it holds fewer than keep separators; otherwise it cuts after the
    // keep-th one, so keep 2 on "1080:bob:pw" gives "1080:bob:***".
    size_t pos = 0;
    for (size_t k = 0; k < keep; ++k) {
      pos = s.find(sep, pos);
      if (pos == std::string_view::npos) return std::string(s);
      ++pos;
    }
    return std::string(s.substr(0, pos)) + "***";
  };
  if (!line.empty() && line.front() == '[') {
    const size_t close = line.find(']');
    // parseBulkLine refuses an unclosed bracket, so there is no field layout to hide and the line
    // is shown as is.
    if (close == std::string_view::npos) return std::string(line);
    // "[host]:port:user:password"
    std::string_view after = line.substr(close + 1);
    std::string head(line.substr(0, close + 1));
    if (!after.empty() && after.front() == ':') {
      head += ':';
      after.remove_prefix(1);
    }
    return head + hideAfter(after, ':', 2);
  }
  // Only the first three fields are kept; the fourth becomes "***" and any further fields are
  // dropped.
  if (hasBlankOrTab(line) && line.find(':') == std::string_view::npos) {
    const std::vector<std::string_view> parts = base::fieldsUnicode(line);
    for (size_t k = 0; k < parts.size(); ++k) {
      if (k > 0) out += ' ';
      out.append(k < 3 ? parts[k] : std::string_view("***"));
      if (k >= 3) break;
    }
    return out;
  }
  // An unbracketed IPv6 address: the shortest leading address followed by a numeric port is
  // taken as the host, which hides the most when the split is ambiguous (a whole line that
  // reads as an address may still be one followed by a port, a user and a password).
  // No address without a zone is longer than kMaxIPv6Text, which also keeps a long line of
  // colons from costing quadratic time.
  for (size_t i = line.find(':'); i != std::string_view::npos && i <= kMaxIPv6Text;
       i = line.find(':', i + 1)) {
    const std::string_view rest = line.substr(i + 1);
    const std::string_view port = rest.substr(0, rest.find(':'));
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos &&
        isIPv6(line.substr(0, i))) {
      return std::string(line.substr(0, i + 1)) + hideAfter(rest, ':', 2);
    }
  }
  // A bare address with no port has nothing to hide; anything else is read as
  // host:port:user:password and hidden from the fourth field on.
  if (isIPv6(line)) return std::string(line);
  return hideAfter(line, ':', 3);
}

Status parseBulkLine(std::string_view rawLine, std::string_view type, model::Proxy& out) {
  // Four layouts are tried in this order: user[:password]@host:port, split at the last '@';
  // [v6]:port[:user[:password]]; blank-separated "host port [user [password]]" with no colon at
  // all; and host:port[:user[:password]]. Every error made through bad quotes the redacted line,
  // clipped by clip to 60.
  const std::string line = stripInlineComment(trim(rawLine));
  auto bad = [&](std::string_view format) {
    return fail(quoted(format, clip(redactLine(line), 60)));
  };

  std::string_view hostPortText;
  std::string hostPortOwned;
  std::string_view user;
  std::string_view password;
  const std::string_view l = line;
  if (const size_t at = l.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = l.substr(0, at);
    const size_t colon = info.find(':');
    // A user without a colon leaves the password empty; the password keeps any later colons.
    user = info.substr(0, colon);
    if (colon != std::string_view::npos) password = info.substr(colon + 1);
    hostPortText = l.substr(at + 1);
  } else if (!l.empty() && l.front() == '[') {
    const size_t close = l.find(']');
    if (close == std::string_view::npos) return bad("{} has an unclosed '['");
    std::string_view after = l.substr(close + 1);
    if (!after.empty() && after.front() == ':') after.remove_prefix(1);
    // At most three pieces, so the password keeps its colons. host:port is rebuilt with the
    // brackets so that splitHostPortLoose sees "[v6]:port"; a missing port leaves "[v6]:", which
    // then fails as an invalid port.
    const std::vector<std::string_view> pieces = splitN(after, ':', 3);
    hostPortOwned = fmt::format("{}:{}", l.substr(0, close + 1), pieces.at(0));
    hostPortText = hostPortOwned;
    if (pieces.size() > 1) user = pieces[1];
    if (pieces.size() > 2) password = pieces[2];
  } else if (hasBlankOrTab(l) && l.find(':') == std::string_view::npos) {
    const std::vector<std::string_view> parts = base::fieldsUnicode(l);
    // Two to four fields are needed, and the second must be a valid port. The earlier colon test
    // keeps this branch away from host:port lines that merely contain a blank.
    if (parts.size() < 2 || parts.size() > 4 || !portNumber(parts[1]))
      return bad("{} is not a proxy");
    hostPortOwned = fmt::format("{}:{}", parts[0], parts[1]);
    hostPortText = hostPortOwned;
    if (parts.size() > 2) user = parts[2];
    if (parts.size() > 3) password = parts[3];
  } else {
    const size_t last = l.rfind(':');
    // Any "::" anywhere in the line, or an IPv6 address before the last colon, counts as an
    // unbracketed IPv6 host. Its port cannot be split off, so the line is refused with the bracket
    // hint.
    if (l.find("::") != std::string_view::npos ||
        (last != std::string_view::npos && isIPv6(l.substr(0, last)))) {
      return fail(base::Error::New(
          fmt::format("{}: {}", quoteInput(clip(redactLine(line), 60)), kBracketsHint)));
    }
    // At most four pieces: "h:1080:bob:p:w" keeps "p:w" as the password.
    const std::vector<std::string_view> pieces = splitN(l, ':', 4);
    if (pieces.size() < 2) return bad("{} is not a proxy (expected host:port)");
    hostPortOwned = fmt::format("{}:{}", pieces[0], pieces[1]);
    hostPortText = hostPortOwned;
    if (pieces.size() > 2) user = pieces[2];
    if (pieces.size() > 3) password = pieces[3];
  }

  auto hp = splitHostPortLoose(hostPortText, 0);
  if (!hp) {
    const std::string& msg = hp.error().message();
    // Port errors from splitHostPortLoose quote the rebuilt host:port text. They are reissued
    // quoting the redacted line instead, while host errors pass through unchanged.
    if (msg.find("invalid port") != std::string::npos || msg.find("no port") != std::string::npos) {
      return bad("{} has an invalid port");
    }
    return fail(hp.error());
  }
  if (hasBlankOrTab(user) || hasBlankOrTab(password)) return bad("{} is not a proxy");

  model::Proxy p;
  p.Type = std::string(type);
  p.Host = std::move(hp->host);
  p.Port = hp->port;
  // SOCKS4 carries only a user ID, so a password on a bare socks4 line is dropped without a
  // warning.
  if (type == "socks4") {
    p.UserID = std::string(user);
  } else {
    p.Username = std::string(user);
    p.Password = std::string(password);
  }
  out = std::move(p);
  return base::ok();
}

bool anyProxyLine(const std::vector<std::string>& lines) {
  // At most kProxyLineProbe lines are examined. A link scheme counts even if the link would later
  // fail to parse, while a bare line must parse fully as SOCKS5.
  const size_t n = std::min(lines.size(), kProxyLineProbe);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view t = trim(lines[i]);
    if (t.empty() || t.front() == '#') continue;
    if (schemePrefix(t) > 0) return true;
    model::Proxy p;
    if (parseBulkLine(t, "socks5", p)) return true;
  }
  return false;
}

// ---- whole lists ----

linksResult ParseLinks(std::string_view text) { return ParseLinksAs(text, "socks5"); }

namespace {

// The proxies of a whole list, its losses added to w. Throws limitError past kMaxListProxies.
std::vector<model::Proxy> readLinkList(std::string_view text, std::string_view bareType,
                                       warnings& w) {
  // An unknown bare type falls back to SOCKS5 with a warning; only the four listed types pass
  // through.
  std::string type(bareType);
  if (type.empty()) {
    type = "socks5";
  } else if (type != "http" && type != "https" && type != "socks4" && type != "socks5") {
    w.add("unknown proxy type {} for lines without a scheme; SOCKS5 is used",
          quoteInput(bareType));
    type = "socks5";
  }

  // Line numbers in warnings count from the first line of this trimmed body, or of the trimmed
  // decoded body when that is used.
  const std::string utf8 = toUTF8(std::string(text));
  const std::string_view body = trim(utf8);
  // The lines are read where they stand: a long list costs no copy of each line.
  std::string_view list = body;
  std::optional<std::string> decoded;
  // Base64 is tried only when none of the probed lines reads as a proxy, and its decoding is used
  // only when that in turn holds one. So a plain list is never decoded, and a body that decodes to
  // nothing useful is read as text, each bad line becoming a warning.
  if (!anyProxyLine(splitLines(body, kProxyLineProbe))) {
    decoded = decodeBase64Body(body);
    if (decoded && anyProxyLine(splitLines(trim(*decoded), kProxyLineProbe))) {
      list = trim(*decoded);
    }
  }

  std::vector<model::Proxy> proxies;
  idSpace ids;
  size_t bare = 0;
  size_t i = 0;  // the line's index
  // pos <= size lets a final line without a newline be read. i counts every line, skipped ones
  // included, so warnings give the 1-based line number.
  for (size_t pos = 0; pos <= list.size(); ++i) {
    size_t nl = list.find('\n', pos);
    if (nl == std::string_view::npos) nl = list.size();
    const std::string_view line = trim(list.substr(pos, nl - pos));
    pos = nl + 1;
    // Blank lines and lines starting with '#' or '//' are comments and cause no warning.
    if (line.empty() || line.front() == '#' || line.substr(0, 2) == "//") continue;
    model::Proxy p;
    Status st;
    if (const size_t n = schemePrefix(line); n > 0) {
      // n is the scheme length, so n + 3 skips the "://"; the scheme is lower-cased to match the
      // table.
      st = parseLink(base::toLowerUnicode(line.substr(0, n)), line.substr(n + 3), w, p);
    } else {
      st = parseBulkLine(line, type, p);
      if (st) ++bare;
    }
    if (!st) {
      w.add("line {}: {}; it was skipped", i + 1, st.error().message());
      continue;
    }
    // Checked before adding, so the list may reach exactly kMaxListProxies and the next accepted
    // line throws, while the warnings so far stay in w.
    if (proxies.size() == kMaxListProxies) throw limitError(std::string(kTooManyProxies));
    // Each accepted proxy gets an ID from this list's own idSpace after the limit check; skipped
    // lines use none.
    p.ID = ids.fresh("p");
    proxies.push_back(std::move(p));
  }
  // The reminder appears only when SOCKS5 was used for bare lines, chosen or defaulted, and at
  // least one such line was imported.
  if (bare > 0 && type == "socks5") {
    w.add(
        "{} lines without a scheme were imported as SOCKS5 proxies; choose another type if "
        "they are HTTP proxies",
        bare);
  }
  return proxies;
}

}  // namespace

linksResult ParseLinksAs(std::string_view text, std::string_view bareType) {
  linksResult res;
  // The size check comes before any conversion or decoding; the result then has no proxies and
  // only the size warning.
  if (text.size() > kMaxFileSize) {
    res.warnings.emplace_back(kFileTooLarge);
    return res;
  }
  // Errors of a list carry no format before them: they end the list's warnings.
  warnings w;
  // w lives outside the lambda, so the warnings gathered before a failure survive it and the
  // second attempt can still report them.
  auto read = guard("", "the list", [&]() -> base::Result<linksResult> {
    linksResult r;
    r.proxies = readLinkList(text, bareType, w);
    r.warnings = w.out();
    return r;
  });
  if (read) return std::move(*read);
  // The warnings until the fault, then the fault; nothing at all when even that cannot be made.
  auto failed = guard("", "the list", [&]() -> base::Result<linksResult> {
    linksResult r;
    r.warnings = w.out();
    r.warnings.push_back(read.error().message());
    return r;
  });
  return failed ? std::move(*failed) : linksResult{};
}

}  // namespace orvo::proxy::importer

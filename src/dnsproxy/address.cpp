/*
 * Turns a user-written DNS upstream address into an upstreamSpec. parseUpstream trims the text and
 * chooses a parser by scheme: text without "://" goes to parseBareAddress, udp, tcp and tls to
 * parseSchemeAddress, https to parseDoHAddress and sdns to parseStamp, while known schemes that
 * are not built fail with a message. Each parser shown here ends in newSpec, which defaults and
 * checks the port, records the display text with secrets redacted, and either keeps an IP literal
 * as both host and dial address or normalises a host name. For https the request URL is rebuilt by
 * urlText without the user information, which the spec keeps apart.
 */
#include "dnsproxy/address.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <iterator>

#include "base/text.hpp"
#include "dnsproxy/stamp.hpp"

namespace orvo::dnsproxy {

using base::Error;
using base::fail;
using base::Result;

namespace {

constexpr std::string_view kRedacted = "xxxxx";

constexpr std::string_view kBootstrapRefusal =
    "bootstrap servers must be plain DNS servers given by IP address (such as 1.1.1.1, "
    "[2606:4700:4700::1111]:53 or tcp://8.8.8.8), or \"system\"";

// The URL parser's own description of a fault, without the address it repeats.
std::string urlFault(const Error& err) {
  // The first cause holds the URL parser's own message; the outer message is used only when there
  // is no cause.
  return err.causes().empty() ? err.message() : err.causes().front().message();
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Lowers ASCII letters only; normalizeHostname refuses bytes of 0x80 and above before calling
    // this.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Percent-escapes decoded; text that does not decode is kept as written.
std::string unescapeUserinfo(std::string_view s) {
  auto pct = boost::urls::make_pct_string_view(s);
  // make_pct_string_view fails on a malformed escape such as "%zz", and then the text is kept
  // exactly as written.
  return pct ? pct->decode() : std::string(s);
}

// Path characters plus "/", the query set adding "?", and the user name set of unreserved and
// sub-delimiter characters, so ":" and "@" inside a user name are escaped.
constexpr auto kPathChars = boost::urls::pchars + '/';
constexpr auto kQueryChars = boost::urls::pchars + '/' + '?';
constexpr auto kUserChars = boost::urls::unreserved_chars + boost::urls::sub_delim_chars;

// A raw query as it stands when it is validly escaped, else escaped.
std::string queryText(std::string_view raw) {
  bool valid = boost::urls::make_pct_string_view(raw).has_value();
  // "%" is let through because make_pct_string_view has already checked every escape; any other
  // character outside the set makes the whole query be escaped, its "%" signs included.
  for (char c : raw) valid = valid && (c == '%' || kQueryChars(c));
  return valid ? std::string(raw) : boost::urls::encode(raw, kQueryChars);
}

// "scheme://", then the user information when given, the host (in brackets when it holds a
// colon, with ":" and the port when there is one), the escaped path and the query.
std::string urlText(std::string_view scheme, std::string_view userinfo, std::string_view host,
                    std::string_view port, const base::Url& parts) {
  std::string out = fmt::format("{}://{}", scheme, userinfo);
  if (!userinfo.empty()) out += '@';
  out += host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  if (!port.empty()) fmt::format_to(std::back_inserter(out), ":{}", port);
  // The path is escaped again from its decoded form; an empty path adds nothing.
  out += boost::urls::encode(parts.path, kPathChars);
  if (!parts.rawQuery.empty()) fmt::format_to(std::back_inserter(out), "?{}", queryText(parts.rawQuery));
  return out;
}

// The URL written again with the user information's secret replaced: the password, or a
// user name that stands alone.
std::string redactedUrl(const base::Url& u) {
  std::string userinfo(kRedacted);
  // "user:pw" becomes "user:xxxxx", while a user information without a colon, such as "token",
  // becomes "xxxxx".
  if (auto colon = u.userinfo.find(':'); colon != std::string::npos) {
    // The user name is decoded and then escaped again with kUserChars, so its escaping is uniform
    // whatever it was written with.
    std::string user = unescapeUserinfo(std::string_view(u.userinfo).substr(0, colon));
    userinfo = fmt::format("{}:{}", boost::urls::encode(user, kUserChars), kRedacted);
  }
  std::string out = urlText(u.scheme, userinfo, u.hostname(), u.port(), u);
  // Unlike requestUrl, the redacted text keeps the fragment, escaped with the query characters.
  if (!u.fragment.empty()) {
    fmt::format_to(std::back_inserter(out), "#{}", boost::urls::encode(u.fragment, kQueryChars));
  }
  return out;
}

}  // namespace

const Error& ErrNotSupported() {
  // One shared instance, which notSupported lists as the cause of every error it builds.
  static const Error e = Error::New("not supported");
  return e;
}

Error notSupported(std::string_view before, std::string_view after) {
  return Error::Wrapping(fmt::format("{} {}{}", before, ErrNotSupported().message(), after),
                         {ErrNotSupported()});
}

std::string_view proto::String() const {
  switch (v_) {
    case udp:
      return "udp";
    case tcp:
      return "tcp";
    case tls:
      return "tls";
    default:
      // Covers https and any raw value above 3 that the uint8_t constructor lets in.
      return "https";
  }
}

std::string_view proto::defaultPort() const {
  switch (v_) {
    case udp:
    case tcp:
      return "53";
    case tls:
      return "853";
    default:
      return "443";
  }
}

Result<upstreamSpec> parseUpstream(std::string_view address) {
  std::string_view text = base::trimSpaceUnicode(address);
  if (text.empty()) return fail("empty address");
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return parseBareAddress(text);
  std::string scheme = base::toLowerUnicode(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (scheme == "udp") return parseSchemeAddress(text, proto::udp, rest);
  if (scheme == "tcp") return parseSchemeAddress(text, proto::tcp, rest);
  if (scheme == "tls") return parseSchemeAddress(text, proto::tls, rest);
  if (scheme == "https") return parseDoHAddress(text);
  if (scheme == "sdns") return parseStamp(text);
  // Plain http is refused outright rather than being treated as https.
  if (scheme == "http") return fail("unencrypted DNS-over-HTTP is not allowed; use https://");
  if (scheme == "h3") {
    return fail(notSupported("DNS-over-HTTP/3 is", " (use https://, which negotiates HTTP/2)"));
  }
  if (scheme == "doq" || scheme == "quic") return fail(notSupported("DNS-over-QUIC is"));
  return fail(base::errorf("unknown scheme {} (use udp://, tcp://, tls://, https:// or sdns://)",
                           base::quote(scheme)));
}

Result<upstreamSpec> parseBareAddress(std::string_view address) {
  // An IP literal without a port, IPv6 ones included, is taken whole before splitHostPort would
  // try to split it at a colon.
  if (base::parseAddr(address)) return newSpec(address, proto::udp, address, "");
  if (auto hp = base::splitHostPort(address)) return newSpec(address, proto::udp, hp->host, hp->port);
  // A bare name such as "dns.example" goes to newSpec for its checks; text with "/", brackets or
  // "@" that is not host:port is refused here.
  if (address.find_first_of("/[]@") == std::string_view::npos) {
    return newSpec(address, proto::udp, address, "");
  }
  return fail("not a valid address (expected an IP address, host:port or a URL like tls://host)");
}

Result<upstreamSpec> parseSchemeAddress(std::string_view address, proto p, std::string_view rest) {
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (base::parseAddr(rest)) return newSpec(address, p, rest, "");
  // Rebuilt with the lower-case scheme, so the URL parser sees the same text whatever case the
  // user wrote.
  auto u = base::parseUrl(fmt::format("{}://{}", p.String(), rest));
  if (!u) return fail(base::errorf("invalid address: {}", urlFault(u.error())));
  if (u->hasUserinfo) return fail("credentials are only supported in https:// addresses");
  if (!u->path.empty() || !u->rawQuery.empty() || !u->fragment.empty()) {
    return fail(base::errorf("{}:// addresses take no path or query", p.String()));
  }
  if (u->hostname().empty()) return fail("missing host");
  return newSpec(address, p, u->hostname(), u->port());
}

Result<upstreamSpec> parseDoHAddress(std::string_view address) {
  auto u = base::parseUrl(address);
  if (!u) return fail(base::errorf("invalid URL: {}", urlFault(u.error())));
  if (u->hostname().empty()) return fail("missing host");
  std::optional<userInfo> user;
  if (u->hasUserinfo) {
    userInfo ui;
    auto colon = u->userinfo.find(':');
    ui.name = unescapeUserinfo(std::string_view(u->userinfo).substr(0, colon));
    if (colon != std::string::npos) {
      ui.password = unescapeUserinfo(std::string_view(u->userinfo).substr(colon + 1));
    }
    user = std::move(ui);
  }
  // An address without a path gets "/dns-query".
  if (u->path.empty()) u->path = "/dns-query";
  // newSpec checks host and port first; the URL and the user information are attached only when it
  // succeeds.
  auto spec = newSpec(address, proto::https, u->hostname(), u->port());
  if (!spec) return spec;
  // Built from spec->host, so the request URL carries the normalised name or the canonical IP
  // text.
  auto url = requestUrl(*u, spec->host, u->port());
  if (!url) return fail(url.error());
  spec->url = std::move(*url);
  spec->user = std::move(user);
  return spec;
}

Result<upstreamSpec> newSpec(std::string_view address, proto p, std::string_view host,
                             std::string_view port) {
  // Port defaults by transport: 53 for udp and tcp, 853 for tls, 443 for https.
  if (port.empty()) port = p.defaultPort();
  if (auto st = checkPort(port); !st) return fail(st.error());
  upstreamSpec spec;
  // Trimmed again because newSpec can be called with untrimmed text.
  spec.display = redactAddress(base::trimSpaceUnicode(address));
  spec.proto = p;
  spec.port = std::string(port);
  // An IP literal is stored in its canonical text and is also the only address to dial, so no
  // resolution is needed.
  if (auto ip = base::parseAddr(host)) {
    spec.host = ip->toString();
    spec.ips.push_back(*ip);
    return spec;
  }
  auto name = normalizeHostname(host);
  if (!name) return fail(name.error());
  spec.host = std::move(*name);
  return spec;
}

base::Status checkPort(std::string_view port) {
  uint32_t v = 0;
  bool ok = !port.empty();
  for (char c : port) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    // Checked after each digit, so v stays below 655360 and cannot overflow; leading zeros are
    // accepted ("0053" is 53), and "0" fails below.
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok || v == 0) return fail(base::errorf("invalid port {}", base::quote(port)));
  return base::ok();
}

Result<std::string> normalizeHostname(std::string_view host) {
  for (char c : host) {
    // Any byte of 0x80 or above refuses the name, so only the ASCII (xn--) form of a name passes.
    if (static_cast<unsigned char>(c) >= 0x80) {
      return fail(base::errorf(
          "invalid hostname {}: use the ASCII (xn--) form of internationalised names",
          base::quote(host)));
    }
  }
  std::string name = lowerAscii(host);
  // Only one trailing dot is removed: "a.b.." keeps "a.b.", whose empty last label then fails
  // validHostname.
  if (name.ends_with('.')) name.pop_back();
  if (!validHostname(name)) return fail(base::errorf("invalid hostname {}", base::quote(host)));
  return name;
}

bool validHostname(std::string_view host) {
  // The 253 limit applies to the name after its trailing dot is dropped.
  if (host.empty() || host.size() > 253) return false;
  for (;;) {
    auto dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    // Also catches empty labels from a leading dot or from "..".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!allowed) return false;
    }
    if (dot == std::string_view::npos) return true;
    host = host.substr(dot + 1);
  }
}

std::string redactAddress(std::string_view address) {
  // Text without "@" can hold no credentials and is returned untouched, untrimmed.
  if (address.find('@') == std::string_view::npos) return std::string(address);
  std::string_view text = base::trimSpaceUnicode(address);
  if (auto u = base::parseUrl(text); u && u->hasUserinfo) return redactedUrl(*u);
  auto scheme = text.find("://");
  auto at = text.rfind('@');
  if (scheme != std::string_view::npos && scheme < at) {
    return fmt::format("{}{}{}", text.substr(0, scheme + 3), kRedacted, text.substr(at));
  }
  // An "@" with no scheme in front of it leaves the address as written.
  return std::string(address);
}

Result<boost::urls::url> requestUrl(const base::Url& parsed, std::string_view host,
                                    std::string_view port) {
  std::string text = urlText("https", "", host, port, parsed);
  // The rebuilt text is parsed again, so a URL that does not hold together fails here with a
  // message rather than later when it is used.
  auto view = boost::urls::parse_uri(text);
  if (!view) return fail(base::errorf("invalid URL: {}", view.error().message()));
  return boost::urls::url(*view);
}

Result<bootstrapServer> parseBootstrapServer(std::string_view text) {
  text = base::trimSpaceUnicode(text);
  // "system" is matched without regard to case, after trimming.
  if (base::equalFoldUnicode(text, "system")) return bootstrapServer{true, {}};
  auto spec = parseUpstream(text);
  if (!spec) return fail(spec.error());
  bool plain = spec->proto == proto::udp || spec->proto == proto::tcp;
  // A bootstrap server must use udp or tcp and carry its own IP address; a host name would itself
  // need resolving.
  if (!plain || spec->ips.empty()) return fail(std::string(kBootstrapRefusal));
  return bootstrapServer{false, std::move(*spec)};
}

}  // namespace orvo::dnsproxy

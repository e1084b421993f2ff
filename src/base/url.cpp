/*
 * Parses URL text by the lenient rules of Go's net/url. parseUrl cuts off the fragment at the
 * first "#". parseWithoutFragment then rejects control characters and splits off, in turn, the
 * scheme, the query, an opaque part or a "//" authority, and the path. A single unescape routine
 * checks the "%" escapes of the host, the path and the fragment, and its Part also enforces the
 * character rules of hosts. Url's hostname and port are worked out again from the stored host on
 * each call, and redactURL keeps only the scheme and the host of a parse.
 */
#include "base/url.hpp"

#include "base/text.hpp"

namespace orvo::base {

namespace {

enum class Part { host, path, fragment };

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a host may hold c as it is (RFC 3986 unreserved and sub-delims, plus the
// characters Go lets through in hosts).
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Checks the "%" escapes of s and, in a host, its characters; gives the unescaped text.
Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after the "%": "%4" at the end and "%zz" both fail, and the
      // message quotes at most three characters.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return fail(errorf("invalid URL escape {}", quote(s.substr(i, 3))));
      }
      auto hex = s.substr(i + 1, 2);
      // Two hex digits give a byte from 0 to 255, which is appended as one char.
      int v = std::stoi(std::string(hex), nullptr, 16);
      // In a host only escapes of bytes from 0x80 up, and "%25", stand for themselves.
      if (part == Part::host && v < 0x80 && s.substr(i, 3) != "%25") {
        return fail(errorf("invalid URL escape {}", quote(s.substr(i, 3))));
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    // Bytes from 0x80 up are let through in a host unchecked, so UTF-8 host names pass.
    if (part == Part::host && static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) {
      return fail(errorf("invalid character {} in host name", quote(s.substr(i, 1))));
    }
    out += c;
    ++i;
  }
  return out;
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view port) {
  // A lone ":" counts as a valid empty port, so "host:" is accepted.
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  // For a bracketed host the port is whatever follows the last "]"; the brackets themselves then
  // pass unescape as host characters.
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail(Error::New("missing ']' in host"));
    if (auto port = host.substr(close + 1); !validOptionalPort(port)) {
      return fail(errorf("invalid port {} after host", quote(port)));
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (auto port = host.substr(colon); !validOptionalPort(port)) {
      return fail(errorf("invalid port {} after host", quote(port)));
    }
  }
  return unescape(host, Part::host);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    // "%" is allowed here; the caller checks separately that the escapes are well formed.
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The scheme and the rest, or no scheme and the whole text.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view text) {
  // Letters always continue a scheme; a digit, "+", "-" or "." continues it only after the first
  // character, so "1a:b" has no scheme. Any other character before a colon also means there is no
  // scheme.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(Error::New("missing protocol scheme"));
      return std::pair{text.substr(0, i), text.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view(), text};
}

Result<Url> parseWithoutFragment(std::string_view text) {
  for (char c : text) {
    // Only the part before "#" is checked, since parseUrl passes just that part.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(Error::New("net/url: invalid control character in URL"));
    }
  }
  Url url;
  // The text "*" alone becomes the path "*", and nothing else is parsed.
  if (text == "*") {
    url.path = "*";
    return url;
  }
  auto split = splitScheme(text);
  if (!split) return fail(split.error());
  auto [scheme, rest] = *split;
  url.scheme = toLowerUnicode(scheme);
  // A lone trailing "?" is dropped; otherwise the query begins after the first "?", so "a?b?c" has
  // the path "a" and the rawQuery "b?c".
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // After a scheme, a rest that does not start with "/" is opaque: "mailto:x@h?s" gives the opaque
  // "x@h" and the rawQuery "s".
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // Without a scheme, a colon before the first "/" fails, so "1a:b" is rejected here.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail(Error::New("first path segment in URL cannot contain colon"));
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return fail(host.error());
    url.host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return fail(Error::New("net/url: invalid userinfo"));
      // The unescaped userinfo is only checked; the field keeps the text as written.
      if (auto st = unescape(userinfo, Part::path); !st) return fail(st.error());
      url.userinfo = std::string(userinfo);
      url.hasUserinfo = true;
    }
  }
  // What is left after the authority either starts with "/" or is empty, and it becomes the
  // unescaped path.
  auto path = unescape(rest, Part::path);
  if (!path) return fail(path.error());
  url.path = std::move(*path);
  return url;
}

// The host and the port of "host:port" as Go's URL splits them.
std::pair<std::string_view, std::string_view> splitUrlHost(std::string_view hostPort) {
  // Only a last colon followed by nothing but digits splits off a port: "[::1]:53" gives "::1" and
  // "53". In "[::1]" the last colon is followed by "1]", so the host is "::1" and the port is
  // empty.
  std::string_view host = hostPort;
  std::string_view port;
  if (auto colon = hostPort.rfind(':');
      colon != std::string_view::npos && validOptionalPort(hostPort.substr(colon))) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string_view Url::hostname() const { return splitUrlHost(host).first; }

std::string_view Url::port() const { return splitUrlHost(host).second; }

Result<Url> parseUrl(std::string_view text) {
  auto hash = text.find('#');
  // With no "#", substr takes the whole text.
  std::string_view main = text.substr(0, hash);
  auto url = parseWithoutFragment(main);
  // A failure before the fragment quotes only that part; a bad escape in the fragment quotes the
  // whole text.
  if (!url) return fail(wrapf(url.error(), "parse {}", quote(main)));
  if (hash == std::string_view::npos) return url;
  auto fragment = unescape(text.substr(hash + 1), Part::fragment);
  if (!fragment) return fail(wrapf(fragment.error(), "parse {}", quote(text)));
  url->fragment = std::move(*fragment);
  return url;
}

std::string redactURL(std::string_view url) {
  auto u = parseUrl(url);
  if (!u || u->host.empty()) return "the address";
  return u->scheme + "://" + u->host;
}

}  // namespace orvo::base

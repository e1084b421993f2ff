/*
 * Text and check helpers shared by the system-settings backends. They trim text, split it into
 * fields and lines, read "key: value" lines, check hosts, ports and bypass entries, dedupe lists,
 * read IP lists and integers, and spot permission and missing-session messages in command output.
 * Host and bypass characters are checked as ASCII only, while trimming, case folding and message
 * matching use the Unicode-aware helpers of base/text.hpp.
 */
#include "internal/sysnet/util.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "base/netaddr.hpp"
#include "base/text.hpp"
#include "internal/sysnet/fs.hpp"

namespace orvo::internal::sysnet {

namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  // The text is lowercased once and searched for each phrase as a plain substring, so phrases only
  // match when written in lowercase.
  std::string lower = base::toLowerUnicode(text);
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

}  // namespace

std::string trim(std::string_view s) { return std::string(base::trimSpaceUnicode(s)); }

std::string trimChars(std::string_view s, std::string_view chars) {
  // Text made only of the given characters gives "", e.g. trimChars("..a.b..", ".") gives "a.b".
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> fields(std::string_view line) {
  // Splits on ASCII blanks only, not on newline; an empty or all-blank line gives no fields, and "
  // a\tb " gives {"a", "b"}.
  constexpr std::string_view kBlanks = " \t\r\v\f";
  std::vector<std::string> out;
  size_t i = line.find_first_not_of(kBlanks);
  while (i != std::string_view::npos) {
    size_t j = line.find_first_of(kBlanks, i);
    out.emplace_back(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    i = j == std::string_view::npos ? j : line.find_first_not_of(kBlanks, j);
  }
  return out;
}

bool dirExists(FileSystem& fs, const std::string& path) {
  auto info = fs.Stat(path);
  return info && info->isDir();
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::string s;
  s.reserve(text.size());
  // CRLF pairs become LF; a lone CR is kept inside the line.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  size_t start = 0;
  // Interior blank lines are kept, but trailing blank lines are dropped below: "a\n\n" gives
  // {"a"}, and empty text gives an empty vector.
  for (;;) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  while (!out.empty() && trim(out.back()).empty()) out.pop_back();
  return out;
}

std::optional<KeyValue> keyValue(std::string_view line) {
  std::string t = trim(line);
  // The trimmed line must start with a letter, so lines such as "<dictionary> {" or "1 : x" are
  // not key-value lines.
  if (t.empty() || !base::isLetter(base::decodeRune(t).rune)) return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != ':') continue;
    // The key ends at the first colon followed by a blank or the end of the line, and a colon
    // followed by anything else is passed over: "Server: h:80" gives "Server" and "h:80", while
    // "Port:8080" gives nothing.
    if (i + 1 == t.size() || t[i + 1] == ' ' || t[i + 1] == '\t') {
      return KeyValue{trim(std::string_view(t).substr(0, i)),
                      trim(std::string_view(t).substr(i + 1))};
    }
    // A "::" pair rejects the whole line.
    if (t[i + 1] == ':') return std::nullopt;
  }
  return std::nullopt;
}

base::Result<HostAndPort> splitHostPort(std::string_view text) {
  // The text is trimmed before splitting, but the error messages quote it untrimmed.
  auto split = base::splitHostPort(trim(text));
  if (!split) {
    return base::fail(base::wrapf(split.error(), "sysnet: {} is not host:port", base::quote(text)));
  }
  auto port = atoi(split->port);
  // The port must be a whole number from 1 to 65535, so "0", "70000" and "8o" all fail.
  if (!port || *port < 1 || *port > 65535) {
    return base::fail(base::errorf("sysnet: {} has an invalid port", base::quote(text)));
  }
  if (!validHost(split->host)) {
    return base::fail(base::errorf("sysnet: {} has an invalid host", base::quote(text)));
  }
  return HostAndPort{split->host, static_cast<int>(*port)};
}

bool validHost(std::string_view host) {
  // An IP literal is accepted before the character check, so IPv6 colons pass; names allow ASCII
  // letters, digits, '-', '.' and '_', and may not start with '-' or '.'.
  if (host.empty() || host.size() > 253) return false;
  if (base::parseAddr(host)) return true;
  if (host.front() == '-' || host.front() == '.') return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool validBypassEntry(std::string_view entry) {
  // "<local>", CIDR prefixes and addresses pass as they are; other entries may also use '*', '?',
  // ':' and '/', so wildcards such as "*.lan" pass.
  if (entry == "<local>") return true;
  if (entry.empty() || entry.size() > 255 || entry.front() == '-') return false;
  if (base::parsePrefix(entry) || base::parseAddr(entry)) return true;
  return std::all_of(entry.begin(), entry.end(), [](char c) {
    return isAsciiAlnum(c) || std::string_view("-._*?:/").find(c) != std::string_view::npos;
  });
}

std::vector<std::string> dedupe(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : items) {
    std::string t = trim(item);
    // Duplicates are judged case-insensitively after trimming, and the first spelling wins: {" A
    // ", "a", ""} gives {"A"}.
    if (t.empty() || !seen.insert(base::toLowerUnicode(t)).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> parseIPs(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string t = trim(item);
    std::string_view v = t;
    while (!v.empty() && (v.front() == ',' || v.front() == ';')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ',' || v.back() == ';')) v.remove_suffix(1);
    if (auto addr = base::parseAddr(v)) out.push_back(addr->toString());
  }
  return out;
}

std::optional<long long> atoi(std::string_view text) {
  std::string t = trim(text);
  std::string_view v = t;
  bool negative = false;
  // One leading sign is allowed; a second sign, as in "--5", makes from_chars fail.
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (negative) {
    // The negative limit is one larger than the positive one, so "-9223372036854775808" returns
    // the minimum without negating an out-of-range value.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<long long>::min()
                                 : -static_cast<long long>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<long long>(magnitude);
}

bool looksLikePermissionDenied(std::string_view text) {
  // Matches any phrase anywhere in the lowercased text, so both tool messages and error codes in
  // the output count.
  return containsAny(
      text,
      {"requires admin", "admin privileges", "administrator privileges", "must be run as root",
       "must be root", "must be superuser", "permission denied", "operation not permitted",
       "access is denied", "access denied", "0x80070005", "permissiondenied", "requires elevation",
       "not privileged", "interactive authentication required", "authorization was denied",
       "errauthorizationdenied", "-60005", "not authorized"});
}

// Same substring rule as above, for messages showing that no user session or display was
// available.
bool looksLikeNoUserSession(std::string_view text) {
  return containsAny(
      text, {"no user interaction was possible", "user interaction is not allowed",
             "cannot autolaunch d-bus without x11", "using the 'memory' gsettings backend"});
}

}  // namespace orvo::internal::sysnet

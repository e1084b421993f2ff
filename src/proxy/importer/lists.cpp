/*
 * Handles the entry lists of proxy rules. tokenizeList splits a text into entries at semicolons,
 * line breaks and, except for application lists, blanks, with double quotes grouping text;
 * joinList writes items so that tokenizeList reads them back as the same items. normalizeEntry
 * checks one entry by kind: hosts through parseHost, ports through normPort and anything else
 * through normApp, each giving the canonical text to store. parseHost tries placeholders, regular
 * expressions, keywords, networks, address ranges, single addresses and names in that order. The
 * address helpers turn a network into its bounds and a range into aligned prefixes, using 128-bit
 * integers for both families.
 */
#include "proxy/importer/lists.hpp"

#include <re2/re2.h>

#include <limits>

#include "base/text.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {

using base::Addr;
using base::fail;
using base::fromU128;
using base::Result;
using base::toU128;
using base::u128;

namespace {

// The same bound the rule matcher compiles host expressions with, so that every expression
// accepted here also compiles there.
constexpr int64_t kRegexMaxMem = int64_t{1} << 20;

std::string lower(std::string_view s) { return base::toLowerUnicode(s); }

}  // namespace

// ---- list texts ----

std::string squeezeDashes(std::string_view text) {
  // Removes blanks and tabs on both sides of every dash, so "80 - 90" becomes "80-90" and stays
  // one token when blanks separate entries.
  if (text.find('-') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '-') {
      out += c;
      continue;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    out += '-';
    while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
  }
  return out;
}

std::vector<listToken> tokenizeList(std::string_view text, int kind) {
  std::string squeezed;
  // Application entries may contain blanks, so only the other kinds split at blanks and squeeze
  // dashes.
  const bool blankMode = kind != kAppEntries;
  if (blankMode) {
    squeezed = squeezeDashes(text);
    text = squeezed;
  }
  enum class end { semicolon, lineBreak, blank, eof };
  std::vector<listToken> tokens;
  std::string cur;
  // The flag stored with each token tells whether the token before it ended at a line break or
  // blank rather than at a semicolon: "a b;c" gives a (false), b (true) and c (false). A blank
  // after an empty token leaves the flag as it was.
  bool sepFlag = false;
  auto finish = [&](end how) {
    const std::string_view t = trim(cur);
    const bool empty = t.empty();
    if (!empty) tokens.push_back(listToken{std::string(t), sepFlag});
    cur.clear();
    if (how == end::semicolon) {
      sepFlag = false;
    } else if ((how == end::lineBreak || how == end::blank) && !empty) {
      sepFlag = true;
    }
  };
  // Separators are ASCII, so stepping byte by byte never splits a multi-byte character.
  bool quoted = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      finish(end::lineBreak);
      // A line break also closes an open quote, so an unbalanced '"' affects only its own line.
      quoted = false;
    } else if (c == '"') {
      // The quote mark itself is never kept; inside quotes, ';' and blanks are ordinary text.
      quoted = !quoted;
    } else if (quoted) {
      cur += c;
    } else if (c == ';') {
      finish(end::semicolon);
    } else if (blankMode && (c == ' ' || c == '\t' || c == '\v' || c == '\f')) {
      finish(end::blank);
    } else {
      cur += c;
    }
  }
  finish(end::eof);
  return tokens;
}

std::vector<std::string> modelList(std::string_view text) {
  std::vector<std::string> items;
  for (auto& t : tokenizeList(text, kAppEntries)) items.push_back(std::move(t.text));
  return items;
}

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += "; ";
    // Items holding a blank, tab or semicolon are quoted so that tokenizeList reads each back as
    // one item.
    if (item.find_first_of(" \t;") != std::string::npos) {
      out += '"';
      out += item;
      out += '"';
    } else {
      out += item;
    }
  }
  return out;
}

// ---- host entries ----

base::Status checkHostname(std::string_view name, bool wildcards) {
  // The length is counted in bytes, up to 253. Each Unicode letter, digit or mark is accepted
  // along with '.', '-' and '_', and '*' and '?' only when wildcards is set. A leading dot or ".."
  // is an empty label and fails; a trailing dot passes.
  if (name.empty()) return fail("empty host name");
  if (name.size() > 253) return fail("host name is too long");
  for (size_t i = 0; i < name.size();) {
    const base::DecodedRune r = base::decodeRune(name.substr(i));
    i += r.width;
    const char32_t c = r.rune;
    if (c == '.' || c == '-' || c == '_') continue;
    if (c == '*' || c == '?') {
      if (wildcards) continue;
      return fail("wildcards are not allowed here");
    }
    if (base::isLetter(c) || base::isDigit(c) || base::isMark(c)) continue;
    return fail(fmt::format("invalid character {} in a host name", base::quoteRune(c)));
  }
  if (name.front() == '.' || name.find("..") != std::string_view::npos) {
    return fail("empty label in a host name");
  }
  return base::ok();
}

bool isIPLiteral(std::string_view text) {
  // Brackets are stripped from both ends, so "[::1]" and "::1" both count, while text made only of
  // brackets does not.
  const size_t b = text.find_first_not_of("[]");
  if (b == std::string_view::npos) return false;
  const size_t e = text.find_last_not_of("[]");
  return base::parseAddr(text.substr(b, e - b + 1)).has_value();
}

Result<hostPattern> parseHost(std::string_view entry) {
  const std::string_view e = trim(entry);
  hostPattern p;
  if (e.empty()) return fail("empty entry");

  // Placeholders match case-insensitively and are stored in one fixed spelling; any other %...%
  // text fails instead of being read as a name.
  if (e.size() > 2 && e.front() == '%' && e.back() == '%') {
    const std::string l = lower(e);
    if (l == "%computername%") {
      p.kind = hostKind::computerName;
      p.text = "%ComputerName%";
    } else if (l == "%simplehostnames%") {
      p.kind = hostKind::simpleHostnames;
      p.text = "%SimpleHostnames%";
    } else if (l == "%lan%") {
      p.kind = hostKind::lan;
      p.text = "%LAN%";
    } else {
      return fail(fmt::format("unknown placeholder {}", e));
    }
    return p;
  }

  if (e.size() >= 2 && e.front() == '/' && e.back() == '/') {
    if (e.size() == 2) return fail("empty regular expression");
    const std::string_view expr = e.substr(1, e.size() - 2);
    if (expr.find_first_of("\"\n\r") != std::string_view::npos) {
      return fail(fmt::format("regular expression {} contains a quote or line break", e));
    }
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(kRegexMaxMem);
    // Compiled case-insensitively with the matcher's memory bound, only to validate it; the stored
    // value is the expression without its slashes and without "(?i)".
    const RE2 re("(?i)" + std::string(expr), opts);
    if (!re.ok()) return fail(fmt::format("invalid regular expression {}", e));
    p.kind = hostKind::regex;
    p.text = std::string(e);
    p.value = std::string(expr);
    return p;
  }

  // The prefix match ignores case and needs at least one character after it. The word is
  // lower-cased and may not hold blanks, semicolons or quotes, so "Keyword:Ads" becomes
  // "keyword:ads".
  if (e.size() > 8 && base::equalFoldASCII(e.substr(0, 8), "keyword:")) {
    const std::string word = lower(trim(e.substr(8)));
    if (word.empty() || word.find_first_of(" \t;\"") != std::string::npos) {
      return fail(quoted("invalid keyword {}", e));
    }
    p.kind = hostKind::keyword;
    p.text = "keyword:" + word;
    p.value = word;
    return p;
  }

  // Reached only after the regex and keyword forms, which deal with blanks themselves; every later
  // form may not contain a blank or quote.
  if (e.find_first_of(" \t\"") != std::string_view::npos) {
    return fail(quoted("{} contains a blank or a quote", e));
  }

  std::string_view work = e;
  if (work.size() > 2 && work.front() == '[' && work.back() == ']') {
    work = work.substr(1, work.size() - 2);
  }

  // Any '/' makes the entry a network, and all brackets are removed first, so "[2001:db8::]/32"
  // reaches parsePrefix as "2001:db8::/32".
  if (work.find('/') != std::string_view::npos) {
    std::string bare;
    for (const char c : work) {
      if (c != '[' && c != ']') bare += c;
    }
    auto prefix = base::parsePrefix(bare);
    if (!prefix) return fail(quoted("invalid network {}", e));
    base::Prefix net = *prefix;
    if (net.addr().is4In6()) {
      const int bits = net.bits() < 96 ? 0 : net.bits() - 96;
      net = base::Prefix(net.addr().unmap(), bits);
    }
    net = net.masked();
    p.kind = hostKind::network;
    p.text = net.toString();
    p.network = net;
    return p;
  }

  // A single dash makes a range only when the part before it parses as an address, so a name like
  // my-host falls through to the name checks.
  if (const size_t dash = work.find('-'); dash != std::string_view::npos && dash > 0 &&
                                          work.find('-', dash + 1) == std::string_view::npos) {
    if (auto lo = base::parseAddr(work.substr(0, dash))) {
      auto hi = base::parseAddr(work.substr(dash + 1));
      if (!hi || !lo->zone().empty() || !hi->zone().empty()) {
        return fail(quoted("invalid address range {}", e));
      }
      // Both ends are unmapped before the family check, so a mapped IPv4 end pairs with a plain
      // one, and a range of one address is stored as a single address.
      const Addr first = lo->unmap();
      const Addr last = hi->unmap();
      if (first.is4() != last.is4()) return fail(quoted("invalid address range {}", e));
      if (last < first) return fail(quoted("reversed address range {}", e));
      p.first = first;
      p.last = last;
      if (first == last) {
        p.kind = hostKind::singleAddr;
        p.text = first.toString();
      } else {
        p.kind = hostKind::addrRange;
        p.text = first.toString() + "-" + last.toString();
      }
      return p;
    }
  }

  if (auto a = base::parseAddr(work)) {
    if (!a->zone().empty()) return fail(quoted("address {} has a zone", e));
    p.kind = hostKind::singleAddr;
    p.first = a->unmap();
    p.last = p.first;
    p.text = p.first.toString();
    return p;
  }

  // Names are lower-cased and lose one trailing dot. "+." marks a suffix whose rest must be a name
  // without wildcards; otherwise '*' or '?' makes a wildcard and anything else is an exact name.
  std::string name = lower(e);
  if (!name.empty() && name.back() == '.') name.pop_back();
  auto nameError = [&](const base::Error& err) {
    return base::Error::New(fmt::format("{}: {}", quoteInput(e), err.message()));
  };
  if (name.starts_with("+.")) {
    std::string rest = name.substr(2);
    if (auto st = checkHostname(rest, false); !st) return fail(nameError(st.error()));
    p.kind = hostKind::suffix;
    p.text = "+." + rest;
    p.value = std::move(rest);
    return p;
  }
  if (auto st = checkHostname(name, true); !st) return fail(nameError(st.error()));
  p.kind = name.find_first_of("*?") != std::string::npos ? hostKind::wildcard : hostKind::exactName;
  p.text = name;
  p.value = std::move(name);
  return p;
}

// ---- ports and applications ----

Result<int> portNumber(std::string_view text) {
  // At most five digits, so "00080" is 80 but "000080" fails; signs and blanks fail, and 0 or
  // values above 65535 are out of range.
  if (text.empty() || text.size() > 5) return fail("not a port");
  int v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail("not a port");
    v = v * 10 + (c - '0');  // at most 99999: no overflow
  }
  if (v < 1 || v > 65535) return fail("port out of range");
  return v;
}

Result<std::string> normPort(std::string_view entry) {
  // Every Unicode space is removed first, so " 80 - 90 " reads as "80-90". The text splits at its
  // first dash, equal ends collapse to one port ("90-90" gives "90"), and leading zeros vanish
  // through the number.
  std::string t;
  for (size_t i = 0; i < entry.size();) {
    const base::DecodedRune r = base::decodeRune(entry.substr(i));
    if (!base::isSpace(r.rune)) t.append(entry.substr(i, r.width));
    i += r.width;
  }
  if (t.empty()) return fail("empty entry");
  const size_t dash = t.find('-');
  auto lo = portNumber(std::string_view(t).substr(0, dash));
  if (!lo) return fail(quoted("invalid port {}", t));
  if (dash == std::string::npos) return std::to_string(*lo);
  auto hi = portNumber(std::string_view(t).substr(dash + 1));
  if (!hi) return fail(quoted("invalid port range {}", t));
  if (*hi < *lo) return fail(quoted("reversed port range {}", t));
  if (*hi == *lo) return std::to_string(*lo);
  return fmt::format("{}-{}", *lo, *hi);
}

Result<std::string> normApp(std::string_view entry) {
  // Double quotes are removed everywhere and the rest is trimmed; C0 controls, DEL and C1 controls
  // refuse the entry.
  std::string noQuotes;
  for (const char c : entry) {
    if (c != '"') noQuotes += c;
  }
  const std::string t(trim(noQuotes));
  if (t.empty()) return fail("empty entry");
  for (size_t i = 0; i < t.size();) {
    const base::DecodedRune r = base::decodeRune(std::string_view(t).substr(i));
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) {
      return fail(quoted("{} contains a control character", t));
    }
    i += r.width;
  }
  // A "pid=" entry, in any case, must carry a positive decimal that fits int64, with an optional
  // '+'. The entry is returned as written, not rewritten to the bare number, and "pid=" alone is
  // taken as a plain name.
  if (t.size() > 4 && base::equalFoldASCII(std::string_view(t).substr(0, 4), "pid=")) {
    std::string_view num = trim(std::string_view(t).substr(4));
    if (!num.empty() && num.front() == '+') num.remove_prefix(1);
    bool okNum = !num.empty();
    int64_t v = 0;
    for (const char c : num) {
      // The bound test runs before the multiply, so v * 10 + digit never overflows.
      if (c < '0' || c > '9' || v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) {
        okNum = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (!okNum || v <= 0) return fail(quoted("{} is not a process id", t));
  }
  return t;
}

// Any kind other than hosts or ports is treated as an application entry.
Result<std::string> normalizeEntry(int kind, std::string_view entry) {
  if (kind == kHostEntries) {
    auto h = parseHost(entry);
    if (!h) return fail(h.error());
    return std::move(h->text);
  }
  if (kind == kPortEntries) return normPort(entry);
  return normApp(entry);
}

// Anchored at both ends. '*' and '?' become ".*" and ".", and regex metacharacters are escaped, so
// "*.ex.com" gives "^.*\.ex\.com$".
std::string globToRegex(std::string_view pattern) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  std::string out = "^";
  for (const char c : pattern) {
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else {
      if (kMeta.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  out += '$';
  return out;
}

// ---- address arithmetic ----

namespace {

constexpr u128 kMax128 = ~u128{0};

// 2^n − 1 for n from 0 to 128.
u128 lowMask(int n) { return n >= 128 ? kMax128 : (u128{1} << n) - 1; }

// Zero yields 128, which rangePrefixes caps at the family width, so address 0 can start a block of
// any size.
int trailingZeros(u128 v) {
  if (v == 0) return 128;
  const auto lo = static_cast<uint64_t>(v);
  if (lo != 0) return __builtin_ctzll(lo);
  return 64 + __builtin_ctzll(static_cast<uint64_t>(v >> 64));
}

}  // namespace

std::pair<Addr, Addr> prefixBounds(const base::Prefix& network) {
  const base::Prefix net = network.masked();
  if (!net.isValid()) return {};
  const bool v4 = net.addr().is4();
  const int width = v4 ? 32 : 128;
  const u128 first = toU128(net.addr());
  return {fromU128(first, v4), fromU128(first + lowMask(width - net.bits()), v4)};
}

std::vector<base::Prefix> rangePrefixes(const Addr& first, const Addr& last) {
  std::vector<base::Prefix> out;
  if (!first.isValid() || !last.isValid()) return out;
  const bool v4 = first.is4();
  const int width = v4 ? 32 : 128;
  const u128 end = toU128(last);
  u128 cur = toU128(first);
  while (cur <= end && out.size() < 300) {
    int n = std::min(width, trailingZeros(cur));
    while (n > 0 && (cur > kMax128 - lowMask(n) || cur + lowMask(n) > end)) --n;
    out.emplace_back(fromU128(cur, v4), width - n);
    const u128 blockEnd = cur + lowMask(n);
    // Stopping when a block reaches the top address keeps cur from wrapping to 0 and looping;
    // reaching end completes the cover.
    if (blockEnd == kMax128 || blockEnd >= end) break;
    cur = blockEnd + 1;
  }
  return out;
}

}  // namespace orvo::proxy::importer

/*
 * Shared helpers for the importers: trimming and quoting input for messages, a capped list of
 * distinct warnings, an id allocator, exceptions turned into errors, a blank profile, small
 * parsers (booleans, fingerprints, DNS entries, policy names), decoding of BOMs, UTF-16 and
 * base64, stripping of lines and comments, and fixed tables. Apart from `warnings` and `idSpace`,
 * which keep their state in their own members, the functions share no state except function-local
 * statics that are built once on first use.
 */
#include "proxy/importer/util.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace orvo::proxy::importer {

using base::Base64Alphabet;

namespace {

// Only the bytes a-z change, so the bytes of multi-byte UTF-8 pass through untouched and "direct"
// matches "DIRECT" while non-ASCII letters are not folded.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns 0-15, or -1 for any other byte; callers here only test for a negative result.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view trim(std::string_view s) { return base::trimSpaceUnicode(s); }

std::string quoteInput(std::string_view text) { return base::quoteClipped(text, 300); }

// `format` is read at run time and must hold exactly one "{}" for the quoted text, or fmt throws
// format_error.
base::Error quoted(std::string_view format, std::string_view text) {
  return base::Error::New(fmt::format(fmt::runtime(format), quoteInput(text)));
}

// ---- warnings ----

void warnings::addText(std::string text) {
  // The set is created on the first warning, so a `warnings` that never warns holds none.
  if (!seen_) seen_ = std::make_unique<std::unordered_set<std::string>>();
  // A repeated text is dropped entirely; it is not counted in extra_ either.
  if (seen_->count(text) != 0) return;
  // Once kMaxSeen texts are remembered, new texts are no longer recorded, so a later repeat of one
  // of them is added or counted again.
  if (seen_->size() < kMaxSeen) seen_->insert(text);
  // Past kMaxKept kept texts, each further distinct text only raises extra_, which out() reports
  // as a single summary line.
  if (list_.size() >= kMaxKept) {
    ++extra_;
  } else {
    list_.push_back(std::move(text));
  }
}

std::vector<std::string> warnings::out() const {
  std::vector<std::string> res = list_;
  if (extra_ > 0) res.push_back(fmt::format("\u2026 and {} more warnings", extra_));
  return res;
}

// ---- idSpace ----

bool idSpace::claim(const std::string& id) {
  // An empty id is never claimed, and a taken id fails so the caller must choose another.
  if (id.empty() || used_.count(id) != 0) return false;
  used_.insert(id);
  return true;
}

std::string idSpace::fresh(const std::string& prefix) {
  // The counter for each prefix persists between calls, and ids taken by claim are skipped: with
  // "p1" claimed, fresh("p") tries p1 and returns "p2", and the next call returns "p3".
  uint64_t& counter = next_[prefix];
  for (;;) {
    ++counter;
    std::string id = prefix + std::to_string(counter);
    if (used_.insert(id).second) return id;
  }
}

// ---- faults ----

std::string faultText(const std::exception_ptr& e) {
  // A null pointer cannot be rethrown, so it is reported directly.
  if (!e) return "unknown fault";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown fault";
  }
}

base::Error guardError(std::string_view format, const std::exception_ptr& e,
                       std::string_view subject) noexcept {
  static const base::Error kFallback =
      base::Error::New("the file could not be read (internal error: out of memory)");
  // Building the message can throw too; the outer catch then returns the error prepared on the
  // first call, which keeps the function noexcept.
  try {
    const std::string prefix = format.empty() ? std::string() : fmt::format("{}: ", format);
    try {
      std::rethrow_exception(e);
    } catch (const limitError& x) {
      return base::errorf("{}{}", prefix, x.what());
    } catch (...) {
      return base::errorf("{}{} could not be read (internal error: {})", prefix, subject,
                          faultText(e));
    }
  } catch (...) {
    return kFallback;
  }
}

// ---- profiles and small texts ----

model::Profile newProfile() {
  model::Profile p = model::Defaults("Imported profile");
  // The three lists are set present but empty, DNS uses the system resolver, and rule sets and
  // subscriptions are reset to unset.
  p.Proxies = std::vector<model::Proxy>{};
  p.Groups = std::vector<model::Group>{};
  p.Rules = std::vector<model::Rule>{};
  p.DNS.Servers = std::vector<std::string>{"system"};
  p.RuleSets.reset();
  p.Subscriptions.reset();
  return p;
}

bool parseBool(std::string_view text, bool def) {
  // Compared after trimming and lower-casing; anything else, the empty text included, gives def,
  // so parseBool("maybe", true) is true.
  const std::string t = base::toLowerUnicode(trim(text));
  if (t == "1" || t == "on" || t == "yes" || t == "true" || t == "enabled") return true;
  if (t == "0" || t == "no" || t == "off" || t == "false" || t == "disabled") return false;
  return def;
}

std::string clip(std::string_view text, size_t n) {
  // Raising 0 to 1 keeps n - 1 below from wrapping around.
  if (n < 1) n = 1;
  // Joins the white-space-separated pieces with single blanks, stopping as soon as the result
  // is known to be longer than n code points.
  std::string joined;
  size_t runes = 0;
  size_t cut = 0;  // byte length of the first n - 1 code points
  bool pendingBlank = false;
  // The scan ends as soon as more than n code points are known, so a long text is not read to its
  // end.
  for (size_t i = 0; i < text.size() && runes <= n;) {
    const base::DecodedRune r = base::decodeRune(text.substr(i));
    if (base::isSpace(r.rune)) {
      // White space before the first piece is dropped, and a run of it becomes one pending blank
      // that is written only when another piece follows.
      pendingBlank = !joined.empty();
    } else {
      if (pendingBlank) {
        // cut marks the byte length of the first n - 1 code points, leaving room for the ellipsis.
        if (runes == n - 1) cut = joined.size();
        joined += ' ';
        ++runes;
        pendingBlank = false;
      }
      if (runes == n - 1) cut = joined.size();
      joined.append(text.substr(i, r.width));
      ++runes;
    }
    i += r.width;
  }
  // For n = 3, "a  b" gives "a b", while "a  b   c" runs to five code points and is cut to "a …".
  if (runes <= n) return joined;
  joined.resize(cut);
  joined += "\u2026";
  return joined;
}

std::string hostPort(std::string_view host, int64_t port) {
  // Any colon marks an IPv6 literal, which is bracketed: ("::1", 443) gives "[::1]:443".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string fakeNetwork(std::string_view text, bool v4, int maxBits) {
  auto pfx = base::parsePrefix(text);
  if (!pfx) return "";
  if (v4 ? !pfx->addr().is4() : !pfx->addr().is6()) return "";
  if (pfx->bits() > maxBits) return "";
  return pfx->masked().toString();
}

void dropRepeats(std::vector<std::string>& items) {
  std::unordered_set<std::string> seen;
  // Keeps the first occurrence of each item, in order.
  std::erase_if(items, [&](const std::string& s) { return !seen.insert(s).second; });
}

std::string normDNSServer(std::string_view entry, warnings& w) {
  std::string_view e = trim(entry);
  // Everything from the first '#' on is dropped, with a warning.
  if (const size_t hash = e.find('#'); hash != std::string_view::npos) {
    w.add("DNS server {}: the part after '#' (a proxy or option) was dropped", quoteInput(e));
    e = trim(e.substr(0, hash));
  }
  if (e.empty()) return {};
  const std::string l = base::toLowerUnicode(e);
  if (l == "system" || l == "local" || l.starts_with("system://") || l.starts_with("dhcp://")) {
    return "system";
  }
  // The prefix is ASCII, so the lower-cased copy and the entry agree on its six bytes.
  if (l.starts_with("udp://")) return std::string(e.substr(6));
  return std::string(e);
}

std::string certFingerprint(std::string_view text) {
  std::string clean;
  for (const char c : trim(text)) {
    // Separators are removed and upper-case letters lowered; the result must be exactly 64 hex
    // digits, otherwise empty is returned.
    if (c == ':' || c == ' ' || c == '-') continue;
    clean += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (clean.size() != 64) return {};
  for (const char c : clean) {
    if (hexDigit(c) < 0) return {};
  }
  return clean;
}

std::optional<std::string> sshFingerprint(std::string_view text) {
  const std::string_view t = trim(text);
  // A text already in "SHA256:" form is returned unchanged and unchecked.
  if (t.starts_with("SHA256:")) return std::string(t);
  const std::vector<std::string_view> parts = base::fieldsUnicode(t);
  std::string_view key;
  // In a "type key comment" line the key is the second field, and a lone field is the key itself;
  // with no field the key is empty and gives none, since it cannot decode to 8 or more bytes.
  if (parts.size() >= 2) {
    key = parts[1];
  } else if (parts.size() == 1) {
    key = parts[0];
  }
  const auto raw = base::base64Decode(key, Base64Alphabet::standard, true);
  if (!raw || raw->size() < 8) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(raw->data(), raw->size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  // The SHA-256 digest of the decoded key, in standard base64 without padding.
  return "SHA256:" +
         base::base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), len),
                            Base64Alphabet::standard, false);
}

policyResult policyAction(std::string_view name, const std::map<std::string, std::string>& targets,
                          const std::map<std::string, std::string>& skipped) {
  const std::string n(trim(name));
  policyResult res;
  // Defined names come first, so a proxy named "DIRECT" is referenced as that proxy; built-ins are
  // then matched ASCII case-insensitively.
  if (auto it = targets.find(n); it != targets.end()) {
    res.type = "proxy";
    res.ref = it->second;
    return res;
  }
  const std::string up = asciiUpper(n);
  if (up == "DIRECT") {
    res.type = "direct";
    return res;
  }
  if (up == "REJECT" || up == "REJECT-200" || up == "REJECT-DROP" || up == "REJECT-NO-DROP" ||
      up == "REJECT-TINYGIF") {
    res.type = "block";
    return res;
  }
  // A skipped name with an empty reason falls through to the generic message.
  if (auto it = skipped.find(n); it != skipped.end() && !it->second.empty()) {
    res.reason = fmt::format("uses {}, which was skipped ({})", quoteInput(n), it->second);
    return res;
  }
  res.reason =
      fmt::format("uses {}, which is not a proxy, group or built-in policy", quoteInput(n));
  return res;
}

std::string baseName(std::string_view path) {
  // Both separators count: "C:\dir\a.conf" gives "a.conf".
  const size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos) path = path.substr(sep + 1);
  return std::string(trim(path));
}

// ---- encodings ----

std::string toUTF8(std::string bytes) {
  // A UTF-8 BOM is removed and UTF-16 with a BOM is converted; any other bytes are returned
  // without validation.
  if (bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == 0xEF &&
      static_cast<uint8_t>(bytes[1]) == 0xBB && static_cast<uint8_t>(bytes[2]) == 0xBF) {
    bytes.erase(0, 3);
    return bytes;
  }
  if (bytes.size() < 2) return bytes;
  const auto b0 = static_cast<uint8_t>(bytes[0]);
  const auto b1 = static_cast<uint8_t>(bytes[1]);
  const bool le = b0 == 0xFF && b1 == 0xFE;
  const bool be = b0 == 0xFE && b1 == 0xFF;
  if (!le && !be) return bytes;
  // An odd final byte of UTF-16 input is ignored.
  const size_t units = (bytes.size() - 2) / 2;
  std::u16string u16(units, u'\0');
  for (size_t k = 0; k < units; ++k) {
    const auto x = static_cast<uint8_t>(bytes[2 + 2 * k]);
    const auto y = static_cast<uint8_t>(bytes[3 + 2 * k]);
    u16[k] = le ? static_cast<char16_t>(x | y << 8) : static_cast<char16_t>(x << 8 | y);
  }
  return base::fromUTF16(u16);
}

std::optional<std::string> decodeBase64Body(std::string_view bytes) {
  std::string chars;
  chars.reserve(bytes.size());
  for (const char c : bytes) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '-' || c == '_' || c == '=';
    if (!ok) return std::nullopt;
    chars += c;
  }
  // Any byte outside the two base64 alphabets and white space rejects the body, and fewer than 8
  // characters are too short to count.
  if (chars.size() < 8) return std::nullopt;
  while (!chars.empty() && chars.back() == '=') chars.pop_back();
  // The standard alphabet is tried before the URL one, and a result counts only when it is valid
  // UTF-8 and not blank.
  for (const Base64Alphabet a : {Base64Alphabet::standard, Base64Alphabet::url}) {
    auto decoded = base::base64Decode(chars, a, false);
    if (decoded && base::validUTF8(*decoded) && !trim(*decoded).empty()) return decoded;
  }
  return std::nullopt;
}

std::optional<std::string> decodeBase64Loose(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  // The URL alphabet is tried first here, with no check on the decoded bytes.
  for (const Base64Alphabet a : {Base64Alphabet::url, Base64Alphabet::standard}) {
    if (auto decoded = base::base64Decode(t, a, false)) return decoded;
  }
  return std::nullopt;
}

// ---- lines and comments ----

std::vector<std::string> firstLines(std::string_view bytes, size_t n) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // Stops after n non-blank lines; blank lines are skipped and not counted, and trailing CRs are
  // removed.
  while (lines.size() < n && pos <= bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim(line).empty()) lines.emplace_back(line);
    if (end == bytes.size()) break;
    pos = end + 1;
  }
  return lines;
}

std::string stripInlineComment(std::string_view line) {
  // Only " #" or "\t#" start a comment, so a '#' at the start of the line or glued to a word is
  // kept.
  if (const size_t i = line.find(" #"); i != std::string_view::npos) line = line.substr(0, i);
  if (const size_t i = line.find("\t#"); i != std::string_view::npos) line = line.substr(0, i);
  return std::string(trim(line));
}

std::string stripJSONComments(std::string bytes) {
  // Without any '/' there can be no comment, so the bytes are returned untouched.
  if (bytes.find('/') == std::string::npos) return bytes;
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  bool inString = false;
  size_t i = 0;
  while (i < n) {
    const char c = bytes[i];
    if (inString) {
      out += c;
      // The byte after a backslash is copied with it, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < n) {
        out += bytes[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      ++i;
    } else if (c == '/' && i + 1 < n && bytes[i + 1] == '/') {
      const size_t nl = bytes.find('\n', i + 2);
      i = nl == std::string::npos ? n : nl;  // the line feed itself is copied next
    } else if (c == '/' && i + 1 < n && bytes[i + 1] == '*') {
      const size_t close = bytes.find("*/", i + 2);
      const size_t end = close == std::string::npos ? n : close;
      // Line feeds inside a block comment are kept so later line numbers still match, and the
      // comment becomes one blank so the tokens on either side stay apart; an unclosed comment
      // runs to the end.
      for (size_t k = i + 2; k < end; ++k) {
        if (bytes[k] == '\n') out += '\n';
      }
      out += ' ';
      i = close == std::string::npos ? n : close + 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// ---- tables ----

const std::set<std::string, std::less<>>& ssCipherSet() {
  // Function-local statics are built once on first use, and that construction is thread-safe.
  static const std::set<std::string, std::less<>> kSet{"aes-128-gcm", "aes-256-gcm",
                                                       "chacha20-ietf-poly1305"};
  return kSet;
}

const std::vector<base::Prefix>& lanNetworks() {
  static const std::vector<base::Prefix> kNets = [] {
    std::vector<base::Prefix> v;
    for (const char* s : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                          "169.254.0.0/16", "::1/128", "fc00::/7", "fe80::/10"}) {
      // Each literal is expected to parse; the result is dereferenced without a check.
      v.push_back(*base::parsePrefix(s));
    }
    return v;
  }();
  return kNets;
}

}  // namespace orvo::proxy::importer

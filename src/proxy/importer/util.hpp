// The small pieces every importer and exporter shares: the warning list of one import, the id
// allocator, the fault guard, the starting profile, lenient booleans, text and line helpers,
// byte-order marks, UTF-16 and base64 bodies, comment stripping, foreign DNS entries,
// fingerprints, policy names and the package tables.
//
// Everything here is a pure function of its arguments except `warnings::add` and the `idSpace`
// operations, which change the record they are called on. A `warnings` or `idSpace` belongs to
// one call and is never shared; the tables are built on first use and read-only afterwards.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::importer {

// Whole files larger than this are refused before they are read.
inline constexpr size_t kMaxFileSize = 20 * 1024 * 1024;
inline constexpr std::string_view kFileTooLarge = "the file is larger than 20 MB";

// The warnings of one import, export or merge, in the order added. Repeats are dropped, at
// most 500 texts are kept and the rest are counted in one closing line.
class warnings {
 public:
  static constexpr size_t kMaxKept = 500;
  static constexpr size_t kMaxSeen = 5000;

  template <class... Args>
  void add(fmt::format_string<Args...> f, Args&&... args) {
    addText(fmt::format(f, std::forward<Args>(args)...));
  }
  void addText(std::string text);

  // The kept texts and, when some were not kept, "… and N more warnings".
  std::vector<std::string> out() const;

 private:
  std::vector<std::string> list_;
  std::unique_ptr<std::unordered_set<std::string>> seen_;  // created on first use
  size_t extra_ = 0;
};

// The ids of one kind of object in one profile. Proxies ("p") and groups ("g") share one space.
class idSpace {
 public:
  // True when the id is non-empty and unused; it is then marked used.
  bool claim(const std::string& id);
  // prefix + the next counter value of that prefix that is not in use, marked used.
  std::string fresh(const std::string& prefix);
  // Every id claimed or handed out so far.
  const std::unordered_set<std::string>& used() const { return used_; }

 private:
  std::unordered_set<std::string> used_;
  std::unordered_map<std::string, uint64_t> next_;
};

// An exhausted size or complexity budget inside a parser. It unwinds to `guard`, which turns it
// into the importer's error "<format>: <text>".
class limitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A description of the fault that is unwinding (call inside a catch block).
std::string faultText(const std::exception_ptr& e);

// The error a reader ends with when a fault unwinds to its boundary: a limitError gives
// "<format>: <limit text>", any other fault "<format>: <subject> could not be read (internal
// error: <fault>)"; with an empty format the text stands without "<format>: ".
base::Error guardError(std::string_view format, const std::exception_ptr& e,
                       std::string_view subject = "the file") noexcept;

// The boundary of a reader: runs `body` (which returns a base::Result) and turns any fault into
// guardError(format, fault, subject). No exception leaves it.
template <class F>
auto guard(std::string_view format, std::string_view subject, F&& body) noexcept
    -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (...) {
    return R(base::fail(guardError(format, std::current_exception(), subject)));
  }
}

// The boundary of a format importer: guard with the subject "the file".
template <class F>
auto guard(std::string_view format, F&& body) noexcept -> decltype(body()) {
  return guard(format, "the file", std::forward<F>(body));
}

// The starting profile of an import built from scratch.
model::Profile newProfile();

// "1", "on", "yes", "true", "enabled" → true; "0", "no", "off", "false", "disabled" → false
// (trimmed, any case); anything else → def.
bool parseBool(std::string_view text, bool def);

// White-space runs collapsed to one blank and trimmed; more than n code points are cut to
// n − 1 followed by "…". n >= 1.
std::string clip(std::string_view text, size_t n);

// The text without the white space (Unicode) at either end.
std::string_view trim(std::string_view s);

// Outside input as messages quote it: base::quote of at most 300 code points (any host name
// fits whole), then "…".
std::string quoteInput(std::string_view text);

// An error whose text is the format with the quoted text (quoteInput) in place of its "{}".
base::Error quoted(std::string_view format, std::string_view text);

// "host:port", the host in brackets when it holds a colon.
std::string hostPort(std::string_view host, int64_t port);

// "base (2)", "base (3)", ...: the first that `used` (any set of texts) does not hold, trying
// numbers from `from` up (those below it are known to be taken, as they are when names are
// only ever added); `from` is left at the number returned, so that n repeats of one base cost
// n tries instead of n * n / 2.
template <class Set>
std::string uniqueName(std::string_view base, const Set& used, uint64_t& from) {
  for (from = std::max<uint64_t>(from, 2);; ++from) {
    std::string name = fmt::format("{} ({})", base, from);
    if (used.count(name) == 0) return name;
  }
}

// The same from 2.
template <class Set>
std::string uniqueName(std::string_view base, const Set& used) {
  uint64_t from = 2;
  return uniqueName(base, used, from);
}

// A fake-address range of one family (an IPv4-mapped IPv6 prefix counts as IPv6) and at most
// maxBits as its masked network, or empty.
std::string fakeNetwork(std::string_view text, bool v4, int maxBits);

// Repeated items dropped, the first occurrence staying in place.
void dropRepeats(std::vector<std::string>& items);

// A DNS server entry of another tool in the profile's form; empty when nothing is left.
std::string normDNSServer(std::string_view entry, warnings& w);

// 64 lower-case hexadecimal digits of a SHA-256 certificate fingerprint, or empty.
std::string certFingerprint(std::string_view text);

// A "SHA256:" SSH host-key fingerprint from a fingerprint, a key, or a key line.
std::optional<std::string> sshFingerprint(std::string_view text);

// What a Clash or Surge policy name means as a rule action. Exactly one of `type` and
// `reason` is non-empty.
struct policyResult {
  std::string type;    // "proxy", "direct" or "block"
  std::string ref;     // for "proxy": the proxy or group id
  std::string reason;  // why the name gives no action
};
policyResult policyAction(std::string_view name, const std::map<std::string, std::string>& targets,
                          const std::map<std::string, std::string>& skipped);

// The part after the last "/" or "\", trimmed.
std::string baseName(std::string_view path);

// Drops a UTF-8 byte-order mark; decodes UTF-16 with a byte-order mark into UTF-8.
std::string toUTF8(std::string bytes);

// A whole body that is one base64 block (either alphabet, padded or not, wrapped over lines)
// decoded to non-blank UTF-8 text.
std::optional<std::string> decodeBase64Body(std::string_view bytes);

// Base64 inside a share link: URL-safe first, then standard, padding optional.
std::optional<std::string> decodeBase64Loose(std::string_view text);

// The first n non-blank lines, carriage returns at their ends removed.
std::vector<std::string> firstLines(std::string_view bytes, size_t n);

// The line cut before the first " #" or "\t#", trimmed.
std::string stripInlineComment(std::string_view line);

// "//" and "/* */" comments outside strings removed, line feeds kept.
std::string stripJSONComments(std::string bytes);

// Shadowsocks ciphers the engine can use (lower case).
const std::set<std::string, std::less<>>& ssCipherSet();

// The networks %LAN% stands for in other tools' formats, in order.
const std::vector<base::Prefix>& lanNetworks();

}  // namespace orvo::proxy::importer

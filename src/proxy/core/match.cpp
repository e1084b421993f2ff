/*
 * Turns the text of rules into compiled patterns and matches connections against them.
 * CompileRules builds one compiledRule per rule: SplitList cuts each field into items,
 * compileHost, CompilePorts and compileApps turn them into patterns, and a host list with at least
 * HostList::kIndexMin entries also gets an index. Matcher::match lower-cases the host once and
 * tries the rules in order; mismatchCached names the first criterion a rule fails, and the first
 * rule that fails none wins. One appCache per lookup prepares the process and its ancestors only
 * when an application pattern needs them, and every rule tried shares it.
 */
#include "proxy/core/match.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "base/file.hpp"
#include "base/text.hpp"
#include "proxy/core/hostindex.hpp"

namespace orvo::proxy::core {

using base::Addr;
using base::Error;
using base::fail;
using base::Result;

namespace {

std::string lower(std::string_view s) { return base::toLowerUnicode(s); }
std::string_view trim(std::string_view s) { return base::trimSpaceUnicode(s); }

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
std::string_view trimSuffix(std::string_view s, std::string_view p) {
  return hasSuffix(s, p) ? s.substr(0, s.size() - p.size()) : s;
}
// Removes every leading and trailing character found in `set`.
std::string_view trimChars(std::string_view s, std::string_view set) {
  // An item whose every character is in `set` comes back empty. For example, "[::1]" with "[]"
  // gives "::1".
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

// A decimal integer with an optional sign, as strconv.Atoi reads it.
std::optional<int64_t> atoi(std::string_view s) {
  // from_chars into an unsigned value takes no sign of its own, so the one sign allowed is the one
  // stripped here and "+-5" fails. A negative value may reach 2^63, and 0 - v then wraps to the
  // lowest int64.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (neg) {
    if (v > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > kMax) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Parsed on first call and shared by every later call; IsLAN tests an address against each prefix.
const std::array<base::Prefix, 12>& lanPrefixes() {
  static const std::array<base::Prefix, 12> kPrefixes = [] {
    constexpr std::array<std::string_view, 12> kTexts = {
        "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
        "169.254.0.0/16", "100.64.0.0/10", "::1/128",        "fc00::/7",
        "fe80::/10",      "224.0.0.0/4",   "ff00::/8",       "255.255.255.255/32"};
    std::array<base::Prefix, 12> out;
    for (size_t i = 0; i < kTexts.size(); ++i) out[i] = *base::parsePrefix(kTexts[i]);
    return out;
  }();
  return kPrefixes;
}

struct HostName {
  std::string full;
  std::string firstLabel;
};

const HostName& hostName() {
  // Read once per process. The zeroed buffer and the size passed minus one keep a terminating NUL
  // even when the name is cut short. If gethostname fails, both fields stay empty. Example:
  // "Box.Example.org." gives full "box.example.org" and firstLabel "box"; a name without a dot is
  // its own first label.
  static const HostName kName = [] {
    HostName h;
    std::array<char, 256> buf{};
    if (gethostname(buf.data(), buf.size() - 1) == 0) {
      std::string_view n(buf.data());
      h.full = lower(trimSuffix(n, "."));
      h.firstLabel = h.full.substr(0, h.full.find('.'));
    }
    return h;
  }();
  return kName;
}

// Networks and ranges compare address values: a zone names the interface a link-local
// address was seen on and does not move the address out of its network.
bool inRange(const Addr& a, const Addr& lo, const Addr& hi) {
  // An address never falls in a range of the other family; zones are dropped from all three before
  // the values are compared.
  if (a.is4() != lo.is4()) return false;
  Addr v = a.withZone("");
  return lo.withZone("").compare(v) <= 0 && v.compare(hi.withZone("")) <= 0;
}


// isLauncher compares these with the process name after lower-casing it.
const std::array<std::string_view, 12> kLaunchers = {
    "cron",        "init",        "sshd",        "launchd",     "systemd",      "launcher",
    "kernel_task", "loginwindow", "svchost.exe", "wininit.exe", "explorer.exe", "services.exe"};

// A process with the texts the name and path patterns look at, normalised once.
struct preparedApp {
  const AppInfo* app;
  std::string user;                  // User in lower case
  std::string path;                  // norm(Path)
  std::string appPath;               // norm(AppPath)
  std::array<std::string, 4> names;  // the name candidates through norm; empty when skipped
};

// The candidates are, in order, the name, the file name of the path, the file name of the app path
// without ".app", and the bundle. The path and app path are normalised first, so the ".app" suffix
// is found whatever its case. A blank, "." or "/" candidate stays empty, and matchPrepared skips
// it.
preparedApp prepare(const AppInfo& app) {
  preparedApp p;
  p.app = &app;
  p.user = lower(app.User);
  p.path = norm(app.Path);
  p.appPath = norm(app.AppPath);
  std::array<std::string_view, 4> cands = {app.Name, base::pathBase(p.path),
                                           trimSuffix(base::pathBase(p.appPath), ".app"),
                                           app.Bundle};
  for (size_t i = 0; i < cands.size(); ++i) {
    if (cands[i].empty() || cands[i] == "." || cands[i] == "/") continue;
    p.names[i] = norm(cands[i]);
  }
  return p;
}

// Tried in order: process id, user, path, then name. A pattern sets only one of these, so the
// first branch it reaches decides.
bool matchPrepared(const appPat& p, const preparedApp& a) {
  if (p.pid > 0) return a.app->PID == p.pid;
  if (p.isUser) {
    const std::string& u = a.user;
    // A user pattern matches the whole user or the part after a domain backslash: "alice" matches
    // "corp\alice" but not "malice". The user is only lower-cased, not normalised, so its
    // backslash survives.
    return u == p.user || (hasSuffix(u, p.user) && u.size() > p.user.size() &&
                           u[u.size() - p.user.size() - 1] == '\\');
  }
  if (p.isPath) {
    bool bundle = hasSuffix(p.glob, ".app");
    for (const std::string* c : {&a.path, &a.appPath}) {
      if (c->empty()) continue;
      if (globMatch(p.glob, *c)) return true;
      // A glob naming a bundle also matches anything inside it: "/applications/foo.app" matches
      // "/applications/foo.app/contents/macos/foo".
      if (bundle && hasPrefix(*c, p.glob) && c->size() > p.glob.size() &&
          (*c)[p.glob.size()] == '/') {
        return true;
      }
    }
    return false;
  }
  // Besides the glob, a name also matches when the two are equal after dropping ".exe" from both,
  // so "chrome" matches "chrome.exe".
  std::string_view bare = trimSuffix(p.glob, ".exe");
  for (const std::string& c : a.names) {
    if (c.empty()) continue;
    if (globMatch(p.glob, c) || trimSuffix(c, ".exe") == bare) return true;
  }
  return false;
}

// The owning process of one match, prepared on first use and shared by every rule tried.
class appCache {
 public:
  explicit appCache(const AppInfo& app) : app_(app) {}

  const preparedApp& self() {
    if (!self_) self_ = prepare(app_);
    return *self_;
  }
  // The ancestors below the nearest launcher, parent first.
  const std::vector<preparedApp>& chain() {
    // Walks the ancestors up to the first launcher and leaves it out, so neither the launcher nor
    // anything above it counts.
    if (!chain_) {
      chain_.emplace();
      for (const AppInfo& a : app_.Ancestors) {
        if (isLauncher(a)) break;
        chain_->push_back(prepare(a));
      }
    }
    return *chain_;
  }

 private:
  // Held by reference: the AppInfo must outlive the cache.
  const AppInfo& app_;
  std::optional<preparedApp> self_;
  std::optional<std::vector<preparedApp>> chain_;
};

// Process id and user patterns are tried only against the process itself. Name and path patterns
// also try each ancestor in the chain, which is built only when such a pattern fails on the
// process.
bool appsMatchCached(const std::vector<appPat>& patterns, appCache& app) {
  for (const appPat& p : patterns) {
    if (matchPrepared(p, app.self())) return true;
    if (p.pid > 0 || p.isUser) continue;
    for (const preparedApp& a : app.chain()) {
      if (matchPrepared(p, a)) return true;
    }
  }
  return false;
}

// mismatch with the process prepared once; the reason is a literal.
std::string_view mismatchCached(const compiledRule& r, std::string_view name, const matchInput& in,
                                appCache& app) {
  // The order of these checks decides which reason a rule that fails several of them reports. An
  // empty result means the rule matches.
  if (!r.rule.Enabled) return "disabled";
  // An empty network on either side matches any protocol.
  if (!r.rule.Network.empty() && !in.Network.empty() && r.rule.Network != in.Network) {
    return "protocol";
  }
  if (!r.ports.empty() && std::none_of(r.ports.begin(), r.ports.end(), [&](const portRange& p) {
        return p.lo <= in.Port && in.Port <= p.hi;
      })) {
    return "port";
  }
  // When the rule has a host list, a rule set or both, one of them must match; a rule with neither
  // matches every host.
  if ((r.hosts || r.ruleSet) && !(r.hosts && r.hosts->Match(name, in.IP)) &&
      !(r.ruleSet && r.ruleSet->Match(name, in.IP))) {
    return "target host";
  }
  if (!r.ssids.empty() && std::none_of(r.ssids.begin(), r.ssids.end(), [&](const std::string& s) {
        return base::equalFoldUnicode(s, in.SSID);
      })) {
    return "network (Wi-Fi)";
  }
  if (!r.apps.empty() && !appsMatchCached(r.apps, app)) return "application";
  return {};
}

// An error whose message quotes the item, as %q prints it.
Error quotedError(std::string_view format, std::string_view item) {
  // `format` must hold exactly one "{}", which receives the quoted item. It is known only at run
  // time, hence fmt::runtime.
  return Error::New(fmt::format(fmt::runtime(format), base::quote(item)));
}

}  // namespace

std::vector<std::string> SplitList(std::string_view text) {
  // ";", CR and LF end an item outside double quotes. The quotes only toggle that and are not
  // kept; each item is trimmed and blank ones are dropped. Example: a; "b;c" ;; d gives "a", "b;c"
  // and "d". An unclosed quote runs to the end of the text.
  std::vector<std::string> items;
  std::string cur;
  auto flush = [&] {
    std::string_view t = trim(cur);
    if (!t.empty()) items.emplace_back(t);
    cur.clear();
  };
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ';' || c == '\n' || c == '\r')) {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return items;
}

bool IsLAN(const Addr& addr) {
  Addr a = addr.unmap().withZone("");
  for (const auto& p : lanPrefixes()) {
    if (p.contains(a)) return true;
  }
  return false;
}

const std::string& ownHostName() { return hostName().full; }

bool isComputerName(std::string_view name) {
  const HostName& h = hostName();
  // The empty name never matches, even when the host name could not be read and both fields are
  // empty.
  return !name.empty() && (name == h.full || name == h.firstLabel);
}

bool matchLAN(std::string_view name, const Addr& addr) {
  return (addr.isValid() && IsLAN(addr)) || name == "localhost" || hasSuffix(name, ".local") ||
         hasSuffix(name, ".lan") || hasSuffix(name, ".home.arpa");
}

Result<hostPat> compileHost(std::string_view item) {
  // The checks run in this order, so an item is a keyword or a regular expression before it can be
  // read as a domain, address, range, network or name.
  std::string t = lower(trim(item));
  hostPat p;
  if (t == "%lan%") {
    p.kind = hostKind::lan;
    return p;
  }
  if (t == "%computername%") {
    p.kind = hostKind::computerName;
    return p;
  }
  if (t == "%simplehostnames%") {
    p.kind = hostKind::simpleHostnames;
    return p;
  }
  if (hasPrefix(t, "keyword:")) {
    p.kind = hostKind::keyword;
    p.s = trim(std::string_view(t).substr(8));
    if (p.s.empty()) return fail(quotedError("empty keyword in {}", item));
    return p;
  }
  // The test uses the item as given rather than lower-cased, so the expression keeps its case;
  // "(?i)" lets it still match the lower-case names it is given.
  if (item.size() >= 2 && item.front() == '/' && item.back() == '/') {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(kRegexMaxMem);
    std::string pattern = "(?i)";
    pattern.append(item.substr(1, item.size() - 2));
    auto re = std::make_shared<const RE2>(pattern, opts);
    if (!re->ok()) {
      return fail(
          Error::New(fmt::format("bad regular expression {}: {}", base::quote(item), re->error())));
    }
    p.kind = hostKind::regex;
    p.re = std::move(re);
    return p;
  }
  if (hasPrefix(t, "+.")) {
    p.kind = hostKind::suffix;
    // "+.Example.com." becomes "example.com".
    p.s = trimSuffix(std::string_view(t).substr(2), ".");
    if (p.s.empty()) return fail(quotedError("empty domain in {}", item));
    return p;
  }
  // Without a "/", the item is an address, a range or a name. Brackets are stripped so that
  // "[::1]" reads as ::1.
  if (t.find('/') == std::string::npos) {
    if (auto a = base::parseAddr(trimChars(t, "[]"))) {
      p.kind = hostKind::addr;
      p.lo = a->unmap();
      return p;
    }
    size_t dash = t.find('-');
    // An IPv6 address holds no "-", so the first dash splits the range. If either side fails to
    // parse, the item falls through and becomes a name, as "my-host" does.
    if (dash != std::string::npos && dash > 0) {
      std::string_view tv(t);
      auto lo = base::parseAddr(trim(tv.substr(0, dash)));
      auto hi = base::parseAddr(trim(tv.substr(dash + 1)));
      if (lo && hi) {
        Addr l = lo->unmap(), h = hi->unmap();
        // Ranges of mixed families and reversed ranges are rejected; lo equal to hi is allowed.
        if (l.is4() != h.is4() || h.withZone("").compare(l.withZone("")) < 0) {
          return fail(quotedError("incorrect address range {}", item));
        }
        p.kind = hostKind::range;
        p.lo = std::move(l);
        p.hi = std::move(h);
        return p;
      }
    }
    if (t.find_first_of(" \t") != std::string::npos) {
      return fail(quotedError("a host name cannot contain spaces: {}", item));
    }
    p.s = trimSuffix(t, ".");
    // Any "*" or "?" makes the name a wildcard.
    p.kind = p.s.find_first_of("*?") != std::string::npos ? hostKind::wildcard : hostKind::exact;
    return p;
  }
  auto prefix = base::parsePrefix(trimChars(t, "[]"));
  if (!prefix) return fail(quotedError("incorrect network {}", item));
  p.kind = hostKind::network;
  p.prefix = prefix->masked();
  return p;
}

bool matchPat(const hostPat& p, std::string_view name, const Addr& addr) {
  switch (p.kind) {
    case hostKind::exact:
      return name == p.s;
    case hostKind::wildcard:
      return !name.empty() && globMatch(p.s, name);
    case hostKind::suffix:
      // The domain itself, or a name ending in "." plus the domain: "example.com" matches
      // "a.example.com" but not "badexample.com".
      return name == p.s || (hasSuffix(name, p.s) && name.size() > p.s.size() &&
                             name[name.size() - p.s.size() - 1] == '.');
    case hostKind::keyword:
      return !name.empty() && name.find(p.s) != std::string_view::npos;
    case hostKind::regex:
      return !name.empty() && RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *p.re);
    case hostKind::network:
      return addr.isValid() && p.prefix.contains(addr.withZone(""));
    case hostKind::range:
      return addr.isValid() && inRange(addr, p.lo, p.hi);
    case hostKind::addr:
      // An address entry also matches a name equal to the address's text form.
      return (addr.isValid() && addr == p.lo) || (!name.empty() && name == p.lo.toString());
    case hostKind::computerName:
      return isComputerName(name);
    case hostKind::simpleHostnames:
      return !name.empty() && name.find('.') == std::string_view::npos;
    case hostKind::lan:
      return matchLAN(name, addr);
  }
  return false;
}

bool HostList::Match(std::string_view name, const Addr& address) const {
  // Unmapping here is the precondition indexMatch sets on its address; the plain scan sees the
  // same address, so both paths agree.
  Addr a = address.unmap();
  if (!index_) {
    return std::any_of(pats_.begin(), pats_.end(),
                       [&](const hostPat& p) { return matchPat(p, name, a); });
  }
  return indexMatch(*index_, pats_, name, a);
}

Result<HostList> CompileHosts(std::string_view text) {
  HostList list;
  std::vector<std::string> items = SplitList(text);
  list.pats_.reserve(items.size());
  for (const std::string& item : items) {
    auto p = compileHost(item);
    // The first bad item fails the whole list.
    if (!p) return fail(p.error());
    list.pats_.push_back(std::move(*p));
  }
  for (const hostPat& p : list.pats_) {
    // Records whether some entry looks at addresses; lan counts because matchLAN tests the address
    // too.
    if (p.kind == hostKind::network || p.kind == hostKind::range || p.kind == hostKind::addr ||
        p.kind == hostKind::lan) {
      list.hasIPs_ = true;
    }
  }
  if (list.pats_.size() >= HostList::kIndexMin) list.index_ = indexHosts(list.pats_);
  return list;
}

Result<std::vector<portRange>> CompilePorts(std::string_view text) {
  std::vector<portRange> out;
  // Items are split by SplitList and again at commas. "80, 443-445" gives 80–80 and 443–445;
  // "8080-" fails as an incorrect range because its upper side is empty.
  for (const std::string& item : SplitList(text)) {
    std::string_view rest(item);
    while (true) {
      size_t comma = rest.find(',');
      std::string_view piece = trim(rest.substr(0, comma));
      if (!piece.empty()) {
        size_t dash = piece.find('-');
        auto lo = atoi(trim(piece.substr(0, dash)));
        if (!lo) return fail(quotedError("incorrect port {}", piece));
        std::optional<int64_t> hi = lo;
        if (dash != std::string_view::npos) {
          hi = atoi(trim(piece.substr(dash + 1)));
          if (!hi) return fail(quotedError("incorrect port range {}", piece));
        }
        // Checked in this order, so "0-70000" is reported for its zero rather than for 70000.
        if (*lo == 0 || *hi == 0) return fail(quotedError("port 0 is not allowed ({})", piece));
        if (*lo > 65535 || *hi > 65535) return fail(quotedError("port above 65535 ({})", piece));
        if (*hi < *lo) return fail(quotedError("reversed port range {}", piece));
        out.push_back(portRange{*lo, *hi});
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

Result<std::vector<appPat>> compileApps(std::string_view text) {
  std::vector<appPat> out;
  for (const std::string& item : SplitList(text)) {
    std::string l = lower(item);
    appPat p;
    // The prefixes are tested on the lower-cased item, but a glob is normalised from the item
    // itself.
    if (hasPrefix(l, "pid=")) {
      auto pid = atoi(trim(std::string_view(l).substr(4)));
      if (!pid || *pid <= 0) return fail(quotedError("incorrect process id {}", item));
      p.pid = *pid;
    } else if (hasPrefix(l, "user=")) {
      p.isUser = true;
      p.user = lower(trim(std::string_view(l).substr(5)));
    } else {
      p.glob = norm(item);
      // Tested after normalising, so a backslash path such as "C:\Apps\x.exe" also counts as a
      // path pattern.
      p.isPath = p.glob.find('/') != std::string::npos;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string norm(std::string_view text) {
  // "C:\Program Files\App.exe" becomes "c:/program files/app.exe".
  std::string s = lower(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool globMatch(std::string_view pattern, std::string_view text) {
  if (pattern == "*") return true;
  // Only the last "*" is remembered. On a mismatch, the star absorbs one more byte and matching
  // resumes just after it. This needs no extra memory, but the time can grow with the product of
  // the two lengths. Example: "a*c" on "abcbc" fails at the first "c" with bytes left over,
  // retries, and ends matching the last "c".
  size_t pi = 0, ti = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (ti < text.size()) {
    if (pi < pattern.size() && pattern[pi] == '*') {
      starP = pi++;
      starT = ti;
    } else if (pi < pattern.size() && (pattern[pi] == '?' || pattern[pi] == text[ti])) {
      ++pi;
      ++ti;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      ti = ++starT;
    } else {
      return false;
    }
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}

// Prepares the process on every call, with no cache shared across patterns.
bool matchOne(const appPat& p, const AppInfo& app) { return matchPrepared(p, prepare(app)); }

bool isLauncher(const AppInfo& app) {
  // A process id of 0 or 1 counts as a launcher whatever its name.
  if (app.PID <= 1) return true;
  std::string n = lower(app.Name);
  return std::find(kLaunchers.begin(), kLaunchers.end(), n) != kLaunchers.end();
}

bool appsMatch(const std::vector<appPat>& patterns, const AppInfo& app) {
  appCache cache(app);
  return appsMatchCached(patterns, cache);
}

Matcher::Matcher() {
  // Used when the rule list holds no Default rule; with it, an unmatched connection goes direct.
  def_.Name = "Default";
  def_.Enabled = true;
  def_.Default = true;
  def_.Action.Type = "direct";
}

std::string mismatch(const compiledRule& r, std::string_view name, const matchInput& in) {
  appCache cache(in);
  return std::string(mismatchCached(r, name, in, cache));
}

std::pair<std::vector<Step>, const model::Rule*> Matcher::match(bool explain,
                                                                const matchInput& in) const {
  // Lower-cased and freed of a trailing dot once, then shared by every rule tried.
  std::string name = lower(trimSuffix(in.Host, "."));
  std::vector<Step> steps;
  appCache app(in);
  for (const compiledRule& r : rules_) {
    std::string_view reason = mismatchCached(r, name, in, app);
    // With explain, one step is recorded for each rule tried up to the one that matches; the
    // default rule's step has index -1.
    if (explain) {
      steps.push_back(Step{r.rule.Name, r.idx,
                           std::string(reason.empty() ? std::string_view("match") : reason)});
    }
    if (reason.empty()) return {std::move(steps), &r.rule};
  }
  if (explain) steps.push_back(Step{def_.Name, -1, "match"});
  return {std::move(steps), &def_};
}

model::Rule Matcher::Match(const matchInput& in) const { return Find(in); }

const model::Rule& Matcher::Find(const matchInput& in) const { return *match(false, in).second; }

std::pair<std::vector<Step>, model::Rule> Matcher::Explain(const matchInput& in) const {
  auto [steps, rule] = match(true, in);
  return {std::move(steps), *rule};
}

Result<Matcher> CompileRules(const std::vector<model::Rule>& rules,
                             const std::map<std::string, std::string>& ruleSets) {
  Matcher m;
  // A rule set named by several rules is compiled once.
  std::map<std::string, std::shared_ptr<const HostList>> compiledSets;
  for (size_t i = 0; i < rules.size(); ++i) {
    const model::Rule& rule = rules[i];
    // A Default rule replaces the built-in one and is not tried in order; a later Default rule
    // overrides an earlier one.
    if (rule.Default) {
      m.def_ = rule;
      continue;
    }
    if (trim(rule.Name).empty()) {
      return fail(Error::New(fmt::format("rule {}: please specify the name of the rule", i + 1)));
    }
    std::string quotedName = base::quote(rule.Name);
    compiledRule c;
    // The index counts every rule in the input, Default rules included.
    c.idx = static_cast<int64_t>(i);
    c.rule = rule;
    auto apps = compileApps(rule.Apps);
    if (!apps) return fail(base::wrapf(apps.error(), "rule {}, applications", quotedName));
    c.apps = std::move(*apps);
    if (!trim(rule.Hosts).empty()) {
      auto hosts = CompileHosts(rule.Hosts);
      if (!hosts) return fail(base::wrapf(hosts.error(), "rule {}, target hosts", quotedName));
      c.hosts = std::make_shared<const HostList>(std::move(*hosts));
    }
    auto ports = CompilePorts(rule.Ports);
    if (!ports) return fail(base::wrapf(ports.error(), "rule {}, target ports", quotedName));
    c.ports = std::move(*ports);
    for (const std::string& s : SplitList(rule.SSIDs)) c.ssids.push_back(lower(s));
    if (!rule.RuleSet.empty()) {
      auto found = ruleSets.find(rule.RuleSet);
      if (found == ruleSets.end()) {
        return fail(Error::New(fmt::format("rule {} refers to a missing rule set", quotedName)));
      }
      // The first rule naming a set inserts an empty slot and fills it. A failure returns at once,
      // so no empty slot outlives the call.
      auto& set = compiledSets[rule.RuleSet];
      if (!set) {
        auto hosts = CompileHosts(found->second);
        if (!hosts) return fail(base::wrapf(hosts.error(), "rule set of {}", quotedName));
        set = std::make_shared<const HostList>(std::move(*hosts));
      }
      c.ruleSet = set;
    }
    // Checked only after the other fields compile, so a rule with several faults reports those
    // first.
    if (!rule.Network.empty() && rule.Network != "tcp" && rule.Network != "udp") {
      return fail(Error::New(fmt::format("rule {}: network must be tcp or udp", quotedName)));
    }
    m.rules_.push_back(std::move(c));
  }
  return m;
}

}  // namespace orvo::proxy::core

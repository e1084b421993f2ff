#include "proxy/core/match.hpp"

#include <re2/re2.h>
#include <re2/set.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <unordered_set>

#include "base/file.hpp"
#include "base/text.hpp"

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
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

// A decimal integer with an optional sign, as strconv.Atoi reads it.
std::optional<int64_t> atoi(std::string_view s) {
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

uint32_t value4(const Addr& a) {
  auto b = a.as4();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Networks and ranges compare address values: a zone names the interface a link-local
// address was seen on and does not move the address out of its network.
bool inRange(const Addr& a, const Addr& lo, const Addr& hi) {
  if (a.is4() != lo.is4()) return false;
  Addr v = a.withZone("");
  return lo.withZone("").compare(v) <= 0 && v.compare(hi.withZone("")) <= 0;
}

bool matchLAN(std::string_view name, const Addr& addr) {
  return (addr.isValid() && IsLAN(addr)) || name == "localhost" || hasSuffix(name, ".local") ||
         hasSuffix(name, ".lan") || hasSuffix(name, ".home.arpa");
}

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

bool matchPrepared(const appPat& p, const preparedApp& a) {
  if (p.pid > 0) return a.app->PID == p.pid;
  if (p.isUser) {
    const std::string& u = a.user;
    return u == p.user || (hasSuffix(u, p.user) && u.size() > p.user.size() &&
                           u[u.size() - p.user.size() - 1] == '\\');
  }
  if (p.isPath) {
    bool bundle = hasSuffix(p.glob, ".app");
    for (const std::string* c : {&a.path, &a.appPath}) {
      if (c->empty()) continue;
      if (globMatch(p.glob, *c)) return true;
      if (bundle && hasPrefix(*c, p.glob) && c->size() > p.glob.size() &&
          (*c)[p.glob.size()] == '/') {
        return true;
      }
    }
    return false;
  }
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
  const AppInfo& app_;
  std::optional<preparedApp> self_;
  std::optional<std::vector<preparedApp>> chain_;
};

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
  if (!r.rule.Enabled) return "disabled";
  if (!r.rule.Network.empty() && !in.Network.empty() && r.rule.Network != in.Network) {
    return "protocol";
  }
  if (!r.ports.empty() && std::none_of(r.ports.begin(), r.ports.end(), [&](const portRange& p) {
        return p.lo <= in.Port && in.Port <= p.hi;
      })) {
    return "port";
  }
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
  return Error::New(fmt::format(fmt::runtime(format), base::quote(item)));
}

}  // namespace

std::vector<std::string> SplitList(std::string_view text) {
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

Result<hostPat> compileHost(std::string_view item) {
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
    p.s = trimSuffix(std::string_view(t).substr(2), ".");
    if (p.s.empty()) return fail(quotedError("empty domain in {}", item));
    return p;
  }
  if (t.find('/') == std::string::npos) {
    if (auto a = base::parseAddr(trimChars(t, "[]"))) {
      p.kind = hostKind::addr;
      p.lo = a->unmap();
      return p;
    }
    size_t dash = t.find('-');
    if (dash != std::string::npos && dash > 0) {
      std::string_view tv(t);
      auto lo = base::parseAddr(trim(tv.substr(0, dash)));
      auto hi = base::parseAddr(trim(tv.substr(dash + 1)));
      if (lo && hi) {
        Addr l = lo->unmap(), h = hi->unmap();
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
      return (addr.isValid() && addr == p.lo) || (!name.empty() && name == p.lo.toString());
    case hostKind::computerName: {
      const HostName& h = hostName();
      return !name.empty() && (name == h.full || name == h.firstLabel);
    }
    case hostKind::simpleHostnames:
      return !name.empty() && name.find('.') == std::string_view::npos;
    case hostKind::lan:
      return matchLAN(name, addr);
  }
  return false;
}

namespace {

using U128 = base::u128;

// One step of the hash of the index's text tables. A text is hashed byte by byte from one end,
// so that one pass over a name gives the hash of each of its suffixes (hashing from the end) or
// prefixes (from the start) in turn, each for a constant cost.
constexpr uint64_t kHashMul = 0x9e3779b97f4a7c15;
inline uint64_t hashStep(uint64_t h, unsigned char c) { return (h ^ c) * kHashMul; }

// How a table hashes its texts: from the end or the start a byte at a time, or whole, eight
// bytes at a time, for a table that is only looked up with whole names.
enum class hashOrder { fromEnd, fromStart, whole };

uint64_t hashText(uint64_t seed, std::string_view s, hashOrder order) {
  uint64_t h = seed;
  switch (order) {
    case hashOrder::fromEnd:
      for (size_t i = s.size(); i-- > 0;) h = hashStep(h, static_cast<unsigned char>(s[i]));
      break;
    case hashOrder::fromStart:
      for (char c : s) h = hashStep(h, static_cast<unsigned char>(c));
      break;
    case hashOrder::whole: {
      auto mix = [&](uint64_t w) {
        h = (h ^ w) * kHashMul;
        h ^= h >> 29;
      };
      mix(s.size());
      size_t i = 0;
      for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        mix(w);
      }
      uint64_t w = 0;
      if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);
      mix(w);
      h *= kHashMul;
      break;
    }
  }
  return h;
}

// Chosen once per process so that nobody can pick names that collide in the tables.
uint64_t hashSeed() {
  static const uint64_t kSeed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return kSeed;
}

// What a name that holds a table's text at one end must also meet to match a wildcard with a
// literal head or tail: its other end is `other` (the tail or head, possibly empty), it is at
// least `minLen` bytes long and, unless the wildcard is "head*tail", it matches `glob`.
struct globRest {
  std::string other;
  size_t minLen = 0;
  std::string glob;
};

// An open-addressing hash table of texts, hashed from one end. A text may carry conditions (the
// rest of wildcards keyed by their head or tail): it then matches a name when one of them holds;
// a text without conditions matches by itself.
class textTable {
 public:
  // Adds a text that matches by itself.
  void add(std::string text) { pending_.push_back({std::move(text), kNone}); }
  // Adds a text that matches when `rest` holds too.
  void add(std::string text, globRest rest) {
    pending_.push_back({std::move(text), static_cast<uint32_t>(pendingRests_.size())});
    pendingRests_.push_back(std::move(rest));
  }

  // Builds the table from the texts added.
  void build(hashOrder order, uint64_t seed) {
    fromEnd_ = order == hashOrder::fromEnd;
    if (pending_.empty()) return;
    size_t cap = 8;
    int bits = 3;
    while (cap < 2 * pending_.size()) {
      cap <<= 1;
      ++bits;
    }
    slots_.assign(cap, slot{});
    mask_ = cap - 1;
    shift_ = 64 - bits;
    // Each text once; the slot of every text added.
    std::vector<uint32_t> slotOf(pending_.size());
    std::vector<uint8_t> alone(cap);  // a text added without conditions: it needs none
    for (size_t i = 0; i < pending_.size(); ++i) {
      const std::string& text = pending_[i].text;
      uint64_t h = hashText(seed, text, order);
      size_t at = h >> shift_;
      while (true) {
        slot& s = slots_[at];
        if (s.len == kFree) {
          s.hash = h;
          s.off = static_cast<uint32_t>(chars_.size());
          s.len = static_cast<uint32_t>(text.size());
          chars_ += text;
          if (lengths_.size() <= text.size()) lengths_.resize(text.size() + 1);
          lengths_[text.size()] = 1;
          break;
        }
        if (s.hash == h && s.len == text.size() &&
            std::memcmp(chars_.data() + s.off, text.data(), text.size()) == 0) {
          break;
        }
        at = (at + 1) & mask_;
      }
      slotOf[i] = static_cast<uint32_t>(at);
      if (pending_[i].rest == kNone) {
        alone[at] = 1;
      } else {
        ++slots_[at].count;
      }
    }
    // The conditions of a text side by side.
    uint32_t sum = 0;
    for (size_t at = 0; at < cap; ++at) {
      slot& s = slots_[at];
      if (alone[at]) s.count = 0;
      s.first = sum;
      sum += s.count;
      s.count = 0;
    }
    rests_.resize(sum);
    for (size_t i = 0; i < pending_.size(); ++i) {
      slot& s = slots_[slotOf[i]];
      if (pending_[i].rest == kNone || alone[slotOf[i]]) continue;
      rests_[s.first + s.count++] = std::move(pendingRests_[pending_[i].rest]);
    }
    pending_ = {};
    pendingRests_ = {};
    chars_.shrink_to_fit();
  }

  // The longest text; 0 for an empty table.
  size_t maxLen() const { return lengths_.empty() ? 0 : lengths_.size() - 1; }

  // Whether an entry keyed by `text` matches `name`; `text` is the name's suffix (a table hashed
  // from the end), prefix (from the start) or the name itself, and `h` its hash.
  bool matches(std::string_view text, uint64_t h, std::string_view name) const {
    size_t n = text.size();
    if (n >= lengths_.size() || !lengths_[n]) return false;
    for (size_t at = h >> shift_;; at = (at + 1) & mask_) {
      const slot& s = slots_[at];
      if (s.len == kFree) return false;
      if (s.hash != h || s.len != n ||
          (n > 0 && std::memcmp(chars_.data() + s.off, text.data(), n) != 0)) {
        continue;
      }
      if (s.count == 0) return true;
      for (uint32_t k = s.first; k < s.first + s.count; ++k) {
        const globRest& r = rests_[k];
        if (name.size() >= r.minLen &&
            (fromEnd_ ? hasPrefix(name, r.other) : hasSuffix(name, r.other)) &&
            (r.glob.empty() || globMatch(r.glob, name))) {
          return true;
        }
      }
      return false;
    }
  }

 private:
  static constexpr uint32_t kFree = std::numeric_limits<uint32_t>::max();
  struct slot {
    uint64_t hash = 0;
    uint32_t off = 0;  // the text in chars_
    uint32_t len = kFree;
    uint32_t first = 0;  // the conditions in rests_; none: the text matches by itself
    uint32_t count = 0;
  };

  struct pendingText {
    std::string text;
    uint32_t rest;  // in pendingRests_, or kNone
  };
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  std::vector<pendingText> pending_;  // until build
  std::vector<globRest> pendingRests_;
  bool fromEnd_ = true;
  std::vector<slot> slots_;
  std::string chars_;
  std::vector<globRest> rests_;
  std::vector<uint8_t> lengths_;  // lengths_[n]: some text is n bytes long
  size_t mask_ = 0;
  int shift_ = 63;
};

// Every keyword of a list in one automaton (Aho-Corasick): one pass over a name tells whether it
// holds any of them.
class keywordAutomaton {
 public:
  void build(std::vector<std::string> words) {
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    if (words.empty()) return;
    // The trie, built in sorted order: each word shares its path with the one before it as far
    // as they agree, and the children of a node are made in increasing byte order.
    struct rawEdge {
      uint32_t from;
      uint8_t byte;
      uint32_t to;
    };
    std::vector<rawEdge> raw;
    nodes_.emplace_back();
    std::vector<uint32_t> path = {0};
    std::string_view prev;
    for (const std::string& w : words) {
      size_t common = 0;
      while (common < prev.size() && common < w.size() && prev[common] == w[common]) ++common;
      path.resize(common + 1);
      for (size_t d = common; d < w.size(); ++d) {
        auto t = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
        raw.push_back({path[d], static_cast<uint8_t>(w[d]), t});
        path.push_back(t);
      }
      nodes_[path.back()].out = true;
      prev = w;
    }
    // Edges grouped by node, in increasing byte order within a node.
    for (const rawEdge& e : raw) ++nodes_[e.from].count;
    uint32_t sum = 0;
    for (node& n : nodes_) {
      n.first = sum;
      sum += n.count;
    }
    bytes_.resize(raw.size());
    to_.resize(raw.size());
    std::vector<uint32_t> cursor(nodes_.size());
    for (size_t i = 0; i < nodes_.size(); ++i) cursor[i] = nodes_[i].first;
    for (const rawEdge& e : raw) {
      uint32_t at = cursor[e.from]++;
      bytes_[at] = e.byte;
      to_[at] = e.to;
    }
    raw.clear();
    raw.shrink_to_fit();
    // Failure links, breadth first: the node of the longest proper suffix of a node's text. A
    // node also reports the keywords that end at its failure node.
    std::vector<uint32_t> queue;
    queue.reserve(nodes_.size());
    for (uint32_t k = 0; k < nodes_[0].count; ++k) {
      root_[bytes_[k]] = to_[k];
      queue.push_back(to_[k]);
    }
    for (size_t qi = 0; qi < queue.size(); ++qi) {
      uint32_t s = queue[qi];
      for (uint32_t k = nodes_[s].first; k < nodes_[s].first + nodes_[s].count; ++k) {
        uint32_t t = to_[k];
        nodes_[t].fail = next(nodes_[s].fail, bytes_[k]);
        nodes_[t].out = nodes_[t].out || nodes_[nodes_[t].fail].out;
        queue.push_back(t);
      }
    }
  }

  bool foundIn(std::string_view text) const {
    if (nodes_.empty()) return false;
    uint32_t s = 0;
    for (char c : text) {
      s = next(s, static_cast<unsigned char>(c));
      if (nodes_[s].out) return true;
    }
    return false;
  }

 private:
  struct node {
    uint32_t first = 0;  // edges in bytes_ and to_
    uint32_t count = 0;
    uint32_t fail = 0;
    bool out = false;  // a keyword ends here
  };

  uint32_t child(uint32_t s, unsigned char c) const {
    const node& n = nodes_[s];
    const uint8_t* b = bytes_.data() + n.first;
    const uint8_t* e = b + n.count;
    const uint8_t* it = n.count <= 8 ? std::find(b, e, c) : std::lower_bound(b, e, c);
    return it != e && *it == c ? to_[static_cast<size_t>(it - bytes_.data())] : 0;
  }

  // The state after `c` from state `s`.
  uint32_t next(uint32_t s, unsigned char c) const {
    while (s != 0) {
      if (uint32_t t = child(s, c)) return t;
      s = nodes_[s].fail;
    }
    return root_[c];
  }

  std::array<uint32_t, 256> root_{};  // the root's children; 0 stays at the root
  std::vector<node> nodes_;
  std::vector<uint8_t> bytes_;
  std::vector<uint32_t> to_;
};

// How many compiled instructions one RE2 set may hold, and the memory bound of one set (its
// program and the cache of its matching automaton, whose states grow with the program). Larger
// groups are split into several sets.
constexpr size_t kSetCost = 65536;
constexpr int64_t kSetMaxMem = 16 * kRegexMaxMem;

// Patterns of one form compiled together into RE2 sets, so that one pass over a name answers
// for all of them. Entries that no set can take are left to be tried one by one.
class patternSets {
 public:
  struct pattern {
    size_t entry;      // position in the list
    std::string text;  // the pattern for the set
    size_t cost;       // estimated compiled size
  };

  void build(const std::vector<pattern>& patterns, const RE2::Options& opts, RE2::Anchor anchor,
             std::vector<size_t>& left) {
    std::vector<const pattern*> group;
    size_t cost = 0;
    for (const pattern& p : patterns) {
      if (!group.empty() && cost + p.cost > kSetCost) {
        compile(group, opts, anchor, left);
        group.clear();
        cost = 0;
      }
      group.push_back(&p);
      cost += p.cost;
    }
    if (!group.empty()) compile(group, opts, anchor, left);
  }

  // Whether some entry matches `name`; when a set gives up (its automaton ran out of memory),
  // its entries are tried one by one.
  bool matches(std::string_view name, const std::vector<hostPat>& pats) const {
    re2::StringPiece text(name.data(), name.size());
    for (const set& s : sets_) {
      RE2::Set::ErrorInfo info{RE2::Set::kNoError};
      if (s.re->Match(text, nullptr, &info)) return true;
      if (info.kind == RE2::Set::kNoError) continue;
      for (size_t i : s.entries) {
        if (matchPat(pats[i], name, Addr{})) return true;
      }
    }
    return false;
  }

 private:
  struct set {
    std::unique_ptr<RE2::Set> re;
    std::vector<size_t> entries;
  };

  // Compiles one group into a set; a group too large for the memory bound is halved.
  void compile(const std::vector<const pattern*>& group, const RE2::Options& opts,
               RE2::Anchor anchor, std::vector<size_t>& left) {
    auto re = std::make_unique<RE2::Set>(opts, anchor);
    std::vector<const pattern*> added;
    for (const pattern* p : group) {
      if (re->Add(re2::StringPiece(p->text), nullptr) >= 0) {
        added.push_back(p);
      } else {
        left.push_back(p->entry);
      }
    }
    if (added.empty()) return;
    if (re->Compile()) {
      set s{std::move(re), {}};
      for (const pattern* p : added) s.entries.push_back(p->entry);
      sets_.push_back(std::move(s));
      return;
    }
    if (added.size() == 1) {
      left.push_back(added[0]->entry);
      return;
    }
    auto mid = added.begin() + static_cast<std::ptrdiff_t>(added.size() / 2);
    compile(std::vector<const pattern*>(added.begin(), mid), opts, anchor, left);
    compile(std::vector<const pattern*>(mid, added.end()), opts, anchor, left);
  }

  std::vector<set> sets_;
};

// A wildcard as a regular expression over bytes: "*" any run, "?" one byte, anything else
// itself.
std::string globPattern(std::string_view glob) {
  std::string out;
  for (char c : glob) {
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

template <class T>
void mergeIntervals(std::vector<std::pair<T, T>>& v) {
  std::sort(v.begin(), v.end());
  size_t out = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (out > 0 && (v[out - 1].second == std::numeric_limits<T>::max() ||
                    v[i].first <= v[out - 1].second + 1)) {
      v[out - 1].second = std::max(v[out - 1].second, v[i].second);
    } else {
      v[out++] = v[i];
    }
  }
  v.resize(out);
  v.shrink_to_fit();
}

template <class T>
bool inIntervals(const std::vector<std::pair<T, T>>& v, T x) {
  auto it = std::upper_bound(v.begin(), v.end(), x,
                             [](T value, const std::pair<T, T>& r) { return value < r.first; });
  return it != v.begin() && x <= std::prev(it)->second;
}

}  // namespace

// The index of a long list. Each part answers for entries of some kinds exactly as matchPat
// would; together they cover every entry.
struct HostList::Index {
  uint64_t seed = 0;
  // Exact names, the domains of "+." entries and the text forms of addresses.
  textTable exact;
  // Hashed from the end: the tails of "+.", "*." and "*tail" entries that begin with ".",
  // looked up at each "." of a name; the other tails, looked up at every position.
  textTable dotTails;
  textTable tails;
  size_t backWalk = 0;  // the longest text of those two
  // Hashed from the start: the heads of "head*" entries and of keyed wildcards.
  textTable heads;
  keywordAutomaton keywords;  // "keyword:" entries and the wildcards "*text*"
  patternSets globs;          // wildcards with neither a literal head nor tail
  patternSets regexes;        // "/pattern/" entries
  std::vector<size_t> scan;   // entries no set could take, in list order
  std::unordered_set<Addr> addrs;
  std::vector<std::pair<uint32_t, uint32_t>> v4;  // networks and ranges: sorted, disjoint
  std::vector<std::pair<U128, U128>> v6;
  bool anyName = false;  // the wildcard "*"
  bool computerName = false;
  bool simpleHostnames = false;
  bool lan = false;

  static std::shared_ptr<const Index> build(const std::vector<hostPat>& pats);

  // Whether an entry of the text tables matches. Only suffixes and prefixes no longer than the
  // longest text are hashed, each from the one before, so that a long name costs no more than
  // that length.
  bool matchesTexts(std::string_view name) const {
    size_t n = name.size();
    if (n <= exact.maxLen() && exact.matches(name, hashText(seed, name, hashOrder::whole), name)) {
      return true;
    }
    size_t walk = std::min(n, backWalk);
    uint64_t h = seed;
    for (size_t len = 1; len <= walk; ++len) {
      auto c = static_cast<unsigned char>(name[n - len]);
      h = hashStep(h, c);
      std::string_view tail = name.substr(n - len);
      if (c == '.' && dotTails.matches(tail, h, name)) return true;
      if (tails.matches(tail, h, name)) return true;
    }
    walk = std::min(n, heads.maxLen());
    h = seed;
    for (size_t len = 1; len <= walk; ++len) {
      h = hashStep(h, static_cast<unsigned char>(name[len - 1]));
      if (heads.matches(name.substr(0, len), h, name)) return true;
    }
    return false;
  }
};

std::shared_ptr<const HostList::Index> HostList::Index::build(const std::vector<hostPat>& pats) {
  auto x = std::make_shared<Index>();
  x->seed = hashSeed();
  // A tail that begins with "." is looked up only at the dots of a name.
  auto addTail = [&](std::string tail, std::optional<globRest> rest) {
    textTable& t = tail[0] == '.' ? x->dotTails : x->tails;
    if (rest) {
      t.add(std::move(tail), std::move(*rest));
    } else {
      t.add(std::move(tail));
    }
  };
  std::vector<std::string> keywords;
  std::vector<patternSets::pattern> globs, regexes;
  // Wildcards with a literal head or tail (or both), keyed below by the end fewer of them share.
  struct keyedGlob {
    std::string head, tail, glob;  // glob: empty for "head*tail", which needs no more checks
  };
  std::vector<keyedGlob> keyed;

  for (size_t i = 0; i < pats.size(); ++i) {
    const hostPat& p = pats[i];
    switch (p.kind) {
      case hostKind::exact:
        x->exact.add(p.s);
        break;
      case hostKind::suffix:
        x->exact.add(p.s);
        addTail("." + p.s, {});
        break;
      case hostKind::wildcard: {
        // A run of "*" matches what one does.
        std::string g;
        for (char c : p.s) {
          if (c != '*' || g.empty() || g.back() != '*') g += c;
        }
        auto stars = std::count(g.begin(), g.end(), '*');
        bool anyByte = g.find('?') != std::string::npos;
        size_t first = g.find_first_of("*?"), last = g.find_last_of("*?");
        std::string head = g.substr(0, first), tail = g.substr(last + 1);
        if (g == "*") {
          x->anyName = true;
        } else if (!anyByte && stars == 1 && head.empty()) {
          addTail(std::move(tail), {});
        } else if (!anyByte && stars == 1 && tail.empty()) {
          x->heads.add(std::move(head));
        } else if (!anyByte && stars == 2 && head.empty() && tail.empty()) {
          keywords.push_back(g.substr(1, g.size() - 2));
        } else if (!head.empty() || !tail.empty()) {
          keyed.push_back({std::move(head), std::move(tail), !anyByte && stars == 1 ? "" : g});
        } else {
          globs.push_back({i, globPattern(g), g.size() + 2});
        }
        break;
      }
      case hostKind::keyword:
        keywords.push_back(p.s);
        break;
      case hostKind::regex:
        regexes.push_back({i, p.re->pattern(), static_cast<size_t>(p.re->ProgramSize())});
        break;
      case hostKind::network: {
        const Addr& a = p.prefix.addr();
        int host = a.bitLen() - p.prefix.bits();
        if (a.is4()) {
          uint32_t start = value4(a);
          uint32_t mask = host >= 32 ? ~uint32_t{0} : (uint32_t{1} << host) - 1;
          x->v4.emplace_back(start, start | mask);
        } else {
          U128 start = base::toU128(a);
          U128 mask = host >= 128 ? ~U128{0} : (U128{1} << host) - 1;
          x->v6.emplace_back(start, start | mask);
        }
        break;
      }
      case hostKind::range:
        if (p.lo.is4()) {
          x->v4.emplace_back(value4(p.lo), value4(p.hi));
        } else {
          x->v6.emplace_back(base::toU128(p.lo), base::toU128(p.hi));
        }
        break;
      case hostKind::addr:
        x->addrs.insert(p.lo);
        x->exact.add(p.lo.toString());
        break;
      case hostKind::computerName:
        x->computerName = true;
        break;
      case hostKind::simpleHostnames:
        x->simpleHostnames = true;
        break;
      case hostKind::lan:
        x->lan = true;
        break;
    }
  }

  // A name matching such a wildcard begins with its head and ends with its tail, which do not
  // overlap. Keyed by the end fewer of them share, a lookup checks few conditions.
  // The counts are kept by hash alone: a collision only makes an end look more shared.
  size_t buckets = 8;
  while (buckets < 2 * keyed.size()) buckets <<= 1;
  std::vector<uint32_t> headUse(buckets), tailUse(buckets);
  auto bucket = [&](std::string_view s) {
    return std::hash<std::string_view>{}(s) & (buckets - 1);
  };
  for (const keyedGlob& k : keyed) {
    if (!k.head.empty()) ++headUse[bucket(k.head)];
    if (!k.tail.empty()) ++tailUse[bucket(k.tail)];
  }
  std::vector<bool> byHead(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) {
    const keyedGlob& k = keyed[i];
    byHead[i] =
        k.tail.empty() || (!k.head.empty() && headUse[bucket(k.head)] < tailUse[bucket(k.tail)]);
  }
  for (size_t i = 0; i < keyed.size(); ++i) {
    keyedGlob& k = keyed[i];
    size_t minLen = k.head.size() + k.tail.size();
    if (byHead[i]) {
      x->heads.add(std::move(k.head), globRest{std::move(k.tail), minLen, std::move(k.glob)});
    } else {
      addTail(std::move(k.tail), globRest{std::move(k.head), minLen, std::move(k.glob)});
    }
  }

  x->exact.build(hashOrder::whole, x->seed);
  x->dotTails.build(hashOrder::fromEnd, x->seed);
  x->tails.build(hashOrder::fromEnd, x->seed);
  x->heads.build(hashOrder::fromStart, x->seed);
  x->backWalk = std::max(x->dotTails.maxLen(), x->tails.maxLen());
  x->keywords.build(std::move(keywords));

  RE2::Options globOpts;
  globOpts.set_log_errors(false);
  globOpts.set_max_mem(kSetMaxMem);
  globOpts.set_encoding(RE2::Options::EncodingLatin1);
  globOpts.set_dot_nl(true);
  x->globs.build(globs, globOpts, RE2::ANCHOR_BOTH, x->scan);
  RE2::Options regexOpts;
  regexOpts.set_log_errors(false);
  regexOpts.set_max_mem(kSetMaxMem);
  x->regexes.build(regexes, regexOpts, RE2::UNANCHORED, x->scan);
  std::sort(x->scan.begin(), x->scan.end());

  mergeIntervals(x->v4);
  mergeIntervals(x->v6);
  return x;
}

bool HostList::Match(std::string_view name, const Addr& address) const {
  Addr a = address.unmap();
  if (!index_) {
    return std::any_of(pats_.begin(), pats_.end(),
                       [&](const hostPat& p) { return matchPat(p, name, a); });
  }
  const Index& x = *index_;
  if (a.isValid()) {
    if (x.addrs.contains(a)) return true;
    if (a.is4() ? inIntervals(x.v4, value4(a)) : inIntervals(x.v6, base::toU128(a))) return true;
  }
  if (x.lan && matchLAN(name, a)) return true;
  if (x.matchesTexts(name)) return true;
  // Every other kind needs a name.
  if (name.empty()) return false;
  if (x.anyName) return true;
  if (x.simpleHostnames && name.find('.') == std::string_view::npos) return true;
  if (x.computerName) {
    const HostName& h = hostName();
    if (name == h.full || name == h.firstLabel) return true;
  }
  if (x.keywords.foundIn(name)) return true;
  if (x.globs.matches(name, pats_)) return true;
  if (x.regexes.matches(name, pats_)) return true;
  for (size_t i : x.scan) {
    if (matchPat(pats_[i], name, a)) return true;
  }
  return false;
}

Result<HostList> CompileHosts(std::string_view text) {
  HostList list;
  std::vector<std::string> items = SplitList(text);
  list.pats_.reserve(items.size());
  for (const std::string& item : items) {
    auto p = compileHost(item);
    if (!p) return fail(p.error());
    list.pats_.push_back(std::move(*p));
  }
  for (const hostPat& p : list.pats_) {
    if (p.kind == hostKind::network || p.kind == hostKind::range || p.kind == hostKind::addr ||
        p.kind == hostKind::lan) {
      list.hasIPs_ = true;
    }
  }
  if (list.pats_.size() >= HostList::kIndexMin) list.index_ = HostList::Index::build(list.pats_);
  return list;
}

Result<std::vector<portRange>> CompilePorts(std::string_view text) {
  std::vector<portRange> out;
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
    if (hasPrefix(l, "pid=")) {
      auto pid = atoi(trim(std::string_view(l).substr(4)));
      if (!pid || *pid <= 0) return fail(quotedError("incorrect process id {}", item));
      p.pid = *pid;
    } else if (hasPrefix(l, "user=")) {
      p.isUser = true;
      p.user = lower(trim(std::string_view(l).substr(5)));
    } else {
      p.glob = norm(item);
      p.isPath = p.glob.find('/') != std::string::npos;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string norm(std::string_view text) {
  std::string s = lower(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool globMatch(std::string_view pattern, std::string_view text) {
  if (pattern == "*") return true;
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

bool matchOne(const appPat& p, const AppInfo& app) { return matchPrepared(p, prepare(app)); }

bool isLauncher(const AppInfo& app) {
  if (app.PID <= 1) return true;
  std::string n = lower(app.Name);
  return std::find(kLaunchers.begin(), kLaunchers.end(), n) != kLaunchers.end();
}

bool appsMatch(const std::vector<appPat>& patterns, const AppInfo& app) {
  appCache cache(app);
  return appsMatchCached(patterns, cache);
}

Matcher::Matcher() {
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
  std::string name = lower(trimSuffix(in.Host, "."));
  std::vector<Step> steps;
  appCache app(in);
  for (const compiledRule& r : rules_) {
    std::string_view reason = mismatchCached(r, name, in, app);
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
    if (rule.Default) {
      m.def_ = rule;
      continue;
    }
    if (trim(rule.Name).empty()) {
      return fail(Error::New(fmt::format("rule {}: please specify the name of the rule", i + 1)));
    }
    std::string quotedName = base::quote(rule.Name);
    compiledRule c;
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
      auto& set = compiledSets[rule.RuleSet];
      if (!set) {
        auto hosts = CompileHosts(found->second);
        if (!hosts) return fail(base::wrapf(hosts.error(), "rule set of {}", quotedName));
        set = std::make_shared<const HostList>(std::move(*hosts));
      }
      c.ruleSet = set;
    }
    if (!rule.Network.empty() && rule.Network != "tcp" && rule.Network != "udp") {
      return fail(Error::New(fmt::format("rule {}: network must be tcp or udp", quotedName)));
    }
    m.rules_.push_back(std::move(c));
  }
  return m;
}

}  // namespace orvo::proxy::core

#include "proxy/core/hostindex.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <unordered_set>

namespace orvo::proxy::core {

using base::Addr;

namespace {

using U128 = base::u128;

uint32_t value4(const Addr& a) {
  auto b = a.as4();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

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
            (fromEnd_ ? name.starts_with(r.other) : name.ends_with(r.other)) &&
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

// Each part answers for entries of some kinds exactly as matchPat would; together they cover
// every entry.
struct hostIndex {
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

std::shared_ptr<const hostIndex> indexHosts(const std::vector<hostPat>& pats) {
  auto x = std::make_shared<hostIndex>();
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

bool indexMatch(const hostIndex& x, const std::vector<hostPat>& pats, std::string_view name,
                const Addr& a) {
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
  if (x.computerName && isComputerName(name)) return true;
  if (x.keywords.foundIn(name)) return true;
  if (x.globs.matches(name, pats)) return true;
  if (x.regexes.matches(name, pats)) return true;
  for (size_t i : x.scan) {
    if (matchPat(pats[i], name, a)) return true;
  }
  return false;
}

}  // namespace orvo::proxy::core

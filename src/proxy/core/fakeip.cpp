/*
 * Hands out placeholder addresses from one IPv4 and one IPv6 range to domain names, remembers the
 * name behind each address, and saves the mapping as JSON. FakeIP keeps two maps (name to address
 * pair, address to holder) under one mutex, plus one useTree per family that records each slot's
 * last use time. probe uses that tree to pick an idle or least recently used slot, starting at a
 * cursor that advances across calls. Lookup, Name and load refresh those times through touch, and
 * Flush resets them while keeping reserved slots reserved. passiveDNS is a bounded,
 * insertion-ordered address-to-name record, and resolveCache keeps resolved addresses per name for
 * a fixed time.
 */
#include "proxy/core/fakeip.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvo::proxy::core {

namespace {

// The IPv6 candidates: at most 2^32 host numbers, and at most this many probes per call.
constexpr int kMaxHostBits6 = 32;
constexpr uint64_t kMaxProbes6 = 4096;

// "placeholders.json".
struct placeholderState {
  // Masked range text; load compares it with the pool's own ranges to decide whether the file
  // belongs to this pool.
  std::string V4;
  std::string V6;
  // Allocation cursors, restored so allocation resumes where it stopped instead of at slot 0.
  uint64_t Next4 = 0;
  uint64_t Next6 = 0;
  std::map<std::string, std::vector<std::string>> Names;  // name: [IPv4, IPv6], "" when unset
};

// Field list that base::json walks; the strings are the JSON keys.
template <class F>
void jsonFields(F& f, placeholderState& s) {
  f.name("core.placeholderState");
  f("v4", s.V4);
  f("v6", s.V6);
  f("next4", s.Next4);
  f("next6", s.Next6);
  f("names", s.Names);
}

base::Prefix rangeOf(const base::Prefix& p, bool ipv4) {
  if (!p.isValid() || p.addr().is4() != ipv4) return {};
  return p.masked();
}

// The name as the pool keys it: one trailing dot dropped, lower case.
std::string poolName(std::string_view name) {
  // This way "Example.COM." and "example.com" share one entry.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::toLowerUnicode(name);
}

}  // namespace

// ---- useTree ----

useTree::useTree(uint64_t span) : span_(span), levels_(0), nodes_(2) {
  while ((uint64_t{1} << levels_) < span_) ++levels_;
}

// Reserved slots are remembered so clear can restore them; kNever keeps them above any bound that
// probe passes.
void useTree::reserve(uint64_t slot) {
  if (slot >= span_) return;
  reserved_.push_back(slot);
  put(slot, kNever);
}

void useTree::set(uint64_t slot, int64_t key) {
  if (slot < span_) put(slot, key);
}

// Walks from the root (node 1; child index 0 means absent) to the leaf for slot, creating missing
// nodes; bit level-1 of slot chooses the side, and path holds up to 64 levels plus the root.
void useTree::put(uint64_t slot, int64_t key) {
  std::array<uint32_t, 65> path{};
  int depth = 0;
  uint32_t at = 1;
  path[depth++] = at;
  for (int level = levels_; level > 0; --level) {
    const size_t side = (slot >> (level - 1)) & 1;
    uint32_t next = nodes_[at].child[side];
    if (next == 0) {
      next = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back();
      nodes_[at].child[side] = next;
    }
    at = next;
    path[depth++] = at;
  }
  // A reserved leaf keeps kNever; only another reservation writes it.
  if (nodes_[at].least == kNever && key != kNever) return;  // reserved
  nodes_[at].least = key;
  // Rebuilds each ancestor's minimum bottom-up; a missing child counts as kUnused, since its slots
  // were never used.
  for (int i = depth - 2; i >= 0; --i) {
    node& n = nodes_[path[i]];
    const int64_t left = n.child[0] != 0 ? nodes_[n.child[0]].least : kUnused;
    const int64_t right = n.child[1] != 0 ? nodes_[n.child[1]].least : kUnused;
    n.least = std::min(left, right);
  }
}

void useTree::clear() {
  // Index 0 stays the null sentinel and 1 the root, so the swap drops every recorded time before
  // reservations are put back.
  std::vector<node>(2).swap(nodes_);
  for (uint64_t slot : reserved_) put(slot, kNever);
}

// Minimum key over [lo, hi) within the node covering [nodeLo, nodeLo + 2^level); kNever is neutral
// for parts outside, and a missing subtree yields kUnused.
int64_t useTree::leastIn(uint32_t at, uint64_t lo, uint64_t hi, uint64_t nodeLo,
                         int level) const {
  const uint64_t nodeHi = nodeLo + (uint64_t{1} << level);
  if (hi <= nodeLo || lo >= nodeHi) return kNever;  // outside: no part of the least
  if (at == 0) return kUnused;
  const node& n = nodes_[at];
  if (lo <= nodeLo && nodeHi <= hi) return n.least;
  const uint64_t half = uint64_t{1} << (level - 1);
  return std::min(leastIn(n.child[0], lo, hi, nodeLo, level - 1),
                  leastIn(n.child[1], lo, hi, nodeLo + half, level - 1));
}

// Leftmost slot in [lo, hi) whose key is at most bound; a subtree whose minimum exceeds bound is
// skipped, and searching the left child first keeps the result lowest.
std::optional<uint64_t> useTree::firstIn(uint32_t at, uint64_t lo, uint64_t hi, int64_t bound,
                                         uint64_t nodeLo, int level) const {
  const uint64_t nodeHi = nodeLo + (uint64_t{1} << level);
  if (hi <= nodeLo || lo >= nodeHi) return std::nullopt;
  if (at == 0) return std::max(lo, nodeLo);  // unused, which no bound is below
  const node& n = nodes_[at];
  if (n.least > bound) return std::nullopt;
  if (level == 0) return nodeLo;
  const uint64_t half = uint64_t{1} << (level - 1);
  if (auto found = firstIn(n.child[0], lo, hi, bound, nodeLo, level - 1)) return found;
  return firstIn(n.child[1], lo, hi, bound, nodeLo + half, level - 1);
}

// The window wraps past span_: with span 10, from 8 and n 5, it queries [8,10) and [0,3).
int64_t useTree::least(uint64_t from, uint64_t n) const {
  const uint64_t end = from + n;
  if (end <= span_) return leastIn(1, from, end, 0, levels_);
  return std::min(leastIn(1, from, span_, 0, levels_), leastIn(1, 0, end - span_, 0, levels_));
}

// Returns the distance from from, not the slot: in that example, a hit at slot 1 gives 10 - 8 + 1
// = 3.
std::optional<uint64_t> useTree::firstAtMost(uint64_t from, uint64_t n, int64_t bound) const {
  const uint64_t end = from + n;
  if (auto found = firstIn(1, from, std::min(end, span_), bound, 0, levels_)) return *found - from;
  if (end <= span_) return std::nullopt;
  if (auto found = firstIn(1, 0, end - span_, bound, 0, levels_)) return span_ - from + *found;
  return std::nullopt;
}

// ---- FakeIP ----

FakeIP::FakeIP(const base::Prefix& v4, const base::Prefix& v6, std::string file,
               std::vector<base::Addr> reserved)
    : v4_(rangeOf(v4, true)),
      v6_(rangeOf(v6, false)),
      size4_(v4_.isValid() ? uint64_t{1} << (32 - v4_.bits()) : 0),
      hostBits6_(v6_.isValid() ? std::min(128 - v6_.bits(), kMaxHostBits6) : 0),
      file_(std::move(file)),
      use4_(size4_ >= 4 ? size4_ - 2 : 0),
      use6_(hostBits6_ >= 2 ? (uint64_t{1} << hostBits6_) - 2 : 0) {
  // Reserved addresses outside both ranges, or at an offset with no slot, are ignored; IPv4-mapped
  // addresses are unmapped first.
  for (const base::Addr& a : reserved) {
    if (auto slot = slotOf(a.unmap())) slot->first->reserve(slot->second);
  }
}

std::shared_ptr<FakeIP> NewFakeIP(const base::Prefix& v4, const base::Prefix& v6,
                                  std::string file, std::vector<base::Addr> reserved) {
  // load runs before the pointer is returned, so the saved mapping is in place for the first
  // Lookup.
  std::shared_ptr<FakeIP> pool(new FakeIP(v4, v6, std::move(file), std::move(reserved)));
  pool->load();
  return pool;
}

void FakeIP::load() {
  // A missing path, an unreadable file or bad JSON leaves an empty pool with cursors at zero.
  if (file_.empty()) return;
  base::Result<std::string> data = base::readFile(file_);
  if (!data) return;
  placeholderState st;
  if (!base::json::decode(*data, st)) return;
  // A file for other ranges (also one written with host bits) belongs to another pool.
  if (st.V4 != v4_.toString() || st.V6 != v6_.toString()) return;

  std::lock_guard lock(mu_);
  next4_ = st.Next4;
  next6_ = st.Next6;
  // Every restored address gets the load time as its last use, so none is handed out again until
  // kReuseAfter has passed.
  const base::TimePoint t = base::Clock::now();
  for (auto& [name, texts] : st.Names) {
    Pair pair;
    for (size_t slot = 0; slot < pair.size() && slot < texts.size(); ++slot) {
      base::Result<base::Addr> a = base::parseAddr(texts[slot]);
      // Addresses that fail to parse or lie outside both ranges are dropped, leaving that entry of
      // the pair unset.
      if (!a || !(v4_.contains(*a) || v6_.contains(*a))) continue;
      pair[slot] = *a;
      byIP_[*a] = holder{name, t};
      touch(*a, t);
    }
    byName_[name] = pair;
  }
}

std::optional<std::pair<useTree*, uint64_t>> FakeIP::slotOf(const base::Addr& a) {
  if (use4_.span() > 0 && a.is4() && v4_.contains(a)) {
    // The slot is the offset minus one, skipping the network address: in a /24 (span 254), .1 is
    // slot 0 and .254 is slot 253, while .0 and .255 have no slot.
    const uint64_t offset = static_cast<uint64_t>(base::toU128(a) - base::toU128(v4_.addr()));
    if (offset < 1 || offset > use4_.span()) return std::nullopt;
    return std::pair{&use4_, offset - 1};
  }
  if (use6_.span() > 0 && a.is6() && v6_.contains(a)) {
    const base::u128 offset = base::toU128(a) - base::toU128(v6_.addr());
    // IPv6 skips offsets 0 and 1, and only the first 2^hostBits6_ addresses count, so a /64 uses
    // at most 2^32 - 2 of them.
    if (offset < 2 || offset - 2 >= use6_.span()) return std::nullopt;
    return std::pair{&use6_, static_cast<uint64_t>(offset - 2)};
  }
  return std::nullopt;
}

void FakeIP::touch(const base::Addr& a, base::TimePoint t) {
  // The key is the raw clock count, so the tree orders slots by last use time.
  if (auto slot = slotOf(a)) slot->first->set(slot->second, t.time_since_epoch().count());
}

template <class Candidate>
base::Addr FakeIP::probe(useTree& use, uint64_t& cursor, uint64_t n, Candidate candidate) {
  // For example, with span 254 and cursor 300, the search starts at slot 46; if slot 50 is idle,
  // ahead is 4, cursor becomes 305, and alloc4 returns range base + 51.
  const uint64_t from = cursor % use.span();
  const base::TimePoint idleSince = base::Clock::now() - kReuseAfter;
  if (auto ahead = use.firstAtMost(from, n, idleSince.time_since_epoch().count())) {
    cursor += *ahead + 1;
    return candidate((from + *ahead) % use.span());
  }
  // No idle slot among the n candidates: the cursor skips the whole window, and the first of the
  // least recently used candidates is taken.
  cursor += n;
  const int64_t oldest = use.least(from, n);
  if (oldest == useTree::kNever) return {};  // every candidate reserved
  // The dereference holds because oldest came from this same window and is not kNever.
  const uint64_t ahead = *use.firstAtMost(from, n, oldest);
  return candidate((from + ahead) % use.span());
}

base::Addr FakeIP::alloc4() {
  if (use4_.span() == 0) return {};  // a /31 or /32 has nothing but its network and broadcast
  const base::u128 network = base::toU128(v4_.addr());
  return probe(use4_, next4_, use4_.span(), [&](uint64_t slot) {
    // Slot 0 maps to network + 1.
    return base::fromU128(static_cast<uint32_t>(network + 1 + slot), true);
  });
}

base::Addr FakeIP::alloc6() {
  if (use6_.span() == 0) return {};  // none, or a /127 or /128: nothing past the first two
  const base::u128 network = base::toU128(v6_.addr());
  // Only a window of kMaxProbes6 slots from the cursor is searched, so the fallback reclaims the
  // oldest slot within that window, not across the whole range.
  return probe(use6_, next6_, std::min(use6_.span(), kMaxProbes6),
               [&](uint64_t slot) { return base::fromU128(network + 2 + slot, false); });
}

base::Addr FakeIP::Lookup(std::string_view rawName, bool ipv6) {
  const std::string name = poolName(rawName);
  const size_t slot = ipv6 ? 1 : 0;
  std::lock_guard lock(mu_);
  // An existing address is reused only while byIP_ still lists this name as its holder; once
  // another name has taken it, a new one is allocated.
  if (auto it = byName_.find(name); it != byName_.end()) {
    const base::Addr& have = it->second[slot];
    if (have.isValid()) {
      if (auto owner = byIP_.find(have); owner != byIP_.end() && owner->second.name == name) {
        owner->second.used = base::Clock::now();
        touch(have, owner->second.used);
        return have;
      }
    }
  }

  const base::Addr a = ipv6 ? alloc6() : alloc4();
  // With no slot available (an empty range, or all slots reserved), the invalid address is
  // returned and nothing is recorded.
  if (!a.isValid()) return a;
  if (auto owner = byIP_.find(a); owner != byIP_.end() && owner->second.name != name) {
    // The address changes hands: its previous name loses that slot, and its entry when it
    // holds no other.
    if (auto prev = byName_.find(owner->second.name); prev != byName_.end()) {
      for (base::Addr& s : prev->second) {
        if (s == a) s = base::Addr{};
      }
      if (!prev->second[0].isValid() && !prev->second[1].isValid()) byName_.erase(prev);
    }
  }
  byName_[name][slot] = a;
  const base::TimePoint now = base::Clock::now();
  byIP_[a] = holder{name, now};
  touch(a, now);
  // Only new assignments set dirty_; refreshed use times are not saved.
  dirty_ = true;
  return a;
}

std::optional<std::string> FakeIP::Name(const base::Addr& addr) {
  // Unmapping lets an IPv4-mapped IPv6 address find its IPv4 entry.
  const base::Addr a = addr.unmap();
  std::lock_guard lock(mu_);
  auto it = byIP_.find(a);
  if (it == byIP_.end()) return std::nullopt;
  // A reverse lookup also counts as use, which keeps the address from being picked as idle.
  it->second.used = base::Clock::now();
  touch(a, it->second.used);
  return it->second.name;
}

bool FakeIP::Contains(const base::Addr& addr) const {
  const base::Addr a = addr.unmap();
  // Tests range membership only, whether or not the address is assigned; it takes no lock, and the
  // ranges are set only in the constructor.
  return v4_.contains(a) || v6_.contains(a);
}

size_t FakeIP::Len() const {
  std::lock_guard lock(mu_);
  // Counts names, so a name holding both families counts once.
  return byName_.size();
}

void FakeIP::Flush() {
  std::lock_guard lock(mu_);
  byName_.clear();
  byIP_.clear();
  // Use times are reset, but reserved slots stay reserved; the cursors are kept.
  use4_.clear();
  use6_.clear();
  // Setting dirty_ makes the next Save write the now-empty mapping.
  dirty_ = true;
}

uint64_t FakeIP::next4() const {
  std::lock_guard lock(mu_);
  return next4_;
}

uint64_t FakeIP::next6() const {
  std::lock_guard lock(mu_);
  return next6_;
}

base::Status FakeIP::Save() {
  placeholderState st;
  {
    std::lock_guard lock(mu_);
    if (!dirty_ || file_.empty()) return base::ok();
    st.V4 = v4_.toString();
    st.V6 = v6_.toString();
    st.Next4 = next4_;
    st.Next6 = next6_;
    for (const auto& [name, pair] : byName_) {
      std::vector<std::string>& texts = st.Names[name];
      // Each name writes both families in order, with empty text for an unset one.
      for (const base::Addr& a : pair) texts.push_back(a.isValid() ? a.toString() : "");
    }
    // Cleared before the write: a failed write leaves the old file, and the mapping is
    // written again with its next change.
    dirty_ = false;
  }
  // Encoding and writing run outside the lock, so lookups are not held up by file I/O; mode 0600
  // leaves the file readable only by its owner.
  base::Result<std::string> text = base::json::encode(st);
  if (!text) return base::fail(text.error());
  return base::writeFileAtomic(file_, *text, 0600);
}

// ---- passiveDNS ----

void passiveDNS::put(const base::Addr& addr, std::string_view name) {
  const base::Addr a = addr.unmap();
  std::lock_guard lock(mu_);
  // insert_or_assign also replaces the name of a known address.
  auto [it, fresh] = m_.insert_or_assign(a, std::string(name));
  if (!fresh) return;  // a known address keeps its place
  keys_.push_back(a);
  // Evicts in insertion order once more than max_ addresses are held.
  if (keys_.size() > max_) {
    m_.erase(keys_.front());
    keys_.pop_front();
  }
}

std::optional<std::string> passiveDNS::get(const base::Addr& addr) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(addr.unmap());
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

// ---- resolveCache ----

std::optional<std::vector<base::Addr>> resolveCache::get(std::string_view name) const {
  const base::TimePoint now = base::Clock::now();
  std::lock_guard lock(mu_);
  auto it = m_.find(std::string(name));
  // An entry stays valid through its until instant; expired entries stay in the map until a put
  // clears it.
  if (it == m_.end() || now > it->second.until) return std::nullopt;
  return it->second.addrs;
}

void resolveCache::put(std::string_view name, std::vector<base::Addr> addrs) {
  const base::TimePoint until = base::Clock::now() + kResolveTTL;
  std::lock_guard lock(mu_);
  // Past kMaxRecords the whole cache is dropped, not just the oldest entry.
  if (m_.size() > kMaxRecords) m_.clear();
  m_[std::string(name)] = resolved{std::move(addrs), until};
}

void resolveCache::flush() {
  std::lock_guard lock(mu_);
  m_.clear();
}

}  // namespace orvo::proxy::core

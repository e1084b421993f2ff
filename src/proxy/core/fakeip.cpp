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
  std::string V4;
  std::string V6;
  uint64_t Next4 = 0;
  uint64_t Next6 = 0;
  std::map<std::string, std::vector<std::string>> Names;  // name: [IPv4, IPv6], "" when unset
};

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
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::toLowerUnicode(name);
}

}  // namespace

// ---- FakeIP ----

FakeIP::FakeIP(const base::Prefix& v4, const base::Prefix& v6, std::string file,
               std::vector<base::Addr> reserved)
    : v4_(rangeOf(v4, true)),
      v6_(rangeOf(v6, false)),
      size4_(v4_.isValid() ? uint64_t{1} << (32 - v4_.bits()) : 0),
      file_(std::move(file)) {
  for (const base::Addr& a : reserved) skip_.insert(a.unmap());
}

std::shared_ptr<FakeIP> NewFakeIP(const base::Prefix& v4, const base::Prefix& v6,
                                  std::string file, std::vector<base::Addr> reserved) {
  std::shared_ptr<FakeIP> pool(new FakeIP(v4, v6, std::move(file), std::move(reserved)));
  pool->load();
  return pool;
}

void FakeIP::load() {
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
  const base::TimePoint t = base::Clock::now();
  for (auto& [name, texts] : st.Names) {
    Pair pair;
    for (size_t slot = 0; slot < pair.size() && slot < texts.size(); ++slot) {
      base::Result<base::Addr> a = base::parseAddr(texts[slot]);
      if (!a || !(v4_.contains(*a) || v6_.contains(*a))) continue;
      pair[slot] = *a;
      byIP_[*a] = holder{name, t};
    }
    byName_[name] = pair;
  }
}

bool FakeIP::free(const base::Addr& a, base::TimePoint now) const {
  if (skip_.count(a) != 0) return false;
  auto it = byIP_.find(a);
  return it == byIP_.end() || now - it->second.used >= kReuseAfter;
}

template <class Candidate>
base::Addr FakeIP::probe(uint64_t& cursor, uint64_t n, Candidate candidate) {
  const base::TimePoint now = base::Clock::now();
  base::Addr oldest;
  std::optional<base::TimePoint> oldestUse;
  for (uint64_t i = 0; i < n; ++i) {
    const base::Addr a = candidate(cursor++);
    if (free(a, now)) return a;
    if (skip_.count(a) != 0) continue;
    const base::TimePoint t = byIP_.at(a).used;  // taken, as it is not free
    if (!oldestUse || t < *oldestUse) {
      oldest = a;
      oldestUse = t;
    }
  }
  return oldest;
}

base::Addr FakeIP::alloc4() {
  if (size4_ < 4) return {};
  const uint64_t span = size4_ - 2;  // neither the network nor the broadcast address
  const base::u128 network = base::toU128(v4_.addr());
  return probe(next4_, span, [&](uint64_t c) {
    return base::fromU128(static_cast<uint32_t>(network + 1 + c % span), true);
  });
}

base::Addr FakeIP::alloc6() {
  if (!v6_.isValid()) return {};
  const int h = std::min(128 - v6_.bits(), kMaxHostBits6);
  if (h < 2) return {};  // a /127 or /128 has no address past its first two
  const uint64_t span = (uint64_t{1} << h) - 2;  // from the range's third address on
  const base::u128 network = base::toU128(v6_.addr());
  return probe(next6_, std::min(span, kMaxProbes6),
               [&](uint64_t c) { return base::fromU128(network + 2 + c % span, false); });
}

base::Addr FakeIP::Lookup(std::string_view rawName, bool ipv6) {
  const std::string name = poolName(rawName);
  const size_t slot = ipv6 ? 1 : 0;
  std::lock_guard lock(mu_);
  if (auto it = byName_.find(name); it != byName_.end()) {
    const base::Addr& have = it->second[slot];
    if (have.isValid()) {
      if (auto owner = byIP_.find(have); owner != byIP_.end() && owner->second.name == name) {
        owner->second.used = base::Clock::now();
        return have;
      }
    }
  }

  const base::Addr a = ipv6 ? alloc6() : alloc4();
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
  byIP_[a] = holder{name, base::Clock::now()};
  dirty_ = true;
  return a;
}

std::optional<std::string> FakeIP::Name(const base::Addr& addr) {
  const base::Addr a = addr.unmap();
  std::lock_guard lock(mu_);
  auto it = byIP_.find(a);
  if (it == byIP_.end()) return std::nullopt;
  it->second.used = base::Clock::now();
  return it->second.name;
}

bool FakeIP::Contains(const base::Addr& addr) const {
  const base::Addr a = addr.unmap();
  return v4_.contains(a) || v6_.contains(a);
}

size_t FakeIP::Len() const {
  std::lock_guard lock(mu_);
  return byName_.size();
}

void FakeIP::Flush() {
  std::lock_guard lock(mu_);
  byName_.clear();
  byIP_.clear();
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
      for (const base::Addr& a : pair) texts.push_back(a.isValid() ? a.toString() : "");
    }
    // Cleared before the write: a failed write leaves the old file, and the mapping is
    // written again with its next change.
    dirty_ = false;
  }
  base::Result<std::string> text = base::json::encode(st);
  if (!text) return base::fail(text.error());
  return base::writeFileAtomic(file_, *text, 0600);
}

// ---- passiveDNS ----

void passiveDNS::put(const base::Addr& addr, std::string_view name) {
  const base::Addr a = addr.unmap();
  std::lock_guard lock(mu_);
  auto [it, fresh] = m_.insert_or_assign(a, std::string(name));
  if (!fresh) return;  // a known address keeps its place
  keys_.push_back(a);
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
  if (it == m_.end() || now > it->second.until) return std::nullopt;
  return it->second.addrs;
}

void resolveCache::put(std::string_view name, std::vector<base::Addr> addrs) {
  const base::TimePoint until = base::Clock::now() + kResolveTTL;
  std::lock_guard lock(mu_);
  if (m_.size() > kMaxRecords) m_.clear();
  m_[std::string(name)] = resolved{std::move(addrs), until};
}

void resolveCache::flush() {
  std::lock_guard lock(mu_);
  m_.clear();
}

}  // namespace orvo::proxy::core

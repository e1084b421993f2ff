// Placeholder addresses for names reached through a proxy, and the two small name memories
// beside them.
//
// FakeIP hands out, for each name, an address of a reserved IPv4 and IPv6 range and turns
// it back into the name when an application connects to it. A name keeps its addresses
// while it is used; an address untouched for kReuseAfter may go to another name. The mapping
// survives restarts in a state file. passiveDNS remembers which name a real address was
// seen for; resolveCache holds the engine's own lookups for a short while.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"

namespace orvo::proxy::core {

// How long an address must go untouched (on the engine clock) before it may stand for
// another name.
inline constexpr std::chrono::seconds kReuseAfter{600};

// The use of a pool's candidate addresses, numbered from 0 in probing order, as a tree of
// least keys over the slots, so that the probes of a whole circle cost O(log n). A slot's
// key is kUnused, its last use on the engine clock (nanoseconds), or kNever for a reserved
// one. Only the paths to slots ever set are stored: an absent subtree is unused.
class useTree {
 public:
  static constexpr int64_t kUnused = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  // For slots 0 to span - 1 (span at most 2^32).
  explicit useTree(uint64_t span);
  uint64_t span() const { return span_; }
  // The slot is never handed out: it keeps kNever through set and clear.
  void reserve(uint64_t slot);
  // A reserved slot stays as it is.
  void set(uint64_t slot, int64_t key);
  // Every slot unused but the reserved ones.
  void clear();
  // Of the n slots from `from` on, round the end (from < span, n <= span): the smallest key,
  // and how far from `from` the first slot with a key of at most bound lies.
  int64_t least(uint64_t from, uint64_t n) const;
  std::optional<uint64_t> firstAtMost(uint64_t from, uint64_t n, int64_t bound) const;

 private:
  struct node {
    int64_t least = kUnused;
    std::array<uint32_t, 2> child{};  // 0: absent (all unused)
  };
  int64_t leastIn(uint32_t at, uint64_t lo, uint64_t hi, uint64_t nodeLo, int level) const;
  std::optional<uint64_t> firstIn(uint32_t at, uint64_t lo, uint64_t hi, int64_t bound,
                                  uint64_t nodeLo, int level) const;
  void put(uint64_t slot, int64_t key);

  uint64_t span_;
  int levels_;               // the root covers 2^levels_ slots
  std::vector<node> nodes_;  // [0] unused, [1] the root
  std::vector<uint64_t> reserved_;
};

class FakeIP {
 public:
  // The pool for two ranges (host bits cleared; a range of the other family, or an invalid
  // one, leaves that family without placeholders) that never hands out the reserved
  // addresses. With a file path, the mapping of that state file is taken over when the file
  // was written for exactly these ranges.
  friend std::shared_ptr<FakeIP> NewFakeIP(const base::Prefix& v4, const base::Prefix& v6,
                                           std::string file, std::vector<base::Addr> reserved);

  // The name's placeholder of that family (the name taken without a trailing dot, in lower
  // case): its own, refreshed, or a new one; the invalid address when none can be given.
  base::Addr Lookup(std::string_view name, bool ipv6);
  // The name a placeholder stands for (an IPv4-mapped address taken as IPv4); a hit counts
  // as a use of the address.
  std::optional<std::string> Name(const base::Addr& addr);
  // Whether the address (an IPv4-mapped address taken as IPv4) lies in either range. Takes
  // no lock.
  bool Contains(const base::Addr& addr) const;
  // The number of names.
  size_t Len() const;
  // Forgets every name; cursors and reserved addresses stay.
  void Flush();
  // Writes the state file when the mapping changed since the last save (compact JSON,
  // mode 0600, replaced atomically). A failed write is not retried until the mapping changes
  // again. Blocks on the file system.
  base::Status Save();

  // The ranges, host bits cleared; invalid for a family without one.
  const base::Prefix& v4() const { return v4_; }
  const base::Prefix& v6() const { return v6_; }

  // The allocation cursors (what the state file records).
  uint64_t next4() const;
  uint64_t next6() const;

 private:
  using Pair = std::array<base::Addr, 2>;  // slot 0 IPv4, slot 1 IPv6; invalid when unset
  // The name an address stands for now, and when it was last handed out or looked up.
  struct holder {
    std::string name;
    base::TimePoint used;
  };

  FakeIP(const base::Prefix& v4, const base::Prefix& v6, std::string file,
         std::vector<base::Addr> reserved);
  void load();
  // The candidate number of a in its family's tree, and that tree; none for an address
  // that is no candidate.
  std::optional<std::pair<useTree*, uint64_t>> slotOf(const base::Addr& a);
  // Records in the trees that a was handed out or looked up at t.
  void touch(const base::Addr& a, base::TimePoint t);
  base::Addr alloc4();
  base::Addr alloc6();
  // Probes up to n candidates from the cursor, as if one after the other: the first free
  // one (unused, or idle for kReuseAfter), else the least recently used one that is not
  // reserved (the first such in probing order), else the invalid address. The cursor moves
  // on by the probes that took.
  template <class Candidate>
  base::Addr probe(useTree& use, uint64_t& cursor, uint64_t n, Candidate candidate);

  const base::Prefix v4_;
  const base::Prefix v6_;
  const uint64_t size4_;  // addresses in v4_; 0 without an IPv4 range
  const int hostBits6_;   // host numbers of v6_ in use: at most 32; 0 without an IPv6 range
  const std::string file_;

  mutable std::mutex mu_;
  uint64_t next4_ = 0;
  uint64_t next6_ = 0;
  std::unordered_map<std::string, Pair> byName_;
  std::unordered_map<base::Addr, holder> byIP_;
  useTree use4_;  // the IPv4 candidates, from the range's second address
  useTree use6_;  // the IPv6 candidates, from the range's third address
  bool dirty_ = false;
};

std::shared_ptr<FakeIP> NewFakeIP(const base::Prefix& v4, const base::Prefix& v6,
                                  std::string file, std::vector<base::Addr> reserved);

// The name each real address was last seen for (a DNS answer, a lookup), for up to max
// addresses; the oldest stored address goes first. Addresses are kept in their plain form
// (IPv4-mapped as IPv4). Safe from any thread.
class passiveDNS {
 public:
  explicit passiveDNS(size_t max = 50000) : max_(max) {}

  // A new address takes the last place; a known one gets the new name and keeps its place.
  void put(const base::Addr& addr, std::string_view name);
  std::optional<std::string> get(const base::Addr& addr) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<base::Addr, std::string> m_;
  std::deque<base::Addr> keys_;  // in the order first stored
  size_t max_;
};

// The engine's own name lookups, each served for kResolveTTL on the engine clock. Safe from
// any thread.
class resolveCache {
 public:
  static constexpr std::chrono::seconds kResolveTTL{60};
  // Above this many records, the next put starts from an empty cache.
  static constexpr size_t kMaxRecords = 20000;

  // The addresses while the record is fresh.
  std::optional<std::vector<base::Addr>> get(std::string_view name) const;
  void put(std::string_view name, std::vector<base::Addr> addrs);
  void flush();

 private:
  struct resolved {
    std::vector<base::Addr> addrs;
    base::TimePoint until;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, resolved> m_;
};

}  // namespace orvo::proxy::core

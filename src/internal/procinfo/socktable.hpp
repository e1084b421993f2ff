// Socket owner tables: the entries read from the kernel's socket tables, the search for the
// entry that best matches a query, and the shared, rate-limited cache in front of each
// table source. A table read copies the kernel's whole socket list, so reads are shared by
// every lookup waiting at the time and spaced out; a fresh table answers hits directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/shared_fetch.hpp"
#include "internal/procinfo/resolver.hpp"

namespace orvo::internal::procinfo {

// TCP states in the numbering the search weighs (0 also for every UDP socket).
inline constexpr uint8_t kStateUnknown = 0;
inline constexpr uint8_t kStateListen = 1;
inline constexpr uint8_t kStateSynSent = 2;
inline constexpr uint8_t kStateSynReceived = 3;
inline constexpr uint8_t kStateEstablished = 4;
inline constexpr uint8_t kStateClosing = 5;  // close-wait, FIN-wait 1 and 2, closing, last-ACK
inline constexpr uint8_t kStateTimeWait = 6;
inline constexpr uint8_t kStateClosed = 7;

// One socket as read from the kernel.
struct sockEntry {
  base::AddrPort local;   // normalised (normAddrPort)
  base::AddrPort remote;  // normalised: empty for an unconnected socket
  int32_t pid = 0;     // the process to try first; 0 when not known
  int32_t altPID = 0;  // the process to try second; 0 when none
  int32_t uid = -1;    // the socket's user id; -1 when not known
  procinfo::proto proto = 0;
  uint8_t state = kStateUnknown;
  bool dual = false;  // an IPv6 socket on :: that also carries IPv4
  // Where the kernel names no pid with the socket (Linux): the socket's inode, from which
  // the holding process is found once the entry has won; 0 when no process holds it.
  uint64_t inode = 0;
};

// How well entry e matches q: -1 for no match, else 1000 R + 100 L + 10 S + P with the
// remote weight R (2 exact, 1 either side any), the local weight L (3 exact, 2 a wildcard of
// the query's family, 1 a dual-stack wildcard for an IPv4 query, or any address for a query
// with any local address), the state weight S (3 live, 2 closing, 1 listening or unknown,
// 0 time-wait or closed) and P = 1 when the entry names its process.
int score(const query& q, const sockEntry& e);

// One fetched table, sorted by local port; never changed once built, so searched without a
// lock.
struct sockTable {
  base::TimePoint taken;  // when the fetch began
  std::vector<sockEntry> entries;

  // The best-scoring entry among those on the query's local port; the first of equal
  // scores wins. None when nothing scores 0 or more.
  std::optional<sockEntry> find(const query& q) const;
};

sockTable newSockTable(std::vector<sockEntry> entries, base::TimePoint taken);

// "procinfo: socket table read aborted": what a lookup gets when the fetch it waited for
// ended abnormally.
const base::Error& errTableReadAborted();

// A shared, rate-limited cache of one table source. A table up to maxAge old answers hits
// without a read; concurrent misses share one fetch, and a miss that comes just after a
// fetch ended takes that fetch's table when the fetch began no earlier than the lookup
// (it cannot have missed the lookup's socket); fetches start at least the larger of
// minGap and four times the previous fetch's duration apart. Any number of threads may
// call find at once; the lock is never held during a fetch, a sleep or a wait.
class tableCache {
 public:
  using Fetch = std::function<base::Result<std::vector<sockEntry>>()>;
  // Waits for a duration of engine time.
  using Sleep = std::function<void(base::Duration)>;

  static constexpr base::Duration kMaxAge = std::chrono::milliseconds(150);
  static constexpr base::Duration kMinGap = std::chrono::milliseconds(5);

  explicit tableCache(Fetch fetch, Sleep sleep = base::sleepBlocking);
  tableCache(const tableCache&) = delete;
  tableCache& operator=(const tableCache&) = delete;

  // The entry that best matches q; an error over ErrNotFound when none does, or the
  // fetch's error.
  base::Result<sockEntry> find(const query& q);

  // Tables built so far (each successful fetch makes one).
  uint64_t tables() const { return tables_.load(std::memory_order_acquire); }
  // For tests: lookups now waiting on the fetch in flight.
  int waiting() const;

 private:
  // What one fetch gives every lookup that waited for it.
  struct fetched {
    base::TimePoint at;  // when the fetch was to start
    std::shared_ptr<const sockTable> tab;
    base::Error err;
  };
  // Waits for the fetch's turn and fetches; never throws.
  fetched run();

  Fetch fetch_;
  Sleep sleep_;
  base::OneFetch<fetched> flight_;  // the fetch in flight
  mutable std::mutex mu_;
  std::shared_ptr<const sockTable> snap_;  // the last table fetched without error
  base::TimePoint nextStart_ = base::TimePoint::min();
  std::atomic<uint64_t> tables_{0};
};

// The socket-owner search over one platform's table sources: a cache per protocol table,
// and one over the fallback source (both protocols), which is used for good once a
// protocol table is refused (EPERM or EACCES). Other table failures reach the caller.
class sockTables {
 public:
  sockTables(tableCache::Fetch tcp, tableCache::Fetch udp, tableCache::Fetch fallback);

  base::Result<sockEntry> find(const query& q);
  bool fallbackOnly() const { return scanOnly_.load(); }
  // Tables built so far by all three caches.
  uint64_t tables() const { return tcp_.tables() + udp_.tables() + scan_.tables(); }

 private:
  tableCache tcp_;
  tableCache udp_;
  tableCache scan_;
  std::atomic<bool> scanOnly_{false};
};

}  // namespace orvo::internal::procinfo

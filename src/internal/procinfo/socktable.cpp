#include "internal/procinfo/socktable.hpp"

#include <algorithm>
#include <cerrno>

#include "base/log.hpp"
#include "base/task.hpp"

namespace orvo::internal::procinfo {

using base::Error;
using base::Result;
using base::TimePoint;

namespace {

// Absent, 0.0.0.0 or ::.
bool wildcard(const base::Addr& a) { return !a.isValid() || a.isUnspecified(); }

int localWeight(const query& q, const sockEntry& e) {
  const base::Addr& mine = e.local.addr();
  if (q.anyLocal) return wildcard(mine) ? 2 : 1;
  if (mine == q.local.addr()) return 3;
  if (!wildcard(mine)) return -1;
  if (!mine.isValid()) return 2;
  if (mine.is4() == q.local.addr().is4()) return 2;
  if (e.dual && q.local.addr().is4()) return 1;
  return -1;
}

int remoteWeight(const query& q, const sockEntry& e) {
  if (q.anyRemote || e.remote.port() == 0) return 1;
  return e.remote == q.remote ? 2 : -1;
}

int stateWeight(uint8_t state) {
  switch (state) {
    case kStateSynSent:
    case kStateSynReceived:
    case kStateEstablished:
      return 3;
    case kStateClosing:
      return 2;
    case kStateTimeWait:
    case kStateClosed:
      return 0;
    default:
      return 1;
  }
}

}  // namespace

int score(const query& q, const sockEntry& e) {
  if (e.proto != q.proto || e.local.port() != q.local.port()) return -1;
  const int l = localWeight(q, e);
  const int r = remoteWeight(q, e);
  // A side that does not match rules the entry out whatever the other weights are: this is
  // someone else's socket on the same port.
  if (l < 0 || r < 0) return -1;
  const int s = stateWeight(e.state);
  const int p = e.pid > 0 || e.altPID > 0 || e.inode != 0 ? 1 : 0;
  return 1000 * r + 100 * l + 10 * s + p;
}

std::optional<sockEntry> sockTable::find(const query& q) const {
  const uint16_t port = q.local.port();
  auto it = std::lower_bound(entries.begin(), entries.end(), port,
                             [](const sockEntry& e, uint16_t p) { return e.local.port() < p; });
  const sockEntry* best = nullptr;
  int bestScore = -1;
  for (; it != entries.end() && it->local.port() == port; ++it) {
    const int s = score(q, *it);
    if (s > bestScore) {
      bestScore = s;
      best = &*it;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

sockTable newSockTable(std::vector<sockEntry> entries, TimePoint taken) {
  std::sort(entries.begin(), entries.end(), [](const sockEntry& a, const sockEntry& b) {
    return a.local.port() < b.local.port();
  });
  return sockTable{taken, std::move(entries)};
}

const Error& errTableReadAborted() {
  static const Error e = Error::New("procinfo: socket table read aborted");
  return e;
}

tableCache::tableCache(Fetch fetch, Sleep sleep)
    : fetch_(std::move(fetch)), sleep_(std::move(sleep)) {}

Result<sockEntry> tableCache::find(const query& q) {
  const TimePoint start = base::Clock::now();
  std::shared_ptr<const sockTable> snap;
  {
    std::lock_guard lock(mu_);
    snap = snap_;
  }
  if (snap && start - snap->taken <= kMaxAge) {
    if (auto hit = snap->find(q)) return *hit;
  }

  fetched got;
  for (;;) {
    got = flight_.get([&] {
      // A fetch that ended after this lookup looked at the table, and began no earlier
      // than the lookup, is as good as one of its own: it answers without another read.
      {
        std::lock_guard lock(mu_);
        if (snap_ && snap_ != snap && !(snap_->taken < start)) {
          return fetched{snap_->taken, snap_, Error()};
        }
      }
      return run();
    });
    if (!got.err && got.tab) {
      if (auto hit = got.tab->find(q)) return *hit;
    }
    // A fetch scheduled before this lookup began may have missed a socket made just
    // before the lookup: one more fetch settles it.
    if (!(got.at < start)) break;
  }
  if (got.err) return base::fail(got.err);
  return base::fail(ErrNotFound());
}

tableCache::fetched tableCache::run() {
  fetched out;
  {
    std::lock_guard lock(mu_);
    out.at = std::max(base::Clock::now(), nextStart_);
  }
  TimePoint begin = base::Clock::now();
  std::shared_ptr<const sockTable> tab;
  Error err = errTableReadAborted();
  try {
    if (out.at > begin) {
      sleep_(out.at - begin);
      begin = base::Clock::now();
    }
    auto entries = fetch_();
    if (entries) {
      tab = std::make_shared<const sockTable>(newSockTable(std::move(*entries), begin));
      err = Error();
    } else {
      err = entries.error();
    }
  } catch (...) {
    // err stays errTableReadAborted.
    base::logf("error", "procinfo: socket table read aborted: {}",
               base::faultText(std::current_exception()));
  }

  // Whatever the fetch did, it ends: the next start is set before its waiters are released.
  const TimePoint end = base::Clock::now();
  {
    std::lock_guard lock(mu_);
    if (tab) snap_ = tab;
    nextStart_ = begin + std::max(kMinGap, 4 * (end - begin));
  }
  if (tab) tables_.fetch_add(1, std::memory_order_acq_rel);
  out.tab = std::move(tab);
  out.err = std::move(err);
  return out;
}

int tableCache::waiting() const { return flight_.waiting(); }

sockTables::sockTables(tableCache::Fetch tcp, tableCache::Fetch udp, tableCache::Fetch fallback)
    : tcp_(std::move(tcp)), udp_(std::move(udp)), scan_(std::move(fallback)) {}

Result<sockEntry> sockTables::find(const query& q) {
  if (!scanOnly_.load()) {
    auto found = (q.proto == kUDP ? udp_ : tcp_).find(q);
    if (found || !(base::isErrno(found.error(), EPERM) || base::isErrno(found.error(), EACCES))) {
      return found;
    }
    scanOnly_.store(true);
  }
  return scan_.find(q);
}

}  // namespace orvo::internal::procinfo

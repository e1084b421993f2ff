/*
 * Answers the package's public calls from one shared resolver, which joins a platform `system`
 * (socket owners, process basics, details, user names) with an optional `procWatch`. A lookup
 * first drains the watch's events (`catchUp`), then finds the socket's owner, then reads each
 * candidate pid's basics and details and assembles an `Info`. Basics are kept in `kept_` only
 * while a watch reports changes to them. Details are kept in `procs_` for `kTTL` and shared by
 * concurrent fetches through `pending_`. The "at once" forms follow the same path but use only
 * what is kept, returning nullopt where a read or fetch would be needed.
 */
#include "internal/procinfo/resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/scope_exit.hpp"
#include "base/task.hpp"
#include "internal/procinfo/linux_system.hpp"

namespace orvo::internal::procinfo {

using base::AddrPort;
using base::Error;
using base::Result;
using base::TimePoint;

const Error& ErrNotFound() {
  static const Error e = Error::New("procinfo: not found");
  return e;
}

namespace {

// What a lookup made at once gives where only reading more (a search, a fetch, another
// lookup's result) would tell the answer.
const Error& errNotAtOnce() {
  static const Error e = Error::New("procinfo: not known at once");
  return e;
}

}  // namespace

// Wraps `ErrNotFound`, so a test for not-found still matches, while `lookupIn` can tell this case
// apart and keep its text instead of rewording it.
const Error& errUnknownProcess() {
  static const Error e =
      Error::Wrapping(ErrNotFound().message() + ": the socket's process is unknown", {ErrNotFound()});
  return e;
}

// A value outside `kTCP` and `kUDP` shows its number, for example `proto(17)`.
std::string protoText(proto p) {
  switch (p) {
    case kTCP:
      return "tcp";
    case kUDP:
      return "udp";
    default:
      return fmt::format("proto({})", p);
  }
}

// Removes the zone. A port of 0 with no address or an unspecified one collapses to an empty
// `AddrPort`, so `[::]:0` and an absent endpoint compare the same.
AddrPort normAddrPort(const base::Addr& addr, uint16_t port) {
  base::Addr a = addr.unmap().withZone("");
  if (port == 0 && (!a.isValid() || a.isUnspecified())) return AddrPort();
  return AddrPort(a, port);
}

std::string query::text() const {
  return fmt::format("{} {} -> {}", protoText(proto), local.toString(),
                     anyRemote ? std::string("*") : remote.toString());
}

// A local endpoint without a port can match no socket, so it is reported as not found rather than
// as a bad argument.
Result<query> newQuery(proto p, const AddrPort& local, const AddrPort& remote) {
  if (local.port() == 0) {
    return base::fail(Error::Wrapping(
        fmt::format("procinfo: {}: local endpoint {} has no port", ErrNotFound().message(),
                    local.toString()),
        {ErrNotFound()}));
  }
  query q;
  q.proto = p;
  q.local = normAddrPort(local.addr(), local.port());
  q.remote = normAddrPort(remote.addr(), remote.port());
  q.anyLocal = !q.local.addr().isValid() || q.local.addr().isUnspecified();
  q.anyRemote = q.remote.port() == 0 || !q.remote.addr().isValid();
  return q;
}

Error processError(int64_t pid, const Error& cause) {
  return Error::Wrapping(fmt::format("procinfo: process {}: {}", pid, cause.message()), {cause});
}

Error errnoError(int code, std::string_view op) {
  return base::osError({code, boost::system::system_category()}, op);
}

Error notFound(int64_t pid) { return processError(pid, ErrNotFound()); }

// Basics are kept only with a watch. A watch that cannot report user changes makes every kept
// entry be refreshed before use (`confirm_`).
resolver::resolver(std::shared_ptr<system> sys, std::shared_ptr<procWatch> watch)
    : sys_(std::move(sys)), watch_(std::move(watch)) {
  keeping_ = watch_ != nullptr;
  confirm_ = watch_ && !watch_->reportsUserChanges();
}

// With `atOnce` false no path of `lookupIn` yields nullopt, so the dereference always has a value.
Lookup resolver::lookup(proto p, const AddrPort& local, const AddrPort& remote) {
  return *lookupIn(false, p, local, remote);
}

std::optional<Lookup> resolver::lookupAtOnce(proto p, const AddrPort& local,
                                             const AddrPort& remote) {
  return lookupIn(true, p, local, remote);
}

std::optional<Lookup> resolver::lookupIn(bool atOnce, proto p, const AddrPort& local,
                                         const AddrPort& remote) {
  auto q = newQuery(p, local, remote);
  if (!q) return Lookup{Info{}, q.error()};
  // Applies queued process events first, so nothing dropped by an exec or exit is served to this
  // lookup.
  catchUp();

  Result<procinfo::owner> own = base::fail(ErrNotFound());
  if (atOnce) {
    std::optional<Result<procinfo::owner>> quick = sys_->ownerAtOnce(*q);
    if (!quick) return std::nullopt;
    own = std::move(*quick);
  } else {
    own = sys_->owner(*q);
  }
  if (!own) {
    Error err = own.error();
    if (base::is(err, ErrNotFound()) && !base::is(err, errUnknownProcess())) {
      err = Error::Wrapping(fmt::format("procinfo: no {}: {}", q->text(), ErrNotFound().message()),
                            {ErrNotFound()});
    }
    return Lookup{Info{}, err};
  }

  // The main pid is tried first, then `altPID`. Only a not-found moves on to the next candidate;
  // any other error ends the lookup.
  for (int64_t pid : {own->pid, own->altPID}) {
    if (pid <= 0) continue;
    auto info = readIn(pid, atOnce);
    if (info) return Lookup{*info, Error()};
    if (base::is(info.error(), errNotAtOnce())) return std::nullopt;
    if (!base::is(info.error(), ErrNotFound())) return Lookup{Info{}, info.error()};
  }

  // Neither candidate could be read, so the owner's numbers alone are returned, with the account
  // name resolved when the uid is known (0 or more).
  Info partial;
  partial.PID = own->pid;
  partial.UID = own->uid;
  if (own->uid >= 0) {
    std::optional<std::string> user = userIn(own->uid, atOnce);
    if (!user) return std::nullopt;
    partial.User = std::move(*user);
  }
  if (own->pid < 1) return Lookup{partial, errUnknownProcess()};
  return Lookup{partial, Error::Wrapping(fmt::format("{} (process {} has exited)",
                                                     errUnknownProcess().message(), own->pid),
                                         {errUnknownProcess()})};
}

Result<Info> resolver::process(int64_t pid) {
  catchUp();
  return read(pid);
}

Result<Info> resolver::read(int64_t pid) { return readIn(pid, false); }

// A negative pid is rejected before any read. The at-once path uses only kept details and cached
// user names, and reports `errNotAtOnce` where a fetch would be needed.
Result<Info> resolver::readIn(int64_t pid, bool atOnce) {
  if (pid < 0) {
    return base::fail(Error::Wrapping(
        fmt::format("procinfo: process {}: {}", pid, ErrNotFound().message()), {ErrNotFound()}));
  }
  auto b = basicOf(pid);
  if (!b) return base::fail(b.error());
  if (!atOnce) return assemble(*b, detailsFor(*b));
  std::optional<procDetails> d = keptDetails(*b);
  if (!d) return base::fail(errNotAtOnce());
  std::optional<Info> i = assembleIn(*b, *d, true);
  if (!i) return base::fail(errNotAtOnce());
  return std::move(*i);
}

// Serves the kept basics of pid when allowed, otherwise reads them and keeps the result only if no
// event made the read stale meanwhile. The `keptRead` is registered in `reads_` so that
// `applyLocked` and `flushLocked` can mark it stale while the read runs outside the lock.
Result<procBasic> resolver::basicOf(int64_t pid) {
  const TimePoint now = base::Clock::now();
  keptRead r;
  r.pid = pid;
  std::optional<procBasic> kept;
  bool keeping = false;
  {
    std::lock_guard lock(mu_);
    // Pid 0 and negative pids are never kept.
    if (keeping_ && pid > 0) {
      if (auto it = kept_.find(pid); it != kept_.end()) {
        it->second.used = now;
        // Without confirmation the watch guarantees that any change would already have dropped the
        // entry.
        if (!confirm_) return it->second.b;
        kept = it->second.b;
      }
      // Records how many exits had been counted when the read began, for the check in
      // `keepLocked`.
      r.endsBefore = endCount_;
      reads_.push_back(&r);
      keeping = true;
    }
  }
  // No watch, or keeping stopped: read directly, with nothing kept.
  if (!keeping) return sys_->basic(pid);
  // However the read ends, it leaves the reads under way.
  base::ScopeExit leave([&] {
    std::lock_guard lock(mu_);
    std::erase(reads_, &r);
  });
  // Watched before it is read, so that no change after the read goes unreported.
  const bool watched = kept.has_value() || watch_->watch(pid);
  // A kept entry was already watched, so only a fresh read needs `watch`. A false from `watch`
  // still returns the read but keeps nothing.
  auto b = kept ? sys_->refresh(*kept) : sys_->basic(pid);
  std::lock_guard lock(mu_);
  std::erase(reads_, &r);
  if (!b) {
    // A failed read, for example of a process that has ended, also removes any stale entry for the
    // pid.
    dropLocked(pid);
  } else if (watched && keeping_) {
    keepLocked(r, *b, now);
  }
  return b;
}

// `watchMu_` serializes drains so events are applied in the order read. `events_` is a reused
// buffer guarded by that lock.
void resolver::catchUp() {
  if (!watch_) return;
  std::lock_guard watchLock(watchMu_);
  if (watchFailed_) return;
  events_.clear();
  const Error err = watch_->drain(events_);
  // The common idle case returns without taking `mu_`.
  if (events_.empty() && !err) return;
  std::lock_guard lock(mu_);
  for (const procEvent& e : events_) applyLocked(e);
  // A failed source cannot be trusted again: keeping stops for good, everything kept is dropped,
  // and later calls skip draining.
  if (err) {
    base::logf("warn", "{}: every lookup reads the processes afresh from now on", err.message());
    watchFailed_ = true;
    keeping_ = false;
    flushLocked();
  }
}

// Events that change a process drop what is kept of its pid. Exec, fork and exit also drop its
// details, since another program or another process now sits under the pid.
void resolver::applyLocked(const procEvent& e) {
  using kind = procEvent::kind;
  switch (e.what) {
    case kind::ack:
      return;
    case kind::lost:
      flushLocked();
      return;
    case kind::fork:
    case kind::exit:
      // A thread that starts or ends changes nothing of its process.
      if (e.thread != e.pid) return;
      break;
    case kind::exec:
    case kind::user:
    case kind::name:
      break;
  }
  // A read of this pid that is still under way must not keep its result.
  for (keptRead* r : reads_) {
    if (r->pid == e.pid) r->stale = true;
  }
  dropLocked(e.pid);
  // Another program, or another process under the pid: its details go too.
  if (e.what != kind::user && e.what != kind::name) procs_.erase(e.pid);
  // Exits go into a ring of `kRecentEnds` pids, indexed by the running count `endCount_`.
  // `keepLocked` uses the ring to refuse basics that name a just-ended parent.
  if (e.what == kind::exit) {
    recentEnds_[endCount_ % kRecentEnds] = e.pid;
    ++endCount_;
    // Its children have another parent now.
    if (auto it = keptChildren_.find(e.pid); it != keptChildren_.end()) {
      keptChildren_.erase(it);
      std::erase_if(kept_, [&](const auto& kv) { return kv.second.b.ppid == e.pid; });
    }
  }
}

// Keeps `keptChildren_` equal to the number of kept entries per parent pid, removing a count once
// it reaches zero.
void resolver::dropLocked(int64_t pid) {
  auto it = kept_.find(pid);
  if (it == kept_.end()) return;
  if (auto c = keptChildren_.find(it->second.b.ppid);
      c != keptChildren_.end() && --c->second <= 0) {
    keptChildren_.erase(c);
  }
  kept_.erase(it);
}

// The watch forgets its pids too, because nothing depends on them any more.
void resolver::flushLocked() {
  kept_.clear();
  keptChildren_.clear();
  procs_.clear();
  for (keptRead* r : reads_) r->stale = true;
  if (watch_) watch_->forgetAll();
}

// Refuses stale reads. It also refuses reads during which more than half a ring of exits happened,
// because the ring may no longer hold every exit since the read began.
void resolver::keepLocked(const keptRead& r, const procBasic& b, TimePoint now) {
  if (r.stale) return;
  // A parent that ended while (or just before) the process was read may still be named
  // as its parent; and when too many ended meanwhile to tell, the read is not kept.
  if (endCount_ - r.endsBefore > kRecentEnds / 2) return;
  // A parent pid 0 is never treated as a recent exit.
  if (std::find(recentEnds_.begin(), recentEnds_.end(), b.ppid) != recentEnds_.end() &&
      b.ppid != 0) {
    return;
  }
  dropLocked(b.pid);
  kept_[b.pid] = keptEntry{b, now};
  ++keptChildren_[b.ppid];
  // When over `kMaxBasics`, entries unused for more than 60 seconds go first; if that is not
  // enough, all go.
  if (kept_.size() <= kMaxBasics) return;
  std::erase_if(kept_,
                [&](const auto& kv) { return now - kv.second.used > std::chrono::seconds(60); });
  if (kept_.size() > kMaxBasics) kept_.clear();
  // `erase_if` and `clear` bypass `dropLocked`, so the child counts are rebuilt from what is left.
  keptChildren_.clear();
  for (const auto& [pid, e] : kept_) ++keptChildren_[e.b.ppid];
  if (kept_.empty() && watch_) watch_->forgetAll();
}

// A kept entry counts only for the same process incarnation (`key` and `comm` equal) and only
// while younger than `kTTL`.
std::optional<procDetails> resolver::keptDetails(const procBasic& b) {
  const TimePoint now = base::Clock::now();
  std::lock_guard lock(mu_);
  auto it = procs_.find(b.pid);
  if (it == procs_.end()) return std::nullopt;
  procEntry& e = it->second;
  if (e.key != b.key || e.comm != b.comm || now - e.fetched >= kTTL) return std::nullopt;
  e.used = now;
  return e.d;
}

// Returns the cached details when fresh. Otherwise it joins a fetch already under way for the same
// incarnation, or starts its own. The waiters of a fetch receive whatever `release.d` holds when
// `Release` is destroyed.
procDetails resolver::detailsFor(const procBasic& b) {
  const TimePoint now = base::Clock::now();
  std::shared_ptr<detailsCall> call;
  {
    std::unique_lock lock(mu_);
    if (auto it = procs_.find(b.pid); it != procs_.end()) {
      procEntry& e = it->second;
      if (e.key == b.key && e.comm == b.comm && now - e.fetched < kTTL) {
        e.used = now;
        return e.d;
      }
    }
    // A pending call for a different `key` or `comm` is not joined; the new call below replaces it
    // in `pending_`.
    if (auto it = pending_.find(b.pid); it != pending_.end()) {
      std::shared_ptr<detailsCall> joined = it->second;
      if (joined->key == b.key && joined->comm == b.comm) {
        lock.unlock();
        return joined->result.wait();
      }
    }
    call = std::make_shared<detailsCall>();
    call->key = b.key;
    call->comm = b.comm;
    pending_[b.pid] = call;  // replaces a call for another incarnation of the pid
  }

  // Whatever happens to the fetch, the call leaves pending_ (if it is still there) and its
  // waiters are released; they see empty details when the fetch ended abnormally.
  struct Release {
    resolver* r;
    int64_t pid;
    std::shared_ptr<detailsCall> call;
    procDetails d;  // what the waiters get
    ~Release() {
      {
        std::lock_guard lock(r->mu_);
        if (auto it = r->pending_.find(pid); it != r->pending_.end() && it->second == call) {
          r->pending_.erase(it);
        }
      }
      call->result.finish(std::move(d));
    }
  } release{this, b.pid, call, procDetails{}};

  // `sys_->details` runs outside the lock, so other pids and other readers are not held up.
  try {
    release.d = sys_->details(b);
  } catch (...) {
    base::logf("error", "procinfo: reading the details of process {} failed: {}", b.pid,
               base::faultText(std::current_exception()));
    // The fault is logged and not cached. This caller and any waiters get empty details.
    return procDetails{};
  }

  std::lock_guard lock(mu_);
  procEntry& e = procs_[b.pid];
  e.key = b.key;
  e.comm = b.comm;
  e.d = release.d;
  e.fetched = now;
  e.used = now;
  // Same policy as the kept basics: entries idle for over 60 seconds go, then everything if still
  // too many.
  if (procs_.size() > kMaxDetails) evictLocked(now);
  return release.d;
}

void resolver::evictLocked(TimePoint now) {
  std::erase_if(procs_, [&](const auto& kv) { return now - kv.second.used > std::chrono::seconds(60); });
  if (procs_.size() > kMaxDetails) procs_.clear();
}

Info resolver::assemble(const procBasic& b, const procDetails& d) {
  return *assembleIn(b, d, false);
}

// Basic fields take precedence over details. Details fill only a uid below 0 or a zero start time,
// and the short name `comm` fills an empty `Name`. Nullopt arises only at once, when the user name
// is not cached.
std::optional<Info> resolver::assembleIn(const procBasic& b, const procDetails& d, bool atOnce) {
  Info i;
  i.PID = b.pid;
  i.PPID = b.ppid;
  i.UID = b.uid;
  i.Start = b.start;
  i.Path = d.path;
  i.Name = d.name;
  i.User = d.user;
  i.Bundle = d.bundle;
  i.AppPath = d.appPath;
  if (i.UID < 0) i.UID = d.uid;
  if (i.Start == base::kZeroTime) i.Start = d.start;
  if (i.Name.empty()) i.Name = b.comm;
  if (i.User.empty() && i.UID >= 0) {
    std::optional<std::string> user = userIn(i.UID, atOnce);
    if (!user) return std::nullopt;
    i.User = std::move(*user);
  }
  if (i.AppPath.empty()) i.AppPath = i.Path;
  return i;
}

// At once, only the cache answers, so no lookup of the account runs.
std::optional<std::string> resolver::userIn(int64_t uid, bool atOnce) {
  if (!atOnce) return userName(uid);
  std::lock_guard lock(mu_);
  if (auto it = users_.find(uid); it != users_.end()) return it->second;
  return std::nullopt;
}

// The system is asked outside the lock, so two callers may both fetch the same uid. The later
// result overwrites the earlier one.
std::string resolver::userName(int64_t uid) {
  {
    std::lock_guard lock(mu_);
    if (auto it = users_.find(uid); it != users_.end()) return it->second;
  }
  std::string name = sys_->userName(uid);
  std::lock_guard lock(mu_);
  // The whole cache is dropped once it has more than `kMaxUsers` entries.
  if (users_.size() > kMaxUsers) users_.clear();
  users_[uid] = name;
  return name;
}

std::vector<Info> resolver::ancestors(int64_t pid, int n) { return *ancestorsIn(pid, n, false); }

std::optional<std::vector<Info>> resolver::ancestorsAtOnce(int64_t pid, int n) {
  return ancestorsIn(pid, n, true);
}

std::optional<std::vector<Info>> resolver::ancestorsIn(int64_t pid, int n, bool atOnce) {
  // For example, n = 0 or n = 100 gives 64, and n = 5 gives 5.
  const int limit = n >= 1 && n <= 64 ? n : 64;
  std::vector<Info> out;
  catchUp();
  auto self = readIn(pid, atOnce);
  if (!self) {
    // Only a missing at-once answer gives nullopt. Any other failure to read pid gives an empty
    // chain.
    if (base::is(self.error(), errNotAtOnce())) return std::nullopt;
    return out;
  }
  std::unordered_set<int64_t> seen{self->PID};
  Info current = *self;
  while (static_cast<int>(out.size()) < limit) {
    const int64_t ppid = current.PPID;
    if (ppid < 1 || ppid == current.PID || seen.contains(ppid)) break;
    auto parent = readIn(ppid, atOnce);
    if (!parent) {
      if (base::is(parent.error(), errNotAtOnce())) return std::nullopt;
      break;
    }
    // This comparison is skipped when either start time is unknown (zero).
    if (current.Start != base::kZeroTime && parent->Start != base::kZeroTime &&
        parent->Start > current.Start) {
      break;  // the pid was reused by a process younger than its supposed child
    }
    seen.insert(parent->PID);
    out.push_back(*parent);
    current = *parent;
  }
  return out;
}

// Reads every process through `sys_->list` directly; no events are drained here and no basics are
// kept. Details of pids absent from the listing are then dropped from the cache.
Result<std::vector<Info>> resolver::list() {
  auto all = sys_->list();
  if (!all) return base::fail(all.error());
  std::vector<Info> out;
  out.reserve(all->size());
  std::unordered_set<int64_t> alive;
  for (const procBasic& b : *all) {
    procDetails d = detailsFor(b);
    out.push_back(assemble(b, d));
    alive.insert(b.pid);
  }
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.PID < b.PID; });
  std::lock_guard lock(mu_);
  std::erase_if(procs_, [&](const auto& kv) { return !alive.contains(kv.first); });
  return out;
}

size_t resolver::cachedDetails() const {
  std::lock_guard lock(mu_);
  return procs_.size();
}

size_t resolver::keptBasics() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

bool resolver::watching() const {
  std::lock_guard lock(mu_);
  return keeping_;
}

// Returns the number of callers waiting on the pending details fetch for pid, or 0 when none is
// pending.
int resolver::waitingFor(int64_t pid) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(pid);
  return it == pending_.end() ? 0 : it->second->result.waiting();
}

std::shared_ptr<system> newPlatformSystem() {
  if constexpr (base::kPlatform == "linux") {
    return std::make_shared<linuxSystem>();
  } else {
    return newDarwinSystem();
  }
}

// Built on first use and shared by every public call below. Initialization of a function-local
// static runs once even when threads race.
resolver& sharedResolver() {
  static resolver r(newPlatformSystem(), newPlatformWatch());
  return r;
}

Lookup LookupTCP(const AddrPort& local, const AddrPort& remote) {
  return sharedResolver().lookup(kTCP, local, remote);
}

Lookup LookupUDP(const AddrPort& local, const AddrPort& remote) {
  return sharedResolver().lookup(kUDP, local, remote);
}

std::optional<Lookup> LookupTCPAtOnce(const AddrPort& local, const AddrPort& remote) {
  return sharedResolver().lookupAtOnce(kTCP, local, remote);
}

std::optional<Lookup> LookupUDPAtOnce(const AddrPort& local, const AddrPort& remote) {
  return sharedResolver().lookupAtOnce(kUDP, local, remote);
}

std::vector<Info> Ancestors(int64_t pid, int n) { return sharedResolver().ancestors(pid, n); }

std::optional<std::vector<Info>> AncestorsAtOnce(int64_t pid, int n) {
  return sharedResolver().ancestorsAtOnce(pid, n);
}

Result<std::vector<Info>> List() { return sharedResolver().list(); }

}  // namespace orvo::internal::procinfo

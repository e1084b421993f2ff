// The seam through which all kernel access goes (system), the query that describes a
// socket, and the process-wide resolver in front of the seam with its caches: process
// details for 10 s per process incarnation, fetched once however many ask at a time,
// account names, and, with a process watch, the basics of processes until they change.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/shared_fetch.hpp"
#include "base/text.hpp"
#include "internal/procinfo/procinfo.hpp"
#include "internal/procinfo/procwatch.hpp"

namespace orvo::internal::procinfo {

// An IP protocol number.
using proto = uint8_t;
inline constexpr proto kTCP = 6;
inline constexpr proto kUDP = 17;
// "tcp", "udp" or "proto(N)".
std::string protoText(proto p);

// "%w: the socket's process is unknown" over ErrNotFound: a socket matched, but none of
// its processes could be read.
const base::Error& errUnknownProcess();

// cause, said of process pid: "procinfo: process 12: <cause>".
base::Error processError(int64_t pid, const base::Error& cause);
// The OS error of an errno value, said of op ("procinfo: open /x: permission denied").
base::Error errnoError(int code, std::string_view op);

// "procinfo: process 12: not found" over ErrNotFound: no such live process.
base::Error notFound(int64_t pid);

// An IPv4-mapped IPv6 address becomes the IPv4 address and any zone is dropped; then port
// 0 with an absent or unspecified address gives the empty value (no address, port 0).
base::AddrPort normAddrPort(const base::Addr& addr, uint16_t port);

// What is known of one socket.
struct query {
  procinfo::proto proto = 0;
  base::AddrPort local;   // normalised
  base::AddrPort remote;  // normalised
  bool anyLocal = false;   // local address absent, 0.0.0.0 or ::
  bool anyRemote = false;  // remote port 0 or remote address absent

  // "tcp 127.0.0.1:8080 -> 10.0.0.1:443", "*" for any remote.
  std::string text() const;
};

// Fails with "procinfo: not found: local endpoint X has no port" when local's port is 0.
base::Result<query> newQuery(proto p, const base::AddrPort& local, const base::AddrPort& remote);

// The answer of the socket-owner search.
struct owner {
  int64_t pid = 0;     // the process to try first
  int64_t altPID = 0;  // the process to try when the first has gone; 0 when none
  int64_t uid = -1;    // the socket's user id; -1 when unknown
};

// What the kernel says of one live process in one cheap call.
struct procBasic {
  int64_t pid = 0;
  int64_t ppid = 0;
  int64_t uid = 0;  // effective
  base::Time start = base::kZeroTime;  // zero when the cheap call does not give it
  uint64_t key = 0;  // tells this incarnation of the pid apart from others with the same pid
  std::string comm;  // the kernel's short name
};

// The costlier facts of one process.
struct procDetails {
  std::string path;
  std::string name;
  std::string user;
  std::string bundle;
  std::string appPath;
  int64_t uid = -1;                    // -1 when unknown
  base::Time start = base::kZeroTime;  // zero when unknown
};

// All kernel access of the package. The platform's implementation comes from
// newPlatformSystem; tests give their own.
class system {
 public:
  virtual ~system() = default;
  // The basics of a live process; an error over ErrNotFound when there is none (or it is a
  // zombie).
  virtual base::Result<procBasic> basic(int64_t pid) = 0;
  // The basics of the process kept describes, read again where a process watch does not
  // report every change: only what may have changed, the rest (the key) from kept. The
  // process is known not to have ended nor run another program since. basic by default.
  virtual base::Result<procBasic> refresh(const procBasic& kept) { return basic(kept.pid); }
  // Path, name, bundle, app path and start of the process b describes; never fails, leaves
  // what it cannot read empty.
  virtual procDetails details(const procBasic& b) = 0;
  // Every live process.
  virtual base::Result<std::vector<procBasic>> list() = 0;
  // The process owning the socket q describes; an error over ErrNotFound when no socket
  // matches.
  virtual base::Result<procinfo::owner> owner(const query& q) = 0;
  // owner's answer when a few bounded reads tell it (the socket asked for alone, its
  // holder among the processes that held the last sockets); nullopt when only a search of
  // every socket or process would. None by default.
  virtual std::optional<base::Result<procinfo::owner>> ownerAtOnce(const query&) {
    return std::nullopt;
  }
  // The account name of uid; empty when unknown.
  virtual std::string userName(int64_t uid) = 0;
};

// This computer's implementation of the seam, picked by base::kPlatform: linuxSystem
// (linux_system.hpp) on Linux, newDarwinSystem() on macOS.
std::shared_ptr<system> newPlatformSystem();
// The macOS implementation: darwinSystem (darwin_system.hpp) over this computer's
// darwinKernel (libprocKernel).
std::shared_ptr<system> newDarwinSystem();

// The caches in front of a system. Thread-safe: its lock is held only around map work,
// never while calling the system or waiting on a fetch of another caller.
//
// With a process watch, the basics of the processes read (a socket's owner and its
// parents) are kept until the watch reports a change of the process: an exec, a change of
// its user or name, its end (which also drops its children, whose parent changes), or a
// new process with its pid. Each lookup first applies every event queued; lost events, or
// a watch that failed, empty the cache (a failed watch for good: from then on every lookup
// reads afresh, as without a watch). A read that an event about the process (or the end
// of its parent) overtook is answered but not kept.
class resolver {
 public:
  explicit resolver(std::shared_ptr<system> sys, std::shared_ptr<procWatch> watch = nullptr);
  resolver(const resolver&) = delete;
  resolver& operator=(const resolver&) = delete;

  Lookup lookup(proto p, const base::AddrPort& local, const base::AddrPort& remote);
  std::vector<Info> ancestors(int64_t pid, int n);
  // The same answers, given only when bounded reads and what is kept tell them: no search
  // of every socket or process, no fetch of details (nor a wait for another caller's), no
  // account name not yet known. nullopt otherwise; the caller then asks lookup or
  // ancestors, on the blocking pool. Cheap enough for a loop's thread once the
  // applications that connect have been looked up.
  std::optional<Lookup> lookupAtOnce(proto p, const base::AddrPort& local,
                                     const base::AddrPort& remote);
  std::optional<std::vector<Info>> ancestorsAtOnce(int64_t pid, int n);
  base::Result<std::vector<Info>> list();

  // The Info of a live process.
  base::Result<Info> process(int64_t pid);
  // The details of the process b describes: from the cache when fetched less than 10 s ago
  // for the same incarnation (key and short name), else fetched once for all who ask now.
  procDetails detailsFor(const procBasic& b);
  // The account name of uid, cached for good (the cache empties past 1024 names).
  std::string userName(int64_t uid);

  // For tests: entries in the details cache, and lookups now waiting on the details fetch
  // of pid.
  size_t cachedDetails() const;
  int waitingFor(int64_t pid) const;
  // For tests: processes whose basics are kept, and whether a watch keeps them.
  size_t keptBasics() const;
  bool watching() const;

  static constexpr base::Duration kTTL = std::chrono::seconds(10);
  static constexpr size_t kMaxDetails = 4096;
  static constexpr size_t kMaxUsers = 1024;
  // Past this many kept basics, those unused for 60 s go, and all of them if that is not
  // enough.
  static constexpr size_t kMaxBasics = 4096;

 private:
  struct procEntry {
    uint64_t key = 0;
    std::string comm;
    procDetails d;
    base::TimePoint fetched;
    base::TimePoint used;
  };
  // One details fetch in flight.
  struct detailsCall {
    uint64_t key = 0;
    std::string comm;
    base::SharedFetch<procDetails> result;
  };

  // Basics kept under the watch.
  struct keptEntry {
    procBasic b;
    base::TimePoint used;
  };
  // A read of basics to be kept, while it runs: events about its pid make it stale.
  struct keptRead {
    int64_t pid = 0;
    bool stale = false;
    uint64_t endsBefore = 0;  // endCount_ when it began
  };

  // lookup and ancestors, or with atOnce their answers at once (nullopt when not known).
  std::optional<Lookup> lookupIn(bool atOnce, proto p, const base::AddrPort& local,
                                 const base::AddrPort& remote);
  std::optional<std::vector<Info>> ancestorsIn(int64_t pid, int n, bool atOnce);
  // The Info, and the basics, of a live process, without catching up with the watch; with
  // atOnce an error (errNotAtOnce) when its details or account name are not kept.
  base::Result<Info> read(int64_t pid);
  base::Result<Info> readIn(int64_t pid, bool atOnce);
  // The details kept of the process b describes, as detailsFor would give them from its
  // cache; nullopt when it would fetch or wait for them.
  std::optional<procDetails> keptDetails(const procBasic& b);
  // The account name of uid; with atOnce only a known one (nullopt otherwise).
  std::optional<std::string> userIn(int64_t uid, bool atOnce);
  base::Result<procBasic> basicOf(int64_t pid);
  Info assemble(const procBasic& b, const procDetails& d);
  std::optional<Info> assembleIn(const procBasic& b, const procDetails& d, bool atOnce);
  void evictLocked(base::TimePoint now);
  // Applies the events the watch has queued; without a watch, nothing.
  void catchUp();
  void applyLocked(const procEvent& e);
  void dropLocked(int64_t pid);
  void flushLocked();
  // Keeps b unless the read r went stale; under mu_.
  void keepLocked(const keptRead& r, const procBasic& b, base::TimePoint now);

  std::shared_ptr<system> sys_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, procEntry> procs_;
  std::unordered_map<int64_t, std::shared_ptr<detailsCall>> pending_;
  std::unordered_map<int64_t, std::string> users_;

  // The watch (null: none); watchMu_ is taken before mu_ whenever both are held, and
  // guards what follows.
  const std::shared_ptr<procWatch> watch_;
  std::mutex watchMu_;
  bool watchFailed_ = false;
  std::vector<procEvent> events_;
  // Under mu_: whether basics are kept, those kept, how many of them each parent pid has,
  // and the reads under way.
  bool keeping_ = false;
  bool confirm_ = false;  // the watch misses user changes: kept basics are refreshed
  std::unordered_map<int64_t, keptEntry> kept_;
  std::unordered_map<int64_t, int> keptChildren_;
  std::vector<keptRead*> reads_;
  // The processes that ended last (a read that names one of them as its parent may have
  // read it just before the parent's children were given a new one), and how many ended.
  static constexpr size_t kRecentEnds = 64;
  std::array<int64_t, kRecentEnds> recentEnds_{};
  uint64_t endCount_ = 0;
};

// The one resolver of the process, over newPlatformSystem() and kept by newPlatformWatch()
// (keeping nothing without it), made on first use.
resolver& sharedResolver();

}  // namespace orvo::internal::procinfo

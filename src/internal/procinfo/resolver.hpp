// The seam through which all kernel access goes (system), the query that describes a
// socket, and the process-wide resolver in front of the seam with its caches: process
// details for 10 s per process incarnation, fetched once however many ask at a time, and
// account names.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/shared_fetch.hpp"
#include "base/text.hpp"
#include "internal/procinfo/procinfo.hpp"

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
  // Path, name, bundle, app path and start of the process b describes; never fails, leaves
  // what it cannot read empty.
  virtual procDetails details(const procBasic& b) = 0;
  // Every live process.
  virtual base::Result<std::vector<procBasic>> list() = 0;
  // The process owning the socket q describes; an error over ErrNotFound when no socket
  // matches.
  virtual base::Result<procinfo::owner> owner(const query& q) = 0;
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
class resolver {
 public:
  explicit resolver(std::shared_ptr<system> sys);
  resolver(const resolver&) = delete;
  resolver& operator=(const resolver&) = delete;

  Lookup lookup(proto p, const base::AddrPort& local, const base::AddrPort& remote);
  std::vector<Info> ancestors(int64_t pid, int n);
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

  static constexpr base::Duration kTTL = std::chrono::seconds(10);
  static constexpr size_t kMaxDetails = 4096;
  static constexpr size_t kMaxUsers = 1024;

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

  Info assemble(const procBasic& b, const procDetails& d);
  void evictLocked(base::TimePoint now);

  std::shared_ptr<system> sys_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, procEntry> procs_;
  std::unordered_map<int64_t, std::shared_ptr<detailsCall>> pending_;
  std::unordered_map<int64_t, std::string> users_;
};

// The one resolver of the process, over newPlatformSystem(), made on first use.
resolver& sharedResolver();

}  // namespace orvo::internal::procinfo

// The settings journal: before the engine changes a setting of the computer that outlives
// the process, it records the setting as it was; when the change is undone the record
// goes. After a crash the next start, the "cleanup" command or the service's removal puts
// the setting back from the file.
//
// One file serves several processes (the service and "cleanup", two "user-proxy"
// commands): every operation holds an exclusive lock on "<path>.lock" and re-reads the
// file first. Lock order: the operation lock, then the file lock, then the record lock.
//
// Every operation blocks (file locks, commands of the backends): run it on the blocking
// pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/sysnet/host.hpp"
#include "internal/sysnet/snapshot.hpp"

namespace orvo::internal::sysnet {

struct ProxyConfig;

// One record: the setting of one kind as it was before the first change of that kind.
struct Record {
  std::string Kind;
  sysnet::Snapshot Snapshot;
  base::Time Recorded = base::kZeroTime;  // when this kind was first recorded
};

template <class F>
void jsonFields(F& f, Record& r) {
  f.name("sysnet.Record");
  f("kind", r.Kind);
  f("snapshot", r.Snapshot);
  f("recorded", r.Recorded, base::json::kUtc);
}

// A lock on the whole lock file; released (unlocked and closed) when destroyed.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { unlock(); }
  void unlock();

 private:
  int fd_ = -1;
};

inline constexpr std::chrono::milliseconds kLockPoll{20};
inline constexpr std::chrono::seconds kLockLimit{120};

// Takes an exclusive advisory lock on the whole file at path, creating it with mode 0600.
// Without wait a busy lock fails with "in use by another process"; with wait it is tried
// every 20 ms until it is free, limit has passed ("another process has held it for over
// 2m0s") or the call ends ("waiting for another process: <call error>"). The operating
// system drops the lock when its process ends, so a crash never leaves it held.
base::Result<FileLock> acquireFileLock(const base::Call& call, const std::string& path, bool wait,
                                       base::Duration limit = kLockLimit);

class Journal {
 public:
  // Reads the strict way: a missing file or one of white space only is an empty journal;
  // an unreadable, corrupt or other-version file is an error. Stray temporary files of the
  // atomic write are removed first when the file lock is free.
  static base::Result<std::unique_ptr<Journal>> OpenJournal(const std::string& path);
  // Never fails: a file OpenJournal refuses is moved aside to "<path>.corrupt-<unix
  // seconds>" (with "-2", "-3"... when that name is taken) and the journal starts empty,
  // keeping the reason as LoadError(). host null means Local() at each use.
  static std::unique_ptr<Journal> NewJournal(const std::string& path,
                                             std::shared_ptr<const sysnet::Host> host = nullptr);

  const std::string& Path() const { return path_; }
  const base::Error& LoadError() const { return loadErr_; }
  // The records as the file holds them now, read without any lock; the records in memory
  // when the file cannot be read.
  std::vector<Record> current() const;

  // The capture step reads the current setting; the apply step makes the change, given
  // what was captured.
  using CaptureFn = std::function<base::Result<Snapshot>()>;
  using ApplyFn = std::function<base::Status(const Snapshot& captured)>;
  // Records the captured setting under kind (merged into an earlier record of the kind,
  // whose state wins) and only then applies the change. When applying fails the captured
  // setting is restored at once; the record goes again when it was new and the rollback
  // succeeded.
  base::Status protect(const base::Call& call, std::string_view kind, const CaptureFn& capture,
                       const ApplyFn& apply);
  // Changes the system proxy of the journal's host to cfg: the setting and the privileges
  // are checked first (a failure touches nothing), then the change is protected under kind
  // "system-proxy": captured, recorded, applied, and on a failed apply restored from the
  // same capture.
  base::Status SetSystemProxy(const base::Call& call, const ProxyConfig& cfg);
  // Puts back the record of kind and removes it; no record: nothing, no error. A failed
  // restore keeps the record.
  base::Status Restore(const base::Call& call, std::string_view kind);
  // Puts back every record, the most recent first; the failures are joined ("restore
  // <kind>: ...") and their records stay.
  base::Status RestoreAll(const base::Call& call);
  // Removes the record of kind without restoring it.
  base::Status Remove(std::string_view kind);

  // How long an operation waits for another process's file lock (120 s).
  void setLockLimit(base::Duration limit) { lockLimit_ = limit; }

 private:
  // One operation's hold: the file lock, then the operation lock, released in that order.
  struct Held {
    std::unique_lock<std::mutex> op;
    FileLock file;
  };

  Journal(std::string path, std::shared_ptr<const sysnet::Host> host)
      : host_(std::move(host)), path_(std::move(path)) {}

  const sysnet::Host& host() const { return host_ ? *host_ : Local(); }
  base::Result<Held> begin(const base::Call& call);
  std::vector<Record> pending() const;
  std::optional<Snapshot> get(std::string_view kind) const;
  base::Status record(std::string_view kind, const Snapshot& snap);
  base::Status remove(std::string_view kind);
  base::Status save(const std::vector<Record>& recs) const;
  base::Result<std::string> keepAside() const;
  void cleanTempFiles() const;

  std::shared_ptr<const sysnet::Host> host_;
  std::string path_;
  mutable std::mutex mu_;  // guards recs_ only
  std::mutex op_;          // one operation at a time
  std::vector<Record> recs_;
  base::Error loadErr_;
  base::Duration lockLimit_ = kLockLimit;
};

// Reads a journal file: its records, or the errors of OpenJournal (corruption matches
// errJournalCorrupt(); another version does not).
base::Result<std::vector<Record>> readJournalFile(const std::string& path);

}  // namespace orvo::internal::sysnet

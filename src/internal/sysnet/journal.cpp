/*
 * Keeps the recorded system settings in one versioned JSON file, so a change can be undone later,
 * even after a crash. Every mutating operation calls begin first, which holds the in-process mutex
 * and an exclusive lock file, drops leftover temporary files and reloads the records. record and
 * remove then rewrite the whole file atomically and update the copy in memory only after the write
 * succeeds. protect ties capture, record, apply and rollback together; Restore and RestoreAll
 * replay snapshots and drop their records.
 */
#include "internal/sysnet/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.hpp"
#include "base/text.hpp"
#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/proxy.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

// A file of any other version is refused rather than read.
constexpr int kVersion = 1;

struct JournalFile {
  int64_t version = 0;
  std::vector<Record> records;
};

template <class F>
void jsonFields(F& f, JournalFile& j) {
  f.name("sysnet.journalFile");
  f("version", j.version);
  f("records", j.records);
}

// Only '/' counts as a separator.
std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool dirPresent(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A missing or blank file is no records; JSON that fails to decode gives an error wrapping both
// the decode error and errJournalCorrupt, so base::is finds either; a wrong version is a plain
// error, not corrupt.
base::Result<std::vector<Record>> readJournalFile(const std::string& path) {
  auto text = OSFS().ReadFile(path);
  if (!text) {
    if (base::isErrno(text.error(), ENOENT)) return std::vector<Record>{};
    return base::fail(base::wrap(text.error(), "sysnet: read journal"));
  }
  if (base::trimSpaceUnicode(*text).empty()) return std::vector<Record>{};
  JournalFile file;
  if (auto st = base::json::decode(*text, file); !st) {
    return base::fail(
        base::Error::Wrapping(fmt::format("sysnet: journal {} is corrupt: {} ({})", path,
                                          st.error().message(), errJournalCorrupt().message()),
                              {st.error(), errJournalCorrupt()}));
  }
  if (file.version != kVersion) {
    return base::fail(
        base::errorf("sysnet: journal {} has version {}, want {}", path, file.version, kVersion));
  }
  return std::move(file.records);
}

base::Result<std::unique_ptr<Journal>> Journal::OpenJournal(const std::string& path) {
  std::unique_ptr<Journal> j(new Journal(path, nullptr));
  if (dirPresent(base::pathDir(path))) {
    // Only when no other process works on the file: its temporary file may be in use.
    if (auto lock = acquireFileLock(base::Call::background(), path + ".lock", false)) {
      j->cleanTempFiles();
    }
  }
  // The file is read whether or not the lock was taken, so an unreadable journal fails the open.
  auto recs = readJournalFile(path);
  if (!recs) return base::fail(recs.error());
  j->recs_ = std::move(*recs);
  return j;
}

std::unique_ptr<Journal> Journal::NewJournal(const std::string& path,
                                             std::shared_ptr<const sysnet::Host> host) {
  auto opened = OpenJournal(path);
  if (opened) {
    (*opened)->host_ = std::move(host);
    return std::move(*opened);
  }
  // A failed open still yields a journal, empty, with the file moved aside where possible and the
  // open error kept in loadErr_ together with the new name or the failure to move it.
  std::unique_ptr<Journal> j(new Journal(path, std::move(host)));
  const base::Error& err = opened.error();
  if (auto kept = j->keepAside()) {
    j->loadErr_ =
        base::Error::Wrapping(fmt::format("{} (kept as {})", err.message(), *kept), {err});
  } else {
    j->loadErr_ =
        base::Error::Wrapping(fmt::format("{} (could not be moved aside)", err.message()), {err});
  }
  return j;
}

base::Result<std::string> Journal::keepAside() const {
  return base::setAside(path_, host().now());
}

// Removes each entry whose name starts with '.', the journal's file name and ".tmp-" (journal
// "/x/j.json" matches ".j.json.tmp-1"); failures of opendir and unlinkat are ignored.
void Journal::cleanTempFiles() const {
  std::string dir = base::pathDir(path_);
  std::string prefix = "." + baseOf(path_) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// The file's records when it reads; any read failure falls back to the copy in memory.
std::vector<Record> Journal::current() const {
  if (auto recs = readJournalFile(path_)) return std::move(*recs);
  return pending();
}

std::vector<Record> Journal::pending() const {
  std::lock_guard lock(mu_);
  return recs_;
}

// The first record of that kind; record keeps at most one per kind.
std::optional<Snapshot> Journal::get(std::string_view kind) const {
  std::lock_guard lock(mu_);
  for (const auto& r : recs_) {
    if (r.Kind == kind) return r.Snapshot;
  }
  return std::nullopt;
}

// The returned Held keeps op_ locked and the lock file held; the caller keeps it alive for the
// whole operation.
base::Result<Journal::Held> Journal::begin(const base::Call& call) {
  Held held{std::unique_lock(op_), FileLock()};
  if (auto st = OSFS().MkdirAll(base::pathDir(path_), 0700); !st) {
    return base::fail(base::wrap(st.error(), "sysnet: journal directory"));
  }
  auto lock = acquireFileLock(call, path_ + ".lock", true, lockLimit_);
  if (!lock) return base::fail(base::wrapf(lock.error(), "sysnet: lock journal {}", path_));
  held.file = std::move(*lock);
  cleanTempFiles();
  auto recs = readJournalFile(path_);
  if (recs) {
    std::lock_guard l(mu_);
    recs_ = std::move(*recs);
  } else if (!base::is(recs.error(), errJournalCorrupt()) || !keepAside()) {
    return base::fail(recs.error());
  } else if (auto st = save(pending()); !st) {
    // A corrupt file went aside. The records held in memory go back at once: left for the
    // next save, they would be lost to an operation that saves nothing (a restore of a
    // kind without record), since the next one reads the missing file as no records.
    return base::fail(st.error());
  }
  return held;
}

base::Status Journal::save(const std::vector<Record>& recs) const {
  // Written indented with a trailing newline, mode 0600 inside a 0700 folder.
  JournalFile file{kVersion, recs};
  auto text = base::json::encode(file, base::json::Style::Indented);
  if (!text) return base::fail(text.error());
  if (auto st = OSFS().MkdirAll(base::pathDir(path_), 0700); !st) {
    return base::fail(base::wrap(st.error(), "sysnet: journal directory"));
  }
  *text += '\n';
  if (auto st = writeFileAtomic(path_, *text, 0600); !st) {
    return base::fail(base::wrap(st.error(), "sysnet: write journal"));
  }
  return base::ok();
}

// The record of this kind moves to the end; an existing one is merged with the new snapshot and
// keeps its first Recorded time, so repeated changes keep the oldest state.
base::Status Journal::record(std::string_view kind, const Snapshot& snap) {
  std::lock_guard lock(mu_);
  std::vector<Record> next;
  const Record* existing = nullptr;
  for (const auto& r : recs_) {
    if (r.Kind == kind) {
      existing = &r;
    } else {
      next.push_back(r);
    }
  }
  Record rec{std::string(kind), snap, host().now()};
  if (existing != nullptr) {
    rec.Snapshot = host().mergeSnapshots(existing->Snapshot, snap);
    rec.Recorded = existing->Recorded;
  }
  next.push_back(std::move(rec));
  // recs_ changes only after save succeeds, so on failure memory still matches the file.
  if (auto st = save(next); !st) return st;
  recs_ = std::move(next);
  return base::ok();
}

base::Status Journal::remove(std::string_view kind) {
  std::lock_guard lock(mu_);
  std::vector<Record> next;
  for (const auto& r : recs_) {
    if (r.Kind != kind) next.push_back(r);
  }
  // Nothing of that kind: no write.
  if (next.size() == recs_.size()) return base::ok();
  if (auto st = save(next); !st) return st;
  recs_ = std::move(next);
  return base::ok();
}

base::Status Journal::protect(const base::Call& call, std::string_view kind,
                              const CaptureFn& capture, const ApplyFn& apply) {
  auto held = begin(call);
  if (!held) return base::fail(base::wrapf(held.error(), "sysnet: not changing {}", kind));
  auto captured = capture();
  if (!captured) return base::fail(captured.error());
  // Checked before record, so the rollback below drops only a record this call created; an earlier
  // record of an unrestored change stays.
  bool hadRecord = get(kind).has_value();
  if (auto st = record(kind, *captured); !st) {
    return base::fail(
        base::wrapf(st.error(), "sysnet: not changing {}, the journal cannot be written", kind));
  }
  auto applied = apply(*captured);
  if (applied) return base::ok();
  base::Error applyErr = applied.error();
  // On a failed apply the captured state is put back; if that fails too, the record stays for a
  // later Restore.
  if (auto rb = host().RestoreSnapshot(call, *captured); !rb) {
    return base::fail(base::join(
        {applyErr, base::wrapf(rb.error(), "roll back {} (kept in the journal)", kind)}));
  }
  if (!hadRecord) {
    if (auto st = remove(kind); !st) return base::fail(base::join({applyErr, st.error()}));
  }
  return base::fail(applyErr);
}

base::Status Journal::SetSystemProxy(const base::Call& call, const ProxyConfig& cfg) {
  const Host& h = host();
  // prepareProxy runs before the journal is locked, so its failure takes no lock and records
  // nothing.
  if (auto st = prepareProxy(h, cfg); !st) return st;
  return protect(
      call, kSystemProxyKind, [&] { return CaptureSystemProxy(h, call); },
      [&](const Snapshot& captured) { return applySystemProxy(h, call, captured, cfg); });
}

base::Status Journal::Restore(const base::Call& call, std::string_view kind) {
  auto held = begin(call);
  if (!held) return base::fail(held.error());
  auto snap = get(kind);
  // No record of that kind: nothing to restore and no error.
  if (!snap) return base::ok();
  if (auto st = host().RestoreSnapshot(call, *snap); !st) return st;
  return remove(kind);
}

base::Status Journal::RestoreAll(const base::Call& call) {
  auto held = begin(call);
  if (!held) return base::fail(held.error());
  std::vector<Record> recs = pending();
  std::vector<base::Error> errs;
  // Newest records first, since record appends; a failed restore keeps its record and the loop
  // goes on, all errors joined.
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    if (auto st = host().RestoreSnapshot(call, it->Snapshot); !st) {
      errs.push_back(base::wrapf(st.error(), "restore {}", it->Kind));
      continue;
    }
    if (auto st = remove(it->Kind); !st) errs.push_back(st.error());
  }
  if (auto err = base::join(errs)) return base::fail(err);
  return base::ok();
}

base::Status Journal::Remove(std::string_view kind) {
  // Takes the journal lock under the background call, since no caller's call is given.
  auto held = begin(base::Call::background());
  if (!held) return base::fail(held.error());
  return remove(kind);
}

}  // namespace orvo::internal::sysnet

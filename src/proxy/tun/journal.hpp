// The change log of a running tunnel and its journal file. Before a step's commands run,
// its undo is recorded in memory and, unless the change dies with the TUN device, in the
// journal file, so a crash leaves a file from which the next start takes everything back
// (RestoreJournal). Undoing runs newest first, for all entries or for one group.
//
// The journal is replayed as root, so it is trusted only as far as it is safe: the file
// must be a regular file of this process's user that nobody else may write, in a folder of
// this user or root that nobody else may write; and an entry's commands run only when each
// has one of the shapes the plans write for undoing (allowedUndo).
//
// Everything here blocks (commands, files): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runner.hpp"
#include "base/text.hpp"
#include "proxy/tun/netcfg.hpp"

namespace orvo::proxy::tun {

// The undo record of one applied step.
struct journalEntry {
  std::string Desc;
  std::string Group;
  std::vector<commandArgv> Undo;
  std::vector<commandArgv> After;
  int64_t Attempts = 0;      // failed undo attempts so far
  bool DeviceBound = false;  // never written to the file
  bool Inherited = false;    // taken over from an earlier run's file; never written
};

template <class F>
void jsonFields(F& f, journalEntry& e) {
  f.name("tun.journalEntry");
  f("desc", e.Desc);
  f("group", e.Group, base::json::kOmitEmpty);
  f("undo", e.Undo);
  f("after", e.After, base::json::kOmitEmpty);
  f("attempts", e.Attempts, base::json::kOmitEmpty);
}

inline constexpr int kJournalVersion = 1;

// The journal file's top-level object.
struct journalFile {
  int64_t Version = kJournalVersion;
  std::string OS;
  std::string Device;
  int64_t PID = 0;
  base::Time Started{};
  std::vector<journalEntry> Entries;  // oldest first
};

template <class F>
void jsonFields(F& f, journalFile& j) {
  f.name("tun.journalFile");
  f("version", j.Version);
  f("os", j.OS);
  f("device", j.Device, base::json::kOmitEmpty);
  f("pid", j.PID);
  f("started", j.Started, base::json::kUtc);
  f("entries", j.Entries);
}

// "already in place": a step's single do command found its change already made.
const base::Error& errAlreadyInPlace();

// The phrases that, in a failing undo command's output or error, mean the thing is gone.
const std::vector<std::string>& gonePhrases();

// Null when cmd is one of the shapes the plans write as undo or after commands; otherwise
// "undo command not allowed: " and the words quoted. Linux: ip [-6] route del ..., ip [-6]
// rule del ..., iptables|ip6tables -w -D INPUT -i DEV -j ACCEPT, firewall-cmd
// --zone=trusted --remove-interface=DEV, resolvectl revert DEV, resolvectl flush-caches;
// macOS: /sbin/route -n delete ..., socketfilterfw --remove PATH, networksetup
// -setdnsservers SERVICE ..., dscacheutil -flushcache, killall -HUP mDNSResponder;
// Windows: netsh advfirewall firewall delete rule name=<the tunnel's rule> dir=in, netsh
// interface ipv4|ipv6 delete route prefix=PREFIX interface=INDEX [nexthop=ADDR]
// store=active.
base::Error allowedUndo(const commandArgv& cmd);

// Undoes one entry: checks every undo and after command first (nothing runs when one is
// refused), runs every undo command (a failure naming a gone phrase does not count, nor an
// iptables or ip6tables delete answered "Bad rule": the rule is not there), then the after
// commands, whose failures are ignored. The first counted failure, or success.
base::Status runUndo(const base::Call& call, base::Runner& r, const journalEntry& e);

// The journal at path. A missing file gives the open error as it is (ENOENT); white space
// only is an empty journal. Failures: "tun: journal %s is not safe to replay: %s", "tun:
// journal %s is corrupt: %w", "tun: journal %s has version %d, want %d".
base::Result<journalFile> readJournal(const std::string& path);

// Writes j without its device-bound entries; with none left the file is removed ("tun:
// remove journal: %w").
// Otherwise the folder is made 0700 where missing ("tun: journal directory: %w") and the
// file replaced atomically, 0600, flushed ("tun: write journal: %w").
base::Status writeJournal(const std::string& path, const journalFile& j);

// Undoes what a journal left by an earlier run holds: an empty path or a missing file is
// nothing; a file that cannot be read safely is set aside as path.corrupt-<seconds> (then
// -2, -3, ... when taken) and nothing runs ("%w (kept as %s)"); otherwise every entry is
// undone newest first under one call of 120 s, a failing entry counts an attempt and is
// given up at the third ("%s: %w" per failure, joined), and the file is rewritten.
// r null: an ExecRunner under runPolicy().
base::Status RestoreJournal(const std::string& path, std::shared_ptr<base::Runner> r);

inline constexpr std::chrono::seconds kRestoreTimeout{120};
inline constexpr std::chrono::milliseconds kRetryDelay{250};

// The change log of one tunnel. One mutex serialises apply, revert and inherit and is
// held while their commands run.
class changeLog {
 public:
  changeLog(std::shared_ptr<base::Runner> r, std::string path, std::string goos, std::string device,
            warnFn warn);

  // Takes over the entries of a journal an earlier run left at path (marked inherited,
  // before this log's own). Nothing is written until the next save.
  void inherit();

  // Records the step's undo (saved before anything runs), runs it and decides what a
  // failure means: nothing for bestEffort, IPv6 given up for a gate6 step while IPv6 is
  // optional, a warning "%s: %v" when optional, else "tun: %s (%s): %w" / "tun: %s: %w".
  base::Status apply(const base::Call& call, const step& s);

  // Undoes the entries newest first: all with an empty group, else that group's own (not
  // inherited) entries. Failures "undo %s: %w", joined; failing entries stay.
  base::Status revert(const base::Call& call, std::string_view group);

  void setRetryDelay(base::Duration d);
  void setV6Optional(bool on);
  // Gives IPv6 up for good: later v6 steps are skipped.
  void disableV6();
  bool noV6() const;
  // A copy of the journal held in memory.
  journalFile journal() const;

 private:
  // The do commands that completed before the one that failed, and its error (null when
  // all ran; errAlreadyInPlace() for a single command whose change was in place).
  struct runResult {
    size_t done = 0;
    base::Error err;
  };
  runResult runLocked(const base::Call& call, const step& s);
  base::Status saveLocked();
  void dropLocked(size_t i);

  mutable std::mutex mu_;
  std::shared_ptr<base::Runner> r_;
  std::string path_;
  journalFile jf_;
  warnFn warn_;
  base::Duration retryDelay_ = kRetryDelay;
  bool v6Optional_ = false;
  bool noV6_ = false;
};

std::unique_ptr<changeLog> newChangeLog(std::shared_ptr<base::Runner> r, std::string path,
                                        std::string goos, std::string device, warnFn warn = {});

}  // namespace orvo::proxy::tun

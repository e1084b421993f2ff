// The account the service routes for, and the undoing of what the service's journals still
// record.
//
// The owner: in service mode the account that installed the service (the owner of the token
// file in the service's data folder), in child mode the user that runs the engine. Until
// its names are found every account counts as the owner; a failed lookup is tried again at
// most every 30 s on the engine clock, and once found the names stay for the life of the
// process.
//
// Cleanup works on the journal files alone, with or without a running service: the virtual
// interface's journal first, then the system settings' journal (which serialises with a
// running service through its file lock).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/user.hpp"
#include "internal/engine/app.hpp"
#include "internal/sysnet/host.hpp"
#include "proxy/core/match.hpp"

namespace orvo::proxy::service {

using Mode = internal::engine::Mode;
// A log function of (level, text); the levels are "info", "warn" and "error".
using LogFn = internal::engine::LogFn;

class owner {
 public:
  // Finds the owner's account names.
  using Resolve = std::function<base::Result<std::vector<std::string>>()>;

  static constexpr std::chrono::seconds kRetry{30};

  // logf may be absent.
  owner(Mode mode, Resolve resolve, LogFn logf)
      : mode_(mode), resolve_(std::move(resolve)), logf_(std::move(logf)) {}

  // The owner's names and true, or nothing and false while they are unknown. Looks them up
  // under the lock when none were found yet and the last lookup started at least 30 s ago
  // (or there was none); the first failure is logged once at "warn".
  std::pair<std::vector<std::string>, bool> get();
  // Whether app's process belongs to the owner: true while the owner is unknown; false for
  // an app without a user; otherwise whether its user is one of the owner's accounts.
  bool isOwner(const core::AppInfo& app);

  Mode mode() const { return mode_; }

 private:
  // get's lookup with the lock held: whether names_ holds the names.
  bool knownLocked();

  const Mode mode_;
  const Resolve resolve_;
  const LogFn logf_;
  std::mutex mu_;  // guards what follows; held during a lookup
  std::optional<std::vector<std::string>> names_;
  std::optional<base::TimePoint> tried_;  // when the last lookup started
  bool warned_ = false;
};

// The owner of a run mode: the owner of the token file at tokenPath in service mode, the
// user running the process in child mode.
std::shared_ptr<owner> newOwner(Mode mode, std::string tokenPath, LogFn logf);

// Whether the account name user is the account name: byte for byte, except that names
// with a backslash ("DOMAIN\user") or Windows security identifiers ("S-1-...") compare
// without regard to letter case.
bool sameAccount(std::string_view name, std::string_view user);

// An account's names: its user name, and its user id as well when that is a Windows
// security identifier.
std::vector<std::string> accountNames(const base::UserAccount& user);
// The names of the account that runs the process.
base::Result<std::vector<std::string>> currentUserNames();
// The names of the account owning the file at path (symbolic links followed). The file's
// status error as it comes; "<path> belongs to root, not to a user" for a file of root's.
base::Result<std::vector<std::string>> tokenOwnerNames(const std::string& path);

// Undoes the changes of the virtual interface that the journal file at path records
// (tun::RestoreJournal with this computer's runner): a missing file is nothing; one that is
// not safe to replay is set aside. Blocks.
base::Status restoreTUNJournal(const std::string& path);

// Undoes what the journals in folder record: "tun-journal.json" (failing with "undo the
// virtual interface's changes: ...", else logging "routes, DNS and firewall changes of
// the virtual interface undone"), then "system-journal.json", restored within 120 s
// ("restore system settings: ...", else "system proxy settings restored"). A missing file
// is skipped; a file whose status cannot be read is an error of its own. Every failure is
// collected and joined, one per line, in that order. log may be absent; host null means
// this computer.
base::Status cleanupDir(const std::string& folder, const LogFn& log,
                        std::shared_ptr<const internal::sysnet::Host> host = nullptr);

struct Place;
// The frame's cleanup hook: cleanupDir on the service mode's data folder.
base::Status Cleanup(const Place& place, const LogFn& log);

inline constexpr std::string_view kTUNJournal = "tun-journal.json";
inline constexpr std::string_view kSystemJournal = "system-journal.json";
inline constexpr std::chrono::seconds kCleanupRestoreLimit{120};

}  // namespace orvo::proxy::service

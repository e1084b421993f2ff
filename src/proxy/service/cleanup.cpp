/*
 * Works out which accounts own the service's traffic and undoes the changes that the service's
 * journal files still record. An owner resolves its account names lazily, through a function that
 * newOwner picks by mode: the token file's owner or the current user. It caches the names behind
 * one mutex and lets failed lookups retry no sooner than kRetry apart, and both get and isOwner go
 * through knownLocked. cleanupDir replays the interface journal before the system-settings journal
 * and gathers every failure into one joined error, and Cleanup points it at the service-mode data
 * folder.
 */
#include "proxy/service/cleanup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/call.hpp"
#include "base/text.hpp"
#include "internal/sysnet/journal.hpp"
#include "proxy/service/service.hpp"
#include "proxy/tun/journal.hpp"

namespace orvo::proxy::service {

namespace sysnet = internal::sysnet;

namespace {

// Logged only once, as the warning; a failed lookup appends its error after a colon.
constexpr std::string_view kUnknownOwner =
    "the account the service was installed for is unknown, so every account's apps are handled";

// Reads errno, so it must be called right after the stat that failed, before anything else can
// overwrite it.
base::Error statError(const std::string& path) {
  return base::osError({errno, boost::system::system_category()}, "stat " + path);
}

}  // namespace

// ---- the owner ----

bool owner::knownLocked() {
  // Found names are never cleared, so every later call returns here without touching the clock or
  // the resolver.
  if (names_) return true;
  const base::TimePoint now = base::Clock::now();
  // With kRetry at 30 s, a failure at t=0 makes a call at t=10 return false at once, and a call at
  // t=31 looks up again.
  if (tried_ && now - *tried_ < kRetry) return false;
  // Stamped before the lookup runs, so the retry window counts from the start of the attempt.
  tried_ = now;
  base::Result<std::vector<std::string>> found = resolve_();
  // An empty list counts as a failure and is retried, so a known owner always has at least one
  // name to match.
  if (found && !found->empty()) {
    names_ = std::move(*found);
    return true;
  }
  if (!warned_ && logf_) {
    // A lookup that succeeded with no names has no error to show, so only the fixed text is
    // logged.
    logf_("warn", found ? std::string(kUnknownOwner)
                        : fmt::format("{}: {}", kUnknownOwner, found.error()));
    warned_ = true;
  }
  return false;
}

std::pair<std::vector<std::string>, bool> owner::get() {
  std::lock_guard lock(mu_);
  // Returns a copy of the names, so the caller can use them after the lock is released.
  if (!knownLocked()) return {{}, false};
  return {*names_, true};
}

bool owner::isOwner(const core::AppInfo& app) {
  std::lock_guard lock(mu_);
  // While the owner is unknown, every app is treated as the owner's, which is what the warning
  // text announces.
  if (!knownLocked()) return true;
  if (app.User.empty()) return false;
  for (const auto& name : *names_) {
    if (sameAccount(name, app.User)) return true;
  }
  return false;
}

std::shared_ptr<owner> newOwner(Mode mode, std::string tokenPath, LogFn logf) {
  owner::Resolve resolve;
  if (mode == Mode::Service) {
    resolve = [path = std::move(tokenPath)] { return tokenOwnerNames(path); };
  } else {
    resolve = [] { return currentUserNames(); };
  }
  return std::make_shared<owner>(mode, std::move(resolve), std::move(logf));
}

bool sameAccount(std::string_view name, std::string_view user) {
  // Only Windows-style names ignore case, so "DOM\bob" matches "dom\BOB", but "bob" does not match
  // "Bob".
  if (name.find('\\') != std::string_view::npos ||
      base::toUpperUnicode(name).starts_with("S-1-")) {
    return base::equalFoldUnicode(name, user);
  }
  return name == user;
}

std::vector<std::string> accountNames(const base::UserAccount& user) {
  std::vector<std::string> names{user.Username};
  // The prefix is checked on the upper-cased uid, so a lower-case "s-1-..." also adds the uid as a
  // second name.
  if (base::toUpperUnicode(user.Uid).starts_with("S-1-")) names.push_back(user.Uid);
  return names;
}

base::Result<std::vector<std::string>> currentUserNames() {
  base::Result<base::UserAccount> user = base::currentUser();
  if (!user) return base::fail(user.error());
  return accountNames(*user);
}

base::Result<std::vector<std::string>> tokenOwnerNames(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(statError(path));
  // POSIX file status always carries its owner's id.
  if (st.st_uid == 0) return base::fail(fmt::format("{} belongs to root, not to a user", path));
  // A uid that maps to no account fails with the lookup's error unchanged.
  base::Result<base::UserAccount> user = base::lookupUserID(st.st_uid);
  if (!user) return base::fail(user.error());
  return accountNames(*user);
}

// ---- cleanup ----

base::Status restoreTUNJournal(const std::string& path) {
  return tun::RestoreJournal(path, nullptr);
}

base::Status cleanupDir(const std::string& folder, const LogFn& log,
                        std::shared_ptr<const sysnet::Host> host) {
  // The log function is optional, so every info line checks for it first.
  auto info = [&log](std::string_view text) {
    if (log) log("info", text);
  };
  // Errors are collected instead of returned early, so the system journal is still restored when
  // undoing the interface journal fails.
  std::vector<base::Error> errs;
  struct stat st {};

  const std::string tunPath = folder + "/" + std::string(kTUNJournal);
  // Only ENOENT is skipped quietly; any other stat failure, such as a permission error, is
  // recorded as its own error.
  if (::stat(tunPath.c_str(), &st) == 0) {
    if (base::Status undone = restoreTUNJournal(tunPath); !undone) {
      errs.push_back(base::wrap(undone.error(), "undo the virtual interface's changes"));
    } else {
      info("routes, DNS and firewall changes of the virtual interface undone");
    }
  } else if (errno != ENOENT) {
    errs.push_back(statError(tunPath));
  }

  const std::string systemPath = folder + "/" + std::string(kSystemJournal);
  if (::stat(systemPath.c_str(), &st) == 0) {
    auto journal = sysnet::Journal::NewJournal(systemPath, std::move(host));
    // A background call bounded by kCleanupRestoreLimit (120 s), because this function receives no
    // caller call to derive from.
    auto [call, cancel] = base::Call::background().withTimeout(kCleanupRestoreLimit);
    base::Status restored = journal->RestoreAll(call);
    // Releases the timeout as soon as the restore returns, whatever its outcome.
    cancel();
    if (!restored) {
      errs.push_back(base::wrap(restored.error(), "restore system settings"));
    } else {
      info("system proxy settings restored");
    }
  } else if (errno != ENOENT) {
    errs.push_back(statError(systemPath));
  }

  // With nothing collected, join gives an empty error and the function falls through to ok.
  if (base::Error err = base::join(errs)) return base::fail(err);
  return base::ok();
}

base::Status Cleanup(const Place& place, const LogFn& log) {
  // Always uses the service mode's data folder, and passes the place's System host to the
  // system-settings restore.
  return cleanupDir(DataDir(Mode::Service, place), log, place.System);
}

}  // namespace orvo::proxy::service

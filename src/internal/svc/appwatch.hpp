// The app record: where the desktop app that installed the service lives, and whether it is
// still there. The service keeps it in "app.json" in its data folder, takes the running
// app's reports into it, and checks it every hour; once the app has been gone for 72 hours
// the service retires (engine/appwatch.hpp).
//
// The presence test is careful: every doubt (a place it cannot read, a volume no longer
// mounted where it was, an account it cannot look up, a folder the account could have
// changed itself) ends as undecided, which changes nothing. Only an administrator account,
// or one without write and search permission on the nearest existing folder of a volume
// still mounted where the app was, makes the app gone.
//
// The four record operations (RecordApp, NoteApp, CheckApp, PostponeRetire) hold one
// process-wide lock for their whole read, decision and write, and do their file work (and
// the account lookup, which runs "id" for up to 30 s) on the blocking pool as one job. The
// lock is an AsyncMutex that the job itself holds, so a caller that gives up never lets a
// second operation in while the first one's job still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runner.hpp"
#include "base/task.hpp"
#include "internal/svc/svc.hpp"

namespace orvo::internal::svc {

// One place of the app.
struct AppPlace {
  std::string Path;   // the app's absolute path (its bundle folder)
  std::string Mount;  // mount point of the volume holding its parent folder; empty: unknown
  bool operator==(const AppPlace&) const = default;
};

template <class F>
void jsonFields(F& f, AppPlace& p) {
  f.name("svc.AppPlace");
  f("path", p.Path);
  f("mount", p.Mount, base::json::kOmitEmpty);
}

// The content of "app.json": the installed place at the top level, then the others.
struct AppRecord : AppPlace {
  std::vector<AppPlace> Seen;  // at most 4 other places it ran from, oldest first
  std::string ProxyState;      // a path the app last reported; only stored
  int64_t MissingSince = 0;    // ms since the epoch: when the current absence was first seen
  int64_t RetryAt = 0;         // ms since the epoch: no retirement before this
  bool operator==(const AppRecord&) const = default;
};

template <class F>
void jsonFields(F& f, AppRecord& r) {
  f.name("svc.AppRecord");
  jsonFields(f, static_cast<AppPlace&>(r));
  f("seen", r.Seen, base::json::kOmitEmpty);
  f("proxyState", r.ProxyState, base::json::kOmitEmpty);
  f("missingSince", r.MissingSince, base::json::kOmitEmpty);
  f("retryAt", r.RetryAt, base::json::kOmitEmpty);
}

// The outcome of one check of the app.
enum class Presence { Present, Gone, Undecided };

// The account that installed the service (the token file's owner).
struct AppUser {
  int64_t UID = 0;
  std::vector<int64_t> GIDs;  // in the order "id" printed them, each once
  bool Admin = false;
  bool operator==(const AppUser&) const = default;
};

// The allowed absence before the service retires.
inline constexpr std::chrono::hours kAppAbsenceLimit{72};

// Whether path may be recorded as a place of the app: absolute, at most 4096 bytes, clean,
// not "/", and not a place that does not last (a translocated copy, a mounted app image,
// a temporary elevation folder).
bool UsableAppPath(std::string_view path);

// The app bundle that holds the engine's executable at path ("/A.app/Contents/..." gives
// "/A.app"; "/x/resources/bin/proxyd" gives "/x"), or empty.
std::string AppFromEngine(std::string_view path);

// Starts a fresh record of the app's installed place; with a path that is not usable, the
// record is removed instead. Answers whether a record now stands, and the error.
base::Task<std::pair<bool, base::Error>> RecordApp(base::Call call, std::string appPath,
                                                   Host host, Spec spec);

// The install step: records appPath, or when it is empty the app around the engine's own
// executable. Answers the path recorded (empty for none) and RecordApp's error.
base::Task<std::pair<std::string, base::Error>> RecordInstalledApp(base::Call call,
                                                                   std::string appPath, Host host,
                                                                   Spec spec);

// One report of the running app: it is there, at path, and keeps its proxy state at
// proxyState. Does nothing without a record.
base::Task<base::Status> NoteApp(base::Call call, std::string path, std::string proxyState,
                                 Host host, Spec spec);

// What one check found: the record after it, whether the service must retire now, and a
// failure to write the record (the other two hold all the same).
struct AppCheck {
  AppRecord record;
  bool retire = false;
  base::Error err;
};

// One check at now (the time of day); connected: the app holds an authenticated control
// connection right now, which counts as present. Without a record: an empty record, no
// retirement.
base::Task<AppCheck> CheckApp(base::Call call, std::chrono::system_clock::time_point now,
                              bool connected, Host host, Spec spec);

// Holds any retirement back until at (written even when unchanged). Does nothing without a
// record.
base::Task<base::Status> PostponeRetire(base::Call call, std::chrono::system_clock::time_point at,
                                        Host host, Spec spec);

// The pure step of one check: the record after a check that found presence at nowMs (ms
// since the epoch), and whether the service must retire. A MissingSince after now (the
// clock went back) starts the absence again; a RetryAt more than an hour ahead is taken for
// a clock that went back and ignored.
std::pair<AppRecord, bool> NextAppRecord(AppRecord record, Presence presence, int64_t nowMs,
                                         std::chrono::nanoseconds limit);

// How "id" runs: at most 30 s, with the process's environment as it is; the answer is its
// standard output.
base::RunPolicy idRunPolicy();

// ---------------------------------------------------------------------------------------
// The pieces of the check, for tests.

// What the presence test needs of a file.
struct FileStatus {
  bool dir = false;
  uint64_t dev = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned perm = 0;  // the low nine mode bits
};

// The status of path ("stat <path>: <reason>" with the OS error).
base::Result<FileStatus> statPath(const std::string& path);

// The mount point of the volume holding path: the highest folder above it on its device.
base::Result<std::string> mountOf(const std::string& path);

// The place path, with the mount point of its parent folder (empty when that fails).
AppPlace placeAt(const std::string& path);

// The account's groups from the first line of "id"'s output; administrator when one of
// them is an administrator group of system ("darwin": "admin"; "linux": "sudo", "wheel",
// "admin"), or when uid is 0. "id printed no groups" when it has none.
base::Result<AppUser> parseIDOutput(std::string_view output, int64_t uid, std::string_view system);

// The installing account: the token file's owner, looked up with "id" (under the host's
// root: "/usr/bin/id", or "/bin/id" when that is missing) through host.IDRunner.
base::Result<AppUser> tokenUser(const base::Call& call, const Host& host, const Spec& spec);

// Looks up the installing account; called at most once per check.
using AccountLookup = std::function<base::Result<AppUser>()>;

// The presence of one place; account is asked only for a place missing from a volume still
// mounted where it was recorded.
Presence placePresence(const AppPlace& place, const AccountLookup& account);

// The app's presence over its own place and every place in Seen: present when one is,
// undecided when one is, otherwise gone. The account is looked up at most once.
Presence appPresence(const AppRecord& record, const AccountLookup& account);

// The stored record at file, or none when it is missing, unreadable, or its path is not
// usable; unusable places of Seen are dropped, then all but the newest 4, and an unusable
// ProxyState is emptied.
std::optional<AppRecord> readAppRecordAt(const std::string& file);

// Writes record as compact JSON and a line feed to file + ".new" (mode 0644) and renames
// it over file. Not flushed to disk.
base::Status writeAppRecordAt(const std::string& file, const AppRecord& record);

}  // namespace orvo::internal::svc

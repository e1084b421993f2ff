/*
 * Keeps the app record file and decides from it whether the installing app is still there. Each
 * public operation wraps a read-decide-write of the file in a job and passes it to
 * underRecordLock. That function takes the process-wide AsyncMutex and runs the job on the
 * blocking pool, releasing the lock only when the job returns. In CheckApp, appPresence tries each
 * place through placePresence, unless the app is connected, and looks up the token file's owner
 * with "id" at most once. NextAppRecord then derives the new record and the retire flag, and only
 * a changed record is written. readAppRecordAt filters what it loads, so later steps see only
 * usable paths.
 */
#include "internal/svc/appwatch.hpp"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>

#include "base/file.hpp"
#include "base/platform.hpp"
#include "base/sync.hpp"
#include "internal/svc/files.hpp"

namespace orvo::internal::svc {

namespace {

using base::Call;
using base::Task;
using std::chrono::system_clock;

constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxSeen = 4;
constexpr int64_t kHourMs = 3'600'000;
constexpr auto kIDTimeout = std::chrono::seconds(30);

// Keeps the newest kMaxSeen places (the list is oldest first).
void keepNewestPlaces(std::vector<AppPlace>& seen) {
  if (seen.size() > kMaxSeen) {
    // Erases from the front, so with 6 places the oldest 2 go and 4 remain.
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen.size() - kMaxSeen));
  }
}

// The administrator groups of each operating system.
const std::map<std::string_view, std::vector<std::string_view>>& adminGroups() {
  static const std::map<std::string_view, std::vector<std::string_view>> table = {
      {"darwin", {"admin"}},
      {"linux", {"sudo", "wheel", "admin"}},
  };
  return table;
}

// A group id and its name in parentheses, as "id" prints each group.
const RE2& groupPattern() {
  // Against "20(staff),80(admin)", each FindAndConsume yields one id and one name, first "20" and
  // "staff".
  static const RE2 pattern(R"((\d+)\(([^)]*)\))");
  return pattern;
}

// The one lock of every read-modify-write of the record in this process.
base::AsyncMutex& recordLock() {
  static base::AsyncMutex mu;
  return mu;
}

// Whether an absolute path is in clean form: no empty, "." or ".." element and no trailing
// slash ("/" itself is clean).
bool isClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  size_t start = 1;
  // Each element lies between slashes; for "/a/b" the loop reads "a" and then "b", after which
  // start is 5 and the loop ends. For "//a" the first element is empty, so that path is refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

// The parent folder of a clean absolute path; "/" for "/".
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "/a" gives "/", and "/a/b" gives "/a". "/" gives "/" itself, which is what ends the upward
  // climbs in mountOf and placePresence.
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

bool usableStatePath(std::string_view path) {
  return !path.empty() && path.size() <= kMaxPath && path.front() == '/' && isClean(path) &&
         path.find('\0') == std::string_view::npos;
}

bool notExist(const base::Error& err) { return base::isErrno(err, ENOENT); }

int64_t unixMs(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A fixed system path under the host's root.
std::string rooted(const Host& host, std::string_view path) {
  std::string root = host.Root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + std::string(path);
}

base::Result<uid_t> tokenOwner(const Host& host, const Spec& spec) {
  auto st = statPath(TokenPath(host, spec));
  if (!st) return base::fail(st.error());
  return st->uid;
}

// Runs fn (a read-decide-write of the record) on the blocking pool under the record lock.
// The job holds the lock itself, so a caller that gives up early never lets a second one
// in while it still runs.
template <class R, class F>
Task<base::Result<R>> underRecordLock(Call call, F fn) {
  // The wait for the lock is bound to call, so a cancelled call fails here without ever holding
  // the lock.
  auto guard = co_await call.bound(recordLock().lock());
  if (!guard) co_return base::fail(guard.error());
  // The guard moves into the job, so the unlock happens on the pool thread after fn returns, even
  // if the awaiting caller is gone.
  auto job = [held = std::move(*guard), fn = std::move(fn)]() mutable -> base::Result<R> {
    base::Result<R> out = fn();
    held.unlock();
    return out;
  };
  co_return co_await base::blocking(call, std::move(job));
}

std::pair<bool, base::Error> recordAppAt(const std::string& file, const std::string& appPath) {
  if (!UsableAppPath(appPath)) {
    // A missing file counts as success, because having no record is the goal here.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return {false, pathError("remove", file)};
    }
    return {false, {}};
  }
  AppRecord fresh;
  // Only the place part is set, so Seen, ProxyState and both times start empty.
  static_cast<AppPlace&>(fresh) = placeAt(appPath);
  // The write is skipped only when the stored record equals this fresh one, with no Seen, state or
  // times.
  if (readAppRecordAt(file) == fresh) return {true, {}};
  size_t slash = file.rfind('/');
  // slash > 0 skips creating folders for a file directly under "/".
  if (slash != std::string::npos && slash > 0) {
    if (auto st = base::mkdirAll(file.substr(0, slash), 0755); !st) return {false, st.error()};
  }
  auto st = writeAppRecordAt(file, fresh);
  // The bool is true once the path was usable, whether or not the write succeeded; the error tells
  // the two cases apart.
  return {true, st ? base::Error() : st.error()};
}

base::Status noteAppAt(const std::string& file, const std::string& path,
                       const std::string& proxyState) {
  auto stored = readAppRecordAt(file);
  if (!stored) return base::ok();
  AppRecord next = *stored;
  // A report means the app is present, so the absence clock and any postponement are cleared.
  next.MissingSince = 0;
  next.RetryAt = 0;
  // Only an existing, usable path other than the installed one joins Seen. Removing its old entry
  // before appending moves it to the newest end.
  if (UsableAppPath(path) && path != next.Path && statPath(path)) {
    std::erase_if(next.Seen, [&](const AppPlace& p) { return p.Path == path; });
    next.Seen.push_back(placeAt(path));
    keepNewestPlaces(next.Seen);
  }
  if (usableStatePath(proxyState)) next.ProxyState = proxyState;
  if (next == *stored) return base::ok();
  return writeAppRecordAt(file, next);
}

AppCheck checkAppAt(const std::string& file, int64_t nowMs, bool connected,
                    const AccountLookup& look) {
  auto stored = readAppRecordAt(file);
  if (!stored) return {};
  // connected skips the whole presence test, so no stat is made and "id" is never run.
  Presence presence = connected ? Presence::Present : appPresence(*stored, look);
  auto [next, retire] = NextAppRecord(*stored, presence, nowMs, kAppAbsenceLimit);
  AppCheck out{next, retire, {}};
  if (next != *stored) {
    // next and retire stay valid even when this write fails.
    if (auto st = writeAppRecordAt(file, next); !st) out.err = st.error();
  }
  return out;
}

base::Status postponeRetireAt(const std::string& file, int64_t atMs) {
  auto stored = readAppRecordAt(file);
  if (!stored) return base::ok();
  stored->RetryAt = atMs;
  return writeAppRecordAt(file, *stored);
}

}  // namespace

bool UsableAppPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath || path.front() != '/') return false;
  if (!isClean(path) || path == "/") return false;
  for (std::string_view fragment : {"/AppTranslocation/", "/.mount_", "/orvo-elevate-"}) {
    if (path.find(fragment) != std::string_view::npos) return false;
  }
  return true;
}

std::string AppFromEngine(std::string_view path) {
  std::string_view app;
  constexpr std::string_view kBundle = ".app/Contents/";
  constexpr std::string_view kResources = "/resources/bin/";
  if (size_t i = path.find(kBundle); i != std::string_view::npos && i > 0) {
    // i + 4 keeps ".app": "/A.app/Contents/MacOS/x" has i = 2 and gives "/A.app". i > 0 requires a
    // name before ".app".
    app = path.substr(0, i + 4);
  } else if (size_t j = path.rfind(kResources); j != std::string_view::npos && j > 0) {
    app = path.substr(0, j);
  }
  return UsableAppPath(app) ? std::string(app) : std::string();
}

base::Result<FileStatus> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(pathError("stat", path));
  FileStatus out;
  out.dir = S_ISDIR(st.st_mode);
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.perm = st.st_mode & 0777;
  return out;
}

base::Result<std::string> mountOf(const std::string& path) {
  auto st = statPath(path);
  if (!st) return base::fail(st.error());
  std::string dir = path;
  // Climbs while the parent is on the same device. If "/Volumes/X/Apps" and "/Volumes/X" share a
  // device but "/Volumes" does not, the result is "/Volumes/X".
  for (;;) {
    std::string parent = parentOf(dir);
    if (parent == dir) break;
    auto pst = statPath(parent);
    if (!pst) return base::fail(pst.error());
    if (pst->dev != st->dev) break;
    dir = parent;
  }
  return dir;
}

AppPlace placeAt(const std::string& path) {
  // An empty Mount later makes placePresence undecided for a missing place.
  auto mount = mountOf(parentOf(path));
  return AppPlace{path, mount ? *mount : std::string()};
}

base::RunPolicy idRunPolicy() {
  base::RunPolicy policy;
  policy.timeout = kIDTimeout;
  policy.inheritEnv = true;
  return policy;
}

base::Result<AppUser> parseIDOutput(std::string_view output, int64_t uid,
                                    std::string_view system) {
  AppUser user;
  user.UID = uid;
  // uid 0 is an administrator whatever its groups.
  user.Admin = uid == 0;
  std::string_view line = output.substr(0, output.find('\n'));
  constexpr std::string_view kGroups = " groups=";
  constexpr std::string_view kGID = " gid=";
  size_t groups = line.find(kGroups);
  if (groups == std::string_view::npos) return base::fail("id printed no groups");
  std::string_view tail = line.substr(groups + kGroups.size());
  tail = tail.substr(0, tail.find(" context="));
  std::string list(tail);
  // The primary group goes first in the list. "gid=20(staff) groups=20(staff),80(admin)" gives
  // "20(staff),20(staff),80(admin)", so GIDs becomes {20, 80} once duplicates are dropped.
  if (size_t gid = line.find(kGID); gid != std::string_view::npos && gid < groups) {
    size_t from = gid + kGID.size();
    list = std::string(line.substr(from, groups - from)) + "," + list;
  }
  const std::vector<std::string_view> none;
  auto admins = adminGroups().find(system);
  // For a system missing from the table, only uid 0 makes an administrator.
  const auto& names = admins == adminGroups().end() ? none : admins->second;

  re2::StringPiece input(list);
  std::string digits;
  std::string name;
  while (RE2::FindAndConsume(&input, groupPattern(), &digits, &name)) {
    int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // An id that does not fit int64 is skipped.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (std::find(user.GIDs.begin(), user.GIDs.end(), id) == user.GIDs.end()) {
      user.GIDs.push_back(id);
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) user.Admin = true;
  }
  if (user.GIDs.empty()) return base::fail("id printed no groups");
  return user;
}

base::Result<AppUser> tokenUser(const Call& call, const Host& host, const Spec& spec) {
  auto uid = tokenOwner(host, spec);
  if (!uid) return base::fail(uid.error());
  std::string program = rooted(host, "/usr/bin/id");
  struct stat st {};
  // Any stat failure of "/usr/bin/id" falls back to "/bin/id".
  if (::stat(program.c_str(), &st) != 0) program = rooted(host, "/bin/id");
  base::RunOutput run = host.IDRunner->Run(call, program, {std::to_string(*uid)});
  if (run.err) return base::fail(base::wrap(run.err, fmt::format("id {}", *uid)));
  return parseIDOutput(run.out, *uid, base::kPlatform);
}

Presence placePresence(const AppPlace& place, const AccountLookup& account) {
  if (!UsableAppPath(place.Path)) return Presence::Undecided;
  auto here = statPath(place.Path);
  if (here) return Presence::Present;
  // A stat failure other than not-exist, or an unknown mount, leaves the answer undecided.
  if (!notExist(here.error()) || place.Mount.empty()) return Presence::Undecided;

  // The nearest folder that still exists above the place.
  std::string dir = place.Path;
  base::Result<FileStatus> nearest = base::fail("none");
  for (;;) {
    std::string parent = parentOf(dir);
    // Reaching "/" without finding an existing folder leaves the answer undecided.
    if (parent == dir) return Presence::Undecided;
    dir = parent;
    nearest = statPath(dir);
    if (nearest) break;
    if (!notExist(nearest.error())) return Presence::Undecided;
  }
  const std::string& mount = place.Mount;
  // The added slash lets mount "/Volumes/X" accept "/Volumes/X/Apps" but not "/Volumes/XY".
  bool inside = dir == mount || mount == "/" || dir.starts_with(mount + "/");
  if (!nearest->dir || !inside) return Presence::Undecided;
  auto nowMount = mountOf(dir);
  // If the volume was unmounted, the folder now lies on another device and mountOf gives a
  // different point.
  if (!nowMount || *nowMount != mount) return Presence::Undecided;

  auto user = account();
  if (!user) return Presence::Undecided;
  if (user->Admin) return Presence::Gone;
  if (user->UID == 0) return Presence::Undecided;
  // Chooses the owner, group or other bits in that order. With perm 0775 and a matching group the
  // bits are 7, with write and search, so undecided; with 0755 they are 5, so gone.
  unsigned bits = nearest->perm & 07;
  if (static_cast<int64_t>(nearest->uid) == user->UID) {
    bits = (nearest->perm >> 6) & 07;
  } else if (std::find(user->GIDs.begin(), user->GIDs.end(),
                       static_cast<int64_t>(nearest->gid)) != user->GIDs.end()) {
    bits = (nearest->perm >> 3) & 07;
  }
  constexpr unsigned kWriteSearch = 03;
  return (bits & kWriteSearch) == kWriteSearch ? Presence::Undecided : Presence::Gone;
}

Presence appPresence(const AppRecord& record, const AccountLookup& account) {
  std::optional<base::Result<AppUser>> looked;
  // Caches the first lookup's result, failure included, for every later place.
  AccountLookup once = [&]() -> base::Result<AppUser> {
    if (!looked) looked = account();
    return *looked;
  };
  bool undecided = false;
  auto one = [&](const AppPlace& place) {
    Presence p = placePresence(place, once);
    if (p == Presence::Undecided) undecided = true;
    return p == Presence::Present;
  };
  // The installed place is tried first, then each place of Seen; the first present one ends the
  // search.
  if (one(record)) return Presence::Present;
  for (const auto& place : record.Seen) {
    if (one(place)) return Presence::Present;
  }
  return undecided ? Presence::Undecided : Presence::Gone;
}

std::pair<AppRecord, bool> NextAppRecord(AppRecord record, Presence presence, int64_t nowMs,
                                         std::chrono::nanoseconds limit) {
  switch (presence) {
    case Presence::Present:
      record.MissingSince = 0;
      record.RetryAt = 0;
      return {std::move(record), false};
    case Presence::Gone: {
      // A missing or future MissingSince restarts the absence at now.
      if (record.MissingSince == 0 || record.MissingSince > nowMs) record.MissingSince = nowMs;
      int64_t limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
      // MissingSince is whatever the file held: an absence too long for int64 is due.
      int64_t absent = 0;
      // With the 72 h limit, limitMs is 259200000, so a MissingSince 259200000 ms before now is
      // already due.
      bool due = __builtin_sub_overflow(nowMs, record.MissingSince, &absent) || absent >= limitMs;
      // With now at 1000, a RetryAt of 1000 allows retirement, 5000 holds it back, and 1000 +
      // 3600001 allows it again.
      bool allowed = record.RetryAt <= nowMs || record.RetryAt > nowMs + kHourMs;
      return {std::move(record), due && allowed};
    }
    case Presence::Undecided:
      // An undecided check leaves the record as it was, so it neither starts nor resets an
      // absence.
      break;
  }
  return {std::move(record), false};
}

std::optional<AppRecord> readAppRecordAt(const std::string& file) {
  auto text = base::readFile(file);
  if (!text) return std::nullopt;
  AppRecord record;
  if (!base::json::decode(*text, record)) return std::nullopt;
  if (!UsableAppPath(record.Path)) return std::nullopt;
  // Unusable places are dropped before trimming, so the newest 4 kept are all usable.
  std::erase_if(record.Seen, [](const AppPlace& p) { return !UsableAppPath(p.Path); });
  keepNewestPlaces(record.Seen);
  if (!usableStatePath(record.ProxyState)) record.ProxyState.clear();
  return record;
}

base::Status writeAppRecordAt(const std::string& file, const AppRecord& record) {
  auto text = base::json::encode(record);
  if (!text) return base::fail(text.error());
  *text += '\n';
  return writeFileNew(file, *text, 0644);
}

Task<std::pair<bool, base::Error>> RecordApp(Call call, std::string appPath, Host host,
                                             Spec spec) {
  std::string file = host.paths(spec).AppRecord;
  auto work = [file, appPath]() -> base::Result<std::pair<bool, base::Error>> {
    return recordAppAt(file, appPath);
  };
  auto done = co_await underRecordLock<std::pair<bool, base::Error>>(call, std::move(work));
  // A failure to take the lock is reported as no record standing.
  if (!done) co_return std::pair<bool, base::Error>{false, done.error()};
  co_return *done;
}

Task<std::pair<std::string, base::Error>> RecordInstalledApp(Call call, std::string appPath,
                                                             Host host, Spec spec) {
  if (appPath.empty() && host.Executable) {
    // AppFromEngine may give empty, and RecordApp then removes the record.
    if (auto self = host.Executable()) appPath = AppFromEngine(*self);
  }
  auto [recorded, err] = co_await RecordApp(call, appPath, host, spec);
  co_return std::pair<std::string, base::Error>{recorded ? appPath : std::string(), err};
}

Task<base::Status> NoteApp(Call call, std::string path, std::string proxyState, Host host,
                           Spec spec) {
  std::string file = host.paths(spec).AppRecord;
  auto work = [file, path, proxyState]() -> base::Status {
    return noteAppAt(file, path, proxyState);
  };
  co_return co_await underRecordLock<void>(call, std::move(work));
}

Task<AppCheck> CheckApp(Call call, system_clock::time_point now, bool connected, Host host,
                        Spec spec) {
  std::string file = host.paths(spec).AppRecord;
  int64_t nowMs = unixMs(now);
  auto work = [file, nowMs, connected, call, host, spec]() -> base::Result<AppCheck> {
    // The lookup runs inside the job, under the lock and on the pool, using the job's own copies
    // of call, host and spec.
    AccountLookup look = [&] { return tokenUser(call, host, spec); };
    return checkAppAt(file, nowMs, connected, look);
  };
  auto done = co_await underRecordLock<AppCheck>(call, std::move(work));
  if (!done) {
    // A failure to take the lock yields an empty record and no retirement, with the error set.
    AppCheck failed;
    failed.err = done.error();
    co_return failed;
  }
  co_return std::move(*done);
}

Task<base::Status> PostponeRetire(Call call, system_clock::time_point at, Host host, Spec spec) {
  std::string file = host.paths(spec).AppRecord;
  int64_t atMs = unixMs(at);
  auto work = [file, atMs]() -> base::Status { return postponeRetireAt(file, atMs); };
  co_return co_await underRecordLock<void>(call, std::move(work));
}

}  // namespace orvo::internal::svc

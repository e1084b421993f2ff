/*
 * Implements the service operations on a Manager that managerFor chooses on each call, with paths
 * from host.paths. Install, Uninstall, Retire and Stop check for root first. Install copies the
 * executable and writes the token and log before it writes and loads the job, so the manager
 * starts a complete installation. Uninstall and Retire share installedFiles' removal list but
 * differ in whether removal or unload comes first.
 */
#include "internal/svc/svc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <filesystem>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "internal/svc/files.hpp"
#include "internal/svc/manager.hpp"

namespace orvo::internal::svc {

namespace {

// The user id of a text that is a decimal number and nothing else.
std::optional<uid_t> parseUID(std::string_view text) {
  uid_t uid = 0;
  // from_chars accepts no sign, space or prefix and fails on overflow: "501" gives 501, while
  // "501x" stops early and fails the end check.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The all-ones id means "no change" to chown, not an account.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      uid == static_cast<uid_t>(-1)) {
    return std::nullopt;
  }
  return uid;
}

// Removes each path, ignoring missing files and failures.
void removeAll(const std::vector<std::string>& paths) {
  for (const auto& path : paths) ::unlink(path.c_str());
}

// The files a removal deletes: the job files (on Linux also a launchd job an earlier version
// wrote there), the privileged copy, the control socket, the token and the app record.
std::vector<std::string> installedFiles(const Paths& paths, const Manager& manager) {
  std::vector<std::string> files{paths.Job};
  // A manager whose job file is paths.Job adds nothing here, so no path is listed twice.
  if (manager.jobPath() != paths.Job) files.push_back(manager.jobPath());
  files.insert(files.end(), {paths.Copy, paths.Socket, paths.Token, paths.AppRecord});
  return files;
}

}  // namespace

Paths PathsOf(std::string_view os, std::string_view root, const Spec& spec) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  const std::string& label = spec.Label;
  Paths p;
  p.Job = r + "/Library/LaunchDaemons/" + label + ".plist";
  p.Unit = r + "/etc/systemd/system/" + label + ".service";
  if (os == "linux") {
    p.Copy = r + "/usr/local/libexec/" + label;
    p.Log = r + "/var/log/" + label + ".log";
    p.DataDir = r + "/var/lib/" + label;
    p.Socket = r + "/run/" + label + ".sock";
  } else {
    p.Copy = r + "/Library/PrivilegedHelperTools/" + label;
    p.Log = r + "/Library/Logs/" + label + ".log";
    p.DataDir = r + "/Library/Application Support/" + label;
    p.Socket = r + "/var/run/" + label + ".sock";
  }
  p.Token = p.DataDir + "/token";
  p.AppRecord = p.DataDir + "/app.json";
  return p;
}

std::string DomainTarget(const Spec& spec) { return "system/" + spec.Label; }

const base::Error& ErrAdminRequired() {
  static const base::Error err = base::Error::New("administrator rights are required");
  return err;
}

base::Status Install(const Host& host, std::string_view user, const Spec& spec) {
  if (!host.IsRoot()) return base::fail(ErrAdminRequired());
  // A name such as "alice" fails here, before anything on disk changes.
  auto uid = parseUID(user);
  if (!uid) {
    return base::fail(
        base::errorf("--user must be a numeric uid on macOS, got {}", base::quote(user)));
  }
  auto self = host.Executable();
  if (!self) return base::fail(self.error());
  auto manager = managerFor(host, spec);
  if (!manager) return base::fail(manager.error());
  Paths paths = host.paths(spec);

  (void)(*manager)->bootout();
  if (auto st = copyFile(*self, paths.Copy, 0755); !st) {
    return base::fail(base::wrap(st.error(), "copy the engine"));
  }
  if (auto st = base::mkdirAll(paths.DataDir, 0755); !st) return st;
  // The token belongs to the user's uid with group 0, so that account can read it at mode 0600.
  if (auto st = writeTokenFile(paths.Token, *uid, 0); !st) return st;
  if (auto st = secureLog(paths.Log); !st) {
    return base::fail(base::wrap(st.error(), "prepare the service log"));
  }
  if (auto st = (*manager)->writeJob(); !st) return st;
  // Loading is the last step whose failure counts; enable and kickstart run only after it, and
  // their outcomes are ignored.
  if (auto st = (*manager)->bootstrap(); !st) return st;
  (void)(*manager)->enable();
  (void)(*manager)->kickstart();
  return base::ok();
}

base::Status Uninstall(const Host& host, bool purge, const Spec& spec) {
  if (!host.IsRoot()) return base::fail(ErrAdminRequired());
  auto manager = managerFor(host, spec);
  if (!manager) return base::fail(manager.error());
  Paths paths = host.paths(spec);
  (void)(*manager)->bootout();
  removeAll(installedFiles(paths, **manager));
  if (purge) {
    std::error_code ec;
    // The error-code overload reports failures in ec, which is dropped, so a purge never fails the
    // call.
    std::filesystem::remove_all(paths.DataDir, ec);
  }
  return base::ok();
}

base::Status Retire(const Host& host, const Spec& spec) {
  if (!host.IsRoot()) return base::fail(ErrAdminRequired());
  auto manager = managerFor(host, spec);
  if (!manager) return base::fail(manager.error());
  // The unload ends this very process, so everything else comes first.
  removeAll(installedFiles(host.paths(spec), **manager));
  return (*manager)->bootout();
}

base::Status Stop(const Host& host, const Spec& spec) {
  if (!host.IsRoot()) return base::fail(ErrAdminRequired());
  auto manager = managerFor(host, spec);
  if (!manager) return base::fail(manager.error());
  (void)(*manager)->stop();
  return base::ok();
}

QueryResult Query(const Host& host, const Spec& spec) {
  QueryResult r;
  r.Binary = host.paths(spec).Copy;
  auto manager = managerFor(host, spec);
  // Without a manager only Binary is set; Installed and Running stay false.
  if (!manager) return r;
  struct stat st {};
  r.Installed = ::stat((*manager)->jobPath().c_str(), &st) == 0;
  // Installed comes from the job file alone, so a job file the manager has not loaded still
  // counts.
  r.Running = (*manager)->running();
  return r;
}

base::Status PrepareDataDir(const Host& host, const Spec& spec) {
  return base::mkdirAll(host.paths(spec).DataDir, 0755);
}

base::Status LogWriter(const Host& host, const Spec& spec) {
  if (!host.IsRoot()) return base::ok();
  return secureLog(host.paths(spec).Log);
}

std::string TokenPath(const Host& host, const Spec& spec) { return host.paths(spec).Token; }

std::string NewToken() { return base::secureRandomHex(32); }

std::string ReadToken(const Host& host, const Spec& spec) {
  auto text = base::readFile(TokenPath(host, spec));
  // A missing or unreadable file gives the empty string rather than an error.
  if (!text) return {};
  return std::string(base::trimSpaceUnicode(*text));
}

}  // namespace orvo::internal::svc

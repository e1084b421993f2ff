/*
 * Implements Host's accessors, each with a fallback when its hook is unset: now falls to
 * base::wallNow, fs to one static OSFS, winapi to one static unsupportedWinAPI, and getenv to
 * empty. run wraps every runner failure in a CommandError that keeps the output. NewHost wires the
 * hooks to this process, and Local builds that host once.
 */
#include "internal/sysnet/host.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/clock.hpp"
#include "base/platform.hpp"
#include "internal/sysnet/probe.hpp"
#include "internal/sysnet/winapi.hpp"

namespace orvo::internal::sysnet {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both read as empty.
  return v != nullptr ? v : "";
}

}  // namespace

std::chrono::system_clock::time_point Host::now() const { return Now ? Now() : base::wallNow(); }

std::optional<std::string> Host::tool(const std::string& name) const {
  if (!LookPath) return std::nullopt;
  auto path = LookPath(name);
  // A lookup error and an empty path both mean the tool is not there.
  if (!path || path->empty()) return std::nullopt;
  return *path;
}

base::RunOutput Host::run(const base::Call& call, const std::string& path,
                          const std::vector<std::string>& args) const {
  if (!Runner) {
    return {"",
            commandError(CommandError(path, args, "", base::Error::New("no Runner configured")))};
  }
  auto r = Runner->Run(call, path, args);
  // Success passes through untouched; a failure keeps the output next to the wrapped cause.
  if (!r.err) return r;
  return {r.out, commandError(CommandError(path, args, r.out, r.err))};
}

base::Error Host::needAdmin(std::string_view what) const {
  // An unset IsAdmin counts as not admin, so the error is returned.
  if (IsAdmin && IsAdmin()) return {};
  return base::wrapf(ErrAdmin(), "{}", what);
}

base::Error Host::needUser(std::string_view what) const {
  // An unset IsSystem counts as a desktop user: no error.
  if (IsSystem && IsSystem()) return base::wrapf(ErrUserSession(), "{}", what);
  return {};
}

base::Error Host::unsupported(std::string_view what) const {
  return base::wrapf(ErrNotSupported(), "{} on {}", what, OS);
}

winAPI& Host::winapi() const {
  static unsupportedWinAPI unsupportedForm;
  return win ? *win : unsupportedForm;
}

std::string Host::windowsDir() const {
  // "C:\Windows\\" becomes "C:\Windows"; an unset SystemRoot, or one made only of backslashes,
  // gives the default.
  std::string dir = getenv("SystemRoot");
  while (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir.empty() ? "C:\\Windows" : dir;
}

std::string Host::path(std::string_view fixed) const {
  std::string root = Root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + std::string(fixed);
}

std::string Host::getenv(std::string_view name) const {
  return Getenv ? Getenv(name) : std::string();
}

FileSystem& Host::fs() const {
  static OSFS osFiles;
  return FS ? *FS : osFiles;
}

Host NewHost() {
  Host h;
  h.OS = std::string(base::kPlatform);
  h.Runner = std::make_shared<base::ExecRunner>(runPolicy());
  h.FS = std::make_shared<OSFS>();
  h.Getenv = [](std::string_view name) { return envValue(std::string(name).c_str()); };
  h.HomeDir = envValue("HOME");
  h.TempDir = envValue("TMPDIR");
  if (h.TempDir.empty()) h.TempDir = "/tmp";
  // Both checks are effective user id 0, so root counts as administrator and as system account at
  // once, and needUser refuses root.
  h.IsAdmin = [] { return ::geteuid() == 0; };
  h.IsSystem = [] { return ::geteuid() == 0; };
  h.LookPath = [](const std::string& name) { return base::lookPath(name); };
  h.Now = [] { return base::wallNow(); };
  h.dnsProbe = settleProbeDNS;
  h.win = std::make_shared<unsupportedWinAPI>();
  return h;
}

const Host& Local() {
  static const Host host = NewHost();
  return host;
}

}  // namespace orvo::internal::sysnet

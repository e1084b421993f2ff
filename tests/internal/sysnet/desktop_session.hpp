// A Linux desktop session of an unprivileged user, for running the desktop proxy backend
// for real: every command runs as that user (setpriv), gsettings keeps its values in a
// keyfile under the session's own configuration folder, and the session's own bus listens
// in its runtime folder. Shared by the tests and the journal helper process.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "internal/sysnet/host.hpp"

namespace orvo::internal::sysnet::desktop {

inline constexpr uid_t kUser = 65534;  // nobody
inline const std::string kSetpriv = "/usr/bin/setpriv";

// The folders of a session under root.
struct Folders {
  std::string root;
  std::string home() const { return root + "/home"; }
  std::string config() const { return root + "/config"; }
  std::string runtime() const { return root + "/run"; }
};

// Runs each command through the real runner as the session's user, with the session's
// environment only.
class UserRunner final : public base::Runner {
 public:
  explicit UserRunner(Folders f) : folders_(std::move(f)) {}

  base::RunOutput Run(const base::Call& call, const std::string& path,
                      const std::vector<std::string>& args) override {
    std::vector<std::string> argv{
        "--reuid=" + std::to_string(kUser),
        "--regid=" + std::to_string(kUser),
        "--clear-groups",
        "--",
        "/usr/bin/env",
        "-i",
        "HOME=" + folders_.home(),
        "XDG_CONFIG_HOME=" + folders_.config(),
        "XDG_RUNTIME_DIR=" + folders_.runtime(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folders_.runtime() + "/bus",
        "GSETTINGS_BACKEND=keyfile",
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LC_MESSAGES=C",
        path};
    argv.insert(argv.end(), args.begin(), args.end());
    return exec_.Run(call, kSetpriv, argv);
  }

 private:
  Folders folders_;
  base::ExecRunner exec_{runPolicy()};
};

// The host of the session as the engine would see it when run by that user: OS "linux",
// not the system account, the session's environment and folders, real files and tools.
inline Host sessionHost(const Folders& f) {
  Host h;
  h.OS = "linux";
  h.Runner = std::make_shared<UserRunner>(f);
  h.FS = std::make_shared<OSFS>();
  h.Getenv = [f](std::string_view name) -> std::string {
    if (name == "XDG_CONFIG_HOME") return f.config();
    if (name == "XDG_RUNTIME_DIR") return f.runtime();
    if (name == "HOME") return f.home();
    return {};
  };
  h.HomeDir = f.home();
  h.TempDir = "/tmp";
  h.IsAdmin = [] { return false; };
  h.IsSystem = [] { return false; };
  h.LookPath = [](const std::string& name) { return base::lookPath(name); };
  return h;
}

// Makes the folders (owned by the session's user) and starts the session bus; the bus
// is stopped by pid when the session goes. Check error() before use.
class Session {
 public:
  explicit Session(std::string root) : folders_{std::move(root)} {
    ::chmod(folders_.root.c_str(), 0755);
    for (const auto& dir : {folders_.home(), folders_.config(), folders_.runtime()}) {
      ::mkdir(dir.c_str(), 0700);
      if (::chown(dir.c_str(), kUser, kUser) != 0) {
        error_ = "chown " + dir + " failed";
        return;
      }
    }
    auto r = base::runProcess(
        base::Call::background(), kSetpriv,
        {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups",
         "--", "/usr/bin/dbus-daemon", "--session", "--fork", "--nosyslog",
         "--address=unix:path=" + folders_.runtime() + "/bus", "--print-pid=1"},
        {});
    if (r.runErr) {
      error_ = "dbus-daemon: " + r.runErr.message() + ": " + r.err;
      return;
    }
    busPid_ = std::atoi(r.out.c_str());
  }
  ~Session() {
    if (busPid_ > 0) ::kill(busPid_, SIGTERM);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& error() const { return error_; }
  const Folders& folders() const { return folders_; }
  Host host() const { return sessionHost(folders_); }

 private:
  Folders folders_;
  pid_t busPid_ = 0;
  std::string error_;
};

}  // namespace orvo::internal::sysnet::desktop

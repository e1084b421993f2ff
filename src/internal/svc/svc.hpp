// The system service: installing the engine as a daemon of the platform's service manager
// (launchd on macOS, systemd on Linux), starting, stopping, querying and removing it, the
// running service removing itself, its data folder, its secured log and the token the
// control channel checks.
//
// Every operation blocks (files, commands) and keeps no state between calls. All paths
// come from one table built from the host's root, so tests run under a temporary folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runner.hpp"

namespace orvo::internal::svc {

// The service description, filled by the entry point.
struct Spec {
  std::string Name;         // the short name
  std::string Label;        // reverse-DNS identifier; every service path is named after it
  std::string DisplayName;  // human-readable name
  std::string Description;  // one sentence on what the service does
  std::vector<std::string> Args;  // what the manager passes after the executable's path
};

// Every place of the service, each a fixed folder under the root joined with a name
// formed from the label. The folders follow the conventions of the host's system: Linux's
// ("linux") or macOS's (every other name).
struct Paths {
  std::string Copy;       // the privileged copy of the engine: <root>/usr/local/libexec/<label>
                          // on Linux, <root>/Library/PrivilegedHelperTools/<label> on macOS
  std::string Job;        // <root>/Library/LaunchDaemons/<label>.plist: the launchd job (on
                          // Linux only removed, where an earlier version left one)
  std::string Unit;       // <root>/etc/systemd/system/<label>.service: the systemd unit
  std::string Log;        // the service log: <root>/var/log/<label>.log on Linux,
                          // <root>/Library/Logs/<label>.log on macOS
  std::string DataDir;    // <root>/var/lib/<label> on Linux, <root>/Library/Application
                          // Support/<label> on macOS
  std::string Token;      // <data folder>/token
  std::string AppRecord;  // <data folder>/app.json
  std::string Socket;     // the control socket: <root>/run/<label>.sock on Linux,
                          // <root>/var/run/<label>.sock on macOS
};

// The paths of the described service on a host of system os under root ("" for the real root; a
// trailing "/" is ignored).
Paths PathsOf(std::string_view os, std::string_view root, const Spec& spec);

// The job's name in launchd's system domain: "system/" followed by the label.
std::string DomainTarget(const Spec& spec);

// What the operations reach of the computer. NewHost() gives this computer's; tests build
// their own with a temporary root and a scripted runner.
struct Host {
  // Picks the service manager: "darwin" drives launchd, "linux" systemd.
  std::string OS;
  // Prefix of every fixed path (see Paths); empty for the real root. OS picks the folders.
  std::string Root;
  // Runs "launchctl" or "systemctl" by absolute path, under runPolicy() (manager.hpp).
  std::shared_ptr<base::Runner> Runner;
  // Runs "id" for the app watch's account lookup, under idRunPolicy() (appwatch.hpp).
  std::shared_ptr<base::Runner> IDRunner;
  // Whether the effective user id is 0.
  std::function<bool()> IsRoot;
  // The running executable's path (selfPath on a real host).
  std::function<base::Result<std::string>()> Executable;

  Paths paths(const Spec& spec) const { return PathsOf(OS, Root, spec); }
};

// This computer: the build's platform, the real root, a runner that adds no time-out and
// passes the process's own environment, the runner of "id", geteuid() == 0, selfPath.
Host NewHost();

// "administrator rights are required": Install, Uninstall, Retire and Stop return it before
// any other step when the process is not root.
const base::Error& ErrAdminRequired();

// Installs and starts the daemon for the account whose numeric user id is user. Steps in
// order, the first failure ends it and nothing before it is undone: root check, user id
// ("--user must be a numeric uid on macOS, got %q"), the executable's path, unload a
// running instance (outcome ignored), the privileged copy ("copy the engine: ..."), the data
// folder, the token owned by the user ("write the token: ..."), the log ("prepare the
// service log: ..."), the manager's job file 0644 ("write the launchd job: ..." on macOS,
// "write the systemd unit: ..." on Linux), load the job, enable it and restart it (the
// last two ignored).
base::Status Install(const Host& host, std::string_view user, const Spec& spec);

// Stops and removes the daemon: unload (outcome ignored), then remove the job files (on
// Linux the unit and a launchd job an earlier version left), the privileged copy, the
// control socket, the token and the app record, each missing file or failure ignored; with
// purge also the data folder and everything in it. The log stays.
base::Status Uninstall(const Host& host, bool purge, const Spec& spec);

// Used by the running service to remove itself: the removals of Uninstall without purge
// first, then the unload, which ends the calling service; its failure is returned.
base::Status Retire(const Host& host, const Spec& spec);

// Ends the daemon (it starts again at the next boot); the outcome is ignored.
base::Status Stop(const Host& host, const Spec& spec);

struct QueryResult {
  bool Installed = false;  // the job file of the manager in use exists
  bool Running = false;    // the manager reports the job running
  std::string Binary;      // the privileged copy's path, whether or not it exists
};
QueryResult Query(const Host& host, const Spec& spec);

// Creates the data folder and its parents, mode 0755, when missing.
base::Status PrepareDataDir(const Host& host, const Spec& spec);

// As root, secures the service log (see secureLog); otherwise does nothing. The service
// writes its log to standard error, which the manager sends to that file.
base::Status LogWriter(const Host& host, const Spec& spec);

// The token file's path.
std::string TokenPath(const Host& host, const Spec& spec);

// A fresh token: 64 lower-case hexadecimal digits from the secure random source.
std::string NewToken();

// The token file's content without surrounding white space; empty when it cannot be read.
// The file is replaced by a rename, so a concurrent read sees the old token or the new one.
std::string ReadToken(const Host& host, const Spec& spec);

}  // namespace orvo::internal::svc

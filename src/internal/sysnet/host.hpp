// The seam through which every backend of the host network settings reaches the computer.
// A backend takes a Host and nothing else from outside, so tests hand it one they built
// (operating-system name, a scripted runner, their own files and environment).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/fs.hpp"
#include "internal/sysnet/runner.hpp"

namespace orvo::internal::sysnet {

struct Snapshot;
class SystemBackend;
class winAPI;

// The arguments of one command, without the program.
using Args = std::vector<std::string>;

// A plain record: backends read it and never change it. Copies share the runner and the
// file system. The operations block (commands, files): run them on the blocking pool.
struct Host {
  // Selects the backend (backendFor in backend.hpp): "darwin", "linux" or "windows"; any
  // other name makes the operations of the host settings fail through unsupported().
  std::string OS;
  std::shared_ptr<base::Runner> Runner;
  std::shared_ptr<FileSystem> FS;
  // Environment lookup; unset reads as empty for every name.
  std::function<std::string(std::string_view name)> Getenv;
  std::string HomeDir;
  std::string TempDir;
  // Whether the process may change system-wide settings.
  std::function<bool()> IsAdmin;
  // Whether the process runs as the system account rather than as a desktop user.
  std::function<bool()> IsSystem;
  std::function<base::Result<std::string>(const std::string& name)> LookPath;
  std::function<std::chrono::system_clock::time_point()> Now;
  // Prefix of every fixed system path the backends read ("/etc/resolv.conf" is read at
  // Root + "/etc/resolv.conf"); empty for the real root.
  std::string Root;
  // The DNS probe (probe.hpp): null when the server at the address answers. No operation
  // of the engine calls it; NewHost sets settleProbeDNS.
  std::function<base::Task<base::Status>(base::Call call, std::string server)> dnsProbe;
  // The Windows system calls (winapi.hpp); null acts as unsupportedWinAPI, which NewHost
  // installs.
  std::shared_ptr<winAPI> win;
  // The backend of the host settings; null means backendFor(OS), as NewHost leaves it. Tests
  // put one of their own here.
  std::shared_ptr<const SystemBackend> systemBackend;

  // Now(), or the engine clock's time of day (base::wallNow) when Now is unset.
  std::chrono::system_clock::time_point now() const;
  // The path LookPath finds for name, when LookPath is set and finds a non-empty path.
  std::optional<std::string> tool(const std::string& name) const;
  // Runs path exactly as given (nothing looked up, no privilege checked). A failure is a
  // CommandError {path, args, output, cause}; the output is returned in both cases.
  // Without a Runner nothing runs and the cause is "no Runner configured".
  base::RunOutput run(const base::Call& call, const std::string& path,
                      const std::vector<std::string>& args) const;
  // Null when IsAdmin says yes; otherwise "<what>: " + ErrAdmin(), matching ErrAdmin().
  base::Error needAdmin(std::string_view what) const;
  // "<what>: " + ErrUserSession() when IsSystem says yes; otherwise null.
  base::Error needUser(std::string_view what) const;
  // "<what> on <OS>: " + ErrNotSupported().
  base::Error unsupported(std::string_view what) const;
  // systemBackend, or backendFor(OS) when it is null.
  const SystemBackend& backend() const;
  // win, or the unsupported form when it is null.
  winAPI& winapi() const;
  // SystemRoot without trailing backslashes; "C:\Windows" when that leaves nothing.
  std::string windowsDir() const;
  // Getenv(name), or empty when Getenv is unset.
  std::string getenv(std::string_view name) const;
  // FS, or the operating system's files when FS is unset.
  FileSystem& fs() const;
  // A fixed system path ("/etc/resolv.conf") under Root.
  std::string path(std::string_view fixed) const;

  // Puts a snapshot back through backend().restore, by its kind; "sysnet: unknown snapshot
  // kind %q" for a kind it does not know.
  base::Status RestoreSnapshot(const base::Call& call, const Snapshot& snap) const;
  // The merge of two snapshots of one kind, the old one winning: a zero old gives the new
  // one, a zero new the old one; snapshots of another kind, OS or backend give the old one;
  // otherwise the old snapshot with the states merged by backend().merge (the old snapshot
  // unchanged when it has no merge for them, or it fails).
  Snapshot mergeSnapshots(const Snapshot& old, const Snapshot& neu) const;
  // The envelope of a backend's capture: kind, this host's OS, backend, the time now and
  // the state encoded as JSON ("sysnet: encode <kind> snapshot: ..." when it cannot be).
  // Defined in snapshot.hpp.
  template <class State>
  base::Result<Snapshot> newSnapshot(std::string_view kind, std::string_view backend,
                                     const State& state) const;
  // The first step of every backend's restore, in this order: the snapshot is of the
  // wanted kind, was taken on this OS (else ErrNotSupported(): a snapshot is never applied
  // on another system), and holds a state.
  base::Status checkSnapshot(std::string_view wantedKind, const Snapshot& snap) const;
};

// A host of this computer: OS from the build's platform, an ExecRunner under runPolicy()
// (60 s time-out), OSFS, the process environment, HOME, TMPDIR (or "/tmp"), administrator and
// system account both meaning effective user id 0, the PATH lookup, the system clock.
Host NewHost();

// The process-wide host, built by NewHost on the first call (once, whichever thread comes
// first) and never changed afterwards.
const Host& Local();

}  // namespace orvo::internal::sysnet

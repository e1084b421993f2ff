// "cleanup" and the undoing of the service's recorded changes.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/call.hpp"
#include "cmd/proxyd/commands.hpp"
#include "internal/sysnet/journal.hpp"

namespace orvo::cmd::proxyd {

namespace svc = internal::svc;
namespace sysnet = internal::sysnet;

namespace {

// How long restoring the system settings may take.
constexpr std::chrono::seconds kRestoreLimit{120};

}  // namespace

base::Status Cleanup(const Deps& deps, const svc::Spec& spec,
                     const internal::engine::LogFn& log) {
  std::vector<base::Error> errs;
  std::string journalPath = deps.Proc.Host.paths(spec).DataDir + "/system-journal.json";
  struct stat st {};
  if (::stat(journalPath.c_str(), &st) == 0) {
    auto journal = sysnet::Journal::NewJournal(journalPath, deps.System);
    auto [call, cancel] = base::Call::background().withTimeout(kRestoreLimit);
    auto restored = journal->RestoreAll(call);
    cancel();
    if (!restored) {
      errs.push_back(base::wrap(restored.error(), "restore system settings"));
    } else if (log) {
      log("info", "system proxy settings restored");
    }
  } else if (errno != ENOENT) {
    errs.push_back(base::osError({errno, boost::system::system_category()}, "stat " + journalPath));
  }
  if (auto err = base::join(errs)) return base::fail(err);
  return base::ok();
}

int cleanup(const Deps& deps, const svc::Spec& spec,
            const internal::engine::CleanupFn& cleanupFn) {
  const auto& proc = deps.Proc;
  if (!proc.Host.IsRoot()) {
    fmt::print(proc.Err,
               "cleanup needs administrator rights: run it with sudo (macOS, Linux) or from an "
               "elevated prompt (Windows)\n");
    return 77;
  }
  if (svc::Query(proc.Host, spec).Running) {
    if (auto st = svc::Stop(proc.Host, spec); !st) {
      fmt::print(proc.Err, "warning: stop the service: {}\n", st.error());
    }
  }
  base::Status st = base::ok();
  if (cleanupFn) {
    st = cleanupFn([err = proc.Err](std::string_view level, std::string_view message) {
      fmt::print(err, "{}: {}\n", level, message);
    });
  }
  if (!st) {
    fmt::print(proc.Err, "{}\n", st.error());
    return 1;
  }
  fmt::print(proc.Out, "cleaned up\n");
  return 0;
}

}  // namespace orvo::cmd::proxyd

// "cleanup": stops the service and undoes its recorded changes.
#include "cmd/proxyd/commands.hpp"

namespace orvo::cmd::proxyd {

namespace svc = internal::svc;

int cleanup(const Deps& deps, const svc::Spec& spec,
            const internal::engine::CleanupFn& cleanupFn) {
  const auto& proc = deps.Proc;
  if (!proc.Host.IsRoot()) {
    fmt::print(proc.Err,
               "cleanup needs administrator rights: run it with sudo (macOS, Linux) or from an "
               "elevated prompt (Windows)\n");
    // Returns before the service is queried, so a run without administrator rights changes
    // nothing.
    return 77;
  }
  if (svc::Query(proc.Host, spec).Running) {
    // A failed stop only prints a warning; the cleanup still runs and alone decides the exit code.
    if (auto st = svc::Stop(proc.Host, spec); !st) {
      fmt::print(proc.Err, "warning: stop the service: {}\n", st.error());
    }
  }
  base::Status st = base::ok();
  // Without a cleanup function st stays ok, and the command prints "cleaned up" after doing no
  // more than stopping the service.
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

/*
 * Picks the service manager by the host's OS string and runs the managers' command-line tools
 * through the host's runner. A failed run becomes one error that carries the tool's output.
 * NewHost wires the real computer: the build's platform, two process runners and selfPath.
 */
#include "internal/svc/manager.hpp"

#include <unistd.h>

#include "base/call.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "internal/svc/appwatch.hpp"
#include "internal/svc/files.hpp"
#include "internal/svc/launchd.hpp"
#include "internal/svc/systemd.hpp"

namespace orvo::internal::svc {

base::Result<std::unique_ptr<Manager>> managerFor(const Host& host, const Spec& spec) {
  if (host.OS == "darwin") return newLaunchd(host, spec);
  if (host.OS == "linux") return newSystemd(host, spec);
  return base::fail(base::errorf("service manager: not supported on {}", host.OS));
}

base::RunPolicy runPolicy() {
  base::RunPolicy policy;
  policy.inheritEnv = true;
  policy.finish = [](const std::vector<std::string>&, base::ProcessResult run) {
    return base::RunOutput{run.out + run.err, base::runCause(run)};
  };
  return policy;
}

ToolRun runTool(const Host& host, const std::string& tool, const std::vector<std::string>& args) {
  base::RunOutput run = host.Runner->Run(base::Call::background(), tool, args);
  return ToolRun{std::move(run.out), std::move(run.err)};
}

base::Error toolError(std::string_view what, const ToolRun& run) {
  // A null run error means success, and the empty Error signals it.
  if (!run.err) return {};
  // The run's error is kept as the wrapped cause, so callers can still inspect it.
  return base::Error::Wrapping(
      fmt::format("{}: {}: {}", what, run.err.message(), base::trimSpaceUnicode(run.output)),
      {run.err});
}

Host NewHost() {
  Host h;
  h.OS = std::string(base::kPlatform);
  h.Runner = std::make_shared<base::ExecRunner>(runPolicy());
  h.IDRunner = std::make_shared<base::ExecRunner>(idRunPolicy());
  h.IsRoot = [] { return ::geteuid() == 0; };
  h.Executable = selfPath;
  return h;
}

}  // namespace orvo::internal::svc

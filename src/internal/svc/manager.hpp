// The service manager behind the service operations, in two forms chosen by the host's
// platform: launchd (launchd.hpp) and systemd (systemd.hpp). Each does the five jobs the
// operations need under launchd's names.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/svc/svc.hpp"

namespace orvo::internal::svc {

class Manager {
 public:
  virtual ~Manager() = default;
  // The job file whose presence means the service is installed.
  virtual std::string jobPath() const = 0;
  // Unloads the job, which ends a running instance, so that only a new bootstrap loads it.
  virtual base::Status bootout() = 0;
  // Ends a running instance; the job still starts at the next boot.
  virtual base::Status stop() = 0;
  // Writes the job file, mode 0644, with its folder where missing; the error names the
  // file ("write the launchd job: ..." or "write the systemd unit: ...").
  virtual base::Status writeJob() = 0;
  // Loads the job from the job file written before.
  virtual base::Status bootstrap() = 0;
  // Lets the job start at boot.
  virtual base::Status enable() = 0;
  // Starts the job, or restarts it when it already runs.
  virtual base::Status kickstart() = 0;
  // Whether the manager reports the job running; false when it cannot tell.
  virtual bool running() = 0;
};

// The manager of host's platform for spec's service; "service manager: not supported on
// <OS>" for a platform that has neither form.
base::Result<std::unique_ptr<Manager>> managerFor(const Host& host, const Spec& spec);

// What one run of a manager's tool gave.
struct ToolRun {
  std::string output;  // standard output and standard error together
  base::Error err;     // the command's error, null on success
};

// How the manager's tools run: as long as they take (no time-out of their own), with the
// process's environment as it is; the answer's output is the standard output followed by
// the standard error, and its error the run's cause ("exit status 5").
base::RunPolicy runPolicy();

// Runs the tool (an absolute path) with args through the host's runner.
ToolRun runTool(const Host& host, const std::string& tool, const std::vector<std::string>& args);

// "<what>: <command's error>: <output without surrounding white space>", or null when the
// run succeeded.
base::Error toolError(std::string_view what, const ToolRun& run);

}  // namespace orvo::internal::svc

// The command runner of the host network settings: programs run by absolute path with an
// argument vector, their messages in plain English, and a 60 s time-out when the caller
// set no deadline. A failed command becomes a CommandError (built by Host::run).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace orvo::internal::sysnet {

// Runs external commands. Run blocks the calling thread until the command ended: call it
// on the blocking pool. Implementations are safe to use from several threads at once.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs path with args and returns its standard output, also when it failed, and the
  // cause of a failure (null on success).
  virtual base::RunOutput Run(const base::Call& call, const std::string& path,
                              const std::vector<std::string>& args) = 0;
};

// The runner of real processes. Holds no state besides Timeout, so one value serves any
// number of tasks.
class ExecRunner final : public Runner {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{60};

  // Added as the deadline when the caller's call has none; 0 or negative means 60 s. A
  // deadline of the caller, longer or shorter, stays in force.
  std::chrono::steady_clock::duration Timeout{0};

  // The command's environment is this process's own rewritten by commandEnv. On failure
  // the cause is the run error; when the call ended it reads "<call error> (<run error>)"
  // and matches the call's error; a non-empty standard error is appended after ": ".
  base::RunOutput Run(const base::Call& call, const std::string& path,
                      const std::vector<std::string>& args) override;
};

// The environment of every command: LC_ALL and LC_MESSAGES dropped, the other entries kept
// in place; a non-empty LC_ALL becomes LANG and then LC_CTYPE where those have no
// non-empty value; "LC_MESSAGES=C" last. So the user's character set stays while messages
// come in plain English, which the backends match.
std::vector<std::string> commandEnv(const std::vector<std::string>& env);

// The result ExecRunner reports for a finished run. Shared with stand-in runners of the
// tests, so that a scripted failure reads as a real one.
base::RunOutput finishRun(base::ProcessResult run);

// The error of a command run through Host::run.
struct CommandError final : base::ErrorPayload {
  CommandError(std::string path, std::vector<std::string> args, std::string output, base::Error err)
      : Path(std::move(path)),
        Args(std::move(args)),
        Output(std::move(output)),
        Err(std::move(err)) {}

  std::string Path;               // the program as given to run
  std::vector<std::string> Args;  // its arguments
  std::string Output;             // its standard output (empty when no runner was configured)
  base::Error Err;                // the cause as the runner built it

  // The command line (cut at 240 bytes), ": ", the cause, and the output on one line (cut
  // at 300 bytes) unless it is empty or the cause already holds it.
  std::string message() const;
  // Recognises ErrAdmin() and ErrUserSession() from the output and the cause's text; any other
  // target is left to the cause.
  bool is(const base::Error& target) const override;
};

// The error value carrying ce: its text is ce.message() and it wraps ce.Err.
base::Error commandError(CommandError ce);

}  // namespace orvo::internal::sysnet

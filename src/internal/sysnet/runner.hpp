// The command rules of the host network settings: programs run by absolute path with an
// argument vector, their messages in plain English, and a 60 s time-out when the caller
// set no deadline. A failed command becomes a CommandError (built by Host::run).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runner.hpp"

namespace orvo::internal::sysnet {

inline constexpr std::chrono::seconds kCommandTimeout{60};

// The policy of the host settings' runner: a 60 s time-out; LC_ALL and LC_MESSAGES
// dropped (the user's character set stays while messages come in plain English, which
// the backends match); on failure the run's cause ("<call error> (<run error>)" when the
// call ended, matching the call's error) with a non-empty standard error appended after
// ": ".
base::RunPolicy runPolicy();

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

// The command rules of the host network settings: programs run by absolute path with an
// argument vector, their messages in plain English, and a 60 s time-out when the caller
// set no deadline. A failed command becomes a CommandError (built by Host::run).
#pragma once

#include <chrono>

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

// The error of a command run through Host::run: base::CommandError, which is ErrAdmin() or
// ErrUserSession() when the output or the cause's text says so.
using base::CommandError;
using base::commandError;

}  // namespace orvo::internal::sysnet

// The command rules of the TUN capture: every host change of a tunnel runs a system
// command through a base::Runner under runPolicy(), with messages in the C locale so that
// the change log can match English phrases, and a 30 s time-out when the caller set no
// deadline. The host settings' runner follows other rules (sysnet::runPolicy).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runner.hpp"

namespace orvo::proxy::tun {

inline constexpr std::chrono::seconds kCommandTimeout{30};

// The policy of the TUN capture's runner: a 30 s time-out; LC_ALL, LANGUAGE and
// LC_MESSAGES dropped; a failure becomes a CommandError of the command.
base::RunPolicy runPolicy();

// The error of a failed command.
struct CommandError final : base::ErrorPayload {
  CommandError(std::vector<std::string> argv, base::Error err, std::string output)
      : Argv(std::move(argv)), Err(std::move(err)), Output(std::move(output)) {}

  std::vector<std::string> Argv;  // the program followed by its arguments
  base::Error Err;     // the run error, or "<call error> (<run error>)" when the call ended
  std::string Output;  // trimmed standard error, else trimmed standard output

  // "<argv joined by blanks>: <Err>", then ": <Output>" when there is output.
  std::string message() const;
};

// The error value carrying ce: its text is ce.message() and it wraps ce.Err.
base::Error commandError(CommandError ce);

// The text phrase matching looks at: the output, and after a line feed the error's text.
std::string outputOf(const base::Error& err, std::string_view output);

// Whether any phrase occurs, in any letter case, in outputOf(err, output).
bool errText(const base::Error& err, std::string_view output,
             const std::vector<std::string>& phrases);

}  // namespace orvo::proxy::tun

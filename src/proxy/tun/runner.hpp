// The command runner of the TUN capture: every host change of a tunnel runs a system
// command through Runner, with messages in the C locale so that the change log can match
// English phrases, and a 30 s time-out when the caller set no deadline. Not
// interchangeable with the host settings' runner, whose rules differ.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace orvo::proxy::tun {

// Runs external commands. Run blocks the calling thread until the command ended: call it
// on the blocking pool. Implementations are safe to use from several threads at once.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs name with args; returns its standard output, also when it failed, and a
  // CommandError on failure.
  virtual base::RunOutput Run(const base::Call& call, const std::string& name,
                              const std::vector<std::string>& args) = 0;
};

// The runner of real processes; holds only Timeout and is safe to share.
class ExecRunner final : public Runner {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{30};

  // The deadline added when the caller's call has none; 0 or less means 30 s.
  std::chrono::steady_clock::duration Timeout{0};

  base::RunOutput Run(const base::Call& call, const std::string& name,
                      const std::vector<std::string>& args) override;
};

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

// The result ExecRunner reports for a finished run of argv (the program and its
// arguments). Shared with stand-in runners of the tests, so that a scripted failure reads
// as a real one.
base::RunOutput finishRun(std::vector<std::string> argv, base::ProcessResult run);

// The environment of a command: LC_ALL, LANGUAGE and LC_MESSAGES dropped; a non-empty
// LC_ALL becomes LANG and then LC_CTYPE where those have no non-empty value;
// "LC_MESSAGES=C" last.
std::vector<std::string> englishEnv(const std::vector<std::string>& env);

// The text phrase matching looks at: the output, and after a line feed the error's text.
std::string outputOf(const base::Error& err, std::string_view output);

// Whether any phrase occurs, in any letter case, in outputOf(err, output).
bool errText(const base::Error& err, std::string_view output,
             const std::vector<std::string>& phrases);

}  // namespace orvo::proxy::tun

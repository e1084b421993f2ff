// The command runner: the seam every module runs external programs through. A module
// states its rules as a RunPolicy (its time-out, which locale variables its commands lose,
// how a finished run becomes its answer and error); ExecRunner applies the policy to real
// processes and the tests' fake runner applies it to scripted replies, so that both fail
// alike.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace orvo::base {

struct RunPolicy {
  // Added as the deadline when the caller's call has none (zero: none). A deadline of the
  // caller, longer or shorter, stays in force.
  Duration timeout{0};
  // Environment entries dropped besides LC_ALL and LC_MESSAGES: commands see this
  // process's environment with messages in the C locale (cMessagesEnv).
  std::vector<std::string> dropEnv;
  // Commands get this process's environment as it is: no locale change, nothing dropped.
  bool inheritEnv = false;
  // When this process runs as root (effective user 0) and the list is not empty, a program
  // named without "/" is looked up only in these folders, in order, never on PATH, and
  // runs by its full path; not found there, the run fails to start with
  // exec: "ip": executable file not found in /usr/sbin:/usr/bin
  // Errors and records keep the name as given.
  std::vector<std::string> rootSearchDirs;
  // Turns a finished run of argv (the program, then its arguments) into the runner's
  // answer. Absent: the output, and runCause(run) as the error.
  std::function<RunOutput(const std::vector<std::string>& argv, ProcessResult run)> finish;

  // The environment a command gets when this process's is env.
  std::vector<std::string> commandEnv(const std::vector<std::string>& env) const;
  // The answer for a finished run of argv.
  RunOutput answer(const std::vector<std::string>& argv, ProcessResult run) const;
};

// Runs external commands. Run blocks the calling thread until the command ended: call it
// on the blocking pool. Implementations are safe to use from several threads at once.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs program (an absolute path, or a name looked up on PATH) with args; its standard
  // output, also when it failed, and the error the policy made of a failure.
  virtual RunOutput Run(const Call& call, const std::string& program,
                        const std::vector<std::string>& args) = 0;
};

// The folders of the system's own tools, for RunPolicy::rootSearchDirs: /usr/sbin, /usr/bin,
// /sbin and /bin.
const std::vector<std::string>& systemToolDirs();

// The program ExecRunner starts for program under policy when the effective user is euid:
// program itself, or its full path in one of rootSearchDirs; the start error when none
// holds an executable file of that name.
Result<std::string> programFor(const RunPolicy& policy, const std::string& program, unsigned euid);

// The runner of real processes (runProcess) under a policy. Holds no state besides it, so
// one value serves any number of tasks.
class ExecRunner final : public Runner {
 public:
  explicit ExecRunner(RunPolicy policy) : policy_(std::move(policy)) {}

  RunOutput Run(const Call& call, const std::string& program,
                const std::vector<std::string>& args) override;

  const RunPolicy& policy() const { return policy_; }

 private:
  RunPolicy policy_;
};

// argv: the program followed by its arguments.
std::vector<std::string> argvOf(const std::string& program, const std::vector<std::string>& args);

// quoteArg of the program and each argument, joined by blanks.
std::string commandLine(std::string_view program, const std::vector<std::string>& args);
// The text as it is when it is not empty and holds no blank, tab, line feed or quote;
// otherwise quoted with backslash escapes (printable non-ASCII characters stay).
std::string quoteArg(std::string_view text);

// The error of a command that failed, whichever module ran it.
struct CommandError final : ErrorPayload {
  CommandError(std::string path, std::vector<std::string> args, std::string output, Error err)
      : Path(std::move(path)),
        Args(std::move(args)),
        Output(std::move(output)),
        Err(std::move(err)) {}

  std::string Path;               // the program as given to the runner
  std::vector<std::string> Args;  // its arguments
  std::string Output;             // what it wrote that tells why (may be empty)
  Error Err;                      // the cause as the runner built it

  // The command line (cut at 240 bytes), ": ", the cause, and the output on one line (cut
  // at 300 bytes) unless it is empty or the cause already holds it.
  std::string message() const;
  // A target that carries a CommandTextKind: whether the run's text (the output, a line
  // feed, the cause's text) matches it. Any other target is left to the cause.
  bool is(const Error& target) const override;
};

// The payload of a named error that stands for a kind of command failure, told from the
// run's text (sysnet's ErrAdmin(): "permission denied", "must be run as root", ...): a
// CommandError is that error when the text matches.
struct CommandTextKind final : ErrorPayload {
  explicit CommandTextKind(std::function<bool(std::string_view text)> m) : matches(std::move(m)) {}
  std::function<bool(std::string_view text)> matches;
};

// The error value carrying ce: its text is ce.message() and it wraps ce.Err.
Error commandError(CommandError ce);

}  // namespace orvo::base

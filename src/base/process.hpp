// Running an external program: an argument vector (never a shell), an environment, the
// standard output and standard error captured apart, and a Call that kills the program
// when it ends. The command runners of the modules build their own rules (time-outs,
// message locale, error records) as a policy of base::ExecRunner (runner.hpp).
#pragma once

#include <spawn.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"

namespace orvo::base {

// How one run ended.
struct ProcessResult {
  std::string out;  // everything read from standard output
  std::string err;  // everything read from standard error
  // Null when the program exited with status 0 and closed its output. Otherwise what went
  // wrong, in the platform's words: "exit status 1", "signal: killed", a start failure
  // ("fork/exec /x: no such file or directory", carrying the OS error), or output still
  // held open (by a program it started) when the wait after its end ran out.
  Error runErr;
  // The error of the call the run was bound to (with the added time-out) when it had ended
  // by the time the run returned; null otherwise.
  Error callErr;
};

// The cause of a failed run as the command runners report it: the run error, or, when the
// call had ended, "<call error> (<run error>)" matching the call's error. Null on success.
Error runCause(const ProcessResult& r);

// What a command runner gives back: the standard output, also when the command failed,
// and the error (null on success).
struct RunOutput {
  std::string out;
  Error err;
};

struct ProcessOptions {
  // "NAME=value" entries; entries sharing a name are reduced to the last of them (in its
  // place) before the program starts.
  std::vector<std::string> env;
  // How long the output pipes are still read after the program ended or was killed.
  // A program it started may hold them open; after this they are closed and the run
  // returns.
  Duration waitDelay = std::chrono::seconds(2);
  // Added as a deadline when the call has none (zero: none added). A deadline of the
  // caller, longer or shorter, stays in force.
  Duration timeout{0};
};

// posix_spawn attributes under which the child starts with every signal at its default
// and none blocked, whatever this process ignores or blocks (SIGPIPE, a thread's mask).
class CleanSignals {
 public:
  CleanSignals();
  ~CleanSignals() { posix_spawnattr_destroy(&attr_); }
  CleanSignals(const CleanSignals&) = delete;
  CleanSignals& operator=(const CleanSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Runs program with args (args excludes the program itself). A program without "/" is
// looked up on this process's PATH. Standard input reads from /dev/null.
//
// Blocks the calling thread until the program ended and its output was collected: call it
// on the blocking pool. When call ends first (cancelled or past its deadline) the program
// (or the added time-out) is killed with SIGKILL; callErr tells that case apart.
ProcessResult runProcess(const Call& call, const std::string& program,
                         const std::vector<std::string>& args, const ProcessOptions& options);

// Finds a program: a name with "/" is taken as it is when it names an executable file;
// any other name is searched in the directories of this process's PATH. Fails with
// "exec: \"name\": executable file not found in $PATH".
Result<std::string> lookPath(const std::string& name);

// The process's own environment as "NAME=value" entries, in order.
std::vector<std::string> processEnv();

// The environment for a command whose messages are read in English: the LC_ALL and
// LC_MESSAGES entries, and those named in alsoDrop, are dropped; the others stay in place;
// a non-empty LC_ALL (the last one) is added as LANG and then as LC_CTYPE where those have
// no non-empty value (an empty one counts as missing); "LC_MESSAGES=C" comes last. So the
// caller's character set survives while messages come in the C locale.
std::vector<std::string> cMessagesEnv(const std::vector<std::string>& env,
                                      const std::vector<std::string>& alsoDrop = {});

// The run error of an exit status ("exit status 3").
Error exitStatusError(int code);
// The run error of a program ended by a signal ("signal: killed").
Error signalError(int signo);

}  // namespace orvo::base

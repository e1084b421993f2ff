// Running an external program: an argument vector (never a shell), an environment, the
// standard output and standard error captured apart, and a Call that kills the program
// when it ends. The command runners of the modules build their own rules (time-outs,
// message locale, error records) on top of this core.
#pragma once

#include <chrono>
#include <string>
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
};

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
  std::chrono::steady_clock::duration waitDelay = std::chrono::seconds(2);
};

// Runs program with args (args excludes the program itself). A program without "/" is
// looked up on this process's PATH. Standard input reads from /dev/null.
//
// Blocks the calling thread until the program ended and its output was collected: call it
// on the blocking pool. When call ends first (cancelled or past its deadline) the program
// is killed with SIGKILL; the caller reads call.err() to tell that case apart.
ProcessResult runProcess(const Call& call, const std::string& program,
                         const std::vector<std::string>& args, const ProcessOptions& options);

// The process's own environment as "NAME=value" entries, in order.
std::vector<std::string> processEnv();

// The run error of an exit status ("exit status 3").
Error exitStatusError(int code);
// The run error of a program ended by a signal ("signal: killed").
Error signalError(int signo);

}  // namespace orvo::base

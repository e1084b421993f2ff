// The orderly stop on signals. The engine undoes its changes to the computer before it
// exits, and that teardown takes a while: a first interrupt, termination or hang-up only
// cancels the run's call, which leads to the teardown; the process ends when the teardown
// is done. In child mode a later signal is weighed (a second interrupt or termination ends
// the process at once, a hang-up never does); in service mode later signals are absorbed.
//
// The four things this needs of the platform (register signals, end a registration, ask
// whether a signal was ignored at start, end the process) go through SignalPlatform, so
// that the rules are tested in the test's own process.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace orvo::internal::engine {

struct SignalPlatform {
  // Starts handing every arrival of one of signals to deliver, from a thread of the
  // platform's; deliver must not wait, nor register or unregister. Answers the
  // registration, a number above 0.
  std::function<int(const std::vector<int>& signals, std::function<void(int)> deliver)> Notify;
  // Ends a registration: once it returns, its deliver is not called again. A signal that
  // no registration covers any more gets back what it did before the first one.
  std::function<void(int registration)> Stop;
  // Whether the process started with the signal ignored (a launcher such as nohup).
  std::function<bool(int signal)> IgnoredAtStart;
  // Ends the process at once with status, without waiting for anything.
  std::function<void(int status)> Exit;
};

// The operating system's signal delivery: a handler writes each signal to a pipe that one
// thread of the process reads and hands out.
SignalPlatform systemSignals();
// The functions in use, systemSignals() unless a test swapped them.
SignalPlatform& signalPlatform();

// Takes note of the signals the process started with ignored. Main calls it first, before
// anything installs a handler; the first use of the default IgnoredAtStart does otherwise.
void noteSignalsAtStart();

// The shutdown signals in order (interrupt, termination, hang-up) without those the
// process started with ignored, which stay ignored.
std::vector<int> caughtSignals();

// The conventional description of a signal: "interrupt", "terminated", "hangup", "broken
// pipe"; "signal N" for others.
std::string signalText(int signal);

// Ends the signal handling of WithShutdownSignals; runs once, from any thread.
using StopFn = std::function<void()>;

// A call derived from parent that the first caught shutdown signal cancels, and the
// function that ends the signal handling and cancels the call. Until then a loop on a
// thread of its own logs each signal and weighs the later ones; broken-pipe signals are
// caught and discarded, so a write to an output whose reader has gone fails as a write.
// log may be empty (nothing is logged).
std::pair<base::Call, StopFn> WithShutdownSignals(const base::Call& parent, base::LineLogger log);

// Runs run with a call that the first shutdown signal cancels; later signals cancel
// nothing more and do not end the process. The registration ends when run returns, and
// the signals have their earlier effect again. Answers what run answered.
base::Status RunUntilSignal(const std::function<base::Status(base::Call)>& run);

}  // namespace orvo::internal::engine

/*
 * Keeps the expected commands in a queue guarded by one mutex. expect appends a step and hands
 * back its reply for the test to fill. play records each command run, compares it against the
 * front step, pops that step and turns its reply into a ProcessResult. calls and pending copy the
 * record and the remaining queue under the same lock.
 */
#include "support/fake_runner.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace orvo::testing {

FakeReply& CommandScript::expect(Argv argv) {
  std::lock_guard lock(mu_);
  steps_.push_back({std::move(argv), {}});
  // The reference stays valid while later steps are pushed, since push_back on a deque does not
  // move existing elements.
  return steps_.back().reply;
}

base::ProcessResult CommandScript::play(const base::Call& call, const std::string& program,
                                        const std::vector<std::string>& args) {
  Argv argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  FakeReply reply;
  {
    std::lock_guard lock(mu_);
    // The command is recorded before the comparison, so calls() also lists an unexpected one.
    calls_.push_back(argv);
    // A mismatch leaves the queue untouched, so later commands are still compared against the same
    // expected step.
    if (steps_.empty() || steps_.front().argv != argv) {
      std::string got = fmt::format("{}", fmt::join(argv, " "));
      std::string want =
          steps_.empty() ? "nothing" : fmt::format("{}", fmt::join(steps_.front().argv, " "));
      ADD_FAILURE() << "unexpected command: " << got << "\n  expected: " << want;
      base::ProcessResult r;
      r.runErr = base::errorf("fake runner: unexpected command {}", got);
      return r;
    }
    // The reply is moved out and the lock released before any delay, so another thread can play
    // its command while this one waits.
    reply = std::move(steps_.front().reply);
    steps_.pop_front();
  }

  base::ProcessResult r;
  if (reply.startErr) {
    r.runErr = reply.startErr;
    return r;
  }
  r.out = reply.stdoutText;
  r.err = reply.stderrText;
  if (reply.wait.count() > 0) {
    // The command runs until the engine clock has moved on by the delay.
    auto [running, done] = call.withTimeout(reply.wait);
    running.waitBlocking();
    done();
    // A call that ended before the delay ran out reports a SIGKILL death plus the call's own
    // error; the canned output is kept and the exit code is dropped.
    if (auto e = call.err()) {
      r.runErr = base::signalError(SIGKILL);
      r.callErr = e;
      return r;
    }
  }
  // Example: exit(2) gives runErr exitStatusError(2), while 0 leaves runErr empty.
  if (reply.exitCode != 0) r.runErr = base::exitStatusError(reply.exitCode);
  return r;
}

std::vector<CommandScript::Argv> CommandScript::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<CommandScript::Argv> CommandScript::pending() const {
  std::lock_guard lock(mu_);
  std::vector<Argv> out;
  for (const auto& s : steps_) out.push_back(s.argv);
  return out;
}

}  // namespace orvo::testing

// A scripted stand-in for the command runner: the test lists the commands it expects, in
// order, with canned replies; every command run is recorded so the test can assert the
// whole list at once. FakeRunner turns a reply into exactly what base::ExecRunner under
// the same policy would report for it.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runner.hpp"

namespace orvo::testing {

// The canned reply of one expected command.
struct FakeReply {
  std::string stdoutText;
  std::string stderrText;
  int exitCode = 0;
  base::Error startErr;  // the program could not be started (e.g. not found)
  std::chrono::milliseconds wait{0};

  FakeReply& out(std::string s) {
    stdoutText = std::move(s);
    return *this;
  }
  FakeReply& err(std::string s) {
    stderrText = std::move(s);
    return *this;
  }
  FakeReply& exit(int code) {
    exitCode = code;
    return *this;
  }
  // The command fails to start with this error.
  FakeReply& fail(base::Error e) {
    startErr = std::move(e);
    return *this;
  }
  // The command takes this long on the engine clock (a test in manual mode moves it); a
  // call that ends first kills it (as SIGKILL would).
  FakeReply& delay(std::chrono::milliseconds d) {
    wait = d;
    return *this;
  }
};

// The script and the record. Thread-safe.
class CommandScript {
 public:
  using Argv = std::vector<std::string>;

  // Expects argv (the program followed by its arguments) as the next command; the reply
  // is filled through the returned reference.
  FakeReply& expect(Argv argv);

  // Plays one command: records it and answers with the next expected reply. A command
  // that is not the next expected one fails the test and gets a start error.
  base::ProcessResult play(const base::Call& call, const std::string& program,
                           const std::vector<std::string>& args);

  // Every command run so far, in order.
  std::vector<Argv> calls() const;
  // Expected commands that have not run yet.
  std::vector<Argv> pending() const;

 private:
  struct Step {
    Argv argv;
    FakeReply reply;
  };
  mutable std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<Argv> calls_;
};

// Plays a CommandScript under a module's policy (sysnet::runPolicy(), tun::runPolicy()),
// as the ExecRunner of that policy would report each reply.
class FakeRunner final : public base::Runner {
 public:
  explicit FakeRunner(base::RunPolicy policy) : policy_(std::move(policy)) {}

  CommandScript script;

  base::RunOutput Run(const base::Call& call, const std::string& program,
                      const std::vector<std::string>& args) override {
    return policy_.answer(base::argvOf(program, args), script.play(call, program, args));
  }

 private:
  base::RunPolicy policy_;
};

}  // namespace orvo::testing

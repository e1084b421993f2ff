// The frame as a process: a small program on it (probe.cpp) whose teardown the test can
// hold, so that signals arrive while it runs; the service's paths (this Linux host's) under a
// temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "base/process.hpp"
#include "internal/rpc/harness.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::engine {
namespace {

using testing::ChildProcess;

const std::string kLabel = "com.example.orvo.probe";
const std::string kStopping = ": stopping (releasing everything the engine holds)";

class Probe : public ::testing::Test {
 protected:
  Probe() {
    std::filesystem::create_directories(root.file("run"));
    ::mkfifo(hold.c_str(), 0600);
  }

  // Starts the probe with the frame's arguments; env entries are added to the test's.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args,
                                      std::vector<std::string> env = {},
                                      std::vector<std::string> before = {}) {
    std::vector<std::string> argv = before;
    argv.push_back(ENGINE_PROBE);
    argv.push_back(root.path());
    argv.insert(argv.end(), args.begin(), args.end());
    auto all = base::processEnv();
    all.insert(all.end(), env.begin(), env.end());
    auto p = std::make_unique<ChildProcess>(argv, all);
    EXPECT_TRUE(p->started());
    return p;
  }
  // The teardown waits until the test releases it.
  std::string held() const { return "PROBE_HOLD=" + hold; }
  void release() { std::ofstream(hold) << "go\n"; }

  std::string socket() const { return root.path() + "/run/" + kLabel + ".sock"; }

  testing::TempDir root;
  std::string hold = root.file("hold");
};

// Each way a child ends its run leads to the teardown and exit code 0.
TEST_F(Probe, ChildEndsWithTheTeardown) {
  struct Case {
    std::string name;
    std::function<void(ChildProcess&)> end;
    std::string line;  // logged by the signal handling, or empty
  };
  const std::vector<Case> cases = {
      {"end of input", [](ChildProcess& p) { p.closeInput(); }, ""},
      {"shutdown", [](ChildProcess& p) { p.send(R"({"id":1,"method":"shutdown"})"); }, ""},
      {"interrupt", [](ChildProcess& p) { p.signal(SIGINT); }, "interrupt" + kStopping},
      {"termination", [](ChildProcess& p) { p.signal(SIGTERM); }, "terminated" + kStopping},
      {"hang-up", [](ChildProcess& p) { p.signal(SIGHUP); }, "hangup" + kStopping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start({"serve"});
    ASSERT_TRUE(p->waitFor("setup done"));
    c.end(*p);
    if (!c.line.empty()) {
      EXPECT_TRUE(p->waitFor(c.line));
    }
    EXPECT_TRUE(p->waitFor("teardown started"));
    EXPECT_TRUE(p->waitFor("teardown done"));
    EXPECT_EQ(p->wait(), 0) << p->errText();
  }
}

// A second signal while the teardown runs: an interrupt or a termination ends the process
// at once with 1; a hang-up never does.
TEST_F(Probe, SecondSignalDuringTheTeardown) {
  struct Case {
    std::string name;
    std::vector<int> signals;
    std::vector<std::string> lines;  // after the first signal's
    bool finishes;                   // the teardown completes (exit 0) after a release
  };
  const std::string exiting = ": exiting without finishing the cleanup";
  const std::vector<Case> cases = {
      {"interrupt twice", {SIGINT, SIGINT}, {"interrupt again" + exiting}, false},
      {"termination after interrupt", {SIGINT, SIGTERM}, {"terminated after interrupt" + exiting}, false},
      {"hang-up twice",
       {SIGHUP, SIGHUP},
       {"hangup again: the terminal's second hang-up, not a second request; the cleanup goes on"},
       true},
      {"interrupt, hang-up, interrupt",
       {SIGINT, SIGHUP, SIGINT},
       {"hangup after interrupt: a hang-up never cuts the cleanup short (a closing terminal "
        "sends two); the cleanup goes on",
        "interrupt again" + exiting},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start({"serve"}, {held()});
    ASSERT_TRUE(p->waitFor("setup done"));
    p->signal(c.signals[0]);
    ASSERT_TRUE(p->waitFor("teardown started"));
    for (size_t i = 1; i < c.signals.size(); ++i) {
      p->signal(c.signals[i]);
      EXPECT_TRUE(p->waitFor(c.lines[i - 1])) << p->errText();
    }
    if (c.finishes) {
      release();
      EXPECT_TRUE(p->waitFor("teardown done"));
      EXPECT_EQ(p->wait(), 0);
    } else {
      EXPECT_EQ(p->wait(), 1);
      EXPECT_EQ(p->errText().find("teardown done"), std::string::npos);
    }
  }
}

TEST_F(Probe, FailingSetup) {
  auto child = start({"serve"}, {"PROBE_SETUP_FAIL=no engine today"});
  EXPECT_EQ(child->wait(), 1);
  EXPECT_NE(child->errText().find("setup: no engine today\n"), std::string::npos);

  auto service = start({"service", "run"}, {"PROBE_SETUP_FAIL=no engine today"});
  EXPECT_EQ(service->wait(), 1);
  const std::string& log = service->errText();
  auto setup = log.find("setup: no engine today\n");
  auto body = log.find("service: engine stopped with an error\n");
  EXPECT_NE(setup, std::string::npos) << log;
  EXPECT_NE(body, std::string::npos) << log;
  EXPECT_LT(setup, body);
  EXPECT_EQ(log.find("teardown"), std::string::npos);
}

// The service: the control socket with token authentication, a termination that leads to
// the teardown, and later terminations that cannot cut it short.
TEST_F(Probe, ServiceRun) {
  auto p = start({"service", "run"}, {held()});
  ASSERT_TRUE(p->waitFor("setup done"));
  ASSERT_TRUE(p->waitFor("Probe engine 1.0.0 listening on " + socket()));
  struct stat st {};
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  struct stat data {};
  ASSERT_EQ(::stat(root.file("var/lib/" + kLabel).c_str(), &data), 0);
  EXPECT_EQ(data.st_mode & 0777, 0755u);

  std::string token(64, 'a');
  std::ofstream(root.file("var/lib/" + kLabel + "/token")) << token << "\n";
  auto client = rpc::testing::LineClient::dial(socket());
  auto hello = client.call(R"({"id":1,"method":"hello"})");
  EXPECT_EQ(hello["result"]["mode"], "service");
  EXPECT_EQ(client.call(R"({"id":2,"method":"auth","params":{"token":"wrong"}})")["error"]["code"],
            "AUTH");
  EXPECT_EQ(client.call(R"({"id":3,"method":"auth","params":{"token":")" + token + R"("}})")["result"],
            hello["result"]);
  EXPECT_EQ(client.call(R"({"id":4,"method":"shutdown"})")["error"]["code"], "FORBIDDEN");
  // A request still running when the service stops ends before the teardown begins.
  ASSERT_TRUE(client.send(R"({"id":5,"method":"probe.wait"})"));
  ASSERT_TRUE(p->waitFor("request waiting"));

  p->signal(SIGTERM);
  ASSERT_TRUE(p->waitFor("teardown started"));
  {
    const std::string& log = p->errText();
    auto ended = log.find("request ended");
    ASSERT_NE(ended, std::string::npos) << log;
    EXPECT_LT(ended, log.find("teardown started"));
  }
  p->signal(SIGTERM);
  p->signal(SIGINT);
  // Still alive and holding: the signals were absorbed.
  EXPECT_EQ(::kill(p->pid(), 0), 0);
  release();
  EXPECT_TRUE(p->waitFor("teardown done"));
  EXPECT_EQ(p->wait(), 0) << p->errText();
  EXPECT_EQ(p->errText().find(kStopping), std::string::npos);
}

TEST_F(Probe, ServiceThatCannotStart) {
  // No folder for the control socket: the teardown still runs.
  std::filesystem::remove_all(root.file("run"));
  auto p = start({"service", "run"});
  EXPECT_EQ(p->wait(), 1);
  const std::string& log = p->errText();
  EXPECT_NE(log.find("listen on " + socket() + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("teardown done"), std::string::npos);
  EXPECT_NE(log.find("service: engine stopped with an error"), std::string::npos);

  // A data folder that cannot be made: nothing starts.
  std::filesystem::remove_all(root.file("var"));
  std::filesystem::create_directories(root.file("var"));
  std::ofstream(root.file("var/lib")) << "a file in the way";
  auto q = start({"service", "run"});
  EXPECT_EQ(q->wait(), 1);
  EXPECT_NE(q->errText().find("data folder " + root.path() + "/var/lib/" + kLabel +
                              " cannot be secured, not starting: "),
            std::string::npos)
      << q->errText();
  EXPECT_EQ(q->errText().find("setup"), std::string::npos);
}

}  // namespace
}  // namespace orvo::internal::engine

#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::waitForFile;

// For a program that leaves its output held open (by a program it started), so that the
// wait for the output runs out soon. Elsewhere the output closes with the program and the
// default wait stays, which a busy machine never exhausts.
ProcessOptions shortWait() {
  ProcessOptions o;
  o.waitDelay = 300ms;
  return o;
}

// The file's text, "" while it does not exist yet.
std::string textOrEmpty(const std::string& path) {
  auto text = readFile(path);
  return text ? *text : std::string();
}

TEST(Process, OutputStreamsAndExitStatus) {
  TempDir dir;
  struct Case {
    std::string body;
    std::string out, err, runErr;
  } cases[] = {
      {"echo hello; echo oops >&2", "hello\n", "oops\n", ""},
      {"printf 'partial'; echo bad >&2; exit 3", "partial", "bad\n", "exit status 3"},
      {"kill -TERM $$", "", "", "signal: terminated"},
  };
  for (const auto& c : cases) {
    std::string prog = dir.script("s", c.body);
    auto r = runProcess(Call::background(), prog, {}, {});
    EXPECT_EQ(r.out, c.out) << c.body;
    EXPECT_EQ(r.err, c.err) << c.body;
    EXPECT_EQ(r.runErr ? r.runErr.message() : "", c.runErr) << c.body;
    EXPECT_FALSE(r.callErr);
  }
}

// A descriptor this process left inheritable (as asio leaves accepted sockets) does not reach
// the program.
TEST(Process, OnlyTheThreeStandardDescriptorsAreInherited) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Far above any descriptor the listing itself opens; F_DUPFD leaves it inheritable.
  const int high = ::fcntl(fds[0], F_DUPFD, 200);
  ASSERT_GE(high, 200);
  std::string prog = dir.script("fds", "ls /proc/self/fd");
  auto r = runProcess(Call::background(), prog, {}, {});
  ::close(high);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(r.runErr) << r.runErr.message() << r.err;
  std::vector<std::string> open;
  std::istringstream in(r.out);
  for (std::string fd; in >> fd;) open.push_back(fd);
  EXPECT_EQ(std::count(open.begin(), open.end(), std::to_string(high)), 0) << r.out;
  // The three, and the listing's own directory descriptor.
  EXPECT_LE(open.size(), 4u) << r.out;
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  TempDir dir;
  std::string prog = dir.script("args", R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  auto r = runProcess(Call::background(), prog, {"a b", "$HOME", "", "'q'"}, {});
  EXPECT_FALSE(r.runErr);
  EXPECT_EQ(r.out, "[a b][$HOME][]['q']");
}

TEST(Process, EnvironmentKeepsTheLastEntryOfAName) {
  ProcessOptions o;
  o.env = {"A=1", "B=2", "A=3", "PATH=/usr/bin:/bin"};
  auto r = runProcess(Call::background(), "/usr/bin/env", {}, o);
  ASSERT_FALSE(r.runErr) << r.runErr.message();
  EXPECT_EQ(r.out, "B=2\nA=3\nPATH=/usr/bin:/bin\n");
}

TEST(Process, StartFailures) {
  auto missing = runProcess(Call::background(), "/nonexistent/prog", {}, {});
  EXPECT_EQ(missing.runErr.message(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_TRUE(isErrno(missing.runErr, ENOENT));

  auto unknown = runProcess(Call::background(), "orvo-no-such-program", {}, {});
  EXPECT_EQ(unknown.runErr.message(),
            "exec: \"orvo-no-such-program\": executable file not found in $PATH");

  auto [call, cancel] = Call::background().withCancel();
  cancel();
  auto cancelled = runProcess(call, "/bin/true", {}, {});
  EXPECT_TRUE(is(cancelled.runErr, ErrCanceled()));
}

TEST(Process, EndedCallKillsTheProgram) {
  TempDir dir;
  std::string marker = dir.file("started");
  std::string prog = dir.script("s", "echo before; : > " + marker + "; exec sleep 30");

  // Cancelled by hand.
  auto [call, cancel] = Call::background().withCancel();
  std::thread canceller([&, cancelFn = cancel] {
    // The script has written its marker: it surely runs.
    EXPECT_TRUE(waitForFile(marker));
    cancelFn();
  });
  auto r = runProcess(call, prog, {}, {});
  canceller.join();
  EXPECT_EQ(r.out, "before\n");
  EXPECT_EQ(r.runErr.message(), "signal: killed");
  EXPECT_TRUE(is(r.callErr, ErrCanceled()));
  EXPECT_EQ(runCause(r).message(), "context canceled (signal: killed)");
  EXPECT_TRUE(is(runCause(r), ErrCanceled()));

  // By the time-out added to a call without deadline, once the program runs.
  std::filesystem::remove(marker);
  testing::ManualClock clock;
  std::thread timer([&] {
    EXPECT_TRUE(waitForFile(marker));
    clock.advance(1s);
  });
  ProcessOptions o;
  o.timeout = 1s;
  auto t = runProcess(Call::background(), prog, {}, o);
  timer.join();
  EXPECT_EQ(runCause(t).message(), "context deadline exceeded (signal: killed)");
  EXPECT_TRUE(is(runCause(t), ErrDeadlineExceeded()));
}

TEST(Process, CallerDeadlineIsNotCutByTheTimeout) {
  TempDir dir;
  std::string prog = dir.script("s", "sleep 0.3; echo done");
  ProcessOptions o;
  o.timeout = 50ms;
  auto [call, cancel] = Call::background().withTimeout(5min);
  auto r = runProcess(call, prog, {}, o);
  cancel();
  EXPECT_FALSE(r.runErr) << r.runErr.message();
  EXPECT_EQ(r.out, "done\n");
}

TEST(Process, GrandchildHoldingTheOutputOpen) {
  TempDir dir;
  // The program exits at once with status 0, but the sleep it started keeps stdout open.
  std::string prog = dir.script("s", "sleep 30 & echo $!");
  auto r = runProcess(Call::background(), prog, {}, shortWait());
  ASSERT_FALSE(r.out.empty());
  ::kill(std::stoi(r.out), SIGKILL);
  ASSERT_TRUE(r.runErr);
  EXPECT_EQ(r.runErr.message(), "exec: output still held open after the program ended");

  // Killed while a program it started holds the output: the run still returns.
  std::string pidFile = dir.file("pid");
  std::string prog2 = dir.script("k", "sleep 30 & echo $! > " + pidFile + "; exec sleep 30");
  auto [call, cancel] = Call::background().withCancel();
  std::thread canceller([&, cancelFn = cancel] {
    EXPECT_TRUE(waitForFile(pidFile));
    EXPECT_TRUE(testing::waitUntil([&] { return !textOrEmpty(pidFile).empty(); }));
    cancelFn();
  });
  auto k = runProcess(call, prog2, {}, shortWait());
  canceller.join();
  ::kill(std::stoi(textOrEmpty(pidFile)), SIGKILL);
  EXPECT_EQ(runCause(k).message(), "context canceled (signal: killed)");
}

TEST(Process, ChildrenReapedByTheKernel) {
  // With SIGCHLD ignored the kernel reaps the program: the run ends instead of waiting for
  // an exit status it can never get.
  auto old = ::signal(SIGCHLD, SIG_IGN);
  auto r = runProcess(Call::background(), "/bin/echo", {"hi"}, {});
  ::signal(SIGCHLD, old);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.runErr.message(), "wait: no child processes");
}

TEST(Process, MessagesEnvironment) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"PATH=/bin", "LC_ALL=de_DE.UTF-8", "LC_CTYPE=en_US.UTF-8", "LANGUAGE=de"},
       {"PATH=/bin", "LC_CTYPE=en_US.UTF-8", "LANG=de_DE.UTF-8", "LC_MESSAGES=C"}},
      {{"PATH=/bin"}, {"PATH=/bin", "LC_MESSAGES=C"}},
      {{"LC_ALL=", "LC_MESSAGES=fr_FR", "LANG=fr_FR"}, {"LANG=fr_FR", "LC_MESSAGES=C"}},
      // An empty LANG stays in place and counts as missing; the last LC_ALL counts.
      {{"LANG=", "LC_ALL=x", "LC_ALL=ja_JP.UTF-8"},
       {"LANG=", "LANG=ja_JP.UTF-8", "LC_CTYPE=ja_JP.UTF-8", "LC_MESSAGES=C"}},
  };
  for (const auto& c : cases) {
    auto got = cMessagesEnv(c.in, {"LANGUAGE"});
    EXPECT_EQ(got, c.out) << fmt::format("{}", fmt::join(c.in, " "));
  }
  EXPECT_EQ(cMessagesEnv({"LANGUAGE=de"}),
            (std::vector<std::string>{"LANGUAGE=de", "LC_MESSAGES=C"}));
}

}  // namespace
}  // namespace orvo::base

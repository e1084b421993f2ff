/*
 * Tests the command runner built from runPolicy: the locale environment a child sees, how stdout
 * and trimmed stderr become its result and exit error, and time-outs on the manual engine clock
 * alongside the caller's own deadline and cancellation. It also covers a grandchild that keeps the
 * output open, and the text and classification of CommandError. ScopedEnv changes the process
 * environment for one case and puts it back when it goes out of scope.
 */
#include "internal/sysnet/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/host.hpp"
#include "internal/sysnet/util.hpp"
#include "support/manual_clock.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::sysnet {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // The old value is saved only at the first change of a name, so setting it twice still restores
  // the original. nullopt means unset.
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Every saved name gets its original value back, and names that were unset are removed again.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Keeps the locale variables from env's output, sorted so that env's ordering does not matter.
std::vector<std::string> localeLines(const std::string& envOutput) {
  std::vector<std::string> out;
  for (const auto& line : lines(envOutput)) {
    if (line.starts_with("LANG=") || line.starts_with("LC_") || line.starts_with("LANGUAGE=")) {
      out.push_back(line);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Starts from runPolicy and changes only the time-out.
base::ExecRunner execRunner(std::chrono::steady_clock::duration timeout = kCommandTimeout) {
  auto policy = runPolicy();
  policy.timeout = timeout;
  return base::ExecRunner(policy);
}

// When LC_ALL is set, it is removed and its value fills LANG and LC_CTYPE if they were unset.
// LC_MESSAGES is always forced to C, so tool messages keep one language, and LANGUAGE passes
// through. An empty LC_ALL is simply dropped, so LC_CTYPE is not added.
TEST(ExecRunner, LocaleOfTheCommand) {
  auto runner = execRunner();
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> seen;
  } cases[] = {
      {{{"LC_ALL", "de_DE.UTF-8"},
        {"LANG", std::nullopt},
        {"LC_CTYPE", std::nullopt},
        {"LC_MESSAGES", "fr_FR.UTF-8"},
        {"LANGUAGE", "de"}},
       {"LANG=de_DE.UTF-8", "LANGUAGE=de", "LC_CTYPE=de_DE.UTF-8", "LC_MESSAGES=C"}},
      {{{"LC_ALL", ""},
        {"LANG", "en_GB.UTF-8"},
        {"LC_CTYPE", std::nullopt},
        {"LC_MESSAGES", std::nullopt},
        {"LANGUAGE", std::nullopt}},
       {"LANG=en_GB.UTF-8", "LC_MESSAGES=C"}},
      {{{"LC_ALL", std::nullopt},
        {"LANG", std::nullopt},
        {"LC_CTYPE", std::nullopt},
        {"LC_MESSAGES", "de_DE"},
        {"LANGUAGE", std::nullopt}},
       {"LC_MESSAGES=C"}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    auto r = runner.Run(base::Call::background(), "/usr/bin/env", {});
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(localeLines(r.out), c.seen);
  }
}

// Only stdout is returned as output. Stderr, trimmed of surrounding spaces and blank lines, goes
// after the exit status in the error. A missing program gives ENOENT.
TEST(ExecRunner, OutputAndFailures) {
  TempDir dir;
  auto runner = execRunner();
  auto ok = runner.Run(base::Call::background(), dir.script("ok", "echo fine; echo note >&2"), {});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.out, "fine\n");

  auto bad =
      runner.Run(base::Call::background(),
                 dir.script("bad", "echo partial; echo '  Permission denied\n' >&2; exit 2"), {});
  EXPECT_EQ(bad.out, "partial\n");
  EXPECT_EQ(bad.err.message(), "exit status 2: Permission denied");

  auto missing = runner.Run(base::Call::background(), dir.file("missing"), {"-x"});
  EXPECT_TRUE(base::isErrno(missing.err, ENOENT));
}

TEST(ExecRunner, TimeOutAndCancel) {
  TempDir dir;
  // The time-outs are on the engine clock, which the test moves once the program has made
  // its marker: a call that ends before the start fails the start instead.
  testing::ManualClock clock;
  // The script creates this marker before it sleeps, so the clock moves only once the program is
  // surely running.
  std::string started = dir.file("sleeper-started");
  std::thread mover([&] {
    EXPECT_TRUE(testing::waitForFile(started));
    clock.advance(1s);
  });
  auto timedOut = execRunner(1s).Run(
      base::Call::background(), dir.script("sleeper", ": > " + started + "; exec sleep 30"), {});
  mover.join();
  EXPECT_TRUE(base::is(timedOut.err, base::ErrDeadlineExceeded()));
  // The kill signal is appended to the deadline error's text.
  EXPECT_EQ(timedOut.err.message(), "context deadline exceeded (signal: killed)");

  // The caller's own deadline, longer than the time-out, stays in force: the time-out passes
  // while the program runs (it waits for a line on a named pipe, which the test opens for
  // both ways, so that neither side's open waits), and it finishes.
  std::string begun = dir.file("slow-started");
  std::string go = dir.file("slow-go");
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Opening the FIFO for both reading and writing returns at once, and it keeps a writer present,
  // so the script's read waits for the line rather than seeing end of file.
  int goFd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(goFd, 0);
  mover = std::thread([&] {
    EXPECT_TRUE(testing::waitForFile(begun));
    clock.advance(1s);
    EXPECT_EQ(::write(goFd, "go\n", 3), 3);
  });
  auto [longCall, release] = base::Call::background().withTimeout(5min);
  auto slow = execRunner(100ms).Run(
      longCall, dir.script("slow", ": > " + begun + "; read line < " + go + "; echo done"), {});
  mover.join();
  ::close(goFd);
  // Frees the deadline once the call has returned.
  release();
  EXPECT_FALSE(slow.err) << slow.err.message();
  EXPECT_EQ(slow.out, "done\n");

  // Cancelled once the program surely runs (it has made its marker).
  std::string marker = dir.file("started");
  auto [call, cancel] = base::Call::background().withCancel();
  // The cancel function is copied into the thread, so the thread does not depend on the structured
  // binding.
  std::thread canceller([&, cancelFn = cancel] {
    EXPECT_TRUE(testing::waitForFile(marker));
    cancelFn();
  });
  auto cancelled =
      execRunner().Run(call, dir.script("marked", ": > " + marker + "; exec sleep 30"), {});
  canceller.join();
  EXPECT_TRUE(base::is(cancelled.err, base::ErrCanceled()));
  EXPECT_EQ(cancelled.err.message(), "context canceled (signal: killed)");
}

TEST(ExecRunner, GrandchildHoldingTheOutputIsGivenTwoSeconds) {
  TempDir dir;
  // The background sleep inherits stdout and prints its pid, then the script exits while the sleep
  // still holds the pipe. The runner fails with the stderr text.
  auto r = execRunner().Run(base::Call::background(),
                            dir.script("bg", "sleep 30 & echo $!; echo started >&2"), {});
  ASSERT_FALSE(r.out.empty());
  ::kill(std::stoi(r.out), SIGKILL);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "exec: output still held open after the program ended: started");
}

// An empty argument, or one with a space, is quoted. The output's line breaks become " | ". An
// argument over 233 characters is cut to 233 plus "…", and output is cut to 300 plus "…". An
// argument of exactly 233 characters stays whole. An empty cause leaves "path: ".
TEST(CommandError, Text) {
  std::string longArg(240, 'x');
  std::string longOut(400, 'o');
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string output;
    base::Error err;
    std::string text;
  } cases[] = {
      {"/usr/bin/tool",
       {"", "a b", "plain"},
       "a\r\nb\n",
       base::Error::New("exit status 1"),
       "/usr/bin/tool \"\" \"a b\" plain: exit status 1: a | b"},
      // The output is not repeated when the cause holds it already.
      {"/bin/t",
       {},
       "Permission denied\n",
       base::Error::New("exit status 1: Permission denied"),
       "/bin/t: exit status 1: Permission denied"},
      {"/bin/t", {}, "", base::Error(), "/bin/t: "},
      {"/bin/t",
       {longArg},
       longOut,
       base::Error::New("e"),
       "/bin/t " + std::string(233, 'x') + "…: e: " + std::string(300, 'o') + "…"},
      {"/bin/t",
       {std::string(233, 'y')},
       "",
       base::Error::New("e"),
       "/bin/t " + std::string(233, 'y') + ": e"},
  };
  for (const auto& c : cases) {
    auto err = commandError(CommandError(c.path, c.args, c.output, c.err));
    EXPECT_EQ(err.message(), c.text);
    if (c.err) {
      // The command error wraps its cause, so matching by the cause succeeds.
      EXPECT_TRUE(base::is(err, c.err));
    }
  }
}

// "operation not permitted" in any case, or a must-be-root message, counts as needing
// administrator rights. A D-Bus autolaunch failure or the memory GSettings notice counts as a
// session problem, even from the output alone with no cause. Nothing here is treated as not
// supported.
TEST(CommandError, RecognisesAdministratorAndSessionFailures) {
  struct Case {
    std::string output;
    std::string cause;
    bool admin, session;
  } cases[] = {
      {"", "exit status 1: ip: RTNETLINK answers: OPERATION NOT PERMITTED", true, false},
      {"Error: must be run as root", "exit status 1", true, false},
      {"", "exit status 1: Cannot autolaunch D-Bus without X11 $DISPLAY", false, true},
      {"** (process): Using the 'memory' GSettings backend", "", false, true},
      {"no such service", "exit status 4", false, false},
  };
  for (const auto& c : cases) {
    auto err = commandError(CommandError(
        "/bin/t", {}, c.output, c.cause.empty() ? base::Error() : base::Error::New(c.cause)));
    EXPECT_EQ(base::is(err, ErrAdmin()), c.admin) << c.output << c.cause;
    EXPECT_EQ(base::is(err, ErrUserSession()), c.session) << c.output << c.cause;
    EXPECT_FALSE(base::is(err, ErrNotSupported()));
  }
  // Matching by cause still sees through the command error.
  auto cause = base::wrap(base::ErrDeadlineExceeded(), "x");
  // Even a cause that is itself wrapped still matches through the command error.
  EXPECT_TRUE(
      base::is(commandError(CommandError("/bin/t", {}, "", cause)), base::ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace orvo::internal::sysnet

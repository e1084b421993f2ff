#include "proxy/tun/runner.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_runner.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::tun {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(TunRunner, EnglishEnv) {
  EXPECT_EQ(runPolicy().commandEnv({"HOME=/root", "LC_ALL=de_DE.UTF-8", "LC_CTYPE=en_US.UTF-8", "LANGUAGE=de",
                        "LC_MESSAGES=de_DE"}),
            (std::vector<std::string>{"HOME=/root", "LC_CTYPE=en_US.UTF-8", "LANG=de_DE.UTF-8",
                                      "LC_MESSAGES=C"}));
  EXPECT_EQ(runPolicy().commandEnv({"HOME=/root"}), (std::vector<std::string>{"HOME=/root", "LC_MESSAGES=C"}));
}

TEST(TunRunner, FailuresAndPhrases) {
  TempDir dir;
  base::ExecRunner runner(runPolicy());

  auto gone = runner.Run(base::Call::background(),
                         dir.script("route", "echo out; echo ' Not In Table ' >&2; exit 1"),
                         {"delete", "10.0.0.0/8"});
  EXPECT_EQ(gone.out, "out\n");
  auto* ce = base::as<CommandError>(gone.err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Output, "Not In Table");
  EXPECT_EQ(gone.err.message(),
            dir.file("route") + " delete 10.0.0.0/8: exit status 1: Not In Table");
  EXPECT_TRUE(errText(gone.err, gone.out, {"not in table"}));
  EXPECT_FALSE(errText(gone.err, gone.out, {"no such process"}));
  EXPECT_FALSE(errText(gone.err, gone.out, {}));
  EXPECT_EQ(outputOf(gone.err, "o"), "o\n" + gone.err.message());
  EXPECT_EQ(outputOf(base::Error(), "o"), "o");

  // Silent on standard error: the standard output stands in.
  auto quiet =
      runner.Run(base::Call::background(), dir.script("q", "echo 'File exists'; exit 2"), {});
  EXPECT_EQ(base::as<CommandError>(quiet.err)->Output, "File exists");

  auto missing = runner.Run(base::Call::background(), dir.file("none"), {"a"});
  EXPECT_TRUE(base::isErrno(missing.err, ENOENT));
  EXPECT_EQ(base::as<CommandError>(missing.err)->Output, "");

  // A command killed when its call ends: the reason, then what it wrote before. The call
  // is cancelled once the command has written (it makes its marker after the output).
  std::string marker = dir.file("started");
  auto [call, cancel] = base::Call::background().withCancel();
  std::thread canceller([&, cancelFn = cancel] {
    EXPECT_TRUE(testing::waitForFile(marker));
    cancelFn();
  });
  auto killed = runner.Run(call, dir.script("k", "echo hi; : > " + marker + "; exec sleep 30"), {});
  canceller.join();
  EXPECT_TRUE(base::is(killed.err, base::ErrCanceled()));
  EXPECT_EQ(killed.err.message(), dir.file("k") + ": context canceled (signal: killed): hi");

  // The runner's own time-out ends a command that takes too long. It is on the engine
  // clock, which moves only once the command has made its marker: a call that has ended
  // before fails the start instead.
  testing::ManualClock clock;
  std::string begun = dir.file("slow-started");
  std::thread mover([&] {
    EXPECT_TRUE(testing::waitForFile(begun));
    clock.advance(1s);
  });
  auto policy = runPolicy();
  policy.timeout = 1s;
  base::ExecRunner quick(policy);
  auto slow =
      quick.Run(base::Call::background(), dir.script("s", ": > " + begun + "; exec sleep 30"), {});
  mover.join();
  EXPECT_TRUE(base::is(slow.err, base::ErrDeadlineExceeded()));
  EXPECT_EQ(slow.err.message(), dir.file("s") + ": context deadline exceeded (signal: killed)");
}

TEST(TunRunner, FakeReadsLikeTheRealRunner) {
  testing::FakeRunner fake(runPolicy());
  fake.script.expect({"/sbin/route", "-n", "delete", "default"}).err("not in table\n").exit(1);
  fake.script.expect({"/sbin/ifconfig", "utun9"}).fail(base::Error::New("fork/exec: boom"));
  auto r = fake.Run(base::Call::background(), "/sbin/route", {"-n", "delete", "default"});
  EXPECT_EQ(r.err.message(), "/sbin/route -n delete default: exit status 1: not in table");
  auto f = fake.Run(base::Call::background(), "/sbin/ifconfig", {"utun9"});
  EXPECT_EQ(f.err.message(), "/sbin/ifconfig utun9: fork/exec: boom");
  EXPECT_EQ(fake.script.calls(),
            (std::vector<std::vector<std::string>>{{"/sbin/route", "-n", "delete", "default"},
                                                   {"/sbin/ifconfig", "utun9"}}));
}

}  // namespace
}  // namespace orvo::proxy::tun

/*
 * Tests Host as seen by the system-settings code: commands run through a scripted runner, with the
 * error text and error kinds a failed or timed-out command produces; the privilege and support
 * errors; tool lookup, the clock and the Windows folder; and the process-wide Local host. FakeHost
 * supplies the runner, clock, environment, tool table and the admin and session tests, and the
 * Host it returns reads them, so changing a fake field after fake.host() still changes what the
 * host answers.
 */
#include "internal/sysnet/host.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "support/manual_clock.hpp"
#include "support/sysnet_fakes.hpp"

namespace orvo::internal::sysnet {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

TEST(Host, RunThroughTheRunner) {
  testing::FakeHost fake("darwin");
  // Each expect queues one scripted command; the test later requires calls() to match them in this
  // order and pending() to be empty, so every command scripted here must actually be run.
  fake.script().expect({"/usr/sbin/networksetup", "-listallnetworkservices"}).out("Wi-Fi\n");
  fake.script()
      .expect({"/usr/sbin/networksetup", "-setwebproxy", "Wi-Fi", "127.0.0.1", "8080"})
      .out("** Error: Operation not permitted\n")
      .err("need root\n")
      .exit(14);
  // The delay is far longer than the 20ms timeout used below, so only the deadline can end this
  // command.
  fake.script().expect({"/bin/slow"}).delay(10s);
  Host h = fake.host();

  auto list =
      h.run(base::Call::background(), "/usr/sbin/networksetup", {"-listallnetworkservices"});
  EXPECT_FALSE(list.err);
  EXPECT_EQ(list.out, "Wi-Fi\n");

  auto set = h.run(base::Call::background(), "/usr/sbin/networksetup",
                   {"-setwebproxy", "Wi-Fi", "127.0.0.1", "8080"});
  EXPECT_EQ(set.out, "** Error: Operation not permitted\n");
  // The error text is built as command line, exit status, stderr, then stdout, with trailing
  // newlines dropped from both streams.
  EXPECT_EQ(set.err.message(),
            "/usr/sbin/networksetup -setwebproxy Wi-Fi 127.0.0.1 8080: exit status 14: need root: "
            "** Error: Operation not permitted");
  // The same failure must also match ErrAdmin, so callers can tell a missing privilege from other
  // command failures.
  EXPECT_TRUE(base::is(set.err, ErrAdmin()));
  auto* ce = base::as<CommandError>(set.err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Path, "/usr/sbin/networksetup");
  // Args holds the four arguments only, not the path.
  EXPECT_EQ(ce->Args.size(), 4u);

  // The slow command is killed when the call's deadline passes on the engine clock.
  testing::ManualClock clock;
  auto [call, release] = base::Call::background().withTimeout(20ms);
  // The call is captured by value so the background task keeps its own copy while the test goes
  // on.
  auto running = std::async(std::launch::async, [&, c = call] { return h.run(c, "/bin/slow", {}); });
  clock.advance(20ms);
  // get blocks until run returns; the message adds "(signal: killed)" to show the process was
  // stopped rather than exiting by itself.
  auto slow = running.get();
  // release is called only after the result is in, so the deadline is still live while the command
  // runs.
  release();
  EXPECT_TRUE(base::is(slow.err, base::ErrDeadlineExceeded()));
  EXPECT_EQ(slow.err.message(), "/bin/slow: context deadline exceeded (signal: killed)");

  EXPECT_EQ(
      fake.script().calls(),
      (std::vector<Argv>{{"/usr/sbin/networksetup", "-listallnetworkservices"},
                         {"/usr/sbin/networksetup", "-setwebproxy", "Wi-Fi", "127.0.0.1", "8080"},
                         {"/bin/slow"}}));
  // Every scripted command was consumed.
  EXPECT_TRUE(fake.script().pending().empty());
}

TEST(Host, RunWithoutRunner) {
  Host h;
  // A default Host has no runner: run returns empty output and an error naming the full command
  // line.
  auto r = h.run(base::Call::background(), "/usr/bin/gsettings", {"get", "x"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.message(), "/usr/bin/gsettings get x: no Runner configured");
}

TEST(Host, PrivilegeAndSupportErrors) {
  testing::FakeHost fake("plan9");
  Host h = fake.host();
  fake.admin = false;
  fake.system = true;
  auto admin = h.needAdmin("changing the system DNS");
  // The text is built as "<what>: " followed by the ErrAdmin message.
  EXPECT_EQ(admin.message(), "changing the system DNS: sysnet: administrator rights are required");
  EXPECT_TRUE(base::is(admin, ErrAdmin()));
  auto user = h.needUser("changing the desktop proxy");
  EXPECT_EQ(user.message(),
            "changing the desktop proxy: sysnet: must run as the logged-in user in their desktop "
            "session");
  EXPECT_TRUE(base::is(user, ErrUserSession()));
  auto unsupported = h.unsupported("system proxy");
  // unsupported puts the host's OS name after the feature name.
  EXPECT_EQ(unsupported.message(), "system proxy on plan9: sysnet: not supported on this system");
  EXPECT_TRUE(base::is(unsupported, ErrNotSupported()));

  fake.admin = true;
  fake.system = false;
  EXPECT_FALSE(h.needAdmin("x"));
  EXPECT_FALSE(h.needUser("x"));
  // Unset tests count as "no".
  Host bare;
  EXPECT_TRUE(base::is(bare.needAdmin("x"), ErrAdmin()));
  // The session test reads as "no", so the host is not a system service and needUser passes.
  EXPECT_FALSE(bare.needUser("x"));
}

TEST(Host, ToolNowAndWindowsDir) {
  testing::FakeHost fake("windows");
  // A tool mapped to an empty path counts as not found.
  fake.tools = {{"gsettings", "/usr/bin/gsettings"}, {"empty", ""}};
  Host h = fake.host();
  EXPECT_EQ(h.tool("gsettings"), "/usr/bin/gsettings");
  EXPECT_EQ(h.tool("empty"), std::nullopt);
  EXPECT_EQ(h.tool("kwriteconfig6"), std::nullopt);
  EXPECT_EQ(Host().tool("gsettings"), std::nullopt);
  EXPECT_EQ(h.now(), fake.clock.now());

  struct Case {
    std::optional<std::string> root;
    std::string dir;
  } cases[] = {{"D:\\Win\\\\", "D:\\Win"}, {"\\\\", "C:\\Windows"}, {std::nullopt, "C:\\Windows"}};
  for (const auto& c : cases) {
    // Cleared on every pass so the unset case does not inherit the previous SystemRoot.
    fake.env.clear();
    if (c.root) fake.env["SystemRoot"] = *c.root;
    EXPECT_EQ(h.windowsDir(), c.dir);
  }
}

TEST(Host, LocalIsBuiltOnce) {
  const Host* seen[4] = {};
  std::vector<std::thread> threads;
  // Four threads race to the first call of Local; each must get the same object.
  for (auto& s : seen) threads.emplace_back([&s] { s = &Local(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, &Local());

  const Host& h = Local();
  EXPECT_EQ(h.OS, "linux");
  const char* tmp = ::getenv("TMPDIR");
  // TMPDIR counts only when set and non-empty, else "/tmp"; HOME falls back to an empty string.
  EXPECT_EQ(h.TempDir, tmp && *tmp ? tmp : "/tmp");
  const char* home = ::getenv("HOME");
  EXPECT_EQ(h.HomeDir, home ? home : "");
  EXPECT_EQ(h.IsAdmin(), ::geteuid() == 0);
  EXPECT_EQ(h.getenv("PATH"), ::getenv("PATH"));
  auto sh = h.tool("sh");
  ASSERT_TRUE(sh);
  // Lookup on the real host returns a path to sh, so its last character is 'h'.
  EXPECT_EQ(sh->back(), 'h');
}

}  // namespace
}  // namespace orvo::internal::sysnet

// The program's own parts in the test's process: the help text, the option rules and
// errors of "user-proxy", and "cleanup" over a service host under a temporary root and a
// stand-in settings backend.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/proxyd/commands.hpp"
#include "cmd/proxyd/flags.hpp"
#include "internal/svc/fixture.hpp"
#include "internal/sysnet/fake_backend.hpp"
#include "internal/sysnet/journal.hpp"
#include "support/captured_file.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"

namespace orvo::cmd::proxyd {
namespace {

namespace engine = internal::engine;
namespace svc = internal::svc;
namespace sysnet = internal::sysnet;
using Strings = std::vector<std::string>;

TEST(SplitSemi, Entries) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"localhost;127.0.0.1;<local>", {"localhost", "127.0.0.1", "<local>"}},
      {" a ;\tb\t; c d ", {"a", "b", "c d"}},
      {";; \t ;", {}},
      {"", {}},
      {"x;", {"x"}},
      {"\"a;b\"", {"\"a", "b\""}},  // quotes mean nothing
      {"\na\n; b", {"\na\n", "b"}},  // only blanks and tabs are stripped
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(splitSemi(text), want) << text;
  }
}

TEST(Flags, Rules) {
  struct Case {
    Strings args;
    bool ok;
    std::string a;  // the value of -a after parsing
    Strings rest;
    std::string out;
  };
  const std::string usage =
      "Usage of cmd:\n"
      "  -a string\n    \tthe a option (default \"A\")\n"
      "  -b string\n    \tthe b option\n";
  const std::vector<Case> cases = {
      {{}, true, "A", {}, ""},
      {{"-a", "x"}, true, "x", {}, ""},
      {{"--a", "x", "rest", "-b", "y"}, true, "x", {"rest", "-b", "y"}, ""},
      {{"-a=x=y"}, true, "x=y", {}, ""},
      {{"--a="}, true, "", {}, ""},
      {{"-a", "-b"}, true, "-b", {}, ""},  // the next argument, whatever it looks like
      {{"-a", "1", "-a", "2"}, true, "2", {}, ""},
      {{"--", "-a", "x"}, true, "A", {"-a", "x"}, ""},
      {{"-", "-a", "x"}, true, "A", {"-", "-a", "x"}, ""},
      {{"-a"}, false, "A", {}, "flag needs an argument: -a\n" + usage},
      {{"-c", "x"}, false, "A", {}, "flag provided but not defined: -c\n" + usage},
      {{"---a", "x"}, false, "A", {}, "bad flag syntax: ---a\n" + usage},
      {{"-=x"}, false, "A", {}, "bad flag syntax: -=x\n" + usage},
      {{"-h"}, false, "A", {}, usage},
      {{"--help"}, false, "A", {}, usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::CapturedFile out;
    FlagSet flags("cmd", out.file());
    std::string a = "A";
    std::string b;
    flags.String("b", &b, "the b option");
    flags.String("a", &a, "the a option");
    EXPECT_EQ(static_cast<bool>(flags.Parse(c.args)), c.ok);
    EXPECT_EQ(a, c.a);
    if (c.ok) {
      EXPECT_EQ(flags.Args(), c.rest);
    }
    EXPECT_EQ(out.text(), c.out);
  }
}

class Commands : public ::testing::Test {
 protected:
  Commands() {
    service.spec = serviceSpec();
    deps.Proc.Host = service.host;
    deps.Proc.Out = out.file();
    deps.Proc.Err = err.file();
    deps.Proc.Log = [](std::string_view) {};
    deps.Proc.Program = "proxyd";
    deps.System = std::make_shared<const sysnet::Host>(
        sysnet::fake::withKinds(system.host(), {"test-proxy"}));
  }

  int run(const Strings& args) { return engine::run(args, NewApp(deps), deps.Proc); }
  std::string journalPath() const {
    return service.paths().DataDir + "/system-journal.json";
  }
  // A journal with what a service that ended without restoring would leave behind.
  void recordChange(const std::string& path, const std::string& value) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto journal = sysnet::Journal::NewJournal(path, deps.System);
    auto st = journal->protect(
        base::Call::background(), "test-proxy",
        [&] { return sysnet::fake::snapshot(*deps.System, "test-proxy", {{"Wi-Fi", value}}); },
        [](const sysnet::Snapshot&) { return base::ok(); });
    ASSERT_TRUE(st) << st.error().message();
  }

  svc::ServiceHost service{"darwin"};
  testing::FakeHost system{"darwin"};  // the service host's own system, as on one machine
  testing::CapturedFile out;
  testing::CapturedFile err;
  Deps deps;
  testing::TempDir dir;
};

TEST_F(Commands, HelpText) {
  testing::CapturedFile w;
  engine::usage(w.file(), NewApp(deps));
  EXPECT_EQ(
      w.text(),
      "Orvo Proxy Manager engine 1.0.0\n"
      "\n"
      "Usage:\n"
      "  orvo-proxy-manager serve --stdio\n"
      "  orvo-proxy-manager service run|install --user <uid/SID> [--app <path>]|uninstall "
      "[--purge]|stop|status\n"
      "  orvo-proxy-manager version\n"
      "\n"
      "Helper the app runs as the signed-in user (Windows and Linux, where the system proxy is "
      "per user):\n"
      "  proxyd user-proxy set --manual 127.0.0.1:7890 --state <file>   point this user's proxy "
      "settings at the local port\n"
      "  proxyd user-proxy restore --state <file>                       put them back\n"
      "\n"
      "Administrator:\n"
      "  proxyd cleanup                                                 stop the service and "
      "undo what it changed\n"
      "                                                                 (routes, DNS and system "
      "proxy settings)\n");
}

TEST_F(Commands, UserProxyRefusals) {
  std::string state = dir.file("state.json");
  const std::string options =
      "Usage of user-proxy:\n"
      "  -bypass string\n"
      "    \thosts that skip the proxy, separated by ; (default \"localhost;127.0.0.1;<local>\")\n"
      "  -manual string\n"
      "    \thost:port of the local proxy (HTTP, HTTPS and SOCKS)\n"
      "  -state string\n"
      "    \tjournal file that keeps the previous settings\n";
  struct Case {
    Strings args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "usage: user-proxy set|restore …\n"},
      {{"set"}, 2, "--state is required\n"},  // before the missing "--manual"
      {{"set", "--manual", "127.0.0.1:7890"}, 2, "--state is required\n"},
      {{"set", "--state", state}, 2, "--manual is required\n"},
      {{"set", "-state=" + state, "--manual="}, 2, "--manual is required\n"},
      {{"restore", "state.json", "--state", state}, 2, "--state is required\n"},  // options end
      {{"frob", "--state", state}, 2, ""},
      {{"set", "--proxy", "x"}, 2, "flag provided but not defined: -proxy\n" + options},
      {{"set", "--state"}, 2, "flag needs an argument: -state\n" + options},
      {{"restore", "-h"}, 2, options},
      {{"set", "--state", state, "--manual", "nonsense"}, 1,
       "sysnet: \"nonsense\" is not host:port: address nonsense: missing port in address\n"},
      {{"set", "--state", state, "--manual", "127.0.0.1:7890", "--bypass", "ok;-bad"}, 1,
       "sysnet: invalid bypass entry \"-bad\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::CapturedFile e;
    deps.Proc.Err = e.file();
    EXPECT_EQ(userProxy(deps, c.args), c.code);
    EXPECT_EQ(e.text(), c.err);
  }
  EXPECT_TRUE(system.script().calls().empty());
}

TEST_F(Commands, UserProxyRestoreWithoutARecordDoesNothing) {
  std::string missing = dir.file("missing.json");
  std::string other = dir.file("other.json");
  recordChange(other, "before");
  for (const auto& path : {missing, other}) {
    EXPECT_EQ(userProxy(deps, {"restore", "--state", path}), 0);
  }
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(sysnet::fake::takeRestored().empty());
  EXPECT_EQ(sysnet::Journal::NewJournal(other, deps.System)->current().size(), 1u);
}

TEST_F(Commands, CleanupNeedsAdministrator) {
  service.isRoot = false;
  recordChange(journalPath(), "before");
  EXPECT_EQ(run({"cleanup"}), 77);
  EXPECT_EQ(err.text(),
            "cleanup needs administrator rights: run it with sudo (macOS, Linux) or from an "
            "elevated prompt (Windows)\n");
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(service.script().calls().empty());
  EXPECT_TRUE(sysnet::fake::takeRestored().empty());
}

TEST_F(Commands, CleanupWithNothingRecorded) {
  // Not running: nothing to stop.
  service.script()
      .expect({"/bin/launchctl", "print", "system/" + service.spec.Label})
      .exit(113)
      .err("Could not find service\n");
  EXPECT_EQ(run({"cleanup", "ignored"}), 0);
  EXPECT_EQ(out.text(), "cleaned up\n");
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(service.script().pending().empty());
}

// What a service that ended without restoring left in its journal is put back; the
// running service is stopped first.
TEST_F(Commands, CleanupRestoresWhatTheServiceLeft) {
  recordChange(journalPath(), "before");
  service.script()
      .expect({"/bin/launchctl", "print", "system/" + service.spec.Label})
      .out("system/x = {\n\tstate = running\n}\n");
  service.script().expect({"/bin/launchctl", "bootout", "system/" + service.spec.Label});
  EXPECT_EQ(run({"cleanup"}), 0);
  EXPECT_EQ(err.text(), "info: system proxy settings restored\n");
  EXPECT_EQ(out.text(), "cleaned up\n");
  EXPECT_EQ(sysnet::fake::takeRestored(),
            (std::vector<sysnet::fake::Restored>{{"test-proxy", {{"Wi-Fi", "before"}}}}));
  EXPECT_TRUE(sysnet::Journal::NewJournal(journalPath(), deps.System)->current().empty());
  EXPECT_TRUE(service.script().pending().empty());
}

TEST_F(Commands, CleanupThatFails) {
  recordChange(journalPath(), "fail");
  service.script()
      .expect({"/bin/launchctl", "print", "system/" + service.spec.Label})
      .exit(113);
  EXPECT_EQ(run({"cleanup"}), 1);
  EXPECT_EQ(err.text(), "restore system settings: restore test-proxy: cannot restore Wi-Fi\n");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(sysnet::Journal::NewJournal(journalPath(), deps.System)->current().size(), 1u);

}

}  // namespace
}  // namespace orvo::cmd::proxyd

// The command table and the service commands in the test's process: a service host under a
// temporary root whose manager (launchd here) is played by the fake runner, and captured
// standard output and error.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/platform.hpp"
#include "internal/engine/app.hpp"
#include "internal/svc/appwatch.hpp"
#include "internal/svc/fixture.hpp"
#include "support/captured_file.hpp"

namespace orvo::internal::engine {
namespace {

using Argv = std::vector<std::string>;

// Fixture that points the App and Process at the fake service host: svc.spec is shared so labels
// and paths match what the runner expects, and tests that need their own output swap proc.Out or
// proc.Err for fresh captures.
class Frame : public ::testing::Test {
 protected:
  Frame() {
    app.Spec = svc.spec;
    app.Name = "Test engine";
    app.Usage = "\nMore:\n  test-only";
    proc.Host = svc.host;
    proc.Out = out.file();
    proc.Err = err.file();
    proc.Log = [this](std::string_view line) { logged.emplace_back(line); };
    // The uninstall warning takes its command name from this path: "/usr/local/bin/proxyd" shows
    // up there as "proxyd cleanup".
    proc.Program = "/usr/local/bin/proxyd";
  }

  // Returns the exit code engine::run gives for these arguments; all output goes to whatever
  // proc.Out and proc.Err hold at the time.
  int run(const Argv& args) { return engine::run(args, app, proc); }

  // The expected usage is the name and version, then the built-in commands under the fixed program
  // name, then app.Usage verbatim, so the test-only block comes last.
  std::string usageText() const {
    return "Test engine 1.0.0\n\nUsage:\n"
           "  orvo-proxy-manager serve --stdio\n"
           "  orvo-proxy-manager service run|install --user <uid/SID> [--app <path>]|uninstall "
           "[--purge]|stop|status\n"
           "  orvo-proxy-manager version\n"
           "\nMore:\n  test-only\n";
  }
  // Expects launchd's unload of the job.
  void expectBootout() {
    svc.script().expect({"/bin/launchctl", "bootout", "system/" + svc.spec.Label});
  }
  // Queues the four launchctl calls of an install: bootout of any earlier job, bootstrap of the
  // job file, enable, then kickstart -k to restart it.
  void expectInstall() {
    expectBootout();
    svc.script().expect({"/bin/launchctl", "bootstrap", "system", svc.paths().Job});
    svc.script().expect({"/bin/launchctl", "enable", "system/" + svc.spec.Label});
    svc.script().expect({"/bin/launchctl", "kickstart", "-k", "system/" + svc.spec.Label});
  }

  svc::ServiceHost svc{"darwin"};
  testing::CapturedFile out;
  testing::CapturedFile err;
  std::vector<std::string> logged;
  App app;
  Process proc;
};

// The built-in commands are tried before app.Commands, and an app command gets only the arguments
// after its own name.
TEST_F(Frame, CommandTable) {
  Argv extraArgs;
  app.Commands["extra"] = [&](Argv args) {
    extraArgs = args;
    return 5;
  };
  app.Commands["version"] = [](Argv) { return 9; };  // never reached: built-ins come first
  // The version line adds the platform and architecture in parentheses after the name and version.
  std::string version = fmt::format("Test engine 1.0.0 ({}/{})\n", base::kPlatform, base::kArch);
  struct Case {
    Argv args;
    int code;
    std::string out;
    std::string err;
  };
  // Help flags ignore anything after them. "service" alone prints usage to standard error with
  // code 2. An unknown service subcommand is reported under "service". Matching is case-sensitive,
  // and quotes in a name are escaped in the message.
  const std::vector<Case> cases = {
      {{}, 0, usageText(), ""},
      {{"help"}, 0, usageText(), ""},
      {{"-h"}, 0, usageText(), ""},
      {{"--help", "x"}, 0, usageText(), ""},
      {{"version"}, 0, version, ""},
      {{"-v"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"service"}, 2, "", usageText()},
      {{"service", "bogus"}, 2, "", "unknown command \"service\"\n\n" + usageText()},
      {{"service", "Status"}, 2, "", "unknown command \"service\"\n\n" + usageText()},
      {{"Version"}, 2, "", "unknown command \"Version\"\n\n" + usageText()},
      {{"bo\"gus", "x"}, 2, "", "unknown command \"bo\\\"gus\"\n\n" + usageText()},
      {{"extra", "a", "--b"}, 5, "", ""},
  };
  // Fresh captures for each case, so one case's output never leaks into the next comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::CapturedFile o, e;
    proc.Out = o.file();
    proc.Err = e.file();
    EXPECT_EQ(run(c.args), c.code);
    EXPECT_EQ(o.text(), c.out);
    EXPECT_EQ(e.text(), c.err);
  }
  // Only the "extra" case reaches the app's command, and it got {"a", "--b"} without its own name.
  EXPECT_EQ(extraArgs, (Argv{"a", "--b"}));
  EXPECT_TRUE(svc.script().calls().empty());
}

// The option rule of "service install", seen through the refusal of a user that is not a
// number, which quotes the value found.
TEST_F(Frame, InstallOptionRule) {
  // The value quoted is the first non-empty --user. "--user=" counts as empty, so {"--user=",
  // "--user", "abc"} gives "abc", while "bob" beats a later "carol". "=a=b" splits at the first
  // "=", a bare --user takes the next argument even if it is "--app", and "-user" is not
  // recognised.
  const std::vector<std::pair<Argv, std::string>> cases = {
      {{}, ""},
      {{"--user"}, ""},
      {{"--user="}, ""},
      {{"--user=", "--user", "abc"}, "abc"},
      {{"--user=a=b"}, "a=b"},
      {{"--user", "--app", "x"}, "--app"},
      {{"--app", "/A.app", "--user=bob", "--user", "carol"}, "bob"},
      {{"-user", "dave"}, ""},
  };
  for (const auto& [args, value] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    testing::CapturedFile e;
    proc.Err = e.file();
    Argv full{"service", "install"};
    full.insert(full.end(), args.begin(), args.end());
    // Each case is refused with 1 before any call to the service manager.
    EXPECT_EQ(run(full), 1);
    EXPECT_EQ(e.text(), fmt::format("install failed: --user must be a numeric uid on macOS, got "
                                    "\"{}\"\n",
                                    value));
  }
  EXPECT_TRUE(svc.script().calls().empty());
}

TEST_F(Frame, Install) {
  // Without administrator rights install exits 77 and touches nothing.
  svc.isRoot = false;
  EXPECT_EQ(run({"service", "install", "--user", "501"}), 77);
  EXPECT_EQ(err.text(), "install failed: administrator rights are required\n");
  EXPECT_TRUE(svc.script().calls().empty());
  svc.isRoot = true;

  // An engine outside an app and no "--app": nothing keeps track of the app.
  testing::CapturedFile e1;
  proc.Err = e1.file();
  // No "--app" and no app around the engine: the install succeeds with a note, writes the token
  // and leaves no app record.
  expectInstall();
  EXPECT_EQ(run({"service", "install", "--user", "501"}), 0);
  EXPECT_EQ(out.text(), "installed and started\n");
  EXPECT_EQ(e1.text(),
            "note: the app's location is unknown, so the service stays until it is uninstalled\n");
  EXPECT_TRUE(std::filesystem::exists(svc.paths().Token));
  EXPECT_FALSE(std::filesystem::exists(svc.paths().AppRecord));

  // The app given is recorded.
  testing::CapturedFile e2;
  proc.Err = e2.file();
  expectInstall();
  // The "--app=" form and the option order do not matter; the path is stored as given.
  EXPECT_EQ(run({"service", "install", "--app=/Applications/Orvo.app", "--user=501"}), 0);
  EXPECT_EQ(e2.text(), "");
  auto record = svc::readAppRecordAt(svc.paths().AppRecord);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Path, "/Applications/Orvo.app");

  // A record that cannot be written is reported; the installation stands.
  std::filesystem::remove(svc.paths().AppRecord);
  // A directory in place of the record makes the final rename of the ".new" file fail. The failure
  // is reported as a note, and the exit code stays 0.
  std::filesystem::create_directories(svc.paths().AppRecord + "/x");
  testing::CapturedFile e3;
  proc.Err = e3.file();
  expectInstall();
  EXPECT_EQ(run({"service", "install", "--user=501", "--app", "/Applications/Orvo.app"}), 0);
  EXPECT_EQ(e3.text(), "note: the service cannot keep track of its app: rename " +
                           svc.paths().AppRecord + ".new " + svc.paths().AppRecord +
                           ": is a directory\n");
  EXPECT_TRUE(svc.script().pending().empty());
}

TEST_F(Frame, Uninstall) {
  int cleanups = 0;
  base::Status cleanupResult = base::fail("restore system settings: boom");
  // The cleanup logs at debug and info, so the output shows whether debug lines are dropped.
  app.Cleanup = [&](LogFn log) {
    ++cleanups;
    log("debug", "not shown");
    log("info", "system proxy settings restored");
    return cleanupResult;
  };

  // The rights check comes before the cleanup runs.
  svc.isRoot = false;
  EXPECT_EQ(run({"service", "uninstall"}), 77);
  EXPECT_EQ(err.text(), "uninstall failed: administrator rights are required\n");
  EXPECT_EQ(cleanups, 0);
  EXPECT_TRUE(svc.script().calls().empty());
  svc.isRoot = true;

  // The cleanup's failure does not stop the removal; the code tells the caller to retry.
  svc.put(svc.paths().Job, "job");
  svc.put(svc.paths().DataDir + "/profiles/default.json", "{}");
  testing::CapturedFile e1;
  proc.Err = e1.file();
  // Two bootouts: the service is stopped before the cleanup runs and unloaded again by the
  // removal. A failed cleanup still removes the job but exits 3. The data folder stays without
  // --purge.
  expectBootout();  // Stop
  expectBootout();  // Uninstall
  EXPECT_EQ(run({"service", "uninstall"}), 3);
  EXPECT_EQ(out.text(), "removed\n");
  EXPECT_EQ(e1.text(),
            "info: system proxy settings restored\n"
            "warning: removed, but some changes could not be undone: restore system settings: "
            "boom (run \"proxyd cleanup\" as administrator to retry)\n");
  EXPECT_FALSE(std::filesystem::exists(svc.paths().Job));
  EXPECT_TRUE(std::filesystem::exists(svc.paths().DataDir + "/profiles/default.json"));

  // "--purge" anywhere takes the data folder too.
  cleanupResult = base::ok();
  testing::CapturedFile e2;
  proc.Err = e2.file();
  expectBootout();
  expectBootout();
  // "--purge" is found even after an unrelated "x".
  EXPECT_EQ(run({"service", "uninstall", "x", "--purge"}), 0);
  EXPECT_EQ(e2.text(), "info: system proxy settings restored\n");
  EXPECT_FALSE(std::filesystem::exists(svc.paths().DataDir));

  // Without a cleanup there is nothing to stop first.
  app.Cleanup = nullptr;
  expectBootout();
  EXPECT_EQ(run({"service", "uninstall"}), 0);
  EXPECT_EQ(cleanups, 2);
  EXPECT_TRUE(svc.script().pending().empty());
}

// Stop needs administrator rights: 77 without them, one bootout and "stopped" with them.
TEST_F(Frame, Stop) {
  svc.isRoot = false;
  EXPECT_EQ(run({"service", "stop"}), 77);
  EXPECT_EQ(err.text(), "stop failed: administrator rights are required\n");
  svc.isRoot = true;
  expectBootout();
  EXPECT_EQ(run({"service", "stop"}), 0);
  EXPECT_EQ(out.text(), "stopped\n");
  EXPECT_TRUE(svc.script().pending().empty());
}

// Status always exits 0 and prints one JSON line. "installed" follows whether the job file exists;
// "running" follows launchctl print. Exit 113 counts as not running, as does "state = not
// running". Extra arguments are ignored.
TEST_F(Frame, Status) {
  svc.isRoot = false;  // status needs no rights
  svc::Paths p = svc.paths();
  auto line = [&](bool installed, bool running) {
    return fmt::format(
        "{{\"installed\":{},\"running\":{},\"binary\":\"{}\",\"socket\":\"{}\",\"token\":\"{}\"}}\n",
        installed, running, p.Copy, p.Socket, p.Token);
  };
  Argv print{"/bin/launchctl", "print", "system/" + svc.spec.Label};

  svc.script().expect(print).exit(113).err("Could not find service\n");
  EXPECT_EQ(run({"service", "status"}), 0);
  svc.put(p.Job, "job");
  svc.script().expect(print).out("system/x = {\n\tstate = not running\n}\n");
  EXPECT_EQ(run({"service", "status"}), 0);
  svc.script().expect(print).out("system/x = {\n\tstate = running\n}\n");
  EXPECT_EQ(run({"service", "status", "extra"}), 0);
  EXPECT_EQ(out.text(), line(false, false) + line(true, false) + line(true, true));
  EXPECT_TRUE(svc.script().pending().empty());
}

// The places status names are those of the host's system.
TEST_F(Frame, StatusNamesTheHostsOwnPlaces) {
  // For each system the query and the three paths differ, all placed under the host's temporary
  // root. No job file exists, so "installed" is false while the answer makes "running" true.
  struct Case {
    std::string os;
    Argv query;
    std::string answer;                 // a running job
    std::string binary, socket, token;  // under the root
  };
  const std::string label = svc.spec.Label;
  const std::vector<Case> cases = {
      {"darwin",
       {"/bin/launchctl", "print", "system/" + label},
       "state = running\n",
       "/Library/PrivilegedHelperTools/" + label,
       "/var/run/" + label + ".sock",
       "/Library/Application Support/" + label + "/token"},
      {"linux",
       {"/usr/bin/systemctl", "is-active", label + ".service"},
       "active\n",
       "/usr/local/libexec/" + label,
       "/run/" + label + ".sock",
       "/var/lib/" + label + "/token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    svc::ServiceHost host(c.os);
    host.spec = svc.spec;
    proc.Host = host.host;
    testing::CapturedFile shown;
    proc.Out = shown.file();
    host.script().expect(c.query).out(c.answer);
    EXPECT_EQ(run({"service", "status"}), 0);
    const std::string root = host.root.path();
    EXPECT_EQ(shown.text(),
              fmt::format("{{\"installed\":false,\"running\":true,\"binary\":\"{}\",\"socket\":"
                          "\"{}\",\"token\":\"{}\"}}\n",
                          root + c.binary, root + c.socket, root + c.token));
    EXPECT_TRUE(host.script().pending().empty());
  }
}

// cliLog writes "level: message" lines and drops debug.
TEST(CliLog, DropsDebugLines) {
  testing::CapturedFile w;
  LogFn log = cliLog(w.file());
  log("debug", "hidden");
  log("info", "routes restored");
  log("warn", "a: b");
  EXPECT_EQ(w.text(), "info: routes restored\nwarn: a: b\n");
}

}  // namespace
}  // namespace orvo::internal::engine

// Install, status, stop, uninstall and retire under a temporary root, once with the launchd
// form and once with the systemd form, the manager's tool played by the fake runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "internal/svc/files.hpp"
#include "internal/svc/launchd.hpp"
#include "internal/svc/systemd.hpp"
#include "internal/svc/fixture.hpp"

namespace orvo::internal::svc {
namespace {

using Argv = std::vector<std::string>;
using Commands = std::vector<Argv>;

// How one form spells each job of the manager.
struct Form {
  std::string name;
  std::string os;
  std::string tool;
  // Each job is a list of the tool's commands without the tool itself. For systemd, bootout is two
  // commands, stop then disable, and bootstrap is daemon-reload then enable.
  Commands bootout, stop, bootstrap, enable, kickstart;
  Argv print;
  std::string runningOutput;  // what the status command prints for a running job
  std::string stoppedOutput;  // ... and for one that is loaded but not running
  // "(first)" matters for systemd, whose bootstrap begins with daemon-reload; launchd's bootstrap
  // is a single command.
  std::string bootstrapFailure;  // the error of a bootstrap whose (first) command fails
  std::string bootoutFailure;    // the error of a bootout whose first command fails
  // A pointer to member that picks Paths::Job or Paths::Unit, so tests can read or list the form's
  // own job file generically.
  std::string Paths::*job;       // the job file
  std::string jobWriteFailure;   // how a failed write of the job file begins
  std::string jobPath(const Paths& p) const { return p.*job; }
  std::string jobText(const Spec& spec, const Paths& p) const {
    // The launchd form's text is the plist; every other OS gets the systemd unit.
    return os == "darwin" ? plist(spec, p) : unitFile(spec, p);
  }
};
// Lets gtest print a Form by its name instead of dumping its bytes.
void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

const std::string kLabel = testSpec().Label;

std::vector<Form> forms() {
  std::string target = "system/" + kLabel;
  std::string unit = kLabel + ".service";
  return {
      Form{"launchd", "darwin", "/bin/launchctl",
           {{"bootout", target}},
           {{"bootout", target}},
           {{"bootstrap", "system", "<job>"}},
           {{"enable", target}},
           {{"kickstart", "-k", target}},
           {"print", target},
           "system/" + kLabel + " = {\n\tactive count = 1\n\tstate = running\n}\n",
           "system/" + kLabel + " = {\n\tstate = not running\n}\n",
           "launchctl bootstrap: exit status 5: operation failed",
           "launchctl bootout: exit status 5: operation failed",
           &Paths::Job,
           "write the launchd job: rename <root>/Library/LaunchDaemons/."},
      Form{"systemd", "linux", "/usr/bin/systemctl",
           {{"stop", unit}, {"disable", unit}},
           {{"stop", unit}},
           {{"daemon-reload"}, {"enable", unit}},
           {{"enable", unit}},
           {{"restart", unit}},
           {"is-active", unit},
           "active\n",
           "inactive\n",
           "systemctl daemon-reload: exit status 5: operation failed",
           "systemctl stop: exit status 5: operation failed",
           &Paths::Unit,
           "write the systemd unit: rename <root>/etc/systemd/system/."},
  };
}

// Expects the commands of one job of form, each answered with reply.
void expect(ServiceHost& h, const Form& form, const Commands& job,
            const testing::FakeReply& reply = {}) {
  for (Argv args : job) {
    for (auto& a : args) {
      // "<job>" stands for the launchd job path that bootstrap takes. args is a copy, so the Form
      // itself keeps the placeholder.
      if (a == "<job>") a = h.paths().Job;
    }
    Argv argv{form.tool};
    argv.insert(argv.end(), args.begin(), args.end());
    // Every command of the job is registered under its full argv, tool first, and all of them get
    // the same reply.
    h.script().expect(argv) = reply;
  }
}

class Service : public ::testing::TestWithParam<Form> {
 protected:
  Service() : svc(GetParam().os) {}

  const Form& form() const { return GetParam(); }
  Paths paths() const { return svc.paths(); }

  void expect(ServiceHost& h, const Commands& job, const testing::FakeReply& reply = {}) {
    svc::expect(h, form(), job, reply);
  }
  // The first command of job fails the way the manager's tool reports a failure; the rest
  // of the job does not run.
  void expectFirstFails(ServiceHost& h, const Commands& job) {
    // Only the first command is scripted; allRun afterwards checks that it was consumed and
    // nothing else was expected.
    expect(h, {job.front()}, testing::FakeReply().exit(5).err("operation failed\n"));
  }
  void install(std::string_view user = "501") {
    // A first install finds no loaded job, so each bootout command is answered with launchctl's
    // not-found exit 113. Install must carry on past it.
    expect(svc, form().bootout, testing::FakeReply().exit(113).err("Could not find service\n"));
    expect(svc, form().bootstrap);
    expect(svc, form().enable);
    expect(svc, form().kickstart);
    // An ASSERT here returns only from this helper; the calling test goes on and records the
    // failure.
    auto st = Install(svc.host, user, svc.spec);
    ASSERT_TRUE(st) << st.error().message();
  }
  void allRun() {
    // Every scripted command must have been used by the code under test.
    EXPECT_TRUE(svc.script().pending().empty());
  }

  ServiceHost svc;
};

INSTANTIATE_TEST_SUITE_P(Forms, Service, ::testing::ValuesIn(forms()),
                         [](const auto& param) { return param.param.name; });

// Based on lstat, so a dangling symbolic link counts as existing, which the planted-link case
// relies on.
bool exists(const std::string& path) { return modeOf(path).has_value(); }

TEST_P(Service, InstallLaysOutEveryFileAndLoadsTheJob) {
  install("501");
  allRun();
  Paths p = paths();

  EXPECT_EQ(modeOf(p.Copy), (FileMode{0, 0, 0755}));
  EXPECT_EQ(svc.root.read(p.Copy), svc.root.read(svc.executable));
  EXPECT_EQ(modeOf(p.DataDir), (FileMode{0, 0, 0755}));
  // The token belongs to the uid passed as the user, 501 here, with group 0 and mode 0600.
  // Everything else belongs to root.
  EXPECT_EQ(modeOf(p.Token), (FileMode{501, 0, 0600}));
  EXPECT_TRUE(std::regex_match(svc.root.read(p.Token), std::regex("[0-9a-f]{64}\n")));
  // The file holds 64 hex digits and a newline; ReadToken returns the digits without the newline.
  EXPECT_EQ(ReadToken(svc.host, svc.spec), svc.root.read(p.Token).substr(0, 64));
  EXPECT_EQ(modeOf(p.Log), (FileMode{0, adminGID(), 0640}));
  // The form's own job file and no other.
  EXPECT_EQ(modeOf(form().jobPath(p)), (FileMode{0, 0, 0644}));
  EXPECT_EQ(svc.root.read(form().jobPath(p)), form().jobText(svc.spec, p));
  EXPECT_EQ(exists(p.Job), form().os == "darwin");
  EXPECT_EQ(exists(p.Unit), form().os == "linux");
  // Nothing temporary is left beside the files.
  EXPECT_EQ(svc.root.names(p.DataDir), std::vector<std::string>{"token"});
  EXPECT_EQ(svc.root.names(base::pathDir(p.Copy)), std::vector<std::string>{kLabel});
  // Each in the host's own folders.
  const bool onLinux = form().os == "linux";
  EXPECT_EQ(p.Copy, svc.root.file(onLinux ? "usr/local/libexec/" + kLabel
                                          : "Library/PrivilegedHelperTools/" + kLabel));
  EXPECT_EQ(p.DataDir,
            svc.root.file(onLinux ? "var/lib/" + kLabel : "Library/Application Support/" + kLabel));
  EXPECT_EQ(p.Log, svc.root.file(onLinux ? "var/log/" + kLabel + ".log"
                                         : "Library/Logs/" + kLabel + ".log"));
}

TEST_P(Service, InstallingAgainReplacesTheCopyTokenAndJob) {
  install();
  Paths p = paths();
  std::string firstToken = ReadToken(svc.host, svc.spec);
  // A stale job file and a new executable must both be overwritten. The second install under uid
  // 502 must also move the token's owner.
  svc.put(form().jobPath(p), "stale");
  svc.executable = svc.root.script("proxyd-2", "echo newer engine");

  install("502");
  allRun();
  EXPECT_EQ(svc.root.read(p.Copy), svc.root.read(svc.executable));
  EXPECT_NE(ReadToken(svc.host, svc.spec), firstToken);
  EXPECT_EQ(modeOf(p.Token)->uid, 502u);
  EXPECT_EQ(svc.root.read(form().jobPath(p)), form().jobText(svc.spec, p));
}

TEST_P(Service, InstallRefusals) {
  struct Case {
    std::string name;
    bool root;
    std::string user;
    std::string want;
  };
  // The user check applies to both forms and gives the same macOS-worded message. Only a plain
  // non-negative decimal passes.
  std::vector<Case> cases{
      {"not root", false, "501", "administrator rights are required"},
      {"empty user", true, "", "--user must be a numeric uid on macOS, got \"\""},
      {"name", true, "admin", "--user must be a numeric uid on macOS, got \"admin\""},
      {"negative", true, "-1", "--user must be a numeric uid on macOS, got \"-1\""},
      {"trailing text", true, "501x", "--user must be a numeric uid on macOS, got \"501x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.isRoot = c.root;
    auto st = Install(svc.host, c.user, svc.spec);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // Only the not-root refusal carries ErrAdminRequired, so the rights check comes before the
    // user is parsed.
    EXPECT_EQ(base::is(st.error(), ErrAdminRequired()), !c.root);
  }
  EXPECT_TRUE(svc.script().calls().empty());
  // No command ran and nothing was written under the root; the only entry is the fixture's own
  // proxyd script.
  EXPECT_EQ(svc.root.names(), std::vector<std::string>{"proxyd"});
}

TEST_P(Service, InstallStopsAtTheFirstFailedStep) {
  struct Case {
    std::string name;
    std::function<void(ServiceHost&)> arrange;  // breaks one step
    bool bootsOut;                               // the unload ran before it
    std::string want;  // the error's text, or its start where the rest is the OS's
    std::vector<std::string Paths::*> left;  // what earlier steps left in place
  };
  // The cases follow Install's order of steps. bootsOut false for the first case shows the
  // executable is looked up before the unload, and left grows with each later step.
  std::vector<Case> cases{
      {"executable unknown",
       [](ServiceHost& h) {
         h.host.Executable = []() -> base::Result<std::string> {
           return base::fail("executable path is not available");
         };
       },
       false,
       "executable path is not available",
       {}},
      {"copy",
       [](ServiceHost& h) { h.executable = h.root.file("missing"); },
       true,
       "copy the engine: open <root>/missing: no such file or directory",
       {}},
      {"data folder",
       [](ServiceHost& h) { h.put(base::pathDir(h.paths().DataDir), "a file"); },
       true,
       "mkdir <data folders>: not a directory",
       {&Paths::Copy}},
      {"log through a planted link",
       [](ServiceHost& h) {
         ASSERT_TRUE(base::mkdirAll(base::pathDir(h.paths().Log), 0755));
         // The link points at a file that does not exist. Install must refuse to open through the
         // link rather than create the victim.
         std::filesystem::create_symlink(h.root.file("victim"), h.paths().Log);
       },
       true,
       "prepare the service log: open <log>: too many levels of symbolic links",
       {&Paths::Copy, &Paths::Token, &Paths::Log /* the planted link, untouched */}},
      {"job file",
       [this](ServiceHost& h) { ASSERT_TRUE(base::mkdirAll(form().jobPath(h.paths()), 0755)); },
       true,
       form().jobWriteFailure,
       {&Paths::Copy, &Paths::Token, &Paths::Log, form().job /* the planted folder */}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case, so no case sees files or scripted commands left by another.
    ServiceHost h(form().os);
    c.arrange(h);
    if (c.bootsOut) expect(h, form().bootout);
    auto st = Install(h.host, "501", h.spec);
    ASSERT_FALSE(st);
    Paths p = h.paths();
    // The host's own folders: "<root>/Library/Application Support" and "<root>/Library/
    // Logs/<label>.log" on macOS, "<root>/var/lib" and "<root>/var/log/<label>.log" on Linux.
    std::string want = std::regex_replace(c.want, std::regex("<root>"), h.root.path());
    for (auto [name, value] :
         {std::pair<std::string, std::string>{"<data folders>", base::pathDir(p.DataDir)},
          {"<log>", p.Log}}) {
      if (auto at = want.find(name); at != std::string::npos) want.replace(at, name.size(), value);
    }
    // Only the prefix is compared, because for the job-file case the message goes on with a
    // temporary name and the OS's error.
    EXPECT_EQ(st.error().message().substr(0, want.size()), want) << st.error().message();
    EXPECT_TRUE(h.script().pending().empty());
    for (auto field : {&Paths::Copy, &Paths::Token, &Paths::Log, &Paths::Job, &Paths::Unit}) {
      bool kept = std::find(c.left.begin(), c.left.end(), field) != c.left.end();
      // Each of the five places exists exactly when the case lists it. For example, the job-file
      // case on launchd keeps Job, which is the planted folder, while Unit stays absent.
      EXPECT_EQ(exists(p.*field), kept) << p.*field;
    }
    EXPECT_FALSE(exists(h.root.file("victim")));
  }
}

// A failed bootstrap returns its error but removes nothing, and a later install over those files
// succeeds.
TEST_P(Service, AFailedLoadLeavesTheInstalledFilesForTheNextInstall) {
  expect(svc, form().bootout);
  expectFirstFails(svc, form().bootstrap);
  auto st = Install(svc.host, "501", svc.spec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), form().bootstrapFailure);
  allRun();
  Paths p = paths();
  for (const auto& path : {p.Copy, p.Token, p.Log, form().jobPath(p)}) {
    EXPECT_TRUE(exists(path)) << path;
  }

  install();
  allRun();
}

TEST_P(Service, Query) {
  Paths p = paths();
  struct Case {
    std::string name;
    bool installed;
    testing::FakeReply status;
    bool running;
  };
  // Query takes Installed from the job file's presence and Running from the status command. A
  // running-looking output with exit 3 still counts as not running, and the command runs even when
  // nothing is installed.
  std::vector<Case> cases{
      {"never installed", false, testing::FakeReply().exit(113).err("Could not find service"),
       false},
      {"running", true, testing::FakeReply().out(form().runningOutput), true},
      {"loaded, not running", true, testing::FakeReply().out(form().stoppedOutput), false},
      {"status fails", true, testing::FakeReply().out(form().runningOutput).exit(3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The job file is removed first so the previous case's file does not carry over.
    std::filesystem::remove(form().jobPath(p));
    if (c.installed) svc.put(form().jobPath(p), "job");
    expect(svc, {form().print}, c.status);
    svc.isRoot = false;  // status needs no rights
    QueryResult q = Query(svc.host, svc.spec);
    EXPECT_EQ(q.Installed, c.installed);
    EXPECT_EQ(q.Running, c.running);
    EXPECT_EQ(q.Binary, p.Copy);
  }
  allRun();
}

TEST_P(Service, StopEndsTheJobAndIgnoresTheOutcome) {
  install();
  expectFirstFails(svc, form().stop);
  // Stop succeeds even though its command failed.
  EXPECT_TRUE(Stop(svc.host, svc.spec));
  allRun();
  // The job stays installed, to start at the next boot.
  EXPECT_TRUE(exists(form().jobPath(paths())));
}

TEST_P(Service, WithoutRootNothingIsTouched) {
  install();
  Paths p = paths();
  svc.isRoot = false;
  auto before = svc.script().calls().size();
  // Each operation refuses before running any command or touching any file, as the unchanged call
  // count and the surviving files show.
  for (auto op : std::vector<std::function<base::Status()>>{
           [&] { return Stop(svc.host, svc.spec); },
           [&] { return Uninstall(svc.host, true, svc.spec); },
           [&] { return Retire(svc.host, svc.spec); },
       }) {
    auto st = op();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), ErrAdminRequired()));
    EXPECT_EQ(st.error().message(), "administrator rights are required");
  }
  EXPECT_EQ(svc.script().calls().size(), before);
  for (const auto& path : {p.Copy, p.Token, p.Log, form().jobPath(p)}) {
    EXPECT_TRUE(exists(path)) << path;
  }
  // Not root, the log is left as it is.
  std::filesystem::remove(p.Log);
  // Without root, LogWriter still succeeds but does not create the log file.
  EXPECT_TRUE(LogWriter(svc.host, svc.spec));
  EXPECT_FALSE(exists(p.Log));
}

TEST_P(Service, Uninstall) {
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "purge" : "keep data");
    install();
    Paths p = paths();
    svc.put(p.Socket, "");
    svc.put(p.AppRecord, "{}\n");
    svc.put(p.DataDir + "/profiles.json", "{}");
    // On Linux, the launchd job an earlier version wrote there goes too.
    svc.put(p.Job, plist(svc.spec, p));

    // Only the first unload command fails, and Uninstall ignores that failure. On systemd the
    // second command, disable, still runs.
    expectFirstFails(svc, form().bootout);  // ignored
    for (size_t i = 1; i < form().bootout.size(); ++i) expect(svc, {form().bootout[i]});
    ASSERT_TRUE(Uninstall(svc.host, purge, svc.spec));
    allRun();
    // Both forms' job files go, so on Linux the stale plist put above is removed too. The socket,
    // token and app record go in either mode, while the log always stays.
    for (const auto& path : {p.Job, p.Unit, p.Copy, p.Socket, p.Token, p.AppRecord}) {
      EXPECT_FALSE(exists(path)) << path;
    }
    EXPECT_EQ(exists(p.DataDir + "/profiles.json"), !purge);
    EXPECT_EQ(exists(p.DataDir), !purge);
    EXPECT_TRUE(exists(p.Log));

    // A second run finds nothing to remove and still succeeds.
    expect(svc, form().bootout);
    EXPECT_TRUE(Uninstall(svc.host, purge, svc.spec));
    allRun();
  }
}

// Records, for every command run, whether the job file was still there.
class WatchingRunner final : public base::Runner {
 public:
  WatchingRunner(std::shared_ptr<base::Runner> inner, std::string watched)
      : inner_(std::move(inner)), watched_(std::move(watched)) {}
  base::RunOutput Run(const base::Call& call, const std::string& path,
                      const std::vector<std::string>& args) override {
    // The file is checked before delegating, so each entry tells whether the job file existed when
    // that command started.
    seen.push_back(exists(watched_));
    return inner_->Run(call, path, args);
  }
  std::vector<bool> seen;

 private:
  std::shared_ptr<base::Runner> inner_;
  std::string watched_;
};

TEST_P(Service, RetireRemovesItsFilesBeforeUnloading) {
  install();
  Paths p = paths();
  svc.put(p.AppRecord, "{}\n");
  svc.put(p.DataDir + "/profiles.json", "{}");
  auto watching = std::make_shared<WatchingRunner>(svc.runner, form().jobPath(p));
  // Swapped in after install; the script still lives on svc.runner, which the wrapper calls, so
  // the expectations keep working.
  svc.host.Runner = watching;

  expect(svc, form().bootout);
  ASSERT_TRUE(Retire(svc.host, svc.spec));
  allRun();
  // One false per unload command, so the files were gone before the first one ran.
  EXPECT_EQ(watching->seen, std::vector<bool>(form().bootout.size(), false));
  for (const auto& path : {p.Job, p.Unit, p.Copy, p.Token, p.AppRecord}) {
    EXPECT_FALSE(exists(path)) << path;
  }
  // Unlike a purging uninstall, Retire leaves other data files and the log in place.
  EXPECT_TRUE(exists(p.DataDir + "/profiles.json"));
  EXPECT_TRUE(exists(p.Log));

  // The unload's failure is the result.
  expectFirstFails(svc, form().bootout);
  for (size_t i = 1; i < form().bootout.size(); ++i) expect(svc, {form().bootout[i]});
  auto st = Retire(svc.host, svc.spec);
  ASSERT_FALSE(st);
  // Where Uninstall ignores a failed unload, Retire returns it as its result.
  EXPECT_EQ(st.error().message(), form().bootoutFailure);
  allRun();
}

}  // namespace
}  // namespace orvo::internal::svc

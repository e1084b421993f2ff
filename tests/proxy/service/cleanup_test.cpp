// The owner account on the engine clock, account name comparison, and the undoing of what
// the journals of a data folder record.
#include "proxy/service/cleanup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/user.hpp"
#include "internal/sysnet/fake_backend.hpp"
#include "internal/sysnet/journal.hpp"
#include "support/manual_clock.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::service {
namespace {

using namespace std::chrono_literals;
namespace sysnet = internal::sysnet;

// A host on which the test kinds ("test-proxy") restore into the fake backend's log.
std::shared_ptr<const sysnet::Host> cleanupTestHost(sysnet::Host h) {
  return std::make_shared<const sysnet::Host>(
      sysnet::fake::withKinds(std::move(h), {"test-proxy"}));
}

const std::string kUnknown =
    "the account the service was installed for is unknown, so every account's apps are handled";

// The lines of a service log.
struct Lines {
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](std::string_view level, std::string_view text) {
      lines.push_back(std::string(level) + " " + std::string(text));
    };
  }
};

core::AppInfo appOf(std::string user) {
  core::AppInfo app;
  app.PID = 42;
  app.Name = "curl";
  app.User = std::move(user);
  return app;
}

// The owner of a token file, looked up through a counter.
struct TokenOwner {
  explicit TokenOwner(std::string p) : path(std::move(p)) {
    own = std::make_shared<owner>(
        Mode::Service,
        [this] {
          ++lookups;
          return tokenOwnerNames(path);
        },
        log.fn());
  }
  std::string path;
  Lines log;
  int lookups = 0;
  std::shared_ptr<owner> own;
};

TEST(Owner, TokenOfRootIsNoOwner) {
  testing::ManualClock clock;
  testing::TempDir dir;
  TokenOwner t(dir.file("token"));
  std::ofstream(t.path) << "secret\n";  // the tests run as root

  // Unknown: every account is the owner's, also one without a user name.
  EXPECT_TRUE(t.own->isOwner(appOf("alice")));
  EXPECT_TRUE(t.own->isOwner(appOf("")));
  EXPECT_EQ(t.own->get(), std::make_pair(std::vector<std::string>{}, false));
  EXPECT_EQ(t.lookups, 1);
  ASSERT_EQ(t.log.lines.size(), 1u);
  EXPECT_EQ(t.log.lines[0], "warn " + kUnknown + ": " + t.path + " belongs to root, not to a user");

  clock.advance(29s);
  EXPECT_TRUE(t.own->isOwner(appOf("alice")));
  EXPECT_EQ(t.lookups, 1);
  clock.advance(1s);
  EXPECT_TRUE(t.own->isOwner(appOf("alice")));
  EXPECT_EQ(t.lookups, 2);
  EXPECT_EQ(t.log.lines.size(), 1u);  // warned once
}

TEST(Owner, MissingTokenIsFoundLaterAndKept) {
  testing::ManualClock clock;
  testing::TempDir dir;
  TokenOwner t(dir.file("token"));
  base::Result<base::UserAccount> nobody = base::lookupUserID(65534);
  ASSERT_TRUE(nobody) << nobody.error().message();

  EXPECT_TRUE(t.own->isOwner(appOf(nobody->Username)));
  ASSERT_EQ(t.log.lines.size(), 1u);
  EXPECT_EQ(t.log.lines[0],
            "warn " + kUnknown + ": stat " + t.path + ": no such file or directory");

  std::ofstream(t.path) << "secret\n";
  ASSERT_EQ(::chown(t.path.c_str(), 65534, 65534), 0);
  clock.advance(10s);
  EXPECT_TRUE(t.own->isOwner(appOf("root")));  // not looked up yet
  EXPECT_EQ(t.lookups, 1);
  clock.advance(20s);

  struct Case {
    std::string user;
    bool owner;
  };
  const std::vector<Case> cases = {
      {nobody->Username, true},
      {"root", false},
      {"", false},  // no user name once the owner is known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(t.own->isOwner(appOf(c.user)), c.owner);
  }
  EXPECT_EQ(t.lookups, 2);
  EXPECT_EQ(t.own->get(), std::make_pair(std::vector<std::string>{nobody->Username}, true));

  // The names stay, whoever owns the file later.
  ASSERT_EQ(::chown(t.path.c_str(), 0, 0), 0);
  clock.advance(60s);
  EXPECT_TRUE(t.own->isOwner(appOf(nobody->Username)));
  EXPECT_EQ(t.lookups, 2);
  EXPECT_EQ(t.log.lines.size(), 1u);
}

TEST(Owner, EmptyListIsUnknownWithoutAReason) {
  testing::ManualClock clock;
  Lines log;
  owner own(
      Mode::Child, [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); },
      log.fn());
  EXPECT_TRUE(own.isOwner(appOf("alice")));
  EXPECT_EQ(log.lines, std::vector<std::string>{"warn " + kUnknown});

  // Without a log function nothing is written, and nothing fails.
  owner quiet(Mode::Child, [] { return base::Result<std::vector<std::string>>(base::fail("x")); },
              nullptr);
  EXPECT_TRUE(quiet.isOwner(appOf("alice")));
}

TEST(Owner, ChildModeIsTheCurrentUser) {
  testing::ManualClock clock;
  auto own = newOwner(Mode::Child, "/nonexistent/token", nullptr);
  base::Result<base::UserAccount> me = base::lookupUserID(::getuid());
  ASSERT_TRUE(me);
  EXPECT_EQ(own->get(), std::make_pair(std::vector<std::string>{me->Username}, true));
  EXPECT_TRUE(own->isOwner(appOf(me->Username)));
  EXPECT_FALSE(own->isOwner(appOf(me->Username + "x")));
}

TEST(Owner, SameAccount) {
  struct Case {
    std::string name;
    std::string user;
    bool same;
  };
  const std::vector<Case> cases = {
      {"alice", "alice", true},
      {"alice", "Alice", false},  // plain names are compared byte for byte
      {"ALICE", "alice", false},
      {"CORP\\alice", "corp\\ALICE", true},
      {"CORP\\alice", "corp\\bob", false},
      {"S-1-5-21-1004", "s-1-5-21-1004", true},
      {"s-1-5-21-1004", "S-1-5-21-1004", true},
      {"S-1-5-21-1004", "S-1-5-21-1005", false},
      {"DOMAIN\\Straße", "domain\\STRAẞE", true},  // simple Unicode folding
      {"Straße", "STRAẞE", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.user);
    EXPECT_EQ(sameAccount(c.name, c.user), c.same);
  }
}

TEST(Owner, AccountNames) {
  struct Case {
    base::UserAccount user;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{"alice", "501", "/Users/alice"}, {"alice"}},
      {{"CORP\\alice", "S-1-5-21-7-1001", ""}, {"CORP\\alice", "S-1-5-21-7-1001"}},
      {{"bob", "s-1-5-21-7-1002", ""}, {"bob", "s-1-5-21-7-1002"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.Username);
    EXPECT_EQ(accountNames(c.user), c.names);
  }
}

// ---- cleanupDir ----

class CleanupDir : public ::testing::Test {
 protected:
  CleanupDir() {
    sysnet::fake::takeRestored();
  }

  // A journal with what a service that ended without restoring would leave behind.
  void recordChange(const std::string& value) {
    auto journal = sysnet::Journal::NewJournal(dir.file("system-journal.json"), host);
    auto st = journal->protect(
        base::Call::background(), "test-proxy",
        [&] { return sysnet::fake::snapshot(*host, "test-proxy", {{"Wi-Fi", value}}); },
        [](const sysnet::Snapshot&) { return base::ok(); });
    ASSERT_TRUE(st) << st.error().message();
  }
  size_t recorded() {
    return sysnet::Journal::NewJournal(dir.file("system-journal.json"), host)->current().size();
  }

  testing::TempDir dir;
  testing::FakeHost fake{"linux"};
  std::shared_ptr<const sysnet::Host> host = cleanupTestHost(fake.host());
  Lines log;
};

TEST_F(CleanupDir, NothingRecorded) {
  EXPECT_TRUE(cleanupDir(dir.path(), log.fn(), host));
  EXPECT_TRUE(log.lines.empty());
  // No log function at all.
  EXPECT_TRUE(cleanupDir(dir.path(), nullptr, host));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(CleanupDir, RestoresTheSystemJournal) {
  recordChange("before");
  EXPECT_TRUE(cleanupDir(dir.path(), log.fn(), host));
  EXPECT_EQ(log.lines, std::vector<std::string>{"info system proxy settings restored"});
  EXPECT_EQ(sysnet::fake::takeRestored().size(), 1u);
  EXPECT_EQ(recorded(), 0u);
}

// A virtual interface's journal that cannot be replayed is set aside; the system settings
// are put back all the same, and the first failure leads.
TEST_F(CleanupDir, FailuresAreJoinedInOrder) {
  const std::string tunJournal = dir.file("tun-journal.json");
  std::ofstream(tunJournal) << "{}";
  recordChange("before");
  base::Status st = cleanupDir(dir.path(), log.fn(), host);
  ASSERT_FALSE(st);
  const std::string head = "undo the virtual interface's changes: tun: journal " + tunJournal +
                           " has version 0, want 1 (kept as " + tunJournal + ".corrupt-";
  EXPECT_TRUE(st.error().message().starts_with(head)) << st.error().message();
  EXPECT_FALSE(std::filesystem::exists(tunJournal));
  EXPECT_EQ(log.lines, std::vector<std::string>{"info system proxy settings restored"});
  EXPECT_EQ(recorded(), 0u);

  // Both fail: one line each, the virtual interface's first.
  log.lines.clear();
  std::ofstream(tunJournal) << "{}";
  recordChange("fail");
  st = cleanupDir(dir.path(), log.fn(), host);
  ASSERT_FALSE(st);
  const std::string text = st.error().message();
  const auto lf = text.find('\n');
  ASSERT_NE(lf, std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("undo the virtual interface's changes: ")) << text;
  EXPECT_TRUE(text.substr(lf + 1).starts_with("restore system settings: ")) << text;
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(recorded(), 1u);
}

// A folder whose files cannot be examined: each journal's status error is collected.
TEST_F(CleanupDir, StatusThatCannotBeRead) {
  // A file where the folder should be: "not a directory", even for root.
  std::ofstream(dir.file("plain")) << "x";
  base::Status st = cleanupDir(dir.file("plain"), log.fn(), host);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stat " + dir.file("plain") +
                                      "/tun-journal.json: not a directory\nstat " +
                                      dir.file("plain") + "/system-journal.json: not a directory");

  // A folder of mode 000, examined by an unprivileged user in a process of its own.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string locked = dir.file("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0000), 0);
  ::chmod(dir.path().c_str(), 0755);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    base::Status failed = cleanupDir(locked, nullptr, host);
    std::string text = failed ? "" : failed.error().message();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(failed ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_EQ(text, "stat " + locked + "/tun-journal.json: permission denied\nstat " + locked +
                      "/system-journal.json: permission denied");
}

}  // namespace
}  // namespace orvo::proxy::service

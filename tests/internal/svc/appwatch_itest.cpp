// The presence test for real: accounts made with useradd and looked up with the system's
// "id", folders they can or cannot write, and a volume (tmpfs) unmounted under the app.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/svc/appwatch.hpp"
#include "internal/svc/fixture.hpp"
#include "support/async_test.hpp"
#include "support/test_account.hpp"

namespace orvo::internal::svc {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Runs presence checks with the system's real id program and real accounts, under a temporary root
// whose usr/bin/id links to the host's id.
class RealPresence : public ::testing::Test {
 protected:
  RealPresence() {
    svc.host.IDRunner = std::make_shared<base::ExecRunner>(idRunPolicy());
    fs::create_directories(svc.root.file("usr/bin"));
    // Links whichever of /usr/bin/id or /bin/id the host has into the root's usr/bin, where the
    // lookup looks for id.
    fs::create_symlink(fs::exists("/usr/bin/id") ? "/usr/bin/id" : "/bin/id",
                       svc.root.file("usr/bin/id"));
    fs::create_directories(svc.paths().DataDir);
    svc.put(svc.paths().Token, "token\n");
  }

  // Records the app at path for the account, removes it, and answers what a check says.
  AppRecord recordThenCheck(const std::string& path, uid_t owner) {
    // The token file's owner is the account whose groups a check looks up, so handing it to owner
    // makes the check judge that account.
    EXPECT_EQ(::chown(svc.paths().Token.c_str(), owner, 0), 0);
    fs::create_directories(path);
    auto recorded =
        testing::runTask(io, RecordApp(base::Call::background(), path, svc.host, svc.spec));
    EXPECT_TRUE(recorded.first);
    // Removing the folder after recording leaves the app missing, so the check has to decide
    // whether it is gone.
    fs::remove(path);
    return check();
  }
  AppRecord check() {
    auto c = testing::runTask(io, CheckApp(base::Call::background(), system_clock::now(), false,
                                           svc.host, svc.spec));
    EXPECT_FALSE(c.err) << c.err.message();
    EXPECT_FALSE(c.retire);
    return c.record;
  }

  ServiceHost svc{"darwin"};
  boost::asio::io_context io;
};

TEST_F(RealPresence, AccountsAndFolders) {
  std::string tag = "orvoaw" + std::to_string(::getpid());
  testing::TestAccount plain(tag + "p");
  testing::TestAccount admin(tag + "s", {"sudo"});
  // Making accounts needs useradd and the rights to run it; without them the whole test is
  // skipped.
  if (!plain.error().empty() || !admin.error().empty()) {
    GTEST_SKIP() << "no test accounts: " << plain.error() << admin.error();
  }
  struct Case {
    std::string name;
    const testing::TestAccount& account;
    bool ownsFolder;  // the folder the app was in belongs to the account
    bool gone;
  };
  const std::vector<Case> cases = {
      {"a folder the account cannot write", plain, false, true},
      {"a folder the account can write and search", plain, true, false},
      {"an administrator, in a folder of its own", admin, true, true},
      {"an administrator, in root's folder", admin, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, Apps1 to Apps4, so one case's ownership cannot carry into the
    // next.
    std::string folder = svc.root.file("Apps" + std::to_string(++n));
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    if (c.ownsFolder) {
      ASSERT_EQ(::chown(folder.c_str(), c.account.uid(), 0), 0);
    }
    AppRecord r = recordThenCheck(folder + "/Orvo.app", c.account.uid());
    // A nonzero MissingSince means the check judged the app gone and started its absence; zero
    // means present or undecided.
    EXPECT_EQ(r.MissingSince != 0, c.gone);
  }
}

TEST_F(RealPresence, UnmountedVolume) {
  testing::TestAccount plain("orvoaw" + std::to_string(::getpid()) + "v");
  if (!plain.error().empty()) GTEST_SKIP() << "no test account: " << plain.error();
  std::string volume = svc.root.file("Volume");
  fs::create_directories(volume);
  ::chmod(volume.c_str(), 0755);
  // Mounting needs rights the run may lack, so the test skips instead of failing.
  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  std::string app = volume + "/Apps/Orvo.app";
  EXPECT_EQ(::chown(svc.paths().Token.c_str(), plain.uid(), 0), 0);
  fs::create_directories(app);
  ASSERT_TRUE(testing::runTask(io, RecordApp(base::Call::background(), app, svc.host, svc.spec))
                  .first);
  // The record keeps the tmpfs volume, not the root's mount, as the app's mount.
  EXPECT_EQ(readAppRecordAt(svc.paths().AppRecord)->Mount, volume);
  ASSERT_EQ(::umount(volume.c_str()), 0);

  // Root's folder stays where the volume was: without the volume nothing is certain.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(check().MissingSince, 0);
}

}  // namespace
}  // namespace orvo::internal::svc

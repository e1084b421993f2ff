// The Linux desktop proxy for real: gsettings run as an unprivileged user on a session bus
// of its own, the environment file on disk, through the journal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.hpp"
#include "desktop_fixture.hpp"
#include "internal/sysnet/journal.hpp"
#include "internal/sysnet/proxy.hpp"
#include "internal/sysnet/proxy_lin.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::sysnet {
namespace {

mode_t permOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Only the permission bits, without the file type or the setuid, setgid and sticky bits.
  return st.st_mode & 0777;
}

class RealDesktopTest : public desktop::SessionTest {
 protected:
  void SetUp() override {
    desktop::SessionTest::SetUp();
    // The base SetUp returns early when it skips or a fatal assertion fails. Going on would
    // dereference a null host.
    if (IsSkipped() || HasFatalFailure()) return;
    // The environment file's path is taken from the session host, not from this process's own
    // environment.
    envPath = envProxyPath(*host);
  }

  void expectManual(const ProxyConfig& cfg) {
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "7890");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "''");
    // Only "localhost" reaches ignore-hosts; the config's "<local>" entry is not written there.
    EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['localhost']");
    EXPECT_EQ(dir.read(envPath), envProxyContent(cfg));
    // The environment file is written with mode 0644, whatever mode it had before.
    EXPECT_EQ(permOf(envPath), 0644u);
  }

  std::string envPath;
  std::string journalPath = dir.file("state/journal.json");
};

TEST_F(RealDesktopTest, SetAndRestoreThroughTheJournal) {
  // The user had a PAC setting and an environment file of their own.
  gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "'http://wpad.example/wpad.dat'"});
  gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"});
  gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
  std::filesystem::create_directories(std::filesystem::path(envPath).parent_path());
  std::ofstream(envPath) << "EDITOR=vi\n";
  ::chmod(envPath.c_str(), 0600);
  std::string before = proxySettings();

  auto journal = Journal::NewJournal(journalPath, host);
  ProxyConfig cfg{"manual", "127.0.0.1:7890", "127.0.0.1:7890", "", "", {"localhost", "<local>"}};
  ASSERT_TRUE(journal->SetSystemProxy(base::Call::background(), cfg));
  expectManual(cfg);
  // Setting the proxy records a single journal entry.
  ASSERT_EQ(journal->current().size(), 1u);

  // Restore by the entry's name puts back every key, the user's file content and its 0600 mode,
  // and empties the journal.
  ASSERT_TRUE(journal->Restore(base::Call::background(), "system-proxy"));
  EXPECT_EQ(proxySettings(), before);
  EXPECT_EQ(dir.read(envPath), "EDITOR=vi\n");
  EXPECT_EQ(permOf(envPath), 0600u);
  EXPECT_TRUE(journal->current().empty());
}

// One process sets the proxy and dies; the next one restores from the journal file.
TEST_F(RealDesktopTest, RestoreAfterTheSettingProcessCrashed) {
  std::string before = proxySettings();
  std::filesystem::create_directories(dir.file("state"));
  // The helper sets the proxy and exits with status 3, leaving its journal file behind.
  auto r = base::runProcess(base::Call::background(), ORVO_JOURNAL_HELPER,
                            {"proxy-crash", journalPath, dir.path()}, {base::processEnv()});
  ASSERT_EQ(r.runErr.message(), "exit status 3") << r.err;
  expectManual({"manual", "127.0.0.1:7890", "127.0.0.1:7890", "", "", {"localhost"}});

  // A new journal loads the file written by the dead process without error.
  auto journal = Journal::NewJournal(journalPath, host);
  EXPECT_FALSE(journal->LoadError());
  ASSERT_TRUE(journal->RestoreAll(base::Call::background()));
  EXPECT_EQ(proxySettings(), before);
  // No environment file existed before, so restoring removes the one the helper wrote.
  EXPECT_FALSE(std::filesystem::exists(envPath));
  EXPECT_TRUE(journal->current().empty());
}

}  // namespace
}  // namespace orvo::internal::sysnet

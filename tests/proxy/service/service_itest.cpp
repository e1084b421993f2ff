// The service for real: the executable's child engine over standard input and output, the
// owner of a token file that a real account holds, and the cleanup of a real desktop
// session's proxy settings.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "internal/sysnet/desktop_fixture.hpp"
#include "internal/sysnet/journal.hpp"
#include "internal/sysnet/proxy.hpp"
#include "proxy/service/cleanup.hpp"
#include "proxy/service/service.hpp"
#include "support/async_test.hpp"
#include "support/child_process.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace orvo::proxy::service {
namespace {

using base::Result;
using testing::ChildProcess;
namespace desktop = internal::sysnet::desktop;
namespace sysnet = internal::sysnet;

// Each test runs the built proxyd executable as a child process, with its data folder placed under
// the fixture's temporary directory.
class ChildEngine : public ::testing::Test {
 protected:
  // "proxyd serve" on the data folder data.
  std::unique_ptr<ChildProcess> serve(const std::string& data) {
    // The child gets this process's environment plus PROXY_DATA, so its data folder is the one
    // given here and not one derived from HOME or the other variables.
    auto env = base::processEnv();
    env.push_back("PROXY_DATA=" + data);
    auto p = std::make_unique<ChildProcess>(std::vector<std::string>{PROXYD_PATH, "serve"}, env);
    // This is an EXPECT and not an ASSERT because the helper returns a value; a child that did not
    // start is still returned, and the calls made on it afterwards fail.
    EXPECT_TRUE(p->started());
    return p;
  }
  // Sends one request line and reads one reply line, so the requests and replies pair up one line
  // each. When no line comes back, for instance because the child has exited, it returns a null
  // JSON value and the comparison that follows fails.
  static nlohmann::json call(ChildProcess& p, const std::string& request) {
    EXPECT_TRUE(p.send(request));
    auto line = p.readLine();
    if (!line) return nullptr;
    // parse throws on a line that is not JSON, and the throw fails the test.
    return nlohmann::json::parse(*line);
  }

  testing::TempDir dir;
};

TEST_F(ChildEngine, ServesUntilItsInputEnds) {
  auto p = serve(dir.file("data"));
  // The "serve" command answers hello in "child" mode.
  auto hello = call(*p, R"({"id":1,"method":"hello"})");
  EXPECT_EQ(hello["result"]["mode"], "child");
  // The default profile captures nothing: restarting its capture succeeds.
  EXPECT_EQ(call(*p, R"({"id":2,"method":"capture.restart","params":{"ignored":1}})"),
            nlohmann::json::parse(R"({"id":2,"result":true})"));
  // Closing standard input is what ends serving; exit code 0 shows that an input ending this way
  // is a normal stop.
  p->closeInput();
  EXPECT_EQ(p->wait(), 0) << p->errText();

  // Each step of the teardown in its order, after serving ended.
  const std::string& log = p->errText();
  // A step that is missing gives npos, which is larger than any position, so each EXPECT_LT also
  // fails when the earlier of its two steps never happened.
  auto capture = log.find("[info] teardown: capture stopped");
  auto tasks = log.find("[info] teardown: service tasks ended");
  auto closed = log.find("[info] teardown: engine closed");
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_LT(capture, tasks);
  EXPECT_LT(tasks, closed);
  // A data folder that the engine creates gets mode 0700; masking with 0777 drops the file-type
  // bits from st_mode.
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("data/profiles")));
}

TEST_F(ChildEngine, DataFolderUnderAFile) {
  // A plain file stands where a directory on the path must be, so making data under it fails with
  // "not a directory".
  std::ofstream(dir.file("file")) << "x";
  auto p = serve(dir.file("file/data"));
  // A failed setup makes the process exit with code 1, and its error is printed with a "setup: "
  // prefix.
  EXPECT_EQ(p->wait(), 1);
  EXPECT_NE(p->errText().find("setup: mkdir " + dir.file("file") + ": not a directory"),
            std::string::npos)
      << p->errText();
}

// A damaged profile file: the engine starts with the default profile and says why.
TEST_F(ChildEngine, DamagedProfileStillStarts) {
  // A first run with no requests creates the data folder and writes the profile files that the
  // loop below then damages.
  auto first = serve(dir.file("data"));
  first->closeInput();
  ASSERT_EQ(first->wait(), 0) << first->errText();
  int damaged = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("data/profiles"))) {
    if (e.path().extension() != ".json") continue;
    // Overwrites each profile with the start of a JSON object that never ends, so it cannot be
    // parsed.
    std::ofstream(e.path()) << "{\"name\": ";
    ++damaged;
  }
  // Without at least one damaged file the second run would prove nothing.
  ASSERT_GT(damaged, 0);

  auto p = serve(dir.file("data"));
  // The engine still answers requests, using the default profile.
  EXPECT_EQ(call(*p, R"({"id":1,"method":"capture.restart"})")["result"], true);
  p->closeInput();
  EXPECT_EQ(p->wait(), 0) << p->errText();
  // The damage is reported as an error line on standard error, not as a failed start.
  EXPECT_NE(p->errText().find("[error] "), std::string::npos) << p->errText();
}

// A token file held by an account made for the test.
TEST(OwnerForReal, AccountMadeWithUseradd) {
  // Creating an account needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
  REQUIRE_PROGRAM(useradd, "useradd");
  // The process id in the name keeps runs that happen at the same time from asking for the same
  // account.
  testing::TestAccount account("orvo-own-" + std::to_string(::getpid()));
  ASSERT_EQ(account.error(), "");
  const std::string name = account.name();

  testing::TempDir dir;
  const std::string token = dir.file("token");
  std::ofstream(token) << "secret\n";
  // The token file is given to the new account's uid and gid; this owner is what tokenOwnerNames
  // reads back as a name.
  ASSERT_EQ(::chown(token.c_str(), account.uid(), account.gid()), 0);

  // The file's owner becomes a list of account names; here exactly one name is expected, the new
  // account's.
  auto names = tokenOwnerNames(token);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, std::vector<std::string>{name});

  std::vector<std::string> lines;
  // The log callback collects lines, so the final check shows that isOwner logged nothing for
  // either app.
  auto own = newOwner(Mode::Service, token, [&lines](std::string_view level, std::string_view text) {
    lines.push_back(std::string(level) + " " + std::string(text));
  });
  core::AppInfo app;
  app.User = name;
  // An app whose User names the token's owner counts as the owner; root does not, because it does
  // not hold the file.
  EXPECT_TRUE(own->isOwner(app));
  app.User = "root";
  EXPECT_FALSE(own->isOwner(app));
  EXPECT_TRUE(lines.empty());
}

// What a service left in its journal of a real desktop session is put back.
class CleanupSession : public desktop::SessionTest {};

TEST_F(CleanupSession, RestoresTheDesktopProxy) {
  // The session starts in automatic mode with a configuration URL; the cleanup must bring back
  // exactly this.
  gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"});
  gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "'http://wpad.example/wpad.dat'"});
  // The session's proxy settings as text, compared after the cleanup.
  const std::string before = proxySettings();
  const std::string data = dir.file("service-data");
  std::filesystem::create_directories(data);
  {
    // The journal is scoped so that it is gone before cleanupDir opens the same file. Setting the
    // proxy through it records the old settings first.
    auto journal = sysnet::Journal::NewJournal(data + "/system-journal.json", host);
    // A manual proxy that points at a loopback port and bypasses localhost.
    sysnet::ProxyConfig cfg{"manual", "127.0.0.1:7890", "127.0.0.1:7890", "", "", {"localhost"}};
    ASSERT_TRUE(journal->SetSystemProxy(base::Call::background(), cfg));
  }
  // Shows that the journal really changed the session, so the restore below has something to undo.
  ASSERT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");

  std::vector<std::string> lines;
  // cleanupDir reads the journal in the data folder and restores what it recorded, reporting
  // through the callback.
  base::Status st = cleanupDir(data, [&lines](std::string_view level, std::string_view text) {
    lines.push_back(std::string(level) + " " + std::string(text));
  }, host);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(lines, std::vector<std::string>{"info system proxy settings restored"});
  EXPECT_EQ(proxySettings(), before);
  // Opening the journal again shows no entry left to restore.
  EXPECT_TRUE(sysnet::Journal::NewJournal(data + "/system-journal.json", host)->current().empty());
}

// The service's "system" capture points a real desktop session's proxy at the local port
// and puts the session's own settings back when the capture stops.
class SystemCaptureSession : public desktop::SessionTest {
 protected:
  Result<std::shared_ptr<Service>> setup() {
    return testing::runTask(io, service::Setup(base::Call::background(), server, Mode::Service,
                                              options));
  }
  void teardown(const std::shared_ptr<Service>& sv) { testing::runTask(io, sv->teardown()); }

  asio::io_context io{1};
  // A server whose log sink throws every line away.
  std::shared_ptr<rpc::Server> server = rpc::NewServer([](std::string_view) {});
  Options options;
};

TEST_F(SystemCaptureSession, SetsAndRestoresTheDesktopProxy) {
  gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"});
  gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "'http://wpad.example/wpad.dat'"});
  const std::string before = proxySettings();

  // The label and the root decide where the service keeps its data; the end of the test computes
  // the same folder again.
  options.place.Spec.Label = "com.example.orvo.capture";
  options.place.Root = dir.file("root");
  options.place.System = host;
  int64_t port = 0;
  {
    // Binding port 0 lets the system pick a free port. The listener closes when the block ends, so
    // the service can bind the same port.
    auto probe = base::listenTcp(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(probe);
    port = probe->local_endpoint().port();
  }
  {
    auto made = setup();
    ASSERT_TRUE(made) << made.error().message();
    auto change = [port](model::Profile& p) {
      p.Options.Mode = "system";
      p.Options.ListenPort = port;
      p.Options.AllowLAN = true;
      // The bypass text splits at ";" and is trimmed into the two ignore-hosts entries checked
      // below.
      p.Options.SystemProxyBypass = "intra.test; 10.0.0.0/8";
      return base::ok();
    };
    ASSERT_TRUE(testing::runTask(io, (*made)->eng->UpdateProfile(change)));
    teardown(*made);
  }
  ASSERT_EQ(proxySettings(), before);

  // The second setup reads the stored "system" profile, so the capture starts during Setup.
  auto made = setup();
  ASSERT_TRUE(made) << made.error().message();
  auto sv = *made;
  EXPECT_EQ(sv->status().captureErr, "");
  EXPECT_EQ(sv->status().capture, "system");
  // With AllowLAN the port listens on 0.0.0.0.
  EXPECT_EQ(sv->status().listenAddr, fmt::format("0.0.0.0:{}", port));
  EXPECT_TRUE(sv->status().sysProxy);
  // The port listens on every address; the system proxy names the loopback one.
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), std::to_string(port));
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['intra.test', '10.0.0.0/8']");
  EXPECT_EQ(sv->state()["systemProxy"].raw().text,
            R"({"set":true,"running":true,"error":"","byApp":false})");

  // Mode "off" stops the capture, restores the session's settings and closes the listener (ln
  // becomes null).
  ASSERT_TRUE(testing::runTask(io, sv->setMode("off")));
  EXPECT_EQ(proxySettings(), before);
  EXPECT_FALSE(sv->status().sysProxy);
  EXPECT_EQ(sv->status().ln, nullptr);

  // Set again, then undone by the teardown.
  ASSERT_TRUE(testing::runTask(io, sv->setMode("system")));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  teardown(sv);
  EXPECT_EQ(proxySettings(), before);
  // The same data folder the service uses, so that its journal can be opened and checked for
  // leftover entries.
  const std::string data =
      svc::PathsOf(options.place.system().OS, options.place.Root, options.place.Spec).DataDir;
  EXPECT_TRUE(sysnet::Journal::NewJournal(data + "/system-journal.json", host)->current().empty());
}

}  // namespace
}  // namespace orvo::proxy::service

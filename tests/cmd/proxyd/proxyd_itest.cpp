// The real executable: its command line, the child engine over standard input and output,
// signals, an ordinary user's runs, "user-proxy" on a real Linux desktop session, and
// "cleanup" of a journal that a crashed process left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/platform.hpp"
#include "base/process.hpp"
#include "cmd/proxyd/commands.hpp"
#include "internal/svc/fixture.hpp"
#include "internal/sysnet/desktop_fixture.hpp"
#include "internal/sysnet/journal.hpp"
#include "proxy/importer/links.hpp"
#include "support/captured_file.hpp"
#include "support/child_process.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::cmd::proxyd {
namespace {

namespace desktop = internal::sysnet::desktop;
namespace engine = internal::engine;
using Strings = std::vector<std::string>;
using testing::ChildProcess;

const std::string kStopping = ": stopping (releasing everything the engine holds)";

// A data folder of its own for each run, inside a folder every user may write to (some runs
// are an unprivileged user's).
std::string freshDataDir() {
  static testing::TempDir shared;
  static int runs = 0;
  static bool opened = ::chmod(shared.path().c_str(), 0777) == 0;
  EXPECT_TRUE(opened);
  return shared.file("engine-" + std::to_string(++runs));
}

std::unique_ptr<ChildProcess> start(Strings args, Strings prefix = {},
                                    std::string data = freshDataDir()) {
  Strings argv = prefix;
  argv.push_back(PROXYD_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  Strings env = base::processEnv();
  env.push_back("PROXY_DATA=" + data);
  auto p = std::make_unique<ChildProcess>(argv, env);
  EXPECT_TRUE(p->started());
  return p;
}

// The same as the unprivileged user of the desktop session tests.
Strings asUser() {
  return {desktop::kSetpriv, "--reuid=" + std::to_string(desktop::kUser),
          "--regid=" + std::to_string(desktop::kUser), "--clear-groups", "--"};
}

void requireRoot() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the engine as another user";
}

TEST(Proxyd, UsageErrors) {
  testing::TempDir dir;
  std::string state = dir.file("state.json");
  struct Case {
    Strings args;
    std::string firstLine;  // of standard error; empty for none
  };
  const std::vector<Case> cases = {
      {{"bogus"}, "unknown command \"bogus\""},
      {{"service"}, "Orvo Proxy Manager engine 1.0.0"},
      {{"service", "restart"}, "unknown command \"service\""},
      {{"user-proxy"}, "usage: user-proxy set|restore …"},
      {{"user-proxy", "set", "--manual", "127.0.0.1:7890"}, "--state is required"},
      {{"user-proxy", "set", "--state", state}, "--manual is required"},
      {{"user-proxy", "restore", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"user-proxy", "set", "-h"}, "Usage of user-proxy:"},
      {{"user-proxy", "frob", "--state", state}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = start(c.args);
    EXPECT_EQ(p->wait(), 2);
    EXPECT_EQ(p->errText().substr(0, p->errText().find('\n')), c.firstLine);
    EXPECT_EQ(p->readLine(), std::nullopt);  // nothing on standard output
  }
}

TEST(Proxyd, VersionAndStatus) {
  auto v = start({"--version"});
  EXPECT_EQ(v->readLine(), fmt::format("Orvo Proxy Manager engine 1.0.0 ({}/{})", base::kPlatform,
                                       base::kArch));
  EXPECT_EQ(v->wait(), 0);

  // Nothing is installed on this computer: one line of JSON all the same.
  auto s = start({"service", "status"});
  auto line = s->readLine();
  EXPECT_EQ(s->wait(), 0);
  ASSERT_TRUE(line);
  auto paths = internal::svc::PathsOf(base::kPlatform, "", serviceSpec());
  nlohmann::ordered_json want = {{"installed", false},
                                 {"running", false},
                                 {"binary", paths.Copy},
                                 {"socket", paths.Socket},
                                 {"token", paths.Token}};
  EXPECT_EQ(*line, want.dump());
}

TEST(Proxyd, ServesHelloUntilItsInputEnds) {
  for (const auto& args : {Strings{"serve"}, Strings{"serve", "--stdio"}}) {
    auto p = start(args);
    ASSERT_TRUE(p->send(R"({"id":1,"method":"hello"})"));
    nlohmann::ordered_json want = {{"id", 1},
                                   {"result",
                                    {{"name", "Orvo Proxy Manager engine"},
                                     {"version", "1.0.0"},
                                     {"os", base::kPlatform},
                                     {"arch", base::kArch},
                                     {"mode", "child"},
                                     {"pid", p->pid()},
                                     {"privileged", ::geteuid() == 0}}}};
    EXPECT_EQ(p->readLine(), want.dump());
    p->closeInput();
    EXPECT_EQ(p->wait(), 0);
  }
}

TEST(Proxyd, ShutdownEndsIt) {
  auto p = start({"serve"});
  ASSERT_TRUE(p->send(R"({"id":1,"method":"ping"})"));
  EXPECT_EQ(p->readLine(), R"({"id":1,"result":"pong"})");
  ASSERT_TRUE(p->send(R"({"id":2,"method":"shutdown"})"));
  EXPECT_EQ(p->wait(), 0);  // its input is still open
  // The answer leaves when the writer gets to it before the process ends.
  while (auto l = p->readLine()) EXPECT_EQ(*l, R"({"id":2,"result":true})");
}

TEST(Proxyd, ShutdownSignals) {
  for (auto [sig, text] : {std::pair{SIGINT, "interrupt"}, std::pair{SIGTERM, "terminated"},
                           std::pair{SIGHUP, "hangup"}}) {
    SCOPED_TRACE(text);
    auto p = start({"serve"});
    // The signal handling is in place once the channel serves.
    ASSERT_TRUE(p->send(R"({"id":1,"method":"ping"})"));
    EXPECT_EQ(p->readLine(), R"({"id":1,"result":"pong"})");
    p->signal(sig);
    EXPECT_TRUE(p->waitFor(text + kStopping));
    EXPECT_EQ(p->wait(), 0);
  }

  // Under nohup a hang-up leaves it running.
  auto p = start({"serve"}, {"/usr/bin/nohup"});
  ASSERT_TRUE(p->send(R"({"id":0,"method":"ping"})"));
  EXPECT_EQ(p->readLine(), R"({"id":0,"result":"pong"})");
  p->signal(SIGHUP);
  ASSERT_TRUE(p->send(R"({"id":1,"method":"ping"})"));
  EXPECT_EQ(p->readLine(), R"({"id":1,"result":"pong"})");
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->errText().find("hangup"), std::string::npos);
}

// A reader that went away makes the answers fail as writes; the engine is not killed.
TEST(Proxyd, OutputWhoseReaderHasGone) {
  auto p = start({"serve"});
  ASSERT_TRUE(p->send(R"({"id":0,"method":"ping"})"));
  EXPECT_EQ(p->readLine(), R"({"id":0,"result":"pong"})");
  p->closeOutput();
  ASSERT_TRUE(p->send(R"({"id":1,"method":"ping"})"));
  EXPECT_EQ(p->wait(), 0);
}

// The answer to one request; events and other answers on the way are skipped.
nlohmann::json ask(ChildProcess& p, int id, std::string_view method, const nlohmann::json& params) {
  nlohmann::json req = {{"id", id}, {"method", method}, {"params", params}};
  EXPECT_TRUE(p.send(req.dump()));
  while (auto line = p.readLine()) {
    if (line->empty()) break;
    auto msg = nlohmann::json::parse(*line);
    if (msg.contains("id") && msg["id"] == id) return msg;
  }
  ADD_FAILURE() << method << ": no answer; " << p.errText();
  return nullptr;
}

TEST(Proxyd, EngineMethodsInChildMode) {
  testing::TempDir dir;
  const std::string data = dir.file("engine data");
  auto p = start({"serve"}, {}, data);
  int id = 0;
  auto metas = ask(*p, ++id, "profiles.create", {{"name", "Work"}})["result"];
  ASSERT_EQ(metas.size(), 2u) << metas.dump();
  EXPECT_EQ(metas[0]["name"], "Default");
  EXPECT_EQ(metas[1]["name"], "Work");
  EXPECT_EQ(ask(*p, ++id, "profiles.list", nlohmann::json::object())["result"], metas);
  EXPECT_EQ(ask(*p, ++id, "profiles.switch", {{"Name", "Work"}})["result"]["name"], "Work");
  auto profile = ask(*p, ++id, "profile.get", nullptr)["result"];
  EXPECT_EQ(profile["name"], "Work");
  EXPECT_EQ(profile["rules"].size(), 2u);

  // Every proxy list of the fixtures comes back as the importer reads it.
  const auto links = testing::fixturesDir() / "links";
  if (!std::filesystem::is_directory(links)) {
    std::cout << "fixtures folder " << links << " is absent; the lists are not parsed\n";
  } else {
    for (const auto& entry : std::filesystem::directory_iterator(links)) {
      SCOPED_TRACE(entry.path().filename().string());
      const std::string text = base::readFile(entry.path().string()).value();
      const proxy::importer::linksResult want = proxy::importer::ParseLinks(text);
      auto got = ask(*p, ++id, "proxies.parse", {{"text", text}});
      ASSERT_TRUE(got.contains("result")) << got.dump();
      EXPECT_EQ(got["result"]["proxies"].size(), want.proxies ? want.proxies->size() : 0);
      EXPECT_EQ(got["result"]["warnings"], nlohmann::json(want.warnings));
      for (const auto& w : want.warnings) {
        EXPECT_EQ(w.find("internal error"), std::string::npos) << w;
      }
      if (want.proxies && !want.proxies->empty()) {
        EXPECT_EQ(got["result"]["proxies"][0]["id"], "p1");
      }
    }
  }
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->errText().find("panic"), std::string::npos) << p->errText();
  EXPECT_TRUE(std::filesystem::exists(data + "/profiles/Work.json"));
  EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(Proxyd, AnOrdinaryUser) {
  requireRoot();
  auto p = start({"serve"}, asUser());
  ASSERT_TRUE(p->send(R"({"id":1,"method":"hello"})"));
  auto line = p->readLine();
  ASSERT_TRUE(line);
  auto hello = nlohmann::json::parse(*line)["result"];
  EXPECT_EQ(hello["mode"], "child");
  EXPECT_EQ(hello["privileged"], false);
  p->closeInput();
  EXPECT_EQ(p->wait(), 0);

  auto c = start({"cleanup"}, asUser());
  EXPECT_EQ(c->wait(), 77);
  EXPECT_EQ(c->errText(),
            "cleanup needs administrator rights: run it with sudo (macOS, Linux) or from an "
            "elevated prompt (Windows)\n");
}

class DesktopSession : public desktop::SessionTest {
 protected:
  void SetUp() override {
    desktop::SessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_PROGRAM(dbusRunSession, "dbus-run-session");
  }

  // proxyd with args as the session's user, in a session bus of its own.
  std::unique_ptr<ChildProcess> userProxy(Strings args) {
    const auto& f = session->folders();
    Strings prefix = asUser();
    prefix.insert(prefix.end(), {"/usr/bin/env", "-i", "HOME=" + f.home(),
                                 "XDG_CONFIG_HOME=" + f.config(), "XDG_RUNTIME_DIR=" + f.runtime(),
                                 "GSETTINGS_BACKEND=keyfile", "PATH=/usr/local/bin:/usr/bin:/bin",
                                 "/usr/bin/dbus-run-session", "--"});
    args.insert(args.begin(), "user-proxy");
    return start(args, prefix);
  }
};

TEST_F(DesktopSession, UserProxySetAndRestore) {
  gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"});
  gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "'http://wpad.example/wpad.dat'"});
  std::string before = proxySettings();
  std::string state = session->folders().home() + "/proxy-state.json";

  auto set = userProxy({"set", "--manual", "127.0.0.1:7890", "--state", state, "--bypass",
                        " localhost ; 10.0.0.0/8 ;<local>"});
  EXPECT_EQ(set->wait(), 0) << set->errText();
  EXPECT_EQ(set->errText(), "");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* scheme : {"http", "https", "socks"}) {
    std::string schema = std::string("org.gnome.system.proxy.") + scheme;
    EXPECT_EQ(get(schema, "host"), "'127.0.0.1'") << scheme;
    EXPECT_EQ(get(schema, "port"), "7890") << scheme;
  }
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '10.0.0.0/8']");
  auto journal = internal::sysnet::Journal::NewJournal(state, host);
  ASSERT_EQ(journal->current().size(), 1u);
  EXPECT_EQ(journal->current()[0].Kind, "system-proxy");

  auto restore = userProxy({"restore", "--state", state});
  EXPECT_EQ(restore->wait(), 0) << restore->errText();
  EXPECT_EQ(restore->errText(), "");
  EXPECT_EQ(proxySettings(), before);
  EXPECT_TRUE(journal->current().empty());

  // Again: nothing recorded, nothing done.
  auto again = userProxy({"restore", "--state", state});
  EXPECT_EQ(again->wait(), 0);
  EXPECT_EQ(proxySettings(), before);
}

// A process set the system proxy through the service's journal and died; "cleanup" puts
// the settings back from the journal it left.
TEST_F(DesktopSession, CleanupAfterACrash) {
  std::string before = proxySettings();
  internal::svc::ServiceHost service("linux");
  service.spec = serviceSpec();
  std::string data = service.paths().DataDir;
  std::filesystem::create_directories(data);
  std::string journalPath = data + "/system-journal.json";
  auto crashed = base::runProcess(base::Call::background(), ORVO_JOURNAL_HELPER,
                                  {"proxy-crash", journalPath, dir.path()}, {base::processEnv()});
  ASSERT_EQ(crashed.runErr.message(), "exit status 3") << crashed.err;
  ASSERT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");

  testing::CapturedFile out, err;
  Deps deps{{service.host, out.file(), err.file(), [](std::string_view) {}, "proxyd"}, host};
  service.script()
      .expect({"/usr/bin/systemctl", "is-active", service.spec.Label + ".service"})
      .exit(3)
      .out("inactive\n");
  EXPECT_EQ(engine::run({"cleanup"}, NewApp(deps), deps.Proc), 0);
  EXPECT_EQ(err.text(), "info: system proxy settings restored\n");
  EXPECT_EQ(out.text(), "cleaned up\n");
  EXPECT_EQ(proxySettings(), before);
  EXPECT_TRUE(internal::sysnet::Journal::NewJournal(journalPath, host)->current().empty());
}

}  // namespace
}  // namespace orvo::cmd::proxyd

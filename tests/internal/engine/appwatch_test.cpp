// The app watch on the simulated clock under a temporary root ("id" and the service
// manager played by fake runners), the retirement, and "service.app" over a real control
// socket.
#include "internal/engine/appwatch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "base/sync.hpp"
#include "base/text.hpp"
#include "internal/rpc/harness.hpp"
#include "internal/svc/fixture.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"

namespace orvo::internal::engine {
namespace {

namespace fs = std::filesystem;
using base::Call;
using base::Task;
using std::chrono::hours;
using std::chrono::seconds;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             base::wallNow().time_since_epoch())
      .count();
}

// A service installed for account 501 (not an administrator) whose app lived in a folder
// of root's that 501 cannot write, and is gone from there.
class Watch : public ::testing::Test {
 protected:
  Watch() {
    fs::create_directories(svc.paths().DataDir);
    svc.put(svc.paths().Token, "token\n");
    EXPECT_EQ(::chown(svc.paths().Token.c_str(), 501, 20), 0);
    ::chmod(svc.root.path().c_str(), 0755);
    home = svc.root.file("Orvo.app");
    fs::create_directories(home);
    auto recorded =
        testing::runTask(io, svc::RecordApp(Call::background(), home, svc.host, svc.spec));
    EXPECT_TRUE(recorded.first);
    fs::remove(home);
  }
  ~Watch() override { stop(); }

  // The account lookup of the next n checks.
  void expectID(int n = 1) {
    for (int i = 0; i < n; ++i) {
      svc.idRunner->script.expect({svc.root.file("bin/id"), "501"})
          .out("uid=501(me) gid=20(staff) groups=20(staff),12(everyone)\n");
    }
  }

  svc::AppRecord stored() const { return *svc::readAppRecordAt(svc.paths().AppRecord); }

  // One check as the service run makes it, counted for the test to await.
  Task<svc::AppCheck> checkOnce(Call call) {
    svc::AppCheck c =
        co_await svc::CheckApp(std::move(call), base::wallNow(), connected, svc.host, svc.spec);
    checked.release();
    co_return c;
  }

  void start() {
    auto [call, cancel] = Call::background().withCancel();
    cancel_ = cancel;
    AppCheckFn check = [this](Call c) { return checkOnce(std::move(c)); };
    base::LineLogger log = [this](std::string_view line) { logged.emplace_back(line); };
    std::function<void()> retire = [this] { ++retired; };
    boost::asio::co_spawn(io, watchApp(call, check, log, retire, kFirstAppCheck, kAppCheckInterval),
                          boost::asio::detached);
  }
  void stop() {
    if (cancel_) std::exchange(cancel_, nullptr)();
    io.poll();
  }

  // Moves the clock by d and waits for the check that falls due.
  Task<void> checkAfter(base::Duration d) {
    clock.advance(d);
    auto permit = co_await checked.acquire();
    if (permit) permit->consume();
    co_await testing::settle();
  }

  std::string retiringLine(int64_t since) const {
    std::chrono::system_clock::time_point t{std::chrono::milliseconds(since)};
    return "the app " + home + " has been missing since " +
           base::formatRFC3339(t, base::Zone::Local) +
           ": removing the service and undoing its changes";
  }

  int retireWith(base::Status cleanupResult) {
    CleanupFn cleanup = [cleanupResult](LogFn log) {
      log("debug", "not shown");
      log("info", "routes restored");
      return cleanupResult;
    };
    PostponeFn postpone = [this](std::chrono::system_clock::time_point at) {
      boost::asio::io_context other;
      return testing::runTask(other, svc::PostponeRetire(Call::background(), at, svc.host, svc.spec));
    };
    RemoveFn remove = [this] { return svc::Retire(svc.host, svc.spec); };
    base::LineLogger log = [this](std::string_view line) { logged.emplace_back(line); };
    return retireService(log, postpone, remove, cleanup, svc.paths().DataDir);
  }

  testing::ManualClock clock;
  svc::ServiceHost svc{"darwin"};
  boost::asio::io_context io;
  std::string home;
  bool connected = false;
  int retired = 0;
  std::vector<std::string> logged;
  base::AsyncSemaphore checked{0};
  Call::CancelFn cancel_;
};

TEST_F(Watch, GoneForThreeDaysRetires) {
  auto test = [&]() -> Task<void> {
    start();
    clock.advance(seconds(59));
    co_await testing::settle();
    EXPECT_EQ(svc.idRunner->script.calls().size(), 0u);

    // The first check, a minute after the start, finds the app gone.
    expectID();
    co_await checkAfter(seconds(1));
    int64_t first = nowMs();
    EXPECT_EQ(stored().MissingSince, first);

    // While the app is connected it counts as present, whatever the folders show.
    connected = true;
    co_await checkAfter(hours(1));
    EXPECT_EQ(stored().MissingSince, 0);
    connected = false;

    expectID();
    co_await checkAfter(hours(1));
    int64_t since = nowMs();
    EXPECT_EQ(stored().MissingSince, since);
    for (int i = 1; i < 72; ++i) {
      expectID();
      co_await checkAfter(hours(1));
    }
    EXPECT_EQ(retired, 0);
    expectID();
    co_await checkAfter(hours(1));
    EXPECT_EQ(retired, 1);
    EXPECT_EQ(logged, std::vector<std::string>{retiringLine(since)});
    EXPECT_TRUE(svc.idRunner->script.pending().empty());

    // The watch has ended: no more checks.
    clock.advance(hours(2));
    co_await testing::settle();
    EXPECT_EQ(svc.idRunner->script.calls().size(), 74u);
  };
  testing::runTask(io, test());
}

TEST_F(Watch, FailedCleanupPostpones) {
  svc::AppRecord r = stored();
  r.MissingSince = nowMs() - 100 * 3'600'000LL;
  ASSERT_TRUE(svc::writeAppRecordAt(svc.paths().AppRecord, r));

  EXPECT_EQ(retireWith(base::fail("restore DNS: boom")), 1);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "info: routes restored",
                        "the app is gone, but some changes could not be undone: restore DNS: "
                        "boom; the service stays and tries again in 1h0m0s"}));
  int64_t retryAt = nowMs() + 3'600'000;
  EXPECT_EQ(stored().RetryAt, retryAt);
  EXPECT_TRUE(svc.script().calls().empty());  // nothing removed
  EXPECT_TRUE(fs::exists(svc.paths().Token));
  logged.clear();

  // The service starts again: the check a minute later finds the app gone but waits for
  // RetryAt; the first check after it retires.
  auto test = [&]() -> Task<void> {
    start();
    expectID(2);
    co_await checkAfter(kFirstAppCheck);
    EXPECT_EQ(retired, 0);
    EXPECT_EQ(stored().RetryAt, retryAt);
    co_await checkAfter(kAppCheckInterval);
    EXPECT_EQ(retired, 1);
    EXPECT_EQ(logged, std::vector<std::string>{retiringLine(r.MissingSince)});
  };
  testing::runTask(io, test());
}

TEST_F(Watch, RetirementRemovesTheService) {
  svc::Paths p = svc.paths();
  for (const auto& file : {p.Job, p.Copy, p.Socket}) svc.put(file, "x");
  svc.put(p.DataDir + "/profiles/default.json", "{}");
  svc.script().expect({"/bin/launchctl", "bootout", "system/" + svc.spec.Label});
  EXPECT_EQ(retireWith(base::ok()), 0);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "info: routes restored",
                        "removing the service; its settings stay in " + p.DataDir}));
  for (const auto& file : {p.Job, p.Copy, p.Socket, p.Token, p.AppRecord}) {
    EXPECT_FALSE(fs::exists(file)) << file;
  }
  EXPECT_TRUE(fs::exists(p.DataDir + "/profiles/default.json"));
  EXPECT_TRUE(svc.script().pending().empty());

  // A removal that fails is reported with exit code 1.
  logged.clear();
  svc.isRoot = false;
  EXPECT_EQ(retireWith(base::ok()), 1);
  EXPECT_EQ(logged.back(), "remove the service: administrator rights are required");
}

TEST(AppReports, OverTheControlSocket) {
  svc::ServiceHost svc{"darwin"};
  std::string token(64, 'b');
  svc.put(svc.paths().Token, token + "\n");
  rpc::testing::Harness h;
  h.srv->Token = [&] { return svc::ReadToken(svc.host, svc.spec); };
  AppReports reports = appReports(svc.host, svc.spec, h.srv->Log);
  EXPECT_FALSE(reports.connected());
  reports.reg(h.srv);
  h.listen();
  EXPECT_FALSE(reports.connected());
  auto client = h.dialAuthed(token);
  EXPECT_TRUE(reports.connected());

  std::string file = svc.paths().AppRecord;
  std::string home = svc.root.file("Orvo.app");
  fs::create_directories(home);
  auto report = [&](int id, const std::string& params) {
    return client.call(R"({"id":)" + std::to_string(id) + R"(,"method":"service.app","params":)" +
                       params + "}");
  };

  // Before any record: true, and nothing written.
  EXPECT_EQ(report(1, R"({"path":")" + home + R"("})")["result"], true);
  EXPECT_FALSE(fs::exists(file));

  svc::AppRecord r;
  r.Path = home;
  r.Seen = {{"/Volumes/X/Orvo.app", "/Volumes/X"}};
  r.MissingSince = 10;
  r.RetryAt = 20;
  ASSERT_TRUE(svc::writeAppRecordAt(file, r));
  EXPECT_EQ(report(2, R"({"path":")" + home + R"(","proxyState":"/Users/me/state.json"})")["result"],
            true);
  auto after = svc::readAppRecordAt(file);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->MissingSince, 0);
  EXPECT_EQ(after->RetryAt, 0);
  EXPECT_EQ(after->Seen, r.Seen);
  EXPECT_EQ(after->ProxyState, "/Users/me/state.json");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"path":5})", "service.app: path: expected a string, got a number"},
      {"[1]", "service.app: expected an object, got an array"},
  };
  for (const auto& [params, message] : bad) {
    auto answer = report(3, params);
    EXPECT_EQ(answer["error"]["code"], "BAD_PARAMS") << answer.dump();
    EXPECT_EQ(answer["error"]["message"], message) << answer.dump();
  }

  // A record that cannot be written is logged; the answer is still true.
  fs::create_directories(file + ".new/x");
  EXPECT_EQ(report(4, R"({"proxyState":"/other.json"})")["result"], true);
  EXPECT_TRUE(h.waitLog("app check: open " + file + ".new: is a directory"));
}

}  // namespace
}  // namespace orvo::internal::engine

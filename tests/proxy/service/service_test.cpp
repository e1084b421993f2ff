// The service's setup and teardown with stand-ins for its neighbours: the data folder, an
// engine that cannot be built, the first capture, the network watch's retries and the
// order of the teardown.
#include "proxy/service/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "base/socket_stream.hpp"
#include "internal/sysnet/fake_backend.hpp"
#include "proxy/service/base.hpp"
#include "proxy/service/resolver.hpp"
#include "support/async_test.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::service {
namespace {

using base::Call;
using base::Result;
using base::Status;
using base::Task;
using testing::runTask;

const std::string kLabel = "com.example.orvo.service";

TEST(DataDir, ByModeAndEnvironment) {
  struct Case {
    std::string name;
    Mode mode;
    std::string os;
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const std::string service = "/r/Library/Application Support/" + kLabel;
  const std::string app = "Orvo Proxy Manager/engine";
  const std::vector<Case> cases = {
      {"PROXY_DATA relative", Mode::Child, "linux", {{"PROXY_DATA", "data//x/"}}, "data//x/"},
      {"PROXY_DATA wins", Mode::Child, "linux",
       {{"PROXY_DATA", "/d"}, {"HOME", "/home/a"}}, "/d"},
      {"nothing set", Mode::Child, "linux", {}, "/tmp/" + app},
      {"HOME and TMPDIR empty", Mode::Child, "linux", {{"HOME", ""}, {"TMPDIR", ""}},
       "/tmp/" + app},
      {"TMPDIR", Mode::Child, "linux", {{"TMPDIR", "/var/tmp//"}}, "/var/tmp/" + app},
      {"linux home", Mode::Child, "linux", {{"HOME", "/home/a/"}}, "/home/a/.config/" + app},
      {"XDG_CONFIG_HOME", Mode::Child, "linux",
       {{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/" + app},
      {"relative XDG_CONFIG_HOME", Mode::Child, "linux",
       {{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "cfg"}, {"TMPDIR", "/t"}}, "/t/" + app},
      {"macOS home", Mode::Child, "darwin", {{"HOME", "/Users/a"}, {"XDG_CONFIG_HOME", "/cfg"}},
       "/Users/a/Library/Application Support/" + app},
      {"macOS without HOME", Mode::Child, "darwin", {{"TMPDIR", "/var/folders/x/T/"}},
       "/var/folders/x/T/" + app},
      {"service ignores PROXY_DATA", Mode::Service, "linux",
       {{"PROXY_DATA", "/d"}, {"HOME", "/home/a"}}, service},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHost fake{c.os};
    fake.env = c.env;
    Place place{svc::Spec{}, "/r/", std::make_shared<const sysnet::Host>(fake.host())};
    place.Spec.Label = kLabel;
    EXPECT_EQ(DataDir(c.mode, place), c.want);
  }
}

// ---- stand-ins ----

// Thread-safe record of what happened, in order.
struct Events {
  void add(std::string e) {
    std::lock_guard lock(mu);
    list.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(list, {});
  }
  std::vector<std::string> has(std::string_view prefix) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : list) {
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::string> list;
};

// An outbound set that only records its end.
class FakeOuts final : public core::Outbounds {
 public:
  FakeOuts(int id, std::shared_ptr<Events> events) : id_(id), events_(std::move(events)) {}
  Task<Result<rpc::Value>> Check(Call, model::Proxy, std::string, bool) override {
    co_return base::fail("no checks here");
  }
  void Close() override { events_->add("close set " + std::to_string(id_)); }
  Task<Result<core::Dialed>> Dial(Call, std::string, std::string, std::string,
                                  core::DialMeta) override {
    co_return base::fail("no dials here");
  }
  rpc::Value Health() override { return rpc::Value(); }
  Task<Result<base::PacketConnPtr>> ListenPacket(Call, std::string, core::DialMeta) override {
    co_return base::fail("no datagrams here");
  }
  Status Select(std::string_view, std::string_view) override { return base::ok(); }
  bool SupportsUDP(std::string_view) override { return false; }
  Task<Result<std::chrono::nanoseconds>> TestLatency(Call, std::string, std::string) override {
    co_return base::fail("no latency here");
  }

 private:
  int id_;
  std::shared_ptr<Events> events_;
};

// A network watch the test reports through.
struct ScriptedWatch {
  std::mutex mu;
  std::deque<Network> queued;
  base::AsyncSemaphore ready{0};
  base::AsyncSemaphore handled{0};
  int started = 0;

  void report(Network n) {
    {
      std::lock_guard lock(mu);
      queued.push_back(std::move(n));
    }
    ready.release();
  }
  // Waits until the service has handled one more report.
  Task<void> handledOne() {
    auto permit = co_await handled.acquire();
    if (permit) permit->consume();
  }

  NetworkWatch fn() {
    return [this](Call call, base::Duration, std::function<Task<void>(Network)> deliver) {
      return run(this, std::move(call), std::move(deliver));
    };
  }
  static Task<void> run(ScriptedWatch* self, Call call,
                        std::function<Task<void>(Network)> deliver) {
    ++self->started;
    for (;;) {
      auto permit = co_await call.bound(self->ready.acquire());
      if (!permit) co_return;
      permit->consume();
      Network n;
      {
        std::lock_guard lock(self->mu);
        n = self->queued.front();
        self->queued.pop_front();
      }
      co_await deliver(n);
      self->handled.release();
    }
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    sysnet::fake::registerKinds({"test-proxy", "system-proxy"});
    sysnet::fake::takeRestored();
    fake.env["PROXY_DATA"] = dir.file("data");
    options.place.Spec.Label = kLabel;
    options.place.Root = dir.path();
    options.place.System = host;
    options.outbounds = [this](const model::Profile&,
                               const outbound::BasePtr&) -> Result<core::OutboundsPtr> {
      if (buildFails) return base::fail("the outbound clients are broken");
      const int id = ++built;
      events->add("build set " + std::to_string(id));
      if (gate) {
        entered.set_value();
        gate->wait();
      }
      events->add("built set " + std::to_string(id));
      return std::make_shared<FakeOuts>(id, events);
    };
    options.watchNetwork = watch.fn();
    server = rpc::NewServer([this](std::string_view line) {
      events->add(std::string(line));
      // What the engine knew of the Wi-Fi network when a capture was tried.
      if (auto* e = engine.load(); e && line.starts_with("[warn] capture: ")) {
        events->add("ssid at capture: " + e->ssid());
      }
    });
  }

  Result<std::shared_ptr<Service>> setup(Mode mode) {
    auto made = runTask(io, service::Setup(Call::background(), server, mode, options));
    if (made) engine.store((*made)->eng.get());
    return made;
  }
  void teardown(const std::shared_ptr<Service>& sv) {
    runTask(io, sv->teardown());
    engine.store(nullptr);
  }
  // Sets the capture mode of the stored profile.
  void storeMode(Mode mode, std::string capture) {
    auto sv = setup(mode);
    ASSERT_TRUE(testing::succeeded(sv));
    auto change = [capture](model::Profile& p) {
      p.Options.Mode = capture;
      return base::ok();
    };
    ASSERT_TRUE(runTask(io, (*sv)->eng->UpdateProfile(change)));
    teardown(*sv);
    events->take();
  }

  asio::io_context io{1};
  testing::TempDir dir;
  testing::FakeHost fake{"linux"};
  std::shared_ptr<const sysnet::Host> host = std::make_shared<const sysnet::Host>(fake.host());
  std::shared_ptr<Events> events = std::make_shared<Events>();
  ScriptedWatch watch;
  Options options;
  std::shared_ptr<rpc::Server> server;
  std::atomic<core::Engine*> engine{nullptr};
  bool buildFails = false;
  std::atomic<int> built{0};
  std::promise<void> entered;
  std::optional<std::shared_future<void>> gate;
};

TEST_F(ServiceTest, SetupAndTeardownWithNothingCaptured) {
  auto sv = setup(Mode::Child);
  ASSERT_TRUE(testing::succeeded(sv));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*sv)->dir, dir.file("data"));
  EXPECT_EQ(watch.started, 1);
  EXPECT_EQ((*sv)->captureErr, "");
  auto state = (*sv)->state();
  EXPECT_EQ(state["service"].raw().text, "false");
  EXPECT_EQ(state["listenPort"].raw().text, "0");
  EXPECT_EQ(state["listen"].raw().text, R"({"running":false,"address":"","error":""})");
  EXPECT_EQ(state["systemProxy"].raw().text,
            R"({"set":false,"running":false,"error":"","byApp":false})");
  EXPECT_EQ(state["tun"].raw().text, "");

  teardown(*sv);
  EXPECT_EQ(events->has("close set "), std::vector<std::string>{"close set 1"});
  EXPECT_EQ(events->has("[info] teardown:"),
            (std::vector<std::string>{"[info] teardown: capture stopped",
                                      "[info] teardown: service tasks ended",
                                      "[info] teardown: engine closed"}));
  // The network watch ended with the service context.
  EXPECT_EQ(watch.started, 1);
}

// The engine's resolver sits on the base dialer and starts with the DNS servers of the
// profile in force.
TEST_F(ServiceTest, ResolverTakesTheProfilesServers) {
  {
    auto sv = setup(Mode::Child);
    ASSERT_TRUE(testing::succeeded(sv));
    auto change = [](model::Profile& p) {
      p.DNS.Servers = std::vector<std::string>{"192.0.2.1", "system", "tcp://192.0.2.2:5353"};
      return base::ok();
    };
    ASSERT_TRUE(runTask(io, (*sv)->eng->UpdateProfile(change)));
    teardown(*sv);
  }
  auto sv = setup(Mode::Child);
  ASSERT_TRUE(testing::succeeded(sv));
  EXPECT_NE(dynamic_cast<baseDialer*>((*sv)->base.get()), nullptr);
  auto* res = dynamic_cast<resolver*>((*sv)->res.get());
  ASSERT_NE(res, nullptr);
  auto ups = res->upstreams();
  ASSERT_TRUE(testing::succeeded(ups));
  std::vector<std::string> got;
  for (const auto& u : *ups) got.push_back(u->Address());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "tcp://192.0.2.2:5353"}));
  teardown(*sv);
}

// An existing data folder keeps its wider permissions.
TEST_F(ServiceTest, ExistingDataFolderKeepsItsMode) {
  ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0755), 0);
  auto sv = setup(Mode::Child);
  ASSERT_TRUE(testing::succeeded(sv));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  teardown(*sv);
}

TEST_F(ServiceTest, DataFolderThatCannotBeMade) {
  std::ofstream(dir.file("file")) << "x";
  fake.env["PROXY_DATA"] = dir.file("file/data");
  options.place.System = std::make_shared<const sysnet::Host>(fake.host());
  auto sv = setup(Mode::Child);
  ASSERT_FALSE(sv);
  EXPECT_EQ(sv.error().message(), "mkdir " + dir.file("file") + ": not a directory");
  EXPECT_EQ(watch.started, 0);
}

// In service mode the journals are replayed first; an engine that cannot be built then ends
// Setup with its error, with no task started and the journals left alone.
TEST_F(ServiceTest, EngineThatCannotBeBuilt) {
  const std::string data = svc::PathsOf(dir.path(), options.place.Spec).DataDir;
  std::filesystem::create_directories(data);
  {
    auto journal = sysnet::Journal::NewJournal(data + "/system-journal.json", host);
    auto st = journal->protect(
        Call::background(), "test-proxy",
        [&] { return sysnet::fake::snapshot(*host, "test-proxy", {{"Wi-Fi", "before"}}); },
        [](const sysnet::Snapshot&) { return base::ok(); });
    ASSERT_TRUE(st);
  }
  std::ofstream(data + "/tun-journal.json") << "{}";
  buildFails = true;
  auto sv = setup(Mode::Service);
  ASSERT_FALSE(sv);
  EXPECT_NE(sv.error().message().find("the outbound clients are broken"), std::string::npos)
      << sv.error().message();
  EXPECT_EQ(watch.started, 0);
  EXPECT_EQ(sysnet::fake::takeRestored().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(data + "/tun-journal.json"));
  EXPECT_EQ(events->has("[warn] undo the virtual interface's changes: "),
            std::vector<std::string>{"[warn] undo the virtual interface's changes: " + data +
                                     "/tun-journal.json: this build cannot replay the virtual "
                                     "interface's journal"});
  EXPECT_TRUE(events->has("[info] teardown:").empty());
}

// A capture that fails at start is recorded, not an error of Setup.
TEST_F(ServiceTest, FirstCaptureFails) {
  storeMode(Mode::Child, "system");
  auto sv = setup(Mode::Child);
  ASSERT_TRUE(testing::succeeded(sv));
  const std::string why = "capture mode \"system\" is not built yet";
  EXPECT_EQ((*sv)->captureErr, why);
  EXPECT_EQ((*sv)->capture, "");
  EXPECT_EQ((*sv)->state()["captureError"].raw().text, "\"capture mode \\\"system\\\" is not built yet\"");
  EXPECT_EQ(events->has("[warn] capture: "), std::vector<std::string>{"[warn] capture: " + why});
  auto lines = (*sv)->eng->log().Query(0, "", "Capture could not start", 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Level, "error");
  EXPECT_EQ(lines[0].Text, "Capture could not start: " + why);
  teardown(*sv);
}

// A network report hands the Wi-Fi name to the engine, and starts again a capture that
// failed and is not running, when the profile's mode can be started in this run mode.
TEST_F(ServiceTest, NetworkReportsRetryAFailedCapture) {
  struct Case {
    std::string name;
    Mode mode;
    std::string capture;   // the stored profile's mode
    std::string running;   // put into capture before the report
    bool retried;
  };
  const std::vector<Case> cases = {
      {"failed system capture", Mode::Child, "system", "", true},
      {"failed tun capture of the service", Mode::Service, "tun", "", true},
      {"tun in child mode", Mode::Child, "tun", "", false},
      {"another capture runs", Mode::Child, "system", "system", false},
      {"nothing failed", Mode::Child, "off", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeMode(c.mode, c.capture);
    auto sv = setup(c.mode);
    ASSERT_TRUE(testing::succeeded(sv));
    if (!c.running.empty()) {
      std::lock_guard lock((*sv)->mu);
      (*sv)->capture = c.running;
    }
    events->take();

    Network wifi;
    wifi.SSID = "Cafe";
    wifi.Kind = "wifi";
    watch.report(wifi);
    runTask(io, watch.handledOne());
    EXPECT_EQ((*sv)->eng->ssid(), "Cafe");
    auto retries = events->has("[warn] capture: ");
    if (c.retried) {
      // The engine knew the new name when the retry ran.
      EXPECT_EQ(retries.size(), 1u);
      EXPECT_EQ(events->has("ssid at capture: "), std::vector<std::string>{"ssid at capture: Cafe"});
    } else {
      EXPECT_TRUE(retries.empty()) << retries[0];
    }
    teardown(*sv);
  }
}

// The teardown lets a profile change that runs in a task of the service finish before the
// engine closes, so no outbound set is left open behind a closed engine.
TEST_F(ServiceTest, TeardownWaitsForTheServiceTasks) {
  auto made = setup(Mode::Child);
  ASSERT_TRUE(testing::succeeded(made));
  auto sv = *made;
  std::promise<void> release;
  gate = release.get_future().share();
  auto change = [](model::Profile& p) {
    p.Options.LogLevel = "debug";
    return base::ok();
  };
  auto update = [](std::shared_ptr<core::Engine> eng, std::function<Status(model::Profile&)> ch,
                   std::shared_ptr<Events> seen) -> Task<void> {
    Status st = co_await eng->UpdateProfile(std::move(ch));
    seen->add(st ? "update done" : "update failed: " + st.error().message());
  };
  runTask(io, [](std::shared_ptr<Service> s, Task<void> updating, std::future<void> inside,
                 std::promise<void>& go, std::shared_ptr<Events> seen) -> Task<void> {
    s->spawn("slow update", std::move(updating));
    auto waitInside = [&inside] { inside.wait(); };
    (void)co_await base::blocking(Call::background(), waitInside);
    testing::Background<bool> down(s->ex, [](std::shared_ptr<Service> t) -> Task<bool> {
      co_await t->teardown();
      co_return true;
    }(s));
    co_await testing::settle(50);
    EXPECT_FALSE(down.done());
    EXPECT_TRUE(seen->has("close set ").empty());
    go.set_value();
    (void)co_await down.result();
  }(sv, update(sv->eng, change, events), entered.get_future(), release, events));

  EXPECT_EQ(events->has("close set "),
            (std::vector<std::string>{"close set 1", "close set 2"}));
  auto all = events->take();
  auto at = [&](std::string_view e) { return std::find(all.begin(), all.end(), e) - all.begin(); };
  EXPECT_LT(at("update done"), at("[info] teardown: service tasks ended"));
  EXPECT_LT(at("[info] teardown: service tasks ended"), at("close set 2"));
  EXPECT_LT(at("close set 2"), at("[info] teardown: engine closed"));
}

// A capture that runs is stopped first: its TUN stop, the port, and the system proxy
// restored from the journal.
TEST_F(ServiceTest, TeardownStopsTheCapture) {
  auto made = setup(Mode::Service);
  ASSERT_TRUE(testing::succeeded(made));
  auto sv = *made;
  // The system proxy as it was before the port's address was set.
  auto st = sv->journal->protect(
      Call::background(), "system-proxy",
      [&] { return sysnet::fake::snapshot(*host, "system-proxy", {{"Wi-Fi", "before"}}); },
      [](const sysnet::Snapshot&) { return base::ok(); });
  ASSERT_TRUE(st);
  auto listened = base::listenTcp(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(listened);
  auto listener = std::make_shared<base::TcpListener>(std::move(*listened));
  {
    std::lock_guard lock(sv->mu);
    sv->capture = "tun";
    sv->ln = listener;
    sv->listenAddr = listener->address();
    sv->lnCancel = [this] { events->add("port serving cancelled"); };
    sv->sysProxy = true;
    sv->tunStop = [this] {
      events->add("tun stopped");
      return base::Status(base::fail("a route would not go"));
    };
  }
  EXPECT_NE(sv->state()["listenPort"].raw().text, "0");
  teardown(sv);
  EXPECT_EQ(listener->address(), "");
  EXPECT_EQ(sv->capture, "");
  EXPECT_EQ(sv->ln, nullptr);
  auto restored = sysnet::fake::takeRestored();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].kind, "system-proxy");
  EXPECT_TRUE(sv->journal->current().empty());
  auto all = events->take();
  auto at = [&](std::string_view e) { return std::find(all.begin(), all.end(), e) - all.begin(); };
  EXPECT_LT(at("tun stopped"), at("[error] stop capture: a route would not go"));
  EXPECT_LT(at("[error] stop capture: a route would not go"), at("port serving cancelled"));
  EXPECT_LT(at("port serving cancelled"), at("[info] teardown: capture stopped"));
  EXPECT_LT(at("[info] teardown: capture stopped"), at("close set 1"));
}

}  // namespace
}  // namespace orvo::proxy::service

// The service's setup and teardown with stand-ins for its neighbours: the data folder, an
// engine that cannot be built, the first capture, the network watch's retries and the
// order of the teardown.
#include "proxy/service/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/platform.hpp"
#include "base/socket_stream.hpp"
#include "internal/sysnet/fake_backend.hpp"
#include "proxy/service/base_dialer.hpp"
#include "proxy/service/quiet_outs.hpp"
#include "proxy/service/resolver.hpp"
#include "support/async_test.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::service {
namespace {

using base::Call;
using base::Result;
using base::Status;
using base::Task;
using testing::runTask;

// A host whose test kinds ("test-proxy", "system-proxy") restore into the fake backend.
std::shared_ptr<const sysnet::Host> serviceTestHost(sysnet::Host h) {
  // withKinds lets journal entries of the two kinds restore into the sysnet::fake backend, where
  // takeRestored lists them.
  return std::make_shared<const sysnet::Host>(
      sysnet::fake::withKinds(std::move(h), {"test-proxy", "system-proxy"}));
}

// The service label, the last part of every service-mode data folder.
const std::string kLabel = "com.example.orvo.service";

TEST(DataDir, ByModeAndEnvironment) {
  struct Case {
    std::string name;
    Mode mode;
    std::string os;
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  // With the root "/r/", service mode on macOS uses Library/Application Support under it.
  const std::string service = "/r/Library/Application Support/" + kLabel;
  // The suffix shared by every child-mode folder that the engine derives itself.
  const std::string app = "Orvo Proxy Manager/engine";
  // The order these cases pin for child mode is: PROXY_DATA as given, unchanged ("data//x/" stays
  // as it is), then an absolute XDG_CONFIG_HOME, then HOME/.config. A relative XDG_CONFIG_HOME is
  // skipped in favour of TMPDIR, not HOME, and TMPDIR has its trailing slashes dropped; /tmp comes
  // last. macOS uses HOME/Library/Application Support and ignores XDG. Service mode ignores the
  // environment.
  const std::vector<Case> cases = {
      {"PROXY_DATA relative", Mode::Child, "linux", {{"PROXY_DATA", "data//x/"}}, "data//x/"},
      {"PROXY_DATA wins", Mode::Child, "linux", {{"PROXY_DATA", "/d"}, {"HOME", "/home/a"}}, "/d"},
      {"nothing set", Mode::Child, "linux", {}, "/tmp/" + app},
      {"HOME and TMPDIR empty",
       Mode::Child,
       "linux",
       {{"HOME", ""}, {"TMPDIR", ""}},
       "/tmp/" + app},
      {"TMPDIR", Mode::Child, "linux", {{"TMPDIR", "/var/tmp//"}}, "/var/tmp/" + app},
      {"linux home", Mode::Child, "linux", {{"HOME", "/home/a/"}}, "/home/a/.config/" + app},
      {"XDG_CONFIG_HOME",
       Mode::Child,
       "linux",
       {{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/cfg"}},
       "/cfg/" + app},
      {"relative XDG_CONFIG_HOME",
       Mode::Child,
       "linux",
       {{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "cfg"}, {"TMPDIR", "/t"}},
       "/t/" + app},
      {"macOS home",
       Mode::Child,
       "darwin",
       {{"HOME", "/Users/a"}, {"XDG_CONFIG_HOME", "/cfg"}},
       "/Users/a/Library/Application Support/" + app},
      {"macOS without HOME",
       Mode::Child,
       "darwin",
       {{"TMPDIR", "/var/folders/x/T/"}},
       "/var/folders/x/T/" + app},
      {"service ignores PROXY_DATA",
       Mode::Service,
       "darwin",
       {{"PROXY_DATA", "/d"}, {"HOME", "/home/a"}},
       service},
      {"service on Linux",
       Mode::Service,
       "linux",
       {{"PROXY_DATA", "/d"}, {"HOME", "/home/a"}},
       "/r/var/lib/" + kLabel},
  };
  // Each case builds its own host from its own environment, so no case sees another's variables.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHost fake{c.os};
    fake.env = c.env;
    // The trailing slash of "/r/" is not doubled in the joined service paths.
    Place place{svc::Spec{}, "/r/", serviceTestHost(fake.host())};
    place.Spec.Label = kLabel;
    EXPECT_EQ(DataDir(c.mode, place), c.want);
  }
}

// ---- stand-ins ----

// Thread-safe record of what happened, in order.
struct Events {
  // Guarded by the mutex because events come from the outbound builder, the log hook and the
  // outbound sets, not only from the test thread.
  void add(std::string e) {
    std::lock_guard lock(mu);
    list.push_back(std::move(e));
  }
  // Returns the events and clears them, so later checks see only what happened afterwards.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(list, {});
  }
  // Filters without clearing, so the same list can be checked several times.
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
class FakeOuts final : public testing::QuietOuts {
 public:
  // The id is the build number from options.outbounds, so "close set N" matches "build set N".
  FakeOuts(int id, std::shared_ptr<Events> events) : id_(id), events_(std::move(events)) {}
  void Close() override { events_->add("close set " + std::to_string(id_)); }

 private:
  int id_;
  std::shared_ptr<Events> events_;
};

// A network watch the test reports through.
struct ScriptedWatch {
  // mu guards queued; ready holds one permit for each queued report and handled one for each
  // delivered report.
  std::mutex mu;
  std::deque<Network> queued;
  base::AsyncSemaphore ready{0};
  base::AsyncSemaphore handled{0};
  // Counts how many times the service ran the watch.
  int started = 0;

  // The report is queued before the permit is released, so run never takes a permit with an empty
  // queue.
  void report(Network n) {
    {
      std::lock_guard lock(mu);
      queued.push_back(std::move(n));
    }
    ready.release();
  }
  // Waits until the service has handled one more report.
  Task<void> handledOne() {
    // Consuming the permit keeps it from going back to the semaphore; without a permit the wait
    // just ends.
    auto permit = co_await handled.acquire();
    if (permit) permit->consume();
  }

  // Adapts run to the NetworkWatch signature; the duration argument is ignored.
  NetworkWatch fn() {
    return [this](Call call, base::Duration, std::function<Task<void>(Network)> deliver) {
      return run(this, std::move(call), std::move(deliver));
    };
  }
  static Task<void> run(ScriptedWatch* self, Call call,
                        std::function<Task<void>(Network)> deliver) {
    ++self->started;
    for (;;) {
      // call.bound ends the wait when the service's call ends; the empty permit then ends the
      // loop, which is how the service's teardown stops the watch.
      auto permit = co_await call.bound(self->ready.acquire());
      if (!permit) co_return;
      permit->consume();
      Network n;
      {
        std::lock_guard lock(self->mu);
        // A report is always queued before its permit, so front() has an element.
        n = self->queued.front();
        self->queued.pop_front();
      }
      // handled is released only after deliver returns, so handledOne waits until the service has
      // fully processed the report.
      co_await deliver(n);
      self->handled.release();
    }
  }
};

// A listener whose accepts fail for good: the port dies as soon as it is served.
class DyingListener final : public base::Listener {
 public:
  explicit DyingListener(base::ListenerPtr real) : real_(std::move(real)) {}
  asio::any_io_executor executor() const override { return real_->executor(); }
  // Every accept fails with EINVAL, which the service reports as "accept: invalid argument" (see
  // PortThatDies).
  Task<Result<base::StreamPtr>> accept(asio::any_io_executor) override {
    co_return base::fail(base::osError(
        boost::system::error_code(EINVAL, boost::system::system_category()), "accept"));
  }
  // Closing and the address go to the real listener, so its socket is closed and its bound address
  // is reported.
  void close() override { real_->close(); }
  std::string address() const override { return real_->address(); }

 private:
  base::ListenerPtr real_;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    // The restore record outlives a test, so it is drained here to keep one test's restores from
    // showing in another.
    sysnet::fake::takeRestored();
    fake.env["PROXY_DATA"] = dir.file("data");
    options.place.Spec.Label = kLabel;
    options.place.Root = dir.path();
    options.place.System = host;
    // Fails when buildFails is set. Otherwise each build is numbered; if a gate is set, the build
    // signals entered and blocks until the gate opens.
    options.outbounds = [this](const model::Profile&,
                               const outbound::BasePtr&) -> Result<core::OutboundsPtr> {
      if (buildFails) return base::fail("the outbound clients are broken");
      const int id = ++built;
      events->add("build set " + std::to_string(id));
      if (gate) {
        // entered is a single promise, so only one build in a test may reach a gate.
        entered.set_value();
        gate->wait();
      }
      events->add("built set " + std::to_string(id));
      return std::make_shared<FakeOuts>(id, events);
    };
    options.watchNetwork = watch.fn();
    // This computer's network stays untouched: the TUN capture finds no interface.
    options.tunSeams.physical = [](const Call&) -> Result<tun::Iface> {
      return base::fail(tun::errNoDefaultRoute());
    };
    // The local proxy port: a loopback listener on a free port whatever the port asked for,
    // unless that port is taken; a dying listener fails its first accept.
    options.listen = [this](const std::string& address) -> Result<base::ListenerPtr> {
      auto at = base::parseAddrPort(address);
      if (!at) return base::fail(at.error());
      {
        std::lock_guard lock(portsMu);
        // The address asked for is recorded because the real listener sits on a random port; tests
        // read the asked port from listenedAt.
        listenedAt.push_back(address);
        // A port in taken fails the way a bind on a used address does.
        if (taken.contains(at->port())) {
          return base::fail(base::errorf("listen tcp {}: bind: address already in use", address));
        }
      }
      // Port 0 on loopback: whatever port is asked for, the one bound is free.
      auto acc = base::listenTcp(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
      if (!acc) return base::fail(acc.error());
      base::ListenerPtr real = std::make_shared<base::TcpListener>(std::move(*acc));
      if (dying) return base::ListenerPtr(std::make_shared<DyingListener>(real));
      return real;
    };
    // Every log line of the service becomes an event.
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
    // The raw engine pointer is kept for the log hook only.
    if (made) engine.store((*made)->eng.get());
    return made;
  }
  void teardown(const std::shared_ptr<Service>& sv) {
    runTask(io, sv->teardown());
    // Cleared so the log hook no longer reads an engine that teardown closed.
    engine.store(nullptr);
  }
  // Sets the capture mode of the stored profile.
  void storeMode(Mode mode, std::string capture) {
    storeProfile(mode, [capture](model::Profile& p) { p.Options.Mode = capture; });
  }
  // Changes the stored profile (no capture follows the change).
  void storeProfile(Mode mode, std::function<void(model::Profile&)> edit) {
    // A whole setup, update and teardown, so the next setup reads the edited profile from disk.
    // That setup may itself start the capture stored before the edit; the events it leaves are
    // dropped.
    auto sv = setup(mode);
    ASSERT_TRUE(testing::succeeded(sv));
    auto change = [edit](model::Profile& p) {
      edit(p);
      return base::ok();
    };
    ASSERT_TRUE(runTask(io, (*sv)->eng->UpdateProfile(change)));
    teardown(*sv);
    events->take();
  }

  asio::io_context io{1};
  testing::TempDir dir;
  testing::FakeHost fake{"linux"};
  std::shared_ptr<const sysnet::Host> host = serviceTestHost(fake.host());
  std::shared_ptr<Events> events = std::make_shared<Events>();
  ScriptedWatch watch;
  Options options;
  std::shared_ptr<rpc::Server> server;
  std::atomic<core::Engine*> engine{nullptr};
  std::mutex portsMu;
  std::set<int64_t> taken;
  std::vector<std::string> listenedAt;
  // dying makes each listener opened from then on fail its first accept.
  bool dying = false;
  bool buildFails = false;
  // Atomic because the outbound builder may run off the test thread.
  std::atomic<int> built{0};
  std::promise<void> entered;
  // Unset means builds never block; TeardownWaitsForTheServiceTasks sets it after Setup, so only
  // later builds wait.
  std::optional<std::shared_future<void>> gate;
};

TEST_F(ServiceTest, SetupAndTeardownWithNothingCaptured) {
  auto sv = setup(Mode::Child);
  ASSERT_TRUE(testing::succeeded(sv));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*sv)->dir, dir.file("data"));
  // Setup starts the network watch once.
  EXPECT_EQ(watch.started, 1);
  EXPECT_EQ((*sv)->status().captureErr, "");
  auto state = (*sv)->state();
  // In child mode the "service" field is false; an empty "tun" text means no TUN capture was
  // tried.
  EXPECT_EQ(state["service"].raw().text, "false");
  EXPECT_EQ(state["listenPort"].raw().text, "0");
  EXPECT_EQ(state["listen"].raw().text, R"({"running":false,"address":"","error":""})");
  EXPECT_EQ(state["systemProxy"].raw().text,
            R"({"set":false,"running":false,"error":"","byApp":false})");
  EXPECT_EQ(state["tun"].raw().text, "");

  teardown(*sv);
  // Setup built one outbound set, and the teardown closed it.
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
    // The first run stores the DNS list; the second Setup must hand it to the resolver.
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
  // The service's base dialer and resolver have the concrete types whose behaviour resolver_test
  // covers.
  EXPECT_NE(dynamic_cast<baseDialer*>((*sv)->base.get()), nullptr);
  auto* res = dynamic_cast<resolver*>((*sv)->res.get());
  ASSERT_NE(res, nullptr);
  auto ups = res->upstreams();
  ASSERT_TRUE(testing::succeeded(ups));
  std::vector<std::string> got;
  for (const auto& u : *ups) got.push_back(u->Address());
  // "system" is dropped from the profile's list.
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "tcp://192.0.2.2:5353"}));
  teardown(*sv);
}

// An existing data folder keeps its wider permissions.
TEST_F(ServiceTest, ExistingDataFolderKeepsItsMode) {
  // The folder exists before Setup with mode 0755; Setup leaves an existing folder's mode alone.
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
  options.place.System = serviceTestHost(fake.host());
  auto sv = setup(Mode::Child);
  ASSERT_FALSE(sv);
  // The error is the mkdir of the file on the path, and no watch starts because Setup stops first.
  EXPECT_EQ(sv.error().message(), "mkdir " + dir.file("file") + ": not a directory");
  EXPECT_EQ(watch.started, 0);
}

// In service mode the journals are replayed first; an engine that cannot be built then ends
// Setup with its error, with no task started and the journals left alone.
TEST_F(ServiceTest, EngineThatCannotBeBuilt) {
  // The service-mode data folder comes from the root and the label, not from PROXY_DATA.
  const std::string data =
      svc::PathsOf(options.place.system().OS, dir.path(), options.place.Spec).DataDir;
  std::filesystem::create_directories(data);
  {
    auto journal = sysnet::Journal::NewJournal(data + "/system-journal.json", host);
    // protect records a test-proxy snapshot and runs the change; the entry stays in the journal,
    // so the next service-mode Setup replays it.
    auto st = journal->protect(
        Call::background(), "test-proxy",
        [&] { return sysnet::fake::snapshot(*host, "test-proxy", {{"Wi-Fi", "before"}}); },
        [](const sysnet::Snapshot&) { return base::ok(); });
    ASSERT_TRUE(st);
  }
  // An object with no version field is read as version 0.
  std::ofstream(data + "/tun-journal.json") << "{}";
  buildFails = true;
  auto sv = setup(Mode::Service);
  ASSERT_FALSE(sv);
  EXPECT_NE(sv.error().message().find("the outbound clients are broken"), std::string::npos)
      << sv.error().message();
  EXPECT_EQ(watch.started, 0);
  // The journal entry was restored even though the engine was then never built.
  EXPECT_EQ(sysnet::fake::takeRestored().size(), 1u);
  // A journal that cannot be replayed is set aside, with the warning.
  EXPECT_FALSE(std::filesystem::exists(data + "/tun-journal.json"));
  auto warned = events->has("[warn] restore after an unclean stop: ");
  ASSERT_EQ(warned.size(), 1u);
  // The file is moved aside under a name starting with its path and ".corrupt-"; only that prefix
  // is checked.
  EXPECT_TRUE(warned[0].starts_with("[warn] restore after an unclean stop: tun: journal " + data +
                                    "/tun-journal.json has version 0, want 1 (kept as " + data +
                                    "/tun-journal.json.corrupt-"))
      << warned[0];
  // A failed Setup runs no teardown steps.
  EXPECT_TRUE(events->has("[info] teardown:").empty());
}

// A capture that fails at start is recorded, not an error of Setup.
TEST_F(ServiceTest, FirstCaptureFails) {
  // The stored profile asks for the "system" capture on its port, 7890 here, and that port is
  // taken.
  storeMode(Mode::Child, "system");
  taken = {7890};
  auto sv = setup(Mode::Child);
  ASSERT_TRUE(testing::succeeded(sv));
  const std::string why =
      "cannot open the local proxy port 7890: listen tcp 127.0.0.1:7890: bind: address already "
      "in use";
  // The failure is kept in captureErr, and no capture is marked as running.
  EXPECT_EQ((*sv)->status().captureErr, why);
  EXPECT_EQ((*sv)->status().capture, "");
  auto state = (*sv)->state();
  // captureError in the state report is the reason encoded as a JSON string.
  EXPECT_EQ(state["captureError"].raw().text, base::json::encode(why).value());
  EXPECT_EQ(state["listen"].raw().text,
            R"({"running":false,"address":"","error":"listen tcp 127.0.0.1:7890: bind: address already in use"})");
  EXPECT_EQ(events->has("[warn] capture: "), std::vector<std::string>{"[warn] capture: " + why});
  // The engine's own log gets an error line with the same reason.
  auto lines = (*sv)->eng->log().Query(0, "", "Capture could not start", 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Level, "error");
  EXPECT_EQ(lines[0].Text, "Capture could not start: " + why);
  teardown(*sv);
}

// A network report hands the Wi-Fi name to the engine, and starts again a capture that
// failed and is not running, when the profile's mode can be started in this run mode.
// Without a watch of its own the service watches its system host: a Linux host over a root
// of the test's, on Wi-Fi by the kernel's route table and sysfs, named by nmcli.
TEST_F(ServiceTest, DefaultWatchReadsTheSystemHost) {
  // A test-owned root with a route table on wlan0 and a wireless directory for wlan0, read through
  // h.Root instead of this computer's files.
  const std::string root = dir.file("sysroot");
  std::filesystem::create_directories(root + "/proc/net");
  std::filesystem::create_directories(root + "/sys/class/net/wlan0/wireless");
  std::ofstream(root + "/proc/net/route")
      << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\n";
  testing::FakeHost wifi{"linux"};
  wifi.tools["nmcli"] = "/usr/bin/nmcli";
  // The first reading, and the later ones a slow run may take before the teardown.
  for (int i = 0; i < 4; ++i) {
    wifi.script()
        .expect(
            {"/usr/bin/nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi", "list", "--rescan", "no"})
        .out("no:Neighbour\nyes:Cafe\n");
  }
  sysnet::Host h = wifi.host();
  h.Root = root;
  // Environment reads still go to the fixture's host, so PROXY_DATA keeps the data folder in the
  // temporary directory.
  h.Getenv = [this](std::string_view name) { return fake.host().getenv(name); };
  options.place.System = serviceTestHost(h);
  // Without a watch in the options the service uses its default watch on the system host.
  options.watchNetwork = nullptr;

  auto sv = setup(Mode::Child);
  ASSERT_TRUE(testing::succeeded(sv));
  (void)testing::waitUntil(io, [&] { return (*sv)->eng->ssid() == "Cafe"; });
  EXPECT_EQ((*sv)->eng->ssid(), "Cafe");
  EXPECT_GE(wifi.script().calls().size(), 1u);
  teardown(*sv);
}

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
  // With 7890 taken, the stored capture fails at Setup, so there is a failure that could be
  // retried.
  taken = {7890};  // every capture fails
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeMode(c.mode, c.capture);
    auto sv = setup(c.mode);
    ASSERT_TRUE(testing::succeeded(sv));
    // Marking a capture as running means the failed one is not retried.
    if (!c.running.empty()) (*sv)->setCapture(c.running);
    // Setup's events are dropped, so retries counts only warnings caused by the report.
    events->take();

    Network wifi;
    wifi.SSID = "Cafe";
    wifi.Kind = "wifi";
    watch.report(wifi);
    // Returns once deliver has finished with the report.
    runTask(io, watch.handledOne());
    EXPECT_EQ((*sv)->eng->ssid(), "Cafe");
    auto retries = events->has("[warn] capture: ");
    if (c.retried) {
      // The engine knew the new name when the retry ran.
      EXPECT_EQ(retries.size(), 1u);
      // The log hook read the engine's ssid when the retry's warning was logged.
      EXPECT_EQ(events->has("ssid at capture: "), std::vector<std::string>{"ssid at capture: Cafe"});
    } else {
      // The streamed message is evaluated only when the expectation fails, and then retries has an
      // element.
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
  // The gate is set after Setup, so set 1 was built freely and the build for the update (set 2)
  // blocks.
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
    // The update runs as a service task and blocks inside the outbound build.
    s->spawn("slow update", std::move(updating));
    auto waitInside = [&inside] { inside.wait(); };
    (void)co_await base::blocking(Call::background(), waitInside);
    // The teardown runs in the background on the service's executor while the update is held.
    testing::Background<bool> down(s->ex, [](std::shared_ptr<Service> t) -> Task<bool> {
      co_await t->teardown();
      co_return true;
    }(s));
    // After the pause the teardown has not finished and no set is closed; it is waiting for the
    // task.
    co_await testing::settle(50);
    EXPECT_FALSE(down.done());
    EXPECT_TRUE(seen->has("close set ").empty());
    // Opening the gate lets set 2 be built, the update finish and the teardown go on.
    go.set_value();
    (void)co_await down.result();
  }(sv, update(sv->eng, change, events), entered.get_future(), release, events));

  EXPECT_EQ(events->has("close set "),
            (std::vector<std::string>{"close set 1", "close set 2"}));
  auto all = events->take();
  // Gives the index of the first matching event; a missing event gives all.size().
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
  // Marks a TUN capture, an open port, a set system proxy and a TUN stop that fails, so the
  // teardown must undo all three.
  sv->setCapture("tun");
  // The last argument runs when serving the port is cancelled.
  sv->portOpened(listener, listener->address(), [this] { events->add("port serving cancelled"); });
  sv->systemProxySet();
  sv->tunStarted(
      [this]() -> Task<Status> {
        events->add("tun stopped");
        // The failing stop is logged, and the teardown still goes on to the port and the system
        // proxy.
        co_return base::fail("a route would not go");
      },
      nullptr);
  EXPECT_NE(sv->state()["listenPort"].raw().text, "0");
  teardown(sv);
  // After close the listener reports no address.
  EXPECT_EQ(listener->address(), "");
  EXPECT_EQ(sv->status().capture, "");
  EXPECT_EQ(sv->status().ln, nullptr);
  auto restored = sysnet::fake::takeRestored();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].kind, "system-proxy");
  EXPECT_TRUE(sv->journal->current().empty());
  auto all = events->take();
  auto at = [&](std::string_view e) { return std::find(all.begin(), all.end(), e) - all.begin(); };
  // Order of the teardown: TUN stop, its error logged, port serving cancelled, capture stopped,
  // then the outbound set closed.
  EXPECT_LT(at("tun stopped"), at("[error] stop capture: a route would not go"));
  EXPECT_LT(at("[error] stop capture: a route would not go"), at("port serving cancelled"));
  EXPECT_LT(at("port serving cancelled"), at("[info] teardown: capture stopped"));
  EXPECT_LT(at("[info] teardown: capture stopped"), at("close set 1"));
}

// ---- capture ----

TEST(Capture, BypassList) {
  // The list used when the text yields no entries.
  const std::vector<std::string> defaults{"localhost", "127.0.0.1", "*.local", "169.254/16"};
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", defaults},
      {" ; \n;\r ", defaults},
      {"intra.test", {"intra.test"}},
      {"b.test; \"a test\"\n10.0.0.0/8,x", {"b.test", "a test", "10.0.0.0/8,x"}},
      {"localhost;*.corp", {"localhost", "*.corp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bypassList(c.text), c.want) << c.text;
}

// Each capture setting alone is a change; the rest of the profile is not.
TEST(Capture, CaptureSettingsChange) {
  using Edit = std::function<void(model::Profile&)>;
  const std::vector<std::pair<std::string, Edit>> capture = {
      {"mode", [](model::Profile& p) { p.Options.Mode = "system"; }},
      {"listenPort", [](model::Profile& p) { p.Options.ListenPort = 7891; }},
      {"allowLan", [](model::Profile& p) { p.Options.AllowLAN = true; }},
      {"inboundUser", [](model::Profile& p) { p.Options.InboundUser = "u"; }},
      {"inboundPass", [](model::Profile& p) { p.Options.InboundPass = "p"; }},
      {"maxConnections", [](model::Profile& p) { p.Options.MaxConnections = 10; }},
      {"systemProxyBypass", [](model::Profile& p) { p.Options.SystemProxyBypass = "*.Local"; }},
      {"killSwitch", [](model::Profile& p) { p.Options.KillSwitch = true; }},
      {"excludeApps", [](model::Profile& p) { p.Options.ExcludeApps = "Safari"; }},
      {"excludeHosts", [](model::Profile& p) { p.Options.ExcludeHosts = "a.test"; }},
      {"otherUsers", [](model::Profile& p) { p.Options.OtherUsers = true; }},
      {"handleDirect", [](model::Profile& p) { p.Options.HandleDirect = true; }},
      {"leakProtection", [](model::Profile& p) { p.DNS.LeakProtection = true; }},
      {"fakeIPv4", [](model::Profile& p) { p.DNS.FakeIPv4 = "198.18.0.0/16"; }},
      {"fakeIPv6", [](model::Profile& p) { p.DNS.FakeIPv6 = "fc00::/18"; }},
      {"ipv6", [](model::Profile& p) { p.DNS.IPv6 = "off"; }},
  };
  const std::vector<std::pair<std::string, Edit>> other = {
      {"name", [](model::Profile& p) { p.Name = "other"; }},
      {"rules", [](model::Profile& p) { p.Rules = std::vector<model::Rule>{model::Rule{}}; }},
      {"proxies", [](model::Profile& p) { p.Proxies = std::vector<model::Proxy>{}; }},
      {"dns servers", [](model::Profile& p) { p.DNS.Servers = std::vector<std::string>{"1.1.1.1"}; }},
      {"dns mode", [](model::Profile& p) { p.DNS.Mode = "remote"; }},
      {"log level", [](model::Profile& p) { p.Options.LogLevel = "debug"; }},
      {"connect timeout", [](model::Profile& p) { p.Options.ConnectTimeout = 3; }},
      {"block quic", [](model::Profile& p) { p.Options.BlockQUIC = true; }},
  };
  // base holds lowercase values, so the edits "*.Local" and "Safari" differ only in case; they
  // still count as changes.
  model::Profile base;
  base.Options.SystemProxyBypass = "*.local";
  base.Options.ExcludeApps = "safari";
  for (const auto& [name, edit] : capture) {
    model::Profile changed = base;
    edit(changed);
    EXPECT_TRUE(captureChanged(base, changed)) << name;
    // Checked both ways, so the comparison does not depend on which profile comes first.
    EXPECT_TRUE(captureChanged(changed, base)) << name;
  }
  for (const auto& [name, edit] : other) {
    model::Profile changed = base;
    edit(changed);
    EXPECT_FALSE(captureChanged(base, changed)) << name;
  }
  EXPECT_FALSE(captureChanged(base, base));
}

// Success gives "", so expectations compare error texts directly.
std::string errorText(const Status& st) { return st ? "" : st.error().message(); }

// After a profile change the capture follows the new settings, or falls back to the old
// ones, except when the old capture had already failed.
TEST_F(ServiceTest, ApplyFallsBackToThePreviousSettings) {
  struct Case {
    std::string name;
    Mode mode;
    std::string oldMode;
    int64_t oldPort;
    std::string newMode;
    int64_t newPort;
    bool rulesOnly;
    std::set<int64_t> takenAfterStart;
    std::string wantErr;
    std::string wantCapture;
    int64_t wantPort;  // the port the open listener was asked for; 0: none is open
    std::string wantCaptureErr;
    bool wantWarn;  // the fallback failed too
  };
  auto cannot = [](int64_t port) {
    return fmt::format(
        "cannot open the local proxy port {}: listen tcp 127.0.0.1:{}: bind: address already "
        "in use",
        port, port);
  };
  const std::string tunChild =
      "capturing every app needs the background service: install it from the app";
  const std::string tunService = "no network connection to capture: tun: no default route";
  const std::string noAdmin =
      "system proxy: changing the macOS network proxy: sysnet: administrator rights are "
      "required";
  const std::vector<Case> cases = {
      {"off to system", Mode::Child, "off", 7890, "system", 7890, false, {}, "", "system",
       7890, "", false},
      {"off to system on a taken port comes back to off", Mode::Child, "off", 7890, "system", 1,
       false, {}, cannot(1), "", 0, "", false},
      {"system to a taken port comes back to the old port", Mode::Child, "system", 7890,
       "system", 1, false, {}, cannot(1), "system", 7890, "", false},
      {"the fallback fails too", Mode::Child, "system", 7890, "system", 1, false, {7890},
       cannot(1), "", 0, cannot(7890), true},
      {"a failed system capture failing again is accepted", Mode::Child, "system", 1, "system",
       2, false, {}, "", "", 0, cannot(2), false},
      {"a failed system capture turned off clears the failure", Mode::Child, "system", 1, "off",
       1, false, {}, "", "", 0, "", false},
      {"a failed tun capture to system", Mode::Child, "tun", 7890, "system", 7891, false, {},
       "", "system", 7891, "", false},
      {"rules only leave the port alone", Mode::Child, "system", 7890, "system", 7890, true, {},
       "", "system", 7890, "", false},
      {"system to off", Mode::Child, "system", 7890, "off", 7890, false, {}, "", "", 0, "",
       false},
      {"system to tun in child mode comes back to system", Mode::Child, "system", 7890, "tun",
       7890, false, {}, tunChild, "system", 7890, "", false},
      {"off to a system proxy that cannot be set comes back to off", Mode::Service, "off", 7890,
       "system", 7890, false, {}, noAdmin, "", 0, "", false},
      {"off to tun in service mode comes back to off", Mode::Service, "off", 7890, "tun", 7890,
       false, {}, tunService, "", 0, "", false},
  };
  testing::FakeHost mac{"darwin"};
  mac.admin = false;
  auto macHost = serviceTestHost(mac.host());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ports 1 and 2 are always taken; 7890 and 7891 are free unless takenAfterStart adds them
    // after Setup.
    taken = {1, 2};
    // Service-mode cases run on a macOS host without administrator rights, so setting the system
    // proxy fails with noAdmin.
    options.place.System = c.mode == Mode::Service ? macHost : host;
    storeProfile(c.mode, [&c](model::Profile& p) {
      p.Options.Mode = c.oldMode;
      p.Options.ListenPort = c.oldPort;
    });
    auto made = setup(c.mode);
    ASSERT_TRUE(testing::succeeded(made));
    auto sv = *made;
    model::Profile old = sv->eng->Profile();
    model::Profile next = old;
    next.Options.Mode = c.newMode;
    next.Options.ListenPort = c.newPort;
    if (c.rulesOnly) {
      next.Options.LogLevel = "debug";
      next.DNS.Servers = std::vector<std::string>{"192.0.2.53"};
    }
    // The listener before apply; in the rules-only case it must be the same afterwards.
    base::ListenerPtr before = sv->status().ln;
    // Ports taken only after Setup, so the old settings started but the fallback to them fails.
    taken.insert(c.takenAfterStart.begin(), c.takenAfterStart.end());
    listenedAt.clear();
    events->take();

    // Example "the fallback fails too": 7890 runs, port 1 is taken, so apply returns cannot(1);
    // the fallback to 7890, now taken, fails as well. That leaves no port, captureErr set to
    // cannot(7890) and one warning. When the old capture had already failed (port 1), a new
    // failure on port 2 returns success with captureErr set to cannot(2).
    Status st = runTask(io, sv->apply(old, next));
    EXPECT_EQ(errorText(st), c.wantErr);
    EXPECT_EQ(sv->status().capture, c.wantCapture);
    EXPECT_EQ(sv->eng->capturing(), c.wantCapture);
    EXPECT_EQ(sv->status().captureErr, c.wantCaptureErr);
    if (c.wantPort == 0) {
      EXPECT_EQ(sv->status().ln, nullptr);
    } else {
      ASSERT_NE(sv->status().ln, nullptr);
      // A rules-only change opens no listener, so listenedAt is empty and the old port is the one
      // to compare.
      const std::string asked =
          c.rulesOnly ? fmt::format("127.0.0.1:{}", c.oldPort) : listenedAt.back();
      EXPECT_EQ(asked, fmt::format("127.0.0.1:{}", c.wantPort));
    }
    EXPECT_EQ(sv->state()["tun"].raw().text, "");
    EXPECT_EQ(events->has("[warn] capture with the previous settings: ").size(),
              c.wantWarn ? 1u : 0u);
    if (c.rulesOnly) {
      EXPECT_EQ(sv->status().ln, before);
      EXPECT_TRUE(listenedAt.empty());
      // The DNS change reaches the resolver without the capture being restarted.
      auto ups = sv->dns->upstreams();
      ASSERT_TRUE(testing::succeeded(ups));
      ASSERT_EQ(ups->size(), 1u);
      EXPECT_EQ((*ups)[0]->Address(), "192.0.2.53");
    }
    teardown(sv);
  }
}

// The state report of a child engine's "system" capture; "mode.set" restarts a running
// capture; "tun" is refused without opening the port; other modes are unknown.
TEST_F(ServiceTest, CaptureOfTheChildEngine) {
  storeMode(Mode::Child, "system");
  auto made = setup(Mode::Child);
  ASSERT_TRUE(testing::succeeded(made));
  auto sv = *made;
  ASSERT_NE(sv->status().ln, nullptr);
  EXPECT_EQ(sv->eng->capturing(), "system");
  auto first = sv->status().ln;
  const std::string address = first->address();
  auto port = base::parseAddrPort(address).value().port();
  auto state = sv->state();
  std::vector<std::string> keys;
  for (const auto& entry : state) keys.push_back(entry.first);
  // The state's keys come out in alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"captureError", "listen", "listenPort", "platform",
                                            "service", "systemProxy", "tun"}));
  EXPECT_EQ(state["service"].raw().text, "false");
  EXPECT_EQ(state["platform"].raw().text, fmt::format("\"{}\"", base::kPlatform));
  EXPECT_EQ(state["listenPort"].raw().text, std::to_string(port));
  EXPECT_EQ(state["captureError"].raw().text, R"("")");
  EXPECT_EQ(state["listen"].raw().text,
            fmt::format(R"({{"running":true,"address":"{}","error":""}})", address));
  EXPECT_EQ(state["systemProxy"].raw().text,
            R"({"set":false,"running":false,"error":"changing the system proxy on macOS needs the background service","byApp":false})");
  EXPECT_EQ(state["tun"].raw().text, "");

  // Setting the running mode again restarts it on a new listener.
  ASSERT_TRUE(runTask(io, sv->setMode("system")));
  ASSERT_NE(sv->status().ln, nullptr);
  EXPECT_NE(sv->status().ln, first);
  // Closed before the new port opened, so that the same port can open again.
  EXPECT_EQ(first->address(), "");

  listenedAt.clear();
  // "tun" is refused before any port opens, and the running "system" capture ends too: no listener
  // and no capture.
  Status tun = runTask(io, sv->setMode("tun"));
  EXPECT_EQ(errorText(tun),
            "capturing every app needs the background service: install it from the app");
  EXPECT_TRUE(listenedAt.empty());
  EXPECT_EQ(sv->status().ln, nullptr);
  EXPECT_EQ(sv->status().capture, "");
  EXPECT_EQ(sv->state()["tun"].raw().text,
            R"({"running":false,"error":"capturing every app needs the background service: install it from the app"})");

  // An unknown mode is returned and kept in captureErr, and the "tun" report is cleared.
  Status bogus = runTask(io, sv->setMode("bogus"));
  EXPECT_EQ(errorText(bogus), R"(unknown mode "bogus")");
  EXPECT_EQ(sv->status().captureErr, R"(unknown mode "bogus")");
  EXPECT_EQ(sv->state()["tun"].raw().text, "");
  teardown(sv);
}

// A SOCKS5 client's greeting to the port at address, and the port's answer (two bytes).
Task<std::vector<uint8_t>> socks5Greeting(std::string address) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto at = base::parseAddrPort(address);
  // An address that does not parse gives an empty reply, so the comparison fails.
  if (!at) co_return std::vector<uint8_t>{};
  co_await s.async_connect(at->toEndpoint<asio::ip::tcp>(), asio::use_awaitable);
  // SOCKS5 greeting: version 5, one method, method 0 (no authentication); the reply {5, 0} accepts
  // that method.
  const uint8_t hello[] = {5, 1, 0};
  co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
  std::vector<uint8_t> reply(2);
  co_await asio::async_read(s, asio::buffer(reply), asio::use_awaitable);
  co_return reply;
}

// The port's connections are served on the loops the service is given, one asked for
// each connection.
TEST_F(ServiceTest, PortConnectionsGoToTheGivenLoops) {
  // A second loop on its own thread; the work guard keeps run() from returning while the loop is
  // idle.
  asio::io_context other{1};
  auto work = asio::make_work_guard(other);
  std::thread runner([&other] { other.run(); });
  std::atomic<int> asked{0};
  // Counts each call, so the test can see that the service asked for a loop.
  options.nextLoop = [&] {
    ++asked;
    return asio::any_io_executor(other.get_executor());
  };
  storeMode(Mode::Child, "system");
  auto made = setup(Mode::Child);
  ASSERT_TRUE(testing::succeeded(made));
  auto sv = *made;
  ASSERT_NE(sv->status().ln, nullptr);
  const std::string address = sv->status().ln->address();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(runTask(io, socks5Greeting(address)), (std::vector<uint8_t>{5, 0}));
    // At least one loop has been asked for each connection so far.
    EXPECT_GE(asked.load(), i);
  }
  teardown(sv);
  // Releasing the guard lets run() return, so the join ends.
  work.reset();
  runner.join();
}

// A port whose serving fails on its own ends the "system" capture with the failure
// recorded, and the next network report starts it again.
TEST_F(ServiceTest, PortThatDies) {
  storeMode(Mode::Child, "system");
  // Set before Setup, so the listener of the first capture fails its first accept.
  dying = true;
  auto made = setup(Mode::Child);
  ASSERT_TRUE(testing::succeeded(made));
  auto sv = *made;
  // Gives the failing accept time to happen and the service time to react to it.
  runTask(io, testing::settle(50));
  const std::string why = "accept: invalid argument";
  EXPECT_EQ(sv->status().capture, "");
  EXPECT_EQ(sv->eng->capturing(), "");
  EXPECT_EQ(sv->status().ln, nullptr);
  EXPECT_EQ(sv->status().listenErr, why);
  EXPECT_EQ(sv->status().captureErr, "the local proxy port stopped: " + why);
  EXPECT_EQ(events->has("[error] local proxy port stopped: "),
            std::vector<std::string>{"[error] local proxy port stopped: " + why});
  auto lines = sv->eng->log().Query(0, "", "The local proxy port stopped", 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Level, "error");
  EXPECT_EQ(lines[0].Text, "The local proxy port stopped: " + why);

  // The next listener is a real one, so the retry after the report succeeds.
  dying = false;
  watch.report(Network{});
  runTask(io, watch.handledOne());
  EXPECT_EQ(sv->status().capture, "system");
  EXPECT_EQ(sv->status().captureErr, "");
  EXPECT_EQ(events->has("[info] capture started after a network change").size(), 1u);
  teardown(sv);
}

// Only the current port's death counts; it restores a system proxy that was set, and a TUN
// capture outlives its port.
TEST_F(ServiceTest, DeathOfThePortAndOfAReplacedOne) {
  storeMode(Mode::Child, "system");
  auto made = setup(Mode::Child);
  ASSERT_TRUE(testing::succeeded(made));
  auto sv = *made;
  auto first = sv->status().ln;
  ASSERT_TRUE(runTask(io, sv->setMode("system")));
  auto second = sv->status().ln;
  ASSERT_NE(second, first);

  // The death of the replaced listener is ignored; only the current port counts.
  runTask(io, sv->listenerDied(first, base::Error::New("late")));
  EXPECT_EQ(sv->status().capture, "system");
  EXPECT_EQ(sv->status().ln, second);
  EXPECT_EQ(sv->status().listenErr, "");
  EXPECT_EQ(sv->status().captureErr, "");
  EXPECT_TRUE(events->has("[error] local proxy port stopped: ").empty());

  // A system-proxy entry in the journal, so the death of the current port has something to
  // restore.
  auto recorded = sv->journal->protect(
      Call::background(), "system-proxy",
      [&] { return sysnet::fake::snapshot(*host, "system-proxy", {{"Wi-Fi", "before"}}); },
      [](const sysnet::Snapshot&) { return base::ok(); });
  ASSERT_TRUE(recorded);
  sv->systemProxySet();
  runTask(io, sv->listenerDied(second, base::Error::New("gone")));
  EXPECT_EQ(sv->status().capture, "");
  EXPECT_EQ(sv->eng->capturing(), "");
  EXPECT_EQ(sv->status().captureErr, "the local proxy port stopped: gone");
  EXPECT_FALSE(sv->status().sysProxy);
  auto restored = sysnet::fake::takeRestored();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].kind, "system-proxy");

  ASSERT_TRUE(runTask(io, sv->setMode("system")));
  // A TUN capture survives its port's death: the listener is cleared and listenErr kept, with no
  // capture error.
  sv->setCapture("tun");
  runTask(io, sv->listenerDied(sv->status().ln, base::Error::New("gone again")));
  EXPECT_EQ(sv->status().capture, "tun");
  EXPECT_EQ(sv->status().ln, nullptr);
  EXPECT_EQ(sv->status().listenErr, "gone again");
  EXPECT_EQ(sv->status().captureErr, "");
  teardown(sv);
}

}  // namespace
}  // namespace orvo::proxy::service

// The tunnel's lifecycle over a fake platform: a fake device and listener, a host that
// keeps the routes and DNS servers its commands change (macOS tools, so the "physical"
// group has steps), a scripted physical interface, on the manual clock.
#include "proxy/tun/tunnel.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "proxy/tun/runner.hpp"
#include "proxy/tun/stack_fakes.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::tun::tunnel_testing {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::runTask;
using Argv = std::vector<std::string>;

// A macOS host as far as the plans see it. "route -n add/delete" change a set of routes,
// "route -n get" finds the tunnel, networksetup has one service, Wi-Fi on en0, whose DNS
// servers "-setdnsservers" changes. Every command is recorded; a command starting with one
// of the failing prefixes exits 1 and changes nothing.
class fakeHost final : public base::Runner {
 public:
  // Records the argv under the lock before anything else, so failed and cancelled commands are
  // counted too. After that it answers a cancelled call, then a scripted failure, then the
  // simulated route or networksetup behaviour. Every path hands its result to runPolicy().answer.
  base::RunOutput Run(const base::Call& call, const std::string& program,
                      const std::vector<std::string>& args) override {
    Argv argv = base::argvOf(program, args);
    base::ProcessResult r;
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    // A cancelled call is answered before the failing prefixes are checked, so a cancel takes
    // precedence over a scripted failure, and nothing on the host changes.
    if (auto e = call.err()) {
      r.runErr = base::Error::New("signal: killed");
      r.callErr = e;
      return runPolicy().answer(argv, r);
    }
    for (const auto& f : failing_) {
      // A prefix matches when the argv is at least as long and starts with it. For example,
      // {"/sbin/route", "-n", "delete"} matches every route deletion, whatever its destination.
      if (argv.size() >= f.size() && std::equal(f.begin(), f.end(), argv.begin())) {
        r.runErr = base::exitStatusError(1);
        r.err = "refused by the test";
        return runPolicy().answer(argv, r);
      }
    }
    if (program == "/sbin/route" && args.size() >= 3) {
      Argv key(args.begin() + 2, args.end());
      if (args[1] == "add") routes_.insert(key);
      if (args[1] == "delete") {
        // A deletion names the destination and where it goes; a device route's key keeps
        // "-interface", a gateway route's its gateway.
        auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Argv& k) {
          // Only family and destination are compared, so a delete removes a route whatever its
          // third element is. Only the first match in set order is erased.
          return k.size() >= 2 && key.size() >= 2 && k[0] == key[0] && k[1] == key[1];
        });
        if (it != routes_.end()) routes_.erase(it);
      }
      // Every "get" names the fake device as the route's interface, whatever destination was asked
      // for.
      if (args[1] == "get") r.out = "   route to: x\ninterface: " + device + "\n";
    } else if (program == "/usr/sbin/networksetup" && !args.empty()) {
      if (args[0] == "-listnetworkserviceorder") {
        r.out =
            "An asterisk (*) denotes that a network service is disabled.\n"
            "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n";
      } else if (args[0] == "-getdnsservers") {
        for (const auto& s : dns_) r.out += s + "\n";
      } else if (args[0] == "-setdnsservers" && args.size() >= 3) {
        // The argument after the flag is the service name; the servers from the third argument on
        // replace the whole list.
        dns_.assign(args.begin() + 2, args.end());
      }
    }
    return runPolicy().answer(argv, r);
  }

  // Prefixes accumulate across calls until failNothing clears them all.
  void fail(Argv prefix) {
    std::lock_guard lock(mu_);
    failing_.push_back(std::move(prefix));
  }
  void failNothing() {
    std::lock_guard lock(mu_);
    failing_.clear();
  }
  // Returns a copy taken under the lock, so a test can inspect the calls while a tunnel task may
  // still be running commands.
  std::vector<Argv> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t callCount() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::set<Argv> routes() const {
    std::lock_guard lock(mu_);
    return routes_;
  }
  std::vector<std::string> dns() const {
    std::lock_guard lock(mu_);
    return dns_;
  }

  std::string device = "tunfake0";

 private:
  mutable std::mutex mu_;
  std::vector<Argv> calls_;
  std::vector<Argv> failing_;
  std::set<Argv> routes_;
  // Starts as the gateway address, the value expectHostUntouched expects to find again after any
  // failed start.
  std::vector<std::string> dns_{"192.168.1.1"};
};

// The IPv6 gateway is set only when withV6 is true. IPv6TestFailuresDependOnTheGateway relies on
// that to decide whether IPv6 failures warn or end the start.
Iface en0(bool withV6) {
  Iface i;
  i.Name = "en0";
  i.Index = 4;
  i.Gateway4 = *base::parseAddr("192.168.1.1");
  if (withV6) i.Gateway6 = *base::parseAddr("fe80::1%en0");
  i.Addr4 = *base::parseAddr("192.168.1.20");
  return i;
}

class TunnelLifecycle : public ::testing::Test {
 public:
  // The record the tunnel starts on; goos "darwin" unless a test says otherwise.
  platform record() {
    // The closures capture the fixture through this and read its fields when called. Changing
    // phys, busy4, busy6 or indexFails after record() still takes effect, and the fixture must
    // outlive any tunnel started with the record.
    platform p;
    p.goos = goos;
    p.open = [this](asio::any_io_executor ex, const Config&) -> base::Result<devicePtr> {
      // Each open replaces dev, so dev is always the device opened last;
      // RefusedBeforeTheDeviceOpens expects the count to stay at zero.
      ++opens;
      dev = std::make_shared<FakeDevice>(ex);
      return dev;
    };
    p.ifIndex = [this](const std::string&) -> base::Result<int> {
      if (indexFails) return base::fail("no such device");
      // A fixed index that the tests expect back from tun->Index() and in the strict hook's
      // arguments.
      return 12;
    };
    p.listen = [this](asio::any_io_executor ex, const std::string& network,
                      const base::AddrPort& at) -> base::Result<base::ListenerPtr> {
      // Recorded on every try, failed ones included, so tests can count tries and measure the
      // waits between them.
      listenTimes.push_back(base::Clock::now());
      // Each family has its own counter. Every try while it is above zero uses one up and fails,
      // so busy4 = 29 makes tries 1 to 29 fail and the 30th succeed.
      auto& busy = network == "tcp6" ? busy6 : busy4;
      if (busy > 0) {
        --busy;
        return base::fail("listen tcp: bind: address already in use");
      }
      // The fake reports the requested address with port 4000 in place of the requested port.
      auto l = std::make_shared<FakeListener>(ex, base::AddrPort(at.addr(), 4000).toString());
      listeners.push_back(l);
      return base::ListenerPtr(l);
    };
    p.phys = [this](const base::Call&, base::Runner&, const ownDeviceTest&) { return phys; };
    // Finding the program path always fails here, which yields a warning only on Windows (see
    // ProgramPathOnlyMattersOnWindows).
    p.exe = []() -> base::Result<std::string> { return base::fail("no such file"); };
    return p;
  }

  Config config() {
    Config c;
    c.Name = "utun";
    c.Runner = host;
    // One excluded prefix, so a successful darwin start adds one gateway route through en0's
    // gateway.
    c.Exclude = {*base::parsePrefix("203.0.113.0/24")};
    c.SetSystemDNS = true;
    // The journal lives in the test's own temporary directory, so expectHostUntouched can require
    // that it does not exist.
    c.JournalPath = (std::filesystem::path(dir.path()) / "tun-journal.json").string();
    return c;
  }

  // Runs Start to completion on io with a fresh Call and a newly built record.
  base::Result<TunnelPtr> start(Config c) {
    return runTask(io, Tunnel::Start(base::Call(), handler, std::move(c), record()));
  }
  base::Status close(const TunnelPtr& t) { return runTask(io, t->Close()); }

  // What a failed start must leave: no route, the DNS servers as they were, the device
  // closed and forgotten, no journal.
  void expectHostUntouched() {
    EXPECT_EQ(host->routes(), std::set<Argv>{});
    EXPECT_EQ(host->dns(), std::vector<std::string>{"192.168.1.1"});
    if (dev) {
      const uint8_t b[1] = {0x45};
      EXPECT_TRUE(testing::failedWith(dev->write(b), base::ErrClosed()));
    }
    // isOurTUN must no longer claim the fake device's name once a failed start has cleaned up.
    EXPECT_FALSE(isOurTUN("tunfake0"));
    EXPECT_FALSE(std::filesystem::exists(config().JournalPath));
  }

  testing::ManualClock clock;
  boost::asio::io_context io;
  testing::TempDir dir;
  std::shared_ptr<fakeHost> host = std::make_shared<fakeHost>();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::string goos = "darwin";
  base::Result<Iface> phys = en0(false);
  bool indexFails = false;
  int busy4 = 0;
  int busy6 = 0;
  int opens = 0;
  std::vector<base::TimePoint> listenTimes;
  std::vector<std::shared_ptr<FakeListener>> listeners;
  std::shared_ptr<FakeDevice> dev;
};

TEST_F(TunnelLifecycle, RefusedBeforeTheDeviceOpens) {
  struct Case {
    const char* name;
    std::function<void(Config&, TunnelLifecycle&)> change;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no handler",
       [](Config&, TunnelLifecycle& t) { t.handler = nullptr; },
       {"tun: nil Handler"}},
      {"three faults",
       [](Config& c, TunnelLifecycle&) {
         c.Name = "tun0";
         c.MTU = 100;
         c.Addr4 = *base::parsePrefix("198.18.0.0/15");
       },
       {"tun: invalid config: Name \"tun0\": macOS only allows utun or utunN",
        "MTU 100: must be 1280–65535",
        "Addr4 198.18.0.0/15 is the subnet's network or broadcast address"}},
      {"strict routing on windows without a hook",
       [](Config& c, TunnelLifecycle& t) {
         t.goos = "windows";
         c.Name = "Orvo";
         c.StrictRoute = true;
       },
       {"tun: StrictRoute is not supported on this Windows architecture"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cases change handler and goos: the first sets handler to null and the Windows case
    // switches the system. Both are reset so no case inherits an earlier one's change.
    handler = std::make_shared<RecordingHandler>();
    goos = "darwin";
    Config c = config();
    tc.change(c, *this);
    auto t = start(c);
    ASSERT_FALSE(t);
    std::string want;
    // Expected lines are joined with newlines. The three-fault case therefore expects one message
    // of three lines, and only the first carries the "tun: invalid config: " prefix.
    for (const auto& l : tc.lines) want += (want.empty() ? "" : "\n") + l;
    EXPECT_EQ(t.error().message(), want);
  }
  // Checked once after every case has run, so none of the three may have opened a device or run a
  // command.
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(host->callCount(), 0u);
}

TEST_F(TunnelLifecycle, RunsRebindsAndClosesLeavingTheHostAsItWas) {
  auto t = start(config());
  ASSERT_TRUE(testing::succeeded(t));
  TunnelPtr tun = *t;
  EXPECT_EQ(tun->Name(), "tunfake0");
  EXPECT_EQ(tun->Index(), 12);
  EXPECT_EQ(tun->Physical(), en0(false));
  EXPECT_TRUE(isOurTUN("tunfake0"));
  // One listener per address family; later tests make the IPv4 and IPv6 tries fail separately
  // through busy4 and busy6.
  EXPECT_EQ(listeners.size(), 2u);
  EXPECT_EQ(host->dns(), (std::vector<std::string>{"198.18.0.2", "fdfe:dcba:9876::2"}));
  // The route key as fakeHost stores it: family, excluded prefix and en0's IPv4 gateway.
  const Argv excl{"-inet", "203.0.113.0/24", "192.168.1.1"};
  EXPECT_TRUE(host->routes().count(excl));
  EXPECT_TRUE(std::filesystem::exists(config().JournalPath));

  // The same interface again: the "physical" group is undone, newest first, and redone.
  const size_t before = host->callCount();
  ASSERT_TRUE(testing::succeeded(runTask(io, tun->Rebind(base::Call(), en0(false)))));
  auto calls = host->calls();
  const std::vector<Argv> rebind(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
  // The undo runs newest first: the DNS restore with its cache flush, then the exclusion delete.
  // The redo then lists services, reads the current servers, adds the exclusion and points the DNS
  // at the tunnel, flushing again.
  const std::vector<Argv> want{
      {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1"},
      {"/usr/bin/dscacheutil", "-flushcache"},
      {"/usr/bin/killall", "-HUP", "mDNSResponder"},
      {"/sbin/route", "-n", "delete", "-inet", "203.0.113.0/24", "192.168.1.1"},
      {"/usr/sbin/networksetup", "-listnetworkserviceorder"},
      {"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"},
      {"/sbin/route", "-n", "add", "-inet", "203.0.113.0/24", "192.168.1.1"},
      {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "198.18.0.2", "fdfe:dcba:9876::2"},
      {"/usr/bin/dscacheutil", "-flushcache"},
      {"/usr/bin/killall", "-HUP", "mDNSResponder"},
  };
  EXPECT_EQ(rebind, want);

  // A new gateway is stored even when its changes fail; both failures come back.
  Iface moved = en0(false);
  // Both the index and the IPv4 gateway change, so the rebind has to move the exclusion route to
  // the new gateway.
  moved.Index = 5;
  moved.Gateway4 = *base::parseAddr("10.0.0.1");
  // The route delete fails in the undo and the DNS change fails in the redo. Both errors are
  // expected in one message, the second on its own line.
  host->fail({"/sbin/route", "-n", "delete"});
  host->fail({"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "198.18.0.2"});
  auto failed = runTask(io, tun->Rebind(base::Call(), moved));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("undo exclude 203.0.113.0/24"), std::string::npos)
      << failed.error().message();
  EXPECT_NE(failed.error().message().find("\ntun: point the DNS"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(tun->Physical(), moved);
  (void)close(tun);
}

TEST_F(TunnelLifecycle, CloseRunsOnceAndEveryCallerGetsItsResult) {
  auto t = start(config());
  ASSERT_TRUE(testing::succeeded(t));
  TunnelPtr tun = *t;
  // Only restoring the original DNS server fails, so close returns an error while its other undo
  // steps can still run.
  host->fail({"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1"});

  // Both closes start before either finishes, and a third runs after them. All three must fail
  // with an error that same() reports as identical.
  Background<base::Status> first(io.get_executor(), tun->Close());
  Background<base::Status> second(io.get_executor(), tun->Close());
  auto a = runTask(io, first.result());
  auto b = runTask(io, second.result());
  auto c = close(tun);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  ASSERT_FALSE(c);
  EXPECT_TRUE(a.error().same(b.error()));
  EXPECT_TRUE(a.error().same(c.error()));
  EXPECT_NE(a.error().message().find("undo point the DNS"), std::string::npos);
  // The one close ran the undo commands once: the failing one is in the list once.
  int restores = 0;
  for (const auto& cmd : host->calls()) {
    restores += cmd == Argv{"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1"};
  }
  EXPECT_EQ(restores, 1);
  // Even with the DNS restore failed, the device is no longer claimed and every route is gone.
  EXPECT_FALSE(isOurTUN("tunfake0"));
  EXPECT_EQ(host->routes(), std::set<Argv>{});

  // After close, Rebind fails with ErrClosed without running any command, while Stats still
  // reports the device name.
  const size_t before = host->callCount();
  auto r = runTask(io, tun->Rebind(base::Call(), en0(false)));
  EXPECT_TRUE(testing::failedWith(r, base::ErrClosed()));
  EXPECT_EQ(host->callCount(), before);
  EXPECT_EQ(tun->Stats().DeviceName, "tunfake0");
}

TEST_F(TunnelLifecycle, AFailedLastStepLeavesNothing) {
  host->fail({"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "198.18.0.2"});
  auto t = start(config());
  ASSERT_FALSE(t);
  // rfind with position 0 succeeds only at the start of the string, so this is a prefix check; the
  // same idiom recurs below.
  EXPECT_EQ(t.error().message().rfind("tun: point the DNS of network service \"Wi-Fi\"", 0), 0u)
      << t.error().message();
  EXPECT_TRUE(host->routes().empty());
  expectHostUntouched();
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0]->address(), "");
}

TEST_F(TunnelLifecycle, WarningsAndEarlyFailures) {
  std::vector<std::string> logged;
  {
    // With no physical interface the start still succeeds. Physical stays empty, and the failure
    // becomes a warning that wraps its text in parentheses.
    phys = base::fail("tun: no default route");
    Config c = config();
    c.Exclude.clear();
    c.Logf = [&](std::string_view l) { logged.emplace_back(l); };
    auto t = start(c);
    ASSERT_TRUE(testing::succeeded(t));
    EXPECT_EQ((*t)->Physical(), Iface{});
    const std::string want =
        "no default route (tun: no default route): exclusions are not routed and outbound "
        "sockets cannot be bound";
    auto warnings = (*t)->Stats().Warnings;
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0], want);
    ASSERT_FALSE(logged.empty());
    // The log line carries the "tun: " prefix that the stored warning lacks.
    EXPECT_EQ(logged[0], "tun: " + want);
    ASSERT_TRUE(testing::succeeded(close(*t)));
  }
  {
    phys = en0(false);
    // The index lookup fails after the device has opened, so expectHostUntouched also checks that
    // this device was closed.
    indexFails = true;
    auto t = start(config());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "tun: interface index of tunfake0: no such device");
    expectHostUntouched();
  }
}

// Without an IPv6 gateway IPv6 is optional: a failing IPv6 address or listener only warns
// and no IPv6 route is made; with one, the same failure ends the start and leaves nothing.
TEST_F(TunnelLifecycle, IPv6FailuresDependOnTheGateway) {
  struct Case {
    const char* name;
    bool gateway6;
    bool failAddress;  // else the listener fails
    std::string warning;
    std::string error;
  };
  const Case cases[] = {
      {"address, no gateway", false, true,
       "IPv6 is unavailable on this host (/sbin/ifconfig tunfake0 inet6 fdfe:dcba:9876::1", ""},
      {"listener, no gateway", false, false,
       "IPv6 listener on [fdfe:dcba:9876::1]:0 failed (listen tcp: bind: address already in "
       "use); the tunnel runs IPv4 only",
       ""},
      {"address, gateway", true, true, "", "tun: assign fdfe:dcba:9876::1/64 to tunfake0: "},
      {"listener, gateway", true, false, "",
       "tun: TCP listener on [fdfe:dcba:9876::1]:0: listen tcp: bind: address already in use"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a new host, cleared listener records and no device. Scripted failures, routes
    // and the device check then apply to this case alone.
    host = std::make_shared<fakeHost>();
    listeners.clear();
    listenTimes.clear();
    dev.reset();
    phys = en0(tc.gateway6);
    if (tc.failAddress) {
      // The prefix matches the IPv6 address assignment on the fake device, whatever address
      // follows.
      host->fail({"/sbin/ifconfig", "tunfake0", "inet6"});
    } else {
      // kListenTries tries are scripted to fail as busy, so the IPv6 listener does not come up.
      busy6 = kListenTries;
    }
    Config c = config();
    c.Exclude.clear();
    c.SetSystemDNS = false;
    auto [call, cancel] = base::Call().withCancel();
    Background<base::Result<TunnelPtr>> starting(io.get_executor(),
                                                 Tunnel::Start(call, handler, c, record()));
    // Each failed listener try waits on the clock: move it on once per try, and only then
    // (the clean-up's own time limit reads the same clock).
    runTask(io, [](Background<base::Result<TunnelPtr>>& s, TunnelLifecycle& f) -> base::Task<void> {
      // tries holds the number of listen tries already seen. The clock moves 250 ms only when a
      // new try appears: try one at t0, then 250 ms, then try two, and so on.
      size_t tries = 0;
      while (!s.done()) {
        co_await testing::settle(1);
        if (f.listenTimes.size() > tries) {
          tries = f.listenTimes.size();
          f.clock.advance(250ms);
        }
      }
    }(starting, *this));
    auto t = runTask(io, starting.result());
    // Failure cases need only a prefix match, because the address failure's message goes on with
    // the command's error text.
    if (!tc.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message().rfind(tc.error, 0), 0u) << t.error().message();
      expectHostUntouched();
      continue;
    }
    ASSERT_TRUE(testing::succeeded(t));
    auto warnings = (*t)->Stats().Warnings;
    // Passes if any warning starts with the expected text; other warnings may come before it.
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.rfind(tc.warning, 0) == 0;
    })) << ::testing::PrintToString(warnings);
    // The IPv4 halves go into the tunnel, the IPv6 ones do not.
    const auto routes = host->routes();
    EXPECT_TRUE(routes.count(Argv{"-inet", "0.0.0.0/1", "-interface", "tunfake0"}));
    EXPECT_FALSE(routes.count(Argv{"-inet6", "::/1", "-interface", "tunfake0"}));
    EXPECT_FALSE(routes.count(Argv{"-inet6", "8000::/1", "-interface", "tunfake0"}));
    ASSERT_TRUE(testing::succeeded(close(*t)));
    // Reset so that whatever busy tries remain cannot leak into the next case.
    busy6 = 0;
  }
}

TEST_F(TunnelLifecycle, ListenerTriesOnTheEngineClock) {
  Config c = config();
  // 29 IPv4 tries fail and the 30th succeeds.
  busy4 = 29;
  const base::TimePoint t0 = clock.now();
  Background<base::Result<TunnelPtr>> starting(io.get_executor(),
                                               Tunnel::Start(base::Call(), handler, c, record()));
  // Each failed try waits 250 ms: move the clock only once the wait began.
  runTask(io, [](TunnelLifecycle& f) -> base::Task<void> {
    // For each failed try, wait until it is recorded and let one more turn run so its wait has
    // begun. Only then move the clock, giving 29 advances in all.
    for (size_t seen = 1; seen < 30; ++seen) {
      while (f.listenTimes.size() < seen) co_await testing::settle(1);
      co_await testing::settle(1);
      f.clock.advance(250ms);
    }
  }(*this));
  auto t = runTask(io, starting.result());
  ASSERT_TRUE(testing::succeeded(t));
  ASSERT_GE(listenTimes.size(), 30u);
  // 29 waits of 250 ms separate t0 from the 30th try (index 29): 29 × 250 = 7250 ms.
  EXPECT_EQ(listenTimes[29] - t0, 7250ms);
  ASSERT_TRUE(testing::succeeded(close(*t)));

  // Busy for good: a cancelled call ends the wait at once, with the call's error, and the
  // start is taken back.
  host = std::make_shared<fakeHost>();
  listeners.clear();
  listenTimes.clear();
  // Far more busy tries than the start would wait through, so only the cancel can end it.
  busy4 = 1000;
  auto [call, cancel] = base::Call().withCancel();
  Background<base::Result<TunnelPtr>> stopped(io.get_executor(),
                                              Tunnel::Start(call, handler, config(), record()));
  runTask(io, [](TunnelLifecycle& f) -> base::Task<void> {
    while (f.listenTimes.empty()) co_await testing::settle(1);
  }(*this));
  // Cancelling after the first recorded try ends the wait at once; the count of one shows no
  // second try was made.
  cancel();
  auto r = runTask(io, stopped.result());
  EXPECT_TRUE(testing::failedWith(r, base::ErrCanceled()));
  EXPECT_EQ(listenTimes.size(), 1u);
  expectHostUntouched();
}

// Windows: the strict hook gets the device's index, the program path and the IPv6 flag,
// and its closer runs once at close; a failing hook takes the start back.
TEST_F(TunnelLifecycle, StrictHookOnWindows) {
  goos = "windows";
  struct seen {
    int index = 0;
    std::string exe;
    bool noV6 = true;
    int closed = 0;
  };
  // Shared with the hook closure, which copies the pointer, so the test can read what the hook saw
  // after Start returns.
  auto hooked = std::make_shared<seen>();
  // A failure that converts to true makes the hook fail; otherwise it returns a closer that counts
  // its calls.
  auto withHook = [&](base::Error failure) {
    platform p = record();
    p.exe = []() -> base::Result<std::string> { return std::string("C:\\orvo\\orvo.exe"); };
    p.strict = [hooked, failure](Tunnel&, const devicePtr&, int index, const std::string& exe,
                                 bool noV6) -> base::Result<strictCloser> {
      hooked->index = index;
      hooked->exe = exe;
      hooked->noV6 = noV6;
      if (failure) return base::fail(failure);
      return strictCloser([hooked] {
        hooked->closed++;
        return base::ok();
      });
    };
    return p;
  };
  Config c = config();
  c.StrictRoute = true;
  c.SetSystemDNS = false;
  auto t = runTask(io, Tunnel::Start(base::Call(), handler, c, withHook(base::Error())));
  ASSERT_TRUE(testing::succeeded(t));
  EXPECT_EQ(hooked->index, 12);
  EXPECT_EQ(hooked->exe, "C:\\orvo\\orvo.exe");
  // noV6 starts as true, so false here shows the hook was told that IPv6 is in use.
  EXPECT_FALSE(hooked->noV6);
  ASSERT_TRUE(testing::succeeded(close(*t)));
  // A second close also succeeds and does not run the closer again.
  ASSERT_TRUE(testing::succeeded(close(*t)));
  EXPECT_EQ(hooked->closed, 1);

  // Every route the start added is deleted again when the hook fails.
  host = std::make_shared<fakeHost>();
  // c was built with the old host, so its Runner must point at the new one for the commands to be
  // counted there.
  c.Runner = host;
  auto failed = runTask(
      io, Tunnel::Start(base::Call(), handler, c, withHook(base::Error::New("no WFP here"))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "tun: strict route: no WFP here");
  int added = 0, deleted = 0;
  for (const auto& cmd : host->calls()) {
    // On Windows, route commands are counted by netsh with "route" at position four and "add" or
    // "delete" at position three.
    if (cmd.size() > 4 && cmd[0] == "netsh" && cmd[4] == "route") {
      added += cmd[3] == "add";
      deleted += cmd[3] == "delete";
    }
  }
  EXPECT_GT(added, 0);
  EXPECT_EQ(added, deleted);
  EXPECT_FALSE(isOurTUN("tunfake0"));
}

TEST_F(TunnelLifecycle, ProgramPathOnlyMattersOnWindows) {
  for (const char* os : {"windows", "darwin"}) {
    SCOPED_TRACE(os);
    goos = os;
    auto t = start(config());
    ASSERT_TRUE(testing::succeeded(t));
    auto w = (*t)->Stats().Warnings;
    const std::string want =
        "cannot find this program (no such file): no firewall rule for the TUN listener";
    // Exactly one such warning on Windows and none on darwin, with the same failing path lookup on
    // both.
    EXPECT_EQ(std::count(w.begin(), w.end(), want), goos == "windows" ? 1 : 0)
        << ::testing::PrintToString(w);
    ASSERT_TRUE(testing::succeeded(close(*t)));
  }
}

// A journal an earlier run left: what cannot be undone at start only warns, stays in the
// journal and is undone with everything else at close.
TEST_F(TunnelLifecycle, LeftoverJournalIsInherited) {
  // A journal from another process, written to the path the next start will use.
  journalFile old;
  old.OS = "darwin";
  old.PID = 1;
  journalEntry e;
  e.Desc = "route 10.9.0.0/16 into utun3";
  e.Undo = {{"/sbin/route", "-n", "delete", "-inet", "10.9.0.0/16", "-interface", "utun3"}};
  old.Entries.push_back(e);
  const std::string path = config().JournalPath;
  ASSERT_TRUE(testing::succeeded(writeJournal(path, old)));
  // Refuses that exact undo command, so restoring the old entry fails at start.
  host->fail(e.Undo[0]);

  Config c = config();
  c.Exclude.clear();
  c.SetSystemDNS = false;
  auto t = start(c);
  ASSERT_TRUE(testing::succeeded(t));
  auto w = (*t)->Stats().Warnings;
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[0].rfind("restoring the previous session: route 10.9.0.0/16 into utun3: ", 0), 0u)
      << w[0];
  // After the start, the old entry is still first in the journal.
  auto kept = readJournal(path);
  ASSERT_TRUE(testing::succeeded(kept));
  EXPECT_EQ(kept->Entries.front().Desc, e.Desc);

  // Failures are cleared so the close can undo the inherited entry too; afterwards the journal
  // file must be gone.
  host->failNothing();
  ASSERT_TRUE(testing::succeeded(close(*t)));
  // Tried once at start, once more at close.
  const auto calls = host->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), e.Undo[0]), 2);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The Linux record: the kernel's interface index, and a listener whose accepted connections
// go to the given loops in turn.
TEST(LinuxRecord, IndexAndListener) {
  boost::asio::io_context a, b;
  int turn = 0;
  // The executor picker alternates and begins with a: calls 0, 1 and 2 give a, b, a.
  platform p = linuxPlatform([&]() -> asio::any_io_executor {
    return turn++ % 2 == 0 ? a.get_executor() : b.get_executor();
  });
  EXPECT_EQ(p.goos, "linux");
  EXPECT_EQ(p.retryDelay, 250ms);
  auto lo = p.ifIndex("lo");
  ASSERT_TRUE(testing::succeeded(lo));
  // Compared with the kernel's own lookup rather than a fixed number, since lo's index varies by
  // host.
  EXPECT_EQ(*lo, static_cast<int>(::if_nametoindex("lo")));
  auto none = p.ifIndex("nosuch0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "if_nametoindex: no such device");

  boost::asio::io_context io;
  // Port 0 lets the kernel choose; the listener's reported address is parsed back to connect to
  // it.
  auto l = p.listen(io.get_executor(), "tcp4", *base::parseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(testing::succeeded(l));
  auto at = base::parseAddrPort((*l)->address());
  ASSERT_TRUE(at);
  std::vector<asio::any_io_executor> got;
  runTask(io,
          [](base::ListenerPtr listener, base::AddrPort to,
             std::vector<asio::any_io_executor>& executors) -> base::Task<void> {
            // Both ends of each connection are kept so none closes before the loop ends.
            std::vector<base::StreamPtr> keep;
            for (int i = 0; i < 3; ++i) {
              auto c = co_await base::connectTcp(base::Call(), to.toEndpoint<asio::ip::tcp>());
              CO_ASSERT_TRUE(testing::succeeded(c));
              // Accept is given the listener's executor, yet each accepted stream is checked
              // against the picker's executors.
              auto s = co_await listener->accept(listener->executor());
              CO_ASSERT_TRUE(testing::succeeded(s));
              executors.push_back((*s)->executor());
              keep.push_back(*c);
              keep.push_back(*s);
            }
            listener->close();
          }(*l, *at, got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0] == a.get_executor());
  EXPECT_TRUE(got[1] == b.get_executor());
  EXPECT_TRUE(got[2] == a.get_executor());
}

// A system without a TUN device in this build: the operations it lacks fail naming
// themselves and the system, or are absent; what it shares with Linux works; a start stops
// at the device.
TEST(UnsupportedRecord, SaysWhatItLacks) {
  platform p = unsupportedPlatform("darwin");
  EXPECT_EQ(p.goos, "darwin");
  EXPECT_EQ(p.retryDelay, 250ms);
  boost::asio::io_context io;
  auto dev = p.open(io.get_executor(), Config{});
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "tun: no TUN device for darwin in this build");
  auto index = p.ifIndex("lo");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), "tun: no interface index lookup for darwin in this build");
  // The record leaves these callables empty rather than making them fail.
  EXPECT_FALSE(p.phys);
  EXPECT_FALSE(p.pinger);
  EXPECT_FALSE(p.exe);
  EXPECT_FALSE(p.strict);
  auto l = p.listen(io.get_executor(), "tcp4", *base::parseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(testing::succeeded(l));
  (*l)->close();

  // A start on the unsupported Windows record fails with the device opener's error unchanged.
  auto started = runTask(io, Tunnel::Start(base::Call(), std::make_shared<RecordingHandler>(),
                                           Config{}, unsupportedPlatform("windows")));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "tun: no TUN device for windows in this build");
}

}  // namespace
}  // namespace orvo::proxy::tun::tunnel_testing

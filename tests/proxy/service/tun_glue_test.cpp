// The service's TUN glue over a stand-in tunnel: the tunnel's settings from the profile, the
// proxy servers' exclusions, the start and its failures, the interface watch on the manual
// clock (rebind, status, socket binding and DNS servers following the interface), a stop
// that meets a running rebind, and the handler handing flows to the engine.
#include "proxy/service/tun_glue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <future>
#include <mutex>

#include "base/dns.hpp"
#include "base/socket_stream.hpp"
#include "base/sync.hpp"
#include "proxy/service/quiet_outs.hpp"
#include "proxy/service/service.hpp"
#include "proxy/tun/bind.hpp"
#include "proxy/tun/packet.hpp"
#include "proxy/tun/stack.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/stream_pair.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/tun_null.hpp"

namespace orvo::proxy::service {
namespace {

namespace sysnet = internal::sysnet;
using base::Call;
using base::Result;
using base::Status;
using base::Task;
using testing::runTask;
using namespace std::chrono_literals;

// Both helpers unwrap the parse with value(), so they are meant for literals the tests know to be
// well formed.
base::Prefix prefix(std::string_view text) { return base::parsePrefix(text).value(); }
base::Addr addr(std::string_view text) { return base::parseAddr(text).value(); }

// An empty gateway string leaves that gateway unset; the profile table uses this to model an
// interface with no IPv6 gateway.
tun::Iface iface(std::string name, int index, std::string gw4, std::string gw6) {
  tun::Iface i;
  i.Name = std::move(name);
  i.Index = index;
  if (!gw4.empty()) i.Gateway4 = addr(gw4);
  if (!gw6.empty()) i.Gateway6 = addr(gw6);
  return i;
}

// ---- the tunnel's settings ----

TEST(TunConfig, FromTheProfile) {
  // Each case pairs profile inputs (fake4, fake6, ipv6, leak, kill, gateway6) with the expected
  // tunnel fields (addr4, dns4, range4, range6, blockV6).
  struct Case {
    std::string name;
    std::string fake4, fake6, ipv6;
    bool gateway6;
    bool leak, kill;
    std::string addr4, dns4, range4, range6;
    bool blockV6;
  };
  const std::vector<Case> cases = {
      {"the default range", "198.18.0.0/15", "fdfe:dcba:9876::/48", "auto", true, false, false,
       "198.18.0.1/15", "198.18.0.2", "198.18.0.0/15", "fdfe:dcba:9876::/48", false},
      {"another range", "100.64.0.0/10", "fd00:1::/64", "auto", true, true, true, "100.64.0.1/10",
       "100.64.0.2", "100.64.0.0/10", "fd00:1::/64", false},
      {"ranges given unmasked", "198.18.7.9/15", "fdfe:dcba:9876::5/48", "auto", true, false, false,
       "198.18.0.1/15", "198.18.0.2", "198.18.0.0/15", "fdfe:dcba:9876::/48", false},
      {"\"Block\" is not \"block\"", "198.18.0.0/15", "fdfe:dcba:9876::/48", "Block", true, false,
       false, "198.18.0.1/15", "198.18.0.2", "198.18.0.0/15", "fdfe:dcba:9876::/48", false},
      {"\"block\"", "198.18.0.0/15", "fdfe:dcba:9876::/48", "block", true, false, false,
       "198.18.0.1/15", "198.18.0.2", "198.18.0.0/15", "fdfe:dcba:9876::/48", true},
      {"no IPv6 gateway blocks whatever ipv6 says", "198.18.0.0/15", "fdfe:dcba:9876::/48",
       "prefer", false, false, false, "198.18.0.1/15", "198.18.0.2", "198.18.0.0/15",
       "fdfe:dcba:9876::/48", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh default profile for each case keeps one case's settings out of the next.
    model::Profile p = model::Defaults("t");
    p.DNS.FakeIPv4 = c.fake4;
    p.DNS.FakeIPv6 = c.fake6;
    p.DNS.IPv6 = c.ipv6;
    p.DNS.LeakProtection = c.leak;
    p.Options.KillSwitch = c.kill;
    const tun::Iface phys = iface("eth0", 2, "192.0.2.1", c.gateway6 ? "fe80::1%eth0" : "");
    std::vector<std::string> lines;
    // The ranges are passed both as profile strings and as parsed prefixes. The expectations show
    // the parsed prefixes are the ones masked into the result. The lambda collects whatever the
    // tunnel logs.
    tun::Config cfg =
        tunConfig(p, prefix(c.fake4), prefix(c.fake6), phys, {prefix("192.0.2.9/32")},
                  "/data/tun-journal.json", [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(cfg.Addr4, prefix(c.addr4));
    EXPECT_EQ(cfg.FakeIPv4, prefix(c.range4));
    EXPECT_EQ(cfg.FakeIPv6, prefix(c.range6));
    EXPECT_EQ(cfg.BlockIPv6, c.blockV6);
    // Leak protection maps to DNS hijacking and the kill switch to strict routing. SetSystemDNS is
    // set in every case.
    EXPECT_EQ(cfg.DNSHijack, c.leak);
    EXPECT_EQ(cfg.StrictRoute, c.kill);
    EXPECT_TRUE(cfg.SetSystemDNS);
    EXPECT_EQ(cfg.Exclude, std::vector<base::Prefix>{prefix("192.0.2.9/32")});
    EXPECT_EQ(cfg.JournalPath, "/data/tun-journal.json");
    // What is left to the tunnel: its defaults complete a valid whole.
    EXPECT_TRUE(cfg.Name.empty());
    EXPECT_FALSE(cfg.Addr6.isValid());
    EXPECT_FALSE(cfg.Routes.has_value());
    EXPECT_EQ(cfg.Runner, nullptr);
    ASSERT_TRUE(testing::succeeded(tun::setDefaults(cfg, "linux")));
    EXPECT_EQ(cfg.DNSAddr4, addr(c.dns4));
    // Logf must be the callback given to tunConfig, forwarding each line unchanged.
    cfg.Logf("tun: a line");
    EXPECT_EQ(lines, std::vector<std::string>{"tun: a line"});
  }
}

// ---- exclusions ----

// Answers names from a table; a name it does not know hangs until the call ends. Records
// the time each lookup was given.
class TableResolver final : public core::Resolver {
 public:
  // Each host's result is returned as stored, so a stored failure is handed back as that failure.
  std::map<std::string, Result<std::vector<base::Addr>>> answers;
  // For each lookup, this records the host and the time left until the call's deadline when it was
  // asked, or Duration::max if the call has none.
  std::vector<std::pair<std::string, base::Duration>> asked;

  // Exchange always fails; only LookupIP is expected from the exclusion lookups.
  Task<Result<base::dns::Message>> Exchange(Call, base::dns::Message) override {
    co_return base::fail("no exchanges here");
  }
  // A host in the table is answered at once. Any other host waits on call.wait() until the call
  // ends, then fails with the error it ended with.
  Task<Result<std::vector<base::Addr>>> LookupIP(Call call, std::string host) override {
    auto deadline = call.deadline();
    asked.emplace_back(host, deadline ? *deadline - base::Clock::now() : base::Duration::max());
    if (auto it = answers.find(host); it != answers.end()) co_return it->second;
    base::Error ended = co_await call.wait();
    co_return base::fail(ended);
  }
};

// Literal addresses are never looked up. A v4-mapped literal becomes its IPv4 host, and a zone
// such as %en0 is dropped. Failed and timed-out names add nothing. Duplicates are kept in proxy
// order, and every address becomes a /32 or /128.
TEST(Exclusions, EveryProxyInOrderWithinThreeSecondsEach) {
  // Time moves only through advance(), so the remaining times recorded by the resolver are exact.
  testing::ManualClock clock;
  boost::asio::io_context io{1};
  auto res = std::make_shared<TableResolver>();
  res->answers["two.test"] = std::vector<base::Addr>{addr("203.0.113.1"), addr("2001:db8::2")};
  res->answers["mapped.test"] = std::vector<base::Addr>{addr("::ffff:203.0.113.5")};
  res->answers["fail.test"] = base::fail("no such host");
  model::Profile p = model::Defaults("t");
  std::vector<model::Proxy> proxies;
  for (std::string host : {"::ffff:192.0.2.9", "two.test", "fail.test", "slow.test", "2001:db8::7",
                           "fe80::1%en0", "mapped.test", "192.0.2.9", "two.test"}) {
    model::Proxy proxy;
    proxy.Host = host;
    proxies.push_back(proxy);
  }
  p.Proxies = proxies;

  testing::Background<std::vector<base::Prefix>> running(io.get_executor(),
                                                         exclusions(Call(), res, p));
  // Three lookups have been asked: two.test and fail.test returned at once, and slow.test now
  // holds the rest. This shows the lookups run one after another in proxy order.
  runTask(io, testing::settle());
  // Held by slow.test, which has its 3 s.
  ASSERT_FALSE(running.done());
  ASSERT_EQ(res->asked.size(), 3u);
  EXPECT_EQ(res->asked.back().first, "slow.test");
  // The two advances total 3000 ms. Only the last millisecond releases slow.test.
  clock.advance(2999ms);
  runTask(io, testing::settle());
  EXPECT_FALSE(running.done());
  clock.advance(1ms);
  // After slow.test times out, mapped.test and the second two.test are asked and answered.
  std::vector<base::Prefix> got = runTask(io, running.result());

  const std::vector<std::string> names = {"two.test", "fail.test", "slow.test", "mapped.test",
                                          "two.test"};
  ASSERT_EQ(res->asked.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(res->asked[i].first, names[i]);
    // mapped.test is asked after 3 s have passed and still gets the full limit. Each lookup has
    // its own limit, not a share of one overall budget.
    EXPECT_EQ(res->asked[i].second, base::Duration(kExclusionLookupLimit)) << names[i];
  }
  const std::vector<base::Prefix> want = {
      prefix("192.0.2.9/32"),    prefix("203.0.113.1/32"), prefix("2001:db8::2/128"),
      prefix("2001:db8::7/128"), prefix("fe80::1/128"),    prefix("203.0.113.5/32"),
      prefix("192.0.2.9/32"),    prefix("203.0.113.1/32"), prefix("2001:db8::2/128"),
  };
  EXPECT_EQ(got, want);
}

// ---- the capture over a stand-in tunnel ----

// What the stand-in tunnel was given and does; shared by the test and its tunnels.
struct TunnelScript {
  // mu guards events. add() and seen() lock it, so the test can read the events while the watch
  // records them.
  std::mutex mu;
  std::vector<std::string> events;  // "rebind <name>", "close"
  // Each Rebind pops the front result. Once the queue is empty, rebinds succeed.
  std::deque<Status> rebinds;       // results in turn; none left: success
  bool holdRebind = false;          // a rebind waits for release
  // The semaphore starts with no permits, so a held rebind waits until the test calls release().
  base::AsyncSemaphore release{0};
  // These warnings come back through Stats() and appear in the service's "warnings" report.
  std::vector<std::string> warnings = {"tun: no default route"};
  // When set, startTunnel fails with this error, but only after recording the handler and config.
  base::Error startErr;
  // Seen when the tunnel was started.
  tun::HandlerPtr handler;
  std::optional<tun::Config> cfg;
  bool controlAtStart = false;

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return events;
  }
};

class FakeTunnel final : public runningTunnel {
 public:
  explicit FakeTunnel(std::shared_ptr<TunnelScript> s) : s_(std::move(s)) {}

  // The event and the new interface are recorded before any hold. A held or failing rebind
  // therefore already shows in seen() and Physical().
  Task<Status> Rebind(Call, tun::Iface i) override {
    s_->add("rebind " + i.Name);
    phys_ = i;
    if (s_->holdRebind) {
      auto permit = co_await s_->release.acquire();
      if (permit) permit->consume();
    }
    Status result = base::ok();
    if (!s_->rebinds.empty()) {
      result = s_->rebinds.front();
      s_->rebinds.pop_front();
    }
    co_return result;
  }
  // Close only records "close" and succeeds, so a test can check it happened after any rebind.
  Task<Status> Close() override {
    s_->add("close");
    co_return base::ok();
  }
  // The fixed device name gives the report's "interface", and the script's warnings give its
  // "warnings".
  tun::TunnelStats Stats() const override {
    tun::TunnelStats st;
    st.DeviceName = "velproxy0";
    st.Warnings = s_->warnings;
    return st;
  }
  std::string Name() const override { return "velproxy0"; }
  // Physical returns the interface of the last Rebind, and an empty one before any rebind.
  tun::Iface Physical() const override { return phys_; }

 private:
  std::shared_ptr<TunnelScript> s_;
  tun::Iface phys_;
};

// This network watch never reports a change and returns only when its call ends, so only the TUN
// watch moves the interface in these tests.
Task<void> idleWatch(Call call) { (void)co_await call.wait(); }

// Between checks, settle(1) lets pending work run. If cond never becomes true, waitFor never
// returns.
Task<void> untilTrue(std::function<bool()> cond) {
  while (!cond()) co_await testing::settle(1);
}

class TunGlueTest : public ::testing::Test {
 public:
  // Public: the cases of a table arrange the fixture.
  explicit TunGlueTest(bool manual = true)
      : clock(manual ? std::make_unique<testing::ManualClock>() : nullptr) {
    options.place.Spec.Label = "com.example.orvo.glue";
    options.place.Root = dir.path();
    options.place.System = host;
    // Every profile gets QuietOuts as its outbounds.
    options.outbounds = [](const model::Profile&,
                           const outbound::BasePtr&) -> Result<core::OutboundsPtr> {
      return core::OutboundsPtr(std::make_shared<testing::QuietOuts>());
    };
    options.watchNetwork = [](Call call, base::Duration, std::function<Task<void>(Network)>) {
      return idleWatch(std::move(call));
    };
    // Port 0 on loopback takes a free port, so listeners from different tests cannot collide.
    options.listen = [this](const std::string&) -> Result<base::ListenerPtr> {
      auto acc = base::listenTcp(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
      if (!acc) return base::fail(acc.error());
      return base::ListenerPtr(std::make_shared<base::TcpListener>(std::move(*acc)));
    };
    // The tunnel start is routed to startTunnel, which records what the service passed.
    options.tunSeams.start = [this](Call, tun::HandlerPtr handler, tun::Config cfg) {
      return startTunnel(std::move(handler), std::move(cfg));
    };
    // The first lookup is always answered at once. From the second on, a set watchGate blocks the
    // caller until its future is ready. physMu is released during the wait so setPhys and
    // systemDNS are not held up.
    options.tunSeams.physical = [this](const Call&) -> Result<tun::Iface> {
      std::unique_lock lock(physMu);
      if (++lookups > 1 && watchGate) {
        std::shared_future<void> gate = *watchGate;
        lock.unlock();
        gate.wait();
        lock.lock();
      }
      return phys;
    };
    options.tunSeams.dns.goos = "linux";
    // This hands out the fixture's system DNS under the same lock that setPhys takes.
    options.tunSeams.dns.systemDNS = [this](const Call&) -> Result<sysnet::SystemDNS> {
      std::lock_guard lock(physMu);
      return systemDNS;
    };
    // Every line the server logs is kept so logged() can filter it by prefix.
    server = rpc::NewServer([this](std::string_view line) {
      std::lock_guard lock(linesMu);
      lines.emplace_back(line);
    });
    systemDNS.Defaults = {"198.18.0.2", "192.0.2.53"};
    systemDNS.Interfaces = {{"eth1", 3, {"198.18.0.2", "203.0.113.53"}, false, {}}};
  }

  Task<Result<runningTunnelPtr>> startTunnel(tun::HandlerPtr handler, tun::Config cfg) {
    script->handler = std::move(handler);
    script->cfg = std::move(cfg);
    // This is true only if the dialer already has a socket control when the tunnel starts, so
    // sockets are bound before the tunnel's exclusion lookups.
    script->controlAtStart = sv && sv->dialer->ctl() != nullptr;
    if (script->startErr) co_return base::fail(script->startErr);
    co_return runningTunnelPtr(std::make_shared<FakeTunnel>(script));
  }

  void setPhys(Result<tun::Iface> next) {
    std::lock_guard lock(physMu);
    phys = std::move(next);
  }
  // ASSERT inside a void helper returns only from the helper, so a failed Setup leaves sv null.
  void start(Mode mode = Mode::Service) {
    auto made = runTask(io, service::Setup(Call::background(), server, mode, options));
    ASSERT_TRUE(testing::succeeded(made));
    sv = *made;
  }
  // The profile change is wrapped in an apply that always succeeds, so a failure here comes from
  // UpdateProfile itself.
  void edit(std::function<void(model::Profile&)> change) {
    auto apply = [change](model::Profile& p) {
      change(p);
      return base::ok();
    };
    ASSERT_TRUE(testing::succeeded(runTask(io, sv->eng->UpdateProfile(apply))));
  }
  // This is the raw JSON text of the state's "tun" entry. The tests expect "" when no capture
  // runs.
  std::string tunState() { return sv->state()["tun"].raw().text; }
  // The resolver's servers as it would ask them.
  std::vector<std::string> servers() {
    std::vector<std::string> out;
    auto ups = sv->dns->upstreams();
    // An upstream error is returned as a single entry, so a failed comparison prints the message.
    if (!ups) return {"error: " + ups.error().message()};
    for (const auto& u : *ups) out.push_back(u->Address());
    return out;
  }
  std::vector<std::string> logged(std::string_view prefix) {
    std::lock_guard lock(linesMu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  void waitFor(std::function<bool()> cond) { runTask(io, untilTrue(std::move(cond))); }
  // The socket binding in force, tried on a fresh socket.
  std::string bindingOfNewSockets() {
    auto ctl = sv->dialer->ctl();
    if (!ctl) return "none";
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Status st = ctl(Call(), "udp4", "192.0.2.1:53", fd);
    ::close(fd);
    return st ? "bound" : st.error().message();
  }
  void TearDown() override {
    // StartFailures tears down and resets sv itself, so this runs only for a service still held.
    if (sv) runTask(io, sv->teardown());
  }

  std::unique_ptr<testing::ManualClock> clock;
  boost::asio::io_context io{1};
  testing::TempDir dir;
  testing::FakeHost fake{"linux"};
  std::shared_ptr<const sysnet::Host> host = std::make_shared<const sysnet::Host>(fake.host());
  Options options;
  std::shared_ptr<rpc::Server> server;
  std::shared_ptr<Service> sv;
  std::shared_ptr<TunnelScript> script = std::make_shared<TunnelScript>();
  std::mutex physMu;
  Result<tun::Iface> phys = iface("eth0", 2, "192.0.2.1", "fe80::1%eth0");
  sysnet::SystemDNS systemDNS;
  // lookups counts calls to the physical seam. Only calls after the first can be held by
  // watchGate.
  int lookups = 0;
  std::optional<std::shared_future<void>> watchGate;
  std::mutex linesMu;
  std::vector<std::string> lines;
};

// Right after the start the report names the start's interface; the watch's first pass
// rebinds it at once, then every 3 s a changed interface moves the sockets, the tunnel and
// the resolver; a lost one leaves sockets unbindable and the system's servers.
TEST_F(TunGlueTest, StartThenFollowTheInterface) {
  start();
  std::promise<void> open;
  // The gate is set after start() but before setMode. The start's lookup passes at once, while the
  // watch's first pass waits at its lookup until open is set.
  watchGate = open.get_future().share();
  // The watch's first rebind fails with this error. Later rebinds succeed.
  script->rebinds = {base::fail("tun: ip route replace: busy")};
  ASSERT_TRUE(testing::succeeded(runTask(io, sv->setMode("tun"))));
  EXPECT_EQ(sv->status().capture, "tun");
  EXPECT_EQ(
      tunState(),
      R"({"running":true,"interface":"velproxy0","physical":"eth0","gateway":"192.0.2.1","error":"","warnings":["tun: no default route"]})");
  ASSERT_TRUE(script->cfg.has_value());
  EXPECT_EQ(script->cfg->JournalPath, sv->dir + "/tun-journal.json");
  EXPECT_FALSE(script->cfg->BlockIPv6);
  EXPECT_TRUE(script->controlAtStart);
  EXPECT_EQ(servers(), std::vector<std::string>{"192.0.2.53"});
  // No rebind has happened yet because the watch is still held at the gate.
  EXPECT_TRUE(script->seen().empty());

  // The first pass: the same interface, its rebind's failure kept in the report.
  open.set_value();
  waitFor([&] { return tunState().find("busy") != std::string::npos; });
  EXPECT_EQ(
      tunState(),
      R"({"running":true,"interface":"velproxy0","physical":"eth0","gateway":"192.0.2.1","error":"tun: ip route replace: busy","warnings":["tun: no default route"]})");
  EXPECT_EQ(logged("[warn] network change: "),
            std::vector<std::string>{"[warn] network change: tun: ip route replace: busy"});
  // The first pass rebinds even though the interface has not changed.
  EXPECT_EQ(script->seen(), std::vector<std::string>{"rebind eth0"});

  // Another interface, seen at the next tick: its own servers, the error gone.
  setPhys(iface("eth1", 3, "203.0.113.1", ""));
  // Advancing one watch interval lets the next pass see eth1.
  clock->advance(kTUNWatchInterval);
  waitFor([&] { return tunState().find("eth1") != std::string::npos; });
  EXPECT_EQ(
      tunState(),
      R"({"running":true,"interface":"velproxy0","physical":"eth1","gateway":"203.0.113.1","error":"","warnings":["tun: no default route"]})");
  // eth1's own servers, less the tunnel's address, leave only 203.0.113.53.
  EXPECT_EQ(servers(), std::vector<std::string>{"203.0.113.53"});

  // The interface is lost: no gateway, sockets cannot be bound, the system's servers.
  setPhys(base::fail(tun::errNoDefaultRoute()));
  clock->advance(kTUNWatchInterval);
  waitFor([&] { return tunState().find(R"("physical":"")") != std::string::npos; });
  EXPECT_EQ(
      tunState(),
      R"({"running":true,"interface":"velproxy0","physical":"","gateway":"invalid IP","error":"","warnings":["tun: no default route"]})");
  EXPECT_EQ(bindingOfNewSockets(), tun::errNoPhysicalInterface().message());
  EXPECT_EQ(servers(), std::vector<std::string>{"192.0.2.53"});
  EXPECT_EQ(script->seen(), (std::vector<std::string>{"rebind eth0", "rebind eth1", "rebind "}));

  // Stopped: the tunnel closes, nothing of the capture is left.
  ASSERT_TRUE(testing::succeeded(runTask(io, sv->setMode("off"))));
  EXPECT_EQ(script->seen().back(), "close");
  EXPECT_EQ(bindingOfNewSockets(), "none");
  EXPECT_EQ(tunState(), "");
  EXPECT_TRUE(servers().empty());
}

// A stop while the watch's rebind still runs: the tunnel closes, and the pass that ends
// after the stop changes neither the sockets, the resolver nor the report.
TEST_F(TunGlueTest, StopDuringARebindLeavesNoLaterUpdate) {
  start();
  // The watch's first rebind will wait for release, so the stop below happens while it is still
  // running.
  script->holdRebind = true;
  ASSERT_TRUE(testing::succeeded(runTask(io, sv->setMode("tun"))));
  // The rebind has been recorded and is now waiting on the semaphore.
  waitFor([&] { return !script->seen().empty(); });
  ASSERT_TRUE(testing::succeeded(runTask(io, sv->setMode("off"))));
  EXPECT_EQ(script->seen(), (std::vector<std::string>{"rebind eth0", "close"}));

  // The held rebind finishes only after the stop. The teardown then lets the watch end, and the
  // checks that follow show its late result is not applied.
  script->release.release();
  runTask(io, sv->teardown());
  EXPECT_EQ(bindingOfNewSockets(), "none");
  EXPECT_EQ(tunState(), "");
  EXPECT_TRUE(servers().empty());
  EXPECT_EQ(script->seen(), (std::vector<std::string>{"rebind eth0", "close"}));
}

// A start that fails leaves no socket binding and the resolver's capture off, and is
// reported as the capture's failure.
TEST_F(TunGlueTest, StartFailures) {
  struct Case {
    std::string name;
    std::function<void(TunGlueTest&)> arrange;
    std::string want;
    bool started;
  };
  const std::vector<Case> cases = {
      {"no physical interface",
       [](TunGlueTest& t) { t.setPhys(base::fail(tun::errNoDefaultRoute())); },
       "no network connection to capture: tun: no default route", false},
      {"the tunnel does not start",
       [](TunGlueTest& t) {
         t.script->startErr = base::Error::New("tun: interface index of velproxy0: no such device");
       },
       "could not start capturing: tun: interface index of velproxy0: no such device", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script for each case keeps the earlier case's config and error from carrying over.
    script = std::make_shared<TunnelScript>();
    // The first case's arrange leaves a failing interface in the fixture, so each case restores
    // eth0.
    setPhys(iface("eth0", 2, "192.0.2.1", ""));
    start();
    // arrange runs after start(), so only setMode sees the failure.
    c.arrange(*this);
    Status st = runTask(io, sv->setMode("tun"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(sv->status().captureErr, c.want);
    EXPECT_EQ(sv->status().capture, "");
    // A failed start reports only "running" false and the error.
    EXPECT_EQ(tunState(), R"({"running":false,"error":")" + c.want + R"("})");
    EXPECT_EQ(bindingOfNewSockets(), "none");
    EXPECT_TRUE(servers().empty());
    // With no interface, the failure comes before the tunnel is started. A failing tunnel start
    // still records its config.
    EXPECT_EQ(script->cfg.has_value(), c.started);
    // The tunnel found the sockets bound already, so its exclusions' lookups were.
    EXPECT_EQ(script->controlAtStart, c.started);
    // Each case tears down and drops its own service, so the next start() is fresh and TearDown
    // has nothing left.
    runTask(io, sv->teardown());
    sv.reset();
  }
}

// ---- the handler ----

class TunHandlerTest : public TunGlueTest {
 protected:
  // This passes false, so the clock is null and time runs for real.
  TunHandlerTest() : TunGlueTest(false) {}
};

// Accepts a single connection and echoes it until a read or write fails, then closes it.
Task<void> echoOnce(std::shared_ptr<base::TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await l->accept(ex);
  if (!c) co_return;
  std::vector<char> buf(64);
  for (;;) {
    auto n = co_await (*c)->readSome(asio::buffer(buf));
    if (!n) break;
    if (!co_await (*c)->writeAll(asio::buffer(buf.data(), *n))) break;
  }
  (*c)->close();
}

// Receives a single datagram and sends it back to the address it came from.
Task<void> udpEchoOnce(std::shared_ptr<asio::ip::udp::socket> s) {
  std::vector<char> buf(64);
  asio::ip::udp::endpoint from;
  auto [ec, n] =
      co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
}

// The application's side of one captured UDP flow.
class FakeSession final : public tun::UDPSession {
 public:
  // The first datagram from the application is queued when the session is created.
  explicit FakeSession(std::string first) { queued_.push_back(std::move(first)); }

  // Queued data is returned first, cut to the buffer's size. After Close, Read fails with
  // ErrClosed. Otherwise it waits on wake_, which only Close releases here.
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (!queued_.empty()) {
        std::string d = std::move(queued_.front());
        queued_.pop_front();
        const size_t n = std::min(d.size(), buf.size());
        std::memcpy(buf.data(), d.data(), n);
        co_return n;
      }
      if (closed_) co_return base::fail(base::ErrClosed());
      auto permit = co_await wake_.acquire();
      if (permit) permit->consume();
    }
  }
  // Replies are kept for the test. WriteFrom fails, because a reply is expected only from the
  // flow's own destination.
  Result<size_t> Write(std::span<const uint8_t> payload) override {
    replies.emplace_back(payload.begin(), payload.end());
    return payload.size();
  }
  Result<size_t> WriteFrom(std::span<const uint8_t>, const base::AddrPort&) override {
    return base::fail("not expected");
  }
  Status SetReadDeadline(base::TimePoint) override { return base::ok(); }
  // closed_ is set before the release, so a Read woken by it returns ErrClosed rather than waiting
  // again.
  Status Close() override {
    closed_ = true;
    wake_.release();
    return base::ok();
  }

  std::vector<std::string> replies;

 private:
  std::deque<std::string> queued_;
  bool closed_ = false;
  base::AsyncSemaphore wake_{0};
};

// Captured connections and flows reach the engine as requests of the inbound "tun" for
// their destination and are carried; queries get the engine's answers.
TEST_F(TunHandlerTest, FlowsReachTheEngine) {
  start(Mode::Child);
  // Every account's connections are handled (and so listed), whoever's process they are.
  edit([](model::Profile& p) { p.Options.OtherUsers = true; });
  // The handler is built directly on the engine, with no tunnel, so each Handle call is driven by
  // the test.
  auto handler = std::make_shared<tunHandler>(sv->eng, sv->ctx());
  auto ex = io.get_executor();

  auto acc = base::listenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(testing::succeeded(acc));
  const uint16_t port = acc->local_endpoint().port();
  auto listener = std::make_shared<base::TcpListener>(std::move(*acc));
  testing::Background<bool> echo(ex, [](std::shared_ptr<base::TcpListener> l) -> Task<bool> {
    co_await echoOnce(l);
    co_return true;
  }(listener));
  // app is the application's end; captured is the end handed to HandleTCP as the captured
  // connection.
  auto pair = runTask(io, testing::connectedPair(testing::PairKind::pipe, dir));
  ASSERT_TRUE(testing::succeeded(pair));
  auto [app, captured] = *pair;
  tun::Meta meta{"tcp", base::AddrPort(addr("198.18.0.1"), 40000),
                 base::AddrPort(addr("127.0.0.1"), port)};
  testing::Background<bool> served(
      ex, [](tun::HandlerPtr h, base::StreamPtr s, tun::Meta m) -> Task<bool> {
        co_await h->HandleTCP(std::move(s), std::move(m));
        co_return true;
      }(handler, captured, meta));
  const std::string hello = "hello through the tunnel";
  ASSERT_TRUE(testing::succeeded(runTask(io, app->writeAll(asio::buffer(hello)))));
  std::string back(hello.size(), '\0');
  ASSERT_TRUE(testing::succeeded(runTask(io, base::readFull(*app, asio::buffer(back)))));
  EXPECT_EQ(back, hello);
  // Closing the application's end ends the echo's reads, and both the echo and HandleTCP then
  // finish.
  app->close();
  runTask(io, served.result());
  runTask(io, echo.result());
  bool found = false;
  // The flow is identified in the tracker by the echo listener's port.
  for (const auto& row : sv->eng->tracker().List(true)) {
    if (row.Port != port) continue;
    found = true;
    EXPECT_EQ(row.Inbound, "tun");
    EXPECT_EQ(row.Network, "tcp");
  }
  EXPECT_TRUE(found);

  // A UDP flow: the application's datagram out, the destination's reply back.
  auto sock = std::make_shared<asio::ip::udp::socket>(
      ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t udpPort = sock->local_endpoint().port();
  testing::Background<bool> udpEcho(ex, [](std::shared_ptr<asio::ip::udp::socket> s) -> Task<bool> {
    co_await udpEchoOnce(s);
    co_return true;
  }(sock));
  auto session = std::make_shared<FakeSession>("ping");
  tun::Meta flow{"udp", base::AddrPort(addr("198.18.0.1"), 40001),
                 base::AddrPort(addr("127.0.0.1"), udpPort)};
  testing::Background<bool> relayed(
      ex, [](tun::HandlerPtr h, tun::UDPSessionPtr s, tun::Meta m) -> Task<bool> {
        co_await h->HandleUDP(std::move(s), std::move(m));
        co_return true;
      }(handler, session, flow));
  runTask(io, udpEcho.result());
  // The reply arrives through Write. Closing the session then makes Read fail, which lets
  // HandleUDP return.
  waitFor([&] { return !session->replies.empty(); });
  EXPECT_EQ(session->replies, std::vector<std::string>{"ping"});
  (void)session->Close();
  runTask(io, relayed.result());

  // A query: the engine's answer for the same bytes.
  auto q = base::dns::newQuery("www.example.test", base::dns::kTypeA);
  ASSERT_TRUE(testing::succeeded(q));
  auto bytes = base::dns::pack(*q);
  ASSERT_TRUE(testing::succeeded(bytes));
  // The query carries an empty Meta. The answer must keep the query's id and be marked as a
  // response.
  auto answer = runTask(io, handler->HandleDNS(Call(), *bytes, tun::Meta{}));
  ASSERT_TRUE(testing::succeeded(answer));
  auto parsed = base::dns::unpack(*answer);
  ASSERT_TRUE(testing::succeeded(parsed));
  EXPECT_EQ(parsed->header.id, q->header.id);
  EXPECT_TRUE(parsed->header.response);
}

// ---- the captured DNS at a full placeholder pool ----

// An IPv4 packet from the application at 198.18.0.1 to the tunnel's DNS address.
std::vector<uint8_t> toTunnelDNS(uint8_t protocol, std::vector<uint8_t> l4) {
  // The 20 header bytes are reserved first and written after the payload is added, so the header's
  // length covers the whole packet.
  std::vector<uint8_t> pkt(20);
  pkt.insert(pkt.end(), l4.begin(), l4.end());
  tun::putIPv4Header(std::span<uint8_t>(pkt).first(20), addr("198.18.0.1"), addr("198.18.0.2"),
                     protocol, static_cast<uint16_t>(pkt.size()), 1, 0);
  return pkt;
}

// Every usable placeholder of a /24 is held, none idle for ten minutes: each new name takes
// back the least recently used one, and the pings queued behind the queries are answered
// before any query is: the reading never waits for the engine's answers.
TEST_F(TunGlueTest, PacketsFlowWhileNewNamesAreAnsweredAtAFullPool) {
  start();
  edit([](model::Profile& p) {
    p.DNS.Mode = "remote";
    p.DNS.FakeIPv4 = "10.77.0.0/24";
  });
  std::shared_ptr<core::FakeIP> pool = sv->eng->fakePool();
  // 254 - 15 = 239 usable addresses, .16 through .254 (16 + 238 = 254).
  constexpr int kUsable = 254 - 15;  // .16 to .254
  // Each held name takes the next address, one second apart. That gives each a distinct last use
  // within 239 s, well under the ten minutes after which a name would count as idle.
  for (int i = 0; i < kUsable; ++i) {
    ASSERT_EQ(pool->Lookup(fmt::format("held{}.test", i), false),
              addr(fmt::format("10.77.0.{}", 16 + i)));
    clock->advance(1s);
  }

  std::mutex outMu;
  std::vector<std::vector<uint8_t>> out;
  auto dev = std::make_shared<testing::NullTunDevice>(
      io.get_executor(), [&](std::span<const uint8_t> p) {
        std::lock_guard lock(outMu);
        out.emplace_back(p.begin(), p.end());
      });
  // The work loop is not run until all packets are handled. Any DNS answer must wait for it, while
  // the echo replies need only handle().
  asio::io_context work;  // the work loop, run by the test once the packets are in
  tun::Config c;
  ASSERT_TRUE(testing::succeeded(tun::setDefaults(c, "linux")));
  tun::stackConfig cfg = c.stackConfig(false);
  cfg.workLoops = [&work] { return work.get_executor(); };
  auto st = tun::stack::newStack(dev, std::make_shared<tunHandler>(sv->eng, sv->ctx()), cfg);

  constexpr int kNames = 64;
  // Query i leaves from port 20000 + i. Its ICMP echo request (type 8) carries i as its last byte.
  for (int i = 0; i < kNames; ++i) {
    auto q = base::dns::pack(base::dns::newQuery(fmt::format("new{}.test", i),
                                                 base::dns::kTypeA).value());
    ASSERT_TRUE(testing::succeeded(q));
    std::vector<uint8_t> udp(8);
    udp.insert(udp.end(), q->begin(), q->end());
    tun::putUDP(udp, addr("198.18.0.1"), static_cast<uint16_t>(20000 + i), addr("198.18.0.2"), 53);
    std::vector<uint8_t> pkt = toTunnelDNS(tun::kProtoUDP, std::move(udp));
    st->handle(pkt);
    std::vector<uint8_t> echo = {8, 0, 0, 0, 0x12, 0x34, 0, static_cast<uint8_t>(i)};
    // The checksum is computed with its own field still zero, then written at offset 2.
    tun::putBe16(echo.data() + 2, tun::checksum(echo));
    pkt = toTunnelDNS(tun::kProtoICMP, std::move(echo));
    st->handle(pkt);
  }
  {
    // Each of the 64 packets out so far is an echo reply, so reading went on while every query
    // waited.
    std::lock_guard lock(outMu);
    ASSERT_EQ(out.size(), size_t{kNames});
    for (const auto& p : out) EXPECT_EQ(tun::parseIP(p).value().protocol, tun::kProtoICMP);
    out.clear();
  }

  // The answers, in the order the queries came: the oldest held address first.
  while (st->stats().PacketsOut < 2 * kNames) {
    work.restart();
    work.run();
    io.restart();
    io.poll();
  }
  std::lock_guard lock(outMu);
  ASSERT_EQ(out.size(), size_t{kNames});
  std::map<uint16_t, std::string> answered;
  for (const auto& p : out) {
    const tun::ipPacket ip = tun::parseIP(p).value();
    ASSERT_EQ(ip.protocol, tun::kProtoUDP);
    auto m = base::dns::unpack(std::span<const uint8_t>(p).subspan(ip.headerLen + 8));
    ASSERT_TRUE(testing::succeeded(m));
    ASSERT_EQ(m->answers.size(), 1u);
    // Answers are keyed by their UDP destination port, which is the source port of their query.
    answered[tun::be16(p.data() + ip.headerLen + 2)] = m->answers[0].address().toString();
  }
  for (int i = 0; i < kNames; ++i) {
    EXPECT_EQ(answered[static_cast<uint16_t>(20000 + i)], fmt::format("10.77.0.{}", 16 + i));
    EXPECT_EQ(pool->Name(addr(fmt::format("10.77.0.{}", 16 + i))), fmt::format("new{}.test", i));
  }
  // The pool still holds 239 names, so addresses were taken back, not added.
  EXPECT_EQ(pool->Len(), size_t{kUsable});
  EXPECT_EQ(st->stats().QueueDrops, 0u);
  EXPECT_TRUE(testing::succeeded(runTask(io, st->shutdown())));
}

}  // namespace
}  // namespace orvo::proxy::service

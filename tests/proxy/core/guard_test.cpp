/*
 * Tests the engine's guard steps with engines built in a temporary directory, whose process
 * lookups go through a shared FakeLookup and whose output lands in a Recorder. catchFault ends
 * only the unit that throws, runs its clean-up and logs the fault with its stack, while a
 * cancelled unit counts as no fault. Other tests cover the dial context a rule and the kill switch
 * produce, which clients count as other devices and which addresses only this host may reach,
 * refusals in the tracker and log, and DNS leak blocking. Loop protection is checked both for
 * connection bursts and for an app that is itself one of the profile's proxy servers.
 */
#include "proxy/core/guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/ifaddrs.hpp"
#include "base/json.hpp"
#include "engine_fakes.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/outbound/dialer.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/model_builders.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;
using base::Addr;
using testing::runTask;

// Awaits settle(1) before throwing, so the fault comes from a unit that has already suspended
// once.
Task<void> faulty(std::string what) {
  co_await testing::settle(1);
  throw std::runtime_error(what);
}

// Waits longer than faulty (settle(5) against settle(1)), so this unit is still running when the
// other one faults.
Task<void> finishes(std::shared_ptr<bool> done) {
  co_await testing::settle(5);
  *done = true;
}

// A fault caught in a function of its own, as a relay's copy task catches one.
base::Error caughtElsewhere() {
  // The error is built inside the catch block, where current_exception still holds the thrown
  // object; the test on panic errors checks that a stack was recorded there.
  try {
    throw std::runtime_error("copy fault");
  } catch (...) {
    return panicError(std::current_exception());
  }
}

class GuardTest : public ::testing::Test {
 protected:
  // Lookup forwards through the shared lookup_ pointer, so a test can fill byPort after building
  // the deps and read asked afterwards; recordInto sends the engine's log and events to rec_.
  Deps deps() {
    Deps d;
    d.Lookup = [l = lookup_](std::string_view n, const base::AddrPort& s,
                             const base::AddrPort& loc) { return (*l)(n, s, loc); };
    recordInto(d, rec_);
    return d;
  }
  std::shared_ptr<Engine> make(Deps d, const model::Profile& p) {
    return engineWith(dir_.path(), std::move(d), p);
  }
  std::shared_ptr<Engine> make(const model::Profile& p) { return make(deps(), p); }
  std::vector<LogLine> engineLog(const std::shared_ptr<Engine>& e) {
    // Query with zero and empty arguments is how these tests read the engine's log lines.
    return e->log().Query(0, "", "", 0);
  }
  // A proxied decision of the process fetch (pid 77) for host:port.
  decision proxied(const std::shared_ptr<Engine>& e, std::string host, int64_t port = 443) {
    decision d;
    // Only the AppInfo part of the request is assigned: pid 77, name fetch, user me. Loop checks
    // key on this process.
    static_cast<AppInfo&>(d.input) = process(77, "fetch", "me");
    d.input.Host = std::move(host);
    d.input.Port = port;
    d.profile = e->cur();
    return d;
  }

  testing::TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeLookup> lookup_ = std::make_shared<FakeLookup>();
};

// The TCP unit throws and catchFault returns true after running its clean-up, while the UDP unit
// beside it finishes and returns false.
TEST_F(GuardTest, AFaultEndsOnlyItsUnit) {
  auto e = make(model::Defaults("Default"));
  auto done = std::make_shared<bool>(false);
  bool closed = false;
  runTask(io_, [&]() -> Task<void> {
    testing::Background<bool> other(co_await boost::asio::this_coro::executor,
                                    e->catchFault("UDP", finishes(done)));
    const bool faulted = co_await e->catchFault("TCP", faulty("boom"), [&] { closed = true; });
    EXPECT_TRUE(faulted);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(co_await other.result());  // the other unit ran to its end
    EXPECT_TRUE(*done);

    // A fault of the clean-up is dropped without a line.
    EXPECT_TRUE(co_await e->catchFault("DNS", faulty("again"),
                                       [] { throw std::runtime_error("in the clean-up"); }));
  }());

  const auto logs = rec_->logLines();
  // One recorder line each for the TCP and DNS faults; the clean-up's own throw adds none.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].first, "error");
  const std::string head = "internal error while handling a TCP connection: boom\n";
  EXPECT_EQ(logs[0].second.substr(0, head.size()), head);
  EXPECT_GT(logs[0].second.size(), head.size());  // the stack follows
  EXPECT_TRUE(logs[1].second.starts_with("internal error while handling a DNS connection: again\n"))
      << logs[1].second;
  const std::vector<LogLine> lines = engineLog(e);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Level, "error");
  EXPECT_EQ(lines[0].App, "");
  EXPECT_EQ(lines[0].Text,
            "internal error while handling a TCP connection (boom); that connection was closed");
  EXPECT_EQ(lines[1].Text,
            "internal error while handling a DNS connection (again); that connection was closed");
}

// A unit whose caller's call ends while it awaits is cancelled, not faulted: it ends without
// a line and without the fault's clean-up.
TEST_F(GuardTest, ACancelledUnitIsNoFault) {
  auto e = make(model::Defaults("Default"));
  bool cleaned = false;
  // withCancel pairs a call with its cancel function; calling ended.second cancels anything bound
  // to that call.
  auto ended = base::Call().withCancel();  // no structured binding: clang 14 cannot capture one
  const base::Call call = ended.first;
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // A timer set to TimePoint::max never fires, so the unit can end only through cancellation.
    base::Timer never(ex, base::TimePoint::max());
    auto unit = [&]() -> Task<Result<bool>> {
      auto waits = [&]() -> Task<void> { co_await never.async_wait(boost::asio::use_awaitable); };
      co_return co_await e->catchFault("DNS", waits(), [&] { cleaned = true; });
    };
    // Binding the unit to the call lets the cancellation reach the timer it awaits.
    testing::Background<Result<bool>> running(ex, call.bound(unit()));
    co_await testing::settle(2);
    ended.second();
    auto r = co_await running.result();
    EXPECT_TRUE(testing::succeeded(r));
    // Succeeded with false: cancellation ended the unit, but catchFault reports no fault.
    EXPECT_FALSE(r.value_or(true));  // catchFault saw no fault
  }());
  EXPECT_FALSE(cleaned);
  EXPECT_TRUE(rec_->logLines().empty());
  EXPECT_TRUE(engineLog(e).empty());
}

// The stack comes from where the exception was caught, not from where logPanic is called, and
// logPanic writes it unchanged after the first line.
TEST_F(GuardTest, APanicErrorCarriesItsOwnStack) {
  auto e = make(model::Defaults("Default"));
  const base::Error err = caughtElsewhere();
  EXPECT_EQ(err.message(), "internal error: copy fault");
  const PanicError* p = base::as<PanicError>(err);
  ASSERT_NE(p, nullptr);
  ASSERT_FALSE(p->Stack.empty());
  steps(e).logPanic("TCP", err);
  const auto logs = rec_->logLines();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].second, "internal error while handling a TCP connection: copy fault\n" + p->Stack);
  EXPECT_EQ(engineLog(e).back().Text,
            "internal error while handling a TCP connection (copy fault); that connection was "
            "closed");
}

TEST_F(GuardTest, DialContext) {
  model::Profile p = model::Defaults("Default");
  auto e = make(p);
  decision d;
  d.rule = std::make_shared<model::Rule>();
  d.profile = e->cur();
  // A rule without an interface, under a profile without the kill switch, leaves the call unmarked
  // and allows a direct fallback.
  base::Call plain = dialCtx(base::Call(), d);
  EXPECT_EQ(outbound::InterfaceFrom(plain), "");
  EXPECT_TRUE(outbound::DirectFallbackAllowed(plain));

  auto withInterface = std::make_shared<model::Rule>();
  withInterface->Interface = "en5";
  d.rule = withInterface;
  p.Options.KillSwitch = true;
  // make_shared copies p with the kill switch on; the profile e->cur() returned earlier stays as
  // it was.
  d.profile = std::make_shared<const model::Profile>(p);
  base::Call marked = dialCtx(base::Call(), d);
  EXPECT_EQ(outbound::InterfaceFrom(marked), "en5");
  EXPECT_FALSE(outbound::DirectFallbackAllowed(marked));
}

// Another device is a lan client, or a system client whose source is not loopback (mapped IPv4
// loopback included); tun never counts, and a lan request without a source does not either.
TEST_F(GuardTest, OtherDevices) {
  const struct {
    std::string inbound;
    std::string src;
    bool want;
  } clients[] = {
      {"tun", "192.168.1.20", false},     {"system", "127.0.0.1", false},
      {"system", "::ffff:127.0.0.1", false}, {"system", "::1", false},
      {"lan", "192.168.1.20", true},      {"system", "10.0.0.5", true},
      {"lan", "", false},
  };
  for (const auto& c : clients) {
    Request r;
    r.Inbound = c.inbound;
    if (!c.src.empty()) r.Src = base::AddrPort(ip(c.src), 50000);
    EXPECT_EQ(lanClient(r), c.want) << c.inbound << " " << c.src;
  }

  auto e = make(model::Defaults("Default"));
  const struct {
    std::string addr;
    bool want;
  } addrs[] = {
      {"127.0.0.1", true},   {"127.9.9.9", true},   {"::1", true},          {"::ffff:127.0.0.1", true},
      {"0.0.0.0", true},     {"::", true},          {"169.254.10.1", true}, {"fe80::1%eth0", true},
      {"224.0.0.251", true}, {"ff02::fb", true},    {"ff01::1", true},      {"ff11::1", true},
      {"0.1.2.3", true},     {"192.0.2.55", false}, {"224.1.1.1", false},   {"ff05::2", false},
      {"2001:db8::5", false},
  };
  for (const auto& c : addrs) EXPECT_EQ(steps(e).hostOnly(ip(c.addr)), c.want) << c.addr;
  // This computer's own addresses.
  auto owned = base::interfaceAddresses();
  ASSERT_TRUE(owned) << owned.error().message();
  for (const base::InterfaceAddress& own : *owned) {
    // isLocalAddr is asked with the zone removed, hostOnly with it kept.
    EXPECT_TRUE(steps(e).hostOnly(own.addr)) << own.addr.toString();
    EXPECT_TRUE(steps(e).isLocalAddr(own.addr.withZone(""))) << own.addr.toString();
  }

  // Names as the decision leaves them: another device asking for LOCALHOST. is refused,
  // one asking for another device of the LAN is not.
  Request lan;
  lan.Network = "tcp";
  lan.Inbound = "lan";
  lan.Src = base::AddrPort(ip("192.168.1.20"), 50000);
  lan.Port = 80;
  const struct {
    std::string host;
    std::string addr;
    bool want;
  } targets[] = {
      {"LOCALHOST.", "", true},  {"app.localhost", "", true}, {"localhost.localdomain", "", true},
      {"ip6-localhost", "", true}, {"ip6-loopback", "", true}, {"127.0.0.1", "", true},
      {"", "::1", true},          {"printer.lan", "", false},  {"", "192.0.2.55", false},
      {"notlocalhost", "", false},
  };
  for (const auto& c : targets) {
    lan.Host = c.host;
    lan.IP = c.addr.empty() ? Addr() : ip(c.addr);
    // Each request goes through decide first, so lanForbidden sees the name as the decision
    // normalised it, such as the upper-case LOCALHOST. with its trailing dot.
    decision d = runTask(io_, steps(e).decide(base::Call(), lan));
    EXPECT_EQ(steps(e).lanForbidden(d.input), c.want) << c.host << c.addr;
  }
}

TEST_F(GuardTest, Refuse) {
  auto e = make(model::Defaults("Default"));
  ConnInfo row;
  row.Network = "tcp";
  row.Inbound = "lan";
  row.App = "192.168.1.20";
  row.Host = "localhost";
  row.Port = 631;
  // The LAN refusal is logged at level error with the client's address as the app.
  steps(e).refuse(errLANForbidden().message(), "error", row);
  row.Network = "udp";
  row.Host.clear();
  row.IP = "2001:db8::1";
  row.Port = 443;
  steps(e).refuse("rule Ads", "verbose", row);  // not logged at the level "normal"
  e->log().SetLevel("verbose");
  steps(e).refuse("QUIC is blocked for this rule; the app falls back to TCP", "verbose", row);

  // All three refusals become ended rows with status blocked, the unlogged one too; rows[2] holds
  // the first refusal and rows[1] the second.
  const std::vector<ConnInfo> rows = e->tracker().List(true);
  ASSERT_EQ(rows.size(), 3u);
  for (const ConnInfo& r : rows) {
    EXPECT_EQ(r.Status, "blocked");
    EXPECT_NE(r.End, base::kZeroTime);
  }
  EXPECT_EQ(rows[2].Error, errLANForbidden().message());
  EXPECT_EQ(rows[1].Error, "rule Ads");
  // The summary counts three blocked although the engine log holds only two lines.
  EXPECT_EQ(e->tracker().Summary().Blocked, 3u);
  EXPECT_EQ(e->tracker().ActiveCount(), 0);

  const std::vector<LogLine> lines = engineLog(e);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Level, "error");
  EXPECT_EQ(lines[0].App, "192.168.1.20");
  EXPECT_EQ(lines[0].Text, "localhost:631 blocked: " + errLANForbidden().message());
  EXPECT_EQ(lines[1].Level, "verbose");
  EXPECT_EQ(lines[1].Text,
            "[2001:db8::1]:443 UDP blocked: QUIC is blocked for this rule; the app falls back to "
            "TCP");
}

// leakBlock returns kLeakDoT for any tun destination on 853, and kLeakDoH for 443 when the
// decision's or the request's address is a known resolver or the name is a listed one or below
// one. It returns empty for other sites, other ports, the system inbound and a profile with
// protection off.
TEST_F(GuardTest, LeakProtection) {
  model::Profile on = model::Defaults("Default");
  model::Profile off = on;
  off.DNS.LeakProtection = false;
  auto profileOn = std::make_shared<const model::Profile>(on);
  auto profileOff = std::make_shared<const model::Profile>(off);
  const struct {
    std::string name;
    std::string inbound;
    int64_t port;
    std::string host;     // the decision's
    std::string addr;     // the decision's
    std::string request;  // the request's own destination address
    bool protect;
    std::string_view want;
  } cases[] = {
      {"any destination on 853", "tun", 853, "example.com", "93.184.216.34", "", true, kLeakDoT},
      {"UDP to 853 without a name", "tun", 853, "", "192.0.2.1", "", true, kLeakDoT},
      {"a resolver's address on 443", "tun", 443, "", "8.8.8.8", "", true, kLeakDoH},
      {"an IPv4-mapped resolver address", "tun", 443, "", "::ffff:1.1.1.1", "", true, kLeakDoH},
      {"the request's own address", "tun", 443, "", "", "9.9.9.9", true, kLeakDoH},
      {"a DoH name", "tun", 443, "dns.google", "", "", true, kLeakDoH},
      {"below a listed domain", "tun", 443, "doh.cloudflare-dns.com", "", "", true, kLeakDoH},
      {"an ordinary site", "tun", 443, "www.example.com", "93.184.216.34", "", true, ""},
      {"a resolver on another port", "tun", 53, "", "8.8.8.8", "", true, ""},
      {"the local proxy port", "system", 853, "", "8.8.8.8", "", true, ""},
      {"protection off", "tun", 853, "", "8.8.8.8", "8.8.8.8", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.Inbound = c.inbound;
    r.Port = c.port;
    if (!c.request.empty()) r.IP = ip(c.request);
    decision d;
    d.input.Host = c.host;
    if (!c.addr.empty()) d.input.IP = ip(c.addr);
    d.input.Port = c.port;
    d.profile = c.protect ? profileOn : profileOff;
    EXPECT_EQ(leakBlock(r, d), c.want);
  }
}

TEST_F(GuardTest, BurstLoops) {
  testing::ManualClock clock;
  auto e = make(model::Defaults("Default"));
  decision a = proxied(e, "a.example");
  int passed = 0;
  // 400 checks spread over 1 s all pass, the clock moving on once at the 201st.
  for (int i = 0; i < 400; ++i) {
    if (!steps(e).loopHeld(a) && !steps(e).loopCheck(a)) ++passed;
    if (i == 200) clock.advance(1s);
  }
  EXPECT_EQ(passed, 400);
  clock.advance(999ms);  // 1.999 s after the first
  // The 401st connection within the 2 s window trips the check and starts a 60 s hold for this
  // process and target.
  EXPECT_TRUE(steps(e).loopCheck(a));  // the 401st
  EXPECT_TRUE(steps(e).loopHeld(a));
  // Its connections elsewhere still go through the proxy.
  decision b = proxied(e, "b.example");
  EXPECT_FALSE(steps(e).loopHeld(b));
  EXPECT_FALSE(steps(e).loopCheck(b));

  const std::vector<LogLine> lines = engineLog(e);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Level, "error");
  EXPECT_EQ(lines[0].App, "fetch");
  EXPECT_EQ(lines[0].Text,
            "Infinite loop connection detected (more than 400 connections to a.example:443 "
            "within 2s). New connections to a.example:443 go directly for 1m0s; no rule was "
            "added.");
  const std::vector<std::string> events = rec_->dataOf("loop");
  ASSERT_EQ(events.size(), 1u);
  // The event's until field is the encoded wall time 60 s ahead, when the hold ends.
  const std::string until =
      base::json::encode(base::wallNow() + std::chrono::seconds(60)).value();
  EXPECT_EQ(events[0], R"({"action":"direct","app":"fetch","kind":"burst","path":"/usr/bin/fetch",)"
                       R"("pid":77,"target":"a.example:443","until":)" +
                           until + "}");

  // The hold lasts 60 s and is removed by the first look after its end.
  clock.advance(59999ms);
  EXPECT_TRUE(steps(e).loopHeld(a));
  clock.advance(1ms);
  // An expired hold stays stored until the next look at it, which removes it.
  EXPECT_EQ(steps(e).loops().holds(), 1u);
  EXPECT_FALSE(steps(e).loopHeld(a));
  EXPECT_EQ(steps(e).loops().holds(), 0u);

  // A window older than 2 s starts again.
  decision c = proxied(e, "c.example");
  for (int i = 0; i < 400; ++i) ASSERT_FALSE(steps(e).loopCheck(c));
  // 400 checks followed by a wait of 2.001 s: the old window is dropped, and this check starts a
  // new count instead of being the 401st.
  clock.advance(2001ms);
  EXPECT_FALSE(steps(e).loopCheck(c));

  // A connection whose process is unknown is never counted, examined or held.
  decision unknown = proxied(e, "a.example");
  // PID 0 marks an unknown process; no counter is created for it.
  unknown.input.PID = 0;
  const size_t counters = steps(e).loops().counters();
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(steps(e).loopCheck(unknown));
  EXPECT_FALSE(steps(e).loopHeld(unknown));
  EXPECT_EQ(steps(e).loops().counters(), counters);

  // Pruning drops the stale counters and ended holds.
  steps(e).pruneLoops(clock.now() + 3s);
  EXPECT_EQ(steps(e).loops().counters(), 0u);
}

TEST_F(GuardTest, ProxyServerLoopingThroughItself) {
  testing::ManualClock clock;
  model::Profile p = model::Defaults("Default");
  p.Options.KillSwitch = true;
  p.Proxies = std::vector<model::Proxy>{
      testing::proxyRecord("p1", "socks5", "LocalHost", 1080),     // owned by another process
      testing::proxyRecord("p2", "socks5", "loop.example", 1082),  // a name: not examined
      testing::proxyRecord("p3", "socks5", "::1", 1081),           // looked up at 127.0.0.1
  };
  lookup_->byPort[1080] = process(5, "other", "me");
  lookup_->byPort[1081] = process(77, "fetch", "me");
  lookup_->byPort[1082] = process(77, "fetch", "me");
  auto e = make(p);
  decision d = proxied(e, "a.example");
  EXPECT_TRUE(steps(e).loopCheck(d));
  // Only p1 and p3 are asked about, in profile order.
  EXPECT_EQ(lookup_->asked, (std::vector<std::string>{"tcp 127.0.0.1:1080 invalid AddrPort",
                                                      "tcp 127.0.0.1:1081 invalid AddrPort"}));
  // Every target of the application is held for 600 s.
  EXPECT_TRUE(steps(e).loopHeld(proxied(e, "elsewhere.example", 80)));
  clock.advance(599s);
  EXPECT_TRUE(steps(e).loopHeld(d));
  // The hold ends exactly 600 s after it began, the 10m0s the log line gives.
  clock.advance(1s);
  EXPECT_FALSE(steps(e).loopHeld(d));

  EXPECT_EQ(engineLog(e).at(0).Text,
            "Infinite loop connection detected (fetch is the proxy server [::1]:1081 itself). New "
            "connections from this app are blocked (kill switch) for 10m0s; no rule was added.");
  const std::string event = rec_->dataOf("loop").at(0);
  EXPECT_NE(event.find(R"("action":"block","app":"fetch","kind":"self")"), std::string::npos)
      << event;

  // The rule that takes over blocks under the kill switch and goes directly otherwise.
  for (bool killSwitch : {true, false}) {
    // loopRule has no ID and is always enabled; only its action follows the kill switch.
    std::shared_ptr<const model::Rule> r = loopRule(killSwitch);
    EXPECT_EQ(r->Name, "Loop protection");
    EXPECT_TRUE(r->Enabled);
    EXPECT_EQ(r->ID, "");
    EXPECT_EQ(r->Action.Type, killSwitch ? "block" : "direct");
  }

  // Without a process lookup there is no self check.
  Deps d2 = deps();
  // Without a Lookup function no port owner can be found, so loopCheck passes.
  d2.Lookup = nullptr;
  e = make(d2, p);
  EXPECT_FALSE(steps(e).loopCheck(proxied(e, "a.example")));
}

}  // namespace
}  // namespace orvo::proxy::core

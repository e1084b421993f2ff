// Chains and policy groups over scripted member dialers: which member each group type
// picks, the order of attempts, recent failures, the direct fallback and the kill switch,
// the URL-test tolerance, load balancing, the per-member time-out, the log lines, the
// errors and the routes.
#include "proxy/outbound/group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <set>

#include "base/memory_pipe.hpp"
#include "base/udp.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/proxy.hpp"
#include "proxy_fakes.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using testing::runTask;
using testing::succeeded;

// A member whose dials succeed (a stream tagged with its name as route) or fail as the
// test says, optionally after a wait on the engine clock that the call may cut short.
class FakeDialer final : public Dialer {
 public:
  FakeDialer(std::string name, std::vector<std::string>* trace) : name_(name), trace_(trace) {}

  base::Error failure;    // every dial fails with it; null: dials succeed
  base::Duration delay{};  // waited before the outcome
  bool udp = false;
  bool tagged = true;  // streams carry the route [name]
  std::vector<std::optional<base::TimePoint>> hops;  // the per-hop deadline of each dial
  std::vector<std::optional<base::TimePoint>> deadlines;  // the call's deadline of each dial

  base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call, std::string,
                                                        std::string) override {
    trace_->push_back(name_);
    hops.push_back(hopDeadline(call));
    deadlines.push_back(call.deadline());
    if (delay > base::Duration::zero()) {
      auto slept = co_await base::sleepFor(call, delay);
      if (!slept) co_return base::fail(slept.error());
    }
    if (failure) co_return base::fail(failure);
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = base::memoryPipe(ex);
    far_.push_back(far);
    if (!tagged) co_return base::StreamPtr(near);
    co_return withRoute(near, {name_});
  }
  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call) override {
    trace_->push_back(name_ + "/udp");
    if (failure) co_return base::fail(failure);
    auto ex = co_await asio::this_coro::executor;
    auto pc = base::listenUdp(ex, {asio::ip::make_address("127.0.0.1"), 0});
    if (!pc) co_return base::fail(pc.error());
    pcs.push_back(*pc);
    co_return PacketConnPtr(*pc);
  }
  std::string Name() const override { return name_; }
  bool SupportsUDP() const override { return udp; }

  std::vector<PacketConnPtr> pcs;

 private:
  std::string name_;
  std::vector<std::string>* trace_;
  std::vector<base::StreamPtr> far_;
};
using FakePtr = std::shared_ptr<FakeDialer>;

base::Error proxyFault(std::string proxy) {
  return makeError({.Proxy = proxy, .Stage = Stage::Connect, .Msg = "the proxy server refused"});
}

class GroupTest : public ::testing::Test {
 protected:
  GroupTest() {
    resetSet();
    direct_ = std::make_shared<FakeDialer>("direct path", &trace_);
    direct_->tagged = false;
    direct_->udp = true;
  }

  // A new set core (and so an empty health table) that logs into logs_.
  void resetSet() {
    Options o;
    o.Logf = [this](std::string_view line) { logs_.emplace_back(line); };
    set_ = std::make_shared<setCore>(std::make_shared<fakes::PipeBase>(), o);
  }

  // A member with id = its name in lower case.
  FakePtr fake(const std::string& name, base::Error failure = {}) {
    auto f = std::make_shared<FakeDialer>(name, &trace_);
    f->failure = std::move(failure);
    fakes_[name] = f;
    return f;
  }
  static std::string idOf(const FakePtr& f) {
    std::string id = f->Name();
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
  }

  std::shared_ptr<policyDialer> group(const std::string& type, const std::vector<FakePtr>& ms,
                                      model::Group g = {}, bool root = true) {
    g.ID = "g";
    g.Name = "G";
    g.Type = type;
    std::vector<member> members;
    for (const auto& f : ms) members.push_back({idOf(f), f});
    auto st = std::make_shared<groupState>(g.Selected);
    return std::make_shared<policyDialer>(set_, g, "G", st, direct_, root, members);
  }

  base::Result<base::StreamPtr> dial(const DialerPtr& d, base::Call call = {},
                                     std::string address = "example.com:443") {
    trace_.clear();
    return runTask(io_, d->DialContext(call, "tcp", address));
  }
  // A dial while the clock moves on by step whenever the loop has settled.
  base::Result<base::StreamPtr> dialAdvancing(const DialerPtr& d, base::Duration step,
                                              base::Call call = {}) {
    trace_.clear();
    return fakes::runAdvancing(io_, clock_, d->DialContext(call, "tcp", "example.com:443"), step);
  }
  static std::vector<std::string> ids(const std::vector<member>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.id);
    return out;
  }

  testing::ManualClock clock_;  // made before the loop
  asio::io_context io_{1};
  std::vector<std::string> logs_;
  std::vector<std::string> trace_;
  SetCorePtr set_;
  FakePtr direct_;
  std::map<std::string, FakePtr> fakes_;
};

using Route = std::vector<std::string>;

TEST_F(GroupTest, SelectUsesTheChosenMemberElseTheFirst) {
  auto a = fake("A"), b = fake("B");
  model::Group g;
  g.Selected = "b";
  g.DirectIfAllFail = true;
  auto sel = group("select", {a, b}, g);
  auto c = dial(sel);
  ASSERT_TRUE(succeeded(c));
  EXPECT_EQ(RouteOf(c->get()), (Route{"G", "B"}));
  EXPECT_FALSE(b->hops.back());  // no per-member time-out
  EXPECT_FALSE(b->deadlines.back());  // and no bound: the caller's call as it is
  EXPECT_EQ(set_->health().get("b").status(), "ok");
  EXPECT_EQ(set_->health().get("g").status(), "ok");

  // A selection that names no enabled member falls back to the first member.
  g.Selected = "gone";
  EXPECT_EQ(RouteOf(dial(group("select", {a, b}, g))->get()), (Route{"G", "A"}));

  // A failing selection is returned as it is: no other member, no direct path.
  b->failure = proxyFault("B");
  g.Selected = "b";
  auto failing = group("select", {a, b}, g);
  auto r = dial(failing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().same(b->failure));
  EXPECT_EQ(trace_, std::vector<std::string>{"B"});
  EXPECT_EQ(set_->health().get("g").status(), "failed");

  auto none = dial(group("select", {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "G: the group has no enabled members");
}

TEST_F(GroupTest, FailoverSkipsRecentFailuresAndFallsBack) {
  auto a = fake("A", proxyFault("A")), b = fake("B", proxyFault("B")), c = fake("C", proxyFault("C"));
  // A fresh table in which A failed 10 s ago.
  auto aFailedRecently = [&] {
    resetSet();
    set_->health().observe("a", proxyFault("A"));
    clock_.advance(10s);
  };
  model::Group g;
  g.Interval = 300;
  struct Case {
    std::string name;
    bool fallback;
    bool killSwitch;
    bool root;
    std::vector<std::string> tried;
  };
  std::vector<Case> cases = {
      {"no fallback: the failed member last", false, false, true, {"B", "C", "A"}},
      {"fallback: the failed member skipped", true, false, true, {"B", "C", "direct path"}},
      {"kill switch: no direct path", true, true, true, {"B", "C", "A"}},
      // Inside a chain the group keeps its own table (where A did not fail) and its
      // fallback goes through the hop before it, which the kill switch does not forbid.
      {"inside a chain", true, true, false, {"A", "B", "C", "direct path"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    aFailedRecently();
    g.DirectIfAllFail = cs.fallback;
    auto fo = group("failover", {a, b, c}, g, cs.root);
    base::Call call = cs.killSwitch ? WithoutDirectFallback(base::Call()) : base::Call();
    auto r = dial(fo, call);
    EXPECT_EQ(trace_, cs.tried);
    if (cs.tried.back() == "direct path") {
      ASSERT_TRUE(succeeded(r));
      EXPECT_EQ(RouteOf(r->get()), (Route{"G", "Direct"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "G: every member failed: B: the proxy server refused; C: the proxy server "
                "refused; A: the proxy server refused");
      EXPECT_EQ(ReasonOf(r.error()), 1);
    }
  }

  // The first member that works serves, and the group counts as working.
  aFailedRecently();
  b->failure = {};
  auto ok = dial(group("failover", {a, b, c}, g));
  ASSERT_TRUE(succeeded(ok));
  EXPECT_EQ(trace_, std::vector<std::string>{"B"});
  EXPECT_EQ(RouteOf(ok->get()), (Route{"G", "B"}));
  EXPECT_EQ(set_->health().get("g").status(), "ok");
}

TEST_F(GroupTest, ADestinationsFailureEndsTheAttempt) {
  auto refused = makeError({.Proxy = "A", .Stage = Stage::Target, .Reason = 5, .Msg = "refused"});
  auto a = fake("A", refused), b = fake("B");
  model::Group g;
  g.DirectIfAllFail = true;
  auto fo = group("failover", {a, b}, g);
  auto r = dial(fo);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().same(refused));
  EXPECT_EQ(trace_, std::vector<std::string>{"A"});
  EXPECT_EQ(set_->health().get("a").status(), "unknown");  // not the proxy's fault
  EXPECT_TRUE(logs_.empty());
}

TEST_F(GroupTest, ErrorsWhenNothingWorks) {
  // One member: its error is the cause as it is.
  auto a = fake("A", proxyFault("A"));
  auto one = dial(group("failover", {a}));
  ASSERT_FALSE(one);
  const auto* e = base::as<DialError>(one.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Proxy, "G");
  EXPECT_EQ(e->Stage, Stage::Connect);
  EXPECT_EQ(e->Msg, "every member failed");
  EXPECT_TRUE(e->Err.same(a->failure));
  EXPECT_EQ(set_->health().get("g").lastErr, one.error().message());

  // Nothing to try.
  auto none = dial(group("urltest", {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "G: the group has no usable members");
  EXPECT_FALSE(base::as<DialError>(none.error())->Err);

  // The direct path fails too: its outbound error as it is, any other error as the
  // destination's failure with the reason it deserves.
  model::Group g;
  g.DirectIfAllFail = true;
  direct_->failure = fakes::sysError(ECONNREFUSED, "192.0.2.1:443");
  auto plain = dial(group("failover", {a}, g));
  ASSERT_FALSE(plain);
  e = base::as<DialError>(plain.error());
  EXPECT_EQ(e->Stage, Stage::Target);
  EXPECT_EQ(e->Reason, 5);
  EXPECT_EQ(e->Msg, "every member failed, and so did the direct connection");
  direct_->failure = proxyFault("Hop");
  auto outbound = dial(group("failover", {a}, g));
  EXPECT_TRUE(outbound.error().same(direct_->failure));
}

TEST_F(GroupTest, URLTestTolerance) {
  auto a = fake("A"), b = fake("B"), c = fake("C");
  set_->health().measured("a", 120ms, {});
  set_->health().measured("b", 100ms, {});
  const std::vector<member> all = {{"a", a}, {"b", b}, {"c", c}};
  struct Case {
    int64_t tolerance;
    std::string current;
    std::string want;
  };
  std::vector<Case> cases = {
      {50, "a", "a"},  // 20 ms slower, within 50
      {20, "a", "a"},  // exactly the tolerance: stays
      {10, "a", "b"},  // beyond it: the fastest
      {50, "c", "b"},  // no latency of its own
      {50, "x", "b"},  // no longer a member
      {50, "", "b"},   // nothing chosen yet
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(fmt::format("tolerance {} current {}", cs.tolerance, cs.current));
    model::Group g;
    g.ID = "g";
    g.Type = "urltest";
    g.Tolerance = cs.tolerance;
    auto st = std::make_shared<groupState>("");
    st->current = cs.current;
    policyDialer p(set_, g, "G", st, direct_, true, all);
    logs_.clear();
    EXPECT_EQ(p.pick(all), cs.want);
    EXPECT_EQ(st->current, cs.want);
    if (!cs.current.empty() && cs.current != cs.want) {
      EXPECT_EQ(logs_, std::vector<std::string>{"(G) URL test - New active proxy is B"});
    } else {
      EXPECT_TRUE(logs_.empty());
    }
  }
}

TEST_F(GroupTest, URLTestOrderAndChoiceWithoutMeasurements) {
  auto a = fake("A"), b = fake("B"), c = fake("C"), d = fake("D");
  auto st = std::make_shared<groupState>("");
  model::Group g;
  g.ID = "g";
  g.Type = "urltest";
  policyDialer p(set_, g, "G", st, direct_, true, {});
  std::vector<member> all = {{"a", a}, {"b", b}, {"c", c}, {"d", d}};
  // Nothing measured: the first member becomes current, the rest keep their order.
  EXPECT_EQ(ids(p.byLatency(all)), (std::vector<std::string>{"a", "b", "c", "d"}));
  // A current member without measurements stays while nobody has one.
  st->current = "c";
  EXPECT_EQ(ids(p.byLatency(all)), (std::vector<std::string>{"c", "a", "b", "d"}));
  // Measured members by latency after the picked one, unmeasured ones last; a failure
  // hides a latency.
  set_->health().measured("d", 30ms, {});
  set_->health().measured("b", 80ms, {});
  set_->health().measured("a", 10ms, {});
  set_->health().observe("a", proxyFault("A"));
  EXPECT_EQ(ids(p.byLatency(all)), (std::vector<std::string>{"d", "b", "a", "c"}));
  EXPECT_EQ(p.byLatency({}).size(), 0u);

  // The order a dial takes: healthy members by latency, then the failed one.
  auto ut = group("urltest", {a, b, c, d});
  auto [healthy, failed] = ut->order(base::Call(), "example.com:443", false);
  EXPECT_EQ(ids(healthy), (std::vector<std::string>{"d", "b", "c"}));
  EXPECT_EQ(ids(failed), std::vector<std::string>{"a"});
}

TEST_F(GroupTest, RoundRobinRotates) {
  auto a = fake("A"), b = fake("B"), c = fake("C");
  model::Group g;
  g.Strategy = "Round-Robin";
  auto lb = group("loadbalance", {a, b, c}, g);
  std::vector<std::string> firsts;
  for (int i = 0; i < 4; ++i) firsts.push_back(lb->order(base::Call(), "x:1", false).first.front().id);
  EXPECT_EQ(firsts, (std::vector<std::string>{"a", "b", "c", "a"}));
  // The rotation keeps the members' order.
  EXPECT_EQ(ids(lb->order(base::Call(), "x:1", false).first),
            (std::vector<std::string>{"b", "c", "a"}));
  // Dials go through the rotation, and nobody becomes "active".
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(succeeded(dial(lb)));
  EXPECT_EQ(a->hops.size() + b->hops.size() + c->hops.size(), 3u);
  EXPECT_EQ(a->hops.size(), 1u);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(GroupTest, RendezvousScores) {
  // FNV-1a 64 over "host:example.com", a zero byte and the id, then SplitMix64.
  EXPECT_EQ(rendezvousScore("host:example.com", "a"), 0x799399f9e6859f77ULL);
  EXPECT_EQ(rendezvousScore("host:example.com", "b"), 0x65a5df42f12479fcULL);
  EXPECT_EQ(rendezvousScore("host:example.com", "c"), 0x7f720093f2586d08ULL);
  EXPECT_EQ(rendezvousScore("", ""), 0x25fc6dd36ce04b20ULL);
  auto a = fake("A"), b = fake("B"), c = fake("C");
  EXPECT_EQ(ids(policyDialer::rendezvous("host:example.com", {{"a", a}, {"b", b}, {"c", c}})),
            (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(GroupTest, ConsistentHashKeepsHostsOnTheirMember) {
  std::vector<FakePtr> five = {fake("A"), fake("B"), fake("C"), fake("D"), fake("E")};
  model::Group g;
  g.Strategy = "consistent-hash";
  auto lb = group("loadbalance", five, g);
  auto without = group("loadbalance", {five[0], five[1], five[3], five[4]}, g);  // no C
  std::map<std::string, int> spread;
  for (int i = 0; i < 200; ++i) {
    std::string host = fmt::format("host{}.example", i);
    std::string first = lb->order(base::Call(), host + ":443", false).first.front().id;
    // The same host always gets the same member; the host's case does not matter.
    EXPECT_EQ(lb->order(base::Call(), host + ":80", false).first.front().id, first);
    std::string upper = "HOST" + std::to_string(i) + ".EXAMPLE:443";
    EXPECT_EQ(lb->order(base::Call(), upper, false).first.front().id, first);
    // Removing a member moves only the hosts that were on it.
    std::string after = without->order(base::Call(), host + ":443", false).first.front().id;
    if (first != "c") {
      EXPECT_EQ(after, first) << host;
    }
    ++spread[first];
  }
  EXPECT_EQ(spread.size(), 5u);  // every member gets some hosts

  // The name the application asked for wins over the address dialled.
  base::Call named = WithMeta(base::Call(), Meta{.PID = 0, .Process = "", .Host = "host7.example"});
  EXPECT_EQ(lb->order(named, "192.0.2.1:443", false).first.front().id,
            lb->order(base::Call(), "host7.example:443", false).first.front().id);

  // While the host's member counts as failed, the next-highest score takes over.
  auto ranked = lb->order(base::Call(), "host1.example:443", false).first;
  set_->health().observe(ranked[0].id, proxyFault("x"));
  auto [healthy, failed] = lb->order(base::Call(), "host1.example:443", false);
  EXPECT_EQ(healthy.front().id, ranked[1].id);
  EXPECT_EQ(ids(failed), std::vector<std::string>{ranked[0].id});
}

TEST_F(GroupTest, StickyAndRandom) {
  std::vector<FakePtr> three = {fake("A"), fake("B"), fake("C")};
  model::Group g;
  g.Strategy = "sticky-process";
  auto lb = group("loadbalance", three, g);
  base::Call byPID = WithMeta(base::Call(), Meta{.PID = 4242, .Process = "curl", .Host = ""});
  base::Call byName = WithMeta(base::Call(), Meta{.PID = 0, .Process = "curl", .Host = ""});
  std::string pidFirst = lb->order(byPID, "a.example:1", false).first.front().id;
  std::string nameFirst = lb->order(byName, "a.example:1", false).first.front().id;
  EXPECT_EQ(pidFirst, policyDialer::rendezvous("pid:4242", lb->members()).front().id);
  EXPECT_EQ(nameFirst, policyDialer::rendezvous("proc:curl", lb->members()).front().id);

  // Without a process to stick to, and for "random" (or no strategy), the start is
  // uniform over the members.
  for (std::string strategy : {"sticky", "random", ""}) {
    SCOPED_TRACE(strategy);
    g.Strategy = strategy;
    auto r = group("loadbalance", three, g);
    std::map<std::string, int> count;
    for (int i = 0; i < 3000; ++i) {
      auto order = r->order(base::Call(), "a.example:1", false).first;
      ASSERT_EQ(order.size(), 3u);
      ++count[order.front().id];
      // Still a rotation of the configured order.
      size_t at = order.front().id == "a" ? 0 : order.front().id == "b" ? 1 : 2;
      EXPECT_EQ(order[1].id, std::string(1, "abc"[(at + 1) % 3]));
    }
    for (const auto& [id, n] : count) EXPECT_GT(n, 800) << id;
    EXPECT_EQ(count.size(), 3u);
  }
  // With a process id the sticky strategy does not wander.
  g.Strategy = "sticky";
  auto st = group("loadbalance", three, g);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(st->order(byPID, "a.example:1", false).first.front().id, pidFirst);
  }
}

TEST_F(GroupTest, FailuresAreLoggedOncePerWindow) {
  auto a = fake("A", proxyFault("A")), b = fake("B");
  model::Group g;
  g.Interval = 60;
  auto fo = group("failover", {a, b}, g);
  ASSERT_TRUE(succeeded(dial(fo)));
  EXPECT_EQ(logs_, (std::vector<std::string>{
                       "(G) A failed: A: the proxy server refused",
                       "(G) Failover - New active proxy is B",
                   }));

  // Within the window A is tried last, and its second failure is not logged again.
  logs_.clear();
  b->failure = proxyFault("B");
  ASSERT_FALSE(dial(fo));
  EXPECT_EQ(trace_, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(logs_, std::vector<std::string>{"(G) B failed: B: the proxy server refused"});

  // After the window A is tried first again, and a new failure is logged.
  logs_.clear();
  clock_.advance(61s);
  b->failure = {};
  ASSERT_TRUE(succeeded(dial(fo)));
  EXPECT_EQ(trace_, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(logs_, std::vector<std::string>{"(G) A failed: A: the proxy server refused"});

  // A recovers: the switch back is logged.
  logs_.clear();
  clock_.advance(61s);
  a->failure = {};
  ASSERT_TRUE(succeeded(dial(fo)));
  EXPECT_EQ(logs_, std::vector<std::string>{"(G) Failover - New active proxy is A"});

  // Everything fails and the group goes direct: logged once it happens.
  logs_.clear();
  g.DirectIfAllFail = true;
  auto withFallback = group("failover", {a, b}, g);
  ASSERT_TRUE(succeeded(dial(withFallback)));
  EXPECT_TRUE(logs_.empty());  // the first member, nothing to tell
  a->failure = proxyFault("A");
  b->failure = proxyFault("B");
  ASSERT_TRUE(succeeded(dial(withFallback)));
  EXPECT_EQ(logs_.back(), "(G) all members failed: connecting directly");
}

TEST_F(GroupTest, PerMemberTimeOutAndTheBound) {
  auto a = fake("A"), b = fake("B");
  model::Group g;
  g.Timeout = 1500;
  auto fo = group("failover", {a, b}, g);
  ASSERT_TRUE(succeeded(dial(fo)));
  EXPECT_EQ(a->hops.back(), clock_.now() + 1500ms);
  EXPECT_EQ(a->deadlines.back(), clock_.now() + 15s);  // the set's connect time-out
  ASSERT_TRUE(succeeded(dial(group("urltest", {a, b}))));
  EXPECT_EQ(a->hops.back(), clock_.now() + 5s);  // the default
  auto [own, cancel] = base::Call().withTimeout(60s);
  ASSERT_TRUE(succeeded(dial(fo, own)));
  EXPECT_EQ(a->deadlines.back(), clock_.now() + 60s);  // the caller's own deadline stays
  cancel();

  // A member that takes the whole connect time-out ends the attempt: B is not tried.
  a->delay = 20s;
  auto r = dialAdvancing(fo, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(trace_, std::vector<std::string>{"A"});
  EXPECT_EQ(r.error().message(), "G: every member failed: context deadline exceeded");
  EXPECT_EQ(set_->health().get("g").status(), "failed");

  // A caller that gives up leaves the health table alone.
  auto [call, stop] = base::Call().withCancel();
  set_->health().observe("g", {});
  auto ex = io_.get_executor();
  asio::post(ex, [stop] { stop(); });
  auto gaveUp = dial(fo, call);
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(set_->health().get("g").status(), "ok");
}

TEST_F(GroupTest, DatagramSockets) {
  auto a = fake("A"), b = fake("B"), c = fake("C");
  b->udp = true;
  c->udp = true;
  model::Group g;
  g.Selected = "a";
  auto sel = group("select", {a, b}, g);
  EXPECT_FALSE(sel->SupportsUDP());
  EXPECT_TRUE(testing::failedWith(runTask(io_, sel->ListenPacket(base::Call())), errUDPUnsupported()));
  g.Selected = "b";
  EXPECT_TRUE(group("select", {a, b}, g)->SupportsUDP());
  EXPECT_FALSE(group("select", {})->SupportsUDP());
  EXPECT_FALSE(group("failover", {a})->SupportsUDP());
  EXPECT_TRUE(testing::failedWith(runTask(io_, group("failover", {a})->ListenPacket(base::Call())),
                                  errUDPUnsupported()));

  // Only members that carry UDP are tried; a failure that is not the proxy's keeps the
  // attempt going; nothing is recorded and nobody becomes active.
  b->failure = makeError({.Proxy = "B", .Stage = Stage::Target, .Msg = "no"});
  auto fo = group("failover", {a, b, c});
  EXPECT_TRUE(fo->SupportsUDP());
  trace_.clear();
  auto pc = runTask(io_, fo->ListenPacket(base::Call()));
  ASSERT_TRUE(succeeded(pc));
  EXPECT_EQ(trace_, (std::vector<std::string>{"B/udp", "C/udp"}));
  EXPECT_EQ(set_->health().get("c").status(), "unknown");
  EXPECT_EQ(set_->health().get("g").status(), "unknown");
  EXPECT_TRUE(logs_.empty());

  // All fail: the group's error, not recorded; with the fallback, the forwarder's socket.
  c->failure = proxyFault("C");
  trace_.clear();
  auto none = runTask(io_, fo->ListenPacket(base::Call()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "G: every member failed: B: no; C: the proxy server refused");
  EXPECT_EQ(set_->health().get("g").status(), "unknown");
  EXPECT_EQ(set_->health().get("c").status(), "failed");
  g.DirectIfAllFail = true;
  trace_.clear();
  auto fallback = runTask(io_, group("failover", {a, b, c}, g)->ListenPacket(base::Call()));
  ASSERT_TRUE(succeeded(fallback));
  EXPECT_EQ(trace_, (std::vector<std::string>{"B/udp", "direct path/udp"}));  // C failed recently
  for (const auto& f : {b, c, direct_}) {
    for (const auto& p : f->pcs) p->close();
  }
}

TEST_F(GroupTest, InstancesInsideAChainKeepTheirOwnTable) {
  auto a = fake("A", proxyFault("A")), b = fake("B");
  auto inner = group("failover", {a, b}, {}, false);
  ASSERT_TRUE(succeeded(dial(inner)));
  EXPECT_EQ(set_->health().get("a").status(), "unknown");
  EXPECT_EQ(set_->health().get("g").status(), "unknown");
  // Its own table remembers A's failure.
  ASSERT_TRUE(succeeded(dial(inner)));
  EXPECT_EQ(trace_, std::vector<std::string>{"B"});
}

TEST_F(GroupTest, Chains) {
  auto last = fake("P2");
  auto chain = std::make_shared<chainDialer>(set_, "c", "C", last, false, true);
  auto c = dial(chain);
  ASSERT_TRUE(succeeded(c));
  EXPECT_EQ(RouteOf(c->get()), (Route{"C", "P2"}));
  EXPECT_EQ(set_->health().get("c").status(), "ok");

  // An empty chain dials through its forwarder.
  auto empty = std::make_shared<chainDialer>(set_, "e", "E", direct_, true, true);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(RouteOf(dial(empty)->get()), (Route{"E", "Direct"}));

  // Failures unchanged; recorded for the root instance only when the proxy is at fault.
  last->failure = makeError({.Proxy = "P2", .Stage = Stage::Target, .Reason = 4});
  auto r = dial(std::make_shared<chainDialer>(set_, "c2", "C2", last, false, true));
  EXPECT_TRUE(r.error().same(last->failure));
  EXPECT_EQ(set_->health().get("c2").status(), "unknown");
  last->failure = proxyFault("P2");
  ASSERT_FALSE(dial(std::make_shared<chainDialer>(set_, "c2", "C2", last, false, true)));
  EXPECT_EQ(set_->health().get("c2").status(), "failed");
  ASSERT_FALSE(dial(std::make_shared<chainDialer>(set_, "c3", "C3", last, false, false)));
  EXPECT_EQ(set_->health().get("c3").status(), "unknown");

  EXPECT_FALSE(chain->SupportsUDP());
  EXPECT_TRUE(testing::failedWith(runTask(io_, chain->ListenPacket(base::Call())), errUDPUnsupported()));
  last->udp = true;
  last->failure = {};
  EXPECT_TRUE(chain->SupportsUDP());
  auto pc = runTask(io_, chain->ListenPacket(base::Call()));
  ASSERT_TRUE(succeeded(pc));
  (*pc)->close();
}

TEST_F(GroupTest, ClosedSet) {
  auto a = fake("A");
  a->udp = true;
  std::vector<DialerPtr> dialers = {
      group("select", {a}), group("loadbalance", {a}),
      std::make_shared<chainDialer>(set_, "c", "C", a, false, true)};
  set_->markClosed();
  for (const auto& d : dialers) {
    EXPECT_TRUE(testing::failedWith(dial(d), errSetClosed()));
    EXPECT_TRUE(testing::failedWith(runTask(io_, d->ListenPacket(base::Call())), errSetClosed()));
  }
  EXPECT_TRUE(trace_.empty());
}

TEST(GroupErrors, JoinedWithSemicolons) {
  auto one = base::Error::New("first");
  auto two = base::Error::New("second");
  EXPECT_TRUE(joinErrors({one}).same(one));
  auto both = joinErrors({one, two});
  EXPECT_EQ(both.message(), "first; second");
  EXPECT_TRUE(base::is(both, one));
  EXPECT_TRUE(base::is(both, two));
}

}  // namespace
}  // namespace orvo::proxy::outbound

#include "proxy/outbound/direct.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/memory_pipe.hpp"
#include "base/task.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/target.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/outbound_fakes.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using orvo::testing::failedWith;
using orvo::testing::runTask;
using orvo::testing::settle;
using orvo::testing::succeeded;
using orvo::testing::Background;
using base::Clock;

base::Addr ip(std::string_view text) { return *base::parseAddr(text); }

// The recording Base, where an address the test does not script connects at once. The
// direct dialer hands it only plain TCP dials and any-address UDP sockets.
struct FakeBase : orvo::testing::RecordingBase {
  FakeBase() { unscripted.way = Way::connect; }
  ~FakeBase() override {
    for (const auto& d : dials) EXPECT_EQ(d.network, "tcp") << d.address;
    for (const auto& l : listens) EXPECT_EQ(l.network + " " + l.address, "udp :0");
  }
};

// A datagram socket that records what is sent and hands out scripted datagrams.
class RecordingPacketConn final : public PacketConn {
 public:
  explicit RecordingPacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::vector<std::string> sentTo;
  base::PacketAddr nextFrom;

  asio::any_io_executor executor() const override { return ex_; }
  base::Task<base::Result<Datagram>> readFrom(asio::mutable_buffer) override {
    Datagram d{0, nextFrom};
    co_return d;
  }
  base::Task<base::Status> writeTo(asio::const_buffer, base::PacketAddr to) override {
    if (to.isName()) co_return base::fail("the socket got a name");
    sentTo.push_back(to.toString());
    co_return base::ok();
  }
  void close() override {}

 private:
  asio::any_io_executor ex_;
};

class DirectDialerTest : public ::testing::Test {
 protected:
  base::Result<base::StreamPtr> dial(directDialer& d, base::Call call, std::string address,
                                     std::string network = "tcp") {
    return runTask(io, d.DialContext(std::move(call), std::move(network), std::move(address)));
  }
  // Dials while the clock moves past the fallback delay, so that both families are under
  // way; then runs `then` (the test's next move, if any) and waits for the dial's result.
  base::Result<base::StreamPtr> dialPastDelay(directDialer& d, base::Call call,
                                              std::string address,
                                              std::function<void()> then = {}) {
    return runTask(io, [&, call, address]() -> base::Task<base::Result<base::StreamPtr>> {
      Background<base::Result<base::StreamPtr>> dialing(io.get_executor(),
                                                        d.DialContext(call, "tcp", address));
      co_await settle();
      clock.advance(kFallbackDelay);
      co_await settle();
      if (then) then();
      co_return co_await dialing.result();
    }());
  }

  orvo::testing::ManualClock clock;  // stands still unless a test moves it
  asio::io_context io;
  std::shared_ptr<FakeBase> base = std::make_shared<FakeBase>();
};

TEST_F(DirectDialerTest, NetworkAndAddressChecks) {
  directDialer d(base);
  EXPECT_EQ(d.Name(), "Direct");
  EXPECT_TRUE(d.SupportsUDP());
  auto r = dial(d, {}, "10.0.0.1:80", "udp");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(unsupported network "udp" (only tcp))");
  EXPECT_EQ(base::as<DialError>(r.error()), nullptr);  // plain, for the caller to wrap
  r = dial(d, {}, "10.0.0.1", "tcp");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            R"(bad destination "10.0.0.1": address 10.0.0.1: missing port in address)");
  EXPECT_TRUE(base->dials.empty());

  // "tcp6" does not restrict the family: a name with only IPv4 addresses dials IPv4.
  base->answers["v4only.test"] = std::vector<base::Addr>{ip("192.0.2.1")};
  for (const char* network : {"", "tcp", "tcp4", "tcp6"}) {
    EXPECT_TRUE(succeeded(dial(d, {}, "v4only.test:443", network))) << network;
  }
  EXPECT_EQ(base->dials.back().address, "192.0.2.1:443");
}

TEST_F(DirectDialerTest, AddressLiteralIsOneTryWithoutLookup) {
  directDialer d(base);
  auto [call, cancel] = base::Call::background().withTimeout(10s);
  ASSERT_TRUE(succeeded(dial(d, call, "[::ffff:192.0.2.7]:8080")));
  EXPECT_TRUE(base->lookups.empty());
  ASSERT_EQ(base->dials.size(), 1u);
  EXPECT_EQ(base->dials[0].address, "192.0.2.7:8080");
  EXPECT_EQ(base->dials[0].deadline, call.deadline());  // no budget of its own
  cancel();
}

TEST_F(DirectDialerTest, OneFamilyIsDialledInOrder) {
  directDialer d(base);
  base->answers["v4.test"] =
      std::vector<base::Addr>{ip("192.0.2.1"), ip("::ffff:192.0.2.2"), ip("192.0.2.3")};
  base->scripts["192.0.2.1:80"] = {FakeBase::Way::refuse};
  ASSERT_TRUE(succeeded(dial(d, {}, "v4.test:80")));
  EXPECT_EQ(base->dialed(), (std::vector<std::string>{"192.0.2.1:80", "192.0.2.2:80"}));
  EXPECT_EQ(base->lookups, std::vector<std::string>{"v4.test%"});
}

TEST_F(DirectDialerTest, LookupFailures) {
  directDialer d(base);
  auto r = dial(d, {}, "nowhere.test:80");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "name resolution failed: nowhere.test: lookup nowhere.test: no such host");
  EXPECT_TRUE(base::is(r.error(), errResolveFailed()));
  EXPECT_EQ(ReasonOf(r.error()), 4);

  base->answers["empty.test"] = std::vector<base::Addr>{};
  r = dial(d, {}, "empty.test:80");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "name resolution failed: empty.test: no addresses");
  EXPECT_TRUE(base::is(r.error(), errResolveFailed()));
  EXPECT_TRUE(base->dials.empty());
}

TEST_F(DirectDialerTest, PrimaryFamilyFailingStartsFallbackAtOnce) {
  // The clock stands still, so the fallback delay never ends: only the primary list's
  // failure can start the fallback.
  directDialer d(base);
  base->answers["both.test"] =
      std::vector<base::Addr>{ip("2001:db8::1"), ip("192.0.2.1"), ip("2001:db8::2")};
  base->scripts["[2001:db8::1]:443"] = {FakeBase::Way::refuse};
  base->scripts["[2001:db8::2]:443"] = {FakeBase::Way::refuse};
  ASSERT_TRUE(succeeded(dial(d, {}, "both.test:443")));
  EXPECT_EQ(base->dialed(),
            (std::vector<std::string>{"[2001:db8::1]:443", "[2001:db8::2]:443", "192.0.2.1:443"}));
}

TEST_F(DirectDialerTest, SlowPrimaryFamilyGivesWayAfterTheDelay) {
  directDialer d(base);
  base->answers["both.test"] = std::vector<base::Addr>{ip("2001:db8::1"), ip("192.0.2.1")};
  base->scripts["[2001:db8::1]:443"] = {FakeBase::Way::hang};
  runTask(io, [&]() -> base::Task<void> {
    Background<base::Result<base::StreamPtr>> r(io.get_executor(),
                                                d.DialContext({}, "tcp", "both.test:443"));
    co_await settle();
    clock.advance(kFallbackDelay - 1ms);
    co_await settle();
    EXPECT_EQ(base->dialed(), std::vector<std::string>{"[2001:db8::1]:443"});
    clock.advance(1ms);
    auto won = co_await r.result();
    CO_ASSERT_TRUE(succeeded(won));
    EXPECT_EQ(*won, base->returned.back());
    co_await settle();
  }());
  ASSERT_EQ(base->dialed(), (std::vector<std::string>{"[2001:db8::1]:443", "192.0.2.1:443"}));
  // The fallback waited for its delay; the primary attempt was cancelled when it lost.
  EXPECT_EQ(base->dials[1].at - base->dials[0].at, kFallbackDelay);
  EXPECT_TRUE(base->dials[0].cancelledAfter);
}

TEST_F(DirectDialerTest, LateConnectionOfTheLoserIsClosed) {
  directDialer d(base);
  base->answers["both.test"] = std::vector<base::Addr>{ip("192.0.2.1"), ip("2001:db8::1")};
  base->scripts["192.0.2.1:80"] = {FakeBase::Way::lateConnect};
  auto r = dialPastDelay(d, {}, "both.test:80");
  ASSERT_TRUE(succeeded(r));
  // The IPv6 connection won; the IPv4 one comes later and is closed.
  ASSERT_EQ(base->returned.size(), 1u);
  base->letLate();
  runTask(io, [&]() -> base::Task<void> {
    while (base->returned.size() < 2) co_await settle(1);
  }());
  ASSERT_EQ(base->returned.size(), 2u);
  EXPECT_EQ(*r, base->returned[0]);
  auto late = base->returned[1];
  char buf[1];
  EXPECT_TRUE(failedWith(runTask(io, late->readSome(asio::buffer(buf))), base::ErrClosed()));
  auto won = base->returned[0];
  won->close();
}

// However a race ends, its tasks (both lists and the fallback timer) end with it: once the
// dial has returned and the loop has had its turns, none of them holds the Base any more.
TEST_F(DirectDialerTest, NoRaceTaskOutlivesTheDial) {
  using Way = FakeBase::Way;
  struct Case {
    const char* name;
    Way primary;   // 192.0.2.1:80
    Way fallback;  // [2001:db8::1]:80
    bool pastDelay;
    bool won;
  } cases[] = {
      {"primary wins before the delay", Way::connect, Way::hang, false, true},
      {"fallback wins, primary cancelled", Way::hang, Way::connect, true, true},
      {"primary fails, fallback wins", Way::refuse, Way::connect, false, true},
      {"both fail", Way::refuse, Way::refuse, false, false},
  };
  base->answers["both.test"] = std::vector<base::Addr>{ip("192.0.2.1"), ip("2001:db8::1")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base->scripts["192.0.2.1:80"] = {c.primary};
    base->scripts["[2001:db8::1]:80"] = {c.fallback};
    base->dials.clear();
    base->returned.clear();
    {
      directDialer d(base);
      auto r = c.pastDelay ? dialPastDelay(d, {}, "both.test:80") : dial(d, {}, "both.test:80");
      EXPECT_EQ(static_cast<bool>(r), c.won);
      runTask(io, settle());
      // The test's reference and the dialer's: every racing task has let go of it.
      EXPECT_EQ(base.use_count(), 2);
      if (r) (*r)->close();
    }
    EXPECT_EQ(base.use_count(), 1);
  }
}

// Both families connect in the same turn: one connection is the answer, the other is
// closed, and no racing task is left.
TEST_F(DirectDialerTest, BothConnectingAtOnceKeepsOne) {
  base->answers["both.test"] = std::vector<base::Addr>{ip("192.0.2.1"), ip("2001:db8::1")};
  base->scripts["192.0.2.1:80"] = {FakeBase::Way::slowConnect, kFallbackDelay + 1ms};
  base->scripts["[2001:db8::1]:80"] = {FakeBase::Way::slowConnect, 1ms};
  directDialer d(base);
  auto r = dialPastDelay(d, {}, "both.test:80", [&] { clock.advance(1ms); });
  ASSERT_TRUE(succeeded(r));
  runTask(io, settle());
  ASSERT_EQ(base->returned.size(), 2u);
  auto loser = base->returned[0] == *r ? base->returned[1] : base->returned[0];
  char buf[1];
  EXPECT_TRUE(failedWith(runTask(io, loser->readSome(asio::buffer(buf))), base::ErrClosed()));
  EXPECT_EQ(base.use_count(), 2);
  (*r)->close();
}

// A loser whose connection comes only after the dialer is gone still closes it.
TEST_F(DirectDialerTest, LateConnectionAfterTheDialerIsGoneIsClosed) {
  base->answers["both.test"] = std::vector<base::Addr>{ip("192.0.2.1"), ip("2001:db8::1")};
  base->scripts["192.0.2.1:80"] = {FakeBase::Way::lateConnect};
  auto d = std::make_unique<directDialer>(base);
  auto r = dialPastDelay(*d, {}, "both.test:80");
  ASSERT_TRUE(succeeded(r));
  d.reset();
  base->letLate();
  runTask(io, [&]() -> base::Task<void> {
    while (base->returned.size() < 2) co_await settle(1);
  }());
  runTask(io, settle());
  char buf[1];
  EXPECT_TRUE(
      failedWith(runTask(io, base->returned[1]->readSome(asio::buffer(buf))), base::ErrClosed()));
  EXPECT_EQ(base.use_count(), 1);  // the loser's task has ended too
  (*r)->close();
}

TEST_F(DirectDialerTest, BothFamiliesFailWithThePrimaryError) {
  directDialer d(base);
  base->answers["both.test"] = std::vector<base::Addr>{ip("2001:db8::1"), ip("192.0.2.1")};
  // The fallback fails first; the primary list's error is still the answer.
  base->scripts["[2001:db8::1]:80"] = {FakeBase::Way::slowConnect, 1h};
  base->scripts["192.0.2.1:80"] = {FakeBase::Way::refuse};
  auto [call, cancel] = base::Call::background().withTimeout(2s);
  auto r = dialPastDelay(d, call, "both.test:80", [&] {
    EXPECT_EQ(base->dials.size(), 2u);
    clock.advance(2s);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp [2001:db8::1]:80: context deadline exceeded");
  EXPECT_EQ(ReasonOf(r.error()), 4);
  cancel();

  base->scripts["[2001:db8::1]:80"] = {FakeBase::Way::refuse};
  r = dialPastDelay(d, {}, "both.test:80");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp [2001:db8::1]:80: connect: connection refused");
  EXPECT_EQ(ReasonOf(r.error()), 5);
}

TEST_F(DirectDialerTest, CancelledCallStopsTheDial) {
  directDialer d(base);
  base->answers["both.test"] = std::vector<base::Addr>{ip("2001:db8::1"), ip("192.0.2.1")};
  base->scripts["[2001:db8::1]:80"] = {FakeBase::Way::hang};
  base->scripts["192.0.2.1:80"] = {FakeBase::Way::hang};
  auto [call, cancel] = base::Call::background().withCancel();
  auto r = dialPastDelay(d, call, "both.test:80", [&, end = cancel] {
    EXPECT_EQ(base->dials.size(), 2u);
    std::thread(end).join();  // from another thread, as a caller giving up would
  });
  EXPECT_TRUE(failedWith(r, base::ErrCanceled()));
  EXPECT_FALSE(IsProxyFault(r.error()));
}

TEST_F(DirectDialerTest, SerialBudgets) {
  base->answers["three.test"] =
      std::vector<base::Addr>{ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3")};
  directDialer d(base);
  // Each try gets its share of the time left when it starts, at least 2 s, and the last
  // one all of it. A try that hangs ends with its own budget.
  struct Case {
    const char* name;
    base::Duration timeout;
    std::vector<FakeBase::Way> ways;
    std::vector<base::Duration> deadlines;  // each try's, from the start
  } cases[] = {
      {"10 s for three quick failures: a third, a half, all",
       10s,
       {FakeBase::Way::refuse, FakeBase::Way::refuse, FakeBase::Way::refuse},
       {base::Duration(10s) / 3, 5s, 10s}},
      {"the first try uses its share up: the rest is halved",
       9s,
       {FakeBase::Way::hang, FakeBase::Way::hang, FakeBase::Way::refuse},
       {3s, 6s, 9s}},
      {"3 s: the 2 s floor while it is shorter than the time left",
       3s,
       {FakeBase::Way::refuse, FakeBase::Way::refuse, FakeBase::Way::refuse},
       {2s, 2s, 3s}},
      {"1.5 s: the floor would exceed it, every try runs under the call",
       1500ms,
       {FakeBase::Way::refuse, FakeBase::Way::refuse, FakeBase::Way::refuse},
       {1500ms, 1500ms, 1500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base->dials.clear();
    for (size_t i = 0; i < c.ways.size(); ++i) {
      base->scripts[fmt::format("192.0.2.{}:80", i + 1)] = {c.ways[i]};
    }
    auto start = clock.now();
    auto [call, cancel] = base::Call::background().withTimeout(c.timeout);
    auto r = runTask(io, [&, cl = call]() -> base::Task<base::Result<base::StreamPtr>> {
      Background<base::Result<base::StreamPtr>> dialing(io.get_executor(),
                                                        d.DialContext(cl, "tcp", "three.test:80"));
      co_await settle();
      // Moves the clock to each hanging try's deadline in turn.
      while (!dialing.done()) {
        auto next = base->dials.back().deadline;
        if (!next || *next <= clock.now()) break;
        clock.advance(*next - clock.now());
        co_await settle();
      }
      co_return co_await dialing.result();
    }());
    EXPECT_FALSE(r);
    ASSERT_EQ(base->dials.size(), c.deadlines.size());
    for (size_t i = 0; i < c.deadlines.size(); ++i) {
      EXPECT_EQ(base->dials[i].deadline, start + c.deadlines[i]) << "try " << i;
    }
    cancel();
  }

  // A call that ends during a try stops before the next one and answers with the first
  // failure. It ends as the second try starts, which then waits for that end.
  base->dials.clear();
  base->scripts["192.0.2.1:80"] = {FakeBase::Way::refuse};
  base->scripts["192.0.2.2:80"] = {FakeBase::Way::hang};
  auto [call2, cancel2] = base::Call::background().withCancel();
  base->onDial = [end = cancel2](const std::string& address) {
    if (address == "192.0.2.2:80") end();
  };
  auto r = dial(d, call2, "three.test:80");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp 192.0.2.1:80: connect: connection refused");
  EXPECT_EQ(base->dials.size(), 2u);
  cancel2();
}

TEST_F(DirectDialerTest, HopTimeoutBoundsTheWholeDial) {
  directDialer d(base);
  ASSERT_TRUE(succeeded(dial(d, withHopTimeout(base::Call(), 3s), "192.0.2.1:80")));
  EXPECT_EQ(base->dials[0].deadline, clock.now() + 3s);
}

TEST_F(DirectDialerTest, OwnInterfaceWinsOverTheCallers) {
  auto pc = std::make_shared<RecordingPacketConn>(io.get_executor());
  base->packetConn = pc;
  base->answers["host.test"] = std::vector<base::Addr>{ip("192.0.2.1")};
  base::Call call = WithInterface(base::Call(), "wlan0");

  directDialer bound(base, "eth1");
  ASSERT_TRUE(succeeded(dial(bound, call, "host.test:80")));
  auto conn = runTask(io, bound.ListenPacket(call));
  ASSERT_TRUE(succeeded(conn));
  EXPECT_TRUE(runTask(io, (*conn)->writeTo(asio::buffer("x", 1), base::PacketAddr::named("host.test", 53))));

  directDialer plain(base);
  ASSERT_TRUE(succeeded(dial(plain, call, "host.test:80")));
  auto conn2 = runTask(io, plain.ListenPacket(call));
  ASSERT_TRUE(succeeded(conn2));

  EXPECT_EQ(base->lookups,
            (std::vector<std::string>{"host.test%eth1", "host.test%eth1", "host.test%wlan0"}));
  EXPECT_EQ(base->dials[0].iface, "eth1");
  EXPECT_EQ(base->dials[1].iface, "wlan0");
  ASSERT_EQ(base->listens.size(), 2u);
  EXPECT_EQ(base->listens[0].iface, "eth1");
  EXPECT_EQ(base->listens[1].iface, "wlan0");
}

class DirectPacketConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base->packetConn = pc;
    auto r = runTask(io, dialer.ListenPacket(base::Call()));
    ASSERT_TRUE(succeeded(r));
    conn = *r;
  }
  // Sends to a destination written as the edge (a SOCKS5 header, a router's flow) names it.
  base::Status send(std::string_view to) {
    auto t = parseTarget(to);
    if (!t) return base::fail(t.error());
    return runTask(io, conn->writeTo(asio::buffer("x", 1), t->packetAddr()));
  }
  base::Status send(base::PacketAddr to) {
    return runTask(io, conn->writeTo(asio::buffer("x", 1), std::move(to)));
  }

  orvo::testing::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<FakeBase> base = std::make_shared<FakeBase>();
  std::shared_ptr<RecordingPacketConn> pc =
      std::make_shared<RecordingPacketConn>(io.get_executor());
  directDialer dialer{base, ""};
  PacketConnPtr conn;
};

TEST_F(DirectPacketConnTest, NamesResolveToIPv4FirstAndAreCached) {
  base->answers["dns.test"] =
      std::vector<base::Addr>{ip("2001:db8::53"), ip("::ffff:192.0.2.53"), ip("192.0.2.54")};
  base->answers["v6.test"] = std::vector<base::Addr>{ip("2001:db8::1"), ip("2001:db8::2")};
  EXPECT_TRUE(send("dns.test:53"));
  EXPECT_TRUE(send("dns.test:5353"));
  clock.advance(59s);
  EXPECT_TRUE(send("dns.test:53"));
  EXPECT_EQ(base->lookups.size(), 1u);
  clock.advance(2s);
  EXPECT_TRUE(send("dns.test:53"));
  EXPECT_EQ(base->lookups.size(), 2u);
  EXPECT_TRUE(send("v6.test:53"));
  EXPECT_TRUE(send("[2001:db8::9]:53"));
  EXPECT_EQ(pc->sentTo,
            (std::vector<std::string>{"192.0.2.53:53", "192.0.2.53:5353", "192.0.2.53:53",
                                      "192.0.2.53:53", "[2001:db8::1]:53", "[2001:db8::9]:53"}));
}

TEST_F(DirectPacketConnTest, FailuresAreNotCached) {
  auto r = send("nowhere.test:53");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "name resolution failed: nowhere.test: lookup nowhere.test: no such host");
  EXPECT_TRUE(base::is(r.error(), errResolveFailed()));
  base->answers["nowhere.test"] = std::vector<base::Addr>{};
  r = send("nowhere.test:53");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "name resolution failed: nowhere.test: no addresses");
  EXPECT_EQ(base->lookups.size(), 2u);
  // A name that cannot be a destination is refused as a dial's is, before any lookup.
  r = send(base::PacketAddr::named("bad host", 53));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(invalid host name "bad host")");
  EXPECT_TRUE(base::is(r.error(), errInvalidHost()));
  EXPECT_EQ(base->lookups.size(), 2u);
  EXPECT_TRUE(pc->sentTo.empty());
}

TEST_F(DirectPacketConnTest, FullCacheIsEmptied) {
  for (int i = 0; i < 258; ++i) {
    base->answers[fmt::format("h{}.test", i)] = std::vector<base::Addr>{ip("192.0.2.1")};
  }
  for (int i = 0; i < 257; ++i) EXPECT_TRUE(send(fmt::format("h{}.test:1", i)));
  EXPECT_TRUE(send("h0.test:1"));  // cached still
  EXPECT_EQ(base->lookups.size(), 257u);
  EXPECT_TRUE(send("h257.test:1"));  // 257 cached: emptied, then this one stored
  EXPECT_TRUE(send("h257.test:1"));
  EXPECT_EQ(base->lookups.size(), 258u);
  EXPECT_TRUE(send("h0.test:1"));
  EXPECT_EQ(base->lookups.size(), 259u);
}

TEST_F(DirectPacketConnTest, SenderIsWrittenWithoutMappedForm) {
  struct Case {
    std::string from;  // what the socket reports
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"[::ffff:192.0.2.1]:53", "192.0.2.1:53"},
                                         {"192.0.2.1:53", "192.0.2.1:53"},
                                         {"[2001:db8::1]:53", "[2001:db8::1]:53"},
                                         {"[fe80::1%lo]:53", "[fe80::1%lo]:53"}}) {
    pc->nextFrom = *base::parseAddrPort(c.from);
    char buf[4];
    auto d = runTask(io, conn->readFrom(asio::buffer(buf)));
    ASSERT_TRUE(succeeded(d));
    EXPECT_EQ(d->from.toString(), c.want);
  }
  // A socket that cannot tell the sender reports none.
  pc->nextFrom = base::PacketAddr();
  char buf[4];
  auto d = runTask(io, conn->readFrom(asio::buffer(buf)));
  ASSERT_TRUE(succeeded(d));
  EXPECT_FALSE(d->from.isValid());
}

TEST_F(DirectPacketConnTest, AddressesGoOutWithoutZoneOrMappedForm) {
  EXPECT_TRUE(send(*base::parseAddrPort("[::ffff:192.0.2.7]:53")));
  EXPECT_TRUE(send(*base::parseAddrPort("[fe80::1%lo]:53")));
  EXPECT_TRUE(base->lookups.empty());
  EXPECT_EQ(pc->sentTo, (std::vector<std::string>{"192.0.2.7:53", "[fe80::1]:53"}));
}

}  // namespace
}  // namespace orvo::proxy::outbound

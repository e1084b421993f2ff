#include "proxy/outbound/direct.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/memory_pipe.hpp"
#include "base/task.hpp"
#include "proxy/outbound/error.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using orvo::testing::failedWith;
using orvo::testing::runTask;
using orvo::testing::settle;
using orvo::testing::succeeded;
using Clock = std::chrono::steady_clock;

base::Addr ip(std::string_view text) { return *base::parseAddr(text); }

// A Base whose answers the test scripts: per address a way to behave, per host a lookup
// answer. It records what it was asked, with the call's deadline and interface.
class FakeBase final : public Base {
 public:
  enum class Way {
    connect,      // succeeds at once
    refuse,       // fails at once with ECONNREFUSED
    hang,         // waits until the call ends
    lateConnect,  // succeeds once the test calls letLate(), ignoring the call's end
    slowConnect,  // succeeds after `delay` unless the call ends first
  };
  struct Script {
    Way way = Way::connect;
    Clock::duration delay{};
  };
  struct Dial {
    std::string address;
    std::optional<base::TimePoint> deadline;
    std::string iface;
    base::TimePoint at;
    bool cancelledAfter = false;  // the attempt's call had ended when the dial returned
  };

  std::map<std::string, Script> scripts;
  std::map<std::string, base::Result<std::vector<base::Addr>>> answers;
  std::vector<Dial> dials;
  std::vector<std::string> lookups;  // host and interface, "host%iface"
  std::vector<std::string> listens;  // interface of each ListenPacket
  std::vector<base::StreamPtr> returned;
  PacketConnPtr packetConn;
  std::function<void(const std::string& address)> onDial;  // called as each dial starts
  // Lets the lateConnect dials through.
  void letLate() { late_.second(); }

  base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call, std::string network,
                                                        std::string address) override {
    EXPECT_EQ(network, "tcp");
    size_t i = dials.size();
    dials.push_back({address, call.deadline(), InterfaceFrom(call), Clock::now()});
    if (onDial) onDial(address);
    Script s = scripts.count(address) ? scripts[address] : Script{};
    auto ex = co_await asio::this_coro::executor;
    base::Result<base::StreamPtr> r = base::fail(base::ErrCanceled());
    switch (s.way) {
      case Way::refuse:
        r = base::fail(base::wrapf(
            base::osError(boost::system::error_code(ECONNREFUSED, boost::system::system_category()),
                          "connect"),
            "dial tcp {}", address));
        break;
      case Way::hang:
        r = base::fail(base::wrapf(co_await call.wait(), "dial tcp {}", address));
        break;
      case Way::lateConnect:
        co_await late_.first.wait();
        r = stream(ex);
        break;
      case Way::slowConnect:
        if (auto st = co_await base::sleepFor(call, s.delay); !st) {
          r = base::fail(base::wrapf(st.error(), "dial tcp {}", address));
        } else {
          r = stream(ex);
        }
        break;
      case Way::connect:
        r = stream(ex);
        break;
    }
    dials[i].cancelledAfter = call.done();
    co_return r;
  }

  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call, std::string network,
                                                       std::string address) override {
    EXPECT_EQ(network, "udp");
    EXPECT_EQ(address, ":0");
    listens.push_back(InterfaceFrom(call));
    co_return packetConn;
  }

  base::Task<base::Result<std::vector<base::Addr>>> LookupHost(base::Call call,
                                                               std::string host) override {
    lookups.push_back(host + "%" + InterfaceFrom(call));
    auto it = answers.find(host);
    if (it == answers.end()) co_return base::fail(base::errorf("lookup {}: no such host", host));
    co_return it->second;
  }

  std::vector<std::string> dialed() const {
    std::vector<std::string> out;
    for (const auto& d : dials) out.push_back(d.address);
    return out;
  }

 private:
  base::StreamPtr stream(asio::any_io_executor ex) {
    auto [a, b] = base::memoryPipe(ex);
    returned.push_back(a);
    return a;
  }

  std::pair<base::Call, base::Call::CancelFn> late_ = base::Call::background().withCancel();
};

// A datagram socket that records what is sent and hands out scripted datagrams.
class RecordingPacketConn final : public PacketConn {
 public:
  explicit RecordingPacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::vector<std::string> sentTo;
  std::string nextFrom;

  asio::any_io_executor executor() const override { return ex_; }
  base::Task<base::Result<Datagram>> readFrom(asio::mutable_buffer) override {
    co_return Datagram{0, nextFrom};
  }
  base::Task<base::Status> writeTo(asio::const_buffer, std::string_view to) override {
    sentTo.emplace_back(to);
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
  // A fallback delay that never ends in this test: only the primary list's failure can
  // start the fallback.
  directDialer d(base, "", {.clock = nullptr, .fallbackDelay = std::chrono::hours(1)});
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
  auto r = dial(d, {}, "both.test:443");
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(*r, base->returned.back());
  runTask(io, settle());
  ASSERT_EQ(base->dialed(), (std::vector<std::string>{"[2001:db8::1]:443", "192.0.2.1:443"}));
  // The fallback waited for its delay; the primary attempt was cancelled when it lost.
  EXPECT_GE(base->dials[1].at - base->dials[0].at, kFallbackDelay);
  EXPECT_TRUE(base->dials[0].cancelledAfter);
}

TEST_F(DirectDialerTest, LateConnectionOfTheLoserIsClosed) {
  directDialer d(base, "", {.clock = nullptr, .fallbackDelay = 0ms});
  base->answers["both.test"] = std::vector<base::Addr>{ip("192.0.2.1"), ip("2001:db8::1")};
  base->scripts["192.0.2.1:80"] = {FakeBase::Way::lateConnect};
  auto r = dial(d, {}, "both.test:80");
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

TEST_F(DirectDialerTest, BothFamiliesFailWithThePrimaryError) {
  directDialer d(base, "", {.clock = nullptr, .fallbackDelay = 0ms});
  base->answers["both.test"] = std::vector<base::Addr>{ip("2001:db8::1"), ip("192.0.2.1")};
  // The fallback fails first; the primary list's error is still the answer. The deadline
  // must pass only once the primary try is under way: ample time for a busy machine.
  base->scripts["[2001:db8::1]:80"] = {FakeBase::Way::slowConnect, 1h};
  base->scripts["192.0.2.1:80"] = {FakeBase::Way::refuse};
  auto [call, cancel] = base::Call::background().withTimeout(2s);
  auto r = dial(d, call, "both.test:80");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp [2001:db8::1]:80: context deadline exceeded");
  EXPECT_EQ(ReasonOf(r.error()), 4);
  cancel();

  base->scripts["[2001:db8::1]:80"] = {FakeBase::Way::refuse};
  r = dial(d, {}, "both.test:80");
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
  std::thread([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  }).detach();
  auto r = dial(d, call, "both.test:80");
  EXPECT_TRUE(failedWith(r, base::ErrCanceled()));
  EXPECT_FALSE(IsProxyFault(r.error()));
}

// The deadline a try had must lie between the budgets computed at the two ends of the
// interval in which it was computed.
void expectBudget(const FakeBase::Dial& d, base::TimePoint before, base::TimePoint deadline,
                  size_t left) {
  ASSERT_TRUE(d.deadline);
  auto budgetAt = [&](base::TimePoint now) {
    auto rem = deadline - now;
    return now + std::max<Clock::duration>(rem / static_cast<long>(left), 2s);
  };
  EXPECT_GE(*d.deadline, budgetAt(before));
  EXPECT_LE(*d.deadline, budgetAt(d.at));
  EXPECT_LT(*d.deadline, deadline);
}

TEST_F(DirectDialerTest, SerialBudgets) {
  base->answers["three.test"] =
      std::vector<base::Addr>{ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.3")};
  base->scripts["192.0.2.1:80"] = {FakeBase::Way::refuse};
  base->scripts["192.0.2.2:80"] = {FakeBase::Way::refuse};
  base->scripts["192.0.2.3:80"] = {FakeBase::Way::refuse};
  directDialer d(base);

  // 10 s for three addresses: a third, then a half of what is left, then all of it.
  auto before = Clock::now();
  auto [call, cancel] = base::Call::background().withTimeout(10s);
  EXPECT_FALSE(dial(d, call, "three.test:80"));
  ASSERT_EQ(base->dials.size(), 3u);
  expectBudget(base->dials[0], before, *call.deadline(), 3);
  expectBudget(base->dials[1], base->dials[0].at, *call.deadline(), 2);
  EXPECT_EQ(base->dials[2].deadline, call.deadline());
  cancel();

  // 3 s: the 2 s floor applies while it is shorter than the time left.
  base->dials.clear();
  before = Clock::now();
  auto [call3, cancel3] = base::Call::background().withTimeout(3s);
  EXPECT_FALSE(dial(d, call3, "three.test:80"));
  ASSERT_EQ(base->dials.size(), 3u);
  expectBudget(base->dials[0], before, *call3.deadline(), 3);
  expectBudget(base->dials[1], base->dials[0].at, *call3.deadline(), 2);
  EXPECT_EQ(base->dials[2].deadline, call3.deadline());
  cancel3();

  // 1.5 s: the floor would exceed the time left, so every try runs under the call.
  base->dials.clear();
  auto [call1, cancel1] = base::Call::background().withTimeout(1500ms);
  EXPECT_FALSE(dial(d, call1, "three.test:80"));
  ASSERT_EQ(base->dials.size(), 3u);
  for (const auto& dl : base->dials) EXPECT_EQ(dl.deadline, call1.deadline());
  cancel1();

  // A call that ends during a try stops before the next one and answers with the first
  // failure. It ends as the second try starts, which then waits for that end.
  base->dials.clear();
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
  auto before = Clock::now();
  ASSERT_TRUE(succeeded(dial(d, withHopTimeout(base::Call(), 3s), "192.0.2.1:80")));
  ASSERT_TRUE(base->dials[0].deadline);
  EXPECT_GE(*base->dials[0].deadline, before + 3s);
  EXPECT_LE(*base->dials[0].deadline, base->dials[0].at + 3s);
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
  EXPECT_TRUE(runTask(io, (*conn)->writeTo(asio::buffer("x", 1), "host.test:53")));

  directDialer plain(base);
  ASSERT_TRUE(succeeded(dial(plain, call, "host.test:80")));
  auto conn2 = runTask(io, plain.ListenPacket(call));
  ASSERT_TRUE(succeeded(conn2));

  EXPECT_EQ(base->lookups,
            (std::vector<std::string>{"host.test%eth1", "host.test%eth1", "host.test%wlan0"}));
  EXPECT_EQ(base->dials[0].iface, "eth1");
  EXPECT_EQ(base->dials[1].iface, "wlan0");
  EXPECT_EQ(base->listens, (std::vector<std::string>{"eth1", "wlan0"}));
}

TEST(AddrString, Table) {
  EXPECT_EQ(addrString("[::ffff:192.0.2.1]:53"), "192.0.2.1:53");
  EXPECT_EQ(addrString("192.0.2.1:53"), "192.0.2.1:53");
  EXPECT_EQ(addrString("[2001:db8::1]:53"), "[2001:db8::1]:53");
  EXPECT_EQ(addrString("[fe80::1%lo]:53"), "[fe80::1%lo]:53");
  EXPECT_EQ(addrString(""), "");
  EXPECT_EQ(addrString("not an address"), "not an address");
}

class DirectPacketConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base->packetConn = pc;
    auto r = runTask(io, dialer.ListenPacket(base::Call()));
    ASSERT_TRUE(succeeded(r));
    conn = *r;
  }
  base::Status send(std::string to) { return runTask(io, conn->writeTo(asio::buffer("x", 1), to)); }

  asio::io_context io;
  std::shared_ptr<FakeBase> base = std::make_shared<FakeBase>();
  std::shared_ptr<orvo::testing::ManualClock> clock =
      std::make_shared<orvo::testing::ManualClock>();
  std::shared_ptr<RecordingPacketConn> pc =
      std::make_shared<RecordingPacketConn>(io.get_executor());
  directDialer dialer{base, "", {.clock = clock}};
  PacketConnPtr conn;
};

TEST_F(DirectPacketConnTest, NamesResolveToIPv4FirstAndAreCached) {
  base->answers["dns.test"] =
      std::vector<base::Addr>{ip("2001:db8::53"), ip("::ffff:192.0.2.53"), ip("192.0.2.54")};
  base->answers["v6.test"] = std::vector<base::Addr>{ip("2001:db8::1"), ip("2001:db8::2")};
  EXPECT_TRUE(send("dns.test:53"));
  EXPECT_TRUE(send("dns.test:5353"));
  clock->advance(59s);
  EXPECT_TRUE(send("dns.test:53"));
  EXPECT_EQ(base->lookups.size(), 1u);
  clock->advance(2s);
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
  r = send("no port");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            R"(bad destination "no port": address no port: missing port in address)");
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
  pc->nextFrom = "[::ffff:192.0.2.1]:53";
  char buf[4];
  auto d = runTask(io, conn->readFrom(asio::buffer(buf)));
  ASSERT_TRUE(succeeded(d));
  EXPECT_EQ(d->from, "192.0.2.1:53");
}

}  // namespace
}  // namespace orvo::proxy::outbound

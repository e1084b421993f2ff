// The UDP road inside the engine: captured flows decided, blocked, refused or relayed
// (over fake outbounds and real loopback sockets), the direct socket's peer filter, and the
// local proxy port's packet router with its refusal memory, deadlines and close; the
// direct socket and the router under the datagram conformance suite.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/relay.hpp"
#include "base/udp.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/core/engine_fakes.hpp"
#include "proxy/core/udp.hpp"
#include "proxy/core/udp_flows.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/packet_conformance.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;
using base::Addr;
using base::PacketAddr;
using testflows::Echo;
using testflows::ForwardingPacket;
using testflows::LoopbackBase;
using testflows::MemoryFlow;
using testing::runTask;

constexpr int64_t kSelf = 4242;
constexpr uint16_t kSelfPort = 50001;

// An outbound set whose datagram sockets carry everything to `to` (see ForwardingPacket),
// or fail as told.
class UdpSet : public FakeSet {
 public:
  bool udp = true;
  base::Error failWith;
  base::AddrPort to;
  std::vector<std::string> refs;
  std::vector<DialMeta> metas;
  std::vector<std::shared_ptr<ForwardingPacket>> sockets;

  bool SupportsUDP(std::string_view) override { return udp; }
  Task<Result<base::PacketConnPtr>> ListenPacket(base::Call, std::string ref,
                                                 DialMeta meta) override {
    refs.push_back(ref);
    metas.push_back(meta);
    if (failWith) co_return base::fail(failWith);
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = base::listenUdp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!pc) co_return base::fail(pc.error());
    sockets.push_back(std::make_shared<ForwardingPacket>(*pc, to));
    co_return base::PacketConnPtr(sockets.back());
  }
};

// Serves one captured flow to its end.
Task<int> serveFlow(std::shared_ptr<Engine> e, std::shared_ptr<MemoryFlow> f, Request r) {
  co_await e->HandleUDP(base::Call(), f, r);
  co_return 0;
}

// One datagram through a router.
Task<Status> sendTo(PacketRouterPtr router, PacketAddr dst) {
  const std::string q = "q";
  co_return co_await router->writeTo(boost::asio::buffer(q), dst);
}

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_->answers["echo.test"] = {ip("127.0.0.1")};
    lookup_->byPort[kSelfPort] = process(kSelf, "orvo", "root");
  }

  std::shared_ptr<Engine> make(model::Profile p, bool withOuts = true) {
    Deps d;
    d.Base = sockets_;
    d.Resolver = resolver_;
    d.SelfPID = kSelf;
    d.Lookup = [l = lookup_](std::string_view n, const base::AddrPort& s,
                             const base::AddrPort& loc) { return (*l)(n, s, loc); };
    if (withOuts) d.Outbounds = fixedOutbounds(outs_);
    auto e = engineWith(dir_.path(), std::move(d), p);
    e->log().SetLevel("verbose");
    return e;
  }

  testing::ManualClock clock_;
  testing::TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<LoopbackBase> sockets_ = std::make_shared<LoopbackBase>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeLookup> lookup_ = std::make_shared<FakeLookup>();
  std::shared_ptr<UdpSet> outs_ = std::make_shared<UdpSet>();
};

// How a captured flow ends by its decision. A flow that is relayed finds its application's
// side already closed, so HandleUDP returns once the socket was opened and the row closed.
TEST_F(UdpTest, CapturedFlowOutcomes) {
  struct Case {
    std::string name;
    Request request;
    bool blockQuic = false, killSwitch = false, leak = false;
    bool withOuts = true, udp = true;
    base::Error listenFails;
    std::string status;  // of the last row; "" for no row
    std::string error;   // of the last row
    std::string line;    // the last log line; "" for none
  };
  const std::string close0 = " close, 0 bytes sent, 0 bytes received, lifetime 00:00:00";
  const Case cases[] = {
      {"a blocking rule", requestTo("tun", "x.ads.test", Addr(), 53), false, false, false, true,
       true,
       {}, "blocked", "rule Ads", "verbose x.ads.test:53 UDP blocked (rule Ads)"},
      {"QUIC under a direct rule that blocks it", requestTo("tun", "a.noquic.test", Addr(), 443),
       false,
       false, false, true, true, {}, "blocked", std::string(kQUICRuleBlocked),
       "verbose a.noquic.test:443 UDP blocked (" + std::string(kQUICRuleBlocked) + ")"},
      {"QUIC under a proxy rule that blocks it", requestTo("tun", "a.farnoquic.test", Addr(), 443),
       false, false, false, true, true, {}, "blocked", std::string(kQUICRuleBlocked),
       "verbose a.farnoquic.test:443 UDP blocked (" + std::string(kQUICRuleBlocked) + ")"},
      {"another port under that rule follows the action", requestTo("tun", "echo.noquic.test",
       Addr(), 53),
       false, false, false, true, true, {}, "closed", "", "info echo.noquic.test:53" + close0},
      {"a proxy without UDP, QUIC with blockQuic", requestTo("tun", "www.far.test", Addr(), 443),
       true,
       true, false, true, false, {}, "blocked", std::string(kNoUDPQUIC),
       "verbose www.far.test:443 UDP blocked (" + std::string(kNoUDPQUIC) + ")"},
      {"a proxy without UDP under the kill switch", requestTo("tun", "www.far.test", Addr(), 53),
       true,
       true, false, true, false, {}, "blocked", std::string(kNoUDPKillSwitch),
       "verbose www.far.test:53 UDP blocked (" + std::string(kNoUDPKillSwitch) + ")"},
      {"a proxy without UDP, neither option", requestTo("tun", "www.far.test", Addr(), 443), false,
       false, false, true, false, {}, "blocked", std::string(kNoUDP),
       "verbose www.far.test:443 UDP blocked (" + std::string(kNoUDP) + ")"},
      {"no outbound set", requestTo("tun", "www.far.test", Addr(), 53), false, false, false, false,
       true, {}, "blocked", std::string(kNoUDP),
       "verbose www.far.test:53 UDP blocked (" + std::string(kNoUDP) + ")"},
      {"a proxy whose socket cannot open", requestTo("tun", "www.far.test", Addr(), 53), false,
       false,
       false, true, true, base::Error::New("refused"), "failed", "UDP through Tokyo: refused",
       "error www.far.test:53 error : UDP through Tokyo: refused"},
      {"a proxy that carries UDP", requestTo("tun", "www.far.test", Addr(), 443), true, false,
       false,
       true, true, {}, "closed", "", "info www.far.test:443" + close0},
      {"QUIC going directly with blockQuic on", requestTo("tun", "", ip("127.0.0.1"), 443), true,
       false,
       false, true, true, {}, "closed", "", "info 127.0.0.1:443" + close0},
      {"leak protection", requestTo("tun", "", ip("127.0.0.1"), 853), false, false, true, true,
       true, {},
       "blocked", std::string(kLeakDoT),
       "verbose 127.0.0.1:853 UDP blocked: " + std::string(kLeakDoT)},
      {"a name that cannot be resolved", requestTo("tun", "nowhere.test", Addr(), 53), false, false,
       false, true, true, {}, "failed", "cannot resolve nowhere.test",
       "error nowhere.test:53 error : cannot resolve nowhere.test"},
      {"the engine's own process", requestTo("tun", "x.ads.test", Addr(), 53, kSelfPort), false,
       false,
       false, true, true, {}, "", "", ""},
  };
  resolver_->fallback = Addr();
  resolver_->answers["echo.noquic.test"] = {ip("127.0.0.1")};
  resolver_->answers["www.far.test"] = {ip("127.0.0.1")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Profile p = pathProfile();
    p.Options.BlockQUIC = c.blockQuic;
    p.Options.KillSwitch = c.killSwitch;
    p.DNS.LeakProtection = c.leak;
    outs_ = std::make_shared<UdpSet>();
    outs_->udp = c.udp;
    outs_->failWith = c.listenFails;
    auto e = make(p, c.withOuts);
    auto flow = std::make_shared<MemoryFlow>();
    flow->Close();
    runTask(io_, e->HandleUDP(base::Call(), flow, c.request));
    EXPECT_TRUE(flow->closed());
    auto rows = e->tracker().List(true);
    auto lines = logTexts(*e);
    if (c.status.empty()) {
      EXPECT_TRUE(rows.empty());
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Status, c.status);
    EXPECT_EQ(rows[0].Error, c.error);
    EXPECT_EQ(rows[0].Network, "udp");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
  }
}

// A fault is contained in either step of a flow: while it opens (its proxy's socket) and
// while it relays (the flow's own read). Each is logged, the row finished with the internal
// error, the flow closed.
TEST_F(UdpTest, CapturedFlowContainsFaults) {
  class throwingSet final : public UdpSet {
    Task<Result<base::PacketConnPtr>> ListenPacket(base::Call, std::string, DialMeta) override {
      throw std::runtime_error("set in a bad state");
      co_return base::PacketConnPtr();
    }
  };
  // Readable at once, and its read faults.
  class faultingFlow final : public UDPConn {
   public:
    void Close() override { inner->Close(); }
    Task<Result<size_t>> ReadPacket(asio::mutable_buffer) override {
      throw std::runtime_error("read in a bad state");
      co_return 0;
    }
    Task<Result<size_t>> WritePacket(asio::const_buffer b) override {
      co_return co_await inner->WritePacket(b);
    }
    std::shared_ptr<MemoryFlow> inner = std::make_shared<MemoryFlow>();
  };
  Echo echo(io_.get_executor());
  resolver_->answers["www.far.test"] = {ip("127.0.0.1")};
  struct Case {
    std::string name;
    bool faultingSet;
    Request request;
    std::string fault;
  };
  const Case cases[] = {
      {"while opening", true, requestTo("tun", "www.far.test", Addr(), 53), "set in a bad state"},
      {"while relaying", false, requestTo("tun", "", ip("127.0.0.1"), echo.port()),
       "read in a bad state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.faultingSet) outs_ = std::make_shared<throwingSet>();
    auto e = make(pathProfile());
    auto flow = std::make_shared<faultingFlow>();
    runTask(io_, e->HandleUDP(base::Call(), flow, c.request));
    EXPECT_TRUE(flow->inner->closed());
    ConnInfo row = lastRow(*e);
    EXPECT_EQ(row.Status, "closed");
    EXPECT_EQ(row.Error, errInternal().message());
    const std::string line = "error internal error while handling a UDP connection (" + c.fault +
                             "); that connection was closed";
    auto lines = logTexts(*e);
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
  }
}

// Datagrams go both ways through a direct socket and through a proxy's, counted on the row;
// the proxy is asked for the destination by name and told who asks.
TEST_F(UdpTest, CapturedFlowRelaysBothWays) {
  Echo echo(io_.get_executor());
  outs_->to = echo.addr();
  resolver_->answers["www.far.test"] = {ip("127.0.0.1")};
  auto e = make(pathProfile());
  struct Case {
    std::string name;
    Request request;
    std::string target;
  };
  const Case cases[] = {
      {"direct", requestTo("tun", "", ip("127.0.0.1"), echo.port()),
       "127.0.0.1:" + std::to_string(echo.port())},
      {"through a proxy", requestTo("tun", "www.far.test", Addr(), 53), "www.far.test:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flow = std::make_shared<MemoryFlow>();
    runTask(io_, [](std::shared_ptr<Engine> eng, std::shared_ptr<MemoryFlow> f,
                    Request r) -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      testing::Background<int> serving(ex, serveFlow(eng, f, r));
      f->send("ping");
      f->send("pong!");
      co_await until([&] { return f->got().size() == 2; });
      EXPECT_EQ(lastRow(*eng).Status, "open");
      f->Close();
      (void)co_await serving.result();
    }(e, flow, c.request));
    EXPECT_EQ(flow->got(), (std::vector<std::string>{"echo:ping", "echo:pong!"}));
    ConnInfo row = lastRow(*e);
    EXPECT_EQ(row.Status, "closed");
    EXPECT_EQ(row.Sent, 9u);
    EXPECT_EQ(row.Received, 19u);
    EXPECT_EQ(logTexts(*e).back(),
              "info " + c.target + " close, 9 bytes sent, 19 bytes received, lifetime 00:00:00");
  }
  ASSERT_EQ(outs_->sockets.size(), 1u);
  EXPECT_EQ(outs_->sockets[0]->asked, (std::vector<std::string>{"www.far.test:53", "www.far.test:53"}));
  EXPECT_EQ(outs_->refs, std::vector<std::string>{"p1"});
  DialMeta meta{0, "", "www.far.test"};
  EXPECT_EQ(outs_->metas, std::vector<DialMeta>{meta});
}

// A flow's directions hold no buffer while they wait, and borrow a datagram-sized one from
// the loop's pool for each datagram: two buffers serve every datagram of both directions.
TEST_F(UdpTest, CapturedFlowHoldsBuffersOnlyWhileMoving) {
  Echo echo(io_.get_executor());
  auto e = make(pathProfile());
  auto flow = std::make_shared<MemoryFlow>();
  runTask(io_, [](std::shared_ptr<Engine> eng, std::shared_ptr<MemoryFlow> f,
                  Request r) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const size_t lentBefore = base::RelayBuffer::inUse();
    testing::Background<int> serving(ex, serveFlow(eng, f, r));
    f->send("0");
    co_await until([&] { return f->got().size() == 1; });
    co_await testing::settle();
    EXPECT_EQ(lastRow(*eng).Status, "open");
    EXPECT_EQ(base::RelayBuffer::inUse(), lentBefore);  // idle both ways
    for (int i = 1; i < 20; ++i) {
      f->send(std::to_string(i));
      f->send(std::to_string(i) + "+");
      co_await until([&] { return f->got().size() == size_t(2 * i + 1); });
    }
    co_await testing::settle();
    EXPECT_EQ(base::RelayBuffer::inUse(), lentBefore);
    f->Close();
    (void)co_await serving.result();
  }(e, flow, requestTo("tun", "", ip("127.0.0.1"), echo.port())));
  ASSERT_EQ(flow->got().size(), 39u);
  std::set<const void*> buffers;
  for (const auto& b : flow->readInto()) {
    EXPECT_EQ(b.size(), base::RelayBuffer::kDatagramSize);
    buffers.insert(b.data());
  }
  for (const void* p : flow->wroteFrom()) buffers.insert(p);
  EXPECT_LE(buffers.size(), 2u);
}

// Traffic in either direction keeps a flow up: datagrams 59 s apart to a peer that never
// answers do; 60 s without any ends the flow, and its row is closed.
TEST_F(UdpTest, CapturedFlowIdle) {
  Echo sink(io_.get_executor(), false);
  auto e = make(pathProfile());
  auto flow = std::make_shared<MemoryFlow>();
  runTask(io_, [](std::shared_ptr<Engine> eng, std::shared_ptr<MemoryFlow> f, Request r,
                  testing::ManualClock& clock, Echo& peer) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    testing::Background<int> serving(ex, serveFlow(eng, f, r));
    f->send("1");
    co_await until([&] { return peer.received() == 1; });
    for (int i = 2; i <= 4; ++i) {
      clock.advance(59s);
      co_await testing::settle();
      EXPECT_FALSE(f->closed());
      f->send(std::to_string(i));
      co_await until([&] { return peer.received() == i; });
    }
    EXPECT_EQ(lastRow(*eng).Status, "open");
    clock.advance(59s);
    co_await testing::settle();
    EXPECT_FALSE(f->closed());
    clock.advance(1s);
    (void)co_await serving.result();
    EXPECT_TRUE(f->closed());
  }(e, flow, requestTo("tun", "", ip("127.0.0.1"), sink.port()), clock_, sink));
  ConnInfo row = lastRow(*e);
  EXPECT_EQ(row.Status, "closed");
  EXPECT_EQ(row.Sent, 4u);
}

// A direct socket passes only its peer's datagrams; an IPv4-mapped peer is its IPv4 form.
TEST_F(UdpTest, DirectPacketDropsOtherSenders) {
  Echo echo(io_.get_executor());
  runTask(io_, [](Echo& peer) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto sock = base::listenUdp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}).value();
    auto mapped = base::AddrPort(ip("::ffff:127.0.0.1"), peer.port());
    directPacket pc(sock, mapped);
    EXPECT_EQ(pc.peer(), peer.addr());
    auto stranger = base::listenUdp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}).value();
    auto self = base::parseAddrPort(pc.localAddress()).value();
    const std::string junk = "junk";
    CO_ASSERT_TRUE(co_await stranger->writeTo(boost::asio::buffer(junk), self));
    co_await testing::settle();
    const std::string hi = "hi";
    CO_ASSERT_TRUE(co_await pc.writeTo(boost::asio::buffer(hi), PacketAddr(peer.addr())));
    std::vector<uint8_t> buf(100);
    auto got = co_await pc.readFrom(boost::asio::buffer(buf));
    CO_ASSERT_TRUE(testing::succeeded(got));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->size), "echo:hi");
    EXPECT_EQ(got->from, PacketAddr(peer.addr()));
    auto named = co_await pc.writeTo(boost::asio::buffer(hi), PacketAddr::named("echo.test", 53));
    EXPECT_FALSE(named);
    stranger->close();
    pc.close();
  }(echo));
}

// ---- the packet router ----

Request assoc(uint16_t srcPort = 40000) {
  return requestTo("system", "", Addr(), 0, srcPort);
}

Task<Result<std::string>> readOne(PacketRouterPtr r, PacketAddr& from, size_t size = 1000) {
  std::vector<uint8_t> buf(size);
  auto got = co_await r->readFrom(boost::asio::buffer(buf));
  if (!got) co_return base::fail(got.error());
  from = got->from;
  co_return std::string(buf.begin(), buf.begin() + got->size);
}

// Replies come back under the destination exactly as the client wrote it, while the
// decision used the name in lower case; a reply longer than the reader's buffer is cut.
TEST_F(UdpTest, RouterRepliesUnderTheDestinationAsWritten) {
  Echo echo(io_.get_executor());
  model::Profile p = pathProfile();
  p.Options.HandleDirect = true;
  auto e = make(p);
  auto r = e->NewPacketRouter(base::Call(), io_.get_executor(), assoc());
  runTask(io_, [](PacketRouterPtr rt, Echo& peer, std::shared_ptr<FakeResolver> res) -> Task<void> {
    const auto dst = PacketAddr::named("Echo.TEST", peer.port());
    const std::string q = "question";
    CO_ASSERT_TRUE(co_await rt->writeTo(boost::asio::buffer(q), dst));
    PacketAddr from;
    auto got = co_await readOne(rt, from);
    CO_ASSERT_TRUE(testing::succeeded(got));
    EXPECT_EQ(*got, "echo:question");
    EXPECT_EQ(from.toString(), "Echo.TEST:" + std::to_string(peer.port()));
    {
      std::lock_guard lock(res->mu);
      EXPECT_EQ(res->host, "echo.test");
    }
    CO_ASSERT_TRUE(co_await rt->writeTo(boost::asio::buffer(q), dst));
    auto cut = co_await readOne(rt, from, 4);
    EXPECT_EQ(cut.value_or(""), "echo");
    rt->close();
  }(r, echo, resolver_));
  EXPECT_EQ(lastRow(*e).Host, "echo.test");
  EXPECT_EQ(lastRow(*e).Sent, 16u);
  EXPECT_EQ(e->tracker().List(true).size(), 1u);  // one decision for both datagrams
}

// A refused destination gets the same error back for 10 s without a new decision, row or
// line; then it is decided anew.
TEST_F(UdpTest, RouterRemembersRefusals) {
  auto e = make(pathProfile());
  auto r = e->NewPacketRouter(base::Call(), io_.get_executor(), assoc());
  auto write = [&](std::string host) { return runTask(io_, sendTo(r, PacketAddr::named(host, 53))); };
  EXPECT_TRUE(testing::failedWith(write("x.ads.test"), ErrBlocked()));
  EXPECT_EQ(e->tracker().List(true).size(), 1u);
  EXPECT_EQ(logTexts(*e), std::vector<std::string>{"verbose x.ads.test:53 UDP blocked: rule Ads"});
  clock_.advance(9s);
  EXPECT_TRUE(testing::failedWith(write("x.ads.test"), ErrBlocked()));
  EXPECT_EQ(e->tracker().List(true).size(), 1u);
  EXPECT_EQ(logTexts(*e).size(), 1u);
  clock_.advance(1s);
  EXPECT_TRUE(testing::failedWith(write("x.ads.test"), ErrBlocked()));
  EXPECT_EQ(e->tracker().List(true).size(), 2u);
  EXPECT_EQ(logTexts(*e).size(), 2u);
  // The engine's own traffic and QUIC under a rule that blocks it are refused too.
  auto self = e->NewPacketRouter(base::Call(), io_.get_executor(), assoc(kSelfPort));
  auto own = runTask(io_, sendTo(self, PacketAddr::named("a.test", 53)));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "connection loop");
  EXPECT_EQ(logTexts(*e).back(),
            "error a.test:53 UDP blocked: connection loop (the engine's own traffic)");
  auto quic = runTask(io_, sendTo(r, PacketAddr::named("a.noquic.test", 443)));
  EXPECT_TRUE(testing::failedWith(quic, ErrBlocked()));
  EXPECT_EQ(logTexts(*e).back(),
            "verbose a.noquic.test:443 UDP blocked: " + std::string(kQUICRuleBlocked));
  self->close();
  r->close();
}

// The refusal memory holds 1024: a new refusal first drops the expired ones, and when none
// has expired starts over empty.
TEST_F(UdpTest, RouterRefusalMemoryBound) {
  struct Case {
    std::string name;
    int before;
    base::Duration gap;  // then the clock moves this far
    int after;
    size_t left;  // remembered after one more
  };
  const Case cases[] = {
      {"expired ones dropped", 1000, 10s, 24, 25},
      {"none expired: emptied", 1000, 5s, 24, 1},
      {"room left", 1000, 10s, 23, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = make(pathProfile());
    e->log().SetLevel("error");
    auto r = e->NewPacketRouter(base::Call(), io_.get_executor(), assoc());
    int n = 0;
    auto refuse = [&](int count) {
      runTask(io_, [](PacketRouterPtr rt, int from, int cnt) -> Task<void> {
        const std::string q = "q";
        for (int i = from; i < from + cnt; ++i) {
          auto st = co_await rt->writeTo(boost::asio::buffer(q),
                                        PacketAddr::named("h" + std::to_string(i) + ".ads.test", 53));
          EXPECT_FALSE(st);
        }
      }(r, n, count));
      n += count;
    };
    refuse(c.before);
    clock_.advance(c.gap);
    refuse(c.after);
    EXPECT_EQ(r->denials(), size_t(c.before + c.after));
    refuse(1);
    EXPECT_EQ(r->denials(), c.left);
    r->close();
  }
}

// The read deadline, and Close: a deadline in the past times out at once, one ahead fires
// with the clock; Close releases a waiting read, and afterwards both calls give the
// closed-socket error; the open destination's row is finished.
TEST_F(UdpTest, RouterDeadlinesAndClose) {
  Echo sink(io_.get_executor(), false);
  model::Profile p = pathProfile();
  p.Options.HandleDirect = true;
  auto e = make(p);
  auto r = e->NewPacketRouter(base::Call(), io_.get_executor(), assoc());
  runTask(io_, [](PacketRouterPtr rt, Echo& peer, testing::ManualClock& clock,
                  std::shared_ptr<Engine> eng) -> Task<void> {
    PacketAddr from;
    EXPECT_TRUE(rt->setReadDeadline(base::Clock::now() - 1s));
    EXPECT_TRUE(testing::failedWith(co_await readOne(rt, from), base::ErrTimeout()));
    EXPECT_TRUE(rt->setReadDeadline(base::Clock::now() + 5s));
    auto ex = co_await boost::asio::this_coro::executor;
    testing::Background<Result<std::string>> waiting(ex, readOne(rt, from));
    co_await testing::settle();
    EXPECT_FALSE(waiting.done());
    clock.advance(5s);
    auto timedOut = co_await waiting.result();
    EXPECT_TRUE(testing::failedWith(timedOut, base::ErrTimeout()));
    EXPECT_EQ(base::ErrTimeout().message(), "i/o timeout");
    EXPECT_TRUE(isTimeout(base::wrap(base::ErrTimeout(), "read")));

    const std::string q = "q";
    CO_ASSERT_TRUE(co_await rt->writeTo(boost::asio::buffer(q), PacketAddr(peer.addr())));
    EXPECT_EQ(rt->flows(), 1u);
    EXPECT_TRUE(rt->setReadDeadline(std::nullopt));
    testing::Background<Result<std::string>> pending(ex, readOne(rt, from));
    co_await testing::settle();
    rt->close();
    rt->close();
    EXPECT_TRUE(testing::failedWith(co_await pending.result(), base::ErrClosed()));
    EXPECT_TRUE(testing::failedWith(co_await readOne(rt, from), base::ErrClosed()));
    EXPECT_TRUE(testing::failedWith(co_await rt->writeTo(boost::asio::buffer(q), PacketAddr(peer.addr())),
                                    base::ErrClosed()));
    co_await until([&] { return rt->flows() == 0; });
    EXPECT_EQ(lastRow(*eng).Status, "closed");
  }(r, sink, clock_, e));
  EXPECT_EQ(r->denials(), 0u);  // the closed-socket error is not remembered
}

// A destination ends after 60 s without traffic; the next datagram opens it with a new
// decision.
TEST_F(UdpTest, RouterDestinationIdle) {
  Echo echo(io_.get_executor());
  model::Profile p = pathProfile();
  p.Options.HandleDirect = true;
  auto e = make(p);
  auto r = e->NewPacketRouter(base::Call(), io_.get_executor(), assoc());
  runTask(io_, [](PacketRouterPtr rt, Echo& peer, testing::ManualClock& clock,
                  std::shared_ptr<Engine> eng) -> Task<void> {
    const std::string q = "q";
    PacketAddr from;
    CO_ASSERT_TRUE(co_await rt->writeTo(boost::asio::buffer(q), PacketAddr(peer.addr())));
    CO_ASSERT_TRUE(testing::succeeded(co_await readOne(rt, from)));
    clock.advance(59s);
    co_await testing::settle();
    EXPECT_EQ(rt->flows(), 1u);
    clock.advance(1s);
    co_await until([&] { return rt->flows() == 0; });
    EXPECT_EQ(lastRow(*eng).Status, "closed");
    CO_ASSERT_TRUE(co_await rt->writeTo(boost::asio::buffer(q), PacketAddr(peer.addr())));
    EXPECT_EQ(rt->flows(), 1u);
    EXPECT_EQ(eng->tracker().List(true).size(), 2u);
    rt->close();
  }(r, echo, clock_, e));
}

// Two first datagrams to one destination from two threads at once both decide, but one
// flow stays; the other's socket is closed and its row finished.
TEST_F(UdpTest, RouterFirstDatagramsAtOnce) {
  Echo echo(io_.get_executor());
  model::Profile p = pathProfile();
  p.Options.HandleDirect = true;
  std::latch both(2);
  Deps d;
  d.Base = sockets_;
  d.Resolver = resolver_;
  d.Lookup = [&both](std::string_view, const base::AddrPort&, const base::AddrPort&) -> Result<AppInfo> {
    both.arrive_and_wait();  // each decision waits for the other
    return base::fail("no process");
  };
  auto e = Engine::New(dir_.path(), std::move(d)).value();
  ASSERT_TRUE(testing::succeeded(e->apply(p)));
  auto r = e->NewPacketRouter(base::Call(), io_.get_executor(), assoc());
  boost::asio::io_context other;
  auto work = boost::asio::make_work_guard(other);
  std::thread t([&] { other.run(); });
  std::promise<Status> second;
  boost::asio::co_spawn(other, sendTo(r, PacketAddr(echo.addr())),
                        [&](std::exception_ptr, Status st) { second.set_value(std::move(st)); });
  Status one = runTask(io_, sendTo(r, PacketAddr(echo.addr())));
  EXPECT_TRUE(testing::succeeded(one));
  auto secondDone = second.get_future();
  // The other write may need this loop (the flow it found may live here).
  runTask(io_, until([&] { return secondDone.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(testing::succeeded(secondDone.get()));
  EXPECT_EQ(r->flows(), 1u);
  runTask(io_, [](PacketRouterPtr rt, std::shared_ptr<Engine> eng) -> Task<void> {
    PacketAddr from;
    auto got = co_await readOne(rt, from);
    EXPECT_EQ(got.value_or(""), "echo:q");
    // The second flow was ended at once: its row is closed, the stored one's open.
    auto rows = eng->tracker().List(true);
    CO_ASSERT_TRUE(rows.size() == 2);
    std::vector<std::string> statuses = {rows[0].Status, rows[1].Status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<std::string>{"closed", "open"}));
    rt->close();
    co_await until([&] { return rt->flows() == 0; });
  }(r, e));
  work.reset();
  t.join();
}

// ---- the datagram contract ----

// The direct socket of a flow keeps the datagram contract towards its one peer.
base::PacketConnPtr peerFiltered(base::PacketConnPtr pc, const testing::PacketFarEnd& far) {
  return std::make_shared<core::directPacket>(std::move(pc), far.addr.addrPort());
}

// The packet router keeps it too, towards a loopback peer that it reaches directly through
// an engine of its own (no rule names "peer.test", so the profile's default sends it
// directly). The peer answers whoever wrote to it last, as the router's socket for that
// destination.
struct RouterPeer {
  testing::TempDir dir;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<base::UdpPacketConn> socket;
  PacketAddr lastSender;
};

Task<Result<testing::PacketPair>> routerPair() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto peer = std::make_shared<RouterPeer>();
  auto socket = base::listenUdp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  if (!socket) co_return base::fail(socket.error());
  peer->socket = *socket;
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answers["peer.test"] = {ip("127.0.0.1")};
  Deps d;
  d.Base = std::make_shared<LoopbackBase>();
  d.Resolver = resolver;
  d.SelfPID = kSelf;
  auto lookup = std::make_shared<FakeLookup>();
  d.Lookup = [lookup](std::string_view n, const base::AddrPort& s, const base::AddrPort& loc) {
    return (*lookup)(n, s, loc);
  };
  model::Profile profile = pathProfile();
  profile.Options.HandleDirect = true;
  peer->engine = engineWith(peer->dir.path(), std::move(d), profile);

  testing::PacketPair p;
  p.a = peer->engine->NewPacketRouter(base::Call(), ex, assoc());
  p.far.addr = *base::parseAddrPort(peer->socket->localAddress());
  p.far.name = "Peer.Test";
  p.far.send = [peer](std::string payload, PacketAddr) -> Task<Status> {
    co_return co_await peer->socket->writeTo(boost::asio::buffer(payload), peer->lastSender);
  };
  const PacketAddr self = p.far.addr;
  p.far.receive = [peer, self]() -> Task<Result<std::pair<std::string, PacketAddr>>> {
    std::vector<char> buf(70000);
    auto got = co_await peer->socket->readFrom(boost::asio::buffer(buf));
    if (!got) co_return base::fail(got.error());
    peer->lastSender = got->from;
    co_return std::make_pair(std::string(buf.data(), got->size), self);
  };
  p.keep = peer;
  co_return p;
}

testing::PacketCase routerCase() {
  testing::PacketTraits traits;
  traits.names = testing::PacketNames::resolved;
  traits.answersUnderName = true;
  return {"PacketRouter", traits, routerPair};
}

ORVO_PACKET_CONFORMANCE(Core,
                        testing::packetLayerCase("DirectPacketOverUdp4", testing::udp4Case(),
                                                 peerFiltered, {}),
                        routerCase());

}  // namespace
}  // namespace orvo::proxy::core

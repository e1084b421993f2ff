#include "proxy/tun/udp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/async_test.hpp"
#include "support/manual_clock.hpp"

namespace orvo::proxy::tun {
namespace {

using namespace std::chrono_literals;
using testing::failedWith;
using testing::runTask;
using testing::succeeded;

base::AddrPort udpEP(const char* s, uint16_t port) { return {*base::parseAddr(s), port}; }

const base::AddrPort kUdpDst = udpEP("203.0.113.7", 443);
base::AddrPort udpApp(uint16_t port) { return udpEP("198.18.0.1", port); }

// The stack's side of the sessions: records what they send.
struct UdpOwnerFake : udpOwner {
  struct Sent {
    base::AddrPort src, dst;
    std::vector<uint8_t> payload;
  };
  udpTable table;
  std::vector<Sent> sent;
  base::Error failSend;

  base::Status sendUDP(const base::AddrPort& src, const base::AddrPort& dst,
                       std::span<const uint8_t> payload) override {
    if (failSend) return base::fail(failSend);
    sent.push_back(Sent{src, dst, {payload.begin(), payload.end()}});
    return base::ok();
  }
  udpTable& udpSessions() override { return table; }
};

struct UdpFixture : ::testing::Test {
  testing::ManualClock clock;
  boost::asio::io_context io;
  std::shared_ptr<UdpOwnerFake> owner = std::make_shared<UdpOwnerFake>();
  ~UdpFixture() override { owner->table.closeAll(); }

  udpTable::found get(uint16_t appPort, const base::AddrPort& dst = kUdpDst) {
    return owner->table.get(owner, udpApp(appPort), dst, clock.now());
  }
  udpSessionPtr session(uint16_t appPort) { return get(appPort).session; }
  bool send(const udpSessionPtr& s, std::vector<uint8_t> p) { return s->deliver(p, clock.now()); }
  base::Result<std::vector<uint8_t>> read(const udpSessionPtr& s, size_t cap = 2048) {
    return runTask(io, readTask(s, cap));
  }
  static base::Task<base::Result<std::vector<uint8_t>>> readTask(udpSessionPtr s, size_t cap) {
    std::vector<uint8_t> buf(cap);
    auto n = co_await s->Read(buf);
    if (!n) co_return base::fail(n.error());
    buf.resize(*n);
    co_return buf;
  }
  testing::Background<base::Result<std::vector<uint8_t>>> readLater(const udpSessionPtr& s) {
    return {io.get_executor(), readTask(s, 2048)};
  }
  void turn() { runTask(io, testing::settle()); }
};

TEST_F(UdpFixture, QueueAndTableLimits) {
  // The 129th waiting datagram of one session is dropped; one read makes room again.
  auto s = session(1);
  for (size_t i = 0; i < kUDPQueueLen; ++i) ASSERT_TRUE(send(s, {uint8_t(i)}));
  EXPECT_FALSE(send(s, {0xff}));
  EXPECT_EQ(owner->table.queued().load(), 128);
  EXPECT_EQ(read(s).value(), std::vector<uint8_t>{0});
  EXPECT_TRUE(send(s, {0xfe}));

  // 32768 waiting in all: the next datagram of any session is dropped until one is read.
  std::vector<udpSessionPtr> all{s};
  for (uint16_t p = 2; p <= 256; ++p) {
    all.push_back(session(p));
    for (size_t i = 0; i < kUDPQueueLen; ++i) ASSERT_TRUE(send(all.back(), {1}));
  }
  EXPECT_EQ(owner->table.queued().load(), kUDPMaxQueued);
  auto extra = session(300);
  EXPECT_FALSE(send(extra, {2}));
  EXPECT_TRUE(read(all[5]));
  EXPECT_TRUE(send(extra, {2}));

  // Ending sessions gives their payloads back to the global count.
  owner->table.closeAll();
  EXPECT_EQ(owner->table.queued().load(), 0);
  EXPECT_FALSE(get(1).session);
}

TEST_F(UdpFixture, SixteenThousandSessionsAtMost) {
  std::vector<udpSessionPtr> held;
  for (uint32_t i = 0; i < kUDPMaxSessions; ++i) {
    auto f = owner->table.get(owner, udpApp(static_cast<uint16_t>(1 + i % 60000)),
                              udpEP(i < 60000 ? "203.0.113.7" : "203.0.113.8", 53), clock.now());
    ASSERT_TRUE(f.session);
    ASSERT_TRUE(f.made);
    held.push_back(f.session);
  }
  EXPECT_FALSE(get(1, udpEP("203.0.113.9", 53)).session);
  auto again = get(1, udpEP("203.0.113.7", 53));  // an existing flow is still found
  EXPECT_EQ(again.session, held[0]);
  EXPECT_FALSE(again.made);
  EXPECT_TRUE(held[1]->Close());  // one ends: room for one more
  EXPECT_TRUE(get(1, udpEP("203.0.113.9", 53)).made);
  EXPECT_EQ(owner->table.counts(), std::make_pair(uint64_t{kUDPMaxSessions}, uint64_t{16385}));
}

TEST_F(UdpFixture, ReadCutsAndDeadlines) {
  auto s = session(1);
  // A 3000-byte datagram into 2048 bytes: the rest is lost, the next read gets the next one.
  std::vector<uint8_t> big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
  ASSERT_TRUE(send(s, big));
  ASSERT_TRUE(send(s, {7, 7}));
  auto first = read(s);
  ASSERT_TRUE(succeeded(first));
  EXPECT_EQ(*first, std::vector<uint8_t>(big.begin(), big.begin() + 2048));
  EXPECT_EQ(read(s).value(), (std::vector<uint8_t>{7, 7}));

  // A past deadline: a waiting datagram still comes; with none the read fails at once.
  ASSERT_TRUE(s->SetReadDeadline(clock.now() - 1s));
  ASSERT_TRUE(send(s, {1}));
  EXPECT_EQ(read(s).value(), std::vector<uint8_t>{1});
  auto late = read(s);
  EXPECT_TRUE(failedWith(late, base::ErrTimeout()));
  // The zero time removes it: the read waits for the next datagram.
  ASSERT_TRUE(s->SetReadDeadline(base::TimePoint{}));
  auto waiting = readLater(s);
  turn();
  EXPECT_FALSE(waiting.done());
  ASSERT_TRUE(send(s, {2}));
  EXPECT_EQ(runTask(io, waiting.result()).value(), std::vector<uint8_t>{2});

  // A deadline set while a read waits reaches it; moving it later first is followed.
  auto timed = readLater(s);
  turn();
  ASSERT_TRUE(s->SetReadDeadline(clock.now() + 5s));
  ASSERT_TRUE(s->SetReadDeadline(clock.now() + 10s));
  clock.advance(5s);
  turn();
  EXPECT_FALSE(timed.done());
  clock.advance(5s);
  EXPECT_TRUE(failedWith(runTask(io, timed.result()), base::ErrTimeout()));
  // The session stays live: a new deadline, and a datagram comes.
  ASSERT_TRUE(s->SetReadDeadline(clock.now() + 1s));
  ASSERT_TRUE(send(s, {3}));
  EXPECT_EQ(read(s).value(), std::vector<uint8_t>{3});
  // A past deadline set while a read waits ends it.
  ASSERT_TRUE(s->SetReadDeadline(base::TimePoint{}));
  auto cut = readLater(s);
  turn();
  ASSERT_TRUE(s->SetReadDeadline(clock.now()));
  EXPECT_TRUE(failedWith(runTask(io, cut.result()), base::ErrTimeout()));
}

// Waiting for readability takes nothing: it returns at a datagram, which the next read
// then gets at once; it follows the read deadline, and an end lets it go for the read to
// fail with the reason.
TEST_F(UdpFixture, WaitReadableTakesNothing) {
  auto s = session(1);
  auto waitLater = [&] {
    return testing::Background<base::Status>(
        io.get_executor(), [](udpSessionPtr session) -> base::Task<base::Status> {
          co_return co_await session->WaitReadable();
        }(s));
  };
  auto waiting = waitLater();
  turn();
  EXPECT_FALSE(waiting.done());
  ASSERT_TRUE(send(s, {1}));
  ASSERT_TRUE(succeeded(runTask(io, waiting.result())));
  EXPECT_TRUE(succeeded(runTask(io, waitLater().result())));  // still there
  EXPECT_EQ(owner->table.queued().load(), 1);
  EXPECT_EQ(read(s).value(), std::vector<uint8_t>{1});

  ASSERT_TRUE(s->SetReadDeadline(clock.now() + 5s));
  auto timed = waitLater();
  turn();
  EXPECT_FALSE(timed.done());
  clock.advance(5s);
  EXPECT_TRUE(failedWith(runTask(io, timed.result()), base::ErrTimeout()));
  ASSERT_TRUE(s->SetReadDeadline(base::TimePoint{}));

  auto ending = waitLater();
  turn();
  EXPECT_FALSE(ending.done());
  s->end(base::ErrEOF());
  EXPECT_TRUE(succeeded(runTask(io, ending.result())));
  EXPECT_TRUE(failedWith(read(s), base::ErrEOF()));
}

TEST_F(UdpFixture, CloseAndANewSession) {
  auto s = session(1);
  ASSERT_TRUE(send(s, {1}));
  auto waiting = readLater(s);
  turn();
  ASSERT_TRUE(waiting.done());  // the waiting datagram
  auto blocked = readLater(s);
  turn();
  ASSERT_FALSE(blocked.done());
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(failedWith(runTask(io, blocked.result()), base::ErrClosed()));
  EXPECT_TRUE(s->Close());  // again: no error
  EXPECT_TRUE(failedWith(read(s), base::ErrClosed()));
  EXPECT_TRUE(failedWith(s->Write(std::vector<uint8_t>{1}), base::ErrClosed()));
  EXPECT_FALSE(send(s, {2}));
  EXPECT_FALSE(owner->table.lookup(udpApp(1), kUdpDst));
  auto fresh = get(1);
  ASSERT_TRUE(fresh.made);
  EXPECT_NE(fresh.session, s);
  EXPECT_EQ(fresh.session->meta().Network, "udp");
  EXPECT_EQ(fresh.session->meta().Src, udpApp(1));
  EXPECT_EQ(fresh.session->meta().Dst, kUdpDst);
}

TEST_F(UdpFixture, IdleSweep) {
  auto quiet = session(1);
  auto busy = session(2);
  auto replied = session(3);
  clock.advance(31s);
  ASSERT_TRUE(send(busy, {1}));
  ASSERT_TRUE(replied->Write(std::vector<uint8_t>{1}));
  clock.advance(30s);  // quiet: 61 s; busy and replied: 30 s
  owner->table.sweep(clock.now(), 60s);
  EXPECT_TRUE(quiet->ended());
  EXPECT_TRUE(failedWith(read(quiet), base::ErrEOF()));
  EXPECT_FALSE(busy->ended());
  EXPECT_FALSE(replied->ended());
  EXPECT_EQ(owner->table.counts().first, 2u);
  // A datagram that could not be queued still counts as activity.
  for (size_t i = 1; i < kUDPQueueLen; ++i) ASSERT_TRUE(send(busy, {0}));  // full
  clock.advance(59s);
  EXPECT_FALSE(send(busy, {0}));
  clock.advance(2s);
  owner->table.sweep(clock.now(), 60s);
  EXPECT_FALSE(busy->ended());
  EXPECT_TRUE(replied->ended());
}

TEST_F(UdpFixture, ReplyAddresses) {
  struct Case {
    const char* name;
    base::AddrPort app;
    base::AddrPort dst;
    base::AddrPort from;  // unset: Write
    base::AddrPort wantSrc;
    bool familyError;
  };
  const Case cases[] = {
      {"write", udpApp(1), kUdpDst, {}, kUdpDst, false},
      {"from v4", udpApp(1), kUdpDst, udpEP("198.51.100.1", 53), udpEP("198.51.100.1", 53), false},
      {"from mapped v4", udpApp(1), kUdpDst, udpEP("::ffff:198.51.100.1", 53),
       udpEP("198.51.100.1", 53), false},
      {"from v6 into v4", udpApp(1), kUdpDst, udpEP("2001:db8::1", 53), {}, true},
      {"from v4 into v6",
       udpEP("fdfe:dcba:9876::1", 9),
       udpEP("2001:db8::7", 443),
       udpEP("198.51.100.1", 53),
       {},
       true},
      {"from v6 into v6", udpEP("fdfe:dcba:9876::1", 9), udpEP("2001:db8::7", 443),
       udpEP("2001:db8::1", 53), udpEP("2001:db8::1", 53), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner->sent.clear();
    auto s = owner->table.get(owner, c.app, c.dst, clock.now()).session;
    ASSERT_TRUE(s);
    const std::vector<uint8_t> p{1, 2, 3};
    auto r = c.from.isValid() ? s->WriteFrom(p, c.from) : s->Write(p);
    if (c.familyError) {
      EXPECT_TRUE(failedWith(r, ErrReplyFamily()));
      EXPECT_TRUE(owner->sent.empty());
      continue;
    }
    ASSERT_TRUE(succeeded(r));
    EXPECT_EQ(*r, 3u);
    ASSERT_EQ(owner->sent.size(), 1u);
    EXPECT_EQ(owner->sent[0].src, c.wantSrc);
    EXPECT_EQ(owner->sent[0].dst, c.app);
    EXPECT_EQ(owner->sent[0].payload, p);
  }
  // The stack's failure comes back unchanged and the session stays.
  owner->failSend = ErrDatagramTooLarge();
  auto s = session(1);
  EXPECT_TRUE(failedWith(s->Write(std::vector<uint8_t>{1}), ErrDatagramTooLarge()));
  EXPECT_FALSE(s->ended());
}

}  // namespace
}  // namespace orvo::proxy::tun

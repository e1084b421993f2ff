#include "support/packet_conformance.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/udp.hpp"
#include "support/async_test.hpp"

namespace orvo::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::ErrCanceled;
using base::ErrClosed;
using base::ErrTimeout;
using base::PacketAddr;
using base::PacketConn;
using base::Result;
using base::Status;
using base::Task;

namespace {

using Datagram = PacketConn::Datagram;

// A loopback UDP far end: the socket under test (connected to it when dial) and a plain
// socket that answers it.
Task<Result<PacketPair>> udpPair(const char* loopback, bool dial) {
  auto ex = co_await asio::this_coro::executor;
  const asio::ip::udp::endpoint any(asio::ip::make_address(loopback), 0);
  auto far = base::listenUdp(ex, any);
  if (!far) co_return base::fail(far.error());
  auto farAddr = base::parseAddrPort((*far)->localAddress());
  if (!farAddr) co_return base::fail(farAddr.error());
  Result<std::shared_ptr<base::UdpPacketConn>> a =
      dial ? base::dialUdp(ex, *farAddr) : base::listenUdp(ex, any);
  if (!a) co_return base::fail(a.error());
  auto aAddr = base::parseAddrPort((*a)->localAddress());
  if (!aAddr) co_return base::fail(aAddr.error());

  PacketPair p;
  p.a = *a;
  p.far.addr = *farAddr;
  std::shared_ptr<base::UdpPacketConn> b = *far;
  const PacketAddr to = *aAddr;
  p.far.send = [b, to](std::string payload, PacketAddr) -> Task<Status> {
    co_return co_await b->writeTo(asio::buffer(payload), to);
  };
  const PacketAddr self = *farAddr;
  p.far.receive = [b, self]() -> Task<Result<std::pair<std::string, PacketAddr>>> {
    std::vector<char> buf(70000);
    auto got = co_await b->readFrom(asio::buffer(buf));
    if (!got) co_return base::fail(got.error());
    co_return std::make_pair(std::string(buf.data(), got->size), self);
  };
  p.keep = b;
  co_return p;
}

Task<Result<PacketPair>> layered(PacketPairMaker below, PacketWrap wrap) {
  auto pair = co_await below();
  if (!pair) co_return base::fail(pair.error());
  pair->a = wrap(pair->a, pair->far);
  co_return std::move(*pair);
}

// Bytes that show a lost or reordered piece.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// One read: the datagram's text (cut to size) and its sender.
Task<Result<std::pair<std::string, PacketAddr>>> readText(base::PacketConnPtr pc,
                                                          size_t size = 70000) {
  std::vector<char> buf(size);
  auto got = co_await pc->readFrom(asio::buffer(buf));
  if (!got) co_return base::fail(got.error());
  co_return std::make_pair(std::string(buf.data(), got->size), got->from);
}

Task<Status> write(base::PacketConnPtr pc, std::string text, PacketAddr to) {
  co_return co_await pc->writeTo(asio::buffer(text), std::move(to));
}

}  // namespace

PacketCase udp4Case() {
  return {"Udp4", {}, [] { return udpPair("127.0.0.1", false); }};
}
PacketCase udp6Case() {
  return {"Udp6", {}, [] { return udpPair("::1", false); }};
}
PacketCase dialedUdp4Case() {
  return {"DialedUdp4", {}, [] { return udpPair("127.0.0.1", true); }};
}

PacketCase packetLayerCase(std::string name, PacketCase base, PacketWrap wrap,
                           PacketTraits traits) {
  return {std::move(name), traits,
          [below = std::move(base.make), wrap]() { return layered(below, wrap); }};
}

std::string packetConformanceName(const ::testing::TestParamInfo<PacketCase>& info) {
  return info.param.name;
}

void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

void PacketConformance::SetUp() {
  auto pair = runTask(io_, GetParam().make());
  if (!pair) GTEST_SKIP() << "no " << GetParam().name << " socket here: " << pair.error().message();
  p_ = std::move(*pair);
}

void PacketConformance::TearDown() {
  if (p_.a) p_.a->close();
  runTask(io_, settle());
  p_.a.reset();
  p_.far = {};
  p_.keep.reset();
  runTask(io_, settle());
}

Task<void> PacketConformance::pass(base::Duration d) {
  clock_.advance(d);
  co_await settle();
}

Task<void> PacketConformance::toFar(std::string text) {
  auto sent = co_await write(p_.a, text, p_.far.addr);
  CO_ASSERT_TRUE(succeeded(sent));
  auto got = co_await p_.far.receive();
  CO_ASSERT_TRUE(succeeded(got));
  EXPECT_EQ(got->first, text);
  EXPECT_EQ(got->second, p_.far.addr);
}

Task<void> PacketConformance::fromFar(std::string text) {
  auto sent = co_await p_.far.send(text, p_.far.addr);
  CO_ASSERT_TRUE(succeeded(sent));
  auto got = co_await readText(p_.a);
  CO_ASSERT_TRUE(succeeded(got));
  EXPECT_EQ(got->first, text);
  // The sender as the far end's address: an IPv4 one in IPv4 form.
  EXPECT_EQ(got->second, p_.far.addr) << got->second.toString();
}

// The suite lives in the support library: a test binary that links it without sockets of
// its own to run it through has nothing to instantiate.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PacketConformance);

TEST_P(PacketConformance, DatagramsStayWholeBothWays) {
  runTask(io_, [&]() -> Task<void> {
    co_await toFar("one");
    co_await toFar(pattern(1200));
    co_await fromFar("answer");
    // Two datagrams waiting are two reads, in order, never one run of bytes.
    for (const char* text : {"first", "second"}) {
      auto sent = co_await p_.far.send(text, p_.far.addr);
      CO_ASSERT_TRUE(succeeded(sent));
    }
    for (const char* text : {"first", "second"}) {
      auto got = co_await readText(p_.a);
      CO_ASSERT_TRUE(succeeded(got));
      EXPECT_EQ(got->first, text);
    }
  }());
}

TEST_P(PacketConformance, DatagramLargerThanTheBufferIsCut) {
  runTask(io_, [&]() -> Task<void> {
    co_await toFar("open");
    const std::string big = pattern(2000);
    auto sent = co_await p_.far.send(big, p_.far.addr);
    CO_ASSERT_TRUE(succeeded(sent));
    sent = co_await p_.far.send("next", p_.far.addr);
    CO_ASSERT_TRUE(succeeded(sent));
    // The read gets the head of the datagram; its rest is gone, and the next read gives
    // the next datagram whole.
    auto cut = co_await readText(p_.a, 10);
    CO_ASSERT_TRUE(succeeded(cut));
    EXPECT_EQ(cut->first, big.substr(0, 10));
    EXPECT_EQ(cut->second, p_.far.addr);
    auto next = co_await readText(p_.a);
    CO_ASSERT_TRUE(succeeded(next));
    EXPECT_EQ(next->first, "next");
  }());
}

TEST_P(PacketConformance, TypedPeers) {
  runTask(io_, [&]() -> Task<void> {
    const uint16_t port = p_.far.addr.port();
    switch (traits().names) {
      case PacketNames::refused: {
        // A name fails the write and sends nothing: the next datagram is the first there.
        auto named = co_await write(p_.a, "lost", PacketAddr::named("far.test", port));
        EXPECT_FALSE(named);
        co_await toFar("after");
        co_return;
      }
      case PacketNames::carried: {
        // Each peer goes out as written and its answer comes back under the same typed
        // peer: a name (capitals kept) is no address, an IPv4 peer no IPv6 one.
        const PacketAddr peers[] = {
            PacketAddr::named("Peer.Example", 5353),
            base::AddrPort(base::parseAddr("127.0.0.1").value(), 9),
            base::AddrPort(base::parseAddr("::1").value(), 9),
        };
        for (const auto& peer : peers) {
          auto sent = co_await write(p_.a, "to " + peer.toString(), peer);
          CO_ASSERT_TRUE(succeeded(sent));
          auto got = co_await p_.far.receive();
          CO_ASSERT_TRUE(succeeded(got));
          EXPECT_EQ(got->first, "to " + peer.toString());
          EXPECT_EQ(got->second, peer) << got->second.toString();
          auto answered = co_await p_.far.send("from " + peer.toString(), peer);
          CO_ASSERT_TRUE(succeeded(answered));
          auto back = co_await readText(p_.a);
          CO_ASSERT_TRUE(succeeded(back));
          EXPECT_EQ(back->first, "from " + peer.toString());
          EXPECT_EQ(back->second, peer) << back->second.toString();
          EXPECT_EQ(back->second.isName(), peer.isName());
        }
        co_return;
      }
      case PacketNames::resolved: {
        const PacketAddr named = PacketAddr::named(p_.far.name, port);
        auto sent = co_await write(p_.a, "by name", named);
        CO_ASSERT_TRUE(succeeded(sent));
        auto got = co_await p_.far.receive();
        CO_ASSERT_TRUE(succeeded(got));
        EXPECT_EQ(got->first, "by name");
        EXPECT_EQ(got->second, p_.far.addr);
        auto answered = co_await p_.far.send("answer", p_.far.addr);
        CO_ASSERT_TRUE(succeeded(answered));
        auto back = co_await readText(p_.a);
        CO_ASSERT_TRUE(succeeded(back));
        EXPECT_EQ(back->first, "answer");
        EXPECT_EQ(back->second, traits().answersUnderName ? named : p_.far.addr)
            << back->second.toString();
        co_return;
      }
    }
  }());
}

TEST_P(PacketConformance, CloseFailsPendingAndLaterOperations) {
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await toFar("open");
    std::vector<char> buf(64);
    Background<Result<Datagram>> read(ex, p_.a->readFrom(asio::buffer(buf)));
    co_await settle();
    EXPECT_FALSE(read.done());
    p_.a->close();
    p_.a->close();  // idempotent
    auto r = co_await read.result();
    EXPECT_TRUE(failedWith(r, ErrClosed()));
    auto later = co_await p_.a->readFrom(asio::buffer(buf));
    EXPECT_TRUE(failedWith(later, ErrClosed()));
    auto written = co_await write(p_.a, "late", p_.far.addr);
    EXPECT_TRUE(failedWith(written, ErrClosed()));
  }());
}

TEST_P(PacketConformance, CancellationBreaksAReadAndLosesNothing) {
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await toFar("open");
    std::vector<char> buf(64);
    auto [call, cancel] = base::Call().withCancel();
    Background<Result<Datagram>> read(ex, call.bound(p_.a->readFrom(asio::buffer(buf))));
    co_await settle();
    EXPECT_FALSE(read.done());
    cancel();
    auto r = co_await read.result();
    EXPECT_TRUE(failedWith(r, ErrCanceled()));
    // Reading is whole after it: the next datagram comes through.
    co_await fromFar("after");
    co_await toFar("still");
  }());
}

// Waiting for readability takes nothing, and a read without waiting reads only what is
// there: a relay borrows its buffer in between. A layer that cannot tell returns at once
// and reads with readFrom.
TEST_P(PacketConformance, ReadinessTakesNothing) {
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await toFar("open");
    std::vector<char> buf(64);
    EXPECT_FALSE(p_.a->tryReadFrom(asio::buffer(buf)).has_value());  // nothing there
    Background<Status> ready(ex, p_.a->waitReadable());
    co_await settle();
    const bool tells = !ready.done();
    auto sent = co_await p_.far.send("here", p_.far.addr);
    CO_ASSERT_TRUE(succeeded(sent));
    EXPECT_TRUE(succeeded(co_await ready.result()));
    EXPECT_TRUE(succeeded(co_await p_.a->waitReadable()));  // still there
    if (tells && traits().deadlines) {
      // A datagram waiting does not beat a past deadline, and stays.
      EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() - 1s)));
      EXPECT_TRUE(failedWith(co_await p_.a->waitReadable(), ErrTimeout()));
      EXPECT_TRUE(succeeded(p_.a->setReadDeadline(std::nullopt)));
    }
    std::optional<Result<Datagram>> got = p_.a->tryReadFrom(asio::buffer(buf));
    if (!got) got = co_await p_.a->readFrom(asio::buffer(buf));
    CO_ASSERT_TRUE(succeeded(*got));
    EXPECT_EQ(std::string(buf.data(), (*got)->size), "here");
    EXPECT_EQ((*got)->from, p_.far.addr);
    EXPECT_FALSE(p_.a->tryReadFrom(asio::buffer(buf)).has_value());
  }());
}

TEST_P(PacketConformance, ReadDeadline) {
  if (!traits().deadlines) GTEST_SKIP() << "the " << GetParam().name << " socket has no deadline";
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await toFar("open");
    std::vector<char> buf(64);
    // A future deadline cuts a read that gets nothing, when it passes and not before.
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() + 30ms)));
    Background<Result<Datagram>> waiting(ex, p_.a->readFrom(asio::buffer(buf)));
    co_await settle();
    co_await pass(29ms);
    EXPECT_FALSE(waiting.done());
    co_await pass(1ms);
    auto r = co_await waiting.result();
    EXPECT_TRUE(failedWith(r, ErrTimeout()));
    // Past it, a new read fails at once.
    r = co_await p_.a->readFrom(asio::buffer(buf));
    EXPECT_TRUE(failedWith(r, ErrTimeout()));

    // A past deadline fails a read even with a datagram waiting, which stays.
    auto sent = co_await p_.far.send("data", p_.far.addr);
    CO_ASSERT_TRUE(succeeded(sent));
    co_await settle();
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() - 1s)));
    r = co_await p_.a->readFrom(asio::buffer(buf));
    EXPECT_TRUE(failedWith(r, ErrTimeout()));
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(std::nullopt)));
    auto got = co_await readText(p_.a);
    CO_ASSERT_TRUE(succeeded(got));
    EXPECT_EQ(got->first, "data");

    // A deadline moved later, or cleared, before it passes cuts nothing.
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() + 20ms)));
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() + 1h)));
    co_await pass(40ms);
    co_await fromFar("z");
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() + 10ms)));
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(std::nullopt)));
    Background<Result<std::pair<std::string, PacketAddr>>> kept(ex, readText(p_.a));
    co_await settle();
    co_await pass(20ms);
    EXPECT_FALSE(kept.done());
    sent = co_await p_.far.send("late", p_.far.addr);
    CO_ASSERT_TRUE(succeeded(sent));
    auto late = co_await kept.result();
    CO_ASSERT_TRUE(succeeded(late));
    EXPECT_EQ(late->first, "late");
  }());
}

}  // namespace orvo::testing

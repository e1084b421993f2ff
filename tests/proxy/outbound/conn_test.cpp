#include "proxy/outbound/conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "base/memory_pipe.hpp"
#include "base/relay.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "proxy/outbound/guard.hpp"
#include "proxy/outbound/proxy.hpp"
#include "proxy/outbound/target.hpp"
#include "proxy/wire/buf_conn.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/stream_conformance.hpp"
#include "support/stream_pair.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using orvo::testing::Background;
using orvo::testing::failedWith;
using orvo::testing::runTask;
using orvo::testing::settle;
using orvo::testing::succeeded;
using base::Clock;

base::Task<std::string> readString(base::Stream& s, size_t max) {
  std::string out(max, '\0');
  auto n = co_await s.readSome(asio::buffer(out));
  if (!n) co_return "error: " + n.error().message();
  out.resize(*n);
  co_return out;
}

base::Task<base::Status> writeString(base::Stream& s, std::string text) {
  co_return co_await s.writeAll(asio::buffer(text));
}

class StreamTest : public ::testing::Test {
 protected:
  orvo::testing::ManualClock clock;
  asio::io_context io;
};

using DeadlineConnTest = StreamTest;

TEST_F(DeadlineConnTest, ReadTimesOutAndLosesNothing) {
  runTask(io, [&]() -> base::Task<void> {
    auto [a, b] = base::memoryPipe(io.get_executor());
    auto c = newDeadlineConn(a);
    EXPECT_TRUE(c->setReadDeadline(Clock::now() + 50ms));
    char buf[8];
    Background<base::Result<size_t>> cut(io.get_executor(), c->readSome(asio::buffer(buf)));
    co_await settle();
    clock.advance(49ms);
    co_await settle();
    EXPECT_FALSE(cut.done());
    clock.advance(1ms);
    EXPECT_TRUE(failedWith(co_await cut.result(), base::ErrTimeout()));
    // Still past the deadline: fails at once, also for data that came meanwhile.
    CO_ASSERT_TRUE(succeeded(co_await writeString(*b, "hello")));
    co_await settle();
    EXPECT_TRUE(failedWith(co_await c->readSome(asio::buffer(buf)), base::ErrTimeout()));
    // A cleared deadline lets reads go on with every byte, in short reads.
    EXPECT_TRUE(c->setReadDeadline(std::nullopt));
    EXPECT_EQ(co_await readString(*c, 3), "hel");
    EXPECT_EQ(c->buffered(), 2u);
    EXPECT_EQ(co_await readString(*c, 8), "lo");
    // A read waiting with no deadline is not cut; one set meanwhile cuts it.
    auto ex = co_await asio::this_coro::executor;
    base::spawn(ex, "set deadline", [](std::shared_ptr<deadlineConn> conn) -> base::Task<void> {
      co_await settle();
      (void)conn->setReadDeadline(Clock::now() - 1s);
    }(c));
    EXPECT_TRUE(failedWith(co_await c->readSome(asio::buffer(buf)), base::ErrTimeout()));
    c->close();
  }());
}

TEST_F(DeadlineConnTest, EndOfStreamAndClose) {
  runTask(io, [&]() -> base::Task<void> {
    auto [a, b] = base::memoryPipe(io.get_executor(), {.maxChunk = 2});
    auto c = newDeadlineConn(a);
    CO_ASSERT_TRUE(succeeded(co_await writeString(*b, "abc")));
    EXPECT_TRUE(b->closeWrite());
    EXPECT_EQ(co_await readString(*c, 8), "ab");
    EXPECT_EQ(co_await readString(*c, 8), "c");
    char end[4];
    EXPECT_TRUE(failedWith(co_await c->readSome(asio::buffer(end)), base::ErrEOF()));
    // Writes go straight through, half-close is passed on.
    CO_ASSERT_TRUE(succeeded(co_await writeString(*c, "up")));
    EXPECT_TRUE(c->closeWrite());
    EXPECT_EQ(co_await readString(*b, 8), "up");

    auto [x, y] = base::memoryPipe(io.get_executor());
    auto d = newDeadlineConn(x);
    auto ex = co_await asio::this_coro::executor;
    base::spawn(ex, "close", [](std::shared_ptr<deadlineConn> conn) -> base::Task<void> {
      co_await settle();
      conn->close();
      conn->close();  // idempotent
    }(d));
    char buf[4];
    EXPECT_TRUE(failedWith(co_await d->readSome(asio::buffer(buf)), base::ErrClosed()));
    // The inner stream was closed: its peer reads the end.
    EXPECT_TRUE(failedWith(co_await y->readSome(asio::buffer(buf)), base::ErrEOF()));
  }());
}

TEST_F(DeadlineConnTest, CancelledReadKeepsTheData) {
  runTask(io, [&]() -> base::Task<void> {
    auto [a, b] = base::memoryPipe(io.get_executor());
    auto c = newDeadlineConn(a);
    auto [call, cancel] = base::Call::background().withTimeout(30ms);
    char buf[8];
    Background<base::Result<size_t>> r(io.get_executor(),
                                       call.bound(c->readSome(asio::buffer(buf))));
    co_await settle();
    clock.advance(30ms);
    EXPECT_TRUE(failedWith(co_await r.result(), base::ErrDeadlineExceeded()));
    cancel();
    CO_ASSERT_TRUE(succeeded(co_await writeString(*b, "kept")));
    EXPECT_EQ(co_await readString(*c, 8), "kept");
    c->close();
  }());
}

TEST_F(DeadlineConnTest, WriteDeadline) {
  runTask(io, [&]() -> base::Task<void> {
    // A writer blocked on a full pipe when its deadline passes closes the whole stream. The
    // deadline is brought near only once the write waits (one already past when the write
    // starts fails it at once and leaves the stream open, as below).
    auto [a, b] = base::memoryPipe(io.get_executor(), {.bufferSize = 16});
    auto c = newDeadlineConn(a);
    EXPECT_TRUE(c->setWriteDeadline(Clock::now() + 1h));
    Background<base::Status> written(io.get_executor(), writeString(*c, std::string(1024, 'x')));
    co_await settle();
    EXPECT_FALSE(written.done());
    EXPECT_TRUE(c->setWriteDeadline(Clock::now() + 50ms));
    co_await settle();
    EXPECT_FALSE(written.done());
    clock.advance(50ms);
    EXPECT_TRUE(failedWith(co_await written.result(), base::ErrTimeout()));
    char buf[4];
    EXPECT_TRUE(failedWith(co_await c->readSome(asio::buffer(buf)), base::ErrClosed()));

    // A deadline already past writes nothing; a cleared one writes again.
    auto [x, y] = base::memoryPipe(io.get_executor());
    auto d = newDeadlineConn(x);
    EXPECT_TRUE(d->setWriteDeadline(Clock::now() - 1ms));
    EXPECT_TRUE(failedWith(co_await writeString(*d, "lost"), base::ErrTimeout()));
    EXPECT_EQ(y->buffered(), 0u);
    EXPECT_TRUE(d->setWriteDeadline(Clock::now() + 1h));
    CO_ASSERT_TRUE(succeeded(co_await writeString(*d, "sent")));
    EXPECT_TRUE(d->setWriteDeadline(std::nullopt));
    CO_ASSERT_TRUE(succeeded(co_await writeString(*d, "!")));
    EXPECT_EQ(co_await readString(*y, 8), "sent!");
    d->close();
  }());
}

TEST_F(StreamTest, BufConnDrainsReadAheadFirst) {
  runTask(io, [&]() -> base::Task<void> {
    auto [a, b] = base::memoryPipe(io.get_executor());
    auto c = std::make_shared<wire::bufConn>(a, std::vector<uint8_t>{'a', 'h', 'e', 'a', 'd'});
    CO_ASSERT_TRUE(succeeded(co_await writeString(*b, "rest")));
    co_await settle();
    EXPECT_EQ(c->buffered(), 9u);
    EXPECT_EQ(co_await readString(*c, 2), "ah");
    CO_ASSERT_TRUE(succeeded(co_await c->waitReadable()));
    // The read-ahead bytes are not topped up from the stream.
    EXPECT_EQ(co_await readString(*c, 16), "ead");
    EXPECT_EQ(co_await readString(*c, 16), "rest");
    EXPECT_EQ(c->inner(), a.get());
    CO_ASSERT_TRUE(succeeded(co_await writeString(*c, "out")));
    EXPECT_EQ(co_await readString(*b, 8), "out");
    c->close();
  }());
}

// Notes the largest buffer a reader offered the stream it wraps, by either read.
class BufferSizes final : public base::StreamWrapper {
 public:
  using base::StreamWrapper::StreamWrapper;
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer buf) override {
    largest = std::max(largest, buf.size());
    return base::StreamWrapper::tryReadSome(buf);
  }
  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override {
    largest = std::max(largest, buf.size());
    return base::StreamWrapper::readSome(buf);
  }
  size_t largest = 0;
};

// A busy inner stream is pumped in large blocks, every byte in order; once idle the pump
// holds no block, and the next lone byte comes in an ordinary one.
TEST_F(DeadlineConnTest, BusyStreamPumpedInLargeBlocksAndNoneHeldOnceIdle) {
  runTask(io, [&]() -> base::Task<void> {
    auto [a, b] = base::memoryPipe(io.get_executor(), {.bufferSize = 1 << 20});
    auto sizes = std::make_shared<BufferSizes>(a);
    auto c = newDeadlineConn(sizes);
    std::string data(2 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    Background<base::Status> sent(io.get_executor(), b->writeAll(asio::buffer(data)));
    std::string got(data.size(), '\0');
    CO_ASSERT_TRUE(succeeded(co_await base::readFull(*c, asio::buffer(got))));
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(succeeded(co_await sent.result()));
    EXPECT_EQ(sizes->largest, base::RelayBuffer::kLargeSize);
    co_await settle();
    EXPECT_EQ(base::RelayBuffer::inUse(), 0u);
    sizes->largest = 0;
    CO_ASSERT_TRUE(succeeded(co_await writeString(*b, "x")));
    EXPECT_EQ(co_await readString(*c, 8), "x");
    EXPECT_EQ(sizes->largest, base::RelayBuffer::kSize);
    c->close();
    b->close();
  }());
}

// A relay may move bytes around a layer (splice between the sockets) only where the layer
// passes them through unchanged: bufConn once its read-ahead is out, and a route tag; never
// the deadline pump, which holds bytes of its own.
TEST_F(StreamTest, SocketReachedOnlyThroughLayersThatKeepTheBytes) {
  orvo::testing::TempDir dir;
  runTask(io, [&]() -> base::Task<void> {
    auto pair = co_await orvo::testing::connectedPair(orvo::testing::PairKind::tcp4, dir);
    CO_ASSERT_TRUE(succeeded(pair));
    auto [near, far] = *pair;
    int fd = near->spliceFd();
    CO_ASSERT_TRUE(fd >= 0);
    auto ahead = std::make_shared<wire::bufConn>(near, std::vector<uint8_t>{'h', 'i'});
    EXPECT_EQ(ahead->spliceFd(), -1);
    EXPECT_EQ(co_await readString(*ahead, 8), "hi");
    EXPECT_EQ(ahead->spliceFd(), fd);
    EXPECT_EQ(withRoute(ahead, {"DIRECT"})->spliceFd(), fd);
    auto pumped = newDeadlineConn(far);
    EXPECT_EQ(pumped->spliceFd(), -1);
    pumped->close();
    near->close();
    EXPECT_EQ(ahead->spliceFd(), -1);
  }());
}

TEST_F(StreamTest, ReadSOCKSAddrFromStream) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string want;  // target text or error text
  };
  const std::vector<Case> cases = {
      {"ipv4", {0x01, 10, 0, 0, 1, 0x01, 0xBB}, "10.0.0.1:443"},
      {"name holding an address", {0x03, 3, '1', ':', ':', 0, 53}, "[1::]:53"},
      {"name", {0x03, 3, 'a', '.', 'b', 0, 80}, "a.b:80"},
      {"nothing", {}, "EOF"},
      {"type byte only", {0x01}, "EOF"},
      {"cut in the address", {0x01, 10, 0}, "unexpected EOF"},
      {"cut after the name length", {0x03, 5}, "EOF"},
      {"cut in the name", {0x03, 5, 'a'}, "unexpected EOF"},
      {"unknown type", {0x02, 1, 2}, "unknown address type 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = runTask(io, [&]() -> base::Task<std::string> {
      // One byte per read, so every field is assembled from short reads.
      auto [a, b] = base::memoryPipe(io.get_executor(), {.maxChunk = 1});
      if (!c.bytes.empty()) (void)co_await b->writeAll(asio::buffer(c.bytes));
      (void)b->closeWrite();
      auto t = co_await readSOCKSAddr(*a);
      co_return t ? t->String() : t.error().message();
    }());
    EXPECT_EQ(got, c.want);
  }
}

base::StreamPtr withDeadlines(base::StreamPtr s) { return newDeadlineConn(std::move(s)); }

base::StreamPtr withReadAhead(base::StreamPtr s) {
  return std::make_shared<wire::bufConn>(std::move(s), std::vector<uint8_t>{});
}

// The stream contract over the dialers' layers: deadlineConn over a stream without deadlines
// (a descriptor stream, as an SSH channel) and over the memory pipe, bufConn over TCP, and
// the two stacked as a handshake leaves them.
orvo::testing::StreamTraits pumped(orvo::testing::StreamTraits t) {
  t.deadlines = true;
  t.writeTimeoutCloses = true;
  t.readiness = true;
  return t;
}
ORVO_STREAM_CONFORMANCE(
    Outbound,
    orvo::testing::layerCase("DeadlineConnOverFd", orvo::testing::fdCase(), withDeadlines,
                             pumped(orvo::testing::fdCase().traits)),
    orvo::testing::layerCase("DeadlineConnOverPipe", orvo::testing::pipeCase(), withDeadlines,
                             pumped(orvo::testing::pipeCase().traits)),
    orvo::testing::layerCase("BufConnOverTcp", orvo::testing::tcp4Case(), withReadAhead),
    orvo::testing::layerCase(
        "BufConnOverDeadlineConnOverTcp",
        orvo::testing::layerCase("DeadlineConnOverTcp", orvo::testing::tcp4Case(), withDeadlines,
                                 pumped(orvo::testing::tcp4Case().traits)),
        withReadAhead));

// Counts how the relay reads the stream it wraps: reads that had to wait, and tries that
// found bytes without waiting.
class ReadProbe final : public base::StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override {
    ++waited;
    return StreamWrapper::readSome(buf);
  }
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer buf) override {
    auto r = StreamWrapper::tryReadSome(buf);
    if (r && *r) ++served;
    return r;
  }
  int waited = 0;
  int served = 0;
};

TEST_F(StreamTest, RelayOverWrappersKeepsThePooledFastPath) {
  orvo::testing::TempDir dir;
  runTask(io, [&]() -> base::Task<void> {
    auto a = co_await orvo::testing::connectedPair(orvo::testing::PairKind::tcp4, dir);
    auto b = co_await orvo::testing::connectedPair(orvo::testing::PairKind::tcp4, dir);
    CO_ASSERT_TRUE(succeeded(a) && succeeded(b));
    auto [client, tcpIn] = *a;
    auto [tcpOut, server] = *b;
    auto pumped = newDeadlineConn(tcpIn);
    auto probe = std::make_shared<ReadProbe>(
        std::make_shared<wire::bufConn>(pumped, std::vector<uint8_t>{'a', 'h', 'e', 'a', 'd'}));
    // Bytes already inside the layers: the read-ahead, and a block the pump holds.
    CO_ASSERT_TRUE(succeeded(co_await writeString(*client, "pumped")));
    CO_ASSERT_TRUE(co_await orvo::testing::loopUntil([&] { return pumped->buffered() >= 6; }));
    CO_ASSERT_TRUE(pumped->buffered() == 6u);

    auto ex = co_await asio::this_coro::executor;
    Background<base::RelayResult> relayed(ex, base::relay(base::Call(), probe, tcpOut));
    std::string got(11, '\0');
    CO_ASSERT_TRUE(succeeded(co_await base::readFull(*server, asio::buffer(got))));
    EXPECT_EQ(got, "aheadpumped");
    // Both were served by tries through bufConn and deadlineConn; no read had to wait.
    EXPECT_EQ(probe->served, 2);
    EXPECT_EQ(probe->waited, 0);

    // Idle, the relay and the pump hold no block and take none.
    co_await settle();
    uint64_t before = base::RelayBuffer::taken();
    co_await settle(100);
    EXPECT_EQ(base::RelayBuffer::taken(), before);
    EXPECT_EQ(base::RelayBuffer::inUse(), 0u);

    // And the relay still carries bytes both ways.
    CO_ASSERT_TRUE(succeeded(co_await writeString(*client, "more")));
    EXPECT_EQ(co_await readString(*server, 8), "more");
    CO_ASSERT_TRUE(succeeded(co_await writeString(*server, "back")));
    EXPECT_EQ(co_await readString(*client, 8), "back");
    client->close();
    server->close();
    auto r = co_await relayed.result();
    EXPECT_EQ(r.aToB, 15u);
    EXPECT_EQ(r.bToA, 4u);
    EXPECT_EQ(base::RelayBuffer::inUse(), 0u);
  }());
}

// A connected pair of loopback TCP streams.
base::Task<std::pair<base::StreamPtr, base::StreamPtr>> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = base::listenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  if (!acceptor) throw std::runtime_error(acceptor.error().message());
  auto ep = acceptor->local_endpoint();
  auto client = co_await base::connectTcp(base::Call::background(), ep);
  auto server = co_await base::acceptTcp(base::Call::background(), *acceptor);
  if (!client || !server) throw std::runtime_error("loopback connection failed");
  co_return std::make_pair(base::StreamPtr(*client), base::StreamPtr(*server));
}

// Guards work on any stream with deadlines: the memory pipe and loopback TCP.
class GuardTest : public ::testing::TestWithParam<bool> {
 protected:
  base::Task<std::pair<base::StreamPtr, base::StreamPtr>> pair() {
    if (GetParam()) co_return co_await tcpPair();
    auto [a, b] = base::memoryPipe(io.get_executor());
    co_return std::make_pair(base::StreamPtr(a), base::StreamPtr(b));
  }
  orvo::testing::ManualClock clock;
  asio::io_context io;
};

INSTANTIATE_TEST_SUITE_P(Streams, GuardTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Tcp" : "Pipe"; });

TEST_P(GuardTest, CancelledCallBreaksABlockedRead) {
  runTask(io, [&]() -> base::Task<void> {
    auto [client, server] = co_await pair();
    auto [call, cancel] = base::Call::background().withCancel();
    auto g = guard(call, client, std::nullopt);
    char buf[4];
    Background<base::Result<size_t>> read(io.get_executor(), client->readSome(asio::buffer(buf)));
    co_await settle();
    EXPECT_FALSE(read.done());
    std::thread([cancel = cancel] {
      cancel();  // from another thread, as a caller giving up would
    }).join();
    auto r = co_await read.result();
    CO_ASSERT_TRUE(failedWith(r, base::ErrTimeout()));
    base::Error err = g.finish(r.error());
    EXPECT_EQ(err.message(), "i/o timeout (context canceled)");
    EXPECT_TRUE(base::is(err, base::ErrTimeout()));
    EXPECT_TRUE(base::is(err, base::ErrCanceled()));
    // finish cleared the deadline: the stream reads again.
    CO_ASSERT_TRUE(succeeded(co_await writeString(*server, "ok")));
    EXPECT_EQ(co_await readString(*client, 4), "ok");
  }());
}

TEST_P(GuardTest, DeadlinesAndUnfiredFinish) {
  runTask(io, [&]() -> base::Task<void> {
    auto [client, server] = co_await pair();
    // The call's earlier deadline wins over the handshake's own.
    auto [call, cancel] = base::Call::background().withTimeout(40ms);
    EXPECT_EQ(earliest(call, Clock::now() + 1h), call.deadline());
    EXPECT_EQ(earliest(call, std::nullopt), call.deadline());
    // Earlier than the call's deadline however long the test took to get here.
    auto soon = *call.deadline() - 1ms;
    EXPECT_EQ(earliest(call, soon), soon);
    EXPECT_EQ(earliest(base::Call::background(), soon), soon);
    EXPECT_EQ(earliest(base::Call::background(), std::nullopt), std::nullopt);

    auto g = guard(call, client, Clock::now() + 1h);
    char buf[4];
    Background<base::Result<size_t>> read(io.get_executor(), client->readSome(asio::buffer(buf)));
    co_await settle();
    clock.advance(40ms);
    auto r = co_await read.result();
    CO_ASSERT_TRUE(failedWith(r, base::ErrTimeout()));
    // The stream's deadline (the call's) and the call's own end come at once; the guard has
    // fired and the call's error is added.
    (void)co_await call.wait();
    base::Error err = g.finish(r.error());
    EXPECT_TRUE(base::is(err, base::ErrDeadlineExceeded()));
    EXPECT_EQ(err.message(), "i/o timeout (context deadline exceeded)");
    cancel();

    // A handshake that ends before the call does keeps its own error.
    auto [live, stop] = base::Call::background().withCancel();
    auto g2 = guard(live, client, Clock::now() - 1s);
    r = co_await client->readSome(asio::buffer(buf));
    CO_ASSERT_TRUE(failedWith(r, base::ErrTimeout()));
    err = g2.finish(r.error());
    EXPECT_EQ(err.message(), "i/o timeout");
    EXPECT_FALSE(g2.finish(base::Error()));  // a second finish does nothing
    stop();
    // The call ending after finish no longer touches the stream.
    CO_ASSERT_TRUE(succeeded(co_await writeString(*server, "go")));
    EXPECT_EQ(co_await readString(*client, 4), "go");
  }());
}

}  // namespace
}  // namespace orvo::proxy::outbound

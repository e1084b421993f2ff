/*
 * Tests the TCP relay helpers: the size and clock text formatters, the test for errors that mean a
 * closed connection, and the Relay coroutine that copies bytes both ways between two streams. Each
 * relay test builds two in-memory pipes, client↔a and b↔server, and runs Relay(a, b, 0s) on the
 * fixture's io_context. It then drives the client and server ends and checks what each side reads
 * and the error Relay returns. The stream wrappers noHalfClose and throwingRead inject a side that
 * cannot half-close and a read that throws. The file ends by running the shared stream conformance
 * suite over doneConn.
 */
#include "proxy/core/tcp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/memory_pipe.hpp"
#include "base/socket_stream.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/stream_conformance.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;
using base::MemoryPipeEnd;
using Pipe = std::shared_ptr<MemoryPipeEnd>;

// Below 1024 the count is shown in bytes. 1536 / 1024 = 1.5 gives "1.5 KB". 1048575 is just under
// 1024 KB, yet it shows as "1024.0 KB", so rounding does not promote it to MB. 5 << 40 stays in GB
// as "5120.0 GB", so GB is the largest unit expected.
TEST(TcpTexts, SizeAndClock) {
  struct {
    uint64_t n;
    const char* want;
  } sizes[] = {
      {0, "0 bytes"},           {1023, "1023 bytes"},     {1024, "1.0 KB"},
      {1536, "1.5 KB"},         {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {5ull << 40, "5120.0 GB"},
  };
  for (const auto& c : sizes) EXPECT_EQ(sizeText(c.n), c.want) << c.n;
  // 3725 s is 1 h 2 min 5 s. 90000 s shows 25 hours, so hours do not wrap at a day. 59999 ms is
  // cut down to 59 s, not rounded up.
  EXPECT_EQ(clockText(3725s), "01:02:05");
  EXPECT_EQ(clockText(90000s), "25:00:00");
  EXPECT_EQ(clockText(59999ms), "00:00:59");
  EXPECT_EQ(clockText(0s), "00:00:00");
}

// EOF, closed, a wrapped closed error, reset, broken pipe and the plain message text all count as
// closed. An empty Error, a timeout and "connection refused" do not.
TEST(TcpTexts, ClosedErrors) {
  EXPECT_TRUE(isClosedErr(base::ErrEOF()));
  EXPECT_TRUE(isClosedErr(base::ErrClosed()));
  EXPECT_TRUE(isClosedErr(base::wrap(base::ErrClosed(), "read")));
  EXPECT_TRUE(isClosedErr(base::osError(boost::asio::error::connection_reset, "read")));
  EXPECT_TRUE(isClosedErr(base::osError(boost::asio::error::broken_pipe, "write")));
  EXPECT_TRUE(isClosedErr(base::Error::New("use of closed network connection")));
  EXPECT_FALSE(isClosedErr(base::Error()));
  EXPECT_FALSE(isClosedErr(base::ErrTimeout()));
  EXPECT_FALSE(isClosedErr(base::Error::New("connection refused")));
}

// A stream that cannot half-close.
class noHalfClose final : public base::StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  // Any closeWrite fails, so the relay must fall back to ending both directions together.
  base::Status closeWrite() override { return base::fail(base::Error::New("not supported")); }
};

// A stream whose reads throw.
class throwingRead final : public base::StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  // Throws before any read. The co_return only makes the function a coroutine.
  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer) override {
    throw std::runtime_error("bad state");
    co_return 0;
  }
  // The fast path throws too, so the fault is hit whichever read the relay tries first.
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer) override {
    throw std::runtime_error("bad state");
  }
};

// The idle test advances clock_ and expects the relay's idle limit to follow it.
class RelayTest : public ::testing::Test {
 protected:
  testing::ManualClock clock_;
  boost::asio::io_context io_;
};

// Stops at the first failed read, EOF or any other error, and returns whatever it had gathered.
base::Task<std::string> readAll(Pipe p) {
  std::string out;
  char buf[512];
  for (;;) {
    auto n = co_await p->readSome(asio::buffer(buf));
    if (!n) co_return out;
    out.append(buf, *n);
  }
}

// Takes the text by value so the buffer outlives the suspended write.
base::Task<base::Status> send(Pipe p, std::string text) {
  co_return co_await p->writeAll(asio::buffer(text));
}

// The client half-closes after its request; the response still arrives whole when both
// sides can half-close, and the relay ends without an error.
TEST_F(RelayTest, HalfCloseLetsTheResponseThrough) {
  // The relay joins a and b; the test acts as the client on `client` and as the server on
  // `server`.
  auto [client, a] = base::memoryPipe(io_.get_executor());
  auto [b, server] = base::memoryPipe(io_.get_executor());
  testing::runTask(io_, [](Pipe cl, Pipe ra, Pipe rb, Pipe sv) -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Background starts the relay on the executor; relay.done() and relay.result() let the test
    // watch it.
    testing::Background<base::Error> relay(ex, Relay(ra, rb, 0s));
    CO_ASSERT_TRUE(co_await send(cl, "request"));
    CO_ASSERT_TRUE(cl->closeWrite());
    EXPECT_EQ(co_await readAll(sv), "request");
    // Lets the relay run until nothing more happens, so the check below sees its settled state.
    co_await testing::settle();
    EXPECT_FALSE(relay.done()) << "the response direction is still open";
    // 100000 bytes is far more than readAll's 512-byte buffer, so the response crosses the relay
    // in many reads.
    const std::string response(100000, 'r');
    CO_ASSERT_TRUE(co_await send(sv, response));
    CO_ASSERT_TRUE(sv->closeWrite());
    EXPECT_EQ(co_await readAll(cl), response);
    base::Error err = co_await relay.result();
    EXPECT_FALSE(err) << err.message();
  }(client, a, b, server));
}

// When one side cannot half-close, the first end closes both at once, without an error.
TEST_F(RelayTest, NoHalfCloseEndsBothAtTheFirstEnd) {
  auto [client, a] = base::memoryPipe(io_.get_executor());
  auto [b, server] = base::memoryPipe(io_.get_executor());
  base::StreamPtr bb = std::make_shared<noHalfClose>(b);
  testing::runTask(io_, [](Pipe cl, Pipe ra, base::StreamPtr rb, Pipe sv) -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::Background<base::Error> relay(ex, Relay(ra, rb, 0s));
    CO_ASSERT_TRUE(co_await send(cl, "request"));
    CO_ASSERT_TRUE(cl->closeWrite());
    // The relay finishes after the client's closeWrite alone, without any server response.
    base::Error err = co_await relay.result();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(co_await readAll(sv), "request");
    // The client reads an empty string, because closing its side was part of the relay's end.
    EXPECT_EQ(co_await readAll(cl), "") << "the client sees the end at once";
  }(client, a, bb, server));
}

// The first direction's end decides; what the other direction ends with later does not
// change it.
TEST_F(RelayTest, FirstResultDecides) {
  auto [client, a] = base::memoryPipe(io_.get_executor());
  auto [b, server] = base::memoryPipe(io_.get_executor());
  testing::runTask(io_, [](Pipe cl, Pipe ra, Pipe rb, Pipe sv) -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::Background<base::Error> relay(ex, Relay(ra, rb, 0s));
    CO_ASSERT_TRUE(cl->closeWrite());  // first: a clean end of the client's direction
    EXPECT_EQ(co_await readAll(sv), "");
    // The server side closes after the client's direction already ended cleanly, and the
    // expectation below is that no error appears.
    sv->close();  // then the server's side goes away
    base::Error err = co_await relay.result();
    EXPECT_FALSE(err) << err.message();
  }(client, a, b, server));

  auto [client2, a2] = base::memoryPipe(io_.get_executor());
  // The server-side pipe is made with failOp set, and the expected relay result carries its
  // "injected failure" message.
  auto [b2, server2] = base::memoryPipe(io_.get_executor(), base::PipeOptions{.failOp = 1});
  testing::runTask(io_, [](Pipe cl, Pipe ra, Pipe rb) -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::Background<base::Error> relay(ex, Relay(ra, rb, 0s));
    CO_ASSERT_TRUE(co_await send(cl, "x"));  // the write to the server's side fails
    base::Error err = co_await relay.result();
    EXPECT_EQ(err.message(), "injected failure");
  }(client2, a2, b2));
}

// No byte in either direction for the idle limit ends the relay; bytes in one direction keep
// the other direction's waiting reads going.
TEST_F(RelayTest, IdleOnlyWhenBothDirectionsAreQuiet) {
  auto [client, a] = base::memoryPipe(io_.get_executor());
  auto [b, server] = base::memoryPipe(io_.get_executor());
  testing::runTask(io_, [](testing::ManualClock& clock, Pipe cl, Pipe ra, Pipe rb,
                           Pipe sv) -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    testing::Background<base::Error> relay(ex, Relay(ra, rb, 0s));
    testing::Background<std::string> clientReads(ex, readAll(cl));
    // Sends go at 300, 600, 900 and 1200 s, so neither direction is ever quiet for long.
    for (int i = 0; i < 4; ++i) {  // 1200 s of one-way traffic every 300 s
      clock.advance(300s);
      CO_ASSERT_TRUE(co_await send(cl, "tick"));
      co_await testing::settle();
      EXPECT_FALSE(relay.done()) << i;
    }
    // The test expects the end exactly 600 s after the last send: it is still open at 599 s and
    // ends one second later.
    clock.advance(599s);
    co_await testing::settle();
    EXPECT_FALSE(relay.done());
    clock.advance(1s);
    base::Error err = co_await relay.result();
    EXPECT_TRUE(base::is(err, base::ErrTimeout())) << err.message();
    // All four ticks reached the server. The client's background read sees an empty stream because
    // the timeout closed both sides.
    EXPECT_EQ(co_await readAll(sv), "ticktickticktick");
    EXPECT_EQ(co_await clientReads.result(), "");
  }(clock_, client, a, b, server));
}

// A throw inside a copy task becomes an "internal error:" result, and both peers still see the
// end.
TEST_F(RelayTest, FaultInACopyTaskClosesBoth) {
  auto [client, a] = base::memoryPipe(io_.get_executor());
  auto [b, server] = base::memoryPipe(io_.get_executor());
  base::StreamPtr bad = std::make_shared<throwingRead>(b);
  testing::runTask(io_, [](Pipe cl, Pipe ra, base::StreamPtr rb, Pipe sv) -> base::Task<void> {
    // Awaited directly rather than through Background, because nothing else needs to run alongside
    // it.
    base::Error err = co_await Relay(ra, rb, 0s);
    EXPECT_EQ(err.message(), "internal error: bad state");
    EXPECT_EQ(co_await readAll(cl), "");
    EXPECT_EQ(co_await readAll(sv), "");
  }(client, a, bad, server));
}

// The connection the local proxy port relays keeps the stream contract (splicing
// included): its handle is one without an entry, which finishing leaves alone.
base::StreamPtr finishedOnClose(base::StreamPtr s) {
  return std::make_shared<doneConn>(std::move(s),
                                    std::make_shared<Handle>(nullptr, nullptr, "", ""));
}
// Each layerCase wraps its base stream, TCP over IPv4 or a memory pipe, with finishedOnClose
// before running the suite.
ORVO_STREAM_CONFORMANCE(
    Done, orvo::testing::layerCase("DoneConnOverTcp", orvo::testing::tcp4Case(), finishedOnClose),
    orvo::testing::layerCase("DoneConnOverPipe", orvo::testing::pipeCase(), finishedOnClose));

}  // namespace
}  // namespace orvo::proxy::core

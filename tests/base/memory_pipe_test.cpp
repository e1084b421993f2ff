// What the memory pipe adds to the shared stream behaviour (stream_test.cpp): short reads,
// back-pressure, the far end going away, and injected failures.
#include "base/memory_pipe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "support/async_test.hpp"

namespace orvo::base {
namespace {

using testing::Background;
using testing::failedWith;
using testing::runTask;
using testing::settle;
using testing::succeeded;

class MemoryPipeTest : public ::testing::Test {
 protected:
  asio::io_context io_{1};
};

TEST_F(MemoryPipeTest, MaxChunkForcesShortReads) {
  auto [a, b] = memoryPipe(io_.get_executor(), {.maxChunk = 3});
  runTask(io_, [&, a = a, b = b]() -> Task<void> {
    EXPECT_TRUE(co_await a->writeAll(asio::buffer(std::string("hello world"))));
    EXPECT_EQ(b->buffered(), 11u);
    std::vector<char> buf(64);
    auto n = co_await b->readSome(asio::buffer(buf));
    CO_ASSERT_TRUE(succeeded(n));
    EXPECT_EQ(std::string(buf.data(), *n), "hel");
    EXPECT_TRUE(co_await readFull(*b, asio::buffer(buf.data(), 8)));
    EXPECT_EQ(std::string(buf.data(), 8), "lo world");
  }());
}

TEST_F(MemoryPipeTest, WriterWaitsForSlowReader) {
  auto [a, b] = memoryPipe(io_.get_executor(), {.bufferSize = 8});
  runTask(io_, [&, a = a, b = b]() -> Task<void> {
    std::string data(100, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    Background<Status> written(io_.get_executor(), a->writeAll(asio::buffer(data)));
    co_await settle();
    EXPECT_FALSE(written.done());
    EXPECT_EQ(b->buffered(), 8u);  // no more than the buffer holds
    std::string got(data.size(), '\0');
    EXPECT_TRUE(co_await readFull(*b, asio::buffer(got)));
    EXPECT_EQ(got, data);
    EXPECT_TRUE(succeeded(co_await written.result()));
  }());
}

TEST_F(MemoryPipeTest, FarEndClose) {
  auto [a, b] = memoryPipe(io_.get_executor(), {.bufferSize = 4});
  runTask(io_, [&, a = a, b = b]() -> Task<void> {
    // b's write waits for room; a goes away; the write fails like a socket's.
    Background<Status> blocked(io_.get_executor(), b->writeAll(asio::buffer(std::string(16, 'y'))));
    EXPECT_TRUE(co_await a->writeAll(asio::buffer(std::string("bye"))));
    co_await settle();
    EXPECT_FALSE(blocked.done());
    a->close();
    auto w = co_await blocked.result();
    CO_ASSERT_TRUE(!w);
    EXPECT_EQ(w.error().message(), "write: broken pipe");
    EXPECT_TRUE(isErrno(w.error(), EPIPE));
    // What a wrote before closing is still read, then EOF.
    std::vector<char> buf(16);
    EXPECT_TRUE(co_await readFull(*b, asio::buffer(buf.data(), 3)));
    EXPECT_EQ(std::string(buf.data(), 3), "bye");
    EXPECT_TRUE(failedWith(co_await b->readSome(asio::buffer(buf)), ErrEOF()));
    EXPECT_TRUE(co_await b->waitReadable());  // EOF is ready at once
    EXPECT_TRUE(failedWith(co_await a->readSome(asio::buffer(buf)), ErrClosed()));
  }());
}

TEST_F(MemoryPipeTest, WriteAfterCloseWriteIsBrokenPipe) {
  auto [a, b] = memoryPipe(io_.get_executor());
  runTask(io_, [&, a = a]() -> Task<void> {
    EXPECT_TRUE(a->closeWrite());
    auto w = co_await a->writeAll(asio::buffer(std::string("late")));
    EXPECT_TRUE(!w && isErrno(w.error(), EPIPE));
  }());
}

TEST_F(MemoryPipeTest, DestroyedEndReadsAsClosed) {
  auto [a, b] = memoryPipe(io_.get_executor());
  runTask(io_, [&, a = a]() -> Task<void> {
    EXPECT_TRUE(co_await a->writeAll(asio::buffer(std::string("x"))));
  }());
  a.reset();
  runTask(io_, [&, b = b]() -> Task<void> {
    std::vector<char> buf(4);
    EXPECT_TRUE(co_await readFull(*b, asio::buffer(buf.data(), 1)));
    EXPECT_TRUE(failedWith(co_await b->readSome(asio::buffer(buf)), ErrEOF()));
  }());
}

TEST_F(MemoryPipeTest, TryReadSomeCountsOnlyWhatItReads) {
  Error injected = Error::New("reset by test");
  auto [a, b] = memoryPipe(io_.get_executor(), {.maxChunk = 2, .failOp = 3, .failWith = injected});
  runTask(io_, [&, a = a, b = b]() -> Task<void> {
    std::vector<char> buf(8);
    EXPECT_FALSE(b->tryReadSome(asio::buffer(buf)).has_value());  // would wait: not counted
    EXPECT_EQ(b->operationCount(), 0u);
    EXPECT_TRUE(co_await a->writeAll(asio::buffer(std::string("abc"))));  // operation 1
    auto n = b->tryReadSome(asio::buffer(buf));                           // operation 2
    CO_ASSERT_TRUE(n.has_value() && succeeded(*n));
    EXPECT_EQ(std::string(buf.data(), **n), "ab");
    n = b->tryReadSome(asio::buffer(buf));  // operation 3: the injected failure
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(failedWith(*n, injected));
    // The peer of the broken end reads its end without waiting.
    n = a->tryReadSome(asio::buffer(buf));
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(failedWith(*n, ErrEOF()));
  }());
}

// A small request-reply exchange: the client sends a request and reads the reply; the
// server reads the request, replies and half-closes; the client reads to the end. Short
// reads make it take several operations.
struct Exchange {
  Status client;
  Status server;
};

Task<Status> runClient(StreamPtr s) {
  if (auto st = co_await s->writeAll(asio::buffer(std::string("request!"))); !st) co_return st;
  std::string reply(6, '\0');
  if (auto st = co_await readFull(*s, asio::buffer(reply)); !st) co_return st;
  if (reply != "reply.") co_return fail("wrong reply " + reply);
  char c;
  auto end = co_await s->readSome(asio::buffer(&c, 1));
  if (end) co_return fail("bytes after the reply");
  if (!is(end.error(), ErrEOF())) co_return fail(end.error());
  co_return ok();
}

Task<Status> runServer(StreamPtr s) {
  std::string request(8, '\0');
  if (auto st = co_await readFull(*s, asio::buffer(request)); !st) co_return st;
  if (auto st = co_await s->writeAll(asio::buffer(std::string("reply."))); !st) co_return st;
  co_return s->closeWrite();
}

std::string errText(const Status& s) { return s ? "ok" : s.error().message(); }

Exchange exchange(asio::io_context& io, const PipeOptions& opts, size_t* ops = nullptr) {
  auto [c, s] = memoryPipe(io.get_executor(), opts);
  Background<Status> server(io.get_executor(), runServer(s));
  Status client = testing::runTask(io, runClient(c));
  Status served = testing::runTask(io, server.result());
  if (ops) *ops = c->operationCount();
  return {client, served};
}

TEST_F(MemoryPipeTest, EveryInjectedFailureEndsTheExchangeCleanly) {
  size_t total = 0;
  auto clean = exchange(io_, {.maxChunk = 3}, &total);
  ASSERT_TRUE(clean.client) << clean.client.error().message();
  ASSERT_TRUE(clean.server) << clean.server.error().message();
  ASSERT_GT(total, 4u);
  Error injected = Error::New("connection reset by test");
  for (size_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(::testing::Message() << "failing operation " << n << " of " << total);
    // Finishing at all shows that nothing hangs (runTask fails a hung exchange).
    auto r = exchange(io_, {.maxChunk = 3, .failOp = n, .failWith = injected});
    bool clientGotIt = !r.client && is(r.client.error(), injected);
    bool serverGotIt = !r.server && is(r.server.error(), injected);
    EXPECT_TRUE(clientGotIt != serverGotIt)
        << "client: " << errText(r.client) << "; server: " << errText(r.server);
    // The server fails before its reply is out: the client never takes the exchange as
    // done.
    if (serverGotIt) {
      EXPECT_FALSE(r.client);
    }
  }
}

}  // namespace
}  // namespace orvo::base

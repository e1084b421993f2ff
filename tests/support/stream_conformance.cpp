#include "support/stream_conformance.hpp"

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "support/async_test.hpp"

namespace orvo::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Error;
using base::ErrCanceled;
using base::ErrClosed;
using base::ErrEOF;
using base::ErrTimeout;
using base::Result;
using base::Status;
using base::StreamPtr;
using base::Task;

namespace {

Task<Result<ConformancePair>> basePair(PairKind kind, const TempDir* dir,
                                       base::PipeOptions opts) {
  auto pair = co_await connectedPair(kind, *dir, opts);
  if (!pair) co_return base::fail(pair.error());
  ConformancePair out{pair->first, pair->second, nullptr};
  co_return out;
}

Task<Result<ConformancePair>> layered(PairMaker below, Wrap wrap, const TempDir* dir) {
  auto pair = co_await below(*dir);
  if (!pair) co_return base::fail(pair.error());
  ConformancePair out{wrap(pair->a), pair->b, pair->a.get()};
  co_return out;
}

StreamCase baseCase(std::string name, PairKind kind, StreamTraits traits,
                    base::PipeOptions opts = {}) {
  return {std::move(name), traits,
          [kind, opts](const TempDir& dir) { return basePair(kind, &dir, opts); }};
}

Task<Status> send(StreamPtr s, std::string text) { co_return co_await s->writeAll(asio::buffer(text)); }

// What a stream gave until it ended, and the error that ended it.
struct ReadEnd {
  std::string text;
  Error err;
};

Task<ReadEnd> readToEnd(StreamPtr s) {
  ReadEnd r;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = co_await s->readSome(asio::buffer(buf));
    if (!n) {
      r.err = n.error();
      co_return r;
    }
    r.text.append(buf.data(), *n);
  }
}

Task<Result<std::string>> readExactly(StreamPtr s, size_t n) {
  std::string out(n, '\0');
  auto st = co_await base::readFull(*s, asio::buffer(out));
  if (!st) co_return base::fail(st.error());
  co_return out;
}

// Bytes that show a lost, doubled or reordered piece.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xff);
  return s;
}

}  // namespace

StreamCase tcp4Case() { return baseCase("Tcp4", PairKind::tcp4, {}); }
StreamCase tcp6Case() { return baseCase("Tcp6", PairKind::tcp6, {}); }
StreamCase unixCase() { return baseCase("Unix", PairKind::unix, {.blockingWrite = 4 << 20}); }
StreamCase pipeCase() {
  return baseCase("Pipe", PairKind::pipe, {.blockingWrite = 256 << 10}, {.bufferSize = 1024});
}
StreamCase fdCase() {
  return baseCase("Fd", PairKind::fd,
                  {.deadlines = false,
                   .readsAfterCloseWrite = false,
                   .readiness = false,
                   .blockingWrite = 4 << 20});
}

StreamCase layerCase(std::string name, StreamCase base, Wrap wrap) {
  auto traits = base.traits;
  return layerCase(std::move(name), std::move(base), std::move(wrap), traits);
}

StreamCase layerCase(std::string name, StreamCase base, Wrap wrap, StreamTraits traits) {
  return {std::move(name), traits, [below = std::move(base.make), wrap](const TempDir& dir) {
            return layered(below, wrap, &dir);
          }};
}

std::string conformanceName(const ::testing::TestParamInfo<StreamCase>& info) {
  return info.param.name;
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

void StreamConformance::SetUp() {
  // A write to a socket pair whose far end is gone raises SIGPIPE; the engine ignores it.
  std::signal(SIGPIPE, SIG_IGN);
  auto pair = runTask(io_, GetParam().make(dir_));
  if (!pair) GTEST_SKIP() << "no " << GetParam().name << " pair here: " << pair.error().message();
  p_ = std::move(*pair);
}

Task<void> StreamConformance::pass(base::Duration d) {
  clock_.advance(d);
  co_await settle();
}

// The suite lives in the support library: a test binary that links it without streams of
// its own to run it through has nothing to instantiate.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StreamConformance);

TEST_P(StreamConformance, ShortReads) {
  runTask(io_, [&]() -> Task<void> {
    auto sent = co_await send(p_.b, "hello world");
    CO_ASSERT_TRUE(succeeded(sent));
    char small[4];
    auto n = co_await p_.a->readSome(asio::buffer(small));
    CO_ASSERT_TRUE(succeeded(n));
    EXPECT_GE(*n, 1u);
    EXPECT_LE(*n, 4u);
    std::string got(small, *n);
    // A buffer larger than what is there gets what is there: the read does not wait to
    // fill it (a read that waited would hang here).
    std::vector<char> big(64 << 10);
    while (got.size() < 11) {
      auto m = co_await p_.a->readSome(asio::buffer(big));
      CO_ASSERT_TRUE(succeeded(m));
      got.append(big.data(), *m);
    }
    EXPECT_EQ(got, "hello world");
    // An empty buffer reads nothing, at once.
    auto zero = co_await p_.a->readSome(asio::mutable_buffer());
    CO_ASSERT_TRUE(succeeded(zero));
    EXPECT_EQ(*zero, 0u);
  }());
}

TEST_P(StreamConformance, WriteAllCarriesEveryByteBothWays) {
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::string out = pattern(1 << 20, 1);
    std::string in = pattern((1 << 20) + 17, 2);
    // Both writes are bigger than the buffers on the way: each completes only once the
    // other side has read.
    Background<Status> aWrote(ex, send(p_.a, out));
    Background<Status> bWrote(ex, send(p_.b, in));
    auto atB = co_await readExactly(p_.b, out.size());
    auto atA = co_await readExactly(p_.a, in.size());
    CO_ASSERT_TRUE(succeeded(atB) && succeeded(atA));
    EXPECT_TRUE(*atB == out);
    EXPECT_TRUE(*atA == in);
    auto a = co_await aWrote.result();
    auto b = co_await bWrote.result();
    EXPECT_TRUE(succeeded(a));
    EXPECT_TRUE(succeeded(b));
  }());
}

// One end half-closes; the other reads its bytes and the end, then answers on the direction
// still open.
Task<void> halfClose(StreamPtr closer, StreamPtr other, bool readsAfterCloseWrite) {
  auto sent = co_await send(closer, "ping");
  CO_ASSERT_TRUE(succeeded(sent));
  auto half = closer->closeWrite();
  CO_ASSERT_TRUE(succeeded(half));
  auto got = co_await readToEnd(other);
  EXPECT_EQ(got.text, "ping");
  EXPECT_TRUE(base::is(got.err, ErrEOF())) << got.err.message();
  // The end stays the end.
  char c;
  auto again = co_await other->readSome(asio::buffer(&c, 1));
  EXPECT_TRUE(failedWith(again, ErrEOF()));
  // Writing after one's own half-close fails.
  auto late = co_await send(closer, "late");
  EXPECT_FALSE(late);
  if (!readsAfterCloseWrite) co_return;
  auto answer = co_await send(other, "pong");
  CO_ASSERT_TRUE(succeeded(answer));
  EXPECT_TRUE(succeeded(other->closeWrite()));
  auto back = co_await readToEnd(closer);
  EXPECT_EQ(back.text, "pong");
  EXPECT_TRUE(base::is(back.err, ErrEOF())) << back.err.message();
}

TEST_P(StreamConformance, HalfCloseByTheStream) {
  runTask(io_, halfClose(p_.a, p_.b, traits().readsAfterCloseWrite));
}

TEST_P(StreamConformance, HalfCloseByTheFarEnd) {
  runTask(io_, halfClose(p_.b, p_.a, traits().readsAfterCloseWrite));
}

TEST_P(StreamConformance, CloseFailsPendingAndLaterOperations) {
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<char> buf(16);
    std::string big(traits().blockingWrite, 'x');
    Background<Result<size_t>> read(ex, p_.a->readSome(asio::buffer(buf)));
    Background<Status> written(ex, p_.a->writeAll(asio::buffer(big)));
    co_await settle();
    EXPECT_FALSE(read.done());
    EXPECT_FALSE(written.done());
    p_.a->close();
    p_.a->close();  // idempotent
    auto r = co_await read.result();
    auto w = co_await written.result();
    EXPECT_TRUE(failedWith(r, ErrClosed()));
    EXPECT_TRUE(failedWith(w, ErrClosed()));

    auto later = co_await p_.a->readSome(asio::buffer(buf));
    EXPECT_TRUE(failedWith(later, ErrClosed()));
    auto laterWrite = co_await send(p_.a, "x");
    EXPECT_TRUE(failedWith(laterWrite, ErrClosed()));
    EXPECT_FALSE(p_.a->closeWrite());
    if (auto tried = p_.a->tryReadSome(asio::buffer(buf))) {
      EXPECT_TRUE(failedWith(*tried, ErrClosed()));
    }
    // waitReadable does not wait on a closed stream (readSome then reports it).
    (void)co_await p_.a->waitReadable();

    // The far end sees the stream end.
    auto end = co_await readToEnd(p_.b);
    EXPECT_FALSE(base::is(end.err, ErrClosed())) << end.err.message();
  }());
}

TEST_P(StreamConformance, CancellationBreaksWaits) {
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<char> buf(16);
    auto [call, cancel] = base::Call().withCancel();
    Background<Result<size_t>> read(ex, call.bound(p_.a->readSome(asio::buffer(buf))));
    co_await settle();
    EXPECT_FALSE(read.done());
    cancel();
    auto r = co_await read.result();
    EXPECT_TRUE(failedWith(r, ErrCanceled()));

    auto [waitCall, stopWait] = base::Call().withCancel();
    Background<Status> ready(ex, waitCall.bound(p_.a->waitReadable()));
    co_await settle();
    bool waited = !ready.done();
    stopWait();
    auto w = co_await ready.result();
    if (traits().readiness) {
      EXPECT_TRUE(waited);
      EXPECT_TRUE(failedWith(w, ErrCanceled()));
    }

    // Reading is whole after a cancelled read: nothing was lost or taken.
    auto sent = co_await send(p_.b, "after");
    CO_ASSERT_TRUE(succeeded(sent));
    auto got = co_await readExactly(p_.a, 5);
    CO_ASSERT_TRUE(succeeded(got));
    EXPECT_EQ(*got, "after");

    // A write blocked on a far end that does not read gives up with its call.
    std::string big(traits().blockingWrite, 'x');
    auto [writeCall, stopWrite] = base::Call().withCancel();
    Background<Status> written(ex, writeCall.bound(p_.a->writeAll(asio::buffer(big))));
    co_await settle();
    EXPECT_FALSE(written.done());
    stopWrite();
    auto wr = co_await written.result();
    EXPECT_TRUE(failedWith(wr, ErrCanceled()));
  }());
}

TEST_P(StreamConformance, WaitReadableAndTryReadSome) {
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<char> buf(64);
    if (!traits().readiness) {
      // The defaults: ready at once, and waiting takes nothing.
      auto ready = co_await p_.a->waitReadable();
      EXPECT_TRUE(succeeded(ready));
      auto sent = co_await send(p_.b, "abc");
      CO_ASSERT_TRUE(succeeded(sent));
      auto got = co_await readExactly(p_.a, 3);
      EXPECT_TRUE(got && *got == "abc");
      co_return;
    }
    EXPECT_FALSE(p_.a->tryReadSome(asio::buffer(buf)).has_value());  // nothing there
    Background<Status> ready(ex, p_.a->waitReadable());
    co_await settle();
    EXPECT_FALSE(ready.done());
    auto sent = co_await send(p_.b, "abc");
    CO_ASSERT_TRUE(succeeded(sent));
    auto r = co_await ready.result();
    EXPECT_TRUE(succeeded(r));
    // waitReadable took nothing, and a try now reads without waiting.
    auto n = p_.a->tryReadSome(asio::buffer(buf));
    CO_ASSERT_TRUE(n.has_value());
    CO_ASSERT_TRUE(succeeded(*n));
    std::string got(buf.data(), **n);
    auto rest = co_await readExactly(p_.a, 3 - got.size());
    CO_ASSERT_TRUE(succeeded(rest));
    EXPECT_EQ(got + *rest, "abc");
    EXPECT_FALSE(p_.a->tryReadSome(asio::buffer(buf)).has_value());

    // The end of the stream is readable too, and a try reports it.
    EXPECT_TRUE(succeeded(p_.b->closeWrite()));
    auto atEnd = co_await p_.a->waitReadable();
    EXPECT_TRUE(succeeded(atEnd));
    n = p_.a->tryReadSome(asio::buffer(buf));
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(failedWith(*n, ErrEOF()));
  }());
}

TEST_P(StreamConformance, FarEndClose) {
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // A read pending when the far end writes its last bytes and goes gets them, then the end.
    Background<ReadEnd> reading(ex, readToEnd(p_.a));
    co_await settle();
    auto sent = co_await send(p_.b, "bye");
    CO_ASSERT_TRUE(succeeded(sent));
    p_.b->close();
    auto got = co_await reading.result();
    EXPECT_EQ(got.text, "bye");
    EXPECT_TRUE(base::is(got.err, ErrEOF())) << got.err.message();
    // Writing to it fails (maybe not the first write: a socket learns of it from the far
    // end's reset).
    std::string chunk(64 << 10, 'z');
    Status w = base::ok();
    for (int i = 0; i < 200 && w; ++i) {
      w = co_await p_.a->writeAll(asio::buffer(chunk));
      co_await settle(2);
    }
    CO_ASSERT_TRUE(!w);
    EXPECT_FALSE(base::is(w.error(), ErrClosed())) << w.error().message();
    EXPECT_FALSE(base::is(w.error(), ErrTimeout())) << w.error().message();
  }());
}

TEST_P(StreamConformance, InnerAndAddresses) {
  EXPECT_EQ(p_.a->inner(), p_.inner);
  // Down the layers to a stream of its own, every layer on the one executor.
  base::Stream* bottom = p_.a.get();
  for (int depth = 0; bottom->inner() != nullptr && depth < 16; ++depth) {
    bottom = bottom->inner();
    EXPECT_TRUE(bottom->executor() == p_.a->executor());
  }
  EXPECT_EQ(bottom->inner(), nullptr);
  // A layer shows the addresses of the connection it rides on.
  EXPECT_EQ(p_.a->localAddress(), bottom->localAddress());
  EXPECT_EQ(p_.a->remoteAddress(), bottom->remoteAddress());
}

TEST_P(StreamConformance, ReadDeadlines) {
  if (!traits().deadlines) GTEST_SKIP() << "the " << GetParam().name << " stream has no deadlines";
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<char> buf(16);
    // A future deadline cuts a read that gets nothing, when it passes and not before.
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() + 30ms)));
    Background<Result<size_t>> waiting(ex, p_.a->readSome(asio::buffer(buf)));
    co_await settle();
    co_await pass(29ms);
    EXPECT_FALSE(waiting.done());
    co_await pass(1ms);
    auto n = co_await waiting.result();
    EXPECT_TRUE(failedWith(n, ErrTimeout()));
    // Past it, a new read fails at once.
    n = co_await p_.a->readSome(asio::buffer(buf));
    EXPECT_TRUE(failedWith(n, ErrTimeout()));

    // A past deadline fails reads even when bytes are waiting, and loses none of them.
    auto sent = co_await send(p_.b, "data");
    CO_ASSERT_TRUE(succeeded(sent));
    co_await settle();
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() - 1s)));
    n = co_await p_.a->readSome(asio::buffer(buf));
    EXPECT_TRUE(failedWith(n, ErrTimeout()));
    if (auto tried = p_.a->tryReadSome(asio::buffer(buf))) {
      EXPECT_TRUE(failedWith(*tried, ErrTimeout()));
    }

    // Cleared, the read goes on.
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(std::nullopt)));
    auto got = co_await readExactly(p_.a, 4);
    EXPECT_TRUE(got && *got == "data");

    // A deadline moved into the past cuts the read pending now.
    Background<Result<size_t>> pending(ex, p_.a->readSome(asio::buffer(buf)));
    co_await settle();
    EXPECT_FALSE(pending.done());
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now())));
    auto cut = co_await pending.result();
    EXPECT_TRUE(failedWith(cut, ErrTimeout()));

    // A deadline moved later before it passes lets the read finish.
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() + 20ms)));
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() + 1h)));
    co_await pass(40ms);
    sent = co_await send(p_.b, "z");
    CO_ASSERT_TRUE(succeeded(sent));
    n = co_await p_.a->readSome(asio::buffer(buf));
    CO_ASSERT_TRUE(succeeded(n));
    EXPECT_EQ(std::string(buf.data(), *n), "z");

    // A deadline cleared before it passes cuts nothing when its time comes; one set after
    // that still cuts the read.
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() + 10ms)));
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(std::nullopt)));
    Background<Result<size_t>> kept(ex, p_.a->readSome(asio::buffer(buf)));
    co_await settle();
    co_await pass(20ms);
    EXPECT_FALSE(kept.done());
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() + 10ms)));
    co_await pass(10ms);
    auto late = co_await kept.result();
    EXPECT_TRUE(failedWith(late, ErrTimeout()));
  }());
}

TEST_P(StreamConformance, WriteDeadlines) {
  if (!traits().deadlines) GTEST_SKIP() << "the " << GetParam().name << " stream has no deadlines";
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // A past deadline fails the write at once and writes nothing; cleared, writes go on.
    EXPECT_TRUE(succeeded(p_.a->setWriteDeadline(now() - 1s)));
    auto lost = co_await send(p_.a, "lost");
    EXPECT_TRUE(failedWith(lost, ErrTimeout()));
    EXPECT_TRUE(succeeded(p_.a->setWriteDeadline(std::nullopt)));
    auto sent = co_await send(p_.a, "sent");
    CO_ASSERT_TRUE(succeeded(sent));
    auto got = co_await readExactly(p_.b, 4);
    EXPECT_TRUE(got && *got == "sent");

    // A deadline that passes while a write waits cuts the write, and only the write.
    std::string big(traits().blockingWrite, 'x');
    std::vector<char> buf(16);
    EXPECT_TRUE(succeeded(p_.a->setWriteDeadline(now() + 50ms)));
    Background<Result<size_t>> read(ex, p_.a->readSome(asio::buffer(buf)));
    Background<Status> written(ex, p_.a->writeAll(asio::buffer(big)));
    co_await settle();
    EXPECT_FALSE(written.done());
    co_await pass(50ms);
    auto w = co_await written.result();
    EXPECT_TRUE(failedWith(w, ErrTimeout()));
    if (traits().writeTimeoutCloses) {
      auto r = co_await read.result();
      EXPECT_TRUE(failedWith(r, ErrClosed()));
      co_return;
    }
    EXPECT_FALSE(read.done());
    sent = co_await send(p_.b, "ok");
    CO_ASSERT_TRUE(succeeded(sent));
    auto r = co_await read.result();
    CO_ASSERT_TRUE(succeeded(r));
    EXPECT_EQ(std::string(buf.data(), *r), "ok");
  }());
}

TEST_P(StreamConformance, ReadDeadlineLeavesPendingWriteAlone) {
  if (!traits().deadlines) GTEST_SKIP() << "the " << GetParam().name << " stream has no deadlines";
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::string big = pattern(traits().blockingWrite, 3);
    Background<Status> written(ex, send(p_.a, big));
    co_await settle();
    EXPECT_TRUE(succeeded(p_.a->setReadDeadline(now() + 10ms)));
    std::vector<char> buf(16);
    Background<Result<size_t>> cut(ex, p_.a->readSome(asio::buffer(buf)));
    co_await pass(10ms);
    auto n = co_await cut.result();
    EXPECT_TRUE(failedWith(n, ErrTimeout()));
    EXPECT_FALSE(written.done());
    // Drained, the write finishes whole.
    auto got = co_await readExactly(p_.b, big.size());
    EXPECT_TRUE(got && *got == big);
    auto w = co_await written.result();
    EXPECT_TRUE(succeeded(w));
  }());
}

}  // namespace orvo::testing

#include "base/relay.hpp"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/memory_pipe.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/stream_pair.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::failedWith;
using testing::runTask;
using testing::settle;
using testing::succeeded;

// client <-> (a) relay (b) <-> server, over memory pipes or loopback TCP.
struct Path {
  StreamPtr client, a, b, server;
};

Path makePath(asio::io_context& io, bool overTcp) {
  if (!overTcp) {
    auto [c, a] = memoryPipe(io.get_executor(), {.maxChunk = 1000});
    auto [b, s] = memoryPipe(io.get_executor());
    return {c, a, b, s};
  }
  testing::TempDir unused;
  auto one = runTask(io, testing::connectedPair(testing::PairKind::tcp4, unused));
  auto two = runTask(io, testing::connectedPair(testing::PairKind::tcp4, unused));
  if (!one || !two) throw std::runtime_error("no loopback TCP");
  return {one->first, one->second, two->first, two->second};
}

Task<Status> sendAndFinish(StreamPtr s, std::string data) {
  if (auto st = co_await s->writeAll(asio::buffer(data)); !st) co_return st;
  co_return s->closeWrite();
}

// Writes back what it reads; half-closes at the end of stream.
Task<Status> echoUntilEOF(StreamPtr s) {
  std::vector<char> buf(256);
  for (;;) {
    auto n = co_await s->readSome(asio::buffer(buf));
    if (!n) {
      if (is(n.error(), ErrEOF())) co_return s->closeWrite();
      co_return fail(n.error());
    }
    if (auto st = co_await s->writeAll(asio::buffer(buf.data(), *n)); !st) co_return st;
  }
}

class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { p_ = makePath(io_, GetParam()); }
  testing::ManualClock clock_;  // first: the relay's timers run on it
  asio::io_context io_{1};
  Path p_;
};

TEST_P(RelayTest, BothWaysWithHalfClose) {
  std::atomic<uint64_t> up{0};
  Background<RelayResult> relayed(io_.get_executor(), relay(Call(), p_.a, p_.b, {.aToB = &up}));
  runTask(io_, [&]() -> Task<void> {
    std::string request(300'000, '\0');
    for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i * 7);
    // Written by a task of its own: more than the buffers on the way hold.
    Background<Status> sent(io_.get_executor(), sendAndFinish(p_.client, request));
    // The server reads to the end: the client's half-close came through.
    std::string got;
    std::vector<char> buf(4096);
    for (;;) {
      auto n = co_await p_.server->readSome(asio::buffer(buf));
      if (!n) {
        EXPECT_TRUE(failedWith(n, ErrEOF()));
        break;
      }
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == request);
    EXPECT_TRUE(succeeded(co_await sent.result()));
    // Then answers on the direction still open, and leaves.
    EXPECT_TRUE(succeeded(co_await p_.server->writeAll(asio::buffer(std::string("done")))));
    p_.server->close();
    EXPECT_TRUE(co_await readFull(*p_.client, asio::buffer(buf.data(), 4)));
    EXPECT_EQ(std::string(buf.data(), 4), "done");
    EXPECT_TRUE(failedWith(co_await p_.client->readSome(asio::buffer(buf)), ErrEOF()));

    auto r = co_await relayed.result();
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.aToB, request.size());
    EXPECT_EQ(r.bToA, 4u);
    EXPECT_EQ(up.load(), request.size());
    EXPECT_EQ(RelayBuffer::inUse(), 0u);
    // The relay closed its streams.
    EXPECT_TRUE(failedWith(co_await p_.a->readSome(asio::buffer(buf)), ErrClosed()));
  }());
}

// Small messages, each sent only after the answer to the one before came back: every read
// of the relay comes up short and the next bytes arrive after it went back to waiting.
TEST_P(RelayTest, RoundTripsOfSmallMessages) {
  Background<RelayResult> relayed(io_.get_executor(), relay(Call(), p_.a, p_.b));
  runTask(io_, [&]() -> Task<void> {
    Background<Status> echo(io_.get_executor(), echoUntilEOF(p_.server));
    uint64_t sent = 0;
    for (int i = 0; i < 200; ++i) {
      std::string msg(1 + i % 64, static_cast<char>('a' + i % 26));
      EXPECT_TRUE(succeeded(co_await p_.client->writeAll(asio::buffer(msg))));
      std::string back(msg.size(), '\0');
      EXPECT_TRUE(succeeded(co_await readFull(*p_.client, asio::buffer(back))));
      EXPECT_EQ(back, msg) << "round trip " << i;
      sent += msg.size();
    }
    EXPECT_TRUE(p_.client->closeWrite());
    std::vector<char> buf(16);
    EXPECT_TRUE(failedWith(co_await p_.client->readSome(asio::buffer(buf)), ErrEOF()));
    EXPECT_TRUE(succeeded(co_await echo.result()));
    auto r = co_await relayed.result();
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.aToB, sent);
    EXPECT_EQ(r.bToA, sent);
    EXPECT_EQ(RelayBuffer::inUse(), 0u);
  }());
}

TEST_P(RelayTest, IdleRelayHoldsNoBuffer) {
  Background<RelayResult> relayed(io_.get_executor(), relay(Call(), p_.a, p_.b));
  runTask(io_, [&]() -> Task<void> {
    co_await settle();
    EXPECT_FALSE(relayed.done());
    EXPECT_EQ(RelayBuffer::inUse(), 0u);
    EXPECT_TRUE(co_await p_.server->writeAll(asio::buffer(std::string("hi"))));
    std::vector<char> buf(2);
    EXPECT_TRUE(co_await readFull(*p_.client, asio::buffer(buf)));
    co_await settle();
    EXPECT_EQ(RelayBuffer::inUse(), 0u);
    p_.client->close();
    p_.server->close();
    auto r = co_await relayed.result();
    EXPECT_EQ(r.bToA, 2u);
  }());
}

TEST_P(RelayTest, FailureOnOneSideClosesBoth) {
  Background<RelayResult> relayed(io_.get_executor(), relay(Call(), p_.a, p_.b));
  runTask(io_, [&]() -> Task<void> {
    p_.server->close();
    co_await settle();
    // The client keeps writing into a relay whose far side is gone.
    std::string chunk(64 << 10, 'z');
    for (int i = 0; i < 100 && !relayed.done(); ++i) {
      if (!co_await p_.client->writeAll(asio::buffer(chunk))) break;
      co_await settle();
    }
    auto r = co_await relayed.result();
    CO_ASSERT_TRUE(static_cast<bool>(r.err));
    EXPECT_TRUE(isErrno(r.err, EPIPE) || isErrno(r.err, ECONNRESET)) << r.err.message();
    std::vector<char> buf(16);
    auto n = co_await p_.client->readSome(asio::buffer(buf));
    EXPECT_FALSE(n);  // EOF, or a reset for TCP
  }());
}

TEST_P(RelayTest, IdleTimeoutEndsTheRelay) {
  runTask(io_, [&]() -> Task<void> {
    Background<RelayResult> relayed(io_.get_executor(),
                                    relay(Call(), p_.a, p_.b, {.idleTimeout = 30s}));
    co_await settle();
    // One direction active, the other quiet: every chunk that moves starts the limit again.
    std::vector<char> buf(16);
    for (int i = 0; i < 3; ++i) {
      clock_.advance(20s);
      CO_ASSERT_TRUE(succeeded(co_await p_.client->writeAll(asio::buffer(std::string("x")))));
      CO_ASSERT_TRUE(succeeded(co_await readFull(*p_.server, asio::buffer(buf.data(), 1))));
      co_await settle();
      EXPECT_FALSE(relayed.done());
    }
    // Both directions quiet: the limit runs out 30 s after the last chunk.
    clock_.advance(29s);
    co_await settle();
    EXPECT_FALSE(relayed.done());
    clock_.advance(1s);
    auto r = co_await relayed.result();
    EXPECT_TRUE(is(r.err, ErrTimeout())) << r.err.message();
    EXPECT_EQ(r.aToB, 3u);
    EXPECT_TRUE(failedWith(co_await p_.client->readSome(asio::buffer(buf)), ErrEOF()));
    EXPECT_TRUE(failedWith(co_await p_.server->readSome(asio::buffer(buf)), ErrEOF()));
  }());
}

TEST_P(RelayTest, EndsWithItsCall) {
  auto [call, cancel] = Call().withCancel();
  Background<RelayResult> relayed(io_.get_executor(), relay(call, p_.a, p_.b));
  runTask(io_, [&, stop = cancel]() -> Task<void> {
    co_await settle();
    EXPECT_FALSE(relayed.done());
    stop();
    auto r = co_await relayed.result();
    EXPECT_TRUE(is(r.err, ErrCanceled())) << r.err.message();
  }());
}

TEST_P(RelayTest, EndsWithItsCallEndedOnAnotherThread) {
  // The end reaches the relay on the cancelling thread, which may still be in the hook
  // when the relay has returned and the test (and its loop) are gone.
  auto [call, cancel] = Call().withCancel();
  Background<RelayResult> relayed(io_.get_executor(), relay(call, p_.a, p_.b));
  runTask(io_, [&, stop = cancel]() -> Task<void> {
    co_await settle();
    std::thread([stop] { stop(); }).detach();
    auto r = co_await relayed.result();
    EXPECT_TRUE(is(r.err, ErrCanceled())) << r.err.message();
  }());
}

std::string pathName(const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tcp" : "Pipe"; }

INSTANTIATE_TEST_SUITE_P(Over, RelayTest, ::testing::Values(false, true), pathName);

TEST(CopyStream, CountsAndStopsAtEOF) {
  asio::io_context io;
  auto [w, r] = memoryPipe(io.get_executor(), {.maxChunk = 5});
  auto [x, y] = memoryPipe(io.get_executor());
  runTask(io, [&, w = w, r = r, x = x, y = y]() -> Task<void> {
    EXPECT_TRUE(co_await w->writeAll(asio::buffer(std::string("twelve bytes"))));
    EXPECT_TRUE(w->closeWrite());
    std::atomic<uint64_t> n{0};
    auto copied = co_await copyStream(*x, *r, &n);
    CO_ASSERT_TRUE(succeeded(copied));
    EXPECT_EQ(*copied, 12u);
    EXPECT_EQ(n.load(), 12u);
    EXPECT_EQ(y->buffered(), 12u);
  }());
}

// Notes the largest buffer a reader offered the stream it wraps.
class BufferSizes final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  std::optional<Result<size_t>> tryReadSome(asio::mutable_buffer buf) override {
    largest = std::max(largest, buf.size());
    return StreamWrapper::tryReadSome(buf);
  }
  size_t largest = 0;
};

TEST(RelayBuffers, BusyStreamMovesInLargeBuffersAndHoldsNoneOnceIdle) {
  asio::io_context io;
  auto [client, a] = memoryPipe(io.get_executor(), {.bufferSize = 1 << 20});
  auto [b, server] = memoryPipe(io.get_executor(), {.bufferSize = 1 << 20});
  auto src = std::make_shared<BufferSizes>(a);
  Background<RelayResult> relayed(io.get_executor(), relay(Call(), src, b));
  runTask(io, [&, client = client, server = server]() -> Task<void> {
    // The pipe holds more than an ordinary buffer: reads fill theirs, and the relay grows.
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    Background<Status> sent(io.get_executor(), client->writeAll(asio::buffer(data)));
    std::string got(data.size(), '\0');
    CO_ASSERT_TRUE(succeeded(co_await readFull(*server, asio::buffer(got))));
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(succeeded(co_await sent.result()));
    EXPECT_EQ(src->largest, RelayBuffer::kLargeSize);
    // Idle again: every buffer is back, and the next chunk is read into an ordinary one.
    co_await settle();
    EXPECT_EQ(RelayBuffer::inUse(), 0u);
    src->largest = 0;
    CO_ASSERT_TRUE(succeeded(co_await client->writeAll(asio::buffer(std::string("x")))));
    CO_ASSERT_TRUE(succeeded(co_await readFull(*server, asio::buffer(got.data(), 1))));
    EXPECT_EQ(src->largest, RelayBuffer::kSize);
    client->close();
    server->close();
    (void)co_await relayed.result();
  }());
}

TEST(RelayBuffers, LargeBuffersAreBoundedPerLoop) {
  std::vector<RelayBuffer> lent;
  size_t large = 0;
  for (int i = 0; i < 40; ++i) {
    lent.push_back(RelayBuffer::borrowLarge());
    if (lent.back().size() == RelayBuffer::kLargeSize) ++large;
  }
  // Past the bound a busy stream gets the ordinary size.
  EXPECT_EQ(large, 16u);
  EXPECT_EQ(lent.back().size(), RelayBuffer::kSize);
  lent.clear();
  EXPECT_EQ(RelayBuffer::borrowLarge().size(), RelayBuffer::kLargeSize);
  // Another loop (thread) has a bound of its own.
  for (int i = 0; i < 16; ++i) lent.push_back(RelayBuffer::borrowLarge());
  size_t other = 0;
  std::thread([&other] { other = RelayBuffer::borrowLarge().size(); }).join();
  EXPECT_EQ(other, RelayBuffer::kLargeSize);
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

Task<std::string> readToEnd(StreamPtr s) {
  std::string got;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->readSome(asio::buffer(buf));
    if (!n) break;
    got.append(buf.data(), *n);
  }
  co_return got;
}

// A layer that passes bytes through but does not say so (as a layer that changes them).
class Opaque final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
};

// A layer that passes bytes through unchanged and says so, counting what it sees: its own
// reads and writes and what the relay reports it spliced around it.
class Counting final : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  Task<Result<size_t>> readSome(asio::mutable_buffer buf) override {
    auto n = co_await StreamWrapper::readSome(buf);
    if (n) read += *n;
    co_return n;
  }
  std::optional<Result<size_t>> tryReadSome(asio::mutable_buffer buf) override {
    auto n = StreamWrapper::tryReadSome(buf);
    if (n && *n) read += **n;
    return n;
  }
  Task<Status> writeAll(asio::const_buffer buf) override {
    auto st = co_await StreamWrapper::writeAll(buf);
    if (st) written += buf.size();
    co_return st;
  }
  int spliceFd() override { return innerPtr()->spliceFd(); }
  void splicedRead(size_t n) override { read += n; }
  void splicedWrite(size_t n) override { written += n; }
  uint64_t read = 0;
  uint64_t written = 0;
};

// A SIGPIPE handler that does nothing: the process catches the signal, as the engine's
// signal watch does.
void ignoreSignal(int) {}

struct SpliceCase {
  std::string name;
  void (*sigPipe)(int) = SIG_IGN;
  bool deadline = false;  // a read deadline on one end, an hour ahead
  bool layered = false;   // one end behind a layer that does not pass the socket on
  bool counted = false;   // one end behind a layer that passes it on and counts
  bool spliced = true;    // whether the bytes move in the kernel
};

class RelaySplice : public ::testing::TestWithParam<SpliceCase> {};

// Bulk both ways between two loopback sockets: every byte arrives in order and the
// half-closes pass, whichever way the bytes move. Only plain sockets, with no deadline, in a
// process that SIGPIPE does not end (a splice into a socket whose peer has gone raises it)
// move them inside the kernel.
TEST_P(RelaySplice, BulkBothWays) {
  const SpliceCase& tc = GetParam();
  testing::SigPipe sigPipe(tc.sigPipe);
  asio::io_context io;
  Path p = makePath(io, true);
  if (tc.deadline) {
    ASSERT_TRUE(p.a->setReadDeadline(Clock::now() + 1h));
  }
  auto counting = std::make_shared<Counting>(p.b);
  StreamPtr b = tc.layered ? std::make_shared<Opaque>(p.b) : tc.counted ? counting : p.b;
  uint64_t before = relaySplicedBytes();
  Background<RelayResult> relayed(io.get_executor(), relay(Call(), p.a, b));
  runTask(io, [&]() -> Task<void> {
    std::string up = pattern(8 << 20, 1);
    std::string down = pattern(5 << 20, 2);
    Background<Status> sentUp(io.get_executor(), sendAndFinish(p.client, up));
    Background<Status> sentDown(io.get_executor(), sendAndFinish(p.server, down));
    Background<std::string> atServer(io.get_executor(), readToEnd(p.server));
    std::string atClient = co_await readToEnd(p.client);
    std::string gotUp = co_await atServer.result();
    EXPECT_TRUE(gotUp == up) << gotUp.size();
    EXPECT_TRUE(atClient == down) << atClient.size();
    auto r = co_await relayed.result();
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.aToB, up.size());
    EXPECT_EQ(r.bToA, down.size());
    if (tc.counted) {
      EXPECT_EQ(counting->written, up.size());
      EXPECT_EQ(counting->read, down.size());
    }
    EXPECT_TRUE(succeeded(co_await sentUp.result()));
    EXPECT_TRUE(succeeded(co_await sentDown.result()));
  }());
  uint64_t spliced = relaySplicedBytes() - before;
#if defined(__linux__)
  if (tc.spliced) {
    EXPECT_GT(spliced, uint64_t{4 << 20});
  } else {
    EXPECT_EQ(spliced, 0u);
  }
#else
  EXPECT_EQ(spliced, 0u);
#endif
  EXPECT_EQ(RelayBuffer::inUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelaySplice,
    ::testing::Values(SpliceCase{.name = "Sockets"},
                      SpliceCase{.name = "SigPipeCaught", .sigPipe = ignoreSignal},
                      SpliceCase{.name = "SigPipeEndsTheProcess",
                                 .sigPipe = SIG_DFL,
                                 .spliced = false},
                      SpliceCase{.name = "Deadline", .deadline = true, .spliced = false},
                      SpliceCase{.name = "Layer", .layered = true, .spliced = false},
                      SpliceCase{.name = "CountingLayer", .counted = true}),
    [](const auto& p) { return p.param.name; });

// A destination that goes away in the middle of a spliced stream ends the relay with the
// write's error, and the process lives on, whether it ignores SIGPIPE or catches it.
TEST(RelaySpliceFailure, DestinationGone) {
  for (auto* disposition : {SIG_IGN, &ignoreSignal}) {
    SCOPED_TRACE(disposition == SIG_IGN ? "ignored" : "caught");
    testing::SigPipe sigPipe(disposition);
    asio::io_context io;
    Path p = makePath(io, true);
    uint64_t before = relaySplicedBytes();
    Background<RelayResult> relayed(io.get_executor(), relay(Call(), p.a, p.b));
    runTask(io, [&]() -> Task<void> {
      std::string chunk = pattern(1 << 20, 3);
      Background<Status> sending(io.get_executor(),
                                 [](StreamPtr c, std::string data) -> Task<Status> {
                                   for (int i = 0; i < 64; ++i) {
                                     if (auto st = co_await c->writeAll(asio::buffer(data)); !st) {
                                       co_return st;
                                     }
                                   }
                                   co_return ok();
                                 }(p.client, chunk));
      // The server reads a little, then leaves with bytes unread: its end resets.
      std::vector<char> buf(4096);
      CO_ASSERT_TRUE(succeeded(co_await p.server->readSome(asio::buffer(buf))));
      p.server->close();
      auto r = co_await relayed.result();
      EXPECT_TRUE(isErrno(r.err, EPIPE) || isErrno(r.err, ECONNRESET)) << r.err.message();
      EXPECT_FALSE(co_await sending.result());  // the relay closed the client's connection
    }());
#if defined(__linux__)
    EXPECT_GT(relaySplicedBytes(), before);
#endif
  }
}

#if defined(__linux__)
// Sets the large pipes' limits for one test and puts the defaults back.
class PipeLimits {
 public:
  explicit PipeLimits(SplicePipeLimits limits) { setSplicePipeLimits(limits); }
  ~PipeLimits() { setSplicePipeLimits(defaultSplicePipeLimits()); }
  PipeLimits(const PipeLimits&) = delete;
  PipeLimits& operator=(const PipeLimits&) = delete;
};

// Without CAP_SYS_RESOURCE in the calling thread's effective set while it lives (Linux keeps
// capabilities per thread), so the kernel refuses a pipe larger than pipe-max-size.
class WithoutSysResource {
 public:
  WithoutSysResource() {
    if (::syscall(SYS_capget, &head_, data_) != 0) return;
    saved_ = true;
    __user_cap_data_struct dropped[2] = {data_[0], data_[1]};
    dropped[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective &= ~CAP_TO_MASK(CAP_SYS_RESOURCE);
    ::syscall(SYS_capset, &head_, dropped);
  }
  ~WithoutSysResource() {
    if (saved_) ::syscall(SYS_capset, &head_, data_);
  }
  WithoutSysResource(const WithoutSysResource&) = delete;
  WithoutSysResource& operator=(const WithoutSysResource&) = delete;

 private:
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data_[2]{};
  bool saved_ = false;
};

// Relays `streams` loopback connections at once on a loop of its own (a thread), each
// moving `bytes` one way; true when every byte of every stream arrived in order. The thread
// ends with the loop, and its pipe pool with it.
bool relayAtOnce(int streams, size_t bytes, bool dropSysResource = false,
                 SplicePipeUse* afterwards = nullptr) {
  bool allThere = true;
  std::thread([&] {
    std::optional<WithoutSysResource> lowered;
    if (dropSysResource) lowered.emplace();
    asio::io_context io;
    std::vector<Path> paths;
    for (int i = 0; i < streams; ++i) paths.push_back(makePath(io, true));
    runTask(io, [&]() -> Task<void> {
      std::vector<std::unique_ptr<Background<RelayResult>>> relays;
      std::vector<std::unique_ptr<Background<Status>>> senders;
      std::vector<std::unique_ptr<Background<std::string>>> readers;
      for (size_t i = 0; i < paths.size(); ++i) {
        auto& p = paths[i];
        relays.push_back(
            std::make_unique<Background<RelayResult>>(io.get_executor(), relay(Call(), p.a, p.b)));
        senders.push_back(std::make_unique<Background<Status>>(
            io.get_executor(), sendAndFinish(p.client, pattern(bytes, static_cast<uint32_t>(i)))));
        readers.push_back(
            std::make_unique<Background<std::string>>(io.get_executor(), readToEnd(p.server)));
        if (!p.server->closeWrite()) allThere = false;
      }
      for (size_t i = 0; i < paths.size(); ++i) {
        std::string got = co_await readers[i]->result();
        if (got != pattern(bytes, static_cast<uint32_t>(i))) allThere = false;
        if (!co_await senders[i]->result()) allThere = false;
        auto r = co_await relays[i]->result();
        if (r.err || r.aToB != bytes) allThere = false;
      }
    }());
    if (afterwards) *afterwards = splicePipeUse();
  }).join();
  return allThere;
}

// Busy streams on several loops at once share one bound on their large pipes: the pipes in
// use never hold more than it, those past it are spliced through ordinary pipes, and every
// byte arrives. A loop keeps at most a couple of large pipes for its next busy stream while
// the bound is roomy, and gives their share back when it ends.
TEST(RelaySplicePipes, LargePipesStayWithinTheBoundAcrossLoops) {
  testing::SigPipe sigPipe(SIG_IGN);
  constexpr size_t kMiB = 1 << 20;
  // Large pipes this thread's loop keeps from earlier tests count against the bound too.
  size_t kept = splicePipeUse().held;
  PipeLimits limits({.size = kMiB, .limit = kept + 3 * kMiB});
  uint64_t before = relaySplicedBytes();
  SplicePipeUse one, two;
  bool okOne = false, okTwo = false;
  std::thread other([&] { okTwo = relayAtOnce(6, 8 * kMiB, false, &two); });
  okOne = relayAtOnce(6, 8 * kMiB, false, &one);
  other.join();
  EXPECT_TRUE(okOne);
  EXPECT_TRUE(okTwo);
  EXPECT_GT(relaySplicedBytes() - before, uint64_t{48 * kMiB});
  auto use = splicePipeUse();
  EXPECT_EQ(use.peak, kept + 3 * kMiB);  // 12 busy streams reached the bound, none passed it
  // Once its relays ended, each loop kept at most two large pipes. (What the process held
  // then counts the other loop's, which may still be busy.)
  EXPECT_LE(one.kept, 2 * kMiB);
  EXPECT_LE(two.kept, 2 * kMiB);
  // Both loops have ended: every large pipe of theirs is closed and its share back.
  EXPECT_EQ(use.held, kept);
}

// The kernel refuses to grow a pipe (here: past pipe-max-size, for a thread without
// CAP_SYS_RESOURCE): the pipe keeps the ordinary size, the share goes back at once, and the
// stream is still spliced, every byte of it.
TEST(RelaySplicePipes, RefusedGrowthFallsBackToTheOrdinaryPipe) {
  testing::SigPipe sigPipe(SIG_IGN);
  auto text = base::readFile("/proc/sys/fs/pipe-max-size");
  ASSERT_TRUE(text);
  size_t maxSize = std::stoul(*text);
  size_t kept = splicePipeUse().held;  // this thread's loop keeps some from earlier tests
  PipeLimits limits({.size = 2 * maxSize, .limit = kept + 64 * maxSize});
  uint64_t before = relaySplicedBytes();
  SplicePipeUse after;
  EXPECT_TRUE(relayAtOnce(3, 8 << 20, true, &after));
  EXPECT_GT(relaySplicedBytes() - before, uint64_t{8 << 20});
  EXPECT_EQ(after.held, kept);
  // Growth was tried (its share taken), and the share given back when refused.
  EXPECT_GE(splicePipeUse().peak, kept + 2 * maxSize);
}
#endif

}  // namespace
}  // namespace orvo::base

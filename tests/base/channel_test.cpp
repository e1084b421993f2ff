/*
 * Tests Channel as a bounded queue driven by coroutines on an io_context. The tests cover order
 * and senders waiting for room, and close failing senders with ErrClosed while queued values still
 * drain. They also cover a call's deadline or cancel ending a blocked send or receive without
 * enqueuing anything, and close from another thread waking a waiting receiver. Each test runs one
 * coroutine through runTask. Background starts a task, and settle lets it run until it waits.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "base/task.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::failedWith;
using testing::runTask;
using testing::settle;
using testing::succeeded;

TEST(Channel, ValuesArriveInOrderAndASenderWaitsForRoom) {
  asio::io_context io;
  runTask(io, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Capacity 1: the first send returns at once and the second must wait until a receive makes
    // room.
    Channel<std::string> ch(1);
    CO_ASSERT_TRUE(succeeded(co_await ch.send(Call(), "a")));
    Background<Status> second(ex, ch.send(Call(), "b"));
    co_await settle();
    EXPECT_FALSE(second.done());  // no room until "a" is taken
    auto a = co_await ch.receive(Call());
    CO_ASSERT_TRUE(succeeded(a));
    EXPECT_EQ(*a, "a");
    // The receive of "a" made room, so the waiting send of "b" now completes.
    EXPECT_TRUE(succeeded(co_await second.result()));
    auto b = co_await ch.receive(Call());
    CO_ASSERT_TRUE(succeeded(b));
    EXPECT_EQ(*b, "b");
  }());
}

TEST(Channel, CloseFailsSendersAndLetsReceiversDrainFirst) {
  asio::io_context io;
  runTask(io, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      // Two senders wait on a full channel: both fail, the queued value is still read.
      Channel<int> ch(1);
      CO_ASSERT_TRUE(succeeded(co_await ch.send(Call(), 1)));
      Background<Status> s2(ex, ch.send(Call(), 2));
      Background<Status> s3(ex, ch.send(Call(), 3));
      co_await settle();
      // Closing twice tests that a repeated close is accepted and changes nothing further.
      ch.close();
      ch.close();
      EXPECT_TRUE(failedWith(co_await s2.result(), ErrClosed()));
      EXPECT_TRUE(failedWith(co_await s3.result(), ErrClosed()));
      // After close, a send fails at once even though it would otherwise wait.
      EXPECT_TRUE(failedWith(co_await ch.send(Call(), 4), ErrClosed()));
      auto one = co_await ch.receive(Call());
      CO_ASSERT_TRUE(succeeded(one));
      EXPECT_EQ(*one, 1);
      // The value queued before close is still delivered; only once the queue is empty do receives
      // fail, and they keep failing.
      EXPECT_TRUE(failedWith(co_await ch.receive(Call()), ErrClosed()));
      EXPECT_TRUE(failedWith(co_await ch.receive(Call()), ErrClosed()));
    }
    {
      // Every receiver waiting on an empty channel ends.
      Channel<int> ch(2);
      Background<Result<int>> r1(ex, ch.receive(Call()));
      Background<Result<int>> r2(ex, ch.receive(Call()));
      co_await settle();
      EXPECT_FALSE(r1.done());
      ch.close();
      EXPECT_TRUE(failedWith(co_await r1.result(), ErrClosed()));
      EXPECT_TRUE(failedWith(co_await r2.result(), ErrClosed()));
      EXPECT_TRUE(ch.closed());
    }
  }());
}

TEST(Channel, TheCallsEndStopsAWaitAndQueuesNothing) {
  testing::ManualClock clock;
  asio::io_context io;
  runTask(io, [&clock]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> ch(1);
    CO_ASSERT_TRUE(succeeded(co_await ch.send(Call(), 1)));
    // The manual clock does not move by itself, so the send stays blocked until the test advances
    // exactly the one-second time-out.
    auto [sendCall, cancelSend] = Call::background().withTimeout(1s);
    Background<Status> blocked(ex, ch.send(sendCall, 2));
    co_await settle();
    clock.advance(1s);
    EXPECT_TRUE(failedWith(co_await blocked.result(), ErrDeadlineExceeded()));
    cancelSend();
    auto one = co_await ch.receive(Call());
    CO_ASSERT_TRUE(succeeded(one));
    EXPECT_EQ(*one, 1);

    auto [recvCall, cancelRecv] = Call::background().withCancel();
    Background<Result<int>> waiting(ex, ch.receive(recvCall));
    co_await settle();
    cancelRecv();
    EXPECT_TRUE(failedWith(co_await waiting.result(), ErrCanceled()));
    // The value refused by the ended send never arrived; a new one still does.
    CO_ASSERT_TRUE(succeeded(co_await ch.send(Call(), 3)));
    auto three = co_await ch.receive(Call());
    CO_ASSERT_TRUE(succeeded(three));
    EXPECT_EQ(*three, 3);
  }());
}

TEST(Channel, ClosedFromAnotherThreadWhileAReceiverWaits) {
  asio::io_context io;
  Channel<int> ch(1);
  std::thread closer;
  runTask(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Background<Result<int>> waiting(ex, ch.receive(Call()));
    co_await settle();
    // The close runs on another thread while the loop is suspended in the await below, yet the
    // receiver still ends with ErrClosed.
    closer = std::thread([&] { ch.close(); });
    EXPECT_TRUE(failedWith(co_await waiting.result(), ErrClosed()));
  }());
  // Joined only after runTask returns, because the thread uses the channel by reference and must
  // finish before the channel goes.
  closer.join();
}

}  // namespace
}  // namespace orvo::base

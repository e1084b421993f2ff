// The wake-up of every waiter of a loop: who wakes, what ends a wait, and a state changed on
// other threads reaching its waiters through a handoff (meant to run under ThreadSanitizer).
#include "base/notifier.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/handoff.hpp"
#include "base/task.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::runTask;
using testing::settle;
using testing::succeeded;

// Waits once, as a Result so that call.bound can cancel it.
Task<Result<bool>> waitOnce(Notifier& n) { co_return co_await n.wait(); }

TEST(Notifier, WakesEveryWaiterOfTheMomentAndKeepsNoWakeUp) {
  asio::io_context io;
  runTask(io, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Notifier n;
    n.notifyAll();  // nobody waits: not kept for the waiters below
    Background<bool> a(ex, n.wait());
    Background<bool> b(ex, n.wait());
    co_await settle();
    EXPECT_FALSE(a.done());
    EXPECT_EQ(n.waiting(), 2u);
    n.notifyAll();
    EXPECT_TRUE(co_await a.result());
    EXPECT_TRUE(co_await b.result());
    EXPECT_EQ(n.waiting(), 0u);

    // A waiter that came after the wake-up keeps waiting.
    Background<bool> late(ex, n.wait());
    co_await settle();
    EXPECT_FALSE(late.done());
    n.notifyAll();
    EXPECT_TRUE(co_await late.result());
  }());
}

// Besides a wake-up, a wait ends at its limit on the engine clock and with its call (both
// true), or with the awaiting coroutine's cancellation (false).
TEST(Notifier, EndsAtItsLimitWithItsCallOrCancelled) {
  testing::ManualClock clock;
  asio::io_context io;
  runTask(io, [&clock]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Notifier n;
    Background<bool> limited(ex, n.wait(clock.now() + 1s));
    auto [call, end] = Call::background().withCancel();
    Background<bool> withCall(ex, n.wait(call));
    auto [boundCall, cancel] = Call::background().withCancel();
    Background<Result<bool>> cancelled(ex, boundCall.bound(waitOnce(n)));
    co_await settle();
    EXPECT_EQ(n.waiting(), 3u);

    clock.advance(999ms);
    co_await settle();
    EXPECT_FALSE(limited.done());
    clock.advance(1ms);
    EXPECT_TRUE(co_await limited.result());
    EXPECT_FALSE(withCall.done());

    end();
    EXPECT_TRUE(co_await withCall.result());
    cancel();
    auto r = co_await cancelled.result();
    CO_ASSERT_TRUE(succeeded(r));
    EXPECT_FALSE(*r);
    EXPECT_EQ(n.waiting(), 0u);
  }());
}

// A waiter whose loop goes away while it waits leaves the notifier.
TEST(Notifier, AWaiterDestroyedWithItsLoopLeaves) {
  Notifier n;
  {
    asio::io_context io;
    asio::co_spawn(io, n.wait(), asio::detached);
    io.poll();
    EXPECT_EQ(n.waiting(), 1u);
  }
  EXPECT_EQ(n.waiting(), 0u);
  n.notifyAll();
}

// The use it is made for: a state changed under a lock on other threads, each change
// signalling a repeating handoff that calls notifyAll() on the loop, and waiters there that
// look and wait in one step. No wake-up is lost: every waiter sees the last change.
TEST(Notifier, ChangesFromOtherThreadsReachEveryWaiter) {
  constexpr int kWriters = 4;
  constexpr int kChanges = 2000;
  constexpr int kWaiters = 3;
  std::mutex mu;
  int changes = 0;
  Notifier n;  // used on the loop only; outlives it
  Loops loops(1);
  loops.start();
  auto ex = loops.next();
  auto wake = Handoff::makeRepeating(ex, [&n] { n.notifyAll(); });
  auto waiter = [&]() -> Task<void> {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (changes == kWriters * kChanges) co_return;
      }
      (void)co_await n.wait();  // woken or not, look again
    }
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    asio::co_spawn(ex, waiter(), [p](std::exception_ptr) { p->set_value(); });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kChanges; ++i) {
        {
          std::lock_guard lock(mu);
          ++changes;
        }
        wake->signal();
      }
    });
  }
  for (auto& t : writers) t.join();
  for (auto& d : done) EXPECT_EQ(d.wait_for(60s), std::future_status::ready);
  wake->close();
  loops.stop();
}

}  // namespace
}  // namespace orvo::base

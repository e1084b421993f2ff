#include "base/call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "base/sync.hpp"
#include "base/task.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/wait_until.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::failedWith;
using testing::settle;
using testing::succeeded;

TEST(Call, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = Call::background().withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto [grandchild, cancelGrand] = child.withValue(7).withCancel();
  EXPECT_FALSE(grandchild.done());
  cancelChild();
  EXPECT_TRUE(is(child.err(), ErrCanceled()));
  EXPECT_TRUE(is(grandchild.err(), ErrCanceled()));
  EXPECT_FALSE(parent.done());
  cancelParent();
  cancelParent();  // idempotent
  EXPECT_TRUE(parent.done());
  EXPECT_FALSE(Call::background().done());
}

TEST(Call, ValuesByTypeLaterHidesEarlier) {
  struct Iface { std::string name; };
  Call c = Call::background().withValue(Iface{"en0"}).withValue(42);
  auto [d, cancel] = c.withCancel();
  Call e = d.withValue(Iface{"en1"});
  ASSERT_NE(e.value<Iface>(), nullptr);
  EXPECT_EQ(e.value<Iface>()->name, "en1");
  EXPECT_EQ(d.value<Iface>()->name, "en0");
  EXPECT_EQ(*e.value<int>(), 42);
  EXPECT_EQ(e.value<double>(), nullptr);
  cancel();
}

TEST(Call, DeadlinesOnTheEngineClock) {
  testing::ManualClock clock;
  asio::io_context io;
  struct Case {
    const char* name;
    Duration parent;  // the parent's time-out
    Duration child;   // the child's own time-out
    Duration ends;    // when the child ends
  } cases[] = {
      {"parent earlier", 20ms, 1h, 20ms},
      {"child earlier", 1h, 20ms, 20ms},
      {"already past", 1h, -1s, 0ms},
      {"due now", 1h, 0ms, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::runTask(io, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto start = clock.now();
      auto [parent, cancelParent] = Call::background().withTimeout(c.parent);
      auto [child, cancelChild] = parent.withTimeout(c.child);
      EXPECT_EQ(child.deadline(), std::min(start + c.parent, start + c.child));
      int fired = 0;
      auto hook = child.onCancel(ex, [&] { fired++; });
      if (c.ends > 0ms) {
        clock.advance(c.ends - 1ns);
        co_await settle();
        EXPECT_FALSE(child.done());
        EXPECT_EQ(fired, 0);
        clock.advance(1ns);
      }
      // The error is there the moment the deadline passes; the hook runs on its loop.
      EXPECT_TRUE(is(child.err(), ErrDeadlineExceeded()));
      EXPECT_EQ(child.err().message(), "context deadline exceeded");
      EXPECT_EQ(parent.done(), c.parent <= c.ends);
      co_await settle();
      EXPECT_EQ(fired, 1);
      // Cancelling after the deadline keeps the deadline's error.
      cancelChild();
      EXPECT_TRUE(is(child.err(), ErrDeadlineExceeded()));
      cancelParent();
    }());
  }
}

// The hooks of one loop share its deadline queue: they end their calls in deadline order
// whatever order they came in, one reset before its time never fires, and a queue whose
// hooks are gone keeps no timer that would hold the loop running.
TEST(Call, DeadlinesOfOneLoopEndInOrderAndLetTheLoopStop) {
  testing::ManualClock clock;
  asio::io_context io;
  std::vector<int> order;
  testing::runTask(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Call::CancelFn> cancels;
    std::vector<Call::Hook> hooks;
    auto add = [&](int ms) {
      auto [c, cancel] = Call::background().withTimeout(std::chrono::milliseconds(ms));
      cancels.push_back(cancel);
      return c.onCancel(ex, [&order, ms] { order.push_back(ms); });
    };
    hooks.push_back(add(30));
    co_await settle();  // the timer stands at 30 ms; a later, earlier entry moves it
    hooks.push_back(add(10));
    hooks.push_back(add(20));
    Call::Hook gone = add(5);
    hooks.push_back(add(20));
    co_await settle();
    EXPECT_TRUE(gone.reset());
    clock.advance(25ms);
    co_await settle();
    EXPECT_EQ(order, (std::vector<int>{10, 20, 20}));
    clock.advance(5ms);
    co_await settle();
    EXPECT_EQ(order, (std::vector<int>{10, 20, 20, 30}));
    // A hook that outlives a turn of the loop arms the timer; it goes before its time.
    hooks.push_back(add(60'000));
    co_await settle();
    hooks.clear();
    for (auto& c : cancels) c();
  }());
  // Nothing is left to wait for: the loop runs out of work.
  io.restart();
  for (int i = 0; i < 10 && !io.stopped(); ++i) io.poll();
  EXPECT_TRUE(io.stopped());
}

TEST(Call, HooksRunOnTheirLoopOnceAndNeverAfterReset) {
  asio::io_context io;
  testing::runTask(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto loop = std::this_thread::get_id();
    auto [call, cancel] = Call::background().withCancel();
    int fired = 0;
    auto removed = call.onCancel(ex, [&] { fired += 100; });
    EXPECT_TRUE(removed.reset());
    EXPECT_FALSE(removed.reset());
    std::thread::id ranOn;
    auto hook = call.onCancel(ex, [&] {
      fired++;
      ranOn = std::this_thread::get_id();
    });
    // Cancelled from another thread: the hook runs here, on the loop, not there.
    std::thread([&cancel] {
      cancel();
      cancel();
    }).join();
    EXPECT_EQ(fired, 0);
    co_await settle();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(ranOn, loop);
    EXPECT_FALSE(hook.reset());  // the call had ended

    // A hook made after the end runs too; one reset before its turn never does.
    auto late = call.onCancel(ex, [&] { fired++; });
    auto dropped = call.onCancel(ex, [&] { fired += 100; });
    EXPECT_FALSE(dropped.reset());
    co_await settle();
    EXPECT_EQ(fired, 2);

    // Waiters outside any loop get theirs on the engine's timer thread.
    auto [other, stop] = Call::background().withCancel();
    std::promise<std::thread::id> where;
    auto offLoop = other.onCancel([&where] { where.set_value(std::this_thread::get_id()); });
    stop();
    auto id = where.get_future().get();
    EXPECT_NE(id, loop);
    EXPECT_NE(id, std::this_thread::get_id());

    // Nothing is registered on the background call.
    auto none = Call::background().onCancel(ex, [&] { fired += 100; });
    EXPECT_FALSE(none.reset());
  }());
}

TEST(Call, ParentEndingWhileAChildIsMade) {
  // The parent's end may reach a child on the cancelling thread while another thread is
  // still making that child: every child still ends with its parent.
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = Call::background().withCancel();
    std::vector<Call> children;
    std::atomic<bool> making{false};
    std::thread maker([&children, &making, p = parent] {
      for (int i = 0; i < 200; ++i) {
        children.push_back(i % 2 == 0 ? p.withCancel().first : p.withTimeout(1h).first);
        making = true;
      }
    });
    while (!making) std::this_thread::yield();
    cancel();
    maker.join();
    for (const auto& c : children) EXPECT_TRUE(is(c.err(), ErrCanceled()));
  }
}

// An operation that ends only when it is cancelled through its slot.
Task<Result<int>> never() {
  auto ex = co_await asio::this_coro::executor;
  Timer t(ex, TimePoint::max());
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("aborted");
  co_return 1;
}

TEST(Call, BoundGivesDeadlineOrCancelError) {
  testing::ManualClock clock;
  asio::io_context io;
  testing::runTask(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [timed, cancelTimed] = Call::background().withTimeout(30ms);
    Background<Result<int>> cut(ex, timed.bound(never()));
    co_await settle();
    clock.advance(29ms);
    co_await settle();
    EXPECT_FALSE(cut.done());
    clock.advance(1ms);
    auto r = co_await cut.result();
    CO_ASSERT_TRUE(failedWith(r, ErrDeadlineExceeded()));
    EXPECT_EQ(r.error().message(), "context deadline exceeded");

    // Cancelled from another thread.
    auto [c, cancel] = Call::background().withCancel();
    Background<Result<int>> stopped(ex, c.bound(never()));
    co_await settle();
    std::thread([cancelFn = cancel] { cancelFn(); }).join();
    EXPECT_TRUE(failedWith(co_await stopped.result(), ErrCanceled()));

    auto quick = []() -> Task<Result<int>> { co_return 5; };
    auto [live, cancelLive] = Call::background().withTimeout(1h);
    r = co_await live.bound(quick());
    CO_ASSERT_TRUE(succeeded(r));
    EXPECT_EQ(*r, 5);
    // An ended call does not start the operation.
    r = co_await timed.bound(quick());
    EXPECT_TRUE(failedWith(r, ErrDeadlineExceeded()));
    cancelTimed();
    cancelLive();
  }());
}

TEST(Call, BoundKeepsWhatTheOperationCompleted) {
  asio::io_context io;
  testing::runTask(io, [&]() -> Task<void> {
    // The call ends while the operation completes: the value is not lost.
    auto [call, cancel] = Call::background().withCancel();
    auto endsAsItCompletes = [](Call::CancelFn end) -> Task<Result<int>> {
      end();
      co_return 7;
    };
    auto op = endsAsItCompletes(cancel);
    auto r = co_await call.bound(std::move(op));
    CO_ASSERT_TRUE(succeeded(r));
    EXPECT_EQ(*r, 7);
    // An operation that fails once the call has ended reports the call's error.
    auto [other, stop] = Call::background().withCancel();
    auto failsAfterTheEnd = [](Call::CancelFn end) -> Task<Result<int>> {
      end();
      co_return fail("refused");
    };
    auto failing = failsAfterTheEnd(stop);
    r = co_await other.bound(std::move(failing));
    EXPECT_TRUE(failedWith(r, ErrCanceled()));
  }());
}

TEST(Call, SleepForOnTheEngineClock) {
  testing::ManualClock clock;
  asio::io_context io;
  testing::runTask(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Background<Status> nap(ex, sleepFor(Call(), 50ms));
    co_await settle();
    clock.advance(49ms);
    co_await settle();
    EXPECT_FALSE(nap.done());
    clock.advance(1ms);
    EXPECT_TRUE(succeeded(co_await nap.result()));

    // The call ends first: its error.
    auto [call, cancel] = Call::background().withTimeout(10ms);
    Background<Status> cut(ex, sleepFor(call, 1h));
    co_await settle();
    clock.advance(10ms);
    EXPECT_TRUE(failedWith(co_await cut.result(), ErrDeadlineExceeded()));
    cancel();
  }());
}

// A thread outside any loop waits for a call with a limit on the engine clock: the call's
// end (cancel or deadline) gives its error, the limit gives null, and only moving the
// manual clock brings either time nearer.
TEST(Call, WaitBlockingWithALimit) {
  testing::ManualClock clock;
  struct Case {
    const char* name;
    Duration timeout;  // the call's own time-out; zero: none
    Duration limit;    // the wait's limit from now
    bool cancel;       // the test cancels the call while it is waited for
    Duration move;     // how far the clock must move to end the wait
    Error want;        // null: the limit ended it
  } cases[] = {
      {"limit first", 0ms, 30ms, false, 30ms, Error()},
      {"deadline first", 10ms, 1h, false, 10ms, ErrDeadlineExceeded()},
      {"cancelled", 0ms, 1h, true, 0ms, ErrCanceled()},
      {"limit passed", 0ms, -1ms, false, 0ms, Error()},
      {"call already over", -1ms, 1h, false, 0ms, ErrDeadlineExceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [call, cancel] = c.timeout != 0ms ? Call::background().withTimeout(c.timeout)
                                           : Call::background().withCancel();
    const TimePoint until = clock.now() + c.limit;
    std::promise<Error> ended;
    auto result = ended.get_future();
    std::thread waiter([&, call = call] { ended.set_value(call.waitBlocking(until)); });
    if (c.move > 0ms) {
      clock.advance(c.move - 1ms);
      EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
      clock.advance(1ms);
    }
    if (c.cancel) cancel();
    // A wait that missed its end sleeps on the standing clock: that fails the test, and the
    // call's end and a move far on free it.
    if (result.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      cancel();
      clock.advance(std::chrono::hours(2));
    }
    Error got = result.get();
    waiter.join();
    if (c.want) {
      EXPECT_TRUE(is(got, c.want)) << (got ? got.message() : "null");
    } else {
      EXPECT_FALSE(got) << got.message();
    }
    cancel();
  }
}

TEST(Sync, SemaphoreHandsPermitsInOrderAndHonoursCancel) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  std::vector<int> order;
  std::vector<AsyncSemaphore::Permit> kept;
  auto waiter = [&](int id, Call call) -> Task<void> {
    auto p = co_await call.bound(sem.acquire());
    order.push_back(p ? id : -id);
    if (p) kept.push_back(std::move(*p));
  };
  auto [second, cancelSecond] = Call::background().withCancel();
  auto main = [&, cancel = cancelSecond, c2 = second]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await sem.acquire();
    CO_ASSERT_TRUE(succeeded(held));
    EXPECT_FALSE(sem.tryAcquire());
    asio::co_spawn(ex, waiter(2, c2), asio::detached);
    asio::co_spawn(ex, waiter(3, Call::background()), asio::detached);
    auto yield = [&]() -> Task<void> { co_await asio::post(ex, asio::use_awaitable); };
    for (int i = 0; i < 10; ++i) co_await yield();
    EXPECT_TRUE(order.empty());
    cancel();  // the first waiter gives up without a permit
    while (order.empty()) co_await yield();
    held->release();  // the permit goes to the next waiter
    EXPECT_FALSE(held->held());
    while (order.size() < 2) co_await yield();
  };
  asio::co_spawn(io, main(), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{-2, 3}));
  EXPECT_EQ(sem.available(), 0u);
  kept.clear();  // a dropped permit goes back
  EXPECT_EQ(sem.available(), 1u);
}

Task<void> waitForPermit(AsyncSemaphore* sem, Call call,
                         std::optional<Result<AsyncSemaphore::Permit>>* out) {
  out->emplace(co_await call.bound(sem->acquire()));
}

TEST(Sync, APermitHandedOverAsItsWaiterGivesUpGoesBack) {
  // The holder lets go and the waiter's call ends in the same turn of the loop: whichever
  // the waiter sees, the permit ends up back in the semaphore once the waiter is gone.
  testing::ManualClock clock;
  enum class End { cancelAfter, cancelBefore, deadline, loopGone };
  struct Case {
    const char* name;
    End end;
  } cases[] = {
      {"granted, then cancelled", End::cancelAfter},
      {"cancelled, then granted", End::cancelBefore},
      {"granted as the deadline passes", End::deadline},
      {"granted, then the loop goes", End::loopGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncSemaphore sem(1);
    {
      std::optional<Result<AsyncSemaphore::Permit>> got;
      asio::io_context io;
      auto held = sem.tryAcquire();
      ASSERT_TRUE(held);
      auto [call, cancel] = Call::background().withTimeout(10ms);
      asio::co_spawn(io, waitForPermit(&sem, call, &got), asio::detached);
      io.poll();  // the waiter is queued
      ASSERT_FALSE(got);
      if (c.end == End::cancelBefore) cancel();
      held.release();
      if (c.end == End::cancelAfter) cancel();
      if (c.end == End::deadline) clock.advance(10ms);
      if (c.end != End::loopGone) {
        io.run();
        ASSERT_TRUE(got);
        if (*got) {
          EXPECT_EQ(sem.available(), 0u);
        } else {
          EXPECT_TRUE(is(got->error(), call.err()));
        }
      }
      cancel();
    }
    EXPECT_EQ(sem.available(), 1u);
  }
}

TEST(Task, BlockingRunsOffLoopAndRethrows) {
  asio::io_context io;
  auto loopThread = std::this_thread::get_id();
  auto t = [&]() -> Task<int> {
    auto id = co_await blocking(Call(), [] { return std::this_thread::get_id(); });
    EXPECT_TRUE(succeeded(id));
    EXPECT_NE(*id, loopThread);
    EXPECT_EQ(std::this_thread::get_id(), loopThread);
    auto fine = co_await blocking(Call(), []() -> Result<int> { return fail("no"); });
    EXPECT_EQ(fine.error().message(), "no");
    try {
      auto thrown = co_await blocking(Call(), []() -> int { throw std::runtime_error("bad"); });
      (void)thrown;
    } catch (const std::runtime_error& e) {
      co_return 9;
    }
    co_return 0;
  };
  EXPECT_EQ(testing::runTask(io, t()), 9);
}

TEST(Task, BlockingGivesUpWithItsCall) {
  // One worker, held busy: the second job waits for its turn.
  asio::thread_pool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  {
    asio::io_context io;
    testing::runTask(io, [&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      std::promise<void> running;
      auto hold = [&running, released, &ran] {
        running.set_value();
        released.wait();
        ran++;
      };
      auto [call, cancel] = Call::background().withCancel();
      Background<Status> busy(ex, blocking(call, pool, hold));
      auto queued = [&ran] { ran += 100; };
      auto [later, stop] = Call::background().withCancel();
      Background<Status> waiting(ex, blocking(later, pool, queued));
      co_await settle();
      running.get_future().wait();  // the worker has the first job
      EXPECT_FALSE(busy.done());
      cancel();
      stop();
      // Both give up at once, though the first job still runs.
      EXPECT_TRUE(failedWith(co_await busy.result(), ErrCanceled()));
      EXPECT_TRUE(failedWith(co_await waiting.result(), ErrCanceled()));
      EXPECT_EQ(ran.load(), 0);
    }());
  }  // the loop is gone before the job ends
  release.set_value();
  pool.join();
  // The running job finished and touched nothing; the queued one never started.
  EXPECT_EQ(ran.load(), 1);
}

TEST(Task, LookupsNobodyWaitsForDoNotHoldUpOtherBlockingWork) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  asio::io_context io;
  testing::runTask(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [call, cancel] = Call::background().withCancel();
    std::vector<std::unique_ptr<Background<Status>>> lookups;
    for (int i = 0; i < 1000; ++i) {
      auto hang = [released, &started] {
        started++;
        released.wait();
      };
      lookups.push_back(
          std::make_unique<Background<Status>>(ex, blocking(call, lookupPool(), hang)));
    }
    co_await settle();
    cancel();
    for (auto& l : lookups) EXPECT_TRUE(failedWith(co_await l->result(), ErrCanceled()));
    // The shared pool is free for other work meanwhile.
    auto synced = co_await blocking(Call(), [] { return 5; });
    CO_ASSERT_TRUE(succeeded(synced));
    EXPECT_EQ(*synced, 5);
  }());
  release.set_value();
  // Only the lookups that had a thread ran; the abandoned rest never starts. Every thread
  // of the pool (8) in a job of the test's at once shows that no thread is still in a job
  // queued before them: one job behind them would show only that they had been taken.
  constexpr int kLookupThreads = 8;
  struct Occupied {
    std::atomic<int> in{0};
    std::promise<void> leave;
  };
  auto occupied = std::make_shared<Occupied>();
  std::shared_future<void> left = occupied->leave.get_future().share();
  for (int i = 0; i < kLookupThreads; ++i) {
    asio::post(lookupPool(), [occupied, left] {
      ++occupied->in;
      left.wait();
    });
  }
  const bool allIn = testing::waitUntil([&] { return occupied->in == kLookupThreads; });
  const int ran = started.load();
  occupied->leave.set_value();
  ASSERT_TRUE(allIn) << occupied->in << " of the lookup pool's threads came free";
  EXPECT_LE(ran, kLookupThreads);
}

}  // namespace
}  // namespace orvo::base

#include "base/call.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/sync.hpp"
#include "base/task.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::failedWith;
using testing::settle;
using testing::succeeded;

template <class T>
T runTask(asio::io_context& io, Task<T> t) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  io.restart();
  return std::move(*out);
}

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
    auto start = clock.now();
    auto [parent, cancelParent] = Call::background().withTimeout(c.parent);
    auto [child, cancelChild] = parent.withTimeout(c.child);
    EXPECT_EQ(child.deadline(), std::min(start + c.parent, start + c.child));
    std::atomic<int> fired{0};
    auto hook = child.onCancel([&] { fired++; });
    if (c.ends > 0ms) {
      clock.advance(c.ends - 1ns);
      EXPECT_FALSE(child.done());
      clock.advance(1ns);
    }
    EXPECT_TRUE(is(child.err(), ErrDeadlineExceeded()));
    EXPECT_EQ(child.err().message(), "context deadline exceeded");
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(parent.done(), c.parent <= c.ends);
    cancelChild();
    cancelParent();
  }
}

TEST(Call, HooksRemovedOrStartedOnce) {
  auto [call, cancel] = Call::background().withCancel();
  std::atomic<int> fired{0};
  auto removed = call.onCancel([&] { fired += 100; });
  EXPECT_TRUE(removed.reset());
  EXPECT_FALSE(removed.reset());
  auto hook = call.onCancel([&] { fired++; });
  cancel();
  cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(hook.reset());  // started by the call's end
  // A hook added after the end runs at once.
  auto late = call.onCancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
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

TEST(Sync, SemaphoreHandsPermitsInOrderAndHonoursCancel) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  std::vector<int> order;
  auto waiter = [&](int id, Call call) -> Task<void> {
    auto s = co_await call.bound(sem.acquire());
    order.push_back(s ? id : -id);
  };
  auto [second, cancelSecond] = Call::background().withCancel();
  auto main = [&, cancel = cancelSecond, c2 = second]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await sem.acquire();
    EXPECT_TRUE(held);
    asio::co_spawn(ex, waiter(2, c2), asio::detached);
    asio::co_spawn(ex, waiter(3, Call::background()), asio::detached);
    auto yield = [&]() -> Task<void> { co_await asio::post(ex, asio::use_awaitable); };
    for (int i = 0; i < 10; ++i) co_await yield();
    EXPECT_TRUE(order.empty());
    cancel();  // the first waiter gives up without a permit
    while (order.empty()) co_await yield();
    sem.release();  // the permit goes to the next waiter
    while (order.size() < 2) co_await yield();
  };
  asio::co_spawn(io, main(), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{-2, 3}));
  EXPECT_EQ(sem.available(), 0u);
}

TEST(Task, BlockingRunsOffLoopAndRethrows) {
  asio::io_context io;
  auto loopThread = std::this_thread::get_id();
  auto t = [&]() -> Task<int> {
    auto id = co_await blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(id, loopThread);
    EXPECT_EQ(std::this_thread::get_id(), loopThread);
    try {
      co_await blocking([]() -> int { throw std::runtime_error("bad"); });
    } catch (const std::runtime_error& e) {
      co_return 9;
    }
    co_return 0;
  };
  EXPECT_EQ(runTask(io, t()), 9);
}

}  // namespace
}  // namespace orvo::base

#include "base/call.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/sync.hpp"
#include "base/task.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;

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

TEST(Call, DeadlineFiresHooksAndTakesEarliest) {
  auto [longCall, cancelLong] = Call::background().withTimeout(1h);
  auto [inner, cancelInner] = longCall.withTimeout(2h);  // the parent's earlier deadline holds
  EXPECT_EQ(inner.deadline(), longCall.deadline());
  std::atomic<int> fired{0};
  auto removed = inner.onCancel([&] { fired += 100; });
  EXPECT_TRUE(removed.reset());
  EXPECT_FALSE(removed.reset());

  auto [a, cancelA] = longCall.withTimeout(20ms);
  auto [b, cancelB] = a.withTimeout(1h);
  EXPECT_EQ(b.deadline(), a.deadline());
  auto hook = b.onCancel([&] { fired++; });
  // The hook runs on the deadline thread just after the call's error is set (done() can be
  // seen a moment before it ran): wait for the hook itself.
  for (auto until = Call::Clock::now() + 30s; fired.load() == 0 && Call::Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(is(b.err(), ErrDeadlineExceeded()));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(hook.reset());  // started by the call's end
  EXPECT_FALSE(longCall.done());
  // A hook added after the end runs at once.
  auto late = b.onCancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
  auto [past, cancelPast] = Call::background().withDeadline(Call::Clock::now() - 1s);
  EXPECT_TRUE(is(past.err(), ErrDeadlineExceeded()));
  cancelInner();
  cancelLong();
  cancelA();
  cancelB();
  cancelPast();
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

TEST(Call, BoundGivesDeadlineOrCancelError) {
  asio::io_context io;
  auto never = [](asio::any_io_executor ex) -> Task<Result<int>> {
    asio::steady_timer t(ex, 1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail("aborted");
    co_return 1;
  };
  auto quick = []() -> Task<Result<int>> { co_return 5; };

  auto [timed, cancelTimed] = Call::background().withTimeout(30ms);
  auto r = runTask(io, timed.bound(never(io.get_executor())));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(r.error().message(), "context deadline exceeded");

  auto [c, cancel] = Call::background().withCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  r = runTask(io, c.bound(never(io.get_executor())));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled()));

  auto [live, cancelLive] = Call::background().withTimeout(1h);
  r = runTask(io, live.bound(quick()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  cancelTimed();
  cancelLive();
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

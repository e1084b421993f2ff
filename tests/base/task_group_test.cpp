// Task groups: members end together, join waits for all of them, a fault ends one member.
// The races (members spawning members on two loops while a third joins, loops going away
// under members) are meant to be run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/task.hpp"
#include "support/async_test.hpp"

namespace orvo::base {
namespace {

Task<void> waitForTheGroup(Call call, std::atomic<int>* ended) {
  (void)co_await call.wait();
  ++*ended;
}

Task<void> fault() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

TEST(TaskGroup, CancelAllEndsTheMembersAndJoinWaitsForThem) {
  std::promise<std::string> logged;
  std::once_flag first;
  auto previous = setLogSink([&](std::string_view line) {
    std::call_once(first, [&] { logged.set_value(std::string(line)); });
  });
  Loops loops(2);
  loops.start();
  std::atomic<int> ended{0};
  {
    TaskGroup group;
    for (int i = 0; i < 10; ++i) {
      group.spawn(loops.next(), "member", waitForTheGroup(group.call(), &ended));
    }
    // A fault is logged and ends that member alone.
    group.spawn(loops.next(), "faulty member", fault());
    auto line = logged.get_future().get();
    EXPECT_EQ(line.rfind("panic in faulty member: boom\n", 0), 0u) << line;

    asio::io_context io;
    testing::runTask(io, [&]() -> Task<void> {
      // Nothing ends the members but the group.
      co_await testing::settle();
      EXPECT_EQ(ended.load(), 0);
      EXPECT_FALSE(group.call().done());
      group.cancelAll();
      co_await group.join();
      EXPECT_EQ(ended.load(), 10);
      EXPECT_EQ(group.running(), 0u);
      // An empty group is joined at once.
      co_await group.join();
    }());

    // Destroying a group ends what is still in it.
    auto other = std::make_unique<TaskGroup>();
    std::atomic<int> late{0};
    other->spawn(loops.next(), "member", waitForTheGroup(other->call(), &late));
    Call call = other->call();
    other.reset();
    EXPECT_TRUE(is(call.err(), ErrCanceled()));
    while (late.load() == 0) std::this_thread::yield();
  }
  setLogSink(previous);
}

// Waits on the timer until it fires or is cancelled; a cancelled wait ends the task with
// asio's operation_aborted, as any cancelled await does.
Task<void> waitOn(Timer* timer) { co_await timer->async_wait(asio::use_awaitable); }

TEST(TaskGroup, ACancelledTaskEndsWithoutALine) {
  std::vector<std::string> lines;
  auto previous = setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  {
    asio::io_context io;
    Timer timer(io.get_executor(), TimePoint::max());
    TaskGroup group;
    spawn(io.get_executor(), "waiter", waitOn(&timer));
    group.spawn(io.get_executor(), "waiting member", waitOn(&timer));
    io.poll();
    EXPECT_EQ(group.running(), 1u);
    timer.cancel();
    spawn(io.get_executor(), "faulty", fault());
    io.run();
    EXPECT_EQ(group.running(), 0u);
  }
  setLogSink(previous);
  ASSERT_EQ(lines.size(), 1u);  // the fault's alone
  EXPECT_EQ(lines[0].rfind("panic in faulty: boom\n", 0), 0u) << lines[0];
}

// A member that spawns two members one level down on the loops, then ends.
Task<void> fanOut(TaskGroup* group, Loops* loops, int depth, std::atomic<int>* done) {
  if (depth > 0) {
    for (int i = 0; i < 2; ++i) {
      group->spawn(loops->next(), "fan", fanOut(group, loops, depth - 1, done));
    }
  }
  ++*done;
  co_return;
}

TEST(TaskGroup, JoinedWhileMembersSpawnMembers) {
  constexpr int kDepth = 6;
  constexpr int kTasks = (1 << (kDepth + 1)) - 1;
  Loops loops(2);
  loops.start();
  asio::io_context io;
  for (int round = 0; round < 200; ++round) {
    TaskGroup group;
    std::atomic<int> done{0};
    group.spawn(loops.next(), "fan", fanOut(&group, &loops, kDepth, &done));
    testing::runTask(io, [&]() -> Task<void> {
      co_await group.join();
      // Every member had spawned its own before it ended: join saw no empty group early.
      EXPECT_EQ(done.load(), kTasks);
    }());
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(TaskGroup, AMemberDestroyedWithItsLoopHasEnded) {
  TaskGroup group;
  std::atomic<int> ended{0};
  {
    Loops gone(1);
    gone.start();
    group.spawn(gone.next(), "member", waitForTheGroup(group.call(), &ended));
    group.spawn(gone.next(), "member", waitForTheGroup(group.call(), &ended));
    EXPECT_EQ(group.running(), 2u);
  }  // the loop stops and destroys both, which never finished
  EXPECT_EQ(ended.load(), 0);
  EXPECT_EQ(group.running(), 0u);
  asio::io_context io;
  testing::runTask(io, group.join());
}

}  // namespace
}  // namespace orvo::base

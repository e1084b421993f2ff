// runOn: a task on another loop, the caller resumed on its own; how many loops a process
// runs by default.
#include "base/task.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <thread>

namespace orvo::base {
namespace {

// A process allowed fewer cores than the machine has (taskset, a cpuset) runs a loop for
// each core it may use, not for each core of the machine.
TEST(Loops, OneForEachCoreTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usableCores(), static_cast<size_t>(CPU_COUNT(&all)));
  size_t first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  size_t got = 0;
  size_t usable = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    usable = usableCores();
    got = Loops().size();
  }).join();
  EXPECT_EQ(usable, 1u);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(Loops(3).size(), 3u);
}

Task<std::thread::id> threadOf() {
  co_return std::this_thread::get_id();
}

Task<int> failing() {
  throw std::runtime_error("inside");
  co_return 0;
}

TEST(RunOn, RunsThereAndResumesHere) {
  Loops loops(2);
  loops.start();
  auto here = loops.next();
  auto there = loops.next();
  auto ids = asio::co_spawn(
                 here,
                 [there]() -> Task<std::array<std::thread::id, 4>> {
                   auto self = co_await threadOf();
                   auto remote = co_await runOn(there, threadOf());
                   auto after = std::this_thread::get_id();
                   auto local = co_await runOn(co_await asio::this_coro::executor, threadOf());
                   co_return std::array<std::thread::id, 4>{self, remote, after, local};
                 },
                 asio::use_future)
                 .get();
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_EQ(ids[0], ids[3]);

  auto thrown = asio::co_spawn(
      here, [there]() -> Task<int> { co_return co_await runOn(there, failing()); },
      asio::use_future);
  EXPECT_THROW(thrown.get(), std::runtime_error);
  loops.stop();
}

}  // namespace
}  // namespace orvo::base

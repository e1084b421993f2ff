// runOn: a task on another loop, the caller resumed on its own.
#include "base/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <array>
#include <stdexcept>
#include <thread>

namespace orvo::base {
namespace {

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

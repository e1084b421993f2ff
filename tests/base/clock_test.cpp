#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/manual_clock.hpp"
#include "support/wait_until.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;

TEST(Clock, WallTimeFollowsTheManualClock) {
  const auto before = std::chrono::system_clock::now();
  auto clock = std::make_unique<testing::ManualClock>();
  const auto after = std::chrono::system_clock::now();
  const auto start = wallNow();
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  EXPECT_EQ(wallNow(), start);  // frozen with the engine clock

  const TimePoint mono = Clock::now();
  clock->advance(90s);
  EXPECT_EQ(Clock::now(), mono + 90s);
  EXPECT_EQ(wallNow(), start + 90s);

  // Out of manual mode it is the system's time of day again.
  clock.reset();
  const auto low = std::chrono::system_clock::now();
  const auto wall = wallNow();
  EXPECT_GE(wall, low);
  EXPECT_LE(wall, std::chrono::system_clock::now());
}

TEST(Clock, BlockingSleepsWaitForTheManualClock) {
  testing::ManualClock clock;
  sleepBlocking(0ms);  // nothing to wait for
  sleepBlocking(-5ms);

  std::atomic<bool> woke{false};
  const TimePoint until = clock.now() + 30ms;
  std::thread sleeper([&] {
    sleepUntilBlocking(until);
    woke = true;
  });
  clock.advance(29ms);
  EXPECT_FALSE(woke.load());
  clock.advance(1ms);
  // A sleeper that missed the move sleeps on the standing clock: that fails the test, and
  // a move far on frees it.
  if (!testing::waitUntil([&] { return woke.load(); })) {
    ADD_FAILURE() << "the sleeper slept on past its time";
    clock.advance(std::chrono::hours(1));
  }
  sleeper.join();
}

}  // namespace
}  // namespace orvo::base

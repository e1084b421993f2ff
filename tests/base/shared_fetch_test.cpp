#include "base/shared_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "support/wait_until.hpp"

namespace orvo::base {
namespace {

struct Answer {
  int n = 0;
  Error err;
};

// Callers on several threads while one fetch runs: the fetch runs once, on the first
// caller's thread, and every caller gets its answer, a failure as well as a value, or the
// default answer when the fetch threw (its exception goes to the caller that ran it only).
// Once it has ended, the next call fetches again.
TEST(OneFetch, CallersWhileAFetchRunsShareIt) {
  enum class Outcome { value, failure, thrown };
  for (Outcome outcome : {Outcome::value, Outcome::failure, Outcome::thrown}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    OneFetch<Answer> one;
    std::atomic<int> fetches{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto fetch = [&] {
      fetches++;
      released.wait();
      if (outcome == Outcome::thrown) throw std::runtime_error("broken table");
      Answer a;
      if (outcome == Outcome::failure) {
        a.err = Error::New("read failed");
      } else {
        a.n = 42;
      }
      return a;
    };

    bool leaderThrew = false;
    std::thread leader([&] {
      try {
        Answer a = one.get(fetch);
        EXPECT_EQ(a.n, outcome == Outcome::value ? 42 : 0);
      } catch (const std::runtime_error&) {
        leaderThrew = true;
      }
    });
    ASSERT_TRUE(testing::waitUntil([&] { return fetches.load() == 1; }));

    constexpr int kWaiters = 3;
    std::vector<Answer> got(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] { got[i] = one.get(fetch); });
    }
    ASSERT_TRUE(testing::waitUntil([&] { return one.waiting() == kWaiters; }));
    release.set_value();
    leader.join();
    for (auto& w : waiters) w.join();

    EXPECT_EQ(fetches.load(), 1);
    EXPECT_EQ(leaderThrew, outcome == Outcome::thrown);
    for (const Answer& a : got) {
      EXPECT_EQ(a.n, outcome == Outcome::value ? 42 : 0);
      EXPECT_EQ(a.err ? a.err.message() : "", outcome == Outcome::failure ? "read failed" : "");
    }
    EXPECT_EQ(one.waiting(), 0);

    // The fetch is over: the next caller runs a new one.
    Answer again = one.get([] { return Answer{7, Error()}; });
    EXPECT_EQ(again.n, 7);
  }
}

}  // namespace
}  // namespace orvo::base

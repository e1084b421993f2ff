// When a burst of flows counts as ended, so that the service gives freed memory back.
#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvo::base {
namespace {

TEST(BurstWatch, EndsOnceBelowHalfOfAPeakLargeEnough) {
  struct Case {
    const char* name;
    std::vector<size_t> live;
    std::vector<int> ended;  // 1: the call says ended
  };
  const Case cases[] = {
      {"a burst and its end", {10, 600, 1200, 900, 599, 10, 0}, {0, 0, 0, 0, 1, 0, 0}},
      {"below the least peak", {0, 900, 10, 0}, {0, 0, 0, 0}},
      {"half is not below half", {1000, 500, 499}, {0, 0, 1}},
      {"the peak starts over after an end", {2000, 100, 1100, 549, 540}, {0, 1, 0, 1, 0}},
      {"a second burst from a floor", {4000, 1000, 3000, 1000}, {0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    BurstWatch w(1000);
    for (size_t i = 0; i < c.live.size(); ++i) {
      EXPECT_EQ(w.ended(c.live[i]), c.ended[i] == 1) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace orvo::base

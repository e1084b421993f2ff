// Time source for code whose behaviour depends on long intervals; tests move a manual
// clock (tests/support) instead of waiting.
#pragma once

#include <chrono>
#include <memory>

namespace orvo::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time for intervals.
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
};

// The real clock; shared, lives for the whole process.
std::shared_ptr<Clock> systemClock();

}  // namespace orvo::base

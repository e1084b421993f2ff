// A clock that moves only when the test says so.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.hpp"

namespace orvo::testing {

class ManualClock final : public base::Clock {
 public:
  ManualClock()
      : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))),
        steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  void setWall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace orvo::testing

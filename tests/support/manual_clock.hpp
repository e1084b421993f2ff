// Time that moves only when the test says so.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.hpp"

namespace orvo::testing {

// Puts the engine clock in manual mode for its lifetime: every timer, Call deadline and
// stream deadline then waits until the test moves the clock. Make it before the loops and
// streams of the test; one at a time.
//
//   ManualClock clock;
//   ... start something that waits 30 ms ...
//   clock.advance(30ms);   // the timers now due fire on their loops
//   ... await what they cause ...
class ManualClock {
 public:
  ManualClock() { base::setManualClock(true); }
  ~ManualClock() { base::setManualClock(false); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  base::TimePoint now() const { return base::Clock::now(); }
  // Moves the clock forward by d; the timers now due fire on their own loops (this returns
  // at once, before they ran).
  void advance(base::Duration d) { base::advanceClock(d); }
};

// A wall clock for hand-built hosts (sysnet_fakes.hpp): the time of day a host reports.
class ManualWallClock {
 public:
  std::chrono::system_clock::time_point now() const {
    std::lock_guard lock(mu_);
    return wall_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  void setWall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'700'000'000)};
};

}  // namespace orvo::testing

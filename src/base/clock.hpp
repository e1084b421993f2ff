// The engine clock. Every timer and deadline of the engine reads it: Call deadlines, sleeps,
// stream deadlines, idle limits, caches. It follows the system's monotonic clock, or, in
// tests, runs in manual mode: frozen until the test moves it (tests/support/manual_clock.hpp),
// when the timers that fall due fire in deadline order on their own loops.
//
// Production code never reads std::chrono::steady_clock nor builds an asio::steady_timer:
// it uses Clock::now() and Timer (scripts/test checks it).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>

namespace orvo::base {

namespace asio = boost::asio;

// A monotonic clock (the C++ Clock requirements); its time points are not those of
// std::chrono::steady_clock, so a deadline cannot be taken from the wrong clock by mistake.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The time of day, for what is recorded rather than waited for (when a connection opened,
// when a log line was written, the traffic series): the system's wall clock. In manual mode
// it is the time of day at which manual mode began, moved on exactly as far as the engine
// clock has been moved since, so tests see recorded times follow the clock they move.
std::chrono::system_clock::time_point wallNow();

// How long an event loop sleeps for a timer: the time left, except in manual mode, where a
// timer that is not due yet waits until the clock is moved (a move wakes every loop).
struct ClockWaitTraits {
  static Duration to_wait_duration(const Duration& d);
  static Duration to_wait_duration(const TimePoint& t);
};

// asio's waitable timer on the engine clock. Use it like asio::steady_timer; it also tells
// its loop's context to the clock, so that moving the clock in manual mode reaches it.
class Timer : public asio::basic_waitable_timer<Clock, ClockWaitTraits> {
 public:
  using Base = asio::basic_waitable_timer<Clock, ClockWaitTraits>;
  explicit Timer(const asio::any_io_executor& ex);
  Timer(const asio::any_io_executor& ex, TimePoint at);
  Timer(const asio::any_io_executor& ex, Duration after);
};

// Blocks the calling thread until the engine clock reaches until: a thread of the blocking
// pool, never an event loop's (a loop waits with a Timer). In manual mode it returns once the
// clock has been moved that far. A time already passed returns at once.
void sleepUntilBlocking(TimePoint until);
// The same for d from now.
void sleepBlocking(Duration d);

// A blocking wait on the engine clock that another thread may end early: wait(until) blocks
// as sleepUntilBlocking does until the clock reaches until, or until wake() has been called
// (from any thread, before or during the wait). For waits that also end on an event, such as
// Call::waitBlocking with a limit.
class BlockingWait {
 public:
  // True when woken (also when wake() came first), false when the clock reached until.
  bool wait(TimePoint until);
  void wake();

 private:
  bool woken_ = false;  // guarded by the lock of the blocking waits
};

// Manual mode, for tests (tests/support/manual_clock.hpp wraps these). Switching it on
// freezes the clock at the present time; switching it off lets it run again from where it
// stands (the clock never goes back). Not for production code.
void setManualClock(bool on);
bool manualClock();
// Moves the frozen clock forward by d (a negative d does nothing) and wakes every loop
// with timers, so that those now due fire, in deadline order on each loop. Returns at
// once: the test then awaits what the timers cause. Any thread.
void advanceClock(Duration d);

}  // namespace orvo::base

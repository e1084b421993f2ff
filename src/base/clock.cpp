#include "base/clock.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orvo::base {

namespace {

std::atomic<bool> manualOn{false};
std::atomic<Duration::rep> manualNow{0};  // the frozen time, since the clock's epoch
// Added to the system's monotonic time, so that the clock runs on from where manual mode
// left it.
std::atomic<Duration::rep> offset{0};
// In manual mode: the wall time when it began (nanoseconds since the Unix epoch) and the
// frozen time then; wallNow() adds how far the clock moved since.
std::atomic<int64_t> manualWallStart{0};
std::atomic<Duration::rep> manualStart{0};

Duration systemTime() {
  // The one reading of the system's monotonic clock.
  return std::chrono::duration_cast<Duration>(
      std::chrono::steady_clock::now().time_since_epoch());
}

// Every execution context that has engine timers, with an executor to reach it. A context
// enters when its first Timer is made and leaves when it shuts down; the registry's lock
// covers both, so the clock never posts to a context that is going away.
class ClockService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ClockService(asio::execution_context& ctx) : service(ctx) {
    std::lock_guard lock(registryMu());
    registry().push_back(this);
  }
  ~ClockService() override { leave(); }
  void shutdown() override { leave(); }

  // The executor of the context's first timer reaches the context (work untracked: the
  // clock keeps no loop running).
  void note(const asio::any_io_executor& ex) {
    if (known_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(registryMu());
    if (known_.load(std::memory_order_relaxed) || left_) return;
    ex_ = asio::prefer(ex, asio::execution::outstanding_work.untracked);
    known_.store(true, std::memory_order_release);
  }

  // Makes the context look at its timers again: an already due timer is scheduled, which
  // re-arms the loop's wake-up, and every due timer then fires. Under the registry's lock.
  void wake() {
    if (!ex_) return;
    asio::post(*ex_, [ex = *ex_] {
      auto t = std::make_shared<Timer::Base>(ex, TimePoint::min());
      t->async_wait([t](const boost::system::error_code&) {});
    });
  }

  static std::mutex& registryMu() {
    static auto* mu = new std::mutex();  // lives for the whole process
    return *mu;
  }
  static std::vector<ClockService*>& registry() {
    static auto* r = new std::vector<ClockService*>();
    return *r;
  }

 private:
  void leave() {
    std::lock_guard lock(registryMu());
    std::erase(registry(), this);
    ex_.reset();
    left_ = true;
  }

  std::atomic<bool> known_{false};
  bool left_ = false;  // shut down: never posted to again
  std::optional<asio::any_io_executor> ex_;
};

// Threads in BlockingWait::wait (sleepUntilBlocking) wait here; every move of the clock and every
// change of mode wakes them to look at it again.
std::mutex sleepersMu;
std::condition_variable sleepersCv;

// Wakes every loop with timers and every thread in sleepUntilBlocking.
void wakeAll() {
  {
    std::lock_guard lock(ClockService::registryMu());
    for (auto* s : ClockService::registry()) s->wake();
  }
  std::lock_guard lock(sleepersMu);
  sleepersCv.notify_all();
}

}  // namespace

TimePoint Clock::now() noexcept {
  if (manualOn.load(std::memory_order_acquire)) {
    return TimePoint(Duration(manualNow.load(std::memory_order_acquire)));
  }
  return TimePoint(systemTime() + Duration(offset.load(std::memory_order_relaxed)));
}

std::chrono::system_clock::time_point wallNow() {
  using std::chrono::system_clock;
  if (!manualOn.load(std::memory_order_acquire)) return system_clock::now();
  const auto moved = Duration(manualNow.load(std::memory_order_acquire) -
                              manualStart.load(std::memory_order_acquire));
  const auto start = std::chrono::nanoseconds(manualWallStart.load(std::memory_order_acquire));
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(start + moved));
}

Duration ClockWaitTraits::to_wait_duration(const Duration& d) {
  // The loop caps its sleep at a few minutes and looks again; the clock's move wakes it
  // earlier.
  if (d > Duration::zero() && manualOn.load(std::memory_order_acquire)) {
    return std::chrono::hours(1);
  }
  return d;
}

Duration ClockWaitTraits::to_wait_duration(const TimePoint& t) {
  // t - now without overflow: t may be TimePoint::min() or max().
  __int128 left = static_cast<__int128>(t.time_since_epoch().count()) -
                  Clock::now().time_since_epoch().count();
  if (left > std::numeric_limits<Duration::rep>::max()) return to_wait_duration(Duration::max());
  if (left < std::numeric_limits<Duration::rep>::min()) return Duration::min();
  return to_wait_duration(Duration(static_cast<Duration::rep>(left)));
}

namespace {
void watch(const asio::any_io_executor& ex) {
  asio::use_service<ClockService>(asio::query(ex, asio::execution::context)).note(ex);
}
}  // namespace

Timer::Timer(const asio::any_io_executor& ex) : Base(ex) { watch(ex); }
Timer::Timer(const asio::any_io_executor& ex, TimePoint at) : Base(ex, at) { watch(ex); }
Timer::Timer(const asio::any_io_executor& ex, Duration after) : Base(ex, after) { watch(ex); }

void sleepBlocking(Duration d) {
  if (d > Duration::zero()) sleepUntilBlocking(Clock::now() + d);
}

void sleepUntilBlocking(TimePoint until) {
  BlockingWait never;
  (void)never.wait(until);
}

bool BlockingWait::wait(TimePoint until) {
  std::unique_lock lock(sleepersMu);
  for (;;) {
    if (woken_) return true;
    const TimePoint now = Clock::now();
    if (now >= until) return false;
    if (manualOn.load(std::memory_order_acquire)) {
      // Only a move of the clock (or leaving manual mode) brings the end nearer.
      sleepersCv.wait(lock);
    } else {
      // Capped, so that a far end (TimePoint::max()) never overflows the system's clock.
      sleepersCv.wait_for(lock, std::min<Duration>(until - now, std::chrono::hours(1)));
    }
  }
}

void BlockingWait::wake() {
  std::lock_guard lock(sleepersMu);
  woken_ = true;
  sleepersCv.notify_all();
}

void setManualClock(bool on) {
  if (on == manualOn.load()) return;
  if (on) {
    const Duration::rep frozen = Clock::now().time_since_epoch().count();
    manualNow.store(frozen, std::memory_order_release);
    manualStart.store(frozen, std::memory_order_release);
    manualWallStart.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count(),
                          std::memory_order_release);
    manualOn.store(true, std::memory_order_release);
  } else {
    offset.store(manualNow.load() - systemTime().count(), std::memory_order_relaxed);
    manualOn.store(false, std::memory_order_release);
  }
  wakeAll();
}

bool manualClock() { return manualOn.load(std::memory_order_acquire); }

void advanceClock(Duration d) {
  if (!manualOn.load() || d <= Duration::zero()) return;
  manualNow.fetch_add(d.count(), std::memory_order_acq_rel);
  wakeAll();
}

}  // namespace orvo::base

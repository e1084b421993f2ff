// The wake-up of every coroutine waiting for a state that one loop owns to change: an SSH
// session's or channel's progress, an HTTP/2 stream's frames.
#pragma once

#include <cstddef>
#include <unordered_set>

#include "base/call.hpp"
#include "base/clock.hpp"

namespace orvo::base {

// Coroutines on one loop waiting for a change, and the wake-up of them all:
// - Everything happens on the loop that owns the state: waits, notifyAll(), and the change
//   itself. A change on another thread reaches the loop through a Handoff whose function
//   calls notifyAll().
// - notifyAll() wakes the coroutines waiting at that moment and no later one: a wake-up
//   with nobody waiting is not kept. So a waiter looks at the state and starts to wait in
//   one step of the loop, with no co_await between (no wake-up can fall between them), and
//   looks again after every wake-up, which may find nothing changed.
// - A wait ends when woken, when the engine clock reaches its limit, or when the call it
//   was given ends, and gives true then; it gives false when the awaiting coroutine was
//   cancelled through its cancellation slot.
// - A waiter whose frame is destroyed (its loop going away) leaves the notifier, which must
//   outlive its waiters.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Wakes every coroutine waiting now.
  void notifyAll();

  // Waits for the next notifyAll().
  Task<bool> wait() { return sleep(nullptr, TimePoint::max()); }
  // The same, at most until until.
  Task<bool> wait(TimePoint until) { return sleep(nullptr, until); }
  // The same, ending also with call (which must live until the wait ends).
  Task<bool> wait(const Call& call) { return sleep(&call, TimePoint::max()); }

  // How many coroutines wait.
  size_t waiting() const { return waiters_.size(); }

 private:
  Task<bool> sleep(const Call* call, TimePoint until);

  // Each waiter's timer, cancelled to wake it.
  std::unordered_set<Timer*> waiters_;
};

}  // namespace orvo::base

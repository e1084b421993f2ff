// Asynchronous counting semaphore and mutex for coroutines: waiting suspends the coroutine,
// never the loop's thread. Waiting honours the awaiting coroutine's cancellation slot, so
// call.bound(sem.acquire()) gives up when the call ends.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "base/call.hpp"

namespace orvo::base {

class AsyncSemaphore {
 public:
  // One permit taken from the semaphore. It gives itself back when it is dropped, whoever
  // drops it and on whatever thread: the coroutine that took it, or the loop destroying a
  // grant that never reached its waiter. Move-only; the semaphore must outlive it.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Gives the permit back now.
    void release() {
      if (sem_ != nullptr) std::exchange(sem_, nullptr)->release();
    }
    // Keeps the permit taken for good, where a permit stands for an item the taker consumes
    // (a queue's count of lines, which the producer adds with AsyncSemaphore::release).
    void consume() { sem_ = nullptr; }
    bool held() const { return sem_ != nullptr; }
    explicit operator bool() const { return held(); }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* s) : sem_(s) {}
    AsyncSemaphore* sem_ = nullptr;
  };

  explicit AsyncSemaphore(size_t permits) : permits_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Takes a permit without waiting; an empty one when none is free.
  Permit tryAcquire();
  // Waits for a permit. Fails with ErrCanceled() when the waiting coroutine is cancelled
  // before a permit was handed to it; a permit handed over in the same turn as the
  // cancellation comes back with the result, or goes back to the semaphore with it.
  Task<Result<Permit>> acquire();
  // Adds a permit; the longest waiter gets it. A Permit does this itself when dropped;
  // call it directly only where permits stand for items (Permit::consume).
  void release();
  size_t available() const;

 private:
  struct Waiter {
    std::function<void(Result<Permit>)> resume;
    bool done = false;
  };

  mutable std::mutex mu_;
  size_t permits_;
  // A list, not a deque: an empty deque holds a block of its own, and every session and
  // connection queue has a semaphore that mostly has no waiter.
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// A mutex that may be held across co_await.
class AsyncMutex {
 public:
  // Holds the lock until it is dropped or unlocked. Move-only.
  class Guard {
   public:
    Guard() = default;
    void unlock() { permit_.release(); }
    bool owns() const { return permit_.held(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncSemaphore::Permit p) : permit_(std::move(p)) {}
    AsyncSemaphore::Permit permit_;
  };

  // Waits for the lock.
  Task<Result<Guard>> lock();
  // Takes the lock without waiting; a guard that owns nothing when it is held elsewhere.
  Guard tryLock() { return Guard(sem_.tryAcquire()); }

 private:
  AsyncSemaphore sem_{1};
};

}  // namespace orvo::base

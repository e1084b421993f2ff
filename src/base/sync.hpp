// Asynchronous counting semaphore and mutex for coroutines: waiting suspends the coroutine,
// never the loop's thread. Waiting honours the awaiting coroutine's cancellation slot, so
// call.bound(sem.acquire()) gives up when the call ends.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/call.hpp"

namespace orvo::base {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t permits) : permits_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Takes a permit without waiting; false when none is free.
  bool tryAcquire();
  // Waits for a permit. Fails with ErrCanceled() when the waiting coroutine is cancelled
  // (then no permit is held).
  Task<Status> acquire();
  // Returns a permit; the longest waiter gets it.
  void release();
  size_t available() const;

 private:
  struct Waiter {
    std::function<void(Status)> resume;
    bool done = false;
  };
  void wake(const std::shared_ptr<Waiter>& w, Status s);

  mutable std::mutex mu_;
  size_t permits_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A mutex that may be held across co_await.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits for the lock; the guard releases it.
  Task<Result<Guard>> lock();
  bool tryLock() { return sem_.tryAcquire(); }
  void unlock() { sem_.release(); }

 private:
  AsyncSemaphore sem_{1};
};

}  // namespace orvo::base

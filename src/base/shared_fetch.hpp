// One fetch that serves every thread asking for the same thing while it runs, for caches
// read on threads that may block (the blocking pool): the thread that starts the fetch (the
// leader) runs it, the others wait for it and get its result, whatever it is; a failure
// reaches every waiter, and once the fetch has ended the next caller starts a new one. Which
// fetch a caller joins, and when a new one may start, is the cache's own rule: it keeps
// the fetch under way beside its data and drops it before the leader ends it.
#pragma once

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/scope_exit.hpp"

namespace orvo::base {

template <class T>
class SharedFetch {
 public:
  SharedFetch() = default;
  SharedFetch(const SharedFetch&) = delete;
  SharedFetch& operator=(const SharedFetch&) = delete;

  // A waiter: blocks until the leader has ended the fetch and returns its result.
  const T& wait() {
    waiting_.fetch_add(1);
    done_.wait();
    waiting_.fetch_sub(1);
    return *result_;
  }

  // The leader: ends the fetch with its result and releases every waiter. Only the first
  // call counts; a later one does nothing.
  void finish(T result) {
    if (finished_.exchange(true)) return;
    result_.emplace(std::move(result));
    done_.count_down();
  }

  // The threads now waiting in wait() (tests).
  int waiting() const { return waiting_.load(); }

 private:
  std::latch done_{1};
  std::atomic<bool> finished_{false};
  std::optional<T> result_;  // written before done_ is released
  std::atomic<int> waiting_{0};
};

// The plain form: at most one fetch at a time, shared by every caller that comes while it
// runs; the next caller after it starts another. T must be default-constructible: a fetch
// that throws gives its waiters T() and rethrows to the caller that ran it.
template <class T>
class OneFetch {
 public:
  // Runs fetch on this thread when no fetch runs, else waits for the one that does; the
  // result of that one fetch.
  template <class F>
  T get(F&& fetch) {
    std::shared_ptr<SharedFetch<T>> flight;
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      if (!flight_) {
        flight_ = std::make_shared<SharedFetch<T>>();
        mine = true;
      }
      flight = flight_;
    }
    if (!mine) return flight->wait();
    std::optional<T> result;  // none when fetch threw
    // However fetch ends, the fetch is over for newcomers before its waiters are released.
    ScopeExit end([&] {
      {
        std::lock_guard lock(mu_);
        flight_.reset();
      }
      flight->finish(result ? std::move(*result) : T());
    });
    result.emplace(fetch());
    return *result;
  }

  // The threads now waiting for the fetch under way (tests).
  int waiting() const {
    std::lock_guard lock(mu_);
    return flight_ ? flight_->waiting() : 0;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<SharedFetch<T>> flight_;  // the fetch under way
};

}  // namespace orvo::base

// A bounded queue of values between coroutines: a sender waits for room, a receiver for a
// value, each until its call ends. Closing it ends every wait: waiting senders fail at
// once, receivers take what is queued and then fail.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "base/sync.hpp"

namespace orvo::base {

template <class T>
class Channel {
 public:
  // room: how many values may wait unreceived (at least one).
  explicit Channel(size_t room) : room_(room == 0 ? 1 : room), items_(0) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room, then queues v. Fails with ErrClosed() once the channel is closed, or
  // with the call's error when it ends first; v is then not queued.
  Task<Status> send(Call call, T v) {
    if (closed()) co_return fail(ErrClosed());
    auto room = co_await call.bound(room_.acquire());
    if (!room) co_return fail(room.error());
    {
      std::lock_guard lock(mu_);
      // A sender woken by close() drops its permit, which wakes the next one the same way.
      if (closed_) co_return fail(ErrClosed());
      queue_.push_back(std::move(v));
    }
    room->consume();  // the value holds the room until it is received
    items_.release();
    co_return ok();
  }

  // The oldest queued value, waiting for one. Fails with ErrClosed() once the channel is
  // closed and nothing is left, or with the call's error when it ends first.
  Task<Result<T>> receive(Call call) {
    auto item = co_await call.bound(items_.acquire());
    if (!item) co_return fail(item.error());
    std::unique_lock lock(mu_);
    // Closed and drained: the permit close() added goes back as this one is dropped, so
    // every later receiver ends here too.
    if (queue_.empty()) co_return fail(ErrClosed());
    T v = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    item->consume();
    room_.release();
    co_return v;
  }

  // Any thread; once only takes effect.
  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // One extra permit each side: the first waiter wakes, finds the channel closed and,
    // dropping its permit, passes it on to the next.
    room_.release();
    items_.release();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> queue_;
  bool closed_ = false;
  AsyncSemaphore room_;   // free places
  AsyncSemaphore items_;  // queued values, plus one once closed
};

}  // namespace orvo::base

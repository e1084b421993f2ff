#include "base/sync.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>

namespace orvo::base {

bool AsyncSemaphore::tryAcquire() {
  std::lock_guard lock(mu_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

void AsyncSemaphore::wake(const std::shared_ptr<Waiter>& w, Status s) {
  // Called with the waiter already marked done and out of the queue.
  w->resume(std::move(s));
}

Task<Status> AsyncSemaphore::acquire() {
  if (tryAcquire()) co_return ok();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto w = std::make_shared<Waiter>();
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        w->resume = [h, ex](Status s) {
          asio::post(ex, [h, s = std::move(s)]() mutable { std::move (*h)(std::move(s)); });
        };
        {
          std::unique_lock lock(mu_);
          if (permits_ > 0) {
            --permits_;
            w->done = true;
            lock.unlock();
            wake(w, ok());
            return;
          }
          waiters_.push_back(w);
        }
        if (slot.is_connected()) {
          std::weak_ptr<Waiter> weak = w;
          slot.assign([this, weak](asio::cancellation_type) {
            auto sw = weak.lock();
            if (!sw) return;
            {
              std::lock_guard lock(mu_);
              if (sw->done) return;
              sw->done = true;
              std::erase(waiters_, sw);
            }
            wake(sw, fail(ErrCanceled()));
          });
        }
      },
      asio::use_awaitable);
}

void AsyncSemaphore::release() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    while (!waiters_.empty()) {
      w = waiters_.front();
      waiters_.pop_front();
      if (!w->done) break;
      w.reset();
    }
    if (!w) {
      ++permits_;
      return;
    }
    w->done = true;
  }
  wake(w, ok());
}

Task<Result<AsyncMutex::Guard>> AsyncMutex::lock() {
  auto s = co_await sem_.acquire();
  if (!s) co_return fail(s.error());
  co_return Guard(this);
}

}  // namespace orvo::base

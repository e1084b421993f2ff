#include "base/sync.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace orvo::base {

AsyncSemaphore::Permit AsyncSemaphore::tryAcquire() {
  std::lock_guard lock(mu_);
  if (permits_ == 0) return {};
  --permits_;
  return Permit(this);
}

size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

namespace {
// The waiter's completion on its executor. The result (a permit, perhaps) is destroyed
// before the handler: a grant whose waiter is gone gives the permit back while the frames
// that own the semaphore are still there.
template <class Handler>
struct Resume {
  std::shared_ptr<Handler> handler;
  Result<AsyncSemaphore::Permit> result;
  void operator()() { std::move (*handler)(std::move(result)); }
};
}  // namespace

Task<Result<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  if (auto p = tryAcquire()) co_return p;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Permit>)>(
      [this](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto w = std::make_shared<Waiter>();
        auto h = std::make_shared<H>(std::move(handler));
        w->resume = [h, ex](Result<Permit> r) { asio::post(ex, Resume<H>{h, std::move(r)}); };
        {
          std::unique_lock lock(mu_);
          if (permits_ > 0) {
            --permits_;
            w->done = true;
            lock.unlock();
            w->resume(Permit(this));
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
              // Handed a permit already: it reaches the waiter, or comes back when dropped.
              if (sw->done) return;
              sw->done = true;
              std::erase(waiters_, sw);
            }
            sw->resume(fail(ErrCanceled()));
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
  w->resume(Permit(this));
}

Task<Result<AsyncMutex::Guard>> AsyncMutex::lock() {
  auto p = co_await sem_.acquire();
  if (!p) co_return fail(p.error());
  co_return Guard(std::move(*p));
}

}  // namespace orvo::base

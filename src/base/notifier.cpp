/*
 * A wait parks the coroutine on its own timer, listed in waiters_ while the frame lives;
 * notifyAll(), the call's hook and the deadline all end it through that timer.
 */
#include "base/notifier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/scope_exit.hpp"

namespace orvo::base {

void Notifier::notifyAll() {
  for (auto* t : waiters_) t->cancel();
}

Task<bool> Notifier::sleep(const Call* call, TimePoint until) {
  auto ex = co_await asio::this_coro::executor;
  Timer t(ex, until);
  waiters_.insert(&t);
  ScopeExit leave([this, &t] { waiters_.erase(&t); });  // also when the frame goes
  Call::Hook hook;
  if (call != nullptr) hook = call->onCancel(ex, [&t] { t.cancel(); });
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  // The timer's own outcome is ignored: only a cancellation of the awaiting coroutine gives false.
  co_return cs.cancelled() == asio::cancellation_type::none;
}

}  // namespace orvo::base

/*
 * Runs the interface watch as a coroutine in a task group. Each pass runs the lookup on the
 * blocking pool and sends the result on a one-slot channel when it is the first or differs from
 * the last one sent. It then sleeps until the next tick.
 */
#include "proxy/tun/watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/scope_exit.hpp"

namespace orvo::proxy::tun {

namespace asio = boost::asio;

base::Task<void> watchLoop(base::Call call, std::shared_ptr<base::Channel<Iface>> ch,
                           base::Duration interval, ifaceLookup lookup) {
  base::ScopeExit closing([ch] { ch->close(); });
  if (interval <= base::Duration::zero()) interval = kDefaultWatchInterval;
  auto ex = co_await asio::this_coro::executor;
  base::Timer ticker(ex);
  // Cancelling the call cancels the timer, so a pending wait returns at once and the err() check
  // after it ends the loop.
  base::Call::Hook hook = call.onCancel(ex, [&ticker] { ticker.cancel(); });
  base::TimePoint next = base::Clock::now() + interval;
  auto look = [lookup, call] { return lookup(call); };
  Iface last;
  bool first = true;
  for (;;) {
    base::Result<Iface> found = co_await base::blocking(call, look);
    if (call.err()) break;
    Iface current = found ? std::move(*found) : Iface();
    if (first || current != last) {
      base::Status sent = co_await ch->send(call, current);
      if (!sent) break;
      last = std::move(current);
      first = false;
    }
    // The next tick; ticks that passed meanwhile count as one, taken at once.
    if (next > base::Clock::now()) {
      // Checked again before arming the timer, since the send or lookup may have returned just as
      // the call ended.
      if (call.err()) break;
      ticker.expires_at(next);
      co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
      if (call.err()) break;
    }
    // Example: interval 5 s, next at 10 s, and a lookup finishing at 17 s. The wait is skipped and
    // next steps 10, 15, 20, so the missed tick at 15 s is taken once, at once, and the following
    // wait ends at 20 s.
    for (base::TimePoint now = base::Clock::now(); next <= now;) next += interval;
  }
}

std::shared_ptr<base::Channel<Iface>> watchInterfaces(base::TaskGroup& group,
                                                      boost::asio::any_io_executor ex,
                                                      base::Duration interval, ifaceLookup lookup) {
  if (interval <= base::Duration::zero()) interval = kDefaultWatchInterval;
  // Room for one value: the loop blocks in send until the reader has taken the previous one.
  auto ch = std::make_shared<base::Channel<Iface>>(1);
  group.spawn(ex, "interface watch", watchLoop(group.call(), ch, interval, std::move(lookup)));
  return ch;
}

}  // namespace orvo::proxy::tun

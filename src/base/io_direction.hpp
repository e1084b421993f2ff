// Deadline and cancellation for one direction (reading or writing) of a socket, shared by
// the socket streams and the UDP packet socket.
#pragma once

#include <poll.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/stream.hpp"

namespace orvo::base::detail {

// Every asio operation of the direction is bound to the direction's own cancellation
// signal, so a deadline cuts only this direction's pending operation (asio's
// socket.cancel() would cut both). While an operation runs, the awaiting coroutine's
// cancellation slot forwards into the same signal, so call.bound(...) still breaks it.
//
// Deadlines follow Go's net.Conn: an operation pending when the deadline passes, or started
// after it, fails with ErrTimeout() until the deadline is moved or cleared. The timer is armed
// once per setDeadline, not per operation, so the cost per operation without a deadline is
// a flag and a slot link.
//
// Not thread-safe: every call on the owner's executor, one thread at a time.
class IoDirection {
 public:
  explicit IoDirection(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~IoDirection();
  IoDirection(const IoDirection&) = delete;
  IoDirection& operator=(const IoDirection&) = delete;

  // Starts an operation: ErrClosed() when closed, ErrCanceled() when the awaiting coroutine is
  // cancelled already, ErrTimeout() past the deadline; otherwise links the coroutine's slot.
  // Every successful begin is followed by end.
  Status begin(bool closed, const asio::cancellation_state& cs);
  // ErrTimeout() past the deadline (for operations that do not wait).
  Status check() const;
  void end(const asio::cancellation_state& cs);

  // The completion token for each operation between begin and end. It links the awaiting
  // coroutine's slot again: the coroutine clears its slot whenever an operation completes,
  // so a loop of operations (writeAll) would be deaf to cancellation after the first.
  auto token() {
    link();
    return asio::bind_cancellation_slot(signal_.slot(), asio::as_tuple(asio::use_awaitable));
  }

  // The error of a failed operation: ErrClosed() once the owner closed; for an aborted
  // operation ErrTimeout() when the deadline cut it, else ErrCanceled(); otherwise
  // osError(ec, op).
  Error error(const boost::system::error_code& ec, bool closed, std::string_view op) const;

  // Sets or clears (nullopt) the deadline. A pending operation is cut at once when t has
  // passed, else when the timer reaches t. Clearing frees the timer; the next future
  // deadline makes a new one.
  void setDeadline(std::optional<TimePoint> t);
  bool hasDeadline() const { return deadline_.has_value(); }
  // Disarms the timer (on close).
  void stop();

 private:
  struct Timer;  // shared with the timer's handler, which may run after we are gone
  void expire();
  void link();
  // Disarms the timer and lets it go (its queued wait keeps the block until it has run).
  void release();

  asio::any_io_executor ex_;
  asio::cancellation_signal signal_;
  asio::cancellation_slot outer_;  // the awaiting coroutine's, between begin and end
  std::optional<TimePoint> deadline_;
  std::shared_ptr<Timer> timer_;  // made for a future deadline, dropped when it is cleared
  bool pending_ = false;
  bool timedOut_ = false;  // the deadline cut the pending operation
};

// Waits until socket has something to read (bytes or a datagram, its end, an error)
// without reading, as one operation of dir: at once when a poll finds it so, unless the
// last non-waiting read found nothing (knownIdle, which this clears), else through the
// reactor. closed: the owner's flag, read when the wait fails.
template <class Socket>
Task<Status> waitReadableOn(Socket& socket, IoDirection& dir, const bool& closed,
                            bool& knownIdle) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (auto st = dir.begin(closed, cs); !st) co_return st;
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (!std::exchange(knownIdle, false) && ::poll(&p, 1, 0) > 0) {
    dir.end(cs);
    co_return ok();
  }
  auto [ec] = co_await socket.async_wait(Socket::wait_read, dir.token());
  dir.end(cs);
  if (ec) co_return fail(dir.error(ec, closed, "read"));
  co_return ok();
}

}  // namespace orvo::base::detail

// Event loops, tasks with fault capture, and the blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/call.hpp"
#include "base/handoff.hpp"

namespace orvo::base {

// A set of event loops, one io_context per thread. A connection's coroutines stay on the
// loop that accepted it. Destroying the set first stops every loop and destroys the tasks
// left on all of them (which closes their hand-offs), and only then frees the loops, so
// no loop goes away while anything may still post to it.
class Loops {
 public:
  // n == 0 means one loop for each core the process may use (usableCores()).
  explicit Loops(size_t n = 0);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // The next loop's executor, round robin. Thread-safe.
  asio::any_io_executor next();
  asio::io_context& context(size_t i);
  size_t size() const { return contexts_.size(); }

  // Starts one thread per loop; the loops run until stop().
  void start();
  // Stops every loop and joins the threads. Idempotent.
  void stop();

 private:
  class Loop;
  std::vector<std::unique_ptr<Loop>> contexts_;
  std::vector<std::thread> threads_;
  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> work_;
  std::atomic<size_t> next_{0};
};

// The text of an exception caught at a task boundary ("what" of std::exception, else a
// generic text).
std::string faultText(std::exception_ptr e);
// The current thread's stack, one frame a line.
std::string currentStack();

// Starts task on ex. A fault (an exception leaving the task) is logged as
// "panic in <name>: <what>" with the stack and ends only this task; a task ended by its
// cancellation (asio's operation_aborted) is no fault and ends without a line.
void spawn(asio::any_io_executor ex, std::string name, Task<void> task);

namespace detail {
struct TaskGroupState;
}  // namespace detail

// Tasks that end together, such as a server's connections and the requests they run. The
// group owns a call, a child of the one it is made with; its tasks take call() (or a child
// of it) and return when it ends.
// - spawn(ex, name, task) starts a member on ex. A fault is logged as spawn() logs it and
//   ends that member alone. Members may spawn further members.
// - cancelAll() ends the group's call. It does not wait; join() does.
// - co_await join() returns once every member has ended, those spawned while it waits
//   included (or when the joining coroutine is cancelled). Any loop may join. A member
//   destroyed with its loop without finishing has ended too.
// Destroying the group cancels it without waiting.
class TaskGroup {
 public:
  explicit TaskGroup(const Call& parent = Call::background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Call& call() const { return call_; }
  void spawn(asio::any_io_executor ex, std::string name, Task<void> task);
  void cancelAll() { cancel_(); }
  Task<void> join();
  // Members that have not ended yet.
  size_t running() const;

 private:
  Call call_;
  Call::CancelFn cancel_;
  std::shared_ptr<detail::TaskGroupState> st_;
};

// Runs task on ex and resumes the caller on its own executor with the result; without a
// hop when the caller already runs on ex. For work on what belongs to another loop (a
// stream is used on its own loop only). An exception leaving task is rethrown here.
template <class T>
Task<T> runOn(asio::any_io_executor ex, Task<T> task) {
  auto here = co_await asio::this_coro::executor;
  if (ex == here) co_return co_await std::move(task);
  co_return co_await asio::co_spawn(std::move(ex), std::move(task), asio::use_awaitable);
}

// The cores this process may run on (its affinity mask where the system has one), at least 1.
size_t usableCores();

// The process-wide pool for blocking work (commands, fsync, getpwnam, libssh calls).
asio::thread_pool& blockingPool();
// The pool for name lookups (getaddrinfo): few threads, so that lookups nobody waits for
// any more can never hold up the other blocking work.
asio::thread_pool& lookupPool();

namespace detail {
template <class R>
struct BlockingResultOf {
  using type = Result<R>;
};
template <class T>
struct BlockingResultOf<Result<T>> {
  using type = Result<T>;
};
template <>
struct BlockingResultOf<void> {
  using type = Status;
};

// Closes a handoff on every way out of a frame, its destruction included.
struct CloseOnExit {
  std::shared_ptr<Handoff> h;
  ~CloseOnExit() { h->close(); }
};

std::atomic<int>& blockingCallsWaiting();

// Counts a blocking() call from its post until its caller has the result (or gave up).
struct CountWhileWaiting {
  CountWhileWaiting() { blockingCallsWaiting().fetch_add(1, std::memory_order_acq_rel); }
  ~CountWhileWaiting() { blockingCallsWaiting().fetch_sub(1, std::memory_order_acq_rel); }
  CountWhileWaiting(const CountWhileWaiting&) = delete;
  CountWhileWaiting& operator=(const CountWhileWaiting&) = delete;
};
}  // namespace detail

// The blocking() calls of the process whose callers wait for their results: a call counts
// from the post of its job until its coroutine has the result (or gave up). Tests read 0 as
// "the pool has caught up": every job they started has come back to its loop, and the
// code that awaited it has run on until it waits again.
inline int blockingCallsWaiting() {
  return detail::blockingCallsWaiting().load(std::memory_order_acquire);
}

// What blocking() gives for fn: fn's own Result, Result<R> for a plain R, Status for void.
template <class F>
using BlockingResult = typename detail::BlockingResultOf<std::invoke_result_t<F&>>::type;

// Runs fn on pool and resumes on the calling coroutine's executor with its result. When
// the call ends first (or the coroutine is cancelled) it returns the call's error
// (ErrCanceled) at once: fn finishes on the pool and its result is dropped, and fn does
// not start at all if its turn comes after that. An exception thrown by fn is rethrown in
// the caller.
template <class F>
Task<BlockingResult<F>> blocking(Call call, asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using Out = BlockingResult<F>;
  struct Box {
    std::optional<Out> out;
    std::exception_ptr fault;
  };
  if (auto e = call.err()) co_return fail(e);
  auto ex = co_await asio::this_coro::executor;
  detail::CountWhileWaiting counted;
  Timer wake(ex, TimePoint::max());
  bool delivered = false;
  auto box = std::make_shared<Box>();
  // The pool hands the result over to this loop; leaving closes the handoff, so a job
  // that ends later touches neither this frame nor the loop.
  detail::CloseOnExit handoff{Handoff::make(ex, [&delivered, &wake] {
    delivered = true;
    wake.cancel();
  })};
  Call::Hook hook = call.onCancel(ex, [&wake] { wake.cancel(); });
  asio::post(pool, [box, h = handoff.h, fn = std::move(fn)]() mutable {
    if (h->closed()) return;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        box->out.emplace(ok());
      } else {
        box->out.emplace(fn());
      }
    } catch (...) {
      box->fault = std::current_exception();
    }
    h->signal();
  });
  for (;;) {
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (delivered) break;
    if (auto e = call.err()) co_return fail(e);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return fail(ErrCanceled());
  }
  if (box->fault) std::rethrow_exception(box->fault);
  co_return std::move(*box->out);
}

// The same on the shared blocking pool.
template <class F>
Task<BlockingResult<F>> blocking(Call call, F fn) {
  return blocking(std::move(call), blockingPool(), std::move(fn));
}

}  // namespace orvo::base

// Call: cancellation, an optional deadline and call-scoped values for one operation, in
// the manner of a Go context. A Call is a cheap copyable handle; children made with
// withCancel/withDeadline/withTimeout are cancelled with their parent.
//
// Deadlines cost nothing until something waits: err() compares the deadline with the
// engine clock, and only a waiter (bound, wait, sleepFor, an onCancel hook) enters it in
// the deadline queue of its own loop, behind the loop's one timer. So making and cancelling
// calls takes no process-wide lock or thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace orvo::base {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {
struct CallScope;
struct CallHook;
}  // namespace detail

// Whether e is asio's "operation aborted", which a cancelled coroutine throws: the end of
// a cancelled task, never a fault.
bool abortedByCancellation(std::exception_ptr e);

class Call {
 public:
  using Clock = base::Clock;

  // Cancels the call it came with (ErrCanceled, unless the deadline passed first).
  // Copyable, idempotent, safe from any thread.
  using CancelFn = std::function<void()>;

  // A registration for the call's end (onCancel). Move-only; destroying it resets it.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&&) noexcept = default;
    Hook& operator=(Hook&& o) noexcept {
      if (this != &o) {
        reset();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook() { reset(); }
    // Removes the hook. Once it returns, its function is not running on another thread
    // and never runs. True when it was removed before the call ended; false once the call
    // has ended (whether or not the function ran) or when there was nothing to remove.
    bool reset();

   private:
    friend class Call;
    explicit Hook(std::shared_ptr<detail::CallHook> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::CallHook> st_;
  };

  // The root call: never cancelled, no deadline, no values.
  Call() = default;
  static Call background() { return Call(); }

  std::pair<Call, CancelFn> withCancel() const;
  // The earlier of deadline and this call's own.
  std::pair<Call, CancelFn> withDeadline(TimePoint deadline) const;
  std::pair<Call, CancelFn> withTimeout(Duration timeout) const {
    return withDeadline(Clock::now() + timeout);
  }

  // A child carrying value v, keyed by its type; a later value of the same type hides an
  // earlier one.
  template <class T>
  Call withValue(T v) const {
    Call c;
    c.node_ = std::make_shared<const Node>(Node{scope(), node_, std::type_index(typeid(T)),
                                                std::make_shared<const T>(std::move(v))});
    return c;
  }
  // The nearest value of type T, or nullptr.
  template <class T>
  const T* value() const {
    const void* v = find(std::type_index(typeid(T)));
    return static_cast<const T*>(v);
  }

  bool done() const { return static_cast<bool>(err()); }
  // Null while the call runs; then ErrCanceled, or ErrDeadlineExceeded from the moment the
  // deadline has passed on the engine clock.
  Error err() const;
  std::optional<TimePoint> deadline() const;
  // Whether the call can end at all (false for the background call and its values).
  bool cancellable() const { return scope() != nullptr; }

  // Runs fn on executor ex once the call ends: posted there, never run on the cancelling
  // thread; at once (posted) when it has ended already. When the call has a deadline, the
  // hook enters it in the deadline queue of ex's loop (one timer per loop). fn never runs
  // after the hook is reset or destroyed, nor on a loop that has stopped; destroy the hook
  // before ex's loop (a hook held by a coroutine on that loop always is). Nothing is registered on the background call.
  [[nodiscard]] Hook onCancel(asio::any_io_executor ex, std::function<void()> fn) const;
  // The same for code that waits outside any loop (a blocking job on the pool): fn runs on
  // the engine's timer thread, so it must be short and thread-safe.
  [[nodiscard]] Hook onCancel(std::function<void()> fn) const;

  // Runs op until it finishes, the deadline passes or the call is cancelled; in the last
  // two cases op is cancelled through its cancellation slot, and when it then fails the
  // result is the call's error (a result op completed with is never dropped). The only
  // place where a deadline becomes an error. On a call that cannot end, op itself is
  // returned: no cost at all.
  template <class T>
  Task<Result<T>> bound(Task<Result<T>> op) const;

  // Waits until the call ends and returns its error. Never returns for the background
  // call unless the waiting coroutine is cancelled (then ErrCanceled).
  Task<Error> wait() const;

  // Blocks the calling thread until the call ends and returns its error: for a thread
  // that runs no loop (a job on the blocking pool). A deadline ends it on the engine clock.
  // Never returns for a call that cannot end.
  Error waitBlocking() const;
  // The same, but at most until the engine clock reaches until (in manual mode: until the
  // clock has been moved that far): then null when the call still runs.
  Error waitBlocking(TimePoint until) const;

  // Opaque identity of the cancellation scope (tests).
  const void* scopeId() const { return scope(); }

 private:
  struct Node {
    detail::CallScope* scope;  // the nearest scope up the chain, kept alive by the chain
    std::shared_ptr<const Node> parent;
    std::type_index key;
    std::shared_ptr<const void> value;
  };
  detail::CallScope* scope() const { return node_ ? node_->scope : nullptr; }
  std::shared_ptr<detail::CallScope> sharedScope() const;
  const void* find(std::type_index key) const;
  std::pair<Call, CancelFn> child(std::optional<TimePoint> deadline) const;
  template <class T>
  static Task<Result<T>> boundOn(Call call, Task<Result<T>> op);
  template <class T>
  static Task<void> deliver(Task<Result<T>> op, std::optional<Result<T>>* out);

  std::shared_ptr<const Node> node_;
};

template <class T>
Task<Result<T>> Call::bound(Task<Result<T>> op) const {
  if (!cancellable()) return op;
  return boundOn(*this, std::move(op));
}

template <class T>
Task<Result<T>> Call::boundOn(Call call, Task<Result<T>> op) {
  if (auto e = call.err()) co_return fail(e);
  auto ex = co_await asio::this_coro::executor;
  // op runs under a cancellation signal of our own, which the call's end and the awaiting
  // coroutine's own cancellation both emit.
  asio::cancellation_signal cut;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected()) {
    outer.assign([&cut](asio::cancellation_type type) { cut.emit(type); });
  }
  Hook hook = call.onCancel(ex, [&cut] { cut.emit(asio::cancellation_type::terminal); });
  std::optional<Result<T>> r;
  auto run = deliver(std::move(op), &r);
  auto [fault] = co_await asio::co_spawn(
      ex, std::move(run), asio::bind_cancellation_slot(cut.slot(), asio::as_tuple(asio::use_awaitable)));
  hook.reset();
  if (outer.is_connected()) outer.clear();
  if (fault) {
    // Cut while it awaited: asio ends an awaited operation of a cancelled coroutine by
    // throwing operation_aborted.
    if (auto e = call.err(); e && abortedByCancellation(fault)) co_return fail(e);
    std::rethrow_exception(fault);
  }
  if (!*r) {
    if (auto e = call.err()) co_return fail(e);
  }
  co_return std::move(*r);
}

template <class T>
Task<void> Call::deliver(Task<Result<T>> op, std::optional<Result<T>>* out) {
  out->emplace(co_await std::move(op));
}

// Sleeps for d unless the call ends first (then its error) or the coroutine is cancelled
// (ErrCanceled).
Task<Status> sleepFor(Call call, Duration d);

}  // namespace orvo::base

// Call: cancellation, an optional deadline and call-scoped values for one operation, in
// the manner of a Go context. A Call is a cheap copyable handle; children made with
// withCancel/withDeadline/withTimeout are cancelled with their parent.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace orvo::base {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

class Call {
 public:
  using Clock = base::Clock;
  // Cancels the call it came with; copyable, idempotent, safe from any thread.
  using CancelFn = std::function<void()>;

  // Removes its cancel callback when destroyed. Move-only.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& o) noexcept : scope_(std::move(o.scope_)), id_(std::exchange(o.id_, 0)) {}
    Hook& operator=(Hook&& o) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook() { reset(); }
    // Removes the callback now. True when it was removed before the call ended; false once
    // the call's end has started it (its error is then visible) or when there was none.
    bool reset();

   private:
    friend class Call;
    std::weak_ptr<void> scope_;
    uint64_t id_ = 0;
  };

  // The root call: never cancelled, no deadline, no values.
  Call() = default;
  static Call background() { return Call(); }

  std::pair<Call, CancelFn> withCancel() const;
  std::pair<Call, CancelFn> withDeadline(Clock::time_point deadline) const;
  std::pair<Call, CancelFn> withTimeout(Clock::duration timeout) const {
    return withDeadline(Clock::now() + timeout);
  }

  // A child carrying value v, keyed by its type; a later value of the same type hides an
  // earlier one.
  template <class T>
  Call withValue(T v) const {
    Call c;
    c.node_ = std::make_shared<const Node>(Node{scope_(), node_, std::type_index(typeid(T)),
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
  // Null while the call runs; then ErrCanceled() or ErrDeadlineExceeded().
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Runs fn once when the call is cancelled (on the cancelling thread, so fn must be short
  // and thread-safe), or at once when it is cancelled already. Destroying the hook first
  // removes fn.
  [[nodiscard]] Hook onCancel(std::function<void()> fn) const;

  // Runs op until it finishes, the deadline passes or the call is cancelled; in the last
  // two cases op is cancelled through its cancellation slot and the result is the call's
  // error. The only place where a deadline becomes an error.
  template <class T>
  Task<Result<T>> bound(Task<Result<T>> op) const;

  // Waits until the call is cancelled and returns its error. Never returns for the
  // background call unless the waiting coroutine is cancelled.
  Task<Error> wait() const;

  // Opaque identity of the cancellation scope (tests).
  const void* scopeId() const { return scope_().get(); }

 private:
  struct Scope;
  struct Node {
    std::shared_ptr<Scope> scope;
    std::shared_ptr<const Node> parent;
    std::type_index key;
    std::shared_ptr<const void> value;
  };
  std::shared_ptr<Scope> scope_() const { return node_ ? node_->scope : nullptr; }
  const void* find(std::type_index key) const;
  std::pair<Call, CancelFn> child(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<const Node> node_;
};

template <class T>
Task<Result<T>> Call::bound(Task<Result<T>> op) const {
  using namespace asio::experimental::awaitable_operators;
  if (auto e = err()) co_return fail(e);
  if (!scope_()) co_return co_await std::move(op);
  auto r = co_await (std::move(op) || wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return fail(std::get<1>(r));
}

// Sleeps for d unless the call ends first (then its error).
Task<Status> sleepFor(Call call, Duration d);

}  // namespace orvo::base

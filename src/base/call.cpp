#include "base/call.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "base/handoff.hpp"

namespace orvo::base {

namespace detail {

// Something registered on a scope for its end: a child scope or a hook. Linked into the
// scope's list under the scope's lock.
struct CancelNode {
  CancelNode* prev = nullptr;
  CancelNode* next = nullptr;
  bool linked = false;

  virtual ~CancelNode() = default;
  // Keeps the node alive while it fires; null when it is being destroyed (its destructor
  // then unlinks it, under the scope's lock).
  virtual std::shared_ptr<void> hold() = 0;
  virtual void fire(const Error& why) = 0;
};

// One cancellation scope. A child is registered on its parent's list as a node and fired
// (cancelled) with it; hooks are nodes too. The deadline is fixed at creation, and is the
// earlier of the parent's and the child's own, so a scope ends by its deadline without
// hearing from its parent.
struct CallScope final : CancelNode {
  std::mutex mu;
  std::atomic<bool> ended{false};
  Error err;  // written once, before `ended` is set
  std::optional<TimePoint> deadline;
  CallScope* parent = nullptr;  // kept alive by our node's chain
  CancelNode* head = nullptr;
  std::weak_ptr<CallScope> self;

  ~CallScope() override {
    if (parent != nullptr) parent->unlink(this);
  }

  Error current() const {
    if (ended.load(std::memory_order_acquire)) return err;
    if (deadline && *deadline <= Clock::now()) return ErrDeadlineExceeded();
    return {};
  }

  // Adds n unless the scope has ended (then false: the caller fires n itself).
  bool link(CancelNode* n) {
    std::lock_guard lock(mu);
    if (current()) return false;
    n->prev = nullptr;
    n->next = head;
    if (head != nullptr) head->prev = n;
    head = n;
    n->linked = true;
    return true;
  }

  // Removes n; true when it was still there.
  bool unlink(CancelNode* n) {
    std::lock_guard lock(mu);
    if (!n->linked) return false;
    if (n->prev != nullptr) n->prev->next = n->next;
    if (n->next != nullptr) n->next->prev = n->prev;
    if (head == n) head = n->next;
    n->prev = n->next = nullptr;
    n->linked = false;
    return true;
  }

  // Ends the scope with why (ErrDeadlineExceeded when the deadline has passed by now)
  // and fires what is registered, one node at a time, without holding the lock.
  void cancel(const Error& why) {
    Error e;
    {
      std::lock_guard lock(mu);
      if (ended.load(std::memory_order_relaxed)) return;
      err = deadline && *deadline <= Clock::now() ? ErrDeadlineExceeded() : why;
      ended.store(true, std::memory_order_release);
      e = err;
    }
    for (;;) {
      CancelNode* n = nullptr;
      std::shared_ptr<void> keep;
      {
        std::lock_guard lock(mu);
        n = head;
        if (n == nullptr) break;
        head = n->next;
        if (head != nullptr) head->prev = nullptr;
        n->prev = n->next = nullptr;
        n->linked = false;
        keep = n->hold();
      }
      if (keep) n->fire(e);
    }
    if (parent != nullptr) parent->unlink(this);
  }

  std::shared_ptr<void> hold() override { return self.lock(); }
  void fire(const Error& why) override { cancel(why); }
};

// A hook: a handoff to its executor, registered on the scope, with a timer for the
// scope's deadline on the same executor.
struct CallHook final : Handoff, CancelNode {
  CallHook(asio::any_io_executor ex, std::function<void()> fn)
      : Handoff(std::move(ex), std::move(fn)) {}

  std::shared_ptr<CallScope> scope;
  std::optional<Timer> deadline;

  std::shared_ptr<void> hold() override { return weak_from_this().lock(); }
  void fire(const Error&) override { signal(); }
};

bool abortedByCancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace {
// The loop of hooks whose owners wait outside any loop; lives for the whole process.
asio::any_io_executor timerThread() {
  static auto* io = [] {
    auto* ctx = new asio::io_context(1);
    std::thread([ctx] {
      auto work = asio::make_work_guard(*ctx);
      ctx->run();
    }).detach();
    return ctx;
  }();
  return io->get_executor();
}
}  // namespace

}  // namespace detail

using detail::CallHook;
using detail::CallScope;

bool Call::Hook::reset() {
  auto st = std::move(st_);
  if (!st) return false;
  bool removed = st->scope->unlink(st.get());
  st->close();
  if (st->deadline) st->deadline->cancel();
  // Removed while the call still ran: a deadline that has passed meanwhile counts as its end.
  return removed && !st->scope->current();
}

std::shared_ptr<CallScope> Call::sharedScope() const {
  if (!node_ || node_->scope == nullptr) return nullptr;
  return std::shared_ptr<CallScope>(node_, node_->scope);
}

Error Call::err() const {
  auto* s = scope();
  return s != nullptr ? s->current() : Error();
}

std::optional<TimePoint> Call::deadline() const {
  auto* s = scope();
  return s != nullptr ? s->deadline : std::nullopt;
}

const void* Call::find(std::type_index key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->value && n->key == key) return n->value.get();
  }
  return nullptr;
}

Call::Hook Call::onCancel(asio::any_io_executor ex, std::function<void()> fn) const {
  auto s = sharedScope();
  if (!s) return {};
  auto st = std::make_shared<CallHook>(std::move(ex), std::move(fn));
  st->scope = s;
  if (!s->link(st.get())) {
    st->signal();
    return Hook(std::move(st));
  }
  if (s->deadline) {
    st->deadline.emplace(st->executor(), *s->deadline);
    st->deadline->async_wait([s](const boost::system::error_code& ec) {
      if (!ec) s->cancel(ErrDeadlineExceeded());
    });
  }
  return Hook(std::move(st));
}

Call::Hook Call::onCancel(std::function<void()> fn) const {
  if (!cancellable()) return {};
  return onCancel(detail::timerThread(), std::move(fn));
}

std::pair<Call, Call::CancelFn> Call::child(std::optional<TimePoint> dl) const {
  CallScope* parent = scope();
  if (auto pd = deadline(); pd && (!dl || *pd < *dl)) dl = pd;

  // The scope lives in the same allocation as its node.
  struct Block {
    explicit Block(std::shared_ptr<const Node> up)
        : node{&scope, std::move(up), std::type_index(typeid(void)), nullptr} {}
    Node node;
    CallScope scope;
  };
  auto block = std::make_shared<Block>(node_);
  CallScope* s = &block->scope;
  s->deadline = dl;
  std::shared_ptr<CallScope> shared(block, s);
  s->self = shared;

  if (parent != nullptr) {
    // Set before the link: once linked, the parent's end may fire the child on another
    // thread, and the child reads it then.
    s->parent = parent;
    if (!parent->link(s)) {
      s->parent = nullptr;
      s->cancel(parent->current());
    }
  }
  Call c;
  c.node_ = std::shared_ptr<const Node>(block, &block->node);
  CancelFn cancel = [weak = std::weak_ptr<CallScope>(shared)] {
    if (auto sc = weak.lock()) sc->cancel(ErrCanceled());
  };
  return {std::move(c), std::move(cancel)};
}

std::pair<Call, Call::CancelFn> Call::withCancel() const { return child(std::nullopt); }

std::pair<Call, Call::CancelFn> Call::withDeadline(TimePoint dl) const { return child(dl); }

Task<Error> Call::wait() const {
  if (auto e = err()) co_return e;
  auto ex = co_await asio::this_coro::executor;
  Timer wake(ex, TimePoint::max());
  Hook hook = onCancel(ex, [&wake] { wake.cancel(); });
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  hook.reset();
  if (auto e = err()) co_return e;
  co_return ErrCanceled();
}

Task<Status> sleepFor(Call call, Duration d) {
  if (auto e = call.err()) co_return fail(e);
  auto ex = co_await asio::this_coro::executor;
  Timer t(ex, d);
  Call::Hook hook = call.onCancel(ex, [&t] { t.cancel(); });
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  hook.reset();
  if (auto e = call.err()) co_return fail(e);
  if (ec) co_return fail(ErrCanceled());
  co_return ok();
}

}  // namespace orvo::base

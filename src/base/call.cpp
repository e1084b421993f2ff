#include "base/call.hpp"

#include <atomic>
#include <condition_variable>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <mutex>
#include <thread>
#include <vector>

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

class DeadlineQueue;

// A hook: a handoff to its executor, registered on the scope, and, when the scope has a
// deadline, an entry in the deadline queue of the executor's loop.
struct CallHook final : Handoff, CancelNode {
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);

  CallHook(asio::any_io_executor ex, std::function<void()> fn)
      : Handoff(std::move(ex), std::move(fn)) {}
  ~CallHook() override;

  std::shared_ptr<CallScope> scope;
  // The queue's fields, under its lock: where the entry sits in the queue's heap.
  DeadlineQueue* queue = nullptr;
  TimePoint at;
  size_t slot = kNoSlot;

  std::shared_ptr<void> hold() override { return weak_from_this().lock(); }
  void fire(const Error&) override { signal(); }
};

// The deadlines that hooks wait for on one execution context, in a heap, behind one engine
// clock timer armed for the earliest. A hook enters and leaves it under the queue's own
// lock (one per loop, so loops never contend); the timer is only armed or moved by a check
// posted to the loop, at most one pending at a time, and only for a hook earlier than the
// time it stands at. A hook that leaves does not move it: the timer wakes at the time it
// stands at, ends the calls of the entries due by then, in deadline order, and re-arms for
// the earliest left. So a hook that comes and goes (a bound operation that completes at
// once, a deadline later than one already waited for) costs the loop no timer operation,
// no wake-up and no extra turn.
//
// The timer never keeps an io_context running by itself: its pending wait is not counted
// as the loop's work (the loop's run() returns once nothing else is left). On any other
// kind of context the queue stops the timer when its last entry leaves instead.
class DeadlineQueue : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit DeadlineQueue(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {
    std::lock_guard lock(mu_);
    down_ = true;
    timer_.reset();
  }

  void add(CallHook* h, const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    if (down_) return;
    if (!ex_) {
      ex_ = asio::prefer(ex, asio::execution::outstanding_work.untracked);
      io_ = ioContextOf(ex);
    }
    h->queue = this;
    h->slot = heap_.size();
    heap_.push_back(h);
    up(h->slot);
    if (!armed_ || h->at < armedAt_) requestCheck();
  }

  void remove(CallHook* h) {
    std::lock_guard lock(mu_);
    if (h->slot == CallHook::kNoSlot) return;
    take(h->slot);
    if (heap_.empty() && armed_ && io_ == nullptr) requestCheck();
  }

 private:
  static asio::io_context* ioContextOf(const asio::any_io_executor& ex) {
    using Untracked = asio::io_context::executor_type;
    using Tracked = decltype(asio::prefer(std::declval<Untracked>(),
                                          asio::execution::outstanding_work.tracked));
    if (const auto* e = ex.target<Untracked>()) return &e->context();
    if (const auto* e = ex.target<Tracked>()) return &e->context();
    return nullptr;
  }

  void requestCheck() {
    if (checkPending_ || down_) return;
    checkPending_ = true;
    asio::post(*ex_, [this] {
      std::lock_guard lock(mu_);
      checkPending_ = false;
      arm();
    });
  }

  // Points the timer at the earliest entry unless it stands earlier already; stops it
  // when there is none (only ever asked for on a context other than an io_context). Under
  // mu_.
  void arm() {
    if (down_) return;
    if (heap_.empty()) {
      if (armed_) {
        ++generation_;
        armed_ = false;
        timer_->cancel();
      }
      return;
    }
    // A timer that stands earlier wakes, finds nothing due and re-arms then.
    const TimePoint next = heap_.front()->at;
    if (armed_ && armedAt_ <= next) return;
    if (!timer_) timer_.emplace(*ex_);
    timer_->expires_at(next);
    armed_ = true;
    armedAt_ = next;
    timer_->async_wait([this, gen = ++generation_](const boost::system::error_code& ec) {
      // The loop counts the wait as work again while its handler runs, and stops counting
      // it when the handler returns.
      if (io_ != nullptr) io_->get_executor().on_work_started();
      if (!ec) due(gen);
    });
    if (io_ != nullptr) io_->get_executor().on_work_finished();
  }

  void due(uint64_t gen) {
    std::vector<std::shared_ptr<CallScope>> ended;
    {
      std::lock_guard lock(mu_);
      if (gen != generation_ || down_) return;
      armed_ = false;
      while (!heap_.empty() && heap_.front()->at <= armedAt_) {
        CallHook* h = heap_.front();
        take(0);
        // A hook being destroyed has its scope no more use for us.
        if (auto keep = h->hold()) ended.push_back(h->scope);
      }
      arm();
    }
    for (auto& s : ended) s->cancel(ErrDeadlineExceeded());
  }

  bool before(size_t a, size_t b) const { return heap_[a]->at < heap_[b]->at; }
  void place(size_t i, CallHook* h) {
    heap_[i] = h;
    h->slot = i;
  }
  void swap(size_t a, size_t b) {
    CallHook* h = heap_[a];
    place(a, heap_[b]);
    place(b, h);
  }
  void up(size_t i) {
    while (i > 0 && before(i, (i - 1) / 2)) {
      swap(i, (i - 1) / 2);
      i = (i - 1) / 2;
    }
  }
  void down(size_t i) {
    for (;;) {
      size_t least = i;
      for (size_t c = 2 * i + 1; c <= 2 * i + 2 && c < heap_.size(); ++c) {
        if (before(c, least)) least = c;
      }
      if (least == i) return;
      swap(i, least);
      i = least;
    }
  }
  // Removes the entry at i.
  void take(size_t i) {
    CallHook* h = heap_[i];
    h->slot = CallHook::kNoSlot;
    CallHook* last = heap_.back();
    heap_.pop_back();
    if (last == h) return;
    place(i, last);
    up(i);
    down(last->slot);
  }

  std::mutex mu_;
  std::vector<CallHook*> heap_;
  std::optional<asio::any_io_executor> ex_;
  asio::io_context* io_ = nullptr;  // the context, when it is an io_context
  std::optional<Timer> timer_;
  bool armed_ = false;  // a wait is pending, for armedAt_
  TimePoint armedAt_;
  uint64_t generation_ = 0;  // of the pending wait; an older one's end is ignored
  bool checkPending_ = false;
  bool down_ = false;
};

CallHook::~CallHook() {
  if (queue != nullptr) queue->remove(this);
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

bool abortedByCancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

using detail::CallHook;
using detail::CallScope;

bool Call::Hook::reset() {
  auto st = std::move(st_);
  if (!st) return false;
  bool removed = st->scope->unlink(st.get());
  st->close();
  if (st->queue != nullptr) st->queue->remove(st.get());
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
    st->at = *s->deadline;
    auto& ctx = asio::query(st->executor(), asio::execution::context);
    asio::use_service<detail::DeadlineQueue>(ctx).add(st.get(), st->executor());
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

Error Call::waitBlocking() const { return waitBlocking(TimePoint::max()); }

Error Call::waitBlocking(TimePoint until) const {
  // Shared with the hook, which may still run on the timer thread after this frame.
  auto wake = std::make_shared<BlockingWait>();
  Hook hook = onCancel([wake] { wake->wake(); });
  (void)wake->wait(until);
  return err();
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

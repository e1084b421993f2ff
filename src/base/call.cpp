#include "base/call.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock_internal.hpp"

namespace orvo::base {

// One cancellation scope. Children register a hook on their parent scope; a scope with a
// deadline is also registered with the process-wide deadline thread.
struct Call::Scope {
  std::mutex mu;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t nextId = 1;
  Hook parentHook;       // our registration on the parent scope
  uint64_t timerId = 0;  // our registration on the deadline thread

  ~Scope();
  void cancel(const Error& why);
};

namespace {

// Fires deadlines: one thread, started on first use, sleeping until the nearest one.
class DeadlineThread {
 public:
  static DeadlineThread& get() {
    static auto* t = new DeadlineThread();  // lives for the whole process
    return *t;
  }

  uint64_t add(Call::Clock::time_point at, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    byTime_.emplace(std::make_pair(at, id), std::move(fire));
    ids_[id] = at;
    cv_.notify_one();
    return id;
  }

  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    byTime_.erase(std::make_pair(it->second, id));
    ids_.erase(it);
  }

 private:
  DeadlineThread() {
    detail::onClockMoved([] { get().poke(); });
    std::thread([this] { run(); }).detach();
  }

  // The clock moved or changed mode: look at it again. In manual mode the deadlines now
  // due fire here, on the thread that moved the clock, before the move returns.
  void poke() {
    std::unique_lock lock(mu_);
    if (manualClock()) fireDue(lock);
    cv_.notify_one();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      fireDue(lock);
      if (byTime_.empty()) {
        cv_.wait(lock);
      } else if (manualClock()) {
        // Only a move of the clock brings the deadline nearer.
        cv_.wait(lock);
      } else {
        cv_.wait_for(lock, byTime_.begin()->first.first - Call::Clock::now());
      }
    }
  }

  // Fires the deadlines that are due, earliest first; the lock is let go while one fires.
  void fireDue(std::unique_lock<std::mutex>& lock) {
    while (!byTime_.empty() && byTime_.begin()->first.first <= Call::Clock::now()) {
      auto first = byTime_.begin();
      auto fire = std::move(first->second);
      ids_.erase(first->first.second);
      byTime_.erase(first);
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Call::Clock::time_point, uint64_t>, std::function<void()>> byTime_;
  std::map<uint64_t, Call::Clock::time_point> ids_;
  uint64_t nextId_ = 1;
};

}  // namespace

Call::Scope::~Scope() {
  if (timerId != 0) DeadlineThread::get().remove(timerId);
}

void Call::Scope::cancel(const Error& why) {
  std::map<uint64_t, std::function<void()>> fire;
  uint64_t timer = 0;
  // Taken under the lock: the parent's end can reach us while child() is still storing
  // the hook on another thread.
  Hook parent;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    fire.swap(hooks);
    timer = std::exchange(timerId, 0);
    parent = std::move(parentHook);
  }
  if (timer != 0) DeadlineThread::get().remove(timer);
  parent.reset();
  for (auto& [id, fn] : fire) fn();
}

Call::Hook& Call::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    reset();
    scope_ = std::move(o.scope_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool Call::Hook::reset() {
  auto raw = scope_.lock();
  scope_.reset();
  uint64_t id = std::exchange(id_, 0);
  if (!raw || id == 0) return false;
  auto* s = static_cast<Call::Scope*>(raw.get());
  std::lock_guard lock(s->mu);
  return s->hooks.erase(id) > 0;
}

Error Call::err() const {
  auto s = scope_();
  if (!s) return {};
  std::lock_guard lock(s->mu);
  return s->err;
}

std::optional<Call::Clock::time_point> Call::deadline() const {
  auto s = scope_();
  if (!s) return std::nullopt;
  std::lock_guard lock(s->mu);
  return s->deadline;
}

const void* Call::find(std::type_index key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->value && n->key == key) return n->value.get();
  }
  return nullptr;
}

Call::Hook Call::onCancel(std::function<void()> fn) const {
  Hook h;
  auto s = scope_();
  if (!s) return h;
  {
    std::lock_guard lock(s->mu);
    if (!s->err) {
      uint64_t id = s->nextId++;
      s->hooks.emplace(id, std::move(fn));
      h.scope_ = std::static_pointer_cast<void>(s);
      h.id_ = id;
      return h;
    }
  }
  fn();
  return h;
}

std::pair<Call, Call::CancelFn> Call::child(std::optional<Clock::time_point> dl) const {
  auto parent = scope_();
  auto s = std::make_shared<Scope>();
  if (auto pd = deadline(); pd && (!dl || *pd < *dl)) dl = pd;
  s->deadline = dl;

  Call c;
  c.node_ = std::make_shared<const Node>(
      Node{s, node_, std::type_index(typeid(void)), nullptr});
  std::weak_ptr<Scope> weak = s;

  if (parent) {
    Hook h = Call(*this).onCancel([weak, parent] {
      if (auto child = weak.lock()) child->cancel(parent->err);
    });
    std::lock_guard lock(s->mu);
    s->parentHook = std::move(h);
  }
  // The parent may have ended the scope meanwhile (on another thread): cancel() and the
  // check under the lock below see that.
  if (dl) {
    if (*dl <= Clock::now()) {
      s->cancel(ErrDeadlineExceeded());
    } else {
      uint64_t id = DeadlineThread::get().add(*dl, [weak] {
        if (auto sc = weak.lock()) sc->cancel(ErrDeadlineExceeded());
      });
      std::lock_guard lock(s->mu);
      if (s->err) {
        DeadlineThread::get().remove(id);
      } else {
        s->timerId = id;
      }
    }
  }
  CancelFn cancel = [weak] {
    if (auto sc = weak.lock()) sc->cancel(ErrCanceled());
  };
  return {std::move(c), std::move(cancel)};
}

std::pair<Call, Call::CancelFn> Call::withCancel() const { return child(std::nullopt); }

std::pair<Call, Call::CancelFn> Call::withDeadline(Clock::time_point dl) const {
  return child(dl);
}

Task<Error> Call::wait() const {
  if (auto e = err()) co_return e;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<Timer>(ex, TimePoint::max());
  std::weak_ptr<Timer> weak = timer;
  // The hook may fire on any thread: hand the cancel to the timer's own executor, and let
  // it find the timer gone when this wait has ended meanwhile. The handing over is done
  // under a lock that the end of this wait (return or destroyed frame) takes too, so that
  // nothing reaches the executor after that: its loop may be gone by then.
  struct Handoff {
    std::mutex mu;
    bool ended = false;
  };
  auto handoff = std::make_shared<Handoff>();
  Hook hook = onCancel([handoff, weak, ex] {
    std::lock_guard lock(handoff->mu);
    if (handoff->ended) return;
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  struct EndHandoff {
    std::shared_ptr<Handoff> h;
    ~EndHandoff() {
      std::lock_guard lock(h->mu);
      h->ended = true;
    }
  } endHandoff{handoff};  // destroyed before the hook
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (auto e = err()) co_return e;
  co_return ErrCanceled();
}

Task<Status> sleepFor(Call call, Duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto sleeper = [](asio::any_io_executor e, Duration dur) -> Task<Status> {
    Timer t(e, dur);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ok();
  };
  co_return co_await call.bound(sleeper(ex, d));
}

}  // namespace orvo::base

/*
 * Runs a set of single-threaded io_contexts on threads of their own, starts detached tasks whose
 * escaping exceptions are logged with a stack, and counts groups of tasks so that a coroutine can
 * wait for all of them. Loops owns the contexts, their threads and work guards; the threads are
 * joined before the contexts are shut down. A TaskGroup member is counted in a shared state when
 * spawned and leaves it when its completion handler is destroyed, and the last to leave wakes
 * every joiner.
 */
#include "base/task.hpp"

#ifdef __linux__
#include <sched.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/stacktrace.hpp>
#include <mutex>
#include <sstream>

#include "base/log.hpp"

namespace orvo::base {

size_t usableCores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask is preferred; hardware_concurrency may report 0, so the fallback is clamped
  // to at least one.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<size_t>(n);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// An io_context whose shutdown (destroying what is queued and parked on it) can be done
// before it is freed.
class Loops::Loop : public asio::io_context {
 public:
  // The hint of 1 matches the design: each context is run by its own thread only.
  Loop() : asio::io_context(1) {}
  void shutdownNow() { shutdown(); }
};

Loops::Loops(size_t n) {
  if (n == 0) n = usableCores();
  for (size_t i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<Loop>());
  }
}

Loops::~Loops() {
  stop();
  // After stop() no thread runs them, so shutdown destroys queued handlers and parked coroutine
  // frames while every context still exists.
  for (auto& ctx : contexts_) ctx->shutdownNow();
}

asio::io_context& Loops::context(size_t i) { return *contexts_[i]; }

asio::any_io_executor Loops::next() {
  // Relaxed order is enough, since only the spread matters: with 4 loops, counter value 5 picks
  // loop 1.
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

void Loops::start() {
  if (!threads_.empty()) return;
  for (auto& ctx : contexts_) {
    // Without the guard, run() would return as soon as the loop's queue ran empty.
    work_.emplace_back(asio::make_work_guard(*ctx));
    threads_.emplace_back([c = ctx.get()] { c->run(); });
  }
}

void Loops::stop() {
  for (auto& w : work_) w.reset();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  work_.clear();
}

std::string faultText(std::exception_ptr e) {
  if (!e) return "no fault";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string currentStack() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

namespace {
// A cancelled task ends quietly: only a fault is logged.
void logFault(const std::string& name, std::exception_ptr e) {
  if (abortedByCancellation(e)) return;
  logLine(fmt::format("panic in {}: {}\n{}", name, faultText(e), currentStack()));
}
}  // namespace

void spawn(asio::any_io_executor ex, std::string name, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) logFault(name, e);
  });
}

namespace detail {

struct TaskGroupState {
  std::mutex mu;
  size_t running = 0;
  std::vector<std::shared_ptr<Handoff>> joiners;  // woken when running drops to 0

  void leave() {
    std::vector<std::shared_ptr<Handoff>> wake;
    {
      std::lock_guard lock(mu);
      // The joiners are swapped out under the lock but signalled after it is released.
      if (--running == 0) wake.swap(joiners);
    }
    for (auto& h : wake) h->signal();
  }
};

}  // namespace detail

namespace {

// Held by a member's completion handler: the member leaves the group when the handler
// goes, whether it ran or was destroyed with a loop that never ran it.
struct Membership {
  explicit Membership(std::shared_ptr<detail::TaskGroupState> s) : st(std::move(s)) {}
  Membership(Membership&&) noexcept = default;
  Membership& operator=(Membership&&) = delete;
  ~Membership() {
    // A moved-from Membership has a null state, so each spawn leaves the group exactly once.
    if (st) st->leave();
  }
  std::shared_ptr<detail::TaskGroupState> st;
};

}  // namespace

TaskGroup::TaskGroup(const Call& parent) : st_(std::make_shared<detail::TaskGroupState>()) {
  std::tie(call_, cancel_) = parent.withCancel();
}

TaskGroup::~TaskGroup() { cancel_(); }

void TaskGroup::spawn(asio::any_io_executor ex, std::string name, Task<void> task) {
  {
    std::lock_guard lock(st_->mu);
    // Counted before co_spawn, so a join starting now cannot see zero before the member is queued.
    ++st_->running;
  }
  asio::co_spawn(ex, std::move(task),
                 [name = std::move(name), member = Membership(st_)](std::exception_ptr e) {
                   if (e) logFault(name, e);
                 });
}

size_t TaskGroup::running() const {
  std::lock_guard lock(st_->mu);
  return st_->running;
}

Task<void> TaskGroup::join() {
  auto st = st_;
  auto ex = co_await asio::this_coro::executor;
  // A timer at the far future only ends when cancelled; the handoff cancels it on ex when the last
  // member leaves.
  Timer wake(ex, TimePoint::max());
  auto h = Handoff::make(ex, [&wake] { wake.cancel(); });
  detail::CloseOnExit closing{h};
  {
    std::lock_guard lock(st->mu);
    if (st->running == 0) co_return;
    st->joiners.push_back(h);
  }
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(st->mu);
  // When woken by leave() the list was already emptied; after a cancelled wait the entry must be
  // removed here.
  std::erase(st->joiners, h);  // still there when the wait was cancelled
}

asio::thread_pool& blockingPool() {
  static auto* pool = new asio::thread_pool(32);  // lives for the whole process
  return *pool;
}

std::atomic<int>& detail::blockingCallsWaiting() {
  static std::atomic<int> n{0};
  return n;
}

asio::thread_pool& lookupPool() {
  // Like blockingPool, allocated once and never freed, so no static destructor can tear it down
  // under running jobs.
  static auto* pool = new asio::thread_pool(8);
  return *pool;
}

}  // namespace orvo::base

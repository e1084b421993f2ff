#include "base/task.hpp"

#include <boost/stacktrace.hpp>
#include <sstream>

#include "base/log.hpp"

namespace orvo::base {

// An io_context whose shutdown (destroying what is queued and parked on it) can be done
// before it is freed.
class Loops::Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1) {}
  void shutdownNow() { shutdown(); }
};

Loops::Loops(size_t n) {
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<Loop>());
  }
}

Loops::~Loops() {
  stop();
  for (auto& ctx : contexts_) ctx->shutdownNow();
}

asio::io_context& Loops::context(size_t i) { return *contexts_[i]; }

asio::any_io_executor Loops::next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

void Loops::start() {
  if (!threads_.empty()) return;
  for (auto& ctx : contexts_) {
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

void spawn(asio::any_io_executor ex, std::string name, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    logLine(fmt::format("panic in {}: {}\n{}", name, faultText(e), currentStack()));
  });
}

asio::thread_pool& blockingPool() {
  static auto* pool = new asio::thread_pool(32);  // lives for the whole process
  return *pool;
}

asio::thread_pool& lookupPool() {
  static auto* pool = new asio::thread_pool(8);
  return *pool;
}

}  // namespace orvo::base

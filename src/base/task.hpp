// Event loops, tasks with fault capture, and the blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/call.hpp"

namespace orvo::base {

// A set of event loops, one io_context per thread. A connection's coroutines stay on the
// loop that accepted it.
class Loops {
 public:
  // n == 0 means one loop per core.
  explicit Loops(size_t n = 0);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // The next loop's executor, round robin. Thread-safe.
  asio::any_io_executor next();
  asio::io_context& context(size_t i) { return *contexts_[i]; }
  size_t size() const { return contexts_.size(); }

  // Starts one thread per loop; the loops run until stop().
  void start();
  // Stops every loop and joins the threads. Idempotent.
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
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
// "panic in <name>: <what>" with the stack and ends only this task.
void spawn(asio::any_io_executor ex, std::string name, Task<void> task);

// The process-wide pool for blocking work (commands, fsync, getpwnam, libssh calls).
asio::thread_pool& blockingPool();

// Runs fn on the blocking pool and resumes on the calling coroutine's executor with its
// result. An exception thrown by fn is rethrown in the caller.
template <class F>
Task<std::invoke_result_t<F&>> blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto ex = co_await asio::this_coro::executor;
  // Named before the await (it captures the executor by copy): see the compiler pitfalls
  // in docs/ARCHITECTURE.md.
  auto initiate = [ex](auto handler, F f) {
    asio::post(blockingPool(), [ex, f = std::move(f), handler = std::move(handler)]() mutable {
      std::exception_ptr err;
      std::optional<Stored> out;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          out.emplace();
        } else {
          out.emplace(f());
        }
      } catch (...) {
        err = std::current_exception();
      }
      asio::post(ex, [handler = std::move(handler), err, out = std::move(out)]() mutable {
        std::move(handler)(std::make_tuple(err, std::move(out)));
      });
    });
  };
  auto [ep, value] =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::tuple<std::exception_ptr, std::optional<Stored>>)>(
          std::move(initiate), asio::use_awaitable, std::move(fn));
  if (ep) std::rethrow_exception(ep);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace orvo::base

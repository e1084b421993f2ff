// Helpers for tests of coroutines: run one to completion, let the loop settle, check a
// Result's error, and assert inside a coroutine (gtest's ASSERT_* cannot co_return).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "base/call.hpp"
#include "base/clock.hpp"

namespace orvo::testing {

// Runs task on io to completion. A task still unfinished after a generous limit throws, so
// a hang fails the test instead of stalling the suite. The limit is far beyond what any
// task takes on a slow, loaded machine under the sanitizers.
template <class T>
T runTask(boost::asio::io_context& io, base::Task<T> task,
          std::chrono::steady_clock::duration limit = std::chrono::seconds(120)) {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Stored> out;
  std::exception_ptr fault;
  bool done = false;
  auto finish = [&](std::exception_ptr e, auto&&... v) {
    fault = e;
    if constexpr (std::is_void_v<T>) {
      out = true;
    } else if (!e) {
      out.emplace(std::forward<decltype(v)>(v)...);
    }
    done = true;
  };
  boost::asio::co_spawn(io, std::move(task), finish);
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done) {
    if (io.stopped()) io.restart();
    if (io.run_one_until(until) == 0 && std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error("task did not finish in time (hang)");
    }
    if (io.stopped() && !done) {
      throw std::runtime_error("task waits for nothing (the io_context ran out of work)");
    }
  }
  if (fault) std::rethrow_exception(fault);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Lets the other coroutines on the loop run until they block (a few trips through the
// queue; no waiting on time).
inline base::Task<void> settle(int rounds = 10) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// Awaits the turn of the loop in which the timers due at the engine clock's present time
// fire (after a move of the manual clock: those the move made due, which fire in that
// turn, before this one), then lets the loop settle: what they started on the loop has run
// until it waits. With no timer of the code under test due, nothing of it has run.
inline base::Task<void> timersDue() {
  auto ex = co_await boost::asio::this_coro::executor;
  base::Timer due(ex, base::Clock::now());
  co_await due.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_await settle();
}

// Lets the loop run, its reactor taking up what the kernel has for it, until pred holds:
// from the test's coroutine, for a state the loop reaches through real sockets (a datagram
// taken up, a query arrived). It never waits on time; false when pred still does not hold
// after limit, so that a broken program fails its test instead of stalling the suite.
template <class Pred>
base::Task<bool> loopUntil(Pred pred,
                           std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await settle(1);
  }
  co_return true;
}

// A task started on its own, as a second party of a test (a reader blocked while the test
// closes the stream). The test looks at done() and awaits result().
template <class T>
class Background {
 public:
  Background(boost::asio::any_io_executor ex, base::Task<T> task)
      : state_(std::make_shared<State>(ex)) {
    boost::asio::co_spawn(ex, std::move(task), [st = state_](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);  // out of io.run(): the test fails
      st->out.emplace(std::move(v));
      st->wake.cancel();
    });
  }

  bool done() const { return state_->out.has_value(); }

  // Waits until the task finished; its result.
  base::Task<T> result() {
    if (!done()) {
      state_->wake.expires_at(base::TimePoint::max());
      co_await state_->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return std::move(*state_->out);
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : wake(ex) {}
    std::optional<T> out;
    base::Timer wake;
  };
  std::shared_ptr<State> state_;
};

// Whether r failed with an error that is (base::is) want.
template <class T>
::testing::AssertionResult failedWith(const base::Result<T>& r, const base::Error& want) {
  if (r) return ::testing::AssertionFailure() << "succeeded; wanted " << want.message();
  if (!base::is(r.error(), want)) {
    return ::testing::AssertionFailure()
           << "failed with \"" << r.error().message() << "\"; wanted \"" << want.message() << "\"";
  }
  return ::testing::AssertionSuccess();
}

// Whether r succeeded (printing the error when not).
template <class T>
::testing::AssertionResult succeeded(const base::Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << r.error().message();
}

// The process's SIGPIPE disposition while the object lives (a relay splices between
// sockets only where SIGPIPE cannot end the process).
class SigPipe {
 public:
  explicit SigPipe(void (*handler)(int)) : old_(std::signal(SIGPIPE, handler)) {}
  ~SigPipe() { std::signal(SIGPIPE, old_); }
  SigPipe(const SigPipe&) = delete;
  SigPipe& operator=(const SigPipe&) = delete;

 private:
  void (*old_)(int);
};

}  // namespace orvo::testing

// ASSERT_TRUE for coroutines: records the failure and co_returns.
#define CO_ASSERT_TRUE(cond)                                  \
  if (::testing::AssertionResult orvo_ar_(cond); !orvo_ar_) { \
    ADD_FAILURE() << #cond << ": " << orvo_ar_.message();     \
    co_return;                                                \
  } else                                                      \
    (void)0

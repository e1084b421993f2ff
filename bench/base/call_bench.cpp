// The cost of a Call around an operation: call.bound on an operation that completes at
// once (background, cancellable and deadline calls), making and cancelling a call with a
// deadline, and many deadlines armed at once on 1 and on 8 event loops. Heap allocations
// per operation are counted through the global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <latch>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/call.hpp"
#include "base/task.hpp"

#include "alloc_count.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;

Task<Result<int>> ready() { co_return 1; }

// Runs body (a coroutine holding the benchmark loop) on one event loop and reports the
// heap allocations per iteration. With a socket, the loop holds an open UDP socket, as an
// engine loop holds its connections: the loop then polls its reactor on every turn.
template <class Body>
void onLoop(benchmark::State& state, Body body, bool socket = false) {
  asio::io_context io(1);
  std::optional<asio::ip::udp::socket> sock;
  if (socket) sock.emplace(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  uint64_t before = 0;
  asio::co_spawn(io, body(state, before), asio::detached);
  io.run();
  uint64_t after = bench::allocations();
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(after - before) / static_cast<double>(state.iterations()));
}

// Awaits call.bound(ready()) once per iteration.
void boundLoop(benchmark::State& state, Call call, bool socket = false) {
  onLoop(
      state,
      [call](benchmark::State& st, uint64_t& before) -> Task<void> {
        // One warm-up round fills the coroutine frame caches.
        (void)co_await call.bound(ready());
        before = bench::allocations();
        for (auto _ : st) {
          auto r = co_await call.bound(ready());
          benchmark::DoNotOptimize(r);
        }
      },
      socket);
}

void BM_BoundBackground(benchmark::State& state) { boundLoop(state, Call::background()); }

void BM_BoundCancellable(benchmark::State& state) {
  auto [call, cancel] = Call::background().withCancel();
  boundLoop(state, call);
  cancel();
}

void BM_BoundDeadline(benchmark::State& state) {
  auto [call, cancel] = Call::background().withTimeout(1h);
  boundLoop(state, call);
  cancel();
}

void BM_BoundCancellableSocketLoop(benchmark::State& state) {
  auto [call, cancel] = Call::background().withCancel();
  boundLoop(state, call, true);
  cancel();
}

void BM_BoundDeadlineSocketLoop(benchmark::State& state) {
  auto [call, cancel] = Call::background().withTimeout(1h);
  boundLoop(state, call, true);
  cancel();
}

// A child with a deadline made and cancelled, with nothing waiting on it.
void BM_WithTimeoutCancel(benchmark::State& state) {
  auto [parent, cancelParent] = Call::background().withCancel();
  uint64_t before = bench::allocations();
  for (auto _ : state) {
    auto [c, cancel] = parent.withTimeout(1h);
    cancel();
    benchmark::DoNotOptimize(c);
  }
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(bench::allocations() - before) /
      static_cast<double>(state.iterations()));
  cancelParent();
}

// withTimeout, then call.bound(ready()) on the new call, then cancel.
void BM_WithTimeoutBoundCancel(benchmark::State& state) {
  onLoop(state, [](benchmark::State& st, uint64_t& before) -> Task<void> {
    before = bench::allocations();
    for (auto _ : st) {
      auto [c, cancel] = Call::background().withTimeout(1h);
      auto r = co_await c.bound(ready());
      cancel();
      benchmark::DoNotOptimize(r);
    }
  });
}

constexpr int kConcurrent = 10000;

// kConcurrent calls with a deadline an hour ahead, spread over the loops: on each loop a
// task per call waits for its call's end (which arms the deadline), then every call is
// cancelled from its own loop and the waits end.
void BM_ConcurrentDeadlines(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Loops loops(n);
  loops.start();
  int perLoop = kConcurrent / static_cast<int>(n);
  for (auto _ : state) {
    std::latch done(static_cast<std::ptrdiff_t>(n));
    for (size_t i = 0; i < n; ++i) {
      asio::post(loops.context(i), [&loops, i, perLoop, &done] {
        auto ex = loops.context(i).get_executor();
        auto cancels = std::make_shared<std::vector<Call::CancelFn>>();
        auto left = std::make_shared<int>(perLoop);
        for (int k = 0; k < perLoop; ++k) {
          auto [c, cancel] = Call::background().withTimeout(1h);
          cancels->push_back(std::move(cancel));
          asio::co_spawn(
              ex,
              [](Call call, std::shared_ptr<int> remaining, std::latch* l) -> Task<void> {
                (void)co_await call.wait();
                if (--*remaining == 0) l->count_down();
              }(c, left, &done),
              asio::detached);
        }
        // Runs after every waiter has started waiting (the queue is first in, first out).
        asio::post(ex, [cancels] {
          for (auto& c : *cancels) c();
        });
      });
    }
    done.wait();
  }
  loops.stop();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kConcurrent);
}

BENCHMARK(BM_BoundBackground);
BENCHMARK(BM_BoundCancellable);
BENCHMARK(BM_BoundDeadline);
BENCHMARK(BM_BoundCancellableSocketLoop);
BENCHMARK(BM_BoundDeadlineSocketLoop);
BENCHMARK(BM_WithTimeoutCancel);
BENCHMARK(BM_WithTimeoutBoundCancel);
BENCHMARK(BM_ConcurrentDeadlines)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvo::base

BENCHMARK_MAIN();

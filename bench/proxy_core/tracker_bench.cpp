// The tracker on the connection road: opening and finishing rows, and the byte counters
// that the relays add to.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "proxy/core/tracker.hpp"

namespace orvo::proxy::core {
namespace {

ConnInfo sampleRow(int i) {
  ConnInfo r;
  r.Network = "tcp";
  r.Inbound = "tun";
  r.App = "App" + std::to_string(i % 40);
  r.Path = "/Applications/App.app/Contents/MacOS/App";
  r.Host = "host" + std::to_string(i % 1000) + ".example.com";
  r.Port = 443;
  r.Rule = "Rule " + std::to_string(i % 20);
  r.RuleID = "r1";
  r.Action = "proxy";
  r.Via = "Tokyo";
  return r;
}

// Open and Finish of one row; the threads share one tracker (keeping 500 closed rows).
void BM_OpenFinish(benchmark::State& state) {
  static Tracker* tracker = nullptr;
  if (state.thread_index() == 0) tracker = new Tracker(500);
  const ConnInfo row = sampleRow(state.thread_index());
  for (auto _ : state) {
    auto e = tracker->Open(row);
    benchmark::DoNotOptimize(tracker->Finish(e, "closed", ""));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete tracker;
    tracker = nullptr;
  }
}
BENCHMARK(BM_OpenFinish)->ThreadRange(1, 8)->UseRealTime();

// One counter addition per iteration. Arg 0: every thread adds to one shared entry (the two
// directions of a busy relay and its reply tasks); arg 1: each thread to an entry of its own.
void BM_CountBytes(benchmark::State& state) {
  static Tracker tracker(500);
  static std::vector<std::shared_ptr<tracked>> entries;
  if (state.thread_index() == 0) {
    entries.clear();
    for (int i = 0; i < state.threads(); ++i) entries.push_back(tracker.Open(sampleRow(i)));
  }
  // Every thread waits at the start of the loop until setup is done.
  for (auto _ : state) {
    tracked& e = *entries[state.range(0) == 0 ? 0 : static_cast<size_t>(state.thread_index())];
    e.addUp(1400);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountBytes)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// The once-a-second step with 10,000 live entries, all of which moved bytes.
void BM_Tick(benchmark::State& state) {
  Tracker tracker(500);
  std::vector<std::shared_ptr<tracked>> entries;
  for (int i = 0; i < 10000; ++i) entries.push_back(tracker.Open(sampleRow(i)));
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& e : entries) e->addDown(1000);
    state.ResumeTiming();
    benchmark::DoNotOptimize(tracker.Tick(now));
    now += std::chrono::seconds(1);
  }
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvo::proxy::core

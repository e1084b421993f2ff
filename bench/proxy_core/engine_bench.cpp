// The state a decision reads from the engine, while profile changes come and go.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine_support.hpp"
#include "proxy/core/engine.hpp"

namespace orvo::proxy::core {
namespace {

// A factory as slow as one that builds dialers and starts health checks.
constexpr auto kFactoryTime = std::chrono::milliseconds(2);

struct Bench {
  benchDir dir;
  std::shared_ptr<Engine> engine;
  model::Profile a = model::Defaults("Default");
  model::Profile b = model::Defaults("Default");

  Bench() {
    Deps deps;
    deps.Outbounds = [](const model::Profile&,
                        const outbound::BasePtr&) -> base::Result<OutboundsPtr> {
      std::this_thread::sleep_for(kFactoryTime);
      return OutboundsPtr();
    };
    engine = Engine::New(dir.path, deps).value();
    // Two profiles that differ in their rules, as most changes do (the placeholder ranges
    // stay, so the pool is kept).
    for (int i = 0; i < 50; ++i) {
      model::Rule r;
      r.ID = "r" + std::to_string(i);
      r.Name = "Rule " + std::to_string(i);
      r.Enabled = true;
      r.Apps = "app" + std::to_string(i);
      r.Hosts = "+.site" + std::to_string(i) + ".example";
      r.Action.Type = i % 2 == 0 ? "direct" : "block";
      a.Rules->insert(a.Rules->begin(), r);
    }
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// One read of the state in force, and the matcher, profile and pool taken from it.
// Argument 1: a thread applies profiles in a loop meanwhile.
void BM_EngineState(benchmark::State& state) {
  Bench& b = bench();
  std::optional<profileSwapper> writer;
  if (state.thread_index() == 0 && state.range(0) == 1) writer.emplace(b.engine, b.a, b.b);
  for (auto _ : state) {
    std::shared_ptr<const Engine::State> s = b.engine->state();
    benchmark::DoNotOptimize(s->matcher.get());
    benchmark::DoNotOptimize(s->profile->Options.MaxConnections);
    benchmark::DoNotOptimize(s->fake.get());
  }
  state.SetItemsProcessed(state.iterations());
  if (writer) writer->finish(state);
}
BENCHMARK(BM_EngineState)->ArgName("writer")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvo::proxy::core

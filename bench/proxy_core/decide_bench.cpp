// One connection decision against 200 rules and a rule set of 100,000 names, from several
// threads at once while another thread swaps profiles.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine_support.hpp"
#include "rules_profile.hpp"
#include "proxy/core/engine.hpp"

namespace orvo::proxy::core {
namespace {

using base::Task;

// A resolver that answers at once; decisions find its answers in the lookup cache, which
// every profile change flushes.
class instantResolver : public Resolver {
 public:
  Task<base::Result<base::dns::Message>> Exchange(base::Call, base::dns::Message) override {
    co_return base::fail("not used");
  }
  Task<base::Result<std::vector<base::Addr>>> LookupIP(base::Call, std::string) override {
    co_return std::vector<base::Addr>{base::parseAddr("93.184.216.34").value()};
  }
};

struct Bench {
  benchDir dir;
  std::shared_ptr<Engine> engine;
  model::Profile a = rules200(false);
  model::Profile b = rules200(true);

  Bench() {
    Deps deps;
    deps.Resolver = std::make_shared<instantResolver>();
    deps.Lookup = [](std::string_view, const base::AddrPort&,
                     const base::AddrPort&) -> base::Result<AppInfo> {
      AppInfo app;
      app.PID = 4242;
      app.Name = "bench";
      app.Path = "/usr/bin/bench";
      app.User = "me";
      return app;
    };
    deps.IsOwner = [](const AppInfo&) { return true; };
    engine = Engine::New(dir.path, deps).value();
    if (!engine->apply(a)) throw std::runtime_error("apply failed");
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

Request request(int64_t n) {
  Request r;
  r.Network = "tcp";
  r.Inbound = "tun";
  r.Src = base::AddrPort(base::parseAddr("127.0.0.1").value(), 40000);
  r.Local = base::AddrPort(base::parseAddr("93.184.216.34").value(), 443);
  // Argument 0: a name no rule lists (every rule tried, the default applies); 1: a name of
  // the rule set.
  r.Host = n == 0 ? "www.nowhere.example" : "cdn.d99999.example";
  r.Port = 443;
  return r;
}

Task<void> decideLoop(benchmark::State& state, std::shared_ptr<Engine> e, Request r) {
  for (auto _ : state) {
    decision d = co_await EngineProbe::decide(*e, base::Call(), r);
    benchmark::DoNotOptimize(d.rule.get());
  }
}

// Argument: which name (see request). A further thread applies the two profiles in turn for
// as long as the benchmark runs.
void BM_Decide(benchmark::State& state) {
  Bench& b = bench();
  std::optional<profileSwapper> writer;
  if (state.thread_index() == 0) writer.emplace(b.engine, b.a, b.b);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, decideLoop(state, b.engine, request(state.range(0))),
                        boost::asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
  if (writer) writer->finish(state);
}
BENCHMARK(BM_Decide)->ArgName("ruleSet")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvo::proxy::core

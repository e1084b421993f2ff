// The owner check that the engine makes for every connection, once the owner's names are
// known: one short lock and a comparison.
#include <benchmark/benchmark.h>

#include <thread>

#include "proxy/service/cleanup.hpp"

namespace orvo::proxy::service {
namespace {

std::shared_ptr<owner> knownOwner() {
  auto own = std::make_shared<owner>(
      Mode::Service,
      [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{"alice", "CORP\\alice"}); },
      nullptr);
  own->get();
  return own;
}

// users: 0 the owner's account, 1 another account, 2 the owner's domain account in other
// letter case (compared with case folding).
void BM_IsOwner(benchmark::State& state) {
  static std::shared_ptr<owner> own;
  if (state.thread_index() == 0) own = knownOwner();
  core::AppInfo app;
  app.PID = 4242;
  app.Name = "Safari";
  app.User = state.range(0) == 0 ? "alice" : state.range(0) == 1 ? "bob" : "CORP\\Alice";
  for (auto _ : state) benchmark::DoNotOptimize(own->isOwner(app));
}
BENCHMARK(BM_IsOwner)->ArgName("user")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_IsOwner)->ArgName("user")->Arg(0)->Threads(4);

}  // namespace
}  // namespace orvo::proxy::service

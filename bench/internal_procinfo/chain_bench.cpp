// What the engine asks of every connection once it knows the owner: the process and up to
// 8 parents (here the benchmark's own process and whatever started it), through a
// resolver that reads them from procfs every time, and through one that keeps them while
// the process events connector reports no change (root only: without CAP_NET_ADMIN that
// row is skipped).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>

#include "internal/procinfo/linux_system.hpp"
#include "internal/procinfo/procwatch.hpp"
#include "internal/procinfo/resolver.hpp"

namespace orvo::internal::procinfo {
namespace {

void BM_ProcessAndParents(benchmark::State& state) {
  std::shared_ptr<procWatch> watch;
  if (state.range(0) != 0) {
    auto w = connectorWatch::open();
    if (!w) {
      state.SkipWithError(w.error().message().c_str());
      return;
    }
    watch = *w;
  }
  resolver r(std::make_shared<linuxSystem>(), watch);
  const int64_t self = ::getpid();
  size_t parents = 0;
  for (auto _ : state) {
    auto info = r.process(self);
    auto chain = r.ancestors(self, 8);
    parents = chain.size();
    benchmark::DoNotOptimize(info);
    benchmark::DoNotOptimize(chain);
  }
  state.counters["parents"] = static_cast<double>(parents);
}
BENCHMARK(BM_ProcessAndParents)->Arg(0)->Arg(1)->ArgName("watch");

}  // namespace
}  // namespace orvo::internal::procinfo

BENCHMARK_MAIN();

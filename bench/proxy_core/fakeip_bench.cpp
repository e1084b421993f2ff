// The placeholder pool at the size a busy day reaches: 100,000 names in the default ranges.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "proxy/core/fakeip.hpp"

namespace orvo::proxy::core {
namespace {

constexpr int kNames = 100000;

std::shared_ptr<FakeIP> defaultPool() {
  std::vector<base::Addr> reserved;
  for (auto text : {"198.18.0.0/15", "fdfe:dcba:9876::/48"}) {
    base::Addr a = base::parsePrefix(text)->addr();
    for (int i = 0; i < 16; ++i, a = a.next()) reserved.push_back(a);
  }
  return NewFakeIP(*base::parsePrefix("198.18.0.0/15"), *base::parsePrefix("fdfe:dcba:9876::/48"),
                   "", std::move(reserved));
}

std::string nameOf(int i) { return "host" + std::to_string(i) + ".example.com"; }

// A new IPv4 placeholder per iteration, the pool holding up to 100,000 names (emptied with
// Flush when full, outside the timing; the cursor goes on round the range).
void BM_FakeIPAllocate(benchmark::State& state) {
  auto pool = defaultPool();
  int i = 0;
  for (auto _ : state) {
    if (pool->Len() >= kNames) {
      state.PauseTiming();
      pool->Flush();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(pool->Lookup(nameOf(i++), false));
  }
}
BENCHMARK(BM_FakeIPAllocate);

// The placeholder of a name the pool already holds, among 100,000 (IPv4 and IPv6).
void BM_FakeIPLookupKnown(benchmark::State& state) {
  auto pool = defaultPool();
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) {
    names.push_back(nameOf(i));
    (void)pool->Lookup(names.back(), false);
    (void)pool->Lookup(names.back(), true);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool->Lookup(names[i % kNames], (i & 1) != 0));
    ++i;
  }
}
BENCHMARK(BM_FakeIPLookupKnown);

// A placeholder turned back into its name, among 100,000.
void BM_FakeIPName(benchmark::State& state) {
  auto pool = defaultPool();
  std::vector<base::Addr> addrs;
  for (int i = 0; i < kNames; ++i) addrs.push_back(pool->Lookup(nameOf(i), false));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pool->Name(addrs[i++ % kNames]));
}
BENCHMARK(BM_FakeIPName);

// The worst case: every address of the /15 handed out within the last ten minutes, so a new
// name comes round the whole circle and takes the least recently used address.
void BM_FakeIPAllocateFullRange(benchmark::State& state) {
  auto pool = defaultPool();
  const int usable = (1 << 17) - 2 - 15;
  for (int i = 0; i < usable; ++i) (void)pool->Lookup(nameOf(i), false);
  int i = usable;
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup(nameOf(i++), false));
}
BENCHMARK(BM_FakeIPAllocateFullRange)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvo::proxy::core

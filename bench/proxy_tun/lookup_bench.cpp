#include <benchmark/benchmark.h>

#include <string>

#include "base/alloc_count.hpp"
#include "proxy/tun/physif.hpp"
#include "proxy/tun/runner.hpp"

namespace orvo::proxy::tun {
namespace {

// The whole Linux lookup the interface watch makes every 3 s: "ip -4 route show default",
// "ip -6 route show default" and the interface list, on this machine.
void BM_LinuxLookup(benchmark::State& state) {
  for (auto _ : state) {
    auto r = PhysicalInterface(base::Call());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LinuxLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

// One of those commands alone, through the tunnel's runner: the share of a process start.
void BM_OneIpRun(benchmark::State& state) {
  base::ExecRunner runner(runPolicy());
  for (auto _ : state) {
    auto r = runner.Run(base::Call(), "ip", {"-4", "route", "show", "default"});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OneIpRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// The interface list alone (if_nameindex and getifaddrs).
void BM_SysInterfaces(benchmark::State& state) {
  const uint64_t before = bench::allocations();
  for (auto _ : state) {
    auto r = sysInterfaces();
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/op"] =
      benchmark::Counter(double(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SysInterfaces)->Unit(benchmark::kMicrosecond);

// Reading the answer of "ip route show default" on a machine with two uplinks.
void BM_ParseIPRoute(benchmark::State& state) {
  const std::string out =
      "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100 \n"
      "default via 10.0.0.1 dev wlan0 proto dhcp src 10.0.0.7 metric 600 \n";
  const uint64_t before = bench::allocations();
  for (auto _ : state) {
    auto r = parseIPRoute(out);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/op"] =
      benchmark::Counter(double(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParseIPRoute);

}  // namespace
}  // namespace orvo::proxy::tun

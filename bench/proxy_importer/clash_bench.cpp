// Clash/mihomo configurations at the sizes the importer must bear: a generated 20 MiB file of
// 100,000 proxies, 200 groups of 500 members and rules for the rest; 100,000 "DOMAIN-SUFFIX"
// rules; 100,001 proxies, which end at the proxy bound; and a file of less than 1 KiB whose
// nested aliases end on the walker's budget. The whole imports report the peak resident set
// of their first run above the one before it, as a multiple of the input ("peak_x").
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "proxy/importer/clash.hpp"
#include "support/memory_status.hpp"
#include "support/yaml_inputs.hpp"

namespace orvo::proxy::importer {
namespace {

void clashProxies(std::string& t, size_t n) {
  t += "proxies:\n";
  for (size_t i = 0; i < n; ++i) {
    t += fmt::format("  - {{name: n{}, type: socks5, server: 10.{}.{}.{}, port: {}}}\n", i,
                     i >> 16 & 255, i >> 8 & 255, i & 255, 1024 + i % 60000);
  }
}

// 100,000 proxies, 200 groups of 500 of them, then rules to 20 MiB, each run of 50 for one
// group.
std::string clash20MiB() {
  std::string t = "mixed-port: 7890\nmode: rule\n";
  clashProxies(t, 100000);
  t += "proxy-groups:\n";
  for (size_t g = 0; g < 200; ++g) {
    t += fmt::format("  - name: G{}\n    type: url-test\n    proxies: [", g);
    for (size_t k = 0; k < 500; ++k) t += fmt::format("{}n{}", k == 0 ? "" : ", ", g * 500 + k);
    t += "]\n";
  }
  t += "rules:\n";
  const size_t limit = size_t{20} << 20;
  for (size_t r = 0;; ++r) {
    std::string line = fmt::format("  - DOMAIN-SUFFIX,d{}.example.com,G{}\n", r, r / 50 % 200);
    if (t.size() + line.size() + 20 > limit) break;
    t += line;
  }
  t += "  - MATCH,DIRECT\n";
  return t;
}

void runClash(benchmark::State& state, const std::string& data, bool wantOk) {
  state.counters["input_mib"] = static_cast<double>(data.size()) / (1 << 20);
  const long peak = testing::peakKiBOf([&] { benchmark::DoNotOptimize(ImportClash(data)); });
  if (peak >= 0) state.counters["peak_x"] = static_cast<double>(peak) * 1024 / data.size();
  for (auto _ : state) {
    auto r = ImportClash(data);
    if (static_cast<bool>(r) != wantOk) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(r);
  }
}

void BM_ImportClash20MiB(benchmark::State& state) { runClash(state, clash20MiB(), true); }
BENCHMARK(BM_ImportClash20MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportClashDomainSuffixRules(benchmark::State& state) {
  std::string t = "mode: rule\nrules:\n";
  for (size_t r = 0; r < 100000; ++r) {
    t += fmt::format("  - DOMAIN-SUFFIX,d{}.example.com,{}\n", r,
                     r / 1000 % 2 ? "DIRECT" : "REJECT");
  }
  runClash(state, t, true);
}
BENCHMARK(BM_ImportClashDomainSuffixRules)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportClashOverTheProxyBound(benchmark::State& state) {
  std::string t;
  clashProxies(t, kMaxClashProxies + 1);
  runClash(state, t, false);
}
BENCHMARK(BM_ImportClashOverTheProxyBound)->Unit(benchmark::kMillisecond)->Iterations(3);

// Five levels of mappings that each merge thirty copies of the level below, behind three
// proxy entries: 30^5 merged pairs each.
void BM_ImportClashNestedAliases(benchmark::State& state) {
  std::string t = testing::nestedMerges(4, 30);
  t += "proxies: [*a4, *a4, *a4]\n";
  state.counters["input_bytes"] = static_cast<double>(t.size());
  for (auto _ : state) {
    auto r = ImportClash(t);
    if (r) state.SkipWithError("the budget was not exhausted");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ImportClashNestedAliases)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvo::proxy::importer

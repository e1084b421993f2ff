// Surge/Shadowrocket configurations at the sizes the importer must bear: a generated 20 MiB
// file of 100,000 proxies, 200 groups of 500 members and rules for the rest; 100,000 [Rule]
// lines; 100,001 proxies, which end at the proxy bound; groups whose filters are tried on
// every proxy until the filter bound ends the import; logical rules nested as deep as the
// converter takes; and the line and header shapes that cost the most per byte. The whole
// imports report the peak resident set of their first run above the one before it, as a
// multiple of the input ("peak_x").
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "proxy/importer/surge.hpp"
#include "support/memory_status.hpp"

namespace orvo::proxy::importer {
namespace {

void surgeProxies(std::string& t, size_t n) {
  t += "[Proxy]\n";
  for (size_t i = 0; i < n; ++i) {
    t += fmt::format("n{} = socks5, 10.{}.{}.{}, {}, user{}, pass{}, udp-relay=true\n", i,
                     i >> 16 & 255, i >> 8 & 255, i & 255, 1024 + i % 60000, i, i);
  }
}

// 100,000 proxies, 200 url-test groups of 500 of them, then [Rule] lines to 20 MiB, each run
// of 50 for one group.
std::string surge20MiB() {
  std::string t = "[General]\nloglevel = notify\nhttp-listen = 127.0.0.1:6152\n";
  surgeProxies(t, 100000);
  t += "[Proxy Group]\n";
  for (size_t g = 0; g < 200; ++g) {
    t += fmt::format("G{} = url-test", g);
    for (size_t k = 0; k < 500; ++k) t += fmt::format(", n{}", g * 500 + k);
    t += ", url=http://www.gstatic.com/generate_204, interval=600, timeout=2.5\n";
  }
  t += "[Rule]\n";
  const size_t limit = size_t{20} << 20;
  for (size_t r = 0;; ++r) {
    std::string line = fmt::format("DOMAIN-SUFFIX,d{}.example.com,G{}\n", r, r / 50 % 200);
    if (t.size() + line.size() + 20 > limit) break;
    t += line;
  }
  t += "FINAL,DIRECT\n";
  return t;
}

void runSurge(benchmark::State& state, const std::string& data, bool wantOk) {
  state.counters["input_mib"] = static_cast<double>(data.size()) / (1 << 20);
  const long peak = testing::peakKiBOf([&] { benchmark::DoNotOptimize(ImportSurge(data)); });
  if (peak >= 0) state.counters["peak_x"] = static_cast<double>(peak) * 1024 / data.size();
  for (auto _ : state) {
    auto r = ImportSurge(data);
    if (static_cast<bool>(r) != wantOk) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(r);
  }
}

void BM_ImportSurge20MiB(benchmark::State& state) { runSurge(state, surge20MiB(), true); }
BENCHMARK(BM_ImportSurge20MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 [Rule] lines of the common kinds, runs of 1,000 per target.
void BM_ImportSurgeRuleLines(benchmark::State& state) {
  std::string t = "[Rule]\n";
  constexpr const char* kForms[] = {"DOMAIN-SUFFIX,d{}.example.com", "DOMAIN,h{}.example.com",
                                    "DOMAIN-KEYWORD,k{}", "IP-CIDR,10.{}.0.0/16,no-resolve"};
  for (size_t r = 0; r < 100000; ++r) {
    const std::string cond = fmt::format(fmt::runtime(kForms[r / 1000 % 4]), r % 256);
    const size_t comma = cond.find(",no-resolve");
    const std::string policy = r / 1000 % 2 ? "DIRECT" : "REJECT";
    t += comma == std::string::npos
             ? fmt::format("{},{}\n", cond, policy)
             : fmt::format("{},{},no-resolve\n", cond.substr(0, comma), policy);
  }
  t += "FINAL,DIRECT\n";
  runSurge(state, t, true);
}
BENCHMARK(BM_ImportSurgeRuleLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportSurgeOverTheProxyBound(benchmark::State& state) {
  std::string t;
  surgeProxies(t, kMaxSurgeProxies + 1);
  runSurge(state, t, false);
}
BENCHMARK(BM_ImportSurgeOverTheProxyBound)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 proxies and 201 groups that filter all of them by a pattern no label matches: the
// 20,000,001st try ends the import.
void BM_ImportSurgeFilterBound(benchmark::State& state) {
  std::string t;
  surgeProxies(t, 100000);
  t += "[Proxy Group]\n";
  for (size_t g = 0; g < 201; ++g) {
    t += fmt::format("F{} = select, include-all-proxies=1, policy-regex-filter=^x{}$\n", g, g);
  }
  runSurge(state, t, false);
}
BENCHMARK(BM_ImportSurgeFilterBound)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100 [Rule] lines of logical rules nested to the deepest level the converter takes, each
// ending in an OR of 64 host alternatives (merged into one rule); a hundredth of the time is
// the cost of one line.
void BM_ImportSurgeDeepLogicalRules(benchmark::State& state) {
  std::string inner = "OR,(";
  for (int k = 0; k < 64; ++k) inner += fmt::format("{}(DOMAIN,h{}.example.test)", k ? "," : "", k);
  inner += ")";
  // The line's operator, then 15 levels of AND around the OR: its leaves sit 16 levels down.
  for (int d = 0; d < 15; ++d) inner = "AND,((" + inner + "))";
  std::string t = "[Rule]\n";
  for (int r = 0; r < 100; ++r)
    t += "AND,((" + inner + fmt::format(")),{}\n", r % 2 ? "DIRECT" : "REJECT");
  const auto probe = ImportSurge(t);
  if (!probe || probe->profile.Rules->size() != 101 || !probe->warnings.empty()) {
    state.SkipWithError("the lines were not imported as one rule each");
    return;
  }
  for (auto _ : state) {
    auto r = ImportSurge(t);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ImportSurgeDeepLogicalRules)->Unit(benchmark::kMillisecond)->Iterations(3);

// The shapes that cost the most per byte: 20 MiB of two-byte lines in [Proxy] (each skipped
// with a warning), and 20 MiB of distinct section headers (each named by a warning).
void BM_ImportSurgeShortLines(benchmark::State& state) {
  std::string t = "[Proxy]\n";
  t.reserve(size_t{20} << 20);
  while (t.size() + 2 <= size_t{20} << 20) t += "a\n";
  runSurge(state, t, true);
}
BENCHMARK(BM_ImportSurgeShortLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportSurgeManySections(benchmark::State& state) {
  std::string t = "[General]\n";
  for (size_t i = 0; t.size() + 16 <= size_t{20} << 20; ++i) t += fmt::format("[{:x}]\n", i);
  runSurge(state, t, true);
}
BENCHMARK(BM_ImportSurgeManySections)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvo::proxy::importer

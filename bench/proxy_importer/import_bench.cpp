// Whole imports at the sizes the entry accepts: a subscription-sized list of share links, a list
// exactly at the proxy bound, and the 20 MiB list that the bound refuses.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "proxy/importer/importer.hpp"
#include "proxy/importer/links.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {
namespace {

std::string shareLinks(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += fmt::format("socks5://user{}:secret@node{}.example.com:{}#Node%20{}\n", i, i,
                        1024 + i % 60000, i);
  }
  return text;
}

std::string shortLines(size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + 4 <= bytes) text += "a:1\n";
  return text;
}

void runImport(benchmark::State& state, const std::string& data, bool wantOk) {
  for (auto _ : state) {
    auto r = Import(data, "subscription");
    if (static_cast<bool>(r) != wantOk) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_ImportShareLinks(benchmark::State& state) {
  runImport(state, shareLinks(static_cast<size_t>(state.range(0))), true);
}
BENCHMARK(BM_ImportShareLinks)->Arg(1000)->Arg(kMaxListProxies)->Unit(benchmark::kMillisecond);

void BM_ImportRefusedAtTheBound(benchmark::State& state) {
  runImport(state, shortLines(kMaxFileSize), false);
}
BENCHMARK(BM_ImportRefusedAtTheBound)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvo::proxy::importer

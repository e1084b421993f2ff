// Whole imports at the sizes the entry accepts: a subscription-sized list of share links, a list
// exactly at the proxy bound, the 20 MiB list that the bound refuses, and 20 MiB inputs of
// one line: blank-separated words, a share link and a list line whose host is the whole line.
// Each reports the peak resident set the first import took above the one before it, as a
// multiple of the input's size ("peak_x").
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <string>
#include <string_view>

#include "proxy/importer/importer.hpp"
#include "proxy/importer/links.hpp"
#include "proxy/importer/util.hpp"
#include "support/memory_status.hpp"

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

// One 20 MiB line: piece repeated, or the text around a host of the rest of the size.
std::string oneLine(std::string_view piece) {
  std::string text;
  text.reserve(kMaxFileSize);
  while (text.size() + piece.size() < kMaxFileSize) text += piece;
  return text;
}
std::string hostOfTheLine(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kMaxFileSize - before.size() - after.size() - 1, 'a') +
         std::string(after);
}

void runImport(benchmark::State& state, const std::string& data, bool wantOk) {
  // The peak of one import above the resident set before it (the heap gives back what
  // earlier runs freed, and the peak is reset first).
  ::malloc_trim(0);
  const bool reset = testing::resetPeak();
  const long before = testing::statusKiB("VmRSS");
  {
    auto r = Import(data, "subscription");
    benchmark::DoNotOptimize(r);
  }
  const long peak = testing::statusKiB("VmHWM");
  if (reset && before > 0 && peak > 0) {
    state.counters["peak_x"] =
        static_cast<double>(peak - before) * 1024 / static_cast<double>(data.size());
  }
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

void BM_ImportOneLineOfWords(benchmark::State& state) { runImport(state, oneLine("a "), false); }
BENCHMARK(BM_ImportOneLineOfWords)->Unit(benchmark::kMillisecond);

void BM_ImportLinkWithALongHost(benchmark::State& state) {
  runImport(state, hostOfTheLine("socks5://", ":80\nb:1\n"), true);
}
BENCHMARK(BM_ImportLinkWithALongHost)->Unit(benchmark::kMillisecond);

void BM_ImportListLineWithALongHost(benchmark::State& state) {
  runImport(state, hostOfTheLine("", ":80\nb:1\n"), false);
}
BENCHMARK(BM_ImportListLineWithALongHost)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvo::proxy::importer

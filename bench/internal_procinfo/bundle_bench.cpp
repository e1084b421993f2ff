// The bundle lookup that every process description asks for: an identifier served from
// memory, one confirmed by the list's size and time, and the realistic Info.plist of the
// tests parsed in both forms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "base/clock.hpp"
#include "internal/procinfo/bundle.hpp"
#include "internal/procinfo/plist.hpp"

namespace orvo::internal::procinfo {
namespace {

std::string testList(const std::string& name) {
  std::ifstream in(std::string(ORVO_PLIST_DIR) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bundle folder with the realistic binary list, removed at the end.
struct Bundle {
  std::string root;
  std::string app;
  Bundle() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvo-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = tmpl;
    app = root + "/Foo.app";
    std::filesystem::create_directories(app + "/Contents");
    std::ofstream(app + "/Contents/Info.plist", std::ios::binary) << testList("realistic.bplist");
  }
  ~Bundle() { std::filesystem::remove_all(root); }
};

// The engine clock moves only when the benchmark moves it.
struct ManualClock {
  ManualClock() { base::setManualClock(true); }
  ~ManualClock() { base::setManualClock(false); }
};

void BM_ReadIDFromMemory(benchmark::State& state) {
  Bundle b;
  ManualClock clock;
  bundleCache cache;
  if (!cache.readID(b.app).second) state.SkipWithError("no identifier");
  for (auto _ : state) benchmark::DoNotOptimize(cache.readID(b.app));
}
BENCHMARK(BM_ReadIDFromMemory);

// Every answer 5 s after the last: the list's size and time are checked, not read.
void BM_ReadIDConfirmed(benchmark::State& state) {
  Bundle b;
  ManualClock clock;
  bundleCache cache;
  if (!cache.readID(b.app).second) state.SkipWithError("no identifier");
  for (auto _ : state) {
    base::advanceClock(bundleCache::kFresh);
    benchmark::DoNotOptimize(cache.readID(b.app));
  }
}
BENCHMARK(BM_ReadIDConfirmed);

void BM_ParseList(benchmark::State& state, const char* file) {
  const std::string data = testList(file);
  if (!plistStrings(data)) state.SkipWithError("unreadable list");
  for (auto _ : state) benchmark::DoNotOptimize(plistStrings(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK_CAPTURE(BM_ParseList, binary, "realistic.bplist");
BENCHMARK_CAPTURE(BM_ParseList, xml, "realistic.plist");

}  // namespace
}  // namespace orvo::internal::procinfo

BENCHMARK_MAIN();

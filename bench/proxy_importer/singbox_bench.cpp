// sing-box configurations at the sizes the importer must bear: a generated 20 MiB file of
// 100,000 outbounds, 200 selectors of 500 of them and route rules for the rest; 100,000 route
// rules; a route rule whose logical rules nest 16 deep and expand to 64 alternatives; and
// 100,001 proxies, which end at the proxy bound. The whole imports report the peak resident
// set of their first run above the one before it, as a multiple of the input ("peak_x").
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "proxy/importer/singbox.hpp"
#include "support/memory_status.hpp"

namespace orvo::proxy::importer {
namespace {

void singBoxOutbounds(std::string& t, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    t += fmt::format(
        "    {{\"type\": \"socks\", \"tag\": \"n{}\", \"server\": \"10.{}.{}.{}\", "
        "\"server_port\": {}}},\n",
        i, i >> 16 & 255, i >> 8 & 255, i & 255, 1024 + i % 60000);
  }
}

// 100,000 outbounds, 200 selectors of 500 of them, then route rules to 20 MiB, each run of 50
// for one selector.
std::string singBox20MiB() {
  std::string t = "{\n  \"inbounds\": [{\"type\": \"mixed\", \"listen_port\": 7890}],\n";
  t += "  \"outbounds\": [\n";
  for (size_t g = 0; g < 200; ++g) {
    t += fmt::format("    {{\"type\": \"selector\", \"tag\": \"G{}\", \"outbounds\": [", g);
    for (size_t k = 0; k < 500; ++k) t += fmt::format("{}\"n{}\"", k == 0 ? "" : ", ", g * 500 + k);
    t += "]},\n";
  }
  singBoxOutbounds(t, 100000);
  t += "    {\"type\": \"direct\", \"tag\": \"direct\"}\n  ],\n  \"route\": {\"rules\": [\n";
  const size_t limit = size_t{20} << 20;
  for (size_t r = 0;; ++r) {
    std::string line =
        fmt::format("    {{\"domain_suffix\": \"d{}.example.com\", \"outbound\": \"G{}\"}},\n", r,
                    r / 50 % 200);
    if (t.size() + line.size() + 80 > limit) break;
    t += line;
  }
  t += "    {\"ip_is_private\": true, \"outbound\": \"direct\"}\n  ], \"final\": \"G0\"}\n}\n";
  return t;
}

void runSingBox(benchmark::State& state, const std::string& data, bool wantOk) {
  state.counters["input_mib"] = static_cast<double>(data.size()) / (1 << 20);
  const long peak = testing::peakKiBOf([&] { benchmark::DoNotOptimize(ImportSingBox(data)); });
  if (peak >= 0) state.counters["peak_x"] = static_cast<double>(peak) * 1024 / data.size();
  for (auto _ : state) {
    auto r = ImportSingBox(data);
    if (static_cast<bool>(r) != wantOk) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(r);
  }
}

void BM_ImportSingBox20MiB(benchmark::State& state) { runSingBox(state, singBox20MiB(), true); }
BENCHMARK(BM_ImportSingBox20MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 route rules of one suffix each, runs of 1,000 per target.
void BM_ImportSingBoxRouteRules(benchmark::State& state) {
  std::string t =
      "{\"outbounds\": [{\"type\": \"socks\", \"tag\": \"p\", \"server\": \"10.0.0.1\", "
      "\"server_port\": 1080}, {\"type\": \"direct\", \"tag\": \"direct\"}],\n"
      "\"route\": {\"rules\": [\n";
  for (size_t r = 0; r < 100000; ++r) {
    t += fmt::format("{}{{\"domain_suffix\": \"d{}.example.com\", \"outbound\": \"{}\"}}\n",
                     r == 0 ? "" : ",", r, r / 1000 % 2 ? "direct" : "p");
  }
  t += "]}}\n";
  runSingBox(state, t, true);
}
BENCHMARK(BM_ImportSingBoxRouteRules)->Unit(benchmark::kMillisecond)->Iterations(3);

// One route rule: an "or" of 64 plain rules 16 levels below it, each level above an "and" of
// the level below and a rule without conditions, so every level joins 64 alternatives.
void BM_ImportSingBoxDeepLogicalRule(benchmark::State& state) {
  std::string inner = "{\"type\": \"logical\", \"mode\": \"or\", \"rules\": [";
  for (int i = 0; i < 64; ++i) {
    inner += fmt::format("{}{{\"domain\": \"h{}.example.com\", \"port\": {}}}", i == 0 ? "" : ",",
                         i, 1000 + i);
  }
  inner += "]}";
  for (int level = 0; level < 15; ++level) {
    inner = "{\"type\": \"logical\", \"mode\": \"and\", \"rules\": [" + inner + ", {}]}";
  }
  inner.insert(inner.size() - 1, ", \"outbound\": \"p\"");
  const std::string t =
      "{\"outbounds\": [{\"type\": \"socks\", \"tag\": \"p\", \"server\": \"10.0.0.1\", "
      "\"server_port\": 1080}], \"route\": {\"rules\": [" +
      inner + "]}}";
  state.counters["input_bytes"] = static_cast<double>(t.size());
  for (auto _ : state) {
    auto r = ImportSingBox(t);
    if (!r || r->profile.Rules->size() != 65) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ImportSingBoxDeepLogicalRule)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ImportSingBoxOverTheProxyBound(benchmark::State& state) {
  std::string t = "{\"outbounds\": [\n";
  singBoxOutbounds(t, kMaxSingBoxProxies + 1);
  t += "    {\"type\": \"direct\"}\n]}\n";
  runSingBox(state, t, false);
}
BENCHMARK(BM_ImportSingBoxOverTheProxyBound)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvo::proxy::importer

// Proxifier profiles at the sizes the importer and the exporter must bear: a 20 MiB profile of
// 100,000 proxies and 10,000 rules, one proxy over the bound, an export of 100,000 proxies,
// 10,000 nested chain groups, and a 1,000,000-entry rule set copied into 40 rules until the
// export's size bound stops it. Each reports the peak resident set of its first run above the
// one before it: "peak_x" as a multiple of the input, or "peak_mib".
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <functional>
#include <string>

#include "proxy/importer/ppx.hpp"
#include "proxy/importer/ppx_export.hpp"
#include "support/memory_status.hpp"

namespace orvo::proxy::importer {
namespace {

std::string ppxProfileText(size_t proxies, size_t rules, size_t targets) {
  std::string t =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ProxifierProfile version=\"102\" "
      "platform=\"Windows\">\n<Options><Encryption mode=\"disabled\"/></Options>\n"
      "<ProxyList>\n";
  for (size_t i = 0; i < proxies; ++i) {
    t += fmt::format(
        "<Proxy id=\"{}\" type=\"SOCKS5\"><Options>48</Options><Port>{}</Port>"
        "<Address>10.{}.{}.{}</Address></Proxy>\n",
        100 + i, 1024 + i % 60000, i >> 16 & 255, i >> 8 & 255, i & 255);
  }
  t += "</ProxyList>\n<RuleList>\n";
  for (size_t r = 0; r < rules; ++r) {
    t += fmt::format("<Rule enabled=\"true\"><Name>R{}</Name><Targets>", r);
    for (size_t k = 0; k < targets; ++k) t += fmt::format("{}h{}.example; ", k, r);
    t += fmt::format("</Targets><Action type=\"Proxy\">{}</Action></Rule>\n", 100 + r);
  }
  t += "<Rule><Name>Default</Name><Action type=\"Direct\"/></Rule>\n</RuleList>\n"
       "</ProxifierProfile>\n";
  return t;
}

void runPPXImport(benchmark::State& state, const std::string& data, bool wantOk) {
  state.counters["input_mib"] = static_cast<double>(data.size()) / (1 << 20);
  const long peak = testing::peakKiBOf([&] { benchmark::DoNotOptimize(ImportPPX(data)); });
  if (peak >= 0) state.counters["peak_x"] = static_cast<double>(peak) * 1024 / data.size();
  for (auto _ : state) {
    auto r = ImportPPX(data);
    if (static_cast<bool>(r) != wantOk) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(r);
  }
}

void BM_ImportPPX20MiB(benchmark::State& state) {
  runPPXImport(state, ppxProfileText(100000, 10000, 50), true);
}
BENCHMARK(BM_ImportPPX20MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportPPXOverTheProxyBound(benchmark::State& state) {
  runPPXImport(state, ppxProfileText(kMaxPPXProxies + 1, 0, 0), false);
}
BENCHMARK(BM_ImportPPXOverTheProxyBound)->Unit(benchmark::kMillisecond)->Iterations(3);

model::Profile ppxBenchProfile() {
  model::Profile p;
  p.Proxies.emplace();
  p.Groups.emplace();
  p.Rules.emplace();
  return p;
}

void runPPXExport(benchmark::State& state, const model::Profile& p, bool wantOk) {
  const long peak = testing::peakKiBOf([&] { benchmark::DoNotOptimize(ExportPPX("Windows", p)); });
  if (peak >= 0) state.counters["peak_mib"] = static_cast<double>(peak) / 1024;
  for (auto _ : state) {
    auto r = ExportPPX("Windows", p);
    if (!r.Err != wantOk) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(r);
  }
}

void BM_ExportPPX100kProxies(benchmark::State& state) {
  model::Profile p = ppxBenchProfile();
  for (size_t i = 0; i < 100000; ++i) {
    model::Proxy x;
    x.ID = fmt::format("p{}", i);
    x.Type = "socks5";
    x.Host = fmt::format("node{}.example.com", i);
    x.Port = 1080;
    x.Username = "user";
    x.Password = "secret";
    p.Proxies->push_back(std::move(x));
  }
  runPPXExport(state, p, true);
}
BENCHMARK(BM_ExportPPX100kProxies)->Unit(benchmark::kMillisecond)->Iterations(3);

// Groups g0 ← g1 ← ... : each chain holds the next, the last holds a proxy.
void BM_ExportPPXNestedChains(benchmark::State& state) {
  model::Profile p = ppxBenchProfile();
  model::Proxy x;
  x.ID = "p";
  x.Type = "socks5";
  x.Host = "h";
  x.Port = 1;
  p.Proxies->push_back(x);
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    model::Group g;
    g.ID = fmt::format("g{}", i);
    g.Name = fmt::format("Group {}", i);
    g.Type = "chain";
    g.Members = std::vector<model::Member>{{i + 1 < n ? fmt::format("g{}", i + 1) : "p", true}};
    p.Groups->push_back(std::move(g));
  }
  // Without the proxy every group fails and the failure texts nest.
  if (state.range(1) == 0) p.Proxies->clear();
  runPPXExport(state, p, true);
}
BENCHMARK(BM_ExportPPXNestedChains)
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_ExportPPXRuleSetToTheSizeBound(benchmark::State& state) {
  model::Profile p = ppxBenchProfile();
  model::RuleSet rs;
  rs.ID = "big";
  rs.Name = "Big";
  for (int i = 0; i < 1000000; ++i) rs.Entries += fmt::format("host{}.example.com\n", i);
  p.RuleSets = std::vector<model::RuleSet>{std::move(rs)};
  for (int i = 0; i < 40; ++i) {
    model::Rule r;
    r.Name = fmt::format("R{}", i);
    r.Enabled = true;
    r.RuleSet = "big";
    r.Action.Type = "block";
    p.Rules->push_back(std::move(r));
  }
  runPPXExport(state, p, false);
}
BENCHMARK(BM_ExportPPXRuleSetToTheSizeBound)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvo::proxy::importer

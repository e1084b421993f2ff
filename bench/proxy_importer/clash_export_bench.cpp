// The Clash/mihomo export at the size a profile may reach: N proxies (SOCKS5 with a user name and
// password, every tenth one labelled alike so that names are made unique), N/1000 groups of
// 1,000 members each, N/10 rules of five hosts (every fourth rule with an application and a
// port, so that it becomes one AND line), and a rule set used by every hundredth rule. It
// reports the output's size and the peak resident set of the first run above the one before it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <string>

#include "proxy/importer/clash.hpp"
#include "proxy/importer/clash_export.hpp"
#include "support/memory_status.hpp"

namespace orvo::proxy::importer {
namespace {

model::Profile clashBenchProfile(size_t proxies) {
  model::Profile p;
  p.Proxies.emplace();
  p.Groups.emplace();
  p.Rules.emplace();
  p.DNS.Mode = "remote";
  for (size_t i = 0; i < proxies; ++i) {
    model::Proxy x;
    x.ID = fmt::format("p{}", i);
    x.Label = i % 10 == 0 ? "Shared name" : fmt::format("Node {}", i);
    x.Type = "socks5";
    x.Host = fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255);
    x.Port = 1080;
    x.Username = "user";
    x.Password = "secret";
    p.Proxies->push_back(std::move(x));
  }
  for (size_t g = 0; g < proxies / 1000; ++g) {
    model::Group grp;
    grp.ID = fmt::format("g{}", g);
    grp.Name = fmt::format("Group {}", g);
    grp.Type = g % 2 == 0 ? "urltest" : "loadbalance";
    grp.TestURL = "https://check.example/204";
    grp.Interval = 300;
    grp.Members.emplace();
    for (size_t m = 0; m < 1000; ++m)
      grp.Members->push_back({fmt::format("p{}", g * 1000 + m), true});
    p.Groups->push_back(std::move(grp));
  }
  model::RuleSet rs;
  rs.ID = "rs1";
  rs.Name = "Lists";
  for (int e = 0; e < 1000; ++e) rs.Entries += fmt::format("+.list{}.example\n", e);
  p.RuleSets = {rs};
  for (size_t r = 0; r < proxies / 10; ++r) {
    model::Rule rule;
    rule.ID = fmt::format("r{}", r);
    rule.Name = fmt::format("Rule {}", r);
    rule.Enabled = true;
    rule.Hosts = fmt::format(
        "+.a{0}.example; b{0}.example; keyword:c{0}; 10.{1}.0.0/16; *.d{0}.example", r, r % 256);
    if (r % 4 == 0) {
      rule.Apps = "firefox; curl";
      rule.Ports = "443";
    }
    if (r % 100 == 0) rule.RuleSet = "rs1";
    rule.Action.Type = "proxy";
    rule.Action.Ref = fmt::format("p{}", r);
    p.Rules->push_back(std::move(rule));
  }
  return p;
}

void BM_ExportClash(benchmark::State& state) {
  const model::Profile p = clashBenchProfile(static_cast<size_t>(state.range(0)));
  ::malloc_trim(0);
  const bool reset = testing::resetPeak();
  const long before = testing::statusKiB("VmRSS");
  ExportResult first = ExportClash(p);
  const long peak = testing::statusKiB("VmHWM");
  if (first.Err) {
    state.SkipWithError(first.Err->message().c_str());
    return;
  }
  if (reset && before > 0 && peak > 0) {
    state.counters["peak_mib"] = static_cast<double>(peak - before) / 1024;
  }
  state.counters["output_mib"] = static_cast<double>(first.Data.size()) / (1 << 20);
  // What was written imports again with every proxy (outside the measured runs).
  auto back = ImportClash(first.Data);
  if (!back) {
    state.SkipWithError(("the export does not import again: " + back.error().message()).c_str());
    return;
  }
  if (back->profile.Proxies->size() != p.Proxies->size()) {
    state.SkipWithError("the export does not import again with every proxy");
    return;
  }
  for (auto _ : state) {
    ExportResult r = ExportClash(p);
    benchmark::DoNotOptimize(r.Data.data());
  }
}
BENCHMARK(BM_ExportClash)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvo::proxy::importer

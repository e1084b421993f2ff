// Rule sets as the import and every refresh read them: the 190 KB network provider of the
// shared fixtures, a generated 20 MiB plain domain list and a 20 MiB YAML payload, a 1 KiB
// file of nested aliases that must exhaust the walker's budget, and the conversion and merging
// of many "DOMAIN-SUFFIX" lines. The 20 MiB reads report "peak_x" as the import benchmarks do.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "base/file.hpp"
#include "proxy/importer/rulelogic.hpp"
#include "proxy/importer/ruleset.hpp"
#include "proxy/importer/util.hpp"
#include "proxy/importer/yaml.hpp"
#include "support/memory_status.hpp"
#include "support/source_tree.hpp"
#include "support/yaml_walk.hpp"

namespace orvo::proxy::importer {
namespace {

// Lines made by line(i) until the next one would pass 20 MiB.
template <class F>
std::string fill(std::string text, F line) {
  // Reserving the full bound up front keeps the appends below from reallocating a string that
  // grows toward 20 MiB.
  text.reserve(kMaxFileSize);
  for (size_t i = 0;; ++i) {
    std::string next = line(i);
    // The size check comes before the append, so the result never passes kMaxFileSize; the first
    // line that would not fit ends the text and is dropped.
    if (text.size() + next.size() > kMaxFileSize) return text;
    text += next;
  }
}

// Measures memory once, before the timed loop: the resident set before one parse and the
// high-water mark after it, with the rise expressed as a multiple of the input size.
void runParse(benchmark::State& state, const std::string& data, std::string_view format) {
  ::malloc_trim(0);
  const bool reset = testing::resetPeak();
  const long before = testing::statusKiB("VmRSS");
  size_t entries = 0;
  {
    const ruleSetText r = ParseRuleSet(data, format);
    // Entries are newline-separated, so a non-empty text has one more entry than newlines: "a\nb"
    // counts 2, while an empty text counts 0.
    entries = r.entries.empty()
                  ? 0
                  : static_cast<size_t>(std::count(r.entries.begin(), r.entries.end(), '\n')) + 1;
    benchmark::DoNotOptimize(r);
  }
  const long peak = testing::statusKiB("VmHWM");
  // peak_x is only reported when the high-water mark could be reset and both readings succeeded;
  // for example, 100,000 KiB before and 160,000 KiB after on 20 MiB (20,480 KiB) gives about 2.93.
  if (reset && before > 0 && peak > 0) {
    state.counters["peak_x"] =
        static_cast<double>(peak - before) * 1024 / static_cast<double>(data.size());
  }
  state.counters["entries"] = static_cast<double>(entries);
  if (entries == 0) state.SkipWithError("no entries");
  for (auto _ : state) {
    const ruleSetText r = ParseRuleSet(data, format);
    benchmark::DoNotOptimize(r);
  }
  // Counting bytes per iteration lets the library report parse throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_RuleSetNetworkFixture(benchmark::State& state) {
  const auto data = base::readFile(
      (testing::fixturesDir() / "rulesets/loyalsoldier-clash-provider-ipcidr-cn-v4v6.yaml")
          .string());
  // A missing fixture file marks the benchmark as skipped instead of failing it.
  if (!data) {
    state.SkipWithError("the shared fixtures are absent");
    return;
  }
  runParse(state, *data, "");
}
BENCHMARK(BM_RuleSetNetworkFixture)->Unit(benchmark::kMillisecond);

void BM_RuleSetPlainDomains20MiB(benchmark::State& state) {
  runParse(state, fill("", [](size_t i) { return fmt::format("d{}.example.test\n", i); }),
           "domains");
}
BENCHMARK(BM_RuleSetPlainDomains20MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RuleSetYAMLPayload20MiB(benchmark::State& state) {
  runParse(
      state,
      fill("payload:\n", [](size_t i) { return fmt::format("  - '+.d{}.example.test'\n", i); }),
      "clash-domain");
}
BENCHMARK(BM_RuleSetYAMLPayload20MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_YAMLNestedAliasesExhaustTheBudget(benchmark::State& state) {
  // Each key from b to i lists the previous key's alias ten times, so fully expanding i would
  // visit 10^9 leaves from about 1 KiB of text.
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    text += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        c, static_cast<char>(c - 1));
  }
  for (auto _ : state) {
    auto doc = parseYAML(text, "clash");
    yw w(*doc);
    testing::yamlWalkCount count;
    try {
      testing::walkYAML(w, doc->root(), count);
      // Reaching this line means the walk finished within its budget, which this benchmark treats
      // as an error.
      state.SkipWithError("the budget was not exhausted");
    } catch (const limitError&) {
    }
    benchmark::DoNotOptimize(count);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_YAMLNestedAliasesExhaustTheBudget)->Unit(benchmark::kMillisecond);

// N "DOMAIN-SUFFIX" lines for one target, converted one by one and merged.
void BM_ConvertAndMerge(benchmark::State& state) {
  // The input lines are built once, outside the timed loop.
  std::vector<std::string> lines;
  for (int64_t i = 0; i < state.range(0); ++i) {
    lines.push_back(fmt::format("DOMAIN-SUFFIX,d{}.example.test,Proxy", i));
  }
  size_t out = 0;
  for (auto _ : state) {
    // A fresh converter and rule vector each iteration keeps every iteration's conversion and
    // merge independent.
    ruleConv rc;
    std::vector<model::Rule> rules;
    rules.reserve(lines.size());
    for (const std::string& line : lines) {
      const std::vector<std::string> parts = splitRuleLine(line);
      auto converted = convert(rc, parts[0], parts[1], {});
      for (model::Rule& r : *converted) {
        r.Name = parts[0] + " " + parts[1];
        // Every rule gets the same action, whatever policy its line names in its third field.
        r.Action = {"proxy", "p1"};
        rules.push_back(std::move(r));
      }
    }
    out = mergeAdjacent(rules).size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rules"] = static_cast<double>(out);
  // Items are counted as input lines, not as the rules left after merging.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConvertAndMerge)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvo::proxy::importer

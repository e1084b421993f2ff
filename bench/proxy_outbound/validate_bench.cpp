// What checking a profile's groups costs when they nest deep or share members: groups in
// one line of 100,000, and 64 levels of two groups that each hold both groups of the level
// below (2^63 paths through them), each under a chain whose hop rules are checked.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <stdexcept>

#include "proxy/outbound/build.hpp"

namespace orvo::proxy::outbound {
namespace {

model::Proxy proxyOf(std::string id, std::string type, std::string host) {
  model::Proxy p;
  p.ID = std::move(id);
  p.Type = std::move(type);
  p.Host = std::move(host);
  p.Port = 1080;
  return p;
}

model::Group groupOf(std::string id, std::string type, std::vector<std::string> members) {
  model::Group g;
  g.ID = std::move(id);
  g.Type = std::move(type);
  g.Members.emplace();
  for (auto& m : members) g.Members->push_back({std::move(m), true});
  return g;
}

// The proxies both profiles end in, and the chain over their first group.
model::Profile withChain(std::vector<model::Group> groups, std::string first) {
  model::Profile p;
  p.Proxies = std::vector<model::Proxy>{proxyOf("http", "http", "10.0.0.1"),
                                        proxyOf("s4", "socks4", "10.0.0.2"),
                                        proxyOf("v6", "socks5", "2001:db8::1")};
  groups.push_back(groupOf("c", "chain", {std::move(first), "v6"}));
  p.Groups = std::move(groups);
  return p;
}

void run(benchmark::State& state, const model::Profile& p) {
  for (auto _ : state) {
    auto checked = validate(p);
    if (checked.errors.empty()) throw std::runtime_error("the chain rules found nothing");
    benchmark::DoNotOptimize(checked);
  }
}

void BM_ValidateNestedGroups(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<model::Group> line;
  for (int i = 0; i < n; ++i) {
    line.push_back(groupOf(fmt::format("n{}", i), "select",
                           {i + 1 < n ? fmt::format("n{}", i + 1) : std::string("http")}));
  }
  run(state, withChain(std::move(line), "n0"));
}
BENCHMARK(BM_ValidateNestedGroups)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ValidateDiamond(benchmark::State& state) {
  const int levels = static_cast<int>(state.range(0));
  std::vector<model::Group> groups;
  for (int i = 0; i < levels; ++i) {
    std::vector<std::string> below = {"http", "s4"};
    if (i + 1 < levels) below = {fmt::format("a{}", i + 1), fmt::format("b{}", i + 1)};
    groups.push_back(groupOf(fmt::format("a{}", i), "select", below));
    groups.push_back(groupOf(fmt::format("b{}", i), "select", below));
  }
  run(state, withChain(std::move(groups), "a0"));
}
BENCHMARK(BM_ValidateDiamond)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvo::proxy::outbound

// What the control channel's health list costs: the rows of every node of a set, and the
// rows written as JSON, for a set of 1,000 nodes (proxies and policy groups over them, every
// node with a record in the table).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "base/json.hpp"
#include "proxy/outbound/build.hpp"

namespace orvo::proxy::outbound {
namespace {

// n nodes: four in five are SOCKS5 proxies, the rest URL-test, failover and select groups
// of eight proxies each; every proxy measured, one in ten failed since.
std::shared_ptr<Set> healthSet(int n) {
  model::Profile p;
  p.Proxies.emplace();
  p.Groups.emplace();
  const int proxies = n * 4 / 5;
  for (int i = 0; i < proxies; ++i) {
    model::Proxy x;
    x.ID = "p" + std::to_string(i);
    x.Type = "socks5";
    x.Host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    x.Port = 1080;
    p.Proxies->push_back(x);
  }
  const char* types[] = {"urltest", "failover", "select"};
  for (int i = 0; i < n - proxies; ++i) {
    model::Group g;
    g.ID = "g" + std::to_string(i);
    g.Type = types[i % 3];
    g.Members.emplace();
    for (int m = 0; m < 8; ++m)
      g.Members->push_back({"p" + std::to_string((i * 8 + m) % proxies), true});
    p.Groups->push_back(g);
  }
  auto s = Set::Build(nullptr, p, Options{});
  if (!s) throw std::runtime_error(s.error().message());
  for (int i = 0; i < proxies; ++i) {
    std::string id = "p" + std::to_string(i);
    (*s)->health().measured(id, std::chrono::milliseconds(20 + (i * 37) % 300), {});
    if (i % 10 == 0) (*s)->health().observe(id, base::Error::New("refused"));
  }
  return *s;
}

void BM_HealthRows(benchmark::State& state) {
  auto s = healthSet(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s->Health());
}
BENCHMARK(BM_HealthRows)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_HealthRowsJSON(benchmark::State& state) {
  auto s = healthSet(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base::json::encode(s->Health()));
}
BENCHMARK(BM_HealthRowsJSON)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvo::proxy::outbound

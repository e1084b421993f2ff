// The subscription edit of the refresh (editSubscription): N previous proxies of a
// subscription against N downloaded ones, half of them the same servers in another order
// and with new labels, the others new; the subscription's group lists them all.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "proxy/service/refresh.hpp"

namespace {

using orvo::proxy::model::Group;
using orvo::proxy::model::Member;
using orvo::proxy::model::Profile;
using orvo::proxy::model::Proxy;
using orvo::proxy::model::Subscription;
using orvo::proxy::service::subscriptionUpdate;

Proxy server(int64_t i, std::string label) {
  Proxy p;
  p.Host = fmt::format("s{}.example.net", i);
  p.Port = 1000 + i % 50000;
  p.Type = "socks5";
  p.Label = std::move(label);
  return p;
}

void BM_SubscriptionEdit(benchmark::State& state) {
  const int64_t n = state.range(0);
  Profile base;
  base.Proxies.emplace();
  Group g;
  g.ID = "G";
  g.Members.emplace();
  for (int64_t i = 0; i < n; ++i) {
    Proxy p = server(i, fmt::format("Server {}", i));
    p.ID = fmt::format("S-{}", i + 1);
    p.Imported = "sub:S";
    Member m;
    m.Ref = p.ID;
    m.Enabled = i % 7 != 0;
    g.Members->push_back(std::move(m));
    base.Proxies->push_back(std::move(p));
  }
  base.Groups = std::vector<Group>{g};
  Subscription s;
  s.ID = "S";
  s.URL = "https://sub.example/list";
  s.Group = "G";
  base.Subscriptions = std::vector<Subscription>{s};
  subscriptionUpdate u;
  u.id = "S";
  u.url = s.URL;
  u.updated = "2026-01-31T08:00:00Z";
  // Every other previous server again, from the last down, relabelled; then new ones.
  for (int64_t i = n - 1; i >= 0; i -= 2) u.fresh.push_back(server(i, fmt::format("New {}", i)));
  for (int64_t i = n; static_cast<int64_t>(u.fresh.size()) < n; ++i) {
    u.fresh.push_back(server(i, fmt::format("Server {}", i)));
  }
  for (auto _ : state) {
    state.PauseTiming();
    Profile p = base;
    state.ResumeTiming();
    auto st = orvo::proxy::service::editSubscription(p, u);
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_SubscriptionEdit)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

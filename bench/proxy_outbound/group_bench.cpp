// What groups and chains cost: a URL-test group's choice of member and the order of its
// members for one dial (all from in-memory tables), and a consistent-hash group's order,
// for 2, 16 and 128 members; then dials and bytes through a chain of two SOCKS5 hops next
// to one hop, over loopback with in-process servers.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "loopback.hpp"
#include "proxy/outbound/build.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace bench;

// A root group of n members with distinct latencies in the shared table.
struct GroupRig {
  GroupRig(int n, std::string type, std::string strategy = {}) {
    model::Group g;
    g.ID = "g";
    g.Type = std::move(type);
    g.Strategy = std::move(strategy);
    g.Tolerance = 50;
    DialerPtr d = set->fwdDirect();
    for (int i = 0; i < n; ++i) {
      std::string id = "member-" + std::to_string(i);
      members.push_back({id, d});
      set->health().measured(id, std::chrono::milliseconds(20 + (i * 37) % 300), {});
    }
    group = std::make_shared<policyDialer>(set, g, "G", std::make_shared<groupState>(""),
                                           set->fwdDirect(), true, members);
  }

  SetCorePtr set = std::make_shared<setCore>(nullptr, Options{});
  std::vector<member> members;
  std::shared_ptr<policyDialer> group;
};

void BM_Pick(benchmark::State& state) {
  GroupRig rig(static_cast<int>(state.range(0)), "urltest");
  for (auto _ : state) benchmark::DoNotOptimize(rig.group->pick(rig.members));
}
BENCHMARK(BM_Pick)->Arg(2)->Arg(16)->Arg(128);

void BM_OrderURLTest(benchmark::State& state) {
  GroupRig rig(static_cast<int>(state.range(0)), "urltest");
  base::Call call;
  for (auto _ : state) benchmark::DoNotOptimize(rig.group->order(call, "example.com:443", false));
}
BENCHMARK(BM_OrderURLTest)->Arg(2)->Arg(16)->Arg(128);

void BM_OrderConsistentHash(benchmark::State& state) {
  GroupRig rig(static_cast<int>(state.range(0)), "loadbalance", "consistent-hash");
  base::Call call;
  for (auto _ : state) benchmark::DoNotOptimize(rig.group->order(call, "example.com:443", false));
}
BENCHMARK(BM_OrderConsistentHash)->Arg(2)->Arg(16)->Arg(128);

// A set over the rig's two servers: "s0" and "s1" alone, and the chain "c" of s0 then s1.
std::shared_ptr<Set> chainSet(const Rig& rig) {
  model::Profile p;
  p.Proxies = rig.proxies;
  model::Group c;
  c.ID = "c";
  c.Type = "chain";
  c.Members = {{"s0", true}, {"s1", true}};
  p.Groups = {c};
  auto s = Set::Build(nullptr, p, {});
  if (!s) throw std::runtime_error(s.error().message());
  return *s;
}

void dials(benchmark::State& state, const std::string& node) {
  Rig rig(2);
  auto set = chainSet(rig);
  dialLoop(state, rig, set->Get(node));
}

void bulk(benchmark::State& state, const std::string& node) {
  Rig rig(2);
  auto set = chainSet(rig);
  bulkLoop(state, rig, set->Get(node));
}

void BM_OneHopDial(benchmark::State& state) { dials(state, "s0"); }
void BM_ChainOfTwoDial(benchmark::State& state) { dials(state, "c"); }
void BM_OneHopBulk(benchmark::State& state) { bulk(state, "s0"); }
void BM_ChainOfTwoBulk(benchmark::State& state) { bulk(state, "c"); }
BENCHMARK(BM_OneHopDial)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ChainOfTwoDial)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneHopBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChainOfTwoBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvo::proxy::outbound

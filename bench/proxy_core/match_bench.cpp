// Host-list and rule matching at the sizes rule sets reach.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "proxy/core/match.hpp"

namespace orvo::proxy::core {
namespace {

// A host list of n entries: 40% exact names, 25% "+." domains, 15% "*." wildcards, 1% other
// wildcards, 19% networks (IPv4 /24 and IPv6 /64).
std::string hostListText(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    int k = i % 100;
    if (k < 40) {
      text += fmt::format("host{}.example{}.com", i, i % 97);
    } else if (k < 65) {
      text += fmt::format("+.dom{}.net", i);
    } else if (k < 80) {
      text += fmt::format("*.w{}.org", i);
    } else if (k < 81) {
      text += fmt::format("ads{}*.track.io", i);
    } else if (k < 95) {
      text += fmt::format("10.{}.{}.0/24", (i >> 8) & 255, i & 255);
    } else {
      text += fmt::format("fd00:{:x}:{:x}::/64", i >> 16, i & 0xffff);
    }
    text += '\n';
  }
  return text;
}

struct Query {
  std::string name;
  base::Addr addr;
};

std::vector<Query> queries(int n, int kind) {
  std::mt19937 rng(7);
  std::vector<Query> out;
  for (int q = 0; q < 1024; ++q) {
    int i = static_cast<int>(rng() % static_cast<unsigned>(n));
    int base = i - i % 100;
    Query query;
    switch (kind) {
      case 0:  // exact name
        query.name = fmt::format("host{}.example{}.com", base + 7, (base + 7) % 97);
        break;
      case 1:  // below a "+." domain
        query.name = fmt::format("a.b.dom{}.net", base + 50);
        break;
      case 2:  // below a "*." wildcard
        query.name = fmt::format("cdn.w{}.org", base + 70);
        break;
      case 3: {  // an address in a network
        int j = base + 85;
        query.addr = *base::parseAddr(fmt::format("10.{}.{}.9", (j >> 8) & 255, j & 255));
        break;
      }
      default:  // nothing matches: name and address
        query.name = fmt::format("www.nothing{}.invalid", i);
        query.addr = *base::parseAddr("203.0.113.5");
    }
    out.push_back(std::move(query));
  }
  return out;
}

void BM_HostListMatch(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto list = CompileHosts(hostListText(n));
  if (!list) {
    state.SkipWithError(list.error().message().c_str());
    return;
  }
  auto qs = queries(n, static_cast<int>(state.range(1)));
  bool want = state.range(1) != 4;
  size_t i = 0;
  for (auto _ : state) {
    const Query& q = qs[i++ & 1023];
    bool got = list->Match(q.name, q.addr);
    if (got != want) {
      state.SkipWithError("unexpected answer");
      return;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_HostListMatch)
    ->ArgNames({"entries", "kind"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1, 2, 3, 4}});

void BM_CompileHosts(benchmark::State& state) {
  std::string text = hostListText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto list = CompileHosts(text);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_CompileHosts)->Arg(100000)->Unit(benchmark::kMillisecond);

// 200 rules of mixed conditions; the connection matches none and falls to the default rule,
// so every rule is tried.
void BM_MatcherMatch(benchmark::State& state) {
  std::vector<model::Rule> rules;
  for (int i = 0; i < 200; ++i) {
    model::Rule r;
    r.ID = fmt::format("r{}", i);
    r.Name = fmt::format("Rule {}", i);
    r.Enabled = i % 10 != 9;
    r.Action.Type = "proxy";
    r.Action.Ref = "p1";
    switch (i % 4) {
      case 0:
        r.Hosts = fmt::format("+.site{}.com; *.cdn{}.net; 10.{}.0.0/16", i, i, i);
        break;
      case 1:
        r.Apps = fmt::format("App{}; /Applications/Tool{}.app", i, i);
        r.Hosts = fmt::format("api{}.example.com", i);
        break;
      case 2:
        r.Ports = fmt::format("{}, {}-{}", 1000 + i, 2000 + i, 2100 + i);
        break;
      default:
        r.Apps = fmt::format("Helper{}", i);
    }
    rules.push_back(std::move(r));
  }
  model::Rule def;
  def.ID = "r-default";
  def.Name = "Default";
  def.Enabled = true;
  def.Default = true;
  def.Action.Type = "direct";
  rules.push_back(def);
  auto m = CompileRules(rules, {});
  if (!m) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  matchInput in;
  in.PID = 4242;
  in.Name = "Browser";
  in.Path = "/Applications/Browser.app/Contents/MacOS/Browser";
  in.AppPath = "/Applications/Browser.app";
  in.Bundle = "com.example.browser";
  in.User = "alice";
  AppInfo parent;
  parent.PID = 4000;
  parent.Name = "Shell";
  in.Ancestors = {parent};
  in.Host = "www.Example.org";
  in.IP = *base::parseAddr("93.184.216.34");
  in.Port = 443;
  in.Network = "tcp";
  for (auto _ : state) {
    model::Rule r = m->Match(in);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MatcherMatch);

}  // namespace
}  // namespace orvo::proxy::core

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
// wildcards, 19% networks (IPv4 /24 and IPv6 /64). With `mix`, 1% of the exact names become
// keywords and 0.1% regular expressions.
std::string hostListText(int n, bool mix = false) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    int k = i % 100;
    if (mix && i % 1000 == 38) {
      text += fmt::format("/^rx{}-[a-z0-9]+\\.cdn\\.net$/", i);
    } else if (mix && k == 39) {
      text += fmt::format("keyword:kwd{}z", i);
    } else if (k < 40) {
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

enum Kind {
  kExact,
  kSuffix,
  kStar,
  kAddress,
  kMiss,
  kMissLong,  // a name of 10 labels that matches nothing
  kKeyword,   // mixed lists only
  kRegex,     // mixed lists only
};

std::vector<Query> queries(int n, int kind) {
  std::mt19937 rng(7);
  std::vector<Query> out;
  for (int q = 0; q < 1024; ++q) {
    int i = static_cast<int>(rng() % static_cast<unsigned>(n));
    int base = i - i % 100;
    Query query;
    switch (kind) {
      case kExact:
        query.name = fmt::format("host{}.example{}.com", base + 7, (base + 7) % 97);
        break;
      case kSuffix:
        query.name = fmt::format("a.b.dom{}.net", base + 50);
        break;
      case kStar:
        query.name = fmt::format("cdn.w{}.org", base + 70);
        break;
      case kAddress: {
        int j = base + 85;
        query.addr = *base::parseAddr(fmt::format("10.{}.{}.9", (j >> 8) & 255, j & 255));
        break;
      }
      case kMissLong:
        query.name = fmt::format("a1.b2.c3.d4.e5.f6.g7.h8.nothing{}.invalid", i);
        query.addr = *base::parseAddr("203.0.113.5");
        break;
      case kKeyword:
        query.name = fmt::format("video.kwd{}z.example", base + 39);
        break;
      case kRegex:
        query.name = fmt::format("rx{}-abc123.cdn.net", i - i % 1000 + 38);
        break;
      default:  // nothing matches: name and address
        query.name = fmt::format("www.nothing{}.invalid", i);
        query.addr = *base::parseAddr("203.0.113.5");
    }
    out.push_back(std::move(query));
  }
  return out;
}

void runLookups(benchmark::State& state, const HostList& list, const std::vector<Query>& qs,
                bool want) {
  size_t i = 0;
  for (auto _ : state) {
    const Query& q = qs[i++ % qs.size()];
    bool got = list.Match(q.name, q.addr);
    if (got != want) {
      state.SkipWithError("unexpected answer");
      return;
    }
    benchmark::DoNotOptimize(got);
  }
}

// One lookup on a list of `entries` entries; `mix` adds keywords and regular expressions.
void BM_HostListMatch(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  int kind = static_cast<int>(state.range(1));
  bool mix = state.range(2) != 0;
  if (!mix && (kind == kKeyword || kind == kRegex)) {
    state.SkipWithError("no such entries in this list");
    return;
  }
  auto list = CompileHosts(hostListText(n, mix));
  if (!list) {
    state.SkipWithError(list.error().message().c_str());
    return;
  }
  runLookups(state, *list, queries(n, kind), kind != kMiss && kind != kMissLong);
}
BENCHMARK(BM_HostListMatch)
    ->ArgNames({"entries", "kind", "mix"})
    ->ArgsProduct({{1000, 10000, 100000},
                   {kExact, kSuffix, kStar, kAddress, kMiss, kMissLong},
                   {0}})
    ->ArgsProduct({{1000, 10000, 100000},
                   {kExact, kSuffix, kStar, kMiss, kMissLong, kKeyword, kRegex},
                   {1}});

// A name of `bytes` bytes made of "a." labels that matches nothing: on a wildcard-heavy list of
// 40 "+." and "*." entries, and on the mixed list of 100,000 entries.
void BM_HostListLongName(benchmark::State& state) {
  size_t bytes = static_cast<size_t>(state.range(0));
  std::string text;
  if (state.range(1) == 0) {
    for (int i = 0; i < 20; ++i) text += fmt::format("+.dom{}.net; *.w{}.org;", i, i);
  } else {
    text = hostListText(100000, true);
  }
  auto list = CompileHosts(text);
  if (!list) {
    state.SkipWithError(list.error().message().c_str());
    return;
  }
  std::string name;
  while (name.size() + 2 <= bytes) name += "a.";
  name += "b";
  runLookups(state, *list, {Query{name, {}}}, false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}
BENCHMARK(BM_HostListLongName)
    ->ArgNames({"bytes", "entries"})
    ->ArgsProduct({{4096, 65536}, {0, 100000}})
    ->Unit(benchmark::kMicrosecond);

void BM_CompileHosts(benchmark::State& state) {
  std::string text = hostListText(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto list = CompileHosts(text);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_CompileHosts)
    ->ArgNames({"entries", "mix"})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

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

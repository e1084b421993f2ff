// One captured DNS query answered by the engine, bytes to bytes: an A query for a name that
// goes through the proxy, answered from the placeholder pool.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/dns.hpp"
#include "engine_support.hpp"
#include "proxy/core/engine.hpp"

namespace orvo::proxy::core {
namespace {

namespace dns = base::dns;
using base::Task;

constexpr int kKnownNames = 1024;

std::vector<uint8_t> packedQuery(const std::string& name) {
  dns::Message q = dns::newQuery(name, dns::kTypeA).value();
  q.additionals.push_back(dns::optRecord({.udpSize = 1232}));  // as resolver libraries send
  return dns::pack(q).value();
}

// The default profile with names resolved through the proxy; no resolver, so a query that
// were passed on would show as a server failure.
struct Bench {
  benchDir dir;
  std::shared_ptr<Engine> engine;
  std::vector<std::string> names;           // names that hold a placeholder
  std::vector<std::vector<uint8_t>> known;  // queries for them

  // Gives every known name its placeholder (again, after a flush).
  void hold() {
    for (const std::string& name : names) engine->fakePool()->Lookup(name, false);
  }

  Bench() {
    engine = Engine::New(dir.path, Deps{}).value();
    model::Profile p = model::Defaults("Default");
    p.DNS.Mode = "remote";
    if (!engine->apply(p)) throw std::runtime_error("apply failed");
    for (int i = 0; i < kKnownNames; ++i) {
      const std::string name = "www.site" + std::to_string(i) + ".example.com";
      names.push_back(name);
      known.push_back(packedQuery(name));
    }
    hold();
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void check(const base::Result<std::vector<uint8_t>>& reply) {
  // A placeholder answer is the query's question and one A record: never a bare header.
  if (!reply || reply->size() <= dns::kHeaderLength + 16) throw std::runtime_error("no placeholder");
}

// Known names, each thread from its own place in the list.
Task<void> knownLoop(benchmark::State& state, std::shared_ptr<Engine> e,
                     const std::vector<std::vector<uint8_t>>* queries) {
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    base::Result<std::vector<uint8_t>> reply =
        co_await e->HandleDNS(base::Call(), (*queries)[i++ % queries->size()]);
    check(reply);
    benchmark::DoNotOptimize(reply->data());
  }
}

// A name never asked before each time; the queries are made before the timing starts.
Task<void> newLoop(benchmark::State& state, std::shared_ptr<Engine> e) {
  const std::string prefix = "t" + std::to_string(state.thread_index()) + "-";
  std::vector<std::vector<uint8_t>> queries;
  queries.reserve(static_cast<size_t>(state.max_iterations));
  for (int64_t n = 0; n < static_cast<int64_t>(state.max_iterations); ++n) {
    queries.push_back(packedQuery(prefix + std::to_string(n) + ".new.example.com"));
  }
  size_t i = 0;
  for (auto _ : state) {
    base::Result<std::vector<uint8_t>> reply =
        co_await e->HandleDNS(base::Call(), std::move(queries[i++]));
    check(reply);
    benchmark::DoNotOptimize(reply->data());
  }
}

void run(Task<void> loop) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(loop), boost::asio::detached);
  io.run();
}

// (a) A name that already holds a placeholder (1,024 names cycled).
void BM_HandleDNSKnown(benchmark::State& state) {
  Bench& b = bench();
  if (state.thread_index() == 0) b.hold();
  run(knownLoop(state, b.engine, &b.known));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleDNSKnown)->Threads(1)->Threads(8)->UseRealTime();

// (b) A new name each time, so each answer hands out an address. The pool forgets its names
// before each run, and the runs are sized to stay within the default /15 (131,054 names), so
// no address is taken back from another name within its ten minutes.
void BM_HandleDNSNew(benchmark::State& state) {
  Bench& b = bench();
  if (state.thread_index() == 0) b.engine->fakePool()->Flush();
  run(newLoop(state, b.engine));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleDNSNew)->Threads(1)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_HandleDNSNew)->Threads(8)->Iterations(16000)->UseRealTime();

// (c) A new name each time at a full pool: every usable address of the /15 handed out just
// before the run, so each answer takes back the least recently used one.
void BM_HandleDNSNewFullPool(benchmark::State& state) {
  Bench& b = bench();
  if (state.thread_index() == 0) {
    std::shared_ptr<FakeIP> pool = b.engine->fakePool();
    pool->Flush();
    constexpr int kUsable = (1 << 17) - 2 - 15;
    for (int i = 0; i < kUsable; ++i) {
      (void)pool->Lookup("held" + std::to_string(i) + ".example.com", false);
    }
  }
  run(newLoop(state, b.engine));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleDNSNewFullPool)->Threads(1)->Iterations(100000)->UseRealTime();
BENCHMARK(BM_HandleDNSNewFullPool)->Threads(8)->Iterations(16000)->UseRealTime();

}  // namespace
}  // namespace orvo::proxy::core

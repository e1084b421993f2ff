// The HTTP CONNECT client against an external proxy (ORVO_BENCH_HTTPS=host:port, with
// ORVO_BENCH_HTTPS_USER/_PASS when it wants Basic credentials) on one event loop, to an
// in-process sink: one dial per iteration, and 64 MiB through one tunnel per iteration.
// Skipped without ORVO_BENCH_HTTPS.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "loopback.hpp"
#include "proxy/outbound/httpconnect.hpp"
#include "proxy/outbound/outbound.hpp"

namespace orvo::proxy::outbound::bench {
namespace {

// The dialer of the external proxy, or null (the benchmark is then skipped).
DialerPtr externalHTTPS(benchmark::State& state) {
  const char* server = std::getenv("ORVO_BENCH_HTTPS");
  if (!server) {
    state.SkipWithError("set ORVO_BENCH_HTTPS=host:port");
    return nullptr;
  }
  model::Proxy p = externalProxy("https", server, "ORVO_BENCH_HTTPS");
  auto set = std::make_shared<setCore>(nullptr, Options{});
  return newHTTPSDialer(proxyBase(set, p, set->fwdDirect()));
}

void BM_HTTPSDialExternal(benchmark::State& state) {
  Rig rig(0);
  if (auto d = externalHTTPS(state)) dialLoop(state, rig, d);
}

void BM_HTTPSBulkExternal(benchmark::State& state) {
  Rig rig(0);
  if (auto d = externalHTTPS(state)) bulkLoop(state, rig, d);
}

BENCHMARK(BM_HTTPSDialExternal)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HTTPSBulkExternal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvo::proxy::outbound::bench

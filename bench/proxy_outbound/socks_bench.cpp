// What the SOCKS5 client costs on one event loop over loopback: dials (greeting and
// CONNECT) through an in-process SOCKS5 server (the local proxy port's own), and bytes
// through the SOCKS-wrapped stream next to the same bytes over a direct connection. With
// ORVO_BENCH_SOCKS5=host:port (and ORVO_BENCH_SOCKS5_USER/_PASS) and
// ORVO_BENCH_URL=host:port/path it also downloads that URL through that external server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "loopback.hpp"
#include "proxy/outbound/socks.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace bench;

// A SOCKS5 dialer of the rig's first server, on a set core of its own.
DialerPtr socksDialer(const Rig& rig) {
  auto set = std::make_shared<setCore>(nullptr, Options{});
  return std::make_shared<socks5Dialer>(proxyBase(set, rig.proxies[0], set->fwdDirect()));
}

void BM_Socks5Dial(benchmark::State& state) {
  Rig rig;
  dialLoop(state, rig, socksDialer(rig));
}

// The same bytes into the same sink through a direct loopback connection.
void BM_DirectBulk(benchmark::State& state) {
  Rig rig;
  bulkLoop(state, rig, std::make_shared<directDialer>(std::make_shared<SystemBase>()));
}
// Through the SOCKS-wrapped stream and the in-process server's relay (one more hop).
void BM_Socks5Bulk(benchmark::State& state) {
  Rig rig;
  bulkLoop(state, rig, socksDialer(rig));
}

// GET of ORVO_BENCH_URL through the external SOCKS5 server, read to the end.
base::Task<size_t> download(DialerPtr d, std::string hostPort, std::string path) {
  auto c = co_await d->DialContext(base::Call(), "tcp", hostPort);
  if (!c) throw std::runtime_error(c.error().message());
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + hostPort + "\r\n\r\n";
  co_return co_await requestAll(*c, req);
}

void BM_Socks5DownloadExternal(benchmark::State& state) {
  const char* server = std::getenv("ORVO_BENCH_SOCKS5");
  const char* url = std::getenv("ORVO_BENCH_URL");
  if (!server || !url) {
    state.SkipWithError("set ORVO_BENCH_SOCKS5 and ORVO_BENCH_URL");
    return;
  }
  std::string u = url;
  asio::io_context io{1};
  model::Proxy p = externalProxy("socks5", server, "ORVO_BENCH_SOCKS5");
  auto set = std::make_shared<setCore>(nullptr, Options{});
  DialerPtr d = std::make_shared<socks5Dialer>(proxyBase(set, p, set->fwdDirect()));
  std::string hostPort = u.substr(0, u.find('/'));
  std::string path = u.find('/') == std::string::npos ? "/" : u.substr(u.find('/'));
  size_t total = 0;
  for (auto _ : state) {
    size_t got = 0;
    asio::co_spawn(io, download(d, hostPort, path), [&](std::exception_ptr e, size_t n) {
      if (e) std::rethrow_exception(e);
      got = n;
    });
    io.run();
    io.restart();
    total += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

BENCHMARK(BM_Socks5Dial)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DirectBulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Socks5Bulk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Socks5DownloadExternal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvo::proxy::outbound

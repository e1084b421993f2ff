// What the HTTP forwarding client costs. The write side's machine without I/O: the rewrite
// of a typical browser request, and 1 MiB of body in 16 KiB writes through a body of known
// length (state 1), one chunk (state 3) and raw bytes after a switch (state 5), with the
// allocations of the body writes counted. With ORVO_BENCH_HTTP=host:port (a forwarding
// proxy, Basic credentials from ORVO_BENCH_HTTP_USER/_PASS) and ORVO_BENCH_URL=host:port/path,
// 8 fetches at once of that URL through our dialer, beside the same client writing the
// absolute-form request to the proxy itself.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "../base/alloc_count.hpp"
#include "loopback.hpp"
#include "proxy/outbound/httpforward.hpp"
#include "proxy/outbound/outbound.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace bench;

std::span<const uint8_t> spanOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A GET as a browser sends it: about 700 bytes in 16 header lines.
const std::string kBrowserGet =
    "GET /assets/app/main.3f9a1c.js?v=20240611 HTTP/1.1\r\n"
    "Host: www.example-shop.com\r\n"
    "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, "
    "like Gecko) Version/17.4 Safari/605.1.15\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-GB,en;q=0.9,de;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://www.example-shop.com/products/outdoor/jackets?page=2&sort=price\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=9b1f3c2ad54e4f0c8e7b6a5d4c3b2a19; cart=3; consent=analytics%3Dno%2Cads%3Dno; "
    "ab=checkout-v2\r\n"
    "Sec-Fetch-Dest: script\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "If-None-Match: \"5f3a-18c4a7d2e10\"\r\n"
    "Cache-Control: max-age=0\r\n"
    "Priority: u=2, i\r\n"
    "X-Requested-With: XMLHttpRequest\r\n"
    "\r\n";

void BM_HttpForwardRewrite(benchmark::State& state) {
  httpForwardMachine m("www.example-shop.com:80", forwardAuthz("user", "password"));
  auto req = spanOf(kBrowserGet);
  for (auto _ : state) {
    auto out = m.write(req);
    if (!out) throw std::runtime_error(out.error().message());
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["request_bytes"] = static_cast<double>(kBrowserGet.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBrowserGet.size()));
}

constexpr size_t kBody = 1 << 20;
constexpr size_t kWrite = 16 << 10;

// 1 MiB in 16 KiB writes through state 1, 3 or 5 (the argument), per iteration.
void BM_HttpForwardBody(benchmark::State& state) {
  int through = static_cast<int>(state.range(0));
  httpForwardMachine m("h:80", "");
  std::vector<uint8_t> chunk(kWrite, 'b');
  std::string head;
  if (through == 1) head = "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n";
  if (through == 3) {
    if (!m.write(spanOf("POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"))) {
      throw std::runtime_error("refused");
    }
    head = "100000\r\n";
  }
  if (through == 5) {
    if (!m.write(spanOf("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\n\r\n")))
      throw std::runtime_error("refused");
    responseWatch w;
    (void)w.observe(m.flags(), spanOf("HTTP/1.1 101 Switching Protocols\r\n\r\n"));
    if (!m.write({})) throw std::runtime_error("refused");
  }
  uint64_t allocs = 0;
  for (auto _ : state) {
    if (!head.empty() && !m.write(spanOf(head))) throw std::runtime_error("refused");
    uint64_t before = orvo::bench::allocations();
    for (size_t sent = 0; sent < kBody; sent += kWrite) {
      auto out = m.write(chunk);
      if (!out || out->data() != chunk.data()) throw std::runtime_error("copied or refused");
      benchmark::DoNotOptimize(out->data());
    }
    allocs += orvo::bench::allocations() - before;
    if (through == 3 && !m.write(spanOf("\r\n"))) throw std::runtime_error("refused");
    if (m.state() != (through == 5 ? 5 : through == 3 ? 2 : 0)) throw std::runtime_error("state");
  }
  state.counters["allocs_per_MiB"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

// One fetch of path from hostPort: through d (origin form, rewritten by our client) when d
// is set, else straight to the proxy at proxyAt with the absolute-form request. The bytes
// read.
base::Task<size_t> forwardFetch(DialerPtr d, std::string proxyAt, std::string authz,
                                std::string hostPort, std::string path) {
  base::Result<base::StreamPtr> c = base::fail("unset");
  std::string req;
  if (d) {
    c = co_await d->DialContext(base::Call(), "tcp", hostPort);
    req = "GET " + path + " HTTP/1.0\r\nHost: " + hostPort + "\r\n\r\n";
  } else {
    auto ep = asio::ip::tcp::endpoint(
        asio::ip::make_address(proxyAt.substr(0, proxyAt.rfind(':'))),
        static_cast<uint16_t>(std::stoi(proxyAt.substr(proxyAt.rfind(':') + 1))));
    auto tcp = co_await base::connectTcp(base::Call(), ep);
    if (tcp)
      c = base::StreamPtr(*tcp);
    else
      c = base::fail(tcp.error());
    req = "GET http://" + hostPort + path + " HTTP/1.0\r\nHost: " + hostPort + "\r\n";
    if (!authz.empty()) req += "Proxy-Authorization: " + authz + "\r\n";
    req += "\r\n";
  }
  if (!c) throw std::runtime_error(c.error().message());
  co_return co_await requestAll(*c, req);
}

// Argument 0: straight to the proxy; 1: through our dialer. 8 fetches at once per
// iteration.
void BM_HttpForwardFetchExternal(benchmark::State& state) {
  const char* server = std::getenv("ORVO_BENCH_HTTP");
  const char* url = std::getenv("ORVO_BENCH_URL");
  if (!server || !url) {
    state.SkipWithError("set ORVO_BENCH_HTTP and ORVO_BENCH_URL");
    return;
  }
  std::string u = url;
  std::string hostPort = u.substr(0, u.find('/'));
  std::string path = u.find('/') == std::string::npos ? "/" : u.substr(u.find('/'));
  asio::io_context io{1};
  model::Proxy p = externalProxy("http", server, "ORVO_BENCH_HTTP");
  auto set = std::make_shared<setCore>(nullptr, Options{});
  DialerPtr d;
  if (state.range(0) == 1) d = std::make_shared<httpDialer>(proxyBase(set, p, set->fwdDirect()));
  std::string authz = forwardAuthz(p.Username, p.Password);
  constexpr int kAtOnce = 8;
  size_t total = 0;
  int64_t fetches = 0;
  for (auto _ : state) {
    for (int i = 0; i < kAtOnce; ++i) {
      asio::co_spawn(io, forwardFetch(d, server, authz, hostPort, path),
                     [&](std::exception_ptr e, size_t n) {
                       if (e) std::rethrow_exception(e);
                       total += n;
                     });
    }
    io.run();
    io.restart();
    fetches += kAtOnce;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(fetches), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_HttpForwardRewrite)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_HttpForwardBody)->Arg(1)->Arg(3)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpForwardFetchExternal)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace orvo::proxy::outbound

// One keep-alive GET forwarded by the local port's HTTP side (parse the request, rewrite and
// write it upstream, parse the response, write it back), over memory pipes on one loop;
// beside it the same exchange straight over one memory pipe, which is the pipes' own cost.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <string_view>

#include "base/memory_pipe.hpp"
#include "base/task.hpp"
#include "proxy/inbound/session.hpp"

namespace orvo::proxy::inbound {
namespace {

constexpr std::string_view kProxyRequest =
    "GET http://origin.example/index.html HTTP/1.1\r\nHost: origin.example\r\n"
    "User-Agent: bench/1\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n"
    "Proxy-Connection: keep-alive\r\n\r\n";
constexpr std::string_view kOriginRequest =
    "GET /index.html HTTP/1.1\r\nHost: origin.example\r\nUser-Agent: bench/1\r\nAccept: "
    "*/*\r\nAccept-Encoding: gzip\r\n\r\n";
constexpr std::string_view kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nCache-Control: "
    "no-cache\r\n\r\nhello";

// Answers every request head it reads with kResponse.
base::Task<void> origin(base::StreamPtr s) {
  std::string in;
  char buf[4096];
  for (;;) {
    auto n = co_await s->readSome(asio::buffer(buf));
    if (!n) break;
    in.append(buf, *n);
    for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
      in.erase(0, end + 4);
      auto wrote = co_await s->writeAll(asio::buffer(kResponse));
      if (!wrote) co_return;
    }
  }
  s->close();
}

class PipeHandler final : public Handler {
 public:
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call, Request) override {
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = base::memoryPipe(ex);
    base::spawn(ex, "origin", origin(far));
    co_return base::StreamPtr(near);
  }
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call, Request) override {
    co_return base::fail(base::Error::New("no datagrams in this benchmark"));
  }
};

// Sends the request and reads the whole response once per iteration, then closes.
base::Task<void> client(benchmark::State& st, base::StreamPtr c, std::string_view request) {
  std::string got(kResponse.size(), '\0');
  for (auto _ : st) {
    auto wrote = co_await c->writeAll(asio::buffer(request));
    if (!wrote) break;
    size_t n = 0;
    while (n < got.size()) {
      auto r = co_await c->readSome(asio::buffer(got.data() + n, got.size() - n));
      if (!r) {
        st.SkipWithError(r.error().message().c_str());
        c->close();
        co_return;
      }
      n += *r;
    }
  }
  c->close();
}

void BM_ForwardedGet(benchmark::State& state) {
  asio::io_context io(1);
  auto [c, server] = base::memoryPipe(io.get_executor());
  auto shared = std::make_shared<serverShared>();
  shared->o = withDefaults({});
  shared->h = std::make_shared<PipeHandler>();
  session s(base::Call(), server, shared);
  asio::co_spawn(io, s.handshake(), asio::detached);
  asio::co_spawn(io, client(state, c, kProxyRequest), asio::detached);
  io.run();
}

void BM_PipeAlone(benchmark::State& state) {
  asio::io_context io(1);
  auto [c, server] = base::memoryPipe(io.get_executor());
  asio::co_spawn(io, origin(server), asio::detached);
  asio::co_spawn(io, client(state, c, kOriginRequest), asio::detached);
  io.run();
}

BENCHMARK(BM_ForwardedGet);
BENCHMARK(BM_PipeAlone);

}  // namespace
}  // namespace orvo::proxy::inbound

BENCHMARK_MAIN();

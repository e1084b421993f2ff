// What the SOCKS5 client costs on one event loop over loopback: dials (greeting and
// CONNECT) through an in-process SOCKS5 server (the local proxy port's own), and bytes
// through the SOCKS-wrapped stream next to the same bytes over a direct connection. With
// ORVO_BENCH_SOCKS5=host:port (and ORVO_BENCH_SOCKS5_USER/_PASS) and
// ORVO_BENCH_URL=host:port/path it also downloads that URL through that external server.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/outbound/socks.hpp"

namespace orvo::proxy::outbound {
namespace {

constexpr size_t kTransfer = 64 << 20;  // bytes per bulk iteration

// Reads every connection to its end, then closes it: the destination of every variant.
base::Task<void> drain(base::StreamPtr c) {
  std::vector<char> buf(64 << 10);
  while (co_await c->readSome(asio::buffer(buf))) {
  }
  c->close();
}

base::Task<void> sinkLoop(std::shared_ptr<base::TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept(ex);
    if (!c) co_return;
    base::spawn(ex, "sink", drain(*c));
  }
}

// The local proxy port's handler: every request dialled directly.
class DirectHandler final : public inbound::Handler {
 public:
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call call, inbound::Request r) override {
    std::string network = "tcp";
    co_return co_await direct_.DialContext(call, network, r.Dst);
  }

 private:
  directDialer direct_{std::make_shared<SystemBase>()};
};

base::Task<void> serveLoop(base::Call call, std::shared_ptr<base::TcpListener> l) {
  auto handler = std::make_shared<DirectHandler>();
  inbound::Options opts;
  auto served = co_await inbound::Serve(call, l, handler, opts);
  (void)served;
}

std::shared_ptr<base::TcpListener> listenLoopback(asio::io_context& io) {
  auto acc = base::listenTcp(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  if (!acc) throw std::runtime_error(acc.error().message());
  return std::make_shared<base::TcpListener>(std::move(*acc));
}

uint16_t portOf(const base::TcpListener& l) {
  auto a = l.address();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// A sink, an in-process SOCKS5 server in front of it, and a SOCKS5 dialer for the server.
struct Rig {
  Rig() {
    sink = listenLoopback(io);
    socks = listenLoopback(io);
    asio::co_spawn(io, sinkLoop(sink), asio::detached);
    auto [call, cancel] = base::Call().withCancel();
    stop = cancel;
    asio::co_spawn(io, serveLoop(call, socks), asio::detached);
    model::Proxy p;
    p.ID = "bench";
    p.Type = "socks5";
    p.Host = "127.0.0.1";
    p.Port = portOf(*socks);
    set = std::make_shared<setCore>(nullptr, Options{});
    dialer = std::make_shared<socks5Dialer>(proxyBase(set, p, set->fwdDirect()));
    sinkAddr = "127.0.0.1:" + std::to_string(portOf(*sink));
  }
  ~Rig() {
    stop();
    sink->close();
    io.run_for(std::chrono::seconds(1));
  }

  // Runs task to its end on the loop.
  template <class T>
  T run(base::Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    while (!out) io.run_one();
    return std::move(*out);
  }

  asio::io_context io{1};
  std::shared_ptr<base::TcpListener> sink, socks;
  base::Call::CancelFn stop;
  SetCorePtr set;
  DialerPtr dialer;
  std::string sinkAddr;
};

// Writes kTransfer bytes, half-closes and waits for the far end to close.
base::Task<bool> push(base::StreamPtr c) {
  std::vector<char> chunk(64 << 10, 'x');
  for (size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
    auto w = co_await c->writeAll(asio::buffer(chunk));
    if (!w) co_return false;
  }
  (void)c->closeWrite();
  std::vector<char> buf(64);
  while (co_await c->readSome(asio::buffer(buf))) {
  }
  c->close();
  co_return true;
}

void BM_Socks5Dial(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    auto c = rig.run(rig.dialer->DialContext(base::Call(), "tcp", rig.sinkAddr));
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
    (*c)->close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

base::Task<base::Result<base::StreamPtr>> directDial(std::string addr) {
  directDialer d(std::make_shared<SystemBase>());
  co_return co_await d.DialContext(base::Call(), "tcp", addr);
}

void bulk(benchmark::State& state, bool throughSocks) {
  Rig rig;
  for (auto _ : state) {
    auto c = throughSocks ? rig.run(rig.dialer->DialContext(base::Call(), "tcp", rig.sinkAddr))
                          : rig.run(directDial(rig.sinkAddr));
    if (!c || !rig.run(push(*c))) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

// The same bytes into the same sink through a direct loopback connection.
void BM_DirectBulk(benchmark::State& state) { bulk(state, false); }
// Through the SOCKS-wrapped stream and the in-process server's relay (one more hop).
void BM_Socks5Bulk(benchmark::State& state) { bulk(state, true); }

// GET of ORVO_BENCH_URL through the external SOCKS5 server, read to the end.
base::Task<size_t> download(DialerPtr d, std::string hostPort, std::string path) {
  auto c = co_await d->DialContext(base::Call(), "tcp", hostPort);
  if (!c) throw std::runtime_error(c.error().message());
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + hostPort + "\r\n\r\n";
  auto w = co_await (*c)->writeAll(asio::buffer(req));
  if (!w) throw std::runtime_error(w.error().message());
  std::vector<char> buf(64 << 10);
  size_t got = 0;
  for (;;) {
    auto n = co_await (*c)->readSome(asio::buffer(buf));
    if (!n) break;
    got += *n;
  }
  (*c)->close();
  co_return got;
}

void BM_Socks5DownloadExternal(benchmark::State& state) {
  const char* server = std::getenv("ORVO_BENCH_SOCKS5");
  const char* url = std::getenv("ORVO_BENCH_URL");
  if (!server || !url) {
    state.SkipWithError("set ORVO_BENCH_SOCKS5 and ORVO_BENCH_URL");
    return;
  }
  std::string s = server, u = url;
  asio::io_context io{1};
  model::Proxy p;
  p.ID = "external";
  p.Type = "socks5";
  p.Host = s.substr(0, s.rfind(':'));
  p.Port = std::stoi(s.substr(s.rfind(':') + 1));
  if (const char* user = std::getenv("ORVO_BENCH_SOCKS5_USER")) p.Username = user;
  if (const char* pass = std::getenv("ORVO_BENCH_SOCKS5_PASS")) p.Password = pass;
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

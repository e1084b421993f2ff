// What the outbound stream wrappers cost on one relayed TCP stream: the Stream copy over
// loopback as it is, with its source inside a deadlineConn (a pump task, one block and one
// copy per read), and inside a bufConn whose read-ahead is already drained.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <vector>

#include "base/relay.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "proxy/outbound/conn.hpp"
#include "proxy/wire/buf_conn.hpp"

namespace orvo::proxy::outbound {
namespace {

constexpr size_t kTransfer = 64 << 20;  // bytes per iteration

using Wrap = base::StreamPtr (*)(base::StreamPtr);

// One iteration: a writer sends kTransfer bytes over loopback, the source end is wrapped
// and copied to a second loopback connection, whose far end counts what arrives.
base::Task<void> transfer(Wrap wrap, size_t& got) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = [&]() -> base::Task<std::pair<base::StreamPtr, base::StreamPtr>> {
    auto acc = base::listenTcp(ex, {asio::ip::address_v4::loopback(), 0});
    if (!acc) throw std::runtime_error(acc.error().message());
    auto a = co_await base::connectTcp(base::Call(), acc->local_endpoint());
    auto b = co_await base::acceptTcp(base::Call(), *acc);
    if (!a || !b) throw std::runtime_error("loopback connection failed");
    co_return std::make_pair(base::StreamPtr(*a), base::StreamPtr(*b));
  };
  auto [src, in] = co_await pair();
  auto [out, dst] = co_await pair();
  base::spawn(ex, "writer", [](base::StreamPtr s) -> base::Task<void> {
    std::vector<char> chunk(64 << 10, 'x');
    for (size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
      auto w = co_await s->writeAll(asio::buffer(chunk));
      if (!w) co_return;
    }
    (void)s->closeWrite();
  }(src));
  base::spawn(ex, "copy", [](base::StreamPtr from, base::StreamPtr to) -> base::Task<void> {
    (void)co_await base::copyStream(*to, *from);
    (void)to->closeWrite();
    from->close();
  }(wrap(in), out));
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = co_await dst->readSome(asio::buffer(buf));
    if (!n) break;
    got += *n;
  }
}

void run(benchmark::State& state, Wrap wrap) {
  asio::io_context io(1);
  for (auto _ : state) {
    size_t got = 0;
    asio::co_spawn(io, transfer(wrap, got), asio::detached);
    io.run();
    io.restart();
    if (got != kTransfer) throw std::runtime_error("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_TcpCopy(benchmark::State& state) {
  run(state, [](base::StreamPtr s) { return s; });
}

void BM_TcpCopyThroughDeadlineConn(benchmark::State& state) {
  run(state, [](base::StreamPtr s) -> base::StreamPtr {
    auto c = newDeadlineConn(std::move(s));
    (void)c->setReadDeadline(base::Clock::now() + std::chrono::hours(1));
    return c;
  });
}

void BM_TcpCopyThroughBufConn(benchmark::State& state) {
  run(state, [](base::StreamPtr s) -> base::StreamPtr {
    return std::make_shared<wire::bufConn>(std::move(s), std::vector<uint8_t>{});
  });
}

BENCHMARK(BM_TcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpCopyThroughDeadlineConn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpCopyThroughBufConn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvo::proxy::outbound

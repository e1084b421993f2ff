// Throughput of one TCP stream relayed over loopback: a raw asio copy loop against the
// Stream layer (copyStream, relay) and the memory pipe. Everything runs on one event loop,
// as one connection does in the engine.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>
#include <vector>

#include "base/memory_pipe.hpp"
#include "base/relay.hpp"
#include "base/socket_stream.hpp"

namespace orvo::base {
namespace {

using tcp = asio::ip::tcp;

constexpr size_t kTransfer = 64 << 20;  // bytes per iteration
constexpr size_t kWriteChunk = 64 << 10;

// A connected loopback pair: the first end dialled, the second accepted.
std::pair<tcp::socket, tcp::socket> loopbackPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io);
  a.connect(acc.local_endpoint());
  tcp::socket b = acc.accept();
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// The two sides of the measured path: a writer sends kTransfer bytes and half-closes; a
// sink reads to the end. Raw asio on both, the same for every variant.
Task<void> writer(tcp::socket& s) {
  std::vector<char> chunk(kWriteChunk, 'x');
  for (size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
    co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
  }
  s.shutdown(tcp::socket::shutdown_send);
}

Task<void> sink(tcp::socket& s, size_t& got) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec) break;
  }
  s.close();  // the relay's reverse direction ends here
}

// The copy under test moves bytes from `in` to `out` until `in` ends.
template <class Copy>
void runPath(benchmark::State& state, Copy copy) {
  asio::io_context io(1);
  for (auto _ : state) {
    auto [src, in] = loopbackPair(io);
    auto [out, dst] = loopbackPair(io);
    size_t got = 0;
    asio::co_spawn(io, writer(src), asio::detached);
    asio::co_spawn(io, copy(std::move(in), std::move(out)), asio::detached);
    asio::co_spawn(io, sink(dst, got), asio::detached);
    io.run();
    io.restart();
    if (got != kTransfer) throw std::runtime_error("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

// The baseline: a plain asio loop with a 32 KiB buffer.
void BM_RawAsioCopy(benchmark::State& state) {
  runPath(state, [](tcp::socket in, tcp::socket out) -> Task<void> {
    std::vector<char> buf(RelayBuffer::kSize);
    for (;;) {
      auto [ec, n] =
          co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      co_await asio::async_write(out, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
    out.shutdown(tcp::socket::shutdown_send);
  });
}

// copyStream over two TcpStreams: waitReadable, a pooled buffer, readSome, writeAll.
void BM_StreamCopy(benchmark::State& state) {
  runPath(state, [](tcp::socket in, tcp::socket out) -> Task<void> {
    auto a = makeTcpStream(std::move(in));
    auto b = makeTcpStream(std::move(out));
    auto n = co_await copyStream(*b, *a);
    if (!n) throw std::runtime_error(n.error().message());
    (void)b->closeWrite();
  });
}

// The whole two-way relay (the reverse direction idles until the sink's side ends).
void BM_Relay(benchmark::State& state) {
  runPath(state, [](tcp::socket in, tcp::socket out) -> Task<void> {
    auto r = co_await relay(Call(), makeTcpStream(std::move(in)), makeTcpStream(std::move(out)));
    if (r.err) throw std::runtime_error(r.err.message());
  });
}

// The same copy with a deadline set on both streams (the timer is armed once, not per
// operation).
void BM_StreamCopyWithDeadline(benchmark::State& state) {
  runPath(state, [](tcp::socket in, tcp::socket out) -> Task<void> {
    auto a = makeTcpStream(std::move(in));
    auto b = makeTcpStream(std::move(out));
    (void)a->setDeadline(Clock::now() + std::chrono::hours(1));
    (void)b->setDeadline(Clock::now() + std::chrono::hours(1));
    auto n = co_await copyStream(*b, *a);
    if (!n) throw std::runtime_error(n.error().message());
    (void)b->closeWrite();
  });
}

// In-process plumbing: the socket's bytes relayed into a memory pipe whose far end the
// sink reads through the Stream interface.
void BM_RelayIntoMemoryPipe(benchmark::State& state) {
  asio::io_context io(1);
  for (auto _ : state) {
    auto [src, in] = loopbackPair(io);
    auto [near, far] = memoryPipe(io.get_executor());
    size_t got = 0;
    asio::co_spawn(io, writer(src), asio::detached);
    asio::co_spawn(
        io,
        [](StreamPtr a, StreamPtr b) -> Task<void> {
          auto r = co_await relay(Call(), std::move(a), std::move(b));
          if (r.err) throw std::runtime_error(r.err.message());
        }(makeTcpStream(std::move(in)), near),
        asio::detached);
    asio::co_spawn(
        io,
        [](StreamPtr s, size_t& n) -> Task<void> {
          std::vector<char> buf(64 << 10);
          for (;;) {
            auto r = co_await s->readSome(asio::buffer(buf));
            if (!r) break;
            n += *r;
          }
          s->close();
        }(far, got),
        asio::detached);
    near.reset();
    far.reset();
    io.run();
    io.restart();
    if (got != kTransfer) throw std::runtime_error("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

BENCHMARK(BM_RawAsioCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamCopyWithDeadline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Relay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayIntoMemoryPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvo::base

BENCHMARK_MAIN();

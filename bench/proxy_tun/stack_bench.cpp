// The packet stack's per-packet work: a known flow's data segment through handle (parse,
// NAT lookup, rewrite, write to a device that keeps nothing), a new flow's NAT entry, one
// datagram queued in a UDP session; and the heap a NAT flow and an idle UDP session hold.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/alloc_count.hpp"
#include "proxy/tun/packet.hpp"
#include "proxy/tun/stack.hpp"
#include "support/tun_null.hpp"

namespace orvo::proxy::tun {
namespace {

base::Addr stackAddr(std::string_view text) { return base::parseAddr(text).value(); }

// An IPv4 TCP segment of total bytes with valid checksums.
std::vector<uint8_t> segment(const base::Addr& src, uint16_t sport, const base::Addr& dst,
                             uint16_t dport, uint8_t flags, size_t total) {
  std::vector<uint8_t> pkt(total);
  std::span<uint8_t> tcp(pkt.data() + 20, total - 20);
  for (size_t i = 40; i < total; ++i) pkt[i] = uint8_t(i * 131);
  putTCPReset(tcp, src, sport, 1000, 2000, dst, dport, true);
  tcp[13] = flags;
  tcp[16] = tcp[17] = 0;
  putBe16(tcp.data() + 16, l4Checksum(src, dst, 6, tcp));
  putIPv4Header(pkt, src, dst, 6, uint16_t(total), 1, 0);
  return pkt;
}

stackConfig benchConfig() {
  Config c;
  (void)setDefaults(c, "linux");  // the defaults alone always pass
  return c.stackConfig(false);
}

// A data segment of an open flow from the application: parsed, looked up, rewritten in
// place and written. The headers are put back between iterations (a 40-byte copy).
void BM_HandleKnownFlow(benchmark::State& state) {
  boost::asio::io_context io;
  auto st = stack::newStack(std::make_shared<testing::NullTunDevice>(io.get_executor()),
                            std::make_shared<testing::NullTunHandler>(), benchConfig());
  (void)st->addListener(
      std::make_shared<testing::NullTunListener>(io.get_executor(), "198.18.0.1:4000"));
  const auto app = stackAddr("198.18.0.1");
  const auto dst = stackAddr("203.0.113.7");
  auto syn = segment(app, 5000, dst, 443, kTCPSyn, 40);
  st->handle(syn);  // now R→L: the reflection endpoint is in its source
  const base::AddrPort refl(parseIP(syn)->src, be16(syn.data() + 20));
  auto synAck = segment(app, 4000, refl.addr(), refl.port(), kTCPSyn | kTCPAck, 40);
  st->handle(synAck);
  const auto data =
      segment(app, 5000, dst, 443, kTCPAck | kTCPPsh, static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> pkt = data;
  const uint64_t before = bench::allocations();
  for (auto _ : state) {
    std::memcpy(pkt.data(), data.data(), 40);
    st->handle(pkt);
    benchmark::DoNotOptimize(pkt.data());
  }
  state.counters["allocs/op"] =
      benchmark::Counter(double(bench::allocations() - before) / double(state.iterations()));
  if (st->stats().Dropped != 0) state.SkipWithError("packets were dropped");
  st->udpSessions().closeAll();
  st->nat().closeAll();
}
BENCHMARK(BM_HandleKnownFlow)->Arg(40)->Arg(1500);

// A pure SYN of a new application port: the flow made, an endpoint allocated.
void BM_NewFlowFromApp(benchmark::State& state) {
  const auto cfg = benchConfig();
  tcpNAT nat(cfg.refl4, {}, 1024, 65535);
  const base::AddrPort lis(stackAddr("198.18.0.1"), 4000);
  const base::AddrPort dst(stackAddr("203.0.113.7"), 443);
  base::Addr a = stackAddr("198.18.1.0");
  uint32_t port = 0;
  const base::TimePoint now = base::Clock::now();
  for (auto _ : state) {
    if (++port > 65535) {
      port = 1;
      a = a.next();
      if (nat.counts().first >= 400000) {
        state.PauseTiming();
        nat.closeAll();
        state.ResumeTiming();
      }
    }
    auto r = nat.fromApp(base::AddrPort(a, static_cast<uint16_t>(port)), dst, kTCPSyn, 0, now, lis,
                         false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NewFlowFromApp);

struct NoSend final : udpOwner {
  udpTable table;
  base::Status sendUDP(const base::AddrPort&, const base::AddrPort&,
                       std::span<const uint8_t>) override {
    return base::ok();
  }
  udpTable& udpSessions() override { return table; }
};

// One 512-byte datagram queued in a session (a fresh session every 128).
void BM_Deliver(benchmark::State& state) {
  auto owner = std::make_shared<NoSend>();
  const base::AddrPort app(stackAddr("198.18.0.1"), 6000);
  const base::AddrPort dst(stackAddr("203.0.113.7"), 9999);
  const std::vector<uint8_t> payload(512, 7);
  auto s = owner->table.get(owner, app, dst, base::Clock::now()).session;
  size_t n = 0;
  const base::TimePoint now = base::Clock::now();
  for (auto _ : state) {
    if (++n > kUDPQueueLen) {
      state.PauseTiming();
      s->end(base::ErrEOF());
      s = owner->table.get(owner, app, dst, now).session;
      n = 1;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(s->deliver(payload, now));
  }
  owner->table.closeAll();
}
BENCHMARK(BM_Deliver);

size_t heapInUse() { return mallinfo2().uordblks; }

// Heap held per NAT flow and per idle UDP session, 100,000 of each.
void BM_HeapPerEntry(benchmark::State& state) {
  constexpr int kEntries = 100000;
  const auto cfg = benchConfig();
  double perFlow = 0, perSession = 0;
  for (auto _ : state) {
    {
      auto nat = std::make_unique<tcpNAT>(cfg.refl4, std::vector<base::Addr>{}, 1024, 65535);
      const base::AddrPort lis(stackAddr("198.18.0.1"), 4000);
      const base::AddrPort dst(stackAddr("203.0.113.7"), 443);
      const size_t before = heapInUse();
      base::Addr a = stackAddr("198.18.1.0");
      for (int i = 0; i < kEntries; ++i) {
        if (i % 50000 == 0) a = a.next();
        (void)nat->fromApp(base::AddrPort(a, static_cast<uint16_t>(1 + i % 50000)), dst, kTCPSyn, 0,
                           base::Clock::now(), lis, false);
      }
      perFlow = double(heapInUse() - before) / kEntries;
    }
    {
      auto owner = std::make_shared<NoSend>();
      const base::AddrPort dst(stackAddr("203.0.113.7"), 9999);
      const size_t before = heapInUse();
      base::Addr a = stackAddr("198.18.1.0");
      std::vector<udpSessionPtr> keep;
      keep.reserve(kEntries);
      const size_t afterReserve = heapInUse();
      for (int i = 0; i < kEntries; ++i) {
        if (i % 10000 == 0) a = a.next();
        // The table holds at most 16384: the sessions beyond it live outside it, as a
        // handler holds them.
        keep.push_back(std::make_shared<udpSession>(
            owner, flowKey{base::AddrPort(a, static_cast<uint16_t>(1 + i % 10000)), dst},
            base::Clock::now()));
      }
      perSession = double(heapInUse() - afterReserve) / kEntries;
      (void)before;
    }
  }
  state.counters["B/flow"] = perFlow;
  state.counters["B/udpSession"] = perSession;
}
BENCHMARK(BM_HeapPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvo::proxy::tun

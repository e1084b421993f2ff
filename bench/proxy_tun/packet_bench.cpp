#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/alloc_count.hpp"
#include "proxy/tun/packet.hpp"

namespace orvo::proxy::tun {
namespace {

base::Addr addrOf(std::string_view text) { return base::parseAddr(text).value(); }

// A TCP packet of total bytes from 10.0.0.2:50000 to 93.184.216.34:443 (or the IPv6 pair),
// an ACK carrying the rest as payload, with valid checksums.
std::vector<uint8_t> tcpPacket(bool v6, size_t total) {
  base::Addr src = addrOf(v6 ? "fd00::2" : "10.0.0.2");
  base::Addr dst = addrOf(v6 ? "2606:2800:220:1::34" : "93.184.216.34");
  size_t ipLen = v6 ? 40 : 20;
  std::vector<uint8_t> pkt(total);
  for (size_t i = ipLen + 20; i < total; ++i) pkt[i] = uint8_t(i * 131);
  std::span<uint8_t> tcp(pkt.data() + ipLen, total - ipLen);
  putTCPReset(tcp, src, 50000, 1000, 2000, dst, 443, true);
  tcp[13] = kTCPAck;
  tcp[16] = tcp[17] = 0;
  putBe16(tcp.data() + 16, l4Checksum(src, dst, 6, tcp));
  if (v6) {
    putIPv6Header(pkt, src, dst, 6, uint16_t(tcp.size()));
  } else {
    putIPv4Header(pkt, src, dst, 6, uint16_t(total), 1, 0);
  }
  return pkt;
}

void reportAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] =
      benchmark::Counter(double(bench::allocations() - before) / double(state.iterations()));
}

// The read loop's work on a full-size segment: the IP header, the TCP header, and the
// checksum verified over the pseudo-header and the whole segment.
void BM_ParseTCP1500(benchmark::State& state) {
  auto pkt = tcpPacket(false, 1500);
  uint64_t before = bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pkt.data());
    auto ip = parseIP(pkt);
    std::span<const uint8_t> seg(pkt.data() + ip->headerLen, size_t(ip->totalLen - ip->headerLen));
    auto tcp = parseTCP(seg);
    uint16_t sum = l4Checksum(ip->src, ip->dst, ip->protocol, seg);
    benchmark::DoNotOptimize(tcp);
    benchmark::DoNotOptimize(sum);
  }
  reportAllocs(state, before);
}
BENCHMARK(BM_ParseTCP1500);

// The checksum alone over 1480 bytes.
void BM_Checksum1480(benchmark::State& state) {
  auto pkt = tcpPacket(false, 1500);
  std::span<const uint8_t> seg(pkt.data() + 20, 1480);
  uint64_t before = bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pkt.data());
    benchmark::DoNotOptimize(sumBytes(seg));
  }
  reportAllocs(state, before);
}
BENCHMARK(BM_Checksum1480);

// The reflection NAT's rewrite, alternating between two address pairs; the argument is the
// packet's size, which must not matter.
void rewriteLoop(benchmark::State& state, bool v6) {
  auto pkt = tcpPacket(v6, size_t(state.range(0)));
  auto ip = parseIP(pkt).value();
  base::Addr a = addrOf(v6 ? "fd00::2" : "10.0.0.2");
  base::Addr b = addrOf(v6 ? "2606:2800:220:1::34" : "93.184.216.34");
  base::Addr refl = addrOf(v6 ? "fd00::3" : "10.0.0.3");
  uint64_t before = bench::allocations();
  bool flip = false;
  for (auto _ : state) {
    if (flip) {
      rewriteTCP(pkt, ip, a, 50000, b, 443);
    } else {
      rewriteTCP(pkt, ip, b, 443, refl, 1024);
    }
    flip = !flip;
    benchmark::DoNotOptimize(pkt.data());
  }
  reportAllocs(state, before);
}
void BM_RewriteTCP4(benchmark::State& state) { rewriteLoop(state, false); }
void BM_RewriteTCP6(benchmark::State& state) { rewriteLoop(state, true); }
BENCHMARK(BM_RewriteTCP4)->Arg(40)->Arg(1500)->Arg(9000);
BENCHMARK(BM_RewriteTCP6)->Arg(60)->Arg(1500)->Arg(9000);

// Every writer once: a reset inside an IPv4 header, and a 512-byte UDP reply inside an
// IPv6 header.
void BM_Writers(benchmark::State& state) {
  std::vector<uint8_t> buf(40 + 8 + 512, 7);
  base::Addr s4 = addrOf("10.0.0.2"), d4 = addrOf("93.184.216.34");
  base::Addr s6 = addrOf("fd00::2"), d6 = addrOf("fd00::53");
  std::span<uint8_t> b(buf);
  uint64_t before = bench::allocations();
  for (auto _ : state) {
    putTCPReset(b.subspan(20, 20), s4, 443, 1, 2, d4, 50000, true);
    putIPv4Header(b.first(20), s4, d4, 6, 40, 9, 0);
    putUDP(b.subspan(40), s6, 53, d6, 40000);
    putIPv6Header(b.first(40), s6, d6, 17, 520);
    benchmark::DoNotOptimize(buf.data());
  }
  reportAllocs(state, before);
}
BENCHMARK(BM_Writers);

}  // namespace
}  // namespace orvo::proxy::tun

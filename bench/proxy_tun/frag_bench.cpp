#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/alloc_count.hpp"
#include "proxy/tun/frag.hpp"
#include "proxy/tun/packet.hpp"

namespace orvo::proxy::tun {
namespace {

// The three fragments of a 3000-byte UDP payload at MTU 1500 (1480, 1480 and 40 bytes over
// IPv4; 1448, 1448 and 104 over IPv6), each with its parsed header.
struct fragSet {
  std::vector<std::vector<uint8_t>> pkts;
  std::vector<ipPacket> ips;
};

fragSet threeFragments(bool v6) {
  const auto src = base::parseAddr(v6 ? "fd00::2" : "10.0.0.2").value();
  const auto dst = base::parseAddr(v6 ? "fd00::53" : "93.184.216.34").value();
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 131);
  fragSet s;
  fragmentPayload(src, dst, 17, 1500, 77, payload,
                  [&](std::vector<uint8_t> f) { s.pkts.push_back(std::move(f)); });
  for (const auto& p : s.pkts) s.ips.push_back(parseIP(p).value());
  return s;
}

// One datagram rebuilt from its three fragments, in order, per iteration: the entry made,
// grown twice, completed and the whole packet built. The argument picks IPv6.
void BM_Reassemble3000(benchmark::State& state) {
  fragSet s = threeFragments(state.range(0) != 0);
  reassembler r;
  const auto now = base::TimePoint(std::chrono::hours(1));
  const uint64_t before = bench::allocations();
  for (auto _ : state) {
    std::optional<std::vector<uint8_t>> out;
    for (size_t i = 0; i < s.pkts.size(); ++i) out = r.add(s.pkts[i], s.ips[i], now);
    if (!out) {
      state.SkipWithError("the datagram did not complete");
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["allocs/op"] =
      benchmark::Counter(double(bench::allocations() - before) / double(state.iterations()));
}
BENCHMARK(BM_Reassemble3000)->Arg(0)->Arg(1);

}  // namespace
}  // namespace orvo::proxy::tun

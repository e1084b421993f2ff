// The DNS codec on a typical answer: a CNAME and two A records for the question, with an OPT
// record, as a resolver sends it back for a name behind a content network.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "base/dns.hpp"

// Every allocation of the process is counted, so that each benchmark reports how many its
// iterations make.
namespace {
std::atomic<uint64_t> gAllocations{0};
}  // namespace

// g++ sees malloc behind new and free behind delete once both are inlined, and takes them
// for a mismatched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace orvo::base::dns {
namespace {

Name name(std::string_view text) {
  auto n = parseName(text);
  if (!n) throw std::runtime_error(n.error().message());
  return *n;
}

Message typicalAnswer() {
  Message m;
  m.header.id = 0x4a1f;
  m.header.response = true;
  m.header.recursionDesired = true;
  m.header.recursionAvailable = true;
  m.questions.push_back({name("www.example.com."), kTypeA, kClassIN});
  m.answers.push_back({name("www.example.com."), kTypeCNAME, kClassIN, 300,
                       NameData{name("www.example.com.cdn.cloudflare.net.")}});
  m.answers.push_back(
      addressRecord(name("www.example.com.cdn.cloudflare.net."), 300, *parseAddr("104.16.1.1")));
  m.answers.push_back(
      addressRecord(name("www.example.com.cdn.cloudflare.net."), 300, *parseAddr("104.16.2.2")));
  m.additionals.push_back(optRecord({.udpSize = 1232}));
  return m;
}

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_DnsUnpack(benchmark::State& state) {
  const auto bytes = *pack(typicalAnswer());
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    auto m = unpack(bytes);
    benchmark::DoNotOptimize(m);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_DnsUnpack);

void BM_DnsPack(benchmark::State& state) {
  const Message m = typicalAnswer();
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    auto bytes = pack(m);
    benchmark::DoNotOptimize(bytes);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_DnsPack);

void BM_DnsUnpackPack(benchmark::State& state) {
  const auto bytes = *pack(typicalAnswer());
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    auto m = unpack(bytes);
    auto out = pack(*m);
    benchmark::DoNotOptimize(out);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_DnsUnpackPack);

}  // namespace
}  // namespace orvo::base::dns

// What the upstream transports cost against unbound on loopback, on one event loop: a UDP
// Exchange next to a raw UDP round trip of the same bytes (on one socket, and on a socket
// of its own as every exchange has), a DoT and a DoH Exchange on a pooled connection, 64
// exchanges at once on one DoT or DoH upstream with the connections they open, and a
// bootstrap lookup served from its cache.
// The benchmark starts unbound itself (with a certificate made by the openssl command) on
// free ports and stops it by its pid; it fails when either program is missing. unbound's
// own CPU time per exchange is read from /proc, so that what the server spends can be told
// from what the client spends.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc_count.hpp"
#include "base/file.hpp"
#include "base/peer_process.hpp"
#include "base/process.hpp"
#include "base/run_task.hpp"
#include "base/socket_stream.hpp"
#include "base/udp.hpp"
#include "dnsproxy/bootstrap.hpp"
#include "dnsproxy/upstream.hpp"
#include "support/temp_dir.hpp"

namespace orvo::dnsproxy {
namespace {

namespace asio = boost::asio;
namespace dns = base::dns;
using base::Call;
using base::Task;
using wall = std::chrono::steady_clock;

// Runs task on io until it is done.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  return bench::runTask(io, std::move(task));
}

// Server settings added from DNSPROXY_BENCH_UNBOUND, separated by ";" (a later setting
// overrides the one above): "num-threads: 2;http-max-streams: 32".
std::string extraSettings() {
  const char* env = ::getenv("DNSPROXY_BENCH_UNBOUND");
  std::string out;
  std::istringstream in(env ? env : "");
  for (std::string line; std::getline(in, line, ';');) out += "  " + line + "\n";
  return out;
}

// unbound on 127.0.0.1 with one local record: plain DNS, DoT and DoH each on a port of its
// own.
class Unbound {
 public:
  Unbound() {
    const std::string& dir = dir_.path();
    bench::selfSignedCert(dir);
    plain = bench::freePort();
    tls = bench::freePort();
    https = bench::freePort();
    std::ofstream(dir + "/unbound.conf") << fmt::format(
        "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"{0}\"\n"
        "  pidfile: \"{0}/unbound.pid\"\n  do-daemonize: no\n  use-syslog: no\n"
        "  logfile: \"\"\n  verbosity: 0\n  num-threads: 1\n"
        "  interface: 127.0.0.1@{1}\n  interface: 127.0.0.1@{2}\n  tls-port: {2}\n"
        "  tls-service-pem: \"{0}/cert.pem\"\n  tls-service-key: \"{0}/key.pem\"\n"
        "  interface: 127.0.0.1@{3}\n  https-port: {3}\n  http-endpoint: \"/dns-query\"\n"
        "  incoming-num-tcp: 200\n  access-control: 127.0.0.0/8 allow\n"
        "  outgoing-interface: 127.0.0.1\n  local-zone: \"example.test.\" static\n"
        "  local-data: \"www.example.test. 300 IN A 127.0.0.1\"\n{4}"
        "remote-control:\n  control-enable: no\n",
        dir, plain, tls, https, extraSettings());
    unbound_ = std::make_unique<bench::Daemon>(
        std::vector<std::string>{"unbound", "-d", "-c", dir + "/unbound.conf"});
    unbound_->waitFor({tls, https});
    auto pem = base::readFile(dir + "/cert.pem");
    roots = *base::CertPool::fromPEM(*pem);
  }

  // unbound's CPU time so far (user and system), in microseconds.
  double cpuMicros() const {
    std::ifstream f(fmt::format("/proc/{}/stat", unbound_->pid()));
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses and may hold spaces:
    // utime and stime are the 12th and 13th of them.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    return ticks * 1e6 / double(::sysconf(_SC_CLK_TCK));
  }

  uint16_t plain = 0;
  uint16_t tls = 0;
  uint16_t https = 0;
  std::shared_ptr<const base::CertPool> roots;

 private:
  testing::TempDir dir_;  // outlives the daemon, which is stopped first
  std::unique_ptr<bench::Daemon> unbound_;
};

Unbound& server() {
  static Unbound u;
  return u;
}

const dns::Message kQuery = *dns::newQuery("www.example.test", dns::kTypeA);

// Per-exchange times in microseconds, as counters: the median and the 99th percentile.
void report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// unbound's CPU time per exchange over the timed loop, as the counter server_cpu_us.
class ServerCpu {
 public:
  explicit ServerCpu(benchmark::State& state) : state_(state), start_(server().cpuMicros()) {}
  ~ServerCpu() {
    double exchanges = double(std::max<int64_t>(1, state_.iterations())) * perIteration;
    state_.counters["server_cpu_us"] = (server().cpuMicros() - start_) / exchanges;
  }
  ServerCpu(const ServerCpu&) = delete;
  ServerCpu& operator=(const ServerCpu&) = delete;
  int perIteration = 1;

 private:
  benchmark::State& state_;
  double start_;
};

template <class F>
void timedLoop(benchmark::State& state, asio::io_context& io, F once) {
  std::vector<double> us;
  us.reserve(1 << 20);  // made before the timing, as in BM_Doh64AtOnce
  ServerCpu cpu(state);
  uint64_t allocs = bench::allocations();
  for (auto _ : state) {
    auto t0 = wall::now();
    if (!run(io, once())) {
      state.SkipWithError("exchange failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(wall::now() - t0).count());
  }
  allocs = bench::allocations() - allocs;
  report(state, std::move(us));
  state.counters["allocs"] = double(allocs) / double(std::max<int64_t>(1, state.iterations()));
}

// The query's bytes to unbound and its answer back over a connected UDP socket.
Task<bool> rawRoundTrip(std::shared_ptr<base::UdpPacketConn> c, base::PacketAddr to,
                        std::shared_ptr<const std::vector<uint8_t>> bytes) {
  if (!co_await c->writeTo(asio::buffer(*bytes), to)) co_return false;
  std::array<uint8_t, 1500> buf{};
  auto got = co_await c->readFrom(asio::buffer(buf));
  co_return got.has_value();
}

void BM_RawUdpRoundTrip(benchmark::State& state) {
  asio::io_context io{1};
  base::AddrPort to(*base::parseAddr("127.0.0.1"), server().plain);
  auto c = *base::dialUdp(io.get_executor(), to);
  auto bytes = std::make_shared<const std::vector<uint8_t>>(*dns::pack(kQuery));
  timedLoop(state, io, [&] { return rawRoundTrip(c, to, bytes); });
}

// The same with a socket of its own, as every UDP exchange has.
Task<bool> rawFreshRoundTrip(base::AddrPort to, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto c = base::dialUdp(ex, to);
  if (!c) co_return false;
  bool ok = co_await rawRoundTrip(*c, to, bytes);
  (*c)->close();
  co_return ok;
}

void BM_RawUdpFreshSocket(benchmark::State& state) {
  asio::io_context io{1};
  base::AddrPort to(*base::parseAddr("127.0.0.1"), server().plain);
  auto bytes = std::make_shared<const std::vector<uint8_t>>(*dns::pack(kQuery));
  timedLoop(state, io, [&] { return rawFreshRoundTrip(to, bytes); });
}

Task<bool> exchangeOnce(UpstreamPtr u) {
  auto r = co_await u->Exchange(Call(), kQuery);
  co_return r.has_value() && !r->answers.empty();
}

UpstreamPtr upstream(const std::string& address, UpstreamOptions opts = {}) {
  auto u = NewUpstream(address, std::move(opts));
  if (!u) throw std::runtime_error(u.error().message());
  return *u;
}

UpstreamOptions trusting() {
  UpstreamOptions opts;
  opts.TLSConfig = base::TlsClientConfig{.roots = server().roots};
  return opts;
}

void BM_UdpExchange(benchmark::State& state) {
  asio::io_context io{1};
  auto u = upstream(fmt::format("udp://127.0.0.1:{}", server().plain));
  timedLoop(state, io, [&] { return exchangeOnce(u); });
}

void BM_DotExchangePooled(benchmark::State& state) {
  asio::io_context io{1};
  auto u = upstream(fmt::format("tls://127.0.0.1:{}", server().tls), trusting());
  if (!run(io, exchangeOnce(u))) {  // the connection, pooled from here on
    state.SkipWithError("first exchange failed");
    return;
  }
  timedLoop(state, io, [&] { return exchangeOnce(u); });
  u->Close();
}

// Connections a dial function opened and closed, and the writes made on them.
struct Count {
  int opened = 0;
  int closed = 0;
  int64_t writes = 0;
};

class CountedStream final : public base::StreamWrapper {
 public:
  CountedStream(base::StreamPtr inner, std::shared_ptr<Count> count)
      : StreamWrapper(std::move(inner)), count_(std::move(count)) {}
  base::Task<base::Status> writeAll(asio::const_buffer buf) override {
    ++count_->writes;
    return StreamWrapper::writeAll(buf);
  }
  void close() override {
    if (!closed_) ++count_->closed;
    closed_ = true;
    StreamWrapper::close();
  }

 private:
  std::shared_ptr<Count> count_;
  bool closed_ = false;
};

Task<base::Result<base::StreamPtr>> countedDial(std::shared_ptr<Count> count, Call call,
                                                base::AddrPort to) {
  DialFunc system = systemDial();
  auto s = co_await system.stream(call, to);
  if (!s) co_return s;
  ++count->opened;
  co_return std::make_shared<CountedStream>(*s, count);
}

// Trusting unbound, with streams dialled through countedDial.
UpstreamOptions countingDials(std::shared_ptr<Count> count) {
  UpstreamOptions opts = trusting();
  opts.Dial = systemDial();
  opts.Dial.stream = [count](Call call, base::AddrPort to) { return countedDial(count, call, to); };
  return opts;
}

// One exchange whose time, in microseconds, goes into us.
Task<bool> timedExchange(UpstreamPtr u, std::vector<double>* us) {
  auto t0 = wall::now();
  bool ok = co_await exchangeOnce(u);
  us->push_back(std::chrono::duration<double, std::micro>(wall::now() - t0).count());
  co_return ok;
}

// n exchanges started at once on io, each one's time put in us when given; whether all
// were answered.
bool burst(asio::io_context& io, const UpstreamPtr& u, int n, std::vector<double>* us = nullptr) {
  int done = 0;
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(io, us ? timedExchange(u, us) : exchangeOnce(u),
                   [&](std::exception_ptr e, bool answered) {
                     ++done;
                     ok = ok && !e && answered;
                   });
  }
  while (done < n) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  return ok;
}

void BM_Dot64AtOnce(benchmark::State& state) {
  asio::io_context io{1};
  auto count = std::make_shared<Count>();
  UpstreamOptions opts = countingDials(count);
  auto u = upstream(fmt::format("tls://127.0.0.1:{}", server().tls), opts);
  int rounds = 0, worstOpened = 0;
  std::vector<double> us;
  for (auto _ : state) {
    int before = count->opened;
    auto t0 = wall::now();
    if (!burst(io, u, 64)) {
      state.SkipWithError("an exchange failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(wall::now() - t0).count());
    worstOpened = std::max(worstOpened, count->opened - before);
    ++rounds;
  }
  report(state, std::move(us));
  state.counters["opened_per_round_max"] = worstOpened;
  state.counters["kept"] = count->opened - count->closed;
  u->Close();
}

void BM_DohExchangePooled(benchmark::State& state) {
  asio::io_context io{1};
  auto u = upstream(fmt::format("https://127.0.0.1:{}/dns-query", server().https), trusting());
  if (!run(io, exchangeOnce(u))) {  // the HTTP/2 connection, kept from here on
    state.SkipWithError("first exchange failed");
    return;
  }
  timedLoop(state, io, [&] { return exchangeOnce(u); });
  u->Close();
}

// 64 at once on one DoH upstream, over and over: the times of single exchanges (p50, p99),
// those of whole rounds (round_p50_us, round_p99_us) and the connections dialled in all
// (one: HTTP/2 carries every round).
void BM_Doh64AtOnce(benchmark::State& state) {
  asio::io_context io{1};
  auto count = std::make_shared<Count>();
  UpstreamOptions opts = countingDials(count);
  auto u = upstream(fmt::format("https://127.0.0.1:{}/dns-query", server().https), opts);
  if (!run(io, exchangeOnce(u))) {  // the connection dialled before the timing starts
    state.SkipWithError("first exchange failed");
    return;
  }
  // Room made before the timing: growing these while rounds run would put the copies and
  // the page faults of the bench's own bookkeeping into some rounds.
  std::vector<double> us, rounds;
  us.reserve(1 << 22);
  rounds.reserve(1 << 16);
  int64_t writesBefore = count->writes;
  {
    ServerCpu cpu(state);
    cpu.perIteration = 64;
    for (auto _ : state) {
      auto t0 = wall::now();
      if (!burst(io, u, 64, &us)) {
        state.SkipWithError("an exchange failed");
        return;
      }
      rounds.push_back(std::chrono::duration<double, std::micro>(wall::now() - t0).count());
    }
  }
  report(state, std::move(us));
  std::sort(rounds.begin(), rounds.end());
  if (!rounds.empty()) {
    state.counters["round_p50_us"] = rounds[rounds.size() / 2];
    state.counters["round_p99_us"] = rounds[std::min(rounds.size() - 1, rounds.size() * 99 / 100)];
  }
  state.counters["opened"] = count->opened;
  state.counters["writes_per_round"] =
      double(count->writes - writesBefore) / double(std::max<int64_t>(1, state.iterations()));
  u->Close();
}

// A bootstrap server that always gives the same address (an hour's TTL).
class fixedServer final : public bootResolver {
 public:
  void close() override {}
  std::string name() const override { return "fixed"; }
  Task<base::Result<resolved>> resolve(Call, std::string) override {
    co_return resolved{{*base::parseAddr("192.0.2.1")}, 3600};
  }
};

Task<void> lookupLoop(benchmark::State& state, std::shared_ptr<bootstrap> b, uint64_t* allocs) {
  auto warm = co_await b->lookup(Call(), "dns.example.test");
  if (!warm) {
    state.SkipWithError("lookup failed");
    co_return;
  }
  uint64_t before = bench::allocations();
  for (auto _ : state) {
    auto r = co_await b->lookup(Call(), "dns.example.test");
    benchmark::DoNotOptimize(r);
  }
  *allocs = bench::allocations() - before;
}

// A lookup of a fresh cache entry, awaited on the loop: time and heap allocations per lookup.
void BM_BootstrapLookupFresh(benchmark::State& state) {
  asio::io_context io{1};
  std::vector<bootResolverPtr> servers{std::make_shared<fixedServer>()};
  auto b = std::make_shared<bootstrap>(servers, std::chrono::seconds(5),
                                       [] { return base::Clock::now(); });
  uint64_t allocs = 0;
  asio::co_spawn(io, lookupLoop(state, b, &allocs), asio::detached);
  io.run();
  state.counters["allocs_per_lookup"] =
      benchmark::Counter(double(allocs) / double(std::max<int64_t>(1, state.iterations())));
}

BENCHMARK(BM_RawUdpRoundTrip)->UseRealTime();
BENCHMARK(BM_RawUdpFreshSocket)->UseRealTime();
BENCHMARK(BM_UdpExchange)->UseRealTime();
BENCHMARK(BM_DotExchangePooled)->UseRealTime();
BENCHMARK(BM_Dot64AtOnce)->UseRealTime();
BENCHMARK(BM_DohExchangePooled)->UseRealTime();
BENCHMARK(BM_Doh64AtOnce)->UseRealTime();
BENCHMARK(BM_BootstrapLookupFresh);

}  // namespace
}  // namespace orvo::dnsproxy

BENCHMARK_MAIN();

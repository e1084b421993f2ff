// Process identification on Linux with 10,000 open loopback sockets in this process (5,000
// TCP connections, both ends held here): a hit on a fresh table, a whole sock_diag and
// /proc/net read, the inode -> pid scan, a whole lookup, and 64 concurrent lookups of new
// sockets.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "internal/procinfo/linux_system.hpp"
#include "internal/procinfo/resolver.hpp"

namespace orvo::internal::procinfo {
namespace {

constexpr int kConnections = 5000;

// One loopback TCP connection: the listener's end and the client's end as the test holds
// them.
struct Conn {
  int server = -1;
  int client = -1;
  base::AddrPort serverEnd;
  base::AddrPort clientEnd;
};

base::AddrPort localEnd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return base::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

int listener4() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1024) != 0) {
    throw std::runtime_error("no listener");
  }
  return fd;
}

Conn connect(int listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len);
  Conn c;
  c.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.client < 0 || ::connect(c.client, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    throw std::runtime_error("no connection (is the descriptor limit above 10,100?)");
  }
  // Closed with a reset, so that no time-wait entry outlives the run in the shared table.
  linger reset{1, 0};
  ::setsockopt(c.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  c.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (c.server >= 0) ::setsockopt(c.server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  if (c.server < 0) throw std::runtime_error("no accepted connection");
  c.serverEnd = localEnd(c.server);
  c.clientEnd = localEnd(c.client);
  return c;
}

// The connections held for the whole run.
const std::vector<Conn>& connections() {
  static const std::vector<Conn> conns = [] {
    int l = listener4();
    std::vector<Conn> out;
    out.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) out.push_back(connect(l));
    return out;
  }();
  return conns;
}

// The connection as the engine asks for it: the application's end (the client, a port of
// its own) as local.
query clientQuery(const Conn& c) { return *newQuery(kTCP, c.clientEnd, c.serverEnd); }
// The accepted end: its port is the listener's, shared by all 5,000 connections.
query serverQuery(const Conn& c) { return *newQuery(kTCP, c.serverEnd, c.clientEnd); }

uint64_t inodeOf(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

// The engine clock stands still while it lives, so a table stays fresh.
struct FrozenClock {
  FrozenClock() { base::setManualClock(true); }
  ~FrozenClock() { base::setManualClock(false); }
};

// The search of a fresh TCP table of the 10,000 sockets, each lookup for another
// connection: by its client end, and by its accepted end (the worst case: 5,001 entries on
// that port are weighed).
void BM_FreshTableHit(benchmark::State& state) {
  const auto& conns = connections();
  FrozenClock frozen;
  tableCache cache([] { return readSockDiag(kTCP); });
  std::vector<query> qs;
  for (const Conn& c : conns) qs.push_back(state.range(0) == 0 ? clientQuery(c) : serverQuery(c));
  if (!cache.find(qs[0])) state.SkipWithError("the first read failed");
  size_t i = 0;
  for (auto _ : state) {
    auto e = cache.find(qs[i]);
    benchmark::DoNotOptimize(e);
    i = (i + 1) % qs.size();
  }
  state.counters["fetches"] = static_cast<double>(cache.tables());
}
BENCHMARK(BM_FreshTableHit)->Arg(0)->Arg(1)->ArgName("serverSide");

// The owner of one socket from a fresh table, its pid cached (the search and the cache).
void BM_OwnerHit(benchmark::State& state) {
  const auto& conns = connections();
  FrozenClock frozen;
  linuxSystem sys;
  const query q = clientQuery(conns[kConnections / 2]);
  if (!sys.owner(q)) state.SkipWithError("no owner");
  for (auto _ : state) {
    auto o = sys.owner(q);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_OwnerHit);

// A whole LookupTCP of one connection: the owner as above, then the process's basics from
// procfs, with its details and account name from the resolver's caches.
void BM_LookupHit(benchmark::State& state) {
  const auto& conns = connections();
  FrozenClock frozen;
  resolver r(std::make_shared<linuxSystem>());
  const Conn& c = conns[kConnections / 2];
  if (r.lookup(kTCP, c.clientEnd, c.serverEnd).err) state.SkipWithError("no owner");
  for (auto _ : state) {
    auto l = r.lookup(kTCP, c.clientEnd, c.serverEnd);
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_LookupHit);

// A whole read of the TCP table through sock_diag (IPv4 and IPv6 dumps).
void BM_SockDiagFetch(benchmark::State& state) {
  connections();
  size_t entries = 0;
  for (auto _ : state) {
    auto got = readSockDiag(kTCP);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    entries = got->size();
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_SockDiagFetch)->Unit(benchmark::kMillisecond);

// The fallback: a whole read of /proc/net/tcp, tcp6, udp and udp6.
void BM_ProcNetFetch(benchmark::State& state) {
  connections();
  size_t entries = 0;
  for (auto _ : state) {
    auto got = readProcNet();
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    entries = got->size();
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ProcNetFetch)->Unit(benchmark::kMillisecond);

// The scan of /proc/*/fd for the inode of a socket of this process (which holds 10,000
// descriptors), and for an inode that no process holds (every descriptor of the computer
// is looked at).
void BM_InodeScan(benchmark::State& state) {
  const auto& conns = connections();
  const uint64_t inode = state.range(0) == 0 ? inodeOf(conns.back().server) : ~uint64_t(0);
  int64_t pid = 0;
  for (auto _ : state) {
    pid = scanSocketOwner(inode).pid;
    benchmark::DoNotOptimize(pid);
  }
  if (state.range(0) == 0 && pid != ::getpid()) state.SkipWithError("the scan missed");
}
BENCHMARK(BM_InodeScan)->Arg(0)->Arg(1)->ArgName("absent")->Unit(benchmark::kMillisecond);

// 64 threads, each looking up a connection made just before (none of them in any table
// yet), at once through one system: the fetches they caused, on average and at most.
void BM_ConcurrentNewSockets(benchmark::State& state) {
  connections();
  constexpr int kLookups = 64;
  std::atomic<uint64_t> reads{0};
  linuxOptions counted;
  counted.diag = [&reads](proto p) {
    reads.fetch_add(1);
    return readSockDiag(p);
  };
  linuxSystem sys(counted);
  int l = listener4();
  double total = 0;
  uint64_t most = 0;
  int failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Conn> fresh;
    for (int i = 0; i < kLookups; ++i) fresh.push_back(connect(l));
    const uint64_t before = reads.load();
    std::latch start(kLookups);
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    state.ResumeTiming();
    for (int i = 0; i < kLookups; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto o = sys.owner(clientQuery(fresh[i]));
        if (!o || o->pid != ::getpid()) misses.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    state.PauseTiming();
    const uint64_t fetches = reads.load() - before;
    total += static_cast<double>(fetches);
    most = std::max(most, fetches);
    failed += misses.load();
    for (const Conn& c : fresh) {
      ::close(c.client);
      ::close(c.server);
    }
    state.ResumeTiming();
  }
  ::close(l);
  if (failed != 0) state.SkipWithError("a lookup missed its socket");
  state.counters["fetches"] = total / static_cast<double>(state.iterations());
  state.counters["most_fetches"] = static_cast<double>(most);
}
BENCHMARK(BM_ConcurrentNewSockets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvo::internal::procinfo

BENCHMARK_MAIN();

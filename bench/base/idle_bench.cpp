// What an idle relayed connection costs in memory: N relays over loopback TCP, each between
// an accepted socket and a dialled one as the engine holds them (two TcpStreams, the relay's
// coroutines and state, its idle timer, the hook of its call), all idle. The far ends live
// in a child process, so this process holds only the relayed side. Reported per connection:
// the growth of the resident set and of the heap in use. BM_IdleSocketPairs holds the same
// two streams per connection without a relay, which splits the figure into the sockets'
// share and the relay's.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/call.hpp"
#include "base/relay.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"

namespace orvo::base {
namespace {

size_t residentBytes() {
  long pages = 0;
  long resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) throw std::runtime_error("cannot read /proc/self/statm");
  int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  if (got != 2) throw std::runtime_error("cannot parse /proc/self/statm");
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

size_t heapBytes() { return mallinfo2().uordblks; }

// The far ends in a child process: it connects n times to the relays' listening port and
// accepts the n connections the relays dial to its own port, holding all of them until its
// control pipe closes.
struct FarEnds {
  pid_t pid = -1;
  int control = -1;  // closing it ends the child
  uint16_t port = 0;  // where the relays dial
};

[[noreturn]] void runFarEnds(uint16_t relayPort, int n, int portOut, int controlIn) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::_exit(1);
  }
  uint16_t port = ntohs(addr.sin_port);
  if (::write(portOut, &port, sizeof port) != sizeof port) ::_exit(1);
  std::vector<int> held;
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  relay.sin_port = htons(relayPort);
  for (int i = 0; i < n; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) ::_exit(1);
    int s = ::accept(listener, nullptr, nullptr);
    if (s < 0) ::_exit(1);
    held.push_back(c);
    held.push_back(s);
  }
  char c;
  while (::read(controlIn, &c, 1) > 0) {
  }
  ::_exit(0);
}

FarEnds startFarEnds(uint16_t relayPort, int n) {
  int portPipe[2];
  int controlPipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(controlPipe) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(portPipe[0]);
    ::close(controlPipe[1]);
    runFarEnds(relayPort, n, portPipe[1], controlPipe[0]);
  }
  ::close(portPipe[1]);
  ::close(controlPipe[0]);
  FarEnds f{pid, controlPipe[1], 0};
  if (::read(portPipe[0], &f.port, sizeof f.port) != sizeof f.port) {
    throw std::runtime_error("the far ends did not start");
  }
  ::close(portPipe[0]);
  return f;
}

void stopFarEnds(FarEnds& f) {
  ::close(f.control);
  int status = 0;
  ::waitpid(f.pid, &status, 0);
}

Task<void> relayUntilCancelled(Call call, StreamPtr a, StreamPtr b) {
  RelayOptions opts{.idleTimeout = std::chrono::minutes(5)};
  (void)co_await relay(std::move(call), std::move(a), std::move(b), opts);
}

// Accepts n connections and dials one for each. With relays, each pair is relayed as the
// engine does it (a call of its own, cancelled at the end, and an idle limit); without, the
// pair is only held until the end.
Task<void> openConnections(asio::ip::tcp::acceptor* acceptor, asio::ip::tcp::endpoint farEnd,
                           int n, bool relays, std::vector<Call::CancelFn>* cancels,
                           bool* done) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) {
    auto in = co_await acceptTcp(Call(), *acceptor);
    auto out = co_await connectTcp(Call(), farEnd);
    if (!in || !out) throw std::runtime_error("loopback connection failed");
    if (!relays) {
      cancels->push_back([a = StreamPtr(*in), b = StreamPtr(*out)] {
        a->close();
        b->close();
      });
      continue;
    }
    auto [call, cancel] = Call().withCancel();
    cancels->push_back(std::move(cancel));
    spawn(ex, "relay", relayUntilCancelled(call, *in, *out));
  }
  *done = true;
}

// Runs what is ready on the loop until nothing is.
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// n idle connections to the far ends, then everything settled.
void openAll(asio::io_context& io, asio::ip::tcp::acceptor& acceptor, const FarEnds& far, int n,
             bool relays, std::vector<Call::CancelFn>& cancels) {
  asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), far.port);
  bool done = false;
  spawn(io.get_executor(), "open", openConnections(&acceptor, to, n, relays, &cancels, &done));
  while (!done) {
    io.restart();
    io.run_one_for(std::chrono::seconds(1));
  }
  settle(io);
}

void closeAll(asio::io_context& io, std::vector<Call::CancelFn>& cancels) {
  for (auto& c : cancels) c();
  cancels.clear();
  settle(io);
}

void idleConnections(benchmark::State& state, bool relays) {
  int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io(1);
    auto acceptor = listenTcp(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
    if (!acceptor) throw std::runtime_error(acceptor.error().message());
    auto relayPort = acceptor->local_endpoint().port();
    std::vector<Call::CancelFn> cancels;
    cancels.reserve(static_cast<size_t>(n));

    // A first round sets up what every connection shares (pools, caches, the reactor).
    auto warm = startFarEnds(relayPort, 16);
    openAll(io, *acceptor, warm, 16, relays, cancels);
    closeAll(io, cancels);
    stopFarEnds(warm);
    malloc_trim(0);

    size_t rss = residentBytes();
    size_t heap = heapBytes();
    auto far = startFarEnds(relayPort, n);
    openAll(io, *acceptor, far, n, relays, cancels);
    size_t rssIdle = residentBytes();
    size_t heapIdle = heapBytes();
    auto perConnection = [n](size_t grown) {
      return benchmark::Counter(static_cast<double>(grown) / static_cast<double>(n),
                                benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    };
    state.counters["resident_per_conn"] = perConnection(rssIdle - rss);
    state.counters["heap_per_conn"] = perConnection(heapIdle - heap);
    state.counters["buffers_held"] = static_cast<double>(RelayBuffer::inUse());

    closeAll(io, cancels);
    stopFarEnds(far);
  }
}
void BM_IdleRelays(benchmark::State& state) { idleConnections(state, true); }
void BM_IdleSocketPairs(benchmark::State& state) { idleConnections(state, false); }

BENCHMARK(BM_IdleRelays)->Arg(1000)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSocketPairs)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvo::base

BENCHMARK_MAIN();

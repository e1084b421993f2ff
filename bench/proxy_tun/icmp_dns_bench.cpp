// What the stack answers itself: the SERVFAIL built from a failed query, a local echo
// request answered through handle, and DNS answers per second through the stack for real,
// over a TUN device in a network namespace of its own, to a client with up to 256 queries
// in flight over UDP, and over one pipelined TCP connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc_count.hpp"
#include "base/dns.hpp"
#include "base/process.hpp"
#include "proxy/tun/dns.hpp"
#include "proxy/tun/packet.hpp"
#include "proxy/tun/stack.hpp"
#include "support/tun_null.hpp"

namespace orvo::proxy::tun {
namespace {

namespace asio = boost::asio;

// A query of exactly size bytes (at most 140): its name grown until it fits.
std::vector<uint8_t> queryOfSize(size_t size) {
  for (size_t n = 1; n <= 63; ++n) {
    auto q = base::dns::newQuery(std::string(30, 'b') + "." + std::string(n, 'a') + ".example.com",
                                 base::dns::kTypeA);
    if (!q) break;
    auto b = base::dns::pack(*q);
    if (b && b->size() == size) return *b;
  }
  return {};
}

void BM_Servfail100(benchmark::State& state) {
  const auto q = queryOfSize(100);
  if (q.size() != 100) {
    state.SkipWithError("no 100-byte query");
    return;
  }
  for (auto _ : state) {
    auto r = servfail(q);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Servfail100);

// An echo request of ping's usual 56 bytes to a placeholder address, handled and its reply
// written to a device that keeps nothing.
void BM_LocalEchoReply(benchmark::State& state) {
  boost::asio::io_context io;
  Config c;
  (void)setDefaults(c, "linux");  // the defaults alone always pass
  uint64_t written = 0;
  auto st =
      stack::newStack(std::make_shared<testing::NullTunDevice>(
                          io.get_executor(), [&written](std::span<const uint8_t>) { ++written; }),
                      std::make_shared<testing::NullTunHandler>(), c.stackConfig(false));
  std::vector<uint8_t> pkt(20 + 8 + 56);
  const auto src = base::parseAddr("198.18.0.1").value();
  const auto dst = base::parseAddr("198.18.5.7").value();
  putIPv4Header(pkt, src, dst, kProtoICMP, uint16_t(pkt.size()), 1, 0);
  pkt[20] = 8;
  putBe16(pkt.data() + 24, 0x1234);
  for (size_t i = 28; i < pkt.size(); ++i) pkt[i] = uint8_t(i);
  const uint64_t before = bench::allocations();
  for (auto _ : state) st->handle(pkt);
  state.counters["allocs/op"] =
      benchmark::Counter(double(bench::allocations() - before), benchmark::Counter::kAvgIterations);
  if (written != uint64_t(state.iterations()))
    state.SkipWithError("not every request was answered");
}
BENCHMARK(BM_LocalEchoReply);

// Answers every query at once: the query itself as a response.
class AnswerAtOnce final : public Handler {
 public:
  base::Task<base::Result<std::vector<uint8_t>>> HandleDNS(base::Call, std::vector<uint8_t> q,
                                                           Meta) override {
    q[2] |= 0x80;
    co_return q;
  }
  base::Task<void> HandleTCP(base::StreamPtr conn, Meta) override {
    conn->close();
    co_return;
  }
  base::Task<void> HandleUDP(UDPSessionPtr, Meta) override { co_return; }
};

bool ipCommand(std::vector<std::string> args) {
  auto r = base::runProcess(base::Call(), "ip", args, {.env = base::processEnv()});
  return !r.runErr;
}

// The stack on a TUN device with 198.18.0.1/15 in a network namespace of its own, its loop
// on a thread there; the constructing thread stays in the namespace until the end.
class netnsStack {
 public:
  netnsStack() {
    ns_ = "orvo-bench-dns-" + std::to_string(::getpid());
    if (!ipCommand({"netns", "add", ns_})) {
      error_ = "cannot make a network namespace (root needed)";
      return;
    }
    made_ = true;
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (!enter(ns_)) {
      error_ = "cannot enter the namespace";
      return;
    }
    entered_ = true;
    auto dev = openLinuxDevice(io_.get_executor(), "orvodns0");
    if (!dev) {
      error_ = dev.error().message();
      return;
    }
    // A queue of 1000 packets towards the stack: the default 500 drops a burst of 500
    // queries in the kernel before the stack reads them.
    if (!ipCommand({"-n", ns_, "link", "set", "lo", "up"}) ||
        !ipCommand({"-n", ns_, "addr", "add", "198.18.0.1/15", "dev", (*dev)->name()}) ||
        !ipCommand({"-n", ns_, "link", "set", (*dev)->name(), "txqueuelen", "1000", "up"})) {
      error_ = "cannot set the device up";
      return;
    }
    auto a = base::listenTcp(io_.get_executor(),
                             asio::ip::tcp::endpoint(asio::ip::make_address("198.18.0.1"), 0));
    if (!a) {
      error_ = a.error().message();
      return;
    }
    Config c;
    (void)setDefaults(c, "linux");
    st_ = stack::newStack(*dev, std::make_shared<AnswerAtOnce>(), c.stackConfig(false));
    (void)st_->addListener(std::make_shared<base::TcpListener>(std::move(*a)));
    st_->run();
    loop_ = std::thread([this] {
      if (enter(ns_)) io_.run();
    });
  }
  ~netnsStack() {
    if (st_) {
      auto f = asio::co_spawn(io_, st_->shutdown(), asio::use_future);
      (void)f.get();
    }
    work_.reset();
    if (loop_.joinable()) loop_.join();
    st_.reset();
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
    if (made_) (void)ipCommand({"netns", "del", ns_});
  }
  const std::string& error() const { return error_; }
  TunnelStats stats() {
    auto f = asio::co_spawn(
        io_, [s = st_]() -> base::Task<TunnelStats> { co_return s->stats(); }, asio::use_future);
    return f.get();
  }

 private:
  static bool enter(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  std::string ns_;
  std::string error_;
  bool made_ = false;
  bool entered_ = false;
  int home_ = -1;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread loop_;
  std::shared_ptr<stack> st_;
};

// A socket of the given type connected to 198.18.0.2:53 with a 4 MiB receive buffer, reads
// giving up after 2 s.
int dnsSocket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{2, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Room for every answer in flight: the default buffer holds about 300 small datagrams.
  const int rcvbuf = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  (void)::inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr int kBatch = 20000;  // queries answered per iteration

// Queries over UDP with up to range(0) in flight; a read that waits 2 s counts every query
// still in flight as lost.
void BM_DnsThroughStackUDP(benchmark::State& state) {
  netnsStack ns;
  if (!ns.error().empty()) {
    state.SkipWithError(ns.error().c_str());
    return;
  }
  const int fd = dnsSocket(SOCK_DGRAM);
  if (fd < 0) {
    state.SkipWithError("no socket");
    return;
  }
  const int window = static_cast<int>(state.range(0));
  auto query = base::dns::pack(*base::dns::newQuery("example.org", base::dns::kTypeA)).value();
  std::vector<uint8_t> answer(512);
  uint64_t answered = 0, lost = 0;
  uint16_t id = 0;
  for (auto _ : state) {
    int sent = 0, inFlight = 0, done = 0;
    while (done < kBatch) {
      while (inFlight < window && sent < kBatch) {
        putBe16(query.data(), ++id);
        if (::send(fd, query.data(), query.size(), 0) < 0) break;
        ++sent;
        ++inFlight;
      }
      if (::recv(fd, answer.data(), answer.size(), 0) < 0) {
        lost += uint64_t(inFlight);
        done += inFlight;
        inFlight = 0;
        continue;
      }
      ++answered;
      ++done;
      --inFlight;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(int64_t(answered));
  state.counters["lost"] = double(lost);
  state.counters["queueDrops"] = double(ns.stats().QueueDrops);
}
BENCHMARK(BM_DnsThroughStackUDP)->Arg(256)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

// Queries over one TCP connection, range(0) written ahead of the answers.
void BM_DnsThroughStackTCP(benchmark::State& state) {
  netnsStack ns;
  if (!ns.error().empty()) {
    state.SkipWithError(ns.error().c_str());
    return;
  }
  const int fd = dnsSocket(SOCK_STREAM);
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  const int window = static_cast<int>(state.range(0));
  auto query = base::dns::pack(*base::dns::newQuery("example.org", base::dns::kTypeA)).value();
  std::vector<uint8_t> framed(2 + query.size());
  putBe16(framed.data(), uint16_t(query.size()));
  std::copy(query.begin(), query.end(), framed.begin() + 2);
  std::vector<uint8_t> in(1 << 16);
  size_t have = 0;
  uint64_t answered = 0;
  bool broken = false;
  for (auto _ : state) {
    int sent = 0, inFlight = 0, done = 0;
    while (done < kBatch && !broken) {
      while (inFlight < window && sent < kBatch) {
        if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) < 0) break;
        ++sent;
        ++inFlight;
      }
      const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
      if (n <= 0) {
        broken = true;
        break;
      }
      have += size_t(n);
      size_t at = 0;
      while (have - at >= 2 && have - at >= 2 + size_t(be16(in.data() + at))) {
        at += 2 + be16(in.data() + at);
        ++answered;
        ++done;
        --inFlight;
      }
      std::copy(in.begin() + long(at), in.begin() + long(have), in.begin());
      have -= at;
    }
  }
  ::close(fd);
  if (broken) state.SkipWithError("the connection ended");
  state.SetItemsProcessed(int64_t(answered));
}
BENCHMARK(BM_DnsThroughStackTCP)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvo::proxy::tun

// Control channel throughput: "ping" round trips over the control socket, and the cost of
// one Broadcast to 100 authenticated connections.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task.hpp"
#include "internal/ipc/ipc.hpp"
#include "internal/rpc/rpc.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvo;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A server on one loop thread, listening in a temporary folder.
class Bench {
 public:
  Bench() : loops_(1) {
    std::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/rpc-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/control.sock";
    srv_ = internal::rpc::NewServer([](std::string_view) {});
    srv_->Token = [] { return std::string(kToken); };
    srv_->PeerPID = [](base::Stream& s) { return internal::ipc::PeerPID(s); };
    loops_.start();
    std::promise<void> ready;
    asio::post(loops_.context(0), [&] {
      acceptor_.emplace(std::move(*internal::ipc::Listen(loops_.next(), path_)));
      asio::co_spawn(loops_.context(0), srv_->Serve(*acceptor_), asio::detached);
      ready.set_value();
    });
    ready.get_future().wait();
  }

  ~Bench() {
    std::promise<void> closed;
    asio::post(loops_.context(0), [&] {
      acceptor_->close();
      closed.set_value();
    });
    closed.get_future().wait();
    loops_.stop();
    acceptor_.reset();
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A socket that authenticated with the token.
  int dialAuthed() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) std::abort();
    std::string auth =
        std::string(R"({"id":0,"method":"auth","params":{"token":")") + kToken + "\"}}\n";
    writeAll(fd, auth);
    readLines(fd, 1);
    return fd;
  }

  internal::rpc::Server& server() { return *srv_; }

  static void writeAll(int fd, std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      b.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until n line feeds came; returns false at the end of the stream.
  static bool readLines(int fd, int n) {
    char buf[65536];
    while (n > 0) {
      ssize_t got = ::read(fd, buf, sizeof(buf));
      if (got <= 0) return false;
      for (ssize_t i = 0; i < got; ++i) n -= buf[i] == '\n';
    }
    return true;
  }

 private:
  base::Loops loops_;
  std::string dir_;
  std::string path_;
  std::shared_ptr<internal::rpc::Server> srv_;
  std::optional<asio::local::stream_protocol::acceptor> acceptor_;
};

// One server for every run of the ping benchmark; its threads share it.
Bench& pingBench() {
  static Bench bench;
  return bench;
}

// Each iteration sends a batch of pings in one write and reads their answers; the batch is
// the in-flight limit, so the server always has work.
constexpr int kBatch = 64;

void BM_Ping(benchmark::State& state) {
  int fd = pingBench().dialAuthed();
  std::string batch;
  for (int i = 0; i < kBatch; ++i)
    batch += R"({"id":1,"method":"ping"})"
             "\n";
  for (auto _ : state) {
    Bench::writeAll(fd, batch);
    if (!Bench::readLines(fd, kBatch)) state.SkipWithError("connection closed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  ::close(fd);
}
BENCHMARK(BM_Ping)->Threads(1)->Threads(16)->UseRealTime();

void BM_Broadcast100(benchmark::State& state) {
  Bench bench;
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) fds.push_back(bench.dialAuthed());
  // One reader keeps every client drained, so the queues do not fill up.
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    char buf[65536];
    while (!stop.load()) {
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (auto& e : p) {
        if ((e.revents & POLLIN) != 0) (void)!::read(e.fd, buf, sizeof(buf));
      }
    }
  });
  internal::rpc::Value value(
      std::map<std::string, int64_t>{{"up", 123456}, {"down", 654321}, {"conns", 42}});
  for (auto _ : state) bench.server().Broadcast("tick", value);
  state.SetItemsProcessed(state.iterations());
  stop = true;
  drain.join();
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_Broadcast100);

}  // namespace

BENCHMARK_MAIN();

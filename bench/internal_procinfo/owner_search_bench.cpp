// The search for a new socket's process (the descriptor that holds it) in an application
// that keeps 8 connections going, as the connection test's client does: a child process
// holds 8 UDP sockets and, each round, closes one (the oldest, or one picked at random) and
// makes a new one, which takes the freed descriptor number. Measured per search:
// - kept: socketOwnerSearch, the lookup's search (kept descriptor folders, numbers read
//   nearest the last hit first);
// - last8: the order the lookup had before it, the last 8 holders' descriptors latest
//   first, then the last owners' folders listed, then every process (scanSocketOwner);
// - full: every process in /proc, in its order.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "internal/procinfo/linux_system.hpp"

namespace orvo::internal::procinfo {
namespace {

// The child: 8 sockets; each byte from the parent replaces one (0: the oldest, 1: one at
// random) and answers with the new socket's descriptor and inode.
class churningApp {
 public:
  explicit churningApp(bool random) {
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      serve(toChild[0], fromChild[1], random);
      _exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
    for (int i = 0; i < 8; ++i) next();
  }
  churningApp(const churningApp&) = delete;
  churningApp& operator=(const churningApp&) = delete;
  ~churningApp() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  // Replaces one socket: the new one's descriptor and inode.
  std::pair<int, uint64_t> next() {
    const char c = 0;
    std::array<uint64_t, 2> got{};
    if (::write(to_, &c, 1) != 1 || ::read(from_, got.data(), sizeof got) != sizeof got) {
      throw std::runtime_error("the child ended");
    }
    return {static_cast<int>(got[0]), got[1]};
  }

 private:
  static void serve(int in, int out, bool random) {
    std::vector<int> fds;  // the oldest first
    std::minstd_rand rng(7);
    char c = 0;
    while (::read(in, &c, 1) == 1) {
      if (fds.size() == 8) {
        const size_t at = random ? rng() % fds.size() : 0;
        ::close(fds[at]);
        fds.erase(fds.begin() + static_cast<ptrdiff_t>(at));
      }
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      fds.push_back(fd);
      struct stat st {};
      ::fstat(fd, &st);
      const std::array<uint64_t, 2> got{static_cast<uint64_t>(fd), st.st_ino};
      if (::write(out, got.data(), sizeof got) != sizeof got) break;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

enum searchKind { kKept = 0, kLast8 = 1, kFull = 2 };

void BM_NewSocketOwner(benchmark::State& state) {
  const auto kind = static_cast<searchKind>(state.range(0));
  churningApp app(state.range(1) != 0);
  socketOwnerSearch kept;
  std::vector<socketHolder> last;  // the last holders, latest first
  std::vector<int64_t> owners;
  int64_t wrong = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto [fd, inode] = app.next();
    state.ResumeTiming();
    socketHolder h;
    switch (kind) {
      case kKept:
        h = kept.find(inode);
        break;
      case kLast8:
        h = scanSocketOwner(inode, owners, last);
        break;
      case kFull:
        h = scanSocketOwner(inode);
        break;
    }
    state.PauseTiming();
    if (h.pid != app.pid() || h.fd != fd) ++wrong;
    std::erase(last, h);
    last.insert(last.begin(), h);
    if (last.size() > 8) last.pop_back();
    owners.assign(1, h.pid);
    state.ResumeTiming();
  }
  if (wrong != 0) state.SkipWithError("a search gave another holder");
}
BENCHMARK(BM_NewSocketOwner)
    ->ArgsProduct({{kKept, kLast8, kFull}, {0, 1}})
    ->ArgNames({"search", "random"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvo::internal::procinfo

BENCHMARK_MAIN();

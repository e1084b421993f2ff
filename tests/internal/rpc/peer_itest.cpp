// The control channel with another process at the far end: a forked client whose process
// id the server learns from the socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "harness.hpp"
#include "internal/rpc/auth.hpp"
#include "support/child_process.hpp"

namespace orvo::internal::rpc {
namespace {

using nlohmann::json;
using testing::Harness;
using testing::LineClient;

constexpr const char* kToken = "f00df00df00df00df00df00df00df00df00df00df00df00df00df00df00df00d";

// Waits for a child to end (killing it when it hangs) and returns its exit status, or -1.
int waitExit(pid_t pid) {
  auto st = ::orvo::testing::waitChildEnd(pid, testing::kHang);
  if (!st && errno == ETIMEDOUT) {
    ADD_FAILURE() << "child " << pid << " did not end";
    ::kill(pid, SIGKILL);
    st = ::orvo::testing::waitChildEnd(pid, testing::kHang);
  }
  return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

// A forked process that connects to the control socket and relays bytes between it and
// two pipes to this process, so that the socket's peer is another process than ours. The
// child makes only system calls between fork and _exit.
struct Relay {
  pid_t pid = -1;
  LineClient io;
};

Relay startRelay(const std::string& path) {
  int to[2];
  int from[2];
  EXPECT_EQ(::pipe(to), 0);
  EXPECT_EQ(::pipe(from), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to[1]);
    ::close(from[0]);
    int fd = ::orvo::testing::connectUnixFd(path);
    if (fd < 0) _exit(1);
    auto writeAll = [](int out, const char* p, ssize_t n) {
      while (n > 0) {
        ssize_t w = ::write(out, p, static_cast<size_t>(n));
        if (w <= 0) _exit(1);
        p += w;
        n -= w;
      }
    };
    pollfd fds[2] = {{to[0], POLLIN, 0}, {fd, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0) _exit(0);
        writeAll(i == 0 ? fd : from[1], buf, n);
      }
    }
  }
  ::close(to[0]);
  ::close(from[1]);
  return Relay{pid, LineClient(from[0], to[1])};
}

TEST(PeerProcess, ProofMustBeMadeForThePeer) {
  Harness h;
  h.srv->Token = [] { return std::string(kToken); };
  h.srv->Handle("echo", [](Call, std::shared_ptr<Conn>, base::json::RawJSON params) -> Task<Result<Value>> {
    co_return Value(std::move(params));
  });
  h.listen();
  Relay relay = startRelay(h.path());
  LineClient& c = relay.io;
  const int64_t self = ::getpid();
  const int64_t peer = relay.pid;

  auto challenge = [&c] {
    std::string nonceC(64, 'c');
    auto r = c.call(
        json{{"id", 1}, {"method", "auth.challenge"}, {"params", {{"nonce", nonceC}}}}.dump());
    return std::make_pair(nonceC, r["result"]["nonce"].get<std::string>());
  };
  auto auth = [&c](const std::string& proof, int64_t pid) {
    return c.call(
        json{{"id", 2}, {"method", "auth"}, {"params", {{"proof", proof}, {"pid", pid}}}}.dump());
  };

  // A correct proof made for this process, presented by the relay: a relayed proof.
  auto [nc, ns] = challenge();
  EXPECT_EQ(
      auth(ClientProof(kToken, nc, ns, self), self)["error"],
      json({{"code", "AUTH"}, {"message", "not allowed: the proof was made for another process"}}));
  EXPECT_TRUE(h.waitLog(
      fmt::format("rpc: auth from pid {} claimed pid {} (a relayed proof?); refused", peer, self)));

  // A proof for the peer's own process id.
  std::tie(nc, ns) = challenge();
  EXPECT_EQ(auth(ClientProof(kToken, nc, ns, peer), peer),
            json({{"id", 2}, {"result", json::object()}}));
  EXPECT_EQ(c.call(R"({"id":3,"method":"echo","params":[3]})"),
            json::parse(R"({"id":3,"result":[3]})"));

  relay.io = LineClient();
  EXPECT_EQ(waitExit(relay.pid), 0);
}

}  // namespace
}  // namespace orvo::internal::rpc

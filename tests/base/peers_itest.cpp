// The test support that proves a peer the test's own: who holds a port, a daemon start that
// moves off a port a neighbour took, and ports held shut.
#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/peers.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvo::testing {
namespace {

// A stand-in daemon: binds 127.0.0.1:PORT (TCP listening, or UDP; 0: the kernel's pick) in
// itself or, with "fork", in a child, and says "bound N"; a port it cannot have leaves it
// running without one, so that only the ownership of the port tells it from whoever holds
// it.
constexpr const char* kHolder = R"(import os, signal, socket, sys, time
kind, port = sys.argv[1], int(sys.argv[2])
if len(sys.argv) > 3:
    child = os.fork()
    if child > 0:
        signal.signal(signal.SIGTERM, lambda *_: (os.kill(child, signal.SIGKILL), os._exit(0)))
        os.wait()
        sys.exit(0)
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
try:
    s.bind(("127.0.0.1", port))
    if kind == "tcp":
        s.listen(4)
    print("bound %d" % s.getsockname()[1], flush=True)
except OSError as e:
    print("not bound: errno %d" % e.errno, flush=True)
time.sleep(600)
)";

// A socket of the test process itself bound to a port of 127.0.0.1 (0: the kernel's pick),
// listening when TCP; closed when the object goes.
class OwnSocket {
 public:
  OwnSocket(Proto proto, uint16_t port) {
    fd_ = ::socket(AF_INET, (proto == Proto::tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
    if (proto == Proto::tcp) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~OwnSocket() { ::close(fd_); }
  OwnSocket(const OwnSocket&) = delete;
  OwnSocket& operator=(const OwnSocket&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

const char* kindOf(Proto proto) { return proto == Proto::tcp ? "tcp" : "udp"; }

class PeerPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM(found, "python3");
    python_ = *found;
  }
  void TearDown() override { daemons_.clear(); }

  std::vector<std::string> holder(Proto proto, uint16_t port, bool fork = false) const {
    std::vector<std::string> argv = {python_, "-u", "-c", kHolder, kindOf(proto),
                                     std::to_string(port)};
    if (fork) argv.push_back("fork");
    return argv;
  }

  std::string python_;
  TempDir dir_;
  std::vector<Daemon> daemons_;
};

TEST_F(PeerPorts, HoldersAreTheDaemonsTreeOrNamed) {
  const std::string me = "pid " + std::to_string(::getpid()) + " (";
  for (Proto proto : {Proto::tcp, Proto::udp}) {
    SCOPED_TRACE(kindOf(proto));
    // The test's own socket on the port a daemon was told to take: named, never the
    // daemon's, though the daemon runs (and would answer nothing).
    OwnSocket mine(proto, 0);
    auto loser = Daemon::start(holder(proto, mine.port()), dir_.file("loser.out"));
    ASSERT_TRUE(loser);
    ASSERT_TRUE(waitUntil([&] { return loser->log().find("not bound") != std::string::npos; }));
    PortHolders h = portHolders(loser->pid(), mine.port(), proto);
    EXPECT_FALSE(h.ours);
    EXPECT_EQ(h.foreign.substr(0, me.size()), me);
    // A TCP port bound but not listening: no listener, neither.
    ClosedPort closed(Proto::tcp);
    PortHolders none = portHolders(loser->pid(), closed.port(), Proto::tcp);
    EXPECT_FALSE(none.ours);
    EXPECT_EQ(none.foreign, "");

    for (bool fork : {false, true}) {
      SCOPED_TRACE(fork ? "bound by a child of the daemon" : "bound by the daemon");
      auto d = Daemon::start(holder(proto, 0, fork), dir_.file("holder.out"));
      ASSERT_TRUE(d);
      unsigned port = 0;
      ASSERT_TRUE(waitUntil([&] { return std::sscanf(d->log().c_str(), "bound %u", &port) == 1; }))
          << d->log();
      PortHolders got = portHolders(d->pid(), static_cast<uint16_t>(port), proto);
      EXPECT_TRUE(got.ours) << d->log();
      EXPECT_EQ(got.foreign, "");
      // Seen from another daemon, the same socket is someone else's.
      PortHolders seen = portHolders(loser->pid(), static_cast<uint16_t>(port), proto);
      EXPECT_FALSE(seen.ours);
      const std::string named = fork ? "pid " : "pid " + std::to_string(d->pid()) + " (";
      EXPECT_EQ(seen.foreign.substr(0, named.size()), named) << seen.foreign;
      EXPECT_NE(seen.foreign.find("-c import os, signal, socket"), std::string::npos)
          << seen.foreign;
    }
  }
}

// A neighbour takes the picked port between the pick and the daemon's bind (here the test
// itself, from argvFor): the daemon, which runs on without a port, is stopped and another
// is started on other ports, up on its own.
TEST_F(PeerPorts, AStartMovesOffAPortTakenBeforeItsBind) {
  for (Proto proto : {Proto::tcp, Proto::udp}) {
    SCOPED_TRACE(kindOf(proto));
    daemons_.clear();
    std::vector<std::unique_ptr<OwnSocket>> taken;
    std::vector<std::vector<uint16_t>> tries;
    auto ports = startOnFreePorts(
        daemons_, dir_, std::string("moved-") + kindOf(proto),
        {proto == Proto::tcp ? Serves::tcp : Serves::udp}, [&](const std::vector<uint16_t>& p) {
          if (tries.empty()) taken.push_back(std::make_unique<OwnSocket>(proto, p[0]));
          tries.push_back(p);
          return holder(proto, p[0]);
        });
    ASSERT_TRUE(ports);
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(*ports, tries[1]);
    EXPECT_NE(tries[1][0], tries[0][0]);
    ASSERT_EQ(daemons_.size(), 2u);
    EXPECT_FALSE(daemons_[0].running());  // stopped, not left on a port it lost
    EXPECT_TRUE(portHolders(daemons_[1].pid(), (*ports)[0], proto).ours);
  }
}

// Every try loses its port: the start fails naming each port and its holder.
TEST_F(PeerPorts, AStartThatNeverOwnsItsPortNamesTheHolders) {
  std::vector<std::unique_ptr<OwnSocket>> taken;
  ::testing::TestPartResultArray failures;
  std::optional<std::vector<uint16_t>> ports;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    ports = startOnFreePorts(daemons_, dir_, "lost", {Serves::tcp},
                             [&](const std::vector<uint16_t>& p) {
                               taken.push_back(std::make_unique<OwnSocket>(Proto::tcp, p[0]));
                               return holder(Proto::tcp, p[0]);
                             });
  }
  EXPECT_FALSE(ports);
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  EXPECT_NE(message.find("lost did not come up on ports of its own:"), std::string::npos)
      << message;
  ASSERT_EQ(taken.size(), 5u);
  for (const auto& t : taken) {
    const std::string named = "TCP port " + std::to_string(t->port()) + " is held by pid " +
                              std::to_string(::getpid()) + " (";
    EXPECT_NE(message.find(named), std::string::npos) << message;
  }
  for (const Daemon& d : daemons_) EXPECT_FALSE(d.running());
}

TEST(ClosedPort, RefusesAndKeepsThePort) {
  for (Proto proto : {Proto::tcp, Proto::udp}) {
    SCOPED_TRACE(kindOf(proto));
    ClosedPort closed(proto);
    ASSERT_NE(closed.port(), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(closed.port());
    const int type = proto == Proto::tcp ? SOCK_STREAM : SOCK_DGRAM;
    // Refused: a TCP connection at once, a datagram by the "port unreachable" it draws
    // (reported on the sender's next call).
    int c = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int rc = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (proto == Proto::udp) {
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(::send(c, "x", 1, 0), 1);
      char b[4];
      timeval limit{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      rc = static_cast<int>(::recv(c, b, sizeof b, 0));
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    ::close(c);
    // No one else binds it, SO_REUSEADDR or not.
    int other = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(other);
  }
}

}  // namespace
}  // namespace orvo::testing

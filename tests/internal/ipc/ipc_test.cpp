/*
 * Tests Listen, which replaces whatever file is at a path with a UNIX-domain socket open to every
 * user and returns an acceptor or a bind error, and PeerPID/PeerPIDOf, which report the process on
 * the other end of a connection. acceptPeer accepts one connection by running the io_context to
 * completion and returns what PeerPID reports. A forked child makes the reported process differ
 * from the test's own.
 */
#include "internal/ipc/ipc.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/memory_pipe.hpp"
#include "base/socket_stream.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

namespace orvo::internal::ipc {
namespace {

namespace fs = std::filesystem;

// Accepts one connection on the acceptor and returns the peer's process id as PeerPID
// sees it.
std::pair<int64_t, bool> acceptPeer(asio::io_context& io,
                                    asio::local::stream_protocol::acceptor& acceptor) {
  // {-1, false} stays when the accept fails, which differs from PeerPID's own "unknown" answer of
  // {0, false}.
  std::pair<int64_t, bool> out{-1, false};
  asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        auto s = co_await base::acceptUnix(base::Call::background(), acceptor);
        if (!s) co_return;
        out = PeerPID(**s);
      },
      [](std::exception_ptr e) {
        // An exception thrown in the coroutine is rethrown from io.run(), so it fails the test.
        if (e) std::rethrow_exception(e);
      });
  // run() returns once the single coroutine has finished; restart() lets later calls reuse the
  // same io_context.
  io.run();
  io.restart();
  return out;
}

TEST(Listen, ReplacesAnOldSocketFileAndOpensItToEveryone) {
  testing::TempDir dir;
  std::string path = dir.file("control.sock");
  {
    // A socket file left behind by an earlier run.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = testing::unixAddress(path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ::close(fd);
  }
  // A socket file with no listener refuses connections, so connecting yields -1.
  ASSERT_EQ(testing::connectUnixFd(path), -1);  // nobody listens there

  asio::io_context io;
  auto acceptor = Listen(io.get_executor(), path);
  ASSERT_TRUE(acceptor) << acceptor.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The 07777 mask also keeps the setuid, setgid and sticky bits, so the check requires exactly rw
  // for owner, group and others.
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  int fd = testing::connectUnixFd(path);
  ASSERT_GE(fd, 0);
  // The test connected to itself, so the peer is this process.
  EXPECT_EQ(acceptPeer(io, *acceptor), std::make_pair(static_cast<int64_t>(::getpid()), true));
  ::close(fd);
}

TEST(Listen, ReplacesAnyFileAndReportsAFailureToListen) {
  testing::TempDir dir;
  std::string path = dir.file("control.sock");
  // A plain file at the path is replaced as well.
  std::ofstream(path) << "stale";
  asio::io_context io;
  EXPECT_TRUE(Listen(io.get_executor(), path));

  auto missing = Listen(io.get_executor(), dir.file("no/such/folder.sock"));
  ASSERT_FALSE(missing);
  // The message has the form "listen unix <path>: bind: <error text>", with the error text in
  // lower case.
  EXPECT_EQ(missing.error().message(),
            "listen unix " + (dir.file("no/such/folder.sock")) + ": bind: no such file or directory");
}

TEST(PeerPID, IsTheProcessThatConnected) {
  testing::TempDir dir;
  std::string path = dir.file("control.sock");
  asio::io_context io;
  auto acceptor = Listen(io.get_executor(), path);
  ASSERT_TRUE(acceptor);

  // The child only makes system calls between fork and _exit; it stays until the parent
  // closes the release pipe.
  int ready[2];
  // The ready pipe carries the connect outcome (1 for success, 0 for failure) to the parent; the
  // release pipe keeps the child alive while the parent accepts, because the child's read blocks
  // until the parent closes the write end and it reads end of file.
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);
    int fd = testing::connectUnixFd(path);
    char b = fd >= 0 ? 1 : 0;
    (void)!::write(ready[1], &b, 1);
    (void)!::read(release[0], &b, 1);
    // Exit status 0 only when the connect worked; the parent checks it with waitpid.
    _exit(fd >= 0 ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char b = 0;
  // Waiting for the report ensures a connection is pending before accepting.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 1);
  // The peer is the child, not the test process.
  EXPECT_EQ(acceptPeer(io, *acceptor), std::make_pair(static_cast<int64_t>(child), true));
  ::close(ready[0]);
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
}

TEST(PeerPID, UnknownForOtherStreams) {
  asio::io_context io;
  auto [a, b] = base::memoryPipe(io.get_executor());
  // A memory pipe has no peer process, and neither does an invalid descriptor: both give {0,
  // false}.
  EXPECT_EQ(PeerPID(*a), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(PeerPIDOf(-1), std::make_pair(int64_t{0}, false));
}

}  // namespace
}  // namespace orvo::internal::ipc

// Two connected streams for tests: loopback TCP (IPv4 or IPv6, port 0), a UNIX socket in a
// temporary folder, a memory pipe, or descriptor streams over a socket pair.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/fd_stream.hpp"
#include "base/memory_pipe.hpp"
#include "base/socket_stream.hpp"
#include "support/temp_dir.hpp"

namespace orvo::testing {

enum class PairKind { tcp4, tcp6, unix, pipe, fd };

inline std::string pairKindName(PairKind k) {
  switch (k) {
    case PairKind::tcp4:
      return "Tcp4";
    case PairKind::tcp6:
      return "Tcp6";
    case PairKind::unix:
      return "Unix";
    case PairKind::pipe:
      return "Pipe";
    case PairKind::fd:
      return "Fd";
  }
  return "?";
}

using StreamPair = std::pair<base::StreamPtr, base::StreamPtr>;

// The first stream is the dialling side. A UNIX socket is made in dir ("s.sock"); the pipe
// takes pipeOptions; the descriptor streams share a UNIX socket pair. Fails when the family has no loopback here (IPv6 may be off): skip
// the test then.
inline base::Task<base::Result<StreamPair>> connectedPair(PairKind kind, const TempDir& dir,
                                                          base::PipeOptions pipeOptions) {
  namespace asio = boost::asio;
  using base::fail;
  auto ex = co_await asio::this_coro::executor;
  if (kind == PairKind::pipe) {
    auto [x, y] = base::memoryPipe(ex, pipeOptions);
    co_return StreamPair(x, y);
  }
  if (kind == PairKind::fd) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      co_return fail(base::osError(
          boost::system::error_code(errno, boost::system::system_category()), "socketpair"));
    }
    co_return StreamPair(std::make_shared<base::FdStream>(ex, fds[0]),
                         std::make_shared<base::FdStream>(ex, fds[1]));
  }
  if (kind == PairKind::unix) {
    auto acc = base::listenUnix(ex, dir.file("s.sock"));
    if (!acc) co_return fail(acc.error());
    auto c = co_await base::connectUnix(base::Call(), dir.file("s.sock"));
    if (!c) co_return fail(c.error());
    auto s = co_await base::acceptUnix(base::Call(), *acc);
    if (!s) co_return fail(s.error());
    co_return StreamPair(*c, *s);
  }
  auto loop = kind == PairKind::tcp4 ? asio::ip::address(asio::ip::address_v4::loopback())
                                     : asio::ip::address(asio::ip::address_v6::loopback());
  auto acc = base::listenTcp(ex, asio::ip::tcp::endpoint(loop, 0));
  if (!acc) co_return fail(acc.error());
  auto c = co_await base::connectTcp(base::Call(), acc->local_endpoint());
  if (!c) co_return fail(c.error());
  auto s = co_await base::acceptTcp(base::Call(), *acc);
  if (!s) co_return fail(s.error());
  co_return StreamPair(*c, *s);
}

// The same with default pipe options (an overload: a default argument would be built in
// the caller's co_await statement, which g++ 12 destroys twice).
inline base::Task<base::Result<StreamPair>> connectedPair(PairKind kind, const TempDir& dir) {
  base::PipeOptions defaults;
  return connectedPair(kind, dir, std::move(defaults));
}

}  // namespace orvo::testing

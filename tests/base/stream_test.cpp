// The stream contract (tests/support/stream_conformance.hpp) over every stream of base, then
// what is particular to the sockets, and a call bound to a stream's deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>

#include "base/memory_pipe.hpp"
#include "base/scope_exit.hpp"
#include "base/socket_stream.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/stream_conformance.hpp"
#include "support/stream_pair.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;
using testing::failedWith;
using testing::runTask;
using testing::succeeded;
using tcp = asio::ip::tcp;

using testing::Background;
using testing::PairKind;

std::string text(const std::vector<char>& v, size_t n) { return std::string(v.data(), n); }

TEST(SocketStream, AddressesAndNativeSocket) {
  asio::io_context io;
  testing::TempDir dir;
  for (PairKind kind : {PairKind::tcp4, PairKind::tcp6, PairKind::unix}) {
    auto pair = runTask(io, testing::connectedPair(kind, dir));
    if (!pair) continue;  // no IPv6 loopback here
    auto& [client, server] = *pair;
    EXPECT_EQ(client->localAddress(), server->remoteAddress());
    EXPECT_EQ(client->remoteAddress(), server->localAddress());
    if (kind == PairKind::unix) {
      EXPECT_EQ(server->localAddress(), dir.file("s.sock"));
      EXPECT_EQ(server->remoteAddress(), "");  // the client's socket has no name
      // The native socket is there for the caller: the peer's credentials are our own.
      auto& sock = dynamic_cast<UnixStream&>(*server).socket();
      ucred cred{};
      socklen_t len = sizeof cred;
      ASSERT_EQ(::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
      EXPECT_EQ(cred.pid, ::getpid());
      continue;
    }
    std::string prefix = kind == PairKind::tcp4 ? "127.0.0.1:" : "[::1]:";
    EXPECT_EQ(server->localAddress().rfind(prefix, 0), 0u) << server->localAddress();
    EXPECT_EQ(client->localAddress().rfind(prefix, 0), 0u) << client->localAddress();
    asio::ip::tcp::no_delay noDelay;
    dynamic_cast<TcpStream&>(*client).socket().get_option(noDelay);
    EXPECT_TRUE(noDelay.value());
  }
}

TEST(SocketStream, KeepAlive) {
  asio::io_context io;
  testing::TempDir dir;
  auto pair = runTask(io, testing::connectedPair(PairKind::tcp4, dir));
  ASSERT_TRUE(pair);
  auto& sock = dynamic_cast<TcpStream&>(*pair->first).socket();
  auto option = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(sock.native_handle(), level, name, &v, &len), 0);
    return v;
  };
  EXPECT_TRUE(setKeepAlive(sock, 0s));
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_TRUE(setKeepAlive(sock, 30s));
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 30);
}

TEST(SocketStream, TryReadSomeNeverWaits) {
  asio::io_context io;
  testing::TempDir dir;
  for (PairKind kind : {PairKind::tcp4, PairKind::unix}) {
    auto pair = runTask(io, testing::connectedPair(kind, dir));
    ASSERT_TRUE(pair) << pair.error().message();
    auto& [a, b] = *pair;
    std::vector<char> buf(16);
    EXPECT_FALSE(a->tryReadSome(asio::buffer(buf)).has_value());  // nothing there
    runTask(io, [&, b = b]() -> Task<void> {
      EXPECT_TRUE(co_await b->writeAll(asio::buffer(std::string("abc"))));
      EXPECT_TRUE(b->closeWrite());
    }());
    auto n = a->tryReadSome(asio::buffer(buf));
    ASSERT_TRUE(n.has_value());
    ASSERT_TRUE(succeeded(*n));
    EXPECT_EQ(text(buf, **n), "abc");
    n = a->tryReadSome(asio::buffer(buf));
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(failedWith(*n, ErrEOF()));
    EXPECT_TRUE(a->setReadDeadline(Clock::now() - 1s));
    n = a->tryReadSome(asio::buffer(buf));
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(failedWith(*n, ErrTimeout()));
    a->close();
    n = a->tryReadSome(asio::buffer(buf));
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(failedWith(*n, ErrClosed()));
  }
}

// A read that waited for the end, and every read after it, report the end: the socket
// becomes readable no more after it, so a read that waited for that would never return.
TEST(SocketStream, TheEndStaysTheEnd) {
  asio::io_context io;
  testing::TempDir dir;
  for (PairKind kind : {PairKind::tcp4, PairKind::unix}) {
    SCOPED_TRACE(testing::pairKindName(kind));
    auto pair = runTask(io, testing::connectedPair(kind, dir));
    ASSERT_TRUE(pair) << pair.error().message();
    auto& [a, b] = *pair;
    runTask(io, [&, a = a, b = b]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<char> buf(16);
      testing::Background<Result<size_t>> waiting(ex, a->readSome(asio::buffer(buf)));
      co_await testing::settle();
      EXPECT_TRUE(b->closeWrite());
      EXPECT_TRUE(failedWith(co_await waiting.result(), ErrEOF()));
      co_await testing::settle();  // the loop has seen the socket's readiness, and no more
      for (int i = 0; i < 2; ++i) {
        auto again = co_await a->readSome(asio::buffer(buf));
        EXPECT_TRUE(failedWith(again, ErrEOF()));
      }
    }());
  }
}

TEST(SocketStream, WriteAllWaitsForWhatTheSocketCannotTakeAtOnce) {
  asio::io_context io;
  testing::TempDir dir;
  for (PairKind kind : {PairKind::tcp4, PairKind::unix}) {
    auto pair = runTask(io, testing::connectedPair(kind, dir));
    ASSERT_TRUE(pair) << pair.error().message();
    auto& [a, b] = *pair;
    // More than the socket buffers of both ends hold, even grown.
    std::string data(32 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
    runTask(io, [&, a = a, b = b]() -> Task<void> {
      testing::Background<Status> sent(io.get_executor(), a->writeAll(asio::buffer(data)));
      co_await testing::settle();
      EXPECT_FALSE(sent.done());  // waiting for the reader
      std::string got;
      std::vector<char> buf(1 << 16);
      while (got.size() < data.size()) {
        auto n = co_await b->readSome(asio::buffer(buf));
        if (!n) {
          ADD_FAILURE() << n.error().message();
          co_return;
        }
        got.append(buf.data(), *n);
      }
      EXPECT_TRUE(succeeded(co_await sent.result()));
      EXPECT_TRUE(got == data);
      // With the peer gone a write fails, and no SIGPIPE ends the process.
      b->close();
      Status st = ok();
      for (int i = 0; i < 100 && st; ++i)
        st = co_await a->writeAll(asio::buffer(data.data(), 4096));
      EXPECT_FALSE(st);
      EXPECT_FALSE(failedWith(st, ErrClosed()));
    }());
  }
}

TEST(SocketStream, EndpointText) {
  struct Case {
    const char* addr;
    uint16_t port;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", 80, "127.0.0.1:80"},
                                         {"::1", 443, "[::1]:443"},
                                         {"::ffff:10.0.0.1", 53, "10.0.0.1:53"},
                                         {"2001:db8::1", 0, "[2001:db8::1]:0"}}) {
    EXPECT_EQ(endpointText(asio::ip::make_address(c.addr), c.port), c.want);
  }
}

TEST(SocketStream, DialAndListenErrors) {
  asio::io_context io;
  auto acc = listenTcp(io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(acc) << acc.error().message();
  auto ep = acc->local_endpoint();
  // The port is taken: a second listener fails and says where and why.
  auto again = listenTcp(io.get_executor(), ep);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", ep.port()));
  acc->close();
  auto c = runTask(io, connectTcp(Call(), ep));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", ep.port()));
  EXPECT_TRUE(isErrno(c.error(), ECONNREFUSED));
}

TEST(SocketStream, DialedSocketIsNonBlockingAndCloseOnExec) {
  asio::io_context io;
  auto acc = listenTcp(io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(acc) << acc.error().message();
  auto c = runTask(io, connectTcp(Call(), acc->local_endpoint()));
  ASSERT_TRUE(c) << c.error().message();
  auto& sock = (*c)->socket();
  // Opened so, and asio knows it: its own operations need not set the mode again.
  EXPECT_TRUE(sock.native_non_blocking());
  EXPECT_NE(::fcntl(sock.native_handle(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(sock.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  // And it works as a stream both ways.
  auto peer = runTask(io, acceptTcp(Call(), *acc));
  ASSERT_TRUE(peer) << peer.error().message();
  runTask(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await (*c)->writeAll(asio::buffer(std::string("ping"))));
    std::vector<char> buf(16);
    auto n = co_await (*peer)->readSome(asio::buffer(buf));
    EXPECT_TRUE(n && text(buf, *n) == "ping");
  }());
}

// A listener's connections come non-blocking, close-on-exec and with TCP_NODELAY, on the
// loop they are asked for: those queued before the accept, one accepted while it waits,
// over IPv4 and IPv6; each is closed before the next, so descriptors are reused on the
// loop. A pending accept ends with close() and with its coroutine's cancellation.
TEST(TcpListener, AcceptedSocketsAndTheirEnds) {
  asio::io_context io, other;
  for (auto host : {asio::ip::address(asio::ip::address_v4::loopback()),
                    asio::ip::address(asio::ip::address_v6::loopback())}) {
    SCOPED_TRACE(host.to_string());
    auto acc = listenTcp(io.get_executor(), tcp::endpoint(host, 0));
    if (!acc && host.is_v6()) continue;  // no IPv6 loopback here
    ASSERT_TRUE(acc) << acc.error().message();
    auto at = acc->local_endpoint();
    auto listener = std::make_shared<TcpListener>(std::move(*acc));
    runTask(io, [&]() -> Task<void> {
      std::vector<std::shared_ptr<TcpStream>> queued;
      for (int i = 0; i < 2; ++i) {
        auto c = co_await connectTcp(Call(), at);
        CO_ASSERT_TRUE(succeeded(c));
        queued.push_back(*c);
      }
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::shared_ptr<TcpStream> client;
        Result<StreamPtr> got = fail(ErrClosed());
        if (i < 2) {
          client = queued[i];
          got = co_await listener->accept(other.get_executor());
        } else {  // none queued: the accept waits for this one
          Background<Result<StreamPtr>> waiting(io.get_executor(),
                                                listener->accept(other.get_executor()));
          co_await testing::settle();
          EXPECT_FALSE(waiting.done());
          auto c = co_await connectTcp(Call(), at);
          CO_ASSERT_TRUE(succeeded(c));
          client = *c;
          got = co_await waiting.result();
        }
        CO_ASSERT_TRUE(succeeded(got));
        auto server = std::dynamic_pointer_cast<TcpStream>(*got);
        CO_ASSERT_TRUE(server != nullptr);
        EXPECT_TRUE(server->executor() == other.get_executor());
        EXPECT_EQ(server->remoteAddress(), client->localAddress());
        int fd = server->socket().native_handle();
        EXPECT_TRUE(server->socket().native_non_blocking());
        // (A blocking socket would hang the waiting read below.)
        CO_ASSERT_TRUE((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        tcp::no_delay noDelay;
        server->socket().get_option(noDelay);
        EXPECT_TRUE(noDelay.value());
        // It works as a stream, a read that waits on the other loop included.
        std::vector<char> buf(16);
        Background<Result<size_t>> reading(other.get_executor(),
                                           server->readSome(asio::buffer(buf)));
        other.restart();
        other.poll();
        EXPECT_FALSE(reading.done());
        EXPECT_TRUE(co_await client->writeAll(asio::buffer(std::string("ping"))));
        auto n = runTask(other, reading.result());
        EXPECT_TRUE(n && text(buf, *n) == "ping");
        server->close();
        client->close();
      }
    }());
    // A pending accept ends with its coroutine's cancellation, then with close().
    auto [call, cancel] = Call::background().withCancel();
    runTask(io, [&, call = call, cancel = cancel]() -> Task<void> {
      Background<Result<StreamPtr>> canceled(io.get_executor(),
                                             call.bound(listener->accept(io.get_executor())));
      co_await testing::settle();
      EXPECT_FALSE(canceled.done());
      cancel();
      auto r = co_await canceled.result();
      EXPECT_TRUE(failedWith(r, ErrCanceled())) << (r ? "accepted" : r.error().message());
      Background<Result<StreamPtr>> closed(io.get_executor(), listener->accept(io.get_executor()));
      co_await testing::settle();
      EXPECT_FALSE(closed.done());
      listener->close();
      r = co_await closed.result();
      EXPECT_TRUE(failedWith(r, ErrClosed())) << (r ? "accepted" : r.error().message());
      r = co_await listener->accept(io.get_executor());
      EXPECT_TRUE(failedWith(r, ErrClosed()));
    }());
  }
}

TEST(SocketStream, PendingDialEndsWithItsCall) {
  // A listener with a full queue: the kernel drops further connection requests, so a dial
  // to it stays under way until its call ends.
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acc.listen(0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_GE(fillers.back(), 0);
    auto ep = acc.local_endpoint();
    ::connect(fillers.back(), ep.data(), ep.size());  // under way or queued: either fills
  }
  ScopeExit closeFillers([&] {
    for (int fd : fillers) ::close(fd);
  });
  auto [call, cancel] = Call::background().withCancel();
  runTask(io, [&, cancel = cancel, call = call]() -> Task<void> {
    testing::Background<Result<std::shared_ptr<TcpStream>>> dial(
        io.get_executor(), connectTcp(call, acc.local_endpoint()));
    co_await testing::settle();
    EXPECT_FALSE(dial.done());
    cancel();
    auto r = co_await dial.result();
    EXPECT_TRUE(failedWith(r, ErrCanceled())) << (r ? "connected" : r.error().message());
  }());
}

// The stream contract over every stream of base, and over the bare wrapper base (which
// must pass every operation through).
ORVO_STREAM_CONFORMANCE(Base, testing::tcp4Case(), testing::tcp6Case(), testing::unixCase(),
                        testing::pipeCase(), testing::fdCase(),
                        testing::layerCase("WrapperOverUnix", testing::unixCase(),
                                           [](StreamPtr s) -> StreamPtr {
                                             return std::make_shared<StreamWrapper>(s);
                                           }));

TEST(BindContext, TheCallsEndReachesABlockedRead) {
  testing::ManualClock clock;
  asio::io_context io;
  runTask(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = memoryPipe(ex);
    StreamPtr conn = a;
    std::array<char, 4> buf{};
    // Cancelled, and at the deadline.
    auto [cancelled, cancel] = Call().withCancel();
    auto [timed, stopTimed] = Call().withTimeout(1s);
    for (const Call& call : {cancelled, timed}) {
      auto hook = bindContext(call, conn);
      CO_ASSERT_TRUE(succeeded(hook));
      Background<Result<size_t>> read(ex, conn->readSome(asio::buffer(buf)));
      co_await testing::settle();
      EXPECT_FALSE(read.done());
      if (call.deadline()) {
        clock.advance(1s);
      } else {
        cancel();
      }
      EXPECT_TRUE(failedWith(co_await read.result(), ErrTimeout()));
      EXPECT_FALSE(hook->reset());  // it had started
    }

    // Unbound before the call ends: untouched, and the binding cleared the past deadline.
    auto [later, stop] = Call().withTimeout(1s);
    auto quiet = bindContext(later, conn);
    CO_ASSERT_TRUE(succeeded(quiet));
    EXPECT_TRUE(quiet->reset());
    stop();
    clock.advance(1s);
    Background<Result<size_t>> again(ex, conn->readSome(asio::buffer(buf)));
    co_await testing::settle();
    EXPECT_FALSE(again.done());
    b->close();
    EXPECT_FALSE(co_await again.result());
    stopTimed();
  }());
}

}  // namespace
}  // namespace orvo::base

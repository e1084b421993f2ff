// Behaviour every Stream shares, run over loopback TCP (IPv4 and IPv6), UNIX sockets and
// the memory pipe; then what is particular to the sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>

#include "base/socket_stream.hpp"
#include "support/async_test.hpp"
#include "support/stream_pair.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::failedWith;
using testing::runTask;
using testing::settle;
using testing::succeeded;
using tcp = asio::ip::tcp;

using testing::PairKind;
using Kind = PairKind;

std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  return testing::pairKindName(info.param);
}

std::string text(const std::vector<char>& v, size_t n) { return std::string(v.data(), n); }

class StreamTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    auto pair = runTask(io_, testing::connectedPair(GetParam(), dir_, {.bufferSize = 1024}));
    if (!pair) GTEST_SKIP() << "no loopback for this family: " << pair.error().message();
    a_ = pair->first;
    b_ = pair->second;
  }

  // Fills b's side until a write blocks: a write of a large buffer that b never reads,
  // larger than the socket buffers hold or, for the pipe, well past its 1024 bytes (not
  // more: the pipe passes it on 1024 bytes a turn when it is drained).
  std::vector<char> big() const {
    return std::vector<char>(GetParam() == Kind::pipe ? (256 << 10) : (32 << 20), 'x');
  }

  asio::io_context io_{1};
  testing::TempDir dir_;
  StreamPtr a_, b_;
};

TEST_P(StreamTest, ExchangeHalfCloseAndEOF) {
  runTask(io_, [&]() -> Task<void> {
    EXPECT_TRUE(co_await a_->writeAll(asio::buffer(std::string("hello"))));
    EXPECT_TRUE(a_->closeWrite());
    std::vector<char> buf(64);
    std::string got;
    for (;;) {
      auto n = co_await b_->readSome(asio::buffer(buf));
      if (!n) {
        EXPECT_TRUE(failedWith(n, ErrEOF()));
        break;
      }
      got += text(buf, *n);
    }
    EXPECT_EQ(got, "hello");
    // The other direction still works after the half-close.
    EXPECT_TRUE(co_await b_->writeAll(asio::buffer(std::string("world"))));
    EXPECT_TRUE(co_await readFull(*a_, asio::buffer(buf.data(), 5)));
    EXPECT_EQ(text(buf, 5), "world");
    b_->close();
    auto n = co_await a_->readSome(asio::buffer(buf));
    EXPECT_TRUE(failedWith(n, ErrEOF()));
  }());
}

TEST_P(StreamTest, CloseFailsPendingAndLaterOperations) {
  runTask(io_, [&]() -> Task<void> {
    std::vector<char> buf(16);
    Background<Result<size_t>> pending(io_.get_executor(), a_->readSome(asio::buffer(buf)));
    co_await settle();
    EXPECT_FALSE(pending.done());
    a_->close();
    a_->close();  // idempotent
    EXPECT_TRUE(failedWith(co_await pending.result(), ErrClosed()));
    auto w = co_await a_->writeAll(asio::buffer(std::string("x")));
    EXPECT_TRUE(failedWith(w, ErrClosed()));
    EXPECT_FALSE(a_->closeWrite());
    EXPECT_FALSE(a_->setReadDeadline(std::nullopt));
  }());
}

TEST_P(StreamTest, ReadDeadlines) {
  runTask(io_, [&]() -> Task<void> {
    std::vector<char> buf(16);
    // A future deadline cuts a read that gets nothing.
    EXPECT_TRUE(a_->setReadDeadline(std::chrono::steady_clock::now() + 30ms));
    auto n = co_await a_->readSome(asio::buffer(buf));
    EXPECT_TRUE(failedWith(n, ErrTimeout()));

    // A past deadline fails reads even when bytes are waiting, and loses none of them.
    EXPECT_TRUE(co_await b_->writeAll(asio::buffer(std::string("data"))));
    co_await settle();
    EXPECT_TRUE(a_->setReadDeadline(std::chrono::steady_clock::now() - 1s));
    n = co_await a_->readSome(asio::buffer(buf));
    EXPECT_TRUE(failedWith(n, ErrTimeout()));
    EXPECT_FALSE(co_await a_->waitReadable());

    // Cleared, the read goes on.
    EXPECT_TRUE(a_->setReadDeadline(std::nullopt));
    EXPECT_TRUE(co_await readFull(*a_, asio::buffer(buf.data(), 4)));
    EXPECT_EQ(text(buf, 4), "data");

    // A deadline moved into the past cuts the read pending now.
    Background<Result<size_t>> pending(io_.get_executor(), a_->readSome(asio::buffer(buf)));
    co_await settle();
    EXPECT_FALSE(pending.done());
    EXPECT_TRUE(a_->setReadDeadline(std::chrono::steady_clock::now()));
    EXPECT_TRUE(failedWith(co_await pending.result(), ErrTimeout()));

    // A deadline moved later before it fires lets the read finish.
    EXPECT_TRUE(a_->setReadDeadline(std::chrono::steady_clock::now() + 20ms));
    EXPECT_TRUE(a_->setReadDeadline(std::chrono::steady_clock::now() + 1h));
    auto slept = co_await sleepFor(Call(), 40ms);
    EXPECT_TRUE(slept);
    EXPECT_TRUE(co_await b_->writeAll(asio::buffer(std::string("z"))));
    n = co_await a_->readSome(asio::buffer(buf));
    CO_ASSERT_TRUE(succeeded(n));
    EXPECT_EQ(text(buf, *n), "z");
  }());
}

TEST_P(StreamTest, WriteDeadlineCutsOnlyTheWrite) {
  runTask(io_, [&]() -> Task<void> {
    auto data = big();
    std::vector<char> buf(16);
    EXPECT_TRUE(a_->setWriteDeadline(std::chrono::steady_clock::now() + 50ms));
    // A read pending on the same stream must not be disturbed by the write's deadline.
    Background<Result<size_t>> read(io_.get_executor(), a_->readSome(asio::buffer(buf)));
    Background<Status> written(io_.get_executor(), a_->writeAll(asio::buffer(data)));
    EXPECT_TRUE(failedWith(co_await written.result(), ErrTimeout()));
    EXPECT_FALSE(read.done());
    EXPECT_TRUE(co_await b_->writeAll(asio::buffer(std::string("ok"))));
    auto n = co_await read.result();
    CO_ASSERT_TRUE(succeeded(n));
    EXPECT_EQ(text(buf, *n), "ok");
  }());
}

TEST_P(StreamTest, ReadDeadlineLeavesPendingWriteAlone) {
  runTask(io_, [&]() -> Task<void> {
    auto data = big();
    Background<Status> written(io_.get_executor(), a_->writeAll(asio::buffer(data)));
    co_await settle();
    EXPECT_TRUE(a_->setReadDeadline(std::chrono::steady_clock::now() + 10ms));
    std::vector<char> buf(64 << 10);
    auto n = co_await a_->readSome(asio::buffer(buf));
    EXPECT_TRUE(failedWith(n, ErrTimeout()));
    EXPECT_FALSE(written.done());
    // Drain b: the write finishes whole.
    size_t total = 0;
    while (total < data.size()) {
      auto m = co_await b_->readSome(asio::buffer(buf));
      if (!m) break;
      total += *m;
    }
    EXPECT_EQ(total, data.size());
    EXPECT_TRUE(succeeded(co_await written.result()));
  }());
}

TEST_P(StreamTest, CallBoundBreaksBlockedRead) {
  runTask(io_, [&]() -> Task<void> {
    std::vector<char> buf(16);
    auto [call, cancel] = Call().withCancel();
    Background<Result<size_t>> got(io_.get_executor(), call.bound(a_->readSome(asio::buffer(buf))));
    co_await settle();
    EXPECT_FALSE(got.done());
    cancel();
    EXPECT_TRUE(failedWith(co_await got.result(), ErrCanceled()));

    auto [timed, stop] = Call().withTimeout(20ms);
    Status ready = co_await timed.bound(a_->waitReadable());
    stop();
    EXPECT_TRUE(failedWith(ready, ErrDeadlineExceeded()));

    // The stream is still whole.
    EXPECT_TRUE(co_await b_->writeAll(asio::buffer(std::string("after"))));
    EXPECT_TRUE(co_await readFull(*a_, asio::buffer(buf.data(), 5)));
    EXPECT_EQ(text(buf, 5), "after");
  }());
}

TEST(SocketStream, AddressesAndNativeSocket) {
  asio::io_context io;
  testing::TempDir dir;
  for (Kind kind : {Kind::tcp4, Kind::tcp6, Kind::unix}) {
    auto pair = runTask(io, testing::connectedPair(kind, dir));
    if (!pair) continue;  // no IPv6 loopback here
    auto& [client, server] = *pair;
    EXPECT_EQ(client->localAddress(), server->remoteAddress());
    EXPECT_EQ(client->remoteAddress(), server->localAddress());
    if (kind == Kind::unix) {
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
    std::string prefix = kind == Kind::tcp4 ? "127.0.0.1:" : "[::1]:";
    EXPECT_EQ(server->localAddress().rfind(prefix, 0), 0u) << server->localAddress();
    EXPECT_EQ(client->localAddress().rfind(prefix, 0), 0u) << client->localAddress();
    asio::ip::tcp::no_delay noDelay;
    dynamic_cast<TcpStream&>(*client).socket().get_option(noDelay);
    EXPECT_TRUE(noDelay.value());
  }
}

TEST(SocketStream, TryReadSomeNeverWaits) {
  asio::io_context io;
  testing::TempDir dir;
  for (Kind kind : {Kind::tcp4, Kind::unix}) {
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
    EXPECT_TRUE(a->setReadDeadline(std::chrono::steady_clock::now() - 1s));
    n = a->tryReadSome(asio::buffer(buf));
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(failedWith(*n, ErrTimeout()));
    a->close();
    n = a->tryReadSome(asio::buffer(buf));
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(failedWith(*n, ErrClosed()));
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

INSTANTIATE_TEST_SUITE_P(Kinds, StreamTest,
                         ::testing::Values(Kind::tcp4, Kind::tcp6, Kind::unix, Kind::pipe),
                         kindName);

}  // namespace
}  // namespace orvo::base

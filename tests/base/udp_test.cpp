#include "base/udp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "support/async_test.hpp"
#include "support/manual_clock.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::failedWith;
using testing::runTask;
using testing::settle;
using testing::succeeded;
using udp = asio::ip::udp;

// An echo over loopback: the client writes to the server's address text, the server
// answers to the sender text it read.
void echo(asio::io_context& io, const char* serverIp, const char* clientIp) {
  auto ex = io.get_executor();
  auto server = listenUdp(ex, udp::endpoint(asio::ip::make_address(serverIp), 0));
  if (!server) GTEST_SKIP() << server.error().message();
  auto client = listenUdp(ex, udp::endpoint(asio::ip::make_address(clientIp), 0));
  ASSERT_TRUE(client) << client.error().message();
  runTask(io, [&, s = *server, c = *client]() -> Task<void> {
    std::string to = s->localAddress();
    if (std::string(serverIp) == "::") to = "127.0.0.1:" + to.substr(to.rfind(':') + 1);
    EXPECT_TRUE(succeeded(co_await c->writeTo(asio::buffer(std::string("ping")), to)));
    std::vector<char> buf(64);
    auto got = co_await s->readFrom(asio::buffer(buf));
    CO_ASSERT_TRUE(succeeded(got));
    EXPECT_EQ(std::string(buf.data(), got->size), "ping");
    EXPECT_EQ(got->from, c->localAddress());
    EXPECT_TRUE(succeeded(co_await s->writeTo(asio::buffer(std::string("pong")), got->from)));
    auto back = co_await c->readFrom(asio::buffer(buf));
    CO_ASSERT_TRUE(succeeded(back));
    EXPECT_EQ(std::string(buf.data(), back->size), "pong");
  }());
}

TEST(UdpPacketConn, EchoIPv4) {
  asio::io_context io;
  echo(io, "127.0.0.1", "127.0.0.1");
}

TEST(UdpPacketConn, EchoIPv6) {
  asio::io_context io;
  echo(io, "::1", "::1");
}

TEST(UdpPacketConn, DualStackSocketTalksIPv4) {
  asio::io_context io;
  echo(io, "::", "127.0.0.1");
}

TEST(UdpPacketConn, DeadlineCloseAndBadTarget) {
  testing::ManualClock clock;
  asio::io_context io;
  auto conn = listenUdp(io.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(conn) << conn.error().message();
  auto c = *conn;
  runTask(io, [&]() -> Task<void> {
    std::vector<char> buf(16);
    EXPECT_TRUE(c->setReadDeadline(clock.now() + 20ms));
    Background<Result<PacketConn::Datagram>> late(io.get_executor(),
                                                  c->readFrom(asio::buffer(buf)));
    co_await settle();
    EXPECT_FALSE(late.done());
    clock.advance(20ms);
    EXPECT_TRUE(failedWith(co_await late.result(), ErrTimeout()));
    EXPECT_TRUE(c->setReadDeadline(std::nullopt));

    auto bad = co_await c->writeTo(asio::buffer(std::string("x")), "localhost:53");
    EXPECT_FALSE(bad);

    Background<Result<PacketConn::Datagram>> pending(io.get_executor(),
                                                     c->readFrom(asio::buffer(buf)));
    co_await settle();
    EXPECT_FALSE(pending.done());
    c->close();
    EXPECT_TRUE(failedWith(co_await pending.result(), ErrClosed()));
    EXPECT_TRUE(
        failedWith(co_await c->writeTo(asio::buffer(std::string("x")), "127.0.0.1:9"), ErrClosed()));
  }());
}

}  // namespace
}  // namespace orvo::base

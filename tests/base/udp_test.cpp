/*
 * Tests UDP packet connections over loopback. An echo helper binds a server and a client with
 * listenUdp and checks the address each datagram is reported from. Further tests cover a read
 * deadline on a manual clock, a read pending at close, refusal of named targets, receive-buffer
 * sizing against what getsockopt reports, and a socket from dialUdp that sends to and hears from
 * only one peer. The shared packet conformance suite then runs over bound, dual-family and dialled
 * UDP sockets and over a bare PacketConnWrapper.
 */
#include "base/udp.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/packet_conformance.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::failedWith;
using testing::runTask;
using testing::settle;
using testing::succeeded;
using udp = asio::ip::udp;

// An echo over loopback: the client writes to the server's address, the server answers to
// the sender it read.
void echo(asio::io_context& io, const char* serverIp, const char* clientIp) {
  auto ex = io.get_executor();
  // Port 0 lets the kernel choose a free port, read back later from the socket's local endpoint.
  auto server = listenUdp(ex, udp::endpoint(asio::ip::make_address(serverIp), 0));
  // A server that cannot bind skips the test instead of failing it; the client bind that follows
  // must succeed.
  if (!server) GTEST_SKIP() << server.error().message();
  auto client = listenUdp(ex, udp::endpoint(asio::ip::make_address(clientIp), 0));
  ASSERT_TRUE(client) << client.error().message();
  // The two connections are captured by value, so the coroutine holds its own references to them.
  runTask(io, [&, s = *server, c = *client]() -> Task<void> {
    auto serverAt = AddrPort::fromEndpoint(s->socket().local_endpoint());
    if (std::string(serverIp) == "::") serverAt = AddrPort(*parseAddr("127.0.0.1"), serverAt.port());
    PacketAddr to = serverAt;
    auto sent = co_await c->writeTo(asio::buffer(std::string("ping")), to);
    EXPECT_TRUE(succeeded(sent));
    std::vector<char> buf(64);
    auto got = co_await s->readFrom(asio::buffer(buf));
    CO_ASSERT_TRUE(succeeded(got));
    EXPECT_EQ(std::string(buf.data(), got->size), "ping");
    // The sender is the client's own address; an IPv4 client of the dual-stack server in
    // its IPv4 form.
    EXPECT_FALSE(got->from.isName());
    // The reported sender must equal the client's local address both as text and as an AddrPort.
    EXPECT_EQ(got->from.toString(), c->localAddress());
    EXPECT_EQ(got->from.addrPort(), AddrPort::fromEndpoint(c->socket().local_endpoint()));
    // The reply goes to the address just read, proving it can be used as a target.
    auto answered = co_await s->writeTo(asio::buffer(std::string("pong")), got->from);
    EXPECT_TRUE(succeeded(answered));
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
    // The deadline is 20 ms past the manual clock's current time, and the clock moves only at
    // advance().
    EXPECT_TRUE(c->setReadDeadline(clock.now() + 20ms));
    Background<Result<PacketConn::Datagram>> late(io.get_executor(),
                                                  c->readFrom(asio::buffer(buf)));
    co_await settle();
    EXPECT_FALSE(late.done());
    clock.advance(20ms);
    // The read ends with ErrTimeout once the clock reaches the deadline.
    EXPECT_TRUE(failedWith(co_await late.result(), ErrTimeout()));
    // Clearing the deadline keeps the later pending read waiting until close() instead of timing
    // out.
    EXPECT_TRUE(c->setReadDeadline(std::nullopt));

    // Names are resolved above the socket.
    auto name = PacketAddr::named("localhost", 53);
    auto bad = co_await c->writeTo(asio::buffer(std::string("x")), name);
    CO_ASSERT_TRUE(!bad);
    // The socket refuses to send to a name, with an error naming the target.
    EXPECT_EQ(bad.error().message(), "write to \"localhost:53\": a UDP socket needs an address");

    Background<Result<PacketConn::Datagram>> pending(io.get_executor(),
                                                     c->readFrom(asio::buffer(buf)));
    co_await settle();
    EXPECT_FALSE(pending.done());
    c->close();
    EXPECT_TRUE(failedWith(co_await pending.result(), ErrClosed()));
    // Port 9 only serves as a target: after close the write is expected to fail with ErrClosed.
    PacketAddr discard = *parseAddrPort("127.0.0.1:9");
    auto afterClose = co_await c->writeTo(asio::buffer(std::string("x")), discard);
    EXPECT_TRUE(failedWith(afterClose, ErrClosed()));
  }());
}

// The size asked for reaches the socket, and the size given back is the kernel's own.
TEST(SetReceiveBuffer, GivesWhatTheKernelKeeps) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto kernelSays = [&s] {
    int size = 0;
    socklen_t len = sizeof size;
    EXPECT_EQ(::getsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    return size;
  };
  int before = kernelSays();
  // 1 << 20 is 1,048,576 bytes asked.
  constexpr int kAsked = 1 << 20;
  auto granted = setReceiveBuffer(s, kAsked);
  ASSERT_TRUE(granted) << granted.error().message();
  // The returned size equals what getsockopt reads afterwards, not the size asked for.
  EXPECT_EQ(*granted, kernelSays());
  EXPECT_GT(*granted, before);
#ifdef __linux__
  // Capped at net.core.rmem_max, then doubled.
  auto max = readFile("/proc/sys/net/core/rmem_max");
  ASSERT_TRUE(max);
  // For example, with an rmem_max of 212992 this gives 2 * min(1048576, 212992) = 425984.
  EXPECT_EQ(*granted, 2 * std::min(kAsked, std::stoi(*max)));
#endif

  s.close();
  // On a closed socket the setsockopt fails, and the message carries the option's name.
  auto closed = setReceiveBuffer(s, kAsked);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("setsockopt SO_RCVBUF: "))
      << closed.error().message();
}

TEST(DialUdp, ConnectedToOnePeer) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto server = listenUdp(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto stranger = listenUdp(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(server && stranger);
  auto serverAt = AddrPort::fromEndpoint((*server)->socket().local_endpoint());
  // The dialled socket is connected to serverAt alone.
  auto conn = dialUdp(ex, serverAt);
  ASSERT_TRUE(conn) << conn.error().message();
  auto c = *conn;
  runTask(io, [&]() -> Task<void> {
    std::vector<char> buf(16);
    EXPECT_TRUE(succeeded(co_await c->writeTo(asio::buffer(std::string("q")), serverAt)));
    auto got = co_await (*server)->readFrom(asio::buffer(buf));
    CO_ASSERT_TRUE(succeeded(got));
    EXPECT_EQ(got->from.toString(), c->localAddress());
    // A datagram from anyone else never reaches the connected socket.
    auto from = got->from;
    EXPECT_TRUE(succeeded(co_await (*stranger)->writeTo(asio::buffer(std::string("x")), from)));
    EXPECT_TRUE(succeeded(co_await (*server)->writeTo(asio::buffer(std::string("a")), from)));
    auto answer = co_await c->readFrom(asio::buffer(buf));
    CO_ASSERT_TRUE(succeeded(answer));
    EXPECT_EQ(std::string(buf.data(), answer->size), "a");
    EXPECT_EQ(answer->from.addrPort(), serverAt);

    PacketAddr elsewhere = *parseAddrPort("127.0.0.1:9");
    // Writing to any other address is refused, with a message naming the connected peer.
    auto wrong = co_await c->writeTo(asio::buffer(std::string("q")), elsewhere);
    CO_ASSERT_TRUE(!wrong);
    EXPECT_EQ(wrong.error().message(),
              "write to 127.0.0.1:9: the socket is connected to " + serverAt.toString());
  }());

  // Nobody listening: the refusal comes back on the next read.
  (*server)->close();
  runTask(io, [&]() -> Task<void> {
    std::vector<char> buf(16);
    EXPECT_TRUE(succeeded(co_await c->writeTo(asio::buffer(std::string("q")), serverAt)));
    // On a connected UDP socket the kernel reports the refusal of the earlier send at the next
    // read.
    auto refused = co_await c->readFrom(asio::buffer(buf));
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().message(), "read: connection refused");
  }());
}

// The system socket keeps the datagram contract, bound and dialled, and so does the bare
// wrapper over it.
PacketConnPtr bareWrapper(PacketConnPtr pc, const testing::PacketFarEnd&) {
  // Wraps pc unchanged and ignores the far end, so the suite tests the wrapper's pass-through
  // alone.
  return std::make_shared<PacketConnWrapper>(std::move(pc));
}
ORVO_PACKET_CONFORMANCE(Base, testing::udp4Case(), testing::udp6Case(), testing::dialedUdp4Case(),
                        testing::packetLayerCase("WrapperOverUdp4", testing::udp4Case(),
                                                 bareWrapper, {}));

}  // namespace
}  // namespace orvo::base

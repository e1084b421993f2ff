// The direct dialer over the system's own sockets and resolver, on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "base/iface_bind.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "base/udp.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/error.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using orvo::testing::failedWith;
using orvo::testing::runTask;
using orvo::testing::succeeded;
using tcp = asio::ip::tcp;

class SystemBaseTest : public ::testing::Test {
 protected:
  // A listener on the loopback address of this family, or nullopt when the family has no
  // loopback here.
  std::optional<tcp::acceptor> listen(const char* loopback) {
    auto a = base::listenTcp(io.get_executor(), {asio::ip::make_address(loopback), 0});
    if (!a) return std::nullopt;
    return std::move(*a);
  }

  // Dials through d, accepts on acc, and checks that bytes pass both ways.
  void exchange(Dialer& d, tcp::acceptor& acc, const std::string& address) {
    runTask(io, [&]() -> base::Task<void> {
      auto c = co_await d.DialContext(base::Call(), "tcp", address);
      CO_ASSERT_TRUE(succeeded(c));
      auto s = co_await base::acceptTcp(base::Call(), acc);
      CO_ASSERT_TRUE(succeeded(s));
      CO_ASSERT_TRUE(succeeded(co_await (*c)->writeAll(asio::buffer(std::string("ping")))));
      char buf[4];
      CO_ASSERT_TRUE(succeeded(co_await base::readFull(**s, asio::buffer(buf))));
      EXPECT_EQ(std::string(buf, 4), "ping");
      EXPECT_EQ((*s)->remoteAddress(), (*c)->localAddress());
      (*c)->close();
      (*s)->close();
    }());
  }

  asio::io_context io;
  std::shared_ptr<SystemBase> sys = std::make_shared<SystemBase>();
};

TEST_F(SystemBaseTest, DialsLoopbackOfBothFamilies) {
  directDialer d(sys);
  auto v4 = listen("127.0.0.1");
  ASSERT_TRUE(v4);
  exchange(d, *v4, fmt::format("127.0.0.1:{}", v4->local_endpoint().port()));
  auto v6 = listen("::1");
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  exchange(d, *v6, fmt::format("[::1]:{}", v6->local_endpoint().port()));
}

TEST_F(SystemBaseTest, RefusedDial) {
  directDialer d(sys);
  uint16_t port;
  {
    auto v4 = listen("127.0.0.1");
    ASSERT_TRUE(v4);
    port = v4->local_endpoint().port();
  }
  auto r = runTask(io, d.DialContext(base::Call(), "tcp", fmt::format("127.0.0.1:{}", port)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
  EXPECT_TRUE(isRefused(r.error()));
  EXPECT_EQ(ReasonOf(r.error()), 5);
  EXPECT_TRUE(IsProxyFault(r.error()));
  EXPECT_EQ(base::as<DialError>(r.error()), nullptr);
}

TEST_F(SystemBaseTest, RefusedFamilyFallsBackAtOnce) {
  auto v4 = listen("127.0.0.1");
  ASSERT_TRUE(v4);
  uint16_t port = v4->local_endpoint().port();
  // Nothing may listen on the same port of ::1, so that IPv6 is refused.
  if (!listen("::1")) GTEST_SKIP() << "no IPv6 loopback here";
  {
    auto probe = base::listenTcp(io.get_executor(), {asio::ip::make_address("::1"), port});
    if (!probe) GTEST_SKIP() << "port " << port << " is taken on ::1";
  }
  sys->Resolver = [](base::Call,
                     std::string host) -> base::Task<base::Result<std::vector<base::Addr>>> {
    EXPECT_EQ(host, "dual.test");
    co_return std::vector<base::Addr>{*base::parseAddr("::1"), *base::parseAddr("127.0.0.1")};
  };
  // The clock stands still, so the fallback's delay never passes: only the refusal can
  // have started it.
  orvo::testing::ManualClock clock;
  directDialer d(sys);
  exchange(d, *v4, fmt::format("dual.test:{}", port));
}

TEST_F(SystemBaseTest, LookupHost) {
  auto r = runTask(io, sys->LookupHost(base::Call(), "::1"));
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(*r, std::vector<base::Addr>{*base::parseAddr("::1")});
  // "localhost" comes from the hosts file: no query leaves this computer.
  r = runTask(io, sys->LookupHost(base::Call(), "localhost"));
  ASSERT_TRUE(succeeded(r));
  EXPECT_NE(std::find(r->begin(), r->end(), *base::parseAddr("127.0.0.1")), r->end());
  // A call that has ended gives up at once.
  auto [call, cancel] = base::Call::background().withCancel();
  cancel();
  r = runTask(io, sys->LookupHost(call, "localhost"));
  EXPECT_TRUE(failedWith(r, base::ErrCanceled()));
}

TEST_F(SystemBaseTest, ControlHookAndKeepAlive) {
  auto v4 = listen("127.0.0.1");
  ASSERT_TRUE(v4);
  std::string address = fmt::format("127.0.0.1:{}", v4->local_endpoint().port());
  std::vector<std::string> seen;
  sys->Dialer.keepAlive = 30s;
  sys->Dialer.control = [&](const base::Call& call, std::string_view network, std::string_view addr,
                            int fd) {
    seen.push_back(fmt::format("{} {} {}", network, addr, InterfaceFrom(call)));
    base::InterfaceBinding to;
    to.name = std::string(InterfaceFrom(call));
    return base::bindToInterface(base::localBindHost(), fd, false, to);
  };
  directDialer lo(sys, "lo");
  runTask(io, [&]() -> base::Task<void> {
    auto c = co_await lo.DialContext(base::Call(), "tcp", address);
    CO_ASSERT_TRUE(succeeded(c));
    auto* t = dynamic_cast<base::TcpStream*>(c->get());
    CO_ASSERT_TRUE(t != nullptr);
    int idle = 0;
    socklen_t len = sizeof idle;
    ::getsockopt(t->socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    EXPECT_EQ(idle, 30);
    (*c)->close();
  }());
  EXPECT_EQ(seen, std::vector<std::string>{"tcp " + address + " lo"});

  directDialer missing(sys, "nosuch0");
  auto r = runTask(io, missing.DialContext(base::Call(), "tcp", address));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("dial tcp {}: no such device", address));
}

// Echoes one datagram back to its sender.
base::Task<void> echoOnce(std::shared_ptr<base::UdpPacketConn> server) {
  char buf[64];
  auto d = co_await server->readFrom(asio::buffer(buf));
  if (!d) co_return;
  (void)co_await server->writeTo(asio::buffer(buf, d->size), d->from);
}

TEST_F(SystemBaseTest, DatagramsThroughTheDirectPacketConn) {
  directDialer d(sys);
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(loopback);
    auto server = base::listenUdp(io.get_executor(), {asio::ip::make_address(loopback), 0});
    if (!server) {
      EXPECT_STREQ(loopback, "::1") << server.error().message();
      continue;
    }
    uint16_t port = (*server)->socket().local_endpoint().port();
    auto target = std::string(loopback) == "::1"
                      ? base::PacketAddr(*base::parseAddrPort(fmt::format("[::1]:{}", port)))
                      : base::PacketAddr::named("localhost", port);
    std::string from = std::string(loopback) == "::1" ? fmt::format("[::1]:{}", port)
                                                      : fmt::format("127.0.0.1:{}", port);
    runTask(io, [&]() -> base::Task<void> {
      auto pc = co_await d.ListenPacket(base::Call());
      CO_ASSERT_TRUE(succeeded(pc));
      base::spawn(io.get_executor(), "echo", echoOnce(*server));
      auto sent = co_await (*pc)->writeTo(asio::buffer(std::string("hi")), target);
      CO_ASSERT_TRUE(succeeded(sent));
      char buf[16];
      auto got = co_await (*pc)->readFrom(asio::buffer(buf));
      CO_ASSERT_TRUE(succeeded(got));
      EXPECT_EQ(std::string(buf, got->size), "hi");
      // The dual-stack socket's IPv4 peer is reported in IPv4 form.
      EXPECT_EQ(got->from.toString(), from);
      (*pc)->close();
    }());
  }
}

TEST_F(SystemBaseTest, DatagramSocketsAskForTheReceiveBuffer) {
  auto receiveBuffer = [](const PacketConnPtr& pc) {
    auto* u = dynamic_cast<base::UdpPacketConn*>(pc.get());
    int size = -1;
    socklen_t len = sizeof size;
    if (u) ::getsockopt(u->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &len);
    return size;
  };
  // What the kernel makes of the default request, and of none.
  asio::ip::udp::socket probe(io, {asio::ip::address_v4::loopback(), 0});
  int plain = receiveBuffer(std::make_shared<base::UdpPacketConn>(
      asio::ip::udp::socket(io, {asio::ip::address_v4::loopback(), 0})));
  auto expected = base::setReceiveBuffer(probe, base::kBusyReceiveBuffer);
  ASSERT_TRUE(expected);
  ASSERT_GT(*expected, plain);

  for (auto [asked, want] : {std::pair{base::kBusyReceiveBuffer, *expected}, std::pair{0, plain}}) {
    sys->Listen.receiveBuffer = asked;
    auto pc = runTask(io, sys->ListenPacket(base::Call(), "udp", "127.0.0.1:0"));
    ASSERT_TRUE(succeeded(pc));
    EXPECT_EQ(receiveBuffer(*pc), want) << "asked " << asked;
    (*pc)->close();
  }
}

}  // namespace
}  // namespace orvo::proxy::outbound

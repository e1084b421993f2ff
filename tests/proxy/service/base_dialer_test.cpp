// The base dialer's socket hooks on real loopback sockets and the interface binding.
#include "proxy/service/base_dialer.hpp"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/socket_stream.hpp"
#include "base/udp.hpp"
#include "proxy/service/socket_recorder.hpp"
#include "support/async_test.hpp"

namespace orvo::proxy::service {
namespace {

namespace asio = boost::asio;
using testing::runTask;
using testing::succeeded;

// interfaceIndex resolves "lo" to a positive index; an unknown name fails with a message that
// quotes the name and ends in the lower-case errno text.
TEST(InterfaceIndex, KnownAndMissing) {
  auto lo = interfaceIndex("lo");
  ASSERT_TRUE(succeeded(lo));
  EXPECT_GT(*lo, 0u);
  auto missing = interfaceIndex("nosuch0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the network interface \"nosuch0\" is not available: no such device");
}

// The binding of one socket to a named interface: by name here, by index and the socket's
// family on macOS; a refused option reads "leave through <name>: <cause>".
TEST(BindInterface, LinuxBindsByName) {
  // A datagram socket is enough here: binding only sets an option on the descriptor, and no
  // connection is made to the address.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(succeeded(bindInterface("udp", "127.0.0.1:53", fd, "lo")));
  // boundDevice reads back the device the socket now keeps, proving the bind by name took effect.
  EXPECT_EQ(testing::boundDevice(fd), "lo");
  // The same descriptor is given a name that does not exist; the failure carries the same text as
  // interfaceIndex's.
  auto missing = bindInterface("udp", "127.0.0.1:53", fd, "nosuch0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the network interface \"nosuch0\" is not available: no such device");
  ::close(fd);

  // Not a socket at all: the option is refused.
  int p[2];
  // A pipe end is a real descriptor but not a socket, so the option call fails with ENOTSOCK,
  // wrapped as "leave through <name>: <cause>".
  ASSERT_EQ(::pipe(p), 0);
  auto refused = bindInterface("tcp", "192.0.2.1:80", p[1], "lo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "leave through lo: socket operation on non-socket");
  ::close(p[0]);
  ::close(p[1]);
}

TEST(BindInterface, MacOSBindsByIndexForTheFamily) {
  struct Set {
    int level, option, value;
  };
  std::vector<Set> sets;
  int refuse = 0;
  // The host is "darwin", with a setsockopt-shaped function that records each call and a
  // name-to-index function that knows only "en0" as 4.
  base::BindHost mac{"darwin",
                         [&](int, int level, int option, const void* value, socklen_t len) {
                           EXPECT_EQ(len, sizeof(int));
                           sets.push_back({level, option, *static_cast<const int*>(value)});
                           // refuse holds the errno the recorded call fails with; 0 lets every
                           // call succeed.
                           if (refuse == 0) return 0;
                           errno = refuse;
                           return -1;
                         },
                         [](const std::string& name) -> unsigned {
                           if (name == "en0") return 4;
                           // An index of 0 with ENXIO is the lookup failure, and its message ends
                           // in "no such device or address".
                           errno = ENXIO;
                           return 0;
                         }};
  struct Case {
    std::string_view network, address;
    int level, option;
  };
  // A family digit in the network name decides the family over the address: "tcp6" with an IPv4
  // address gets the IPv6 level and option, and "tcp4" with "[::1]" gets the IPv4 pair. Without a
  // digit the address decides, and a v4-mapped address counts as IPv4.
  const Case cases[] = {
      {"tcp6", "192.0.2.1:80", 41, 125},
      {"tcp", "[2001:db8::1]:443", 41, 125},
      {"udp", "[::ffff:192.0.2.1]:53", 0, 25},
      {"tcp4", "[::1]:80", 0, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + std::string(c.address));
    sets.clear();
    // Descriptor 7 is never opened; the recording function ignores the descriptor it is given.
    EXPECT_TRUE(succeeded(bindInterface(mac, c.network, c.address, 7, "en0")));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].level, c.level);
    EXPECT_EQ(sets[0].option, c.option);
    EXPECT_EQ(sets[0].value, 4);
  }
  // With EPERM the single option call fails, and the message names the interface and the errno
  // text.
  refuse = EPERM;
  auto refused = bindInterface(mac, "tcp", "192.0.2.1:80", 7, "en0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "leave through en0: operation not permitted");
  sets.clear();
  // An unknown name fails at the index lookup, so no option call is made and sets stays empty.
  auto missing = bindInterface(mac, "tcp", "192.0.2.1:80", 7, "en9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the network interface \"en9\" is not available: no such device or address");
  EXPECT_TRUE(sets.empty());
}

// The acceptor binds port 0 so the kernel picks a free loopback port. Dials complete through the
// listen backlog without any accept call.
class BaseDialerTest : public ::testing::Test {
 protected:
  BaseDialerTest() {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    target_ = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // A single-threaded context; runTask drives each dial on it until it finishes.
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::string target_;
  std::shared_ptr<baseDialer> b_ = std::make_shared<baseDialer>();
  SocketRecorder rec_;
};

TEST_F(BaseDialerTest, CurrentHookThenTheCallsInterface) {
  b_->setControl(rec_.hook());
  // Without an interface on the call: the current hook alone.
  auto plain = runTask(io_, b_->DialContext(base::Call(), "tcp", target_));
  ASSERT_TRUE(succeeded(plain));
  // With one (blanks trimmed): the current hook runs first, then the binding, which is
  // what the socket keeps.
  base::Call onLo = outbound::WithInterface(base::Call(), " lo ");
  auto bound = runTask(io_, b_->DialContext(onLo, "tcp", target_));
  ASSERT_TRUE(succeeded(bound));
  auto* tcp = dynamic_cast<base::TcpStream*>(bound->get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(testing::boundDevice(tcp->socket().native_handle()), "lo");
  // There are only two hook calls: one from the plain dial and one from the bound dial. In the
  // second call the device is still empty, because the hook runs before the binding.
  ASSERT_EQ(rec_.seen().size(), 2u);
  EXPECT_EQ(rec_.seen()[0].address, target_);
  EXPECT_EQ(rec_.seen()[1].device, "");  // the hook ran before the binding

  // A missing interface fails the dial with its text; so does a failing current hook,
  // before any binding.
  auto missing = runTask(io_, b_->DialContext(outbound::WithInterface(base::Call(), "nosuch0"),
                                              "tcp", target_));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(
                "the network interface \"nosuch0\" is not available: no such device"),
            std::string::npos)
      << missing.error().message();
  // A hook that fails makes the dial on "lo" fail with the hook's text, before any binding is
  // tried.
  b_->setControl([](const base::Call&, std::string_view, std::string_view, int) {
    return base::Status(base::fail("hook refused"));
  });
  auto refused = runTask(io_, b_->DialContext(onLo, "tcp", target_));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("hook refused"), std::string::npos);

  // Cleared: sockets open unhooked and unbound.
  b_->setControl(nullptr);
  EXPECT_FALSE(b_->ctl());
  EXPECT_FALSE(b_->controlFor(base::Call()));
  EXPECT_TRUE(b_->controlFor(onLo));
}

TEST_F(BaseDialerTest, KeepAliveEveryThirtySeconds) {
  auto s = runTask(io_, b_->DialContext(base::Call(), "tcp", target_));
  ASSERT_TRUE(succeeded(s));
  auto* tcp = dynamic_cast<base::TcpStream*>(s->get());
  ASSERT_NE(tcp, nullptr);
  int fd = tcp->socket().native_handle();
  // Each option is an int, so the same len serves all three reads.
  int on = 0, idle = 0, interval = 0;
  socklen_t len = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
  EXPECT_EQ(on, 1);
  // A dialed TCP socket has keepalive on, with both the idle time and the probe interval set to 30
  // seconds.
  EXPECT_EQ(idle, 30);
  EXPECT_EQ(interval, 30);
}

TEST_F(BaseDialerTest, DatagramSocketsPassTheHook) {
  b_->setControl(rec_.hook());
  // An empty local address is ":0".
  auto pc = runTask(io_, b_->ListenPacket(base::Call(), "udp", ""));
  ASSERT_TRUE(succeeded(pc));
  EXPECT_NE((*pc)->localAddress(), "");
  (*pc)->close();
  // The connected sockets of the DNS clients, bound like any other.
  auto peer = base::AddrPort(base::parseAddr("127.0.0.1").value(), 53);
  auto dialed = runTask(io_, b_->DialUDP(outbound::WithInterface(base::Call(), "lo"), peer));
  ASSERT_TRUE(succeeded(dialed));
  auto* udp = dynamic_cast<base::UdpPacketConn*>(dialed->get());
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(testing::boundDevice(udp->socket().native_handle()), "lo");
  (*dialed)->close();
  ASSERT_EQ(rec_.seen().size(), 2u);
  EXPECT_EQ(rec_.seen()[0].network, "udp");
  EXPECT_EQ(rec_.seen()[0].address, ":0");
  // The dial reports the network as "udp4", taken from the peer's IPv4 address.
  EXPECT_EQ(rec_.seen()[1].network, "udp4");
  EXPECT_EQ(rec_.seen()[1].address, "127.0.0.1:53");
}

TEST_F(BaseDialerTest, LookupHostNeedsTheResolver) {
  // A base dialer built without a resolver cannot look names up, so the lookup fails with an
  // internal error.
  auto r = runTask(io_, b_->LookupHost(base::Call(), "example.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "internal: the base dialer has no resolver");
}

}  // namespace
}  // namespace orvo::proxy::service

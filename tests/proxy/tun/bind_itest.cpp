// The socket binding for real: two namespaces joined by a veth pair, and in the app's a
// TUN device that policy rules send every unmarked packet into, as the tunnel's plan does.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "proxy/tun/bind.hpp"
#include "proxy/tun/device.hpp"
#include "proxy/tun/packet.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"

namespace orvo::proxy::tun::bind_itesting {
namespace {

using namespace std::chrono_literals;
using testing::runTask;

// Converts a host-order address and port into a network-order sockaddr_in; kPeer is given in host
// order for this reason.
sockaddr_in inet4(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}
constexpr uint32_t kPeer = 0x0AD50002;  // 10.213.0.2

// A UDP socket with a receive limit, made in the namespace ns.
int udpSocketIn(const std::string& ns) {
  // A socket belongs to the namespace it was created in, so it stays in ns after this scope
  // switches back. The function returns -1 if ns cannot be entered.
  testing::EnteredNetns in(ns);
  if (!in.entered()) return -1;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The 10 s receive limit makes recvfrom on this socket give up instead of blocking the test.
  timeval limit{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

class SocketBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TUN();
    ASSERT_EQ(net_.error(), "");
    {
      // The device is opened and the veth's index is looked up inside the app namespace, where
      // those names exist.
      testing::EnteredNetns in(net_.app().name());
      ASSERT_TRUE(in.entered());
      auto dev = openLinuxDevice(io_.get_executor(), "velproxy0");
      ASSERT_TRUE(testing::succeeded(dev));
      dev_ = *dev;
      vethIndex_ = int(::if_nametoindex(net_.appVeth().c_str()));
    }
    ASSERT_NE(vethIndex_, 0);
    const testing::Netns& app = net_.app();
    // These steps address the device and bring it up, give table 673 a default route through it,
    // and send every packet without fwmark 0x2a1 to that table. Marked packets fall through to the
    // main routes and so leave by the veth.
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"addr", "add", "198.18.0.1/15", "dev", "velproxy0"},
             {"link", "set", "velproxy0", "up"},
             {"route", "add", "default", "dev", "velproxy0", "table", "673"},
             {"rule", "add", "not", "fwmark", "0x2a1", "table", "673"},
         }) {
      ASSERT_EQ(app.ip(step), "");
    }
    // The echo on the peer's side: one datagram back to where it came from.
    echo_ = udpSocketIn(net_.peer().name());
    ASSERT_GE(echo_, 0);
    sockaddr_in a = inet4(kPeer, 0);
    ASSERT_EQ(::bind(echo_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(echo_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    echoPort_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    // The echo thread uses echo_, so it is joined before the socket is closed.
    if (echoer_.joinable()) echoer_.join();
    if (echo_ >= 0) ::close(echo_);
    if (dev_) (void)dev_->close();
  }

  void startEcho() {
    // Echoes a single datagram. If none arrives, recvfrom returns at the 10 s limit and the thread
    // ends.
    echoer_ = std::thread([s = echo_] {
      char buf[256];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) (void)::sendto(s, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
  }

  testing::NetnsPair net_{{.tag = "tunbind"}};
  boost::asio::io_context io_;
  devicePtr dev_;
  int vethIndex_ = 0;
  int echo_ = -1;
  uint16_t echoPort_ = 0;
  std::thread echoer_;
};

TEST_F(SocketBinding, UnmarkedTrafficEntersTheDevice) {
  int s = udpSocketIn(net_.app().name());
  ASSERT_GE(s, 0);
  sockaddr_in to = inet4(kPeer, echoPort_);
  ASSERT_EQ(::sendto(s, "plain", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5)
      << std::strerror(errno);
  ::close(s);
  // Other packets may reach the device first, so up to 20 are read, each within 30 s. The loop
  // stops at an IPv4 UDP packet (protocol 17) to the peer whose destination port, two bytes into
  // the UDP header, is the echo port.
  bool seen = false;
  std::vector<uint8_t> buf(2048);
  vnetHeader off;
  for (int i = 0; i < 20 && !seen; i++) {
    auto n = runTask(io_, dev_->read(buf, off), 30s);
    ASSERT_TRUE(testing::succeeded(n));
    auto ip = parseIP(std::span(buf.data(), *n));
    ASSERT_TRUE(testing::succeeded(ip));
    seen = ip->version == 4 && ip->protocol == 17 &&
           ip->dst == base::parseAddr("10.213.0.2").value() &&
           be16(buf.data() + ip->headerLen + 2) == echoPort_;
  }
  EXPECT_TRUE(seen);
}

TEST_F(SocketBinding, ControlledSocketReachesThePeer) {
  Iface veth;
  veth.Name = net_.appVeth();
  veth.Index = vethIndex_;
  int s = udpSocketIn(net_.app().name());
  ASSERT_GE(s, 0);
  const std::string address = "10.213.0.2:" + std::to_string(echoPort_);
  // Control for the veth is applied to the socket. It must set the mark the rule exempts and bind
  // the socket to the veth's index.
  auto st = Control(veth)(base::Call(), "udp", address, s);
  ASSERT_TRUE(testing::succeeded(st));

  int mark = 0;
  int index = 0;
  socklen_t len = sizeof mark;
  ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 0x2a1);
  len = sizeof index;
  ASSERT_EQ(::getsockopt(s, SOL_SOCKET, 62 /* SO_BINDTOIFINDEX */, &index, &len), 0);
  EXPECT_EQ(index, vethIndex_);

  // The round trip shows that the marked, bound socket bypasses the device and reaches the peer.
  startEcho();
  sockaddr_in to = inet4(kPeer, echoPort_);
  ASSERT_EQ(::sendto(s, "bound", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5)
      << std::strerror(errno);
  char got[16] = {};
  sockaddr_in from{};
  len = sizeof from;
  ssize_t n = ::recvfrom(s, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // errno is saved before close can change it.
  int e = errno;
  ::close(s);
  ASSERT_EQ(n, 5) << std::strerror(e);
  EXPECT_EQ(std::string(got, 5), "bound");
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), kPeer);
}

}  // namespace
}  // namespace orvo::proxy::tun::bind_itesting

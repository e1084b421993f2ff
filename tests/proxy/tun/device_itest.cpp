// The Linux TUN device for real, inside a network namespace the test makes: the device is
// opened on a thread that entered it and configured with "ip -n".
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "proxy/tun/device.hpp"
#include "proxy/tun/packet.hpp"
#include "support/async_test.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::tun::device_itesting {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::runTask;

// Parses an address literal written in the test; every literal passed here is a valid address, so
// value() is taken unchecked.
base::Addr ipOf(std::string_view text) { return base::parseAddr(text).value(); }

// An IPv4 UDP datagram.
std::vector<uint8_t> udpPacket(const base::Addr& src, uint16_t srcPort, const base::Addr& dst,
                               uint16_t dstPort, std::string_view payload) {
  // The first 8 bytes are left zeroed for the UDP header that putUDP writes from the addresses and
  // ports.
  std::vector<uint8_t> u(8);
  u.insert(u.end(), payload.begin(), payload.end());
  putUDP(u, src, srcPort, dst, dstPort);
  // Twenty zeroed bytes for an IPv4 header without options. Protocol 17 is UDP. The total length
  // counts both headers and the payload: the 18-byte "through the device" gives 20 + 8 + 18 = 46.
  std::vector<uint8_t> p(20);
  putIPv4Header(p, src, dst, 17, uint16_t(20 + u.size()), 0x4242, 0);
  p.insert(p.end(), u.begin(), u.end());
  return p;
}

// Each test gets a fresh namespace, named after the process id, and its own io_context. The
// device's asynchronous reads run on that io_context.
class TunDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TUN();
    // An empty error text means the namespace was made; any other text fails the test before a
    // device is opened.
    if (!ns_.error().empty()) FAIL() << ns_.error();
  }

  // The device opened inside the namespace.
  base::Result<devicePtr> open(const std::string& name, offloadMode mode = offloadMode::on) {
    // The device is created while this thread is inside the namespace, so the interface appears
    // there and not in the host's namespace.
    testing::EnteredNetns in(ns_.name());
    if (!in.entered()) return base::fail("cannot enter the namespace");
    return openLinuxDevice(io_.get_executor(), name, mode);
  }
  // The device up with 198.18.0.1/15.
  void configure(const std::string& dev) {
    ASSERT_EQ(ns_.ip({"addr", "add", "198.18.0.1/15", "dev", dev}), "");
    ASSERT_EQ(ns_.ip({"link", "set", dev, "up"}), "");
  }
  // Whether "ip link show" finds the interface in the namespace.
  bool exists(const std::string& dev) { return ns_.ip({"link", "show", dev}).empty(); }

  // The process id in the name keeps namespaces of test processes running at the same time apart.
  testing::Netns ns_{"orvo-tundev-" + std::to_string(::getpid())};
  boost::asio::io_context io_;
};

TEST_F(TunDevice, OpensUnderTheKernelsName) {
  struct nameCase {
    std::string asked, given;
  };
  // A plain name is kept as asked. With "%d" the kernel picks a number, which is 0 for the first
  // such device in a fresh namespace.
  for (const auto& c : {nameCase{"velproxy0", "velproxy0"}, nameCase{"orvo%d", "orvo0"}}) {
    SCOPED_TRACE(c.asked);
    auto dev = open(c.asked);
    ASSERT_TRUE(testing::succeeded(dev));
    EXPECT_EQ((*dev)->name(), c.given);
    EXPECT_TRUE(exists(c.given));
    {
      testing::EnteredNetns in(ns_.name());
      // The index is read inside the namespace, because if_nametoindex resolves names in the
      // calling thread's namespace.
      auto idx = deviceIndex(**dev);
      ASSERT_TRUE(testing::succeeded(idx));
      EXPECT_EQ(*idx, int(::if_nametoindex(c.given.c_str())));
    }
    ASSERT_TRUE((*dev)->close());
    // Closing the device removes the interface from the namespace.
    EXPECT_FALSE(exists(c.given));
  }
}

TEST_F(TunDevice, RefusalsInTheirOwnWords) {
  auto held = open("velproxy0");
  ASSERT_TRUE(testing::succeeded(held));
  // The veth vx0 takes a name with a link of another type, so creating a TUN device under it is
  // refused with an invalid argument rather than busy.
  ASSERT_EQ(ns_.ip({"link", "add", "vx0", "type", "veth", "peer", "name", "vx1"}), "");

  struct refusal {
    std::string name, text;
  };
  for (const auto& c : {
           // The second case expects the kernel's refusal for a name that is not a TUN device. The
           // third name has 17 characters, more than an interface name may hold.
           refusal{"velproxy0", "tun: velproxy0 is already in use: device or resource busy"},
           refusal{"vx0", "tun: create TUN device vx0: invalid argument"},
           refusal{"a-name-too-long-0",
                   "tun: create TUN device a-name-too-long-0: invalid argument"},
       }) {
    auto dev = open(c.name);
    ASSERT_FALSE(dev) << c.name;
    EXPECT_EQ(dev.error().message(), c.text);
  }

  // Without CAP_NET_ADMIN (dropped from this one thread's effective set).
  base::Result<devicePtr> unprivileged = base::fail("not run");
  // Capabilities belong to each thread, so dropping CAP_NET_ADMIN on this short-lived thread
  // leaves the test's thread privileged. If capget or capset fails, unprivileged keeps its "not
  // run" error.
  std::thread([&] {
    // Version 3 of the capability structures uses two data words. CAP_NET_ADMIN lies in the first
    // word.
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2] = {};
    if (::syscall(SYS_capget, &h, d) != 0) return;
    d[0].effective &= ~(1u << CAP_NET_ADMIN);
    if (::syscall(SYS_capset, &h, d) != 0) return;
    // open enters the namespace from this same thread, so the device is created without the
    // dropped capability.
    unprivileged = open("orvo%d");
  }).join();
  ASSERT_FALSE(unprivileged);
  EXPECT_EQ(unprivileged.error().message(),
            "tun: creating a TUN device needs root: operation not permitted");
  EXPECT_TRUE((*held)->close());
}

TEST_F(TunDevice, ReadsAnEchoRequestOfPing) {
  REQUIRE_PROGRAM(ping, "ping");
  auto dev = open("velproxy0");
  ASSERT_TRUE(testing::succeeded(dev));
  configure("velproxy0");
  // ping runs in its own thread through "ip netns exec" because runTask below drives io_ on the
  // test's thread. The flags send a single request and wait at most 2 s.
  std::thread pinger([ns = ns_.name(), ping = *ping] {
    (void)base::runProcess(base::Call(), "ip",
                           {"netns", "exec", ns, ping, "-c1", "-W2", "198.18.0.5"},
                           {.env = base::processEnv(), .timeout = 10s});
  });
  // The device may carry the namespace's own chatter (IPv6 solicitations) first.
  bool seen = false;
  std::vector<uint8_t> buf(2048);
  vnetHeader off;
  // Up to 20 packets are read, each within 30 s. An ICMP packet (protocol 1) is counted only if
  // its first byte after the IP header is 8.
  for (int i = 0; i < 20 && !seen; i++) {
    auto n = runTask(io_, (*dev)->read(buf, off), 30s);
    ASSERT_TRUE(testing::succeeded(n));
    auto ip = parseIP(std::span(buf.data(), *n));
    ASSERT_TRUE(testing::succeeded(ip));
    seen = ip->version == 4 && ip->protocol == 1 && ip->dst == ipOf("198.18.0.5") &&
           ip->src == ipOf("198.18.0.1") && buf[ip->headerLen] == 8;  // echo request
  }
  pinger.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE((*dev)->close());
}

TEST_F(TunDevice, WrittenDatagramReachesASocket) {
  auto dev = open("velproxy0");
  ASSERT_TRUE(testing::succeeded(dev));
  configure("velproxy0");
  int s = -1;
  uint16_t port = 0;
  {
    testing::EnteredNetns in(ns_.name());
    // The socket is made inside the namespace so it can bind to the device's address. Port 0 lets
    // the kernel pick the port, which getsockname then reads back.
    s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0xC6120001);  // 198.18.0.1
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  // A 10 s receive limit makes recvfrom return -1 instead of blocking if the datagram never
  // arrives.
  timeval limit{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // Writing an empty packet succeeds and reports 0 bytes.
  EXPECT_EQ((*dev)->write({}).value(), 0u);
  auto pkt = udpPacket(ipOf("198.18.0.9"), 5353, ipOf("198.18.0.1"), port, "through the device");
  auto n = (*dev)->write(pkt);
  ASSERT_TRUE(testing::succeeded(n));
  EXPECT_EQ(*n, pkt.size());
  char got[64] = {};
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t r = ::recvfrom(s, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len);
  ::close(s);
  ASSERT_GT(r, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(got, size_t(r)), "through the device");
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0xC6120009u);
  EXPECT_EQ(ntohs(from.sin_port), 5353);
  EXPECT_TRUE((*dev)->close());
}

// A socket's 2500 bytes sent with UDP segmentation in 1000-byte datagrams: one
// super-segment behind its header from a device with offloads, three whole datagrams from
// one without.
TEST_F(TunDevice, UDPSegmentsByOffloads) {
  // With offloads the 2500 bytes arrive as one read. Without them the kernel delivers 1000, 1000
  // and 500 bytes.
  struct {
    offloadMode mode;
    std::vector<size_t> payloads;
  } cases[] = {{offloadMode::on, {2500}}, {offloadMode::off, {1000, 1000, 500}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode == offloadMode::on ? "offloads" : "plain");
    auto dev = open("velproxy0", c.mode);
    ASSERT_TRUE(testing::succeeded(dev));
    if (c.mode == offloadMode::on) {
      // A device with offloads names its features, starting with checksum and TCP segmentation; a
      // device without them reports "none".
      EXPECT_TRUE((*dev)->offloads().starts_with("csum tso4 tso6")) << (*dev)->offloads();
    } else {
      EXPECT_EQ((*dev)->offloads(), "none");
    }
    configure("velproxy0");
    {
      testing::EnteredNetns in(ns_.name());
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int gso = 1000;
      // UDP_SEGMENT with 1000 makes one 2500-byte send leave as 1000-byte datagrams.
      ASSERT_EQ(::setsockopt(s, SOL_UDP, UDP_SEGMENT, &gso, sizeof gso), 0) << std::strerror(errno);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(7);
      to.sin_addr.s_addr = htonl(0xC6120009);  // 198.18.0.9
      std::vector<char> data(2500, 'u');
      ASSERT_EQ(::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                2500)
          << std::strerror(errno);
      ::close(s);
    }
    std::vector<size_t> got;
    // 64 KiB holds the whole unsplit super-segment of 2528 bytes.
    std::vector<uint8_t> buf(65536);
    for (int i = 0; i < 20 && got.size() < c.payloads.size(); i++) {
      vnetHeader off;
      auto n = runTask(io_, (*dev)->read(buf, off), 30s);
      ASSERT_TRUE(testing::succeeded(n));
      std::span<uint8_t> pkt(buf.data(), *n);
      auto ip = parseIP(pkt);
      ASSERT_TRUE(testing::succeeded(ip));
      // Bytes 2 and 3 of the UDP header are its destination port. Only datagrams to port 7 are
      // counted, which skips the namespace's other traffic.
      if (ip->protocol != 17 || be16(pkt.data() + ip->headerLen + 2) != 7) continue;
      // 28 is a 20-byte IPv4 header plus an 8-byte UDP header, so a 2528-byte read holds a
      // 2500-byte payload.
      const size_t payload = *n - 28;
      got.push_back(payload);
      if (c.mode == offloadMode::on) {
        // hdrLen is what the kernel had in the buffer's head; nothing reads it.
        EXPECT_EQ(off, (vnetHeader{kVnetNeedsCsum, kGSOUDP, off.hdrLen, 1000, 20, 6}));
        // The kernel leaves the checksum for the reader to finish. Completing it lets the sum
        // check below hold in both modes.
        completeChecksum(pkt, off);
      } else {
        EXPECT_EQ(off, vnetHeader{});
      }
      // pkt.subspan(20) is the UDP header and payload behind the 20-byte IPv4 header.
      EXPECT_EQ(l4Checksum(ip->src, ip->dst, 17, pkt.subspan(20)), 0)
          << "the sum over a whole datagram's checksum complements to 0";
    }
    EXPECT_EQ(got, c.payloads);
    EXPECT_TRUE((*dev)->close());
  }
}

TEST_F(TunDevice, CloseEndsAWaitingReadAndRemovesTheInterface) {
  auto opened = open("velproxy0");
  ASSERT_TRUE(testing::succeeded(opened));
  devicePtr dev = *opened;
  configure("velproxy0");
  // A route through the device is later expected to disappear together with the interface.
  ASSERT_EQ(ns_.ip({"route", "add", "10.77.0.0/16", "dev", "velproxy0"}), "");
  // Reads until the first failure and returns it. Packets that do arrive are dropped.
  auto reader = [](devicePtr d) -> base::Task<base::Result<size_t>> {
    std::vector<uint8_t> buf(2048);
    vnetHeader off;
    for (;;) {
      auto n = co_await d->read(buf, off);
      if (!n) co_return n;
    }
  };
  // The reader starts in the background on io_. settle lets it reach a pending read before the
  // close.
  Background<base::Result<size_t>> waiting(io_.get_executor(), reader(dev));
  runTask(io_, testing::settle());
  ASSERT_FALSE(waiting.done());
  // The close runs as a task on io_, the same thread the waiting read uses.
  auto closer = [](devicePtr d) -> base::Task<base::Status> { co_return d->close(); };
  EXPECT_TRUE(runTask(io_, closer(dev)));
  auto ended = runTask(io_, waiting.result());
  // The pending read ends with ErrClosed instead of staying blocked.
  EXPECT_TRUE(testing::failedWith(ended, base::ErrClosed()));

  EXPECT_FALSE(exists("velproxy0"));
  base::ProcessResult routes = base::runProcess(base::Call(), "ip", {"-n", ns_.name(), "route"},
                                                {.env = base::processEnv(), .timeout = 10s});
  EXPECT_EQ(routes.out.find("10.77.0.0"), std::string::npos) << routes.out;
  EXPECT_EQ(routes.out.find("198.18.0.0"), std::string::npos) << routes.out;

  // Closed for good: reads and writes refuse, a second close does nothing.
  std::vector<uint8_t> buf(64);
  vnetHeader off;
  // After close, read and write fail with ErrClosed, and a second close still succeeds.
  EXPECT_TRUE(testing::failedWith(runTask(io_, dev->read(buf, off)), base::ErrClosed()));
  auto pkt = udpPacket(ipOf("198.18.0.9"), 1, ipOf("198.18.0.1"), 2, "x");
  EXPECT_TRUE(testing::failedWith(dev->write(pkt), base::ErrClosed()));
  EXPECT_TRUE(dev->close());
}

// Writes from several threads while the device closes: none touches a descriptor after
// the last write left, and the interface goes once they are done.
TEST_F(TunDevice, WritesRacingTheClose) {
  auto opened = open("velproxy0");
  ASSERT_TRUE(testing::succeeded(opened));
  devicePtr dev = *opened;
  configure("velproxy0");
  auto pkt = udpPacket(ipOf("198.18.0.9"), 1, ipOf("198.18.0.1"), 9, "discard");
  std::vector<std::thread> writers;
  // Four threads each try 20000 writes. The first failed write must be ErrClosed and ends that
  // thread.
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        auto n = dev->write(pkt);
        if (!n) {
          EXPECT_TRUE(base::is(n.error(), base::ErrClosed())) << n.error().message();
          return;
        }
      }
    });
  }
  EXPECT_TRUE(dev->close());
  for (auto& w : writers) w.join();
  // The interface is polled for, since it is expected to go only after the last write has
  // finished.
  EXPECT_TRUE(testing::waitUntil([&] { return !exists("velproxy0"); }));
}

}  // namespace
}  // namespace orvo::proxy::tun::device_itesting

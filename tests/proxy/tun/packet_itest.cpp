// tcpdump, an independent reader, checks the checksums of every packet the codec writes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "proxy/tun/packet.hpp"
#include "segment_tcp.hpp"
#include "support/pcap.hpp"
#include "support/peers.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::tun::packet_itesting {
namespace {

using Packet = std::vector<uint8_t>;
using namespace std::chrono_literals;

base::Addr addr(std::string_view text) { return base::parseAddr(text).value(); }

// An IP header (IPv4 with the given identification and flags-and-offset word, or IPv6)
// in front of an upper-layer part.
Packet withIP(const base::Addr& src, const base::Addr& dst, uint8_t proto, const Packet& upper,
              uint16_t fragWord = 0) {
  size_t h = src.is4() ? 20 : 40;
  Packet p(h);
  if (src.is4()) {
    putIPv4Header(p, src, dst, proto, uint16_t(h + upper.size()), 0x1234, fragWord);
  } else {
    putIPv6Header(p, src, dst, proto, uint16_t(upper.size()));
  }
  p.insert(p.end(), upper.begin(), upper.end());
  return p;
}

Packet reset(const base::Addr& src, const base::Addr& dst, bool withAck) {
  Packet t(20);
  putTCPReset(t, src, 443, 0x01020304, 0x0a0b0c0d, dst, 50123, withAck);
  return withIP(src, dst, 6, t);
}

Packet udp(const base::Addr& src, const base::Addr& dst, std::string_view payload) {
  Packet u(8);
  u.insert(u.end(), payload.begin(), payload.end());
  putUDP(u, src, 5353, dst, 53);
  return withIP(src, dst, 17, u);
}

// A datagram whose checksum computes to 0, so that putUDP stores 0xFFFF.
Packet udpZeroSum(const base::Addr& src, const base::Addr& dst) {
  Packet u(8 + 4, 0);
  putUDP(u, src, 5353, dst, 53);
  u[6] = u[7] = 0;
  uint16_t word = uint16_t(0xFFFF - foldSum(pseudoSum(src, dst, 17, u.size()) + sumBytes(u)));
  putBe16(u.data() + 10, word);
  putUDP(u, src, 5353, dst, 53);
  EXPECT_EQ(be16(u.data() + 6), 0xFFFF);
  return withIP(src, dst, 17, u);
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TunPacketTcpdump, WrittenChecksumsAreCorrect) {
  REQUIRE_PROGRAM(tcpdump, "tcpdump");
  base::Addr a4 = addr("198.18.0.1"), b4 = addr("93.184.216.34");
  base::Addr a6 = addr("fd00::1"), b6 = addr("2001:db8::53");

  std::vector<Packet> pkts;
  size_t tcpCount = 0, udpCount = 0;
  for (bool withAck : {false, true}) {
    pkts.push_back(reset(a4, b4, withAck));
    pkts.push_back(reset(a6, b6, withAck));
    tcpCount += 2;
  }
  for (std::string_view payload : {"", "x", "hello, tunnel"}) {
    pkts.push_back(udp(a4, b4, payload));
    pkts.push_back(udp(a6, b6, payload));
    udpCount += 2;
  }
  pkts.push_back(udpZeroSum(a4, b4));
  pkts.push_back(udpZeroSum(a6, b6));
  udpCount += 2;
  // Fragment headers: only the IPv4 header checksum is checked on them.
  pkts.push_back(withIP(a4, b4, 17, Packet(1480, 7), 0x2000));
  pkts.push_back(withIP(a4, b4, 17, Packet(40, 7), 185));
  // Real TCP segments rewritten as the reflection NAT does.
  auto captured =
      testing::readPcapIP((testing::sourceDir() / "tests/proxy/tun/testdata/tcp.pcap").string());
  for (auto p : captured) {
    auto ip = parseIP(p).value();
    bool v4 = ip.version == 4;
    rewriteTCP(p, ip, v4 ? a4 : a6, 1024, v4 ? b4 : b6, 8443);
    pkts.push_back(std::move(p));
    ++tcpCount;
  }

  testing::TempDir dir;
  std::string file = dir.file("written.pcap");
  testing::writePcapIP(file, pkts);
  auto r = base::runProcess(base::Call(), *tcpdump, {"-vv", "-n", "-r", file},
                            {.env = base::processEnv(), .timeout = 30s});
  ASSERT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
  SCOPED_TRACE(r.out);
  EXPECT_EQ(count(r.out, "bad cksum"), 0u);
  EXPECT_EQ(count(r.out, "incorrect"), 0u);
  EXPECT_EQ(count(r.out, "bad udp cksum"), 0u);
  // tcpdump did check every segment and datagram it could.
  EXPECT_EQ(count(r.out, "(correct)"), tcpCount);
  EXPECT_EQ(count(r.out, "udp sum ok"), udpCount);
  EXPECT_EQ(count(r.out, "Flags [R]"), 2u);
  EXPECT_EQ(count(r.out, "Flags [R.]"), 2u);
}

// Super-segments and partial checksums as a TUN device with offloads read them, rewritten
// as the reflection NAT does and then cut into segments as the receiving kernel does: every
// segment's checksum is correct.
TEST(TunPacketTcpdump, SegmentedSuperSegmentsAreCorrect) {
  REQUIRE_PROGRAM(tcpdump, "tcpdump");
  base::Addr a4 = addr("198.18.0.1"), b4 = addr("198.18.0.3");
  base::Addr a6 = addr("fdfe:dcba:9876::1"), b6 = addr("fdfe:dcba:9876::3");
  auto frames = testing::readPcapFrames(
      (testing::sourceDir() / "tests/proxy/tun/testdata/gso.pcap").string(), testing::kLinkVirtioIP);
  std::vector<Packet> pkts;
  size_t supers = 0;
  for (const auto& f : frames) {
    const vnetHeader h = parseVnetHeader(f);
    Packet p(f.begin() + kVnetHeaderLenV1, f.end());
    auto ip = parseIP(p).value();
    const bool v4 = ip.version == 4;
    const bool partial = (h.flags & kVnetNeedsCsum) != 0;
    rewriteTCP(p, ip, v4 ? b4 : b6, 40000, v4 ? a4 : a6, 4000, partial);
    auto segs = segmentTCP(p, h.gsoType == kGSONone ? 0 : h.gsoSize, partial);
    if (segs.size() > 1) ++supers;
    pkts.insert(pkts.end(), segs.begin(), segs.end());
  }
  ASSERT_GE(supers, 6u);

  testing::TempDir dir;
  std::string file = dir.file("segmented.pcap");
  testing::writePcapIP(file, pkts);
  auto r = base::runProcess(base::Call(), *tcpdump, {"-vv", "-n", "-r", file},
                            {.env = base::processEnv(), .timeout = 30s});
  ASSERT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
  EXPECT_EQ(count(r.out, "bad cksum"), 0u);
  EXPECT_EQ(count(r.out, "incorrect"), 0u);
  EXPECT_EQ(count(r.out, "(correct)"), pkts.size());
}

}  // namespace
}  // namespace orvo::proxy::tun::packet_itesting

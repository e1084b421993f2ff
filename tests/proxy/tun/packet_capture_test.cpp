// The codec over packets as the Linux kernel built them (testdata/make_pcaps.sh made the
// captures once).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/tun/packet.hpp"
#include "support/pcap.hpp"
#include "support/source_tree.hpp"

namespace orvo::proxy::tun::packet_capture_testing {
namespace {

using Packet = std::vector<uint8_t>;

// Reads the IP packets of one capture in the testdata directory of the source tree; each test here
// parses and checks these packets.
std::vector<Packet> captured(const std::string& name) {
  return testing::readPcapIP((testing::sourceDir() / "tests/proxy/tun/testdata" / name).string());
}

// Takes the bytes from the end of the IP header up to Total Length, so any bytes past totalLen are
// left out. This relies on parseIP having already checked that headerLen <= totalLen <= the packet
// size.
std::span<const uint8_t> upper(const Packet& pkt, const ipPacket& ip) {
  return std::span(pkt).subspan(size_t(ip.headerLen), size_t(ip.totalLen - ip.headerLen));
}

// Checks the stored TCP or UDP checksum. The pseudo-header sum plus the sum of the segment,
// checksum field included, folds to 0xFFFF exactly when that field is right.
bool l4Valid(const Packet& pkt, const ipPacket& ip) {
  auto seg = upper(pkt, ip);
  return foldSum(pseudoSum(ip.src, ip.dst, ip.protocol, seg.size()) + sumBytes(seg)) == 0xFFFF;
}

TEST(TunPacketCapture, PingFragments) {
  struct {
    std::string file;
    uint8_t protocol;
    int headerLen;
    std::vector<int> offsets;
  } cases[] = {{"ping4.pcap", 1, 20, {0, 1480, 2960}}, {"ping6.pcap", 58, 48, {0, 1448, 2896}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto pkts = captured(c.file);
    ASSERT_EQ(pkts.size(), 6u);  // the request's three fragments, then the reply's
    for (size_t i = 0; i < pkts.size(); ++i) {
      auto ip = parseIP(pkts[i]);
      ASSERT_TRUE(ip.has_value()) << i;
      EXPECT_EQ(ip->totalLen, int(pkts[i].size()));
      EXPECT_EQ(ip->protocol, c.protocol);
      EXPECT_EQ(ip->headerLen, c.headerLen);
      EXPECT_TRUE(ip->fragment);
      // i % 3 is a fragment's place within its datagram, so the request (packets 0-2) and the
      // reply (3-5) follow the same offset pattern.
      EXPECT_EQ(ip->fragOffset, c.offsets[i % 3]);
      EXPECT_EQ(ip->moreFragments, i % 3 != 2);
      EXPECT_EQ(ip->hopLimit, 64);
      // Each fragment carries the identification of the first fragment of its own datagram, packet
      // 0 or packet 3.
      EXPECT_EQ(ip->id, parseIP(pkts[i - i % 3])->id);
      if (ip->version == 4) {
        // An IPv4 header whose checksum field is right sums to all ones, so its checksum comes out
        // as 0.
        EXPECT_EQ(checksum(std::span(pkts[i]).first(20)), 0);
      }
    }
    // The request and the reply are separate datagrams, and the reply goes back to the request's
    // sender.
    EXPECT_NE(parseIP(pkts[0])->id, parseIP(pkts[3])->id);
    EXPECT_EQ(parseIP(pkts[0])->src, parseIP(pkts[3])->dst);
  }
}

TEST(TunPacketCapture, TCPAndDNS) {
  auto tcp = captured("tcp.pcap");
  ASSERT_EQ(tcp.size(), 20u);  // two connections, IPv4 then IPv6
  int withPayload = 0;
  for (size_t i = 0; i < tcp.size(); ++i) {
    SCOPED_TRACE(i);
    auto ip = parseIP(tcp[i]);
    ASSERT_TRUE(ip.has_value());
    // Packets 0-9 are the IPv4 connection and 10-19 the IPv6 one, so i % 10 is the segment's place
    // within its connection.
    EXPECT_EQ(ip->version, i < 10 ? 4 : 6);
    EXPECT_EQ(ip->protocol, 6);
    EXPECT_FALSE(ip->fragment);
    EXPECT_TRUE(l4Valid(tcp[i], *ip));
    auto h = parseTCP(upper(tcp[i], *ip));
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->srcPort == 8080 || h->dstPort == 8080);
    if (i % 10 == 0) {
      EXPECT_EQ(h->flags, kTCPSyn);
      EXPECT_EQ(h->headerLen, 40);  // MSS, SACK permitted, time stamps, window scale
    }
    if (i % 10 == 1) {
      EXPECT_EQ(h->flags, kTCPSyn | kTCPAck);
    }
    if (h->payloadLen > 0) {
      ++withPayload;
      EXPECT_EQ(h->payloadLen, 5);
      // The payload is the last five bytes of the packet, so these packets have no bytes after the
      // segment.
      EXPECT_EQ(std::string(tcp[i].end() - 5, tcp[i].end()), "hello");
    }

    // The reflection NAT's rewrite keeps a real segment valid.
    Packet copy = tcp[i];
    // The segment is reflected: the new source is a:1024 and the new destination is the old source
    // address and port.
    base::Addr a = ip->version == 4 ? base::parseAddr("198.18.0.9").value()
                                    : base::parseAddr("fd00::9").value();
    rewriteTCP(copy, *ip, a, 1024, ip->src, h->srcPort);
    auto again = parseIP(copy);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(l4Valid(copy, *again));
    if (ip->version == 4) {
      EXPECT_EQ(checksum(std::span(copy).first(20)), 0);
    }
  }
  // Four segments carry "hello", spread over the two connections.
  EXPECT_EQ(withPayload, 4);

  auto dns = captured("dns.pcap");
  ASSERT_EQ(dns.size(), 4u);
  for (size_t i = 0; i < dns.size(); ++i) {
    SCOPED_TRACE(i);
    auto ip = parseIP(dns[i]);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->version, i < 2 ? 4 : 6);
    EXPECT_EQ(ip->protocol, 17);
    EXPECT_TRUE(l4Valid(dns[i], *ip));
    auto udp = upper(dns[i], *ip);
    // Even packets have 53 as their destination port (offset 2), so they are queries; odd packets
    // have 53 as their source port (offset 0), so they are answers.
    EXPECT_EQ(be16(udp.data() + (i % 2 == 0 ? 2 : 0)), 53);

    // putUDP over the same datagram writes the checksum the kernel wrote.
    Packet copy = dns[i];
    // u covers the UDP part of the copy. The ports are read from the original, so putUDP writes
    // the same fields back and must give the same checksum.
    std::span<uint8_t> u(copy.data() + ip->headerLen, udp.size());
    putUDP(u, ip->src, be16(udp.data()), ip->dst, be16(udp.data() + 2));
    EXPECT_EQ(copy, dns[i]);
  }
}

// 64 KiB each over IPv4 and IPv6 as TUN devices with offloads read them: every frame
// has a partial checksum that the header places right, the data comes mostly as TCP
// super-segments, and the reflection's rewrite keeps each sound once completed.
TEST(TunPacketCapture, SuperSegmentsOfADeviceWithOffloads) {
  // Each frame is a virtio net header followed by the IP packet.
  auto frames = testing::readPcapFrames(
      (testing::sourceDir() / "tests/proxy/tun/testdata/gso.pcap").string(), testing::kLinkVirtioIP);
  ASSERT_GE(frames.size(), 20u);
  int supers[2] = {0, 0};
  size_t sent[2] = {0, 0};  // payload bytes from the server, by family
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    // The frame must be longer than the vnet header so that an IP packet follows it.
    ASSERT_GT(frames[i].size(), kVnetHeaderLenV1);
    const vnetHeader h = parseVnetHeader(frames[i]);
    Packet pkt(frames[i].begin() + kVnetHeaderLenV1, frames[i].end());
    auto ip = parseIP(pkt);
    ASSERT_TRUE(ip.has_value());
    ASSERT_EQ(ip->protocol, 6);
    EXPECT_EQ(size_t(ip->totalLen), pkt.size());
    EXPECT_EQ(h.flags, kVnetNeedsCsum);
    EXPECT_TRUE(offloadFits(h, pkt, *ip));
    auto th = parseTCP(upper(pkt, *ip));
    ASSERT_TRUE(th.has_value());
    const int fam = ip->version == 4 ? 0 : 1;
    // Only the server's payload is counted. A super-segment counts its whole payload at once, so
    // the totals equal the bytes sent.
    if (th->srcPort == 8081) sent[fam] += size_t(th->payloadLen);
    if (h.gsoType != kGSONone) {
      ++supers[fam];
      EXPECT_EQ(h.gsoType, ip->version == 4 ? kGSOTCPv4 : kGSOTCPv6);
      // A super-segment carries more than one segment's worth of payload. hdrLen covers the IP and
      // TCP headers together.
      EXPECT_GT(th->payloadLen, h.gsoSize);
      EXPECT_EQ(h.hdrLen, ip->headerLen + th->headerLen);
    }

    // Completing an untouched copy shows that the kernel's partial sum was right before any
    // rewrite.
    Packet whole = pkt;
    completeChecksum(whole, h);
    EXPECT_TRUE(l4Valid(whole, *ip));
    base::Addr a = ip->version == 4 ? base::parseAddr("198.18.0.9").value()
                                    : base::parseAddr("fd00::9").value();
    // The trailing true tells rewriteTCP that the checksum field holds a partial sum. Only
    // completeChecksum then makes it a full checksum that l4Valid can verify.
    rewriteTCP(pkt, *ip, a, 1024, ip->src, th->srcPort, true);
    completeChecksum(pkt, h);
    auto again = parseIP(pkt);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(l4Valid(pkt, *again));
  }
  EXPECT_GE(supers[0], 3);
  EXPECT_GE(supers[1], 3);
  EXPECT_EQ(sent[0], 65536u);
  EXPECT_EQ(sent[1], 65536u);
}

}  // namespace
}  // namespace orvo::proxy::tun::packet_capture_testing

// The packet stack over packets behind their offload headers: TCP super-segments are
// reflected as they are, everything the stack reads itself is made whole first.
#include <gtest/gtest.h>

#include "stack_fakes.hpp"

namespace orvo::proxy::tun {
namespace {

// The checksum field of the transport header holding the pseudo-header's sum only, as a
// device with checksum offload hands the packet over; the header that says so.
vnetHeader makePartial(Pkt& p, uint8_t gsoType = kGSONone, uint16_t gsoSize = 0) {
  const ipPacket ip = parseIP(p).value();
  const size_t hl = static_cast<size_t>(ip.headerLen);
  const uint16_t field = ip.protocol == kProtoTCP ? 16 : ip.protocol == kProtoUDP ? 6 : 2;
  put16At(p, hl + field, foldSum(pseudoSum(ip.src, ip.dst, ip.protocol, p.size() - hl)));
  return vnetHeader{kVnetNeedsCsum, gsoType, 0, gsoSize, static_cast<uint16_t>(hl), field};
}

TEST_F(StackFixture, SuperSegmentsAreReflectedBehindTheirHeader) {
  struct Case {
    const char* name;
    bool v6, partial;
  } cases[] = {{"IPv4 partial", false, true},
               {"IPv4 full", false, false},
               {"IPv6 partial", true, true},
               {"IPv6 full", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.v6 = o.v6Listener = c.v6;
    remake(o);
    const char* app = c.v6 ? "fdfe:dcba:9876::1" : "198.18.0.1";
    const char* dst = c.v6 ? "2001:db8::7" : "203.0.113.7";
    const uint8_t tso = c.v6 ? kGSOTCPv6 : kGSOTCPv4;
    feed(ipPkt(app, dst, kProtoTCP, tcpSeg(5000, 443, 1000, 0, kTCPSyn)));
    auto out = dev->take();
    ASSERT_EQ(out.size(), 1u);
    const Out syn = parseOut(out[0]);

    // Out of the application: 3 × 1448 + 100 bytes behind 12 bytes of options, whose
    // header goes back with the rewritten packet.
    Pkt seg = tcpSeg(5000, 443, 1001, 7001, kTCPAck | kTCPPsh, 12 + 3 * 1448 + 100);
    seg[12] = 0x80;  // data offset 8
    Pkt pkt = ipPkt(app, dst, kProtoTCP, seg);
    vnetHeader off{0, tso, 0, 1448, 0, 0};
    if (c.partial) off = makePartial(pkt, tso, 1448);
    off.hdrLen = static_cast<uint16_t>(c.v6 ? 72 : 52);
    st->handle(pkt, off);
    // Back from the listener to the reflection endpoint.
    Pkt back = ipPkt(app, syn.ip.src.toString().c_str(), kProtoTCP,
                     tcpSeg(4000, syn.tcp.srcPort, 7001, 1001 + 3 * 1448 + 112, kTCPAck, 20000));
    vnetHeader backOff{0, tso, 0, 1448, 0, 0};
    if (c.partial) backOff = makePartial(back, tso, 1448);
    st->handle(back, backOff);

    auto written = dev->takeWritten();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].off, off);
    EXPECT_EQ(written[1].off, backOff);
    for (auto& w : written) {
      if (c.partial) {
        auto ip = parseIP(w.pkt).value();
        ASSERT_TRUE(offloadFits(w.off, w.pkt, ip));
        completeChecksum(w.pkt, w.off);
      }
    }
    const Out fwd = parseOut(written[0].pkt);
    EXPECT_EQ(fwd.ip.src, syn.ip.src);
    EXPECT_EQ(fwd.tcp.srcPort, syn.tcp.srcPort);
    EXPECT_EQ(fwd.tcp.dstPort, 4000);
    EXPECT_EQ(fwd.tcp.payloadLen, 3 * 1448 + 100);
    EXPECT_TRUE(l4ChecksumHolds(fwd));
    const Out rev = parseOut(written[1].pkt);
    EXPECT_EQ(rev.ip.src, *base::parseAddr(dst));
    EXPECT_EQ(rev.tcp.srcPort, 443);
    EXPECT_EQ(rev.ip.dst, *base::parseAddr(app));
    EXPECT_EQ(rev.tcp.dstPort, 5000);
    EXPECT_TRUE(l4ChecksumHolds(rev));
    EXPECT_EQ(stats().Dropped, 0u);
  }
  // A header the packet does not fit is dropped, not written back.
  remake({});
  Pkt pkt = tcp4("203.0.113.7", 443, kTCPSyn);
  st->handle(pkt, vnetHeader{0, kGSOTCPv6, 40, 1448, 0, 0});
  EXPECT_TRUE(dev->take().empty());
  EXPECT_EQ(stats().Dropped, 1u);
}

TEST_F(StackFixture, OffloadedPacketsArriveWhole) {
  Options o;
  o.v6 = o.v6Listener = o.blockIPv6 = true;
  make(o);
  Pkt payload(250);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 3);

  // A partial-checksum datagram and a super-segment of 100-byte datagrams reach the
  // flow's session as datagrams.
  Pkt one = udp4("203.0.113.7", 9999, {1, 2, 3});
  st->handle(one, makePartial(one));
  Pkt super = udp4("203.0.113.7", 9999, payload);
  st->handle(super, makePartial(super, kGSOUDP, 100));
  turn();
  ASSERT_EQ(handler->udp.size(), 1u);
  std::vector<Pkt> got;
  for (int i = 0; i < 4; ++i) {
    Pkt buf(2048);
    auto n = runTask(io, handler->udp[0].first->Read(buf));
    ASSERT_TRUE(n);
    got.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  EXPECT_EQ(got[0], (Pkt{1, 2, 3}));
  EXPECT_EQ(got[1], Pkt(payload.begin(), payload.begin() + 100));
  EXPECT_EQ(got[2], Pkt(payload.begin() + 100, payload.begin() + 200));
  EXPECT_EQ(got[3], Pkt(payload.begin() + 200, payload.end()));

  // What the stack quotes back shows the checksum it read: completed, for a datagram and
  // a ping the blocked IPv6 refuses.
  Pkt ping = ipPkt("fdfe:dcba:9876::1", "2001:db8::7", kProtoICMPv6,
                   {kICMPv6EchoRequest, 0, 0, 0, 0, 7, 0, 1, 'p', 'i', 'n', 'g'});
  for (Pkt p : {udp6("2001:db8::7", 443, payload), ping}) {
    st->handle(p, makePartial(p));
    auto out = dev->takeWritten();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].off, vnetHeader{});
    const Out err = parseOut(out[0].pkt);
    ASSERT_EQ(err.ip.protocol, kProtoICMPv6);
    const Pkt quoted(out[0].pkt.begin() + 48, out[0].pkt.end());
    ASSERT_EQ(quoted.size(), p.size());
    EXPECT_TRUE(l4ChecksumHolds(parseOut(quoted)));
  }

  // A DNS query with a partial checksum is answered, plainly.
  Pkt query =
      udp4("198.18.0.2", 53, {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1});
  st->handle(query, makePartial(query));
  turn();
  EXPECT_EQ(stats().DNSQueries, 1u);
  auto answers = dev->takeWritten();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].off, vnetHeader{});
  const Out answer = parseOut(answers[0].pkt);
  EXPECT_EQ(answer.ip.src, *base::parseAddr("198.18.0.2"));
  EXPECT_TRUE(l4ChecksumHolds(answer));
  EXPECT_EQ(stats().Dropped, 0u);
}

}  // namespace
}  // namespace orvo::proxy::tun

/*
 * Exercises the TUN packet stack against fakes: packets are fed in one at a time, and what the
 * fake device takes, the counters, the log and the handler's sessions are checked afterwards. A
 * table covers single packets. Further tests cover TCP reflection through a reflection endpoint to
 * the listener and back, port exhaustion, IPv4 reassembly and fragmentation, UDP sessions across
 * close, and the run loop's accept, read-error and shutdown paths. Timed behaviour is driven by
 * advancing the fixture's clock and then calling turn(): janitor expiry and accept back-off. The
 * last tests check listener address parsing and that tcpConn passes the stream conformance suite.
 */
#include "proxy/tun/stack.hpp"

#include <gtest/gtest.h>

#include "stack_fakes.hpp"
#include "support/stream_conformance.hpp"
#include "support/stream_pair.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::tun {
namespace {

// One packet against the counters and the answer.
TEST_F(StackFixture, PacketTable) {
  // none means nothing is written; forwarded is the rewritten packet toward the listener;
  // rstSeqIsAck is a bare RST whose sequence is the packet's ack; rstAck is RST+ACK with sequence
  // 0 and wantAck as its acknowledgment; prohibited is an ICMPv6 refusal.
  enum class Answer { none, forwarded, rstSeqIsAck, rstAck, prohibited };
  struct Case {
    const char* name;
    Options opts;
    std::vector<Pkt> before;  // handled first, their effects not checked
    Pkt pkt;
    Answer answer;
    // Expected changes in the Dropped and Refused counters caused by pkt alone; most cases drop
    // one and refuse none.
    uint64_t dropped = 0, refused = 0;
    uint32_t wantAck = 0;  // rstAck: the acknowledgment number
  };
  // The option sets build on one another: v6 turns IPv6 on, v6Listening adds an IPv6 listener, and
  // blocked adds blockIPv6 on top of both.
  Options v6;
  v6.v6 = true;
  Options v6Listening = v6;
  v6Listening.v6Listener = true;
  Options blocked = v6Listening;
  blocked.blockIPv6 = true;
  Options filtering;
  // In the cases below this handler refuses the SYN to port 25 and admits the one to port 80.
  filtering.handler = std::make_shared<RefusingHandler>();
  const Pkt data{1, 2, 3};
  // Worked acknowledgment for "FIN of no flow": sequence 1000 plus 10 payload bytes plus 1 for the
  // FIN gives 1011.
  const Case cases[] = {
      {"IPv6 without addr6", {}, {}, tcp6("2001:db8::7", 80, kTCPSyn), Answer::none, 1},
      {"SYN", {}, {}, tcp4("203.0.113.7", 80, kTCPSyn), Answer::forwarded},
      {"SYN with ECE and CWR", {}, {}, tcp4("203.0.113.7", 80, kTCPSyn | 0xC0), Answer::forwarded},
      {"SYN+ACK of no flow",
       {},
       {},
       tcp4("203.0.113.7", 80, kTCPSyn | kTCPAck, 1000, 777),
       Answer::rstSeqIsAck,
       1},
      {"data of no flow",
       {},
       {},
       tcp4("203.0.113.7", 80, kTCPAck | kTCPPsh, 1000, 777, 10),
       Answer::rstSeqIsAck,
       1},
      {"FIN of no flow",
       {},
       {},
       tcp4("203.0.113.7", 80, kTCPFin, 1000, 0, 10),
       Answer::rstAck,
       1,
       0,
       1011},
      {"RST of no flow", {}, {}, tcp4("203.0.113.7", 80, kTCPRst), Answer::none, 1},
      {"TCP to port 0", {}, {}, tcp4("203.0.113.7", 0, kTCPSyn), Answer::none, 1},
      {"TCP to the limited broadcast",
       {},
       {},
       tcp4("255.255.255.255", 80, kTCPSyn),
       Answer::none,
       1},
      {"TCP to the tunnel's broadcast",
       {},
       {},
       tcp4("198.19.255.255", 80, kTCPSyn),
       Answer::none,
       1},
      {"TCP to multicast", {}, {}, tcp4("224.0.0.251", 80, kTCPSyn), Answer::none, 1},
      {"TCP to link-local", {}, {}, tcp4("169.254.1.1", 80, kTCPSyn), Answer::none, 1},
      {"UDP to port 0", {}, {}, udp4("203.0.113.7", 0, data), Answer::none, 1},
      {"UDP from port 0", {}, {}, udp4("203.0.113.7", 9, data, 0), Answer::none, 1},
      {"UDP to the limited broadcast", {}, {}, udp4("255.255.255.255", 9, data), Answer::none, 1},
      {"UDP to the tunnel's broadcast", {}, {}, udp4("198.19.255.255", 9, data), Answer::none, 1},
      {"UDP to multicast", {}, {}, udp4("239.255.255.250", 1900, data), Answer::none, 1},
      {"UDP to link-local", {}, {}, udp4("169.254.1.1", 9, data), Answer::none, 1},
      {"UDP length past the packet",
       {},
       {},
       [] {
         Pkt p = udp4("203.0.113.7", 9, {1, 2, 3});
         // After the 20-byte IPv4 header, byte 5 of the UDP header is the low byte of its length;
         // 40 claims more than the 11 bytes present (8 header plus 3 data).
         p[20 + 5] = 40;
         return p;
       }(),
       Answer::none,
       1},
      {"IPv6 SYN without a v6 listener",
       v6,
       {},
       tcp6("2001:db8::7", 80, kTCPSyn),
       Answer::rstAck,
       1,
       0,
       1001},
      {"IPv6 SYN with a v6 listener",
       v6Listening,
       {},
       tcp6("2001:db8::7", 80, kTCPSyn),
       Answer::forwarded},
      {"blocked IPv6 SYN",
       blocked,
       {},
       tcp6("2001:db8::7", 80, kTCPSyn),
       Answer::rstAck,
       0,
       1,
       1001},
      {"blocked IPv6 UDP", blocked, {}, udp6("2001:db8::7", 443, data), Answer::prohibited, 0, 1},
      {"refused by the filter",
       filtering,
       {},
       tcp4("203.0.113.7", 25, kTCPSyn),
       Answer::rstAck,
       0,
       1,
       1001},
      {"admitted by the filter",
       filtering,
       {},
       tcp4("203.0.113.7", 80, kTCPSyn),
       Answer::forwarded},
      {"kernel side of no flow",
       {},
       {},
       ipPkt("198.18.0.1", "198.18.0.3", kProtoTCP, tcpSeg(4000, 1024, 1, 1, kTCPAck)),
       Answer::none,
       1},
      {"unknown protocol", {}, {}, ipPkt("198.18.0.1", "203.0.113.7", 47, data), Answer::none, 1},
      {"unparsable", {}, {}, Pkt{0x45, 0, 0}, Answer::none, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new stack, device, handler and listener, so no flow or counter carries over
    // from the previous case; the old stack is shut down first.
    if (st) (void)runTask(io, st->shutdown());
    dev = std::make_shared<FakeDevice>(io.get_executor());
    handler = std::make_shared<RecordingHandler>();
    lis4 = std::make_shared<FakeListener>(io.get_executor(), "198.18.0.1:4000");
    make(c.opts);
    for (const Pkt& p : c.before) feed(p);
    (void)dev->take();
    const TunnelStats before = stats();
    feed(c.pkt);
    const TunnelStats after = stats();
    // A packet counts once in PacketsIn whether it is forwarded, answered or dropped.
    EXPECT_EQ(after.PacketsIn - before.PacketsIn, 1u);
    EXPECT_EQ(after.Dropped - before.Dropped, c.dropped);
    EXPECT_EQ(after.Refused - before.Refused, c.refused);
    auto out = dev->take();
    if (c.answer == Answer::none) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    const Out o = parseOut(out[0]);
    const ipPacket in = parseIP(c.pkt).value();
    if (c.answer == Answer::prohibited) {  // ICMPv6 type 1 code 1 from the destination
      EXPECT_EQ(o.ip.protocol, kProtoICMPv6);
      EXPECT_EQ(o.ip.src, in.dst);
      EXPECT_EQ(o.ip.dst, in.src);
      // Offsets 40 and 41 are the ICMPv6 type and code, right after the fixed 40-byte IPv6 header.
      EXPECT_EQ(o.bytes.at(40), 1);
      EXPECT_EQ(o.bytes.at(41), 1);
      continue;
    }
    // The incoming TCP header starts right after the IP header; its ports, sequence and flags are
    // what the answer is checked against.
    const tcpHeader inTcp = parseTCP(std::span<const uint8_t>(c.pkt).subspan(in.headerLen)).value();
    EXPECT_TRUE(l4ChecksumHolds(o));
    if (c.answer == Answer::forwarded) {
      // A forwarded packet goes from the reflection endpoint (.3 or ::3) to the listener on port
      // 4000, with its sequence and flags unchanged.
      EXPECT_EQ(o.ip.dst, in.version == 4 ? *base::parseAddr("198.18.0.1")
                                          : *base::parseAddr("fdfe:dcba:9876::1"));
      EXPECT_EQ(o.tcp.dstPort, 4000);
      EXPECT_EQ(o.ip.src, in.version == 4 ? *base::parseAddr("198.18.0.3")
                                          : *base::parseAddr("fdfe:dcba:9876::3"));
      EXPECT_EQ(o.tcp.seq, inTcp.seq);
      EXPECT_EQ(o.tcp.flags, inTcp.flags);
      continue;
    }
    // A reset from the packet's destination to its source.
    EXPECT_EQ(o.ip.src, in.dst);
    EXPECT_EQ(o.ip.dst, in.src);
    EXPECT_EQ(o.tcp.srcPort, inTcp.dstPort);
    EXPECT_EQ(o.tcp.dstPort, inTcp.srcPort);
    if (c.answer == Answer::rstSeqIsAck) {
      EXPECT_EQ(o.tcp.flags, kTCPRst);
      EXPECT_EQ(o.tcp.seq, inTcp.ack);
    } else {
      EXPECT_EQ(o.tcp.flags, kTCPRst | kTCPAck);
      EXPECT_EQ(o.tcp.seq, 0u);
      EXPECT_EQ(o.tcp.ack, c.wantAck);
    }
    // IPv4 resets are checked for a hop limit of 64 and the don't-fragment bit (0x40 in byte 6)
    // cleared.
    if (o.ip.version == 4) {
      EXPECT_EQ(o.ip.hopLimit, 64);
      EXPECT_EQ(o.bytes[6] & 0x40, 0);  // DF clear
    }
  }
}

// The flow's SYN is rewritten toward the listener, and the listener's reply is rewritten back so
// that it appears to come from the original destination.
TEST_F(StackFixture, ReflectionBothWays) {
  make();
  feed(tcp4("203.0.113.7", 443, kTCPSyn, 1000));
  auto out = dev->take();
  ASSERT_EQ(out.size(), 1u);
  const Out syn = parseOut(out[0]);
  // A retransmitted SYN goes out the same way.
  feed(tcp4("203.0.113.7", 443, kTCPSyn, 1000));
  out = dev->take();
  ASSERT_EQ(out.size(), 1u);
  // The retransmitted SYN maps to the same reflected source port, so the mapping belongs to the
  // flow and is not made again.
  EXPECT_EQ(parseOut(out[0]).tcp.srcPort, syn.tcp.srcPort);
  // The listener's answer to the reflection endpoint comes back from the destination.
  feed(ipPkt("198.18.0.1", "198.18.0.3", kProtoTCP,
             tcpSeg(4000, syn.tcp.srcPort, 5000, 1001, kTCPSyn | kTCPAck)));
  out = dev->take();
  ASSERT_EQ(out.size(), 1u);
  const Out back = parseOut(out[0]);
  EXPECT_EQ(back.ip.src, *base::parseAddr("203.0.113.7"));
  EXPECT_EQ(back.tcp.srcPort, 443);
  EXPECT_EQ(back.ip.dst, *base::parseAddr("198.18.0.1"));
  EXPECT_EQ(back.tcp.dstPort, 5000);
  EXPECT_EQ(back.tcp.ack, 1001u);
  EXPECT_TRUE(l4ChecksumHolds(back));
  EXPECT_EQ(stats().TCPActive, 1u);
  // Three packets went out: the two forwarded SYNs and the reversed SYN+ACK.
  EXPECT_EQ(stats().PacketsOut, 3u);
}

// A port range of a single port (2000) and a single reflection address leave room for exactly one
// flow. The SYN from 5000 takes it, and SYNs from 5001 to 5003 are each answered with RST+ACK and
// counted in NATExhausted, while the log line appears once.
TEST_F(StackFixture, ExhaustionIsLoggedSparingly) {
  Options o;
  o.portLo = o.portHi = 2000;
  o.refl4 = {*base::parseAddr("198.18.0.3")};
  make(o);
  feed(tcp4("203.0.113.7", 80, kTCPSyn, 1, 0, 0, 5000));
  (void)dev->take();
  for (uint16_t p = 5001; p <= 5003; ++p) feed(tcp4("203.0.113.7", 80, kTCPSyn, 1, 0, 0, p));
  auto out = dev->take();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(parseOut(out[0]).tcp.flags, kTCPRst | kTCPAck);
  EXPECT_EQ(stats().NATExhausted, 3u);
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "tun: no free reflected TCP port; refusing new connections"),
            1);
  // A reset that finds no endpoint is not answered.
  feed(tcp4("203.0.113.7", 80, kTCPSyn | kTCPRst, 1, 0, 0, 5004));
  EXPECT_TRUE(dev->take().empty());
}

// The 108-byte datagram (8-byte header plus 100 bytes) is split at 56. The first fragment has id
// 77 and the more-fragments bit 0x2000; the second starts at offset 56 / 8 = 7 in 8-byte units.
// Reassembled and UDPTotal move only once both parts are in.
TEST_F(StackFixture, FragmentsInAndOut) {
  make();
  // One UDP datagram in two IPv4 fragments: counted once, handled whole.
  Pkt payload(100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
  const Pkt dgram = udpSeg(6000, 9999, payload);
  const Pkt first(dgram.begin(), dgram.begin() + 56);
  const Pkt second(dgram.begin() + 56, dgram.end());
  feed(ipPkt("198.18.0.1", "203.0.113.7", kProtoUDP, first, 77, 0x2000));
  EXPECT_EQ(stats().Reassembled, 0u);
  EXPECT_EQ(stats().Dropped, 0u);
  EXPECT_EQ(stats().UDPTotal, 0u);
  feed(ipPkt("198.18.0.1", "203.0.113.7", kProtoUDP, second, 77, 56 / 8));
  EXPECT_EQ(stats().Reassembled, 1u);
  EXPECT_EQ(stats().UDPTotal, 1u);
  turn();
  ASSERT_EQ(handler->udp.size(), 1u);
  auto s = handler->udp[0].first;
  EXPECT_EQ(handler->udp[0].second.Src.toString(), "198.18.0.1:6000");
  EXPECT_EQ(handler->udp[0].second.Dst.toString(), "203.0.113.7:9999");
  Pkt buf(2048);
  auto n = runTask(io, s->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(Pkt(buf.begin(), buf.begin() + *n), payload);

  // A reply of 1500 bytes on a 1500-byte MTU: fragments of 1480 and 28 bytes, one id.
  ASSERT_TRUE(s->Write(Pkt(1500, 0x5a)));
  auto out = dev->take();
  ASSERT_EQ(out.size(), 2u);
  const Out a = parseOut(out[0]);
  const Out b = parseOut(out[1]);
  EXPECT_EQ(a.ip.totalLen - a.ip.headerLen, 1480);
  EXPECT_EQ(b.ip.totalLen - b.ip.headerLen, 28);
  EXPECT_EQ(a.ip.id, b.ip.id);
  EXPECT_TRUE(a.ip.moreFragments);
  EXPECT_EQ(b.ip.fragOffset, 1480);
  EXPECT_EQ(a.ip.src, *base::parseAddr("203.0.113.7"));
  // A reply that fits is one packet with a sound checksum.
  ASSERT_TRUE(s->Write(Pkt{1, 2}));
  out = dev->take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(l4ChecksumHolds(parseOut(out[0])));
  // 65508 bytes exceeds the 65507-byte maximum UDP payload over IPv4 (65535 − 20 − 8).
  EXPECT_TRUE(failedWith(s->Write(Pkt(65508)), ErrDatagramTooLarge()));
}

// Closing a session ends it, but the flow's later datagrams are not lost: they open a second
// session, and UDPTotal counts both sessions.
TEST_F(StackFixture, UdpSessionsAcrossClose) {
  make();
  feed(udp4("203.0.113.7", 9999, {1}));
  feed(udp4("203.0.113.7", 9999, {2}));
  turn();
  ASSERT_EQ(handler->udp.size(), 1u);
  EXPECT_TRUE(handler->udp[0].first->Close());
  // The next datagram of the flow makes a new session and a new HandleUDP call.
  feed(udp4("203.0.113.7", 9999, {3}));
  turn();
  ASSERT_EQ(handler->udp.size(), 2u);
  Pkt buf(16);
  auto n = runTask(io, handler->udp[1].first->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(stats().UDPTotal, 2u);
  EXPECT_EQ(stats().UDPActive, 1u);
}

// With run() started, a SYN is reflected. The kernel's connection from that reflection endpoint is
// then matched back to the flow and handed to HandleTCP with the application's addresses.
TEST_F(StackFixture, RunAcceptAndShutdown) {
  make();
  st->run();
  dev->push(tcp4("203.0.113.7", 443, kTCPSyn, 1000));
  turn();
  auto out = dev->take();
  ASSERT_EQ(out.size(), 1u);
  const Out syn = parseOut(out[0]);
  const std::string refl = "198.18.0.3:" + std::to_string(syn.tcp.srcPort);
  // The kernel's connection from the reflection endpoint reaches HandleTCP with the
  // application's addresses.
  auto [near, far] = base::memoryPipe(io.get_executor());
  lis4->give(std::make_shared<AcceptedStream>(near, refl));
  turn();
  ASSERT_EQ(handler->tcp.size(), 1u);
  auto& [conn, meta] = handler->tcp[0];
  EXPECT_EQ(meta.Network, "tcp");
  EXPECT_EQ(meta.Src.toString(), "198.18.0.1:5000");
  EXPECT_EQ(meta.Dst.toString(), "203.0.113.7:443");
  EXPECT_EQ(conn->localAddress(), "203.0.113.7:443");
  EXPECT_EQ(conn->remoteAddress(), "198.18.0.1:5000");
  // A stranger's connection is closed.
  auto [n2, f2] = base::memoryPipe(io.get_executor());
  // This peer is no reflection endpoint of any flow, so no HandleTCP call follows.
  lis4->give(std::make_shared<AcceptedStream>(n2, "198.18.0.9:1"));
  turn();
  EXPECT_EQ(handler->tcp.size(), 1u);

  // Read errors: counted, the first ten logged, the loop goes on after its pause.
  for (int i = 0; i < 12; ++i) dev->failRead(base::Error::New("flaky"));
  for (int i = 0; i < 12; ++i) {
    turn();
    clock.advance(10ms);
  }
  turn();
  EXPECT_EQ(stats().ReadErrors, 12u);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "tun: read tunfake0: flaky"), 10);

  auto st1 = runTask(io, st->shutdown());
  EXPECT_TRUE(st1);
  EXPECT_TRUE(runTask(io, st->shutdown()));  // a second call: no error
  // After shutdown, sending fails with ErrClosed rather than writing to the device.
  EXPECT_TRUE(failedWith(st->sendUDP(base::AddrPort(*base::parseAddr("203.0.113.7"), 53),
                                     base::AddrPort(*base::parseAddr("198.18.0.1"), 5000), Pkt{1}),
                         base::ErrClosed()));
  // The handed-out connection was closed.
  Pkt buf(4);
  // Reading on the far end of the handed-out connection fails, because shutdown closed the near
  // end.
  auto r = runTask(io, far->readSome(boost::asio::buffer(buf)));
  EXPECT_FALSE(r);
  EXPECT_EQ(stats().TCPActive, 0u);
  EXPECT_EQ(stats().TCPTotal, 1u);
}

// Expiry is checked with the fake clock. UDP sessions lapse first, after 60 s. A TCP flow is reset
// only once tcpIdle has passed, with its sequence taken from the application's last ack.
TEST_F(StackFixture, JanitorExpiresFlowsAndSessions) {
  make();
  st->run();
  // An open flow that idles past tcpIdle is reset at the application's last ack.
  dev->push(tcp4("203.0.113.7", 443, kTCPSyn, 1000));
  turn();
  const Out syn = parseOut(dev->take().at(0));
  dev->push(ipPkt("198.18.0.1", "198.18.0.3", kProtoTCP,
                  tcpSeg(4000, syn.tcp.srcPort, 5000, 1001, kTCPSyn | kTCPAck)));
  dev->push(tcp4("203.0.113.7", 443, kTCPAck, 1001, 5001));
  dev->push(udp4("203.0.113.7", 9999, {1}));
  turn();
  (void)dev->take();
  ASSERT_EQ(handler->udp.size(), 1u);
  clock.advance(62s);  // past the 60 s UDP time-out, well inside tcpIdle
  turn();
  EXPECT_EQ(stats().UDPActive, 0u);
  EXPECT_TRUE(
      failedWith(runTask(io, handler->udp[0].first->Read(std::span<uint8_t>())), base::ErrEOF()));
  EXPECT_TRUE(dev->take().empty());
  // Added to the 62 s already elapsed, this brings the flow's idle time past tcpIdle. Its RST
  // carries 5001, the ack of the application's ACK pushed above.
  clock.advance(st->config().tcpIdle);
  turn();
  auto out = dev->take();
  ASSERT_EQ(out.size(), 1u);
  const Out rst = parseOut(out[0]);
  EXPECT_EQ(rst.tcp.flags, kTCPRst);
  EXPECT_EQ(rst.tcp.seq, 5001u);
  EXPECT_EQ(rst.ip.src, *base::parseAddr("203.0.113.7"));
  EXPECT_EQ(rst.tcp.dstPort, 5000);
  EXPECT_EQ(stats().TCPActive, 0u);
}

TEST_F(StackFixture, WriteFailuresAreCountedAndLoggedTenTimes) {
  make();
  dev->failWrites = true;
  // An ACK with no flow is answered by a reset, so each of the twelve packets causes one failing
  // write. All twelve are counted and ten are logged.
  for (int i = 0; i < 12; ++i) feed(tcp4("203.0.113.7", 80, kTCPAck, 1, 2));  // each answered
  EXPECT_EQ(stats().WriteErrors, 12u);
  EXPECT_EQ(stats().PacketsOut, 0u);
  EXPECT_EQ(
      std::count(logged.begin(), logged.end(), "tun: write tunfake0: no buffer space available"),
      10);
}

// A failed accept is logged and retried after a pause that doubles from 5 ms; a success brings the
// pause back to 5 ms.
TEST_F(StackFixture, AcceptFailuresBackOff) {
  make();
  st->run();
  turn();
  ASSERT_EQ(lis4->accepts, 1);
  lis4->failNext(4);
  turn();
  // Each failure is logged and waits 5, 10, 20, 40 ms before the next try.
  std::vector<int> tries;
  for (auto step : {5ms, 10ms, 20ms, 40ms}) {
    // Each step samples the count 1 ms before the pause ends and again when it ends. The count
    // rises only at the second sample, giving the pairs (1,2), (2,3), (3,4) and (4,5).
    clock.advance(step - 1ms);
    turn();
    tries.push_back(lis4->accepts);
    clock.advance(1ms);
    turn();
    tries.push_back(lis4->accepts);
  }
  EXPECT_EQ(tries, (std::vector<int>{1, 2, 2, 3, 3, 4, 4,
                                     5}));  // the first failed try was the waiting one
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "tun: accept: accept: too many open files"),
            4);
  // The fifth try waits for a connection; a success resets the pause to 5 ms.
  auto [near, far] = base::memoryPipe(io.get_executor());
  lis4->give(std::make_shared<AcceptedStream>(near, "198.18.0.9:1"));
  turn();
  // After the successful accept, one more failure is injected. The retry after 5 ms, not 80 ms,
  // shows the pause was reset.
  lis4->failNext(1);
  turn();
  const int before = lis4->accepts;
  clock.advance(5ms);
  turn();
  EXPECT_EQ(lis4->accepts, before + 1);
}

// An IPv4-mapped IPv6 address comes out as plain IPv4, and a zone is stripped. A socket path or an
// empty string yields no address, and a listener without a TCP address is rejected. The config
// defaults are checked last.
TEST(TunStack, ListenerAddresses) {
  EXPECT_EQ(addrPortOf("198.18.0.1:4000")->toString(), "198.18.0.1:4000");
  EXPECT_EQ(addrPortOf("[::ffff:198.18.0.1]:4000")->toString(), "198.18.0.1:4000");
  EXPECT_EQ(addrPortOf("[fe80::1%eth0]:80")->toString(), "[fe80::1]:80");
  EXPECT_FALSE(addrPortOf("/tmp/sock"));
  EXPECT_FALSE(addrPortOf(""));
  boost::asio::io_context io;
  auto dev = std::make_shared<FakeDevice>(io.get_executor());
  auto st = stack::newStack(dev, std::make_shared<RecordingHandler>(), stackConfig{});
  auto l = std::make_shared<FakeListener>(io.get_executor(), "/run/x.sock");
  auto r = st->addListener(l);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tun: listener has no TCP address");
  EXPECT_EQ(st->config().portLo, 1024);
  EXPECT_EQ(st->config().portHi, 65535);
  EXPECT_EQ(st->config().sweepEvery, 2s);
}

}  // namespace
}  // namespace orvo::proxy::tun

namespace orvo::proxy::tun {
namespace {

// A tcpConn whose ends are those of what it wraps, for the stream suite.
base::StreamPtr asTcpConn(base::StreamPtr s) {
  // The tcpConn is built with an empty weak_ptr, so no stack is behind it. setEnds copies the
  // wrapped stream's addresses, so the conformance suite sees matching local and remote addresses.
  auto c = std::make_shared<tcpConn>(s, std::weak_ptr<stack>());
  c->setEnds(*addrPortOf(s->localAddress()), *addrPortOf(s->remoteAddress()));
  return c;
}

// spliceFd of the tcpConn is checked to equal the wrapped stream's descriptor, which must itself
// be valid.
TEST(TunStack, TcpConnPassesItsDescriptorOn) {
  boost::asio::io_context io;
  testing::TempDir dir;
  auto pair = runTask(io, testing::connectedPair(testing::PairKind::tcp4, dir));
  ASSERT_TRUE(pair);
  auto c = asTcpConn(pair->first);
  EXPECT_GE(pair->first->spliceFd(), 0);
  EXPECT_EQ(c->spliceFd(), pair->first->spliceFd());
  c->close();
  pair->second->close();
}

// Runs the stream conformance suite on TCP pairs over IPv4 and IPv6, each end wrapped by
// asTcpConn.
ORVO_STREAM_CONFORMANCE(TunStack,
                        testing::layerCase("TcpConnOverTcp4", testing::tcp4Case(), asTcpConn),
                        testing::layerCase("TcpConnOverTcp6", testing::tcp6Case(), asTcpConn));

}  // namespace
}  // namespace orvo::proxy::tun

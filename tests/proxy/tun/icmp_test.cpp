// The stack's ICMP path over the fake device: local echo replies, pings handed to a
// scripted pinger, the administratively-prohibited errors and unreachables ending sessions.
#include "proxy/tun/icmp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include "stack_fakes.hpp"

namespace orvo::proxy::tun {
namespace {

// The Internet checksum word by word, written out apart from the codec's.
uint16_t plainChecksum(const Pkt& b) {
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    sum += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Whether the ICMP checksum of a written packet holds: over the message alone for IPv4,
// behind the ICMPv6 pseudo-header (addresses, length, next header 58) for IPv6.
bool icmpChecksumHolds(const Out& o) {
  Pkt msg(o.bytes.begin() + o.ip.headerLen, o.bytes.end());
  if (o.ip.version == 4) return plainChecksum(msg) == 0;
  Pkt pseudo;
  for (const auto& a : {o.ip.src.as16(), o.ip.dst.as16()})
    pseudo.insert(pseudo.end(), a.begin(), a.end());
  pseudo.insert(pseudo.end(), {0, 0, uint8_t(msg.size() >> 8), uint8_t(msg.size()), 0, 0, 0, 58});
  pseudo.insert(pseudo.end(), msg.begin(), msg.end());
  return plainChecksum(pseudo) == 0;
}

// A pinger that records each ping and holds it until the test answers it, the call ends,
// or fails it at once when told to.
class FakePinger final : public pinger {
 public:
  struct Ping {
    base::Addr dst;
    uint16_t id = 0, seq = 0;
    Pkt data;
    std::optional<base::TimePoint> deadline;
  };
  std::vector<Ping> pings;
  std::optional<base::Error> failWith;
  bool repliedAtEnd = false;  // a reply seen just as the call ends
  int ended = 0;              // pings whose Echo returned

  base::Task<base::Result<bool>> Echo(base::Call call, base::Addr dst, uint16_t id, uint16_t seq,
                                      std::span<const uint8_t> data) override {
    pings.push_back(Ping{dst, id, seq, Pkt(data.begin(), data.end()), call.deadline()});
    if (failWith) {
      ++ended;
      co_return base::fail(*failWith);
    }
    if (repliedAtEnd) {
      (void)co_await call.wait();
      ++ended;
      co_return true;
    }
    auto answered = co_await call.bound(answers_.acquire());
    ++ended;
    if (!answered) co_return false;
    answered->consume();
    co_return true;
  }
  // The longest-waiting ping sees its reply.
  void answer() { answers_.release(); }

 private:
  base::AsyncSemaphore answers_{0};
};

// The stack fixture under a name of its own (each test file has its own copy).
struct IcmpStack : StackFixture {};

// One ICMP packet against the counters and the answer, with a pinger that would be asked.
TEST_F(IcmpStack, IcmpTable) {
  enum class Answer { none, echoReply, prohibited };
  struct Case {
    const char* name;
    Options opts;
    Pkt pkt;
    Answer answer;
    uint64_t dropped = 0, echoes = 0;
    const char* from = nullptr;  // the answer's source, when not the packet's destination
  };
  Options v6;
  v6.v6 = true;
  Options blocked = v6;
  blocked.blockIPv6 = true;
  const Case cases[] = {
      {"7-byte message",
       {},
       ipPkt("198.18.0.1", "203.0.113.7", kProtoICMP, {8, 0, 0, 0, 0x12, 0x34, 0}),
       Answer::none,
       1},
      {"echo with code 1", {}, echo4("203.0.113.7", {1}, 1), Answer::none, 1},
      {"echo to multicast", {}, echo4("224.0.0.1"), Answer::none, 1},
      {"echo to the limited broadcast", {}, echo4("255.255.255.255"), Answer::none, 1},
      {"echo reply",
       {},
       ipPkt("198.18.0.1", "203.0.113.7", kProtoICMP, icmpMsg(0, 0, 1, 1, {})),
       Answer::none,
       1},
      {"time exceeded",
       {},
       ipPkt("198.18.0.1", "203.0.113.7", kProtoICMP, icmpMsg(11, 0, 0, 0, {})),
       Answer::none,
       1},
      {"neighbour solicitation", v6,
       ipPkt("fdfe:dcba:9876::1", "ff02::1:ff00:7", kProtoICMPv6, icmpMsg(135, 0, 0, 0, Pkt(16))),
       Answer::none, 1},
      {"ICMP inside IPv6", v6,
       ipPkt("fdfe:dcba:9876::1", "2001:db8::7", kProtoICMP, icmpMsg(8, 0, 1, 1, {})), Answer::none,
       1},
      {"echo to the tunnel address", {}, echo4("198.18.0.1"), Answer::echoReply, 0, 1},
      {"echo to a placeholder", {}, echo4("198.18.5.7"), Answer::echoReply, 0, 1},
      {"echo with no data", {}, echo4("198.19.0.9", {}), Answer::echoReply, 0, 1},
      {"echo of odd length", {}, echo4("198.18.5.7", Pkt(1001, 0x5c)), Answer::echoReply, 0, 1},
      {"IPv6 echo to the tunnel address", v6, echo6("fdfe:dcba:9876::1"), Answer::echoReply, 0, 1},
      {"IPv6 echo to a placeholder, blocked", blocked,
       echo6("fdfe:dcba:9876:0:1::7", Pkt(99, 0xa5)), Answer::echoReply, 0, 1},
      {"blocked IPv6 echo", blocked, echo6("2001:db8::7"), Answer::prohibited},
      {"blocked IPv6 echo to multicast", blocked, echo6("ff02::1"), Answer::prohibited, 0, 0,
       "fdfe:dcba:9876::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ping = std::make_shared<FakePinger>();
    Options o = c.opts;
    o.ping = ping;
    remake(o);
    feed(c.pkt);
    turn();
    EXPECT_EQ(stats().Dropped, c.dropped);
    EXPECT_EQ(stats().ICMPEchoes, c.echoes);
    EXPECT_EQ(stats().QueueDrops, 0u);
    EXPECT_TRUE(ping->pings.empty());
    auto out = dev->take();
    if (c.answer == Answer::none) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    const Out o2 = parseOut(out[0]);
    const ipPacket in = parseIP(c.pkt).value();
    EXPECT_EQ(o2.ip.src, c.from ? *base::parseAddr(c.from) : in.dst);
    EXPECT_EQ(o2.ip.dst, in.src);
    EXPECT_EQ(o2.ip.protocol, in.protocol);
    EXPECT_EQ(o2.ip.hopLimit, 64);
    EXPECT_TRUE(icmpChecksumHolds(o2));
    const Pkt msg(o2.bytes.begin() + o2.ip.headerLen, o2.bytes.end());
    const Pkt req(c.pkt.begin() + in.headerLen, c.pkt.end());
    if (c.answer == Answer::echoReply) {
      EXPECT_EQ(msg[0], in.version == 4 ? 0 : 129);
      EXPECT_EQ(msg[1], 0);
      // Identifier, sequence number and data come back as they were.
      EXPECT_EQ(Pkt(msg.begin() + 4, msg.end()), Pkt(req.begin() + 4, req.end()));
    } else {
      EXPECT_EQ(msg[0], 1);
      EXPECT_EQ(msg[1], 1);
      EXPECT_EQ(Pkt(msg.begin() + 4, msg.begin() + 8), Pkt(4, 0));
      EXPECT_EQ(Pkt(msg.begin() + 8, msg.end()), c.pkt);
    }
  }
}

TEST_F(IcmpStack, ErrorQuotesAreBounded) {
  Options o;
  o.v6 = true;
  make(o);
  struct Case {
    const char* name;
    Pkt pkt;
    size_t quote;  // bytes of pkt the error carries
    uint8_t type, code;
    const char* from;
  };
  Pkt ipv4Options = udp4("203.0.113.7", 9, Pkt(100, 7));
  ipv4Options.insert(ipv4Options.begin() + 20, {1, 1, 1, 1, 1, 1, 1, 0});  // 8 option bytes
  ipv4Options[0] = 0x47;
  put16At(ipv4Options, 2, static_cast<uint32_t>(ipv4Options.size()));
  const Case cases[] = {
      {"IPv4: header and 8 bytes", udp4("203.0.113.7", 9, Pkt(100, 7)), 28, 3, 13, "203.0.113.7"},
      {"IPv4 with options", ipv4Options, 36, 3, 13, "203.0.113.7"},
      {"IPv4 shorter than its header and 8", ipPkt("198.18.0.1", "203.0.113.7", 47, {9, 9}), 22, 3,
       13, "203.0.113.7"},
      {"IPv4 to multicast", udp4("224.0.0.251", 5353, Pkt(10)), 28, 3, 13, "198.18.0.1"},
      {"IPv6 whole", udp6("2001:db8::7", 443, Pkt(1184, 1)), 1232, 1, 1, "2001:db8::7"},
      {"IPv6 cut at 1232", udp6("2001:db8::7", 443, Pkt(1400, 1)), 1232, 1, 1, "2001:db8::7"},
      {"IPv6 small", udp6("2001:db8::7", 443, Pkt(3, 1)), 51, 1, 1, "2001:db8::7"},
      {"IPv6 to link-local", udp6("fe80::1", 443, Pkt(3, 1)), 51, 1, 1, "fdfe:dcba:9876::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ipPacket ip = parseIP(c.pkt).value();
    st->sendICMPError(c.pkt, ip);
    auto out = dev->take();
    ASSERT_EQ(out.size(), 1u);
    const Out o2 = parseOut(out[0]);
    EXPECT_EQ(o2.ip.src, *base::parseAddr(c.from));
    EXPECT_EQ(o2.ip.dst, ip.src);
    EXPECT_EQ(o2.ip.protocol, ip.version == 4 ? kProtoICMP : kProtoICMPv6);
    EXPECT_TRUE(icmpChecksumHolds(o2));
    const Pkt msg(o2.bytes.begin() + o2.ip.headerLen, o2.bytes.end());
    ASSERT_EQ(msg.size(), 8 + c.quote);
    EXPECT_EQ(msg[0], c.type);
    EXPECT_EQ(msg[1], c.code);
    EXPECT_EQ(Pkt(msg.begin() + 8, msg.end()), Pkt(c.pkt.begin(), c.pkt.begin() + c.quote));
  }
  // The largest IPv6 error fills the minimum MTU exactly.
  const Pkt big = udp6("2001:db8::7", 443, Pkt(3000, 1));
  st->sendICMPError(big, parseIP(big).value());
  EXPECT_EQ(dev->take().at(0).size(), 1280u);
}

TEST(TunIcmp, ChecksumRule) {
  // An echo reply of odd length: the IPv4 sum covers the message alone, the IPv6 sum the
  // pseudo-header with next header 58 as well.
  Pkt msg = icmpMsg(0, 0, 0xbeef, 3, {0xde, 0xad, 0xbe});
  msg[2] = msg[3] = 0x55;  // replaced
  const auto a4 = *base::parseAddr("203.0.113.7"), b4 = *base::parseAddr("198.18.0.1");
  putICMPChecksum(msg, a4, b4);
  EXPECT_EQ(plainChecksum(msg), 0);
  Pkt other = msg;
  putICMPChecksum(other, b4, *base::parseAddr("10.9.8.7"));  // addresses play no part
  EXPECT_EQ(other, msg);
  msg[0] = 129;
  const auto a6 = *base::parseAddr("2001:db8::7"), b6 = *base::parseAddr("fdfe:dcba:9876::1");
  putICMPChecksum(msg, a6, b6);
  Out o;
  o.bytes = ipPkt("2001:db8::7", "fdfe:dcba:9876::1", kProtoICMPv6, msg);
  o.ip = parseIP(o.bytes).value();
  EXPECT_TRUE(icmpChecksumHolds(o));
  EXPECT_NE(plainChecksum(msg), 0);
}

TEST(TunIcmp, SenderAddresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ::inet_pton(AF_INET, "203.0.113.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:203.0.113.7", &mapped.sin6_addr);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  auto sa = [](const auto& s) { return reinterpret_cast<const sockaddr*>(&s); };
  struct Case {
    const sockaddr* from;
    socklen_t len;
    const char* addr;
    bool same;
  };
  const Case cases[] = {
      {sa(v4), sizeof(v4), "203.0.113.7", true},
      {sa(v4), sizeof(v4), "203.0.113.8", false},
      {sa(v4), sizeof(v4), "::ffff:203.0.113.7", false},  // an IPv6 address
      {sa(v6), sizeof(v6), "2001:db8::7", true},
      {sa(v6), sizeof(v6), "2001:db8::7%eth0", true},  // the zone plays no part
      {sa(v6), sizeof(v6), "2001:db8::8", false},
      {sa(mapped), sizeof(mapped), "::ffff:203.0.113.7", true},
      {sa(mapped), sizeof(mapped), "203.0.113.7", false},  // an IPv4 address
      {sa(v4), 8, "203.0.113.7", false},                   // cut short
      {sa(local), sizeof(local), "203.0.113.7", false},
      {nullptr, 0, "203.0.113.7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(sameAddr(c.from, c.len, *base::parseAddr(c.addr)), c.same);
  }
}

TEST(TunIcmp, QuotedHeaders) {
  const Pkt v4 = udp4("203.0.113.7", 9, Pkt(40));
  Pkt v4Options = v4;
  v4Options[0] = 0x46;  // IHL 6: 24 bytes of header
  const Pkt v6 = udp6("2001:db8::7", 443, Pkt(40));
  struct Case {
    const char* name;
    Pkt quote;
    bool ok;
    uint8_t version = 0, protocol = 0;
    int headerLen = 0;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"IPv4 header alone", Pkt(v4.begin(), v4.begin() + 20), true, 4, kProtoUDP, 20},
      {"IPv4 and 8 bytes", Pkt(v4.begin(), v4.begin() + 28), true, 4, kProtoUDP, 20},
      {"IPv4 of 19 bytes", Pkt(v4.begin(), v4.begin() + 19), false},
      {"IPv4 with IHL 4",
       [&] {
         Pkt p(v4.begin(), v4.begin() + 28);
         p[0] = 0x44;
         return p;
       }(),
       false},
      {"IPv4 header past the quote", Pkt(v4Options.begin(), v4Options.begin() + 22), false},
      {"IPv4 with options", Pkt(v4Options.begin(), v4Options.begin() + 24), true, 4, kProtoUDP, 24},
      {"IPv6 of 39 bytes", Pkt(v6.begin(), v6.begin() + 39), false},
      {"IPv6 header alone", Pkt(v6.begin(), v6.begin() + 40), true, 6, kProtoUDP, 40},
      {"IPv6 behind a hop-by-hop header",
       [&] {
         Pkt p(v6.begin(), v6.begin() + 48);
         p[6] = kProtoHopByHop;
         return p;
       }(),
       true, 6, kProtoHopByHop, 40},
      {"version 5",
       [&] {
         Pkt p(v4.begin(), v4.begin() + 28);
         p[0] = 0x55;
         return p;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseQuotedHeader(c.quote);
    if (!c.ok) {
      EXPECT_TRUE(failedWith(r, ErrMalformedPacket()));
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->protocol, c.protocol);
    EXPECT_EQ(r->headerLen, c.headerLen);
    EXPECT_EQ(r->src, c.version == 4 ? *base::parseAddr("198.18.0.1")
                                     : *base::parseAddr("fdfe:dcba:9876::1"));
    EXPECT_EQ(r->totalLen, 0);
  }
}

// A destination unreachable from the host quoting the stack's own reply to the
// application ends the session; anything else leaves it alone.
TEST_F(IcmpStack, UnreachablesEndTheirSession) {
  Options o;
  o.v6 = true;
  make(o);
  // The reply the stack delivered for the flow 198.18.0.1:6000 → 203.0.113.7:9999.
  const Pkt reply4 = ipPkt("203.0.113.7", "198.18.0.1", kProtoUDP, udpSeg(9999, 6000, Pkt(30, 1)));
  const Pkt reply6 =
      ipPkt("2001:db8::7", "fdfe:dcba:9876::1", kProtoUDP, udpSeg(443, 6000, Pkt(30, 1)));
  auto unreachable4 = [](const Pkt& quote, uint8_t code = 3) {
    return ipPkt("198.18.0.1", "203.0.113.7", kProtoICMP, icmpMsg(3, code, 0, 0, quote));
  };
  auto unreachable6 = [](const Pkt& quote) {
    return ipPkt("fdfe:dcba:9876::1", "2001:db8::7", kProtoICMPv6, icmpMsg(1, 4, 0, 0, quote));
  };
  auto cut = [](const Pkt& p, size_t n) { return Pkt(p.begin(), p.begin() + n); };
  struct Case {
    const char* name;
    Pkt pkt;
    bool ends;  // the session of the first flow
    uint64_t dropped = 0;
  };
  const Case cases[] = {
      {"quoting TCP",
       unreachable4(cut(
           ipPkt("203.0.113.7", "198.18.0.1", kProtoTCP, tcpSeg(9999, 6000, 1, 1, kTCPAck)), 28)),
       false, 1},
      {"quoting a UDP header cut at 3 bytes", unreachable4(cut(reply4, 23)), false, 1},
      {"quoting nothing", unreachable4({}), false, 1},
      {"quoting garbage", unreachable4(Pkt(28, 0x99)), false, 1},
      {"quoting another flow's datagram",
       unreachable4(
           cut(ipPkt("203.0.113.7", "198.18.0.1", kProtoUDP, udpSeg(9999, 6001, Pkt(30, 1))), 28)),
       false},
      {"quoting the flow the other way round",
       unreachable4(
           cut(ipPkt("198.18.0.1", "203.0.113.7", kProtoUDP, udpSeg(6000, 9999, Pkt(30, 1))), 28)),
       false},
      {"port unreachable, quote cut at the ports", unreachable4(cut(reply4, 24)), true},
      {"host unreachable, whole quote", unreachable4(reply4, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler->udp.clear();
    feed(udp4("203.0.113.7", 9999, {1}));
    turn();
    ASSERT_EQ(handler->udp.size(), 1u);
    auto s = handler->udp[0].first;
    const TunnelStats before = stats();
    feed(c.pkt);
    EXPECT_EQ(stats().Dropped - before.Dropped, c.dropped);
    EXPECT_TRUE(dev->take().empty());
    if (!c.ends) {
      EXPECT_EQ(stats().UDPActive, 1u);
      EXPECT_TRUE(s->Close());  // the next case makes it anew
      continue;
    }
    EXPECT_EQ(stats().UDPActive, 0u);
    EXPECT_TRUE(failedWith(runTask(io, s->Read(std::span<uint8_t>())), base::ErrEOF()));
  }
  // IPv6: type 1, any code.
  handler->udp.clear();
  feed(udp6("2001:db8::7", 443, {1}));
  turn();
  ASSERT_EQ(handler->udp.size(), 1u);
  feed(unreachable6(cut(reply6, 48)));
  EXPECT_EQ(stats().UDPActive, 0u);
  EXPECT_TRUE(
      failedWith(runTask(io, handler->udp[0].first->Read(std::span<uint8_t>())), base::ErrEOF()));
}

TEST_F(IcmpStack, ForwardedPings) {
  auto ping = std::make_shared<FakePinger>();
  Options o;
  o.ping = ping;
  make(o);
  // 64 pings in flight; the 65th is refused and never reaches the pinger.
  for (uint16_t seq = 0; seq < 65; ++seq) {
    feed(ipPkt("198.18.0.1", "203.0.113.7", kProtoICMP,
               icmpMsg(8, 0, 0x77, seq, {9, 8, seq == 0 ? uint8_t(1) : uint8_t(2)})));
  }
  turn();
  ASSERT_EQ(ping->pings.size(), 64u);
  EXPECT_EQ(stats().ICMPEchoes, 64u);
  EXPECT_EQ(stats().QueueDrops, 1u);
  EXPECT_TRUE(dev->take().empty());
  const auto& first = ping->pings[0];
  EXPECT_EQ(first.dst, *base::parseAddr("203.0.113.7"));
  EXPECT_EQ(first.id, 0x77);
  EXPECT_EQ(first.seq, 0);
  EXPECT_EQ(first.data, (Pkt{9, 8, 1}));
  ASSERT_TRUE(first.deadline);
  EXPECT_EQ(*first.deadline, base::Clock::now() + kPingTimeout);

  // The first ping's destination answers: the application gets its own request back.
  ping->answer();
  turn();
  auto out = dev->take();
  ASSERT_EQ(out.size(), 1u);
  const Out r = parseOut(out[0]);
  EXPECT_EQ(r.ip.src, *base::parseAddr("203.0.113.7"));
  EXPECT_EQ(r.ip.dst, *base::parseAddr("198.18.0.1"));
  EXPECT_TRUE(icmpChecksumHolds(r));
  const Pkt msg(r.bytes.begin() + 20, r.bytes.end());
  EXPECT_EQ(msg[0], 0);
  const Pkt want = icmpMsg(0, 0, 0x77, 0, {9, 8, 1});
  EXPECT_EQ(Pkt(msg.begin() + 4, msg.end()), Pkt(want.begin() + 4, want.end()));
  // Its slot is free again.
  clock.advance(1ms);
  feed(ipPkt("198.18.0.1", "203.0.113.9", kProtoICMP, icmpMsg(8, 0, 0x77, 99, {})));
  turn();
  EXPECT_EQ(ping->pings.size(), 65u);
  EXPECT_EQ(stats().QueueDrops, 1u);

  // Five seconds without an answer: the rest end with no reply and no log line.
  clock.advance(kPingTimeout - 2ms);
  turn();
  EXPECT_EQ(ping->ended, 1);
  clock.advance(1ms);
  turn();
  EXPECT_EQ(ping->ended, 64);
  clock.advance(1ms);
  turn();
  EXPECT_EQ(ping->ended, 65);
  EXPECT_TRUE(dev->take().empty());
  EXPECT_TRUE(logged.empty());

  // A failing pinger is logged with the destination.
  ping->failWith = base::Error::New("tun: no physical interface to bind the socket to (offline?)");
  feed(ipPkt("198.18.0.1", "203.0.113.7", kProtoICMP, icmpMsg(8, 0, 1, 1, {})));
  turn();
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "tun: ping 203.0.113.7: tun: no physical interface to bind the socket to "
                        "(offline?)"}));
  EXPECT_TRUE(dev->take().empty());
  ping->failWith.reset();

  // A reply that comes as the stack shuts down is not passed on; shutdown waits for the
  // pings.
  ping->repliedAtEnd = true;
  feed(ipPkt("198.18.0.1", "203.0.113.7", kProtoICMP, icmpMsg(8, 0, 1, 2, {})));
  turn();
  const int before = ping->ended;
  EXPECT_TRUE(runTask(io, st->shutdown()));
  EXPECT_EQ(ping->ended, before + 1);
  EXPECT_TRUE(dev->take().empty());
}

TEST_F(IcmpStack, PingsWithoutAPingerAreDropped) {
  make();
  feed(echo4("203.0.113.7"));
  EXPECT_EQ(stats().Dropped, 1u);
  EXPECT_EQ(stats().ICMPEchoes, 0u);
  EXPECT_TRUE(dev->take().empty());
}

}  // namespace
}  // namespace orvo::proxy::tun

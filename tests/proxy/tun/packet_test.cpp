/*
 * Unit tests of the TUN packet codec, covering several areas. parseIP and parseTCP are checked
 * against handmade headers, and the checksum primitives against a word-by-word reference sum. The
 * header writers are checked against exact bytes, rewriteTCP over random packets and
 * super-segments with full or partial checksums, and then the vnet header, UDP segmentation and
 * offloadFits. v4Packet and v6Packet write headers byte by byte, tcpPacket builds a random packet
 * with a valid TCP checksum, and makePartial swaps that checksum for a pseudo-header sum so that
 * checkSuperRewrite can run rewriteTCP and then segmentTCP. Each random test uses a fixed seed, so
 * every run sees the same packets.
 */
#include "proxy/tun/packet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "segment_tcp.hpp"
#include "support/bytes.hpp"

namespace orvo::proxy::tun::packet_testing {
namespace {

using Bytes = std::vector<uint8_t>;

base::Addr ipOf(std::string_view text) { return base::parseAddr(text).value(); }

// An IPv4 packet of size bytes: IHL ihl, Total Length total, the flags-and-offset word,
// TTL 9, protocol 6, identification 0xBEEF, 10.0.0.1 → 10.0.0.2.
Bytes v4Packet(int ihl, int total, uint16_t fragWord, size_t size) {
  // The buffer is zero-filled and the 20 base bytes are copied into as much of it as fits. A size
  // below 20 therefore gives a cut header, and any bytes past 20 (options, payload) stay zero. The
  // header checksum is left at 0.
  Bytes b(size);
  Bytes h = {uint8_t(0x40 | ihl),
             0,
             uint8_t(total >> 8),
             uint8_t(total),
             0xBE,
             0xEF,
             uint8_t(fragWord >> 8),
             uint8_t(fragWord),
             9,
             6,
             0,
             0,
             10,
             0,
             0,
             1,
             10,
             0,
             0,
             2};
  std::copy_n(h.begin(), std::min(h.size(), b.size()), b.begin());
  return b;
}

// An IPv6 packet 2001:db8::1 → 2001:db8::2 with hop limit 9: next header first, then the
// bytes after the fixed header (extension headers and payload); payload length
// rest.size() unless given.
Bytes v6Packet(uint8_t first, const Bytes& rest, std::optional<int> payloadLen = {}) {
  // payloadLen lets a case state a payload length that disagrees with the bytes given, for example
  // 0 or 21 for a 20-byte rest.
  int len = payloadLen.value_or(int(rest.size()));
  // Traffic class and flow label are zero. Bytes 4-5 hold the payload length, byte 6 the next
  // header and byte 7 the hop limit.
  Bytes b = {0x60, 0, 0, 0, uint8_t(len >> 8), uint8_t(len), first, 9};
  auto s = ipOf("2001:db8::1").as16();
  auto d = ipOf("2001:db8::2").as16();
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), d.begin(), d.end());
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// A generic extension header (8 bytes, length byte 0) naming next.
Bytes ext(uint8_t next) { return {next, 0, 0, 0, 0, 0, 0, 0}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One row of the parse table. ok is whether parseIP should succeed, and the other fields are
// expected values, checked only when ok is true. The defaults fit an unfragmented packet.
struct ParseCase {
  std::string name;
  Bytes pkt;
  bool ok;
  uint8_t protocol = 0;
  int headerLen = 0;
  int totalLen = 0;
  bool fragment = false;
  int fragOffset = 0;
  bool more = false;
  uint32_t id = 0;
};

TEST(TunPacket, ParseIPTable) {
  // nineDest is eight destination-options headers that each name 60, then one naming TCP, then 20
  // TCP bytes: 72 bytes of extension headers. The expected result (protocol 60, headerLen 104 = 40
  // + 64) shows parseIP walking eight of them and reporting the ninth's type rather than failing.
  Bytes tcp20(20);
  Bytes nineDest;
  for (int i = 0; i < 8; ++i) {
    auto e = ext(60);
    nineDest.insert(nineDest.end(), e.begin(), e.end());
  }
  nineDest = cat({nineDest, ext(6), tcp20});
  const Bytes v6Plain = v6Packet(6, tcp20);
  // An authentication header's length byte counts 4-byte units minus 2. Length 4 gives (4 + 2) * 4
  // = 24 bytes, so headerLen is 40 + 24 = 64.
  Bytes auth = {6, 4, 0, 0, 0, 0, 0, 0};
  auth.resize(24);
  // Worked offsets for the rows below. Routing {17,1} plus 14 bytes is (1 + 1) * 8 = 16 bytes. A
  // fragment word of 0x05C8 is offset 185 * 8 = 1480 with M clear, 0x0009 is offset 8 with M set,
  // and an atomic fragment (offset 0, M clear) is not a fragment but still reports its
  // identification.
  const ParseCase cases[] = {
      {"empty", {}, false},
      {"version 5", {0x50, 0, 0, 20}, false},
      {"19 bytes", v4Packet(5, 19, 0, 19), false},
      {"IHL 4", v4Packet(4, 40, 0, 40), false},
      {"total below header", v4Packet(6, 20, 0, 40), false},
      {"total past received", v4Packet(5, 41, 0, 40), false},
      {"surplus bytes", v4Packet(5, 30, 0, 40), true, 6, 20, 30, false, 0, false, 0xBEEF},
      {"IHL 6", v4Packet(6, 40, 0, 40), true, 6, 24, 40, false, 0, false, 0xBEEF},
      {"MF offset 0", v4Packet(5, 40, 0x2000, 40), true, 6, 20, 40, true, 0, true, 0xBEEF},
      {"offset 185", v4Packet(5, 40, 185, 40), true, 6, 20, 40, true, 1480, false, 0xBEEF},
      {"DF alone", v4Packet(5, 40, 0x4000, 40), true, 6, 20, 40, false, 0, false, 0xBEEF},
      {"v6 39 bytes", Bytes(v6Plain.begin(), v6Plain.begin() + 39), false},
      {"v6 payload 0", v6Packet(6, tcp20, 0), false},
      {"v6 payload past received", v6Packet(6, tcp20, 21), false},
      {"v6 plain TCP", v6Packet(6, tcp20), true, 6, 40, 60},
      {"hop-by-hop", v6Packet(0, cat({ext(6), tcp20})), true, 6, 48, 68},
      {"auth header length 4", v6Packet(51, cat({auth, tcp20})), true, 6, 64, 84},
      {"routing length 1", v6Packet(43, cat({{17, 1}, Bytes(14), Bytes(8)})), true, 17, 56, 64},
      {"nine destination options", v6Packet(60, nineDest), true, 60, 104, 40 + 72 + 20},
      {"atomic fragment", v6Packet(44, cat({{6, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}, tcp20})), true, 6,
       48, 68, false, 0, false, 0xDEADBEEF},
      {"first fragment", v6Packet(44, cat({{6, 0, 0, 1, 0, 0, 0, 7}, tcp20})), true, 6, 48, 68,
       true, 0, true, 7},
      {"last fragment", v6Packet(44, cat({{17, 0, 0x05, 0xC8, 0, 0, 0, 7}, Bytes(16)})), true, 17,
       48, 64, true, 1480, false, 7},
      {"fragment after hop-by-hop",
       v6Packet(0, cat({ext(44), {58, 0, 0, 9, 0, 0, 1, 0}, Bytes(8)})), true, 58, 56, 64, true, 8,
       true, 256},
      {"extension past payload", v6Packet(60, {6, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       false},
      {"extension header cut", v6Packet(0, {6}), false},
      {"fragment header cut", v6Packet(44, {6, 0, 0, 1}), false},
      {"extension beyond stated payload", v6Packet(0, cat({ext(6), tcp20}), 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseIP(c.pkt);
    // The ASSERT stops at the first case whose accept or reject verdict is wrong, before fields of
    // a missing result would be read.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::is(r.error(), ErrMalformedPacket()));
      EXPECT_EQ(r.error().message(), "malformed packet");
      continue;
    }
    EXPECT_EQ(r->protocol, c.protocol);
    EXPECT_EQ(r->headerLen, c.headerLen);
    EXPECT_EQ(r->totalLen, c.totalLen);
    EXPECT_EQ(r->fragment, c.fragment);
    EXPECT_EQ(r->fragOffset, c.fragOffset);
    EXPECT_EQ(r->moreFragments, c.more);
    EXPECT_EQ(r->id, c.id);
    // Every builder here writes hop limit 9, whatever the family.
    EXPECT_EQ(r->hopLimit, 9);
    // The version is taken from the top nibble of the first byte.
    if (c.pkt[0] >> 4 == 4) {
      EXPECT_EQ(r->version, 4);
      EXPECT_EQ(r->src, ipOf("10.0.0.1"));
      EXPECT_EQ(r->dst, ipOf("10.0.0.2"));
    } else {
      EXPECT_EQ(r->version, 6);
      EXPECT_EQ(r->src, ipOf("2001:db8::1"));
      EXPECT_EQ(r->dst, ipOf("2001:db8::2"));
    }
  }
}

TEST(TunPacket, ParseTCP) {
  // Byte 12 is 0x80, so the data offset is 8 and the header is 32 bytes: the 20 fixed bytes plus
  // 12 option bytes. Byte 13 is 0x12 (SYN and ACK), and the three bytes after the header are
  // payload.
  Bytes seg = testing::fromHex(
      "04d2 0050 01020304 a0b0c0d0 8 0 12 ffff 0000 0000"  // data offset 8, SYN ACK
      "020405b4 01030307 0101 0402 "                       // 12 bytes of options
      "68 69 21");
  auto h = parseTCP(seg);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->srcPort, 1234);
  EXPECT_EQ(h->dstPort, 80);
  EXPECT_EQ(h->seq, 0x01020304u);
  EXPECT_EQ(h->ack, 0xa0b0c0d0u);
  EXPECT_EQ(h->flags, kTCPSyn | kTCPAck);
  EXPECT_EQ(h->headerLen, 32);
  EXPECT_EQ(h->payloadLen, 3);

  // The top nibble of offsetByte is the data offset in 4-byte words. Offset 4 (16 bytes) is below
  // the minimum of 20, offset 15 (60 bytes) is larger than a 40-byte segment, and 19 bytes cannot
  // hold a header at all.
  struct {
    std::string name;
    size_t size;
    uint8_t offsetByte;
  } bad[] = {{"19 bytes", 19, 0x50},
             {"data offset 4", 40, 0x40},
             {"data offset 15 in 40 bytes", 40, 0xF0},
             {"data offset 0", 20, 0x00}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Bytes b(c.size);
    // Byte 12 exists only when the buffer is bigger than 12 bytes.
    if (b.size() > 12) b[12] = c.offsetByte;
    auto r = parseTCP(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::is(r.error(), ErrMalformedPacket()));
  }
  // A data offset of 15 in exactly 60 bytes is the largest header allowed, and it leaves an empty
  // payload.
  Bytes full(60);
  full[12] = 0xF0;
  auto r = parseTCP(full);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->headerLen, 60);
  EXPECT_EQ(r->payloadLen, 0);
}

// The folded word-by-word sum of RFC 1071, the reference the fast sum must match.
uint16_t referenceSum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  // Folding after each word keeps s within 17 bits, so it cannot overflow however long the input
  // is.
  for (size_t i = 0; i + 1 < n; i += 2) {
    s += uint32_t(p[i]) << 8 | p[i + 1];
    s = (s & 0xFFFF) + (s >> 16);
  }
  // An odd last byte counts as the high byte of a zero-padded word. For example, {1,2,3} sums
  // 0x0102 + 0x0300 = 0x0402.
  if (n % 2) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

// Every length from 0 to 64 at 8 start offsets, over random, all-ones and all-zero fills. Any
// word-wide fast path must agree with the reference on unaligned starts and odd tails.
TEST(TunPacket, SumMatchesWordByWordAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  for (int fill = 0; fill < 3; ++fill) {
    Bytes buf(64 + 8);
    for (auto& b : buf) b = fill == 0 ? uint8_t(rng()) : fill == 1 ? 0xFF : 0x00;
    for (size_t align = 0; align < 8; ++align) {
      for (size_t n = 0; n <= 64; ++n) {
        std::span<const uint8_t> s(buf.data() + align, n);
        uint16_t want = referenceSum(s.data(), n);
        uint16_t got = foldSum(sumBytes(s));
        // 0 and 0xFFFF are the two zeros of ones' complement; the fold of a sum of
        // anything but zeros is never 0, so the two sums must be equal as numbers.
        ASSERT_EQ(got, want) << "fill " << fill << " align " << align << " length " << n;
        // checksum is the complement of the folded sum. For the all-zero fill, that is 0xFFFF.
        ASSERT_EQ(checksum(s), uint16_t(~want));
      }
    }
  }
  // A long run of 0xFF words carries into the upper bits of the accumulator many times.
  Bytes big(65535, 0xFF);
  // 65535 is odd, so this also covers a trailing single byte after a long run.
  EXPECT_EQ(foldSum(sumBytes(big)), referenceSum(big.data(), big.size()));
}

// Whether the segment's stored checksum verifies with its pseudo-header.
bool l4Verifies(const base::Addr& src, const base::Addr& dst, uint8_t proto,
                std::span<const uint8_t> seg) {
  return foldSum(pseudoSum(src, dst, proto, seg.size()) + sumBytes(seg)) == 0xFFFF;
}

TEST(TunPacket, PseudoSumMatchesThePseudoHeader) {
  // The RFC 768 and RFC 8200 pseudo-headers spelled out, summed as plain bytes.
  Bytes h4 = testing::fromHex("c0a80001 0a000002 00 11 0123");
  EXPECT_EQ(foldSum(pseudoSum(ipOf("192.168.0.1"), ipOf("10.0.0.2"), 17, 0x123)),
            foldSum(sumBytes(h4)));
  // In the IPv6 pseudo-header the length is a 32-bit field, written here as 0x00010000 and
  // followed by three zero bytes and next header 6. A length of 0x10000 checks that its upper half
  // is summed as well.
  Bytes h6 = testing::fromHex(
      "20010db8000000000000000000000001 fe800000000000000000000000000002 00010000 000000 06");
  EXPECT_EQ(foldSum(pseudoSum(ipOf("2001:db8::1"), ipOf("fe80::2"), 6, 0x10000)),
            foldSum(sumBytes(h6)));
}

TEST(TunPacket, UDPChecksumOfZeroIsStoredAsAllOnes) {
  const std::pair<const char*, const char*> pairs[] = {{"10.1.2.3", "10.9.8.7"},
                                                       {"fd00::1", "fd00::53"}};
  for (auto [s, d] : pairs) {
    SCOPED_TRACE(s);
    base::Addr src = ipOf(s), dst = ipOf(d);
    // An 8-byte UDP header plus 6 payload bytes, "ab" and then the adjustable word at bytes 12-13.
    Bytes b(8 + 6);
    b[8] = 'a';
    b[9] = 'b';
    // The last payload word is chosen so that the whole sum folds to 0xFFFF: the computed
    // checksum is then 0.
    putUDP(b, src, 53, dst, 40000);
    // The checksum field is zeroed so that rest sums everything else. Setting the last word to
    // 0xFFFF - rest then makes the total fold to 0xFFFF. UDP sends a computed 0 as 0xFFFF because
    // a stored 0 means no checksum.
    b[6] = b[7] = 0;
    uint16_t rest = foldSum(pseudoSum(src, dst, 17, b.size()) + sumBytes(b));
    uint16_t word = uint16_t(0xFFFF - rest);
    b[12] = uint8_t(word >> 8);
    b[13] = uint8_t(word);
    putUDP(b, src, 53, dst, 40000);
    EXPECT_EQ(b[6], 0xFF);
    EXPECT_EQ(b[7], 0xFF);
    EXPECT_TRUE(l4Verifies(src, dst, 17, b));

    // Flipping one bit gives an ordinary nonzero checksum. The first six bytes show the ports and
    // length putUDP wrote: 53 is 00 35, 40000 is 9c 40 and length 14 is 00 0e.
    b[13] ^= 1;
    putUDP(b, src, 53, dst, 40000);
    EXPECT_TRUE(l4Verifies(src, dst, 17, b));
    EXPECT_EQ(testing::hex(Bytes(b.begin(), b.begin() + 6)), "00 35 9c 40 00 0e");
  }
}

TEST(TunPacket, Writers) {
  // The 0xAA fill shows that every byte is overwritten. The checksum bytes are spliced into the
  // expected text from the result and then checked by checksum() == 0.
  Bytes h4(20, 0xAA);
  // The flags-and-offset argument is MF plus offset 185, which parseIP reads back as fragOffset
  // 1480 with moreFragments set.
  putIPv4Header(h4, ipOf("198.18.0.1"), ipOf("8.8.8.8"), 17, 0x0123, 0x4567, 0x2000 | 185);
  EXPECT_EQ(testing::hex(h4), "45 00 01 23 45 67 20 b9 40 11 " +
                                  testing::hex(Bytes{h4[10], h4[11]}) + " c6 12 00 01 08 08 08 08");
  EXPECT_EQ(checksum(h4), 0);
  // parseIP needs Total Length bytes to be present, so the header is padded out to 0x123 bytes.
  auto ip4 = parseIP(cat({h4, Bytes(0x123 - 20)}));
  ASSERT_TRUE(ip4.has_value());
  EXPECT_EQ(ip4->fragOffset, 1480);
  EXPECT_TRUE(ip4->moreFragments);

  Bytes h6(40, 0xAA);
  // Expected bytes: payload length 05 06, next header 0x3a (58) and hop limit 0x40 (64).
  putIPv6Header(h6, ipOf("fd00::2"), ipOf("2001:db8::9"), 58, 0x0506);
  EXPECT_EQ(testing::hex(h6),
            "60 00 00 00 05 06 3a 40 "
            "fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 "
            "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 09");

  for (bool withAck : {false, true}) {
    for (auto [s, d] : {std::pair{"10.0.0.2", "93.184.216.34"}, std::pair{"fd00::2", "::1"}}) {
      SCOPED_TRACE(s);
      Bytes rst(20, 0xAA);
      // Expected layout: port 443 is 01 bb and 50000 is c3 50, then seq and ack, then 0x50 (data
      // offset 5). The flags are 0x04 (RST) or 0x14 (RST|ACK), and the window is zero. Checksum
      // bytes 16-17 are checked by l4Verifies rather than matched.
      putTCPReset(rst, ipOf(s), 443, 0x11223344, 0x55667788, ipOf(d), 50000, withAck);
      EXPECT_TRUE(l4Verifies(ipOf(s), ipOf(d), 6, rst));
      EXPECT_EQ(testing::hex(Bytes(rst.begin(), rst.begin() + 16)),
                std::string("01 bb c3 50 11 22 33 44 55 66 77 88 50 ") + (withAck ? "14" : "04") +
                    " 00 00");
      // Bytes 18-19, the urgent pointer, are written as zero over the 0xAA fill.
      EXPECT_EQ(rst[18], 0);
      EXPECT_EQ(rst[19], 0);
      auto h = parseTCP(rst);
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->flags, withAck ? kTCPRst | kTCPAck : kTCPRst);
    }
  }
}

TEST(TunPacket, IPv4ChecksumCoversOptions) {
  // IHL 7 is a 28-byte header with 8 option bytes, and the option bytes are filled with distinct
  // values.
  Bytes h = v4Packet(7, 28, 0, 28);
  for (size_t i = 20; i < 28; ++i) h[i] = uint8_t(i * 37);
  putIPv4Checksum(h);
  EXPECT_EQ(checksum(h), 0);
  // Flipping one option bit breaks the checksum, which shows that putIPv4Checksum covers the whole
  // IHL and not just 20 bytes.
  h[27] ^= 0x10;
  EXPECT_NE(checksum(h), 0);
}

base::Addr randomAddr(std::mt19937& rng, bool v6) {
  std::array<uint8_t, 16> b;
  for (auto& x : b) x = uint8_t(rng());
  // For IPv4 only the first four random bytes are used.
  return v6 ? base::Addr::from16(b) : base::Addr::from4({b[0], b[1], b[2], b[3]});
}

// A random TCP packet with a valid checksum: IPv4 with options or IPv6 without
// extensions, tcpLen bytes of TCP header (options of random bytes) and payload bytes.
Bytes tcpPacket(std::mt19937& rng, bool v6, int tcpLen, size_t payload) {
  auto byte = [&] { return uint8_t(rng()); };
  Bytes tcp(size_t(tcpLen) + payload);
  for (auto& b : tcp) b = byte();
  // Sets the data offset to tcpLen / 4 and keeps the low nibble of random bits.
  tcp[12] = uint8_t((tcpLen / 4) << 4 | (tcp[12] & 0x0F));
  // The checksum field must be zero before l4Checksum sums the segment.
  tcp[16] = tcp[17] = 0;
  Bytes pkt;
  base::Addr src = randomAddr(rng, v6), dst = randomAddr(rng, v6);
  if (v6) {
    pkt.resize(40);
    putIPv6Header(pkt, src, dst, 6, uint16_t(tcp.size()));
    // Random hop limit, so the rewrite tests can check that it is left unchanged.
    pkt[7] = byte();
  } else {
    // IHL from 20 to 60 bytes in steps of 4, which covers every option length.
    int ihl = 20 + 4 * int(rng() % 11);
    pkt.resize(size_t(ihl));
    putIPv4Header(pkt, src, dst, 6, uint16_t(size_t(ihl) + tcp.size()), 1, 0);
    // The IHL, TTL and options are set after putIPv4Header, so the header checksum is computed
    // again over the final bytes.
    pkt[0] = uint8_t(0x40 | ihl / 4);
    pkt[8] = byte();
    for (int i = 20; i < ihl; ++i) pkt[size_t(i)] = byte();
    putIPv4Checksum(pkt);
  }
  uint16_t sum = l4Checksum(src, dst, 6, tcp);
  tcp[16] = uint8_t(sum >> 8);
  tcp[17] = uint8_t(sum);
  return cat({pkt, tcp});
}

// Any TCP header length and payload length up to 1500, odd ones included.
Bytes randomTCPPacket(std::mt19937& rng, bool v6) {
  // The TCP header is 20 to 60 bytes and the payload 0 to 1500, odd lengths included.
  int tcpLen = 20 + 4 * int(rng() % 11);
  return tcpPacket(rng, v6, tcpLen, rng() % 1501);
}

TEST(TunPacket, RewriteTCPKeepsChecksumsValid) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 2000; ++round) {
    bool v6 = round % 2 == 1;
    Bytes pkt = randomTCPPacket(rng, v6);
    auto ip = parseIP(pkt);
    ASSERT_TRUE(ip.has_value()) << round;
    Bytes before = pkt;

    base::Addr src = randomAddr(rng, v6), dst = randomAddr(rng, v6);
    uint16_t sport = uint16_t(rng()), dport = uint16_t(rng());
    rewriteTCP(pkt, *ip, src, sport, dst, dport);

    auto again = parseIP(pkt);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->src, src);
    EXPECT_EQ(again->dst, dst);
    // The rewrite changes addresses and ports but not the hop limit.
    EXPECT_EQ(again->hopLimit, ip->hopLimit);
    // The segment runs to the end of the buffer because tcpPacket leaves no bytes past Total
    // Length.
    std::span<const uint8_t> seg(pkt.data() + ip->headerLen, pkt.size() - size_t(ip->headerLen));
    auto h = parseTCP(seg);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->srcPort, sport);
    EXPECT_EQ(h->dstPort, dport);

    // The rewritten checksum is compared with one computed from scratch over the same segment with
    // its field zeroed.
    Bytes zeroed(seg.begin(), seg.end());
    uint16_t stored = uint16_t(zeroed[16] << 8 | zeroed[17]);
    zeroed[16] = zeroed[17] = 0;
    ASSERT_EQ(l4Checksum(src, dst, 6, zeroed), stored) << "round " << round;
    if (!v6) {
      ASSERT_EQ(checksum(std::span(pkt).first(size_t(ip->headerLen))), 0) << round;
    }

    // Only the addresses, the ports and the checksums changed.
    for (size_t i = 0; i < pkt.size(); ++i) {
      // t wraps around for bytes inside the IP header. The i >= headerLen test guards every use of
      // it.
      size_t t = i - size_t(ip->headerLen);
      // The bytes allowed to change are the IPv6 addresses (8-39), or the IPv4 checksum and
      // addresses (10-19). In TCP they are the ports (0-3) and the checksum (16-17).
      bool mayChange = v6 ? (i >= 8 && i < 40) : (i >= 10 && i < 20);
      mayChange = mayChange || (i >= size_t(ip->headerLen) && (t < 4 || t == 16 || t == 17));
      if (!mayChange) {
        ASSERT_EQ(pkt[i], before[i]) << "round " << round << " byte " << i;
      }
    }
  }
}

TEST(TunPacket, UnroutableAndBroadcast) {
  const std::pair<const char*, bool> addrs[] = {
      {"0.0.0.0", true},
      {"::", true},
      {"255.255.255.255", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"169.254.1.1", true},
      {"fe80::1", true},
      {"224.0.0.251", true},
      {"239.1.2.3", true},
      {"ff02::1", true},
      {"ff01::1", true},
      {"ff11::1", true},
      {"ff0e::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:224.0.0.1", true},
      {"::ffff:169.254.3.4", true},
      {"198.18.0.2", false},
      {"10.0.0.255", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"fd00::1", false},
      // Compared as they are, not by their IPv4 form.
      {"::ffff:255.255.255.255", false},
      {"::ffff:0.0.0.0", false},
  };
  // A default-built Addr also counts as unroutable.
  for (auto [text, want] : addrs) EXPECT_EQ(unroutable(ipOf(text)), want) << text;
  EXPECT_TRUE(unroutable(base::Addr()));

  // The broadcast address sets every host bit. A /32 and a /31 give back the address itself, and
  // /0 gives all ones.
  const std::pair<const char*, const char*> prefixes[] = {
      {"198.18.0.1/15", "198.19.255.255"}, {"10.0.0.1/32", "10.0.0.1"},
      {"10.0.0.1/31", "10.0.0.1"},         {"10.0.0.0/24", "10.0.0.255"},
      {"10.1.2.3/8", "10.255.255.255"},    {"1.2.3.4/0", "255.255.255.255"},
  };
  for (auto [text, want] : prefixes) {
    EXPECT_EQ(broadcastOf(base::parsePrefix(text).value()), ipOf(want)) << text;
  }
  // IPv6 prefixes, IPv4-mapped prefixes and an empty prefix all have no broadcast address, so the
  // result is an empty Addr.
  EXPECT_EQ(broadcastOf(base::parsePrefix("fd00::1/64").value()), base::Addr());
  EXPECT_EQ(broadcastOf(base::parsePrefix("::ffff:10.0.0.0/120").value()), base::Addr());
  EXPECT_EQ(broadcastOf(base::Prefix()), base::Addr());
}

TEST(TunPacket, VnetHeaderBytes) {
  // The multi-byte fields are read little-endian, as the expected values show: a8 05 is 1448. The
  // last two 0xee bytes are not kept.
  const Bytes wire = {0x01, 0x81, 0x42, 0x00, 0xa8, 0x05, 0x14, 0x00, 0x10, 0x00, 0xee, 0xee};
  vnetHeader h = parseVnetHeader(wire);
  EXPECT_EQ(h.flags, kVnetNeedsCsum);
  EXPECT_EQ(h.gsoType, kGSOTCPv4 | kGSOECN);
  EXPECT_EQ(h.hdrLen, 0x42);
  EXPECT_EQ(h.gsoSize, 1448);
  EXPECT_EQ(h.csumStart, 20);
  EXPECT_EQ(h.csumOffset, 16);
  // The 0xff fill shows that putVnetHeader writes all kVnetHeaderLenV1 bytes, including zeros at
  // the end.
  Bytes out(kVnetHeaderLenV1, 0xff);
  putVnetHeader(out, h);
  EXPECT_EQ(testing::hex(out), "01 81 42 00 a8 05 14 00 10 00 00 00");
}

// The packet with its TCP checksum field holding the pseudo-header's folded sum, as a
// device with checksum offload hands it over.
void makePartial(Bytes& pkt) {
  // The TCP checksum field at headerLen + 16 gets the folded pseudo-header sum, not complemented,
  // with the whole TCP part as its length.
  auto ip = parseIP(pkt).value();
  const size_t at = size_t(ip.headerLen) + 16;
  putBe16(pkt.data() + at,
          foldSum(pseudoSum(ip.src, ip.dst, 6, pkt.size() - size_t(ip.headerLen))));
}

// Rewrites a TCP super-segment and checks the result against full recomputes: the
// addresses and ports, the IPv4 header checksum, and the TCP checksum of every segment
// (from a partial sum) or of the whole super-segment (from a full one).
void checkSuperRewrite(Bytes pkt, bool partial, uint16_t gso, const base::Addr& src,
                       uint16_t sport, const base::Addr& dst, uint16_t dport) {
  // makePartial runs before parsing, so the partial sum is over the original addresses.
  if (partial) makePartial(pkt);
  auto ip = parseIP(pkt).value();
  const size_t hl = size_t(ip.headerLen);
  rewriteTCP(pkt, ip, src, sport, dst, dport, partial);
  if (ip.version == 4) {
    ASSERT_EQ(checksum(std::span(pkt).first(hl)), 0);
  }
  if (partial) {
    // Equal as ones'-complement numbers, where 0xFFFF is 0.
    ASSERT_EQ(be16(pkt.data() + hl + 16) % 0xFFFF,
              foldSum(pseudoSum(src, dst, 6, pkt.size() - hl)) % 0xFFFF)
        << "the partial sum is the new pseudo-header's";
  } else {
    // A full checksum is checked over the whole super-segment; the segments below are then checked
    // only for addresses and ports.
    ASSERT_TRUE(l4Verifies(src, dst, 6, std::span(pkt).subspan(hl)));
  }
  for (const Bytes& seg : segmentTCP(pkt, gso, partial)) {
    auto sip = parseIP(seg).value();
    ASSERT_EQ(sip.src, src);
    ASSERT_EQ(sip.dst, dst);
    auto th = parseTCP(std::span(seg).subspan(hl)).value();
    ASSERT_EQ(th.srcPort, sport);
    ASSERT_EQ(th.dstPort, dport);
    // With a partial sum, each segment cut from it must carry a complete, valid checksum.
    if (partial) {
      ASSERT_TRUE(l4Verifies(src, dst, 6, std::span(seg).subspan(hl)));
    }
  }
}

TEST(TunPacket, RewriteSuperSegmentsTable) {
  // Sizes in the cases below: 60001 / 1001 is 59 full segments and a last one of 942 bytes. The
  // largest IPv4 case (60-byte IP header, 60-byte TCP header) reaches a Total Length of exactly
  // 65535. The largest IPv6 case fills a payload length of 65535.
  struct Case {
    std::string name;
    bool v6, partial;
    int tcpLen;
    size_t payload;
    uint16_t gso;
  } cases[] = {
      {"IPv4 partial at the MSS", false, true, 32, 1448 * 44, 1448},
      {"IPv4 partial, odd size and a short last", false, true, 32, 60001, 1001},
      {"IPv4 full at the MSS", false, false, 20, 1448 * 10 + 3, 1448},
      {"IPv4 partial, one byte", false, true, 20, 1, 1448},
      {"IPv4 partial, largest", false, true, 60, 65535 - 60 - 60, 1448},
      {"IPv6 partial at the MSS", true, true, 32, 1428 * 45, 1428},
      {"IPv6 partial, odd size", true, true, 40, 33333, 777},
      {"IPv6 full, options", true, false, 60, 9999, 1428},
      {"IPv6 partial, largest", true, true, 20, 65535 - 20, 1428},
      {"IPv6 partial, no payload", true, true, 32, 0, 1428},
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pkt = tcpPacket(rng, c.v6, c.tcpLen, c.payload);
    base::Addr src = ipOf(c.v6 ? "fdfe:dcba:9876::3" : "198.18.0.3");
    base::Addr dst = ipOf(c.v6 ? "fdfe:dcba:9876::1" : "198.18.0.1");
    checkSuperRewrite(pkt, c.partial, c.gso, src, 40000, dst, 4000);
  }
}

TEST(TunPacket, RewriteSuperSegmentsProperty) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const bool v6 = round % 2 == 1;
    // Rounds 0-1 of each four use partial sums and 2-3 full ones, so each family gets both.
    const bool partial = round % 4 < 2;
    const int tcpLen = 20 + 4 * int(rng() % 11);
    // One round in eight draws a payload of up to 20000 bytes; the rest stay below 3000.
    const size_t payload = rng() % 8 == 0 ? rng() % 20000 : rng() % 3000;
    const uint16_t gso = uint16_t(1 + rng() % 1500);
    Bytes pkt = tcpPacket(rng, v6, tcpLen, payload);
    checkSuperRewrite(pkt, partial, gso, randomAddr(rng, v6), uint16_t(rng()),
                      randomAddr(rng, v6), uint16_t(rng()));
    // An ASSERT failing inside checkSuperRewrite only leaves the helper, so the loop checks for it
    // and stops.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A UDP datagram from 198.18.0.1:5353 to 203.0.113.9:4433 (or the IPv6 pair) of payload
// bytes i * 7, its checksum field holding the pseudo-header sum.
Bytes partialUDP(bool v6, size_t payload) {
  base::Addr src = ipOf(v6 ? "fdfe:dcba:9876::1" : "198.18.0.1");
  base::Addr dst = ipOf(v6 ? "2001:db8::9" : "203.0.113.9");
  const size_t hl = v6 ? 40 : 20;
  Bytes pkt(hl + 8 + payload);
  if (v6) {
    putIPv6Header(pkt, src, dst, 17, uint16_t(8 + payload));
  } else {
    // Identification 0xfffe lets the segmentation test watch the IDs wrap past 0xffff.
    putIPv4Header(pkt, src, dst, 17, uint16_t(pkt.size()), 0xfffe, 0);
  }
  for (size_t i = 0; i < payload; ++i) pkt[hl + 8 + i] = uint8_t(i * 7);
  putBe16(pkt.data() + hl, 5353);
  putBe16(pkt.data() + hl + 2, 4433);
  putBe16(pkt.data() + hl + 4, uint16_t(8 + payload));
  // Like makePartial, the UDP checksum field holds the folded pseudo-header sum.
  putBe16(pkt.data() + hl + 6, foldSum(pseudoSum(src, dst, 17, 8 + payload)));
  return pkt;
}

TEST(TunPacket, CompleteChecksumAndSegmentUDP) {
  for (bool v6 : {false, true}) {
    const uint16_t start = v6 ? 40 : 20;
    // The checksum starts at the UDP header, and offset 6 is the UDP checksum field.
    vnetHeader h{kVnetNeedsCsum, kGSONone, 0, 0, start, 6};
    Bytes pkt = partialUDP(v6, 333);
    completeChecksum(pkt, h);
    EXPECT_TRUE(l4Verifies(parseIP(pkt)->src, parseIP(pkt)->dst, 17,
                           std::span(pkt).subspan(start)));
  }
  struct Case {
    bool v6;
    size_t payload;
    uint16_t gso;
    size_t want;
  } cases[] = {{false, 1472 * 4, 1472, 4}, {false, 1472 * 4 + 1, 1472, 5}, {false, 50, 7, 8},
               {true, 1452 * 3 - 100, 1452, 3}, {true, 0, 1452, 1}, {true, 10, 3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.v6 ? "IPv6 " : "IPv4 ") << c.payload << "/" << c.gso);
    Bytes pkt = partialUDP(c.v6, c.payload);
    const Bytes original = pkt;
    auto ip = parseIP(pkt).value();
    const size_t hl = size_t(ip.headerLen);
    std::vector<Bytes> got;
    // Each datagram is copied out because got keeps it after the callback returns.
    segmentUDP(pkt, ip, c.gso, [&](std::span<uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
    ASSERT_EQ(got.size(), c.want);
    Bytes payload;
    for (size_t i = 0; i < got.size(); ++i) {
      auto sip = parseIP(got[i]);
      ASSERT_TRUE(sip.has_value());
      EXPECT_EQ(size_t(sip->totalLen), got[i].size());
      EXPECT_EQ(sip->src, ip.src);
      EXPECT_EQ(sip->dst, ip.dst);
      auto udp = std::span<const uint8_t>(got[i]).subspan(hl);
      EXPECT_EQ(be16(udp.data()), 5353);
      EXPECT_EQ(be16(udp.data() + 2), 4433);
      EXPECT_EQ(be16(udp.data() + 4), udp.size());
      // Each datagram except the last carries exactly gso bytes; the last carries what remains.
      EXPECT_EQ(udp.size() - 8, i + 1 < got.size() ? c.gso : c.payload - i * c.gso);
      EXPECT_TRUE(l4Verifies(ip.src, ip.dst, 17, udp));
      if (!c.v6) {
        EXPECT_EQ(checksum(std::span(got[i]).first(20)), 0);
        EXPECT_EQ(sip->id, uint16_t(0xfffe + i));  // counted up, through the wrap
      }
      payload.insert(payload.end(), udp.begin() + 8, udp.end());
    }
    // Put back together, the payloads equal the original payload in order.
    EXPECT_EQ(payload, Bytes(original.begin() + long(hl) + 8, original.end()));
  }
}

TEST(TunPacket, OffloadFits) {
  std::mt19937 rng(3);
  Bytes tcp4 = tcpPacket(rng, false, 20, 100);
  // Only the layout matters here: IHL 5 and Total Length 140 put a 120-byte TCP part at offset 20.
  tcp4[0] = 0x45;  // no options: the TCP header at 20
  putBe16(tcp4.data() + 2, uint16_t(140));
  tcp4.resize(140);
  Bytes tcp6 = tcpPacket(rng, true, 20, 100);
  Bytes udp4 = partialUDP(false, 100);
  Bytes udp6 = partialUDP(true, 100);
  Bytes frag = udp4;
  // Setting MF in the flags word makes this UDP packet a fragment.
  putBe16(frag.data() + 6, 0x2000);
  struct Case {
    std::string name;
    const Bytes* pkt;
    vnetHeader h;
    bool fits;
  } cases[] = {
      {"TCP4 TSO partial", &tcp4, {1, kGSOTCPv4, 40, 1448, 20, 16}, true},
      {"TCP4 TSO with ECN, full", &tcp4, {0, kGSOTCPv4 | kGSOECN, 40, 1448, 0, 0}, true},
      {"TCP4 partial alone", &tcp4, {1, kGSONone, 0, 0, 20, 16}, true},
      {"TCP4 as TSO6", &tcp4, {1, kGSOTCPv6, 40, 1448, 20, 16}, false},
      {"TCP4 TSO of size 0", &tcp4, {1, kGSOTCPv4, 40, 0, 20, 16}, false},
      {"TCP4 field elsewhere", &tcp4, {1, kGSOTCPv4, 40, 1448, 20, 6}, false},
      {"TCP6 TSO partial", &tcp6, {1, kGSOTCPv6, 60, 1428, 40, 16}, true},
      {"TCP6 as UDP", &tcp6, {1, kGSOUDP, 60, 1428, 40, 16}, false},
      {"UDP4 USO", &udp4, {1, kGSOUDP, 28, 10, 20, 6}, true},
      {"UDP6 partial alone", &udp6, {1, kGSONone, 0, 0, 40, 6}, true},
      {"UDP4 as TSO", &udp4, {1, kGSOTCPv4, 28, 10, 20, 6}, false},
      {"UDP field past the end", &udp4, {1, kGSONone, 0, 0, 20, 200}, false},
      {"a partial fragment", &frag, {1, kGSONone, 0, 0, 20, 6}, false},
  };
  for (const auto& c : cases) {
    auto ip = parseIP(*c.pkt);
    ASSERT_TRUE(ip.has_value()) << c.name;
    EXPECT_EQ(offloadFits(c.h, *c.pkt, *ip), c.fits) << c.name;
  }
}

}  // namespace
}  // namespace orvo::proxy::tun::packet_testing

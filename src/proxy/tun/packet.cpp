/*
 * Parses, builds and rewrites IPv4, IPv6, TCP and UDP headers in place in raw packet buffers, with
 * their ones'-complement checksums. parseIP chooses the parser by the version nibble and fills an
 * ipPacket whose headerLen and totalLen bound later access by rewriteTCP, offloadFits and
 * segmentUDP. Sums stay unfolded in 64 bits (sumBytes, pseudoSum) and are folded once by foldSum.
 * The vnet functions read and write the little-endian offload header; offloadFits checks it
 * against the parsed packet before completeChecksum or segmentUDP rely on its fields.
 */
#include "proxy/tun/packet.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace orvo::proxy::tun {

namespace {

base::Addr addr4At(const uint8_t* p) { return base::Addr::from4({p[0], p[1], p[2], p[3]}); }

base::Addr addr16At(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return base::Addr::from16(b);
}

// The sum over n/2 16-bit words of (complement of old word) + new word, the incremental
// update of RFC 1624 equation 3, from the sums of the old and the new words: n/2 × 0xFFFF −
// Σ old + Σ new, which stays positive since the old words' sum is at most n/2 × 0xFFFF.
uint64_t sumChange(uint64_t oldSum, uint64_t newSum, size_t n) {
  // Example: old word 0x1234 and new word 0x1235 with n=2 give 0xFFFF − 0x1234 + 0x1235 = 0x10000,
  // which folds to 0x0001, the difference.
  return n / 2 * 0xFFFF - oldSum + newSum;
}

// The IPv6 extension headers walked before the walk stops.
constexpr int kMaxExtensionHeaders = 8;

base::Result<ipPacket> parseIPv4(std::span<const uint8_t> pkt) {
  const uint8_t* p = pkt.data();
  if (pkt.size() < 20) return base::fail(ErrMalformedPacket());
  // IHL counts 32-bit words, so 0x45 gives 20. The total length must cover the header and fit the
  // buffer; bytes past it are allowed.
  int ihl = (p[0] & 0x0F) * 4;
  int total = be16(p + 2);
  if (ihl < 20 || total < ihl || pkt.size() < size_t(total)) {
    return base::fail(ErrMalformedPacket());
  }
  ipPacket ip;
  ip.version = 4;
  ip.src = addr4At(p + 12);
  ip.dst = addr4At(p + 16);
  ip.protocol = p[9];
  ip.headerLen = ihl;
  ip.totalLen = total;
  ip.hopLimit = p[8];
  uint16_t word = be16(p + 6);
  // The offset field is in 8-byte units in the low 13 bits, and 0x2000 is more-fragments. Example:
  // 0x2003 gives offset 24 with more fragments.
  ip.fragOffset = (word & 0x1FFF) * 8;
  ip.moreFragments = (word & 0x2000) != 0;
  ip.fragment = ip.moreFragments || ip.fragOffset != 0;
  ip.id = be16(p + 4);
  return ip;
}

base::Result<ipPacket> parseIPv6(std::span<const uint8_t> pkt) {
  const uint8_t* p = pkt.data();
  if (pkt.size() < 40) return base::fail(ErrMalformedPacket());
  int payload = be16(p + 4);
  if (payload == 0 || pkt.size() < size_t(payload) + 40) return base::fail(ErrMalformedPacket());
  ipPacket ip;
  ip.version = 6;
  ip.src = addr16At(p + 8);
  ip.dst = addr16At(p + 24);
  ip.totalLen = payload + 40;
  ip.hopLimit = p[7];
  uint8_t next = p[6];
  int off = 40;
  // Option headers have lengths in 8-byte units past the first 8, and Authentication in 4-byte
  // units plus 2 words; p[off+1]*unit+8 gives both. Example: Authentication length 4 spans 4*4+8 =
  // 24 bytes.
  for (int walked = 0; walked < kMaxExtensionHeaders; ++walked) {
    if (next == kProtoHopByHop || next == kProtoRouting || next == kProtoDestOptions ||
        next == kProtoAuth) {
      if (off + 2 > ip.totalLen) return base::fail(ErrMalformedPacket());
      int unit = next == kProtoAuth ? 4 : 8;
      next = p[off];
      off += p[off + 1] * unit + 8;
    } else if (next == kProtoFragment) {
      if (off + 8 > ip.totalLen) return base::fail(ErrMalformedPacket());
      uint16_t word = be16(p + off + 2);
      // The 13-bit offset sits above three flag bits, so masking with 0xFFF8 gives the offset in
      // bytes directly.
      ip.fragOffset = word & 0xFFF8;
      ip.moreFragments = (word & 1) != 0;
      ip.id = be32(p + off + 4);
      next = p[off];
      off += 8;
      // A fragment header with offset 0 and no more fragments continues the walk; any other one
      // stops it with the packet marked as a fragment.
      if (ip.fragOffset != 0 || ip.moreFragments) {
        ip.fragment = true;
        break;
      }
    } else {
      break;
    }
  }
  // If the walk runs out after kMaxExtensionHeaders, protocol is the type of the header it did not
  // walk.
  ip.protocol = next;
  ip.headerLen = off;
  // Header lengths can step past totalLen; this catches that.
  if (ip.headerLen > ip.totalLen) return base::fail(ErrMalformedPacket());
  return ip;
}

}  // namespace

const base::Error& ErrMalformedPacket() {
  static const base::Error e = base::Error::New("malformed packet");
  return e;
}

base::Result<ipPacket> parseIP(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return base::fail(ErrMalformedPacket());
  switch (pkt[0] >> 4) {
    case 4:
      return parseIPv4(pkt);
    case 6:
      return parseIPv6(pkt);
    default:
      return base::fail(ErrMalformedPacket());
  }
}

base::Result<tcpHeader> parseTCP(std::span<const uint8_t> seg) {
  const uint8_t* p = seg.data();
  if (seg.size() < 20) return base::fail(ErrMalformedPacket());
  // The data offset is the high nibble of byte 12, in 32-bit words.
  int hlen = (p[12] >> 4) * 4;
  if (hlen < 20 || seg.size() < size_t(hlen)) return base::fail(ErrMalformedPacket());
  tcpHeader h;
  h.srcPort = be16(p);
  h.dstPort = be16(p + 2);
  h.seq = be32(p + 4);
  h.ack = be32(p + 8);
  h.flags = p[13];
  h.headerLen = hlen;
  // Everything in seg after the header counts as payload.
  h.payloadLen = static_cast<int>(seg.size()) - hlen;
  return h;
}

uint64_t sumBytes(std::span<const uint8_t> b) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  size_t whole = n & ~size_t{7};
  // Eight bytes a step as two 32-bit words into a 64-bit accumulator, which no packet can
  // overflow. A 32-bit word is congruent to the sum of its 16-bit halves modulo 0xFFFF, so
  // the folded result is the word-by-word sum. The words are read in the machine's order:
  // a byte-swapped 16-bit word is congruent to 256 times the word, so on a little-endian
  // machine the folded sum comes out byte-swapped and one swap at the end puts it right
  // (RFC 1071, section 2(B)). The loop then needs no swap a step, and vectorises.
  uint64_t acc = 0;
  for (size_t i = 0; i < whole; i += 8) {
    uint32_t w0, w1;
    std::memcpy(&w0, p + i, 4);
    std::memcpy(&w1, p + i + 4, 4);
    acc += uint64_t{w0} + w1;
  }
  if constexpr (std::endian::native == std::endian::little) {
    acc = __builtin_bswap16(foldSum(acc));
  }
  size_t i = whole;
  // The tail is summed as big-endian words; an odd last byte is the high byte of a word padded
  // with zero.
  for (; i + 2 <= n; i += 2) acc += be16(p + i);
  if (i < n) acc += uint64_t{p[i]} << 8;
  return acc;
}

uint16_t foldSum(uint64_t sum) {
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(sum);
}

uint16_t checksum(std::span<const uint8_t> b) {
  return static_cast<uint16_t>(~foldSum(sumBytes(b)));
}

// The pseudo-header sum, left unfolded: both addresses, then protocol and the L4 length added as
// plain words.
uint64_t pseudoSum(const base::Addr& src, const base::Addr& dst, uint8_t protocol, size_t length) {
  uint64_t s = 0;
  if (src.is4()) {
    auto a = src.as4();
    auto b = dst.as4();
    s += be16(a.data()) + be16(a.data() + 2) + be16(b.data()) + be16(b.data() + 2);
  } else {
    auto a = src.as16();
    auto b = dst.as16();
    s += sumBytes(a) + sumBytes(b);
  }
  return s + protocol + length;
}

uint16_t l4Checksum(const base::Addr& src, const base::Addr& dst, uint8_t protocol,
                    std::span<const uint8_t> segment) {
  uint64_t s = pseudoSum(src, dst, protocol, segment.size()) + sumBytes(segment);
  return static_cast<uint16_t>(~foldSum(s));
}

void putIPv4Checksum(std::span<uint8_t> header) {
  // The checksum field is zeroed so the sum does not include its old value.
  header[10] = 0;
  header[11] = 0;
  putBe16(header.data() + 10, checksum(header));
}

void putIPv4Header(std::span<uint8_t> b, const base::Addr& src, const base::Addr& dst,
                   uint8_t protocol, uint16_t totalLen, uint16_t id, uint16_t fragWord) {
  uint8_t* p = b.data();
  // Version 4 with a 20-byte header and no options, TTL 64, checksummed over those 20 bytes.
  p[0] = 0x45;
  p[1] = 0;
  putBe16(p + 2, totalLen);
  putBe16(p + 4, id);
  putBe16(p + 6, fragWord);
  p[8] = 64;
  p[9] = protocol;
  auto s = src.as4();
  auto d = dst.as4();
  std::memcpy(p + 12, s.data(), 4);
  std::memcpy(p + 16, d.data(), 4);
  putIPv4Checksum(b.first(20));
}

void putIPv6Header(std::span<uint8_t> b, const base::Addr& src, const base::Addr& dst,
                   uint8_t nextHeader, uint16_t payloadLen) {
  uint8_t* p = b.data();
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  putBe16(p + 4, payloadLen);
  p[6] = nextHeader;
  p[7] = 64;
  auto s = src.as16();
  auto d = dst.as16();
  std::memcpy(p + 8, s.data(), 16);
  std::memcpy(p + 24, d.data(), 16);
}

void putUDP(std::span<uint8_t> b, const base::Addr& src, uint16_t srcPort, const base::Addr& dst,
            uint16_t dstPort) {
  uint8_t* p = b.data();
  putBe16(p, srcPort);
  putBe16(p + 2, dstPort);
  putBe16(p + 4, static_cast<uint16_t>(b.size()));
  putBe16(p + 6, 0);
  uint16_t sum = l4Checksum(src, dst, kProtoUDP, b);
  // A UDP checksum of zero means "no checksum", so a computed zero is sent as 0xFFFF, which is
  // equal in ones' complement.
  putBe16(p + 6, sum == 0 ? 0xFFFF : sum);
}

void putTCPReset(std::span<uint8_t> b, const base::Addr& src, uint16_t srcPort, uint32_t seq,
                 uint32_t ack, const base::Addr& dst, uint16_t dstPort, bool withAck) {
  uint8_t* p = b.data();
  putBe16(p, srcPort);
  putBe16(p + 2, dstPort);
  putBe32(p + 4, seq);
  putBe32(p + 8, ack);
  // A data offset of 5 words gives 20 bytes; window, checksum and urgent are zero, and the
  // checksum covers those 20 bytes only.
  p[12] = 0x50;
  p[13] = withAck ? (kTCPRst | kTCPAck) : kTCPRst;
  putBe16(p + 14, 0);
  putBe16(p + 16, 0);
  putBe16(p + 18, 0);
  putBe16(p + 16, l4Checksum(src, dst, kProtoTCP, b.first(20)));
}

void rewriteTCP(std::span<uint8_t> pkt, const ipPacket& ip, const base::Addr& src, uint16_t srcPort,
                const base::Addr& dst, uint16_t dstPort, bool partialSum) {
  uint8_t* p = pkt.data();
  uint8_t* tcp = p + ip.headerLen;
  // Every old word is summed before it is overwritten, and the new ones from the values
  // given, so that no byte is read back right after it was written. A partial sum is the
  // pseudo-header's sum itself; a full checksum is its complement.
  uint64_t c = partialSum ? be16(tcp + 16) : uint16_t(~be16(tcp + 16));
  if (ip.version == 4) {
    auto s = src.as4();
    auto d = dst.as4();
    uint64_t old = sumBytes({p + 12, 8});
    uint64_t now = sumBytes(s) + sumBytes(d);
    std::memcpy(p + 12, s.data(), 4);
    std::memcpy(p + 16, d.data(), 4);
    c += sumChange(old, now, 8);
    // IPv4's own header checksum is recomputed in full after the address write; IPv6 has none.
    putIPv4Checksum(pkt.first(size_t(ip.headerLen)));
  } else {
    auto s = src.as16();
    auto d = dst.as16();
    uint64_t old = sumBytes({p + 8, 32});
    uint64_t now = sumBytes(s) + sumBytes(d);
    std::memcpy(p + 8, s.data(), 16);
    std::memcpy(p + 24, d.data(), 16);
    c += sumChange(old, now, 32);
  }
  // A partial sum covers only the pseudo-header, not the ports, so the ports are written without
  // changing it.
  if (partialSum) {
    putBe16(tcp, srcPort);
    putBe16(tcp + 2, dstPort);
    putBe16(tcp + 16, foldSum(c));
    return;
  }
  c += sumChange(uint64_t{be16(tcp)} + be16(tcp + 2), uint64_t{srcPort} + dstPort, 4);
  putBe16(tcp, srcPort);
  putBe16(tcp + 2, dstPort);
  putBe16(tcp + 16, static_cast<uint16_t>(~foldSum(c)));
}

vnetHeader parseVnetHeader(std::span<const uint8_t> b) {
  const uint8_t* p = b.data();
  // The vnet fields are little-endian, unlike the network-order packet fields.
  auto le16 = [p](size_t at) { return static_cast<uint16_t>(p[at] | p[at + 1] << 8); };
  vnetHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  h.hdrLen = le16(2);
  h.gsoSize = le16(4);
  h.csumStart = le16(6);
  h.csumOffset = le16(8);
  return h;
}

void putVnetHeader(std::span<uint8_t> b, const vnetHeader& h) {
  uint8_t* p = b.data();
  auto putLe16 = [p](size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v);
    p[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  p[0] = h.flags;
  p[1] = h.gsoType;
  putLe16(2, h.hdrLen);
  putLe16(4, h.gsoSize);
  putLe16(6, h.csumStart);
  putLe16(8, h.csumOffset);
  // Bytes after kVnetHeaderLen in b are zeroed.
  std::fill(b.begin() + kVnetHeaderLen, b.end(), uint8_t{0});
}

bool offloadFits(const vnetHeader& h, std::span<const uint8_t> pkt, const ipPacket& ip) {
  // The ECN bit is masked off before the types are compared.
  const uint8_t gso = h.gsoType & static_cast<uint8_t>(~kGSOECN);
  const bool partial = (h.flags & kVnetNeedsCsum) != 0;
  // The checksum field at csumStart+csumOffset must lie inside the packet.
  if (partial && size_t{h.csumStart} + h.csumOffset + 2 > pkt.size()) return false;
  if (ip.fragment) return gso == kGSONone && !partial;
  switch (ip.protocol) {
    case kProtoTCP:
      if (gso != kGSONone && (gso != (ip.version == 4 ? kGSOTCPv4 : kGSOTCPv6) || h.gsoSize == 0))
        return false;
      // A partial TCP checksum must start at the TCP header with its field at offset 16; for UDP
      // the field is at offset 6.
      return !partial || (h.csumStart == ip.headerLen && h.csumOffset == 16);
    case kProtoUDP:
      if (gso != kGSONone &&
          (gso != kGSOUDP || h.gsoSize == 0 || pkt.size() < size_t(ip.headerLen) + 8))
        return false;
      return !partial || (h.csumStart == ip.headerLen && h.csumOffset == 6);
    default:
      return gso == kGSONone;
  }
}

void completeChecksum(std::span<uint8_t> pkt, const vnetHeader& h) {
  // With the field holding the pseudo-header sum, as a partial checksum does in rewriteTCP, the
  // complement of the sum from csumStart to the end is the final value.
  const uint16_t sum = checksum(pkt.subspan(h.csumStart));
  putBe16(pkt.data() + h.csumStart + h.csumOffset, sum == 0 ? 0xFFFF : sum);
}

void segmentUDP(std::span<uint8_t> pkt, const ipPacket& ip, uint16_t gsoSize,
                const std::function<void(std::span<uint8_t>)>& emit) {
  const size_t hl = static_cast<size_t>(ip.headerLen);
  const size_t headers = hl + 8;
  // Example: headerLen 20, gsoSize 1000 and a payload of 2500 give datagrams of 1000, 1000 and 500
  // bytes. Datagram i's headers are written at offset i*1000, over the end of the previous payload
  // already emitted, so emit must finish with each span before it returns. IPv4 ids count up from
  // the original.
  if (gsoSize == 0 || pkt.size() < headers) return;
  const size_t payload = pkt.size() - headers;
  const uint16_t id = be16(pkt.data() + 4);
  for (size_t off = 0, i = 0;; off += gsoSize, ++i) {
    const size_t n = std::min<size_t>(gsoSize, payload - off);
    const size_t len = headers + n;
    // Each datagram's headers go right in front of its payload, where the previous
    // datagram's payload lay: moved up from the previous datagram's.
    uint8_t* h = pkt.data() + off;
    if (off > 0) std::memmove(h, h - gsoSize, headers);
    if (ip.version == 4) {
      putBe16(h + 2, static_cast<uint16_t>(len));
      putBe16(h + 4, static_cast<uint16_t>(id + i));
      putIPv4Checksum({h, hl});
    } else {
      putBe16(h + 4, static_cast<uint16_t>(len - 40));
    }
    uint8_t* udp = h + hl;
    putBe16(udp + 4, static_cast<uint16_t>(n + 8));
    putBe16(udp + 6, 0);
    const uint16_t sum = l4Checksum(ip.src, ip.dst, kProtoUDP, {udp, n + 8});
    putBe16(udp + 6, sum == 0 ? 0xFFFF : sum);
    emit({h, len});
    // An empty payload emits a single header-only datagram.
    if (off + n >= payload) return;
  }
}

bool unroutable(const base::Addr& a) {
  static const base::Addr limitedBroadcast = base::Addr::from4({255, 255, 255, 255});
  // Invalid, unspecified, loopback, multicast and link-local addresses, and 255.255.255.255.
  return !a.isValid() || a.isUnspecified() || a.isLoopback() || a.isMulticast() ||
         a.isLinkLocalUnicast() || a.isLinkLocalMulticast() || a.isInterfaceLocalMulticast() ||
         a == limitedBroadcast;
}

base::Addr broadcastOf(const base::Prefix& p) {
  // Invalid or IPv6 prefixes give a default Addr.
  if (!p.isValid() || !p.addr().is4()) return {};
  int n = p.bits();
  uint32_t host = n == 0 ? 0xFFFFFFFF : (uint32_t{1} << (32 - n)) - 1;
  auto b = p.addr().as4();
  uint32_t v = be32(b.data()) | host;
  return base::Addr::from4({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

}  // namespace orvo::proxy::tun

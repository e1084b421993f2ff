// The stateless packet codec under the tunnel's packet stack: IP and TCP header parsing,
// Internet checksums, header writers, the in-place address-and-port rewrite of a TCP
// segment, and the addresses never treated as remote destinations. Every function works on
// the bytes it is given; none keeps state, allocates or locks. Multi-byte fields are
// big-endian. Callers pass a source and a destination of one family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.hpp"
#include "base/netaddr.hpp"

namespace orvo::proxy::tun {

// Big-endian fields of the codec and its users.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// IP protocol and IPv6 Next Header numbers the codec and its users name.
inline constexpr uint8_t kProtoHopByHop = 0;
inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoRouting = 43;
inline constexpr uint8_t kProtoFragment = 44;
inline constexpr uint8_t kProtoAuth = 51;
inline constexpr uint8_t kProtoICMPv6 = 58;
inline constexpr uint8_t kProtoDestOptions = 60;

// The one parse error of the codec: "malformed packet". Returning it allocates nothing.
const base::Error& ErrMalformedPacket();

// The parsed header of one IP packet.
struct ipPacket {
  uint8_t version = 0;  // 4 or 6
  base::Addr src;       // no zone
  base::Addr dst;
  // IPv4: the Protocol field; IPv6: the Next Header value where the extension walk stopped.
  uint8_t protocol = 0;
  // IPv4: IHL × 4; IPv6: 40 plus every extension header walked, up to and including the
  // Fragment header of a real fragment.
  int headerLen = 0;
  // IPv4: Total Length; IPv6: Payload Length + 40. Bytes past it are not the packet's.
  int totalLen = 0;
  uint8_t hopLimit = 0;  // TTL or Hop Limit
  // IPv4: MF set or offset not zero; IPv6: a Fragment header with offset or M set. An
  // atomic IPv6 fragment records offset, M and id below but is no fragment.
  bool fragment = false;
  int fragOffset = 0;  // in bytes
  bool moreFragments = false;
  uint32_t id = 0;  // IPv4 identification widened, or the Fragment header's
};

// Parses the IP header of pkt (IPv4, or IPv6 with its extension headers). Fails with
// ErrMalformedPacket().
base::Result<ipPacket> parseIP(std::span<const uint8_t> pkt);

// The fixed part of a TCP header.
struct tcpHeader {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;  // byte 13 whole: CWR ECE URG ACK PSH RST SYN FIN
  int headerLen = 0;  // data offset × 4
  int payloadLen = 0;
};

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPPsh = 0x08;
inline constexpr uint8_t kTCPAck = 0x10;

// Parses a TCP segment (the packet from its header length to its total length). Options
// are not read. Fails with ErrMalformedPacket().
base::Result<tcpHeader> parseTCP(std::span<const uint8_t> seg);

// The ones'-complement sum of RFC 1071 over b, unfolded: big-endian 16-bit words, an odd
// last byte as the high byte of a word.
uint64_t sumBytes(std::span<const uint8_t> b);
// The sum folded to 16 bits (not complemented).
uint16_t foldSum(uint64_t sum);
// The Internet checksum of b: the folded sum, complemented.
uint16_t checksum(std::span<const uint8_t> b);

// The unfolded sum of the TCP/UDP pseudo-header: the two addresses (4-byte forms when src
// is IPv4, else 16-byte forms), the protocol number and the upper-layer length.
uint64_t pseudoSum(const base::Addr& src, const base::Addr& dst, uint8_t protocol, size_t length);
// The checksum of an upper-layer segment (its checksum field zeroed by the caller) with its
// pseudo-header, complemented and ready to store.
uint16_t l4Checksum(const base::Addr& src, const base::Addr& dst, uint8_t protocol,
                    std::span<const uint8_t> segment);

// Zeroes bytes 10–11 of an IPv4 header and stores there the checksum of the whole header
// (header.size() bytes: IHL × 4, options included).
void putIPv4Checksum(std::span<uint8_t> header);

// Writes a 20-byte IPv4 header: version 4, IHL 5, TTL 64, the given flags-and-offset word
// (never DF from here), then the header checksum.
void putIPv4Header(std::span<uint8_t> b, const base::Addr& src, const base::Addr& dst,
                   uint8_t protocol, uint16_t totalLen, uint16_t id, uint16_t fragWord);
// Writes a 40-byte IPv6 header: traffic class and flow label 0, hop limit 64.
void putIPv6Header(std::span<uint8_t> b, const base::Addr& src, const base::Addr& dst,
                   uint8_t nextHeader, uint16_t payloadLen);
// Fills the 8-byte UDP header at the start of b (b: header followed by the payload) with
// the ports, the length of b and its checksum; a computed 0 is stored as 0xFFFF.
void putUDP(std::span<uint8_t> b, const base::Addr& src, uint16_t srcPort, const base::Addr& dst,
            uint16_t dstPort);
// Writes a complete option-less 20-byte TCP reset: RST, or RST and ACK when withAck.
void putTCPReset(std::span<uint8_t> b, const base::Addr& src, uint16_t srcPort, uint32_t seq,
                 uint32_t ack, const base::Addr& dst, uint16_t dstPort, bool withAck);

// Rewrites the addresses and ports of the TCP packet pkt (parsed as ip; its TCP header
// holds at least 18 bytes) in place, a super-segment as any packet. The TCP checksum is
// updated incrementally (RFC 1624 equation 3), the IPv4 header checksum recomputed over the
// header; nothing else changes. A partial checksum (kVnetNeedsCsum: the pseudo-header's sum,
// not complemented) is moved by the addresses only, as the ports lie in the range the
// receiver still sums.
void rewriteTCP(std::span<uint8_t> pkt, const ipPacket& ip, const base::Addr& src, uint16_t srcPort,
                const base::Addr& dst, uint16_t dstPort, bool partialSum = false);

// The virtio header (struct virtio_net_hdr, little-endian) in front of every packet of a
// Linux TUN device opened with offloads: whether the transport checksum is still partial,
// and whether the packet is a super-segment that stands for several of gsoSize payload
// bytes each. A header of zeros marks a plain packet.
struct vnetHeader {
  uint8_t flags = 0;        // kVnetNeedsCsum
  uint8_t gsoType = 0;      // kGSONone, kGSOTCPv4, kGSOTCPv6 or kGSOUDP, kGSOECN added
  uint16_t hdrLen = 0;      // the IP and transport headers' length
  uint16_t gsoSize = 0;     // the payload bytes of each segment
  uint16_t csumStart = 0;   // where the checksummed range begins in the packet
  uint16_t csumOffset = 0;  // where the checksum field lies, from csumStart
  friend bool operator==(const vnetHeader&, const vnetHeader&) = default;
};

// The header's short form; the long form (virtio_net_hdr_v1) adds a 2-byte buffer count.
inline constexpr size_t kVnetHeaderLen = 10;
inline constexpr size_t kVnetHeaderLenV1 = 12;
// The checksum field holds the pseudo-header's folded sum, not complemented; the sum from
// csumStart to the end of the packet, complemented, completes it.
inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kGSONone = 0;
inline constexpr uint8_t kGSOTCPv4 = 1;
inline constexpr uint8_t kGSOTCPv6 = 4;
inline constexpr uint8_t kGSOUDP = 5;  // UDP segmentation (VIRTIO_NET_HDR_GSO_UDP_L4)
inline constexpr uint8_t kGSOECN = 0x80;

// Reads the header from the first kVnetHeaderLen bytes of b (at least so many).
vnetHeader parseVnetHeader(std::span<const uint8_t> b);
// Writes h into the first kVnetHeaderLen bytes of b and zeroes the rest of b.
void putVnetHeader(std::span<uint8_t> b, const vnetHeader& h);

// Whether h describes pkt (parsed as ip, cut to its total length) as the stack takes it:
// TCP segmentation of ip's family or none for TCP, UDP segmentation (with a whole UDP
// header) or none for UDP, none for anything else, fragments never partial; a partial
// checksum only at the TCP or UDP checksum field behind ip's headers, or within pkt for
// anything else.
bool offloadFits(const vnetHeader& h, std::span<const uint8_t> pkt, const ipPacket& ip);

// Completes the partial checksum of pkt as a device would: the complement of the sum from
// h.csumStart to the end of pkt (the field holding the pseudo-header sum) into the field at
// csumStart + csumOffset; a computed 0 is stored as 0xFFFF. The field lies within pkt
// (offloadFits).
void completeChecksum(std::span<uint8_t> pkt, const vnetHeader& h);

// Cuts the UDP super-segment pkt (parsed as ip, cut to its total length) into datagrams of
// gsoSize payload bytes, the last one shorter when the payload is not a multiple, in place
// and in order: each a whole packet with its own lengths, IPv4 identification (counted up
// from pkt's) and header checksum and a complete UDP checksum, handed to emit. The next
// datagram overwrites the bytes emit was given. Nothing is emitted when gsoSize is 0.
void segmentUDP(std::span<uint8_t> pkt, const ipPacket& ip, uint16_t gsoSize,
                const std::function<void(std::span<uint8_t>)>& emit);

// Whether a must never be treated as a remote destination: the zero address, the
// unspecified addresses, loopback, multicast, link-local, interface-local multicast and the
// limited broadcast.
bool unroutable(const base::Addr& a);

// The IPv4 broadcast address of p (its network with the host bits set); the zero address
// for an IPv6 or invalid prefix.
base::Addr broadcastOf(const base::Prefix& p);

}  // namespace orvo::proxy::tun

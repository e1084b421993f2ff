// libFuzzer target for the tunnel's packet codec (scripts/fuzz packet). The input is one
// packet as read from the tunnel device: bare when its first byte reads as IP version 4 or
// 6, else behind a 12-byte virtio header (whose first byte, the flags, never does).
//
// Besides crashes and sanitizer reports it checks what hostile input must not break: a
// refusal is the codec's one parse error; an accepted header lies within the stated total
// length, which lies within the input; a TCP header lies within its segment; and a TCP
// segment whose checksum verified still verifies after its addresses and ports are
// rewritten, with a verifying IPv4 header checksum. Behind a header the packet fits: a
// partial checksum that completes soundly still does after the rewrite, and a UDP
// super-segment is cut into whole datagrams that carry its payload in order.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "invariant.hpp"
#include "proxy/tun/packet.hpp"

using namespace orvo;
using namespace orvo::proxy::tun;

namespace {

bool verifies(const base::Addr& src, const base::Addr& dst, std::span<const uint8_t> seg,
              uint8_t proto = 6) {
  return foldSum(pseudoSum(src, dst, proto, seg.size()) + sumBytes(seg)) == 0xFFFF;
}

// The checks of a packet behind a header it fits (pkt cut to its total length).
void checkOffloaded(std::string_view input, std::span<const uint8_t> pkt, const ipPacket& ip,
                    const vnetHeader& h) {
  const bool partial = (h.flags & kVnetNeedsCsum) != 0;
  const size_t hl = size_t(ip.headerLen);
  std::vector<uint8_t> copy(pkt.begin(), pkt.end());
  if ((h.gsoType & ~kGSOECN) == kGSOUDP) {
    size_t carried = 0, datagrams = 0;
    segmentUDP(copy, ip, h.gsoSize, [&](std::span<uint8_t> d) {
      auto dip = parseIP(d);
      if (!dip || size_t(dip->totalLen) != d.size() || dip->src != ip.src || dip->dst != ip.dst)
        failInvariant("a cut datagram reads back otherwise", input);
      if (!verifies(ip.src, ip.dst, d.subspan(hl), kProtoUDP))
        failInvariant("a cut datagram fails its checksum", input);
      if (!std::equal(d.begin() + long(hl) + 8, d.end(), pkt.begin() + long(hl + 8 + carried)))
        failInvariant("a cut datagram carries other bytes", input);
      carried += d.size() - hl - 8;
      ++datagrams;
    });
    const size_t payload = pkt.size() - hl - 8;
    const size_t want = std::max<size_t>(1, (payload + h.gsoSize - 1) / h.gsoSize);
    if (carried != payload || datagrams != want)
      failInvariant("the cut datagrams do not carry the payload", input);
    return;
  }
  if (!partial || (ip.protocol != kProtoTCP && ip.protocol != kProtoUDP)) return;
  // A sound partial sum, the pseudo-header's, as a device leaves it at the field the header
  // names (behind ip's headers: offloadFits).
  putBe16(copy.data() + h.csumStart + h.csumOffset,
          foldSum(pseudoSum(ip.src, ip.dst, ip.protocol, pkt.size() - hl)));
  std::vector<uint8_t> whole = copy;
  completeChecksum(whole, h);
  if (!verifies(ip.src, ip.dst, std::span(whole).subspan(hl), ip.protocol))
    failInvariant("a completed checksum fails", input);
  if (ip.protocol != kProtoTCP) return;
  const base::Addr src = ip.dst;
  rewriteTCP(copy, ip, src, 1024, ip.src, 4000, true);
  completeChecksum(copy, h);
  if (!verifies(src, ip.src, std::span(copy).subspan(hl)))
    failInvariant("a rewritten partial checksum fails once completed", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::span<const uint8_t> pkt(data, size);
  std::optional<vnetHeader> off;
  if (size > 0 && data[0] >> 4 != 4 && data[0] >> 4 != 6) {
    if (size < kVnetHeaderLenV1) return 0;
    off = parseVnetHeader(pkt);
    std::array<uint8_t, kVnetHeaderLenV1> again{};
    putVnetHeader(again, *off);
    if (!std::equal(again.begin(), again.begin() + kVnetHeaderLen, data))
      failInvariant("the virtio header writes back otherwise", input);
    pkt = pkt.subspan(kVnetHeaderLenV1);
  }
  auto ip = parseIP(pkt);
  if (!ip) {
    if (!base::is(ip.error(), ErrMalformedPacket()))
      failInvariant("a refusal of another kind", input);
    return 0;
  }
  int minHeader = ip->version == 4 ? 20 : 40;
  if (ip->headerLen < minHeader || ip->headerLen > ip->totalLen || size_t(ip->totalLen) > size) {
    failInvariant("header or total length outside the packet", input);
  }
  if (ip->version == 4 ? (!ip->src.is4() || !ip->dst.is4()) : (!ip->src.is6() || !ip->dst.is6())) {
    failInvariant("addresses of another family", input);
  }
  if (ip->fragment != (ip->moreFragments || ip->fragOffset != 0)) {
    failInvariant("the fragment mark disagrees with offset and M", input);
  }
  if (off) {
    auto cut = pkt.first(size_t(ip->totalLen));
    if (offloadFits(*off, cut, *ip)) checkOffloaded(input, cut, *ip, *off);
  }
  if (ip->protocol != 6 || ip->fragment) return 0;

  std::span<const uint8_t> seg =
      pkt.subspan(size_t(ip->headerLen), size_t(ip->totalLen - ip->headerLen));
  auto tcp = parseTCP(seg);
  if (!tcp) {
    if (!base::is(tcp.error(), ErrMalformedPacket()))
      failInvariant("a TCP refusal of another kind", input);
    return 0;
  }
  if (tcp->headerLen < 20 || tcp->headerLen + tcp->payloadLen != int(seg.size())) {
    failInvariant("TCP lengths disagree with the segment", input);
  }

  bool valid = verifies(ip->src, ip->dst, seg);
  std::vector<uint8_t> copy(pkt.begin(), pkt.begin() + ip->totalLen);
  base::Addr src = ip->version == 4
                       ? base::Addr::from4({198, 18, 0, 1})
                       : base::Addr::from16({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  rewriteTCP(copy, *ip, src, 1024, ip->src, tcp->srcPort);
  std::span<const uint8_t> newSeg(copy.data() + ip->headerLen, seg.size());
  if (valid && !verifies(src, ip->src, newSeg))
    failInvariant("a rewritten segment fails its checksum", input);
  if (ip->version == 4 && checksum(std::span(copy).first(size_t(ip->headerLen))) != 0) {
    failInvariant("a rewritten IPv4 header fails its checksum", input);
  }
  auto again = parseIP(copy);
  if (!again || again->src != src || again->dst != ip->src || again->hopLimit != ip->hopLimit) {
    failInvariant("the rewritten packet reads back otherwise", input);
  }
  return 0;
}

// libFuzzer target for the tunnel's packet codec (scripts/fuzz packet). The input is one
// packet as read from the tunnel device.
//
// Besides crashes and sanitizer reports it checks what hostile input must not break: a
// refusal is the codec's one parse error; an accepted header lies within the stated total
// length, which lies within the input; a TCP header lies within its segment; and a TCP
// segment whose checksum verified still verifies after its addresses and ports are
// rewritten, with a verifying IPv4 header checksum.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "invariant.hpp"
#include "proxy/tun/packet.hpp"

using namespace orvo;
using namespace orvo::proxy::tun;

namespace {

bool verifies(const base::Addr& src, const base::Addr& dst, std::span<const uint8_t> seg) {
  return foldSum(pseudoSum(src, dst, 6, seg.size()) + sumBytes(seg)) == 0xFFFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::span<const uint8_t> pkt(data, size);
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
  std::vector<uint8_t> copy(data, data + ip->totalLen);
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

// What a receiver makes of a TCP super-segment, for the tests to check a rewrite against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "proxy/tun/packet.hpp"

namespace orvo::proxy::tun {

// What a receiver makes of a TCP super-segment: segments of gso payload bytes (all of it in
// one for a gso of 0) with their own lengths and sequence numbers, the flags copied as they
// are; from a partial sum, each checksum is completed the way
// the kernel's segmentation does it (the pseudo-header's length moved to the segment's,
// then the segment summed). A full checksum is left as the super-segment's.
inline std::vector<std::vector<uint8_t>> segmentTCP(const std::vector<uint8_t>& pkt, uint16_t gso,
                                                   bool partial) {
  auto ip = parseIP(pkt).value();
  const size_t hl = size_t(ip.headerLen);
  auto th = parseTCP(std::span(pkt).subspan(hl)).value();
  const size_t headers = hl + size_t(th.headerLen);
  const size_t payload = pkt.size() - headers;
  const uint16_t super = be16(pkt.data() + hl + 16);
  const size_t step = gso == 0 ? std::max<size_t>(payload, 1) : gso;
  std::vector<std::vector<uint8_t>> out;
  for (size_t off = 0;; off += step) {
    const size_t n = std::min(step, payload - off);
    std::vector<uint8_t> seg(pkt.begin(), pkt.begin() + long(headers));
    seg.insert(seg.end(), pkt.begin() + long(headers + off), pkt.begin() + long(headers + off + n));
    if (ip.version == 4) {
      putBe16(seg.data() + 2, uint16_t(seg.size()));
      putBe16(seg.data() + 4, uint16_t(ip.id + out.size()));
      putIPv4Checksum(std::span(seg).first(hl));
    } else {
      putBe16(seg.data() + 4, uint16_t(seg.size() - 40));
    }
    putBe32(seg.data() + hl + 4, th.seq + uint32_t(off));
    if (partial) {
      const uint64_t moved = uint64_t{super} + (0xFFFF - (pkt.size() - hl)) + (seg.size() - hl);
      putBe16(seg.data() + hl + 16, foldSum(moved));
      putBe16(seg.data() + hl + 16, checksum(std::span(seg).subspan(hl)));
    }
    out.push_back(std::move(seg));
    if (off + n >= payload) return out;
  }
}

}  // namespace orvo::proxy::tun

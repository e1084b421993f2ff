// libFuzzer target for the tunnel's fragment reassembler (scripts/fuzz frag). The input is a
// sequence of fragments, each cut from it by a few bytes: family, more-fragments flag, which
// of four datagrams, time steps and sweeps, offset and length. Their payload bytes are a
// pattern of the datagram and the offset, so every fragment of one datagram agrees; records
// marked raw instead take their bytes from the input as a whole packet, fed to a second
// reassembler after parseIP.
//
// Besides crashes and sanitizer reports it checks what hostile input must not break: a
// rebuilt packet parses as one whole packet of the fragments' addresses and protocol, with a
// payload of at most 65495 bytes, a valid IPv4 header checksum and the hop limit of the
// fragment that completed it; a rebuilt datagram of patterned fragments carries exactly the
// pattern.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "invariant.hpp"
#include "proxy/tun/frag.hpp"
#include "proxy/tun/packet.hpp"

using namespace orvo;
using namespace orvo::proxy::tun;

namespace {

uint8_t patternByte(uint32_t id, size_t i) { return static_cast<uint8_t>(i * 13 + (i >> 8) + id); }

const base::Addr& addrOf(bool v6, bool dst) {
  static const base::Addr a4 = base::Addr::from4({10, 0, 0, 1});
  static const base::Addr b4 = base::Addr::from4({10, 0, 0, 2});
  static const base::Addr a6 =
      base::Addr::from16({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  static const base::Addr b6 =
      base::Addr::from16({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  return v6 ? (dst ? b6 : a6) : (dst ? b4 : a4);
}

// A fragment of datagram id carrying bytes off to off + len of its pattern.
std::vector<uint8_t> patterned(bool v6, bool mf, uint32_t id, size_t off, size_t len, uint8_t hop) {
  const size_t hdr = v6 ? 48 : 20;
  std::vector<uint8_t> pkt(hdr + len);
  std::span<uint8_t> h(pkt.data(), v6 ? 40 : 20);
  if (v6) {
    putIPv6Header(h, addrOf(true, false), addrOf(true, true), 44, static_cast<uint16_t>(len + 8));
    pkt[7] = hop;
    const auto word = static_cast<uint16_t>((off / 8) << 3 | (mf ? 1 : 0));
    pkt[40] = 17;
    pkt[42] = static_cast<uint8_t>(word >> 8);
    pkt[43] = static_cast<uint8_t>(word);
    pkt[47] = static_cast<uint8_t>(id);
  } else {
    putIPv4Header(h, addrOf(false, false), addrOf(false, true), 17,
                  static_cast<uint16_t>(hdr + len), static_cast<uint16_t>(id),
                  static_cast<uint16_t>(off / 8 | (mf ? 0x2000 : 0)));
    pkt[8] = hop;
  }
  for (size_t i = 0; i < len; ++i) pkt[hdr + i] = patternByte(id, off + i);
  return pkt;
}

// Checks a rebuilt packet against the fragment that completed it.
void checkRebuilt(const std::vector<uint8_t>& out, const ipPacket& last, bool patternedData,
                  std::string_view input) {
  auto p = parseIP(out);
  if (!p) failInvariant("a rebuilt packet does not parse", input);
  if (p->fragment) failInvariant("a rebuilt packet is still a fragment", input);
  if (p->totalLen != static_cast<int>(out.size()))
    failInvariant("a rebuilt packet's length", input);
  if (p->version != last.version || p->src != last.src || p->dst != last.dst ||
      p->protocol != last.protocol) {
    failInvariant("a rebuilt packet's addresses or protocol differ from its fragments'", input);
  }
  if (p->hopLimit != last.hopLimit) failInvariant("a rebuilt packet's hop limit", input);
  const int plen = p->totalLen - p->headerLen;
  if (plen <= 0 || plen > kFragMaxEnd) failInvariant("a rebuilt payload's size", input);
  if (p->version == 4 && checksum(std::span<const uint8_t>(out.data(), 20)) != 0) {
    failInvariant("a rebuilt IPv4 header's checksum", input);
  }
  if (patternedData) {
    for (int i = 0; i < plen; ++i) {
      if (out[static_cast<size_t>(p->headerLen + i)] !=
          patternByte(last.id, static_cast<size_t>(i))) {
        failInvariant("a rebuilt payload differs from its fragments", input);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  reassembler made;
  reassembler raw;
  base::TimePoint now{};
  size_t at = 0;
  while (size - at >= 5) {
    const uint8_t flags = data[at];
    const size_t a = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    const size_t b = static_cast<size_t>(data[at + 3]) << 8 | data[at + 4];
    at += 5;
    // Bits 5 and 6: a time step of 0, 1, 8 or 16 s; bit 4 set with them: a sweep as well.
    static constexpr int kSteps[] = {0, 1, 8, 16};
    now += std::chrono::seconds(kSteps[(flags >> 5) & 3]);
    if ((flags & 0x10) && (flags & 0x60)) {
      made.expire(now);
      raw.expire(now);
    }
    if (flags & 0x80) {
      // Raw: the next a bytes of the input are one packet.
      const size_t n = std::min(a, size - at);
      std::span<const uint8_t> pkt(data + at, n);
      at += n;
      auto ip = parseIP(pkt);
      if (!ip || !ip->fragment) continue;
      if (auto out = raw.add(pkt.first(static_cast<size_t>(ip->totalLen)), *ip, now)) {
        checkRebuilt(*out, *ip, false, input);
      }
      continue;
    }
    const bool v6 = flags & 1;
    const bool mf = flags & 2;
    const uint32_t id = (flags >> 2) & 3;
    const size_t off = (a & 0x1FFF) * 8;
    const size_t len = std::min(b, size_t{65535} - (v6 ? 48 : 20));
    auto pkt = patterned(v6, mf, id, off, len, static_cast<uint8_t>(a >> 13));
    auto ip = parseIP(pkt);
    if (!ip) failInvariant("a well-formed fragment does not parse", input);
    if (!ip->fragment) continue;
    if (auto out = made.add(pkt, *ip, now)) checkRebuilt(*out, *ip, true, input);
  }
  return 0;
}

/*
 * Computes the MD4 digest. The input is fed through a four-word state in 64-byte blocks. The
 * remainder is then padded with 0x80, zeros and the little-endian bit length into one or two final
 * blocks. The state words are written out little-endian.
 */
#include "base/md4.hpp"

#include <bit>
#include <cstring>

namespace orvo::base {

namespace {

// Reads a little-endian 32-bit word, whatever the host byte order.
uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Md4State {
  // The standard MD4 initial chaining words; block adds each block's result to them.
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

  // One 64-byte block: the three rounds of sixteen steps each.
  void block(const uint8_t* p) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load32(p + 4 * i);
    uint32_t aa = a, bb = b, cc = c, dd = d;

    auto f = [](uint32_t u, uint32_t v, uint32_t w) { return (u & v) | (~u & w); };
    auto g = [](uint32_t u, uint32_t v, uint32_t w) { return (u & v) | (u & w) | (v & w); };
    auto h = [](uint32_t u, uint32_t v, uint32_t w) { return u ^ v ^ w; };

    static constexpr int kS1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
      uint32_t t = aa + f(bb, cc, dd) + x[i];
      // Rotating the four registers means each step updates what was aa, so after sixteen steps
      // every register is back in its original role.
      aa = dd, dd = cc, cc = bb, bb = std::rotl(t, kS1[i % 4]);
    }
    static constexpr int kK2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int kS2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
      uint32_t t = aa + g(bb, cc, dd) + x[kK2[i]] + 0x5A827999;
      aa = dd, dd = cc, cc = bb, bb = std::rotl(t, kS2[i % 4]);
    }
    static constexpr int kK3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static constexpr int kS3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
      uint32_t t = aa + h(bb, cc, dd) + x[kK3[i]] + 0x6ED9EBA1;
      aa = dd, dd = cc, cc = bb, bb = std::rotl(t, kS3[i % 4]);
    }
    a += aa, b += bb, c += cc, d += dd;
  }
};

}  // namespace

Md4Digest md4(std::span<const uint8_t> data) {
  Md4State st;
  size_t whole = data.size() / 64 * 64;
  for (size_t at = 0; at < whole; at += 64) st.block(data.data() + at);

  // The tail, the 0x80 byte, zeros up to 56 bytes mod 64, and the length in bits.
  uint8_t tail[128] = {};
  size_t rest = data.size() - whole;
  if (rest > 0) std::memcpy(tail, data.data() + whole, rest);
  tail[rest] = 0x80;
  // With 56 or more bytes left, the 8-byte length no longer fits, so a second block is used: rest
  // 60 puts 0x80 at tail[60] and the length at tail[120..127]; rest 6 puts it at tail[56..63].
  size_t len = rest < 56 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[len - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t at = 0; at < len; at += 64) st.block(tail + at);

  Md4Digest out{};
  uint32_t words[4] = {st.a, st.b, st.c, st.d};
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) out[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  }
  return out;
}

}  // namespace orvo::base

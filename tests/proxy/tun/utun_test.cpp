/*
 * Tests the utun helpers against tables of inputs and exact expected bytes. `utunUnit` turns an
 * interface name into a unit number. `utunFrame` puts a 4-byte family word in front of a packet,
 * in a buffer sized by `utunFrameBuffer`. `utunPacket` strips that word from a read and copies
 * what follows into a caller's buffer.
 */
#include "proxy/tun/utun.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace orvo::proxy::tun::utun_testing {
namespace {

using Bytes = std::vector<uint8_t>;

// A bare "utun" gives 0 and "utunN" gives N+1, so 2147483647 is the largest suffix accepted. A
// sign, a space, a letter, a larger number or another prefix fails, with the name quoted in the
// message.
TEST(TunUtun, Unit) {
  struct Case {
    std::string name;
    std::optional<uint32_t> unit;  // unset: "tun: bad utun name %q"
  };
  std::vector<Case> cases = {
      {"utun", 0},
      {"utun0", 1},
      {"utun5", 6},
      {"utun2147483647", 2147483648u},
      {"utun2147483648", std::nullopt},
      {"utun99999999999", std::nullopt},
      {"utunx", std::nullopt},
      {"utun+5", std::nullopt},
      {"utun-1", std::nullopt},
      {"utun 5", std::nullopt},
      {"tun5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = utunUnit(c.name);
    ASSERT_EQ(r.has_value(), c.unit.has_value());
    if (c.unit) {
      EXPECT_EQ(*r, *c.unit);
    } else {
      EXPECT_EQ(r.error().message(), "tun: bad utun name \"" + c.name + "\"");
    }
  }
}

TEST(TunUtun, Frame) {
  struct Case {
    std::string name;
    Bytes packet;
    Bytes frame;  // empty: nothing is written
  };
  std::vector<Case> cases = {
      {"IPv6", {0x60, 0x0A, 0x0B}, {0, 0, 0, 0x1E, 0x60, 0x0A, 0x0B}},
      {"IPv4", {0x45, 0x00}, {0, 0, 0, 0x02, 0x45, 0x00}},
      {"any other version is framed as IPv4", {0x00}, {0, 0, 0, 0x02, 0x00}},
      {"only the high nibble counts", {0x6F}, {0, 0, 0, 0x1E, 0x6F}},
      {"empty packet", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts as 0xEE so that any byte `utunFrame` did not write shows up. Only the
    // first n bytes are compared, and an empty packet must give n of 0.
    Bytes out(utunFrameBuffer(c.packet.size()), 0xEE);
    size_t n = utunFrame(c.packet, out);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.frame);
  }

  // Pooled send buffers of 2052 bytes up to 2048-byte packets, fresh ones above.
  EXPECT_TRUE(utunPooled(1));
  EXPECT_TRUE(utunPooled(2048));
  EXPECT_FALSE(utunPooled(2049));
  // The frame buffer is never smaller than 2052 bytes. Above 2048 bytes of packet it is the packet
  // plus the 4-byte header, so 2049 gives 2053.
  EXPECT_EQ(utunFrameBuffer(40), 2052u);
  EXPECT_EQ(utunFrameBuffer(2048), 2052u);
  EXPECT_EQ(utunFrameBuffer(2049), 2053u);
  Bytes big(2049, 0x45);
  Bytes out(utunFrameBuffer(big.size()));
  ASSERT_EQ(utunFrame(big, out), 2053u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(out.back(), 0x45);
}

TEST(TunUtun, Packet) {
  // A read of n >= 4 bytes: an IPv4 family word, then the bytes 1, 2, 3, ...
  auto readOf = [](size_t n) {
    Bytes b(n);
    // Bytes from index 4 onward count up from 1, and b[3] = 2 makes the header 0 0 0 2, the word
    // `utunFrame` writes for IPv4.
    std::iota(b.begin() + 4, b.end(), uint8_t(1));
    b[3] = 2;
    return b;
  };
  struct Case {
    std::string name;
    Bytes frame;
    size_t dst;
    std::optional<size_t> want;
  };
  std::vector<Case> cases = {
      {"an empty read is skipped", {}, 64, std::nullopt},
      {"a read of the header alone is skipped", readOf(4), 64, std::nullopt},
      {"a 5-byte read", readOf(5), 64, 1},
      {"a 60-byte read", readOf(60), kUtunReadBuffer, 56},
      {"a short buffer takes the packet's start", readOf(60), 20, 20},
      {"the family word is not examined", {0xFF, 0xFF, 0xFF, 0xFF, 0x45}, 64, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes dst(c.dst, 0xEE);
    // Reads of 4 bytes or fewer give no packet. Otherwise the copy is the smaller of the read
    // minus 4 and the buffer: a 60-byte read gives 56 bytes into a large buffer, or 20 into a
    // 20-byte one.
    auto n = utunPacket(c.frame, dst);
    ASSERT_EQ(n, c.want);
    if (!n) continue;
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + *n),
              Bytes(c.frame.begin() + 4, c.frame.begin() + 4 + *n));
    // A slot past the copied bytes must still hold 0xEE. This proves the copy stops at n even when
    // the buffer has room.
    if (*n < dst.size()) {
      EXPECT_EQ(dst[*n], 0xEE);  // nothing written beyond the packet
    }
  }
}

}  // namespace
}  // namespace orvo::proxy::tun::utun_testing

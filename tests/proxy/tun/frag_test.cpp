#include "proxy/tun/frag.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>

#include "proxy/tun/packet.hpp"
#include "support/pcap.hpp"
#include "support/source_tree.hpp"

namespace orvo::proxy::tun {
namespace {

using namespace std::chrono_literals;
using FragBytes = std::vector<uint8_t>;

const base::TimePoint kFragT0 = base::TimePoint(std::chrono::hours(1));

// The payload byte at offset i of datagram id: fragments of one datagram cut from it agree.
uint8_t fragByte(uint32_t id, size_t i) { return static_cast<uint8_t>(i * 7 + i / 251 + id); }

FragBytes fragPayload(uint32_t id, size_t off, size_t len) {
  FragBytes p(len);
  for (size_t i = 0; i < len; ++i) p[i] = fragByte(id, off + i);
  return p;
}

void put16(FragBytes& b, size_t at, unsigned v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// An IPv4 UDP fragment from 10.0.0.1 to 10.0.0.2 carrying bytes off to off + len of datagram
// id; with an option the header has IHL 6. The header checksum is left 0: nothing checks it.
FragBytes fragV4(uint32_t id, int off, int len, bool mf, uint8_t ttl = 64, bool option = false) {
  const size_t hl = option ? 24 : 20;
  FragBytes b(hl);
  b[0] = option ? 0x46 : 0x45;
  put16(b, 2, static_cast<unsigned>(hl) + static_cast<unsigned>(len));
  put16(b, 4, id);
  put16(b, 6, static_cast<unsigned>(off / 8) | (mf ? 0x2000 : 0));
  b[8] = ttl;
  b[9] = 17;
  const uint8_t addrs[] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::copy(std::begin(addrs), std::end(addrs), b.begin() + 12);
  if (option) std::fill(b.begin() + 20, b.end(), 1);  // four no-operation options
  auto p = fragPayload(id, static_cast<size_t>(off), static_cast<size_t>(len));
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The same over IPv6 from fd00::1 to fd00::2: a Fragment header after the fixed header.
FragBytes fragV6(uint32_t id, int off, int len, bool mf, uint8_t hop = 64) {
  FragBytes b(48);
  b[0] = 0x60;
  put16(b, 4, 8 + static_cast<unsigned>(len));
  b[6] = 44;
  b[7] = hop;
  b[8] = b[24] = 0xfd;
  b[23] = 1;
  b[39] = 2;
  b[40] = 17;
  put16(b, 42, static_cast<unsigned>(off / 8) << 3 | (mf ? 1 : 0));
  put16(b, 44, id >> 16);
  put16(b, 46, id & 0xffff);
  auto p = fragPayload(id, static_cast<size_t>(off), static_cast<size_t>(len));
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Feeds one packet to r.
std::optional<FragBytes> fragFeed(reassembler& r, const FragBytes& pkt, base::TimePoint now) {
  auto parsed = parseIP(pkt);
  EXPECT_TRUE(parsed);
  if (!parsed) return std::nullopt;
  EXPECT_TRUE(parsed->fragment || parsed->fragOffset == 0);
  return r.add(pkt, *parsed, now);
}

// A rebuilt UDP datagram: whole, of the given payload length, carrying datagram id's bytes.
void expectRebuilt(const FragBytes& out, uint32_t id, int total) {
  auto p = parseIP(out);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->fragment);
  EXPECT_EQ(p->protocol, 17);
  EXPECT_EQ(p->totalLen, static_cast<int>(out.size()));
  ASSERT_EQ(p->totalLen - p->headerLen, total);
  EXPECT_TRUE(std::equal(out.begin() + p->headerLen, out.end(),
                         fragPayload(id, 0, static_cast<size_t>(total)).begin()));
}

// The table's fragments are IPv4 with 8-byte blocks; each step says when it arrives (after
// the start), and the payload length of the datagram it completes (-1: none). A sweep step
// runs expire at its time instead.
struct FragStep {
  uint32_t id;
  int off;
  int len;
  bool mf;
  base::Duration at = 0s;
  int completes = -1;
  bool sweep = false;
};

TEST(TunFrag, ReassemblyTable) {
  constexpr bool M = true;
  constexpr bool L = false;  // the last fragment
  std::vector<FragStep> full;
  for (uint32_t id = 1; id <= 64; ++id) full.push_back({id, 0, 8, M});
  for (const FragStep& s : std::initializer_list<FragStep>{
           {65, 0, 8, M, 14s},      // 64 pending: refused
           {65, 0, 8, M, 15s},      // none past its deadline yet: refused
           {65, 8, 8, L, 16s},      // the old ones expire first: accepted
           {65, 0, 8, M, 16s, 16},  // the first fragment had been refused
           {1, 8, 8, L, 16s}}) {    // datagram 1 expired
    full.push_back(s);
  }
  const struct {
    const char* name;
    std::vector<FragStep> steps;
  } cases[] = {
      {"a repeat discards the datagram; the next fragment starts anew",
       {{1, 0, 8, M}, {1, 0, 8, M}, {1, 8, 8, L}, {1, 0, 8, M, 0s, 16}}},
      {"an overlap of one block",
       {{1, 0, 16, M}, {1, 8, 16, M}, {1, 16, 8, L}, {1, 0, 16, M, 0s, 24}}},
      {"a second last fragment with another end",
       {{1, 16, 8, L}, {1, 24, 8, L}, {1, 0, 16, M}, {1, 16, 8, L, 0s, 24}}},
      {"a middle fragment past the total",
       {{1, 0, 8, M},
        {1, 16, 8, L},
        {1, 24, 8, M},
        {1, 8, 8, M},
        {1, 16, 8, L},
        {1, 0, 8, M, 0s, 24}}},
      {"a last fragment below an earlier end",
       {{1, 24, 8, M}, {1, 8, 8, L}, {1, 0, 8, M}, {1, 8, 8, L, 0s, 16}}},
      {"a 1001-byte middle fragment leaves the datagram as it was",
       {{1, 0, 8, M}, {1, 8, 1001, M}, {1, 8, 8, L, 0s, 16}}},
      {"an empty fragment", {{1, 8, 0, L}, {1, 0, 8, M}}},
      {"end 65496", {{1, 65488, 8, L}, {1, 0, 65488, M}}},
      {"end 65495", {{1, 65488, 7, L}, {1, 0, 65488, M, 0s, 65495}}},
      {"datagrams apart by id", {{1, 0, 8, M}, {2, 8, 8, L}, {2, 0, 8, M, 0s, 16}}},
      {"the 65th datagram", full},
      {"expire keeps what is due at its time and drops what is older",
       {{1, 0, 8, M},
        {2, 0, 8, M, 1s},
        {0, 0, 0, L, 15s, -1, true},
        {1, 8, 8, L, 15s, 16},
        {0, 0, 0, L, 16s + 1ns, -1, true},
        {2, 8, 8, L, 16s + 1ns}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reassembler r;
    for (size_t i = 0; i < tc.steps.size(); ++i) {
      const FragStep& s = tc.steps[i];
      SCOPED_TRACE(i);
      if (s.sweep) {
        r.expire(kFragT0 + s.at);
        continue;
      }
      auto out = fragFeed(r, fragV4(s.id, s.off, s.len, s.mf), kFragT0 + s.at);
      ASSERT_EQ(out.has_value(), s.completes >= 0);
      if (out) expectRebuilt(*out, s.id, s.completes);
    }
  }
}

// Three fragments of a 3000-byte payload complete exactly once in any order, and the rebuilt
// packet is a plain one with the hop limit of the fragment that came last.
TEST(TunFrag, EveryArrivalOrder) {
  const int offs[] = {0, 1480, 2960};
  const int lens[] = {1480, 1480, 40};
  const uint8_t ttls[] = {11, 22, 33};
  for (bool v6 : {false, true}) {
    std::array<int, 3> order = {0, 1, 2};
    do {
      SCOPED_TRACE(::testing::Message()
                   << (v6 ? "IPv6 " : "IPv4 ") << order[0] << order[1] << order[2]);
      reassembler r;
      std::optional<FragBytes> out;
      for (size_t k = 0; k < 3; ++k) {
        const int i = order[k];
        // The middle IPv4 fragment has a header option; the payload follows it.
        auto pkt = v6 ? fragV6(0x01020304, offs[i], lens[i], i < 2, ttls[i])
                      : fragV4(0x0304, offs[i], lens[i], i < 2, ttls[i], i == 1);
        out = fragFeed(r, pkt, kFragT0);
        ASSERT_EQ(out.has_value(), k == 2);
      }
      const uint32_t id = v6 ? 0x01020304 : 0x0304;
      expectRebuilt(*out, id, 3000);
      const uint8_t last = ttls[order[2]];
      if (v6) {
        ASSERT_EQ(out->size(), 3040u);
        EXPECT_EQ((*out)[0], 0x60);
        EXPECT_EQ((*out)[6], 17);
        EXPECT_EQ((*out)[7], last);
      } else {
        ASSERT_EQ(out->size(), 3020u);
        EXPECT_EQ((*out)[0], 0x45);
        EXPECT_EQ((*out)[4], 0x03);
        EXPECT_EQ((*out)[5], 0x04);
        EXPECT_EQ((*out)[6], 0);
        EXPECT_EQ((*out)[7], 0);
        EXPECT_EQ((*out)[8], last);
        EXPECT_EQ(checksum(std::span<const uint8_t>(out->data(), 20)), 0);
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// The kernel's own fragments of "ping -s 3000" (a request and its reply, each in three
// fragments, over IPv4 and IPv6) come back together in every order: the rebuilt echo
// message verifies against the checksum the kernel computed over the whole datagram.
TEST(TunFrag, CapturedPingsInEveryOrder) {
  for (const char* file : {"ping4.pcap", "ping6.pcap"}) {
    SCOPED_TRACE(file);
    auto pkts =
        testing::readPcapIP((testing::sourceDir() / "tests/proxy/tun/testdata" / file).string());
    ASSERT_EQ(pkts.size(), 6u);
    for (size_t first : {0u, 3u}) {
      std::array<size_t, 3> order = {first, first + 1, first + 2};
      do {
        SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
        reassembler r;
        std::optional<FragBytes> out;
        for (size_t k = 0; k < 3; ++k) {
          out = fragFeed(r, pkts[order[k]], kFragT0);
          ASSERT_EQ(out.has_value(), k == 2);
        }
        auto p = parseIP(*out);
        ASSERT_TRUE(p);
        EXPECT_FALSE(p->fragment);
        EXPECT_EQ(p->totalLen, static_cast<int>(out->size()));
        std::span<const uint8_t> msg(out->data() + p->headerLen, out->size() - p->headerLen);
        ASSERT_EQ(msg.size(), 3008u);  // the echo header and 3000 bytes of data
        if (p->version == 4) {
          EXPECT_EQ(p->protocol, 1);
          EXPECT_EQ(checksum(msg), 0);
          EXPECT_EQ(checksum(std::span<const uint8_t>(out->data(), 20)), 0);
        } else {
          EXPECT_EQ(p->protocol, 58);
          EXPECT_EQ(foldSum(pseudoSum(p->src, p->dst, 58, msg.size()) + sumBytes(msg)), 0xFFFF);
        }
      } while (std::next_permutation(order.begin(), order.end()));
    }
  }
}

// Completed datagrams give their bytes back: far more than the budget passes through one by
// one.
TEST(TunFrag, CompletedDatagramsReturnTheirBudget) {
  reassembler r;
  const auto first = fragV4(9, 0, 65488, true);
  const auto last = fragV4(9, 65488, 7, false);
  for (int i = 0; i < 80; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(fragFeed(r, first, kFragT0));
    auto out = fragFeed(r, last, kFragT0);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 65515u);
  }
}

TEST(TunFrag, FragmentPayload) {
  FragBytes payload = fragPayload(5, 0, 3000);
  struct Want {
    size_t len;
    unsigned word;
  };
  const struct {
    const char* src;
    const char* dst;
    std::vector<Want> want;
  } cases[] = {
      {"198.18.0.1", "10.0.0.1", {{1480, 0x2000}, {1480, 0x2000 | 185}, {40, 370}}},
      {"fd00::1", "fd00::2", {{1448, 1}, {1448, (181u << 3) | 1}, {104, 362u << 3}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.src);
    const auto src = base::parseAddr(tc.src).value();
    const auto dst = base::parseAddr(tc.dst).value();
    const bool v6 = src.is6();
    std::vector<FragBytes> frags;
    fragmentPayload(src, dst, 17, 1500, 0xa1b2c3d4, payload,
                    [&](FragBytes f) { frags.push_back(std::move(f)); });
    ASSERT_EQ(frags.size(), tc.want.size());
    reassembler r;
    std::optional<FragBytes> out;
    for (size_t i = 0; i < frags.size(); ++i) {
      SCOPED_TRACE(i);
      const FragBytes& f = frags[i];
      EXPECT_LE(f.size(), 1500u);
      const size_t hl = v6 ? 48 : 20;
      ASSERT_EQ(f.size(), hl + tc.want[i].len);
      if (v6) {
        EXPECT_EQ(f[6], 44);
        EXPECT_EQ(f[40], 17);
        EXPECT_EQ(unsigned(f[42] << 8 | f[43]), tc.want[i].word);
        EXPECT_EQ(uint32_t{f[44]} << 24 | uint32_t{f[45]} << 16 | uint32_t{f[46]} << 8 | f[47],
                  0xa1b2c3d4u);
      } else {
        EXPECT_EQ(unsigned(f[6] << 8 | f[7]), tc.want[i].word);
        EXPECT_EQ(f[4] << 8 | f[5], 0xc3d4);
        EXPECT_EQ(checksum(std::span<const uint8_t>(f.data(), 20)), 0);
      }
      auto p = parseIP(f);
      ASSERT_TRUE(p);
      EXPECT_TRUE(p->fragment);
      EXPECT_EQ(p->protocol, 17);
      out = r.add(f, *p, kFragT0);
      EXPECT_EQ(out.has_value(), i + 1 == frags.size());
    }
    ASSERT_TRUE(out);
    // The original packet, as the header writers make a whole one.
    FragBytes whole(v6 ? 40 : 20);
    if (v6) {
      putIPv6Header(whole, src, dst, 17, 3000);
    } else {
      putIPv4Header(whole, src, dst, 17, 3020, 0xc3d4, 0);
    }
    whole.insert(whole.end(), payload.begin(), payload.end());
    EXPECT_EQ(*out, whole);
  }

  // Too small an MTU for one 8-byte block sends nothing; one block more sends 8 at a time.
  const auto a = base::parseAddr("10.0.0.1").value();
  const auto b6 = base::parseAddr("fd00::1").value();
  int n = 0;
  auto count = [&](FragBytes) { ++n; };
  fragmentPayload(a, a, 17, 27, 1, std::span(payload).first(16), count);
  fragmentPayload(b6, b6, 17, 55, 1, std::span(payload).first(16), count);
  EXPECT_EQ(n, 0);
  fragmentPayload(a, a, 17, 28, 1, std::span(payload).first(16), count);
  fragmentPayload(b6, b6, 17, 56, 1, std::span(payload).first(16), count);
  EXPECT_EQ(n, 4);
}

}  // namespace
}  // namespace orvo::proxy::tun

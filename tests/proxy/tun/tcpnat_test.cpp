#include "proxy/tun/tcpnat.hpp"

#include <gtest/gtest.h>

#include "base/memory_pipe.hpp"
#include "proxy/tun/packet.hpp"
#include "support/manual_clock.hpp"

namespace orvo::proxy::tun {
namespace {

using namespace std::chrono_literals;

base::Addr natIP(const char* s) { return *base::parseAddr(s); }
base::AddrPort natEP(const char* s, uint16_t port) { return {natIP(s), port}; }

const base::AddrPort kNatLis = natEP("198.18.0.1", 4000);
const base::AddrPort kNatDst = natEP("203.0.113.7", 443);
constexpr base::Duration kNatIdle = 7440s;

base::AddrPort natApp(uint16_t port) { return natEP("198.18.0.1", port); }

// A NAT over the given number of addresses 198.18.0.3... and ports 1024.., starting at
// candidate first.
struct NatFixture {
  testing::ManualClock clock;
  uint64_t asked = 0;
  tcpNAT nat;

  NatFixture(int addrs, int ports, uint64_t first = 0)
      : nat(reflAddrsFor(addrs), {}, 1024, static_cast<uint16_t>(1024 + ports - 1),
            [this, first](uint64_t n) {
              asked = n;
              return first;
            }) {}

  static std::vector<base::Addr> reflAddrsFor(int n) {
    std::vector<base::Addr> v;
    base::Addr a = natIP("198.18.0.3");
    for (int i = 0; i < n; ++i, a = a.next()) v.push_back(a);
    return v;
  }
  base::TimePoint now() const { return clock.now(); }
  appRoute syn(uint16_t appPort) {
    return nat.fromApp(natApp(appPort), kNatDst, kTCPSyn, 0, now(), kNatLis, false);
  }
  appRoute app(uint16_t appPort, uint8_t flags, uint32_t ack = 0) {
    return nat.fromApp(natApp(appPort), kNatDst, flags, ack, now(), kNatLis, false);
  }
};

// The packed endpoint gives back the endpoint it was made from, family included (a mapped
// IPv4 address stays IPv6), and two endpoints that differ in one part differ packed.
TEST(TcpNat, PackedEndpointsRoundTrip) {
  const std::vector<base::AddrPort> eps = {
      natEP("198.18.0.1", 4000),        natEP("0.0.0.0", 0),       natEP("255.255.255.255", 65535),
      natEP("::ffff:198.18.0.1", 4000), natEP("2001:db8::7", 443), natEP("::", 1),
      base::AddrPort(base::Addr(), 53)};
  for (size_t i = 0; i < eps.size(); ++i) {
    SCOPED_TRACE(eps[i].toString());
    const natEnd e = natEnd::of(eps[i]);
    EXPECT_EQ(e.addrPort(), eps[i]);
    for (size_t j = 0; j < eps.size(); ++j) {
      if (j == i) continue;
      EXPECT_FALSE(e == natEnd::of(eps[j])) << eps[j].toString();
    }
  }
  EXPECT_FALSE(natEnd::of(natEP("198.18.0.1", 4000)) == natEnd::of(natEP("198.18.0.1", 4001)));
}

TEST(TcpNat, EmptyPoolsAndRefusals) {
  NatFixture f(1, 4);
  // No IPv6 reflection address: every IPv6 flow fails as exhaustion.
  auto v6 = f.nat.fromApp(natEP("fdfe:dcba:9876::1", 5000), natEP("2001:db8::7", 80), kTCPSyn, 0,
                          f.now(), natEP("fdfe:dcba:9876::1", 4000), false);
  EXPECT_FALSE(v6.ok);
  EXPECT_TRUE(v6.exhausted);
  // Not exhaustion: a packet that opens nothing, and a SYN without a listener of its family.
  struct Case {
    const char* name;
    uint8_t flags;
    base::AddrPort lis;
  };
  for (const Case& c :
       {Case{"ack", kTCPAck, kNatLis}, Case{"fin", kTCPFin | kTCPAck, kNatLis},
        Case{"syn-ack", kTCPSyn | kTCPAck, kNatLis}, Case{"syn+rst", kTCPSyn | kTCPRst, kNatLis},
        Case{"no listener", kTCPSyn, base::AddrPort()}}) {
    auto r = f.nat.fromApp(natApp(5000), kNatDst, c.flags, 1, f.now(), c.lis, false);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.exhausted) << c.name;
  }
  // SYN with ECE and CWR besides is still a pure SYN.
  EXPECT_TRUE(f.app(5000, kTCPSyn | 0xC0).ok);
  EXPECT_EQ(f.nat.counts(), std::make_pair(uint64_t{1}, uint64_t{1}));
}

TEST(TcpNat, RandomStartThenAddressMajor) {
  NatFixture f(2, 3, 4);  // candidates 0..5; the generator picks 4
  EXPECT_EQ(f.asked, 6u);
  std::vector<base::AddrPort> got;
  for (uint16_t p = 1; p <= 6; ++p) got.push_back(f.syn(p).refl);
  EXPECT_EQ(got,
            (std::vector<base::AddrPort>{natEP("198.18.0.4", 1025), natEP("198.18.0.4", 1026),
                                         natEP("198.18.0.3", 1024), natEP("198.18.0.3", 1025),
                                         natEP("198.18.0.3", 1026), natEP("198.18.0.4", 1024)}));
  auto full = f.syn(7);
  EXPECT_TRUE(full.exhausted);
  // A retransmitted SYN of a live flow keeps its endpoint, and so does the kernel's answer.
  auto again = f.syn(1);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.refl, natEP("198.18.0.4", 1025));
  EXPECT_EQ(again.lis, kNatLis);
  auto k = f.nat.fromKernel(again.refl, f.now(), kTCPSyn | kTCPAck);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->dst, kNatDst);
  EXPECT_EQ(k->app, natApp(1));
  EXPECT_FALSE(f.nat.fromKernel(natEP("198.18.0.9", 1024), f.now(), kTCPAck));
}

// How long a flow's endpoint stays held after each way of ending, and what the sweep says.
TEST(TcpNat, EndpointHoldAfterEachEnd) {
  struct Case {
    const char* name;
    // Ends the flow of app port 1 (made at the start) and returns when it retires.
    std::function<void(NatFixture&)> end;
    base::Duration retireAfter;  // from the start to the sweep that retires it
    base::Duration hold;
    bool listed;
    bool hasAck;
  };
  const Case cases[] = {
      {"reset by the app", [](NatFixture& f) { f.app(1, kTCPRst | kTCPAck, 99); },
       kTCPResetLinger + 1ns, 10s, false, true},
      {"reset by the kernel",
       [](NatFixture& f) { f.nat.fromKernel(f.syn(1).refl, f.now(), kTCPRst); },
       kTCPResetLinger + 1ns, 10s, false, false},
      {"both FINs",
       [](NatFixture& f) {
         auto r = f.app(1, kTCPFin | kTCPAck, 5);
         f.nat.fromKernel(r.refl, f.now(), kTCPFin | kTCPAck);
       },
       kTCPFinLinger + 1ns, 150s, false, true},
      {"half-open", [](NatFixture&) {}, kTCPHalfOpen + 1ns, 150s, true, false},
      {"idle",
       [](NatFixture& f) {
         f.nat.fromKernel(f.syn(1).refl, f.now(), kTCPSyn | kTCPAck);
         f.app(1, kTCPAck, 777);
       },
       kNatIdle + 1ns, 150s, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NatFixture f(1, 1);
    const base::TimePoint t0 = f.now();
    auto first = f.syn(1);
    ASSERT_TRUE(first.ok);
    auto conn = base::memoryPipe(boost::asio::system_executor()).first;
    ASSERT_TRUE(f.nat.accepted(first.refl, conn));
    c.end(f);
    // Just before its time nothing expires.
    EXPECT_TRUE(f.nat.sweep(t0 + c.retireAfter - 1ns, kNatIdle).empty());
    f.clock.advance(c.retireAfter);
    auto gone = f.nat.sweep(f.now(), kNatIdle);
    ASSERT_EQ(gone.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_EQ(gone[0].app, natApp(1));
      EXPECT_EQ(gone[0].dst, kNatDst);
      EXPECT_EQ(gone[0].hasAck, c.hasAck);
      EXPECT_EQ(gone[0].appAck, c.hasAck ? 777u : 0u);
      EXPECT_EQ(gone[0].conn, conn);
    }
    EXPECT_EQ(f.nat.counts().first, 0u);
    // Retired: a late accept fails, the kernel side is dropped.
    EXPECT_FALSE(f.nat.accepted(first.refl, conn));
    EXPECT_FALSE(f.nat.fromKernel(first.refl, f.now(), kTCPAck));
    // The one endpoint is held until the hold has passed.
    f.clock.advance(c.hold - 1ns);
    EXPECT_TRUE(f.syn(2).exhausted);
    f.clock.advance(1ns);
    auto reused = f.syn(2);
    ASSERT_TRUE(reused.ok);
    EXPECT_EQ(reused.refl, first.refl);
    EXPECT_EQ(f.nat.counts(), std::make_pair(uint64_t{1}, uint64_t{2}));
  }
}

TEST(TcpNat, ClosingFlows) {
  NatFixture f(1, 3);
  const base::TimePoint t0 = f.now();
  auto r = f.syn(1);
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(f.nat.fromKernel(r.refl, f.now(), kTCPSyn | kTCPAck));
  EXPECT_TRUE(f.nat.has(natApp(1), kNatDst));
  f.app(1, kTCPRst);
  EXPECT_FALSE(f.nat.has(natApp(1), kNatDst));
  // A closing flow still carries packets and is still accepted.
  f.clock.advance(3s);
  EXPECT_TRUE(f.app(1, kTCPRst | kTCPAck, 1).ok);  // a second reset: until stays
  EXPECT_TRUE(f.app(1, kTCPFin | kTCPAck, 1).ok);  // a FIN after it changes nothing
  EXPECT_TRUE(f.nat.fromKernel(r.refl, f.now(), kTCPRst));
  EXPECT_TRUE(f.nat.accepted(r.refl, nullptr));
  f.nat.sweep(t0 + kTCPResetLinger + 1ns, kNatIdle);
  EXPECT_EQ(f.nat.counts().first, 0u);
  EXPECT_FALSE(f.nat.fromKernel(r.refl, f.now(), kTCPAck));

  // A new SYN on a closing pair gets a new endpoint; the old one stays held.
  auto a = f.syn(7);
  f.app(7, kTCPRst);
  auto b = f.syn(7);
  ASSERT_TRUE(b.ok);
  EXPECT_NE(a.refl, b.refl);
  EXPECT_TRUE(f.nat.has(natApp(7), kNatDst));
  EXPECT_FALSE(f.nat.fromKernel(a.refl, f.now(), kTCPAck));
  EXPECT_TRUE(f.syn(8).exhausted);  // app 1's and app 7's old flows hold theirs (10 s)
  EXPECT_EQ(f.nat.counts(), std::make_pair(uint64_t{1}, uint64_t{3}));

  f.nat.closeAll();
  EXPECT_EQ(f.nat.counts(), std::make_pair(uint64_t{0}, uint64_t{3}));
  EXPECT_FALSE(f.nat.has(natApp(7), kNatDst));
  EXPECT_FALSE(f.nat.fromKernel(b.refl, f.now(), kTCPAck));
  EXPECT_TRUE(f.syn(9).ok);  // still usable, every endpoint free
}

}  // namespace
}  // namespace orvo::proxy::tun

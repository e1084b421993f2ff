/*
 * Tests the values a call carries for outbound dials: an interface name, process metadata, whether
 * a direct fallback is allowed, and a per-hop deadline.
 */
#include "proxy/outbound/dialer.hpp"

#include <gtest/gtest.h>

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;

TEST(CallValues, DefaultsWhenUnset) {
  base::Call c = base::Call::background();
  EXPECT_EQ(InterfaceFrom(c), "");
  EXPECT_EQ(MetaFrom(c), Meta{});
  EXPECT_TRUE(DirectFallbackAllowed(c));
  EXPECT_FALSE(hopDeadline(c));
}

TEST(CallValues, LaterValueHidesEarlierInsideTheCall) {
  base::Call outer = WithInterface(base::Call::background(), "eth0");
  auto [child, cancel] = outer.withCancel();
  // The derived call hides the outer interface only for itself and its descendants; the outer call
  // still reports eth0.
  base::Call inner = WithInterface(child, "wlan0");
  EXPECT_EQ(InterfaceFrom(outer), "eth0");
  EXPECT_EQ(InterfaceFrom(inner), "wlan0");
  // An empty name changes nothing.
  EXPECT_EQ(InterfaceFrom(WithInterface(inner, "")), "wlan0");
  cancel();

  Meta m{.PID = 42, .Process = "curl", .Host = "example.com"};
  base::Call withMeta = WithMeta(inner, m);
  EXPECT_EQ(MetaFrom(withMeta), m);
  EXPECT_EQ(InterfaceFrom(withMeta), "wlan0");
  // WithoutDirectFallback returns a new call, so withMeta still allows the fallback on the next
  // line.
  EXPECT_FALSE(DirectFallbackAllowed(WithoutDirectFallback(withMeta)));
  EXPECT_TRUE(DirectFallbackAllowed(withMeta));
}

TEST(CallValues, HopDeadline) {
  base::Call c = base::Call::background();
  // A zero or negative time-out sets no deadline.
  EXPECT_FALSE(hopDeadline(withHopTimeout(c, 0s)));
  EXPECT_FALSE(hopDeadline(withHopTimeout(c, -1s)));
  auto before = base::Clock::now();
  auto d = hopDeadline(withHopTimeout(c, 3s));
  ASSERT_TRUE(d);
  // The deadline is taken after `before`, so it lies at least 3 s past it.
  EXPECT_GE(*d, before + 3s);
  // A non-positive time-out leaves an earlier one in force.
  EXPECT_TRUE(hopDeadline(withHopTimeout(withHopTimeout(c, 3s), 0s)));
}

}  // namespace
}  // namespace orvo::proxy::outbound

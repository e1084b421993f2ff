// The physical interface of a Linux machine for real: the app namespace of a veth pair,
// with a second pair beside it, its routes changed with "ip -n", "ip route" run inside it
// and its interfaces listed from a thread that entered it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "proxy/tun/device.hpp"
#include "proxy/tun/physif.hpp"
#include "proxy/tun/runner.hpp"
#include "proxy/tun/watch.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/netns.hpp"

namespace orvo::proxy::tun::physif_itesting {
namespace {

base::Addr ipOf(std::string_view text) { return base::parseAddr(text).value(); }

std::string text(const base::Result<Iface>& r) {
  if (!r) return "error: " + r.error().message();
  return r->String() + " addr4 " + r->Addr4.toString() + " addr6 " + r->Addr6.toString();
}

class LinuxPhysical : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    ASSERT_EQ(net_.error(), "");
    const testing::Netns& app = net_.app();
    // The second pair; its end here holds a link-local IPv4 address before its own and a
    // unique-local IPv6 one beside the kernel's link-local.
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"link", "add", "va1", "type", "veth", "peer", "name", "vp1", "netns",
              net_.peer().name()},
             {"addr", "add", "169.254.7.7/16", "dev", "va1"},
             {"addr", "add", "10.214.0.1/24", "dev", "va1"},
             {"addr", "add", "fd00::2/64", "dev", "va1", "nodad"},
             {"link", "set", "va1", "up"},
         }) {
      ASSERT_EQ(app.ip(step), "");
    }
    ASSERT_EQ(net_.peer().ip({"link", "set", "vp1", "up"}), "");
    testing::EnteredNetns in(app.name());
    ASSERT_TRUE(in.entered());
    va0_ = int(::if_nametoindex("va0"));
    va1_ = int(::if_nametoindex("va1"));
  }

  // The interface list of the app namespace.
  interfaceList list() const {
    return [ns = net_.app().name()]() -> base::Result<std::vector<ifInfo>> {
      testing::EnteredNetns in(ns);
      if (!in.entered()) return base::fail("cannot enter " + ns);
      return sysInterfaces();
    };
  }
  base::Result<Iface> lookup(const ownDeviceTest& own) {
    return physicalInterface(base::Call(), "linux", *runner_, own, list());
  }

  testing::NetnsPair net_{{.tag = "tunphys", .appVeth = "va0", .defaultRoutes = false}};
  std::shared_ptr<base::Runner> runner_ = testing::netnsRunner(net_.app().name(), runPolicy());
  int va0_ = 0, va1_ = 0;
};

TEST_F(LinuxPhysical, LowerMetricWinsAndAddressesComplete) {
  EXPECT_EQ(text(lookup(isOurTUN)), "error: tun: no default route");
  const testing::Netns& app = net_.app();
  ASSERT_EQ(app.ip({"route", "add", "default", "via", "10.213.0.2", "dev", "va0", "metric", "100"}),
            "");
  ASSERT_EQ(app.ip({"route", "add", "default", "via", "10.214.0.2", "dev", "va1", "metric", "50"}),
            "");
  auto r = lookup(isOurTUN);
  ASSERT_TRUE(r) << r.error().message();
  Iface want;
  want.Name = "va1";
  want.Index = va1_;
  want.Gateway4 = ipOf("10.214.0.2");
  want.Addr4 = ipOf("10.214.0.1");  // not 169.254.7.7
  want.Addr6 = ipOf("fd00::2");     // not the link-local one
  EXPECT_EQ(*r, want) << text(r);

  // The interface list itself: every address, the first in the order they were added.
  auto ifs = list()();
  ASSERT_TRUE(ifs);
  const ifInfo* va1 = nullptr;
  for (const auto& i : *ifs) {
    if (i.Name == "va1") va1 = &i;
  }
  ASSERT_NE(va1, nullptr);
  EXPECT_EQ(va1->Index, va1_);
  ASSERT_GE(va1->Addrs.size(), 3u);
  EXPECT_EQ(va1->Addrs[0], ipOf("169.254.7.7"));
}

TEST_F(LinuxPhysical, OwnDeviceSkippedAndIPv6KeptToTheDevice) {
  REQUIRE_TUN();
  boost::asio::io_context io;
  devicePtr dev;
  {
    testing::EnteredNetns in(net_.app().name());
    ASSERT_TRUE(in.entered());
    auto opened = openLinuxDevice(io.get_executor(), "velproxy0");
    ASSERT_TRUE(opened) << opened.error().message();
    dev = *opened;
  }
  registerTUN(dev->name());
  const testing::Netns& app = net_.app();
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"link", "set", "velproxy0", "up"},
           {"route", "add", "default", "dev", "velproxy0", "metric", "1"},
           {"route", "add", "default", "via", "10.213.0.2", "dev", "va0", "metric", "100"},
           {"-6", "route", "add", "default", "via", "fd00::1", "dev", "va1"},
       }) {
    EXPECT_EQ(app.ip(step), "");
  }
  EXPECT_EQ(text(lookup(isOurTUN)),
            "va0#" + std::to_string(va0_) + " via 10.213.0.2 addr4 10.213.0.1 addr6 invalid IP");
  // Taken for the physical interface when it were not known as an own device.
  EXPECT_EQ(lookup(nullptr)->Name, "velproxy0");
  unregisterTUN(dev->name());
  EXPECT_TRUE(dev->close());

  // The IPv6 default on the IPv4 route's device counts.
  EXPECT_EQ(app.ip({"route", "replace", "default", "via", "10.214.0.2", "dev", "va1"}), "");
  EXPECT_EQ(app.ip({"route", "del", "default", "via", "10.213.0.2", "dev", "va0", "metric", "100"}),
            "");
  auto r = lookup(isOurTUN);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "va1");
  EXPECT_EQ(r->Gateway6, ipOf("fd00::1"));
}

// The watch over the real lookup: each move of the default route reaches the channel at
// the next tick of the manual clock.
TEST_F(LinuxPhysical, WatchFollowsTheDefaultRoute) {
  using namespace std::chrono_literals;
  const testing::Netns& app = net_.app();
  ASSERT_EQ(app.ip({"route", "add", "default", "via", "10.213.0.2", "dev", "va0"}), "");
  testing::ManualClock clock;
  boost::asio::io_context io;
  base::TaskGroup group;
  auto ch = watchInterfaces(group, io.get_executor(), 3s,
                            [this](const base::Call&) { return lookup(isOurTUN); });
  auto next = [&] { return testing::runTask(io, ch->receive(base::Call())); };

  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "va0");
  EXPECT_EQ(first->Gateway4, ipOf("10.213.0.2"));

  ASSERT_EQ(app.ip({"route", "replace", "default", "via", "10.214.0.2", "dev", "va1"}), "");
  clock.advance(3s);
  auto moved = next();
  ASSERT_TRUE(moved);
  EXPECT_EQ(text(moved),
            "va1#" + std::to_string(va1_) + " via 10.214.0.2 addr4 10.214.0.1 addr6 fd00::2");

  ASSERT_EQ(app.ip({"route", "del", "default"}), "");
  clock.advance(3s);
  auto gone = next();
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, Iface());

  group.cancelAll();
  testing::runTask(io, group.join());
  EXPECT_TRUE(testing::failedWith(next(), base::ErrClosed()));
}

}  // namespace
}  // namespace orvo::proxy::tun::physif_itesting

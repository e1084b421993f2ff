// This computer's own addresses as the LAN guard sees them, in a network namespace whose
// interfaces the test changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "engine_fakes.hpp"
#include "proxy/core/engine.hpp"
#include "support/manual_clock.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;

class OwnAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    netns_.emplace(ns_);
    // When the namespace could not be set up, its error goes to markNetnsMissing and SetUp returns
    // before any ip command runs inside it.
    if (!netns_->error().empty()) {
      testing::markNetnsMissing(netns_->error());
      return;
    }
    // Each ip command must print nothing; any output, such as an error message, fails the setup.
    ASSERT_EQ(ipIn({"link", "add", "d0", "type", "veth", "peer", "name", "d1"}), "");
    ASSERT_EQ(ipIn({"addr", "add", "192.0.2.77/24", "dev", "d0"}), "");
    ASSERT_EQ(ipIn({"link", "set", "d0", "up"}), "");
  }
  std::string ipIn(std::vector<std::string> args) { return netns_->ip(std::move(args)); }

  const std::string ns_ = "orvo-own-" + std::to_string(::getpid());
  std::optional<testing::Netns> netns_;
  testing::TempDir dir_;
};

// The engine is built inside the namespace, so its first snapshot of own addresses holds
// 192.0.2.77. After the address is swapped for .78, the old snapshot answers for exactly 10 s; 1
// ms later the next check lists the addresses again and sees only .78.
TEST_F(OwnAddresses, ListedAgainOnceTenSecondsOld) {
  testing::ManualClock clock;
  const base::Addr first = base::parseAddr("192.0.2.77").value();
  const base::Addr second = base::parseAddr("192.0.2.78").value();
  std::shared_ptr<Engine> e;
  {
    testing::EnteredNetns inside(ns_);
    ASSERT_TRUE(inside.entered());
    e = engineWith(dir_.path(), Deps(), model::Defaults("Default"));
    // A local address is also host-only, as the next check shows.
    EXPECT_TRUE(steps(e).isLocalAddr(first));
    EXPECT_TRUE(steps(e).hostOnly(first));  // another device may not reach it through the proxy
    EXPECT_FALSE(steps(e).isLocalAddr(second));

    ASSERT_EQ(ipIn({"addr", "del", "192.0.2.77/24", "dev", "d0"}), "");
    ASSERT_EQ(ipIn({"addr", "add", "192.0.2.78/24", "dev", "d0"}), "");
    clock.advance(10s);  // the snapshot is still in use
    EXPECT_TRUE(steps(e).isLocalAddr(first));
    EXPECT_FALSE(steps(e).isLocalAddr(second));
    // Just past the 10 s age the snapshot is stale, so this check rebuilds it.
    clock.advance(1ms);
    EXPECT_FALSE(steps(e).isLocalAddr(first));
    EXPECT_TRUE(steps(e).isLocalAddr(second));
  }
}

}  // namespace
}  // namespace orvo::proxy::core

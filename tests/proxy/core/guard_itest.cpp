// This computer's own addresses as the LAN guard sees them, in a network namespace whose
// interfaces the test changes.
#include <gtest/gtest.h>
#include <unistd.h>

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
    if (auto err = testing::ip({"netns", "add", ns_}); !err.empty()) {
      GTEST_SKIP() << "cannot make a network namespace: " << err;
    }
    made_ = true;
    ASSERT_EQ(ipIn({"link", "add", "d0", "type", "veth", "peer", "name", "d1"}), "");
    ASSERT_EQ(ipIn({"addr", "add", "192.0.2.77/24", "dev", "d0"}), "");
    ASSERT_EQ(ipIn({"link", "set", "d0", "up"}), "");
  }
  void TearDown() override {
    if (made_) (void)testing::ip({"netns", "del", ns_});
  }
  std::string ipIn(std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", ns_});
    return testing::ip(args);
  }

  const std::string ns_ = "orvo-own-" + std::to_string(::getpid());
  bool made_ = false;
  testing::TempDir dir_;
};

TEST_F(OwnAddresses, ListedAgainOnceTenSecondsOld) {
  testing::ManualClock clock;
  const base::Addr first = base::parseAddr("192.0.2.77").value();
  const base::Addr second = base::parseAddr("192.0.2.78").value();
  std::shared_ptr<Engine> e;
  {
    testing::EnteredNetns inside(ns_);
    ASSERT_TRUE(inside.entered());
    e = engineWith(dir_.path(), Deps(), model::Defaults("Default"));
    EXPECT_TRUE(steps(e).isLocalAddr(first));
    EXPECT_TRUE(steps(e).hostOnly(first));  // another device may not reach it through the proxy
    EXPECT_FALSE(steps(e).isLocalAddr(second));

    ASSERT_EQ(ipIn({"addr", "del", "192.0.2.77/24", "dev", "d0"}), "");
    ASSERT_EQ(ipIn({"addr", "add", "192.0.2.78/24", "dev", "d0"}), "");
    clock.advance(10s);  // the snapshot is still in use
    EXPECT_TRUE(steps(e).isLocalAddr(first));
    EXPECT_FALSE(steps(e).isLocalAddr(second));
    clock.advance(1ms);
    EXPECT_FALSE(steps(e).isLocalAddr(first));
    EXPECT_TRUE(steps(e).isLocalAddr(second));
  }
}

}  // namespace
}  // namespace orvo::proxy::core

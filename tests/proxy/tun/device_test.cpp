// The own-device registry.
#include "proxy/tun/device.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvo::proxy::tun::device_testing {
namespace {

TEST(OwnDevices, RegisteredUntilRemoved) {
  EXPECT_FALSE(isOurTUN("orvo-own-test0"));
  registerTUN("orvo-own-test0");
  EXPECT_TRUE(isOurTUN("orvo-own-test0"));
  EXPECT_FALSE(isOurTUN("orvo-own-test1"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      std::string name = "orvo-own-t" + std::to_string(t);
      for (int i = 0; i < 1000; i++) {
        registerTUN(name);
        EXPECT_TRUE(isOurTUN(name));
        unregisterTUN(name);
      }
    });
  }
  for (auto& th : threads) th.join();
  unregisterTUN("orvo-own-test0");
  EXPECT_FALSE(isOurTUN("orvo-own-test0"));
  for (int t = 0; t < 4; t++) EXPECT_FALSE(isOurTUN("orvo-own-t" + std::to_string(t)));
}

}  // namespace
}  // namespace orvo::proxy::tun::device_testing

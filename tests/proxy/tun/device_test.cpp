// The own-device registry, and the socket binding where it needs no socket.
#include "proxy/tun/device.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/tun/bind.hpp"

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

// The socket binding's refusals need no socket: index 0 makes no system call at all.
TEST(TunControl, Refusals) {
  Iface none;
  Iface eth0;
  eth0.Name = "eth0";
  eth0.Index = 2;
  const std::string noIface = "tun: no physical interface to bind the socket to (offline?)";

  auto st = bindSocket(-1, false, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), noIface);  // not EBADF: nothing was called
  EXPECT_TRUE(base::is(st.error(), errNoPhysicalInterface()));
  st = bindSocket(-1, true, none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), noIface);

  // The system's error as it is.
  st = bindSocket(-1, false, eth0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::isErrno(st.error(), EBADF)) << st.error().message();
  EXPECT_EQ(st.error().message(), "bad file descriptor");

  for (const auto& [network, address] : std::vector<std::pair<std::string, std::string>>{
           {"tcp", "[::1]:443"}, {"udp4", "192.0.2.1:53"}, {"tcp", "[::ffff:192.0.2.1]:80"}}) {
    SCOPED_TRACE(network + " " + address);
    auto none_ = Control(none)(base::Call(), network, address, -1);
    ASSERT_FALSE(none_);
    EXPECT_EQ(none_.error().message(), noIface);
    auto bad = Control(eth0)(base::Call(), network, address, -1);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::isErrno(bad.error(), EBADF)) << bad.error().message();
  }
}

// The hook is the outbound socket layer's shape: it converts to the same function type.
TEST(TunControl, HookShape) {
  std::function<base::Status(const base::Call&, std::string_view, std::string_view, int)> hook =
      Control(Iface());
  EXPECT_FALSE(hook(base::Call(), "tcp", "192.0.2.1:80", -1));
}

}  // namespace
}  // namespace orvo::proxy::tun::device_testing

// The Linux network reading for real, in a namespace: a default route over a veth pair with
// a metric beside a TUN device "wg0" carrying one of its own. The reading runs in a child
// started by "ip netns exec", which mounts the namespace's own /sys.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/process.hpp"
#include "internal/sysnet/dns.hpp"
#include "internal/sysnet/network.hpp"
#include "support/netns.hpp"

namespace orvo::internal::sysnet {
namespace {

using namespace std::chrono_literals;

class NetworkInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    created_ = true;
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"netns", "add", ns_},
             {"netns", "add", peerNs_},
             {"link", "add", veth_, "netns", ns_, "type", "veth", "peer", "name", peer_, "netns",
              peerNs_},
             {"-n", ns_, "addr", "add", "10.215.0.2/24", "dev", veth_},
             {"-n", ns_, "link", "set", veth_, "up"},
             {"-n", peerNs_, "link", "set", peer_, "up"},
             {"-n", ns_, "link", "set", "lo", "up"},
             {"-n", ns_, "tuntap", "add", "wg0", "mode", "tun"},
             {"-n", ns_, "link", "set", "wg0", "up"},
             {"-n", ns_, "route", "add", "default", "via", "10.215.0.1", "dev", veth_, "metric",
              "600"},
             {"-n", ns_, "route", "add", "default", "dev", "wg0", "metric", "50"}}) {
      ASSERT_EQ(testing::ip(cmd), "") << fmt::format("ip {}", fmt::join(cmd, " "));
    }
  }
  void TearDown() override {
    if (!created_) return;
    (void)testing::ip({"netns", "del", ns_});
    (void)testing::ip({"netns", "del", peerNs_});
  }

  // The helper's reading inside the namespace.
  std::string readInside(std::vector<std::string> helperArgs) {
    std::vector<std::string> args{"netns", "exec", ns_, ORVO_NETWORK_HELPER};
    args.insert(args.end(), helperArgs.begin(), helperArgs.end());
    auto r =
        base::runProcess(base::Call(), "ip", args, {.env = base::processEnv(), .timeout = 30s});
    EXPECT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
    return r.out;
  }

  const std::string tag_ = std::to_string(::getpid());
  const std::string ns_ = "orvo-net-" + tag_;
  const std::string peerNs_ = "orvo-gw-" + tag_;
  const std::string veth_ = "nv" + tag_;
  const std::string peer_ = "ng" + tag_;
  bool created_ = false;
};

TEST_F(NetworkInNamespace, VethRouteAndATunnel) {
  // The tunnel's route sorts first (metric 50) but the veth's is chosen; its interface has
  // no "device" entry, so it is "other".
  const std::string want = fmt::format(
      R"({{"interface":"{}","gateway":"10.215.0.1","kind":"other","vpn":true}})", veth_);
  EXPECT_EQ(readInside({}), want + "\n");
  // Without "ip", the kernel's route table gives the same reading.
  EXPECT_EQ(readInside({"no-ip"}), want + "\n");
}

TEST_F(NetworkInNamespace, AMovedThreadStillSeesTheFirstNamespace) {
  // Why the reading runs in a child: /sys/class/net follows the sysfs mount, not a thread
  // that setns moved, while the thread's own route table is the namespace's.
  testing::EnteredNetns inside(ns_);
  ASSERT_TRUE(inside.entered());
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/" + veth_));
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_NE(read("/proc/thread-self/net/route").find(veth_), std::string::npos);
}

TEST(SystemDNSOfThisMachine, RunsWithoutAFault) {
  auto dns = GetSystemDNS(base::Call());
  if (!dns) {
    // A machine without a resolver file reports that, as the error says.
    EXPECT_NE(dns.error().message().find("/etc/resolv.conf"), std::string::npos)
        << dns.error().message();
    return;
  }
  EXPECT_TRUE(dns->Backend == "resolv.conf" || dns->Backend == "systemd-resolved") << dns->Backend;
  for (const auto& s : dns->Defaults) EXPECT_TRUE(base::parseAddr(s)) << s;
}

}  // namespace
}  // namespace orvo::internal::sysnet

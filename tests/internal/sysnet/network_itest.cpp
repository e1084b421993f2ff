// The Linux network reading for real, in a namespace: a default route over a veth pair with
// a metric beside a TUN device "wg0" carrying one of its own. The reading runs in a child
// started by "ip netns exec", which mounts the namespace's own /sys.
#include <fmt/format.h>
#include <gtest/gtest.h>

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
    REQUIRE_TUN();
    if (!net_.error().empty()) return testing::markNetnsMissing(net_.error());
    const testing::Netns& app = net_.app();
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"tuntap", "add", "wg0", "mode", "tun"},
             {"link", "set", "wg0", "up"},
             {"route", "add", "default", "via", "10.215.0.1", "dev", veth_, "metric", "600"},
             {"route", "add", "default", "dev", "wg0", "metric", "50"}}) {
      ASSERT_EQ(app.ip(cmd), "") << fmt::format("ip -n {} {}", app.name(), fmt::join(cmd, " "));
    }
  }

  // The helper's reading inside the namespace.
  std::string readInside(std::vector<std::string> helperArgs) {
    std::vector<std::string> args{"netns", "exec", net_.app().name(), ORVO_NETWORK_HELPER};
    args.insert(args.end(), helperArgs.begin(), helperArgs.end());
    auto r =
        base::runProcess(base::Call(), "ip", args, {.env = base::processEnv(), .timeout = 30s});
    EXPECT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
    return r.out;
  }

  testing::NetnsPair net_{{.tag = "netid",
                           .appAddrs = {"10.215.0.2/24"},
                           .peerAddrs = {"10.215.0.1/24"},
                           .defaultRoutes = false}};
  const std::string& veth_ = net_.appVeth();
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
  testing::EnteredNetns inside(net_.app().name());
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

// The direct dialer against addresses that swallow every packet. Each test runs on this
// thread inside a network namespace of its own, where a veth pair with a permanent
// neighbour entry sends packets for 10.9.0.2 and 2001:db8:9::2 to a MAC address nobody has.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/socket_stream.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/error.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/netns.hpp"
#include "support/ports.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using orvo::testing::runTask;
using orvo::testing::succeeded;
using tcp = asio::ip::tcp;

class BlackholeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    netns_.emplace(fmt::format("orvo-outbound-{}", ::getpid()));
    if (!netns_->error().empty()) {
      orvo::testing::markNetnsMissing(netns_->error());
      return;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"addr", "add", "10.9.0.1/24", "dev", "v0"},
        {"addr", "add", "2001:db8:9::1/64", "dev", "v0", "nodad"},
        {"link", "set", "v0", "up"},
        {"link", "set", "v1", "up"},
        {"neigh", "add", "10.9.0.2", "lladdr", "02:00:00:00:00:01", "dev", "v0", "nud",
         "permanent"},
        {"neigh", "add", "2001:db8:9::2", "lladdr", "02:00:00:00:00:01", "dev", "v0", "nud",
         "permanent"},
    };
    for (const auto& step : steps) ASSERT_EQ(netns_->ip(step), "");
    inside_.emplace(netns_->name());
    ASSERT_TRUE(inside_->entered());
  }

  void TearDown() override {
    inside_.reset();
    netns_.reset();
  }

  asio::io_context io;
  std::shared_ptr<SystemBase> sys = std::make_shared<SystemBase>();

 private:
  std::optional<orvo::testing::Netns> netns_;
  std::optional<orvo::testing::EnteredNetns> inside_;
};

// The connection attempts under way in the namespace the test entered: its sockets in
// SYN-SENT.
int attemptsUnderWay() {
  using orvo::testing::Proto;
  int n = 0;
  for (const auto& row : orvo::testing::socketRows("/proc/thread-self/net", Proto::tcp)) {
    n += row.state == "02";
  }
  return n;
}

TEST_F(BlackholeTest, DialTimesOut) {
  // Each deadline passes once the connection attempt is under way (a deadline already past
  // gives up before any try): the clock moves only when the attempt's socket is there.
  orvo::testing::ManualClock clock;
  directDialer d(sys);
  auto timesOut = [&](base::Call call, const char* address, base::Duration limit) {
    orvo::testing::Background<base::Result<base::StreamPtr>> dial(
        io.get_executor(), d.DialContext(std::move(call), "tcp", address));
    EXPECT_TRUE(orvo::testing::waitUntil(io, [] { return attemptsUnderWay() == 1; }))
        << "no connection attempt to " << address;
    clock.advance(limit - 1ms);
    runTask(io, orvo::testing::timersDue());
    EXPECT_FALSE(dial.done());
    clock.advance(1ms);
    auto r = runTask(io, dial.result());
    EXPECT_TRUE(orvo::testing::waitUntil(io, [] { return attemptsUnderWay() == 0; }));
    return r;
  };
  for (const char* address : {"10.9.0.2:80", "[2001:db8:9::2]:80"}) {
    SCOPED_TRACE(address);
    auto [call, cancel] = base::Call::background().withTimeout(2s);
    auto r = timesOut(call, address, 2s);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("dial tcp {}: context deadline exceeded", address));
    EXPECT_TRUE(isTimeout(r.error()));
    EXPECT_EQ(ReasonOf(r.error()), 4);
    EXPECT_TRUE(IsProxyFault(r.error()));
    EXPECT_EQ(base::as<DialError>(r.error()), nullptr);
  }
  // A group member's per-hop time-out bounds the dial the same way.
  auto r = timesOut(withHopTimeout(base::Call(), 200ms), "10.9.0.2:443", 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTimeout(r.error()));
}

TEST_F(BlackholeTest, SilentPrimaryFamilyGivesWayToTheOther) {
  auto v6 = base::listenTcp(io.get_executor(), {asio::ip::make_address("::1"), 0});
  ASSERT_TRUE(succeeded(v6));
  uint16_t port = v6->local_endpoint().port();
  sys->Resolver = [](base::Call, std::string) -> base::Task<base::Result<std::vector<base::Addr>>> {
    co_return std::vector<base::Addr>{*base::parseAddr("10.9.0.2"), *base::parseAddr("::1")};
  };
  directDialer d(sys);
  runTask(io, [&]() -> base::Task<void> {
    auto c = co_await d.DialContext(base::Call(), "tcp", fmt::format("slow.test:{}", port));
    CO_ASSERT_TRUE(succeeded(c));
    EXPECT_EQ((*c)->remoteAddress(), fmt::format("[::1]:{}", port));
    auto s = co_await base::acceptTcp(base::Call(), *v6);
    CO_ASSERT_TRUE(succeeded(s));
    (*c)->close();
    (*s)->close();
  }());
}

}  // namespace
}  // namespace orvo::proxy::outbound

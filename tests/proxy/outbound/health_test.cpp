// The health table: status rules, the recent-failure window, latencies hidden by a failure,
// and which results observeResult keeps.
#include "proxy/outbound/health.hpp"

#include <gtest/gtest.h>

#include "proxy/outbound/error.hpp"
#include "support/manual_clock.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;

// The table's timestamps follow clock_, as the tests below check, so time moves only when a test
// advances it.
class HealthTest : public ::testing::Test {
 protected:
  testing::ManualClock clock_;
  healthTable t_;
  base::Error boom_ = base::Error::New("P: cannot connect to the proxy server 1.2.3.4:1080");
};

TEST_F(HealthTest, NeverObserved) {
  // A name that was never observed reads as "unknown" and has no latency or failure, even for a
  // 24-hour window.
  EXPECT_EQ(t_.get("p").status(), "unknown");
  EXPECT_FALSE(t_.latency("p"));
  EXPECT_FALSE(t_.failed("p", 24h));
}

// The failure lands 4 minutes before the first check and 6 minutes before the second, so a
// 5-minute window holds it once and then loses it. The status stays "failed" after the window
// passes.
TEST_F(HealthTest, FailureWindowAndStatus) {
  t_.observe("p", boom_);
  auto failedAt = clock_.now();
  clock_.advance(4min);
  EXPECT_TRUE(t_.failed("p", 5min));
  clock_.advance(2min);
  EXPECT_FALSE(t_.failed("p", 5min));
  auto h = t_.get("p");
  EXPECT_EQ(h.status(), "failed");  // no time limit
  EXPECT_EQ(h.lastErr, boom_.message());
  EXPECT_EQ(h.lastFail, failedAt);
  EXPECT_EQ(h.checkedAt, failedAt);
  // No success was ever observed, so lastOK keeps the default Time.
  EXPECT_EQ(h.lastOK, nodeHealth::Time{});
}

// measured with an empty error stores the latency. With an error, the failure is recorded and
// latency() reports nothing, while the stored 120 ms stays in the record until a later success
// shows it again.
TEST_F(HealthTest, SuccessAfterFailureShowsTheLatencyAgain) {
  t_.measured("p", 120ms, {});
  EXPECT_EQ(t_.latency("p"), 120ms);
  t_.measured("p", 5ms, boom_);  // a failure hides the latency without erasing it
  EXPECT_FALSE(t_.latency("p"));
  EXPECT_EQ(t_.get("p").latency, 120ms);
  EXPECT_EQ(t_.get("p").status(), "failed");
  t_.observe("p", {});
  EXPECT_EQ(t_.get("p").status(), "ok");
  EXPECT_EQ(t_.latency("p"), 120ms);
}

TEST_F(HealthTest, OrderOfObservationsDecidesWithinOneTick) {
  // The clock does not move between these: the later observation still wins.
  t_.observe("p", {});
  t_.observe("p", boom_);
  EXPECT_EQ(t_.get("p").status(), "failed");
  // Both observations share one timestamp, so the result depends on call order alone.
  EXPECT_TRUE(t_.failed("p", 1s));
  t_.observe("p", {});
  EXPECT_EQ(t_.get("p").status(), "ok");
  EXPECT_FALSE(t_.failed("p", 1s));
}

// Three results are dropped: a failure at the Target stage, any result on a cancelled call, and
// even a success on one. The status stays "unknown" until a live call reports a handshake failure
// or a success.
TEST_F(HealthTest, ObserveResultKeepsOnlyTheProxysFaults) {
  auto [cancelled, cancel] = base::Call().withCancel();
  cancel();
  auto target = makeError({.Proxy = "P", .Stage = Stage::Target, .Reason = 5});
  auto handshake = makeError({.Proxy = "P", .Stage = Stage::Handshake});
  t_.observeResult(base::Call(), "p", target);
  t_.observeResult(cancelled, "p", handshake);
  t_.observeResult(cancelled, "p", {});
  EXPECT_EQ(t_.get("p").status(), "unknown");
  t_.observeResult(base::Call(), "p", handshake);
  EXPECT_EQ(t_.get("p").status(), "failed");
  t_.observeResult(base::Call(), "p", {});
  EXPECT_EQ(t_.get("p").status(), "ok");
}

// note makes a record for the name but sets no status. Another name reads back an empty note.
TEST_F(HealthTest, NoteCreatesTheRecordWithoutAStatus) {
  t_.note("s", "SSH host key SHA256:abc");
  EXPECT_EQ(t_.get("s").note, "SSH host key SHA256:abc");
  EXPECT_EQ(t_.get("s").status(), "unknown");
  EXPECT_EQ(t_.get("other").note, "");
}

}  // namespace
}  // namespace orvo::proxy::outbound

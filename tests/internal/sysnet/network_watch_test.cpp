// The network watch over a scripted reading source, on the manual engine clock: when it
// reads, what it sends, and how it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <mutex>

#include "internal/sysnet/network.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/wait_until.hpp"

namespace orvo::internal::sysnet {
namespace {

using namespace std::chrono_literals;
using testing::runTask;

// Readings handed out in order (the last one repeats); counts the readings taken.
class ScriptedReadings {
 public:
  explicit ScriptedReadings(std::vector<base::Result<Network>> script)
      : script_(std::move(script)) {}

  NetworkReader reader() {
    return [this](const base::Call&) -> base::Result<Network> {
      std::lock_guard lock(mu_);
      size_t i = std::min(taken_, script_.size() - 1);
      ++taken_;
      return script_[i];
    };
  }
  size_t taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::Result<Network>> script_;
  size_t taken_ = 0;
};

Network net(std::string iface, bool vpn = false) {
  Network n;
  n.Interface = std::move(iface);
  n.Kind = "ethernet";
  n.VPN = vpn;
  return n;
}

class NetworkWatch : public ::testing::Test {
 protected:
  ~NetworkWatch() override {
    group_.cancelAll();
    runTask(io_, group_.join());
  }

  std::shared_ptr<base::Channel<Network>> watch(ScriptedReadings& readings,
                                                base::Duration interval) {
    return WatchNetwork(readings.reader(), group_, io_.get_executor(), interval);
  }
  base::Result<Network> next(base::Channel<Network>& ch) {
    return runTask(io_, ch.receive(base::Call()), 30s);
  }
  // Runs the loop until `readings` have been taken and the watch has taken up their
  // results: no reading is still on its way back from the blocking pool, and the watch has
  // gone on to its next wait (a tick of the clock, or room to send).
  void readingsTaken(ScriptedReadings& r, size_t readings) {
    ASSERT_TRUE(testing::waitUntil(
        io_, [&] { return r.taken() >= readings && base::blockingCallsWaiting() == 0; }, 30s))
        << "reading " << readings << " was never taken up (" << r.taken() << " taken)";
  }
  // Runs the loop until it has taken up the last move of the clock: the timers the move
  // made due have fired and what they started has run, on the loop and on the blocking
  // pool. With no timer due, nothing has started.
  void idle() {
    runTask(
        io_,
        []() -> base::Task<void> {
          co_await testing::timersDue();
          const bool caughtUp =
              co_await testing::loopUntil([] { return base::blockingCallsWaiting() == 0; });
          EXPECT_TRUE(caughtUp) << "a reading never came back from the blocking pool";
        }(),
        30s);
  }

  testing::ManualClock clock_;
  boost::asio::io_context io_{1};
  base::TaskGroup group_;
};

TEST_F(NetworkWatch, Intervals) {
  struct Case {
    base::Duration asked;
    base::Duration polled;
  };
  for (const Case& c : {Case{0s, 5s}, Case{-3s, 5s}, Case{200ms, 1s}, Case{2500ms, 2500ms}}) {
    EXPECT_EQ(watchInterval(c.asked), c.polled);
  }

  // Interval 0: the first reading at once, the next after 5 s and not before.
  ScriptedReadings readings({net("en0")});
  auto ch = watch(readings, 0s);
  EXPECT_EQ(next(*ch).value(), net("en0"));
  clock_.advance(4900ms);
  idle();
  EXPECT_EQ(readings.taken(), 1u);
  clock_.advance(100ms);
  readingsTaken(readings, 2);
  EXPECT_EQ(readings.taken(), 2u);
}

TEST_F(NetworkWatch, ShortIntervalPollsEverySecond) {
  ScriptedReadings readings({net("en0")});
  auto ch = watch(readings, 200ms);
  EXPECT_EQ(next(*ch).value(), net("en0"));
  clock_.advance(200ms);
  idle();
  EXPECT_EQ(readings.taken(), 1u);
  clock_.advance(800ms);
  readingsTaken(readings, 2);
  clock_.advance(1s);
  readingsTaken(readings, 3);
  EXPECT_EQ(readings.taken(), 3u);
}

TEST_F(NetworkWatch, SendsChangesOnlyAndSkipsFailedReadings) {
  ScriptedReadings readings({net("en0"), net("en0"), base::fail("reading failed"), net("en0", true),
                             net("en0", true), net("en1", true)});
  auto ch = watch(readings, 1s);
  EXPECT_EQ(next(*ch).value(), net("en0"));
  for (size_t taken = 2; taken <= 6; ++taken) {
    clock_.advance(1s);
    readingsTaken(readings, taken);
  }
  // The repeat and the failure sent nothing, so a change in VPN alone is the next value;
  // the channel holds one value, so the watch waited with en1 until it was taken.
  EXPECT_EQ(next(*ch).value(), net("en0", true));
  EXPECT_EQ(next(*ch).value(), net("en1", true));
  EXPECT_EQ(readings.taken(), 6u);
}

TEST_F(NetworkWatch, EndingWhileAValueWaitsClosesWithoutIt) {
  ScriptedReadings readings({net("en0"), net("en1")});
  auto ch = watch(readings, 1s);
  readingsTaken(readings, 1);  // en0 sent, not received
  clock_.advance(1s);
  readingsTaken(readings, 2);  // en1 waits for room
  // A waiting send takes no readings.
  clock_.advance(3s);
  idle();
  EXPECT_EQ(readings.taken(), 2u);

  group_.cancelAll();
  runTask(io_, group_.join());
  EXPECT_TRUE(ch->closed());
  EXPECT_EQ(next(*ch).value(), net("en0"));
  EXPECT_TRUE(testing::failedWith(next(*ch), base::ErrClosed()));
}

TEST_F(NetworkWatch, AHostOfAnotherSystemSendsNothing) {
  Host plan9;
  plan9.OS = "plan9";
  auto ch = WatchNetwork(plan9, group_, io_.get_executor(), 1s);
  idle();
  clock_.advance(1s);
  idle();
  group_.cancelAll();
  runTask(io_, group_.join());
  EXPECT_TRUE(testing::failedWith(next(*ch), base::ErrClosed()));
}

}  // namespace
}  // namespace orvo::internal::sysnet

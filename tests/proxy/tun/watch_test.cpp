// The interface watch on the manual clock, over a scripted lookup.
#include "proxy/tun/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::tun::watch_testing {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::runTask;

Iface named(std::string name, int index) {
  Iface i;
  i.Name = std::move(name);
  i.Index = index;
  return i;
}
const Iface kEn0 = named("en0", 4);
const Iface kEn1 = named("en1", 7);

// Answers from a script, one entry per lookup; the last entry repeats. An entry without a
// name is a failure.
class scriptedLookup {
 public:
  explicit scriptedLookup(std::vector<Iface> answers) : answers_(answers.begin(), answers.end()) {}

  ifaceLookup fn() {
    return [this](const base::Call&) -> base::Result<Iface> {
      std::lock_guard lock(mu_);
      calls_++;
      Iface a = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
      if (a.Name.empty()) return base::fail("no route to anywhere");
      return a;
    };
  }
  void then(std::vector<Iface> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Iface> answers_;
  int calls_ = 0;
};

class InterfaceWatch : public ::testing::Test {
 protected:
  // Runs the loop until the lookup has been called n times and the watch has taken up what
  // it found: no lookup is still on its way back from the blocking pool (the lookup counts
  // itself there before it returns), and the watch has gone on to its next wait (a tick of
  // the clock, or room to send).
  void untilLookups(int n) {
    ASSERT_TRUE(testing::waitUntil(
        io_, [&] { return lookup_.calls() >= n && base::blockingCallsWaiting() == 0; }))
        << "lookup " << n << " was never taken up (" << lookup_.calls() << " made)";
  }
  base::Result<Iface> receive() { return runTask(io_, ch_->receive(base::Call())); }
  // Whether a receive started now is still waiting once the loop has run dry.
  bool nothingSent() {
    Background<base::Result<Iface>> waiting(io_.get_executor(), ch_->receive(group_.call()));
    runTask(io_, testing::settle());
    bool idle = !waiting.done();
    pending_.emplace_back(std::move(waiting));
    return idle;
  }
  void start(base::Duration interval) {
    ch_ = watchInterfaces(group_, io_.get_executor(), interval, lookup_.fn());
  }

  // Ends the watch; the receives still waiting then end too.
  void TearDown() override {
    group_.cancelAll();
    runTask(io_, group_.join());
    for (auto& p : pending_) (void)runTask(io_, p.result());
  }

  testing::ManualClock clock_;
  boost::asio::io_context io_;
  scriptedLookup lookup_{std::vector<Iface>{Iface()}};
  base::TaskGroup group_;
  std::shared_ptr<base::Channel<Iface>> ch_;
  std::vector<Background<base::Result<Iface>>> pending_;
};

TEST_F(InterfaceWatch, FailingFirstLookupDeliversTheEmptyIfaceOnce) {
  start(3s);
  auto first = receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Iface());
  for (int tick = 2; tick <= 3; tick++) {
    clock_.advance(3s);
    untilLookups(tick);
  }
  EXPECT_TRUE(nothingSent());
  lookup_.then({kEn0});
  clock_.advance(3s);
  auto got = runTask(io_, pending_.back().result());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kEn0);
  EXPECT_EQ(lookup_.calls(), 4);
}

TEST_F(InterfaceWatch, ChangesAreSentAndRepeatsAreNot) {
  lookup_.then({kEn0, kEn0, kEn1, kEn1, kEn0});
  start(3s);
  EXPECT_EQ(receive().value(), kEn0);
  clock_.advance(3s);  // en0 again: nothing
  untilLookups(2);
  EXPECT_TRUE(nothingSent());
  clock_.advance(3s);
  EXPECT_EQ(runTask(io_, pending_.back().result()).value(), kEn1);
  clock_.advance(3s);  // en1 again
  untilLookups(4);
  clock_.advance(3s);
  EXPECT_EQ(receive().value(), kEn0);
  EXPECT_EQ(lookup_.calls(), 5);
}

TEST_F(InterfaceWatch, IntervalOfZeroOrLessIsFiveSeconds) {
  for (base::Duration interval : {base::Duration::zero(), base::Duration(-1s)}) {
    base::TaskGroup group;
    scriptedLookup lookup({kEn0});
    auto ch = watchInterfaces(group, io_.get_executor(), interval, lookup.fn());
    EXPECT_EQ(runTask(io_, ch->receive(base::Call())).value(), kEn0);
    clock_.advance(4900ms);
    runTask(io_, testing::settle());
    EXPECT_EQ(lookup.calls(), 1);
    clock_.advance(100ms);
    runTask(io_, [](const scriptedLookup* s) -> base::Task<void> {
      while (s->calls() < 2) co_await testing::settle(1);
    }(&lookup));
    group.cancelAll();
    runTask(io_, group.join());
  }
}

TEST_F(InterfaceWatch, AnUnreadValueHoldsTheWatcher) {
  lookup_.then({kEn0, kEn1, kEn0});
  start(3s);
  untilLookups(1);
  clock_.advance(3s);  // en1 waits for room behind the unread en0
  untilLookups(2);
  for (int i = 0; i < 3; i++) {
    clock_.advance(3s);
    runTask(io_, testing::settle());
  }
  EXPECT_EQ(lookup_.calls(), 2);  // no tick reaches a watcher that waits to send
  EXPECT_EQ(receive().value(), kEn0);
  EXPECT_EQ(receive().value(), kEn1);
  // The ticks that passed while it waited count as one, taken at once.
  EXPECT_EQ(receive().value(), kEn0);
  EXPECT_EQ(lookup_.calls(), 3);
}

TEST_F(InterfaceWatch, TheCallsEndClosesTheChannel) {
  lookup_.then({kEn0, kEn1});
  start(3s);
  untilLookups(1);
  clock_.advance(3s);
  untilLookups(2);  // en1 waits to be sent
  group_.cancelAll();
  runTask(io_, group_.join());
  EXPECT_TRUE(ch_->closed());
  EXPECT_EQ(receive().value(), kEn0);  // what was queued is still read
  EXPECT_TRUE(testing::failedWith(receive(), base::ErrClosed()));
  EXPECT_EQ(lookup_.calls(), 2);
}

TEST_F(InterfaceWatch, EndsWhileWaitingForTheTick) {
  start(3s);
  EXPECT_EQ(receive().value(), Iface());
  group_.cancelAll();
  runTask(io_, group_.join());
  EXPECT_TRUE(testing::failedWith(receive(), base::ErrClosed()));
  EXPECT_EQ(lookup_.calls(), 1);
}

}  // namespace
}  // namespace orvo::proxy::tun::watch_testing

// The shutdown signals in the test's own process: a stand-in platform takes the
// registrations, sends signals and records exits; one test uses the operating system's.
#include "internal/engine/shutdown.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <set>

namespace orvo::internal::engine {
namespace {

using namespace std::chrono_literals;

// A generous limit for the signal loop's thread to get somewhere.
constexpr auto kHang = 60s;

// Swaps a recording platform in for signalPlatform() for the object's lifetime, so tests can see
// registrations, deliver signals by hand and catch exits. Tests create one instance at a time; the
// destructor puts back whatever platform was installed before.
class FakeSignals {
 public:
  FakeSignals() {
    saved_ = signalPlatform();
    SignalPlatform p;
    p.Notify = [this](const std::vector<int>& sigs, std::function<void(int)> deliver) {
      std::lock_guard lock(mu_);
      // Ids start at 1 and only grow, so iterating the std::map visits registrations in the order
      // they were made, which registered() relies on.
      int id = next_++;
      regs_[id] = {sigs, std::move(deliver)};
      return id;
    };
    p.Stop = [this](int id) {
      std::lock_guard lock(mu_);
      regs_.erase(id);
    };
    // Answers from the public ignored set, which a test fills before it calls WithShutdownSignals
    // or RunUntilSignal.
    p.IgnoredAtStart = [this](int sig) { return ignored.count(sig) != 0; };
    // Records the status instead of ending the process, so a test can expect exits such as {1}.
    p.Exit = [this](int status) {
      std::lock_guard lock(mu_);
      exits_.push_back(status);
    };
    signalPlatform() = p;
  }
  ~FakeSignals() { signalPlatform() = saved_; }

  // Delivers sig to every registration that covers it.
  void send(int sig) {
    // Delivery runs synchronously on the caller's thread while mu_ is held, so each registered
    // deliver callback has been called by the time send returns.
    std::lock_guard lock(mu_);
    for (auto& [id, reg] : regs_) {
      for (int s : reg.first) {
        if (s == sig) reg.second(sig);
      }
    }
  }
  // The signals of every live registration, in registration order.
  std::vector<std::vector<int>> registered() {
    std::lock_guard lock(mu_);
    std::vector<std::vector<int>> out;
    for (auto& [id, reg] : regs_) out.push_back(reg.first);
    return out;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

  std::set<int> ignored;

 private:
  SignalPlatform saved_;
  std::mutex mu_;
  int next_ = 1;
  std::map<int, std::pair<std::vector<int>, std::function<void(int)>>> regs_;
  std::vector<int> exits_;
};

// Collects log lines from the signal loop's thread.
class Lines {
 public:
  // The logger captures this, so the Lines object must outlive the signal loop; the tests call
  // stop() before it goes out of scope.
  base::LineLogger logger() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // The lines once there are n of them (fewer at the hang limit).
  std::vector<std::string> wait(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate makes wait(0) return at once with whatever has arrived so far, which the tests
    // use to check that no further line came.
    cv_.wait_for(lock, kHang, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Whether the call ends within the hang limit; the loop cancels just after it logs.
bool ends(const base::Call& call) {
  // The promise is shared so the cancel callback can still reach it after ends returns; hook keeps
  // the registration alive for the whole wait.
  auto done = std::make_shared<std::promise<void>>();
  auto hook = call.onCancel([done] { done->set_value(); });
  return done->get_future().wait_for(kHang) == std::future_status::ready;
}

// Suffixes appended to the signal's text (or "<text> again" / "<text> after <text>") to form each
// expected log line.
const std::string kStopping = ": stopping (releasing everything the engine holds)";
const std::string kExiting = ": exiting without finishing the cleanup";
const std::string kSecondHangup =
    ": the terminal's second hang-up, not a second request; the cleanup goes on";
const std::string kHangupAfter =
    ": a hang-up never cuts the cleanup short (a closing terminal sends two); the cleanup goes "
    "on";

struct Sequence {
  std::string name;
  std::vector<int> signals;
  std::vector<std::string> lines;
  std::vector<int> exits;
};

// Each case sends its signals in order and checks the logged lines and the recorded exits: a later
// interrupt or termination exits with status 1 whatever came first, while a later hang-up only
// logs and exits nothing. For example, SIGINT, SIGHUP, SIGINT gives three lines and exits {1},
// caused only by the second interrupt.
TEST(ShutdownSignals, LaterSignalsAreWeighedAgainstTheFirst) {
  const std::vector<Sequence> cases = {
      {"interrupt", {SIGINT}, {"interrupt" + kStopping}, {}},
      {"termination", {SIGTERM}, {"terminated" + kStopping}, {}},
      {"interrupt twice", {SIGINT, SIGINT}, {"interrupt" + kStopping, "interrupt again" + kExiting}, {1}},
      {"termination after interrupt",
       {SIGINT, SIGTERM},
       {"interrupt" + kStopping, "terminated after interrupt" + kExiting},
       {1}},
      {"hang-up twice",
       {SIGHUP, SIGHUP},
       {"hangup" + kStopping, "hangup again" + kSecondHangup},
       {}},
      {"hang-up after interrupt, then interrupt",
       {SIGINT, SIGHUP, SIGINT},
       {"interrupt" + kStopping, "hangup after interrupt" + kHangupAfter,
        "interrupt again" + kExiting},
       {1}},
      {"interrupt after hang-up", {SIGHUP, SIGINT}, {"hangup" + kStopping, "interrupt after hangup" + kExiting}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSignals platform;
    Lines lines;
    // Returns a call derived from the parent, cancelled by the first shutdown signal, and a
    // function that ends the handling.
    auto [call, stop] = WithShutdownSignals(base::Call::background(), lines.logger());
    EXPECT_FALSE(call.done());
    for (int sig : c.signals) platform.send(sig);
    // Waits for exactly as many lines as expected, so a missing line fails by count after kHang
    // rather than hanging.
    EXPECT_EQ(lines.wait(c.lines.size()), c.lines);
    EXPECT_TRUE(ends(call));
    stop();
    // Exits are read after stop(), so any Exit the loop made before ending has been recorded.
    EXPECT_EQ(platform.exits(), c.exits);
  }
}

TEST(ShutdownSignals, BrokenPipesAreAbsorbed) {
  FakeSignals platform;
  Lines lines;
  auto [call, stop] = WithShutdownSignals(base::Call::background(), lines.logger());
  // The shutdown signals share one registration; the broken pipe has its own.
  EXPECT_EQ(platform.registered(), (std::vector<std::vector<int>>{{SIGINT, SIGTERM, SIGHUP}, {SIGPIPE}}));
  // Ten broken pipes log nothing and cancel nothing: the only line that arrives is the one for the
  // termination.
  for (int i = 0; i < 10; ++i) platform.send(SIGPIPE);
  platform.send(SIGTERM);
  EXPECT_EQ(lines.wait(1), std::vector<std::string>{"terminated" + kStopping});
  stop();  // the loop has ended: nothing more comes
  EXPECT_EQ(lines.wait(0).size(), 1u);
  EXPECT_TRUE(platform.exits().empty());
}

TEST(ShutdownSignals, StopEndsTheHandlingOnce) {
  FakeSignals platform;
  Lines lines;
  // withCancel yields the call (first) and a function that cancels it (second).
  auto parent = base::Call::background().withCancel();
  auto [call, stop] = WithShutdownSignals(parent.first, lines.logger());
  // stop() cancels the derived call and removes every registration, but leaves the parent running.
  stop();
  EXPECT_TRUE(call.done());
  EXPECT_FALSE(parent.first.done());
  EXPECT_TRUE(platform.registered().empty());
  stop();  // runs once
  // No registration is left, so this delivers nothing and no line appears.
  platform.send(SIGINT);
  EXPECT_TRUE(lines.wait(0).empty());

  // A parent that ends cancels the derived call without any signal.
  auto [child, stopChild] = WithShutdownSignals(parent.first, nullptr);
  parent.second();
  EXPECT_TRUE(child.done());
  stopChild();
}

TEST(ShutdownSignals, SignalsIgnoredAtStartStayIgnored) {
  FakeSignals platform;
  platform.ignored = {SIGHUP};
  // caughtSignals leaves out any signal that was ignored at start and keeps SIGINT before SIGTERM.
  EXPECT_EQ(caughtSignals(), (std::vector<int>{SIGINT, SIGTERM}));
  Lines lines;
  auto [call, stop] = WithShutdownSignals(base::Call::background(), lines.logger());
  EXPECT_EQ(platform.registered(), (std::vector<std::vector<int>>{{SIGINT, SIGTERM}, {SIGPIPE}}));
  // SIGHUP has no registration, so nothing is delivered or logged.
  platform.send(SIGHUP);
  stop();
  EXPECT_TRUE(lines.wait(0).empty());

  // Nothing caught at all: only the broken pipe is registered.
  platform.ignored = {SIGINT, SIGTERM, SIGHUP};
  auto [call2, stop2] = WithShutdownSignals(base::Call::background(), lines.logger());
  EXPECT_EQ(platform.registered(), (std::vector<std::vector<int>>{{SIGPIPE}}));
  stop2();
}

// RunUntilSignal registers only the shutdown signals, with no broken-pipe registration. Because
// send is synchronous, the first SIGTERM has already cancelled the call when send returns. Later
// signals during the body neither log nor exit, the body's failing status comes back unchanged,
// and every registration is gone once it returns.
TEST(RunUntilSignal, TheFirstSignalCancelsAndLaterOnesAreAbsorbed) {
  FakeSignals platform;
  bool sawCancel = false;
  auto st = RunUntilSignal([&](base::Call call) -> base::Status {
    EXPECT_FALSE(call.done());
    EXPECT_EQ(platform.registered(), (std::vector<std::vector<int>>{{SIGINT, SIGTERM, SIGHUP}}));
    platform.send(SIGTERM);
    sawCancel = call.done();
    platform.send(SIGTERM);  // during the teardown: nothing more
    platform.send(SIGINT);
    return base::fail("engine stopped with an error");
  });
  EXPECT_TRUE(sawCancel);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "engine stopped with an error");
  EXPECT_TRUE(platform.exits().empty());
  EXPECT_TRUE(platform.registered().empty());

  platform.ignored = {SIGHUP};
  st = RunUntilSignal([&](base::Call) -> base::Status {
    EXPECT_EQ(platform.registered(), (std::vector<std::vector<int>>{{SIGINT, SIGTERM}}));
    return base::ok();
  });
  EXPECT_TRUE(st);
}

// The operating system's delivery: a real hang-up cancels, a real broken pipe is absorbed,
// and the signals get back what they did before once the handling ends.
TEST(ShutdownSignals, TheSystemsSignals) {
  // If SIGHUP started ignored, it would stay ignored and raise would deliver nothing.
  if (signalPlatform().IgnoredAtStart(SIGHUP)) GTEST_SKIP() << "started with hang-ups ignored";
  struct sigaction before {};
  // The earlier dispositions are kept so they can be compared with those after stop().
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &before), 0);
  struct sigaction pipeBefore {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipeBefore), 0);

  Lines lines;
  auto [call, stop] = WithShutdownSignals(base::Call::background(), lines.logger());
  // Raised first: left to its default action, SIGPIPE would end the test process, so passing this
  // line shows it is absorbed.
  ASSERT_EQ(::raise(SIGPIPE), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);
  // Only the hang-up produces a line; the broken pipe logs nothing.
  EXPECT_EQ(lines.wait(1), std::vector<std::string>{"hangup" + kStopping});
  EXPECT_TRUE(ends(call));
  stop();

  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, pipeBefore.sa_handler);
}

TEST(ShutdownSignals, Texts) {
  EXPECT_EQ(signalText(SIGINT), "interrupt");
  EXPECT_EQ(signalText(SIGTERM), "terminated");
  EXPECT_EQ(signalText(SIGHUP), "hangup");
  EXPECT_EQ(signalText(SIGPIPE), "broken pipe");
  // A signal without a name of its own falls back to "signal" and its number.
  EXPECT_EQ(signalText(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

}  // namespace
}  // namespace orvo::internal::engine

// The bootstrap cache over scripted servers on the manual clock: lifetimes, one refresh a
// name, callers that give up, remembered failures, stale addresses, the servers' shares of
// the time and their joined failures.
#include "dnsproxy/bootstrap.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "support/async_test.hpp"
#include "support/manual_clock.hpp"

namespace orvo::dnsproxy {
namespace {

using namespace std::chrono_literals;
using base::Call;
using base::Result;
using base::Task;
using testing::Background;
using testing::runTask;
using testing::settle;
using testing::succeeded;
namespace asio = boost::asio;

// A bootstrap server played from a script: each resolve takes the next result (the last
// one repeats), after the gate opens when it is held. It keeps the time each call had.
class scriptedServer final : public bootResolver {
 public:
  explicit scriptedServer(std::string name) : name_(std::move(name)) {}

  std::vector<Result<resolved>> script;
  int calls = 0;
  std::vector<std::optional<base::Duration>> shares;

  // Holds every resolve until open().
  void hold() { std::tie(gate_, open_) = Call().withCancel(); }
  void open() {
    if (open_) open_();
  }

  void close() override {}
  std::string name() const override { return name_; }
  Task<Result<resolved>> resolve(Call call, std::string) override {
    int n = calls++;
    auto d = call.deadline();
    shares.push_back(d ? std::optional(*d - base::Clock::now()) : std::nullopt);
    if (open_) {
      auto ex = co_await asio::this_coro::executor;
      auto [either, stop] = call.withCancel();
      auto hook = gate_.onCancel(ex, stop);
      (void)co_await either.wait();
      if (auto e = call.err()) co_return base::fail(ctxErr(call, e));
    }
    co_return script[std::min<size_t>(n, script.size() - 1)];
  }

 private:
  std::string name_;
  Call gate_;
  Call::CancelFn open_;
};

resolved addrs(std::vector<std::string> texts, uint32_t ttl) {
  resolved r;
  for (const auto& t : texts) r.addrs.push_back(*base::parseAddr(t));
  r.ttl = ttl;
  return r;
}

std::vector<std::string> texts(const Result<addrList>& r) {
  std::vector<std::string> out;
  if (r) {
    for (const auto& a : **r) out.push_back(a.toString());
  }
  return out;
}

class Bootstrap : public ::testing::Test {
 protected:
  std::shared_ptr<bootstrap> make(std::vector<std::shared_ptr<scriptedServer>> servers) {
    std::vector<bootResolverPtr> list(servers.begin(), servers.end());
    return std::make_shared<bootstrap>(list, 5s, [] { return base::Clock::now(); });
  }
  Result<addrList> lookup(const std::shared_ptr<bootstrap>& b, Call call = Call()) {
    return runTask(io_, b->lookup(call, "dns.example"));
  }
  void settleLoop() { runTask(io_, settle()); }

  testing::ManualClock clock_;
  asio::io_context io_{1};
};

TEST_F(Bootstrap, TtlIsClampedToItsBounds) {
  struct Case {
    uint32_t ttl;
    base::Duration life;
  };
  for (auto c : {Case{10, 60s}, Case{86400, 3600s}, Case{600, 600s}}) {
    auto server = std::make_shared<scriptedServer>("dns");
    server->script = {addrs({"192.0.2.1"}, c.ttl), addrs({"192.0.2.2"}, c.ttl)};
    auto b = make({server});
    EXPECT_EQ(texts(lookup(b)), std::vector<std::string>{"192.0.2.1"});
    clock_.advance(c.life - 1s);
    EXPECT_EQ(texts(lookup(b)), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(server->calls, 1) << c.ttl;
    clock_.advance(1s);
    // Stale now: the old addresses at once, and one refresh behind them.
    EXPECT_EQ(texts(lookup(b)), std::vector<std::string>{"192.0.2.1"});
    settleLoop();
    EXPECT_EQ(server->calls, 2) << c.ttl;
    EXPECT_EQ(texts(lookup(b)), std::vector<std::string>{"192.0.2.2"});
  }
}

TEST_F(Bootstrap, ConcurrentLookupsShareOneRefresh) {
  auto server = std::make_shared<scriptedServer>("dns");
  server->script = {addrs({"192.0.2.1", "2001:db8::1"}, 300)};
  server->hold();
  auto b = make({server});
  std::vector<std::unique_ptr<Background<Result<addrList>>>> waiting;
  for (int i = 0; i < 10; ++i) {
    waiting.push_back(std::make_unique<Background<Result<addrList>>>(
        io_.get_executor(), b->lookup(Call(), "dns.example")));
  }
  settleLoop();
  EXPECT_EQ(server->calls, 1);
  EXPECT_EQ(b->refreshing(), 1u);
  server->open();
  for (auto& w : waiting) {
    auto r = runTask(io_, w->result());
    EXPECT_EQ(texts(r), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  }
  EXPECT_EQ(server->calls, 1);
}

TEST_F(Bootstrap, CallerDeadlineLeavesTheRefreshRunning) {
  auto server = std::make_shared<scriptedServer>("dns");
  server->script = {addrs({"192.0.2.7"}, 300)};
  server->hold();
  auto b = make({server});
  auto [call, cancel] = Call().withTimeout(1s);
  Background<Result<addrList>> early(io_.get_executor(), b->lookup(call, "dns.example"));
  settleLoop();
  clock_.advance(1s);
  auto r = runTask(io_, early.result());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out");
  EXPECT_EQ(b->refreshing(), 1u);
  server->open();
  settleLoop();
  EXPECT_EQ(texts(lookup(b)), std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(server->calls, 1);
  cancel();

  // A cancelled caller gets the cancellation's own error.
  auto other = make({server});
  server->hold();
  auto [call2, cancel2] = Call().withCancel();
  Background<Result<addrList>> gone(io_.get_executor(), other->lookup(call2, "dns.example"));
  settleLoop();
  cancel2();
  auto r2 = runTask(io_, gone.result());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "context canceled");
  server->open();
  settleLoop();
}

TEST_F(Bootstrap, FailureIsAnsweredAtOnceForFiveSeconds) {
  auto server = std::make_shared<scriptedServer>("dns");
  server->script = {base::fail("refused"), addrs({"192.0.2.3"}, 300)};
  auto b = make({server});
  auto first = lookup(b);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "dns: refused");
  clock_.advance(4s);
  auto again = lookup(b);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "dns: refused");
  EXPECT_EQ(server->calls, 1);
  clock_.advance(1s);
  EXPECT_EQ(texts(lookup(b)), std::vector<std::string>{"192.0.2.3"});
  EXPECT_EQ(server->calls, 2);
}

TEST_F(Bootstrap, StaleAddressesOutliveFailedRefreshes) {
  auto server = std::make_shared<scriptedServer>("dns");
  server->script = {addrs({"192.0.2.4"}, 60), base::fail("down")};
  auto b = make({server});
  EXPECT_EQ(texts(lookup(b)), std::vector<std::string>{"192.0.2.4"});
  clock_.advance(60s);
  EXPECT_EQ(texts(lookup(b)), std::vector<std::string>{"192.0.2.4"});  // starts a refresh
  settleLoop();
  EXPECT_EQ(server->calls, 2);
  // The refresh failed: the old addresses are fresh for 5 s more, with no refresh.
  clock_.advance(4s);
  EXPECT_EQ(texts(lookup(b)), std::vector<std::string>{"192.0.2.4"});
  settleLoop();
  EXPECT_EQ(server->calls, 2);
  // Then stale again: served while the next refresh runs.
  clock_.advance(1s);
  server->hold();
  EXPECT_EQ(texts(lookup(b)), std::vector<std::string>{"192.0.2.4"});
  settleLoop();
  EXPECT_EQ(server->calls, 3);
  EXPECT_EQ(b->refreshing(), 1u);
  EXPECT_EQ(texts(lookup(b)), std::vector<std::string>{"192.0.2.4"});
  server->open();
  settleLoop();
}

TEST_F(Bootstrap, ServersShareTheTimeAndJoinTheirFailures) {
  auto system = std::make_shared<scriptedServer>("system");
  auto dns = std::make_shared<scriptedServer>("udp://192.0.2.53:53");
  system->script = {base::fail("lookup dns.example: no such host")};
  dns->script = {base::fail("answer SERVFAIL")};
  auto b = make({system, dns});
  auto [call, cancel] = Call().withTimeout(5s);
  auto r = runTask(io_, b->resolve(call, "dns.example"));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "system: lookup dns.example: no such host\nudp://192.0.2.53:53: answer SERVFAIL");
  ASSERT_EQ(system->shares.size(), 1u);
  EXPECT_EQ(system->shares[0], base::Duration(2500ms));
  EXPECT_EQ(dns->shares[0], base::Duration(5s));  // the last one: the call's own

  // The second server answers when the first fails; without a deadline each gets the call.
  dns->script = {addrs({"192.0.2.9"}, 300)};
  auto ok = runTask(io_, b->resolve(Call(), "dns.example"));
  ASSERT_TRUE(succeeded(ok));
  EXPECT_EQ(ok->addrs.size(), 1u);
  EXPECT_EQ(system->shares[1], std::nullopt);

  // Once the call has ended, no further server is asked.
  system->hold();
  auto [short1, cancel1] = Call().withTimeout(1s);
  Background<Result<resolved>> cut(io_.get_executor(), b->resolve(short1, "dns.example"));
  settleLoop();
  clock_.advance(1s);
  auto timedOut = runTask(io_, cut.result());
  cancel1();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "system: timed out");
  EXPECT_EQ(dns->calls, 2);
  system->open();
}

TEST(NewBootstrap, RefusesBadListsAndNamesTheText) {
  auto none = newBootstrap({}, systemDial(), 5s, [] { return base::Clock::now(); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no bootstrap servers");
  auto bad = newBootstrap({"system", "tls://1.1.1.1"}, systemDial(), 5s,
                          [] { return base::Clock::now(); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("bootstrap \"tls://1.1.1.1\": ", 0), 0u)
      << bad.error().message();
  EXPECT_TRUE(newBootstrap({"system", "192.0.2.1", "tcp://192.0.2.2:5353"}, systemDial(), 5s,
                           [] { return base::Clock::now(); }));
}

}  // namespace
}  // namespace orvo::dnsproxy

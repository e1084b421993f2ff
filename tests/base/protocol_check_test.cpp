// The protocol check catches the faults it is there for: a reader that assumes a message
// comes in one read, one that takes a failure for success, one that leaves a task behind.
#include "support/protocol_check.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "base/task.hpp"

namespace orvo::base {
namespace {

// The failures checkProtocol reports for this side, joined.
std::string failuresOf(const testing::ProtocolScript& script, const testing::ProtocolSide& side) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    testing::checkProtocol(script, side);
  }
  std::string out;
  for (int i = 0; i < results.size(); ++i) out += results.GetTestPartResult(i).message();
  return out;
}

testing::ProtocolScript greeting() {
  testing::ProtocolScript script;
  script.expect("hello?").send("welcome").succeeds();
  return script;
}

// Sends the question and reads the answer the right way.
Task<Status> sound(StreamPtr s) {
  std::string question = "hello?";
  if (auto w = co_await s->writeAll(asio::buffer(question)); !w) co_return w;
  std::string answer(7, '\0');
  if (auto r = co_await readFull(*s, asio::buffer(answer)); !r) co_return r;
  if (answer != "welcome") co_return fail("answer " + answer);
  co_return ok();
}

// Takes the answer from one read, as if it always came whole.
Task<Status> oneRead(StreamPtr s) {
  std::string question = "hello?";
  if (auto w = co_await s->writeAll(asio::buffer(question)); !w) co_return w;
  std::string answer(7, '\0');
  auto n = co_await s->readSome(asio::buffer(answer));
  if (!n) co_return fail(n.error());
  if (answer.substr(0, *n) != "welcome") co_return fail("answer " + answer.substr(0, *n));
  co_return ok();
}

// Takes a failed read for the end of a polite exchange.
Task<Status> swallowsErrors(StreamPtr s) {
  std::string question = "hello?";
  if (auto w = co_await s->writeAll(asio::buffer(question)); !w) co_return ok();
  std::string answer(7, '\0');
  if (auto r = co_await readFull(*s, asio::buffer(answer)); !r) co_return ok();
  co_return ok();
}

// Leaves a task behind that holds the stream and never ends.
Task<void> lingers(StreamPtr s) {
  asio::steady_timer forever(s->executor(), asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}
Task<Status> leaks(StreamPtr s) {
  auto ex = co_await asio::this_coro::executor;
  spawn(ex, "lingering", lingers(s));
  co_return co_await sound(s);
}

TEST(ProtocolCheck, PassesASoundSide) { EXPECT_EQ(failuresOf(greeting(), sound), ""); }

TEST(ProtocolCheck, CatchesTheFaultsItIsFor) {
  struct Case {
    const char* name;
    testing::ProtocolSide side;
    const char* report;
  };
  const Case cases[] = {
      {"one read", oneRead, "the far end's bytes split at 3 of 7"},
      {"errors swallowed", swallowsErrors, "wanted the injected failure"},
      {"a task left behind", leaks, "a task still waits after the exchange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(failuresOf(greeting(), c.side).find(c.report), std::string::npos);
  }
  // A side that writes what the script does not expect.
  testing::ProtocolScript other;
  other.expect("HELLO?").send("welcome").succeeds();
  EXPECT_NE(failuresOf(other, sound).find("where the script expects"), std::string::npos);
}

}  // namespace
}  // namespace orvo::base

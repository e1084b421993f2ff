#include "support/protocol_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <string_view>

#include "base/memory_pipe.hpp"
#include "base/relay.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"

namespace orvo::testing {

namespace asio = boost::asio;
using Step = ProtocolScript::Step;

ProtocolScript& ProtocolScript::expect(std::string bytes) {
  steps_.push_back({Step::Kind::expect, std::move(bytes)});
  return *this;
}

ProtocolScript& ProtocolScript::send(std::string bytes) {
  steps_.push_back({Step::Kind::send, std::move(bytes)});
  return *this;
}

ProtocolScript& ProtocolScript::closeWrite() {
  steps_.push_back({Step::Kind::closeWrite, {}});
  return *this;
}

ProtocolScript& ProtocolScript::succeeds() {
  wantError_.clear();
  return *this;
}

ProtocolScript& ProtocolScript::failsWith(std::string message) {
  wantError_ = std::move(message);
  return *this;
}

size_t ProtocolScript::sentBytes() const {
  size_t n = 0;
  for (const auto& s : steps_) {
    if (s.kind == Step::Kind::send) n += s.bytes.size();
  }
  return n;
}

namespace {

// What the far end saw.
struct FarEnd {
  bool sentAll = false;  // it got through the whole script
  std::string problem;   // the side under test wrote something else than scripted
};

// Plays the script on the far end. splitAt (when not 0) is the offset into the far end's
// bytes where they are cut in two: the first piece is written, the side under test runs
// until it waits, then the rest follows. An I/O failure ends the script quietly: the side's
// outcome tells what it made of it.
base::Task<void> playScript(std::shared_ptr<base::MemoryPipeEnd> s, std::vector<Step> steps,
                            size_t splitAt, std::shared_ptr<FarEnd> seen) {
  size_t sent = 0;
  for (const auto& step : steps) {
    switch (step.kind) {
      case Step::Kind::expect: {
        std::string got(step.bytes.size(), '\0');
        auto r = co_await base::readFull(*s, asio::buffer(got));
        if (!r) co_return;
        if (got != step.bytes) {
          seen->problem = fmt::format("wrote {} where the script expects {}", hex(got),
                                      hex(step.bytes));
          co_return;
        }
        break;
      }
      case Step::Kind::send: {
        std::string_view b = step.bytes;
        size_t cut = splitAt > sent && splitAt < sent + b.size() ? splitAt - sent : 0;
        if (splitAt == sent && sent > 0) co_await settle();  // the cut falls between sends
        if (cut > 0) {
          auto first = co_await s->writeAll(asio::buffer(b.data(), cut));
          if (!first) co_return;
          co_await settle();
        }
        auto rest = co_await s->writeAll(asio::buffer(b.data() + cut, b.size() - cut));
        if (!rest) co_return;
        sent += b.size();
        break;
      }
      case Step::Kind::closeWrite: {
        auto half = s->closeWrite();
        if (!half) co_return;
        break;
      }
    }
  }
  seen->sentAll = true;
  // Past the script the side under test writes nothing more (the check closes its end once
  // it has returned).
  char c;
  auto extra = co_await s->readSome(asio::buffer(&c, 1));
  if (extra) seen->problem = "wrote bytes past the end of the script";
}

// The far end gives up as a peer would: whenever it stops before the side under test is
// done, it closes the connection.
base::Task<void> playFarEnd(std::shared_ptr<base::MemoryPipeEnd> s, std::vector<Step> steps,
                            size_t splitAt, std::shared_ptr<FarEnd> seen) {
  co_await playScript(s, std::move(steps), splitAt, seen);
  s->close();
}

struct RunResult {
  base::Status outcome = base::ok();
  bool threw = false;
  size_t ops = 0;
  bool sideBroke = false;  // the injected failure hit the side under test
  FarEnd far;
};

std::string describe(const base::Status& s) {
  return s ? std::string("success") : "failure \"" + s.error().message() + "\"";
}

RunResult runOnce(const ProtocolScript& script, const ProtocolSide& side, size_t splitAt,
                  size_t failOp, const base::Error& injected) {
  RunResult out;
  size_t buffers = base::RelayBuffer::inUse();
  asio::io_context io(1);
  base::PipeOptions opts;
  if (failOp > 0) {
    opts.failOp = failOp;
    opts.failWith = injected;
  }
  auto [mine, far] = base::memoryPipe(io.get_executor(), opts);
  auto seen = std::make_shared<FarEnd>();
  asio::co_spawn(io, playFarEnd(far, script.steps(), splitAt, seen), asio::detached);
  try {
    out.outcome = runTask(io, side(mine), std::chrono::seconds(30));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the side under test threw or hung: " << e.what();
    out.threw = true;
  }
  out.ops = mine->operationCount();
  out.sideBroke = mine->injected();
  // The far end reads what the side wrote last before the ends are closed.
  io.restart();
  while (io.poll() > 0) {
  }
  mine->close();
  far->close();
  // Everything the exchange started ends once both ends are closed, without waiting on
  // time: what is left once the loop has nothing ready to run waits for something that will
  // not come.
  io.restart();
  while (io.poll() > 0) {
  }
  EXPECT_TRUE(io.stopped()) << "a task still waits after the exchange";
  EXPECT_EQ(mine.use_count(), 1) << "something still holds the stream after the exchange";
  EXPECT_EQ(base::RelayBuffer::inUse(), buffers) << "a pooled buffer was kept";
  out.far = *seen;
  return out;
}

}  // namespace

void checkProtocol(const ProtocolScript& script, const ProtocolSide& side) {
  const base::Error injected = base::Error::New("injected failure");
  auto matches = [&](const base::Status& s) {
    return script.wantError().empty() ? static_cast<bool>(s)
                                      : !s && s.error().message() == script.wantError();
  };
  std::string want = script.wantError().empty() ? std::string("success")
                                                : "failure \"" + script.wantError() + "\"";

  RunResult clean;
  {
    SCOPED_TRACE("as scripted");
    clean = runOnce(script, side, 0, 0, injected);
    if (clean.threw) return;
    EXPECT_TRUE(matches(clean.outcome)) << describe(clean.outcome) << "; wanted " << want;
    EXPECT_EQ(clean.far.problem, "");
    if (script.wantError().empty()) {
      EXPECT_TRUE(clean.far.sentAll) << "the script was not played to its end";
    }
  }

  size_t total = script.sentBytes();
  for (size_t k = 1; k < total; ++k) {
    SCOPED_TRACE(::testing::Message() << "the far end's bytes split at " << k << " of " << total);
    auto r = runOnce(script, side, k, 0, injected);
    if (r.threw) return;
    EXPECT_TRUE(matches(r.outcome)) << describe(r.outcome) << "; wanted " << want;
    EXPECT_EQ(r.far.problem, "");
  }

  for (size_t n = 1; n <= clean.ops; ++n) {
    SCOPED_TRACE(::testing::Message() << "operation " << n << " of " << clean.ops << " fails");
    auto r = runOnce(script, side, 0, n, injected);
    if (r.threw) return;
    EXPECT_EQ(r.far.problem, "");
    if (r.sideBroke) {
      EXPECT_TRUE(!r.outcome && base::is(r.outcome.error(), injected))
          << describe(r.outcome) << "; wanted the injected failure";
    } else if (!r.far.sentAll) {
      EXPECT_FALSE(r.outcome) << "the far end broke before its last byte, yet the side succeeded";
    }
  }
}

}  // namespace orvo::testing

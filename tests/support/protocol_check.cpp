#include "support/protocol_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>

#include "base/memory_pipe.hpp"
#include "base/relay.hpp"
#include "support/async_test.hpp"

namespace orvo::testing {

namespace asio = boost::asio;

ProtocolScript& ProtocolScript::expect(std::string bytes) {
  peer_.expect(std::move(bytes));
  return *this;
}

ProtocolScript& ProtocolScript::send(std::string bytes) {
  peer_.send(std::move(bytes));
  return *this;
}

ProtocolScript& ProtocolScript::closeWrite() {
  peer_.closeWrite();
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

namespace {

struct RunResult {
  base::Status outcome = base::ok();
  bool threw = false;
  size_t ops = 0;
  bool sideBroke = false;  // the injected failure hit the side under test
  PeerLog far;             // what the far end saw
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
  auto seen = std::make_shared<PeerLog>();
  // Past the script the side under test writes nothing more (the check closes its end once
  // it has returned); whenever the far end stops before, it closes the connection.
  PeerOptions peer;
  peer.end = PeerEnd::nothingMore;
  peer.splitAt = splitAt;
  asio::co_spawn(io, playPeer(far, script.peer(), peer, seen), asio::detached);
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
      EXPECT_TRUE(clean.far.playedAll) << "the script was not played to its end";
    }
  }

  size_t total = script.peer().sentBytes();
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
    } else if (!r.far.playedAll) {
      EXPECT_FALSE(r.outcome) << "the far end broke before its last byte, yet the side succeeded";
    }
  }
}

}  // namespace orvo::testing

// Fakes for the proxy dialers' tests: the recording Base whose connections are memory pipes
// to servers the test scripts, a forwarder that is no direct dialer, and scripted byte
// exchanges.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/memory_pipe.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "base/udp.hpp"
#include "proxy/model/profile.hpp"
#include "proxy/outbound/check.hpp"
#include "proxy/outbound/dialer.hpp"
#include "proxy/outbound/error.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/manual_clock.hpp"
#include "support/model_builders.hpp"
#include "support/outbound_fakes.hpp"
#include "support/scripted_peer.hpp"

namespace orvo::proxy::outbound::fakes {

using testing::sysError;

// "name status: detail" of every step of a diagnostic's report, to compare a whole report
// at once.
inline std::vector<std::string> stepsOf(const Report& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.Name + " " + s.Status + ": " + s.Detail);
  return out;
}

// The recording Base of the dialers' tests: connections to the addresses' servers.
using PipeBase = testing::RecordingBase;

// A forwarder that is not a direct dialer: it dials through another dialer under its own
// name, or fails with `failure`.
class HopDialer final : public Dialer {
 public:
  HopDialer(std::string name, DialerPtr through) : name_(std::move(name)), through_(through) {}

  base::Error failure;
  bool udp = false;

  base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call, std::string network,
                                                        std::string address) override {
    if (failure) co_return base::fail(failure);
    co_return co_await through_->DialContext(call, network, address);
  }
  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call) override {
    co_return base::fail(errUDPUnsupported());
  }
  std::string Name() const override { return name_; }
  bool SupportsUDP() const override { return udp; }

 private:
  std::string name_;
  DialerPtr through_;
};

using testing::echoUntilEnd;

// Echoes every connection the listener accepts, until it is closed.
inline base::Task<void> echoServer(std::shared_ptr<base::TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept(ex);
    if (!c) co_return;
    base::spawn(ex, "echo", echoUntilEnd(*c));
  }
}

using testing::Turn;

// Plays the turns as a scripted peer (what the client writes is checked), then waits for
// the client to finish, echoing what comes (or, with closeAtEnd, closes).
inline base::Task<void> playScript(base::StreamPtr s, std::vector<Turn> turns,
                                   bool closeAtEnd = false) {
  testing::PeerScript peer(turns);
  if (closeAtEnd) peer.close();
  auto log = std::make_shared<testing::PeerLog>();
  testing::PeerOptions options;
  co_await testing::playPeer(std::move(s), std::move(peer), options, log);
  EXPECT_EQ(log->problem, "");
}

inline PipeBase::Server script(std::vector<Turn> turns, bool closeAtEnd = false) {
  return [turns, closeAtEnd](base::StreamPtr s) { return playScript(s, turns, closeAtEnd); };
}

// Reads exactly n bytes from c on io (a short read fails the test).
inline std::string readN(asio::io_context& io, const base::StreamPtr& c, size_t n) {
  return testing::runTask(io, [&]() -> base::Task<std::string> {
    std::string got(n, '\0');
    auto r = co_await base::readFull(*c, asio::buffer(got));
    EXPECT_TRUE(r) << r.error().message();
    co_return got;
  }());
}

// Runs task on io while the manual clock moves on by step whenever the loop has settled,
// until the task is done: what a task that waits for its deadlines needs.
template <class T>
T runAdvancing(asio::io_context& io, testing::ManualClock& clock, base::Task<T> task,
               base::Duration step) {
  return testing::runTask(io, [&io, &clock, step](base::Task<T> t) -> base::Task<T> {
    testing::Background<T> running(io.get_executor(), std::move(t));
    co_await testing::settle();
    for (int i = 0; i < 1000 && !running.done(); ++i) {
      clock.advance(step);
      co_await testing::settle();
    }
    co_return co_await running.result();
  }(std::move(task)));
}

}  // namespace orvo::proxy::outbound::fakes

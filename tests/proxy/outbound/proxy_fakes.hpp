// Fakes for the proxy dialers' tests: a Base whose connections are memory pipes to servers
// the test scripts, a forwarder that is no direct dialer, and scripted byte exchanges.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/memory_pipe.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "base/udp.hpp"
#include "proxy/model/profile.hpp"
#include "proxy/outbound/dialer.hpp"
#include "proxy/outbound/error.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/manual_clock.hpp"

namespace orvo::proxy::outbound::fakes {

// A proxy record of the profile.
inline model::Proxy proxyRecord(std::string type, std::string host, int64_t port,
                                std::string id) {
  model::Proxy p;
  p.ID = std::move(id);
  p.Type = std::move(type);
  p.Host = std::move(host);
  p.Port = port;
  return p;
}

inline base::Error sysError(int code, std::string_view what) {
  return base::wrapf(
      base::osError(boost::system::error_code(code, boost::system::system_category()), "connect"),
      "dial tcp {}", what);
}

// A Base whose connection to an address is a memory pipe whose far end goes to the
// address's server, or a scripted failure. Lookups answer from `answers` ("no such host"
// otherwise). Datagram sockets are real loopback UDP sockets.
class PipeBase final : public Base {
 public:
  using Server = std::function<base::Task<void>(base::StreamPtr)>;
  struct Dial {
    std::string address;
    std::string iface;
    std::optional<base::TimePoint> deadline;
  };

  std::map<std::string, Server> servers;
  std::map<std::string, base::Error> failures;  // the dial's error
  std::map<std::string, base::Result<std::vector<base::Addr>>> answers;
  base::PipeOptions pipe;
  std::vector<Dial> dials;
  std::vector<std::string> lookups;  // "host%iface"
  std::vector<std::string> listens;  // interface of each datagram socket

  base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call, std::string,
                                                        std::string address) override {
    dials.push_back({address, InterfaceFrom(call), call.deadline()});
    if (auto f = failures.find(address); f != failures.end()) co_return base::fail(f->second);
    auto s = servers.find(address);
    if (s == servers.end()) {
      // Nobody answers: the dial waits until the call ends.
      co_return base::fail(base::wrapf(co_await call.wait(), "dial tcp {}", address));
    }
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = base::memoryPipe(ex, pipe);
    asio::co_spawn(ex, s->second(far), asio::detached);
    co_return base::StreamPtr(near);
  }

  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call, std::string,
                                                       std::string) override {
    listens.push_back(InterfaceFrom(call));
    auto ex = co_await asio::this_coro::executor;
    auto pc = base::listenUdp(ex, {asio::ip::make_address("127.0.0.1"), 0});
    if (!pc) co_return base::fail(pc.error());
    co_return PacketConnPtr(*pc);
  }

  base::Task<base::Result<std::vector<base::Addr>>> LookupHost(base::Call call,
                                                               std::string host) override {
    lookups.push_back(host + "%" + InterfaceFrom(call));
    auto it = answers.find(host);
    if (it == answers.end()) co_return base::fail(base::errorf("lookup {}: no such host", host));
    co_return it->second;
  }
};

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

// Sends back everything that comes until the stream ends, then closes it.
inline base::Task<void> echoUntilEnd(base::StreamPtr s) {
  std::vector<char> buf(4096);
  for (;;) {
    auto n = co_await s->readSome(asio::buffer(buf));
    if (!n) break;
    auto w = co_await s->writeAll(asio::buffer(buf.data(), *n));
    if (!w) break;
  }
  s->close();
}

// Echoes every connection the listener accepts, until it is closed.
inline base::Task<void> echoServer(std::shared_ptr<base::TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept(ex);
    if (!c) co_return;
    base::spawn(ex, "echo", echoUntilEnd(*c));
  }
}

// One turn of a scripted server: read exactly `expect` (checked), then write `reply`.
struct Turn {
  std::string expect;
  std::string reply;
};

// Plays the turns, then waits for the client to finish (or, with closeAtEnd, closes).
inline base::Task<void> playScript(base::StreamPtr s, std::vector<Turn> turns,
                                   bool closeAtEnd = false) {
  for (const auto& t : turns) {
    std::string got(t.expect.size(), '\0');
    if (!t.expect.empty()) {
      auto r = co_await base::readFull(*s, asio::buffer(got));
      if (!r) {
        s->close();
        co_return;
      }
      EXPECT_EQ(testing::hex(got), testing::hex(t.expect));
    }
    if (!t.reply.empty()) {
      auto w = co_await s->writeAll(asio::buffer(t.reply));
      if (!w) co_return;
    }
  }
  if (closeAtEnd) {
    s->close();
    co_return;
  }
  // Keep the stream open until the client is done with it: echo what comes.
  co_await echoUntilEnd(s);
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

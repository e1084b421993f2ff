// A local proxy server on a loopback port with a scripted handler, for the server's tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/memory_pipe.hpp"
#include "base/socket_stream.hpp"
#include "base/udp.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/inbound/session.hpp"
#include "support/async_test.hpp"

namespace orvo::proxy::inbound::testing {

namespace asio = boost::asio;
using orvo::testing::Background;
using orvo::testing::runTask;

// A datagram relay over a real loopback UDP socket that notes when it is closed, sends to
// a host name at 127.0.0.1, and with `hideSender` reports no sender for what it receives.
class LoopbackPacketConn final : public base::PacketConn {
 public:
  LoopbackPacketConn(base::PacketConnPtr pc, bool hideSender)
      : pc_(std::move(pc)), hideSender_(hideSender) {}

  asio::any_io_executor executor() const override { return pc_->executor(); }
  base::Task<base::Result<Datagram>> readFrom(asio::mutable_buffer buf) override {
    auto d = co_await pc_->readFrom(buf);
    if (d && hideSender_) d->from = base::PacketAddr();
    co_return d;
  }
  base::Task<base::Status> writeTo(asio::const_buffer buf, base::PacketAddr to) override {
    if (to.isName()) to = base::AddrPort(*base::parseAddr("127.0.0.1"), to.port());
    co_return co_await pc_->writeTo(buf, to);
  }
  void close() override {
    closed = true;
    pc_->close();
  }
  std::string localAddress() const override { return pc_->localAddress(); }

  bool closed = false;

 private:
  base::PacketConnPtr pc_;
  bool hideSender_;
};

// Answers every dial with `fail` when set, else with one end of a memory pipe whose other
// end (`far`) the test holds; with `closeFar` that end is closed at once, so the relay ends
// as soon as the client is done. `delay` holds each dial back. Datagram relays: `udpFail`
// when set, else a LoopbackPacketConn (kept in `relays`).
class ScriptedHandler final : public Handler {
 public:
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call call, Request request) override {
    requests.push_back(request);
    if (delay > std::chrono::nanoseconds::zero()) {
      auto slept = co_await base::sleepFor(call, delay);
      if (!slept) co_return base::fail(slept.error());
    }
    if (fail) co_return base::fail(fail);
    auto ex = co_await asio::this_coro::executor;
    auto [near, farEnd] = base::memoryPipe(ex);
    if (closeFar) {
      farEnd->close();
    } else {
      far.push_back(farEnd);
    }
    co_return base::StreamPtr(near);
  }

  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call, Request request) override {
    udpRequests.push_back(request);
    if (udpFail) co_return base::fail(udpFail);
    auto ex = co_await asio::this_coro::executor;
    auto pc = base::listenUdp(ex, {asio::ip::address_v4::loopback(), 0});
    if (!pc) co_return base::fail(pc.error());
    auto relay = std::make_shared<LoopbackPacketConn>(*pc, hideSender);
    relays.push_back(relay);
    co_return base::PacketConnPtr(relay);
  }

  base::Error fail;
  bool closeFar = true;
  std::chrono::nanoseconds delay{};
  std::vector<Request> requests;
  std::vector<base::StreamPtr> far;

  base::Error udpFail;
  bool hideSender = false;
  std::vector<Request> udpRequests;
  std::vector<std::shared_ptr<LoopbackPacketConn>> relays;
};

// The server's side of one client on a stream (a protocol check's pipe): success when it
// ended in a connection to relay (closed then), "no connection" when the protocol side
// ended the client itself, else the error that ended it.
inline base::Task<base::Status> serveOneClient(base::StreamPtr s, Options o, HandlerPtr h) {
  auto shared = std::make_shared<serverShared>();
  shared->o = withDefaults(std::move(o));
  shared->h = std::move(h);
  session one(base::Call(), std::move(s), shared);
  auto up = co_await one.handshake();
  if (!up) co_return base::fail(up.error());
  if (!*up) co_return base::fail("no connection");
  (*up)->close();
  co_return base::ok();
}

class ServerFixture : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(stop()); }

  // Serves on 127.0.0.1 with these options (Logf collects into logs), through `h` when
  // given, else through `handler`.
  void start(Options o, HandlerPtr h = nullptr) {
    auto acc = base::listenTcp(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(acc) << acc.error().message();
    endpoint = acc->local_endpoint();
    listener = std::make_shared<base::TcpListener>(std::move(*acc));
    startOn(listener, std::move(o), std::move(h));
  }
  void startOn(base::ListenerPtr l, Options o, HandlerPtr h = nullptr) {
    o.Logf = [this](std::string_view line) { logs.emplace_back(line); };
    auto [c, cancel] = base::Call().withCancel();
    cancel_ = cancel;
    if (!h) h = handler;
    served.emplace(io.get_executor(), Serve(c, std::move(l), std::move(h), std::move(o)));
  }
  // Ends the server and waits for Serve; its result.
  base::Status stop() {
    if (!served) return base::ok();
    cancel_();
    auto st = runTask(io, served->result());
    served.reset();
    return st;
  }

  base::Task<base::Result<std::shared_ptr<base::TcpStream>>> connect() {
    return base::connectTcp(base::Call(), endpoint);
  }

  // Connects, sends the bytes, half-closes, and reads until the connection ends: what the
  // client received. client, when given, receives the client's address.
  base::Task<std::string> exchange(std::string send, std::string* client = nullptr) {
    auto c = co_await connect();
    if (!c) co_return "connect failed: " + c.error().message();
    if (client) *client = (*c)->localAddress();
    (void)co_await (*c)->writeAll(asio::buffer(send));
    (void)(*c)->closeWrite();
    co_return co_await readAll(*c);
  }

  static base::Task<std::string> readAll(base::StreamPtr s) {
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = co_await s->readSome(asio::buffer(buf));
      if (!n) break;
      got.append(buf, *n);
    }
    co_return got;
  }

  asio::io_context io{1};
  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();
  std::vector<std::string> logs;
  asio::ip::tcp::endpoint endpoint;
  std::shared_ptr<base::TcpListener> listener;
  std::optional<Background<base::Status>> served;

 private:
  base::Call::CancelFn cancel_;
};

}  // namespace orvo::proxy::inbound::testing

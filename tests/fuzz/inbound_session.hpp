// The local proxy port's server side of one client, run for the inbound fuzz targets: the
// session reads the client's bytes from a memory pipe (they are all there, then the end of
// the stream), dials through a handler that records each request and answers with a
// scripted destination over another memory pipe, and opens no socket. Everything runs on an
// io_context inside the call, until the handshake has ended and every task with it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_pipe.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/inbound/session.hpp"

namespace orvo::fuzz {

namespace asio = boost::asio;
namespace base = orvo::base;
namespace inbound = orvo::proxy::inbound;

// The credentials of a server that asks clients to sign in.
inline constexpr std::string_view kUser = "alice";
inline constexpr std::string_view kPassword = "s3cret";

struct SessionSetup {
  std::string client;       // what the client sends before it half-closes
  std::string origin;       // what each dialled destination sends before it half-closes
  size_t maxChunk = 0;      // most bytes a read of the client's stream brings; 0: no limit
  bool signIn = false;      // the server asks for kUser and kPassword
  base::Error dialError;    // when set, every dial fails with it
  bool relayFails = false;  // opening the relay socket of a UDP association fails
};

// One dial the handler was asked for.
struct DialRecord {
  inbound::Request request;
  bool answered = false;                // a destination was given
  std::shared_ptr<std::string> upload;  // what that destination read
};

struct SessionOutcome {
  bool granted = false;  // the handshake gave a connection to relay
  base::Error err;       // the error that ended the handshake, if any
  std::string reply;     // every byte the client received
  std::vector<DialRecord> dials;
  int relaySockets = 0;  // relay sockets of UDP associations opened
};

// A relay socket that is closed from the start: an association's serving task ends at once.
class ClosedPacketConn final : public base::PacketConn {
 public:
  explicit ClosedPacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor executor() const override { return ex_; }
  base::Task<base::Result<Datagram>> readFrom(asio::mutable_buffer) override {
    co_return base::fail(base::ErrClosed());
  }
  base::Task<base::Status> writeTo(asio::const_buffer, base::PacketAddr) override {
    co_return base::fail(base::ErrClosed());
  }
  void close() override {}
  std::string localAddress() const override { return "127.0.0.1:5300"; }

 private:
  asio::any_io_executor ex_;
};

// A destination: sends its bytes, half-closes and reads what comes until the end.
inline base::Task<void> runDestination(std::shared_ptr<base::MemoryPipeEnd> far, std::string send,
                                       std::shared_ptr<std::string> upload) {
  if (!send.empty()) (void)co_await far->writeAll(asio::buffer(send));
  (void)far->closeWrite();
  char buf[4096];
  for (;;) {
    auto n = co_await far->readSome(asio::buffer(buf));
    if (!n) break;
    upload->append(buf, *n);
  }
}

class RecordingHandler final : public inbound::Handler {
 public:
  RecordingHandler(std::string origin, base::Error dialError, SessionOutcome& out)
      : origin_(std::move(origin)), dialError_(std::move(dialError)), out_(out) {}

  base::Task<base::Result<base::StreamPtr>> Dial(base::Call, inbound::Request request) override {
    DialRecord d;
    d.request = std::move(request);
    if (dialError_) {
      out_.dials.push_back(std::move(d));
      co_return base::fail(dialError_);
    }
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = base::memoryPipe(ex);
    d.answered = true;
    d.upload = std::make_shared<std::string>();
    out_.dials.push_back(d);
    asio::co_spawn(ex, runDestination(far, origin_, d.upload), asio::detached);
    co_return base::StreamPtr(near);
  }

  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call,
                                                             inbound::Request) override {
    co_return base::fail(base::Error::New("no datagrams reach this handler"));
  }

 private:
  std::string origin_;
  base::Error dialError_;
  SessionOutcome& out_;
};

inline base::Task<void> sendClient(std::shared_ptr<base::MemoryPipeEnd> c, std::string bytes) {
  (void)co_await c->writeAll(asio::buffer(bytes));  // the server may stop reading early
  (void)c->closeWrite();
}

inline base::Task<void> receiveClient(std::shared_ptr<base::MemoryPipeEnd> c,
                                      std::shared_ptr<std::string> got) {
  char buf[4096];
  for (;;) {
    auto n = co_await c->readSome(asio::buffer(buf));
    if (!n) break;
    got->append(buf, *n);
  }
}

// The session's side. A destination ends once the session closed its connection (every
// way out of a handshake closes what it dialled but a granted connection, closed here).
inline base::Task<void> serveClient(std::shared_ptr<base::MemoryPipeEnd> s,
                                    std::shared_ptr<const inbound::serverShared> shared,
                                    SessionOutcome& out) {
  {
    inbound::session one(base::Call(), s, shared);
    auto up = co_await one.handshake();
    if (!up) {
      out.err = up.error();
    } else if (*up) {
      out.granted = true;
      (*up)->close();
    }
  }
  s->close();  // the client reads the end; a client still writing fails
}

// Serves the client of `setup` and returns what happened.
inline SessionOutcome runSession(const SessionSetup& setup) {
  SessionOutcome out;
  static asio::io_context io;  // its reactor is made once, not for every input
  io.restart();
  base::PipeOptions opts;
  opts.maxChunk = setup.maxChunk;
  auto [client, server] = base::memoryPipe(io.get_executor(), opts);

  auto handler = std::make_shared<RecordingHandler>(setup.origin, setup.dialError, out);
  auto shared = std::make_shared<inbound::serverShared>();
  inbound::Options o;
  if (setup.signIn) {
    o.Username = kUser;
    o.Password = kPassword;
  }
  o.ListenPacket = [&out, fails = setup.relayFails](
                       const base::Call&, asio::any_io_executor ex, std::string_view,
                       std::string_view) -> base::Result<base::PacketConnPtr> {
    if (fails) return base::fail("no relay sockets here");
    ++out.relaySockets;
    return base::PacketConnPtr(std::make_shared<ClosedPacketConn>(std::move(ex)));
  };
  shared->o = inbound::withDefaults(std::move(o));
  shared->h = handler;

  auto reply = std::make_shared<std::string>();
  asio::co_spawn(io, sendClient(client, setup.client), asio::detached);
  asio::co_spawn(io, receiveClient(client, reply), asio::detached);
  asio::co_spawn(io, serveClient(server, shared, out), asio::detached);
  io.run();
  out.reply = std::move(*reply);
  return out;
}

}  // namespace orvo::fuzz

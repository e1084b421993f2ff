// Loopback rigs for the outbound benchmarks: a sink that reads every connection to its
// end, in-process SOCKS5 servers (the local proxy port's own, dialling directly) in front
// of it, and a run loop for one task at a time.
#pragma once

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/model/profile.hpp"
#include "proxy/outbound/dialer.hpp"
#include "proxy/outbound/direct.hpp"

namespace orvo::proxy::outbound::bench {

inline constexpr size_t kTransfer = 64 << 20;  // bytes per bulk iteration

// Reads every connection to its end, then closes it: the destination of every variant.
inline base::Task<void> drain(base::StreamPtr c) {
  std::vector<char> buf(64 << 10);
  while (co_await c->readSome(asio::buffer(buf))) {
  }
  c->close();
}

inline base::Task<void> sinkLoop(std::shared_ptr<base::TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept(ex);
    if (!c) co_return;
    base::spawn(ex, "sink", drain(*c));
  }
}

// The local proxy port's handler: every request dialled directly.
class DirectHandler final : public inbound::Handler {
 public:
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call call, inbound::Request r) override {
    std::string network = "tcp";
    co_return co_await direct_.DialContext(call, network, r.Dst);
  }
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call call,
                                                             inbound::Request) override {
    co_return co_await direct_.ListenPacket(call);
  }

 private:
  directDialer direct_{std::make_shared<SystemBase>()};
};

inline base::Task<void> serveLoop(base::Call call, std::shared_ptr<base::TcpListener> l) {
  auto handler = std::make_shared<DirectHandler>();
  inbound::Options opts;
  auto served = co_await inbound::Serve(call, l, handler, opts);
  (void)served;
}

inline std::shared_ptr<base::TcpListener> listenLoopback(asio::io_context& io) {
  auto acc = base::listenTcp(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
  if (!acc) throw std::runtime_error(acc.error().message());
  return std::make_shared<base::TcpListener>(std::move(*acc));
}

inline uint16_t portOf(const base::TcpListener& l) {
  auto a = l.address();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// The record of an external proxy of this type at server ("host:port"), with the user
// name and password from the environment variables <env>_USER and <env>_PASS when set.
inline model::Proxy externalProxy(std::string type, const std::string& server,
                                  const std::string& env) {
  model::Proxy p;
  p.ID = "external";
  p.Type = std::move(type);
  p.Host = server.substr(0, server.rfind(':'));
  p.Port = std::stoi(server.substr(server.rfind(':') + 1));
  if (const char* user = std::getenv((env + "_USER").c_str())) p.Username = user;
  if (const char* pass = std::getenv((env + "_PASS").c_str())) p.Password = pass;
  return p;
}

// A sink and `servers` in-process SOCKS5 servers, each of which reaches the sink (and the
// others) directly; proxies[i] is the profile record of server i ("s0", "s1", ...).
struct Rig {
  explicit Rig(int servers = 1) {
    sink = listenLoopback(io);
    asio::co_spawn(io, sinkLoop(sink), asio::detached);
    auto [call, cancel] = base::Call().withCancel();
    stop = cancel;
    for (int i = 0; i < servers; ++i) {
      auto l = listenLoopback(io);
      asio::co_spawn(io, serveLoop(call, l), asio::detached);
      model::Proxy p;
      p.ID = "s" + std::to_string(i);
      p.Type = "socks5";
      p.Host = "127.0.0.1";
      p.Port = portOf(*l);
      proxies.push_back(p);
    }
    sinkAddr = "127.0.0.1:" + std::to_string(portOf(*sink));
  }
  ~Rig() {
    stop();
    sink->close();
    io.run_for(std::chrono::seconds(1));
  }

  // Runs task to its end on the loop.
  template <class T>
  T run(base::Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    while (!out) io.run_one();
    return std::move(*out);
  }

  asio::io_context io{1};
  std::shared_ptr<base::TcpListener> sink;
  base::Call::CancelFn stop;
  std::vector<model::Proxy> proxies;
  std::string sinkAddr;
};

// Writes req to c, then reads everything up to the end and closes: the bytes read.
inline base::Task<size_t> requestAll(base::StreamPtr c, std::string req) {
  auto w = co_await c->writeAll(asio::buffer(req));
  if (!w) throw std::runtime_error(w.error().message());
  std::vector<char> buf(64 << 10);
  size_t got = 0;
  for (;;) {
    auto n = co_await c->readSome(asio::buffer(buf));
    if (!n) break;
    got += *n;
  }
  c->close();
  co_return got;
}

// Writes kTransfer bytes, half-closes and waits for the far end to close.
inline base::Task<bool> push(base::StreamPtr c) {
  std::vector<char> chunk(64 << 10, 'x');
  for (size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
    auto w = co_await c->writeAll(asio::buffer(chunk));
    if (!w) co_return false;
  }
  (void)c->closeWrite();
  std::vector<char> buf(64);
  while (co_await c->readSome(asio::buffer(buf))) {
  }
  c->close();
  co_return true;
}

// One dial to the sink through d per iteration, closed at once.
inline void dialLoop(benchmark::State& state, Rig& rig, const DialerPtr& d) {
  for (auto _ : state) {
    auto c = rig.run(d->DialContext(base::Call(), "tcp", rig.sinkAddr));
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
    (*c)->close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// kTransfer bytes into the sink through a fresh stream of d per iteration.
inline void bulkLoop(benchmark::State& state, Rig& rig, const DialerPtr& d) {
  for (auto _ : state) {
    auto c = rig.run(d->DialContext(base::Call(), "tcp", rig.sinkAddr));
    if (!c || !rig.run(push(*c))) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

}  // namespace orvo::proxy::outbound::bench

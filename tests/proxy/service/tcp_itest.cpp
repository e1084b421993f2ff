// The first end-to-end road: the local proxy port with the engine as its handler, curl as
// the application, a dante peer as the proxy a rule picks, and a loopback acceptor standing
// in for the virtual interface so that real TLS and HTTP clients are sniffed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <boost/asio/detached.hpp>
#include <future>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/relay.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/service/outs.hpp"
#include "support/async_test.hpp"
#include "support/model_builders.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::service {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// Answers each connection's first bytes with "hello from <name>" and closes.
base::Task<void> answer(base::StreamPtr s, std::string name) {
  char buf[4096];
  (void)co_await s->readSome(asio::buffer(buf));
  std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello from " + name;
  (void)co_await s->writeAll(asio::buffer(reply));
  s->close();
}

base::Task<void> httpServer(std::shared_ptr<base::TcpListener> l, std::string name) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept(ex);
    if (!c) co_return;
    base::spawn(ex, "answer", answer(*c, name));
  }
}

// A pattern of n bytes.
std::string bulk(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 13));
  return s;
}

// Reads s to its end; the number of bytes, and whether they match want's first bytes.
base::Task<std::pair<uint64_t, bool>> drain(base::StreamPtr s, std::string want) {
  std::vector<char> buf(64 * 1024);
  uint64_t got = 0;
  bool same = true;
  for (;;) {
    auto n = co_await s->readSome(asio::buffer(buf));
    if (!n) break;
    same = same && got + *n <= want.size() && std::memcmp(buf.data(), want.data() + got, *n) == 0;
    got += *n;
  }
  co_return std::pair<uint64_t, bool>{got, same};
}

// Writes data, then half-closes.
base::Task<base::Status> sendAndFinish(base::StreamPtr s, std::string data) {
  if (auto st = co_await s->writeAll(asio::buffer(data)); !st) co_return st;
  co_return s->closeWrite();
}

// Reads each connection to its end, then answers with down and closes.
base::Task<void> bulkServer(std::shared_ptr<base::TcpListener> l, std::string down) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept(ex);
    if (!c) co_return;
    base::spawn(ex, "bulk", [](base::StreamPtr s, std::string data) -> base::Task<void> {
      (void)co_await drain(s, "");
      (void)co_await s->writeAll(asio::buffer(data));
      s->close();
    }(*c, down));
  }
}

// Stands in for the virtual interface: each accepted connection is handed to the engine
// as a captured connection to *target.
base::Task<void> captureAcceptor(std::shared_ptr<base::TcpListener> l,
                                 std::shared_ptr<core::Engine> engine,
                                 std::shared_ptr<base::AddrPort> target) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept(ex);
    if (!c) co_return;
    core::Request r;
    r.Network = "tcp";
    r.Inbound = "tun";
    r.Src = base::parseAddrPort((*c)->remoteAddress()).value_or(base::AddrPort());
    r.Local = *target;
    r.IP = target->addr();
    r.Port = target->port();
    base::spawn(ex, "captured", engine->ServeTCP(base::Call(), *c, r));
  }
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (cancel_) cancel_();
    for (auto& l : listeners_) asio::post(io_, [l] { l->close(); });
    if (served_) runOnLoop([this]() -> base::Task<void> { (void)co_await served_->result(); });
    daemons_.clear();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class F>
  void runOnLoop(F f) {
    std::promise<void> done;
    asio::co_spawn(io_, [&]() -> base::Task<void> {
      co_await f();
      done.set_value();
    }, asio::detached);
    done.get_future().wait();
  }

  // A listener on 127.0.0.1; its port goes to port.
  std::shared_ptr<base::TcpListener> listen(uint16_t& port) {
    auto l = base::listenTcp(io_.get_executor(), {ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(testing::succeeded(l));
    port = l->local_endpoint().port();
    auto tl = std::make_shared<base::TcpListener>(std::move(*l));
    listeners_.push_back(tl);
    return tl;
  }
  uint16_t webServer(std::string name) {
    uint16_t port = 0;
    auto l = listen(port);
    base::spawn(io_.get_executor(), "http", httpServer(l, std::move(name)));
    return port;
  }

  std::optional<uint16_t> dante() { return testing::startDante(daemons_, dir_, "connect"); }

  void startEngine(model::Profile p) {
    core::Deps d;
    d.Base = std::make_shared<outbound::SystemBase>();
    d.Outbounds = outboundsFactory(std::make_shared<setCloser>(io_.get_executor()), nullptr);
    engine_ = core::Engine::New(dir_.file("engine"), std::move(d)).value();
    base::Status st = engine_->apply(p);
    ASSERT_TRUE(st) << st.error().message();
  }

  // The local proxy port with the engine as its handler.
  uint16_t startLocalPort() {
    uint16_t port = 0;
    auto l = listen(port);
    auto handler = std::make_shared<inboundHandler>(
        engine_, base::AddrPort(base::parseAddr("127.0.0.1").value(), port));
    auto [call, cancel] = base::Call().withCancel();
    cancel_ = cancel;
    served_.emplace(io_.get_executor(), inbound::Serve(call, l, handler, inbound::Options{}));
    return port;
  }

  base::ProcessResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-sS", "--max-time", "20"});
    return base::runProcess(base::Call(), "curl", args, {.env = base::processEnv(), .timeout = 30s});
  }

  // The newest tracker row for a port, waiting for the engine to finish it.
  core::ConnInfo rowFor(int64_t port, std::string_view status) {
    core::ConnInfo row;
    (void)testing::waitUntil([&] {
      for (const auto& r : engine_->tracker().List(true)) {
        if (r.Port == port && r.Status == status) {
          row = r;
          return true;
        }
      }
      return false;
    });
    return row;
  }

  testing::TempDir dir_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::vector<std::shared_ptr<base::TcpListener>> listeners_;
  std::vector<testing::Daemon> daemons_;
  std::shared_ptr<core::Engine> engine_;
  base::Call::CancelFn cancel_;
  std::optional<testing::Background<base::Status>> served_;
};

model::Rule portRule(std::string id, std::string name, std::string type, uint16_t port,
                     std::string ref = "") {
  model::Rule r =
      testing::ruleRecord(std::move(id), std::move(name), std::move(type), std::move(ref));
  r.Ports = std::to_string(port);
  return r;
}

TEST_F(EndToEnd, CurlThroughTheLocalPort) {
  REQUIRE_PROGRAM(curlPath, "curl");
  auto dantePort = dante();
  if (!dantePort) return;  // the test is marked already
  uint16_t direct = webServer("direct");
  uint16_t proxied = webServer("proxied");
  uint16_t blocked = webServer("blocked");

  model::Profile p = model::Defaults("Default");
  p.Options.HandleDirect = true;
  model::Proxy d = testing::proxyRecord("d1", "socks5", "127.0.0.1", *dantePort);
  d.Label = "Dante";
  p.Proxies = std::vector<model::Proxy>{d};
  p.Rules->insert(p.Rules->begin(), {portRule("r1", "Via dante", "proxy", proxied, "d1"),
                                     portRule("r2", "Never", "block", blocked)});
  startEngine(p);
  uint16_t lp = startLocalPort();
  const std::string socks = fmt::format("127.0.0.1:{}", lp);

  auto r = curl({"--socks5", socks, fmt::format("http://127.0.0.1:{}/", direct)});
  EXPECT_FALSE(r.runErr) << r.err;
  EXPECT_EQ(r.out, "hello from direct");
  core::ConnInfo row = rowFor(direct, "closed");
  EXPECT_EQ(row.Rule, "Localhost");  // the default profile sends loopback directly
  EXPECT_EQ(row.Inbound, "system");
  EXPECT_TRUE(row.Route.empty());
  EXPECT_GT(row.Received, 0u);

  r = curl({"--socks5", socks, fmt::format("http://127.0.0.1:{}/", proxied)});
  EXPECT_FALSE(r.runErr) << r.err;
  EXPECT_EQ(r.out, "hello from proxied");
  row = rowFor(proxied, "closed");
  EXPECT_EQ(row.Rule, "Via dante");
  EXPECT_EQ(row.Via, "Dante");
  EXPECT_EQ(row.Route, std::vector<std::string>{"Dante"});

  r = curl({"--socks5", socks, fmt::format("http://127.0.0.1:{}/", blocked)});
  EXPECT_TRUE(r.runErr);
  EXPECT_NE(r.err.find("(2)"), std::string::npos) << r.err;  // SOCKS5 reply 2
  row = rowFor(blocked, "blocked");
  EXPECT_EQ(row.Rule, "Never");
}

TEST_F(EndToEnd, CapturedConnectionsAreSniffed) {
  REQUIRE_PROGRAM(curlPath, "curl");
  REQUIRE_PROGRAM(opensslPath, "openssl");
  uint16_t web = webServer("web");
  startEngine(model::Defaults("Default"));
  auto target = std::make_shared<base::AddrPort>(base::parseAddr("127.0.0.1").value(), web);
  uint16_t cp = 0;
  auto capture = listen(cp);
  base::spawn(io_.get_executor(), "capture", captureAcceptor(capture, engine_, target));

  auto r = curl({"-H", "Host: Web.Example:8080", fmt::format("http://127.0.0.1:{}/", cp)});
  EXPECT_FALSE(r.runErr) << r.err;
  EXPECT_EQ(r.out, "hello from web");
  core::ConnInfo row = rowFor(web, "closed");
  EXPECT_EQ(row.Host, "web.example");
  EXPECT_EQ(row.Sniffed, "http");
  EXPECT_EQ(row.Inbound, "tun");

  // The TLS handshake fails against the plain server; the name was read all the same.
  auto tls = base::runProcess(base::Call(), *opensslPath,
                              {"s_client", "-connect", fmt::format("127.0.0.1:{}", cp),
                               "-servername", "Secure.Example"},
                              {.env = base::processEnv(), .timeout = 30s});
  (void)testing::waitUntil([&] { return rowFor(web, "closed").Host == "secure.example"; });
  row = rowFor(web, "closed");
  EXPECT_EQ(row.Host, "secure.example");
  EXPECT_EQ(row.Sniffed, "tls");
}

// A bulk exchange both ways through the engine: whether the engine counts the connection
// or not, and whether its first bytes were looked at (sniffed), the relay moves the bytes
// between the two sockets inside the kernel, and a counted row holds every byte.
struct SpliceRoad {
  std::string name;
  bool handleDirect = false;  // the engine tracks the local port's direct connections
  bool captured = false;      // a captured connection, sniffed, instead of the local port
};

class EngineSplice : public EndToEnd, public ::testing::WithParamInterface<SpliceRoad> {};

TEST_P(EngineSplice, BulkMovesInTheKernelAndIsCounted) {
  const SpliceRoad& tc = GetParam();
  testing::SigPipe sigPipe(SIG_IGN);  // as the engine's process
  const std::string down = bulk(6 << 20);
  uint16_t sink = 0;
  auto l = listen(sink);
  base::spawn(io_.get_executor(), "sink", bulkServer(l, down));
  model::Profile p = model::Defaults("Default");
  p.Options.HandleDirect = tc.handleDirect;
  startEngine(p);
  uint16_t entry = 0;
  if (tc.captured) {
    auto target = std::make_shared<base::AddrPort>(base::parseAddr("127.0.0.1").value(), sink);
    auto capture = listen(entry);
    base::spawn(io_.get_executor(), "capture", captureAcceptor(capture, engine_, target));
  } else {
    entry = startLocalPort();
  }
  // The captured client begins as an HTTP client, which the engine sniffs.
  std::string up = tc.captured ? "GET / HTTP/1.1\r\nHost: bulk.example\r\n\r\n" : "";
  up += bulk(8 << 20);

  uint64_t before = base::relaySplicedBytes();
  runOnLoop([&]() -> base::Task<void> {
    const ip::tcp::endpoint at(ip::make_address("127.0.0.1"), entry);
    auto c = co_await base::connectTcp(base::Call(), at);
    CO_ASSERT_TRUE(testing::succeeded(c));
    base::StreamPtr client = *c;
    if (!tc.captured) {
      // SOCKS5 without authentication, CONNECT 127.0.0.1:sink.
      const uint8_t hello[] = {5, 1, 0};
      const uint8_t connect[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(sink >> 8), uint8_t(sink)};
      uint8_t reply[10];
      base::Status st = co_await client->writeAll(asio::buffer(hello));
      if (st) st = co_await base::readFull(*client, asio::buffer(reply, 2));
      if (st) st = co_await client->writeAll(asio::buffer(connect));
      if (st) st = co_await base::readFull(*client, asio::buffer(reply));
      CO_ASSERT_TRUE(testing::succeeded(st));
      EXPECT_EQ(reply[1], 0);
    }
    testing::Background<base::Status> sent(io_.get_executor(), sendAndFinish(client, up));
    auto [got, same] = co_await drain(client, down);
    EXPECT_EQ(got, down.size());
    EXPECT_TRUE(same);
    base::Status wrote = co_await sent.result();
    EXPECT_TRUE(testing::succeeded(wrote));
  });
#if defined(__linux__)
  EXPECT_GT(base::relaySplicedBytes() - before, uint64_t{4 << 20});
#endif
  if (tc.handleDirect || tc.captured) {
    core::ConnInfo row = rowFor(sink, "closed");
    EXPECT_EQ(row.Sent, up.size());
    EXPECT_EQ(row.Received, down.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, EngineSplice,
    ::testing::Values(SpliceRoad{.name = "LocalPort"},
                      SpliceRoad{.name = "LocalPortTracked", .handleDirect = true},
                      SpliceRoad{.name = "CapturedAndSniffed", .captured = true}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace orvo::proxy::service

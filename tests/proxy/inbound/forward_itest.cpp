// The local port end to end through the HTTP forwarding client: curl asks the local port
// (as an HTTP proxy and as a SOCKS5 proxy), whose handler dials through the client into
// tinyproxy, which fetches from a file server. tinyproxy sits behind a counting front of the
// test, so that a refused HTTPS request is seen to send it nothing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "base/relay.hpp"
#include "base/socket_stream.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/outbound/httpforward.hpp"
#include "proxy/outbound/outbound.hpp"
#include "support/async_test.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::inbound {
namespace {

using namespace std::chrono_literals;

// What the relays of the test's connections said: each failed write to the proxy's
// connection, as a line.
struct forwardLog {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard l(mu);
    lines.push_back(std::move(line));
  }
  bool has(std::string_view text) {
    std::lock_guard l(mu);
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Notes the failures of writes through it in the log.
class loggedWrites final : public base::StreamWrapper {
 public:
  loggedWrites(base::StreamPtr inner, std::shared_ptr<forwardLog> log)
      : StreamWrapper(std::move(inner)), log_(std::move(log)) {}
  base::Task<base::Status> writeAll(asio::const_buffer buf) override {
    auto st = co_await StreamWrapper::writeAll(buf);
    if (!st) log_->add("write: " + st.error().message());
    co_return st;
  }

 private:
  std::shared_ptr<forwardLog> log_;
};

// Dials every request through the HTTP forwarding client.
class forwardHandler final : public Handler {
 public:
  forwardHandler(outbound::DialerPtr d, std::shared_ptr<forwardLog> log)
      : d_(std::move(d)), log_(std::move(log)) {}
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call call, Request r) override {
    auto c = co_await d_->DialContext(call, "tcp", r.Dst);
    if (!c) co_return base::fail(c.error());
    co_return base::StreamPtr(std::make_shared<loggedWrites>(*c, log_));
  }
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call call, Request) override {
    co_return co_await d_->ListenPacket(call);
  }

 private:
  outbound::DialerPtr d_;
  std::shared_ptr<forwardLog> log_;
};

// Counts the bytes read through it as they come, on both read paths.
class countedReads final : public base::StreamWrapper {
 public:
  countedReads(base::StreamPtr inner, std::shared_ptr<std::atomic<uint64_t>> n)
      : StreamWrapper(std::move(inner)), n_(std::move(n)) {}
  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override {
    auto r = co_await StreamWrapper::readSome(buf);
    if (r) *n_ += *r;
    co_return r;
  }
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer buf) override {
    auto r = StreamWrapper::tryReadSome(buf);
    if (r && *r) *n_ += **r;
    return r;
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> n_;
};

// Relays each connection to port `to`, counting the bytes that go there.
base::Task<void> countingFront(std::shared_ptr<base::TcpListener> l, uint16_t to,
                               std::shared_ptr<std::atomic<uint64_t>> sent) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept(ex);
    if (!c) co_return;
    base::spawn(ex, "front",
                [](base::StreamPtr s, uint16_t port,
                   std::shared_ptr<std::atomic<uint64_t>> bytes) -> base::Task<void> {
                  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
                  auto up = co_await base::connectTcp(base::Call(), ep);
                  if (!up) co_return;
                  auto counted = std::make_shared<countedReads>(s, bytes);
                  auto r = co_await base::relay(base::Call(), counted, *up);
                  (void)r;
                }(*c, to, sent));
  }
}

// Runs curl in a thread of its own while io serves.
base::ProcessResult curlWhileServing(asio::io_context& io, std::vector<std::string> args) {
  base::ProcessResult out;
  bool done = false;
  asio::steady_timer finished(io, std::chrono::steady_clock::time_point::max());
  std::thread t([&] {
    out = base::runProcess(base::Call(), "curl", args, {.env = base::processEnv(), .timeout = 20s});
    asio::post(io, [&] {
      done = true;
      finished.cancel();
    });
  });
  testing::runTask(io, [&]() -> base::Task<void> {
    while (!done) co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));
  }());
  t.join();
  return out;
}

TEST(ForwardEndToEnd, CurlThroughTheLocalPort) {
  REQUIRE_PROGRAM(curl, "curl");
  REQUIRE_PROGRAM(tinyproxyProgram, "tinyproxy");
  testing::TempDir dir;
  std::vector<testing::Daemon> daemons;
  std::filesystem::create_directories(dir.file("www"));
  dir.write("www/hello.txt", "hello-forward\n");
  auto files = testing::startFileServer(daemons, dir, dir.file("www"));
  ASSERT_TRUE(files);
  auto tiny = testing::startOnFreePort(daemons, dir, "tinyproxy", testing::Serves::tcp, [&](uint16_t port) {
    std::string conf = dir.write(
        "tinyproxy.conf",
        fmt::format("User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\nTimeout 60\n"
                    "LogLevel Warning\nMaxClients 100\nAllow 127.0.0.1\nBasicAuth fwd fwd-pass\n",
                    port));
    return std::vector<std::string>{*tinyproxyProgram, "-d", "-c", conf};
  });
  ASSERT_TRUE(tiny);
  const uint16_t tinyPort = *tiny;

  asio::io_context io;
  auto frontListener = base::listenTcp(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(testing::succeeded(frontListener));
  uint16_t frontPort = frontListener->local_endpoint().port();
  auto front = std::make_shared<base::TcpListener>(std::move(*frontListener));
  auto toProxy = std::make_shared<std::atomic<uint64_t>>(0);
  base::spawn(io.get_executor(), "front", countingFront(front, tinyPort, toProxy));

  auto set = std::make_shared<outbound::setCore>(nullptr, outbound::Options{});
  model::Proxy p;
  p.ID = "h";
  p.Type = "http";
  p.Host = "127.0.0.1";
  p.Port = frontPort;
  p.Username = "fwd";
  p.Password = "fwd-pass";
  auto dialer =
      std::make_shared<outbound::httpDialer>(outbound::proxyBase(set, p, set->fwdDirect()));
  auto log = std::make_shared<forwardLog>();

  auto portListener = base::listenTcp(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(testing::succeeded(portListener));
  uint16_t port = portListener->local_endpoint().port();
  auto [call, cancel] = base::Call().withCancel();
  Options o;
  testing::Background<base::Status> served(
      io.get_executor(), Serve(call, std::make_shared<base::TcpListener>(std::move(*portListener)),
                               std::make_shared<forwardHandler>(dialer, log), o));

  std::string url = fmt::format("http://127.0.0.1:{}/hello.txt", *files);
  std::string local = fmt::format("127.0.0.1:{}", port);
  for (const auto& flag : {"-x", "--socks5-hostname"}) {
    auto r = curlWhileServing(io, {"-sS", "--max-time", "15", flag, local, url});
    EXPECT_FALSE(r.runErr) << flag << ": " << r.runErr.message() << ": " << r.err;
    EXPECT_EQ(r.out, "hello-forward\n") << flag;
  }
  uint64_t before = toProxy->load();
  EXPECT_GT(before, 0u);

  // TLS from the application: refused before a byte goes to the proxy.
  auto tls = curlWhileServing(io, {"-sS", "--max-time", "15", "--socks5-hostname", local,
                                   fmt::format("https://127.0.0.1:{}/hello.txt", *files)});
  EXPECT_TRUE(tls.runErr);
  EXPECT_TRUE(
      log->has("Client requested HTTPS connection. Please define a separate HTTPS "
               "proxy for this."));
  front->close();
  cancel();
  EXPECT_TRUE(testing::succeeded(testing::runTask(io, served.result())));
  testing::runTask(io, testing::settle());
  EXPECT_EQ(toProxy->load(), before);
}

}  // namespace
}  // namespace orvo::proxy::inbound

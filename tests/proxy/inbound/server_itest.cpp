// The local proxy port with real clients: curl over every SOCKS version it speaks, a
// Python SOCKS5 UDP client asking dnsmasq through an association, and clients of another
// network (a namespace pair joined by a veth link) for admission and the relay's address.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/outbound/direct.hpp"
#include "support/async_test.hpp"
#include "support/loopback.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::inbound {
namespace {

using namespace std::chrono_literals;
using orvo::testing::Background;
using orvo::testing::ip;
using orvo::testing::runTask;
using tcp = asio::ip::tcp;

constexpr std::string_view kBody = "hello, orvo\n";

// Answers every request on the connection with kBody, then closes.
base::Task<void> serveOrigin(base::StreamPtr c) {
  std::string req;
  char buf[2048];
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await c->readSome(asio::buffer(buf));
    if (!n) co_return;
    req.append(buf, *n);
  }
  std::string resp = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", kBody.size(), kBody);
  auto wrote = co_await c->writeAll(asio::buffer(resp));
  (void)wrote;
  c->close();
}

base::Task<void> origin(base::ListenerPtr l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->accept(ex);
    if (!c) co_return;
    base::spawn(ex, "origin", serveOrigin(*c));
  }
}

// Dials every request directly, as the routing engine does for a direct rule.
class DirectHandler final : public Handler {
 public:
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call call, Request r) override {
    requests.push_back(r);
    std::string network = "tcp";
    co_return co_await direct_.DialContext(call, network, r.Dst);
  }
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call call, Request r) override {
    requests.push_back(r);
    co_return co_await direct_.ListenPacket(call);
  }
  std::vector<Request> requests;

 private:
  outbound::directDialer direct_{std::make_shared<outbound::SystemBase>()};
};

// An origin server and a local proxy port, both on `host`, served on io. On the IPv4
// loopback the origin listens on ::1 too: the cases that name it "localhost" reach it there.
class Served {
 public:
  Served(asio::io_context& io, const asio::ip::address& host, Options o) : io_(io) {
    if (host == asio::ip::address(asio::ip::address_v4::loopback())) {
      auto web = orvo::testing::listenLoopbacks(io.get_executor());
      webPort = web.port;
      web_ = std::move(web.listeners);
    } else if (auto web = base::listenTcp(io.get_executor(), {host, 0})) {
      webPort = web->local_endpoint().port();
      web_.push_back(std::make_shared<base::TcpListener>(std::move(*web)));
    }
    auto proxy = base::listenTcp(io.get_executor(), {host, 0});
    if (web_.empty() || !proxy) throw std::runtime_error("cannot listen");
    proxyPort = proxy->local_endpoint().port();
    for (const auto& l : web_) base::spawn(io.get_executor(), "origin", origin(l));
    o.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    auto [call, cancel] = base::Call().withCancel();
    cancel_ = cancel;
    served_.emplace(
        io.get_executor(),
        Serve(call, std::make_shared<base::TcpListener>(std::move(*proxy)), handler, std::move(o)));
  }
  ~Served() {
    cancel_();
    EXPECT_TRUE(runTask(io_, served_->result()));
    for (const auto& l : web_) l->close();
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  uint16_t webPort = 0;
  uint16_t proxyPort = 0;
  std::shared_ptr<DirectHandler> handler = std::make_shared<DirectHandler>();

 private:
  asio::io_context& io_;
  std::vector<std::shared_ptr<base::TcpListener>> web_;
  std::optional<Background<base::Status>> served_;
  base::Call::CancelFn cancel_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// Runs a program while io serves. A thread of its own runs it: it starts in this thread's
// network namespace, where a pool thread may have been made in another.
base::ProcessResult run(asio::io_context& io, std::string program, std::vector<std::string> args) {
  base::ProcessResult out;
  bool done = false;
  asio::steady_timer finished(io, std::chrono::steady_clock::time_point::max());
  std::thread t([&] {
    out =
        base::runProcess(base::Call(), program, args, {.env = base::processEnv(), .timeout = 20s});
    asio::post(io, [&] {
      done = true;
      finished.cancel();
    });
  });
  runTask(io, [&]() -> base::Task<void> {
    while (!done) co_await finished.async_wait(asio::as_tuple(asio::use_awaitable));
  }());
  t.join();
  return out;
}

struct CurlCase {
  std::string name;
  std::string proxyFlag;    // --socks5, --socks5-hostname, --socks4, --socks4a
  std::string urlHost;      // 127.0.0.1 or localhost
  std::string username{};   // the server's
  std::string proxyUser{};  // curl's --proxy-user
  bool works = true;
  std::string protocol{};  // of the request the handler got
  std::string user{};
  std::string log{};  // a logged line that starts so
};

void PrintTo(const CurlCase& c, std::ostream* os) { *os << c.name; }

class Curl : public ::testing::TestWithParam<CurlCase> {};

TEST_P(Curl, ThroughTheLocalPort) {
  const CurlCase& tc = GetParam();
  REQUIRE_PROGRAM(curl, "curl");
  asio::io_context io;
  Served s(io, asio::ip::address_v4::loopback(), {.Username = tc.username, .Password = "s3cret"});
  std::vector<std::string> args = {"-sS", "--max-time", "10", tc.proxyFlag,
                                   fmt::format("127.0.0.1:{}", s.proxyPort)};
  if (!tc.proxyUser.empty()) args.insert(args.end(), {"--proxy-user", tc.proxyUser});
  args.push_back(fmt::format("http://{}:{}/", tc.urlHost, s.webPort));
  auto r = run(io, "curl", args);
  if (tc.works) {
    EXPECT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
    EXPECT_EQ(r.out, kBody);
    ASSERT_EQ(s.handler->requests.size(), 1u);
    const Request& req = s.handler->requests[0];
    EXPECT_EQ(req.Dst, fmt::format("{}:{}", tc.urlHost, s.webPort));
    EXPECT_EQ(req.Protocol, tc.protocol);
    EXPECT_EQ(req.User, tc.user);
    EXPECT_TRUE(req.Src.starts_with("127.0.0.1:")) << req.Src;
  } else {
    EXPECT_TRUE(r.runErr) << r.out;
    EXPECT_TRUE(s.handler->requests.empty());
  }
  if (!tc.log.empty()) {
    auto logs = s.logs();
    bool found = std::any_of(logs.begin(), logs.end(),
                             [&](const std::string& l) { return l.starts_with(tc.log); });
    EXPECT_TRUE(found) << "wanted a line starting with: " << tc.log;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, Curl,
                         ::testing::Values(CurlCase{.name = "Socks5",
                                                    .proxyFlag = "--socks5",
                                                    .urlHost = "127.0.0.1",
                                                    .protocol = "socks5"},
                                           CurlCase{.name = "Socks5Hostname",
                                                    .proxyFlag = "--socks5-hostname",
                                                    .urlHost = "localhost",
                                                    .protocol = "socks5"},
                                           CurlCase{.name = "Socks4",
                                                    .proxyFlag = "--socks4",
                                                    .urlHost = "127.0.0.1",
                                                    .protocol = "socks4"},
                                           CurlCase{.name = "Socks4a",
                                                    .proxyFlag = "--socks4a",
                                                    .urlHost = "localhost",
                                                    .protocol = "socks4"},
                                           CurlCase{.name = "Socks5SignedIn",
                                                    .proxyFlag = "--socks5-hostname",
                                                    .urlHost = "localhost",
                                                    .username = "alice",
                                                    .proxyUser = "alice:s3cret",
                                                    .protocol = "socks5",
                                                    .user = "alice"},
                                           CurlCase{.name = "Socks5WrongPassword",
                                                    .proxyFlag = "--socks5",
                                                    .urlHost = "127.0.0.1",
                                                    .username = "alice",
                                                    .proxyUser = "alice:guess",
                                                    .works = false,
                                                    .log = "refused SOCKS5 client 127.0.0.1:"},
                                           CurlCase{.name = "Socks5WithoutCredentials",
                                                    .proxyFlag = "--socks5",
                                                    .urlHost = "127.0.0.1",
                                                    .username = "alice",
                                                    .works = false,
                                                    .log = "refused SOCKS5 client 127.0.0.1:"},
                                           CurlCase{.name = "Socks4WhenSignInIsRequired",
                                                    .proxyFlag = "--socks4",
                                                    .urlHost = "127.0.0.1",
                                                    .username = "alice",
                                                    .works = false,
                                                    .log = "refused SOCKS4 client 127.0.0.1:"}),
                         [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------
// UDP associations

// dnsmasq in a folder of its own, stopped when this goes.
// Its port, or 0 after a test failure.
struct DnsPeer {
  DnsPeer()
      : port(orvo::testing::startDnsmasq(daemons, dir, {"www.dnsm.test,127.0.0.9"}).value_or(0)) {}
  orvo::testing::TempDir dir;
  std::vector<orvo::testing::Daemon> daemons;
  uint16_t port;
};

std::string dnsClient() {
  return (orvo::testing::sourceDir() / "tests/proxy/inbound/testdata/socks5_udp_dns.py").string();
}

// The one request the handler got: a datagram relay towards dnsmasq.
void expectOneRelayTo(const Served& s, uint16_t dnsPort) {
  ASSERT_EQ(s.handler->requests.size(), 1u);
  const Request& r = s.handler->requests[0];
  EXPECT_EQ(r.Network, "udp");
  EXPECT_EQ(r.Dst, fmt::format("127.0.0.1:{}", dnsPort));
  EXPECT_EQ(r.Protocol, "socks5");
}

TEST(UDPAssociation, PythonClientAsksDnsmasqThroughThePort) {
  REQUIRE_PROGRAM(python, "python3");
  REQUIRE_PROGRAM(dnsmasq, "dnsmasq");
  DnsPeer dns;
  uint16_t dnsPort = dns.port;
  ASSERT_NE(dnsPort, 0);
  // The client announces its socket's address, or 0.0.0.0:0.
  for (bool zero : {false, true}) {
    asio::io_context io;
    Served s(io, asio::ip::address_v4::loopback(), {});
    std::vector<std::string> args = {dnsClient()};
    if (zero) args.push_back("--zero");
    for (std::string a : {std::string("127.0.0.1"), std::to_string(s.proxyPort),
                          std::string("127.0.0.1"), std::to_string(dnsPort),
                          std::string("www.dnsm.test")}) {
      args.push_back(a);
    }
    auto r = run(io, *python, args);
    EXPECT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with("relay 127.0.0.1:")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n127.0.0.9\n")) << r.out;
    expectOneRelayTo(s, dnsPort);
  }
}

// ---------------------------------------------------------------------------------------
// Clients of another network

// The server's namespace (this thread enters it) holds 198.18.0.1/24, the client's
// namespace 198.18.0.2/24 (neither private nor shared address space), joined by a veth
// pair.
class OtherNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.error().empty()) {
      testing::markNetnsMissing(net_.error());
      return;
    }
    inside_.emplace(net_.app().name());
    ASSERT_TRUE(inside_->entered());
  }

  void TearDown() override { inside_.reset(); }

  // curl from the client's namespace through the port to the origin; its result.
  base::ProcessResult fetch(asio::io_context& io, const Served& s) {
    return inClient(io, {"curl", "-sS", "--max-time", "10", "--socks5",
                         fmt::format("198.18.0.1:{}", s.proxyPort),
                         fmt::format("http://198.18.0.1:{}/", s.webPort)});
  }
  // A program run in the client's namespace.
  base::ProcessResult inClient(asio::io_context& io, std::vector<std::string> command) {
    command.insert(command.begin(), {"netns", "exec", net_.peer().name()});
    return run(io, "ip", command);
  }

  const asio::ip::address kHost = asio::ip::make_address("198.18.0.1");

 private:
  testing::NetnsPair net_{{.tag = "inbound",
                           .appAddrs = {"198.18.0.1/24"},
                           .peerAddrs = {"198.18.0.2/24", "198.18.0.3/24"}}};
  std::optional<orvo::testing::EnteredNetns> inside_;
};

TEST_F(OtherNetwork, RefusedWithoutLANAccess) {
  REQUIRE_PROGRAM(curl, "curl");
  asio::io_context io;
  Served s(io, kHost, {});
  auto r = fetch(io, s);
  EXPECT_TRUE(r.runErr) << r.out;
  EXPECT_TRUE(s.handler->requests.empty());
  auto logs = s.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("refused 198.18.0.2:")) << logs[0];
  EXPECT_TRUE(logs[0].ends_with(": not an allowed client network (enable Allow LAN?)")) << logs[0];
}

TEST_F(OtherNetwork, AdmittedAsAnInterfaceNetworkWithLANAccess) {
  REQUIRE_PROGRAM(curl, "curl");
  asio::io_context io;
  // A cache of its own: the process-wide one may have listed another namespace.
  auto cache = std::make_shared<interfaceNetCache>(base::interfaceAddresses);
  Served s(io, kHost, {.AllowLAN = true, .interfaceNets = [cache] { return cache->nets(); }});
  auto r = fetch(io, s);
  EXPECT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
  EXPECT_EQ(r.out, kBody);
  ASSERT_EQ(s.handler->requests.size(), 1u);
  EXPECT_TRUE(s.handler->requests[0].Src.starts_with("198.18.0.2:"));
}

TEST_F(OtherNetwork, AdmittedByAllowWithoutLANAccess) {
  REQUIRE_PROGRAM(curl, "curl");
  asio::io_context io;
  Served s(io, kHost, {.Allow = {*base::parsePrefix("198.18.0.2/32")}});
  auto r = fetch(io, s);
  EXPECT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
  EXPECT_EQ(r.out, kBody);
}

// The relay socket is opened on the address the client reached (198.18.0.1 here), and a
// datagram from another address of the client's computer (198.18.0.3) goes nowhere, also
// when the client announced 0.0.0.0:0 (only its TCP connection's IP then tells).
TEST_F(OtherNetwork, UDPAssociationOnTheReachedAddressIgnoringOtherIPs) {
  REQUIRE_PROGRAM(python, "python3");
  REQUIRE_PROGRAM(dnsmasq, "dnsmasq");
  DnsPeer dns;
  uint16_t dnsPort = dns.port;
  ASSERT_NE(dnsPort, 0);
  asio::io_context io;
  Served s(io, kHost, {.Allow = {*base::parsePrefix("198.18.0.2/32")}});
  auto r = inClient(io, {*python, dnsClient(), "--zero", "--stray-from", "198.18.0.3", "198.18.0.1",
                         std::to_string(s.proxyPort), "127.0.0.1", std::to_string(dnsPort),
                         "www.dnsm.test"});
  EXPECT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
  EXPECT_TRUE(r.out.starts_with("relay 198.18.0.1:")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n127.0.0.9\n")) << r.out;
  // The stray datagram went first; only the client's own asked for a destination.
  expectOneRelayTo(s, dnsPort);
}

}  // namespace
}  // namespace orvo::proxy::inbound

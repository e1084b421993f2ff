// The Shadowsocks client against shadowsocks-libev's ss-server: every AEAD cipher over TCP
// (10 MiB each way through an echo server, a host name sent to the server), a wrong
// password, UDP with a DNS query to dnsmasq, and a chain through microsocks. Each test
// starts its peers on free loopback ports and skips when one is not installed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "proxy/outbound/build.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/group.hpp"
#include "proxy/outbound/shadowsocks.hpp"
#include "proxy/outbound/socks.hpp"
#include "proxy_fakes.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::runTask;
using testing::succeeded;


std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 13)) & 0xFF);
  return s;
}

class SSPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    auto l = base::listenTcp(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(succeeded(l));
    echoPort_ = l->local_endpoint().port();
    echo_ = std::make_shared<base::TcpListener>(std::move(*l));
    base::spawn(io_.get_executor(), "echo server", fakes::echoServer(echo_));
    set_ = std::make_shared<setCore>(nullptr, Options{});
  }
  void TearDown() override {
    echo_->close();
    runTask(io_, testing::settle());
    daemons_.clear();
  }

  // ss-server on a free port (TCP and UDP) with method and password.
  // timeout: seconds ss-server keeps an idle connection (one that failed to decrypt too).
  std::optional<uint16_t> ssServer(const std::string& method, const std::string& password,
                                   int timeout = 60) {
    auto bin = testing::findProgram("ss-server");
    if (!bin) return std::nullopt;
    uint16_t port = testing::freeTcpPort();
    std::string conf = dir_.write(
        "ss-" + method + ".json",
        fmt::format(R"({{ "server": "127.0.0.1", "server_port": {}, "password": "{}", )"
                    R"("method": "{}", "mode": "tcp_and_udp", "timeout": {} }})",
                    port, password, method, timeout));
    auto d = Daemon::start({*bin, "-c", conf}, dir_.file("ss-" + method + ".out"));
    if (!d) return std::nullopt;
    bool up = testing::waitTcp(port, *d) && testing::waitUdp(port, *d);
    EXPECT_TRUE(up) << d->log();
    daemons_.push_back(std::move(*d));
    if (!up) return std::nullopt;
    return port;
  }

  model::Proxy ssProxy(uint16_t port, const std::string& method, const std::string& password) {
    model::Proxy p;
    p.ID = "ss";
    p.Type = "shadowsocks";
    p.Host = "127.0.0.1";
    p.Port = port;
    p.Cipher = method;
    p.Password = password;
    p.UDP = true;
    return p;
  }

  DialerPtr ssDialerFor(model::Proxy p, DialerPtr fwd = nullptr) {
    if (!fwd) fwd = set_->fwdDirect();
    return std::make_shared<ssDialer>(proxyBase(set_, p, fwd), *lookupSSCipher(p.Cipher));
  }

  // Sends size bytes through d to the echo server at address while reading them back.
  base::Status echoThrough(const DialerPtr& d, std::string address, size_t size) {
    return runTask(io_, [&]() -> base::Task<base::Status> {
      auto ex = co_await asio::this_coro::executor;
      auto c = co_await d->DialContext(base::Call(), "tcp", address);
      if (!c) co_return base::fail(c.error());
      auto data = std::make_shared<std::string>(pattern(size));
      auto conn = *c;
      testing::Background<base::Status> wrote(
          ex, [](base::StreamPtr s, std::shared_ptr<std::string> bytes) -> base::Task<base::Status> {
            co_return co_await s->writeAll(asio::buffer(*bytes));
          }(conn, data));
      std::string got(size, '\0');
      auto r = co_await base::readFull(*conn, asio::buffer(got));
      auto w = co_await wrote.result();
      conn->close();
      if (!w) co_return w;
      if (!r) co_return r;
      if (got != *data) co_return base::fail(base::errorf("the echo differs"));
      co_return base::ok();
    }());
  }

  std::string echoAt(std::string_view host) const { return fmt::format("{}:{}", host, echoPort_); }

  asio::io_context io_{1};
  testing::TempDir dir_;
  std::shared_ptr<base::TcpListener> echo_;
  uint16_t echoPort_ = 0;
  SetCorePtr set_;
  std::vector<Daemon> daemons_;
};


TEST_F(SSPeer, EveryCipherCarriesTenMiBBothWays) {
  REQUIRE_PROGRAM(ssServerBin, "ss-server");
  for (std::string method : {"chacha20-ietf-poly1305", "aes-256-gcm", "aes-128-gcm"}) {
    SCOPED_TRACE(method);
    auto port = ssServer(method, "test-pass-123");
    ASSERT_TRUE(port);
    auto d = ssDialerFor(ssProxy(*port, method, "test-pass-123"));
    auto st = echoThrough(d, echoAt("127.0.0.1"), 10 << 20);
    EXPECT_TRUE(succeeded(st));
    // A name goes to the server, which looks it up.
    EXPECT_TRUE(succeeded(echoThrough(d, echoAt("localhost"), 100000)));
    daemons_.clear();
  }
}

TEST_F(SSPeer, WrongPasswordFailsEveryRead) {
  REQUIRE_PROGRAM(ssServerBin, "ss-server");
  // ss-server keeps reading a connection it cannot decrypt (so that a prober learns
  // nothing) and closes it when the client has finished.
  auto port = ssServer("aes-256-gcm", "test-pass-123");
  ASSERT_TRUE(port);
  auto d = ssDialerFor(ssProxy(*port, "aes-256-gcm", "not-the-password"));
  runTask(io_, [&]() -> base::Task<void> {
    auto c = co_await d->DialContext(base::Call(), "tcp", echoAt("127.0.0.1"));
    CO_ASSERT_TRUE(succeeded(c));
    auto w = co_await (*c)->writeAll(asio::buffer("hello", 5));
    EXPECT_TRUE(succeeded(w));
    EXPECT_TRUE(succeeded((*c)->closeWrite()));
    (void)(*c)->setReadDeadline(base::Clock::now() + 20s);
    std::array<char, 16> buf{};
    auto first = co_await (*c)->readSome(asio::buffer(buf));
    CO_ASSERT_TRUE(!first);
    EXPECT_TRUE(first.error().message().starts_with(
                    "shadowsocks: the server closed the connection before answering") ||
                first.error().message().starts_with("shadowsocks: decryption failed"))
        << first.error().message();
    auto second = co_await (*c)->readSome(asio::buffer(buf));
    CO_ASSERT_TRUE(!second);
    EXPECT_EQ(second.error().message(), first.error().message());
    (*c)->close();
  }());
}

TEST_F(SSPeer, DatagramsCarryADNSQuery) {
  REQUIRE_PROGRAM(ssServerBin, "ss-server");
  REQUIRE_PROGRAM(dnsmasqBin, "dnsmasq");
  auto port = ssServer("chacha20-ietf-poly1305", "udp-pass");
  ASSERT_TRUE(port);
  uint16_t dnsPort = testing::freeUdpPort();
  std::string conf = dir_.write(
      "dnsmasq.conf", fmt::format("port={}\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\n"
                                  "no-hosts\nno-poll\nkeep-in-foreground\nlog-facility=-\n"
                                  "pid-file={}\nuser=nobody\ngroup=nogroup\n"
                                  "host-record=www.dnsm.test,127.0.0.9\n",
                                  dnsPort, dir_.file("dnsmasq.pid")));
  auto dm = Daemon::start({*dnsmasqBin, "-C", conf}, dir_.file("dnsmasq.out"));
  ASSERT_TRUE(dm);
  ASSERT_TRUE(testing::waitUdp(dnsPort, *dm)) << dm->log();
  auto d = ssDialerFor(ssProxy(*port, "chacha20-ietf-poly1305", "udp-pass"));
  ASSERT_TRUE(d->SupportsUDP());
  runTask(io_, [&]() -> base::Task<void> {
    auto pc = co_await d->ListenPacket(base::Call());
    CO_ASSERT_TRUE(succeeded(pc));
    std::string q = testing::bytes({0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}) +
                    testing::bytes({3}) + "www" + testing::bytes({4}) + "dnsm" +
                    testing::bytes({4}) + "test" + testing::bytes({0, 0, 1, 0, 1});
    base::PacketAddr dnsAt = *base::parseAddrPort(fmt::format("127.0.0.1:{}", dnsPort));
    auto w = co_await (*pc)->writeTo(asio::buffer(q), dnsAt);
    CO_ASSERT_TRUE(succeeded(w));
    (void)(*pc)->setReadDeadline(base::Clock::now() + 10s);
    std::vector<char> buf(1500);
    auto got = co_await (*pc)->readFrom(asio::buffer(buf));
    CO_ASSERT_TRUE(succeeded(got));
    EXPECT_EQ(got->from, dnsAt);
    std::string answer(buf.data(), got->size);
    CO_ASSERT_TRUE(answer.size() > 16);
    EXPECT_EQ(answer.substr(0, 2), q.substr(0, 2));
    EXPECT_EQ(testing::hex(answer.substr(answer.size() - 4)), "7f 00 00 09");
    (*pc)->close();
  }());
}

TEST_F(SSPeer, BehindASOCKS5Hop) {
  REQUIRE_PROGRAM(ssServerBin, "ss-server");
  REQUIRE_PROGRAM(microsocksBin, "microsocks");
  auto port = ssServer("aes-128-gcm", "chain-pass");
  ASSERT_TRUE(port);
  uint16_t msPort = testing::freeTcpPort();
  auto ms = Daemon::start({*microsocksBin, "-i", "127.0.0.1", "-p",
                           std::to_string(msPort)},
                          dir_.file("microsocks.out"));
  ASSERT_TRUE(ms);
  ASSERT_TRUE(testing::waitTcp(msPort, *ms)) << ms->log();
  model::Proxy hop;
  hop.ID = "hop";
  hop.Type = "socks5";
  hop.Host = "127.0.0.1";
  hop.Port = msPort;
  DialerPtr first = std::make_shared<socks5Dialer>(proxyBase(set_, hop, set_->fwdDirect()));
  auto d = ssDialerFor(ssProxy(*port, "aes-128-gcm", "chain-pass"), first);
  EXPECT_FALSE(d->SupportsUDP());  // microsocks carries no UDP
  EXPECT_TRUE(succeeded(echoThrough(d, echoAt("127.0.0.1"), 1 << 20)));
}

}  // namespace
}  // namespace orvo::proxy::outbound

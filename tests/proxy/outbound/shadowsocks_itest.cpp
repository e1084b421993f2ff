// The Shadowsocks client against shadowsocks-libev's ss-server: every AEAD cipher over TCP
// (10 MiB each way through an echo server, a 10 MiB file from nginx checked by its
// SHA-256), host names sent to the server or resolved here, a wrong password, UDP with a
// DNS query to dnsmasq, and a chain through microsocks. Each test
// starts its peers on free loopback ports and skips when one is not installed.
#include "peer_fixture.hpp"
#include "proxy/outbound/build.hpp"
#include "proxy/outbound/shadowsocks.hpp"
#include "proxy/outbound/socks.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::runTask;
using testing::succeeded;

class SSPeer : public peers::PeerTest {
 protected:
  // ss-server on a free port (TCP and UDP) with method and password.
  // timeout: seconds ss-server keeps an idle connection (one that failed to decrypt too).
  std::optional<uint16_t> ssServer(const std::string& method, const std::string& password,
                                   int timeout = 60) {
    auto bin = testing::requirePeer("ss-server");
    if (!bin) return std::nullopt;
    return testing::startOnFreePort(
        daemons_, dir_, "ss-" + method, testing::Serves::tcpAndUdp, [&](uint16_t port) {
          std::string conf = dir_.write(
              "ss-" + method + ".json",
              fmt::format(R"({{ "server": "127.0.0.1", "server_port": {}, "password": "{}", )"
                          R"("method": "{}", "mode": "tcp_and_udp", "timeout": {} }})",
                          port, password, method, timeout));
          // -v: each destination is logged ("connect to HOST:PORT").
          return std::vector<std::string>{*bin, "-v", "-c", conf};
        });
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
};

TEST_F(SSPeer, EveryCipherCarriesTenMiBBothWaysAndTheFile) {
  REQUIRE_PROGRAM(ssServerBin, "ss-server");
  REQUIRE_PROGRAM(nginxBin, "nginx");
  auto files = startNginx();
  ASSERT_TRUE(files);
  for (std::string method : {"chacha20-ietf-poly1305", "aes-256-gcm", "aes-128-gcm"}) {
    SCOPED_TRACE(method);
    auto port = ssServer(method, "test-pass-123");
    ASSERT_TRUE(port);
    auto d = ssDialerFor(ssProxy(*port, method, "test-pass-123"));
    EXPECT_TRUE(succeeded(roundTrip(d, echoAt("127.0.0.1"), 10 << 20)));
    EXPECT_TRUE(succeeded(fetchBigFile(d, fmt::format("127.0.0.1:{}", *files))));
    daemons_.pop_back();  // this cipher's ss-server
  }
}

// A name goes to the server, which looks it up; with host names off it is looked up here
// and the server sees the address.
TEST_F(SSPeer, HostNamesSentOrResolvedHere) {
  REQUIRE_PROGRAM(ssServerBin, "ss-server");
  auto port = ssServer("aes-256-gcm", "names-pass");
  ASSERT_TRUE(port);
  struct Case {
    std::optional<bool> sendHostname;
    std::string serverSees;
  };
  std::vector<Case> cases = {{std::nullopt, echoAt("localhost")},
                             {true, echoAt("localhost")},
                             {false, echoAt("127.0.0.1")}};
  const testing::Daemon& server = daemons_.back();  // on the port it got, whatever its try
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverSees);
    auto p = ssProxy(*port, "aes-256-gcm", "names-pass");
    p.SendHostname = c.sendHostname;
    size_t logged = server.log().size();
    EXPECT_TRUE(succeeded(roundTrip(ssDialerFor(p), echoAt("localhost"), 1000)));
    // The line of this connection, however late ss-server writes it.
    std::string log = testing::logOnceItHolds(
        [&] { return server.log().substr(logged); },
        [&](const std::string& l) { return l.find("connect to " + c.serverSees) != std::string::npos; });
    EXPECT_NE(log.find("connect to " + c.serverSees), std::string::npos) << log;
    EXPECT_EQ(log.find("connect to localhost") != std::string::npos,
              c.serverSees.starts_with("localhost"))
        << log;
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
  auto dnsPort = startDnsmasq();
  ASSERT_TRUE(dnsPort);
  auto d = ssDialerFor(ssProxy(*port, "chacha20-ietf-poly1305", "udp-pass"));
  ASSERT_TRUE(d->SupportsUDP());
  runTask(io_, [&]() -> base::Task<void> {
    auto pc = co_await d->ListenPacket(base::Call());
    CO_ASSERT_TRUE(succeeded(pc));
    EXPECT_TRUE(succeeded(co_await dnsExchange(*pc, *dnsPort)));
    (*pc)->close();
  }());
}

TEST_F(SSPeer, BehindASOCKS5Hop) {
  REQUIRE_PROGRAM(ssServerBin, "ss-server");
  REQUIRE_PROGRAM(microsocksBin, "microsocks");
  auto port = ssServer("aes-128-gcm", "chain-pass");
  ASSERT_TRUE(port);
  auto msPort = startMicrosocks("", "");
  ASSERT_TRUE(msPort);
  model::Proxy hop;
  hop.ID = "hop";
  hop.Type = "socks5";
  hop.Host = "127.0.0.1";
  hop.Port = *msPort;
  DialerPtr first = std::make_shared<socks5Dialer>(proxyBase(set_, hop, set_->fwdDirect()));
  auto d = ssDialerFor(ssProxy(*port, "aes-128-gcm", "chain-pass"), first);
  EXPECT_FALSE(d->SupportsUDP());  // microsocks carries no UDP
  EXPECT_TRUE(succeeded(roundTrip(d, echoAt("127.0.0.1"), 1 << 20)));
}

}  // namespace
}  // namespace orvo::proxy::outbound

// The Trojan client against the trojan server (with a certificate made by the test and
// nginx as the server's fallback): a 10 MiB file checked by its SHA-256 and an echo, by
// address and by name; a DNS query to dnsmasq through the datagram frames; a wrong
// password, which the server hands to its fallback; a pinned fingerprint that does not
// match; and a chain through microsocks, which carries no UDP of its own. Each test starts
// its peers on free loopback ports and skips when one is not installed.
#include "peer_fixture.hpp"
#include "proxy/outbound/socks.hpp"
#include "proxy/outbound/trojan.hpp"
#include "support/tls_certs.hpp"

namespace orvo::proxy::outbound {
namespace {

using testing::runTask;
using testing::succeeded;

class TrojanPeer : public peers::PeerTest {
 protected:
  std::optional<uint16_t> trojanServer(const std::string& password) {
    return startTrojan(password, cert_);
  }

  model::Proxy trojanProxy(uint16_t port, const std::string& password) {
    model::Proxy p;
    p.ID = "t";
    p.Type = "trojan";
    p.Host = "127.0.0.1";
    p.Port = port;
    p.Password = password;
    p.UDP = true;
    return p;
  }

  // The dialer with TLS as the set makes it: the certificate trusted as a root, unless
  // the record pins a fingerprint.
  DialerPtr trojanDialerFor(const model::Proxy& p, DialerPtr fwd = nullptr) {
    if (!fwd) fwd = set_->fwdDirect();
    auto roots = base::CertPool::fromPEM(cert_.certPEM());
    EXPECT_TRUE(succeeded(roots));
    auto conf = tlsConfig(*roots, true, p);
    EXPECT_TRUE(succeeded(conf));
    return std::make_shared<trojanDialer>(proxyBase(set_, p, fwd, *conf));
  }

  std::string filesAt() const { return fmt::format("127.0.0.1:{}", *nginxPort_); }

  testing::TestCert cert_ = testing::selfSigned(
      {.commonName = "localhost", .dnsNames = {"localhost"}, .ips = {"127.0.0.1"}});
};

TEST_F(TrojanPeer, StreamsCarryTheFileAndAnEcho) {
  REQUIRE_PROGRAM(trojanBin, "trojan");
  REQUIRE_PROGRAM(nginxBin, "nginx");
  auto port = trojanServer("trojan-pass-1");
  ASSERT_TRUE(port);
  auto p = trojanProxy(*port, "trojan-pass-1");
  auto d = trojanDialerFor(p);
  EXPECT_TRUE(succeeded(fetchBigFile(d, filesAt())));
  auto route = roundTrip(d, echoAt("127.0.0.1"), 1 << 20);
  ASSERT_TRUE(succeeded(route));
  EXPECT_EQ(*route, std::vector<std::string>{ProxyName(p)});
  // A name goes to the server, which logs each destination it connects to.
  EXPECT_TRUE(succeeded(roundTrip(d, echoAt("localhost"))));
  const std::string requested = "requested connection to " + echoAt("localhost");
  const std::string log = testing::logOnceItHolds(
      [&] { return dir_.read("trojan.log"); },
      [&](const std::string& l) { return l.find(requested) != std::string::npos; });
  EXPECT_NE(log.find(requested), std::string::npos) << log;
  EXPECT_EQ(set_->health().get("t").status(), "ok");
}

TEST_F(TrojanPeer, DatagramsCarryADNSQuery) {
  REQUIRE_PROGRAM(trojanBin, "trojan");
  REQUIRE_PROGRAM(nginxBin, "nginx");
  REQUIRE_PROGRAM(dnsmasqBin, "dnsmasq");
  auto port = trojanServer("trojan-pass-1");
  ASSERT_TRUE(port);
  auto dnsPort = startDnsmasq();
  ASSERT_TRUE(dnsPort);
  // Trusted through its pinned fingerprint this time.
  auto p = trojanProxy(*port, "trojan-pass-1");
  p.TLS = model::TLS{.ServerName = "", .Insecure = false, .ALPN = std::nullopt,
                     .Fingerprint = cert_.sha256Hex()};
  auto d = trojanDialerFor(p);
  ASSERT_TRUE(d->SupportsUDP());
  runTask(io_, [&]() -> base::Task<void> {
    auto pc = co_await d->ListenPacket(base::Call());
    CO_ASSERT_TRUE(succeeded(pc));
    // Twice: the header goes with the first datagram only.
    EXPECT_TRUE(succeeded(co_await dnsExchange(*pc, *dnsPort)));
    EXPECT_TRUE(succeeded(co_await dnsExchange(*pc, *dnsPort)));
    (*pc)->close();
  }());
}

TEST_F(TrojanPeer, AWrongPasswordReachesTheFallback) {
  REQUIRE_PROGRAM(trojanBin, "trojan");
  REQUIRE_PROGRAM(nginxBin, "nginx");
  auto port = trojanServer("trojan-pass-1");
  ASSERT_TRUE(port);
  // The dial succeeds (nothing is answered to a request); the server passes what it got
  // to nginx, which answers the bytes it cannot read as HTTP, and the stream ends cleanly.
  auto got = httpGet(trojanDialerFor(trojanProxy(*port, "not-the-password")), filesAt(),
                     "hello.txt");
  ASSERT_TRUE(succeeded(got));
  EXPECT_TRUE(got->empty() || got->starts_with("HTTP/1.1 400")) << got->substr(0, 200);
  EXPECT_EQ(got->find("hello-peer"), std::string::npos);
}

TEST_F(TrojanPeer, AFingerprintThatDoesNotMatchFailsInTLS) {
  REQUIRE_PROGRAM(trojanBin, "trojan");
  REQUIRE_PROGRAM(nginxBin, "nginx");
  auto port = trojanServer("trojan-pass-1");
  ASSERT_TRUE(port);
  auto p = trojanProxy(*port, "trojan-pass-1");
  p.TLS = model::TLS{.ServerName = "", .Insecure = false, .ALPN = std::nullopt,
                     .Fingerprint = testing::selfSigned({.commonName = "other"}).sha256Hex()};
  auto r = roundTrip(trojanDialerFor(p), echoAt("127.0.0.1"));
  ASSERT_FALSE(r);
  const auto* e = base::as<DialError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->Stage, Stage::TLS) << r.error().message();
  EXPECT_EQ(set_->health().get("t").status(), "failed");
}

TEST_F(TrojanPeer, BehindASOCKS5HopWithoutUDP) {
  REQUIRE_PROGRAM(trojanBin, "trojan");
  REQUIRE_PROGRAM(nginxBin, "nginx");
  REQUIRE_PROGRAM(microsocksBin, "microsocks");
  REQUIRE_PROGRAM(dnsmasqBin, "dnsmasq");
  auto port = trojanServer("chain-pass");
  ASSERT_TRUE(port);
  auto msPort = startMicrosocks("", "");
  ASSERT_TRUE(msPort);
  auto dnsPort = startDnsmasq();
  ASSERT_TRUE(dnsPort);
  model::Proxy hop;
  hop.ID = "hop";
  hop.Type = "socks5";
  hop.Host = "127.0.0.1";
  hop.Port = *msPort;
  DialerPtr first = std::make_shared<socks5Dialer>(proxyBase(set_, hop, set_->fwdDirect()));
  ASSERT_FALSE(first->SupportsUDP());
  auto d = trojanDialerFor(trojanProxy(*port, "chain-pass"), first);
  // The datagrams ride on the TLS connection through the hop.
  EXPECT_TRUE(d->SupportsUDP());
  EXPECT_TRUE(succeeded(roundTrip(d, echoAt("127.0.0.1"), 1 << 20)));
  runTask(io_, [&]() -> base::Task<void> {
    auto pc = co_await d->ListenPacket(base::Call());
    CO_ASSERT_TRUE(succeeded(pc));
    EXPECT_TRUE(succeeded(co_await dnsExchange(*pc, *dnsPort)));
    (*pc)->close();
  }());
}

}  // namespace
}  // namespace orvo::proxy::outbound

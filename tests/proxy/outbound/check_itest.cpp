// The step-by-step diagnostic against real proxies: dante and microsocks (a password good
// and wrong, UDP to dnsmasq), the SOCKS server of `ssh -D` as SOCKS4, tinyproxy by CONNECT
// and as a plain HTTP proxy, ss-server and trojan with a wrong password against a TLS origin
// of the test on 127.0.0.43:443 and the echo server, and sshd with and without a pinned
// host key. Each test starts its peers on free loopback ports and skips when one is
// missing.
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "base/socket_stream.hpp"
#include "peer_fixture.hpp"
#include "proxy/outbound/check.hpp"
#include "support/tls_certs.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using fakes::stepsOf;
using peers::PeerTest;
using testing::runTask;

class CheckPeers : public PeerTest {
 protected:
  void TearDown() override {
    if (origin_) origin_->close();
    PeerTest::TearDown();
  }

  Report check(model::Proxy p, CheckOptions o) {
    if (o.Timeout <= std::chrono::nanoseconds::zero()) o.Timeout = 10s;
    return runTask(io_, Check(base::Call(), nullptr, std::move(p), std::move(o)));
  }
  CheckOptions target(std::string t) {
    CheckOptions o;
    o.Target = std::move(t);
    return o;
  }

  static model::Proxy proxy(std::string type, uint16_t port) {
    model::Proxy p;
    p.ID = "p";
    p.Type = std::move(type);
    p.Host = "127.0.0.1";
    p.Port = port;
    return p;
  }

  // A TLS server of the test on 127.0.0.43:443 that completes the handshake and closes;
  // false when the address or port cannot be had (the test then skips).
  bool startTLSOrigin() {
    auto l = base::listenTcp(io_.get_executor(), {asio::ip::make_address("127.0.0.43"), 443});
    if (!l) return false;
    origin_ = std::make_shared<base::TcpListener>(std::move(*l));
    auto ctx = testing::serverContext(cert_);
    base::spawn(io_.get_executor(), "TLS origin",
                [](std::shared_ptr<base::TcpListener> listener,
                   std::shared_ptr<SSL_CTX> serverCtx) -> base::Task<void> {
                  auto ex = co_await asio::this_coro::executor;
                  for (;;) {
                    auto c = co_await listener->accept(ex);
                    if (!c) co_return;
                    auto t = co_await testing::tlsAccept(base::Call(), *c, serverCtx);
                    if (t) (*t)->close();
                    (*c)->close();
                  }
                }(origin_, ctx));
    return true;
  }

  testing::TestCert cert_ = testing::selfSigned(
      {.commonName = "origin", .dnsNames = {"origin.test"}, .ips = {"127.0.0.43"}});
  std::shared_ptr<base::TcpListener> origin_;
};

// microsocks with its password, good and wrong; then dante with the proxy's own udp off,
// asked for UDP: the query reaches dnsmasq and the hint is appended.
TEST_F(CheckPeers, SOCKS5PasswordsAndUDP) {
  REQUIRE_PROGRAM(microsocks, "microsocks");
  auto port = startMicrosocks("msuser", "ms-pass");
  ASSERT_TRUE(port);
  auto p = proxy("socks5", *port);
  p.Username = "msuser";
  p.Password = "ms-pass";
  Report good = check(p, target(echoAt("127.0.0.1")));
  EXPECT_TRUE(good.OK) << good.Summary;
  EXPECT_EQ(stepsOf(good)[3], "Handshake and authentication ok: user name and password accepted");
  EXPECT_EQ(stepsOf(good)[4],
            "Connect to target ok: the proxy connected to " + echoAt("127.0.0.1"));
  EXPECT_EQ(good.Summary, fmt::format("{} works: a connection to {} was ready in {} ms.",
                                      ProxyName(p), echoAt("127.0.0.1"), good.LatencyMS));

  p.Password = "wrong";
  Report wrong = check(p, target(echoAt("127.0.0.1")));
  EXPECT_FALSE(wrong.OK);
  ASSERT_EQ(wrong.Steps.size(), 4u);
  EXPECT_EQ(wrong.Steps[3].Status, "fail");
  EXPECT_EQ(wrong.Recommendation, "authentication failed: check the user name and password");

  REQUIRE_PROGRAM(danted, "danted");
  REQUIRE_PROGRAM(dnsmasq, "dnsmasq");
  REQUIRE_PROGRAM(openssl, "openssl");
  std::string user = makeUser("socks-pass-1");
  testing::DanteSetup setup;
  setup.commands = "connect udpassociate bind bindreply udpreply";
  setup.login = true;
  auto dante = testing::startDante(daemons_, dir_, setup);
  auto dnsPort = startDnsmasq();
  ASSERT_TRUE(dante && dnsPort);
  auto d = proxy("socks5", *dante);
  d.Username = user;
  d.Password = "socks-pass-1";
  CheckOptions o = target(echoAt("127.0.0.1"));
  o.UDP = true;
  o.DNSServer = fmt::format("127.0.0.1:{}", *dnsPort);
  o.DNSName = std::string(kDNSName);
  Report udp = check(d, o);
  EXPECT_TRUE(udp.OK) << udp.Summary;
  const std::string& last = udp.Steps.back().Detail;
  EXPECT_TRUE(last.starts_with(
      fmt::format("www.dnsm.test → 127.0.0.9 (DNS over UDP to 127.0.0.1:{} in ", *dnsPort)))
      << last;
  EXPECT_TRUE(last.ends_with("; UDP is switched off for this proxy: switch it on to use it"))
      << last;

  d.Password = "wrong";
  Report refused = check(d, target(echoAt("127.0.0.1")));
  ASSERT_EQ(refused.Steps.size(), 4u) << refused.Summary;
  EXPECT_EQ(refused.Steps[3].Status, "fail");
  EXPECT_EQ(refused.Recommendation, "authentication failed: check the user name and password");
}

// The SOCKS server of `ssh -D` as a SOCKS4 proxy: the folded handshake, and UDP skipped.
TEST_F(CheckPeers, SSHDynamicForwardingAsSOCKS4) {
  REQUIRE_PROGRAM(ssh, "ssh");
  REQUIRE_PROGRAM(keygen, "ssh-keygen");
  auto started = startSSHDynamic();
  ASSERT_TRUE(started);
  uint16_t socksPort = *started;
  CheckOptions o = target(echoAt("127.0.0.1"));
  o.UDP = true;
  Report r = check(proxy("socks4", socksPort), o);
  EXPECT_TRUE(r.OK) << r.Summary;
  EXPECT_EQ(stepsOf(r),
            (std::vector<std::string>{
                "Resolve proxy host skip: 127.0.0.1 is an IP address",
                "Connect to proxy ok: connected to 127.0.0.1:" + std::to_string(socksPort),
                "TLS skip: not used",
                "Handshake and authentication ok: SOCKS4 has no separate handshake: "
                "the request was accepted",
                "Connect to target ok: the proxy connected to " + echoAt("127.0.0.1"),
                "HTTP request skip: not requested", "UDP skip: SOCKS4 proxies cannot carry UDP"}));
}

// tinyproxy by CONNECT (good and wrong credentials) and as a plain HTTP proxy with a local
// test URL (plain HTTP, a 407 without credentials, an https URL it cannot carry).
TEST_F(CheckPeers, Tinyproxy) {
  REQUIRE_PROGRAM(tinyproxy, "tinyproxy");
  REQUIRE_PROGRAM(nginx, "nginx");
  auto files = startNginx();
  auto started = startTinyproxy();
  ASSERT_TRUE(files && started);
  uint16_t port = *started;

  auto p = proxy("https", port);
  p.Username = "tpuser";
  p.Password = "tp-pass-1";
  Report good = check(p, target(echoAt("127.0.0.1")));
  EXPECT_TRUE(good.OK) << good.Summary;
  EXPECT_EQ(stepsOf(good)[3],
            "Handshake and authentication ok: the proxy accepted the CONNECT "
            "request and the credentials");
  p.Password = "wrong";
  Report wrong = check(p, target(echoAt("127.0.0.1")));
  ASSERT_EQ(wrong.Steps.size(), 5u);
  EXPECT_EQ(wrong.Steps[3].Status, "fail");
  EXPECT_EQ(stepsOf(wrong)[4], "Connect to target skip: not reached");
  EXPECT_TRUE(wrong.Summary.starts_with("Handshake and authentication failed: ")) << wrong.Summary;

  std::string hello = fmt::format("http://127.0.0.1:{}/hello.txt", *files);
  struct Case {
    std::string user;
    std::string url;
    std::string httpStep;  // its start
    std::string recommendation;
  };
  std::vector<Case> cases = {
      {"tpuser", hello, "HTTP request ok: " + hello + " → HTTP 200 OK in ", ""},
      {"", hello, "HTTP request fail: ",
       "The proxy requires authentication: check the user name and password."},
      {"tpuser", fmt::format("https://127.0.0.1:{}/hello.txt", *files), "HTTP request fail: ",
       "HTTP proxies only carry http:// URLs: test with an http:// URL, or define the proxy as "
       "HTTPS."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.url);
    auto h = proxy("http", port);
    h.Username = c.user;
    h.Password = c.user.empty() ? "" : "tp-pass-1";
    CheckOptions o = target(echoAt("127.0.0.1"));
    o.HTTPURL = c.url;
    Report r = check(h, o);
    ASSERT_EQ(r.Steps.size(), 6u);
    EXPECT_TRUE(stepsOf(r)[5].starts_with(c.httpStep)) << stepsOf(r)[5];
    EXPECT_EQ(r.Recommendation, c.recommendation);
    if (c.recommendation.empty()) {
      EXPECT_EQ(r.Summary, ProxyName(h) + " works for plain HTTP.");
    }
  }
}

// Shadowsocks and Trojan confirm nothing by themselves: with a wrong password the TLS
// handshake with a destination on port 443 gets no TLS back, while a request to another
// port is only sent. With the right one, TLS goes through, and ss-server relays a DNS query
// to dnsmasq although the proxy's own udp is off.
TEST_F(CheckPeers, WrongPasswordsShowOnPort443Only) {
  REQUIRE_PROGRAM(ssServer, "ss-server");
  REQUIRE_PROGRAM(trojan, "trojan");
  REQUIRE_PROGRAM(nginx, "nginx");
  REQUIRE_PROGRAM(dnsmasq, "dnsmasq");
  if (!startTLSOrigin()) GTEST_SKIP() << "127.0.0.43:443 cannot be had (root is needed)";
  auto ss = testing::startOnFreePort(
      daemons_, dir_, "ss", testing::Serves::tcpAndUdp, [&](uint16_t port) {
        std::string conf =
            dir_.write("ss.json", fmt::format(R"({{ "server": "127.0.0.1", "server_port": {}, )"
                                              R"("password": "ss-pass", "method": "aes-256-gcm", )"
                                              R"("mode": "tcp_and_udp", "timeout": 2 }})",
                                              port));
        return std::vector<std::string>{*ssServer, "-c", conf};
      });
  ASSERT_TRUE(ss);
  testing::TestCert serverCert = testing::selfSigned(
      {.commonName = "localhost", .dnsNames = {"localhost"}, .ips = {"127.0.0.1"}});
  auto trojanPort = startTrojan("tj-pass", serverCert);
  ASSERT_TRUE(trojanPort);
  auto roots = base::CertPool::fromPEM(serverCert.certPEM());
  ASSERT_TRUE(testing::succeeded(roots));

  auto ssProxy = proxy("shadowsocks", *ss);
  ssProxy.Cipher = "aes-256-gcm";
  ssProxy.Password = "wrong";
  auto tjProxy = proxy("trojan", *trojanPort);
  tjProxy.Password = "wrong";
  struct Case {
    model::Proxy proxy;
    std::string kind;
    std::string advice;
  };
  std::vector<Case> cases = {
      {ssProxy, "Shadowsocks",
       "No data came back through the server: check the password and the cipher (aes-256-gcm)."},
      {tjProxy, "Trojan", "No data came back through the server: check the password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    CheckOptions o = target("127.0.0.43:443");
    o.RootCAs = *roots;
    o.Timeout = 3s;
    Report r = check(c.proxy, o);
    ASSERT_EQ(r.Steps.size(), 5u) << r.Summary;
    EXPECT_EQ(r.Steps[4].Status, "fail");
    EXPECT_TRUE(r.Steps[4].Detail.starts_with("the tunnel to 127.0.0.43:443 does not carry data"))
        << r.Steps[4].Detail;
    EXPECT_EQ(r.Recommendation, c.advice);

    o.Target = echoAt("127.0.0.1");
    Report sent = check(c.proxy, o);
    EXPECT_TRUE(sent.OK) << sent.Summary;
    EXPECT_EQ(stepsOf(sent)[4], "Connect to target ok: request sent (" + c.kind +
                                    " does not confirm connections; use port 443 or the HTTP "
                                    "test to verify)");
  }
  // With the right password, the destination's TLS goes through both.
  ssProxy.Password = "ss-pass";
  tjProxy.Password = "tj-pass";
  for (const auto& p : {ssProxy, tjProxy}) {
    CheckOptions o = target("127.0.0.43:443");
    o.RootCAs = *roots;
    Report r = check(p, o);
    EXPECT_TRUE(r.OK) << r.Summary;
    EXPECT_EQ(stepsOf(r)[4],
              "Connect to target ok: connected to 127.0.0.43:443 through the "
              "proxy; TLS with the destination works");
    if (p.Type == "trojan") {
      EXPECT_EQ(stepsOf(r)[2], "TLS ok: TLS 1.3, certificate for localhost issued by localhost");
    }
  }
  auto dnsPort = startDnsmasq();
  ASSERT_TRUE(dnsPort);
  CheckOptions o = target(echoAt("127.0.0.1"));
  o.UDP = true;
  o.DNSServer = fmt::format("127.0.0.1:{}", *dnsPort);
  o.DNSName = std::string(kDNSName);
  ssProxy.UDP = false;
  Report udp = check(ssProxy, o);
  EXPECT_TRUE(udp.OK) << udp.Summary;
  EXPECT_TRUE(udp.Steps.back().Detail.starts_with("www.dnsm.test → 127.0.0.9 (DNS over UDP to "))
      << udp.Steps.back().Detail;
  EXPECT_TRUE(udp.Steps.back().Detail.ends_with(
      "; UDP is switched off for this proxy: switch it on to use it"));
}

// sshd with the pinned key or none; the handshake step shows the server and its key.
TEST_F(CheckPeers, SSHWithAndWithoutAPin) {
  REQUIRE_PROGRAM(keygen, "ssh-keygen");
  testing::mustRun(*keygen, {"-q", "-t", "ed25519", "-N", "", "-f", dir_.file("client")});
  std::filesystem::copy_file(dir_.file("client.pub"), dir_.file("authorized_keys"));
  auto port = startSshd();
  ASSERT_TRUE(port);
  base::ProcessOptions po;
  po.env = base::processEnv();
  auto listed = base::runProcess(base::Call(), *keygen, {"-lf", dir_.file("ssh_host.pub")}, po);
  std::istringstream words(listed.out);
  std::string bits, fp;
  words >> bits >> fp;
  ASSERT_TRUE(fp.starts_with("SHA256:")) << listed.out;
  std::ifstream keyFile(dir_.file("client"));
  std::stringstream key;
  key << keyFile.rdbuf();

  auto p = proxy("ssh", *port);
  p.Username = "root";
  p.SSHKey = key.str();
  struct Case {
    std::string pin;
    std::string ending;
  };
  for (const auto& c : std::vector<Case>{{"", "not pinned: pin it to detect a changed server)"},
                                         {fp, "matches the pinned key)"}}) {
    SCOPED_TRACE(c.pin);
    p.SSHHostKey = c.pin;
    CheckOptions o = target(echoAt("127.0.0.1"));
    o.UDP = true;
    Report r = check(p, o);
    EXPECT_TRUE(r.OK) << r.Summary;
    ASSERT_EQ(r.Steps.size(), 7u);
    const std::string& hs = r.Steps[3].Detail;
    EXPECT_TRUE(hs.starts_with("SSH-2.0-OpenSSH")) << hs;
    EXPECT_NE(hs.find(", host key " + fp + " ("), std::string::npos) << hs;
    EXPECT_TRUE(hs.ends_with(c.ending)) << hs;
    EXPECT_EQ(stepsOf(r)[4], "Connect to target ok: the proxy connected to " + echoAt("127.0.0.1"));
    EXPECT_EQ(stepsOf(r)[6], "UDP skip: SSH proxies cannot carry UDP");
  }
}

}  // namespace
}  // namespace orvo::proxy::outbound

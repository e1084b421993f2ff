// The SOCKS clients against real servers: dante (SOCKS5 with user and password, SOCKS4,
// UDP ASSOCIATE), microsocks (SOCKS5 with a password) and the SOCKS server of `ssh -D`
// (SOCKS4a), with a DNS query to dnsmasq through a SOCKS5 UDP association; and an outbound
// set's chain and failover group over microsocks. Each test starts its peers on free
// loopback ports and skips when a peer is not installed.
#include <unistd.h>

#include "base/process.hpp"
#include "peer_fixture.hpp"
#include "proxy/outbound/build.hpp"
#include "proxy/outbound/socks.hpp"
#include "support/test_account.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using peers::stageAndMsg;
using testing::mustRun;
using testing::runTask;
using testing::succeeded;

class SOCKSPeers : public peers::PeerTest {
 protected:
  // dante on a free port: user-name sign-in, or none (then it speaks SOCKS4 too).
  std::optional<uint16_t> dante(bool signIn) {
    testing::DanteSetup setup;
    setup.commands = "connect udpassociate bind bindreply udpreply";
    setup.login = signIn;
    return testing::startDante(daemons_, dir_, setup);
  }

  model::Proxy proxy(std::string type, uint16_t port, std::string id = "p") {
    model::Proxy p;
    p.ID = std::move(id);
    p.Type = std::move(type);
    p.Host = "127.0.0.1";
    p.Port = port;
    return p;
  }

  template <class D>
  DialerPtr dialer(model::Proxy p) {
    return std::make_shared<D>(proxyBase(set_, std::move(p), set_->fwdDirect()));
  }
};

TEST_F(SOCKSPeers, DanteSOCKS5WithSignIn) {
  REQUIRE_PROGRAM(danted, "danted");
  REQUIRE_PROGRAM(openssl, "openssl");  // the account's password hash
  std::string user = makeUser("socks-pass-1");
  auto port = dante(true);
  ASSERT_TRUE(port);

  auto good = proxy("socks5", *port);
  good.Username = user;
  good.Password = "socks-pass-1";
  auto route = roundTrip(dialer<socks5Dialer>(good), echoAt("127.0.0.1"));
  ASSERT_TRUE(succeeded(route));
  EXPECT_EQ(*route, std::vector<std::string>{ProxyName(good)});
  // The proxy resolves the name.
  EXPECT_TRUE(succeeded(roundTrip(dialer<socks5Dialer>(good), echoAt("localhost"))));
  EXPECT_EQ(set_->health().get("p").status(), "ok");

  auto wrong = good;
  wrong.Password = "wrong";
  auto r1 = roundTrip(dialer<socks5Dialer>(wrong), echoAt("127.0.0.1"));
  ASSERT_FALSE(r1);
  EXPECT_EQ(stageAndMsg(r1.error()), "auth: authentication failed: check the user name and password");

  auto anonymous = proxy("socks5", *port);
  auto r2 = roundTrip(dialer<socks5Dialer>(anonymous), echoAt("127.0.0.1"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(stageAndMsg(r2.error()),
            "auth: the proxy requires authentication: enter a user name and password");
  EXPECT_EQ(ReasonOf(r2.error()), 1);

  // A destination nothing listens on: the proxy's refusal, the destination's fault.
  testing::ClosedPort closed(testing::Proto::tcp);
  auto r3 = roundTrip(dialer<socks5Dialer>(good), fmt::format("127.0.0.1:{}", closed.port()));
  ASSERT_FALSE(r3);
  EXPECT_EQ(base::as<DialError>(r3.error())->Stage, Stage::Target);
  EXPECT_EQ(ReasonOf(r3.error()), base::as<DialError>(r3.error())->Reason);
  EXPECT_NE(ReasonOf(r3.error()), 0);
}

TEST_F(SOCKSPeers, DanteSOCKS4) {
  REQUIRE_PROGRAM(danted, "danted");
  auto port = dante(false);
  ASSERT_TRUE(port);
  auto p = proxy("socks4", *port);
  auto route = roundTrip(dialer<socks4Dialer>(p), echoAt("127.0.0.1"));
  ASSERT_TRUE(succeeded(route));
  EXPECT_EQ(*route, std::vector<std::string>{"proxy 127.0.0.1:" + std::to_string(*port) + " SOCKS4"});
  // A name is resolved here for SOCKS4.
  EXPECT_TRUE(succeeded(roundTrip(dialer<socks4Dialer>(p), echoAt("localhost"))));
  // dante refuses SOCKS4a: reply 91, the destination's side.
  p.SOCKS4A = true;
  auto r = roundTrip(dialer<socks4Dialer>(p), echoAt("localhost"));
  ASSERT_FALSE(r);
  const auto* e = base::as<DialError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Stage, Stage::Target);
  EXPECT_EQ(e->Code, 91);
  // The same server without sign-in speaks SOCKS5 too.
  EXPECT_TRUE(succeeded(roundTrip(dialer<socks5Dialer>(proxy("socks5", *port)), echoAt("127.0.0.1"))));
}

TEST_F(SOCKSPeers, DanteUDPAssociationCarriesADNSQuery) {
  REQUIRE_PROGRAM(danted, "danted");
  REQUIRE_PROGRAM(openssl, "openssl");  // the account's password hash
  REQUIRE_PROGRAM(dnsmasq, "dnsmasq");
  std::string user = makeUser("socks-pass-1");
  auto port = dante(true);
  ASSERT_TRUE(port);
  auto dnsPort = startDnsmasq();
  ASSERT_TRUE(dnsPort);

  // Given by name: dante announces its relay as 127.0.0.1, a loopback address, so the
  // relay becomes the proxy's own name, and datagrams go where the control connection went.
  auto p = proxy("socks5", *port);
  p.Host = "localhost";
  p.Username = user;
  p.Password = "socks-pass-1";
  p.UDP = true;
  auto d = dialer<socks5Dialer>(p);
  ASSERT_TRUE(d->SupportsUDP());
  runTask(io_, [&]() -> base::Task<void> {
    auto pc = co_await d->ListenPacket(base::Call());
    CO_ASSERT_TRUE(succeeded(pc));
    auto assoc = std::dynamic_pointer_cast<socks5PacketConn>(*pc);
    CO_ASSERT_TRUE(assoc != nullptr);
    EXPECT_TRUE(assoc->relay().starts_with("127.0.0.1:")) << assoc->relay();
    EXPECT_TRUE(succeeded(co_await dnsExchange(*pc, *dnsPort)));
    (*pc)->close();
  }());
  EXPECT_EQ(set_->health().get("p").status(), "ok");
}

TEST_F(SOCKSPeers, MicrosocksSOCKS5) {
  REQUIRE_PROGRAM(microsocks, "microsocks");
  auto started = startMicrosocks("msuser", "ms-pass-1");
  ASSERT_TRUE(started);
  uint16_t port = *started;
  auto p = proxy("socks5", port);
  p.Username = "msuser";
  p.Password = "ms-pass-1";
  EXPECT_TRUE(succeeded(roundTrip(dialer<socks5Dialer>(p), echoAt("localhost"))));
  p.SendHostname = false;  // resolved here, sent as an address
  EXPECT_TRUE(succeeded(roundTrip(dialer<socks5Dialer>(p), echoAt("localhost"))));

  p.Password = "bad";
  auto r = roundTrip(dialer<socks5Dialer>(p), echoAt("127.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(base::as<DialError>(r.error())->Stage, Stage::Auth) << r.error().message();
  EXPECT_EQ(base::as<DialError>(r.error())->Msg, "authentication failed: check the user name and password");

  // microsocks has no SOCKS4: it closes the connection.
  auto r4 = roundTrip(dialer<socks4Dialer>(proxy("socks4", port)), echoAt("127.0.0.1"));
  ASSERT_FALSE(r4);
  EXPECT_EQ(base::as<DialError>(r4.error())->Stage, Stage::Handshake) << r4.error().message();
}

TEST_F(SOCKSPeers, SSHDynamicForwardingSOCKS4a) {
  REQUIRE_PROGRAM(ssh, "ssh");
  REQUIRE_PROGRAM(keygen, "ssh-keygen");
  auto started = startSSHDynamic();
  ASSERT_TRUE(started);
  uint16_t socksPort = *started;
  auto p = proxy("socks4", socksPort);
  p.SOCKS4A = true;
  auto route = roundTrip(dialer<socks4Dialer>(p), echoAt("localhost"));
  ASSERT_TRUE(succeeded(route));
  EXPECT_EQ(*route, std::vector<std::string>{"proxy 127.0.0.1:" + std::to_string(socksPort) + " SOCKS4A"});
  EXPECT_TRUE(succeeded(roundTrip(dialer<socks5Dialer>(proxy("socks5", socksPort)), echoAt("localhost"))));
}

TEST_F(SOCKSPeers, SetChainThroughTwoServers) {
  REQUIRE_PROGRAM(microsocks, "microsocks");
  auto first = startMicrosocks("", "");
  auto second = startMicrosocks("chainuser", "chain-pass");
  ASSERT_TRUE(first && second);
  auto a = proxy("socks5", *first, "a");
  a.Label = "First";
  auto b = proxy("socks5", *second, "b");
  b.Label = "Second";
  b.Username = "chainuser";
  b.Password = "chain-pass";
  model::Group chain;
  chain.ID = "c";
  chain.Name = "Chain";
  chain.Type = "chain";
  chain.Members = {{"a", true}, {"b", true}};
  model::Profile prof;
  prof.Proxies = {a, b};
  prof.Groups = {chain};
  auto s = Set::Build(nullptr, prof, {});
  ASSERT_TRUE(succeeded(s));
  auto route = roundTrip((*s)->Get("c"), echoAt("localhost"));
  ASSERT_TRUE(succeeded(route));
  EXPECT_EQ(*route, (std::vector<std::string>{"Chain", "First", "Second"}));
  EXPECT_EQ((*s)->health().get("c").status(), "ok");
  EXPECT_EQ((*s)->health().get("b").status(), "unknown");  // B's own record is for B direct

  // A wrong password at the second hop is that hop's failure, through the first.
  prof.Proxies->at(1).Password = "wrong";
  auto bad = Set::Build(nullptr, prof, {});
  ASSERT_TRUE(succeeded(bad));
  auto r = roundTrip((*bad)->Get("c"), echoAt("127.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Second: authentication failed: check the user name and password");
  EXPECT_EQ((*bad)->health().get("c").status(), "failed");
  runTask(io_, (*s)->Close());
  runTask(io_, (*bad)->Close());
}

TEST_F(SOCKSPeers, SetGroupSkipsADeadMember) {
  REQUIRE_PROGRAM(microsocks, "microsocks");
  auto live = startMicrosocks("", "");
  ASSERT_TRUE(live);
  testing::ClosedPort closed(testing::Proto::tcp);
  auto dead = proxy("socks5", closed.port(), "dead");
  dead.Label = "Dead";
  auto up = proxy("socks5", *live, "live");
  up.Label = "Live";
  model::Group g;
  g.ID = "g";
  g.Name = "G";
  g.Type = "failover";
  g.Members = {{"dead", true}, {"live", true}};
  model::Profile prof;
  prof.Proxies = {dead, up};
  prof.Groups = {g};
  std::vector<std::string> logs;
  Options o;
  o.Logf = [&logs](std::string_view line) { logs.emplace_back(line); };
  auto s = Set::Build(nullptr, prof, o);
  ASSERT_TRUE(succeeded(s));
  for (int i = 0; i < 2; ++i) {
    auto route = roundTrip((*s)->Get("g"), echoAt("127.0.0.1"));
    ASSERT_TRUE(succeeded(route));
    EXPECT_EQ(*route, (std::vector<std::string>{"G", "Live"}));
  }
  // The dead member was tried once, logged once; the group moved to the live one.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].starts_with("(G) Dead failed: Dead: the proxy server 127.0.0.1:")) << logs[0];
  EXPECT_EQ(logs[1], "(G) Failover - New active proxy is Live");
  EXPECT_EQ((*s)->health().get("dead").status(), "failed");
  EXPECT_EQ((*s)->health().get("g").status(), "ok");
  runTask(io_, (*s)->Close());
}

TEST_F(SOCKSPeers, NothingListens) {
  testing::ClosedPort closed(testing::Proto::tcp);
  const uint16_t port = closed.port();
  auto r = roundTrip(dialer<socks5Dialer>(proxy("socks5", port)), echoAt("127.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(stageAndMsg(r.error()),
            fmt::format("connect: the proxy server 127.0.0.1:{} refused the connection (is it "
                        "running, and is the port right?)",
                        port));
  EXPECT_EQ(set_->health().get("p").status(), "failed");
}

}  // namespace
}  // namespace orvo::proxy::outbound

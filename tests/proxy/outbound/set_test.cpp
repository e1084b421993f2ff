// The outbound set over scripted SOCKS servers: what Build makes of a profile (instances
// per forwarder, interface-bound first hops, chains, groups, kinds without a client yet),
// Select, Close, and the routes of what the nodes return.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "proxy/outbound/build.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/httpconnect.hpp"
#include "proxy/outbound/proxy.hpp"
#include "proxy_fakes.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using fakes::PipeBase;
using fakes::Turn;
using testing::bytes;
using testing::runTask;
using testing::succeeded;
using Route = std::vector<std::string>;

model::Proxy socks(std::string id, std::string host, std::string label) {
  auto p = testing::proxyRecord(std::move(id), "socks5", std::move(host), 1080);
  p.Label = std::move(label);
  return p;
}

// A group named for its id in capitals.
model::Group setGroup(std::string id, std::string type, std::vector<std::string> members) {
  std::string name = id;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return testing::groupRecord(std::move(id), std::move(name), std::move(type),
                              testing::enabledMembers(std::move(members)));
}

// The SOCKS5 exchange of a CONNECT to an IPv4 destination.
std::vector<Turn> connect5(std::array<uint8_t, 4> ip, uint16_t port) {
  return {{bytes({5, 1, 0}), bytes({5, 0})},
          {bytes({5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3], static_cast<uint8_t>(port >> 8),
                  static_cast<uint8_t>(port & 0xFF)}),
           bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}};
}
// A server that takes CONNECTs in turn on one stream (a chain's hops), then echoes.
PipeBase::Server hops(std::vector<std::vector<Turn>> exchanges) {
  std::vector<Turn> all;
  for (auto& e : exchanges) all.insert(all.end(), e.begin(), e.end());
  return fakes::script(all);
}

const std::array<uint8_t, 4> kDest = {192, 0, 2, 1};
const std::string kDestText = "192.0.2.1:80";

class SetTest : public ::testing::Test {
 protected:
  std::shared_ptr<Set> build(std::vector<model::Proxy> proxies, std::vector<model::Group> groups = {},
                             Options o = {}) {
    model::Profile p;
    p.Proxies = std::move(proxies);
    p.Groups = std::move(groups);
    if (!o.Logf) o.Logf = [this](std::string_view line) { logs_.emplace_back(line); };
    auto s = Set::Build(pipes_, p, o);
    EXPECT_TRUE(succeeded(s));
    return s ? *s : nullptr;
  }
  base::Result<base::StreamPtr> dial(const std::shared_ptr<Set>& s, const std::string& id) {
    auto d = s->Get(id);
    EXPECT_NE(d, nullptr) << id;
    return runTask(io_, d->DialContext(base::Call(), "tcp", kDestText));
  }
  Route routeOf(const std::shared_ptr<Set>& s, const std::string& id) {
    auto c = dial(s, id);
    if (!c) return {c.error().message()};
    auto r = RouteOf(c->get());
    (*c)->close();
    return r.value_or(Route{"<none>"});
  }

  asio::io_context io_{1};
  std::shared_ptr<PipeBase> pipes_ = std::make_shared<PipeBase>();
  std::vector<std::string> logs_;
};

TEST_F(SetTest, EmptyProfileAndFailures) {
  auto empty = build({});
  EXPECT_TRUE(empty->order().empty());
  EXPECT_EQ(empty->Get("anything"), nullptr);

  // A profile the check refuses builds nothing; the error has one problem per line.
  model::Profile bad;
  bad.Proxies = {testing::proxyRecord("p", "socks5", "", 0)};
  auto refused = Set::Build(pipes_, bad, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "proxy \"p\" (proxy :0 SOCKS5): the proxy server address is empty\n"
            "proxy \"p\" (proxy :0 SOCKS5): Invalid Port number.");

  // A failure while building (TLS settings the check does not look at) fails the build.
  auto p = socks("p", "10.0.0.1", "");
  p.TLS.emplace();
  p.TLS->ALPN = std::vector<std::string>{std::string(300, 'h')};
  model::Profile odd;
  odd.Proxies = {socks("a", "10.0.0.9", ""), p};
  auto failed = Set::Build(pipes_, odd, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "tls: invalid ALPN protocol name of 300 bytes");
}

TEST_F(SetTest, OptionsAndOrder) {
  Options o;
  o.SSHKeepAlive = -1s;
  auto s = build({socks("b", "10.0.0.2", ""), socks("a", "10.0.0.1", "")},
                 {setGroup("z", "select", {"a"}), setGroup("y", "chain", {"b"})}, o);
  EXPECT_EQ(s->order(), (std::vector<std::string>{"b", "a", "z", "y"}));
  EXPECT_EQ(s->options().SSHKeepAlive, -1s);
  EXPECT_EQ(s->options().ConnectTimeout, 15s);
  EXPECT_EQ(s->options().ProbeTimeout, 10s);
  EXPECT_EQ(s->options().TestURL, kDefaultTestURL);
  EXPECT_EQ(build({})->options().SSHKeepAlive, 30s);

  auto withURL = setGroup("u", "urltest", {"a"});
  withURL.TestURL = "https://check.example/204";
  auto t = build({socks("a", "10.0.0.1", "")}, {withURL, setGroup("f", "failover", {"a"})});
  EXPECT_EQ(t->testURL("u"), "https://check.example/204");
  EXPECT_EQ(t->testURL("f"), kDefaultTestURL);
  EXPECT_EQ(t->testURL("a"), kDefaultTestURL);
}

TEST_F(SetTest, ChainsDialHopByHop) {
  pipes_->servers["10.0.0.1:1080"] = hops({connect5({10, 0, 0, 2}, 1080), connect5(kDest, 80)});
  auto ch = setGroup("c", "chain", {"a", "b"});
  auto s = build({socks("a", "10.0.0.1", "A"), socks("b", "10.0.0.2", "B")},
                 {ch, setGroup("g", "select", {"c"})});
  EXPECT_EQ(routeOf(s, "c"), (Route{"C", "A", "B"}));
  EXPECT_EQ(routeOf(s, "g"), (Route{"G", "C", "A", "B"}));
  // The chain's hop B is an instance of its own: reached through A, its dials do not count
  // for B; the chain's do count for the chain (and the proxy reached directly for itself).
  EXPECT_EQ(s->health().get("b").status(), "unknown");
  EXPECT_EQ(s->health().get("a").status(), "ok");
  EXPECT_EQ(s->health().get("c").status(), "ok");
  // B reached directly is another dialer.
  pipes_->servers["10.0.0.2:1080"] = hops({connect5(kDest, 80)});
  EXPECT_EQ(routeOf(s, "b"), Route{"B"});
  EXPECT_EQ(s->health().get("b").status(), "ok");
}

TEST_F(SetTest, EmptyChainsAndDirectFallback) {
  pipes_->servers[kDestText] = fakes::script({});
  auto outer = setGroup("outer", "chain", {"e1", "e2"});
  auto fo = setGroup("f", "failover", {"dead"});
  fo.DirectIfAllFail = true;
  pipes_->failures["10.0.0.9:1080"] = fakes::sysError(ECONNREFUSED, "10.0.0.9:1080");
  auto s = build({socks("dead", "10.0.0.9", "Dead")},
                 {setGroup("e1", "chain", {}), setGroup("e2", "chain", {"e1"}), outer, fo});
  EXPECT_EQ(routeOf(s, "outer"), (Route{"OUTER", "Direct"}));
  EXPECT_EQ(routeOf(s, "f"), (Route{"F", "Direct"}));
  // The member's failure is logged although the proxy recorded it in the shared table
  // before the group heard of it.
  EXPECT_EQ(logs_, std::vector<std::string>{
                       "(F) Dead failed: Dead: the proxy server 10.0.0.9:1080 refused the "
                       "connection (is it running, and is the port right?): dial tcp "
                       "10.0.0.9:1080: connect: connection refused"});
  // Within its window the member is not tried again: the group goes direct at once.
  logs_.clear();
  pipes_->dials.clear();
  EXPECT_EQ(routeOf(s, "f"), (Route{"F", "Direct"}));
  ASSERT_EQ(pipes_->dials.size(), 1u);
  EXPECT_EQ(pipes_->dials[0].address, kDestText);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(SetTest, OneInstancePerForwarder) {
  auto s = build({socks("a", "10.0.0.1", ""), socks("b", "10.0.0.2", "")},
                 {setGroup("g1", "failover", {"a", "b"}), setGroup("g2", "loadbalance", {"b"}),
                  setGroup("c", "chain", {"a", "b"})});
  auto g1 = std::dynamic_pointer_cast<policyDialer>(s->Get("g1"));
  auto g2 = std::dynamic_pointer_cast<policyDialer>(s->Get("g2"));
  ASSERT_TRUE(g1 && g2);
  EXPECT_EQ(g1->members()[0].d, s->Get("a"));
  EXPECT_EQ(g1->members()[1].d, s->Get("b"));
  EXPECT_EQ(g2->members()[0].d, s->Get("b"));
  // Group settings: 5 s per member and 300 s window by default, no time-out for "select".
  EXPECT_EQ(g1->timeout(), 5s);
  EXPECT_EQ(g1->interval(), 300s);
  auto sel = build({socks("a", "10.0.0.1", "")}, {setGroup("s", "select", {"a"})});
  EXPECT_EQ(std::dynamic_pointer_cast<policyDialer>(sel->Get("s"))->timeout(), 0s);
}

TEST_F(SetTest, InterfacesOfFirstHops) {
  auto a = socks("a", "10.0.0.1", "A");
  a.Interface = "eth7";
  auto b = socks("b", "10.0.0.2", "B");
  b.Interface = "eth7";
  auto c = socks("c", "10.0.0.3", "C");
  c.Interface = "eth9";
  auto s = build({a, b, c}, {setGroup("ch", "chain", {"a", "c"})});
  auto fwdOf = [&](const std::string& id) {
    return dynamic_cast<const proxyBase&>(*s->Get(id)).forwarder();
  };
  EXPECT_EQ(fwdOf("a"), fwdOf("b"));
  EXPECT_NE(fwdOf("a"), fwdOf("c"));
  // C behind A leaves through A, not through its own interface.
  pipes_->servers["10.0.0.1:1080"] = hops({connect5({10, 0, 0, 3}, 1080), connect5(kDest, 80)});
  ASSERT_TRUE(succeeded(dial(s, "ch")));
  ASSERT_EQ(pipes_->dials.size(), 1u);
  EXPECT_EQ(pipes_->dials[0].address, "10.0.0.1:1080");
  EXPECT_EQ(pipes_->dials[0].iface, "eth7");
}

TEST_F(SetTest, Select) {
  pipes_->servers["10.0.0.1:1080"] = hops({connect5(kDest, 80)});
  pipes_->servers["10.0.0.2:1080"] = hops({connect5(kDest, 80)});
  auto g = setGroup("g", "select", {"a", "b"});
  g.Members->push_back({"c", false});
  g.Selected = "a";
  auto s = build({socks("a", "10.0.0.1", "A"), socks("b", "10.0.0.2", "B"), socks("c", "10.0.0.3", "C")},
                 {g, setGroup("f", "failover", {"a"})});
  EXPECT_EQ(routeOf(s, "g"), (Route{"G", "A"}));

  struct Case {
    std::string group, member, want;
  };
  std::vector<Case> cases = {
      {"nope", "a", "unknown group \"nope\""},
      {"f", "a", "group \"F\" is a failover group: only select groups are switched by hand"},
      {"g", "c", "\"c\" is not an enabled member of group \"G\""},
      {"g", "x", "\"x\" is not an enabled member of group \"G\""},
  };
  for (const auto& c : cases) {
    auto r = s->Select(c.group, c.member);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  logs_.clear();
  ASSERT_TRUE(succeeded(s->Select("g", "a")));  // already chosen: nothing to tell
  EXPECT_TRUE(logs_.empty());
  ASSERT_TRUE(succeeded(s->Select("g", "b")));
  EXPECT_EQ(logs_, std::vector<std::string>{"(G) selected B"});
  EXPECT_EQ(routeOf(s, "g"), (Route{"G", "B"}));
}

TEST_F(SetTest, TrojanWithoutItsUDPSwitchCarriesNoDatagrams) {
  auto trojan = testing::proxyRecord("t", "trojan", "10.0.0.3", 443);
  trojan.Password = "pw";
  auto s = build({trojan, socks("s", "10.0.0.2", "S")}, {setGroup("g", "failover", {"t", "s"})});
  EXPECT_FALSE(s->Get("t")->SupportsUDP());
  EXPECT_TRUE(testing::failedWith(runTask(io_, s->Get("t")->ListenPacket(base::Call())),
                                  errUDPUnsupported()));
}

TEST_F(SetTest, HTTPSProxiesSpeakCONNECT) {
  pipes_->servers["10.0.0.4:8080"] =
      fakes::script({{connectRequest(kDestText, "", ""),
                      "HTTP/1.1 200 Connection established\r\n\r\n"}});
  auto p = testing::proxyRecord("h", "https", "10.0.0.4", 8080);
  p.Label = "H";
  auto s = build({p});
  EXPECT_EQ(routeOf(s, "h"), Route{"H"});
}

// A forwarding proxy: the dial sends nothing; the first request goes out rewritten.
TEST_F(SetTest, HTTPProxiesForwardRequests) {
  pipes_->servers["10.0.0.5:3128"] =
      fakes::script({{"GET http://" + std::string(kDestText) + "/x HTTP/1.1\r\n\r\n",
                      "HTTP/1.1 204 No\r\n\r\n"}});
  auto p = testing::proxyRecord("h", "http", "10.0.0.5", 3128);
  p.Label = "H";
  auto s = build({p});
  EXPECT_FALSE(s->Get("h")->SupportsUDP());
  EXPECT_TRUE(testing::failedWith(runTask(io_, s->Get("h")->ListenPacket(base::Call())),
                                  errUDPUnsupported()));
  auto c = dial(s, "h");
  ASSERT_TRUE(succeeded(c));
  EXPECT_EQ(RouteOf(c->get()), Route{"H"});
  ASSERT_TRUE(succeeded(runTask(io_, (*c)->writeAll(asio::buffer("GET /x HTTP/1.1\r\n\r\n", 19)))));
  EXPECT_EQ(fakes::readN(io_, *c, 19), "HTTP/1.1 204 No\r\n\r\n");
  (*c)->close();
}

TEST_F(SetTest, CloseStopsEveryNode) {
  auto s = build({socks("a", "10.0.0.1", "")},
                 {setGroup("g", "loadbalance", {"a"}), setGroup("c", "chain", {"a"})});
  runTask(io_, s->Close());
  runTask(io_, s->Close());  // the second call does nothing
  for (const auto& id : s->order()) {
    EXPECT_TRUE(testing::failedWith(dial(s, id), errSetClosed())) << id;
  }
  EXPECT_TRUE(pipes_->dials.empty());
}

}  // namespace
}  // namespace orvo::proxy::outbound

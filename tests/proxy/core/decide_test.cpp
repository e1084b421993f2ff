/*
 * Checks how the engine decides a route for one connection, then covers the helpers that name and
 * report that decision. `routing()` builds a profile with proxies, a group, rules of each action
 * and both exclusions, and `req` builds a `Request`. `DecideTest` wires fake process lookup and
 * name resolution into `Deps`, builds a fresh engine in a temporary directory, and drives the
 * `decide` coroutine to completion on its `io_context`. Further tests cover the DNS mode chosen
 * per name, resolution with caching and a deadline, the destination handed to a proxy, and
 * rendering a decision as connection info.
 */
#include "proxy/core/decide.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "engine_fakes.hpp"
#include "proxy/core/engine.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/model_builders.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;
using base::Addr;
using testing::runTask;

// Two proxies, a group, rules of every action and both exclusions.
model::Profile routing() {
  model::Profile p = model::Defaults("Default");
  // Local mode lets a name be resolved before matching, which the address rule "Nets" relies on in
  // the Decisions cases.
  p.DNS.Mode = "local";
  model::Proxy socks = testing::proxyRecord("p1", "socks5", "2001:db8::1", 1080);
  model::Proxy office = testing::proxyRecord("p2", "http", "office-proxy.example", 3128);
  office.Label = "Office";
  p.Proxies = std::vector<model::Proxy>{socks, office};
  model::Group fast;
  fast.ID = "g1";
  fast.Name = "Fast";
  fast.Type = "select";
  p.Groups = std::vector<model::Group>{fast};

  model::Rule browsers = testing::ruleRecord("r1", "Browsers", "proxy", "p1");
  browsers.Apps = "firefox";
  model::Rule corp = testing::ruleRecord("r2", "Corp", "proxy", "g1");
  corp.Hosts = "+.corp.example";
  corp.DNS = "remote";
  model::Rule nets = testing::ruleRecord("r3", "Nets", "direct");
  nets.Hosts = "10.0.0.0/8";
  model::Rule ads = testing::ruleRecord("r4", "Ads", "block");
  ads.Hosts = "ads.example";
  model::Rule office2 = testing::ruleRecord("r5", "Office", "proxy", "p2");
  office2.Hosts = "+.office.example";
  // These five go ahead of the rules the defaults bring, whose last one the tests below treat as
  // the default rule.
  p.Rules->insert(p.Rules->begin(), {browsers, corp, nets, ads, office2});
  p.Options.ExcludeApps = "backupd";
  p.Options.ExcludeHosts = "skip.example";
  return p;
}

Request req(std::string inbound, uint16_t srcPort, std::string host, Addr dst = Addr(),
            int64_t port = 443) {
  Request r;
  r.Network = "tcp";
  r.Inbound = inbound;
  // Only "lan" requests come from a 192.168 address; Decisions checks that no lookup ever carried
  // one.
  r.Src = base::AddrPort(inbound == "lan" ? ip("192.168.1.20") : ip("127.0.0.1"), srcPort);
  r.Local = base::AddrPort(ip("127.0.0.1"), 7890);
  r.Host = std::move(host);
  r.IP = std::move(dst);
  r.Port = port;
  return r;
}

class DecideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ports map to processes: 1002 is the excluded backupd, 1003 belongs to bob and not the owner
    // "me", and 1009 has no process at all.
    lookup_->byPort[1001] = process(101, "firefox", "me");
    lookup_->byPort[1002] = process(102, "backupd", "me");
    lookup_->byPort[1003] = process(103, "curl", "bob");
    lookup_->byPort[1004] = process(104, "mail", "me");
    resolver_->fallback = Addr();
    resolver_->answers["example.com"] = {ip("93.184.216.34"), ip("2606:2800:220:1::1")};
    resolver_->answers["intranet.example"] = {ip("10.9.9.9")};
  }

  Deps deps() {
    Deps d;
    // The lambda holds the fixture's `FakeLookup`, so every question the engine asks lands in
    // `lookup_->asked` for the tests to inspect.
    d.Lookup = [l = lookup_](std::string_view n, const base::AddrPort& s,
                             const base::AddrPort& loc) { return (*l)(n, s, loc); };
    d.Resolver = resolver_;
    // An application counts as the owner's only when its user is "me".
    d.IsOwner = [](const AppInfo& app) { return app.User == "me"; };
    return d;
  }
  std::shared_ptr<Engine> make(Deps d, const model::Profile& p) {
    return engineWith(dir_.path(), std::move(d), p);
  }
  decision decide(const std::shared_ptr<Engine>& e, Request r) {
    // `runTask` runs `io_` until the decision coroutine finishes and returns its result.
    return runTask(io_, steps(e).decide(base::Call(), std::move(r)));
  }

  testing::TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<FakeLookup> lookup_ = std::make_shared<FakeLookup>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
};

TEST_F(DecideTest, Decisions) {
  auto e = make(deps(), routing());
  // A placeholder address is drawn for ads.example up front, so a request that carries only this
  // address can be mapped back to the name.
  const Addr adsPlaceholder = e->fakePool()->Lookup("ads.example", false);
  ASSERT_TRUE(adsPlaceholder.isValid());
  const Addr mapped = ip("::ffff:10.1.2.3");
  steps(e).passive().put(ip("93.184.216.99"), "ads.example");

  struct Case {
    std::string name;
    Request request;
    std::string rule, host, ip, via, dns;
    bool untracked = false;
  };
  // Each case gives the expected rule name, the normalised host (lower case, trailing dot
  // removed), the address matched on, the proxy or group shown as "via", the DNS mode and whether
  // the connection goes untracked.
  const Case cases[] = {
      {"an application rule through a proxy; the name resolved for the address rule",
       req("tun", 1001, "Example.COM."), "Browsers", "example.com", "93.184.216.34",
       "[2001:db8::1]:1080 SOCKS5", "local"},
      {"an unknown process on the local port is the owner's", req("system", 1009, "example.net"),
       "Default", "example.net", "", "", "local"},
      {"an unknown process under TUN counts as another account's",
       req("tun", 1009, "example.net"), "Other user", "example.net", "", "", "local", true},
      {"another account's process", req("system", 1003, "example.net"), "Other user",
       "example.net", "", "", "local", true},
      {"another device is never looked up", req("lan", 1001, "example.com"), "Default",
       "example.com", "93.184.216.34", "", "local"},
      {"an excluded application", req("tun", 1002, "example.com"), "Excluded", "example.com", "",
       "", "local", true},
      {"an excluded host", req("tun", 1001, "SKIP.example"), "Excluded", "skip.example", "", "",
       "local", true},
      {"a rule that resolves remotely, through a group", req("system", 1009, "www.corp.example"),
       "Corp", "www.corp.example", "", "Fast", "remote"},
      {"a host written as an address", req("system", 1009, "10.1.2.3"), "Nets", "", "10.1.2.3",
       "", "local"},
      {"an IPv4-mapped address", req("system", 1009, "", mapped), "Nets", "", "10.1.2.3", "",
       "local"},
      {"a name resolved before matching", req("system", 1009, "intranet.example"), "Nets",
       "intranet.example", "10.9.9.9", "", "local"},
      {"a placeholder turned back into its name", req("tun", 1004, "", adsPlaceholder), "Ads",
       "ads.example", "", "", "local"},
      {"a name with a placeholder keeps the name", req("tun", 1004, "x.office.example",
                                                       adsPlaceholder),
       "Office", "x.office.example", "", "Office", "local"},
      {"a placeholder the pool does not know", req("tun", 1004, "", ip("198.19.255.200")),
       "Default", "", "", "", "local"},
      {"an address the passive memory names", req("tun", 1004, "", ip("93.184.216.99")), "Ads",
       "ads.example", "93.184.216.99", "", "local"},
      {"an address nobody names", req("tun", 1004, "", ip("8.8.4.4")), "Default", "", "8.8.4.4",
       "", "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decision d = decide(e, c.request);
    ASSERT_TRUE(d.rule);
    EXPECT_EQ(d.rule->Name, c.rule);
    EXPECT_EQ(d.input.Host, c.host);
    EXPECT_EQ(d.input.IP.isValid() ? d.input.IP.toString() : "", c.ip);
    EXPECT_EQ(d.via, c.via);
    EXPECT_EQ(d.dns, c.dns);
    EXPECT_EQ(d.untracked, c.untracked);
    // The port passes through unchanged in every case.
    EXPECT_EQ(d.input.Port, 443);
    // The decision records the profile it was made under, which must be the engine's current one.
    EXPECT_EQ(d.profile, e->cur());
  }
  // Only the connections of this computer were looked up, with their two ends.
  for (const std::string& asked : lookup_->asked) EXPECT_EQ(asked.find("192.168."), std::string::npos);
  EXPECT_EQ(lookup_->asked.front(), "tcp 127.0.0.1:1001 127.0.0.1:7890");
  // Every request except the LAN one triggered exactly one lookup, the excluded-host case
  // included, so there are 15 lookups for 16 cases.
  EXPECT_EQ(lookup_->asked.size(), std::size(cases) - 1);
}

// A lookup known at once is taken on the connection's own thread; only the rest go to the
// blocking lookup, and every decision is the one the blocking lookup alone gives.
TEST_F(DecideTest, ALookupKnownAtOnceSkipsTheBlockingOne) {
  // Known at once: 1001 and 1003, and that no process owns 1009 (an answer too); 1002 and
  // 1004 only through the blocking lookup.
  auto quick = std::make_shared<FakeLookup>();
  // The quick lookup shares the same port map, so any answer it gives matches the blocking
  // lookup's.
  quick->byPort = lookup_->byPort;
  std::vector<std::thread::id> atOnceOn;
  Deps d = deps();
  d.LookupAtOnce = [quick, &atOnceOn](std::string_view n, const base::AddrPort& s,
                                      const base::AddrPort& loc) -> std::optional<Result<AppInfo>> {
    atOnceOn.push_back(std::this_thread::get_id());
    // Returning nullopt means "not known at once", which sends 1002 and 1004 on to the blocking
    // lookup.
    if (s.port() == 1002 || s.port() == 1004) return std::nullopt;
    return (*quick)(n, s, loc);
  };
  auto e = make(std::move(d), routing());
  auto plain = make(deps(), routing());
  struct Case {
    uint16_t port;
    bool blocking;  // the blocking lookup asked
  };
  const Case cases[] = {{1001, false}, {1002, true}, {1003, false}, {1004, true}, {1009, false}};
  for (Case c : cases) {
    SCOPED_TRACE(c.port);
    const size_t before = lookup_->asked.size();
    decision got = decide(e, req("tun", c.port, "example.com"));
    EXPECT_EQ(lookup_->asked.size() - before, c.blocking ? 1u : 0u);
    // An engine with only the blocking lookup gives the reference decision that the quick path
    // must reproduce.
    decision want = decide(plain, req("tun", c.port, "example.com"));
    ASSERT_TRUE(got.rule && want.rule);
    EXPECT_EQ(got.rule->Name, want.rule->Name);
    EXPECT_EQ(got.input.PID, want.input.PID);
    EXPECT_EQ(got.input.Name, want.input.Name);
    EXPECT_EQ(got.untracked, want.untracked);
  }
  // Three answers came at once: 1001, 1003, and the known absence of a process on 1009.
  EXPECT_EQ(quick->asked.size(), 3u);
  ASSERT_EQ(atOnceOn.size(), std::size(cases));
  // The at-once lookup ran on the thread driving `io_`, which is the test's own thread.
  for (const std::thread::id& id : atOnceOn) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(DecideTest, FixedDecisions) {
  auto e = make(deps(), routing());
  for (uint16_t port : {1002, 1003}) {
    decision d = decide(e, req("system", port, "example.com"));
    ASSERT_TRUE(d.rule);
    // The excluded process and the other account's process both get a made-up direct rule with
    // local DNS, no ID and no reference.
    EXPECT_EQ(d.rule->Name, port == 1002 ? "Excluded" : "Other user");
    EXPECT_TRUE(d.rule->Enabled);
    EXPECT_EQ(d.rule->Action.Type, "direct");
    EXPECT_EQ(d.rule->DNS, "local");
    EXPECT_EQ(d.rule->ID, "");
    EXPECT_EQ(d.rule->Action.Ref, "");
    EXPECT_EQ(d.via, "");
    EXPECT_TRUE(d.untracked);
    EXPECT_EQ(d.input.PID, port == 1002 ? 102 : 103);  // the process is kept for the row
  }
}

TEST_F(DecideTest, OtherAccountsAreRoutedWhenAllowed) {
  model::Profile p = routing();
  // With other users allowed, both the unknown process under TUN and bob's process fall to the
  // default rule instead of "Other user".
  p.Options.OtherUsers = true;
  auto e = make(deps(), p);
  EXPECT_EQ(decide(e, req("tun", 1009, "example.net")).rule->Name, "Default");
  EXPECT_EQ(decide(e, req("tun", 1003, "example.net")).rule->Name, "Default");

  // Without an owner check every account's connections are routed.
  Deps d = deps();
  // A null owner check means no process is ever treated as another account's.
  d.IsOwner = nullptr;
  e = make(d, routing());
  EXPECT_EQ(decide(e, req("tun", 1009, "example.net")).rule->Name, "Default");
}

TEST_F(DecideTest, RemoteResolutionNeverResolvesBeforeMatching) {
  model::Profile p = routing();
  p.DNS.Mode = "remote";
  auto e = make(deps(), p);
  decision d = decide(e, req("system", 1009, "intranet.example"));
  EXPECT_EQ(d.rule->Name, "Default");  // the network rule cannot see a name
  EXPECT_FALSE(d.input.IP.isValid());
  EXPECT_EQ(d.dns, "remote");
  EXPECT_EQ(resolver_->lookups, 0);

  // Without a rule that looks at addresses nothing is resolved either.
  p = routing();
  // Keeps only the last rule, the default one; with no address rule left, even local mode does not
  // resolve.
  p.Rules = std::vector<model::Rule>{p.Rules->back()};  // the default rule alone
  e = make(deps(), p);
  d = decide(e, req("system", 1009, "intranet.example"));
  EXPECT_FALSE(d.input.IP.isValid());
  EXPECT_EQ(resolver_->lookups, 0);
}

TEST_F(DecideTest, WiFiNameReachesTheRules) {
  model::Profile p = routing();
  model::Rule home = testing::ruleRecord("r9", "Home", "block");
  home.SSIDs = "HomeNet";
  // Inserted first, "Home" can match only once the engine has been told the Wi-Fi name.
  p.Rules->insert(p.Rules->begin(), home);
  auto e = make(deps(), p);
  EXPECT_EQ(decide(e, req("system", 1009, "example.net")).rule->Name, "Default");
  e->SetSSID("HomeNet");
  decision d = decide(e, req("system", 1009, "example.net"));
  EXPECT_EQ(d.rule->Name, "Home");
  EXPECT_EQ(d.input.SSID, "HomeNet");
}

TEST_F(DecideTest, DNSModeFor) {
  struct Case {
    std::string mode;
    bool onlyListed;
    std::string host;
    std::string want;
  };
  // The list "+.lan" flips the mode. In remote mode, listed names stay local; with `OnlyListed`,
  // only listed names go remote. An empty host is always local, and "auto" starts out local.
  const Case cases[] = {
      {"local", false, "www.example.com", "local"},
      {"local", true, "printer.lan", "local"},
      {"remote", false, "www.example.com", "remote"},
      {"remote", false, "printer.lan", "local"},  // listed: resolved here
      {"remote", false, "", "local"},
      {"remote", true, "www.example.com", "local"},
      {"remote", true, "printer.lan", "remote"},  // only the listed names go remote
      {"auto", false, "www.example.com", "local"},  // until a probe fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.host + (c.onlyListed ? " onlyListed" : ""));
    model::Profile p = routing();
    p.DNS.Mode = c.mode;
    p.DNS.OnlyListed = c.onlyListed;
    p.DNS.List = "+.lan";
    auto e = make(deps(), p);
    EXPECT_EQ(e->dnsModeFor(c.host), c.want);
  }
}

TEST_F(DecideTest, Resolve) {
  // The manual clock drives the resolver's deadline, so the five-second limit can be crossed
  // without waiting.
  testing::ManualClock clock;
  auto e = make(deps(), routing());
  runTask(io_, [&]() -> Task<void> {
    Result<std::vector<Addr>> got = co_await steps(e).resolve(base::Call(), "example.com");
    CO_ASSERT_TRUE(testing::succeeded(got));
    EXPECT_EQ(got->size(), 2u);
    // A successful resolution also records each answer in the passive memory, the IPv6 one
    // included.
    EXPECT_EQ(steps(e).passive().get(ip("2606:2800:220:1::1")), "example.com");
    got = co_await steps(e).resolve(base::Call(), "example.com");  // from the cache
    EXPECT_TRUE(got && got->size() == 2);
    // The second resolution was served from the cache, so the resolver was asked only once.
    EXPECT_EQ(resolver_->lookups, 1);

    got = co_await steps(e).resolve(base::Call(), "missing.example");
    CO_ASSERT_TRUE(!got);
    EXPECT_EQ(got.error().message(), "lookup missing.example: no such host");

    // The resolver gets five seconds.
    resolver_->mode = FakeResolver::hanging;
    // The hanging resolution runs in the background so the clock can be advanced while it waits.
    testing::Background<Result<std::vector<Addr>>> slow(
        co_await boost::asio::this_coro::executor, steps(e).resolve(base::Call(), "slow.example"));
    co_await testing::settle();
    // At 4999 ms the call is still pending; the next millisecond reaches the limit and it fails
    // with a deadline error.
    clock.advance(4999ms);
    co_await testing::settle();
    EXPECT_FALSE(slow.done());
    clock.advance(1ms);
    got = co_await slow.result();
    EXPECT_TRUE(testing::failedWith(got, base::ErrDeadlineExceeded()));
  }());

  Deps d = deps();
  // Without a resolver, resolution fails at once with a fixed message.
  d.Resolver = nullptr;
  e = make(d, routing());
  Result<std::vector<Addr>> none = runTask(io_, steps(e).resolve(base::Call(), "example.com"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no local resolver");
}

TEST_F(DecideTest, ProxyDestination) {
  auto e = make(deps(), routing());
  struct Case {
    std::string host;
    std::string addr;
    std::string dns;
    std::string wantText;
    std::string wantAddr;
  };
  // Remote DNS hands the proxy the name even when an address is known. Local DNS hands it the
  // known address, or else the first resolved one; a failed resolution falls back to the name.
  // With no host, the address is used as is.
  const Case cases[] = {
      {"www.corp.example", "", "remote", "www.corp.example", ""},
      {"example.com", "10.0.0.1", "remote", "example.com", ""},  // the proxy resolves it
      {"example.com", "10.0.0.1", "local", "10.0.0.1", "10.0.0.1"},
      {"example.com", "", "local", "93.184.216.34", "93.184.216.34"},
      {"missing.example", "", "local", "missing.example", ""},
      {"", "2001:db8::7", "local", "2001:db8::7", "2001:db8::7"},
      {"", "", "local", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.addr + " " + c.dns);
    decision d;
    d.input.Host = c.host;
    if (!c.addr.empty()) d.input.IP = ip(c.addr);
    d.dns = c.dns;
    auto [text, addr] = runTask(io_, steps(e).proxyDst(base::Call(), d));
    EXPECT_EQ(text, c.wantText);
    EXPECT_EQ(addr.isValid() ? addr.toString() : "", c.wantAddr);
  }
}

TEST(DecideHelpers, NameOfRef) {
  model::Profile p = routing();
  // Without a label, a proxy is named as host:port with brackets for IPv6 and the type in upper
  // case. A label takes its place when set, a group shows its name, and an unknown reference is
  // returned unchanged.
  EXPECT_EQ(nameOfRef("p1", p), "[2001:db8::1]:1080 SOCKS5");
  EXPECT_EQ(nameOfRef("p2", p), "Office");
  (*p.Proxies)[1].Label.clear();
  EXPECT_EQ(nameOfRef("p2", p), "office-proxy.example:3128 HTTP");
  EXPECT_EQ(nameOfRef("g1", p), "Fast");
  EXPECT_EQ(nameOfRef("gone", p), "gone");
}

TEST(DecideHelpers, TargetString) {
  const struct {
    std::string host;
    std::string addr;
    int64_t port;
    std::string want;
  } cases[] = {
      {"example.com", "93.184.216.34", 443, "example.com:443"},
      {"", "93.184.216.34", 80, "93.184.216.34:80"},
      {"", "2001:db8::1", 853, "[2001:db8::1]:853"},
      {"", "", 53, ":53"},
  };
  // The host wins over the address; IPv6 is bracketed, and with neither the text is just ":port".
  for (const auto& c : cases) {
    matchInput in;
    in.Host = c.host;
    if (!c.addr.empty()) in.IP = ip(c.addr);
    in.Port = c.port;
    EXPECT_EQ(targetString(in), c.want);
  }
}

TEST(DecideHelpers, ConnInfo) {
  auto proxyRule =
      std::make_shared<model::Rule>(testing::ruleRecord("r1", "Browsers", "proxy", "p1"));
  decision d;
  d.rule = proxyRule;
  // Copies only the `AppInfo` part of the match input from the process record.
  static_cast<AppInfo&>(d.input) = process(101, "firefox", "me");
  d.input.Bundle = "org.mozilla.firefox";
  d.input.Host = "example.com";
  d.input.IP = ip("93.184.216.34");
  d.input.Port = 443;
  d.via = "Fast";
  Request r = req("tun", 1001, "example.com");
  r.Sniffed = "tls";
  // Counters start at zero and unset times encode as year 0001; the path comes from the process
  // record, and "via" and the rule fields from the decision.
  EXPECT_EQ(base::json::encode(connInfo("tcp", r, d)).value(),
            R"({"id":0,"network":"tcp","inbound":"tun","app":"firefox","pid":101,)"
            R"("path":"/usr/bin/firefox","bundle":"org.mozilla.firefox","user":"me",)"
            R"("host":"example.com","ip":"93.184.216.34","port":443,"sniffed":"tls",)"
            R"("rule":"Browsers","ruleId":"r1","action":"proxy","via":"Fast","status":"",)"
            R"("sent":0,"received":0,"rateUp":0,"rateDown":0,"start":"0001-01-01T00:00:00Z",)"
            R"("changed":"0001-01-01T00:00:00Z","end":"0001-01-01T00:00:00Z"})");

  // Another device is shown by its address.
  decision lan;
  lan.rule = proxyRule;
  Request fromLAN = req("lan", 5000, "example.com");
  // A LAN device is shown as its IPv4-mapped source unwrapped to plain IPv4, and with no address
  // decided the ip field stays empty.
  fromLAN.Src = base::AddrPort(ip("::ffff:192.168.1.20"), 5000);
  EXPECT_EQ(connInfo("udp", fromLAN, lan).App, "192.168.1.20");
  EXPECT_EQ(connInfo("udp", fromLAN, lan).IP, "");
}

}  // namespace
}  // namespace orvo::proxy::core

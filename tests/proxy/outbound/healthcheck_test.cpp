// The HTTP probe against origins of the test, the health rows of a set's nodes, latency
// tests, and the groups' periodic checks on the engine clock.
#include "proxy/outbound/healthcheck.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "proxy/outbound/build.hpp"
#include "proxy/outbound/probe.hpp"
#include "proxy_fakes.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/tls_certs.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using fakes::PipeBase;
using testing::runTask;

// t, made awaitable where a result is needed.
base::Task<bool> finished(base::Task<void> t) {
  // Awaits t, then yields true, so a void task can run where a result is needed.
  co_await std::move(t);
  co_return true;
}

// An HTTP origin at the far end of test connections: it reads a request up to its empty
// line, holds it for `hold` on the engine clock, answers `answer` and closes.
struct Origin {
  std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
  base::Duration hold{};
  std::shared_ptr<SSL_CTX> tls;  // set: a TLS server
  std::vector<std::string> requests;
  std::vector<std::string> alpn;  // what each TLS connection settled on
  int inFlight = 0;
  // The count of requests held at once, and the highest it reached. Checks compare it against the
  // probe limit.
  int maxInFlight = 0;

  PipeBase::Server server() {
    return [this](base::StreamPtr s) { return serve(std::move(s)); };
  }

  // With tls set, it first completes the TLS accept and records the ALPN protocol, then serves on
  // the TLS stream. A failed accept ends the connection with nothing recorded.
  base::Task<void> serve(base::StreamPtr s) {
    if (tls) {
      auto t = co_await testing::tlsAccept(base::Call(), s, tls);
      if (!t) co_return;
      alpn.push_back((*t)->alpnProtocol());
      s = *t;
    }
    std::string req;
    char buf[512];
    // Reads until the blank line that ends the headers. A read error or EOF before that drops the
    // request unrecorded.
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await s->readSome(asio::buffer(buf));
      if (!n) co_return;
      req.append(buf, *n);
    }
    requests.push_back(req);
    // Counted only once a full request has arrived, so maxInFlight covers requests being held, not
    // connections.
    maxInFlight = std::max(maxInFlight, ++inFlight);
    // The hold runs on the engine clock, so it ends only when the test advances clock_.
    if (hold > base::Duration::zero()) (void)co_await base::sleepFor(base::Call(), hold);
    --inFlight;
    // An empty answer closes without writing a byte, which is the "closed without bytes" case.
    if (!answer.empty()) (void)co_await s->writeAll(asio::buffer(answer));
    s->close();
  }
};

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    pipes_->answers["origin.test"] = std::vector<base::Addr>{*base::parseAddr("192.0.2.80")};
  }

  probeResult probe(std::string url, DialerPtr d = nullptr,
                    std::shared_ptr<const base::CertPool> roots = nullptr) {
    if (!d) d = core_->fwdDirect();
    // With no dialer given, the probe dials directly. It runs on io_ while clock_ is advanced in
    // 10 ms steps.
    return fakes::runAdvancing(io_, clock_, probeHTTP(base::Call(), d, url, roots), 10ms);
  }

  testing::ManualClock clock_;
  asio::io_context io_{1};
  std::shared_ptr<PipeBase> pipes_ = std::make_shared<PipeBase>();
  SetCorePtr core_ = std::make_shared<setCore>(pipes_, Options{});
};

TEST_F(ProbeTest, StatusLinesAndVerdicts) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string err;  // of the probe, else of the verdict
  } cases[] = {
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"404 still went through", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, ""},
      {"503", "HTTP/1.0 503 Service Unavailable\r\n\r\n", 503,
       "the test site could not be reached (HTTP 503)"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 407,
       "the proxy requires authentication (HTTP 407)"},
      {"not HTTP", "SSH-2.0-x\r\n", 0, R"(not an HTTP response: "SSH-2.0-x")"},
      {"status 99", "HTTP/1.1 99 Low\r\n", 0, R"(bad HTTP status line "HTTP/1.1 99 Low")"},
      {"status 1000", "HTTP/1.1 1000 High\r\n", 0, R"(bad HTTP status line "HTTP/1.1 1000 High")"},
      {"one field", "HTTP/1.1\r\n", 0, R"(not an HTTP response: "HTTP/1.1")"},
      {"closed without bytes", "", 0, "the connection closed without a response"},
      {"cut before the line feed", "HTTP/1.1 200 OK", 0, "incomplete response: EOF"},
  };
  // Each case registers a fresh origin on the same address, replacing the previous server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin;
    origin.answer = c.answer;
    pipes_->servers["192.0.2.80:8080"] = origin.server();
    // The expected request keeps the percent-escapes and the query, drops the fragment, and puts
    // the port in Host.
    auto r = probe("http://origin.test:8080/a%20b/c?q=1&r=%2F#frag");
    EXPECT_EQ(r.status, c.status);
    // A probe error wins; otherwise the verdict comes from the status. A 204 or 404 gives an empty
    // verdict, while a 503 or 407 is turned into an error.
    std::string err = r.err ? r.err.message() : probeVerdict(r.status).message();
    EXPECT_EQ(err, c.err);
    ASSERT_EQ(origin.requests.size(), 1u);
    EXPECT_EQ(origin.requests[0],
              "GET /a%20b/c?q=1&r=%2F HTTP/1.1\r\nHost: origin.test:8080\r\n"
              "User-Agent: OrvoProxy-HealthCheck/1\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    // Drains work left over from this case before the next one reuses io_.
    io_.restart();
    io_.run();
  }
}

// 5000 bytes with no line end never yield a status line, so the probe reports an incomplete
// response. The request itself was still sent in full.
TEST_F(ProbeTest, AStatusLineMustFitTheBuffer) {
  Origin origin;
  origin.answer = std::string(5000, 'x');
  pipes_->servers["192.0.2.80:80"] = origin.server();
  auto r = probe("http://origin.test");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.message().starts_with("incomplete response: ")) << r.err.message();
  EXPECT_EQ(origin.requests.at(0).substr(0, 16), "GET / HTTP/1.1\r\n");
}

// Each URL is rejected before any dial: a wrong scheme, an empty host, no scheme, and a bad escape
// in the host.
TEST_F(ProbeTest, BadURLsDialNothing) {
  for (std::string url : {"ftp://origin.test/", "http:///path", "origin.test", "http://%zz/"}) {
    SCOPED_TRACE(url);
    auto r = probe(url);
    EXPECT_EQ(r.err.message(), "bad test URL " + base::quote(url) + " (use http:// or https://)");
  }
  EXPECT_TRUE(pipes_->dials.empty());
}

// The 50 ms slow connect shows up as the whole latency, so the dial time is counted. The
// upper-case scheme is accepted, and the path defaults to "/".
TEST_F(ProbeTest, LatencyCountsTheDialAndIPv6HostsKeepTheirBrackets) {
  Origin origin;
  pipes_->servers["[::1]:8080"] = origin.server();
  pipes_->scripts["[::1]:8080"] = {PipeBase::Way::slowConnect, 50ms};
  auto r = probe("HTTP://[::1]:8080");
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.latency, 50ms);
  ASSERT_EQ(origin.requests.size(), 1u);
  EXPECT_NE(origin.requests[0].find("\r\nHost: [::1]:8080\r\n"), std::string::npos);
}

// The server offers both h2 and http/1.1, so getting http/1.1 back shows the probe offered only
// HTTP/1.1. The test CA's pool is passed as the roots.
TEST_F(ProbeTest, HTTPSNamesTheHostAndOffersOnlyHTTP1) {
  testing::TestCA ca;
  auto cert = ca.issue({.dnsNames = {"origin.test"}});
  Origin origin;
  origin.tls = testing::serverContext(cert, {"h2", "http/1.1"});
  pipes_->servers["192.0.2.80:443"] = origin.server();
  auto r = probe("https://origin.test/generate_204", nullptr, ca.pool());
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(origin.alpn, std::vector<std::string>{"http/1.1"});

  // Without the test's root the handshake fails, named after the host.
  Origin other;
  // The second origin reuses the same TLS context. Because this probe passes no roots, the test
  // CA's certificate is not accepted.
  other.tls = origin.tls;
  pipes_->servers["192.0.2.80:443"] = other.server();
  auto untrusted = probe("https://origin.test/");
  EXPECT_TRUE(untrusted.err.message().starts_with("TLS with origin.test failed: "))
      << untrusted.err.message();
}

// ---- rows ----

class RowsTest : public ProbeTest {
 protected:
  // Proxies a and b, and one group of each kind over them.
  std::shared_ptr<Set> build(bool directIfAllFail = false) {
    model::Profile p;
    p.Proxies = {testing::proxyRecord("a", "socks5", "10.0.0.1", 1080),
                 testing::proxyRecord("b", "https", "10.0.0.2", 443)};
    // Every group starts with members a and b and a 60-second interval. The chain is then cut down
    // to a alone.
    auto group = [](std::string id, std::string type) {
      model::Group g;
      g.ID = id;
      g.Type = type;
      g.Members = {{"a", true}, {"b", true}};
      g.Interval = 60;
      return g;
    };
    model::Group lb = group("lb", "loadbalance");
    lb.DirectIfAllFail = directIfAllFail;
    model::Group chain = group("ch", "chain");
    chain.Members = {{"a", true}};
    p.Groups = {group("sel", "select"), group("ut", "urltest"), group("fo", "failover"), lb, chain};
    // Built with two proxies and five groups, giving the seven rows checked below.
    auto s = Set::Build(pipes_, p, Options{});
    EXPECT_TRUE(testing::succeeded(s));
    return s ? *s : nullptr;
  }

  // Throws when the id is missing, so a missing row fails the test instead of returning a dangling
  // reference.
  static const Health& row(const std::vector<Health>& rows, std::string_view id) {
    for (const auto& r : rows) {
      if (r.ID == id) return r;
    }
    throw std::runtime_error("no row " + std::string(id));
  }

  base::Error boom_ = base::Error::New("refused");
};

// Proxy rows come first, in profile order, followed by the groups in profile order, ending with
// "ch".
TEST_F(RowsTest, ProxiesNeverSeenThenFailedAWhileAgo) {
  auto s = build();
  auto rows = s->Health();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].ID, "a");
  EXPECT_EQ(rows[6].ID, "ch");
  auto text = base::json::encode(row(rows, "a"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"a","name":"proxy 10.0.0.1:1080 SOCKS5","kind":"socks5","status":"unknown",)"
            R"("alive":false,"latencyMs":0,"failed":false})");

  s->health().observe("a", boom_);
  // checkedAt is compared in wall time, unlike the health table's own timestamps, which follow the
  // engine clock.
  auto failedAt = base::wallNow();
  clock_.advance(4min);
  // Failed is true 4 minutes after the failure and false at 6 minutes, while Status stays
  // "failed".
  EXPECT_TRUE(row(s->Health(), "a").Failed);
  clock_.advance(2min);
  const Health a = row(s->Health(), "a");
  EXPECT_FALSE(a.Failed);
  EXPECT_EQ(a.Status, "failed");
  EXPECT_EQ(a.LastError, "refused");
  EXPECT_EQ(a.CheckedAt, failedAt);
  text = base::json::encode(a);
  ASSERT_TRUE(text);
  // The JSON carries checkedAt as RFC 3339 with nanoseconds in the local zone, right after
  // lastError.
  EXPECT_NE(text->find(R"("lastError":"refused","checkedAt":")" +
                       base::formatRFC3339Nano(failedAt, base::Zone::Local) + "\""),
            std::string::npos)
      << *text;
}

// a measures 120.999 ms and b 80.999 ms. urltest therefore uses b and shows 80 after truncation,
// failover shows a, loadbalance shows no single member, and select shows a with a's status.
TEST_F(RowsTest, GroupsShowTheirMemberInUseAndTheirMembersStatus) {
  auto s = build();
  s->health().measured("a", 120ms + 999us, {});
  s->health().measured("b", 80ms + 999us, {});
  auto rows = s->Health();
  const Health& ut = row(rows, "ut");
  EXPECT_EQ(ut.Active, "b");  // the faster member
  EXPECT_EQ(ut.Status, "ok");
  EXPECT_EQ(ut.LatencyMs, 80);  // the active member's, truncated
  EXPECT_EQ(row(rows, "fo").Active, "a");
  EXPECT_EQ(row(rows, "lb").Active, "");
  EXPECT_EQ(row(rows, "sel").Active, "a");
  EXPECT_EQ(row(rows, "sel").Status, "ok");  // the selected member's

  // The group's own latency test wins over the member's.
  s->health().measured("ut", 30ms, {});
  EXPECT_EQ(row(s->Health(), "ut").LatencyMs, 30);

  // A select group whose own status is known keeps it.
  s->health().observe("sel", boom_);
  EXPECT_EQ(row(s->Health(), "sel").Status, "failed");

  // A chain keeps its own record and never counts as failed.
  s->health().observe("ch", boom_);
  const Health ch = row(s->Health(), "ch");
  EXPECT_EQ(ch.Status, "failed");
  EXPECT_FALSE(ch.Failed);
  EXPECT_EQ(ch.Kind, "chain");
}

// With both members failed, loadbalance reads "failed", or "unknown" when DirectIfAllFail is set.
// No member counts as alive, and urltest has nothing to use.
TEST_F(RowsTest, EveryMemberFailed) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "directIfAllFail" : "no fallback");
    auto s = build(direct);
    s->health().observe("a", boom_);
    s->health().observe("b", boom_);
    auto rows = s->Health();
    EXPECT_EQ(row(rows, "lb").Status, direct ? "unknown" : "failed");
    EXPECT_EQ(row(rows, "ut").Active, "");
    EXPECT_EQ(row(rows, "fo").Active, "");  // failover: its current member, none yet
    EXPECT_FALSE(row(rows, "lb").Alive);
  }
}

TEST_F(RowsTest, LatencyTests) {
  auto s = build();
  // An id that names neither a proxy nor a group fails before any dial.
  auto unknown = runTask(io_, s->TestLatency(base::Call(), "zz", ""));
  EXPECT_EQ(unknown.error().message(), R"(unknown proxy or group "zz")");

  // Nobody answers the proxy: a deadline is recorded as a failure...
  pipes_->unscripted = {PipeBase::Way::hang};
  auto [call, cancel] = base::Call::background().withTimeout(2s);
  auto late =
      fakes::runAdvancing(io_, clock_, s->TestLatency(call, "a", "http://192.0.2.1/"), 500ms);
  cancel();
  ASSERT_FALSE(late);
  EXPECT_EQ(s->health().get("a").status(), "failed");

  // ...a cancellation is not.
  auto [call2, cancel2] = base::Call::background().withCancel();
  // Runs in the background. Polling lets the test reach its dial, the call is cancelled, and the
  // loop then runs until the task ends. Nothing is recorded for b.
  testing::Background<base::Result<std::chrono::nanoseconds>> running(
      io_.get_executor(), s->TestLatency(call2, "b", "http://192.0.2.1/"));
  io_.restart();
  for (int i = 0; i < 20; ++i) io_.poll();
  cancel2();
  while (!running.done()) io_.run_one();
  EXPECT_EQ(s->health().get("b").status(), "unknown");

  // No deadline of its own: the probe time-out applies (10 s).
  pipes_->dials.clear();
  auto bounded = fakes::runAdvancing(io_, clock_, s->TestLatency(base::Call(), "a", ""), 1s);
  ASSERT_FALSE(bounded);
  ASSERT_FALSE(pipes_->dials.empty());
  EXPECT_EQ(pipes_->dials[0].deadline, pipes_->dials[0].at + 10s);
  runTask(io_, s->Close());
}

// ---- checks ----

class ChecksTest : public ProbeTest {
 protected:
  // A group of n members, each a named dialer to the origin.
  std::shared_ptr<policyDialer> group(std::string type, int n, base::Duration hopTimeout = {}) {
    model::Group g;
    g.ID = "g";
    g.Name = "G";
    g.Type = type;
    g.Interval = 60;
    // The hop time-out reaches the group as whole milliseconds, for example 2s becomes 2000.
    g.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(hopTimeout).count();
    std::vector<member> ms;
    g.Members.emplace();
    for (int i = 0; i < n; ++i) {
      std::string id = "m" + std::to_string(i);
      // Each member is a fake dialer named by its id, dialing directly to the origin.
      ms.push_back({id, std::make_shared<fakes::HopDialer>(id, core_->fwdDirect())});
      g.Members->push_back({id, true});
    }
    // Kept in state_, so tests can read the member the group settled on.
    state_ = std::make_shared<groupState>("");
    return std::make_shared<policyDialer>(core_, g, "G", state_, core_->fwdDirect(), true,
                                          std::move(ms));
  }

  const std::string url_ = "http://192.0.2.80/";
  std::shared_ptr<groupState> state_;
};

// Eleven members, each held 100 ms at the origin. All eleven are probed, but the peak of 8 shows
// no more than eight run at once.
TEST_F(ChecksTest, AtMostEightProbesAtOnce) {
  Origin origin;
  origin.hold = 100ms;
  pipes_->servers["192.0.2.80:80"] = origin.server();
  auto g = group("failover", 11);
  fakes::runAdvancing(io_, clock_, finished(checkGroup(core_, g, url_, base::Call())), 10ms);
  EXPECT_EQ(origin.requests.size(), 11u);
  EXPECT_EQ(origin.maxInFlight, 8);
  EXPECT_EQ(core_->health().get("m10").status(), "ok");
}

TEST_F(ChecksTest, WorkingAgainAndTheURLTestPick) {
  std::vector<std::string> lines;
  core_ = std::make_shared<setCore>(
      pipes_, Options{.Logf = [&](std::string_view l) { lines.emplace_back(l); }});
  Origin origin;
  pipes_->servers["192.0.2.80:80"] = origin.server();
  pipes_->scripts["192.0.2.80:80"] = {PipeBase::Way::slowConnect, 40ms};
  auto g = group("urltest", 2);
  // m1 starts as failed and m0 with 90 ms. Both probes take the scripted 40 ms connect, m1's
  // recovery is logged with that latency, and m0's latency is replaced.
  core_->health().observe("m1", base::Error::New("down"));
  core_->health().measured("m0", 90ms, {});
  fakes::runAdvancing(io_, clock_, finished(checkGroup(core_, g, url_, base::Call())), 10ms);
  EXPECT_EQ(lines, std::vector<std::string>{"(G) m1 is working again (40 ms)"});
  EXPECT_EQ(core_->health().get("m1").latency, 40ms);
  EXPECT_EQ(core_->health().get("m0").latency, 40ms);
  // With both members at 40 ms, the pick lands on m0.
  EXPECT_EQ(state_->current, "m0");  // picked once every probe was in
}

TEST_F(ChecksTest, AStoppedCheckRecordsNothingAndHopTimeoutsReachTheMembers) {
  Origin origin;
  // A 1-hour hold means no probe gets an answer before the cancel.
  origin.hold = 1h;
  pipes_->servers["192.0.2.80:80"] = origin.server();
  auto g = group("failover", 3, 2s);
  auto [call, cancel] = base::Call::background().withCancel();
  testing::Background<bool> check(io_.get_executor(), finished(checkGroup(core_, g, url_, call)));
  // Polls until all three requests reach the origin, so the cancel falls while every probe is in
  // flight.
  for (int i = 0; i < 50 && origin.requests.size() < 3; ++i) io_.poll();
  ASSERT_EQ(origin.requests.size(), 3u);
  cancel();
  while (!check.done()) io_.run_one();
  EXPECT_EQ(core_->health().get("m0").status(), "unknown");
  ASSERT_EQ(pipes_->dials.size(), 3u);
  EXPECT_EQ(pipes_->dials[0].deadline, pipes_->dials[0].at + 2s);  // the member's time-out
}

// The first dial comes at start. The check ends after the 200 ms hold, and the next dial comes 60
// s after that, not 60 s after start.
TEST_F(ChecksTest, TheNextCheckComesOneIntervalAfterThePreviousEnded) {
  Origin origin;
  origin.hold = 200ms;
  pipes_->servers["192.0.2.80:80"] = origin.server();
  auto g = group("failover", 1);
  auto start = clock_.now();
  auto [call, cancel] = base::Call::background().withCancel();
  testing::Background<bool> every(io_.get_executor(),
                                  finished(checkGroupEvery(core_, g, url_, call)));
  runTask(io_, [&]() -> base::Task<void> {
    // Steps of 100 ms, for at most 70 s of engine time, until the second dial appears.
    for (int i = 0; i < 700 && pipes_->dials.size() < 2; ++i) {
      co_await testing::settle();
      clock_.advance(100ms);
    }
  }());
  cancel();
  while (!every.done()) io_.run_one();
  ASSERT_EQ(pipes_->dials.size(), 2u);
  EXPECT_EQ(pipes_->dials[0].at, start);
  EXPECT_EQ(pipes_->dials[1].at, start + 200ms + 60s);
}

// The set's checks: a select group without its own test URL gets none; a restart and Close
// end the tasks.
TEST_F(RowsTest, StartHealthChecksPicksGroupsAndCloseEndsThem) {
  model::Profile p;
  p.Proxies = {testing::proxyRecord("a", "socks5", "10.0.0.1", 1080),
               testing::proxyRecord("b", "socks5", "10.0.0.2", 1080)};
  model::Group sel;
  sel.ID = "sel";
  sel.Type = "select";
  sel.Members = {{"a", true}};
  model::Group ut = sel;
  ut.ID = "ut";
  ut.Type = "urltest";
  ut.Members = {{"b", true}};
  p.Groups = {sel, ut};
  auto built = Set::Build(pipes_, p, Options{});
  ASSERT_TRUE(testing::succeeded(built));
  auto s = *built;
  pipes_->unscripted = {PipeBase::Way::refuse};
  s->StartHealthChecks(io_.get_executor(), base::Call());
  // Starting again ends the first start's tasks, which keeps the dial count at one.
  s->StartHealthChecks(io_.get_executor(), base::Call());  // the first start's tasks end
  for (int i = 0; i < 50; ++i) io_.poll();
  EXPECT_EQ(pipes_->dialed(), std::vector<std::string>{"10.0.0.2:1080"});
  runTask(io_, s->Close());
  // Ten minutes after Close, no check has dialed again.
  clock_.advance(10min);
  io_.restart();
  io_.poll();
  EXPECT_EQ(pipes_->dialed().size(), 1u);
  s->StartHealthChecks(io_.get_executor(), base::Call());  // closed: nothing starts
  io_.poll();
  EXPECT_EQ(pipes_->dialed().size(), 1u);
}

// Many groups checked for ten intervals: no group ever has more than 8 probes out at once,
// and once the set is closed nothing probes any more, no connection stays open and no
// descriptor is left.
TEST_F(RowsTest, HundredGroupsOfEightStayWithinTheirPermits) {
  auto fds = [] {
    size_t n = 0;
    // Counts this process's open descriptors from Linux's /proc.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // The loop's own descriptors (its reactor, made on first use) are there before the set.
  EXPECT_TRUE(fakes::runAdvancing(io_, clock_, base::sleepFor(base::Call(), 1ms), 1ms));
  const size_t fdsBefore = fds();
  constexpr int kGroups = 100;
  constexpr int kMembers = 8;
  // One origin per group, standing for all its members' proxies (plain HTTP proxies, so
  // the probe's request reaches it as it is).
  std::vector<Origin> origins(kGroups);
  model::Profile p;
  p.Proxies.emplace();
  p.Groups.emplace();
  for (int g = 0; g < kGroups; ++g) {
    origins[g].hold = 1s;
    model::Group group;
    group.ID = "g" + std::to_string(g);
    group.Type = "failover";
    group.Interval = 60;
    group.TestURL = "http://192.0.2.80/";
    group.Members.emplace();
    for (int m = 0; m < kMembers; ++m) {
      std::string host = fmt::format("10.0.{}.{}", g, m + 1);
      std::string id = fmt::format("p{}-{}", g, m);
      p.Proxies->push_back(testing::proxyRecord(id, "http", host, 8080));
      // All eight proxies of group g lead to origins[g], so its maxInFlight covers the whole
      // group.
      pipes_->servers[host + ":8080"] = origins[g].server();
      group.Members->push_back({id, true});
    }
    p.Groups->push_back(group);
  }
  auto built = Set::Build(pipes_, p, Options{});
  ASSERT_TRUE(testing::succeeded(built));
  auto s = *built;
  s->StartHealthChecks(io_.get_executor(), base::Call());
  auto checked = [&](size_t times) {
    for (const auto& o : origins) {
      // True once every origin has at least times × 8 requests, meaning each group was checked
      // that many times.
      if (o.requests.size() < times * kMembers) return false;
    }
    return true;
  };
  runTask(io_, [&]() -> base::Task<void> {
    // Steps of 500 ms, for at most 1000 s of engine time, until every group has been checked ten
    // times.
    for (int i = 0; i < 2000 && !checked(10); ++i) {
      co_await testing::settle();
      clock_.advance(500ms);
    }
  }());
  ASSERT_TRUE(checked(10));
  for (int g = 0; g < kGroups; ++g) {
    EXPECT_LE(origins[g].maxInFlight, kMembers) << g;
    EXPECT_EQ(s->health().get(fmt::format("p{}-0", g)).status(), "ok");
  }

  // After Close, the count of requests each origin has seen is saved. The clock then moves on 20
  // minutes.
  runTask(io_, s->Close());
  std::vector<size_t> seen;
  for (const auto& o : origins) seen.push_back(o.requests.size());
  runTask(io_, [&]() -> base::Task<void> {
    for (int i = 0; i < 40; ++i) {
      clock_.advance(30s);
      co_await testing::settle();
    }
  }());
  for (int g = 0; g < kGroups; ++g) {
    // Unchanged counts mean no check ran after Close, and zero in flight means no held request was
    // left open.
    EXPECT_EQ(origins[g].requests.size(), seen[g]) << g;
    EXPECT_EQ(origins[g].inFlight, 0) << g;
  }
  io_.restart();
  // No handler was left queued on the loop.
  EXPECT_EQ(io_.poll(), 0u);
  s.reset();
  // built also holds the set, so both references are dropped before the descriptor count is
  // compared.
  built = base::fail(base::Error::New("released"));
  EXPECT_EQ(fds(), fdsBefore);
}

}  // namespace
}  // namespace orvo::proxy::outbound

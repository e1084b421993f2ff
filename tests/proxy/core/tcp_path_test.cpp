// The TCP path end to end inside the engine: decisions turned into direct, proxied and
// blocked connections with their tracker rows and log lines, the local proxy port's
// connections and the captured connections with sniffing, over memory pipes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/memory_pipe.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/core/engine_fakes.hpp"
#include "proxy/core/sniff.hpp"
#include "proxy/core/tcp.hpp"
#include "proxy/outbound/proxy_fakes.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;
using base::Addr;
using outbound::fakes::PipeBase;
using testing::runTask;

// An outbound set whose dials give a memory pipe with the route it is told, or its error.
class DialingSet : public FakeSet {
 public:
  // One entry per Dial call, kept so the tests can check which proxy and address the engine asked
  // for.
  struct Dial {
    std::string ref, address;
    DialMeta meta;
  };
  std::vector<Dial> dials;
  std::vector<std::string> route = {"Tokyo"};
  base::Error failWith;
  // The test side of each pipe handed out, kept so a test can see what the engine did with that
  // connection.
  std::vector<base::StreamPtr> far;

  // Records the call first, so even failed dials are listed. A set failWith makes the dial fail
  // with that error; otherwise a new memory pipe is made and its near end is returned with the
  // configured route.
  Task<Result<Dialed>> Dial(base::Call, std::string ref, std::string, std::string address,
                            DialMeta meta) override {
    dials.push_back({ref, address, meta});
    if (failWith) co_return base::fail(failWith);
    auto ex = co_await boost::asio::this_coro::executor;
    auto [near, farEnd] = base::memoryPipe(ex);
    far.push_back(farEnd);
    Dialed d;
    d.conn = near;
    d.route = route;
    co_return d;
  }
};

class TcpPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake network's server on port 80 keeps each accepted stream in servers_, where tests
    // read what the destination received.
    pipes_->servers["192.0.2.10:80"] = [this](base::StreamPtr s) -> Task<void> {
      servers_.push_back(s);
      co_return;
    };
    resolver_->answers["web.test"] = {ip("192.0.2.10")};
  }

  // Builds an engine over the fake network and resolver, with service log lines collected in
  // serviceLog_. The outbound set is left out when withOuts is false. The verbose level makes
  // rule-matching lines appear in the log.
  std::shared_ptr<Engine> make(model::Profile p, bool withOuts = true) {
    Deps d;
    d.Base = pipes_;
    d.Resolver = resolver_;
    d.Logf = [this](std::string_view level, std::string_view text) {
      serviceLog_.push_back(std::string(level) + " " + std::string(text));
    };
    // outs_ is captured here, so a test that replaces outs_ must do so before calling make.
    if (withOuts) d.Outbounds = fixedOutbounds(outs_);
    lookup(d);
    auto e = engineWith(dir_.path(), std::move(d), p);
    e->log().SetLevel("verbose");
    return e;
  }
  // Hook that lets a derived fixture add dependencies, used by OwnProcessTest.
  virtual void lookup(Deps&) {}

  testing::ManualClock clock_;
  testing::TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<PipeBase> pipes_ = std::make_shared<PipeBase>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<DialingSet> outs_ = std::make_shared<DialingSet>();
  std::vector<base::StreamPtr> servers_;
  std::vector<std::string> serviceLog_;
};

TEST_F(TcpPathTest, ConnectOutcomes) {
  struct Case {
    std::string name;
    Request request;
    bool killSwitch = false;
    base::Error dialFails;
    std::vector<std::string> route = {"Tokyo"};
    bool withOuts = true;
    std::string err;     // "" for success
    std::string status;  // of the row after Connect
    std::string line;    // the last log line
  };
  const base::Error refused = base::Error::New("refused");
  // A route ending in "Direct" means the group fell back to a direct connection. Under the kill
  // switch the engine refuses it and fails the connection; without the kill switch it stays open
  // and is logged with that route.
  const Case cases[] = {
      {"direct by the default rule", requestTo("tun", "", ip("192.0.2.10"), 80), false, {}, {},
       true,
       "", "open", "info 192.0.2.10:80 open directly"},
      {"a name resolved for a direct dial", requestTo("tun", "web.test", Addr(), 80), false, {}, {},
       true, "", "open", "info web.test:80 open directly"},
      {"a direct dial that fails", requestTo("tun", "", ip("192.0.2.99"), 80), false, {}, {}, true,
       "dial tcp 192.0.2.99:80: unreachable", "failed",
       "error 192.0.2.99:80 error : dial tcp 192.0.2.99:80: unreachable"},
      {"blocked by a rule", requestTo("tun", "x.ads.test"), false, {}, {}, true,
       "blocked by a rule",
       "blocked", "info x.ads.test:443 blocked by \"Ads\" rule"},
      {"through a proxy", requestTo("tun", "www.far.test"), false, {}, {"Asia", "Tokyo"}, true, "",
       "open", "info www.far.test:443 open through proxy Asia \u2192 Tokyo"},
      {"a proxy that fails", requestTo("tun", "www.far.test"), false, refused, {}, true,
       "could not connect through proxy Tokyo: refused", "failed",
       "error www.far.test:443 error : could not connect through proxy Tokyo: refused"},
      {"a proxy that fails under the kill switch", requestTo("tun", "www.far.test"), true, refused,
       {},
       true, "could not connect through Tokyo (kill switch: not going direct): refused", "failed",
       "error www.far.test:443 error : could not connect through Tokyo (kill switch: not going "
       "direct): refused"},
      {"a group gone direct under the kill switch", requestTo("tun", "www.far.test"), true, {},
       {"Asia", "Direct"}, true,
       "every proxy of Tokyo failed (kill switch: not going direct)", "failed",
       "error www.far.test:443 error : every proxy of Tokyo failed (kill switch: not going "
       "direct)"},
      {"a group gone direct without the kill switch", requestTo("tun", "www.far.test"), false, {},
       {"Asia", "Direct"}, true, "", "open",
       "info www.far.test:443 open through proxy Asia \u2192 Direct"},
      {"no outbound set", requestTo("tun", "www.far.test"), false, {}, {}, false,
       "no proxies are configured", "failed",
       "error www.far.test:443 error : no proxies are configured"},
  };
  // Dialing this address on the fake network fails, which drives the "direct dial that fails"
  // case.
  pipes_->failures["192.0.2.99:80"] = base::Error::New("dial tcp 192.0.2.99:80: unreachable");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Profile p = pathProfile();
    p.Options.KillSwitch = c.killSwitch;
    // A new set per case, so its dials and far lists start empty for that case's checks.
    outs_ = std::make_shared<DialingSet>();
    outs_->failWith = c.dialFails;
    outs_->route = c.route;
    auto e = make(p, c.withOuts);
    auto got = runTask(io_, e->Connect(base::Call(), c.request));
    if (c.err.empty()) {
      ASSERT_TRUE(testing::succeeded(got));
      ASSERT_TRUE(got->handle);
      // Successful connections are closed so they do not stay open across cases.
      got->conn->close();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
    ConnInfo row = lastRow(*e);
    EXPECT_EQ(row.Status, c.status);
    auto lines = logTexts(*e);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
    // Failed rows carry the same message that Connect returned.
    if (c.status == "failed") {
      EXPECT_EQ(row.Error, c.err);
    }
    if (c.name == "a group gone direct under the kill switch") {
      // The connection that went direct was closed.
      ASSERT_EQ(outs_->far.size(), 1u);
      char b;
      // The engine closed the near end of that connection, so a read on the far end sees the end
      // of the stream and returns no value.
      auto n = runTask(io_, outs_->far[0]->readSome(asio::buffer(&b, 1)));
      EXPECT_FALSE(n);
    }
    if (c.name == "through a proxy") {
      EXPECT_EQ(row.Route, c.route);
      ASSERT_EQ(outs_->dials.size(), 1u);
      EXPECT_EQ(outs_->dials[0].ref, "p1");
      EXPECT_EQ(outs_->dials[0].address, "www.far.test:443");
      // The outbound is named by ref "p1", and the address joins host and port. The verbose line
      // before the last one records the rule match that chose the proxy.
      DialMeta meta{0, "", "www.far.test"};
      EXPECT_EQ(outs_->dials[0].meta, meta);
      EXPECT_EQ(lines[lines.size() - 2],
                "verbose www.far.test:443 matching Far rule : using proxy Tokyo");
    }
  }
}

// A connection of the local proxy port: untracked while handleDirect is off; tracked once
// it is on, with the close line when the port closes it.
TEST_F(TcpPathTest, LocalPortConnections) {
  model::Profile p = pathProfile();
  auto e = make(p);
  // A "system" request, the local proxy port, with HandleDirect off leaves neither a tracker row
  // nor any log entry.
  auto untracked =
      runTask(io_, e->DialInbound(base::Call(), requestTo("system", "", ip("192.0.2.10"), 80)));
  ASSERT_TRUE(testing::succeeded(untracked));
  (*untracked)->close();
  EXPECT_TRUE(e->tracker().List(true).empty());
  EXPECT_TRUE(e->log().Query(0, "", "", 0).empty());

  p.Options.HandleDirect = true;
  e = make(p);
  auto conn =
      runTask(io_, e->DialInbound(base::Call(), requestTo("system", "", ip("192.0.2.10"), 80)));
  ASSERT_TRUE(testing::succeeded(conn));
  runTask(io_, [](base::StreamPtr c) -> Task<void> {
    const std::string hello = "hello";
    EXPECT_TRUE(co_await c->writeAll(asio::buffer(hello)));
  }(*conn));
  EXPECT_EQ(lastRow(*e).Status, "open");
  // 3600 s plus 2.6 s is logged as lifetime 01:00:03, so the fraction is rounded to whole seconds.
  clock_.advance(3600s + 2600ms);
  (*conn)->close();
  (*conn)->close();  // once only
  ConnInfo row = lastRow(*e);
  EXPECT_EQ(row.Status, "closed");
  EXPECT_EQ(row.Sent, 5u);
  EXPECT_EQ(row.Error, "");
  auto lines = logTexts(*e);
  EXPECT_EQ(lines.back(),
            "info 192.0.2.10:80 close, 5 bytes sent, 0 bytes received, lifetime 01:00:03");
  // The second close must add neither a second close line nor a second change to the row.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(" close, ") != l.npos; }),
            1);
}

TEST_F(TcpPathTest, ConnectionLimitSparesUntrackedConnections) {
  model::Profile p = pathProfile();
  p.Options.MaxConnections = 1;
  auto e = make(p);
  // With MaxConnections = 1, the first tracked connection fills the limit.
  auto first = runTask(io_, e->Connect(base::Call(), requestTo("tun", "", ip("192.0.2.10"), 80)));
  ASSERT_TRUE(testing::succeeded(first));
  // A second "tun" connection is refused and logged, and no row is added for it.
  auto second = runTask(io_, e->Connect(base::Call(), requestTo("tun", "", ip("192.0.2.10"), 80)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "too many connections");
  EXPECT_EQ(logTexts(*e).back(),
            "error 192.0.2.10:80 - 1 connections total. Block new connection.");
  EXPECT_EQ(e->tracker().List(true).size(), 1u);
  // A "system" connection is still admitted beyond the limit, and its handle has no tracker entry.
  auto untracked =
      runTask(io_, e->Connect(base::Call(), requestTo("system", "", ip("192.0.2.10"), 80)));
  ASSERT_TRUE(testing::succeeded(untracked));
  EXPECT_EQ(untracked->handle->entry(), nullptr);
  first->conn->close();
  untracked->conn->close();
}

TEST_F(TcpPathTest, DialDirectFailures) {
  auto e = make(pathProfile());
  // The check returns true for an address that may not be dialled, here loopback.
  auto lan = [](const Addr& a) { return a.isLoopback(); };
  struct Case {
    std::string name;
    matchInput input;
    Engine::AddrCheck check;
    std::string err;
  };
  matchInput none;
  matchInput loop;
  loop.IP = ip("127.0.0.1");
  matchInput unknown;
  unknown.Host = "unknown.test";
  matchInput empty;
  empty.Host = "empty.test";
  matchInput mixed;
  mixed.Host = "mixed.test";
  resolver_->fallback = Addr();
  // An empty answer list is reported differently from a failed lookup.
  resolver_->answers["empty.test"] = {};
  resolver_->answers["mixed.test"] = {ip("127.0.0.1"), ip("192.0.2.10")};
  const Case cases[] = {
      {"neither host nor address", none, nullptr, "no destination"},
      {"a forbidden address", loop, lan,
       "other devices may not reach this computer's own services (loopback, link-local or its "
       "own addresses) through the proxy"},
      {"a name that cannot be resolved", unknown, nullptr,
       "cannot resolve unknown.test: lookup unknown.test: no such host"},
      {"a name without addresses", empty, nullptr, "empty.test has no addresses"},
  };
  for (const auto& c : cases) {
    auto got = runTask(io_, steps(e).dialDirect(base::Call(), "tcp", 80, c.check, c.input));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.err) << c.name;
  }
  // A forbidden address among the answers is skipped.
  pipes_->dials.clear();
  auto mixedConn = runTask(io_, steps(e).dialDirect(base::Call(), "tcp", 80, lan, mixed));
  ASSERT_TRUE(testing::succeeded(mixedConn));
  // The loopback answer is skipped without any dial attempt, and only the allowed address is
  // dialled.
  ASSERT_EQ(pipes_->dials.size(), 1u);
  EXPECT_EQ(pipes_->dials[0].address, "192.0.2.10:80");
  (*mixedConn)->close();

  testing::TempDir bareDir;
  // An engine built with empty Deps has no base network, so any direct dial fails with "no network
  // access".
  auto noBase = Engine::New(bareDir.path(), Deps{}).value();
  auto got = runTask(io_, steps(noBase).dialDirect(base::Call(), "tcp", 80, nullptr, loop));
  EXPECT_EQ(got.error().message(), "no network access");
}

// The engine's own traffic is refused; a fault while connecting is contained.
class OwnProcessTest : public TcpPathTest {
 protected:
  void lookup(Deps& d) override {
    // The lookup reports the engine's own PID only for source port 1; every other source looks
    // like a different process.
    d.SelfPID = 4242;
    d.Lookup = [](std::string_view, const base::AddrPort& src,
                  const base::AddrPort&) -> Result<AppInfo> {
      AppInfo a;
      a.PID = src.port() == 1 ? 4242 : 77;
      a.Name = "proxyd";
      return a;
    };
  }
};

TEST_F(OwnProcessTest, OwnTrafficAndFaults) {
  auto e = make(pathProfile());
  Request own = requestTo("tun", "", ip("192.0.2.10"), 80);
  own.Src = base::AddrPort(ip("127.0.0.1"), 1);
  // Source port 1 makes this request look like the engine's own traffic, so it is blocked as a
  // loop.
  auto got = runTask(io_, e->Connect(base::Call(), own));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "connection loop");
  EXPECT_EQ(lastRow(*e).Status, "blocked");
  EXPECT_EQ(lastRow(*e).Error, "connection loop (the engine's own traffic)");

  pipes_->servers["192.0.2.66:80"] = [](base::StreamPtr) -> Task<void> { co_return; };
  class throwingSet : public DialingSet {
    Task<Result<Dialed>> Dial(base::Call, std::string, std::string, std::string,
                              DialMeta) override {
      // The exception is thrown inside the coroutine, so it reaches the engine while Connect
      // awaits the dial.
      throw std::runtime_error("set in a bad state");
      co_return Dialed{};
    }
  };
  outs_ = std::make_shared<throwingSet>();
  e = make(pathProfile());
  auto faulted = runTask(io_, e->Connect(base::Call(), requestTo("tun", "www.far.test")));
  ASSERT_FALSE(faulted);
  // The exception becomes an errInternal result instead of escaping Connect, and the row and the
  // log say the connection was closed.
  EXPECT_TRUE(base::is(faulted.error(), errInternal()));
  EXPECT_EQ(lastRow(*e).Status, "failed");
  EXPECT_EQ(lastRow(*e).Error, "internal error: the connection was closed");
  EXPECT_EQ(logTexts(*e).back(),
            "error internal error while handling a TCP connection (set in a bad state); that "
            "connection was closed");
}

// ServeTCP of one captured connection, as the capture side's task for it.
Task<bool> serve(std::shared_ptr<Engine> e, base::StreamPtr captured, Request r) {
  co_await e->ServeTCP(base::Call(), captured, r);
  co_return true;
}

// What the destination receives until the connection's end.
Task<std::string> readAll(base::StreamPtr s) {
  std::string got;
  char buf[256];
  for (;;) {
    auto n = co_await s->readSome(asio::buffer(buf));
    if (!n) co_return got;
    got.append(buf, *n);
  }
}

// A captured connection: sniffed on the web ports and where the passive DNS memory cannot
// name its address, never for a placeholder; its bytes all reach the destination.
TEST_F(TcpPathTest, ServeTCPSniffsWhereItHelps) {
  auto e = make(pathProfile());
  // The passive DNS memory names this address, which decides below whether sniffing is needed.
  steps(e).passive().put(ip("192.0.2.10"), "named.test");
  pipes_->servers["192.0.2.10:443"] = pipes_->servers["192.0.2.10:80"];
  pipes_->servers["192.0.2.10:22"] = pipes_->servers["192.0.2.10:80"];
  pipes_->servers["192.0.2.11:8081"] = pipes_->servers["192.0.2.10:80"];
  // A placeholder address for pool.test from the engine's fake pool; the resolver answer lets the
  // engine dial that name on to the test server.
  const Addr placeholder = e->fakePool()->Lookup("pool.test", false);
  resolver_->answers["pool.test"] = {ip("192.0.2.10")};
  pipes_->servers["192.0.2.10:8443"] = pipes_->servers["192.0.2.10:80"];
  const std::string http = "GET / HTTP/1.1\r\nHost: Sniffed.Test\r\n\r\n";
  // On port 443 the sniffed name replaces the remembered one. On port 22 there is no sniffing, so
  // the remembered name is kept. An address with no name is sniffed even on port 8081. A
  // placeholder is never sniffed and keeps its pool name.
  struct Case {
    std::string name;
    Addr dst;
    int64_t port;
    std::string host, sniffed;
  } cases[] = {
      {"a web port whose address has a name", ip("192.0.2.10"), 443, "sniffed.test", "http"},
      {"another port whose address has a name", ip("192.0.2.10"), 22, "named.test", ""},
      {"an address without a name", ip("192.0.2.11"), 8081, "sniffed.test", "http"},
      {"a placeholder", placeholder, 8443, "pool.test", ""},
  };
  for (const auto& c : cases) {
    servers_.clear();
    auto [app, captured] = base::memoryPipe(io_.get_executor());
    Request r = requestTo("tun", "", c.dst, c.port);
    runTask(io_, [](std::shared_ptr<Engine> eng, Request rq, base::StreamPtr cap,
                    std::shared_ptr<base::MemoryPipeEnd> client, std::string first,
                    std::vector<base::StreamPtr>& servers) -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The request is written and the write side closed before serving starts, so the sniff sees
      // the whole request at once.
      CO_ASSERT_TRUE(co_await client->writeAll(asio::buffer(first)));
      CO_ASSERT_TRUE(client->closeWrite());
      testing::Background<bool> serving(ex, serve(eng, cap, rq));
      co_await until([&] { return !servers.empty(); });
      // The destination gets every byte, including those read while sniffing.
      EXPECT_EQ(co_await readAll(servers[0]), first);
      // Closing the destination lets ServeTCP finish so that the row reaches "closed".
      servers[0]->close();
      co_await serving.result();
    }(e, r, captured, app, http, servers_));
    ConnInfo row = lastRow(*e);
    EXPECT_EQ(row.Host, c.host) << c.name;
    EXPECT_EQ(row.Sniffed, c.sniffed) << c.name;
    EXPECT_EQ(row.Status, "closed") << c.name;
    EXPECT_EQ(row.Error, "") << c.name;
    // Sent counts the sniffed bytes as well, so it matches the full request size.
    EXPECT_EQ(row.Sent, http.size()) << c.name;
  }
}

// A client that says nothing within the sniffing limit is decided without a name; what it
// sends later still arrives.
TEST_F(TcpPathTest, SilentClientIsDecidedByAddress) {
  auto e = make(pathProfile());
  auto [app, captured] = base::memoryPipe(io_.get_executor());
  runTask(io_, [](testing::ManualClock& clock, std::shared_ptr<Engine> eng, base::StreamPtr cap,
                  std::shared_ptr<base::MemoryPipeEnd> client,
                  std::vector<base::StreamPtr>& servers) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Request rq = requestTo("tun", "", ip("192.0.2.10"), 80);
    testing::Background<bool> serving(ex, serve(eng, cap, rq));
    co_await testing::settle();
    // No dial has happened yet: the engine waits for the sniff before it decides.
    EXPECT_TRUE(servers.empty());
    // Reaching the 300 ms limit ends the sniff with nothing, and the engine then decides by
    // address and dials.
    clock.advance(300ms);
    co_await until([&] { return !servers.empty(); });
    const std::string late = "GET / HTTP/1.1\r\nHost: late.test\r\n\r\n";
    CO_ASSERT_TRUE(co_await client->writeAll(asio::buffer(late)));
    CO_ASSERT_TRUE(client->closeWrite());
    EXPECT_EQ(co_await readAll(servers[0]), late);
    servers[0]->close();
    co_await serving.result();
  }(clock_, e, captured, app, servers_));
  ConnInfo row = lastRow(*e);
  // The row has no host or sniffed protocol, only the destination address.
  EXPECT_EQ(row.Host, "");
  EXPECT_EQ(row.IP, "192.0.2.10");
  EXPECT_EQ(row.Sniffed, "");
}

// A fault before the connection is open (here in the sniffing read) is contained: logged,
// the captured connection closed, nothing dialled.
TEST_F(TcpPathTest, ServeTCPContainsAFaultWhileOpening) {
  // A stream whose first read throws, and which records whether close was called.
  class faultingConn final : public base::StreamWrapper {
   public:
    using StreamWrapper::StreamWrapper;
    Task<Result<size_t>> readSome(asio::mutable_buffer) override {
      throw std::runtime_error("read in a bad state");
      co_return 0;
    }
    void close() override {
      closed = true;
      StreamWrapper::close();
    }
    bool closed = false;
  };
  auto e = make(pathProfile());
  auto [app, captured] = base::memoryPipe(io_.get_executor());
  auto faulting = std::make_shared<faultingConn>(captured);
  // serve returning true shows that ServeTCP finished without the exception escaping.
  EXPECT_TRUE(runTask(io_, serve(e, faulting, requestTo("tun", "", ip("192.0.2.10"), 80))));
  EXPECT_TRUE(faulting->closed);
  // Nothing was dialled, because the fault came before any destination was chosen.
  EXPECT_TRUE(servers_.empty());
  EXPECT_EQ(logTexts(*e).back(),
            "error internal error while handling a TCP connection (read in a bad state); that "
            "connection was closed");
}

}  // namespace
}  // namespace orvo::proxy::core

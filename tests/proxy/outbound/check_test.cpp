// The step-by-step diagnostic against scripted servers on memory pipes and the engine clock
// in manual mode: the reports of failures at each step, the folded handshake of SOCKS4 and
// HTTPS proxies, HTTP proxies with their test URL and download, and the DNS query's codec
// against a UDP responder of the test.
#include "proxy/outbound/check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/memory_pipe.hpp"
#include "base/udp.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy_fakes.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/manual_clock.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using fakes::PipeBase;
using fakes::stepsOf;
using fakes::Turn;
using testing::bytes;
using testing::runTask;

// A server at the far end of a test connection that reads one request head and answers
// with what answer gives for it, then closes. Heads are kept.
struct HeadServer {
  using Answer = std::function<base::Task<void>(base::StreamPtr, std::string head)>;
  explicit HeadServer(Answer a) : answer(std::move(a)) {}

  Answer answer;
  std::vector<std::string> heads;

  PipeBase::Server server() {
    return [this](base::StreamPtr s) { return serve(std::move(s)); };
  }
  base::Task<void> serve(base::StreamPtr s) {
    std::string head;
    char buf[512];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await s->readSome(asio::buffer(buf));
      if (!n) co_return;
      head.append(buf, *n);
    }
    heads.push_back(head);
    co_await answer(s, head);
    s->close();
  }
};

// Writes text and closes.
base::Task<void> reply(base::StreamPtr s, std::string text) {
  (void)co_await s->writeAll(asio::buffer(text));
}

class CheckTest : public ::testing::Test {
 protected:
  Report check(model::Proxy p, CheckOptions o) {
    return runTask(io_, Check(base::Call(), base_, std::move(p), std::move(o)));
  }
  static CheckOptions target(std::string t) {
    CheckOptions o;
    o.Target = std::move(t);
    return o;
  }

  testing::ManualClock clock_;
  asio::io_context io_{1};
  std::shared_ptr<PipeBase> base_ = std::make_shared<PipeBase>();
};

// Failures before any proxy protocol runs: the settings, the proxy's name and the
// connection, each ending the report at its step with its advice.
TEST_F(CheckTest, FailuresBeforeTheHandshakeEndTheRun) {
  base_->answers["nowhere.test"] = std::vector<base::Addr>{};
  base_->failures["[::1]:1080"] = testing::sysError(ECONNREFUSED, "[::1]:1080");
  struct Case {
    model::Proxy proxy;
    std::vector<std::string> steps;
    std::string summary;
    std::string recommendation;
  };
  std::vector<Case> cases = {
      {testing::proxyRecord("", "socks6", "10.0.0.1", 1080),
       {"Configuration fail: proxy \"check\" (proxy 10.0.0.1:1080 SOCKS6): unknown type "
        "\"socks6\" (use socks4, socks5, https, http, shadowsocks, trojan or ssh)"},
       "The proxy settings are invalid.",
       "Fix the proxy settings: proxy \"check\" (proxy 10.0.0.1:1080 SOCKS6): unknown type "
       "\"socks6\" (use socks4, socks5, https, http, shadowsocks, trojan or ssh)"},
      {testing::proxyRecord("p", "socks5", "nowhere.test", 1080),
       {"Resolve proxy host fail: nowhere.test could not be resolved: no addresses"},
       "Resolve proxy host failed: nowhere.test could not be resolved: no addresses",
       "Check the proxy address: its name could not be found in DNS (or this computer has no "
       "working DNS)."},
      {testing::proxyRecord("p", "socks5", "[::1]", 1080),
       {"Resolve proxy host skip: ::1 is an IP address",
        "Connect to proxy fail: the proxy server [::1]:1080 refused the connection (is it "
        "running, and is the port right?) (dial tcp [::1]:1080: connect: connection refused)"},
       "Connect to proxy failed: the proxy server [::1]:1080 refused the connection (is it "
       "running, and is the port right?) (dial tcp [::1]:1080: connect: connection refused)",
       "Nothing accepted the connection at [::1]:1080: check the port number and that the proxy "
       "server is running."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy.Host + " " + c.proxy.Type);
    Report r = check(c.proxy, target("192.0.2.1:80"));
    EXPECT_EQ(stepsOf(r), c.steps);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.LatencyMS, 0);
    EXPECT_EQ(r.Summary, c.summary);
    EXPECT_EQ(r.Recommendation, c.recommendation);
  }
  // The name was looked up once, through the base (on no interface); the address was
  // dialled as given.
  EXPECT_EQ(base_->lookups, std::vector<std::string>{"nowhere.test%"});
  EXPECT_EQ(base_->dialed(), std::vector<std::string>{"[::1]:1080"});
}

// A proxy reached through another dialer: no name is looked up, the connection goes through
// that dialer, and its failure is told as such.
TEST_F(CheckTest, ViaReachesTheProxyThroughTheDialer) {
  base_->servers["10.0.0.1:1080"] = fakes::script(
      {{bytes({5, 1, 0}), bytes({5, 0})},
       {bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}});
  auto hop = std::make_shared<fakes::HopDialer>("Hop", std::make_shared<directDialer>(base_));
  CheckOptions o = target("192.0.2.1:80");
  o.Via = hop;
  Report r = check(testing::proxyRecord("p", "socks5", "10.0.0.1", 1080), o);
  EXPECT_TRUE(r.OK) << r.Summary;
  ASSERT_FALSE(r.Steps.empty());
  EXPECT_EQ(stepsOf(r)[0], "Resolve proxy host skip: the proxy is reached through Hop");
  EXPECT_EQ(base_->dialed(), std::vector<std::string>{"10.0.0.1:1080"});

  hop->failure = base::Error::New("hop down");
  Report down = check(testing::proxyRecord("p", "socks5", "10.0.0.1", 1080), o);
  ASSERT_EQ(down.Steps.size(), 2u);
  EXPECT_EQ(stepsOf(down)[1],
            "Connect to proxy fail: cannot reach the proxy server 10.0.0.1:1080 "
            "through Hop (hop down)");
  EXPECT_EQ(down.Recommendation,
            "Check the proxy's address and port, and this computer's network connection.");
}

// SOCKS5: the handshake is a step of its own; a refused method stops before the target, a
// reply code other than 0 fails the target step with the target advice.
TEST_F(CheckTest, SOCKS5HandshakeAndTarget) {
  model::Proxy p = testing::proxyRecord("p", "socks5", "10.0.0.1", 1080);
  p.Username = "user";
  p.Password = "pass";
  base_->servers["10.0.0.1:1080"] = fakes::script({{bytes({5, 2, 0, 2}), bytes({5, 0xFF})}});
  Report refused = check(p, target("192.0.2.1:80"));
  ASSERT_EQ(refused.Steps.size(), 4u);
  EXPECT_EQ(refused.Steps[3].Name, "Handshake and authentication");
  EXPECT_EQ(refused.Steps[3].Status, "fail");
  EXPECT_TRUE(refused.Summary.starts_with("Handshake and authentication failed: "))
      << refused.Summary;

  base_->servers["10.0.0.1:1080"] = fakes::script(
      {{bytes({5, 2, 0, 2}), bytes({5, 2})},
       {bytes({1, 4}) + "user" + bytes({4}) + "pass", bytes({1, 0})},
       {bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}});
  Report unreachable = check(p, target("192.0.2.1:80"));
  ASSERT_EQ(unreachable.Steps.size(), 5u);
  EXPECT_EQ(stepsOf(unreachable)[3],
            "Handshake and authentication ok: user name and password accepted");
  EXPECT_EQ(unreachable.Steps[4].Status, "fail");
  EXPECT_TRUE(unreachable.Recommendation.starts_with(
      "The proxy works, but it could not reach 192.0.2.1:80 ("))
      << unreachable.Recommendation;
  EXPECT_TRUE(unreachable.Recommendation.ends_with(
      "). The proxy may not allow this destination: try another target."));
}

// SOCKS4 has no handshake of its own: the request's outcome decides how the handshake step
// reads. A target SOCKS4 cannot carry fails the target step alone.
TEST_F(CheckTest, SOCKS4FoldsTheHandshakeIntoTheRequest) {
  std::string request = bytes({4, 1, 0, 80, 192, 0, 2, 1, 0});
  struct Case {
    std::string target;
    std::vector<Turn> script;
    std::string handshake;
    std::string targetStep;
    bool ok;
  };
  std::vector<Case> cases = {
      {"192.0.2.1:80",
       {{request, bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}},
       "Handshake and authentication ok: SOCKS4 has no separate handshake: the request was "
       "accepted",
       "Connect to target ok: the proxy connected to 192.0.2.1:80",
       true},
      {"192.0.2.1:80",
       {{request, bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})}},
       "Handshake and authentication ok: the proxy accepted the request",
       "",
       false},
      {"[2001:db8::1]:80",
       {},
       "Handshake and authentication ok: SOCKS4 has no separate handshake: the request was "
       "accepted",
       "Connect to target fail: SOCKS4 doesn't support IPv6 addresses.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.script.size()));
    base_->servers["10.0.0.2:1080"] = fakes::script(c.script);
    Report r = check(testing::proxyRecord("p", "socks4", "10.0.0.2", 1080), target(c.target));
    auto steps = stepsOf(r);
    // The HTTP request step follows only when the target was reached.
    ASSERT_EQ(steps.size(), c.ok ? 6u : 5u);
    EXPECT_EQ(steps[3], c.handshake);
    if (!c.targetStep.empty()) {
      EXPECT_EQ(steps[4], c.targetStep);
    }
    EXPECT_EQ(r.Steps[4].Name, "Connect to target");
    EXPECT_EQ(r.OK, c.ok);
    if (!c.ok) {
      EXPECT_TRUE(r.Summary.starts_with("Connect to target failed: ")) << r.Summary;
      EXPECT_TRUE(
          r.Recommendation.starts_with("The proxy works, but it could not reach " + c.target))
          << r.Recommendation;
    } else {
      EXPECT_EQ(r.Summary,
                "proxy 10.0.0.2:1080 SOCKS4 works: a connection to 192.0.2.1:80 was "
                "ready in 0 ms.");
    }
  }
}

// An HTTPS proxy that refuses the credentials: the handshake step fails just before the
// target step, which was not reached; one that accepts them reaches a target on port 80.
TEST_F(CheckTest, HTTPSFoldsAuthenticationFailures) {
  model::Proxy p = testing::proxyRecord("p", "https", "10.0.0.3", 3128);
  p.Username = "user";
  p.Password = "wrong";
  HeadServer refusing{[](base::StreamPtr s, std::string) {
    return reply(s,
                 "HTTP/1.1 407 Proxy Authentication Required\r\n"
                 "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n");
  }};
  base_->servers["10.0.0.3:3128"] = refusing.server();
  Report r = check(p, target("192.0.2.1:443"));
  auto steps = stepsOf(r);
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_TRUE(steps[3].starts_with("Handshake and authentication fail: ")) << steps[3];
  EXPECT_EQ(steps[4], "Connect to target skip: not reached");
  EXPECT_TRUE(r.Summary.starts_with("Handshake and authentication failed: ")) << r.Summary;
  EXPECT_EQ(r.Recommendation, "authentication failed: check the user name and password");

  HeadServer accepting{[](base::StreamPtr s, std::string) {
    return reply(s, "HTTP/1.1 200 Connection established\r\n\r\n");
  }};
  base_->servers["10.0.0.3:3128"] = accepting.server();
  Report ok = check(p, target("192.0.2.1:80"));
  steps = stepsOf(ok);
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[3],
            "Handshake and authentication ok: the proxy accepted the CONNECT request "
            "and the credentials");
  EXPECT_EQ(steps[4], "Connect to target ok: the proxy connected to 192.0.2.1:80");
  EXPECT_TRUE(ok.OK);
  ASSERT_EQ(accepting.heads.size(), 1u);
  EXPECT_TRUE(accepting.heads[0].starts_with("CONNECT 192.0.2.1:80 HTTP/1.1\r\n"));
}

// An HTTP proxy has no handshake or tunnel: its HTTP request step decides, with the advice
// that fits a 407 and an https URL it cannot carry.
TEST_F(CheckTest, HTTPProxiesAreJudgedByTheirRequest) {
  HeadServer origin{[](base::StreamPtr s, std::string head) {
    if (head.starts_with("GET http://origin.test/auth ")) {
      return reply(s, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    }
    return reply(s, "HTTP/1.1 204 No Content\r\n\r\n");
  }};
  base_->servers["10.0.0.4:8080"] = origin.server();
  struct Case {
    std::string url;
    std::string httpStep;  // its start
    std::string summary;
    std::string recommendation;
  };
  std::vector<Case> cases = {
      {"http://origin.test/ok",
       "HTTP request ok: http://origin.test/ok → HTTP 204 No Content in 0 ms",
       "proxy 10.0.0.4:8080 HTTP works for plain HTTP.", ""},
      {"http://origin.test/auth", "HTTP request fail: the proxy requires authentication (HTTP 407)",
       "HTTP request failed: the proxy requires authentication (HTTP 407)",
       "The proxy requires authentication: check the user name and password."},
      {"https://origin.test/", "HTTP request fail: ", "HTTP request failed: ",
       "HTTP proxies only carry http:// URLs: test with an http:// URL, or define the proxy as "
       "HTTPS."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CheckOptions o = target("192.0.2.1:443");
    o.HTTPURL = c.url;
    o.UDP = true;
    Report r = check(testing::proxyRecord("p", "http", "10.0.0.4", 8080), o);
    auto steps = stepsOf(r);
    ASSERT_EQ(steps.size(), 7u);
    EXPECT_EQ(steps[3], "Handshake and authentication skip: HTTP proxies have no handshake");
    EXPECT_EQ(
        steps[4],
        "Connect to target skip: an HTTP proxy only carries plain HTTP: see the HTTP request test");
    EXPECT_TRUE(steps[5].starts_with(c.httpStep)) << steps[5];
    EXPECT_EQ(steps[6], "UDP skip: HTTP proxies cannot carry UDP");
    EXPECT_TRUE(r.Summary.starts_with(c.summary)) << r.Summary;
    EXPECT_EQ(r.Recommendation, c.recommendation);
  }
}

// The throughput step through an HTTP proxy: a download cut off after 3,500,000 bytes and
// 2 s still passes with what it counted; a status other than 200 and a URL of another
// scheme fail.
TEST_F(CheckTest, ThroughputCountsWhatCameBeforeAFailure) {
  HeadServer origin{[this](base::StreamPtr s, std::string head) -> base::Task<void> {
    if (!head.starts_with("GET http://files.test/big ")) {
      co_await reply(s, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    std::string headText = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n";
    (void)co_await s->writeAll(asio::buffer(headText));
    std::string chunk(500000, 'x');
    for (int i = 0; i < 7; ++i) (void)co_await s->writeAll(asio::buffer(chunk));
    co_await testing::settle();
    clock_.advance(2s);
  }};
  base_->servers["10.0.0.4:8080"] = origin.server();
  struct Case {
    std::string url;
    std::string step;
  };
  std::vector<Case> cases = {
      {"HTTP://files.test/big", "Throughput ok: 3.3 MB in 2.00 s (14.0 Mbit/s)"},
      {"http://files.test/other", "Throughput fail: HTTP 500"},
      {"ftp://files.test/big", "Throughput fail: bad throughput URL \"ftp://files.test/big\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CheckOptions o = target("192.0.2.1:443");
    o.HTTPURL = "http://files.test/other";
    o.DownloadURL = c.url;
    o.DownloadBytes = 10000000;
    Report r = check(testing::proxyRecord("p", "http", "10.0.0.4", 8080), o);
    ASSERT_FALSE(r.Steps.empty());
    EXPECT_EQ(stepsOf(r).back(), c.step);
  }
}

TEST(CheckPieces, FormatBytes) {
  struct Case {
    int64_t n;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, "0 bytes"},
                                         {1023, "1023 bytes"},
                                         {1024, "1.0 KB"},
                                         {1048575, "1024.0 KB"},
                                         {1048576, "1.0 MB"},
                                         {3500000, "3.3 MB"}}) {
    EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
  }
}

TEST(CheckPieces, DNSQuestion) {
  auto q = dnsQuestion(0x1234, "example.com.");
  ASSERT_TRUE(testing::succeeded(q));
  EXPECT_EQ(testing::hex(std::string(q->begin(), q->end())),
            testing::hex(bytes({0x12, 0x34, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7}) + "example" +
                         bytes({3}) + "com" + bytes({0, 0, 1, 0, 1})));
  for (const std::string& bad :
       std::vector<std::string>{"a..b", "", ".", ".a", std::string(64, 'x') + ".com"}) {
    auto r = dnsQuestion(1, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "bad DNS name " + base::quote(bad));
  }
}

// The answer reader: the header decides whether a datagram is the answer at all; an answer
// cut inside its records keeps the addresses before the cut.
TEST(CheckPieces, ParseDNSAnswer) {
  std::string question = bytes({1}) + "a" + bytes({0, 0, 1, 0, 1});
  auto header = [](uint8_t flags2, uint8_t flags3, uint8_t answers) {
    return bytes({0x12, 0x34, flags2, flags3, 0, 1, 0, answers, 0, 0, 0, 0});
  };
  auto aRecord = [](uint8_t last) {
    return bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, last});
  };
  std::string cname = bytes({0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 12});
  struct Case {
    std::string name;
    std::string msg;
    std::string want;  // addresses and rcode, or the error
  };
  std::vector<Case> cases = {
      {"short", bytes({0x12, 0x34, 0x81}), "not the answer"},
      {"other id", bytes({0x12, 0x35, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}), "not the answer"},
      {"a query", header(0x01, 0x00, 0) + question, "not the answer"},
      {"cut question", header(0x81, 0x80, 0) + question.substr(0, 4), "truncated DNS message"},
      {"two answers", header(0x81, 0x80, 3) + question + aRecord(1) + cname + aRecord(2),
       "10.0.0.1, 10.0.0.2 / 0"},
      {"cut in the second",
       header(0x81, 0x80, 2) + question + aRecord(1) + aRecord(2).substr(0, 13), "10.0.0.1 / 0"},
      {"no such name", header(0x81, 0x83, 0) + question, "no addresses / 3"},
  };
  for (const auto& c : cases) {
    auto r = parseDNSAnswer(std::span(reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size()),
                            0x1234);
    std::string got =
        r ? joinAddrs(r->addrs) + " / " + std::to_string(r->rcode) : r.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A responder of the test answers each query with a stray datagram first, then the answer
// the case gives it.
TEST(CheckPieces, UDPQueryIgnoresStrayDatagrams) {
  asio::io_context io{1};
  struct Case {
    uint8_t rcode;
    std::string want;
  };
  for (const auto& c :
       std::vector<Case>{{0, "10.0.0.7"}, {3, "the DNS server answered with error code 3"}}) {
    auto got = runTask(io, [&c]() -> base::Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto server = base::listenUdp(ex, {asio::ip::make_address("127.0.0.1"), 0});
      auto client = base::listenUdp(ex, {asio::ip::make_address("127.0.0.1"), 0});
      if (!server || !client) co_return "no sockets";
      base::PacketConnPtr srv = *server;
      testing::Background<bool> answering(
          ex, [](base::PacketConnPtr s, uint8_t rcode) -> base::Task<bool> {
            std::vector<uint8_t> buf(512);
            auto q = co_await s->readFrom(asio::buffer(buf));
            if (!q) co_return false;
            std::string stray = bytes(
                {buf[0], static_cast<uint8_t>(buf[1] ^ 1), 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0});
            (void)co_await s->writeTo(asio::buffer(stray), q->from);
            std::string answer(reinterpret_cast<const char*>(buf.data()), q->size);
            answer[2] = static_cast<char>(0x81);
            answer[3] = static_cast<char>(0x80 | rcode);
            answer[7] = rcode == 0 ? 1 : 0;
            if (rcode == 0) answer += bytes({0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 7});
            co_return static_cast<bool>(co_await s->writeTo(asio::buffer(answer), q->from));
          }(srv, c.rcode));
      base::PacketAddr at = *base::parseAddrPort(srv->localAddress());
      auto addrs = co_await udpDNSQuery(base::Call(), *client, at, "www.example.test");
      (void)co_await answering.result();
      srv->close();
      (*client)->close();
      co_return addrs ? joinAddrs(*addrs) : addrs.error().message();
    }());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace orvo::proxy::outbound

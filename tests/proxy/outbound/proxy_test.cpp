// The proxy base: names, routes, the start of a dial, local name resolution, reaching the
// proxy server (directly, through another hop, with TLS) and the relay address rule.
#include "proxy/outbound/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/memory_pipe.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy_fakes.hpp"
#include "support/async_test.hpp"
#include "support/stream_conformance.hpp"
#include "support/tls_certs.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using fakes::PipeBase;
using testing::runTask;
using testing::succeeded;

// Dereferences the parse result without checking it, so callers pass only address literals that
// the parser accepts.
base::Addr proxyIp(std::string_view s) { return *base::parseAddr(s); }

// All three fields default to empty or false, so tlsRecord() asks for TLS with default
// verification and no pin.
model::TLS tlsRecord(std::string serverName = {}, bool insecure = false,
                     std::string fingerprint = {}) {
  model::TLS t;
  t.ServerName = std::move(serverName);
  t.Insecure = insecure;
  t.Fingerprint = std::move(fingerprint);
  return t;
}

// Every proxy made here has the id "p1"; the type string picks the protocol suffix that ProxyName
// shows.
model::Proxy proxy(std::string type, std::string host, int64_t port) {
  return testing::proxyRecord("p1", std::move(type), std::move(host), port);
}

// The outbound Error of a failed result, checked field by field.
struct WantError {
  Stage stage;
  // Connect and TLS failures carry reason 0; target-stage failures in these tests carry nonzero
  // codes such as 4, 7 or 8.
  Reason reason = 0;
  std::string msg{};
};
::testing::AssertionResult isError(const base::Error& err, const std::string& proxyName,
                                   const WantError& want) {
  // Any error that is not a DialError fails at once and prints the raw message instead.
  const auto* e = base::as<DialError>(err);
  if (!e) return ::testing::AssertionFailure() << "no outbound Error: " << err.message();
  // All four fields must match exactly; the message is compared as a whole string, not searched
  // for a substring.
  if (e->Proxy != proxyName || e->Stage != want.stage || e->Reason != want.reason ||
      e->Msg != want.msg) {
    return ::testing::AssertionFailure()
           << "got proxy \"" << e->Proxy << "\" stage " << stageText(e->Stage) << " reason "
           << int(e->Reason) << " msg \"" << e->Msg << "\"; wanted stage "
           << stageText(want.stage) << " reason " << int(want.reason) << " msg \"" << want.msg
           << "\"";
  }
  return ::testing::AssertionSuccess();
}

TEST(ProxyNames, DisplayNameAndServerAddress) {
  struct Case {
    model::Proxy p;
    std::string name;
    std::string server;
  };
  // A Label replaces the generated display name entirely but leaves the server address as
  // host:port.
  auto labelled = proxy("socks5", "10.0.0.2", 1080);
  labelled.Label = "Office";
  auto socks4a = proxy("socks4", "h.example", 1080);
  // The SOCKS4A flag changes only the type suffix of the name, from SOCKS4 to SOCKS4A.
  socks4a.SOCKS4A = true;
  // IPv6 hosts come out bracketed in both outputs whether or not the record had brackets, e.g.
  // host "2001:db8::2" with port 3128 gives "[2001:db8::2]:3128".
  std::vector<Case> cases = {
      {proxy("socks5", "10.0.0.2", 1080), "proxy 10.0.0.2:1080 SOCKS5", "10.0.0.2:1080"},
      {proxy("https", "[2001:db8::1]", 8080), "proxy [2001:db8::1]:8080 HTTPS",
       "[2001:db8::1]:8080"},
      {proxy("http", "2001:db8::2", 3128), "proxy [2001:db8::2]:3128 HTTP", "[2001:db8::2]:3128"},
      {proxy("socks4", "h.example", 1080), "proxy h.example:1080 SOCKS4", "h.example:1080"},
      {socks4a, "proxy h.example:1080 SOCKS4A", "h.example:1080"},
      {proxy("shadowsocks", "s", 8388), "proxy s:8388 Shadowsocks", "s:8388"},
      {proxy("trojan", "t", 443), "proxy t:443 Trojan", "t:443"},
      {proxy("ssh", "s", 22), "proxy s:22 SSH", "s:22"},
      {proxy("vless", "v", 1), "proxy v:1 VLESS", "v:1"},
      {labelled, "Office", "10.0.0.2:1080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyName(c.p), c.name);
    EXPECT_EQ(serverAddr(c.p), c.server);
  }
}

TEST(ProxyTLS, Fingerprints) {
  // Sixty-four lowercase hex digits, the length of a SHA-256 digest written out.
  const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string pairs;  // "01:23:..." in capitals
  // Builds 32 upper-case pairs joined by 31 colons from the same digits.
  for (size_t i = 0; i < hex64.size(); i += 2) {
    if (i) pairs += ':';
    pairs += static_cast<char>(std::toupper(hex64[i]));
    pairs += static_cast<char>(std::toupper(hex64[i + 1]));
  }
  // Accepted forms are bare hex, the "SHA256/" prefix in all capitals or all lowercase, colon
  // pairs, surrounding whitespace, and a " - " break in the middle.
  for (std::string ok : {hex64, "SHA256/" + pairs, "sha256/" + hex64, "  " + pairs + "\n",
                         hex64.substr(0, 32) + " - " + hex64.substr(32)}) {
    auto r = parseFingerprint(ok);
    ASSERT_TRUE(succeeded(r)) << ok;
    // The first and last digit pairs of hex64 are 01 and ef, so these two bytes show that every
    // form decodes to the same digest.
    EXPECT_EQ((*r)[0], 0x01);
    EXPECT_EQ((*r)[31], 0xef);
  }
  // Rejected forms are 62 digits, a mixed-case "Sha256/" prefix, 66 digits, a non-hex first pair,
  // and an empty input.
  for (std::string bad : {hex64.substr(0, 62), "Sha256/" + hex64, hex64 + "00", "zz" + hex64.substr(2),
                          std::string()}) {
    auto r = parseFingerprint(bad);
    ASSERT_FALSE(r) << bad;
    // The message ends with the offending input as base::quote renders it.
    EXPECT_EQ(r.error().message(),
              "TLS fingerprint must be the SHA-256 of the certificate in hex (64 hex digits), "
              "got " + base::quote(bad));
  }
}

TEST(ProxyTLS, SettingsFromTheRecord) {
  auto p = proxy("https", "[2001:db8::1]", 8080);
  // Without a record and without forcing, the result is a success that holds a null context, not
  // an error.
  auto none = tlsConfig(nullptr, false, p);
  ASSERT_TRUE(succeeded(none));
  EXPECT_EQ(*none, nullptr);

  auto forced = tlsConfig(nullptr, true, p);  // as for Trojan: TLS without a record
  ASSERT_TRUE(succeeded(forced));
  ASSERT_NE(*forced, nullptr);
  // With no record, the server name comes from the proxy host with its IPv6 brackets removed.
  EXPECT_EQ((*forced)->config().serverName, "2001:db8::1");

  p.TLS = tlsRecord("front.example");
  p.TLS->ALPN = std::vector<std::string>{"h2"};
  auto named = tlsConfig(nullptr, false, p);
  ASSERT_TRUE(succeeded(named));
  // The record's server name and ALPN list pass straight into the context, and verification stays
  // on by default.
  EXPECT_EQ((*named)->config().serverName, "front.example");
  EXPECT_EQ((*named)->config().alpn, std::vector<std::string>{"h2"});
  EXPECT_FALSE((*named)->config().insecure);

  p.TLS->Insecure = true;
  // Each tlsConfig call builds a fresh context, so this change to Insecure shows up in the new
  // config.
  EXPECT_TRUE((*tlsConfig(nullptr, false, p))->config().insecure);
  p.TLS->Fingerprint = "12";
  // A two-digit fingerprint fails the whole config with the parseFingerprint error.
  auto bad = tlsConfig(nullptr, false, p);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("TLS fingerprint must be"), std::string::npos);
}

// A layer of nothing but its inner stream.
class Layer final : public base::StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
};

TEST(Routes, ReadThroughAtMostSixteenLayers) {
  asio::io_context io;
  // memoryPipe returns two connected ends; only `a` is tagged and wrapped below.
  auto [a, b] = base::memoryPipe(io.get_executor());
  // A route at layer `depth`, counting the stream handed to RouteOf as layer 1.
  auto wrapped = [&](int depth) {
    base::StreamPtr s = withRoute(a, {"G", "C", "P1"});
    // Adds depth-1 plain layers around the tagged stream, so depth 1 is the tag itself.
    for (int i = 1; i < depth; ++i) s = std::make_shared<Layer>(s);
    return s;
  };
  EXPECT_EQ(RouteOf(wrapped(1).get()), (std::vector<std::string>{"G", "C", "P1"}));
  EXPECT_EQ(RouteOf(wrapped(16).get()), (std::vector<std::string>{"G", "C", "P1"}));
  // The search follows inner streams at most 16 deep: a tag at depth 16 is found, one at depth 17
  // is not.
  EXPECT_EQ(RouteOf(wrapped(17).get()), std::nullopt);
  EXPECT_EQ(RouteOf(a.get()), std::nullopt);
  // A stream with no tag gives nullopt, while a tag holding an empty route gives an empty vector,
  // so the two stay distinct.
  EXPECT_EQ(RouteOf(withRoute(a, {}).get()), std::vector<std::string>{});

  // A new tag replaces the old one instead of wrapping it; routes are copies.
  auto twice = withRoute(withRoute(a, {"P1"}), {"C", "P1"});
  // The second withRoute unwrapped the first tag, so only one tag layer sits over the raw pipe
  // end.
  EXPECT_EQ(twice->inner(), a.get());
  auto route = RouteOf(twice.get());
  // Changing the returned vector leaves the tag's stored route unchanged.
  route->push_back("X");
  EXPECT_EQ(RouteOf(twice.get()), (std::vector<std::string>{"C", "P1"}));
}

class ProxyBaseTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh setCore over the fake PipeBase, with default Options.
  void SetUp() override { set_ = std::make_shared<setCore>(pipes_, Options{}); }

  template <class T>
  T advancing(base::Task<T> task, base::Duration step) {
    // Passes the loop, the manual clock and the step to fakes::runAdvancing; cases that wait on a
    // deadline use this.
    return fakes::runAdvancing(io_, clock_, std::move(task), step);
  }

  proxyBase direct(model::Proxy p, std::shared_ptr<const base::TlsClientContext> tls = nullptr) {
    // The first hop is the set's direct forwarder; a null tls means plain TCP to the proxy server.
    return proxyBase(set_, std::move(p), set_->fwdDirect(), std::move(tls));
  }

  testing::ManualClock clock_;  // made before the loop
  asio::io_context io_{1};
  std::shared_ptr<PipeBase> pipes_ = std::make_shared<PipeBase>();
  // Filled in SetUp; the TLS test replaces it with a set that trusts its own CA.
  SetCorePtr set_;
};

TEST_F(ProxyBaseTest, BeginChecksSetNetworkAndAddress) {
  auto b = direct(proxy("socks5", "10.0.0.2", 1080));
  const std::string name = "proxy 10.0.0.2:1080 SOCKS5";

  // The network is checked before the address, and only tcp variants pass.
  auto udp = b.begin(base::Call(), "udp", "example.com:80");
  ASSERT_FALSE(udp);
  EXPECT_TRUE(isError(udp.error(), name,
                      {Stage::Target, 7, "unsupported network \"udp\" (only tcp)"}));
  // A destination without a port fails at Stage::Target with reason 8, and the parser's own text
  // is appended.
  auto addr = b.begin(base::Call(), "tcp", "example.com");
  ASSERT_FALSE(addr);
  EXPECT_TRUE(isError(addr.error(), name,
                      {Stage::Target, 8,
                       "bad destination \"example.com\": address example.com: missing port in "
                       "address"}));

  // A call without a deadline is cut at the connect time-out; one with its own deadline,
  // even a later one, keeps it.
  auto st = b.begin(base::Call(), "", "example.com:80");
  ASSERT_TRUE(succeeded(st));
  // The default connect time-out of 15 s is added to the manual clock's current time.
  EXPECT_EQ(st->call.deadline(), clock_.now() + 15s);
  EXPECT_EQ(st->target.host, "example.com");
  // Without withHopTimeout there is no separate hop deadline.
  EXPECT_FALSE(st->hop);
  auto [own, cancelOwn] = base::Call().withTimeout(60s);
  // withHopTimeout adds a 3 s hop deadline while the call keeps its own 60 s deadline.
  auto st2 = b.begin(withHopTimeout(own, 3s), "tcp4", "192.0.2.1:443");
  ASSERT_TRUE(succeeded(st2));
  EXPECT_EQ(st2->call.deadline(), own.deadline());
  ASSERT_TRUE(st2->hop);
  EXPECT_EQ(*st2->hop, clock_.now() + 3s);
  // The release step ends the bounded call, once.
  base::Call bounded = st->call;
  st->release();
  EXPECT_TRUE(bounded.done());
  cancelOwn();

  // markClosed reports true only the first time it is called.
  EXPECT_TRUE(set_->markClosed());
  EXPECT_FALSE(set_->markClosed());
  auto closed = b.begin(base::Call(), "tcp", "example.com:80");
  ASSERT_FALSE(closed);
  // After the set closes, begin fails with errSetClosed, compared by identity through same().
  EXPECT_TRUE(closed.error().same(errSetClosed()));
}

TEST_F(ProxyBaseTest, LocalNamePrefersIPv4) {
  auto b = direct(proxy("socks5", "10.0.0.2", 1080));
  const std::string name = b.name();
  // The fake resolver's answers, keyed by host name, in the order given.
  pipes_->answers["mixed.example"] = std::vector<base::Addr>{proxyIp("2001:db8::5"), proxyIp("192.0.2.5")};
  pipes_->answers["mapped.example"] = std::vector<base::Addr>{proxyIp("::ffff:192.0.2.6")};
  pipes_->answers["six.example"] = std::vector<base::Addr>{proxyIp("2001:db8::7"), proxyIp("2001:db8::8")};
  // An empty list here differs from "gone.example", which has no entry at all, and the two give
  // different messages.
  pipes_->answers["empty.example"] = std::vector<base::Addr>{};
  struct Case {
    std::string host;
    bool v4only;
    std::string want;  // the address, or empty for an error
    WantError err{Stage::Target};
  };
  // IPv4 wins even when listed second; an IPv4-mapped answer counts as IPv4 and is printed
  // unmapped; with only IPv6 the first address is taken unless v4only is set, which fails with
  // reason 8.
  std::vector<Case> cases = {
      {"mixed.example", false, "192.0.2.5"},
      {"mapped.example", true, "192.0.2.6"},
      {"six.example", false, "2001:db8::7"},
      {"six.example", true, "",
       {Stage::Target, 8,
        "SOCKS4 doesn't support IPv6 addresses (six.example has only IPv6 addresses)"}},
      {"empty.example", false, "",
       {Stage::Target, 4, "cannot resolve empty.example on this computer: no addresses"}},
      {"empty.example", true, "",
       {Stage::Target, 4, "cannot resolve empty.example on this computer: no addresses"}},
      {"gone.example", false, "",
       {Stage::Target, 4, "cannot resolve gone.example on this computer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.v4only ? " v4" : ""));
    auto r = runTask(io_, b.localName(base::Call(), target{.host = c.host, .port = 80}, c.v4only));
    if (!c.want.empty()) {
      ASSERT_TRUE(succeeded(r));
      // The result prints through joinHostPort, so an IPv6 answer appears in brackets.
      EXPECT_EQ(r->String(), base::joinHostPort(c.want, "80"));
      EXPECT_FALSE(r->isDomain());
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(isError(r.error(), name, c.err));
    }
  }
  auto gone = runTask(io_, b.localName(base::Call(), target{.host = "gone.example", .port = 1}, false));
  // The full text prefixes the proxy name and appends the resolver's error after the stage
  // message.
  EXPECT_EQ(gone.error().message(),
            name + ": cannot resolve gone.example on this computer: lookup gone.example: no such "
                   "host");
  // A literal address skips resolving and comes back unchanged, even an IPv6 literal with v4only
  // set.
  auto literal = runTask(io_, b.localName(base::Call(), target{.addr = proxyIp("2001:db8::9"), .port = 5}, true));
  EXPECT_EQ(literal->String(), "[2001:db8::9]:5");
}

TEST_F(ProxyBaseTest, ConnectErrorsOfADirectServer) {
  struct Case {
    std::string host;
    base::Error failure;  // of the dial to host:1080; null: nobody answers
    WantError want;
  };
  // Each errno maps to its own message; a null failure leaves the dial unanswered until the hop
  // deadline, and the invalid host fails earlier, at Stage::Resolve.
  std::vector<Case> cases = {
      {"192.0.2.1", fakes::sysError(ECONNREFUSED, "192.0.2.1:1080"),
       {Stage::Connect, 0,
        "the proxy server 192.0.2.1:1080 refused the connection (is it running, and is the port "
        "right?)"}},
      {"192.0.2.1", {}, {Stage::Connect, 0, "the proxy server 192.0.2.1:1080 did not answer (timed out)"}},
      {"192.0.2.1", fakes::sysError(ENETUNREACH, "192.0.2.1:1080"),
       {Stage::Connect, 0, "the network to the proxy server 192.0.2.1:1080 is unreachable"}},
      {"192.0.2.1", fakes::sysError(EHOSTUNREACH, "192.0.2.1:1080"),
       {Stage::Connect, 0, "the proxy server 192.0.2.1:1080 is unreachable"}},
      {"192.0.2.1", fakes::sysError(EACCES, "192.0.2.1:1080"),
       {Stage::Connect, 0, "cannot connect to the proxy server 192.0.2.1:1080"}},
      {"Proxy.Invalid", {}, {Stage::Resolve, 0, "cannot resolve the proxy server's address Proxy.Invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.msg);
    // Cleared on every case so that one case's errno does not carry into the next.
    pipes_->failures.clear();
    if (c.failure) pipes_->failures[c.host + ":1080"] = c.failure;
    auto b = direct(proxy("socks5", c.host, 1080));
    // A per-hop deadline bounds the server dial alone.
    auto hop = clock_.now() + 50ms;
    // The 50 ms hop deadline, reached in 10 ms steps, is what ends the unanswered case.
    auto r = advancing(b.dialServer(base::Call(), hop), 10ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isError(r.error(), b.name(), c.want));
    // Err keeps the underlying dial or resolve error beneath the friendly message.
    EXPECT_TRUE(base::as<DialError>(r.error())->Err);  // the cause is kept
  }
  ASSERT_FALSE(pipes_->dials.empty());
  EXPECT_TRUE(pipes_->dials[1].deadline);  // the hop deadline reached the dial
}

TEST_F(ProxyBaseTest, ConnectErrorThroughAnotherHop) {
  // A fake first hop that fails every dial with its own DialError.
  auto hop = std::make_shared<fakes::HopDialer>("First hop", set_->fwdDirect());
  hop->failure = makeError({.Proxy = "First hop",
                            .Stage = Stage::Connect,
                            .Msg = "the proxy server 192.0.2.9:1 refused the connection"});
  // Built over the fake hop instead of the direct forwarder.
  proxyBase b(set_, proxy("socks5", "10.0.0.2", 1080), hop);
  // tracked() is false for a proxyBase built over another hop.
  EXPECT_FALSE(b.tracked());
  auto r = runTask(io_, b.dialServer(base::Call(), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isError(r.error(), b.name(),
                      {Stage::Connect, 0,
                       "cannot reach the proxy server 10.0.0.2:1080 through First hop"}));
  // The hop's error stays reachable through base::is, wrapped inside this proxy's error.
  EXPECT_TRUE(base::is(r.error(), hop->failure));
  // Messages nest: this proxy's name and text, then the hop's full message with its own name
  // prefix.
  EXPECT_EQ(r.error().message(),
            "proxy 10.0.0.2:1080 SOCKS5: cannot reach the proxy server 10.0.0.2:1080 through "
            "First hop: First hop: the proxy server 192.0.2.9:1 refused the connection");
}

// The TLS step of reaching a server that presents a certificate made here.
TEST_F(ProxyBaseTest, TLSToTheServer) {
  // A CA that only this set trusts, through Options.RootCAs.
  testing::TestCA ca;
  set_ = std::make_shared<setCore>(pipes_, Options{.RootCAs = ca.pool()});
  // Certificates issued from this spec are valid for both "localhost" and 127.0.0.1.
  const testing::CertSpec local{.dnsNames = {"localhost"}, .ips = {"127.0.0.1"}};
  auto good = ca.issue(local);
  auto selfSigned = testing::selfSigned(local);
  // Issued by the trusted CA, but its validity window ended 24 hours ago.
  auto expired = ca.issue({.dnsNames = {"localhost"}, .notBefore = -48h, .notAfter = -24h});
  // Self-signed, for another name and already expired, so only a pin can make it pass.
  auto odd = testing::selfSigned({.dnsNames = {"elsewhere"}, .notBefore = -48h, .notAfter = -1h});

  // Finishes the TLS handshake, then echoes one read back, which lets the client check the whole
  // path.
  auto tlsServer = [](testing::TestCert cert) -> PipeBase::Server {
    auto ctx = testing::serverContext(cert);
    return [ctx](base::StreamPtr s) -> base::Task<void> {
      auto t = co_await testing::tlsAccept(base::Call(), s, ctx);
      // A failed handshake closes the stream, so the client sees its own handshake error.
      if (!t) {
        s->close();
        co_return;
      }
      std::vector<char> buf(64);
      auto n = co_await (*t)->readSome(asio::buffer(buf));
      if (n) {
        auto w = co_await (*t)->writeAll(asio::buffer(buf.data(), *n));
        (void)w;
      }
    };
  };
  // Answers the ClientHello with plain HTTP bytes instead of TLS.
  auto plainHTTP = [](base::StreamPtr s) -> base::Task<void> {
    std::vector<char> buf(4096);
    auto n = co_await s->readSome(asio::buffer(buf));
    (void)n;
    std::string answer = "HTTP/1.1 400 Bad Request\r\n\r\n";
    auto w = co_await s->writeAll(asio::buffer(answer));
    (void)w;
  };
  // Reads until the stream fails and never answers, so only the hop deadline can end the
  // handshake.
  auto silent = [](base::StreamPtr s) -> base::Task<void> {
    std::vector<char> buf(4096);
    while (co_await s->readSome(asio::buffer(buf))) {
    }
  };

  struct Case {
    std::string name;
    PipeBase::Server server;
    model::TLS tls;
    std::string wantMsg;  // empty: success
    std::string wantCause{};
  };
  // A pin overrides the chain, name and date checks, with or without the "sha256/" prefix and with
  // or without Insecure; a wrong pin fails even against a trusted certificate.
  std::vector<Case> cases = {
      {"trusted", tlsServer(good), tlsRecord(), ""},
      {"self-signed", tlsServer(selfSigned), tlsRecord(),
       "the proxy's certificate is not trusted (self-signed? pin its fingerprint or allow "
       "insecure TLS)"},
      {"other name", tlsServer(good), tlsRecord("proxy.example"),
       "the proxy's certificate is for another name (check the TLS server name)"},
      {"expired", tlsServer(expired), tlsRecord(), "the proxy's certificate is invalid or expired"},
      {"insecure", tlsServer(selfSigned), tlsRecord("", true), ""},
      {"pinned", tlsServer(odd), tlsRecord("", false, "sha256/" + odd.sha256Hex()), ""},
      {"pinned and insecure", tlsServer(odd), tlsRecord("", true, odd.sha256Hex()), ""},
      {"pin mismatch", tlsServer(good), tlsRecord("", false, odd.sha256Hex()),
       "the TLS handshake with the proxy failed",
       "the proxy's certificate (SHA-256 " + good.sha256Hex() +
           ") does not match the pinned fingerprint"},
      {"no TLS", plainHTTP, tlsRecord(),
       "the proxy did not answer with TLS (is TLS really enabled on the proxy?)"},
      {"no answer", silent, tlsRecord(), "the TLS handshake with the proxy timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = proxy("socks5", "localhost", 1080);
    p.TLS = c.tls;
    // The context is built from the set's CA pool, the same pool that signed good and expired.
    auto conf = tlsConfig(set_->options().RootCAs, false, p);
    ASSERT_TRUE(succeeded(conf));
    // The proxy host resolves to the loopback address where this case's server is registered.
    pipes_->answers["localhost"] = std::vector<base::Addr>{proxyIp("127.0.0.1")};
    pipes_->servers["127.0.0.1:1080"] = c.server;
    auto b = direct(p, *conf);
    // A 300 ms hop deadline reached in 100 ms steps bounds the silent case.
    auto hop = clock_.now() + 300ms;
    auto r = advancing([&]() -> base::Task<base::Result<base::StreamPtr>> {
      auto conn = co_await b.dialServer(base::Call(), hop);
      // A failed dial is returned at once, without the echo check.
      if (!conn) co_return conn;
      // The connection is TLS end to end: an echo comes back.
      std::string ping = "ping";
      auto w = co_await (*conn)->writeAll(asio::buffer(ping));
      EXPECT_TRUE(w);
      std::string got(4, '\0');
      // readFull waits for all four bytes, not just the first read.
      auto rd = co_await base::readFull(**conn, asio::buffer(got));
      EXPECT_TRUE(rd);
      EXPECT_EQ(got, ping);
      co_return conn;
    }(), 100ms);
    if (c.wantMsg.empty()) {
      EXPECT_TRUE(succeeded(r));
      continue;
    }
    ASSERT_FALSE(r);
    // Every TLS failure is reported at Stage::TLS with reason 0.
    EXPECT_TRUE(isError(r.error(), b.name(), {Stage::TLS, 0, c.wantMsg}));
    if (!c.wantCause.empty()) {
      EXPECT_EQ(base::as<DialError>(r.error())->Err.message(), c.wantCause);
    }
  }
}

TEST_F(ProxyBaseTest, RelayHost) {
  struct Case {
    std::string proxyHost;
    target relay;
    std::string want;
  };
  // An unspecified relay address gives way to the proxy host, as do private or link-local ones,
  // except a private address behind a private proxy IP; public addresses and relay host names are
  // kept.
  std::vector<Case> cases = {
      {"proxy.example", {.addr = proxyIp("0.0.0.0"), .port = 40000}, "proxy.example:40000"},
      {"[2001:db8::1]", {.addr = proxyIp("::"), .port = 40000}, "[2001:db8::1]:40000"},
      {"203.0.113.7", {.addr = proxyIp("192.168.1.5"), .port = 40000}, "203.0.113.7:40000"},
      {"192.168.1.1", {.addr = proxyIp("192.168.1.5"), .port = 40000}, "192.168.1.5:40000"},
      {"proxy.example", {.addr = proxyIp("10.1.1.1"), .port = 1}, "proxy.example:1"},
      {"proxy.example", {.addr = proxyIp("fe80::1"), .port = 2}, "proxy.example:2"},
      {"127.0.0.1", {.addr = proxyIp("127.0.0.1"), .port = 3}, "127.0.0.1:3"},
      {"proxy.example", {.addr = proxyIp("198.51.100.3"), .port = 4}, "198.51.100.3:4"},
      {"proxy.example", {.addr = proxyIp("2001:db8::3"), .port = 5}, "[2001:db8::3]:5"},
      {"proxy.example", {.host = "relay.example", .port = 6}, "relay.example:6"},
  };
  for (const auto& c : cases) {
    auto b = direct(proxy("socks5", c.proxyHost, 1080));
    // The port always comes from the relay, and only the host is chosen.
    EXPECT_EQ(b.relayHost(c.relay), c.want) << c.proxyHost << " " << c.relay.String();
  }
}

// Runs the stream conformance suite over a TCP stream wrapped by withRoute, so the route tag must
// behave as a full stream.
ORVO_STREAM_CONFORMANCE(Proxy, orvo::testing::layerCase("RoutedConnOverTcp",
                                                         orvo::testing::tcp4Case(),
                                                         [](base::StreamPtr s) {
                                                           return withRoute(s, {"G", "P"});
                                                         }));

}  // namespace
}  // namespace orvo::proxy::outbound

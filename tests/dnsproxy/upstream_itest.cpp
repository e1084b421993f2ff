// The upstream transports against real servers: dnsmasq over UDP and TCP (with an answer
// too big for a plain UDP datagram), and unbound over UDP, TCP and TLS with a certificate
// made in the test, its pins, its session and the padding seen on the wire. Each test
// starts its servers on free loopback ports and skips when one is not installed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "base/dns.hpp"
#include "base/udp.hpp"
#include "dnsproxy/bootstrap.hpp"
#include "dnsproxy/upstream.hpp"
#include "dnsproxy/upstream_doh.hpp"
#include "stamps.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_certs.hpp"
#include "support/wait_until.hpp"

namespace orvo::dnsproxy {
namespace {

using base::Call;
using base::Result;
using base::Task;
using testing::Daemon;
using testing::runTask;
using testing::succeeded;
namespace asio = boost::asio;
namespace dns = base::dns;

// Counts the dials of an upstream and keeps every byte it writes to a stream.
struct Tap {
  // Incremented before the system dial runs, so failed stream dials are counted too.
  int streams = 0;
  // Also counted before dialing; these are the DNS-over-UDP dials, including those the bootstrap
  // makes.
  int datagrams = 0;
  // Bytes from every tapped stream, appended in write order across all connections.
  std::string written;

  // Both lambdas capture this, so the Tap must outlive every upstream that was given this
  // DialFunc.
  DialFunc dial() {
    DialFunc d;
    d.stream = [this](Call call, base::AddrPort to) { return stream(this, call, to); };
    d.datagram = [this](Call call, base::AddrPort to) {
      ++datagrams;
      return systemDial().datagram(call, to);
    };
    return d;
  }

 private:
  // Only writeAll is overridden: bytes are copied into the tap before they are passed on, so they
  // are recorded even when the write itself then fails.
  class TapStream final : public base::StreamWrapper {
   public:
    TapStream(base::StreamPtr inner, Tap* tap) : StreamWrapper(std::move(inner)), tap_(tap) {}
    Task<base::Status> writeAll(asio::const_buffer buf) override {
      tap_->written.append(static_cast<const char*>(buf.data()), buf.size());
      return StreamWrapper::writeAll(buf);
    }

   private:
    Tap* tap_;
  };
  // A failed dial is returned unchanged; only a successful stream is wrapped.
  static Task<Result<base::StreamPtr>> stream(Tap* tap, Call call, base::AddrPort to) {
    ++tap->streams;
    DialFunc system = systemDial();
    auto s = co_await system.stream(call, to);
    if (!s) co_return s;
    co_return std::make_shared<TapStream>(*s, tap);
  }
};

// The TLS records in bytes a client wrote: content type and length of each.
std::vector<std::pair<int, size_t>> tlsRecords(std::string_view bytes) {
  std::vector<std::pair<int, size_t>> out;
  while (bytes.size() >= 5) {
    // Each record header is the type in byte 0 and a big-endian length in bytes 3 and 4. For
    // example, 16 03 01 00 2a gives (22, 42) and skips 47 bytes.
    size_t len = size_t{static_cast<uint8_t>(bytes[3])} << 8 | static_cast<uint8_t>(bytes[4]);
    out.emplace_back(static_cast<uint8_t>(bytes[0]), len);
    // The min keeps a last record that is cut short from overrunning; a leftover shorter than 5
    // bytes ends the loop.
    bytes.remove_prefix(std::min(bytes.size(), 5 + len));
  }
  return out;
}

std::vector<std::string> addresses(const dns::Message& m) {
  std::vector<std::string> out;
  // address() is called on every answer, so this helper is only used where all answers are A or
  // AAAA records.
  for (const auto& r : m.answers) out.push_back(r.address().toString());
  return out;
}

std::vector<std::string> texts(const dns::Message& m) {
  std::vector<std::string> out;
  for (const auto& r : m.answers) {
    // Each TXT record here holds one character string, so dropping its first length byte leaves
    // the text; for example, 0x0c followed by "peer-unbound" gives "peer-unbound".
    if (const auto* raw = std::get_if<dns::RawData>(&r.data); raw && r.type == dns::kTypeTXT) {
      // One character string each.
      out.emplace_back(raw->bytes.begin() + 1, raw->bytes.end());
    }
  }
  return out;
}

// Members are destroyed in reverse order, so daemons_ goes first and dir_, which holds their
// files, goes last.
class DnsPeers : public ::testing::Test {
 protected:
  // Lets the daemon read the directory's files after it drops privileges.
  void SetUp() override { ::chmod(dir_.path().c_str(), 0755); }  // dnsmasq drops to nobody

  // dnsmasq on a free port with static records, among them one name with TXT records too
  // big together for a 512-byte UDP answer.
  std::optional<uint16_t> dnsmasq(const std::string& program) {
    std::vector<std::string> lines = {"host-record=www.dnsm.test,127.0.0.1,::1",
                                      "txt-record=txt.dnsm.test,\"peer-dnsmasq\""};
    // Four 200-byte strings on one name add up to over 800 bytes, well past 512, so a plain UDP
    // answer cannot hold them.
    for (int i = 0; i < 4; ++i) {
      lines.push_back(fmt::format("txt-record=big.dnsm.test,\"{}\"",
                                  std::string(200, static_cast<char>('a' + i))));
    }
    return testing::startOnFreePort(daemons_, dir_, "dnsmasq", testing::Serves::tcpAndUdp,
                                    [&](uint16_t port) {
                                      return testing::dnsmasqArgs(program, dir_, "127.0.0.1", port,
                                                                  lines);
                                    });
  }

  // dnsmasq on a free port with the configuration lines given.
  std::optional<uint16_t> dnsmasqWith(const std::string& program, std::vector<std::string> lines) {
    return testing::startOnFreePort(
        daemons_, dir_, "dnsmasq", testing::Serves::tcpAndUdp, [&](uint16_t port) {
          return testing::dnsmasqArgs(program, dir_, "127.0.0.1", port, lines);
        });
  }

  // unbound with local records on a free port for UDP and TCP, one for TLS and one for
  // HTTPS (https_), presenting cert_.
  std::optional<std::pair<uint16_t, uint16_t>> unbound(const std::string& program) {
    using testing::Serves;
    // p[0] serves UDP and TCP, p[1] TLS and p[2] HTTPS. In the format, {1} is p[0], {2} is p[1],
    // {5} is p[2], {3} is the certificate path and {4} is the key path; the key is written with
    // mode 0600.
    auto ports = testing::startOnFreePorts(
        daemons_, dir_, "unbound", {Serves::tcpAndUdp, Serves::tcp, Serves::tcp},
        [&](const std::vector<uint16_t>& p) {
          std::string conf = dir_.write(
              "unbound.conf",
              fmt::format("server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"{0}\"\n"
                          "  pidfile: \"{0}/unbound.pid\"\n  do-daemonize: no\n  use-syslog: no\n"
                          "  logfile: \"\"\n  verbosity: 1\n  num-threads: 1\n"
                          "  interface: 127.0.0.1@{1}\n  interface: 127.0.0.1@{2}\n  tls-port: {2}\n"
                          "  interface: 127.0.0.1@{5}\n  https-port: {5}\n"
                          "  http-endpoint: \"/dns-query\"\n"
                          "  tls-service-pem: \"{3}\"\n  tls-service-key: \"{4}\"\n"
                          "  access-control: 127.0.0.0/8 allow\n  outgoing-interface: 127.0.0.1\n"
                          "  local-zone: \"example.test.\" static\n"
                          "  local-data: \"www.example.test. 300 IN A 127.0.0.1\"\n"
                          "  local-data: \"www.example.test. 300 IN AAAA ::1\"\n"
                          "  local-data: 'txt.example.test. 300 IN TXT \"peer-unbound\"'\n"
                          "remote-control:\n  control-enable: no\n",
                          dir_.path(), p[0], p[1], dir_.write("cert.pem", cert_.certPEM()),
                          dir_.write("key.pem", cert_.keyPEM(), 0600), p[2]));
          // "-d" keeps unbound in the foreground so the Daemon can own the process.
          return std::vector<std::string>{program, "-d", "-c", conf};
        });
    if (!ports) return std::nullopt;
    // The HTTPS port is kept in https_; the caller only gets the plain and TLS ports.
    https_ = (*ports)[2];
    return std::pair((*ports)[0], (*ports)[1]);
  }

  Result<dns::Message> exchange(const UpstreamPtr& u, std::string_view name, uint16_t type) {
    // Runs one query to completion on io_; Call() carries no deadline of its own here.
    return runTask(io_, u->Exchange(Call(), *dns::newQuery(name, type)));
  }

  // The options of a DoT upstream that trusts cert_.
  UpstreamOptions trusting() {
    UpstreamOptions opts;
    // The pool holds only cert_, so the self-signed certificate acts as its own root.
    opts.TLSConfig = base::TlsClientConfig{.roots = *base::CertPool::fromPEM(cert_.certPEM())};
    return opts;
  }

  // A, AAAA and TXT of one name each.
  void expectRecords(const UpstreamPtr& u, const std::string& zone, const std::string& text) {
    auto a = exchange(u, "www." + zone, dns::kTypeA);
    ASSERT_TRUE(succeeded(a)) << u->Address();
    EXPECT_EQ(addresses(*a), std::vector<std::string>{"127.0.0.1"}) << u->Address();
    auto aaaa = exchange(u, "www." + zone, dns::kTypeAAAA);
    ASSERT_TRUE(succeeded(aaaa)) << u->Address();
    EXPECT_EQ(addresses(*aaaa), std::vector<std::string>{"::1"}) << u->Address();
    auto txt = exchange(u, "txt." + zone, dns::kTypeTXT);
    ASSERT_TRUE(succeeded(txt)) << u->Address();
    EXPECT_EQ(texts(*txt), std::vector<std::string>{text}) << u->Address();
  }

  testing::TempDir dir_;
  uint16_t https_ = 0;  // unbound's DoH port
  // A concurrency hint of 1 matches the single thread that runs io_.
  asio::io_context io_{1};
  testing::TestCert cert_ =
      testing::selfSigned({.commonName = "localhost", .dnsNames = {"localhost"}, .ips = {"127.0.0.1"}});
  std::vector<Daemon> daemons_;
};

UpstreamPtr upstream(const std::string& address, UpstreamOptions opts = {}) {
  auto u = NewUpstream(address, std::move(opts));
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(succeeded(u)) << address;
  return u ? *u : nullptr;
}

TEST_F(DnsPeers, DnsmasqOverUdpAndTcp) {
  REQUIRE_PROGRAM(program, "dnsmasq");
  auto port = dnsmasq(*program);
  ASSERT_TRUE(port);
  for (const char* scheme : {"", "udp://", "tcp://"}) {
    // Each address form, with or without a scheme, must return the same records.
    expectRecords(upstream(fmt::format("{}127.0.0.1:{}", scheme, *port)), "dnsm.test", "peer-dnsmasq");
  }
}

TEST_F(DnsPeers, DnsmasqAnswerTooBigForUdpEndsOverTcp) {
  REQUIRE_PROGRAM(program, "dnsmasq");
  auto port = dnsmasq(*program);
  ASSERT_TRUE(port);
  Tap tap;
  UpstreamOptions opts;
  opts.Dial = tap.dial();
  auto u = upstream(fmt::format("127.0.0.1:{}", *port), opts);
  auto r = exchange(u, "big.dnsm.test", dns::kTypeTXT);
  ASSERT_TRUE(succeeded(r));
  EXPECT_FALSE(r->header.truncated);
  EXPECT_EQ(texts(*r).size(), 4u);
  // One datagram and then one stream means the truncated UDP answer was retried over TCP; the
  // final answer is whole and not marked truncated.
  EXPECT_EQ(tap.datagrams, 1);
  EXPECT_EQ(tap.streams, 1);
}

TEST_F(DnsPeers, UnboundOverUdpTcpAndTls) {
  REQUIRE_PROGRAM(program, "unbound");
  auto ports = unbound(*program);
  ASSERT_TRUE(ports);
  auto [plain, tls] = *ports;
  expectRecords(upstream(fmt::format("udp://127.0.0.1:{}", plain)), "example.test", "peer-unbound");
  expectRecords(upstream(fmt::format("tcp://127.0.0.1:{}", plain)), "example.test", "peer-unbound");
  expectRecords(upstream(fmt::format("tls://127.0.0.1:{}", tls), trusting()), "example.test",
                "peer-unbound");
  // tbsDigest hashes the same to-be-signed bytes that the upstream checks the stamp's pins
  // against.
  auto pinned = testing::dotStamp(tls, "localhost", {testing::tbsDigest(cert_.cert.get())});
  expectRecords(upstream(pinned, trusting()), "example.test", "peer-unbound");
}

TEST_F(DnsPeers, UnboundPinsAndNames) {
  REQUIRE_PROGRAM(program, "unbound");
  auto ports = unbound(*program);
  ASSERT_TRUE(ports);
  uint16_t tls = ports->second;
  const std::string pin = testing::tbsDigest(cert_.cert.get());

  // 32 bytes of 0x07 are the right length for a pin but match no certificate.
  auto wrongPin = exchange(upstream(testing::dotStamp(tls, "localhost", {std::string(32, '\x07')}), trusting()),
                           "www.example.test", dns::kTypeA);
  ASSERT_FALSE(wrongPin);
  EXPECT_EQ(wrongPin.error().message(),
            "TLS handshake: no certificate in the server's chain matches the stamp's certificate "
            "hashes");

  // The pin matches, but the certificate is not for this name: verification still decides.
  auto wrongName = exchange(upstream(testing::dotStamp(tls, "dns.example", {pin}), trusting()),
                            "www.example.test", dns::kTypeA);
  ASSERT_FALSE(wrongName);
  // rfind with position 0 is a starts-with test, because the message continues with the verifier's
  // reason.
  EXPECT_EQ(wrongName.error().message().rfind("TLS handshake: tls: failed to verify certificate", 0), 0u)
      << wrongName.error().message();

  // Not trusted at all: the pin alone is not enough either.
  auto untrusted = exchange(upstream(testing::dotStamp(tls, "localhost", {pin})), "www.example.test",
                            dns::kTypeA);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message().rfind("TLS handshake: tls: failed to verify certificate", 0), 0u)
      << untrusted.error().message();
}

TEST_F(DnsPeers, UnboundTlsKeepsOneConnectionAndPadsEveryQuery) {
  REQUIRE_PROGRAM(program, "unbound");
  auto ports = unbound(*program);
  ASSERT_TRUE(ports);
  Tap tap;
  UpstreamOptions opts = trusting();
  // TLS 1.3 makes every sealed record carry exactly 17 extra bytes: an inner type byte and a
  // 16-byte tag.
  opts.TLSConfig->minVersion = TLS1_3_VERSION;  // records of a known overhead
  opts.Dial = tap.dial();
  auto u = upstream(fmt::format("tls://127.0.0.1:{}", ports->second), opts);
  ASSERT_TRUE(succeeded(exchange(u, "www.example.test", dns::kTypeA)));
  ASSERT_TRUE(succeeded(exchange(u, "a.longer.name.in.example.test", dns::kTypeAAAA)));
  EXPECT_EQ(tap.streams, 1);

  // One handshake (one ClientHello); after the client's Finished, one record a query, each
  // the 2-byte frame length and a multiple of 128 bytes, sealed with a type byte and a
  // 16-byte tag.
  auto records = tlsRecords(tap.written);
  int hellos = 0;
  std::vector<size_t> sealed;
  for (auto [type, len] : records) {
    // In TLS 1.3 only the ClientHello travels as a plain handshake record (22); the client's
    // Finished and later data go out as type 23.
    if (type == 22) ++hellos;
    if (type == 23) sealed.push_back(len);
  }
  EXPECT_EQ(hellos, 1);
  ASSERT_EQ(sealed.size(), 3u);  // Finished, then the two queries
  for (size_t i = 1; i < sealed.size(); ++i) {
    // i starts at 1 to skip the Finished. For example, a query padded to 128 bytes gives 2 + 128 +
    // 17 = 147, and (147 − 19) % 128 = 0.
    EXPECT_EQ((sealed[i] - 17 - 2) % 128, 0u) << sealed[i];
  }
}

// ---- the bootstrap's servers ----

std::vector<std::string> texts(const std::vector<base::Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.toString());
  return out;
}

TEST_F(DnsPeers, DnsResolverKeepsOnlyTheAskedRecords) {
  REQUIRE_PROGRAM(program, "dnsmasq");
  auto port = dnsmasqWith(*program, {"host-record=www.dnsm.test,127.0.0.1,::1",
                                     "host-record=target.dnsm.test,127.0.0.5",
                                     "cname=alias.dnsm.test,target.dnsm.test", "local-ttl=10"});
  ASSERT_TRUE(port);
  dnsResolver server(upstream(fmt::format("127.0.0.1:{}", *port)));
  // The A answer holds the CNAME, then the A record: only the address, with its TTL.
  auto alias = runTask(io_, server.resolve(Call(), "alias.dnsm.test"));
  ASSERT_TRUE(succeeded(alias));
  EXPECT_EQ(texts(alias->addrs), std::vector<std::string>{"127.0.0.5"});
  EXPECT_EQ(alias->ttl, 10u);
  auto both = runTask(io_, server.resolve(Call(), "www.dnsm.test"));
  ASSERT_TRUE(succeeded(both));
  // Both families of one name come back, IPv4 first.
  EXPECT_EQ(texts(both->addrs), (std::vector<std::string>{"127.0.0.1", "::1"}));
  auto missing = runTask(io_, server.resolve(Call(), "nothing.dnsm.test"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "answer REFUSED");  // dnsmasq has no server to ask
}

// A server that answers A with NXDOMAIN and AAAA with one address.
base::Task<void> splitAnswers(std::shared_ptr<base::UdpPacketConn> conn) {
  // 65535 bytes hold any UDP payload, so no query is cut short.
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto got = co_await conn->readFrom(asio::buffer(buf));
    if (!got) co_return;
    auto q = dns::unpack(std::span<const uint8_t>(buf.data(), got->size));
    if (!q || q->questions.empty()) continue;
    dns::Message m;
    m.header = q->header;
    m.header.response = true;
    m.questions = q->questions;
    if (q->questions[0].type == dns::kTypeA) {
      m.header.rcode = dns::kRcodeNameError;
    } else {
      m.answers.push_back(
          dns::addressRecord(q->questions[0].name, 120, *base::parseAddr("2001:db8::5")));
    }
    auto packed = dns::pack(m);
    if (!packed || !co_await conn->writeTo(asio::buffer(*packed), got->from)) co_return;
  }
}

TEST_F(DnsPeers, DnsResolverTakesOneFamilyWhenTheOtherFails) {
  // Port 0 lets the system choose; the chosen port is read back from local_endpoint to build the
  // upstream address.
  auto conn = base::listenUdp(io_.get_executor(),
                              asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(succeeded(conn));
  asio::co_spawn(io_, splitAnswers(*conn), asio::detached);
  dnsResolver server(
      upstream(fmt::format("127.0.0.1:{}", (*conn)->socket().local_endpoint().port())));
  auto r = runTask(io_, server.resolve(Call(), "split.test"));
  (*conn)->close();
  ASSERT_TRUE(succeeded(r));
  // The NXDOMAIN for A does not fail the lookup; the AAAA address and its TTL of 120 are kept.
  EXPECT_EQ(texts(r->addrs), std::vector<std::string>{"2001:db8::5"});
  EXPECT_EQ(r->ttl, 120u);
}

TEST_F(DnsPeers, SystemResolverPutsIPv4First) {
  systemResolver system;
  EXPECT_EQ(system.name(), "system");
  auto local = runTask(io_, system.resolve(Call(), "localhost"));
  ASSERT_TRUE(succeeded(local));
  ASSERT_FALSE(local->addrs.empty());
  EXPECT_EQ(local->addrs.front().toString(), "127.0.0.1");
  // is_partitioned checks that no IPv6 address comes before an IPv4 one.
  EXPECT_TRUE(std::is_partitioned(local->addrs.begin(), local->addrs.end(),
                                  [](const base::Addr& a) { return a.is4(); }));
  // Lookups through the system resolver report a fixed TTL of 300 here, as no record TTL is
  // available.
  EXPECT_EQ(local->ttl, 300u);
  auto missing = runTask(io_, system.resolve(Call(), "no-such-name.invalid"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lookup no-such-name.invalid: no such host");
}

TEST_F(DnsPeers, TlsByNameIsBootstrappedOnceAMinute) {
  REQUIRE_PROGRAM(dnsmasqProgram, "dnsmasq");
  REQUIRE_PROGRAM(unboundProgram, "unbound");
  auto boot = dnsmasqWith(*dnsmasqProgram, {"host-record=localhost,127.0.0.1"});
  ASSERT_TRUE(boot);
  auto ports = unbound(*unboundProgram);
  ASSERT_TRUE(ports);
  testing::ManualClock clock;
  Tap tap;
  UpstreamOptions opts = trusting();
  opts.Dial = tap.dial();
  opts.Bootstrap = {fmt::format("127.0.0.1:{}", *boot)};
  auto u = upstream(fmt::format("tls://localhost:{}", ports->second), opts);
  ASSERT_TRUE(u);
  auto a = exchange(u, "www.example.test", dns::kTypeA);
  ASSERT_TRUE(succeeded(a));
  EXPECT_EQ(addresses(*a), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(tap.datagrams, 2);              // A and AAAA of localhost, once
  // At 59 seconds the bootstrap result is still fresh, so the new dial reuses it and no datagram
  // is sent.
  clock.advance(std::chrono::seconds(59));  // the pooled connection too old: a new dial
  ASSERT_TRUE(succeeded(exchange(u, "www.example.test", dns::kTypeA)));
  EXPECT_EQ(tap.datagrams, 2);
  // 90 seconds in total: the bootstrap result is stale, so the answer uses it while a refresh asks
  // for A and AAAA again.
  clock.advance(std::chrono::seconds(31));  // past 60 s, and the pooled connection too old
  ASSERT_TRUE(succeeded(exchange(u, "www.example.test", dns::kTypeA)));
  // The refresh runs behind the answer, on real sockets: run the loop until it asked.
  EXPECT_TRUE(testing::waitUntil(io_, [&] { return tap.datagrams >= 4; }));
  EXPECT_EQ(tap.datagrams, 4);  // stale: served, and asked again behind it
}

// ---- DNS over HTTPS ----

TEST_F(DnsPeers, UnboundOverHttpsByPostAndGet) {
  REQUIRE_PROGRAM(program, "unbound");
  ASSERT_TRUE(unbound(*program));
  // POST first, then GET, each on a fresh upstream; three queries on each must share one
  // connection.
  for (bool get : {false, true}) {
    UpstreamOptions opts = trusting();
    opts.UseGET = get;
    auto u = upstream(fmt::format("https://127.0.0.1:{}/dns-query", https_), opts);
    expectRecords(u, "example.test", "peer-unbound");
    // The cast to dohUpstream reaches own(), which exposes the connection count.
    auto own = std::dynamic_pointer_cast<dohUpstream>(u);
    ASSERT_TRUE(own && own->own());
    EXPECT_EQ(own->own()->connections(), 1u) << "GET " << get;
  }
  const std::string pin = testing::tbsDigest(cert_.cert.get());
  expectRecords(upstream(testing::dohStamp(https_, "localhost", {pin}, "/dns-query"), trusting()),
                "example.test", "peer-unbound");
  auto wrongPin = exchange(
      upstream(testing::dohStamp(https_, "localhost", {std::string(32, '\x07')}, "/dns-query"),
               trusting()),
      "www.example.test", dns::kTypeA);
  ASSERT_FALSE(wrongPin);
  EXPECT_EQ(wrongPin.error().message(),
            "TLS handshake: no certificate in the server's chain matches the stamp's certificate "
            "hashes");
  // A path the server does not serve surfaces as the HTTP status, not as a DNS error.
  auto missing =
      exchange(upstream(fmt::format("https://127.0.0.1:{}/no-such-path", https_), trusting()),
               "www.example.test", dns::kTypeA);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "HTTP status 404 Not Found");
}

TEST_F(DnsPeers, UnboundOverHttpsByNameAndSixtyFourAtOnce) {
  REQUIRE_PROGRAM(dnsmasqProgram, "dnsmasq");
  REQUIRE_PROGRAM(unboundProgram, "unbound");
  auto boot = dnsmasqWith(*dnsmasqProgram, {"host-record=localhost,127.0.0.1"});
  ASSERT_TRUE(boot);
  ASSERT_TRUE(unbound(*unboundProgram));
  Tap tap;
  UpstreamOptions opts = trusting();
  opts.Dial = tap.dial();
  opts.Bootstrap = {fmt::format("127.0.0.1:{}", *boot)};
  auto u = upstream(fmt::format("https://localhost:{}/dns-query", https_), opts);
  ASSERT_TRUE(u);
  // Every Exchange is started in the background before any result is awaited, so all 64 are in
  // flight at once; results are collected in start order.
  auto all = runTask(io_, [](UpstreamPtr up) -> Task<std::vector<Result<dns::Message>>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::unique_ptr<testing::Background<Result<dns::Message>>>> running;
    for (int i = 0; i < 64; ++i) {
      // Even indexes ask for A of www and odd ones for TXT of txt, which the checks below rely on.
      auto q = *dns::newQuery(i % 2 == 0 ? "www.example.test" : "txt.example.test",
                              i % 2 == 0 ? dns::kTypeA : dns::kTypeTXT);
      running.push_back(std::make_unique<testing::Background<Result<dns::Message>>>(
          ex, up->Exchange(Call(), std::move(q))));
    }
    std::vector<Result<dns::Message>> out;
    for (auto& r : running) out.push_back(co_await r->result());
    co_return out;
  }(u));
  ASSERT_EQ(all.size(), 64u);
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(succeeded(all[i])) << i;
    if (i % 2 == 0) {
      EXPECT_EQ(addresses(*all[i]), std::vector<std::string>{"127.0.0.1"});
    } else {
      EXPECT_EQ(texts(*all[i]), std::vector<std::string>{"peer-unbound"});
    }
  }
  EXPECT_EQ(tap.streams, 1);    // one HTTP/2 connection carried them all
  // Two datagrams: the host name was bootstrapped once, even with 64 queries in flight.
  EXPECT_EQ(tap.datagrams, 2);  // localhost's A and AAAA, once
}

}  // namespace
}  // namespace orvo::dnsproxy

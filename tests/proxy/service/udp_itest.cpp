// The UDP road against real peers: DNS queries to dnsmasq from a captured flow and through
// the packet router, directly and, by rule, through dante's UDP ASSOCIATE.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dns.hpp"
#include "base/process.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/core/engine_fakes.hpp"
#include "proxy/core/udp_flows.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/service/outs.hpp"
#include "support/source_tree.hpp"
#include "support/async_test.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::service {
namespace {

using namespace std::chrono_literals;
using base::PacketAddr;
using testing::runTask;

// dnsmasq is started with the single mapping kName,kAnswer, so kAnswer is the only answer any test
// here expects.
constexpr std::string_view kName = "www.dnsm.test";
constexpr std::string_view kAnswer = "127.0.0.9";

// Packs a query for kName, with 1 as the second argument, into wire bytes. It returns a
// std::string so the bytes can go through a flow as they are and their count can be matched
// against the tracker's Sent figure.
std::string query() {
  auto q = base::dns::newQuery(kName, 1).value();
  auto bytes = base::dns::pack(q).value();
  return std::string(bytes.begin(), bytes.end());
}

// The A record's address in an answer, or the reason there is none.
std::string answerOf(std::string_view bytes) {
  // Views the string's bytes as unsigned without copying. A decode failure or an empty answer list
  // comes back as text, so a failed EXPECT_EQ against kAnswer prints the reason.
  auto m = base::dns::unpack(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!m) return "unreadable: " + m.error().message();
  if (m->answers.empty()) return "no answer";
  // Only the first answer is read; dnsmasq holds one mapping for the name.
  return m->answers[0].address().toString();
}

class UdpPeers : public ::testing::Test {
 protected:
  // Mode 0755 lets other users read and enter the temporary folder that is handed to the daemons.
  void SetUp() override { ::chmod(dir_.path().c_str(), 0755); }
  // The daemons are dropped here, while dir_ and io_ still exist.
  void TearDown() override { daemons_.clear(); }

  std::optional<uint16_t> startDnsmasq() {
    return testing::startDnsmasq(daemons_, dir_, {std::string(kName) + "," + std::string(kAnswer)});
  }
  std::optional<uint16_t> startDante() {
    return testing::startDante(daemons_, dir_, "connect udpassociate udpreply");
  }

  // New's result is taken with value() unchecked. A failed apply is only recorded with EXPECT, and
  // the engine is returned anyway, so the test goes on and fails at its own checks.
  std::shared_ptr<core::Engine> engine(model::Profile p) {
    core::Deps d;
    d.Base = std::make_shared<outbound::SystemBase>();
    d.Outbounds = outboundsFactory(std::make_shared<setCloser>(io_.get_executor()), nullptr);
    auto e = core::Engine::New(dir_.file("engine"), std::move(d)).value();
    base::Status st = e->apply(p);
    EXPECT_TRUE(st) << st.error().message();
    return e;
  }

  testing::TempDir dir_;
  asio::io_context io_;
  std::vector<testing::Daemon> daemons_;
};

// A captured flow to dnsmasq is relayed directly, its row counting both ways.
TEST_F(UdpPeers, CapturedFlowToDnsmasq) {
  REQUIRE_PROGRAM(dnsmasq, "dnsmasq");
  auto port = startDnsmasq();
  ASSERT_TRUE(port);
  auto e = engine(model::Defaults("Default"));
  core::Request r;
  r.Inbound = "tun";
  r.Src = base::parseAddrPort("127.0.0.1:40000").value();
  r.IP = base::parseAddr("127.0.0.1").value();
  r.Port = *port;
  r.Local = base::AddrPort(r.IP, *port);
  // The test writes the query into the flow with send and reads the engine's replies from got().
  auto flow = std::make_shared<core::testflows::MemoryFlow>();
  runTask(io_, [](std::shared_ptr<core::Engine> eng, std::shared_ptr<core::testflows::MemoryFlow> f,
                  core::Request req) -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // HandleUDP runs as a background task so that this coroutine is free to send the query and
    // wait for the reply while the engine serves the flow.
    testing::Background<int> serving(ex, [](std::shared_ptr<core::Engine> en,
                                            std::shared_ptr<core::testflows::MemoryFlow> fl,
                                            core::Request rq) -> base::Task<int> {
      co_await en->HandleUDP(base::Call(), fl, rq);
      co_return 0;
    }(eng, f, req));
    f->send(query());
    // Once a reply is in, the flow is closed so HandleUDP can finish. Awaiting its result
    // afterwards settles the tracker row before the checks below read it.
    co_await core::until([&] { return !f->got().empty(); });
    f->Close();
    (void)co_await serving.result();
  }(e, flow, r));
  ASSERT_EQ(flow->got().size(), 1u);
  EXPECT_EQ(answerOf(flow->got()[0]), kAnswer);
  auto rows = e->tracker().List(true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "closed");
  // Sent equals the query's byte count and Received equals the reply's, so each direction is
  // counted exactly once.
  EXPECT_EQ(rows[0].Sent, query().size());
  EXPECT_EQ(rows[0].Received, flow->got()[0].size());
}

// One query through a router's destination; the answer and the source it came under.
base::Task<std::pair<std::string, std::string>> ask(core::PacketRouterPtr r, PacketAddr dst) {
  // On failure it returns text prefixed "write: " or "read: " with an empty source, so a
  // comparison with kAnswer shows the cause.
  const std::string q = query();
  auto st = co_await r->writeTo(asio::buffer(q), dst);
  if (!st) co_return std::make_pair(std::string("write: ") + st.error().message(), std::string());
  (void)r->setReadDeadline(base::Clock::now() + 10s);
  std::vector<uint8_t> buf(4096);
  auto got = co_await r->readFrom(asio::buffer(buf));
  if (!got) co_return std::make_pair(std::string("read: ") + got.error().message(), std::string());
  // Only the got->size bytes actually read are decoded. The second element is the source the
  // router reports the reply under.
  co_return std::make_pair(answerOf(std::string_view(reinterpret_cast<const char*>(buf.data()), got->size)),
                           got->from.toString());
}

// The router sends a destination written as a name with capitals through dante by rule and
// answers under exactly that text; an address goes directly.
TEST_F(UdpPeers, RouterThroughDanteAndDirectly) {
  REQUIRE_PROGRAM(dnsmasq, "dnsmasq");
  REQUIRE_PROGRAM(danted, "danted");
  auto dns = startDnsmasq();
  auto socks = startDante();
  ASSERT_TRUE(dns && socks);
  model::Profile p = model::Defaults("Default");
  // Sets HandleDirect and remote DNS mode, adds one UDP-capable SOCKS5 proxy at dante's port, and
  // adds a rule that sends the host localhost to that proxy.
  p.Options.HandleDirect = true;
  p.DNS.Mode = "remote";
  model::Proxy proxy;
  proxy.ID = "d1";
  proxy.Label = "Dante";
  proxy.Type = "socks5";
  proxy.Host = "127.0.0.1";
  proxy.Port = *socks;
  proxy.UDP = true;
  p.Proxies = std::vector<model::Proxy>{proxy};
  model::Rule rule;
  rule.ID = "r1";
  rule.Name = "Through dante";
  rule.Enabled = true;
  rule.Hosts = "localhost";
  rule.Action.Type = "proxy";
  rule.Action.Ref = "d1";
  // The rule is put ahead of the rules that model::Defaults placed in the profile.
  p.Rules->insert(p.Rules->begin(), rule);
  auto e = engine(p);

  core::Request assoc;
  assoc.Inbound = "system";
  assoc.Src = base::parseAddrPort("127.0.0.1:40000").value();
  // A single packet router serves one source in the "system" inbound. Each destination written to
  // it becomes a flow of its own, as the flows() count later shows.
  auto router = e->NewPacketRouter(base::Call(), io_.get_executor(), assoc);
  // The capitalised name still matches the rule's "localhost". The reply must come back under the
  // text exactly as written, while the tracker row below lists the host as "localhost".
  const auto viaDante = PacketAddr::named("LocalHost", *dns);
  const auto direct = PacketAddr(base::AddrPort(base::parseAddr("127.0.0.1").value(), *dns));
  auto [proxied, from1] = runTask(io_, ask(router, viaDante));
  EXPECT_EQ(proxied, kAnswer);
  EXPECT_EQ(from1, fmt::format("LocalHost:{}", *dns));
  auto [straight, from2] = runTask(io_, ask(router, direct));
  EXPECT_EQ(straight, kAnswer);
  EXPECT_EQ(from2, fmt::format("127.0.0.1:{}", *dns));
  // Two destinations were used, so there are two flows.
  EXPECT_EQ(router->flows(), 2u);
  // Closing the router and waiting for zero flows lets every tracker row reach "closed" before the
  // rows are read.
  runTask(io_, [](core::PacketRouterPtr r) -> base::Task<void> {
    r->close();
    co_await core::until([&] { return r->flows() == 0; });
  }(router));

  std::vector<std::string> routes;
  for (const auto& row : e->tracker().List(true)) {
    EXPECT_EQ(row.Status, "closed");
    // Host and IP are joined without a space: the proxied row fills Host and the direct row fills
    // IP. Sorting makes the comparison independent of row order.
    routes.push_back(row.Action + " " + row.Host + row.IP);
  }
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes, (std::vector<std::string>{"direct 127.0.0.1", "proxy localhost"}));
}

// A SOCKS5 UDP association of the local port with the engine as its handler: the Python
// client's DNS query reaches dnsmasq through the engine's packet router, which tracks the
// destination until the association ends.
TEST_F(UdpPeers, LocalPortAssociationThroughTheEngine) {
  REQUIRE_PROGRAM(python, "python3");
  REQUIRE_PROGRAM(dnsmasq, "dnsmasq");
  auto dns = startDnsmasq();
  ASSERT_TRUE(dns);
  model::Profile p = model::Defaults("Default");
  p.Options.HandleDirect = true;
  auto e = engine(p);
  // Port 0 lets the system choose a free port, which is read back into lp for the client.
  auto l = base::listenTcp(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(testing::succeeded(l));
  const uint16_t lp = l->local_endpoint().port();
  auto listener = std::make_shared<base::TcpListener>(std::move(*l));
  // The handler is given the listener's own address, which is the local port the client associates
  // with.
  auto handler = std::make_shared<inboundHandler>(
      e, base::AddrPort(base::parseAddr("127.0.0.1").value(), lp));
  const std::string client =
      (testing::sourceDir() / "tests/proxy/inbound/testdata/socks5_udp_dns.py").string();
  // The script gets the SOCKS5 server's host and port, then dnsmasq's host and port, then the name
  // to ask for.
  const std::vector<std::string> args = {client, "127.0.0.1", std::to_string(lp), "127.0.0.1",
                                         std::to_string(*dns), std::string(kName)};
  auto out = runTask(io_, [](std::shared_ptr<base::TcpListener> lis, inbound::HandlerPtr h,
                             std::string py, std::vector<std::string> argv,
                             std::shared_ptr<core::Engine> eng) -> base::Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // cancel stops the call handed to Serve. Cancelling and closing the listener together end the
    // serving task.
    auto [call, cancel] = base::Call().withCancel();
    testing::Background<base::Status> serving(ex, inbound::Serve(call, lis, h, inbound::Options{}));
    // The Python client runs to its end, limited to 20 s and run with the process environment.
    auto r = co_await base::blocking(base::Call(), [&] {
      return base::runProcess(base::Call(), py, argv, {.env = base::processEnv(), .timeout = 20s});
    });
    // The client is gone: its association ends and with it the router's destination.
    co_await core::until([&] {
      auto rows = eng->tracker().List(true);
      return !rows.empty() && rows.front().Status == "closed";
    });
    cancel();
    lis->close();
    (void)co_await serving.result();
    // Standard output and error are returned together, or the run's error message, so the check
    // below can print everything.
    co_return r ? r->out + r->err : r.error().message();
  }(listener, handler, *python, args, e));
  // The client's last output line must be the answer.
  EXPECT_TRUE(out.ends_with("\n" + std::string(kAnswer) + "\n")) << out;
  auto rows = e->tracker().List(true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Network, "udp");
  // The association came in on the local port, yet its row is filed under the "system" inbound.
  EXPECT_EQ(rows[0].Inbound, "system");
  EXPECT_EQ(rows[0].Port, *dns);
  EXPECT_EQ(rows[0].Status, "closed");
  EXPECT_GT(rows[0].Received, 0u);
}

}  // namespace
}  // namespace orvo::proxy::service

// The engine's DNS answers against real peers: queries passed through to dnsmasq (a CNAME
// chain whose addresses must lead back to the name asked), and kdig and dig asking a
// loopback UDP server that hands every datagram to HandleDNS.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/dns.hpp"
#include "base/process.hpp"
#include "base/task.hpp"
#include "base/udp.hpp"
#include "dnsproxy/upstream.hpp"
#include "engine_fakes.hpp"
#include "proxy/core/engine.hpp"
#include "support/async_test.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace dns = base::dns;
using base::Addr;
using base::Result;
using base::Task;

// The engine's resolver as the service builds it: one upstream server over UDP.
class UpstreamResolver : public Resolver {
 public:
  explicit UpstreamResolver(dnsproxy::UpstreamPtr up) : up_(std::move(up)) {}
  Task<Result<dns::Message>> Exchange(base::Call call, dns::Message query) override {
    co_return co_await up_->Exchange(std::move(call), std::move(query));
  }
  Task<Result<std::vector<Addr>>> LookupIP(base::Call, std::string host) override {
    co_return base::fail("lookup " + host + ": not used here");
  }

 private:
  dnsproxy::UpstreamPtr up_;
};

// Answers one query datagram through the engine; an error goes unanswered, as a server
// drops what it cannot read.
Task<void> answerOne(std::shared_ptr<Engine> engine, std::shared_ptr<base::UdpPacketConn> conn,
                     std::vector<uint8_t> query, base::PacketAddr from) {
  Result<std::vector<uint8_t>> reply = co_await engine->HandleDNS(base::Call(), std::move(query));
  if (!reply) co_return;
  (void)co_await conn->writeTo(asio::buffer(*reply), from);
}

// The loopback stand-in for the virtual interface's DNS port.
Task<void> serveDNS(std::shared_ptr<Engine> engine, std::shared_ptr<base::UdpPacketConn> conn) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<uint8_t> buf(65535);
  for (;;) {
    Result<base::PacketConn::Datagram> got = co_await conn->readFrom(asio::buffer(buf));
    if (!got) co_return;
    std::vector<uint8_t> query(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
    base::spawn(ex, "dns query", answerOne(engine, conn, std::move(query), got->from));
  }
}

// The records of a client's answer section: the lines that are not comments, split into
// their fields.
std::vector<std::vector<std::string>> answerRecords(const std::string& output) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == ';') continue;
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (fields.size() >= 5) out.push_back(std::move(fields));
  }
  return out;
}

// The name of a client's question section, as it printed it.
std::string questionName(const std::string& output) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.find("QUESTION SECTION") == std::string::npos) continue;
    std::getline(in, line);
    std::istringstream words(line.substr(line.find_first_not_of("; ")));
    std::string name;
    words >> name;
    return name;
  }
  return "";
}

class DnsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);  // dnsmasq drops to nobody
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (server_) asio::post(io_, [s = server_] { s->close(); });
    daemons_.clear();
    work_.reset();
    thread_.join();
  }

  // Runs f (a coroutine) on the loop's thread and waits for it.
  template <class F>
  void onLoop(F f) {
    std::promise<void> done;
    asio::co_spawn(io_, [&]() -> Task<void> {
      co_await f();
      done.set_value();
    }, asio::detached);
    done.get_future().wait();
  }

  // dnsmasq with a chain: chain.dnsm.test -> alias.dnsm.test -> www.dnsm.test (127.0.0.1, ::1).
  std::optional<uint16_t> dnsmasq() {
    auto program = testing::requirePeer("dnsmasq");
    if (!program) return std::nullopt;
    const std::vector<std::string> lines = {"host-record=www.dnsm.test,127.0.0.1,::1",
                                            "cname=alias.dnsm.test,www.dnsm.test",
                                            "cname=chain.dnsm.test,alias.dnsm.test"};
    return testing::startOnFreePort(daemons_, dir_, "dnsmasq", testing::Serves::udp,
                                    [&](uint16_t port) {
                                      return testing::dnsmasqArgs(*program, dir_, "127.0.0.1",
                                                                  port, lines);
                                    });
  }

  dnsproxy::UpstreamPtr upstream(uint16_t port) {
    return dnsproxy::NewUpstream(fmt::format("127.0.0.1:{}", port), {}).value();
  }

  std::shared_ptr<Engine> engine(model::Profile p, ResolverPtr resolver) {
    Deps d;
    d.Resolver = std::move(resolver);
    auto e = Engine::New(dir_.file("engine"), std::move(d)).value();
    base::Status st = e->apply(p);
    EXPECT_TRUE(st) << st.error().message();
    return e;
  }

  // A UDP server on 127.0.0.1 answering through the engine; its port.
  uint16_t serve(std::shared_ptr<Engine> e) {
    auto conn = base::listenUdp(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(testing::succeeded(conn));
    server_ = *conn;
    base::spawn(io_.get_executor(), "dns server", serveDNS(std::move(e), server_));
    return server_->socket().local_endpoint().port();
  }

  testing::TempDir dir_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::vector<testing::Daemon> daemons_;
  std::shared_ptr<base::UdpPacketConn> server_;
};

TEST_F(DnsPeerTest, PassThroughToDnsmasq) {
  auto port = dnsmasq();
  if (!port) return;  // the test is marked already
  auto up = upstream(*port);
  model::Profile p = model::Defaults("Default");
  p.DNS.Mode = "local";
  auto e = engine(p, std::make_shared<UpstreamResolver>(up));

  struct Case {
    std::string name;
    uint16_t type;
    std::string addr;  // what the chain ends in, "" for a refusal
  } cases[] = {
      {"Chain.DNSM.test.", dns::kTypeA, "127.0.0.1"},
      {"chain.dnsm.test", dns::kTypeAAAA, "::1"},
      {"other.example", dns::kTypeA, ""},  // dnsmasq refuses what it does not serve
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&]() -> Task<void> {
      dns::Message q = dns::newQuery(c.name, c.type).value();
      const std::vector<uint8_t> wire = dns::pack(q).value();
      Result<std::vector<uint8_t>> ours = co_await e->HandleDNS(base::Call(), wire);
      CO_ASSERT_TRUE(ours.has_value());
      Result<dns::Message> direct = co_await up->Exchange(base::Call(), q);
      CO_ASSERT_TRUE(direct.has_value());
      Result<dns::Message> got = dns::unpack(*ours);
      CO_ASSERT_TRUE(got.has_value());
      // dnsmasq's answer as it gave it, flags, rcode and sections, under the query's id.
      EXPECT_EQ(got->header.id, q.header.id);
      EXPECT_EQ(*got, *direct);
      if (c.addr.empty()) {
        EXPECT_EQ(got->header.rcode, dns::kRcodeRefused);
        co_return;
      }
      EXPECT_EQ(got->answers.size(), 3u);  // two CNAMEs, then the address
      EXPECT_EQ(steps(e).passive().get(base::parseAddr(c.addr).value()), "chain.dnsm.test");
    });
  }
}

TEST_F(DnsPeerTest, RealClientsAcceptAnswers) {
  REQUIRE_PROGRAM(kdig, "kdig");
  REQUIRE_PROGRAM(dig, "dig");
  auto port = dnsmasq();
  if (!port) return;  // the test is marked already
  model::Profile p = model::Defaults("Default");
  p.DNS.Mode = "remote";
  p.DNS.List = "+.dnsm.test";  // resolved here, through dnsmasq
  auto e = engine(p, std::make_shared<UpstreamResolver>(upstream(*port)));
  const uint16_t at = serve(e);

  auto ask = [&](const std::string& program, std::vector<std::string> args) {
    if (program.ends_with("kdig")) {
      args.insert(args.begin(), {"@127.0.0.1", "-p", std::to_string(at), "+timeout=5", "+retry=0"});
    } else {
      args.insert(args.begin(), {"@127.0.0.1", "-p", std::to_string(at), "+time=5", "+tries=1"});
    }
    base::ProcessResult r = base::runProcess(base::Call(), program, args,
                                             {.env = base::processEnv(), .timeout = 20s});
    EXPECT_FALSE(r.runErr) << program << ": " << r.runErr.message() << "\n" << r.err;
    return r.out;
  };
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  };

  for (const auto& program : {kdig, dig}) {
    if (!program) continue;
    SCOPED_TRACE(*program);
    // A proxied name: one placeholder that turns back into the name.
    std::vector<std::string> a = lines(ask(*program, {"+short", "WwW.Example.COM", "A"}));
    ASSERT_EQ(a.size(), 1u);
    Result<Addr> placeholder = base::parseAddr(a[0]);
    ASSERT_TRUE(placeholder) << a[0];
    EXPECT_EQ(e->fakePool()->Name(*placeholder), "www.example.com");
    std::vector<std::string> aaaa = lines(ask(*program, {"+short", "www.example.com", "AAAA"}));
    ASSERT_EQ(aaaa.size(), 1u);
    EXPECT_TRUE(e->fakePool()->Contains(base::parseAddr(aaaa[0]).value())) << aaaa[0];

    // The owner name as the client asked it (kdig sends names in lower case, dig as
    // typed), TTL 1; the canary refused as no such name.
    std::string full = ask(*program, {"WwW.Example.COM", "A"});
    EXPECT_EQ(answerRecords(full), (std::vector<std::vector<std::string>>{
                                       {questionName(full), "1", "IN", "A", a[0]}}))
        << full;
    EXPECT_NE(full.find("NOERROR"), std::string::npos) << full;
    std::string canary = ask(*program, {"use-application-dns.net", "A"});
    EXPECT_NE(canary.find("NXDOMAIN"), std::string::npos) << canary;

    // A name resolved here: dnsmasq's chain under the client's own id.
    std::vector<std::string> chain = lines(ask(*program, {"+short", "chain.dnsm.test", "A"}));
    EXPECT_EQ(chain, (std::vector<std::string>{"alias.dnsm.test.", "www.dnsm.test.", "127.0.0.1"}));
  }
}

}  // namespace
}  // namespace orvo::proxy::core

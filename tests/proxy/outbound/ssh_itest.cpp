// The SSH client against sshd: each key form (also encrypted), passwords and
// keyboard-interactive, host-key pins, refused channels, one shared connection under ten
// dials at once, a hop through microsocks, and an outbound set that builds and closes it.
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "base/process.hpp"
#include "peer_fixture.hpp"
#include "proxy/outbound/build.hpp"
#include "proxy/outbound/conn.hpp"
#include "proxy/outbound/socks.hpp"
#include "proxy/outbound/ssh.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_peer.hpp"
#include "support/stream_conformance.hpp"
#include "support/stream_pieces.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using peers::stageAndMsg;
using testing::mustRun;
using testing::runTask;
using testing::succeeded;

class SSHPeers : public peers::PeerTest {
 protected:
  void TearDown() override {
    for (const auto& d : made_) d->close();
    runTask(io_, testing::settle());
    PeerTest::TearDown();
  }

  // A client key made by ssh-keygen (type "ed25519", "rsa" or "ecdsa"; rsa in PEM form),
  // with a pass phrase when phrase is not empty; its public half joins authorized_keys.
  std::string clientKey(const std::string& type, const std::string& phrase) {
    std::string file = dir_.file("client_" + type + (phrase.empty() ? "" : "_locked"));
    std::vector<std::string> args{"-q", "-t", type, "-N", phrase, "-f", file};
    if (type == "rsa") args.insert(args.end(), {"-b", "2048", "-m", "PEM"});
    mustRun("ssh-keygen", args);
    std::ofstream(dir_.file("authorized_keys"), std::ios::app) << read(file + ".pub");
    return read(file);
  }

  // sshd (extra as startSshd takes it) and the proxy that signs in to it as root with a new
  // ed25519 key.
  std::optional<model::Proxy> keyedSshd(const std::string& extra = "") {
    std::string key = clientKey("ed25519", "");
    auto port = startSshd(extra);
    if (!port) return std::nullopt;
    auto p = proxy(*port);
    p.SSHKey = key;
    return p;
  }

  static std::string read(const std::string& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The host key's fingerprint as ssh-keygen -l shows it.
  std::string hostFingerprint() {
    base::ProcessOptions o;
    o.env = base::processEnv();
    auto r = base::runProcess(base::Call(), "ssh-keygen", {"-lf", dir_.file("ssh_host.pub")}, o);
    std::istringstream words(r.out);
    std::string bits, fp;
    words >> bits >> fp;
    return fp;
  }

  model::Proxy proxy(uint16_t port, std::string user = "root", std::string id = "s") {
    model::Proxy p;
    p.ID = std::move(id);
    p.Type = "ssh";
    p.Host = "127.0.0.1";
    p.Port = port;
    p.Username = std::move(user);
    return p;
  }

  std::shared_ptr<sshDialer> dialer(const model::Proxy& p, DialerPtr fwd = nullptr,
                                    base::Duration keepAlive = 30s) {
    auto d = newSSHDialer(keepAlive, nullptr, proxyBase(set_, p, fwd ? fwd : set_->fwdDirect()));
    EXPECT_TRUE(succeeded(d));
    if (!d) return nullptr;
    made_.push_back(*d);
    return *d;
  }

  // The lines of sshd's log that contain text.
  size_t logLines(std::string_view text) {
    std::istringstream in(sshdLog());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  std::vector<std::shared_ptr<sshDialer>> made_;
};

// A relay in front of sshd that the test steers: it holds new connections (they reach
// sshd only once released), freezes the ones it has (their bytes are dropped both ways),
// breaks them at the client's next byte, or breaks new ones once their client has sent more
// than a number of bytes. It counts the connections whose client side ended.
class SteeredRelay {
 public:
  SteeredRelay(asio::io_context& io, uint16_t target) : io_(io), target_(target) {
    auto l = base::listenTcp(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(succeeded(l));
    port_ = l->local_endpoint().port();
    listener_ = std::make_shared<base::TcpListener>(std::move(*l));
    tasks_.spawn(io.get_executor(), "relay", serve(this));
  }
  // Stops it; its tasks end once the loop has run (settle) before it is destroyed.
  void shutdown() {
    listener_->close();
    for (const auto& c : conns_) c->close();
    tasks_.cancelAll();
  }

  uint16_t port() const { return port_; }
  void hold() { held_ = true; }
  void release() {
    held_ = false;
    for (auto* t : waiting_) t->cancel();
  }
  void freezeAll() {
    for (const auto& c : conns_) c->frozen = true;
  }
  void breakAll() {
    for (const auto& c : conns_) c->breakOnData = true;
  }
  // New connections break at the client's byte after the first n.
  void breakBeyond(size_t n) { clientLimit_ = n; }
  size_t accepted() const { return conns_.size(); }
  // Bytes the client of the latest connection has sent.
  size_t clientBytes() const { return conns_.empty() ? 0 : conns_.back()->fromClient; }
  size_t clientEnds() const { return clientEnds_; }
  // Bytes passed on from sshd to the clients.
  size_t fromServer() const { return fromServer_; }

 private:
  struct conn {
    base::StreamPtr client, server;
    bool frozen = false;
    bool breakOnData = false;
    std::optional<size_t> clientLimit;
    size_t fromClient = 0;
    void close() {
      client->close();
      if (server) server->close();
    }
  };

  static base::Task<void> serve(SteeredRelay* r) {
    auto ex = co_await asio::this_coro::executor;
    auto listener = r->listener_;
    for (;;) {
      auto c = co_await listener->accept(ex);
      if (!c) co_return;
      auto k = std::make_shared<conn>();
      k->client = *c;
      k->clientLimit = r->clientLimit_;
      r->conns_.push_back(k);
      r->tasks_.spawn(ex, "relay connection", connect(r, k));
    }
  }

  static base::Task<void> connect(SteeredRelay* r, std::shared_ptr<conn> k) {
    auto ex = co_await asio::this_coro::executor;
    while (r->held_) {
      base::Timer t(ex, base::TimePoint::max());
      r->waiting_.insert(&t);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      r->waiting_.erase(&t);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
    asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), r->target_);
    auto s = co_await base::connectTcp(base::Call(), to);
    if (!s) {
      k->close();
      co_return;
    }
    k->server = *s;
    r->tasks_.spawn(ex, "relay to sshd", pipe(r, k, true));
    r->tasks_.spawn(ex, "relay from sshd", pipe(r, k, false));
  }

  static base::Task<void> pipe(SteeredRelay* r, std::shared_ptr<conn> k, bool fromClient) {
    auto from = fromClient ? k->client : k->server;
    auto to = fromClient ? k->server : k->client;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = co_await from->readSome(asio::buffer(buf));
      bool beyond = n && fromClient && k->clientLimit && k->fromClient + *n > *k->clientLimit;
      if (!n || (fromClient && k->breakOnData) || beyond) {
        if (fromClient) ++r->clientEnds_;
        k->close();
        co_return;
      }
      if (k->frozen) continue;
      if (!fromClient) r->fromServer_ += *n;
      if (fromClient) k->fromClient += *n;
      if (!co_await to->writeAll(asio::buffer(buf.data(), *n))) {
        k->close();
        co_return;
      }
    }
  }

  asio::io_context& io_;
  uint16_t target_;
  uint16_t port_ = 0;
  std::shared_ptr<base::TcpListener> listener_;
  std::vector<std::shared_ptr<conn>> conns_;
  std::unordered_set<base::Timer*> waiting_;
  bool held_ = false;
  std::optional<size_t> clientLimit_;
  size_t clientEnds_ = 0;
  size_t fromServer_ = 0;
  base::TaskGroup tasks_;
};

TEST_F(SSHPeers, EveryKeyFormAndPassword) {
  REQUIRE_PROGRAM(openssl, "openssl");  // the account's password hash
  struct row {
    std::string type;
    std::string phrase;
  };
  std::vector<row> rows{{"ed25519", ""}, {"ed25519", "ed-phrase"},
                        {"rsa", ""},     {"rsa", "rsa-phrase"},
                        {"ecdsa", ""},   {"ecdsa", "ec-phrase"}};
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(clientKey(r.type, r.phrase));
  std::string user = makeUser("ssh-pass-1");
  auto port = startSshd("PasswordAuthentication yes\n");
  ASSERT_TRUE(port);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].type + (rows[i].phrase.empty() ? "" : " encrypted"));
    auto p = proxy(*port);
    p.SSHKey = keys[i];
    p.Password = rows[i].phrase;
    auto route = roundTrip(dialer(p), echoAt("127.0.0.1"), 100000);
    ASSERT_TRUE(succeeded(route));
    EXPECT_EQ(*route,
              std::vector<std::string>{"proxy 127.0.0.1:" + std::to_string(*port) + " SSH"});
  }
  auto p = proxy(*port, user);
  p.Password = "ssh-pass-1";
  EXPECT_TRUE(succeeded(roundTrip(dialer(p), echoAt("localhost"))));

  p.Password = "wrong";
  auto bad = roundTrip(dialer(p), echoAt("127.0.0.1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(stageAndMsg(bad.error()),
            "auth: authentication failed: check the user name and the password or key");
  EXPECT_EQ(set_->health().get("s").status(), "failed");
}

TEST_F(SSHPeers, KeyboardInteractiveOnly) {
  REQUIRE_PROGRAM(openssl, "openssl");
  std::string user = makeUser("kbd-pass-1");
  auto port = startSshd("UsePAM yes\nKbdInteractiveAuthentication yes\n");
  ASSERT_TRUE(port);
  auto p = proxy(*port, user);
  p.Password = "kbd-pass-1";
  EXPECT_TRUE(succeeded(roundTrip(dialer(p), echoAt("127.0.0.1"))));
}

TEST_F(SSHPeers, HostKeyPins) {
  std::string key = clientKey("ed25519", "");
  auto port = startSshd();
  ASSERT_TRUE(port);
  std::string fp = hostFingerprint();
  ASSERT_TRUE(fp.starts_with("SHA256:")) << fp;

  // Unpinned: accepted, and shown for pinning.
  auto p = proxy(*port);
  p.SSHKey = key;
  auto open = dialer(p);
  ASSERT_TRUE(succeeded(roundTrip(open, echoAt("127.0.0.1"))));
  EXPECT_EQ(open->HostKey(), fp);
  EXPECT_EQ(set_->health().get("s").note, "SSH host key " + fp);

  // Pinned as written by hand: lower-case prefix, padding.
  p.SSHHostKey = "sha256:" + fp.substr(7) + "=";
  EXPECT_TRUE(succeeded(roundTrip(dialer(p), echoAt("127.0.0.1"))));
  EXPECT_EQ(logLines("Accepted publickey"), 2u);
  size_t accepted = logLines("Accepted");  // "Accepted key ..." too

  // Another key pinned: stopped before any sign-in.
  p.SSHHostKey = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto wrong = roundTrip(dialer(p), echoAt("127.0.0.1"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(stageAndMsg(wrong.error()),
            "handshake: the SSH server's host key is " + fp +
                ", but SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA is pinned (the server "
                "was reinstalled, or the connection is being intercepted)");
  EXPECT_EQ(logLines("Accepted"), accepted);
  EXPECT_EQ(logLines("Failed"), 0u);
  EXPECT_EQ(logLines("Postponed"), 0u);
}

TEST_F(SSHPeers, RefusedChannels) {
  auto keyed = keyedSshd();
  ASSERT_TRUE(keyed);
  auto p = *keyed;
  auto d = dialer(p);
  ASSERT_TRUE(succeeded(roundTrip(d, echoAt("127.0.0.1"))));
  auto before = set_->health().get("s");

  testing::ClosedPort closedPort(testing::Proto::tcp);
  const uint16_t closed = closedPort.port();
  struct row {
    std::string address;
    Reason reason;
    std::string msg;
  };
  std::vector<row> rows{
      {fmt::format("127.0.0.1:{}", closed), 5,
       "target: the SSH server could not connect to the destination"},
      {"no-such-host.invalid:80", 4, "target: the SSH server could not connect to the destination"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    auto got = roundTrip(d, r.address);
    ASSERT_FALSE(got);
    EXPECT_EQ(stageAndMsg(got.error()), r.msg);
    EXPECT_EQ(ReasonOf(got.error()), r.reason) << got.error().message();
    EXPECT_EQ(base::as<DialError>(got.error())->Code, 2);
  }
  // The refusals cost neither the connection nor the health.
  EXPECT_TRUE(succeeded(roundTrip(d, echoAt("127.0.0.1"))));
  EXPECT_EQ(logLines("Accepted publickey"), 1u);
  auto after = set_->health().get("s");
  EXPECT_EQ(after.lastErr, before.lastErr);
  EXPECT_EQ(after.status(), "ok");
}

TEST_F(SSHPeers, ForwardingForbidden) {
  auto keyed = keyedSshd("AllowTcpForwarding no\n");
  ASSERT_TRUE(keyed);
  auto p = *keyed;
  auto got = roundTrip(dialer(p), echoAt("127.0.0.1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(stageAndMsg(got.error()),
            "target: the SSH server does not allow forwarding to this destination");
  EXPECT_EQ(ReasonOf(got.error()), 2) << got.error().message();
  EXPECT_EQ(set_->health().get("s").status(), "unknown");
}

TEST_F(SSHPeers, TenDialsShareOneConnection) {
  std::string key = clientKey("ed25519", "");
  auto port = startSshd();
  auto web = startNginx();
  ASSERT_TRUE(port && web);
  auto p = proxy(*port);
  p.SSHKey = key;
  auto d = dialer(p);
  std::string address = fmt::format("127.0.0.1:{}", *web);
  // Four loops of their own, running all along, so that the channels really run side by
  // side and the connection's own loop keeps running.
  base::Loops loops(4);
  loops.start();
  std::vector<std::future<base::Result<std::string>>> results;
  for (size_t i = 0; i < 10; ++i) {
    auto get = httpGetTask(d, address, std::string(kBigFile));
    results.push_back(asio::co_spawn(loops.next(), std::move(get), asio::use_future));
  }
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(results[i].wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(succeeded(bigFileIn(results[i].get()))) << i;
  }
  EXPECT_EQ(logLines("Accepted publickey"), 1u);
  d->close();
  loops.stop();
}

// A dial, then round trips over its channel; echoed counts the dials whose channel carried
// bytes.
base::Task<base::Status> echoRounds(DialerPtr d, std::string address,
                                    std::shared_ptr<std::atomic<int>> echoed) {
  auto c = co_await d->DialContext(base::Call(), "tcp", address);
  if (!c) co_return base::fail(c.error());
  auto conn = *c;
  std::string out(4096, 'e');
  std::string back(out.size(), '\0');
  for (int i = 0; i < 50; ++i) {
    auto w = co_await conn->writeAll(asio::buffer(out));
    if (!w) co_return w;
    auto r = co_await base::readFull(*conn, asio::buffer(back));
    if (!r) co_return r;
    if (back != out) co_return base::fail("the echo differs");
    if (i == 0) ++*echoed;
  }
  conn->close();
  co_return base::ok();
}

// Ten dials on loops of their own while another thread closes the dialer: at once, in the
// middle of the handshake, or once channels carry bytes. Each dial ends, with its round
// trips done or with the closed set's or closed connection's error.
TEST_F(SSHPeers, TenDialsRaceClose) {
  auto keyed = keyedSshd();
  ASSERT_TRUE(keyed);
  auto p = *keyed;
  struct row {
    std::string name;
    std::function<bool(const sshDialer&, const std::atomic<int>&)> closeWhen;
  };
  std::vector<row> rows{
      {"at once", [](const sshDialer&, const std::atomic<int>&) { return true; }},
      {"during the handshake",
       [](const sshDialer& d, const std::atomic<int>&) { return !d.HostKey().empty(); }},
      {"with channels open", [](const sshDialer&, const std::atomic<int>& n) { return n > 0; }},
  };
  base::Loops loops(4);
  loops.start();
  // The echo server runs on the fixture's loop, meanwhile on a thread of its own.
  auto work = asio::make_work_guard(io_);
  std::thread echoThread([this] { io_.run(); });
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = dialer(p);
    auto echoed = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<base::Status>> results;
    for (size_t i = 0; i < 10; ++i) {
      auto task = echoRounds(d, echoAt("127.0.0.1"), echoed);
      results.push_back(asio::co_spawn(loops.next(), std::move(task), asio::use_future));
    }
    EXPECT_TRUE(testing::waitUntil([&] { return r.closeWhen(*d, *echoed); }));
    d->close();
    for (auto& f : results) {
      ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
      auto st = f.get();
      if (st) continue;
      EXPECT_TRUE(base::is(st.error(), errSetClosed()) ||
                  st.error().message().find("the connection was closed") != std::string::npos)
          << st.error().message();
    }
  }
  loops.stop();
  work.reset();
  io_.stop();
  echoThread.join();
  io_.restart();
  EXPECT_LE(logLines("Accepted publickey"), rows.size());
}

TEST_F(SSHPeers, ThroughMicrosocks) {
  REQUIRE_PROGRAM(microsocks, "microsocks");
  std::string key = clientKey("ed25519", "");
  auto port = startSshd();
  auto socksPort = startMicrosocks("", "");
  ASSERT_TRUE(port && socksPort);
  model::Proxy hop;
  hop.ID = "m";
  hop.Type = "socks5";
  hop.Host = "127.0.0.1";
  hop.Port = *socksPort;
  hop.Label = "Hop";
  auto first = std::make_shared<socks5Dialer>(proxyBase(set_, hop, set_->fwdDirect()));
  auto p = proxy(*port);
  p.SSHKey = key;
  p.Label = "Tunnel";
  auto route = roundTrip(dialer(p, first), echoAt("127.0.0.1"));
  ASSERT_TRUE(succeeded(route));
  EXPECT_EQ(*route, (std::vector<std::string>{"Hop", "Tunnel"}));
}

TEST_F(SSHPeers, SetBuildsAndClosesIt) {
  std::string key = clientKey("ed25519", "");
  auto port = startSshd();
  ASSERT_TRUE(port);
  model::Profile prof;
  auto p = proxy(*port);
  p.SSHKey = key;
  prof.Proxies = {p};
  auto s = Set::Build(nullptr, prof, {});
  ASSERT_TRUE(succeeded(s));
  auto d = (*s)->Get("s");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Name(), "proxy 127.0.0.1:" + std::to_string(*port) + " SSH");
  EXPECT_FALSE(d->SupportsUDP());
  auto udp = runTask(io_, d->ListenPacket(base::Call()));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().message(), "UDP is not supported through this proxy");
  ASSERT_TRUE(succeeded(roundTrip(d, echoAt("127.0.0.1"))));
  runTask(io_, (*s)->Close());
  auto after = roundTrip(d, echoAt("127.0.0.1"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::is(after.error(), errSetClosed())) << after.error().message();
  runTask(io_, testing::settle());
}

}  // namespace
}  // namespace orvo::proxy::outbound

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using peers::stageAndMsg;
using testing::runTask;
using testing::succeeded;

// The shared connection's life, through a relay the test steers, on the manual clock.
class SSHRelayed : public SSHPeers {
 protected:
  void SetUp() override {
    SSHPeers::SetUp();
    key_ = clientKey("ed25519", "");
    auto port = startSshd();
    ASSERT_TRUE(port);
    relay_ = std::make_unique<SteeredRelay>(io_, *port);
    auto p = proxy(relay_->port());
    p.SSHKey = key_;
    d_ = dialer(p);
  }
  void TearDown() override {
    if (d_) d_->close();
    runTask(io_, testing::settle());
    relay_->shutdown();
    runTask(io_, testing::settle());
    relay_.reset();
    SSHPeers::TearDown();
  }

  // One dial to the echo server on io_ with a call of its own.
  base::Task<base::Status> echoOnce(base::Call call) {
    auto c = co_await d_->DialContext(call, "tcp", echoAt("127.0.0.1"));
    if (!c) co_return base::fail(c.error());
    std::string ping = "ping";
    auto w = co_await (*c)->writeAll(asio::buffer(ping));
    if (!w) co_return w;
    std::string got(4, '\0');
    auto r = co_await base::readFull(**c, asio::buffer(got));
    (*c)->close();
    if (!r) co_return r;
    if (got != ping) co_return base::fail("the echo differs");
    co_return base::ok();
  }

  // Runs the loop until what the clock's move set off has settled (the handshake job on
  // the pool included).
  void pass(base::Duration d) {
    clock_.advance(d);
    runTask(io_, testing::settle());
  }

  testing::ManualClock clock_;
  std::string key_;
  std::unique_ptr<SteeredRelay> relay_;
  std::shared_ptr<sshDialer> d_;
};

TEST_F(SSHRelayed, AWaiterLeavesAHeldAttemptThatGoesOn) {
  relay_->hold();
  auto ex = io_.get_executor();
  // The first dial starts the attempt; the second, with 5 s of its own, waits for it.
  testing::Background<base::Status> first(ex, echoOnce(base::Call()));
  runTask(io_, testing::settle());
  auto [call, cancel] = base::Call().withTimeout(5s);
  testing::Background<base::Status> second(ex, echoOnce(call));
  runTask(io_, testing::settle());
  clock_.advance(5s);
  auto late = runTask(io_, second.result());
  ASSERT_FALSE(late);
  EXPECT_EQ(stageAndMsg(late.error()), "connect: the SSH connection is still being set up");
  EXPECT_TRUE(base::is(late.error(), base::ErrDeadlineExceeded())) << late.error().message();
  EXPECT_FALSE(first.done());
  relay_->release();
  EXPECT_TRUE(succeeded(runTask(io_, first.result())));
  // The next dial takes the connection the attempt made.
  EXPECT_TRUE(succeeded(runTask(io_, echoOnce(base::Call()))));
  EXPECT_EQ(relay_->accepted(), 1u);
  cancel();
}

TEST_F(SSHRelayed, AStarterLeavesItsAttemptToLaterDials) {
  relay_->hold();
  auto [call, cancel] = base::Call().withTimeout(5s);
  testing::Background<base::Status> first(io_.get_executor(), echoOnce(call));
  runTask(io_, testing::settle());
  clock_.advance(5s);
  auto late = runTask(io_, first.result());
  ASSERT_FALSE(late);
  EXPECT_EQ(stageAndMsg(late.error()), "connect: the SSH connection was not set up in time");
  relay_->release();
  EXPECT_TRUE(succeeded(runTask(io_, echoOnce(base::Call()))));
  EXPECT_EQ(relay_->accepted(), 1u);
  cancel();
}

TEST_F(SSHRelayed, KeepAliveFindsAFrozenServer) {
  ASSERT_TRUE(succeeded(runTask(io_, echoOnce(base::Call()))));
  // The first tick's request is answered: the connection stays. The answer has passed the
  // relay before it reaches the client; a round trip on the connection after it shows that
  // the client has read it, before the clock moves past the request's limit.
  size_t before = relay_->fromServer();
  pass(30s);
  ASSERT_TRUE(testing::waitUntil(io_, [&] { return relay_->fromServer() > before; }));
  ASSERT_TRUE(succeeded(runTask(io_, echoOnce(base::Call()))));
  pass(16s);
  // Still the same connection: a dial over it makes no new one.
  EXPECT_TRUE(succeeded(runTask(io_, echoOnce(base::Call()))));
  EXPECT_EQ(relay_->accepted(), 1u);
  EXPECT_EQ(relay_->clientEnds(), 0u);
  // The server stops answering before the second tick (60 s).
  relay_->freezeAll();
  pass(14s);
  pass(15s);  // 15 s after that tick: still waiting
  EXPECT_EQ(relay_->clientEnds(), 0u);
  pass(1s);  // 16 s after it: given up
  ASSERT_TRUE(testing::waitUntil(io_, [&] { return relay_->clientEnds() == 1; }));
  // The next dial connects anew.
  EXPECT_TRUE(succeeded(runTask(io_, echoOnce(base::Call()))));
  EXPECT_EQ(relay_->accepted(), 2u);
}

TEST_F(SSHRelayed, ABrokenConnectionIsRetriedOnce) {
  ASSERT_TRUE(succeeded(runTask(io_, echoOnce(base::Call()))));
  relay_->breakAll();
  EXPECT_TRUE(succeeded(runTask(io_, echoOnce(base::Call()))));
  EXPECT_EQ(relay_->accepted(), 2u);
  EXPECT_EQ(logLines("Accepted publickey"), 2u);
}

TEST_F(SSHRelayed, AConnectionTheDialMadeIsNotRetried) {
  // What the client sends for a handshake alone (the same every time: fixed sizes, one key).
  auto made = runTask(io_, [&]() -> base::Task<base::Result<sshClientPtr>> {
    asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), relay_->port());
    auto conn = co_await base::connectTcp(base::Call(), to);
    if (!conn) co_return base::fail(conn.error());
    co_return co_await sshClient::handshake(base::Call(), *conn, d_->config());
  }());
  ASSERT_TRUE(succeeded(made));
  size_t handshake = relay_->clientBytes();
  (*made)->close();
  // The dial's own connection breaks at the channel request that follows its handshake.
  relay_->breakBeyond(handshake);
  auto r = runTask(io_, echoOnce(base::Call()));
  ASSERT_FALSE(r);
  EXPECT_EQ(stageAndMsg(r.error()), "connect: the SSH connection failed");
  EXPECT_EQ(relay_->accepted(), 2u);
  EXPECT_EQ(logLines("Accepted publickey"), 2u);
}

TEST_F(SSHRelayed, CloseEndsARunningAttempt) {
  relay_->hold();
  testing::Background<base::Status> first(io_.get_executor(), echoOnce(base::Call()));
  runTask(io_, testing::settle());
  d_->close();
  auto r = runTask(io_, first.result());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), errSetClosed())) << r.error().message();
  relay_->release();
  EXPECT_TRUE(testing::waitUntil(io_, [&] { return relay_->clientEnds() == 1; }));
  auto after = runTask(io_, echoOnce(base::Call()));
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::is(after.error(), errSetClosed()));
}

// A channel to port, under the dialer's deadline layer when deadlines is set.
base::Task<base::Result<base::StreamPtr>> channelTo(sshClientPtr client, uint16_t port,
                                                    bool deadlines) {
  auto ch = co_await client->openChannel(base::Call(), "127.0.0.1", port);
  if (!ch || !deadlines) co_return ch;
  co_return base::StreamPtr(newDeadlineConn(*ch));
}

base::Task<void> closeStream(base::StreamPtr s) {
  s->close();
  co_return;
}

base::Task<void> endConnection(sshClientPtr client) {
  client->close();
  co_return;
}

// A channel opened on chEx to the test's listener on port, and the connection sshd made
// to it.
base::Task<base::Result<std::pair<base::StreamPtr, base::StreamPtr>>> channelAndFarEnd(
    sshClientPtr client, base::TcpListener& listener, uint16_t port, asio::any_io_executor chEx,
    bool deadlines) {
  auto ex = co_await asio::this_coro::executor;
  auto near = co_await base::runOn(chEx, channelTo(client, port, deadlines));
  if (!near) co_return base::fail(near.error());
  auto far = co_await listener.accept(ex);
  if (!far) co_return base::fail(far.error());
  co_return std::make_pair(*near, *far);
}

// Signs in to sshd on port, then over one channel opened on chEx sends and receives
// several MiB at once; asks short questions through an echo over a second; then holds a read
// and a write on a third up until the connection ends.
base::Task<void> channelRound(std::string key, uint16_t port, asio::any_io_executor chEx,
                              bool deadlines) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto methods = sshAuthMethods(key, "");
  EXPECT_TRUE(succeeded(methods));
  auto l = base::listenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(succeeded(l));
  if (!methods || !l) co_return;
  uint16_t farPort = l->local_endpoint().port();
  base::TcpListener listener(std::move(*l));
  asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  auto server = co_await base::connectTcp(base::Call(), to);
  EXPECT_TRUE(succeeded(server));
  if (!server) co_return;
  sshConfig cfg;
  cfg.user = "root";
  cfg.methods = std::move(*methods);
  auto cl = co_await sshClient::handshake(base::Call(), *server, std::move(cfg));
  EXPECT_TRUE(succeeded(cl));
  if (!cl) co_return;
  auto client = *cl;

  std::string up = testing::seededBytes(3 << 20, 1);
  std::string down = testing::seededBytes(3 << 20, 2);
  auto first = co_await channelAndFarEnd(client, listener, farPort, chEx, deadlines);
  EXPECT_TRUE(succeeded(first));
  if (!first) co_return;
  auto [opened, far] = *first;
  auto near = base::runOn(chEx, testing::sendAndReceive(opened, up, 5000));
  auto both = co_await (std::move(near) && testing::sendAndReceive(far, down, 70000));
  auto& gotDown = std::get<0>(both);
  auto& gotUp = std::get<1>(both);
  EXPECT_TRUE(succeeded(gotDown));
  EXPECT_TRUE(succeeded(gotUp));
  if (gotDown) {
    EXPECT_TRUE(*gotDown == down) << gotDown->size() << " bytes";
  }
  if (gotUp) {
    EXPECT_TRUE(*gotUp == up) << gotUp->size() << " bytes";
  }
  co_await base::runOn(chEx, closeStream(opened));
  far->close();

  // Questions and answers through an echo.
  auto asking = co_await channelAndFarEnd(client, listener, farPort, chEx, deadlines);
  EXPECT_TRUE(succeeded(asking));
  if (!asking) co_return;
  auto [asker, echo] = *asking;
  auto asked = base::runOn(chEx, testing::askMany(asker, 300));
  auto answered = co_await (std::move(asked) && testing::echoUntilEnd(echo));
  EXPECT_TRUE(succeeded(answered));
  co_await base::runOn(chEx, closeStream(asker));
  echo->close();

  // A channel whose far end says nothing and reads nothing.
  auto third = co_await channelAndFarEnd(client, listener, farPort, chEx, deadlines);
  EXPECT_TRUE(succeeded(third));
  if (!third) co_return;
  auto [second, silent] = *third;
  auto held = base::runOn(chEx, testing::heldReadAndWrite(second));
  auto ended = co_await (std::move(held) && endConnection(client));
  auto& read = ended.first;
  auto& wrote = ended.second;
  EXPECT_FALSE(read);
  if (!read) {
    EXPECT_FALSE(base::is(read.error(), base::ErrEOF())) << read.error().message();
  }
  EXPECT_FALSE(wrote);
  co_await base::runOn(chEx, closeStream(second));
  silent->close();
  listener.close();
}

// A channel used on its connection's loop and on another (as a tunnel accepted there uses
// it), bare and under the dialer's deadline layer: several MiB each way at once in pieces
// of many sizes arrive whole and in order with their ends; answers wake a reader while
// another coroutine writes; then a read and a write held up by a silent far end fail,
// without hanging, once the connection ends.
TEST_F(SSHPeers, ChannelOnEveryLoopKeepsBytesInOrder) {
  std::string key = clientKey("ed25519", "");
  auto port = startSshd();
  ASSERT_TRUE(port);
  base::Loops other(1);
  other.start();
  struct row {
    const char* name;
    bool otherLoop;
    bool deadlines;
  };
  const row rows[] = {
      {"same loop", false, false},
      {"other loop", true, false},
      {"other loop, deadline layer", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto chEx = r.otherLoop ? other.context(0).get_executor() : io_.get_executor();
    runTask(io_, channelRound(key, *port, chEx, r.deadlines));
  }
}

}  // namespace
}  // namespace orvo::proxy::outbound

namespace orvo::proxy::outbound {
namespace {

// What a channel pair keeps going for as long as its far end lives: sshd and the SSH
// connection (closed when its last holder goes).
struct sshdRun {
  std::vector<testing::Daemon> daemons;
  sshClientPtr client;
};

// The far end of a channel: the connection sshd made to the test's listener.
class channelFarEnd final : public base::StreamWrapper {
 public:
  channelFarEnd(base::StreamPtr s, std::shared_ptr<sshdRun> run)
      : StreamWrapper(std::move(s)), run_(std::move(run)) {}

 private:
  std::shared_ptr<sshdRun> run_;
};

// A forwarding channel through sshd to a listener of the test, and the connection sshd
// made to it; with deadlines, the channel is wrapped as the dialer returns it.
base::Task<base::Result<testing::ConformancePair>> channelPair(const testing::TempDir* dir,
                                                               bool deadlines) {
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<sshdRun>();
  if (!std::filesystem::exists(dir->file("client_key"))) {
    testing::mustRun("ssh-keygen",
                     {"-q", "-t", "ed25519", "-N", "", "-f", dir->file("client_key")});
    dir->write("authorized_keys", dir->read("client_key.pub"));
  }
  auto port = peers::startSshdIn(run->daemons, *dir, "");
  if (!port) co_return base::fail("sshd did not start");
  auto methods = sshAuthMethods(dir->read("client_key"), "");
  if (!methods) co_return base::fail(methods.error());

  auto l = base::listenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  if (!l) co_return base::fail(l.error());
  uint16_t farPort = l->local_endpoint().port();
  base::TcpListener listener(std::move(*l));

  asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), *port);
  auto server = co_await base::connectTcp(base::Call(), to);
  if (!server) co_return base::fail(server.error());
  sshConfig cfg;
  cfg.user = "root";
  cfg.methods = std::move(*methods);
  auto cl = co_await sshClient::handshake(base::Call(), *server, std::move(cfg));
  if (!cl) co_return base::fail(cl.error());
  run->client = *cl;
  auto ch = co_await run->client->openChannel(base::Call(), "127.0.0.1", farPort);
  if (!ch) co_return base::fail(ch.error());
  auto far = co_await listener.accept(ex);
  listener.close();
  if (!far) co_return base::fail(far.error());
  testing::ConformancePair out;
  out.b = std::make_shared<channelFarEnd>(*far, run);
  if (deadlines) {
    out.inner = ch->get();
    out.a = newDeadlineConn(*ch);
  } else {
    out.a = *ch;
  }
  co_return out;
}

testing::StreamCase channelCase(bool deadlines) {
  testing::StreamTraits t;
  t.deadlines = deadlines;
  t.writeTimeoutCloses = deadlines;  // the deadline layer's pump cannot take a write back
  return {deadlines ? "SshChannelWithDeadlines" : "SshChannel", t,
          [deadlines](const testing::TempDir& dir) { return channelPair(&dir, deadlines); }};
}

ORVO_STREAM_CONFORMANCE(SSH, channelCase(false), channelCase(true));

}  // namespace
}  // namespace orvo::proxy::outbound

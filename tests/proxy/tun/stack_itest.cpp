// The packet stack for real, inside a network namespace the test makes: the TUN device and
// the listeners are made on a thread that entered it, "ip -n" (or the Linux plan through the
// change log) gives the device its addresses and routes, and curl, kdig and ping run in the
// namespace as the applications whose traffic is captured.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/dns.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/relay.hpp"
#include "base/socket_stream.hpp"
#include "proxy/tun/bind.hpp"
#include "proxy/tun/journal.hpp"
#include "proxy/tun/plan.hpp"
#include "proxy/tun/runner.hpp"
#include "proxy/tun/stack.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/manual_clock.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "support/tun_relay.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::tun::stack_itesting {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// 10 << 20 is 10,485,760 bytes.
constexpr size_t kBigBody = 10 << 20;

std::string bigBody() {
  std::string b(kBigBody, '\0');
  // The letter is ('a' + 7i + i/4099) mod 26. For example, i=1 gives 'h', and i=4099 gives (28693
  // + 1) mod 26 = 16, which is 'q'. The i/4099 term shifts the cycle every 4099 bytes, so the body
  // does not repeat every 26 bytes.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return b;
}

// Answers HTTP requests with the flow's Meta ("/meta"), 10 MiB ("/big"), or holds the
// connection open ("/hold"); echoes UDP datagrams back as DNS answers.
class ItestHandler : public Handler {
 public:
  // udpEnded counts only sessions whose read ended with ErrEOF; held counts /hold requests that
  // reached the handler.
  std::atomic<int> udpEnded{0};
  std::atomic<int> held{0};

  base::Task<base::Result<std::vector<uint8_t>>> HandleDNS(base::Call, std::vector<uint8_t>,
                                                           Meta) override {
    co_return base::fail("no DNS here");
  }
  base::Task<void> HandleTCP(base::StreamPtr conn, Meta meta) override {
    std::string req;
    std::vector<char> buf(4096);
    // Reads until the blank line that ends the headers. A failed read closes the stream without
    // answering.
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await conn->readSome(asio::buffer(buf));
      if (!n) {
        conn->close();
        co_return;
      }
      req.append(buf.data(), *n);
    }
    // rfind at position 0 tests for a prefix, so "GET /hold" only matches at the start of the
    // request.
    if (req.rfind("GET /hold", 0) == 0) {
      ++held;
      auto n = co_await conn->readSome(asio::buffer(buf));  // until the stack closes it
      (void)n;
      conn->close();
      co_return;
    }
    // For /meta the body shows the flow's Meta and the stream's two addresses.
    // CurlSeesItsOwnFlowAndTenMiB compares these with curl's own addresses.
    std::string body = req.rfind("GET /big", 0) == 0
                           ? bigBody()
                           : "src=" + meta.Src.toString() + " dst=" + meta.Dst.toString() +
                                 " local=" + conn->localAddress() +
                                 " remote=" + conn->remoteAddress();
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    auto w1 = co_await conn->writeAll(asio::buffer(head));
    if (w1) {
      auto w2 = co_await conn->writeAll(asio::buffer(body));
      (void)w2;  // curl reports a short body
    }
    conn->close();
  }
  base::Task<void> HandleUDP(UDPSessionPtr s, Meta) override {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) {
        if (base::is(n.error(), base::ErrEOF())) ++udpEnded;
        co_return;
      }
      // Datagrams shorter than the 12-byte DNS header are skipped.
      if (*n < 12) continue;
      std::vector<uint8_t> answer(buf.begin(), buf.begin() + static_cast<long>(*n));
      // Sets QR in byte 2. Byte 3 = 0x80 sets RA with rcode 0. Everything else, including the id
      // and counts, is echoed back.
      answer[2] |= 0x80;  // a response: no error, no records
      answer[3] = 0x80;
      (void)s->Write(answer);
    }
  }
};

class RefusingItestHandler final : public ItestHandler, public ConnFilter {
 public:
  // Refuses TCP to destination port 81 only.
  bool AllowTCP(const Meta& m) override { return m.Dst.port() != 81; }
};

// A running stack with its loop on a thread of its own: the fixtures' common part.
// Each test runs over a device with offloads and over one without.
class LoopedStack : public ::testing::TestWithParam<offloadMode> {
 protected:
  // Shuts the stack down on its loop, then lets the loop's thread end.
  void stopOnLoop() {
    if (st_) {
      // The shutdown runs on io_ and the test thread blocks on its future, so this needs the loop
      // thread to be running.
      auto f = asio::co_spawn(io_, st_->shutdown(), asio::use_future);
      EXPECT_TRUE(f.get());
    }
    // Dropping the work guard lets io_.run return once idle. st_ is released only after the loop
    // thread has ended.
    work_.reset();
    if (loop_.joinable()) loop_.join();
    st_.reset();
  }
  TunnelStats stats() {
    // stats() is read on the loop's thread rather than the test's.
    auto f = asio::co_spawn(
        io_, [s = st_]() -> base::Task<TunnelStats> { co_return s->stats(); }, asio::use_future);
    return f.get();
  }
  // A listener on address, port 0, made inside the namespace ns; none when that failed (the
  // test has failed then).
  base::ListenerPtr listenIn(const std::string& ns, const char* address) {
    // The socket is created while the namespace is entered and stays in it after the scope leaves.
    // Port 0 lets the kernel choose.
    testing::EnteredNetns in(ns);
    EXPECT_TRUE(in.entered());
    auto a = base::listenTcp(io_.get_executor(),
                             asio::ip::tcp::endpoint(asio::ip::make_address(address), 0));
    EXPECT_TRUE(testing::succeeded(a));
    if (!a) return nullptr;
    return std::make_shared<base::TcpListener>(std::move(*a));
  }
  // A TUN device opened inside the namespace ns, and the interface vethName there (its
  // index 0 when it was not found); no device when that failed (the test has failed then).
  devicePtr openIn(const std::string& ns, const std::string& vethName, Iface& veth) {
    testing::EnteredNetns in(ns);
    EXPECT_TRUE(in.entered());
    veth.Name = vethName;
    // if_nametoindex returns 0 when the name is not found.
    veth.Index = static_cast<int>(::if_nametoindex(veth.Name.c_str()));
    auto opened = openLinuxDevice(io_.get_executor(), "orvo%d", GetParam());
    EXPECT_TRUE(testing::succeeded(opened));
    if (!opened) return nullptr;
    return *opened;
  }

  asio::io_context io_;
  // Keeps io_.run from returning while the loop is idle, until stopOnLoop resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread loop_;
  std::shared_ptr<stack> st_;
};

struct ItestOptions {
  bool blockIPv6 = false;
  bool onePort = false;
  bool manualClock = false;
  std::shared_ptr<ItestHandler> handler;
};

class TunStackNetns : public LoopedStack {
 protected:
  void SetUp() override {
    REQUIRE_TUN();
    if (!ns_.error().empty()) FAIL() << ns_.error();
    ready_ = true;
  }
  void TearDown() override { stopOnLoop(); }

  void start(ItestOptions o) {
    // The clock is made first, before the stack and its timers exist.
    if (o.manualClock) clock_.emplace();
    handler_ = o.handler ? o.handler : std::make_shared<ItestHandler>();
    base::ListenerPtr l4, l6;
    {
      testing::EnteredNetns in(ns_.name());
      ASSERT_TRUE(in.entered());
      auto d = openLinuxDevice(io_.get_executor(), "orvo%d", GetParam());
      ASSERT_TRUE(testing::succeeded(d));
      dev_ = *d;
    }
    const std::string& n = dev_->name();
    for (auto args : std::vector<std::vector<std::string>>{
             {"addr", "add", "198.18.0.1/15", "dev", n},
             {"-6", "addr", "add", "fdfe:dcba:9876::1/64", "dev", n, "nodad"},
             {"link", "set", n, "up"},
             {"route", "add", "203.0.113.0/24", "dev", n},
             {"-6", "route", "add", "2001:db8::/64", "dev", n}}) {
      ASSERT_EQ(ns_.ip(args), "");
    }
    // Turns on strict reverse-path filtering for all, default and the device, so packets the stack
    // writes must pass it.
    for (const std::string key : {"all", "default", n.c_str()}) {
      auto r = base::runProcess(
          base::Call(), "ip",
          {"netns", "exec", ns_.name(), "sysctl", "-qw", "net.ipv4.conf." + key + ".rp_filter=1"},
          {.env = base::processEnv(), .timeout = 10s});
      ASSERT_FALSE(r.runErr) << r.runErr.message() << r.err;
    }
    l4 = listenIn(ns_.name(), "198.18.0.1");
    l6 = listenIn(ns_.name(), "fdfe:dcba:9876::1");
    ASSERT_TRUE(l4 && l6);
    Config c;
    c.BlockIPv6 = o.blockIPv6;
    ASSERT_TRUE(setDefaults(c, "linux"));
    auto cfg = c.stackConfig(true);
    cfg.logf = [this](std::string_view l) {
      std::lock_guard lock(logMu_);
      logged_.emplace_back(l);
    };
    if (o.onePort) {
      // A single reflection address with a single port, 3000, leaves room for only one reflected
      // TCP connection at a time.
      cfg.refl4 = {*base::parseAddr("198.18.0.3")};
      cfg.portLo = cfg.portHi = 3000;
    }
    st_ = stack::newStack(dev_, handler_, cfg);
    ASSERT_TRUE(st_->addListener(l4));
    ASSERT_TRUE(st_->addListener(l6));
    st_->run();
    // The loop thread runs io_ without entering ns_. The device and listeners were already made
    // inside it.
    loop_ = std::thread([this] { io_.run(); });
  }

  // Runs a program in the namespace.
  base::ProcessResult inNs(std::vector<std::string> argv) {
    std::vector<std::string> args{"netns", "exec", ns_.name()};
    args.insert(args.end(), argv.begin(), argv.end());
    return base::runProcess(base::Call(), "ip", args, {.env = base::processEnv(), .timeout = 60s});
  }
  // logf runs on the loop thread, so the log is read under logMu_.
  int logCount(std::string_view line) {
    std::lock_guard lock(logMu_);
    return static_cast<int>(std::count(logged_.begin(), logged_.end(), line));
  }

  bool ready_ = false;
  std::optional<testing::ManualClock> clock_;  // before the loop and its timers
  // The namespace name includes the process id, so each process gets its own.
  testing::Netns ns_{"orvo-tunstack-" + std::to_string(::getpid())};
  devicePtr dev_;
  std::shared_ptr<ItestHandler> handler_;
  std::mutex logMu_;
  std::vector<std::string> logged_;
};

TEST_P(TunStackNetns, CurlSeesItsOwnFlowAndTenMiB) {
  REQUIRE_PROGRAM(curl, "curl");
  start({});
  struct Case {
    std::string url, dst, flag;
    bool v6;
  };
  for (const Case& c : {Case{"http://203.0.113.7/meta", "203.0.113.7:80", "-4", false},
                        Case{"http://[2001:db8::7]/meta", "[2001:db8::7]:80", "-6", true}}) {
    SCOPED_TRACE(c.url);
    auto r = inNs(
        {*curl, "-sS", c.flag, "--max-time", "30", "-w", "\n%{local_ip} %{local_port}", c.url});
    ASSERT_FALSE(r.runErr) << r.runErr.message() << " " << r.err;
    std::istringstream lines(r.out);
    std::string body, local;
    std::getline(lines, body);
    std::getline(lines, local);
    const auto sp = local.find(' ');
    ASSERT_NE(sp, std::string::npos) << r.out;
    const std::string app = c.v6 ? "[" + local.substr(0, sp) + "]:" + local.substr(sp + 1)
                                 : local.substr(0, sp) + ":" + local.substr(sp + 1);
    // The handler's Src and the stream's remote are curl's own address. Dst and the stream's local
    // are the address curl dialled.
    EXPECT_EQ(body, "src=" + app + " dst=" + c.dst + " local=" + c.dst + " remote=" + app);
    EXPECT_EQ(local.substr(0, sp), c.v6 ? "fdfe:dcba:9876::1" : "198.18.0.1");
  }
  // 10 MiB arrive intact over each family.
  testing::TempDir dir;
  const std::string want = testing::sha256Hex(bigBody());
  for (const std::string url : {"http://203.0.113.7/big", "http://[2001:db8::7]/big"}) {
    SCOPED_TRACE(url);
    const std::string file = dir.path() + "/big";
    auto r = inNs({*curl, "-sS", "--max-time", "60", "-o", file, url});
    ASSERT_FALSE(r.runErr) << r.runErr.message() << " " << r.err;
    std::ifstream in(file, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), kBigBody);
    EXPECT_EQ(testing::sha256Hex(got), want);
  }
  const auto s = stats();
  // Four connections: two /meta and two /big.
  EXPECT_EQ(s.TCPTotal, 4u);
  EXPECT_EQ(s.WriteErrors, 0u);
  EXPECT_EQ(s.ReadErrors, 0u);
  // With offloads the transfer crosses the device mostly as super-segments, so the packets
  // read are larger than the MTU on average; without, none is.
  if (GetParam() == offloadMode::on) {
    // 1500 bytes is taken as the MTU. An average packet above it shows super-segments were read.
    EXPECT_GT(s.BytesIn, s.PacketsIn * 1500);
  } else {
    EXPECT_LT(s.BytesIn, s.PacketsIn * 1500);
  }
}

TEST_P(TunStackNetns, RefusalsAreImmediate) {
  REQUIRE_PROGRAM(curl, "curl");
  ItestOptions o;
  o.blockIPv6 = true;
  o.handler = std::make_shared<RefusingItestHandler>();
  start(o);
  for (const std::string url : {"http://203.0.113.7:81/meta", "http://[2001:db8::7]/meta"}) {
    SCOPED_TRACE(url);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = inNs({*curl, "-sSv", "--max-time", "20", url});
    EXPECT_TRUE(r.runErr);
    EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
    // Under 10 s shows the refusal came back at once rather than curl waiting out its 20 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  // One refusal is from the filter (port 81). The other is the IPv6 connection, refused under
  // blockIPv6.
  EXPECT_EQ(stats().Refused, 2u);
  // The admitted port still works.
  auto ok = inNs({*curl, "-sS", "--max-time", "20", "http://203.0.113.7/meta"});
  EXPECT_FALSE(ok.runErr) << ok.err;
}

TEST_P(TunStackNetns, OneReflectionPortResetsTheSecondConnection) {
  REQUIRE_PROGRAM(curl, "curl");
  ItestOptions o;
  o.onePort = true;
  start(o);
  // The /hold connection takes the only reflection port, so both later connections find none.
  std::thread holder([this, c = *curl] {
    // Ends by its own time limit: the stack's shutdown takes the device away under it.
    (void)inNs({c, "-sS", "--max-time", "5", "http://203.0.113.7/hold"});
  });
  ASSERT_TRUE(testing::waitUntil([&] { return handler_->held.load() == 1; }));
  for (int i = 0; i < 2; ++i) {
    auto r = inNs({*curl, "-sSv", "--max-time", "20", "http://203.0.113.8/meta"});
    EXPECT_TRUE(r.runErr);
    EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
  }
  EXPECT_EQ(stats().NATExhausted, 2u);
  // Both refusals are counted, but the log line appears once.
  EXPECT_EQ(logCount("tun: no free reflected TCP port; refusing new connections"), 1);
  holder.join();
}

TEST_P(TunStackNetns, KdigReachesHandleUDPAndTheSessionIdlesOut) {
  REQUIRE_PROGRAM(kdig, "kdig");
  ItestOptions o;
  o.manualClock = true;
  start(o);
  auto r = inNs({*kdig, "@203.0.113.53", "+notcp", "+retry=0", "+timeout=5", "example.org", "A"});
  ASSERT_FALSE(r.runErr) << r.runErr.message() << " " << r.err << r.out;
  EXPECT_NE(r.out.find("status: NOERROR"), std::string::npos) << r.out;
  // The session stays open after kdig exits, until the idle sweep ends it.
  EXPECT_EQ(stats().UDPActive, 1u);
  EXPECT_EQ(handler_->udpEnded.load(), 0);
  clock_->advance(61s);  // past udpTimeout: the next sweep ends it
  ASSERT_TRUE(testing::waitUntil([&] { return handler_->udpEnded.load() == 1; }));
  EXPECT_EQ(stats().UDPActive, 0u);
  EXPECT_EQ(stats().UDPTotal, 1u);
}

// Relays each captured connection to its destination through the veth, bound to it as the
// engine's own sockets are.
class RelayHandler final : public ItestHandler {
 public:
  explicit RelayHandler(Iface veth) : veth_(std::move(veth)) {}
  base::Task<void> HandleTCP(base::StreamPtr conn, Meta meta) override {
    // Hands the connection to testing::relayThrough with the veth, instead of answering it here.
    return testing::relayThrough(veth_, std::move(conn), std::move(meta));
  }

 private:
  Iface veth_;
};

class TunStackRelay : public LoopedStack {
 protected:
  void SetUp() override {
    REQUIRE_TUN();
    if (!net_.error().empty()) FAIL() << net_.error();
  }
  void TearDown() override {
    stopOnLoop();
    nginx_.clear();
  }

  // Made before net_ and the loop thread, so the stack's timers read the manual clock.
  testing::ManualClock clock_;  // the stack's timers read it here too
  testing::NetnsPair net_{{.tag = "tunrelay"}};
  std::vector<testing::Daemon> nginx_;
};

TEST_P(TunStackRelay, AThousandCurlsThroughTheVeth) {
  REQUIRE_PROGRAM(curl, "curl");
  REQUIRE_PROGRAM(nginx, "nginx");
  // nginx in the peer namespace on the destination address the application uses.
  ASSERT_EQ(net_.peer().ip({"addr", "add", "203.0.113.7/32", "dev", "lo"}), "");
  testing::TempDir dir;
  // nginx's worker runs as nobody: the folder must be readable.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  std::filesystem::create_directories(dir.path() + "/www");
  std::ofstream(dir.path() + "/www/index.html") << "hello-peer\n";
  const std::string conf = dir.path() + "/nginx.conf";
  std::ofstream(conf) << "daemon off;\nworker_processes 1;\npid " << dir.path()
                      << "/nginx.pid;\nerror_log " << dir.path()
                      << "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n"
                      << "  access_log off;\n  client_body_temp_path " << dir.path()
                      << "/tmp;\n  proxy_temp_path " << dir.path() << "/tmp;\n"
                      << "  fastcgi_temp_path " << dir.path() << "/tmp;\n  uwsgi_temp_path "
                      << dir.path() << "/tmp;\n  scgi_temp_path " << dir.path() << "/tmp;\n"
                      << "  server { listen 203.0.113.7:80; root " << dir.path() << "/www; }\n}\n";
  // nginx runs in the peer namespace through ip netns exec.
  auto d = testing::Daemon::start({"/usr/sbin/ip", "netns", "exec", net_.peer().name(), *nginx,
                                   "-c", conf, "-e", dir.path() + "/error.log"},
                                  dir.path() + "/nginx.out");
  ASSERT_TRUE(d);
  nginx_.push_back(std::move(*d));

  Iface veth;
  devicePtr dev;
  base::ListenerPtr l4;
  dev = openIn(net_.app().name(), net_.appVeth(), veth);
  ASSERT_TRUE(dev);
  // The veth's index must be found (non-zero) for the relay to bind to it.
  ASSERT_GT(veth.Index, 0);
  const std::string& n = dev->name();
  ASSERT_EQ(net_.app().ip({"addr", "add", "198.18.0.1/15", "dev", n}), "");
  ASSERT_EQ(net_.app().ip({"link", "set", n, "up"}), "");
  ASSERT_EQ(net_.app().ip({"route", "add", "203.0.113.0/24", "dev", n}), "");
  l4 = listenIn(net_.app().name(), "198.18.0.1");
  ASSERT_TRUE(l4);
  Config c;
  ASSERT_TRUE(setDefaults(c, "linux"));
  st_ = stack::newStack(dev, std::make_shared<RelayHandler>(veth), c.stackConfig(false));
  ASSERT_TRUE(st_->addListener(l4));
  st_->run();
  // The loop's sockets (the relay's dials) are made in the application's namespace.
  loop_ = std::thread([this, ns = net_.app().name()] {
    testing::EnteredNetns in(ns);
    io_.run();
  });
  // nginx is up once a request through the tunnel comes back.
  std::string lastTry;
  // Retries for up to 20 s until a request through the tunnel returns nginx's page. On failure it
  // prints the last output, nginx's log and the Dropped count.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        auto r = base::runProcess(base::Call(), "ip",
                                  {"netns", "exec", net_.app().name(), *curl, "-sS", "--max-time",
                                   "5", "http://203.0.113.7/"},
                                  {.env = base::processEnv()});
        lastTry = r.err + r.out;
        return !r.runErr && r.out == "hello-peer\n";
      },
      20s))
      << lastTry << nginx_[0].log() << stats().Dropped;
  const uint64_t before = stats().TCPTotal;
  // The URL glob [1-1000] makes curl do 1000 transfers in one process. "Connection: close" gives
  // each its own connection, so TCPTotal grows by 1000. -w prints one status line per transfer.
  auto r = base::runProcess(base::Call(), "ip",
                            {"netns", "exec", net_.app().name(), *curl, "-sS", "--max-time", "120",
                             "-H", "Connection: close", "-o", "/dev/null", "-w", "%{http_code}\n",
                             "http://203.0.113.7/?[1-1000]"},
                            {.env = base::processEnv()});
  ASSERT_FALSE(r.runErr) << r.runErr.message() << " " << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1000);
  size_t ok = 0;
  // Counts each "200\n" in the output. There should be one per transfer.
  for (size_t at = r.out.find("200\n"); at != std::string::npos; at = r.out.find("200\n", at + 1)) {
    ++ok;
  }
  EXPECT_EQ(ok, 1000u);
  EXPECT_EQ(stats().TCPTotal - before, 1000u);
  // 31 s is past the 30 s each closing flow waits.
  clock_.advance(31s);  // past every closing flow's 30 s
  EXPECT_TRUE(testing::waitUntil([&] { return stats().TCPActive == 0; }));
  EXPECT_EQ(stats().TCPActive, 0u);
}

// Answers DNS itself (A 192.0.2.53, AAAA 2001:db8::53), closes TCP connections, and holds
// each UDP session's first datagram until the test lets it answer, then reads on.
class ServingHandler final : public Handler {
 public:
  std::atomic<int> dnsCalls{0};
  std::atomic<int> udpFirst{0};  // sessions whose first datagram came
  std::atomic<int> udpEnded{0};  // sessions whose next read saw the end of stream
  base::AsyncSemaphore answerUDP{0};

  base::Task<base::Result<std::vector<uint8_t>>> HandleDNS(base::Call, std::vector<uint8_t> q,
                                                           Meta) override {
    // A/AAAA questions get fixed answers with TTL 60. Other question types get a response with no
    // answers. A query that does not unpack fails the call.
    ++dnsCalls;
    auto m = base::dns::unpack(q);
    if (!m) co_return base::fail(m.error());
    base::dns::Message r;
    r.header = m->header;
    r.header.response = true;
    r.header.recursionAvailable = true;
    r.questions = m->questions;
    for (const auto& question : m->questions) {
      if (question.type == base::dns::kTypeA) {
        r.answers.push_back(
            base::dns::addressRecord(question.name, 60, *base::parseAddr("192.0.2.53")));
      } else if (question.type == base::dns::kTypeAAAA) {
        r.answers.push_back(
            base::dns::addressRecord(question.name, 60, *base::parseAddr("2001:db8::53")));
      }
    }
    co_return base::dns::pack(r);
  }
  base::Task<void> HandleTCP(base::StreamPtr conn, Meta) override {
    conn->close();
    co_return;
  }
  base::Task<void> HandleUDP(UDPSessionPtr s, Meta) override {
    std::vector<uint8_t> buf(2048);
    // Waits for the first datagram, then for a permit from answerUDP, replies "pong" and reads
    // once more. That last read shows whether the session ended with ErrEOF.
    auto first = co_await s->Read(buf);
    if (!first) co_return;
    ++udpFirst;
    auto go = co_await answerUDP.acquire();
    if (!go) co_return;
    go->consume();
    const std::vector<uint8_t> reply{'p', 'o', 'n', 'g'};
    (void)s->Write(reply);
    auto next = co_await s->Read(buf);
    if (!next && base::is(next.error(), base::ErrEOF())) ++udpEnded;
  }
};

// Counts what the real pinger underneath does.
class CountingPinger final : public pinger {
 public:
  explicit CountingPinger(pingerPtr inner) : inner_(std::move(inner)) {}
  // calls counts every Echo. replied counts only those that succeeded with true. ended counts
  // every completed call, failures included.
  std::atomic<int> calls{0}, replied{0}, ended{0};
  base::Task<base::Result<bool>> Echo(base::Call call, base::Addr dst, uint16_t id, uint16_t seq,
                                      std::span<const uint8_t> data) override {
    ++calls;
    auto r = co_await inner_->Echo(call, dst, id, seq, data);
    if (r && *r) ++replied;
    ++ended;
    co_return r;
  }

 private:
  pingerPtr inner_;
};

struct PlanOptions {
  bool blockIPv6 = false;
  bool hijack = false;
  bool datagramPings = false;  // the application namespace's ping_group_range opened
};

// The stack behind the Linux plan in the application namespace; the peer namespace holds
// 203.0.113.7 and 2001:db8::7 behind the veth, which the pinger's sockets are bound to.
class TunStackPlan : public LoopedStack {
 protected:
  void SetUp() override {
    REQUIRE_TUN();
    if (!net_.error().empty()) FAIL() << net_.error();
    // The peer holds the targets on lo. fd00:213::/64 links vp0 and va0, with a default route on
    // each side pointing at the other.
    for (auto [ns, args] : std::vector<std::pair<const testing::Netns*, std::vector<std::string>>>{
             {&net_.peer(), {"addr", "add", "203.0.113.7/32", "dev", "lo"}},
             {&net_.peer(), {"-6", "addr", "add", "2001:db8::7/128", "dev", "lo"}},
             {&net_.peer(), {"-6", "addr", "add", "fd00:213::2/64", "dev", "vp0", "nodad"}},
             {&net_.peer(), {"-6", "route", "add", "default", "via", "fd00:213::1"}},
             {&net_.app(), {"-6", "addr", "add", "fd00:213::1/64", "dev", "va0", "nodad"}},
             {&net_.app(), {"-6", "route", "add", "default", "via", "fd00:213::2"}}}) {
      ASSERT_EQ(ns->ip(args), "");
    }
    ready_ = true;
  }
  void TearDown() override {
    // The stack is stopped before the change log reverts the plan's addresses and routes.
    stopOnLoop();
    if (log_) {
      EXPECT_TRUE(log_->revert(base::Call::background(), ""));
    }
  }

  void start(PlanOptions o) {
    if (o.datagramPings) {
      // Opens datagram ICMP sockets to every group id in the application namespace.
      auto r = inApp({"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"});
      ASSERT_FALSE(r.runErr) << r.err;
    }
    devicePtr dev = openIn(net_.app().name(), net_.appVeth(), veth_);
    ASSERT_TRUE(dev);
    ASSERT_GT(veth_.Index, 0);
    Config c;
    c.BlockIPv6 = o.blockIPv6;
    c.DNSHijack = o.hijack;
    ASSERT_TRUE(setDefaults(c, "linux"));
    // The plan's commands run in the application namespace and are applied through a change log
    // kept in tun-journal.json.
    auto runner = testing::netnsRunner(net_.app().name(), runPolicy());
    planEnv env;
    env.ctx = base::Call::background();
    env.runner = runner;
    env.config = std::make_shared<Config>(c);
    env.goos = "linux";
    env.name = dev->name();
    log_ = newChangeLog(runner, dir_.file("tun-journal.json"), "linux", dev->name());
    // Addresses are applied before routes, one step at a time, and each step must succeed.
    for (auto* plan : {&planAddresses, &planRoutes}) {
      for (const auto& s : plan(env)) {
        auto applied = log_->apply(base::Call::background(), s);
        ASSERT_TRUE(applied) << s.desc << ": " << applied.error().message();
      }
    }
    base::ListenerPtr l4, l6;
    l4 = listenIn(net_.app().name(), "198.18.0.1");
    l6 = listenIn(net_.app().name(), "fdfe:dcba:9876::1");
    ASSERT_TRUE(l4 && l6);
    auto cfg = c.stackConfig(true);
    cfg.logf = [this](std::string_view l) {
      std::lock_guard lock(logMu_);
      logged_.emplace_back(l);
    };
    ping_ = std::make_shared<CountingPinger>(
        newPinger([this] { return noIface_.load() ? Iface{} : veth_; }));
    st_ = stack::newStack(dev, handler_, ping_, cfg);
    ASSERT_TRUE(st_->addListener(l4));
    ASSERT_TRUE(st_->addListener(l6));
    st_->run();
    // The pinger's sockets are made on the loop's thread, in the application's namespace.
    loop_ = std::thread([this, ns = net_.app().name()] {
      testing::EnteredNetns in(ns);
      io_.run();
    });
  }

  base::ProcessResult inApp(std::vector<std::string> argv) { return inNs(net_.app(), argv); }
  static base::ProcessResult inNs(const testing::Netns& ns, std::vector<std::string> argv) {
    std::vector<std::string> args{"netns", "exec", ns.name()};
    args.insert(args.end(), argv.begin(), argv.end());
    return base::runProcess(base::Call(), "ip", args, {.env = base::processEnv(), .timeout = 60s});
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(logMu_);
    return logged_;
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  bool ready_ = false;
  testing::ManualClock clock_;  // the stack's timers and the pings' limit read it
  testing::NetnsPair net_{{.tag = "tunplan"}};
  testing::TempDir dir_;
  std::unique_ptr<changeLog> log_;
  Iface veth_;
  std::atomic<bool> noIface_{false};
  std::shared_ptr<ServingHandler> handler_ = std::make_shared<ServingHandler>();
  std::shared_ptr<CountingPinger> ping_;
  std::mutex logMu_;
  std::vector<std::string> logged_;
};

TEST_P(TunStackPlan, DnsIsAnsweredByTheHandler) {
  if (!ready_) return;
  REQUIRE_PROGRAM(kdig, "kdig");
  start({});
  struct Case {
    std::vector<std::string> args;
    std::string answer;
  };
  const Case cases[] = {
      {{"@198.18.0.2", "example.org", "A"}, "192.0.2.53"},
      {{"@198.18.0.2", "+tcp", "example.org", "A"}, "192.0.2.53"},
      {{"-6", "@fdfe:dcba:9876::2", "example.org", "AAAA"}, "2001:db8::53"},
      {{"-6", "@fdfe:dcba:9876::2", "+tcp", "example.org", "AAAA"}, "2001:db8::53"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{*kdig, "+retry=0", "+timeout=5"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv[3]);
    auto r = inApp(argv);
    ASSERT_FALSE(r.runErr) << r.runErr.message() << " " << r.err << r.out;
    EXPECT_TRUE(has(r.out, "status: NOERROR")) << r.out;
    EXPECT_TRUE(has(r.out, c.answer)) << r.out;
  }
  EXPECT_EQ(handler_->dnsCalls.load(), 4);
  EXPECT_EQ(stats().DNSQueries, 4u);
  // DNS to the stack's own addresses, over UDP or TCP, goes to HandleDNS and opens no UDP session.
  EXPECT_EQ(stats().UDPTotal, 0u);
}

TEST_P(TunStackPlan, HijackedDnsAndIPv6DnsWhileBlocked) {
  if (!ready_) return;
  REQUIRE_PROGRAM(kdig, "kdig");
  PlanOptions o;
  o.hijack = true;
  o.blockIPv6 = true;
  start(o);
  for (std::vector<std::string> args : {std::vector<std::string>{"@203.0.113.99", "example.org"},
                                        {"-6", "@fdfe:dcba:9876::2", "example.org", "AAAA"}}) {
    std::vector<std::string> argv{*kdig, "+retry=0", "+timeout=5"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = inApp(argv);
    ASSERT_FALSE(r.runErr) << r.runErr.message() << " " << r.err << r.out;
    EXPECT_TRUE(has(r.out, "status: NOERROR")) << r.out;
  }
  EXPECT_EQ(handler_->dnsCalls.load(), 2);
  EXPECT_EQ(stats().Refused, 0u);
}

TEST_P(TunStackPlan, PingsAnsweredLocallyAndByThePeer) {
  if (!ready_) return;
  REQUIRE_PROGRAM(ping, "ping");
  start({});
  // Datagram ICMP sockets are closed to everyone here: the pinger falls back to raw ones.
  auto range = inApp({"sysctl", "-n", "net.ipv4.ping_group_range"});
  // "1\t0" is a range in which no group id is allowed.
  EXPECT_EQ(range.out, "1\t0\n");
  auto local = inApp({*ping, "-c3", "-i", "0.2", "-W", "5", "-w", "20", "198.18.5.7"});
  EXPECT_FALSE(local.runErr) << local.out << local.err;
  EXPECT_TRUE(has(local.out, "3 received")) << local.out;
  EXPECT_EQ(ping_->calls.load(), 0);
  EXPECT_EQ(stats().ICMPEchoes, 3u);
  // The peer's answers come back through the veth to the marked, bound socket. ping's own
  // raw socket may see them too and count the stack's replies as duplicates; so ping may
  // have its three before the pinger has taken up the last answer.
  auto remote = inApp({*ping, "-c3", "-i", "0.2", "-W", "5", "-w", "20", "203.0.113.7"});
  EXPECT_FALSE(remote.runErr) << remote.out << remote.err;
  EXPECT_TRUE(has(remote.out, "3 received")) << remote.out;
  ASSERT_TRUE(testing::waitUntil([&] { return ping_->ended.load() >= 3; }))
      << ping_->ended.load() << " echoes of 3 ended";
  EXPECT_EQ(ping_->calls.load(), 3);
  EXPECT_EQ(ping_->replied.load(), 3);
  EXPECT_TRUE(logged().empty());
}

TEST_P(TunStackPlan, PingsThroughDatagramSockets) {
  if (!ready_) return;
  REQUIRE_PROGRAM(ping, "ping");
  PlanOptions o;
  o.datagramPings = true;
  start(o);
  // The kernel writes each socket's own identifier into the request; the application still
  // gets its own back.
  auto remote = inApp({*ping, "-c3", "-i", "0.2", "-W", "5", "-w", "20", "203.0.113.7"});
  EXPECT_FALSE(remote.runErr) << remote.out << remote.err;
  EXPECT_TRUE(has(remote.out, "3 received")) << remote.out;
  EXPECT_FALSE(has(remote.out, "DUP")) << remote.out;
  EXPECT_EQ(ping_->replied.load(), 3);
  EXPECT_TRUE(logged().empty());
}

TEST_P(TunStackPlan, UnansweredPingsEndQuietly) {
  if (!ready_) return;
  REQUIRE_PROGRAM(ping, "ping");
  start({});
  // The peer drops all ICMP, so the echo is never answered.
  auto drop = inNs(net_.peer(), {"iptables", "-A", "INPUT", "-p", "icmp", "-j", "DROP"});
  ASSERT_FALSE(drop.runErr) << drop.err;
  auto r = inApp({*ping, "-c1", "-W", "1", "203.0.113.7"});
  EXPECT_TRUE(r.runErr);
  EXPECT_TRUE(has(r.out, "0 received")) << r.out;
  ASSERT_TRUE(testing::waitUntil([&] { return ping_->calls.load() == 1; }));
  // ping has already given up after its 1 s, but the pinger's echo is still waiting. It ends only
  // once the manual clock moves 5 s.
  EXPECT_EQ(ping_->ended.load(), 0);
  clock_.advance(5s);
  ASSERT_TRUE(testing::waitUntil([&] { return ping_->ended.load() == 1; }));
  EXPECT_EQ(ping_->replied.load(), 0);
  EXPECT_TRUE(logged().empty());
  // Without a physical interface the ping fails at once, and says why.
  noIface_ = true;
  r = inApp({*ping, "-c1", "-W", "1", "203.0.113.7"});
  EXPECT_TRUE(r.runErr);
  ASSERT_TRUE(testing::waitUntil([&] { return ping_->ended.load() == 2; }));
  // The only log line is the ping's failure, with the reason.
  EXPECT_EQ(logged(), (std::vector<std::string>{"tun: ping 203.0.113.7: " +
                                                errNoPhysicalInterface().message()}));
}

TEST_P(TunStackPlan, BlockedIPv6PingIsProhibited) {
  if (!ready_) return;
  REQUIRE_PROGRAM(ping, "ping");
  PlanOptions o;
  o.blockIPv6 = true;
  start(o);
  auto r = inApp({*ping, "-6", "-c1", "-W", "5", "2001:db8::7"});
  EXPECT_TRUE(r.runErr);
  EXPECT_TRUE(has(r.out, "From 2001:db8::7")) << r.out;
  EXPECT_TRUE(has(r.out, "Destination unreachable: Administratively prohibited")) << r.out;
  // The stack answers with administratively prohibited itself; the pinger is never called.
  EXPECT_EQ(ping_->calls.load(), 0);
}

TEST_P(TunStackPlan, PortUnreachableEndsTheSession) {
  if (!ready_) return;
  start({});
  {
    // An application that sends one datagram and closes its socket.
    testing::EnteredNetns in(net_.app().name());
    ASSERT_TRUE(in.entered());
    // The socket is closed when this scope ends, so the stack's later reply finds the port closed.
    base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd.get(), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    ASSERT_EQ(::inet_pton(AF_INET, "203.0.113.7", &to.sin_addr), 1);
    const char hi[] = "hi";
    ASSERT_EQ(::sendto(fd.get(), hi, 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 2);
  }
  ASSERT_TRUE(testing::waitUntil([&] { return handler_->udpFirst.load() == 1; }));
  EXPECT_EQ(stats().UDPActive, 1u);
  // The reply finds the port closed: the kernel's port unreachable ends the session.
  handler_->answerUDP.release();
  ASSERT_TRUE(testing::waitUntil([&] { return handler_->udpEnded.load() == 1; }));
  EXPECT_EQ(stats().UDPActive, 0u);
}

std::string modeName(const ::testing::TestParamInfo<offloadMode>& i) {
  // Names each instantiation by offload mode.
  return i.param == offloadMode::on ? "Offloads" : "Plain";
}
INSTANTIATE_TEST_SUITE_P(Device, TunStackNetns,
                         ::testing::Values(offloadMode::on, offloadMode::off), modeName);
INSTANTIATE_TEST_SUITE_P(Device, TunStackRelay,
                         ::testing::Values(offloadMode::on, offloadMode::off), modeName);
INSTANTIATE_TEST_SUITE_P(Device, TunStackPlan,
                         ::testing::Values(offloadMode::on, offloadMode::off), modeName);

}  // namespace
}  // namespace orvo::proxy::tun::stack_itesting

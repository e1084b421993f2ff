// A whole Tunnel on the Linux record inside a network namespace the test makes: started,
// fetched through by curl, rebound to a second veth, closed, and the namespace's rules and
// routes back as they were.
#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "proxy/tun/runner.hpp"
#include "proxy/tun/tunnel.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "support/tun_relay.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::tun::tunnel_itesting {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Relays each captured connection through the tunnel's current physical interface.
class PhysRelay final : public Handler {
 public:
  // Called for each TCP connection to choose the interface to relay through; the test sets it to
  // read the running Tunnel's Physical through a weak pointer, which yields an empty Iface before
  // Start has returned or once the Tunnel is gone.
  std::function<Iface()> phys;
  // Every DNS query fails, since the fetch below names the server by its literal address and needs
  // no lookup.
  base::Task<base::Result<std::vector<uint8_t>>> HandleDNS(base::Call, std::vector<uint8_t>,
                                                           Meta) override {
    co_return base::fail("no DNS here");
  }
  base::Task<void> HandleTCP(base::StreamPtr conn, Meta meta) override {
    // phys() is evaluated as an argument when the connection is handed over, so the interface is
    // chosen at that moment and a later Rebind does not move a connection already in progress.
    return testing::relayThrough(phys(), std::move(conn), std::move(meta));
  }
  base::Task<void> HandleUDP(UDPSessionPtr s, Meta) override {
    (void)s->Close();
    co_return;
  }
};

// Over a device with offloads and over one without.
class TunnelNetns : public ::testing::TestWithParam<offloadMode> {
 protected:
  void SetUp() override {
    // ready_ becomes true only if every step below succeeds; a skip or failed assertion leaves
    // SetUp early with it false, and the test body then returns without running.
    REQUIRE_TUN();
    if (!net_.error().empty()) FAIL() << net_.error();
    // A second way out for the rebind: va1 (10.214.0.1) to vp1 (10.214.0.2). The peer holds
    // the server's address.
    const std::vector<std::vector<std::string>> appSide{
        {"link", "add", "va1", "type", "veth", "peer", "name", "vp1", "netns", net_.peer().name()},
        {"addr", "add", "10.214.0.1/24", "dev", "va1"},
        {"link", "set", "va1", "up"}};
    const std::vector<std::vector<std::string>> peerSide{
        {"addr", "add", "10.214.0.2/24", "dev", "vp1"},
        {"link", "set", "vp1", "up"},
        {"addr", "add", "203.0.113.7/32", "dev", "lo"}};
    // The check treats any output from ip as an error, so each command must succeed silently.
    for (const auto& args : appSide) ASSERT_EQ(net_.app().ip(args), "");
    for (const auto& args : peerSide) ASSERT_EQ(net_.peer().ip(args), "");
    // Runs commands inside the application's namespace; routing() and the interface lookup both
    // use it.
    runner_ = testing::netnsRunner(net_.app().name(), runPolicy());
    ready_ = true;
  }
  void TearDown() override {
    // Dropping the work guard lets run() return once queued work is done, and stop() ends it
    // anyway; the join must come before io_ is destroyed, because the loop thread still uses it.
    // If the body returned before starting the thread, joinable() is false.
    work_.reset();
    io_.stop();
    if (loop_.joinable()) loop_.join();
  }

  // What the namespace's routing looks like: its rules, its tables (the local one aside)
  // and the packet filter.
  std::string routing() {
    std::string out;
    for (std::vector<std::string> args : {std::vector<std::string>{"ip", "rule"},
                                          {"ip", "-6", "rule"},
                                          {"ip", "route", "show", "table", "all"},
                                          {"ip", "-6", "route", "show", "table", "all"},
                                          {"iptables", "-S"},
                                          {"ip6tables", "-S"}}) {
      // The first element is the program and the rest are its arguments; each command's stdout is
      // appended line by line.
      std::vector<std::string> rest(args.begin() + 1, args.end());
      std::istringstream lines(runner_->Run(base::Call::background(), args.front(), rest).out);
      // The kernel's own local table gains the link-local addresses in its own time.
      for (std::string line; std::getline(lines, line);) {
        if (line.find("table local") == std::string::npos) out += line + "\n";
      }
    }
    return out;
  }
  std::string curl(const std::string& curlPath) {
    auto r = base::runProcess(base::Call(), "ip",
                              {"netns", "exec", net_.app().name(), curlPath, "-sS", "--max-time",
                               "5", "http://203.0.113.7:8080/hello.txt"},
                              {.env = base::processEnv()});
    // On a launch error this returns the error message plus stderr, which never equals the
    // expected body, so a failed fetch shows up in the assertion message.
    return r.runErr ? r.runErr.message() + ": " + r.err : r.out;
  }
  template <class T>
  T onLoop(base::Task<T> task) {
    // Runs the task on the loop thread and blocks the test thread on the future, which rethrows
    // the task's exception; this only works once loop_ is running.
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  bool ready_ = false;
  testing::NetnsPair net_{{.tag = "tunnel"}};
  std::shared_ptr<base::Runner> runner_;
  testing::TempDir dir_;
  asio::io_context io_;
  // Keeps io_.run() from returning while the queue is empty, before any task has been spawned.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread loop_;
};

TEST_P(TunnelNetns, StartFetchRebindClose) {
  if (!ready_) return;
  REQUIRE_PROGRAM(curlPath, "curl");
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  std::filesystem::create_directories(dir_.path() + "/www");
  std::ofstream(dir_.path() + "/www/hello.txt") << "hello-through-the-tunnel\n";
  std::vector<testing::Daemon> server;
  {
    auto d = testing::Daemon::start(
        {"/usr/sbin/ip", "netns", "exec", net_.peer().name(), "/usr/bin/python3", "-u", "-m",
         "http.server", "--bind", "203.0.113.7", "--directory", dir_.path() + "/www", "8080"},
        dir_.path() + "/http.log");
    ASSERT_TRUE(d);
    server.push_back(std::move(*d));
  }
  // Waits for the server's startup line so that the first fetch does not race its bind.
  ASSERT_TRUE(testing::waitUntil([&] {
    return server[0].log().find("Serving HTTP") != std::string::npos;
  })) << server[0].log();
  // Snapshot taken before Start, compared with the routing after Close.
  const std::string before = routing();

  // The device, the listeners and the pings' sockets are made on the loop's thread, in the
  // application's namespace; so is the interface list of the lookup.
  loop_ = std::thread([this, ns = net_.app().name()] {
    // The thread stays inside the namespace for its whole life, so everything created on the loop
    // is created there.
    testing::EnteredNetns in(ns);
    io_.run();
  });
  platform p = linuxPlatform();
  const offloadMode mode = GetParam();
  // Opens the device with the offload mode of this test instance.
  p.open = [mode](asio::any_io_executor ex, const Config& cfg) {
    return openLinuxDevice(std::move(ex), cfg.Name, mode);
  };
  p.phys = [ns = net_.app().name()](const base::Call& call, base::Runner& r,
                                    const ownDeviceTest& own) {
    // The listing enters the namespace itself, because the lookup is also called from the test
    // thread, which stays outside it.
    auto list = [ns]() {
      testing::EnteredNetns in(ns);
      return sysInterfaces();
    };
    return physicalInterface(call, "linux", r, own, list);
  };
  auto handler = std::make_shared<PhysRelay>();
  std::weak_ptr<Tunnel> running;
  // Captures running by reference; it stays valid because the test body outlives every relay the
  // Tunnel makes before Close.
  handler->phys = [&running] {
    auto t = running.lock();
    return t ? t->Physical() : Iface{};
  };
  Config c;
  c.Runner = runner_;
  c.JournalPath = dir_.file("tun-journal.json");
  std::mutex logMu;
  std::vector<std::string> logged;
  c.Logf = [&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  };
  auto started = onLoop(Tunnel::Start(base::Call(), handler, c, p));
  ASSERT_TRUE(started) << started.error().message();
  TunnelPtr tun = *started;
  running = tun;
  EXPECT_EQ(tun->Name(), "velproxy0");
  {
    std::lock_guard lock(logMu);
    // The expected log prefix depends on the mode: three offloads with it on, none with it off.
    const std::string said = mode == offloadMode::on ? "tun: offloads on velproxy0: csum tso4 tso6"
                                                     : "tun: offloads on velproxy0: none";
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                            [&](const std::string& l) { return l.starts_with(said); }))
        << ::testing::PrintToString(logged);
  }
  EXPECT_EQ(tun->Physical().Name, net_.appVeth());
  EXPECT_EQ(tun->Physical().Gateway4.toString(), "10.213.0.2");
  EXPECT_TRUE(isOurTUN("velproxy0"));
  EXPECT_TRUE(std::filesystem::exists(c.JournalPath));

  std::string got;
  // Retries the fetch for up to 20 s; got keeps the last output for the failure message.
  EXPECT_TRUE(testing::waitUntil(
      [&] { return (got = curl(*curlPath)) == "hello-through-the-tunnel\n"; }, 20s))
      << got << server[0].log();
  EXPECT_GE(tun->Stats().TCPTotal, 1u);
  EXPECT_NE(server[0].log().find("10.213.0.1 "), std::string::npos) << server[0].log();

  // The default route moves to va1: the lookup follows it, and the next fetch leaves there.
  ASSERT_EQ(net_.app().ip({"route", "replace", "default", "via", "10.214.0.2", "dev", "va1"}), "");
  // isOurTUN is passed as the own-device test, so the lookup does not pick the tunnel's own
  // device.
  auto lookup = [&p, this] { return p.phys(base::Call::background(), *runner_, isOurTUN); };
  auto moved = lookup();
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Name, "va1");
  EXPECT_TRUE(onLoop(tun->Rebind(base::Call(), *moved)));
  EXPECT_EQ(tun->Physical(), *moved);
  EXPECT_EQ(curl(*curlPath), "hello-through-the-tunnel\n");
  EXPECT_NE(server[0].log().find("10.214.0.1 "), std::string::npos) << server[0].log();
  // The original default route is put back before Close, so the routing after Close can equal the
  // snapshot.
  ASSERT_EQ(net_.app().ip({"route", "replace", "default", "via", "10.213.0.2", "dev", "va0"}), "");

  auto closed = onLoop(tun->Close());
  EXPECT_TRUE(closed) << closed.error().message();
  EXPECT_FALSE(isOurTUN("velproxy0"));
  EXPECT_FALSE(std::filesystem::exists(c.JournalPath));
  EXPECT_EQ(routing(), before);
  EXPECT_NE(net_.app().ip({"link", "show", "velproxy0"}), "");
}

INSTANTIATE_TEST_SUITE_P(Device, TunnelNetns,
                         ::testing::Values(offloadMode::on, offloadMode::off),
                         [](const ::testing::TestParamInfo<offloadMode>& i) {
                           // Names the two instances after their offload mode.
                           return i.param == offloadMode::on ? "Offloads" : "Plain";
                         });

}  // namespace
}  // namespace orvo::proxy::tun::tunnel_itesting

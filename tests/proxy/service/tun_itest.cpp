// The TUN capture end to end: the real program's "service run" inside an application
// namespace, driven over its control socket as the desktop app drives it, with curl, kdig
// and ping as the applications whose traffic is captured. Behind the namespace's veth the
// peer namespace holds the destinations (203.0.113.7, 203.0.113.8, 2001:db8::7) and the
// peers: nginx with a 10 MiB file, dnsmasq, dante with a password and microsocks. A second
// veth pair is the network the application namespace moves to when its default route does.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/dns.hpp"
#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/netaddr.hpp"
#include "base/process.hpp"
#include "base/runner.hpp"
#include "base/text.hpp"
#include "internal/rpc/harness.hpp"
#include "support/bytes.hpp"
#include "support/child_process.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::service::tun_itesting {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using Strings = std::vector<std::string>;

const std::string kLabel = "com.orvo.proxymanager";
constexpr std::string_view kDevice = "velproxy0";
constexpr size_t kFileSize = 10 << 20;
constexpr uint16_t kDantePort = 1080;
constexpr uint16_t kMicrosocksPort = 1081;
const std::string kDantePassword = "dante-pass-1";
// The addresses of the two networks the application namespace can be on.
const std::string kGateway = "192.0.2.1";
const std::string kAppAddr = "192.0.2.2";
const std::string kGateway2 = "198.51.100.1";
const std::string kAppAddr2 = "198.51.100.2";

std::string ipPath() { return testing::findProgram("ip").value_or("/usr/sbin/ip"); }

// A command's end: its exit status and outputs.
struct Ran {
  bool ok = false;
  std::string out;
  std::string err;
};

// Runs a command inside the namespace ns to its end.
Ran runIn(const std::string& ns, const Strings& argv, std::chrono::seconds limit = 60s) {
  Strings args = {"netns", "exec", ns};
  args.insert(args.end(), argv.begin(), argv.end());
  auto r = base::runProcess(base::Call(), "ip", args,
                            {.env = testing::envWithoutProxies(), .timeout = limit});
  Ran ran{!r.runErr, r.out, r.err};
  if (r.runErr) ran.err = r.runErr.message() + ": " + r.err;
  return ran;
}

// Whether something accepts TCP connections on address:port inside the namespace ns.
bool acceptsIn(const std::string& ns, const std::string& address, uint16_t port) {
  testing::EnteredNetns in(ns);
  if (!in.entered()) return false;
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// How often part appears in text: the lines holding it, for the log lines looked for here.
size_t linesHolding(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A peer's log file in dir once it holds part, or as it is after a minute: nginx writes a
// request's access line only after the answer went, and dante a session's line when it
// ends, either of them after curl may have had its answer.
std::string logHolding(const testing::TempDir& dir, const std::string& file, std::string_view part) {
  return testing::logOnceItHolds([&] { return dir.read(file); },
                                 [&](const std::string& log) { return linesHolding(log, part) > 0; });
}

// The control socket of the service, signed in: requests with their answers, events
// skipped.
class Control {
 public:
  Control(const std::string& socket, const std::string& token)
      : client_(internal::rpc::testing::LineClient::dial(socket)) {
    json signedIn = ask("auth", {{"token", token}});
    EXPECT_FALSE(signedIn.contains("error")) << signedIn.dump();
  }

  json ask(std::string_view method, const json& params) {
    const int id = ++id_;
    json req = {{"id", id}, {"method", method}, {"params", params}};
    EXPECT_TRUE(client_.send(req.dump()));
    for (;;) {
      auto line = client_.readLine();
      if (!line) return json("<closed>");
      json msg = json::parse(*line);
      if (msg.contains("id") && msg["id"] == id) return msg;
    }
  }
  // The result of a request that must succeed.
  json result(std::string_view method, const json& params = nullptr) {
    json answer = ask(method, params);
    EXPECT_FALSE(answer.contains("error")) << method << ": " << answer.dump();
    return answer.contains("error") ? json() : answer["result"];
  }

 private:
  internal::rpc::testing::LineClient client_;
  int id_ = 0;
};

// curl's run, with the body it fetched.
struct CurlRun : testing::CurlRun {
  std::string body;
};

class TunService : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TUN();
    for (const char* program : {"curl", "kdig", "ping", "nginx", "dnsmasq", "danted", "microsocks",
                                "useradd", "usermod", "openssl"}) {
      if (!testing::requirePeer(program)) return;
    }
    ASSERT_EQ(net_.error(), "");
    const auto& app = net_.app();
    const auto& peer = net_.peer();
    // IPv6 on the first network, the second network, and the peer's destinations.
    for (auto [ns, args] : std::vector<std::pair<const testing::Netns*, Strings>>{
             {&app, {"-6", "addr", "add", "2001:db8:a::2/64", "dev", "va0", "nodad"}},
             {&peer, {"-6", "addr", "add", "2001:db8:a::1/64", "dev", "vp0", "nodad"}},
             {&app, {"-6", "route", "add", "default", "via", "2001:db8:a::1", "dev", "va0"}},
             {&app,
              {"link", "add", "va1", "type", "veth", "peer", "name", "vp1", "netns", peer.name()}},
             {&app, {"addr", "add", kAppAddr2 + "/24", "dev", "va1"}},
             {&peer, {"addr", "add", kGateway2 + "/24", "dev", "vp1"}},
             {&app, {"link", "set", "va1", "up"}},
             {&peer, {"link", "set", "vp1", "up"}},
             {&peer, {"addr", "add", "203.0.113.7/32", "dev", "lo"}},
             {&peer, {"addr", "add", "203.0.113.8/32", "dev", "lo"}},
             {&peer, {"-6", "addr", "add", "2001:db8::7/128", "dev", "lo"}},
         }) {
      ASSERT_EQ(ns->ip(args), "");
    }
    // Names inside the namespaces: the application's resolver is the tunnel's address,
    // the peer's (dante resolves the names it is given) is dnsmasq.
    for (auto [ns, server] : {std::pair{app.name(), std::string("198.18.0.2")},
                              std::pair{peer.name(), std::string("203.0.113.7")}}) {
      std::filesystem::create_directories("/etc/netns/" + ns);
      netnsConf_.push_back("/etc/netns/" + ns);
      std::ofstream("/etc/netns/" + ns + "/resolv.conf") << "nameserver " << server << "\n";
    }
    startPeers();
    if (HasFatalFailure() || IsSkipped()) return;
    std::filesystem::create_directories(root_.file("run"));
    ready_ = true;
  }

  void TearDown() override {
    if (service_) stopService();
    daemons_.clear();  // before the account dante signs in with goes
    for (const auto& d : netnsConf_) std::filesystem::remove_all(d);
  }

  void startPeers() {
    ::chmod(dir_.path().c_str(), 0755);  // daemons that drop to nobody read their files here
    account_.emplace(fmt::format("orvo-tun-{}", ::getpid()));
    ASSERT_EQ(account_->error(), "");
    ASSERT_EQ(account_->setPassword(kDantePassword), "");

    std::string file(kFileSize, '\0');
    std::mt19937_64 rng(std::random_device{}());
    for (auto& c : file) c = static_cast<char>(rng());
    std::filesystem::create_directories(dir_.file("www"));
    ::chmod(dir_.file("www").c_str(), 0755);
    dir_.write("www/file", file);
    fileSHA_ = testing::sha256Hex(file);

    const std::string d = dir_.path();
    dir_.write("nginx.conf",
               fmt::format("daemon off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
                           "error_log {0}/nginx-error.log warn;\n"
                           "events {{ worker_connections 1024; }}\nhttp {{\n"
                           "  log_format peer '$remote_addr $request_uri';\n"
                           "  access_log {0}/access.log peer;\n"
                           "  client_body_temp_path {0}/tmp;\n  proxy_temp_path {0}/tmp;\n"
                           "  fastcgi_temp_path {0}/tmp;\n  uwsgi_temp_path {0}/tmp;\n"
                           "  scgi_temp_path {0}/tmp;\n"
                           "  server {{ listen 80; listen [::]:80; root {0}/www; }}\n}}\n",
                           d));
    const std::string sockd = dir_.write(
        "sockd.conf", fmt::format("logoutput: {0}/sockd.log\ninternal: {1} port = {2}\n"
                                  "external: {1}\nclientmethod: none\nsocksmethod: username\n"
                                  "user.privileged: root\nuser.unprivileged: nobody\n"
                                  "client pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}\n"
                                  "socks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect\n"
                                  "  log: connect error }}\n",
                                  d, kGateway, kDantePort));
    auto nginx = testing::findProgram("nginx");
    auto danted = testing::findProgram("danted");
    auto microsocks = testing::findProgram("microsocks");
    auto dnsmasq = testing::findProgram("dnsmasq");
    const Strings dnsmasqArgv =
        testing::dnsmasqArgs(*dnsmasq, dir_, kGateway + ",203.0.113.7", 53,
                             {"host-record=www.tun.test,203.0.113.7",
                              "host-record=blocked.test,203.0.113.7", "log-queries"});
    struct Start {
      std::string name;
      Strings argv;
    };
    for (const Start& s : std::vector<Start>{
             {"nginx", {*nginx, "-c", d + "/nginx.conf", "-e", d + "/nginx-error.log"}},
             {"danted", {*danted, "-f", sockd, "-p", d + "/sockd.pid", "-N", "1"}},
             {"microsocks", {*microsocks, "-i", kGateway, "-p", std::to_string(kMicrosocksPort)}},
             {"dnsmasq", dnsmasqArgv},
         }) {
      Strings argv = {ipPath(), "netns", "exec", net_.peer().name()};
      argv.insert(argv.end(), s.argv.begin(), s.argv.end());
      auto daemon = testing::Daemon::start(argv, dir_.file(s.name + ".out"));
      ASSERT_TRUE(daemon) << s.name;
      daemons_.push_back(std::move(*daemon));
    }
    const std::string peerNs = net_.peer().name();
    for (auto [address, port] : std::vector<std::pair<std::string, uint16_t>>{
             {"203.0.113.7", 80}, {kGateway, kDantePort}, {kGateway, kMicrosocksPort}}) {
      ASSERT_TRUE(testing::waitUntil([&] { return acceptsIn(peerNs, address, port); }, 60s))
          << address << ":" << port << "\n"
          << peerLogs();
    }
    // dnsmasq answers through the veth.
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          return kdig({"@" + kGateway, "+short", "www.tun.test", "A"}).out == "203.0.113.7\n";
        },
        60s))
        << peerLogs();
  }

  std::string peerLogs() const {
    std::string out;
    for (const auto& d : daemons_) out += d.log();
    return out;
  }

  // The service's paths under the moved root.
  std::string dataDir() const { return root_.file("var/lib/" + kLabel); }
  std::string journal() const { return dataDir() + "/tun-journal.json"; }
  std::string socket() const { return root_.file("run/" + kLabel + ".sock"); }

  // The program with these arguments inside the application namespace, under the root.
  std::unique_ptr<ChildProcess> program(const Strings& args) {
    Strings argv = {ipPath(), "netns", "exec", net_.app().name(), TUN_SERVICE, root_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<ChildProcess>(argv, testing::envWithoutProxies());
    EXPECT_TRUE(p->started());
    return p;
  }

  // "service run" with its control socket signed in.
  void startService() {
    if (!std::filesystem::exists(dataDir() + "/token")) {
      std::filesystem::create_directories(dataDir());
      std::ofstream(dataDir() + "/token") << std::string(64, 'c') << "\n";
      ::chmod((dataDir() + "/token").c_str(), 0600);
    }
    service_ = program({"service", "run"});
    ASSERT_TRUE(service_->waitFor("listening on " + socket())) << service_->errText();
    control_.emplace(socket(), std::string(64, 'c'));
  }
  // Ends the service as its manager does, and checks that it ended well.
  void stopService() {
    control_.reset();
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(), 0) << service_->errText();
    EXPECT_EQ(service_->errText().find("panic"), std::string::npos) << service_->errText();
    lastLog_ = service_->errText();
    service_.reset();
  }
  // Ends the service at once, as a crash does.
  void killService() {
    control_.reset();
    service_->signal(SIGKILL);
    EXPECT_EQ(service_->wait(), 128 + SIGKILL);
    service_.reset();
  }

  // The profile of the test: mode "tun", the DNS server dnsmasq, names sent to the proxies
  // as names, www.tun.test through dante, 203.0.113.8 through microsocks, blocked.test
  // blocked, everything else direct.
  json profile() {
    json p = control_->result("profile.get");
    p["options"]["mode"] = "tun";
    p["options"]["handleDirect"] = true;
    p["dns"]["mode"] = "remote";
    p["dns"]["servers"] = json::array({kGateway});
    p["dns"]["leakProtection"] = true;
    p["proxies"] = json::array({{{"id", "dante"},
                                 {"label", "dante"},
                                 {"type", "socks5"},
                                 {"host", kGateway},
                                 {"port", kDantePort},
                                 {"username", account_->name()},
                                 {"password", kDantePassword}},
                                {{"id", "ms"},
                                 {"label", "microsocks"},
                                 {"type", "socks5"},
                                 {"host", kGateway},
                                 {"port", kMicrosocksPort}}});
    json ours = json::array({{{"id", "r-block"},
                              {"name", "Blocked"},
                              {"enabled", true},
                              {"hosts", "blocked.test"},
                              {"action", {{"type", "block"}}}},
                             {{"id", "r-dante"},
                              {"name", "Via dante"},
                              {"enabled", true},
                              {"hosts", "www.tun.test"},
                              {"action", {{"type", "proxy"}, {"ref", "dante"}}}},
                             {{"id", "r-ms"},
                              {"name", "Via microsocks"},
                              {"enabled", true},
                              {"hosts", "203.0.113.8"},
                              {"action", {{"type", "proxy"}, {"ref", "ms"}}}}});
    for (const json& r : p["rules"]) ours.push_back(r);
    p["rules"] = ours;
    return p;
  }
  // Sets the profile; the answer of "profile.set".
  json setProfile(const json& p) { return control_->ask("profile.set", p); }
  static bool succeeded(const json& answer) { return !answer.contains("error"); }

  json tunStatus() { return control_->result("status.get")["tun"]; }

  // curl inside the application namespace, the body kept.
  CurlRun curl(Strings args) {
    const std::string out = dir_.file(fmt::format("body-{}", ++curls_));
    CurlRun run;
    static_cast<testing::CurlRun&>(run) =
        testing::runCurl({ipPath(), "netns", "exec", net_.app().name()}, args, out);
    run.body = base::readFile(out).value_or("");
    return run;
  }
  Ran kdig(Strings args) {
    Strings argv = {"kdig", "+retry=0", "+timeout=5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runIn(net_.app().name(), argv);
  }

  // The tracker's finished rows of one process.
  json rowsOf(pid_t pid) {
    json mine;
    (void)testing::waitUntil(
        [&] {
          mine = json::array();
          for (const json& r : control_->result("conns.list", {{"closed", true}})) {
            if (r.value("pid", 0) == pid) mine.push_back(r);
          }
          return !mine.empty() && std::none_of(mine.begin(), mine.end(), [](const json& r) {
            return r["status"] == "open" || r["status"] == "connecting";
          });
        },
        30s);
    return mine;
  }

  // What the application namespace's routing and filter hold, to compare before and after.
  std::string hostState() {
    std::string out;
    for (const Strings& cmd : std::vector<Strings>{{"ip", "rule"},
                                                   {"ip", "-6", "rule"},
                                                   {"ip", "route", "show", "table", "673"},
                                                   {"ip", "-6", "route", "show", "table", "673"},
                                                   {"ip", "route", "show", "table", "main"},
                                                   {"iptables", "-S"},
                                                   {"ip6tables", "-S"},
                                                   {"ip", "-br", "link"}}) {
      Ran r = runIn(net_.app().name(), cmd);
      out += base::commandLine(cmd[0], Strings(cmd.begin() + 1, cmd.end())) + ":\n" + r.out;
    }
    return out;
  }
  Ran inApp(const Strings& argv) { return runIn(net_.app().name(), argv); }

  testing::NetnsPair net_{{.tag = "tunsvc",
                           .appAddrs = {kAppAddr + "/24"},
                           .peerAddrs = {kGateway + "/24"},
                           .appVeth = "va0",
                           .peerVeth = "vp0"}};
  testing::TempDir dir_;
  testing::TempDir root_;
  std::optional<testing::TestAccount> account_;
  std::vector<testing::Daemon> daemons_;
  std::vector<std::string> netnsConf_;
  std::string fileSHA_;
  std::unique_ptr<ChildProcess> service_;
  std::string lastLog_;  // of the service that ended last
  std::optional<Control> control_;
  int curls_ = 0;
  bool ready_ = false;
};

// Whether text is an address of 198.18.0.0/15, the placeholder range.
bool placeholder(std::string_view text) {
  auto a = base::parseAddr(base::trimSpaceUnicode(text));
  return a && base::parsePrefix("198.18.0.0/15")->contains(*a);
}

// The start's report and host changes, every road the rules pick, the tunnel's DNS and
// pings, and a stop that leaves the namespace as it was.
TEST_F(TunService, CapturesEveryRoadAndStopsClean) {
  if (!ready_) return;
  const std::string before = hostState();
  startService();
  json set = setProfile(profile());
  ASSERT_TRUE(succeeded(set)) << set.dump() << "\n" << service_->errText();

  json status = control_->result("status.get");
  EXPECT_EQ(status["capture"], "tun") << set.dump() << "\n" << service_->errText();
  EXPECT_EQ(status["captureError"], "");
  const json& tun = status["tun"];
  EXPECT_EQ(tun["running"], true) << status.dump();
  EXPECT_EQ(tun["interface"], kDevice);
  EXPECT_EQ(tun["physical"], "va0");
  EXPECT_EQ(tun["gateway"], kGateway);
  EXPECT_EQ(tun["error"], "");
  EXPECT_NE(tun["warnings"].dump().find("systemd-resolved is not running"), std::string::npos)
      << tun.dump();

  // The policy rules, the tunnel's table and the filter rule; the journal is private.
  const std::string rules = inApp({"ip", "rule"}).out;
  for (std::string_view line :
       {"9000:\tfrom all to 192.0.2.1 lookup main", "9000:\tfrom all to 224.0.0.0/4 lookup main",
        "9001:\tfrom all lookup main suppress_prefixlength 0",
        "9002:\tnot from all fwmark 0x2a1 lookup 673"}) {
    EXPECT_NE(rules.find(line), std::string::npos) << line << "\n" << rules;
  }
  const std::string table = inApp({"ip", "route", "show", "table", "673"}).out +
                            inApp({"ip", "-6", "route", "show", "table", "673"}).out;
  for (std::string_view half : {"0.0.0.0/1 dev velproxy0", "128.0.0.0/1 dev velproxy0",
                                "::/1 dev velproxy0", "8000::/1 dev velproxy0"}) {
    EXPECT_NE(table.find(half), std::string::npos) << half << "\n" << table;
  }
  EXPECT_NE(inApp({"iptables", "-S"}).out.find("-A INPUT -i velproxy0 -j ACCEPT"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(journal().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each road: the file arrives whole, the row tells the road, and the peer saw it come.
  struct Road {
    std::string name;
    std::string url;
    std::string rule;
    std::string via;     // the proxy, "" for direct
    std::string source;  // the address nginx saw, "" when a proxy dialled it
  };
  const std::vector<Road> roads = {
      {"a name through dante", "http://www.tun.test/file?road=1", "Via dante", "dante", ""},
      {"an address through microsocks", "http://203.0.113.8/file?road=2", "Via microsocks",
       "microsocks", ""},
      {"direct IPv4", "http://203.0.113.7/file?road=3", "Default", "", kAppAddr},
      {"direct IPv6", "http://[2001:db8::7]/file?road=4", "Default", "", "2001:db8:a::2"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    CurlRun r = curl({road.url});
    ASSERT_EQ(r.exit, 0) << r.err << service_->errText();
    EXPECT_EQ(r.written, "200");
    EXPECT_EQ(testing::sha256Hex(r.body), fileSHA_);
    json rows = rowsOf(r.pid);
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    const json& row = rows[0];
    EXPECT_EQ(row["inbound"], "tun") << row.dump();
    EXPECT_EQ(row["app"], "curl");
    EXPECT_EQ(row["rule"], road.rule);
    EXPECT_GE(row["received"].get<uint64_t>(), kFileSize);
    if (road.via.empty()) {
      EXPECT_EQ(row["action"], "direct");
      EXPECT_FALSE(row.contains("route")) << row.dump();
    } else {
      EXPECT_EQ(row["route"], json::array({road.via})) << row.dump();
    }
    const std::string uri = road.url.substr(road.url.find("/file"));
    const std::string access = logHolding(dir_, "access.log", " " + uri + "\n");
    EXPECT_EQ(linesHolding(access, " " + uri + "\n"), 1u) << access;
    if (!road.source.empty()) {
      EXPECT_EQ(linesHolding(access, road.source + " " + uri + "\n"), 1u) << access;
    }
  }
  const std::string danteLog = logHolding(dir_, "sockd.log", "username%" + account_->name() + "@");
  EXPECT_EQ(linesHolding(danteLog, "username%" + account_->name() + "@"), 1u) << danteLog;
  const std::string peers = testing::logOnceItHolds(
      [&] { return peerLogs(); },
      [](const std::string& log) { return linesHolding(log, "203.0.113.8:80") > 0; });
  EXPECT_EQ(linesHolding(peers, "203.0.113.8:80"), 1u) << peers;

  // A blocked name: its placeholder's connection is refused and its row says why.
  CurlRun blocked = curl({"http://blocked.test/file"});
  EXPECT_NE(blocked.exit, 0);
  json rows = rowsOf(blocked.pid);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["status"], "blocked");
  EXPECT_EQ(rows[0]["rule"], "Blocked");
  EXPECT_EQ(rows[0]["host"], "blocked.test");

  // The tunnel's DNS address over UDP and TCP, and a server elsewhere whose queries the
  // leak protection takes: every answer is a placeholder.
  for (const Strings& q : std::vector<Strings>{
           {"@198.18.0.2", "+notcp"}, {"@198.18.0.2", "+tcp"}, {"@203.0.113.99", "+notcp"}}) {
    SCOPED_TRACE(q[0] + " " + q[1]);
    Ran r = kdig({q[0], q[1], "+short", "any.tun.test", "A"});
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(placeholder(r.out)) << r.out;
  }
  Ran ping = inApp({"ping", "-c", "2", "-W", "5", "-w", "20", "203.0.113.7"});
  EXPECT_TRUE(ping.ok) << ping.out << ping.err;

  // Without the leak protection a query to another server is an application's UDP flow,
  // answered by dnsmasq itself.
  json open = profile();
  open["dns"]["leakProtection"] = false;
  json reset = setProfile(open);
  ASSERT_TRUE(succeeded(reset)) << reset.dump();
  const std::string asked = "query[A] www.tun.test from " + kAppAddr;
  const size_t askedBefore = linesHolding(peerLogs(), asked);  // the check that dnsmasq is up
  Ran direct = kdig({"@203.0.113.7", "+notcp", "+short", "www.tun.test", "A"});
  EXPECT_EQ(direct.out, "203.0.113.7\n") << direct.err;
  EXPECT_EQ(linesHolding(peerLogs(), asked), askedBefore + 1) << peerLogs();

  // "off" leaves the namespace as it was: no rule, route, filter rule, device or journal.
  json off = control_->ask("mode.set", {{"mode", "off"}});
  EXPECT_TRUE(succeeded(off)) << off.dump();
  EXPECT_EQ(hostState(), before);
  EXPECT_FALSE(std::filesystem::exists(journal()));
  EXPECT_EQ(control_->result("status.get")["capture"], "");
}

// A route that takes the tunnel's own addresses elsewhere: the start fails at its check
// and leaves nothing behind.
TEST_F(TunService, StartRefusedByAForeignRoute) {
  if (!ready_) return;
  ASSERT_EQ(net_.app().ip({"route", "add", "198.18.0.3/32", "dev", "va0"}), "");
  const std::string before = hostState();
  startService();
  json set = setProfile(profile());
  ASSERT_TRUE(set.contains("error")) << set.dump();
  const std::string want =
      "could not start capturing: tun: check that 198.18.0.3 routes into velproxy0: it routes "
      "into ";
  EXPECT_NE(set["error"]["message"].get<std::string>().find(want), std::string::npos) << set.dump();
  // The profile before it stands, and with it no capture; the service log says why.
  EXPECT_EQ(control_->result("status.get")["capture"], "");
  EXPECT_TRUE(service_->waitFor("[warn] capture: " + want)) << service_->errText();
  EXPECT_EQ(hostState(), before);
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

// The capture follows the default route: onto the second network, to none, and back.
TEST_F(TunService, FollowsThePhysicalInterface) {
  if (!ready_) return;
  startService();
  json set = setProfile(profile());
  ASSERT_TRUE(succeeded(set)) << set.dump() << "\n" << service_->errText();
  auto physicalIs = [&](const std::string& name) {
    return testing::waitUntil([&] { return tunStatus()["physical"] == name; }, 30s);
  };
  ASSERT_TRUE(physicalIs("va0")) << tunStatus().dump();

  struct Move {
    std::string name;
    std::vector<Strings> routes;  // the "ip" commands that move the default routes
    std::string physical;
    std::string source;  // the address nginx sees, "" when dials fail
  };
  const std::vector<Move> moves = {
      {"onto the second network",
       {{"route", "replace", "default", "via", kGateway2, "dev", "va1"}},
       "va1",
       kAppAddr2},
      {"without a default route",
       {{"route", "del", "default"}, {"-6", "route", "del", "default"}},
       "",
       ""},
      {"back",
       {{"route", "add", "default", "via", kGateway, "dev", "va0"},
        {"-6", "route", "add", "default", "via", "2001:db8:a::1", "dev", "va0"}},
       "va0",
       kAppAddr},
  };
  int n = 0;
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    for (const Strings& route : m.routes) ASSERT_EQ(net_.app().ip(route), "");
    ASSERT_TRUE(physicalIs(m.physical)) << tunStatus().dump();
    EXPECT_EQ(tunStatus()["gateway"], m.physical.empty()    ? "invalid IP"
                                      : m.physical == "va1" ? kGateway2
                                                            : kGateway);
    const std::string uri = fmt::format("/file?move={}", ++n);
    CurlRun r = curl({"http://203.0.113.7" + uri});
    json rows = rowsOf(r.pid);
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    if (m.source.empty()) {
      EXPECT_NE(r.exit, 0);
      EXPECT_NE(rows[0].value("error", "").find("no physical interface to bind the socket to"),
                std::string::npos)
          << rows.dump();
    } else {
      EXPECT_EQ(r.exit, 0) << r.err;
      EXPECT_EQ(testing::sha256Hex(r.body), fileSHA_);
      const std::string access = logHolding(dir_, "access.log", m.source + " " + uri + "\n");
      EXPECT_EQ(linesHolding(access, m.source + " " + uri + "\n"), 1u) << access;
    }
  }
}

// A service killed outright. With the kill switch its unreachable default keeps every
// application off the network until the program's cleanup replays the journal; without
// it the applications reach the network at once and the next start replays the journal
// without a word.
TEST_F(TunService, KilledOutright) {
  if (!ready_) return;
  const std::string before = hostState();
  for (bool killSwitch : {true, false}) {
    SCOPED_TRACE(killSwitch ? "kill switch" : "no kill switch");
    startService();
    json p = profile();
    p["options"]["killSwitch"] = killSwitch;
    json set = setProfile(p);
    ASSERT_TRUE(succeeded(set)) << set.dump() << "\n" << service_->errText();
    killService();
    ASSERT_TRUE(std::filesystem::exists(journal()));

    CurlRun r = curl({"--max-time", "10", "http://203.0.113.7/file"});
    if (killSwitch) {
      EXPECT_NE(r.exit, 0);
      auto cleanup = program({"cleanup"});
      EXPECT_EQ(cleanup->wait(), 0) << cleanup->errText();
    } else {
      EXPECT_EQ(r.exit, 0) << r.err;
      EXPECT_EQ(testing::sha256Hex(r.body), fileSHA_);
      startService();
      stopService();
      // The replay at the start was silent.
      EXPECT_EQ(lastLog_.find("restore after an unclean stop"), std::string::npos) << lastLog_;
    }
    EXPECT_EQ(hostState(), before);
    EXPECT_FALSE(std::filesystem::exists(journal()));
  }
}

// A journal anyone may write is never replayed: it is set aside with a warning, and a rule
// its undo names stays.
TEST_F(TunService, PlantedJournalIsSetAside) {
  if (!ready_) return;
  ASSERT_EQ(
      net_.app().ip({"rule", "add", "to", "203.0.113.50", "table", "main", "priority", "100"}), "");
  std::filesystem::create_directories(dataDir());
  const std::string planted = journal();
  std::ofstream(planted) << R"({"version":1,"os":"linux","pid":1,)"
                         << R"("started":"2026-01-01T00:00:00Z","entries":[{"desc":"exclude",)"
                         << R"("undo":[["ip","rule","del","priority","100"]]}]})";
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  startService();
  EXPECT_NE(service_->errText().find("[warn] restore after an unclean stop: tun: journal " +
                                     planted + " is not safe to replay: "),
            std::string::npos)
      << service_->errText();
  EXPECT_FALSE(std::filesystem::exists(planted));
  bool setAside = false;
  for (const auto& e : std::filesystem::directory_iterator(dataDir())) {
    setAside = setAside || e.path().filename().string().starts_with("tun-journal.json.corrupt-");
  }
  EXPECT_TRUE(setAside);
  EXPECT_NE(inApp({"ip", "rule"}).out.find("100:\tfrom all to 203.0.113.50 lookup main"),
            std::string::npos);
}

// Sends queries for names never asked before to the tunnel's DNS address from inside the
// namespace ns, as fast as a local program can, until stopped; counts the answers.
class NameBurst {
 public:
  explicit NameBurst(std::string ns) : thread_([this, ns = std::move(ns)] { run(ns); }) {}
  ~NameBurst() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t sent() const { return sent_; }
  size_t answered() const { return answered_; }
  bool failed() const { return failed_; }

 private:
  void run(const std::string& ns) {
    testing::EnteredNetns in(ns);
    base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    if (!in.entered() || fd.get() < 0 || ::inet_pton(AF_INET, "198.18.0.2", &to.sin_addr) != 1 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      failed_ = true;
      return;
    }
    std::vector<uint8_t> buf(1500);
    while (!stop_) {
      auto q = base::dns::newQuery(fmt::format("burst{}.tun.test", sent_.load()),
                                   base::dns::kTypeA);
      if (!q) {
        failed_ = true;
        return;
      }
      auto bytes = base::dns::pack(*q);
      if (!bytes) {
        failed_ = true;
        return;
      }
      if (::send(fd.get(), bytes->data(), bytes->size(), 0) > 0) ++sent_;
      while (::recv(fd.get(), buf.data(), buf.size(), 0) > 0) ++answered_;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<size_t> sent_{0};
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

// Every placeholder of a /18 held (restored from the state file, so none has been idle for
// ten minutes) and a local program asking for new names as fast as it can: the tunnel's DNS
// address still answers pings, and SIGTERM in the middle of the burst ends the service
// within 10 s.
TEST_F(TunService, StopsDuringABurstOfNewNamesAtAFullPool) {
  if (!ready_) return;
  constexpr uint32_t kUsable = (1u << 14) - 2 - 15;
  std::string names;
  for (uint32_t i = 0; i < kUsable; ++i) {
    const uint32_t host = 16 + i;  // from 198.18.0.16 on
    names += fmt::format("{}\"held{}.test\":[\"198.18.{}.{}\",\"\"]", i == 0 ? "" : ",", i,
                         host >> 8, host & 0xff);
  }
  std::filesystem::create_directories(dataDir());
  std::ofstream(dataDir() + "/placeholders.json")
      << R"({"v4":"198.18.0.0/18","v6":"fdfe:dcba:9876::/48","next4":16382,"next6":0,"names":{)"
      << names << "}}";
  startService();
  json p = profile();
  p["dns"]["fakeIPv4"] = "198.18.0.0/18";
  json set = setProfile(p);
  ASSERT_TRUE(succeeded(set)) << set.dump() << "\n" << service_->errText();
  ASSERT_EQ(control_->result("status.get")["placeholders"], kUsable);

  NameBurst burst(net_.app().name());
  ASSERT_TRUE(testing::waitUntil([&] { return burst.sent() >= 1500 || burst.failed(); }, 60s));
  ASSERT_FALSE(burst.failed());
  // A stalled read loop loses every ping (ping then fails); a loaded machine may lose some.
  Ran ping = inApp({"ping", "-c", "5", "-i", "0.2", "-W", "2", "198.18.0.2"});
  EXPECT_TRUE(ping.ok) << ping.out << ping.err;
  EXPECT_GT(burst.answered(), 0u);

  const auto signalled = std::chrono::steady_clock::now();
  stopService();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s) << lastLog_;
  burst.stop();
}

}  // namespace
}  // namespace orvo::proxy::service::tun_itesting

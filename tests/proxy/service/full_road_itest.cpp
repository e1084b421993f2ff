// The whole road through the child engine: "proxyd serve" driven over its standard input
// and output as the desktop app drives it, its "system" capture's local proxy port, curl
// and a SOCKS5 UDP client as the applications, microsocks and dante (with a password) as
// the proxies the rules pick, Python's file server as the destination and dnsmasq
// answering through UDP associations.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
#include "support/bytes.hpp"
#include "support/child_process.hpp"
#include "support/peers.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using Strings = std::vector<std::string>;

constexpr std::string_view kBigFile = "10m.bin";
constexpr size_t kBigSize = 10 << 20;
constexpr std::string_view kDNSName = "www.dnsm.test";
constexpr std::string_view kDNSAnswer = "127.0.0.9";
constexpr std::string_view kBlockedHost = "blocked.test";
constexpr std::string_view kDantePassword = "dante-pass-1";
const std::string kChildNote = "changing the system proxy on macOS needs the background service";

using testing::CurlRun;

// "proxyd serve" over its standard input and output: requests with their answers, and the
// events that arrive in between, kept in order.
class ControlChannel {
 public:
  explicit ControlChannel(const std::string& data) {
    Strings env = testing::envWithoutProxies();
    env.push_back("PROXY_DATA=" + data);
    p_ = std::make_unique<ChildProcess>(Strings{PROXYD_PATH, "serve"}, env);
    EXPECT_TRUE(p_->started());
  }

  // The whole answer to one request ({"id", "result"} or {"id", "error"}).
  json ask(std::string_view method, const json& params) {
    const int id = ++id_;
    json req = {{"id", id}, {"method", method}, {"params", params}};
    EXPECT_TRUE(p_->send(req.dump()));
    const auto until = std::chrono::steady_clock::now() + testing::kProcessHang;
    while (std::chrono::steady_clock::now() < until) {
      auto msg = next();
      if (!msg) break;
      if (msg->contains("id") && (*msg)["id"] == id) return *msg;
    }
    ADD_FAILURE() << method << ": no answer; " << p_->errText();
    return nullptr;
  }
  // The result of a request that must succeed.
  json result(std::string_view method, const json& params) {
    json answer = ask(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
    return answer.contains("result") ? answer["result"] : json();
  }

  // The index of the first event of that name from the index on, read as it arrives (the
  // ticks keep the output moving); none when it does not come within the hang limit.
  std::optional<size_t> eventAt(std::string_view name, size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + testing::kProcessHang;
    for (size_t i = from;; ++i) {
      while (i >= events_.size()) {
        if (std::chrono::steady_clock::now() > until || !next()) {
          ADD_FAILURE() << "no event " << name;
          return std::nullopt;
        }
      }
      if (events_[i]["event"] == name) return i;
    }
  }
  // That event itself; null when it does not come.
  json event(std::string_view name, size_t from = 0) {
    auto i = eventAt(name, from);
    return i ? events_[*i] : json();
  }
  size_t eventsSeen() const { return events_.size(); }

  ChildProcess& process() { return *p_; }

 private:
  // The next message; an event is kept as well.
  std::optional<json> next() {
    auto line = p_->readLine();
    if (!line || line->empty()) return std::nullopt;
    json msg = json::parse(*line);
    if (msg.contains("event")) events_.push_back(msg);
    return msg;
  }

  std::unique_ptr<ChildProcess> p_;
  int id_ = 0;
  std::vector<json> events_;
};

// The lines of text that hold every one of the parts.
size_t linesWith(const std::string& text, const Strings& parts) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& p) { return line.find(p) != std::string_view::npos; })) {
      ++n;
    }
    start = end + 1;
  }
  return n;
}

class FullRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make dante's account";
    for (const char* program :
         {"curl", "python3", "microsocks", "danted", "dnsmasq", "useradd", "usermod", "openssl"}) {
      if (!testing::requirePeer(program)) return;
    }
    ::chmod(dir_.path().c_str(), 0755);  // daemons that drop to nobody read their files here

    account_.emplace(fmt::format("orvo-e2e-{}", ::getpid()));
    ASSERT_EQ(account_->error(), "");
    ASSERT_EQ(account_->setPassword(std::string(kDantePassword)), "");

    const std::string www = dir_.file("www");
    std::filesystem::create_directories(www);
    ::chmod(www.c_str(), 0755);
    std::string big(kBigSize, '\0');
    std::mt19937_64 rng(std::random_device{}());
    for (auto& c : big) c = static_cast<char>(rng());
    dir_.write("www/" + std::string(kBigFile), big);
    dir_.write("www/hello.txt", "hello-peer\n");
    bigSHA_ = testing::sha256Hex(big);

    auto files = testing::startFileServer(daemons_, dir_, www);
    ASSERT_TRUE(files);
    files_ = {*files, daemons_.size() - 1};
    auto others = testing::startFileServer(daemons_, dir_, www);
    ASSERT_TRUE(others);
    others_ = {*others, daemons_.size() - 1};
    auto ms = testing::startMicrosocks(daemons_, dir_);
    ASSERT_TRUE(ms);
    microsocks_ = {*ms, daemons_.size() - 1};
    testing::DanteSetup dante;
    dante.commands = "connect udpassociate udpreply";
    dante.login = true;
    dante.log = "connect error";
    auto dantePort = testing::startDante(daemons_, dir_, dante);
    ASSERT_TRUE(dantePort);
    dante_ = *dantePort;
    auto dns = testing::startDnsmasq(daemons_, dir_,
                                     {std::string(kDNSName) + "," + std::string(kDNSAnswer)});
    ASSERT_TRUE(dns);
    dns_ = *dns;

    engine_.emplace(dir_.file("engine"));
    // The engine's port is picked here and opened by the engine (it cannot be given port 0):
    // a neighbour may take it in between, which the engine refuses as "in use", and another
    // port is tried. The port it opened is then proven its own.
    std::string tries;
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const uint16_t port = testing::freeTcpPort();
      const size_t mark = engine_->eventsSeen();
      json set = engine_->ask("profile.set", profile(port));
      if (set.contains("result")) {
        ASSERT_EQ(set["result"]["options"]["listenPort"], port) << set.dump();
        json changed = engine_->event("profile", mark);
        EXPECT_EQ(changed["data"], json({{"name", "Default"}}));
        port_ = port;
        break;
      }
      const std::string message = set["error"].value("message", "");
      ASSERT_TRUE(set["error"]["code"] == "CAPTURE_FAILED" &&
                  message.find("in use") != std::string::npos)
          << set.dump();
      tries += fmt::format("\n  port {}: {}; held by {}", port, message,
                           testing::describePortHolders(port, testing::Proto::tcp));
    }
    ASSERT_NE(port_, 0) << "the engine opened none of the ports it was given:" << tries;
    const json status = engine_->result("status.get", nullptr);
    ASSERT_EQ(status["listenPort"], port_) << status.dump();
    const testing::PortHolders holders =
        testing::portHolders(engine_->process().pid(), port_, testing::Proto::tcp);
    ASSERT_TRUE(holders.ours && holders.foreign.empty())
        << "the engine's port " << port_ << " is not the engine's alone: "
        << (holders.foreign.empty() ? "no listener of the engine there" : "held by " + holders.foreign);
  }

  void TearDown() override {
    if (engine_) {
      engine_->process().closeInput();
      EXPECT_EQ(engine_->process().wait(), 0) << engine_->process().errText();
      EXPECT_EQ(engine_->process().errText().find("panic"), std::string::npos)
          << engine_->process().errText();
    }
    daemons_.clear();  // before the account dante signs in with goes
  }

  // The active profile with the capture on the local port, every connection tracked, the
  // two proxies and the rules of the test ahead of the default ones: everything runs on
  // loopback, which the "Localhost" rule would send directly.
  json profile(uint16_t listenPort) {
    json p = engine_->result("profile.get", nullptr);
    p["options"]["mode"] = "system";
    p["options"]["listenPort"] = listenPort;
    p["options"]["handleDirect"] = true;
    // Names go to the proxies unresolved: a name the engine resolved itself would also give
    // its address that name (the passive DNS memory), and "localhost" is every peer's.
    p["dns"]["mode"] = "remote";
    p["dns"]["list"] = "";
    p["proxies"] = json::array(
        {{{"id", "ms"}, {"label", "Microsocks"}, {"type", "socks5"}, {"host", "127.0.0.1"},
          {"port", microsocks_.port}},
         {{"id", "dante"}, {"label", "Dante"}, {"type", "socks5"}, {"host", "127.0.0.1"},
          {"port", dante_}, {"username", account_->name()}, {"password", kDantePassword},
          {"udp", true}}});
    json ours = json::array(
        {{{"id", "r-block"}, {"name", "Blocked host"}, {"enabled", true}, {"hosts", kBlockedHost},
          {"action", {{"type", "block"}}}},
         {{"id", "r-dante"}, {"name", "Via dante"}, {"enabled", true}, {"hosts", "localhost"},
          {"action", {{"type", "proxy"}, {"ref", "dante"}}}},
         {{"id", "r-ms"}, {"name", "Via microsocks"}, {"enabled", true},
          {"ports", std::to_string(others_.port)}, {"action", {{"type", "proxy"}, {"ref", "ms"}}}},
         {{"id", "r-files"}, {"name", "File server"}, {"enabled", true},
          {"ports", std::to_string(files_.port)}, {"action", {{"type", "direct"}}}}});
    for (const json& r : p["rules"]) ours.push_back(r);
    p["rules"] = ours;
    return p;
  }

  // curl with the arguments, its body written to out.
  CurlRun curl(Strings args, const std::string& out) { return testing::runCurl({}, args, out); }

  // The tracker's rows of one process once none of them is still open, waiting while the
  // engine finishes the connections that process has closed.
  json rowsOf(pid_t pid, size_t want) {
    json mine;
    // The engine finishing the rows, no timer of ours.
    bool finished = testing::waitUntil([&] {
      json rows = engine_->result("conns.list", {{"closed", true}});
      mine = json::array();
      for (const json& r : rows) {
        if (r.value("pid", 0) == pid) mine.push_back(r);
      }
      return mine.size() >= want && std::none_of(mine.begin(), mine.end(), [](const json& r) {
               return r["status"] == "open" || r["status"] == "connecting";
             });
    });
    if (!finished) ADD_FAILURE() << "rows of " << pid << " not finished: " << mine.dump();
    return mine;
  }

  std::string bodyOf(const std::string& path) { return base::readFile(path).value_or(""); }

  // A peer's log (read) once want lines hold every one of the parts: the peers note a
  // connection on their own time, dante even after its client has gone.
  static std::string logWith(const std::function<std::string()>& read, const Strings& parts,
                             size_t want) {
    return testing::logOnceItHolds(read, [&](const std::string& log) {
      return linesWith(log, parts) >= want;
    });
  }
  std::string daemonLog(size_t index) const { return daemons_[index].log(); }
  std::string danteLog() const { return base::readFile(dir_.file("sockd.log")).value_or(""); }

  struct Peer {
    uint16_t port = 0;
    size_t daemon = 0;  // its index in daemons_
  };

  testing::TempDir dir_;
  std::optional<testing::TestAccount> account_;
  std::vector<testing::Daemon> daemons_;
  std::string bigSHA_;
  Peer files_, others_, microsocks_;
  uint16_t dante_ = 0;
  uint16_t dns_ = 0;
  uint16_t port_ = 0;
  std::optional<ControlChannel> engine_;
};

// Every door of the local port, each road the rules pick: the file's bytes arrive whole,
// the proxies' logs show the connections, and each connection's row names curl (found by
// the process lookup), its rule and its route.
TEST_F(FullRoad, CurlThroughEveryDoorOfThePort) {
  const std::string socks = fmt::format("127.0.0.1:{}", port_);
  const std::string http = fmt::format("http://127.0.0.1:{}", port_);
  auto url = [](std::string_view host, uint16_t port) {
    return fmt::format("http://{}:{}/{}", host, port, kBigFile);
  };
  struct Door {
    std::string name;
    Strings args;
    std::string rule;
    std::string via;   // the proxy's name, "" for a direct road
    std::string host;  // the row's host name, "" when curl gave an address
  };
  const std::vector<Door> doors = {
      {"SOCKS5 to an address, direct by port", {"--socks5", socks, url("127.0.0.1", files_.port)},
       "File server", "", ""},
      {"SOCKS5 with a host name, dante by host",
       {"--socks5-hostname", socks, url("localhost", files_.port)}, "Via dante", "Dante",
       "localhost"},
      {"SOCKS5 to an address, microsocks by port",
       {"--socks5", socks, url("127.0.0.1", others_.port)}, "Via microsocks", "Microsocks", ""},
      {"HTTP forwarding, microsocks by port", {"-x", http, url("127.0.0.1", others_.port)},
       "Via microsocks", "Microsocks", ""},
      {"HTTP CONNECT with a host name, dante by host",
       {"-p", "-x", http, url("localhost", others_.port)}, "Via dante", "Dante", "localhost"},
  };
  int run = 0;
  for (const Door& door : doors) {
    SCOPED_TRACE(door.name);
    const std::string out = dir_.file(fmt::format("out-{}", ++run));
    CurlRun r = curl(door.args, out);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.written, "200");
    EXPECT_EQ(testing::sha256Hex(bodyOf(out)), bigSHA_);

    json rows = rowsOf(r.pid, 1);
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    const json& row = rows[0];
    EXPECT_EQ(row["status"], "closed") << row.dump();
    EXPECT_EQ(row["app"], "curl");
    EXPECT_EQ(row["path"], testing::findProgram("curl").value());
    EXPECT_EQ(row["inbound"], "system");
    EXPECT_EQ(row["rule"], door.rule);
    EXPECT_EQ(row.value("host", ""), door.host);
    EXPECT_GE(row["received"].get<uint64_t>(), kBigSize);
    if (door.via.empty()) {
      EXPECT_EQ(row["action"], "direct");
      EXPECT_FALSE(row.contains("route")) << row.dump();  // only a proxy's road has one
    } else {
      EXPECT_EQ(row["action"], "proxy");
      EXPECT_EQ(row["via"], door.via);
      EXPECT_EQ(row["route"], json::array({door.via}));
    }
  }

  // What the peers saw: dante signed each of its connections in with the account.
  const Strings microConnect = {fmt::format("connected to 127.0.0.1:{}", others_.port)};
  const std::string micro = logWith([&] { return daemonLog(microsocks_.daemon); }, microConnect, 2);
  EXPECT_EQ(linesWith(micro, microConnect), 2u) << micro;
  const Strings danteConnect = {"tcp/connect [", "username%" + account_->name() + "@"};
  const std::string dante = logWith([&] { return danteLog(); }, danteConnect, 2);
  EXPECT_EQ(linesWith(dante, danteConnect), 2u) << dante;
  const Strings get = {fmt::format("\"GET /{} HTTP/1.1\" 200", kBigFile)};
  const std::string files = logWith([&] { return daemonLog(files_.daemon); }, get, 2);
  EXPECT_EQ(linesWith(files, get), 2u) << files;
  const std::string others = logWith([&] { return daemonLog(others_.daemon); }, get, 3);
  EXPECT_EQ(linesWith(others, get), 3u) << others;

  // A blocked host: SOCKS5 reply 2, HTTP 403 with the reason, both for forwarding and for
  // a tunnel.
  struct Refusal {
    std::string name;
    Strings args;
    int exit;
    std::string written;
    std::string body;  // of the answer, or what curl says
  };
  const std::string blocked = fmt::format("http://{}:{}/hello.txt", kBlockedHost, files_.port);
  const std::vector<Refusal> refusals = {
      {"SOCKS5", {"--socks5-hostname", socks, blocked}, 97, "000", "(2)"},
      {"HTTP forwarding", {"-x", http, blocked}, 0, "403",
       "Orvo Proxy Manager: blocked by a rule\n"},
      {"HTTP CONNECT", {"-p", "-x", http, blocked}, 56, "000", "403"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_.file(fmt::format("out-{}", ++run));
    CurlRun r = curl(c.args, out);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(r.written, c.written);
    if (c.exit == 0) {
      EXPECT_EQ(bodyOf(out), c.body);
    } else {
      EXPECT_NE(r.err.find(c.body), std::string::npos) << r.err;
    }
    json rows = rowsOf(r.pid, 1);
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["status"], "blocked");
    EXPECT_EQ(rows[0]["rule"], "Blocked host");
    EXPECT_EQ(rows[0]["host"], kBlockedHost);
  }

  // The statistics by rule, application and proxy.
  json stats = engine_->result("stats.get", json::object());
  auto entry = [&](std::string_view table, std::string_view name) {
    for (const json& e : stats[std::string(table)]) {
      if (e["name"] == name) return e;
    }
    ADD_FAILURE() << "no " << name << " in " << table << ": " << stats.dump();
    return json({{"conns", 0}, {"received", 0}});
  };
  struct Count {
    std::string table, name;
    int conns;
  };
  for (const Count& c : std::vector<Count>{{"rules", "File server", 1},
                                           {"rules", "Via dante", 2},
                                           {"rules", "Via microsocks", 2},
                                           {"rules", "Blocked host", 3},
                                           {"apps", "curl", 8},
                                           {"proxies", "Dante", 2},
                                           {"proxies", "Microsocks", 2}}) {
    SCOPED_TRACE(c.table + " " + c.name);
    json e = entry(c.table, c.name);
    EXPECT_EQ(e["conns"], c.conns);
    if (c.name != "Blocked host") {
      EXPECT_GE(e["received"].get<uint64_t>(), kBigSize * std::min(c.conns, 5));
    }
  }

  // The next tick counts the bytes too.
  json tick = engine_->event("tick", engine_->eventsSeen());
  EXPECT_EQ(tick["data"]["capture"], "system") << tick.dump();
  EXPECT_GE(tick["data"]["received"].get<uint64_t>(), 5 * kBigSize);
  EXPECT_EQ(tick["data"]["total"], 8);
}

// A DNS query through a SOCKS5 UDP association of the port: to dnsmasq's address directly,
// and to a name that the rules send through dante's UDP relay.
TEST_F(FullRoad, DnsThroughUdpAssociations) {
  auto python = testing::findProgram("python3");
  const std::string client =
      (testing::sourceDir() / "tests/proxy/inbound/testdata/socks5_udp_dns.py").string();
  struct Query {
    std::string name;
    Strings args;
    std::string rule;
    std::string via;
  };
  const std::vector<Query> queries = {
      {"directly", {"127.0.0.1"}, "Localhost", ""},
      {"through dante", {"--by-name", "localhost"}, "Via dante", "Dante"},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.name);
    Strings argv = {*python, client};
    argv.insert(argv.end(), q.args.begin(), q.args.end() - 1);
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port_), q.args.back(),
                             std::to_string(dns_), std::string(kDNSName)});
    ChildProcess p(argv, testing::envWithoutProxies());
    p.closeInput();
    std::string out;
    while (auto line = p.readLine()) out += *line + "\n";
    EXPECT_EQ(p.wait(), 0) << out << p.errText();
    EXPECT_TRUE(out.ends_with("\n" + std::string(kDNSAnswer) + "\n")) << out << p.errText();

    // The association ended with the client; so did its destination's row.
    json row;
    (void)testing::waitUntil([&] {  // the engine finishing the row
      for (const json& r : engine_->result("conns.list", {{"closed", true}})) {
        if (r["network"] == "udp" && r["port"] == dns_ && r["rule"] == q.rule &&
            r["status"] == "closed") {
          row = r;
        }
      }
      return !row.is_null();
    });
    ASSERT_FALSE(row.is_null()) << engine_->result("conns.list", {{"closed", true}}).dump();
    EXPECT_EQ(row["inbound"], "system");
    EXPECT_GT(row["received"].get<uint64_t>(), 0u);
    EXPECT_EQ(row.value("via", ""), q.via);
  }
  const Strings associate = {"udp/udpassociate [", "username%" + account_->name() + "@"};
  const std::string dante = logWith([&] { return danteLog(); }, associate, 1);
  EXPECT_EQ(linesWith(dante, associate), 1u) << dante;
}

// The capture's report, and the port following the capture: a listening port that another
// socket holds is refused and the previous settings come back; "off" closes the port.
// Latency tests through the control channel fill the health rows of the set that carries
// the traffic: microsocks fetches the file server's page, an unknown id says so.
TEST_F(FullRoad, LatencyTestsFillTheHealthRows) {
  const std::string hello = fmt::format("http://127.0.0.1:{}/hello.txt", files_.port);
  json before = engine_->result("health.get", nullptr);
  ASSERT_TRUE(before.is_array()) << before.dump();
  ASSERT_EQ(before.size(), 2u) << before.dump();
  EXPECT_EQ(before[0]["id"], "ms");
  EXPECT_EQ(before[0]["status"], "unknown");
  EXPECT_FALSE(before[0].contains("checkedAt"));

  json got = engine_->result("proxies.latency", {{"ids", {"ms", "nope"}}, {"url", hello}});
  ASSERT_EQ(got.size(), 2u) << got.dump();
  for (const json& r : got) {
    if (r["id"] == "ms") {
      EXPECT_FALSE(r.contains("error")) << r.dump();
    } else {
      EXPECT_EQ(r["error"], "unknown proxy or group \"nope\"") << r.dump();
    }
  }
  json rows = engine_->result("health.get", nullptr);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["name"], "Microsocks");
  EXPECT_EQ(rows[0]["kind"], "socks5");
  EXPECT_EQ(rows[0]["status"], "ok") << rows.dump();
  EXPECT_EQ(rows[0]["alive"], true);
  EXPECT_TRUE(rows[0].contains("checkedAt"));
  EXPECT_EQ(rows[1]["status"], "unknown");  // dante was not asked

  // A test page that is not there still went through the proxy; a closed port did not.
  testing::ClosedPort closed(testing::Proto::tcp);
  got = engine_->result("proxies.latency",
                        {{"ids", {"ms"}}, {"url", fmt::format("http://127.0.0.1:{}/", closed.port())}});
  EXPECT_TRUE(got[0].contains("error")) << got.dump();
  rows = engine_->result("health.get", nullptr);
  EXPECT_EQ(rows[0]["status"], "failed") << rows.dump();
  EXPECT_EQ(rows[0]["failed"], true);
}

// The step-by-step diagnostic over the control channel: microsocks by its id reaches the
// file server; a proxy given in full that nothing listens for fails at its connection, the
// advice following the summary.
TEST_F(FullRoad, ProxiesCheckRunsTheDiagnostic) {
  const std::string target = fmt::format("127.0.0.1:{}", files_.port);
  json r = engine_->result("proxies.check", {{"id", "ms"}, {"target", target}});
  EXPECT_EQ(r["proxy"], "Microsocks") << r.dump();
  EXPECT_EQ(r["type"], "socks5");
  EXPECT_EQ(r["target"], target);
  EXPECT_EQ(r["ok"], true) << r.dump();
  std::vector<std::string> names;
  for (const json& s : r["steps"]) names.push_back(s["name"]);
  EXPECT_EQ(names, (Strings{"Resolve proxy host", "Connect to proxy", "TLS",
                            "Handshake and authentication", "Connect to target", "HTTP request"}));
  EXPECT_EQ(r["steps"][4]["detail"], "the proxy connected to " + target);
  EXPECT_EQ(r["summary"], fmt::format("Microsocks works: a connection to {} was ready in {} ms.",
                                      target, r["latencyMs"].get<int64_t>()));
  EXPECT_FALSE(r.contains("recommendation"));

  testing::ClosedPort closedPort(testing::Proto::tcp);
  const uint16_t closed = closedPort.port();
  json refused = engine_->result(
      "proxies.check",
      {{"proxy", {{"id", "x"}, {"type", "socks5"}, {"host", "127.0.0.1"}, {"port", closed}}},
       {"target", target},
       {"udp", true}});
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  ASSERT_EQ(refused["steps"].size(), 2u) << refused.dump();
  EXPECT_EQ(refused["steps"][1]["status"], "fail");
  const std::string advice = fmt::format(
      "Nothing accepted the connection at 127.0.0.1:{}: check the port number and that the "
      "proxy server is running.",
      closed);
  EXPECT_EQ(refused["recommendation"], advice);
  const std::string summary = refused["summary"];
  EXPECT_TRUE(summary.starts_with("Connect to proxy failed: ")) << summary;
  EXPECT_TRUE(summary.ends_with(") " + advice)) << summary;
}

TEST_F(FullRoad, ThePortFollowsTheCapture) {
  json status = engine_->result("status.get", nullptr);
  EXPECT_EQ(status["capture"], "system") << status.dump();
  EXPECT_EQ(status["mode"], "system");
  EXPECT_EQ(status["service"], false);
  EXPECT_EQ(status["listenPort"], port_);
  EXPECT_EQ(status["captureError"], "");
  EXPECT_EQ(status["listen"],
            json({{"running", true}, {"address", fmt::format("127.0.0.1:{}", port_)}, {"error", ""}}));
  EXPECT_EQ(status["systemProxy"],
            json({{"set", false}, {"running", false}, {"error", kChildNote}, {"byApp", false}}));
  EXPECT_EQ(engine_->event("tick")["data"]["capture"], "system");

  const std::string hello = fmt::format("http://127.0.0.1:{}/hello.txt", files_.port);
  auto fetch = [&](uint16_t port) {
    return curl({"--socks5", fmt::format("127.0.0.1:{}", port), hello}, dir_.file("hello"));
  };
  ASSERT_EQ(fetch(port_).exit, 0);

  // Another socket holds the port the profile asks for.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof at;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &len);
  const uint16_t taken = ntohs(at.sin_port);

  const size_t mark = engine_->eventsSeen();
  json refused = engine_->ask("profile.set", profile(taken));
  EXPECT_EQ(refused["error"]["code"], "CAPTURE_FAILED") << refused.dump();
  const std::string message = refused["error"].value("message", "");
  EXPECT_TRUE(message.starts_with(fmt::format("cannot open the local proxy port {}: ", taken)))
      << message;
  EXPECT_NE(message.find("in use"), std::string::npos) << message;
  // The change and the restore are both announced.
  auto change = engine_->eventAt("profile", mark);
  ASSERT_TRUE(change);
  EXPECT_TRUE(engine_->eventAt("profile", *change + 1));
  EXPECT_EQ(engine_->result("profile.get", nullptr)["options"]["listenPort"], port_);
  status = engine_->result("status.get", nullptr);
  EXPECT_EQ(status["capture"], "system");
  EXPECT_EQ(status["listenPort"], port_);
  EXPECT_EQ(fetch(port_).exit, 0);

  // Off: the port closes, and curl is refused. The test holds the port at once, bound but
  // not listening (connections refused; SO_REUSEADDR past the engine's closed connections
  // in TIME_WAIT), so that no neighbour's daemon takes it before the steps below.
  EXPECT_EQ(engine_->result("mode.set", {{"mode", "off"}}), true);
  ::close(holder);
  holder = ::socket(AF_INET, SOCK_STREAM, 0);
  at.sin_port = htons(port_);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  status = engine_->result("status.get", nullptr);
  EXPECT_EQ(status["capture"], "");
  EXPECT_EQ(status["mode"], "off");
  EXPECT_EQ(status["listenPort"], 0);
  EXPECT_EQ(status["listen"]["running"], false);
  CurlRun refusedRun = fetch(port_);
  EXPECT_EQ(refusedRun.exit, 7) << refusedRun.err;  // could not connect

  // Back to "system" while the port is held: refused, the capture stays off.
  ASSERT_EQ(::listen(holder, 1), 0);
  json back = engine_->ask("mode.set", {{"mode", "system"}});
  EXPECT_TRUE(back["error"].value("message", "").starts_with(
      fmt::format("cannot open the local proxy port {}: ", port_)))
      << back.dump();
  status = engine_->result("status.get", nullptr);
  EXPECT_EQ(status["capture"], "");
  EXPECT_EQ(status["mode"], "off");
  ::close(holder);
  EXPECT_EQ(engine_->result("mode.set", {{"mode", "system"}}), true);
  EXPECT_EQ(fetch(port_).exit, 0);
}

// A rule set and a subscription on the file server, downloaded on request: the "profile"
// event comes for each, the saved profile holds the entries and the new proxy, and curl is
// routed by a rule whose hosts come only from the downloaded set.
TEST_F(FullRoad, DownloadedRuleSetRoutesCurl) {
  dir_.write("www/routed.txt", "# hosts routed through microsocks\nlocalhost\n");
  dir_.write("www/servers.txt", fmt::format("127.0.0.1:{}\n", microsocks_.port));
  const std::string files = fmt::format("http://127.0.0.1:{}", files_.port);
  json p = profile(port_);
  p["ruleSets"] = json::array({{{"id", "rs"}, {"name", "Routed"}, {"url", files + "/routed.txt"}}});
  p["subscriptions"] =
      json::array({{{"id", "sub"}, {"name", "Servers"}, {"url", files + "/servers.txt"}}});
  json fromSet = {{"id", "r-set"},
                  {"name", "From the set"},
                  {"enabled", true},
                  {"ruleSet", "rs"},
                  {"action", {{"type", "proxy"}, {"ref", "ms"}}}};
  p["rules"].insert(p["rules"].begin(), fromSet);
  engine_->result("profile.set", p);

  size_t mark = engine_->eventsSeen();
  json rs = engine_->result("rulesets.update", {{"ID", "rs"}});
  EXPECT_EQ(rs, json({{"updated", true}, {"entries", 1}, {"warnings", json::array()}}));
  engine_->event("profile", mark);
  mark = engine_->eventsSeen();
  json sub = engine_->result("subscriptions.update", {{"id", "sub"}});
  EXPECT_EQ(sub["proxies"], 1) << sub.dump();
  engine_->event("profile", mark);

  auto saved = base::readFile(dir_.file("engine/profiles/Default.json"));
  ASSERT_TRUE(saved);
  json stored = json::parse(*saved);
  EXPECT_EQ(stored["ruleSets"][0]["entries"], "+.localhost") << stored["ruleSets"].dump();
  EXPECT_EQ(stored["ruleSets"][0]["sha256"],
            testing::sha256Hex(bodyOf(dir_.file("www/routed.txt"))));
  json imported;
  for (const json& x : stored["proxies"]) {
    if (x.value("imported", "") == "sub:sub") imported = x;
  }
  EXPECT_EQ(imported.value("id", ""), "sub-1") << stored["proxies"].dump();
  EXPECT_EQ(imported.value("port", 0), microsocks_.port);

  // localhost was dante's by the fixture's rules; the downloaded set now sends it to
  // microsocks first.
  CurlRun r = curl({"--socks5-hostname", fmt::format("127.0.0.1:{}", port_),
                    fmt::format("http://localhost:{}/hello.txt", files_.port)},
                   dir_.file("routed"));
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(bodyOf(dir_.file("routed")), "hello-peer\n");
  json rows = rowsOf(r.pid, 1);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["rule"], "From the set");
  EXPECT_EQ(rows[0]["via"], "Microsocks");
}

}  // namespace
}  // namespace orvo::proxy::service

// What the tests against real proxy servers share: a folder the daemons can read, an echo
// server on a free port, a set core, the daemons of the test (stopped when it ends), the
// peers several tests start (microsocks, dnsmasq, sshd, nginx as the file server), and the checks
// of a path through a dialer: an echo round trip, a downloaded file's SHA-256, a DNS query
// through a datagram socket.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/proxy.hpp"
#include "proxy_fakes.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"
#include "support/tls_certs.hpp"

namespace orvo::proxy::outbound::peers {

using namespace std::chrono_literals;

// The outbound Error's stage and message, for a table.
inline std::string stageAndMsg(const base::Error& e) {
  const auto* o = base::as<DialError>(e);
  if (!o) return "not an outbound error: " + e.message();
  return fmt::format("{}: {}", stageText(o->Stage), o->Msg);
}

// A DNS query (id 0x1234, recursion desired) for name's A record.
inline std::string dnsQuery(std::string_view name) {
  std::string q = testing::bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q.append(name.substr(start, dot - start));
    start = dot + 1;
  }
  q += testing::bytes({0, 0, 1, 0, 1});  // the root, type A, class IN
  return q;
}

using testing::sha256Hex;

// sshd on a free port of 127.0.0.1 (startOnFreePort), added to daemons: an ed25519 host key
// of its own ("ssh_host" in dir, made once per folder), root signs in with the keys in
// "authorized_keys" (made empty when missing), forwarding allowed, one log line per sign-in
// (its output, "sshd.out", "sshd-2.out" for a second one). The lines of extra come first, so they win over these (sshd takes the first
// value of a keyword).
inline std::optional<uint16_t> startSshdIn(std::vector<testing::Daemon>& daemons,
                                           const testing::TempDir& dir, const std::string& extra) {
  auto sshd = testing::requirePeer("sshd");
  auto keygen = testing::requirePeer("ssh-keygen");
  if (!sshd || !keygen) return std::nullopt;
  ::mkdir("/run/sshd", 0755);
  if (!std::filesystem::exists(dir.file("ssh_host"))) {
    testing::mustRun(*keygen, {"-q", "-t", "ed25519", "-N", "", "-f", dir.file("ssh_host")});
  }
  if (!std::filesystem::exists(dir.file("authorized_keys"))) dir.write("authorized_keys", "");
  return testing::startOnFreePort(daemons, dir, "sshd", testing::Serves::tcp, [&](uint16_t port) {
    std::string conf = dir.write(
        "sshd_config",
        fmt::format("{}Port {}\nListenAddress 127.0.0.1\nHostKey {}\nPidFile {}\n"
                    "AuthorizedKeysFile {}\nStrictModes no\nPermitRootLogin prohibit-password\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                    "AllowTcpForwarding yes\nPermitOpen any\nX11Forwarding no\nPrintMotd no\n"
                    "LogLevel VERBOSE\n",
                    extra, port, dir.file("ssh_host"), dir.file("sshd.pid"),
                    dir.file("authorized_keys")));
    return std::vector<std::string>{*sshd, "-D", "-e", "-f", conf};
  });
}

class PeerTest : public ::testing::Test {
 protected:
  // The name dnsmasq answers, and its address.
  static constexpr std::string_view kDNSName = "www.dnsm.test";
  static constexpr std::string_view kDNSAnswer = "7f 00 00 09";
  // The file nginx serves, its size.
  static constexpr std::string_view kBigFile = "10m.bin";
  static constexpr size_t kBigSize = 10 << 20;

  // The echo server listens on one port of both loopback addresses, so that "localhost"
  // reaches it whichever address a proxy's resolver gives first.
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);  // daemons that drop to nobody read their files here
    auto echo = testing::listenLoopbacks(io_.get_executor());
    ASSERT_FALSE(echo.listeners.empty()) << "no port free on both loopback addresses";
    echoPort_ = echo.port;
    echo_ = std::move(echo.listeners);
    for (const auto& l : echo_)
      base::spawn(io_.get_executor(), "echo server", fakes::echoServer(l));
    set_ = std::make_shared<setCore>(nullptr, Options{});
  }
  void TearDown() override {
    for (const auto& l : echo_) l->close();
    testing::runTask(io_, testing::settle());
    daemons_.clear();
    users_.clear();  // once the daemons, which read them, have stopped
  }

  // A system account with a password, for a daemon that signs system accounts in; removed
  // after the test.
  std::string makeUser(const std::string& password) {
    const auto& user = users_.emplace_back(
        std::make_unique<testing::TestAccount>(fmt::format("orvop{}", ::getpid())));
    EXPECT_EQ(user->error(), "");
    EXPECT_EQ(user->setPassword(password), "");
    return user->name();
  }

  // Starts a daemon on a free TCP port (startOnFreePort), its output in name.out.
  std::optional<uint16_t> startTcp(std::string_view name,
                                   const std::function<std::vector<std::string>(uint16_t)>& argvFor) {
    return testing::startOnFreePort(daemons_, dir_, name, testing::Serves::tcp, argvFor);
  }

  // microsocks on a free port, with a sign-in when user is not empty.
  std::optional<uint16_t> startMicrosocks(const std::string& user, const std::string& pass) {
    return testing::startMicrosocks(daemons_, dir_, user, pass);
  }

  // dnsmasq on a free UDP port, answering kDNSName.
  std::optional<uint16_t> startDnsmasq() {
    return testing::startDnsmasq(daemons_, dir_, {std::string(kDNSName) + ",127.0.0.9"});
  }

  // sshd on a free port of 127.0.0.1, its files in the test's folder (startSshdIn); sshdLog()
  // reads the output of the latest one.
  std::optional<uint16_t> startSshd(const std::string& extra = "") {
    auto port = startSshdIn(daemons_, dir_, extra);
    if (port) sshd_ = daemons_.size() - 1;
    return port;
  }
  std::string sshdLog() const { return sshd_ ? daemons_[*sshd_].log() : ""; }

  // The SOCKS server of `ssh -D` on a free port, signed in to startSshd's server as root
  // with a key of its own; nullopt when either cannot start.
  std::optional<uint16_t> startSSHDynamic() {
    auto ssh = testing::requirePeer("ssh");
    auto keygen = testing::requirePeer("ssh-keygen");
    if (!ssh || !keygen) return std::nullopt;
    testing::mustRun(*keygen, {"-q", "-t", "ed25519", "-N", "", "-f", dir_.file("client")});
    std::filesystem::copy_file(dir_.file("client.pub"), dir_.file("authorized_keys"),
                               std::filesystem::copy_options::overwrite_existing);
    auto sshPort = startSshd();
    if (!sshPort) return std::nullopt;
    return startTcp("ssh-D", [&](uint16_t socksPort) {
      return std::vector<std::string>{
          *ssh, "-F", "none", "-p", std::to_string(*sshPort), "-i", dir_.file("client"), "-o",
          "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
          "UserKnownHostsFile=" + dir_.file("known_hosts"), "-N", "-D",
          fmt::format("127.0.0.1:{}", socksPort), "root@127.0.0.1"};
    });
  }

  // nginx on a free port serving kBigFile (random bytes; bigFileSHA_ is its digest) and
  // "hello.txt". Started once per test.
  std::optional<uint16_t> startNginx() {
    if (nginxPort_) return nginxPort_;
    auto nginx = testing::requirePeer("nginx");
    if (!nginx) return std::nullopt;
    std::filesystem::create_directories(dir_.file("www"));
    ::chmod(dir_.file("www").c_str(), 0755);
    std::string big(kBigSize, '\0');
    std::mt19937_64 rng(std::random_device{}());
    for (auto& c : big) c = static_cast<char>(rng());
    dir_.write("www/" + std::string(kBigFile), big);
    dir_.write("www/hello.txt", "hello-peer\n");
    bigFileSHA_ = sha256Hex(big);
    std::filesystem::create_directories(dir_.file("nginx"));
    std::string n = dir_.file("nginx");
    nginxPort_ = startTcp("nginx", [&](uint16_t port) {
      std::string conf = dir_.write(
          "nginx/nginx.conf",
          fmt::format("daemon off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
                      "error_log {0}/error.log warn;\nevents {{ worker_connections 1024; }}\n"
                      "http {{\n  access_log off;\n  client_body_temp_path {0}/tmp_body;\n"
                      "  proxy_temp_path {0}/tmp_proxy;\n  fastcgi_temp_path {0}/tmp_fcgi;\n"
                      "  uwsgi_temp_path {0}/tmp_uwsgi;\n  scgi_temp_path {0}/tmp_scgi;\n"
                      "  default_type application/octet-stream;\n"
                      "  server {{ listen 127.0.0.1:{1}; root {2}; }}\n}}\n",
                      n, port, dir_.file("www")));
      return std::vector<std::string>{*nginx, "-c", conf, "-e", n + "/error.log"};
    });
    return nginxPort_;
  }

  // tinyproxy on a free port of 127.0.0.1, signing in tpuser with tp-pass-1 (Basic).
  std::optional<uint16_t> startTinyproxy() {
    auto program = testing::requirePeer("tinyproxy");
    if (!program) return std::nullopt;
    return startTcp("tinyproxy", [&](uint16_t port) {
      std::string conf = dir_.write(
          "tinyproxy.conf",
          fmt::format("User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\nTimeout 60\n"
                      "LogLevel Info\nMaxClients 100\nAllow 127.0.0.1\nBasicAuth tpuser tp-pass-1\n"
                      "DisableViaHeader Yes\n",
                      port));
      return std::vector<std::string>{*program, "-d", "-c", conf};
    });
  }

  // The trojan server on a free port with password and cert, falling back to nginx;
  // nullopt when it or nginx cannot start.
  std::optional<uint16_t> startTrojan(const std::string& password, const testing::TestCert& cert) {
    auto bin = testing::requirePeer("trojan");
    auto fallback = startNginx();
    if (!bin || !fallback) return std::nullopt;
    dir_.write("cert.pem", cert.certPEM());
    dir_.write("key.pem", cert.keyPEM(), 0600);
    return startTcp("trojan", [&](uint16_t port) {
      std::string conf = dir_.write(
          "trojan.json",
          fmt::format(R"({{ "run_type": "server", "local_addr": "127.0.0.1", "local_port": {},
  "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["{}"], "log_level": 1,
  "ssl": {{ "cert": "{}", "key": "{}", "alpn": ["http/1.1"] }} }})",
                      port, *fallback, password, dir_.file("cert.pem"), dir_.file("key.pem")));
      return std::vector<std::string>{*bin, "-c", conf, "-l", dir_.file("trojan.log")};
    });
  }

  // squid on a free port with these lines (auth and any others) and "proxy_auth REQUIRED"
  // for everyone.
  std::optional<uint16_t> squid(const std::string& tag, const std::vector<std::string>& auth) {
    auto program = testing::findProgram("squid");
    if (!program) return std::nullopt;
    std::string folder = dir_.file("squid-" + tag);
    std::filesystem::create_directory(folder);
    testing::mustRun("chown", {"proxy:proxy", folder});
    return startTcp("squid-" + tag, [&](uint16_t port) {
      std::string conf = fmt::format(
          "http_port 127.0.0.1:{0}\nvisible_hostname peer-squid\npid_filename {1}/squid.pid\n"
          "cache_log {1}/cache.log\naccess_log stdio:{1}/access.log\ncache_store_log none\n"
          "cache deny all\ncache_mem 8 MB\ncoredump_dir {1}\npinger_enable off\n"
          "shutdown_lifetime 1 seconds\ncache_effective_user proxy\n",
          port, folder);
      for (const auto& line : auth) conf += line + "\n";
      conf +=
          "acl authed proxy_auth REQUIRED\nhttp_access allow localhost authed\n"
          "http_access deny all\n";
      std::string path = dir_.write("squid-" + tag + ".conf", conf);
      return std::vector<std::string>{*program, "-N", "-f", path};
    });
  }

  // The htpasswd file of squid's Basic helper with one user.
  std::string htpasswd(const std::string& user, const std::string& password) {
    auto hash = base::runProcess(base::Call(), "openssl", {"passwd", "-apr1", password},
                                 {.env = base::processEnv(), .timeout = 30s});
    EXPECT_FALSE(hash.runErr) << hash.err;
    return dir_.write("passwd", user + ":" + hash.out.substr(0, hash.out.find('\n')) + "\n");
  }

  // Sends size bytes through d to the echo server at address while reading them back; the
  // connection's route.
  base::Result<std::vector<std::string>> roundTrip(const DialerPtr& d, std::string address,
                                                   size_t size = 64) {
    return testing::runTask(io_, [&]() -> base::Task<base::Result<std::vector<std::string>>> {
      auto ex = co_await asio::this_coro::executor;
      auto c = co_await d->DialContext(base::Call(), "tcp", address);
      if (!c) co_return base::fail(c.error());
      auto data = std::make_shared<std::string>(pattern(size));
      auto conn = *c;
      testing::Background<base::Status> wrote(
          ex, [](base::StreamPtr s, std::shared_ptr<std::string> bytes) -> base::Task<base::Status> {
            co_return co_await s->writeAll(asio::buffer(*bytes));
          }(conn, data));
      std::string got(size, '\0');
      auto r = co_await base::readFull(*conn, asio::buffer(got));
      auto w = co_await wrote.result();
      auto route = RouteOf(conn.get());
      conn->close();
      if (!w) co_return base::fail(w.error());
      if (!r) co_return base::fail(r.error());
      if (got != *data) co_return base::fail(base::errorf("the echo differs"));
      co_return route.value_or(std::vector<std::string>{"<no route>"});
    }());
  }

  // Everything the server at address sends for an HTTP/1.0 GET of path through d, up to
  // its end.
  base::Result<std::string> httpGet(const DialerPtr& d, std::string address, std::string path) {
    return testing::runTask(io_, httpGetTask(d, std::move(address), std::move(path)));
  }
  // The same on the calling coroutine's loop.
  static base::Task<base::Result<std::string>> httpGetTask(DialerPtr d, std::string address,
                                                           std::string path) {
    {
      auto c = co_await d->DialContext(base::Call(), "tcp", address);
      if (!c) co_return base::fail(c.error());
      std::string req = fmt::format("GET /{} HTTP/1.0\r\nHost: {}\r\n\r\n", path, address);
      auto w = co_await (*c)->writeAll(asio::buffer(req));
      if (!w) co_return base::fail(w.error());
      std::string got;
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n = co_await (*c)->readSome(asio::buffer(buf));
        if (!n) {
          (*c)->close();
          if (base::is(n.error(), base::ErrEOF())) co_return got;
          co_return base::fail(n.error());
        }
        got.append(buf.data(), *n);
      }
    }
  }

  // Downloads kBigFile from nginx at address through d and compares its SHA-256.
  base::Status fetchBigFile(const DialerPtr& d, std::string address) {
    return bigFileIn(httpGet(d, std::move(address), std::string(kBigFile)));
  }
  // Whether got is nginx's answer with kBigFile.
  base::Status bigFileIn(const base::Result<std::string>& got) const {
    if (!got) return base::fail(got.error());
    size_t body = got->find("\r\n\r\n");
    if (!got->starts_with("HTTP/1.1 200") || body == std::string::npos) {
      return base::fail(base::errorf("no file: {}", got->substr(0, 64)));
    }
    std::string sum = sha256Hex(std::string_view(*got).substr(body + 4));
    if (sum != bigFileSHA_) return base::fail(base::errorf("SHA-256 {}, wanted {}", sum, bigFileSHA_));
    return base::ok();
  }

  // One A query for kDNSName to dnsmasq on dnsPort through pc: the answer must come from
  // there, with the query's id and one address.
  static base::Task<base::Status> dnsExchange(PacketConnPtr pc, uint16_t dnsPort) {
    std::string q = dnsQuery(kDNSName);
    base::PacketAddr dnsAt = *base::parseAddrPort(fmt::format("127.0.0.1:{}", dnsPort));
    auto w = co_await pc->writeTo(asio::buffer(q), dnsAt);
    if (!w) co_return w;
    (void)pc->setReadDeadline(base::Clock::now() + 10s);
    std::vector<char> buf(1500);
    auto got = co_await pc->readFrom(asio::buffer(buf));
    if (!got) co_return base::fail(got.error());
    std::string answer(buf.data(), got->size);
    if (got->from != dnsAt || answer.size() <= 16 || answer.substr(0, 2) != q.substr(0, 2) ||
        answer[7] != 1 || testing::hex(answer.substr(answer.size() - 4)) != kDNSAnswer) {
      co_return base::fail(base::errorf("answer from {}: {}", got->from.toString(),
                                        testing::hex(answer)));
    }
    co_return base::ok();
  }

  std::string echoAt(std::string_view host) const { return fmt::format("{}:{}", host, echoPort_); }

  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 13)) & 0xFF);
    return s;
  }

  asio::io_context io_{1};
  testing::TempDir dir_;
  std::vector<std::shared_ptr<base::TcpListener>> echo_;
  uint16_t echoPort_ = 0;
  SetCorePtr set_;
  std::vector<testing::Daemon> daemons_;
  std::vector<std::unique_ptr<testing::TestAccount>> users_;
  std::optional<uint16_t> nginxPort_;
  std::optional<size_t> sshd_;  // the latest sshd's index in daemons_
  std::string bigFileSHA_;
};

}  // namespace orvo::proxy::outbound::peers

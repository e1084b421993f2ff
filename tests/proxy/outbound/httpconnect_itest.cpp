// The HTTP CONNECT client against real proxies: tinyproxy (Basic), squid with Basic
// (basic_ncsa_auth), squid with a real NTLMv2 check (samba's ntlm_auth and a standalone
// winbindd), and squid with ntlm_fake_auth for the message flow on one connection. The
// destination is an HTTPS file server reached through the tunnel. Each test starts its
// peers on free loopback ports, stops them by pid, and skips when a peer is missing.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/tls.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/error.hpp"
#include "peer_fixture.hpp"
#include "proxy/outbound/httpconnect.hpp"
#include "support/async_test.hpp"
#include "support/child_process.hpp"
#include "support/outbound_fakes.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using peers::stageAndMsg;
using testing::Daemon;
using testing::mustRun;
using testing::runTask;
using testing::succeeded;

class HTTPConnectPeers : public peers::PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    std::filesystem::create_directory(dir_.file("www"));
    dir_.write("www/hello.txt", "hello-peer\n");
    if (!testing::requirePeer("openssl")) return;
    mustRun("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", dir_.file("key.pem"),
                        "-out", dir_.file("cert.pem")});
    // On a port of the kernel's choosing, told once it serves.
    std::string server = dir_.write("https_server.py", R"(import functools, http.server, ssl, sys
root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("port %d" % srv.server_address[1], flush=True)
srv.serve_forever()
)");
    auto python = testing::requirePeer("python3");
    if (!python) return;
    auto https = testing::startTellingPort(
        daemons_, dir_, "https",
        {*python, server, dir_.file("www"), dir_.file("cert.pem"), dir_.file("key.pem")});
    ASSERT_TRUE(https);
    httpsPort_ = *https;
    auto pem = base::readFile(dir_.file("cert.pem"));
    ASSERT_TRUE(succeeded(pem));
    auto pool = base::CertPool::fromPEM(*pem);
    ASSERT_TRUE(succeeded(pool));
    auto tls = base::TlsClientContext::make({.serverName = "localhost", .roots = *pool});
    ASSERT_TRUE(succeeded(tls));
    fileTLS_ = *tls;
    set_ = std::make_shared<setCore>(base_, Options{});
  }

  model::Proxy proxy(uint16_t port, std::string user = "", std::string password = "",
                     std::string auth = "") {
    model::Proxy p;
    p.ID = "h";
    p.Type = "https";
    p.Host = "127.0.0.1";
    p.Port = port;
    p.Username = std::move(user);
    p.Password = std::move(password);
    p.Auth = std::move(auth);
    return p;
  }

  DialerPtr dialer(model::Proxy p) {
    return newHTTPSDialer(proxyBase(set_, std::move(p), set_->fwdDirect()));
  }

  // Fetches hello.txt from the HTTPS file server through the proxy: the file's text.
  base::Result<std::string> fetch(DialerPtr d) {
    return runTask(io_, [&]() -> base::Task<base::Result<std::string>> {
      auto c = co_await d->DialContext(base::Call(), "tcp", fmt::format("127.0.0.1:{}", httpsPort_));
      if (!c) co_return base::fail(c.error());
      auto [call, cancel] = base::Call().withTimeout(20s);
      auto tls = co_await base::tlsClient(call, *c, fileTLS_);
      cancel();
      if (!tls) co_return base::fail(tls.error());
      std::string request = "GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n";
      auto w = co_await (*tls)->writeAll(asio::buffer(request));
      if (!w) co_return base::fail(w.error());
      std::string got;
      std::vector<char> buf(4096);
      for (;;) {
        auto n = co_await (*tls)->readSome(asio::buffer(buf));
        if (!n) break;  // the server ends the reply with the connection
        got.append(buf.data(), *n);
      }
      (*tls)->close();
      auto body = got.find("\r\n\r\n");
      if (got.rfind("HTTP/1.0 200", 0) != 0 || body == std::string::npos) {
        co_return base::fail("unexpected answer: " + got.substr(0, 200));
      }
      co_return got.substr(body + 4);
    }());
  }

  int dialsTo(uint16_t port) const {
    auto d = base_->dialed();
    return static_cast<int>(std::count(d.begin(), d.end(), fmt::format("127.0.0.1:{}", port)));
  }

  // The system's sockets, recording the connections made.
  std::shared_ptr<testing::RecordingBase> base_ = [] {
    auto b = std::make_shared<testing::RecordingBase>();
    b->through = std::make_shared<SystemBase>();
    return b;
  }();
  std::shared_ptr<const base::TlsClientContext> fileTLS_;
  uint16_t httpsPort_ = 0;
};

TEST_F(HTTPConnectPeers, TinyproxyBasic) {
  REQUIRE_PROGRAM(tinyproxy, "tinyproxy");
  auto started = startTinyproxy();
  ASSERT_TRUE(started);
  uint16_t port = *started;
  const std::string name = fmt::format("proxy 127.0.0.1:{} HTTPS", port);

  auto good = fetch(dialer(proxy(port, "tpuser", "tp-pass-1")));
  ASSERT_TRUE(succeeded(good));
  EXPECT_EQ(*good, "hello-peer\n");
  EXPECT_EQ(set_->health().get("h").status(), "ok");

  // tinyproxy answers a wrong password with 401, which the status table does not name.
  auto wrong = fetch(dialer(proxy(port, "tpuser", "nope")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), name + ": unexpected reply to CONNECT (401 Unauthorized)");
  EXPECT_EQ(base::as<DialError>(wrong.error())->Code, 401);

  auto anonymous = fetch(dialer(proxy(port)));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message(),
            name + ": the proxy requires authentication: enter a user name and password (it "
                   "offers Basic)");
  EXPECT_EQ(base::as<DialError>(anonymous.error())->Code, 407);
  EXPECT_EQ(set_->health().get("h").status(), "failed");
}

TEST_F(HTTPConnectPeers, SquidBasic) {
  REQUIRE_PROGRAM(squidProgram, "squid");
  auto port = squid("basic", {"auth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                                  htpasswd("sqbasic", "sq-pass-1"),
                              "auth_param basic children 2", "auth_param basic realm peer-squid"});
  ASSERT_TRUE(port);
  auto good = fetch(dialer(proxy(*port, "sqbasic", "sq-pass-1")));
  ASSERT_TRUE(succeeded(good));
  EXPECT_EQ(*good, "hello-peer\n");

  auto wrong = fetch(dialer(proxy(*port, "sqbasic", "nope")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(stageAndMsg(wrong.error()), "auth: authentication failed: check the user name and password");

  // squid keeps the connection after its 407: the second request went on the same one.
  EXPECT_EQ(dialsTo(*port), 2);
}

TEST_F(HTTPConnectPeers, SquidNTLMMessageFlow) {
  REQUIRE_PROGRAM(squidProgram, "squid");
  if (!std::filesystem::exists("/usr/lib/squid/ntlm_fake_auth")) {
    return testing::markPeerMissing("squid's ntlm_fake_auth");
  }
  auto port = squid("fake", {"auth_param ntlm program /usr/lib/squid/ntlm_fake_auth",
                             "auth_param ntlm children 2"});
  ASSERT_TRUE(port);
  // Explicit NTLM: negotiate, then authenticate, on one connection that squid pins.
  auto explicitNTLM = fetch(dialer(proxy(*port, "DOM\\someone", "any", "ntlm")));
  ASSERT_TRUE(succeeded(explicitNTLM));
  EXPECT_EQ(*explicitNTLM, "hello-peer\n");
  EXPECT_EQ(dialsTo(*port), 1);
  // A user name alone: Basic first, which squid does not offer, then NTLM on the same
  // connection.
  auto switched = fetch(dialer(proxy(*port, "someone", "any")));
  ASSERT_TRUE(succeeded(switched));
  EXPECT_EQ(dialsTo(*port), 2);
  // Explicit Basic is not switched.
  auto basic = fetch(dialer(proxy(*port, "someone", "any", "basic")));
  ASSERT_FALSE(basic);
  EXPECT_EQ(stageAndMsg(basic.error()),
            "auth: the proxy asks for NTLM authentication: set the proxy's authentication to NTLM");
}

// A standalone winbindd with one local user, for the real NTLMv2 check of samba's
// ntlm_auth. Its socket has a fixed place (/run/samba/winbindd), so one runs at a time on
// the machine: a lock file serialises the tests that start one.
class Winbind {
 public:
  Winbind(testing::TempDir& dir, std::string user, std::string password)
      : dir_(dir), user_(std::move(user)) {
    lock_ = ::open("/tmp/orvo-winbindd.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) {
      error_ = "cannot take the winbindd lock";
      return;
    }
    account_.emplace(user_);
    if (!account_->error().empty()) {
      error_ = account_->error();
      return;
    }
    // squid's helpers run as proxy and need winbindd's privileged pipe.
    mustRun("usermod", {"-aG", "winbindd_priv", "proxy"});
    std::string root = dir_.file("samba");
    for (const char* sub : {"", "/private", "/lock", "/state", "/cache", "/pid", "/log"}) {
      std::filesystem::create_directory(root + sub);
    }
    std::string priv = root + "/state/winbindd_privileged";
    std::filesystem::create_directory(priv);
    struct group* g = ::getgrnam("winbindd_priv");
    if (g == nullptr || ::chown(priv.c_str(), 0, g->gr_gid) != 0 || ::chmod(priv.c_str(), 0750) != 0) {
      error_ = "cannot prepare " + priv;
      return;
    }
    conf_ = dir_.write("samba/smb.conf",
                       fmt::format("[global]\n  workgroup = TESTDOM\n  netbios name = PEERHOST\n"
                                   "  security = user\n  server role = standalone server\n"
                                   "  passdb backend = tdbsam:{0}/private/passdb.tdb\n"
                                   "  private dir = {0}/private\n  lock directory = {0}/lock\n"
                                   "  state directory = {0}/state\n  cache directory = {0}/cache\n"
                                   "  pid directory = {0}/pid\n  log file = {0}/log/%m.log\n"
                                   "  ntlm auth = ntlmv2-only\n  load printers = no\n"
                                   "  disable netbios = yes\n",
                                   root));
    auto smbpasswd = testing::findProgram("smbpasswd");
    auto winbindd = testing::findProgram("winbindd");
    auto wbinfo = testing::findProgram("wbinfo");
    if (!smbpasswd || !winbindd || !wbinfo) {
      error_ = "samba's winbind tools are missing";
      return;
    }
    testing::ChildProcess add({*smbpasswd, "-c", conf_, "-s", "-a", user_}, base::processEnv());
    add.send(password);
    add.send(password);
    add.closeInput();
    if (int rc = add.wait(); rc != 0) {
      error_ = fmt::format("smbpasswd ended with {}: {}", rc, add.errText());
      return;
    }
    auto d = Daemon::start({*winbindd, "-F", "--no-process-group", "--configfile=" + conf_,
                            "--debug-stdout", "-d", "1"},
                           dir_.file("samba/winbindd.out"));
    if (!d) {
      error_ = "cannot start winbindd";
      return;
    }
    daemon_.emplace(std::move(*d));
    // Up once wbinfo reaches it.
    bool up = false;
    (void)testing::waitUntil(
        [&] {
          auto ping = base::runProcess(base::Call(), *wbinfo, {"-p"},
                                       {.env = base::processEnv(), .timeout = 2s});
          up = !ping.runErr;
          return up || !daemon_->running();
        },
        20s);
    if (!up) error_ = "winbindd did not come up: " + daemon_->log();
  }

  ~Winbind() {
    daemon_.reset();
    // winbindd starts samba-dcerpcd on demand, detached; it outlives winbindd.
    if (auto pid = base::readFile(dir_.file("samba/pid/samba-dcerpcd.pid"))) {
      int n = std::atoi(pid->c_str());
      if (n > 1) ::kill(n, SIGTERM);
    }
    account_.reset();
    if (lock_ >= 0) ::close(lock_);  // releases the lock
  }

  const std::string& error() const { return error_; }
  const std::string& conf() const { return conf_; }

 private:
  testing::TempDir& dir_;
  std::string user_;
  std::string conf_;
  std::string error_;
  std::optional<testing::TestAccount> account_;
  int lock_ = -1;
  std::optional<Daemon> daemon_;
};

TEST_F(HTTPConnectPeers, SquidNTLMv2Check) {
  REQUIRE_PROGRAM(squidProgram, "squid");
  REQUIRE_PROGRAM(ntlmAuth, "ntlm_auth");
  REQUIRE_PROGRAM(winbindd, "winbindd");
  REQUIRE_PROGRAM(wbinfo, "wbinfo");
  REQUIRE_PROGRAM(smbpasswd, "smbpasswd");
  std::string user = fmt::format("orvon{}", ::getpid());
  Winbind wb(dir_, user, "ntlm-pass-1");
  ASSERT_EQ(wb.error(), "");
  auto port = squid(
      "ntlm", {"auth_param ntlm program " + *ntlmAuth +
                   " --helper-protocol=squid-2.5-ntlmssp --configfile=" + wb.conf(),
               "auth_param ntlm children 2", "auth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                   htpasswd("sqbasic", "sq-pass-1"),
               "auth_param basic children 2", "auth_param basic realm peer-squid"});
  ASSERT_TRUE(port);

  // In the machine's own domain, and without a domain.
  for (const std::string& who : {"PEERHOST\\" + user, user}) {
    auto r = fetch(dialer(proxy(*port, who, "ntlm-pass-1", "ntlm")));
    ASSERT_TRUE(succeeded(r)) << who;
    EXPECT_EQ(*r, "hello-peer\n");
  }
  auto wrong = fetch(dialer(proxy(*port, user, "ntlm-pass-2", "ntlm")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(stageAndMsg(wrong.error()),
            "auth: authentication failed: check the user name, password and domain");
  // Basic is offered next to NTLM: a user name alone signs in with Basic.
  auto basic = fetch(dialer(proxy(*port, "sqbasic", "sq-pass-1")));
  EXPECT_TRUE(succeeded(basic));
}

}  // namespace
}  // namespace orvo::proxy::outbound

// Downloads of rule sets and subscriptions against real servers on loopback: python's
// http.server (refresh_server.py) over HTTP and over TLS with a certificate of the test's
// authority, dnsmasq for names, and silent peers for the time limits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "proxy/service/base_dialer.hpp"
#include "proxy/service/refresh.hpp"
#include "proxy/service/resolver.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/peers.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_certs.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::service {
namespace {

using base::Call;
using base::Result;
using namespace std::chrono_literals;
using testing::Daemon;

const std::filesystem::path& refreshData() {
  static const std::filesystem::path dir =
      testing::sourceDir() / "tests/proxy/service/testdata/refresh";
  return dir;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A TCP peer on loopback that accepts one connection, reads whatever comes and never
// answers, until the test ends.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "silent peer: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n > 0) read_ = true;
      while (::read(c, buf, sizeof(buf)) > 0) {
      }
      ::close(c);
    });
  }
  ~SilentPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Whether the first bytes of the client came.
  bool heard() const { return read_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> read_{false};
  std::thread thread_;
};

// The socket of a download, watched from below its TLS and HTTP layers: whether its reader
// waits for bytes, and how many the system holds for it.
class WatchedSocket final : public base::StreamWrapper {
 public:
  // fd: the socket's, taken while it has no deadline.
  explicit WatchedSocket(base::StreamPtr inner)
      : StreamWrapper(std::move(inner)), fd_(this->inner()->spliceFd()) {}

  base::Task<Result<size_t>> readSome(boost::asio::mutable_buffer buf) override {
    ++waiting_;
    auto n = co_await StreamWrapper::readSome(buf);
    --waiting_;
    co_return n;
  }
  base::Task<base::Status> waitReadable() override {
    ++waiting_;
    auto st = co_await StreamWrapper::waitReadable();
    --waiting_;
    co_return st;
  }
  // The reader waits and the system holds nothing more: every byte that came is read.
  bool readAllThatCame() const {
    int queued = -1;
    return waiting_ > 0 && fd_ >= 0 && ::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0;
  }

 private:
  int fd_;
  int waiting_ = 0;
};

// The base dialer of the downloads, keeping the socket of the latest one in view.
class WatchingBase final : public outbound::Base {
 public:
  explicit WatchingBase(outbound::BasePtr inner) : inner_(std::move(inner)) {}
  base::Task<Result<base::StreamPtr>> DialContext(Call call, std::string network,
                                                  std::string address) override {
    auto s = co_await inner_->DialContext(std::move(call), std::move(network), std::move(address));
    if (!s) co_return s;
    latest_ = std::make_shared<WatchedSocket>(*s);
    co_return base::StreamPtr(latest_);
  }
  base::Task<Result<outbound::PacketConnPtr>> ListenPacket(Call call, std::string network,
                                                           std::string address) override {
    return inner_->ListenPacket(std::move(call), std::move(network), std::move(address));
  }
  base::Task<Result<std::vector<base::Addr>>> LookupHost(Call call, std::string host) override {
    return inner_->LookupHost(std::move(call), std::move(host));
  }
  bool readAllThatCame() const { return latest_ && latest_->readAllThatCame(); }

 private:
  outbound::BasePtr inner_;
  std::shared_ptr<WatchedSocket> latest_;
};

class RefreshPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM(python, "python3");
    // The system's python, whatever comes first on PATH.
    pythonPath_ = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : *python;
    testing::CertSpec spec;
    spec.commonName = "127.0.0.1";
    spec.ips = {"127.0.0.1"};
    testing::TestCert leaf = ca_.issue(spec);
    dir_.write("leaf.pem", leaf.certPEM());
    dir_.write("leaf.key", leaf.keyPEM());
    testing::TestCert self = testing::selfSigned(spec);
    dir_.write("self.pem", self.certPEM());
    dir_.write("self.key", self.keyPEM());
    auto http = serve("http", {});
    ASSERT_TRUE(http);
    http_ = fmt::format("http://127.0.0.1:{}", *http);
    auto https = serve("https", {dir_.file("leaf.pem"), dir_.file("leaf.key")});
    ASSERT_TRUE(https);
    https_ = fmt::format("https://127.0.0.1:{}", *https);
    auto selfPort = serve("self", {dir_.file("self.pem"), dir_.file("self.key")});
    ASSERT_TRUE(selfPort);
    selfSigned_ = fmt::format("https://127.0.0.1:{}", *selfPort);
    deps_.dialer = dialer_;
    deps_.res = res_;
    deps_.roots = ca_.pool();
  }

  std::optional<uint16_t> serve(const std::string& name, std::vector<std::string> tls) {
    const std::string script = (testing::sourceDir() / "tests/proxy/service/refresh_server.py");
    std::vector<std::string> argv = {pythonPath_, "-u", script, "0", refreshData().string(),
                                     dir_.file("hits.log")};
    argv.insert(argv.end(), tls.begin(), tls.end());
    return testing::startTellingPort(daemons_, dir_, name, std::move(argv));
  }

  Result<downloaded> get(const std::string& url, const std::string& etag = "") {
    return testing::runTask(io_, fetch(Call::background(), deps_, url, etag));
  }
  // The requests the servers took, each noted before its answer went:
  // "<path> if-none-match=<value>".
  std::vector<std::string> hits() {
    std::vector<std::string> out;
    std::istringstream in(fileText(dir_.file("hits.log")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Downloads from here on go through a base dialer that watches their sockets.
  std::shared_ptr<WatchingBase> watchSockets() {
    auto watching = std::make_shared<WatchingBase>(dialer_);
    deps_.dialer = watching;
    return watching;
  }

  boost::asio::io_context io_{1};
  testing::TempDir dir_;
  std::vector<Daemon> daemons_;
  std::string pythonPath_;
  testing::TestCA ca_;
  std::string http_, https_, selfSigned_;
  std::shared_ptr<baseDialer> dialer_ = std::make_shared<baseDialer>();
  std::shared_ptr<resolver> res_ = std::make_shared<resolver>(dialer_);
  fetchDeps deps_;
};

TEST_F(RefreshPeers, TagThenNotModifiedOverHttpAndHttps) {
  const std::string want = fileText(refreshData() / "domains.txt");
  for (const std::string& origin : {http_, https_}) {
    SCOPED_TRACE(origin);
    const std::string url = origin + "/file/domains.txt";
    auto full = get(url);
    ASSERT_TRUE(testing::succeeded(full));
    EXPECT_EQ(full->content, want);
    EXPECT_EQ(full->etag, "\"domains.txt-v1\"");
    EXPECT_FALSE(full->notModified);
    auto same = get(url, full->etag);
    ASSERT_TRUE(testing::succeeded(same));
    EXPECT_TRUE(same->notModified);
    EXPECT_EQ(same->content, "");
    EXPECT_EQ(same->etag, "\"domains.txt-v1\"");
    // Another tag gets the content again.
    auto other = get(url, "\"old\"");
    ASSERT_TRUE(testing::succeeded(other));
    EXPECT_EQ(other->content, want);
  }
  const std::vector<std::string> round = {
      "/file/domains.txt if-none-match=",
      "/file/domains.txt if-none-match=\"domains.txt-v1\"",
      "/file/domains.txt if-none-match=\"old\"",
  };
  std::vector<std::string> want2 = round;
  want2.insert(want2.end(), round.begin(), round.end());
  EXPECT_EQ(hits(), want2);
}

TEST_F(RefreshPeers, SizeLimitByLengthAndChunked) {
  struct Case {
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/bytes/20971520", true},
      {"/bytes/20971521", false},
      {"/chunked/20971520", true},
      {"/chunked/20971521", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = get(http_ + c.path);
    if (c.ok) {
      ASSERT_TRUE(testing::succeeded(got));
      EXPECT_EQ(got->content.size(), kMaxDownload);
      EXPECT_EQ(got->content.find_first_not_of('a'), std::string::npos);
      EXPECT_EQ(got->etag, "");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "the file is larger than 20 MB");
    }
  }
}

TEST_F(RefreshPeers, FailuresShowOnlySchemeAndHost) {
  testing::ClosedPort closedPort(testing::Proto::tcp);
  const uint16_t closed = closedPort.port();
  struct Case {
    std::string url;
    std::string want;  // the message, or its beginning when it ends with "..."
  };
  const std::vector<Case> cases = {
      {http_ + "/missing", "the server answered 404 File not found"},
      {"ftp://127.0.0.1/x", "only http and https addresses can be fetched"},
      {"HTTP://127.0.0.1/x", "only http and https addresses can be fetched"},
      {"", "only http and https addresses can be fetched"},
      {"http://%zz/x", "invalid address the address"},
      {"http:///no-host", "invalid address the address"},
      {fmt::format("https://user:pw@127.0.0.1:{}/secret/path?token=abc", closed),
       fmt::format("download from https://127.0.0.1:{} failed: ...", closed)},
      {selfSigned_ + "/file/domains.txt?key=k",
       "download from " + selfSigned_ + " failed: TLS handshake: ..."},
      {http_ + "/redirect/11", "download from " + http_ + " failed: stopped after 10 redirects"},
      {https_ + "/to?" + http_ + "/file/domains.txt",
       "download from " + https_ + " failed: redirect from https to http refused"},
      {http_ + "/to?ftp://127.0.0.1/x",
       "download from " + http_ + " failed: only http and https addresses can be fetched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = get(c.url);
    ASSERT_FALSE(got);
    const std::string msg = got.error().message();
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 3))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    for (const char* secret : {"user", "pw", "secret", "token", "key=", "/file"}) {
      EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
    }
  }
}

TEST_F(RefreshPeers, RedirectsFollowedUpToTen) {
  auto ten = get(http_ + "/redirect/10");
  ASSERT_TRUE(testing::succeeded(ten));
  EXPECT_EQ(ten->content, "ok\n");
  // From http to https: followed, the tag of the final answer kept.
  auto up = get(http_ + "/to?" + https_ + "/file/hostport.txt");
  ASSERT_TRUE(testing::succeeded(up));
  EXPECT_EQ(up->content, fileText(refreshData() / "hostport.txt"));
  EXPECT_EQ(up->etag, "\"hostport.txt-v1\"");
  auto hops = hits();
  ASSERT_EQ(hops.size(), 13u);
  EXPECT_EQ(hops[0], "/redirect/10 if-none-match=");
  EXPECT_EQ(hops[10], "/redirect/0 if-none-match=");
}

TEST_F(RefreshPeers, NamesThroughTheProfilesDNS) {
  REQUIRE_PROGRAM(dnsmasq, "dnsmasq");
  auto dns = testing::startDnsmasq(daemons_, dir_, {"rules.test,127.0.0.1"});
  ASSERT_TRUE(dns);
  res_->configure({fmt::format("127.0.0.1:{}", *dns)});
  const std::string port = http_.substr(http_.rfind(':') + 1);
  auto got = get(fmt::format("http://rules.test:{}/file/domains.txt", port));
  ASSERT_TRUE(testing::succeeded(got));
  EXPECT_EQ(got->content, fileText(refreshData() / "domains.txt"));

  auto missing = get(fmt::format("http://missing.test:{}/x", port));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      fmt::format("download from http://missing.test:{} failed: look up missing.test: ", port)))
      << missing.error().message();
}

TEST_F(RefreshPeers, CancelledDuringTheBody) {
  auto watching = watchSockets();
  auto [call, cancel] = Call::background().withCancel();
  testing::Background<Result<downloaded>> running(io_.get_executor(),
                                                  fetch(call, deps_, http_ + "/stall", ""));
  // The server logs the request once the client's system holds all it sent: the cancel
  // comes once the download has read that and waits for the rest of the body.
  ASSERT_TRUE(testing::waitUntil(io_, [&] { return hits().size() == 1; }));
  ASSERT_TRUE(testing::waitUntil(io_, [&] { return watching->readAllThatCame(); }));
  cancel();
  auto got = testing::runTask(io_, running.result());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
}

// The time limits, on the engine clock.
class RefreshLimits : public RefreshPeers {
 protected:
  // The download is still running a second before the limit and fails with want at it.
  void endsAtLimit(testing::Background<Result<downloaded>>& running, base::Duration limit,
                   const std::string& want) {
    clock_.advance(limit - 1s);
    testing::runTask(io_, testing::settle());
    EXPECT_FALSE(running.done());
    clock_.advance(1s);
    auto got = testing::runTask(io_, running.result());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
  }

  testing::ManualClock clock_;
};

TEST_F(RefreshLimits, HandshakeNeverAnswered) {
  SilentPeer peer;
  const std::string origin = fmt::format("https://127.0.0.1:{}", peer.port());
  testing::Background<Result<downloaded>> running(io_.get_executor(),
                                                  fetch(Call::background(), deps_, origin, ""));
  ASSERT_TRUE(testing::waitUntil(io_, [&] { return peer.heard(); }));
  endsAtLimit(running, kHandshakeLimit,
              "download from " + origin + " failed: TLS handshake: context deadline exceeded");
}

TEST_F(RefreshLimits, BodyThatStalls) {
  auto watching = watchSockets();
  testing::Background<Result<downloaded>> running(
      io_.get_executor(), fetch(Call::background(), deps_, https_ + "/stall", ""));
  // As in CancelledDuringTheBody: the download reads all that came and waits for the rest
  // (socket work only; the engine clock stands still).
  ASSERT_TRUE(testing::waitUntil(io_, [&] { return hits().size() == 1; }));
  ASSERT_TRUE(testing::waitUntil(io_, [&] { return watching->readAllThatCame(); }));
  // A failed read of the body is its own error, without the download's prefix.
  endsAtLimit(running, kRequestLimit, "context deadline exceeded");
}

}  // namespace
}  // namespace orvo::proxy::service

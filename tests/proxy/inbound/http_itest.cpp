// The HTTP side of the local proxy port with real peers: curl as the client, nginx as the
// origin (files, WebDAV uploads, gzip in chunks), reached through a handler that dials
// directly; and a WebSocket echo origin behind a protocol switch.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/outbound/direct.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace orvo::proxy::inbound {
namespace {

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Dials every request directly, except the host "blocked.example", which a rule blocks.
class RecordingHandler final : public Handler {
 public:
  // Records the request under the lock before checking anything, so a blocked request is listed
  // too; Dial runs on the Port's loop thread while tests read the list from their own thread.
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call call, Request r) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    // The prefix carries the trailing colon, so any port of that host is refused; the
    // BlockedRequest test expects the 403 page this ends in.
    if (r.Dst.starts_with("blocked.example:")) co_return base::fail(ErrBlocked());
    std::string network = "tcp";
    co_return co_await direct_.DialContext(call, network, r.Dst);
  }
  // Datagram relays ignore the request and come straight from the direct dialer.
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call call, Request) override {
    co_return co_await direct_.ListenPacket(call);
  }
  // Returns a copy taken under the lock, so the caller never reads the vector while Dial appends
  // to it.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<Request> requests_;
  // Every allowed dial goes here, over a plain system base, so requests reach the real origin
  // unchanged.
  outbound::directDialer direct_{std::make_shared<outbound::SystemBase>()};
};

// The local proxy port served on a loop thread of its own, so that the test's thread can
// run clients that block.
class Port {
 public:
  // Port 0 lets the system pick a free loopback port, read back for clients; a failed listen
  // throws because a constructor has no result to report it in. cancel_ is stored before the loop
  // thread starts, so the destructor always has it.
  explicit Port(Options o) {
    auto l = base::listenTcp(io_.get_executor(), {asio::ip::address_v4::loopback(), 0});
    if (!l) throw std::runtime_error(l.error().message());
    port = l->local_endpoint().port();
    auto [call, cancel] = base::Call().withCancel();
    cancel_ = cancel;
    // The completion handler drops Serve's status and any exception; these tests judge the port
    // only by what clients and the handler see.
    asio::co_spawn(
        io_, Serve(call, std::make_shared<base::TcpListener>(std::move(*l)), handler, std::move(o)),
        [](std::exception_ptr, base::Status) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  // The cancel runs on the loop thread through post, next to Serve, and join returns only once io_
  // runs out of work, so Serve and its sessions have ended before the handler and io_ go away.
  ~Port() {
    asio::post(io_, [c = cancel_] { c(); });
    thread_.join();
  }

  // The proxy address to pass to curl's -x.
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }

  uint16_t port = 0;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();

 private:
  asio::io_context io_{1};
  base::Call::CancelFn cancel_;
  std::thread thread_;
};

// -sS keeps curl quiet except for errors, and --max-time 15 sits below the 30 s process timeout,
// so curl's own limit normally ends a stuck request first.
base::ProcessResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-sS", "--max-time", "15"});
  return base::runProcess(base::Call(), "curl", args,
                          {.env = base::processEnv(), .waitDelay = 2s, .timeout = 30s});
}

// nginx serving a folder of files on a free port, with WebDAV PUT into "up/" and gzip for
// text (sent in chunks, its length unknown in advance).
class Nginx : public ::testing::Test {
 protected:
  // big.txt holds 20000 lines of about 30 bytes each, roughly 600 KB, big enough for nginx to gzip
  // it and send it in chunks.
  void SetUp() override {
    REQUIRE_PROGRAM(path, "nginx");
    REQUIRE_PROGRAM(curl, "curl");
    std::filesystem::create_directories(dir_.file("www/up"));
    dir_.write("www/hello.txt", "hello-peer\n");
    for (int i = 0; i < 20000; ++i) text_ += fmt::format("line {} of a text to compress\n", i);
    dir_.write("www/big.txt", text_);
    // The callback receives the chosen port and writes the config for it; in the format string {0}
    // is the temp folder, {1} the port, {2} the optional IPv6 listen line, and doubled braces are
    // literal braces.
    auto port = orvo::testing::startOnFreePort(daemons_, dir_, "nginx", orvo::testing::Serves::tcp,
                                               [&](uint16_t at) {
      // On ::1 too: a test names the origin "localhost".
      std::string v6 = orvo::testing::hasIPv6Loopback()
                           ? fmt::format("listen [::1]:{};", at)
                           : std::string();
      std::string conf = dir_.write("nginx.conf", fmt::format(R"(daemon off;
user root root;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  default_type application/octet-stream;
  types {{ text/plain txt; }}
  gzip on;
  gzip_types text/plain;
  server {{
    listen 127.0.0.1:{1};
    {2}
    root {0}/www;
    location /up/ {{ dav_methods PUT; }}
  }}
}}
)",
                                                              dir_.path(), at, v6));
      // -e points nginx's early error log into the temp folder too.
      return std::vector<std::string>{*path, "-c", conf, "-e", dir_.file("error.log")};
    });
    ASSERT_TRUE(port);
    webPort = *port;
  }
  void TearDown() override { daemons_.clear(); }

  // The same origin under another host name, for example "localhost", makes the handler see a
  // different Dst with the same port.
  std::string web(std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}", host, webPort);
  }

  orvo::testing::TempDir dir_;
  std::string text_;
  uint16_t webPort = 0;

 private:
  std::vector<orvo::testing::Daemon> daemons_;
};

// The Dst of each request, in the order they were dialed.
std::vector<std::string> dialedTo(const std::vector<Request>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Dst);
  return out;
}

TEST_F(Nginx, KeepAliveDialsOncePerHostInARow) {
  Port p({});
  auto r = curl(
      {"-x", p.url(), web() + "/hello.txt", web() + "/hello.txt", web("localhost") + "/hello.txt"});
  ASSERT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
  EXPECT_EQ(r.out, "hello-peer\nhello-peer\nhello-peer\n");
  auto reqs = p.handler->requests();
  EXPECT_EQ(dialedTo(reqs), (std::vector<std::string>{fmt::format("127.0.0.1:{}", webPort),
                                                      fmt::format("localhost:{}", webPort)}));
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Src, reqs[1].Src) << "one client connection";
  EXPECT_EQ(reqs[0].Protocol, "http");
}

// -p makes curl tunnel through CONNECT instead of sending absolute URLs, which the handler sees as
// "http-connect".
TEST_F(Nginx, ConnectTunnel) {
  Port p({});
  auto r = curl({"-p", "-x", p.url(), web() + "/hello.txt"});
  ASSERT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
  EXPECT_EQ(r.out, "hello-peer\n");
  auto reqs = p.handler->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Protocol, "http-connect");
  EXPECT_EQ(reqs[0].Dst, fmt::format("127.0.0.1:{}", webPort));
}

// Each case gets a fresh Port, so requests from one case never count in the next. With -o
// /dev/null and -w %{http_code}, curl's output is only the final status.
TEST_F(Nginx, SignIn) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string code;  // the status curl ends with
    std::string user;  // of the request the handler got; none when empty
  };
  const Case cases[] = {
      {"Good", {"--proxy-user", "alice:s3cret"}, "200", "alice"},
      {"Wrong", {"--proxy-user", "alice:guess"}, "407", ""},
      {"Missing", {}, "407", ""},
      // curl asks without credentials first, gets 407 and asks again on that connection.
      {"AfterAChallenge", {"--proxy-anyauth", "--proxy-user", "alice:s3cret"}, "200", "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port p({.Username = "alice", .Password = "s3cret"});
    std::vector<std::string> args = {"-x", p.url(), "-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(web() + "/hello.txt");
    auto r = curl(args);
    ASSERT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
    EXPECT_EQ(r.out, c.code);
    auto reqs = p.handler->requests();
    if (c.user.empty()) {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].User, c.user);
    }
  }
}

// -0 forces HTTP/1.0 and -D - prints the response headers to the output. Without keep-alive, the
// reply carries Connection: close and the second URL needs a new client connection, so there are
// two dials from different sources. With keep-alive both go over one dial.
TEST_F(Nginx, Http10) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool oneConnection;
  };
  const Case cases[] = {{"WithoutKeepAlive", {}, false},
                        {"WithKeepAlive", {"-H", "Connection: keep-alive"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port p({});
    std::vector<std::string> args = {"-0", "-x", p.url(), "-D", "-"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {web() + "/hello.txt", web() + "/hello.txt"});
    auto r = curl(args);
    ASSERT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
    EXPECT_EQ(r.out.find("Connection: close") != std::string::npos, !c.oneConnection) << r.out;
    auto reqs = p.handler->requests();
    ASSERT_EQ(reqs.size(), c.oneConnection ? 1u : 2u);
    if (!c.oneConnection) {
      EXPECT_NE(reqs[0].Src, reqs[1].Src);
    }
  }
}

// A 100000-byte body sent without credentials must still end in a 407 with Connection: close and
// no dial; only the output is checked, not how curl ended.
TEST_F(Nginx, LongPostWithoutSignInIsRefusedAndClosed) {
  Port p({.Username = "alice", .Password = "s3cret"});
  std::string body = dir_.write("post.bin", std::string(100000, 'p'));
  auto r = curl({"-x", p.url(), "-D", "-", "-o", "/dev/null", "--data-binary", "@" + body,
                 web() + "/hello.txt"});
  EXPECT_NE(r.out.find("HTTP/1.1 407 Proxy Authentication Required"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find("Connection: close"), std::string::npos) << r.out;
  EXPECT_TRUE(p.handler->requests().empty());
}

// Each case PUTs the roughly 600 KB text into up/ through nginx's WebDAV, which answers 201
// Created. Comparing with == inside EXPECT_TRUE keeps the large strings out of a failure message.
TEST_F(Nginx, Uploads) {
  struct Case {
    std::string name;
    std::string header;
  };
  const Case cases[] = {{"ExpectContinue", "Expect: 100-continue"},
                        {"Chunked", "Transfer-Encoding: chunked"}};
  std::string file = dir_.write("upload.bin", text_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port p({});
    auto r = curl({"-x", p.url(), "-H", c.header, "-T", file, "-w", "%{http_code}", "-o",
                   "/dev/null", web() + "/up/" + c.name});
    ASSERT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
    EXPECT_EQ(r.out, "201");
    EXPECT_TRUE(dir_.read("www/up/" + c.name) == text_) << "the upload arrived changed";
  }
}

// --compressed asks for gzip and decodes it, so the output equals the plain text only if the
// chunked, compressed body passed through intact.
TEST_F(Nginx, ChunkedDownloadAndHead) {
  Port p({});
  auto r = curl({"-x", p.url(), "--compressed", "-D", dir_.file("headers"), web() + "/big.txt"});
  ASSERT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
  EXPECT_TRUE(r.out == text_) << "the download arrived changed";
  std::string headers = dir_.read("headers");
  EXPECT_NE(headers.find("Transfer-Encoding: chunked"), std::string::npos) << headers;

  auto head = curl({"-x", p.url(), "-I", web() + "/hello.txt"});
  ASSERT_FALSE(head.runErr) << head.runErr.message() << ": " << head.err;
  EXPECT_TRUE(head.out.starts_with("HTTP/1.1 200 OK")) << head.out;
  // 11 is the length of "hello-peer\n"; the HEAD reply must keep it although no body follows.
  EXPECT_NE(head.out.find("Content-Length: 11"), std::string::npos) << head.out;
}

TEST_F(Nginx, BlockedRequest) {
  Port p({});
  // " %{http_code}" appends a space and the status after the body, so one string checks both the
  // page and its 403.
  auto r = curl({"-x", p.url(), "-w", " %{http_code}", "http://blocked.example/"});
  ASSERT_FALSE(r.runErr) << r.runErr.message() << ": " << r.err;
  EXPECT_EQ(r.out, "Orvo Proxy Manager: blocked by a rule\n 403");
}

// A WebSocket origin on its own thread: answers the handshake with 101 and echoes every
// message of one client until it closes.
class EchoOrigin {
 public:
  // Serves a single client with blocking calls on its own thread; replies use the frame type of
  // the message received, text or binary.
  EchoOrigin() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept(ec);
      if (ec) return;
      for (;;) {
        boost::beast::flat_buffer buf;
        ws.read(buf, ec);
        if (ec) return;
        ws.text(ws.got_text());
        ws.write(buf.data(), ec);
        if (ec) return;
      }
    });
  }
  // join returns once the echo loop ends, which happens when the client closes the WebSocket or
  // any read or write fails.
  ~EchoOrigin() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  uint16_t port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The WebSocket handshake goes to the proxy port as an absolute-URL request, and the port must
// relay the 101 switch and then the raw frames both ways.
TEST(HttpWebSocket, UpgradeThroughThePort) {
  EchoOrigin origin;
  Port p({});
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), p.port});
  std::string host = fmt::format("127.0.0.1:{}", origin.port);
  // The request goes to the proxy, so its target is the absolute URL.
  ws.handshake(host, fmt::format("http://{}/chat", host));
  // The 100000-byte message spans many reads, so the relay is checked past a single buffer.
  for (std::string msg : {std::string("hello"), std::string(100000, 'w')}) {
    ws.write(asio::buffer(msg));
    boost::beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_TRUE(boost::beast::buffers_to_string(buf.data()) == msg);
  }
  ws.close(websocket::close_code::normal);
  auto reqs = p.handler->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // One dial to the origin with Protocol "http": the upgrade goes through the plain request path,
  // not through CONNECT.
  EXPECT_EQ(reqs[0].Dst, host);
  EXPECT_EQ(reqs[0].Protocol, "http");
}

}  // namespace
}  // namespace orvo::proxy::inbound

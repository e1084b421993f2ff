// The HTTP forwarding client against real proxies: tinyproxy (BasicAuth) and squid
// (basic_ncsa_auth) carrying the 10 MiB file of nginx, two requests on one connection, a
// wrong password's answer, a chunked upload with a trailer to an origin of the test, a
// WebSocket-style Upgrade through squid, and tinyproxy behind a TLS front of the test.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/relay.hpp"
#include "base/socket_stream.hpp"
#include "base/tls.hpp"
#include "peer_fixture.hpp"
#include "proxy/outbound/httpforward.hpp"
#include "support/async_test.hpp"
#include "support/tls_certs.hpp"

namespace orvo::proxy::outbound {
namespace {

using testing::runTask;
using testing::succeeded;

// The origin of the test: a POST's body (Content-Length or chunked, trailers read and
// dropped) is answered with its SHA-256; a request with "Upgrade: websocket" is answered
// with 101 and then everything is echoed raw.
constexpr std::string_view kOrigin = R"(import hashlib, socket, sys, threading
def serve(c):
    f = c.makefile('rb')
    while True:
        line = f.readline()
        if not line:
            return
        hdrs = {}
        while True:
            h = f.readline()
            if h in (b'\r\n', b'\n', b''):
                break
            k, _, v = h.decode('latin-1').partition(':')
            hdrs[k.strip().lower()] = v.strip()
        if hdrs.get('upgrade', '').lower() == 'websocket':
            c.sendall(b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n')
            while True:
                x = f.read1(65536)
                if not x:
                    return
                c.sendall(x)
        body = b''
        if 'chunked' in hdrs.get('transfer-encoding', '').lower():
            while True:
                size = int(f.readline().split(b';')[0].strip(), 16)
                if size == 0:
                    while f.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    break
                body += f.read(size)
                f.readline()
        else:
            body = f.read(int(hdrs.get('content-length', '0')))
        sha = hashlib.sha256(body).hexdigest().encode()
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(sha) + sha)
s = socket.socket()
s.bind(('127.0.0.1', 0))
s.listen(16)
print('port %d' % s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// Reads HTTP responses one after another from a connection.
class responseReader {
 public:
  // Bytes read past the end of one response stay in buf_ between calls, so a second answer that
  // arrives together with the first is kept for the next call.
  explicit responseReader(base::StreamPtr c) : c_(std::move(c)) {}

  // The next response's header and body (by Content-Length; without one, up to the end).
  base::Task<base::Result<std::pair<std::string, std::string>>> next() {
    // Reads until the blank line that ends the header; any fill failure before that, end of stream
    // included, fails the call.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (auto st = co_await fill(); !st) co_return base::fail(st.error());
    }
    // The header keeps its four-byte terminator, and the erase leaves buf_ starting at the first
    // body byte.
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    // A lowercased copy makes the header-name match case-insensitive; the leading "\r\n" in the
    // search ties the match to a line start, so a name such as "x-content-length" is not taken.
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto cl = lower.find("\r\ncontent-length:");
    if (cl == std::string::npos) {
      // Without a length the body runs to the end of the stream: only ErrEOF ends the loop
      // normally, any other read error fails the call, and buf_ is left empty.
      for (;;) {
        auto st = co_await fill();
        if (!st) {
          if (base::is(st.error(), base::ErrEOF())) break;
          co_return base::fail(st.error());
        }
      }
      co_return std::make_pair(head, std::exchange(buf_, {}));
    }
    // 17 is the length of "\r\ncontent-length:"; stoul skips the leading space and stops at the
    // "\r", so " 11\r\n" gives 11.
    size_t n = std::stoul(lower.substr(cl + 17));
    // Bytes past n stay in buf_ for the next call to next().
    while (buf_.size() < n) {
      if (auto st = co_await fill(); !st) co_return base::fail(st.error());
    }
    std::string body = buf_.substr(0, n);
    buf_.erase(0, n);
    co_return std::make_pair(head, body);
  }

  // Lets a caller parse bytes that are not an HTTP response, and add to them with fill(), without
  // going through next().
  std::string& buffer() { return buf_; }

  // Each call does one readSome of at most 64 KiB and appends what it got; a read error, end of
  // stream included, is returned unchanged.
  base::Task<base::Status> fill() {
    std::vector<char> b(64 * 1024);
    auto n = co_await c_->readSome(asio::buffer(b));
    if (!n) co_return base::fail(n.error());
    buf_.append(b.data(), *n);
    co_return base::ok();
  }

 private:
  base::StreamPtr c_;
  std::string buf_;
};

class HTTPForwardPeers : public peers::PeerTest {
 protected:
  // Every dialer made here is for proxy ID "h" at 127.0.0.1. set defaults to the fixture's set_,
  // and a TLS client context is built from that set's RootCAs only when tls is given; if building
  // it fails, the failure is recorded and the dialer is still made without a context.
  DialerPtr dialer(uint16_t port, std::string user, std::string password,
                   std::optional<model::TLS> tls = std::nullopt, SetCorePtr set = nullptr) {
    model::Proxy p;
    p.ID = "h";
    p.Type = "http";
    p.Host = "127.0.0.1";
    p.Port = port;
    p.Username = std::move(user);
    p.Password = std::move(password);
    p.TLS = std::move(tls);
    if (!set) set = set_;
    std::shared_ptr<const base::TlsClientContext> conf;
    if (p.TLS) {
      auto c = tlsConfig(set->options().RootCAs, false, p);
      EXPECT_TRUE(succeeded(c));
      if (c) conf = *c;
    }
    return std::make_shared<httpDialer>(proxyBase(set, p, set->fwdDirect(), conf));
  }

  std::optional<uint16_t> tinyproxy() { return startTinyproxy(); }

  // Returns nullopt when squid is not available; basic auth checks an htpasswd file holding
  // sqbasic's password, and WebSocket upgrade requests are allowed so the Upgrade test can pass
  // through.
  std::optional<uint16_t> squidBasic() {
    if (!testing::requirePeer("squid")) return std::nullopt;
    return squid("basic", {"auth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                               htpasswd("sqbasic", "sq-pass-1"),
                           "auth_param basic children 2", "auth_param basic realm peer-squid",
                           "http_upgrade_request_protocols WebSocket allow all"});
  }

  std::optional<uint16_t> origin() {
    auto python = testing::requirePeer("python3");
    if (!python) return std::nullopt;
    // The script binds port 0 and prints "port N" once it is listening.
    std::string script = dir_.write("origin.py", std::string(kOrigin));
    return testing::startTellingPort(daemons_, dir_, "origin", {*python, script});
  }

  // Requests written one after another on one connection through d, each answered before
  // the next goes: the answers.
  base::Result<std::vector<std::pair<std::string, std::string>>> exchange(
      const DialerPtr& d, std::string address, std::vector<std::string> requests) {
    // The lambda captures by reference, which relies on runTask running the task to completion
    // before exchange returns.
    return runTask(
        io_, [&]() -> base::Task<base::Result<std::vector<std::pair<std::string, std::string>>>> {
          auto c = co_await d->DialContext(base::Call(), "tcp", address);
          if (!c) co_return base::fail(c.error());
          // One reader serves every request, so bytes of a later answer that arrive early remain
          // buffered.
          responseReader r(*c);
          std::vector<std::pair<std::string, std::string>> out;
          // A request is written only after the previous answer has been read in full; a failure
          // at any step fails the whole exchange and drops the answers already read.
          for (const auto& req : requests) {
            auto w = co_await (*c)->writeAll(asio::buffer(req));
            if (!w) co_return base::fail(w.error());
            auto got = co_await r.next();
            if (!got) co_return base::fail(got.error());
            out.push_back(std::move(*got));
          }
          (*c)->close();
          co_return out;
        }());
  }

  // The big-file, keep-alive and wrong-password checks through a proxy on port that
  // answers a wrong password with status refused. keepsAlive: the proxy keeps a client's
  // connection open between requests (tinyproxy ends it after each answer).
  void commonChecks(uint16_t port, const std::string& user, const std::string& password,
                    int refused, bool keepsAlive) {
    auto nginx = startNginx();
    ASSERT_TRUE(nginx);
    std::string at = fmt::format("127.0.0.1:{}", *nginx);
    EXPECT_TRUE(succeeded(fetchBigFile(dialer(port, user, password), at)));
    // "h" is the ID that dialer() gives the proxy.
    EXPECT_EQ(set_->health().get("h").status(), "ok");

    std::string get = fmt::format("GET /hello.txt HTTP/1.1\r\nHost: {}\r\n\r\n", at);
    std::vector<std::string> requests{get};
    // Only one request goes out when keepsAlive is false, because a second request on a connection
    // the proxy has ended would fail.
    if (keepsAlive) requests.push_back(get);
    auto two = exchange(dialer(port, user, password), at, requests);
    ASSERT_TRUE(succeeded(two));
    ASSERT_EQ(two->size(), requests.size());
    for (const auto& [head, body] : *two) {
      EXPECT_EQ(statusCode(head), 200) << head;
      EXPECT_EQ(body, "hello-peer\n");
    }

    // The exchange still succeeds with a wrong password: the refusal is an ordinary HTTP answer
    // that responseReader reads, and only its status is checked.
    auto wrong = exchange(dialer(port, user, "nope"), at, {get});
    ASSERT_TRUE(succeeded(wrong));
    EXPECT_EQ(statusCode((*wrong)[0].first), refused) << (*wrong)[0].first;
  }
};

TEST_F(HTTPForwardPeers, Tinyproxy) {
  auto port = tinyproxy();
  ASSERT_TRUE(port);
  commonChecks(*port, "tpuser", "tp-pass-1", 401, false);
}

TEST_F(HTTPForwardPeers, Squid) {
  auto port = squidBasic();
  ASSERT_TRUE(port);
  commonChecks(*port, "sqbasic", "sq-pass-1", 407, true);
}

TEST_F(HTTPForwardPeers, SquidChunkedUploadAndUpgrade) {
  auto port = squidBasic();
  ASSERT_TRUE(port);
  auto o = origin();
  ASSERT_TRUE(o);
  std::string at = fmt::format("127.0.0.1:{}", *o);
  auto d = dialer(*port, "sqbasic", "sq-pass-1");

  // A chunked body with an extension and a trailer, in several writes.
  std::string part1(3000, 'a'), part2 = "tail";
  // Chunk sizes are written in hex: 3000 becomes "bb8" and 4 becomes "4"; the first chunk carries
  // an extension, and the zero chunk is followed by the X-Sum trailer and a blank line.
  std::string post = fmt::format(
      "POST /upload HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n",
      at);
  std::string body = fmt::format("{:x};ext=1\r\n{}\r\n{:x}\r\n{}\r\n0\r\nX-Sum: 1\r\n\r\n",
                                 part1.size(), part1, part2.size(), part2);
  auto up = runTask(io_, [&]() -> base::Task<base::Result<std::string>> {
    auto c = co_await d->DialContext(base::Call(), "tcp", at);
    if (!c) co_return base::fail(c.error());
    // body is 3037 bytes (11 + 3000 + 2 + 3 + 4 + 2 + 3 + 10 + 2), so it goes out as four writes
    // of 1000, 1000, 1000 and 37 bytes, with the request header in front of the first one; chunk
    // boundaries therefore fall inside writes.
    for (size_t i = 0; i < body.size(); i += 1000) {
      std::string piece = (i == 0 ? post : std::string()) + body.substr(i, 1000);
      auto w = co_await (*c)->writeAll(asio::buffer(piece));
      if (!w) co_return base::fail(w.error());
    }
    responseReader r(*c);
    // The connection is closed whether or not an answer was read.
    auto got = co_await r.next();
    (*c)->close();
    if (!got) co_return base::fail(got.error());
    // A status other than 200 fails with the whole header as the error text.
    if (statusCode(got->first) != 200) co_return base::fail(got->first);
    co_return got->second;
  }());
  ASSERT_TRUE(succeeded(up));
  // The origin ignores the extension and the trailer, so the expected hash covers only the 3004
  // data bytes.
  EXPECT_EQ(*up, testing::sha256Hex(part1 + part2));

  // An Upgrade: the frame written at once behind the request waits for the 101, then the
  // connection carries raw bytes both ways.
  auto echoed = runTask(io_, [&]() -> base::Task<base::Result<std::string>> {
    auto c = co_await d->DialContext(base::Call(), "tcp", at);
    if (!c) co_return base::fail(c.error());
    std::string req = fmt::format(
        "GET /ws HTTP/1.1\r\nHost: {}\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        at);
    std::string frame = "\x81\x05hello";
    // The origin echoes everything after its 101, so the 7-byte frame comes back only if it
    // reaches the origin after the upgrade.
    auto w = co_await (*c)->writeAll(asio::buffer(req + frame));
    if (!w) co_return base::fail(w.error());
    responseReader r(*c);
    // The raw buffer is read here instead of next(), because a 101 carries no Content-Length and
    // next() would wait for the end of the stream.
    std::string& buf = r.buffer();
    while (buf.find("\r\n\r\n") == std::string::npos) {
      if (auto st = co_await r.fill(); !st) co_return base::fail(st.error());
    }
    if (statusCode(buf) != 101) co_return base::fail(buf);
    // Drops the 101 header and leaves any bytes already echoed at the front of buf.
    buf.erase(0, buf.find("\r\n\r\n") + 4);
    // The explicit length of 6 leaves out the terminating NUL that asio::buffer would include for
    // the whole literal.
    w = co_await (*c)->writeAll(asio::buffer("\x16\x03 raw", 6));
    if (!w) co_return base::fail(w.error());
    // Waits for 7 + 6 = 13 bytes: the echoed frame followed by the raw bytes.
    while (buf.size() < frame.size() + 6) {
      if (auto st = co_await r.fill(); !st) co_return base::fail(st.error());
    }
    (*c)->close();
    co_return buf;
  }());
  ASSERT_TRUE(succeeded(echoed));
  // Exact equality also shows that nothing beyond those 13 bytes was buffered.
  EXPECT_EQ(*echoed, std::string("\x81\x05hello") + "\x16\x03 raw");
}

// tinyproxy behind a TLS front of the test, trusted through the proxy's tls settings.
TEST_F(HTTPForwardPeers, TinyproxyBehindTLS) {
  auto port = tinyproxy();
  ASSERT_TRUE(port);
  auto nginx = startNginx();
  ASSERT_TRUE(nginx);
  // Being static, the authority is created once and reused by later runs of this test in the same
  // process.
  static const testing::TestCA ca;
  auto server = testing::serverContext(ca.issue({.dnsNames = {"proxy.test"}}));
  // Port 0 lets the system choose a free port, which is read back from the bound socket.
  auto front = base::listenTcp(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(succeeded(front));
  uint16_t frontPort = front->local_endpoint().port();
  auto listener = std::make_shared<base::TcpListener>(std::move(*front));
  uint16_t tinyPort = *port;
  // The accept loop runs in the background and ends when accept fails, which the listener->close()
  // at the end of the test causes. Each connection goes through a TLS handshake with the server
  // context, then a plain TCP connection to tinyproxy, then a relay between the two; a failure at
  // any step drops that connection.
  base::spawn(io_.get_executor(), "tls front",
              [](std::shared_ptr<base::TcpListener> l, std::shared_ptr<SSL_CTX> ctx,
                 uint16_t to) -> base::Task<void> {
                auto ex = co_await asio::this_coro::executor;
                for (;;) {
                  auto c = co_await l->accept(ex);
                  if (!c) co_return;
                  base::spawn(ex, "tls front conn",
                              [](base::StreamPtr s, std::shared_ptr<SSL_CTX> connCtx,
                                 uint16_t upPort) -> base::Task<void> {
                                auto tls = co_await testing::tlsAccept(base::Call(), s, connCtx);
                                if (!tls) co_return;
                                asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                                                           upPort);
                                auto up = co_await base::connectTcp(base::Call(), ep);
                                if (!up) co_return;
                                auto r = co_await base::relay(base::Call(), *tls, *up);
                                (void)r;
                              }(*c, ctx, to));
                }
              }(listener, server, tinyPort));

  // A separate set whose RootCAs is the test authority; the fixture's set_ is not given it, which
  // the untrusted dial below relies on.
  Options o;
  o.RootCAs = ca.pool();
  auto set = std::make_shared<setCore>(nullptr, o);
  model::TLS tls;
  tls.ServerName = "proxy.test";
  std::string at = fmt::format("127.0.0.1:{}", *nginx);
  EXPECT_TRUE(succeeded(fetchBigFile(dialer(frontPort, "tpuser", "tp-pass-1", tls, set), at)));

  // Without the authority the proxy's certificate is refused at the dial.
  auto untrusted = dialer(frontPort, "tpuser", "tp-pass-1", tls);
  auto c = runTask(io_, untrusted->DialContext(base::Call(), "tcp", at));
  ASSERT_FALSE(c);
  // The failure is expected at the TLS stage of the dial, not at connect or proxy authentication.
  EXPECT_EQ(base::as<DialError>(c.error())->Stage, Stage::TLS);
  // Closing the listener makes the pending accept fail, which ends the front's loop.
  listener->close();
}

}  // namespace
}  // namespace orvo::proxy::outbound

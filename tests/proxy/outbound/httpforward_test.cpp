// The HTTP forwarding client: the write side's machine driven by byte tables without
// sockets (rewritten headers, body framing, refusals, limits, held bytes around an
// Upgrade answer), the response watch, the connection against a scripted proxy through the
// protocol check, a verdict that comes while a write holds the lock, the stream conformance
// suite over a switched connection, the HTTPS refusal seen through TLS, and the machine
// across threads.
#include "proxy/outbound/httpforward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "base/memory_pipe.hpp"
#include "base/tls.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/protocol_check.hpp"
#include "support/stream_conformance.hpp"
#include "support/tls_certs.hpp"

namespace orvo::proxy::outbound {
namespace {

using testing::runTask;
using testing::succeeded;

constexpr std::string_view kHTTPS =
    "Client requested HTTPS connection. Please define a separate HTTPS proxy for this.";
constexpr std::string_view kNotHTTP =
    "the client did not send an HTTP request, and an HTTP proxy can only carry HTTP";

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Feeds writes to a machine: what it sent in all, and the first error.
struct Fed {
  std::string sent;
  std::string err;
  int writesWithOutput = 0;
};
Fed feed(httpForwardMachine& m, const std::vector<std::string>& writes) {
  Fed f;
  for (const auto& w : writes) {
    auto out = m.write(bytesOf(w));
    if (!out) {
      if (f.err.empty()) f.err = out.error().message();
      continue;
    }
    if (!out->empty()) ++f.writesWithOutput;
    f.sent.append(reinterpret_cast<const char*>(out->data()), out->size());
  }
  return f;
}

TEST(HTTPForward, Authz) {
  EXPECT_EQ(forwardAuthz("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(forwardAuthz("u", ""), "Basic dTo=");  // the colon goes out all the same
  EXPECT_EQ(forwardAuthz("", "pw"), "");           // a password alone sends nothing
}

TEST(HTTPForward, TokensAndStatus) {
  EXPECT_TRUE(isToken("GET"));
  EXPECT_TRUE(isToken("M-SEARCH"));
  EXPECT_TRUE(isToken("!#$%&'*+-.^_`|~"));
  EXPECT_FALSE(isToken(""));
  for (char sep : std::string_view("()<>@,;:\\\"/[]?={} \t\x7f")) {
    EXPECT_FALSE(isToken(std::string("GE") + sep + "T")) << sep;
  }
  EXPECT_FALSE(isToken("G\xc3\x89T"));

  struct Row {
    std::string header;
    int want;
  };
  for (const auto& r : std::vector<Row>{
           {"HTTP/1.1 101 Switching Protocols\r\n\r\n", 101},
           {"HTTP/1.0  200\r\n\r\n", 200},
           {"HTTP/1.1\t404\tNot Found\r\nX: y\r\n\r\n", 404},
           {"HTTP/1.1 1011 x\r\n\r\n", 0},
           {"HTTP/1.1 10a\r\n\r\n", 0},
           {"HTTP/1.1\r\n\r\n", 0},
           {"ICY 200 OK\r\n\r\n", 0},
           {"", 0},
       }) {
    EXPECT_EQ(statusCode(r.header), r.want) << testing::hex(r.header);
  }
}

// One request through a fresh machine: the bytes the proxy gets, or the refusal.
struct RequestRow {
  RequestRow(std::string n, std::string host, std::string a, std::vector<std::string> w,
             std::string s, std::string e = "", int st = 0)
      : name(std::move(n)),
        defHost(std::move(host)),
        authz(std::move(a)),
        writes(std::move(w)),
        sent(std::move(s)),
        err(std::move(e)),
        state(st) {}
  std::string name;
  std::string defHost;
  std::string authz;
  std::vector<std::string> writes;
  std::string sent;  // all the proxy received
  std::string err;   // the first refusal, "" for none
  int state = 0;     // where the machine ends
};

void runRows(const std::vector<RequestRow>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    httpForwardMachine m(r.defHost.empty() ? "example.net:80" : r.defHost, r.authz);
    auto f = feed(m, r.writes);
    EXPECT_EQ(f.err, r.err);
    EXPECT_EQ(f.sent, r.sent);
    EXPECT_EQ(m.state(), r.state);
  }
}

TEST(HTTPForward, RequestHeaders) {
  const std::string authz = forwardAuthz("u", "p");
  runRows({
      {"origin form with Host",
       "",
       authz,
       {"GET /a?b=c HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n"},
       "GET http://h/a?b=c HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nProxy-Authorization: " + authz +
           "\r\n\r\n"},
      {"origin form without Host",
       "10.0.0.1:8080",
       "",
       {"GET /p HTTP/1.0\r\nUser-Agent: t\r\n\r\n"},
       "GET http://10.0.0.1:8080/p HTTP/1.0\r\nUser-Agent: t\r\n\r\n"},
      {"an empty Host value",
       "[::1]:80",
       "",
       {"GET / HTTP/1.1\r\nHost:  \r\n\r\n"},
       "GET http://[::1]:80/ HTTP/1.1\r\nHost:  \r\n\r\n"},
      {"the application's Proxy-Authorization dropped, ours last",
       "",
       authz,
       {"GET http://h/ HTTP/1.1\r\nPROXY-authorization : Basic eDp5\r\nHost: h\r\n"
        "Proxy-Connection: keep-alive\r\n\r\n"},
       "GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\n"
       "Proxy-Authorization: " +
           authz + "\r\n\r\n"},
      {"dropped without a user name, nothing added",
       "",
       "",
       {"GET http://h/ HTTP/1.1\r\nProxy-Authorization: Basic eDp5\r\n\r\n"},
       "GET http://h/ HTTP/1.1\r\n\r\n"},
      {"lines pass as written, one without a colon included",
       "",
       "",
       {"OPTIONS * HTTP/1.1\r\nHost: h\r\n weird line\r\nKeep-Alive: 5\r\n\r\n"},
       "OPTIONS * HTTP/1.1\r\nHost: h\r\n weird line\r\nKeep-Alive: 5\r\n\r\n"},
      {"an absolute http URL in any case stays",
       "",
       "",
       {"GET HTTP://H/x HTTP/1.1\r\n\r\n"},
       "GET HTTP://H/x HTTP/1.1\r\n\r\n"},
      {"a user with an empty password",
       "",
       forwardAuthz("u", ""),
       {"GET http://h/ HTTP/1.1\r\n\r\n"},
       "GET http://h/ HTTP/1.1\r\nProxy-Authorization: Basic dTo=\r\n\r\n"},
  });
}

TEST(HTTPForward, HeaderCollection) {
  // One byte per write: nothing goes out before the last byte, then all in one write.
  std::string req = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  httpForwardMachine m("x:80", "");
  std::vector<std::string> bytes;
  for (char c : req) bytes.emplace_back(1, c);
  bytes.pop_back();
  auto f = feed(m, bytes);
  EXPECT_EQ(f.sent, "");
  f = feed(m, {"\n"});
  EXPECT_EQ(f.sent, "GET http://h/a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(f.writesWithOutput, 1);

  // The end split over writes in every way is found.
  for (size_t cut = 1; cut < 4; ++cut) {
    httpForwardMachine s("x:80", "");
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    auto g = feed(s, {head.substr(0, head.size() - cut), head.substr(head.size() - cut)});
    EXPECT_EQ(g.sent, "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n") << cut;
  }

  // The limit holds however the header's end arrives: in the write that brings all of it,
  // or in one that completes what was collected.
  auto headerOf = [](size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  const std::string fits = headerOf(65536), over = headerOf(65537);
  const std::string fitsOut = "GET http://h/ HTTP/1.1" + fits.substr(14);
  const std::string next = "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n";
  runRows({
      {"65,536 bytes, the end inside one write", "", "", {fits}, fitsOut},
      {"65,536 bytes, the end completing what was collected",
       "",
       "",
       {fits.substr(0, 40000), fits.substr(40000)},
       fitsOut},
      {"65,537 bytes, the end inside one write",
       "",
       "",
       {over + next},
       "",
       "HTTP request header too large"},
      {"65,537 bytes, the end completing what was collected",
       "",
       "",
       {over.substr(0, 40000), over.substr(40000) + next},
       "",
       "HTTP request header too large"},
  });

  // 65,536 bytes without the end wait for more; one more byte is too much. Bare LF ends
  // nothing.
  std::string big = "GET / HTTP/1.1\nX: " + std::string(65536 - 18, 'a');
  ASSERT_EQ(big.size(), 65536u);
  httpForwardMachine l("x:80", "");
  f = feed(l, {big});
  EXPECT_EQ(f.err, "");
  f = feed(l, {"\n", "GET / HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(f.err, "HTTP request header too large");
  EXPECT_EQ(f.sent, "");
  EXPECT_EQ(l.err().message(), "HTTP request header too large");
}

TEST(HTTPForward, Bodies) {
  const std::string chunked = "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunkedOut =
      "POST http://h/u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "5;name=\"v\"\r\nhello\r\n 1A \r\n" + std::string(26, 'z') +
                           "\r\n0 ; last\r\nX-Sum: 1\r\n\r\n";
  const std::string second = "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string secondOut = "GET http://h/2 HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::string> oneByte;
  for (char c : body + second) oneByte.emplace_back(1, c);
  oneByte.insert(oneByte.begin(), chunked);
  runRows({
      {"chunked with extensions, a zero chunk, a trailer, then the next request",
       "",
       "",
       {chunked + body + second},
       chunkedOut + body + secondOut},
      {"the same a byte at a time", "", "", oneByte, chunkedOut + body + secondOut},
      {"a known length, then the next request",
       "",
       "",
       {"POST /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", "c" + second},
       "POST http://example.net:80/u HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + secondOut},
      {"Transfer-Encoding wins over Content-Length",
       "",
       "",
       {"POST /u HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3\r\n"},
       "POST http://example.net:80/u HTTP/1.1\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: gzip, Chunked\r\n\r\n3\r\n",
       "",
       3},
      {"chunked then gzip refused",
       "",
       "",
       {"POST /u HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
       "",
       "request body framing not supported (Transfer-Encoding without chunked)"},
      {"a zero Content-Length has no body",
       "",
       "",
       {"POST /u HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + second},
       "POST http://example.net:80/u HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + secondOut},
      {"a negative Content-Length",
       "",
       "",
       {"POST /u HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
       "",
       "bad Content-Length \"-1\""},
      {"a Content-Length with a plus sign",
       "",
       "",
       {"POST /u HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello"},
       "",
       "bad Content-Length \"+5\""},
      {"a Content-Length of minus zero",
       "",
       "",
       {"POST /u HTTP/1.1\r\nContent-Length: -0\r\n\r\n" + second},
       "",
       "bad Content-Length \"-0\""},
      {"a Content-Length past 64 bits",
       "",
       "",
       {"POST /u HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n"},
       "",
       "bad Content-Length \"9223372036854775808\""},
  });

  // Chunk sizes: hexadecimal digits without a sign, at most 2^40.
  struct Size {
    std::string text;
    std::string err;
    int state;
  };
  for (const auto& s : std::vector<Size>{
           {"-1", "bad chunk size \"-1\"", 2},
           {"", "bad chunk size \"\"", 2},
           {"0x10", "bad chunk size \"0x10\"", 2},
           {"10000000001", "bad chunk size \"10000000001\"", 2},
           {"10000000000", "", 3},
           {"+a", "bad chunk size \"+a\"", 2},
           {"-0", "bad chunk size \"-0\"", 2},
           {"A ; x", "", 3},
           {"8000000000000000", "bad chunk size \"8000000000000000\"", 2},
       }) {
    SCOPED_TRACE(s.text);
    httpForwardMachine m("x:80", "");
    auto f = feed(m, {chunked, s.text + "\r\n"});
    EXPECT_EQ(f.err, s.err);
    EXPECT_EQ(m.state(), s.state);
  }

  // A chunk line of 4,096 bytes waits; one more byte is too long.
  httpForwardMachine m("x:80", "");
  auto f = feed(m, {chunked, std::string(4096, '0')});
  EXPECT_EQ(f.err, "");
  f = feed(m, {"0"});
  EXPECT_EQ(f.err, "HTTP chunk line too long");
}

TEST(HTTPForward, Refusals) {
  runRows({
      {"TLS first", "", "", {"\x16\x03\x01\x02\x00"}, "", std::string(kHTTPS)},
      {"0x16 at a later request is HTTP text",
       "",
       "",
       {"GET /1 HTTP/1.1\r\n\r\n", "\x16GET /2 HTTP/1.1\r\n\r\n"},
       "GET http://example.net:80/1 HTTP/1.1\r\n\r\n",
       std::string(kNotHTTP)},
      {"CONNECT in lower case",
       "",
       "",
       {"connect h:443 HTTP/1.1\r\n\r\n"},
       "",
       std::string(kHTTPS)},
      {"https in mixed case", "", "", {"GET hTTpS://h/ HTTP/1.1\r\n\r\n"}, "", std::string(kHTTPS)},
      {"another scheme",
       "",
       "",
       {"GET ftp://x HTTP/1.1\r\n\r\n"},
       "",
       "unsupported request target \"ftp://x\""},
      {"a method with @", "", "", {"G@T / HTTP/1.1\r\n\r\n"}, "", std::string(kNotHTTP)},
      {"HTTP/2.0", "", "", {"GET / HTTP/2.0\r\n\r\n"}, "", std::string(kNotHTTP)},
      {"one space", "", "", {"GET /\r\n\r\n"}, "", std::string(kNotHTTP)},
  });

  // A refusal sticks: the write's own bytes and every later write's stay here.
  httpForwardMachine m("x:80", "");
  EXPECT_EQ(feed(m, {"GET ftp://x HTTP/1.1\r\n\r\n"}).err,
            "unsupported request target \"ftp://x\"");
  auto again = m.write(bytesOf("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "unsupported request target \"ftp://x\"");
  // The HTTPS refusals are one error, whatever the cause.
  httpForwardMachine t("x:80", "");
  EXPECT_TRUE(
      testing::failedWith(t.write(bytesOf("CONNECT h:443 HTTP/1.1\r\n\r\n")), errHTTPSRequested()));
}

TEST(HTTPForward, BodiesGoOutUncopied) {
  httpForwardMachine m("x:80", "");
  std::string head = "POST /u HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
  ASSERT_TRUE(succeeded(m.write(bytesOf(head))));
  std::string part(60, 'b');
  auto out = m.write(bytesOf(part));
  ASSERT_TRUE(succeeded(out));
  EXPECT_EQ(out->data(), bytesOf(part).data());
  EXPECT_EQ(out->size(), 60u);
  // The body's end and a partial next header: a prefix of the caller's bytes.
  std::string rest = std::string(40, 'c') + "GET / HT";
  out = m.write(bytesOf(rest));
  ASSERT_TRUE(succeeded(out));
  EXPECT_EQ(out->data(), bytesOf(rest).data());
  EXPECT_EQ(out->size(), 40u);
}

// ---- Upgrade ----

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
const std::string kUpgradeOut =
    "GET http://h/ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// Hands the proxy's answer, in pieces, to a watch; the verdict and whether a flush is due.
std::pair<int, bool> answer(httpForwardMachine& m, responseWatch& w,
                            const std::vector<std::string>& pieces) {
  bool flush = false;
  for (const auto& p : pieces) {
    if (!m.flags().watch.load()) break;
    flush = w.observe(m.flags(), bytesOf(p)) || flush;
  }
  return {m.flags().verdict.load(), flush};
}

TEST(HTTPForward, UpgradeHoldsBytesUntilTheAnswer) {
  const std::string frame = "\x81\x05hello";
  struct Row {
    std::string name;
    std::vector<std::string> answer;
    int verdict;
    std::string after;  // what the flush sends
    std::string err;
    int state;
  };
  for (const auto& r : std::vector<Row>{
           {"101",
            {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81"},
            1,
            frame,
            "",
            5},
           {"100, then 101 in pieces",
            {"HTTP/1.1 100 Continue\r\n\r", "\nHTTP/1.1 10", "1 Switching\r\n\r\n"},
            1,
            frame,
            "",
            5},
           {"400: held bytes are the next request",
            {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
            2,
            "",
            std::string(kNotHTTP),
            0},
           {"no status", {"garbage\r\n\r\n"}, 2, "", std::string(kNotHTTP), 0},
       }) {
    SCOPED_TRACE(r.name);
    httpForwardMachine m("x:80", "");
    responseWatch w;
    // The frame comes in the same write as the request, and with a header end of its own so
    // that a refused switch parses it.
    auto f = feed(m, {kUpgrade + frame + "\r\n\r\n"});
    EXPECT_EQ(f.sent, kUpgradeOut);
    EXPECT_TRUE(m.pending());
    EXPECT_TRUE(m.flags().watch.load());
    EXPECT_TRUE(m.flags().hasHeld.load());
    EXPECT_EQ(feed(m, {"more"}).sent, "");  // held as well
    EXPECT_EQ(m.held(), frame.size() + 8);
    auto [verdict, flush] = answer(m, w, r.answer);
    EXPECT_EQ(verdict, r.verdict);
    EXPECT_TRUE(flush);
    EXPECT_FALSE(m.flags().watch.load());
    EXPECT_EQ(w.buffered(), 0u);
    auto out = m.write({});
    if (r.err.empty()) {
      ASSERT_TRUE(succeeded(out));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->data()), out->size()),
                r.after + "\r\n\r\nmore");
      EXPECT_EQ(feed(m, {"\x16\x03raw"}).sent, "\x16\x03raw");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), r.err);
    }
    EXPECT_EQ(m.state(), r.state);
    EXPECT_FALSE(m.pending());
    EXPECT_FALSE(m.flags().hasHeld.load());
  }

  // After a refused switch, held bytes that are a request go out rewritten.
  httpForwardMachine m("x:80", "");
  responseWatch w;
  feed(m, {kUpgrade + "GET /b HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(answer(m, w, {"HTTP/1.1 426 Upgrade Required\r\n\r\n"}).first, 2);
  EXPECT_EQ(feed(m, {"GET /c HTTP/1.1\r\n\r\n"}).sent,
            "GET http://x:80/b HTTP/1.1\r\n\r\nGET http://x:80/c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(m.state(), 0);

  // Without held bytes a verdict starts no flush.
  httpForwardMachine quiet("x:80", "");
  responseWatch qw;
  feed(quiet, {kUpgrade});
  EXPECT_EQ(answer(quiet, qw, {"HTTP/1.1 101 OK\r\n\r\n"}), std::make_pair(1, false));
  EXPECT_EQ(feed(quiet, {"raw"}).sent, "raw");
}

TEST(HTTPForward, UpgradeLimits) {
  // 65,536 watched bytes without a header end: no verdict yet; one more: not switched.
  httpForwardMachine m("x:80", "");
  responseWatch w;
  feed(m, {kUpgrade});
  EXPECT_EQ(answer(m, w, {std::string(65535, 'a'), "a"}).first, 0);
  EXPECT_EQ(answer(m, w, {"a"}).first, 2);
  EXPECT_EQ(feed(m, {"GET / HTTP/1.1\r\n\r\n"}).sent, "GET http://x:80/ HTTP/1.1\r\n\r\n");

  // 65,536 held bytes wait; one more is refused, and nothing of that write goes out.
  httpForwardMachine h("x:80", "");
  feed(h, {kUpgrade});
  auto f = feed(h, {std::string(65536, 'x')});
  EXPECT_EQ(f.err, "");
  f = feed(h, {"x"});
  EXPECT_EQ(f.err, "too much data before the proxy answered the Upgrade request");
  EXPECT_EQ(f.sent, "");
}

// The write side across threads as the connection shares it: a writer under the write
// lock, a reader feeding the watch under its own, and a flush under the write lock when
// the verdict releases held bytes. Every byte goes out once, in order (run under TSan too).
TEST(HTTPForward, SidesOnThreads) {
  for (int round = 0; round < 200; ++round) {
    httpForwardMachine m("x:80", "");
    std::mutex mu, rmu;
    responseWatch w;
    std::string sent;
    auto send = [&](std::span<const uint8_t> data) {
      std::lock_guard<std::mutex> l(mu);
      auto out = m.write(data);
      ASSERT_TRUE(succeeded(out));
      sent.append(reinterpret_cast<const char*>(out->data()), out->size());
    };
    send(bytesOf(kUpgrade));
    std::thread writer([&] {
      for (int i = 0; i < 50; ++i) send(bytesOf(std::string(1, char('a' + i % 26))));
    });
    std::thread reader([&] {
      bool flush = false;
      {
        std::lock_guard<std::mutex> l(rmu);
        flush = w.observe(m.flags(), bytesOf("HTTP/1.1 101 OK\r\n\r\n"));
      }
      if (flush) send({});
    });
    writer.join();
    reader.join();
    send({});
    std::string want = kUpgradeOut;
    for (int i = 0; i < 50; ++i) want.push_back(char('a' + i % 26));
    ASSERT_EQ(sent, want) << round;
    ASSERT_EQ(m.state(), 5);
  }
}

// ---- the connection ----

// Reads from c until the bytes read end with want's; everything read.
base::Task<base::Result<std::string>> readUntil(base::StreamPtr c, std::string want) {
  std::string got;
  std::vector<char> buf(256);
  while (!got.ends_with(want)) {
    auto n = co_await c->readSome(asio::buffer(buf));
    if (!n) co_return base::fail(n.error());
    got.append(buf.data(), *n);
  }
  co_return got;
}

TEST(HTTPForwardConn, UpgradeAgainstAScriptedProxy) {
  const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  testing::ProtocolScript script;
  script
      .expect(
          "GET http://h/ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: "
          "Upgrade\r\nProxy-Authorization: Basic dTpw\r\n\r\n")
      .send(switched + "srv")
      .expect("frame1frame2")
      .send("end")
      .succeeds();
  testing::checkProtocol(script, [&](base::StreamPtr s) -> base::Task<base::Status> {
    auto c = std::make_shared<httpForwardConn>(s, "h:80", forwardAuthz("u", "p"));
    if (auto st = co_await c->writeAll(asio::buffer(kUpgrade + "frame1")); !st) co_return st;
    auto got = co_await readUntil(c, "srv");
    if (!got) co_return base::fail(got.error());
    if (*got != switched + "srv") co_return base::fail("read " + *got);
    if (auto st = co_await c->writeAll(asio::buffer("frame2", 6)); !st) co_return st;
    got = co_await readUntil(c, "end");
    if (!got) co_return base::fail(got.error());
    co_return base::ok();
  });
}

TEST(HTTPForwardConn, RequestsAgainstAScriptedProxy) {
  testing::ProtocolScript script;
  script.expect("POST http://10.0.0.1:8080/u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
      .expect("3\r\nabc\r\n0\r\n\r\n")
      .send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
      .expect("GET http://10.0.0.1:8080/ HTTP/1.1\r\n\r\n")
      .send("HTTP/1.1 204 No Content\r\n\r\n")
      .succeeds();
  testing::checkProtocol(script, [&](base::StreamPtr s) -> base::Task<base::Status> {
    auto c = std::make_shared<httpForwardConn>(s, "10.0.0.1:8080", "");
    std::string req = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (auto st = co_await c->writeAll(asio::buffer(req)); !st) co_return st;
    std::string body = "3\r\nabc\r\n0\r\n\r\n";
    if (auto st = co_await c->writeAll(asio::buffer(body)); !st) co_return st;
    auto got = co_await readUntil(c, "ok");
    if (!got) co_return base::fail(got.error());
    std::string next = "GET / HTTP/1.1\r\n\r\n";
    if (auto st = co_await c->writeAll(asio::buffer(next)); !st) co_return st;
    got = co_await readUntil(c, "\r\n\r\n");
    if (!got) co_return base::fail(got.error());
    co_return base::ok();
  });
}

// The proxy answers 101 while the write of the request still waits for room: the flush
// waits for the write lock and sends the held bytes after the request.
TEST(HTTPForwardConn, VerdictWhileAWriteHoldsTheLock) {
  asio::io_context io;
  runTask(io, [&]() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = base::memoryPipe(ex, {.bufferSize = 1024});
    auto c = std::make_shared<httpForwardConn>(near, "h:80", "");
    std::string big =
        "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\nX-Pad: " + std::string(4000, 'p') +
        "\r\n\r\n";
    auto data = std::make_shared<std::string>(big + "HELD");
    testing::Background<base::Status> writer(
        ex, [](base::StreamPtr s, std::shared_ptr<std::string> d) -> base::Task<base::Status> {
          co_return co_await s->writeAll(asio::buffer(*d));
        }(c, data));
    co_await testing::settle();
    EXPECT_FALSE(writer.done());  // blocked on the full pipe, holding the lock
    std::string answer = "HTTP/1.1 101 OK\r\n\r\n";
    CO_ASSERT_TRUE(succeeded(co_await far->writeAll(asio::buffer(answer))));
    std::string got(answer.size(), '\0');
    CO_ASSERT_TRUE(succeeded(co_await base::readFull(*c, asio::buffer(got))));
    EXPECT_EQ(got, answer);
    std::string wantOut = "GET http://h/ws" + big.substr(7) + "HELD";
    std::string out(wantOut.size(), '\0');
    CO_ASSERT_TRUE(succeeded(co_await base::readFull(*far, asio::buffer(out))));
    EXPECT_EQ(out, wantOut);
    CO_ASSERT_TRUE(succeeded(co_await writer.result()));
    CO_ASSERT_TRUE(succeeded(co_await c->writeAll(asio::buffer("raw", 3))));
    std::string raw(3, '\0');
    CO_ASSERT_TRUE(succeeded(co_await base::readFull(*far, asio::buffer(raw))));
    EXPECT_EQ(raw, "raw");
    c->close();
    far->close();
  }());
}

TEST(HTTPForwardConn, Layering) {
  asio::io_context io;
  runTask(io, [&]() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = base::memoryPipe(ex);
    auto c = std::make_shared<httpForwardConn>(near, "h:80", "");
    EXPECT_EQ(c->inner(), near.get());
    EXPECT_EQ(c->spliceFd(), -1);
    // A write refused stays refused; reading is unaffected.
    auto w = co_await c->writeAll(asio::buffer("CONNECT h:443 HTTP/1.1\r\n\r\n", 26));
    EXPECT_TRUE(testing::failedWith(w, errHTTPSRequested()));
    EXPECT_TRUE(testing::failedWith(
        co_await c->writeAll(asio::buffer("GET / HTTP/1.1\r\n\r\n", 18)), errHTTPSRequested()));
    CO_ASSERT_TRUE(succeeded(co_await far->writeAll(asio::buffer("x", 1))));
    char b = 0;
    auto n = co_await c->readSome(asio::buffer(&b, 1));
    EXPECT_TRUE(n && *n == 1 && b == 'x');
    // closeWrite half-closes the connection to the proxy.
    CO_ASSERT_TRUE(succeeded(c->closeWrite()));
    auto end = co_await far->readSome(asio::buffer(&b, 1));
    EXPECT_TRUE(testing::failedWith(end, base::ErrEOF()));
    c->close();
    far->close();
  }());
}

// An application that starts TLS through the connection gets the HTTPS refusal back from
// its handshake, found with base::is through TLS's error.
TEST(HTTPForwardConn, TLSFromTheApplication) {
  asio::io_context io;
  runTask(io, [&]() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = base::memoryPipe(ex);
    auto c = std::make_shared<httpForwardConn>(near, "h:443", "");
    auto ctx = base::TlsClientContext::make({.serverName = "h"});
    CO_ASSERT_TRUE(succeeded(ctx));
    auto tls = co_await base::tlsClient(base::Call(), c, *ctx);
    EXPECT_TRUE(testing::failedWith(tls, errHTTPSRequested()));
    EXPECT_EQ(far->buffered(), 0u);  // not a byte of the hello reached the proxy
    c->close();
    far->close();
  }());
}

// The conformance suite runs over a connection the proxy switched to raw bytes.
testing::StreamCase switchedCase(testing::StreamCase below) {
  auto make =
      [below](const testing::TempDir& dir) -> base::Task<base::Result<testing::ConformancePair>> {
    auto pair = co_await below.make(dir);
    if (!pair) co_return base::fail(pair.error());
    auto a = std::make_shared<httpForwardConn>(pair->a, "h:80", "");
    std::string req = "GET / HTTP/1.1\r\nUpgrade: raw\r\n\r\n";
    if (auto st = co_await a->writeAll(asio::buffer(req)); !st) co_return base::fail(st.error());
    std::string got(req.size() + 11, '\0');  // "/" became "http://h:80/"
    if (auto r = co_await base::readFull(*pair->b, asio::buffer(got)); !r)
      co_return base::fail(r.error());
    std::string answer = "HTTP/1.1 101 Switching\r\n\r\n";
    if (auto w = co_await pair->b->writeAll(asio::buffer(answer)); !w)
      co_return base::fail(w.error());
    std::string read(answer.size(), '\0');
    if (auto r = co_await base::readFull(*a, asio::buffer(read)); !r)
      co_return base::fail(r.error());
    co_return testing::ConformancePair{a, pair->b, pair->a.get()};
  };
  return {"HTTPForwardOver" + below.name, below.traits, make};
}

ORVO_STREAM_CONFORMANCE(HTTPForward, switchedCase(testing::tcp4Case()),
                        switchedCase(testing::pipeCase()));

}  // namespace
}  // namespace orvo::proxy::outbound

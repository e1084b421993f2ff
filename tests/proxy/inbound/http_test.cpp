// The HTTP side of the local proxy port: the header helpers, then whole exchanges byte for
// byte against a server on a loopback port whose handler hands out scripted origin servers.
#include "proxy/inbound/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/memory_pipe.hpp"
#include "base/task.hpp"
#include "fixture.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/protocol_check.hpp"
#include "support/scripted_peer.hpp"

namespace orvo::proxy::inbound::testing {
namespace {

using namespace std::chrono_literals;
using orvo::testing::settle;

// ---------------------------------------------------------------------------------------
// Header helpers

headerFields fieldsOf(std::vector<std::pair<std::string, std::string>> list) {
  // Adds each pair in list order, so two pairs with the same name become two separate fields
  // rather than one merged field.
  headerFields f;
  for (const auto& [n, v] : list) f.add(n, v);
  return f;
}

// Lists the field names in the order all() yields them, duplicates included, so a test can check
// both which fields survive and their order.
std::vector<std::string> names(const headerFields& f) {
  std::vector<std::string> out;
  for (const auto& x : f.all()) out.push_back(x.name);
  return out;
}

// canonicalHeaderKey upper-cases the first letter and each letter after a hyphen and lower-cases
// the rest: "content-LENGTH" becomes "Content-Length" and "TE" becomes "Te".
TEST(HttpHeaders, CanonicalNamesAndTokens) {
  EXPECT_EQ(canonicalHeaderKey("content-LENGTH"), "Content-Length");
  EXPECT_EQ(canonicalHeaderKey("TE"), "Te");
  EXPECT_EQ(canonicalHeaderKey("x-forwarded-for"), "X-Forwarded-For");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");  // not a token: left alone

  // Two Connection fields, one spelled in lower case: hasToken looks through the comma lists of
  // both, trims the spaces around each token and ignores case. So "UPGRADE" matches "upgrade", and
  // the second field's "x" matches "X".
  auto f = fieldsOf({{"connection", "Keep-Alive , UPGRADE"}, {"Connection", "x"}});
  EXPECT_TRUE(hasToken(f, "Connection", "upgrade"));
  EXPECT_TRUE(hasToken(f, "Connection", "keep-alive"));
  EXPECT_TRUE(hasToken(f, "Connection", "X"));
  EXPECT_FALSE(hasToken(f, "Connection", "close"));
  // There is no Upgrade field, so this is false even though the token "x" appears under
  // Connection.
  EXPECT_FALSE(hasToken(f, "Upgrade", "x"));
}

TEST(HttpHeaders, RemoveHopByHop) {
  // switching is passed straight to removeHopByHop; left is the list of names expected to remain,
  // in their original order.
  struct Case {
    std::string name;
    bool switching;
    std::vector<std::string> left;
  };
  // A fresh set of fields for each case, because removeHopByHop changes the fields in place. The
  // Connection list holds an empty element and names "X-Named", which is present only as
  // "x-named", so the fields that Connection names must be removed without regard to case.
  auto make = [] {
    return fieldsOf({{"Connection", "X-Named, , upgrade"},
                     {"x-named", "1"},
                     {"Keep-Alive", "timeout=5"},
                     {"TE", "trailers"},
                     {"Proxy-Authorization", "Basic eA=="},
                     {"Upgrade", "websocket"},
                     {"Transfer-Encoding", "chunked"},
                     {"Accept", "*/*"}});
  };
  // Plain removes every hop-by-hop field, including Proxy-Authorization and Transfer-Encoding,
  // plus the field Connection names, leaving only Accept. Switching keeps Connection and Upgrade
  // for the protocol switch, while Keep-Alive, TE and the named field still go.
  for (const Case& c : {Case{"Plain", false, {"Accept"}},
                        Case{"Switching", true, {"Connection", "Upgrade", "Accept"}}}) {
    SCOPED_TRACE(c.name);
    auto f = make();
    removeHopByHop(f, c.switching);
    EXPECT_EQ(names(f), c.left);
  }
}

TEST(HttpHeaders, RequestTargets) {
  struct Case {
    std::string target;
    bool connect;
    bool valid;
    std::string scheme, authority, pathQuery;
  };
  // Absolute-form targets lower-case the scheme, drop the userinfo and use "/" for an empty path,
  // also ahead of a bare query ("?q" becomes "/?q"). Origin-form fills only pathQuery, "*" is
  // valid with every part empty, and "http:opaque" yields only a scheme. A non-digit port, an
  // unclosed bracket, a bare host or an empty host is invalid. With connect set, host[:port]
  // becomes the authority and a path is kept as pathQuery.
  const Case cases[] = {
      {"http://example.com/a?b=1", false, true, "http", "example.com", "/a?b=1"},
      {"HTTP://example.com:8080", false, true, "http", "example.com:8080", "/"},
      {"http://user:pw@example.com/x", false, true, "http", "example.com", "/x"},
      {"http://example.com?q", false, true, "http", "example.com", "/?q"},
      {"http://[::1]:80/", false, true, "http", "[::1]:80", "/"},
      {"https://example.com/", false, true, "https", "example.com", "/"},
      {"/index.html", false, true, "", "", "/index.html"},
      {"*", false, true, "", "", ""},
      {"http:opaque", false, true, "http", "", ""},
      {"http://example.com:8x/", false, false, "", "", ""},
      {"http://[::1/", false, false, "", "", ""},
      {"example.com", false, false, "", "", ""},
      {":80/", false, false, "", "", ""},
      {"example.com:443", true, true, "", "example.com:443", ""},
      {"[::1]", true, true, "", "[::1]", ""},
      {"/path", true, true, "", "", "/path"},
  };
  // For an invalid target only the flag is compared; the other parts are not checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto u = parseRequestTarget(c.target, c.connect);
    EXPECT_EQ(u.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.authority, c.authority);
    EXPECT_EQ(u.pathQuery, c.pathQuery);
  }
  // withDefaultPort appends the given port only when the authority has none, and that includes a
  // bracketed IPv6 literal; an explicit port is left as it is.
  EXPECT_EQ(withDefaultPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(withDefaultPort("[::1]", "443"), "[::1]:443");
  EXPECT_EQ(withDefaultPort("example.com:8443", "443"), "example.com:8443");
  // validHostPort needs a non-empty host made of allowed characters, followed by a colon and some
  // port text.
  EXPECT_TRUE(validHostPort("example.com:http"));  // the port is validPort's business
  EXPECT_FALSE(validHostPort(":80"));
  EXPECT_FALSE(validHostPort("exa mple.com:80"));
  EXPECT_FALSE(validHostPort("example.com"));
  // validPort takes decimal ports from 0 to 65535, with leading zeros allowed ("080"), also after
  // a bracketed host. It refuses an empty port, anything over 65535, service names, signs, and an
  // authority with no port at all.
  for (std::string_view good : {"a.example:0", "a.example:65535", "[::1]:080"}) {
    EXPECT_TRUE(validPort(good)) << good;
  }
  for (std::string_view bad : {"a.example:", "a.example:65536", ":99999", "a.example:http",
                               "a.example:+80", "a.example:-0", "a.example"}) {
    EXPECT_FALSE(validPort(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------------------
// Bodies

// A chunked body whose first line is the last chunk's, read a byte at a time: Beast's parser
// must not be given "0\r\n" alone and then a single byte more (it asserts there). A trailer
// passes without the fields it may not carry.
using HttpBody = ServerFixture;

// Each case writes the head and body in full, half-closes the client, and checks what passBody
// forwards to the origin pipe after the "head\n" prefix.
TEST_F(HttpBody, LastChunkFirstReadByteByByte) {
  struct Case {
    std::string body;         // after the head, then the client's end
    std::string error;        // "" when the body passes
    std::string passed = {};  // what passes when not the body as it came
  };
  // The fourth case keeps the chunk extension and trims the trailer value ("  t " becomes "t"),
  // but drops host and Proxy-Authorization. The fifth drops TE, Connection and Cookie, which
  // leaves an empty trailer section. "0\r\nabc" ends at the client's EOF before the trailer is
  // complete.
  const Case cases[] = {
      {"0\r\n\r\n", ""},
      {"0\r\nX-Trailer: t\r\n\r\n", ""},
      {"0\r\nabc", "unexpected EOF"},
      {"0;e=1\r\nhost: b.example\r\nX-Trailer:  t \r\nProxy-Authorization: Basic eDp5\r\n\r\n", "",
       "0;e=1\r\nX-Trailer: t\r\n\r\n"},
      {"1\r\na\r\n0\r\nTE: x\r\nConnection: close\r\nCookie: c=1\r\n\r\n", "",
       "1\r\na\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    runTask(io, [&]() -> base::Task<void> {
      // With maxChunk = 1 the server end gets one byte per read, which produces the pacing the
      // test is about; the upstream pipe uses the default chunk size.
      auto [client, server] = base::memoryPipe(io.get_executor(), {.maxChunk = 1});
      auto [up, origin] = base::memoryPipe(io.get_executor());
      const std::string sent =
          "POST http://a.example/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body;
      CO_ASSERT_TRUE(co_await client->writeAll(asio::buffer(sent)));
      (void)client->closeWrite();
      // readHead has to succeed first: req then carries the Transfer-Encoding that passBody uses
      // to frame the body.
      handshakeReader r(server, kHandshakeBudget);
      httpRequest req;
      CO_ASSERT_TRUE(co_await readHead(r, req));
      // passBody writes the "head\n" prefix before the body, and the maximum uint64_t limit puts
      // no cap on the body's size.
      bodyEnd end = co_await passBody(r, req, up.get(), std::string("head\n"),
                                      std::numeric_limits<uint64_t>::max());
      (void)up->closeWrite();
      std::string got = co_await readAll(origin);
      // On success the origin must have received the prefix plus either the body as sent or the
      // filtered form given in passed. On failure the error text must match, and end.writing false
      // shows that the read from the client failed, not a write upstream.
      if (c.error.empty()) {
        EXPECT_FALSE(end.err) << end.err.message();
        EXPECT_EQ(got, "head\n" + (c.passed.empty() ? c.body : c.passed));
      } else {
        EXPECT_EQ(end.err ? end.err.message() : "", c.error);
        EXPECT_FALSE(end.writing);
      }
    }());
  }
}

// ---------------------------------------------------------------------------------------
// Whole exchanges

// One request an origin server reads (what it got is recorded, not checked) and its answer.
using orvo::testing::Turn;
// What one dialled origin connection does: its turns in order, then it closes when `close`
// (else it waits for the proxy to close first).
struct OriginScript {
  // Played in order, each turn as one expected request and the bytes sent back.
  std::vector<Turn> turns;
  bool close = false;
};

// Serves one origin connection from its script as a scripted peer; what it read goes into
// the log's `got`.
base::Task<void> runOrigin(base::StreamPtr far, OriginScript script,
                           std::shared_ptr<orvo::testing::PeerLog> log) {
  // close() is added after the turns, so the peer closes only once its last answer has been
  // written.
  orvo::testing::PeerScript peer(script.turns);
  if (script.close) peer.close();
  orvo::testing::PeerOptions options;
  // A request that differs from expect is still answered and recorded; HttpExchange compares the
  // recorded reads itself afterwards.
  options.end = orvo::testing::PeerEnd::drain;  // more than the script expected is recorded
  options.stopOnMismatch = false;
  co_await orvo::testing::playPeer(std::move(far), std::move(peer), options, log);
}

// Answers each dial with the next scripted origin (over a memory pipe), or with `fail`.
class OriginHandler final : public Handler {
 public:
  // The request is recorded before a failure is returned, so dials that fail (blocked, timed out)
  // still appear in the dialed list.
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call, Request request) override {
    requests.push_back(request);
    if (fail) co_return base::fail(fail);
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = base::memoryPipe(ex);
    // Once the scripts run out, a default script with no turns and no close is used: that origin
    // only waits for the proxy to close.
    OriginScript script = origins.empty() ? OriginScript{} : origins.front();
    if (!origins.empty()) origins.pop_front();
    // The far end is played in a spawned coroutine, so Dial returns the near end at once. Every
    // origin appends to the one shared log, so got holds the reads of all origins together.
    base::spawn(ex, "origin", runOrigin(far, std::move(script), log));
    co_return base::StreamPtr(near);
  }
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call, Request) override {
    co_return base::fail(base::Error::New("no datagrams in this test"));
  }

  // An empty error lets every dial succeed; HttpExchange sets it from the case's dialError.
  base::Error fail;
  std::deque<OriginScript> origins;
  std::vector<Request> requests;
  std::shared_ptr<orvo::testing::PeerLog> log = std::make_shared<orvo::testing::PeerLog>();
};

// Builds the proxy's own error reply: a plain-text body with an exact Content-Length and
// Connection: close. For "malformed request" the body "Orvo Proxy Manager: malformed request\n" is
// 38 bytes, so the reply carries Content-Length: 38.
std::string errorBody(int status, std::string_view reason, std::string_view message) {
  std::string body = fmt::format("Orvo Proxy Manager: {}\n", message);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

// kOK leaves the connection open. kOKClose is the same reply with Connection: close, which is what
// the client sees when the proxy closes after the response.
const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
const std::string kOKClose = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi";
// The absolute-form request a client sends to a proxy. The forwarded request takes its Host from
// the URL, so this Host value never reaches an origin. Each line in extra must end in CRLF.
std::string get(std::string_view url, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: ignored\r\n{}\r\n", url, extra);
}
// The origin-form request an origin is expected to read, with Host set to the URL's authority.
std::string forwarded(std::string_view path, std::string_view host, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", path, host, extra);
}
// n copies of the same 103 response, each with a Link field.
std::string interims(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n";
  return out;
}
// The 407 challenge. Connection: close is present when the proxy ends the connection after it and
// absent when it keeps reading requests.
std::string denied(bool close) {
  return std::string(
             "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
             "realm=\"Orvo Proxy Manager\"\r\n") +
         (close ? "Connection: close\r\n" : "") + "Content-Length: 0\r\n\r\n";
}
// A full field line, CRLF included, for use as the extra fields of get().
const std::string kAuth = "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n";  // alice:s3cret

// Empty origins and dialed mean the proxy must not dial at all. When username is empty no sign-in
// is required.
struct ExchangeCase {
  std::string name;
  std::string send;                     // the client's bytes (then it half-closes)
  std::vector<OriginScript> origins{};  // one per dial
  std::string reply{};                  // every byte the client gets before the end
  std::vector<std::string> dialed{};    // Dst of each dial
  // The Protocol every dial's Request must carry: "http" when forwarding, "http-connect" for
  // CONNECT.
  std::string protocol = "http";
  std::vector<std::string> originGot{};  // what the origins read, when it must be checked
  // The server's Username, and also the User expected on every dial; the password is always
  // "s3cret".
  std::string username{};
  // When set, every dial fails with it.
  base::Error dialError{};
  std::string log{};  // "{}" stands for the client's address
};

std::vector<ExchangeCase> exchangeCases() {
  std::vector<ExchangeCase> v;
  // An origin-form request sent to the proxy port is refused with 400 and nothing is dialed.
  v.push_back(
      {.name = "OriginForm",
       .send = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       .reply = errorBody(400, "Bad Request",
                          "this is a proxy port: configure it as the HTTP or SOCKS proxy")});
  v.push_back({.name = "HttpsURL",
               .send = get("https://example.com/"),
               .reply = errorBody(400, "Bad Request",
                                  "only http:// URLs can be forwarded; use CONNECT for https")});
  v.push_back({.name = "Malformed",
               .send = "GET http://example.com/ HTTP/1.1\r\nBad Header\r\n\r\n",
               .reply = errorBody(400, "Bad Request", "malformed request")});
  // The message quotes the whole authority taken from the URL.
  v.push_back({.name = "InvalidHost",
               .send = get("http://a<b>/"),
               .reply = errorBody(400, "Bad Request", "invalid host name in \"a<b>\"")});
  // One field of (1 << 20) + 8192 bytes puts the head past 1 MiB, which gives 431.
  v.push_back(
      {.name = "HeaderOver1MiB",
       .send = "GET http://example.com/ HTTP/1.1\r\nX-Big: " + std::string((1 << 20) + 8192, 'a') +
               "\r\n\r\n",
       .reply = errorBody(431, "Request Header Fields Too Large", "request header too large")});
  // No port, so withDefaultPort makes it example.com:443. The origin has no turns, so the client
  // sees only the tunnel line.
  v.push_back({.name = "ConnectWithoutPort",
               .send = "CONNECT example.com HTTP/1.1\r\nHost: example.com\r\n\r\n",
               .origins = {{{}, false}},
               .reply = "HTTP/1.1 200 Connection established\r\n\r\n",
               .dialed = {"example.com:443"},
               .protocol = "http-connect"});
  // Bytes that follow the CONNECT head ("early") reach the origin through the tunnel, and its
  // "late" comes back after the 200; no Host field is needed.
  v.push_back({.name = "ConnectIPv6WithoutPort",
               .send = "CONNECT [::1] HTTP/1.1\r\n\r\nearly",
               .origins = {{{{"early", "late"}}, false}},
               .reply = "HTTP/1.1 200 Connection established\r\n\r\nlate",
               .dialed = {"[::1]:443"},
               .protocol = "http-connect",
               .originGot = {"early"}});
  // The dial is still attempted and recorded. ErrBlocked becomes 403, and a log line names the
  // client address and the destination.
  v.push_back({.name = "ConnectBlocked",
               .send = "CONNECT ads.example:443 HTTP/1.1\r\n\r\n",
               .reply = errorBody(403, "Forbidden", "blocked by a rule"),
               .dialed = {"ads.example:443"},
               .protocol = "http-connect",
               .dialError = ErrBlocked(),
               .log = "http-connect {} \u2192 ads.example:443: blocked by a rule"});
  // /1 and /2 share one dial to a.example:80, where port 80 was added. The new authority
  // b.example:8080 needs a second dial and a second origin. User-Agent is forwarded unchanged.
  v.push_back({.name = "KeepAliveReusesTheUpstream",
               .send = get("http://a.example/1", "User-Agent: t\r\n") + get("http://a.example/2") +
                       get("http://b.example:8080/3"),
               .origins = {{{{forwarded("/1", "a.example", "User-Agent: t\r\n"), kOK},
                             {forwarded("/2", "a.example"), kOK}},
                            false},
                           {{{forwarded("/3", "b.example:8080"), kOK}}, false}},
               .reply = kOK + kOK + kOK,
               .dialed = {"a.example:80", "b.example:8080"}});
  // Proxy-Connection does not keep an HTTP/1.0 client alive. The origin gets Connection: close,
  // the reply gains Connection: close, and the second request is never forwarded.
  v.push_back({.name = "Http10WithoutKeepAlive",
               .send = "GET http://a.example/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n" +
                       get("http://a.example/again"),
               .origins = {{{{forwarded("/", "a.example", "Connection: close\r\n"), kOK}}, false}},
               .reply = kOKClose,
               .dialed = {"a.example:80"}});
  // An HTTP/1.0 client that sends Connection: keep-alive keeps its connection, but the Connection
  // field itself is not forwarded.
  v.push_back(
      {.name = "Http10KeepAlive",
       .send = "GET http://a.example/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" +
               get("http://a.example/again"),
       .origins = {{{{forwarded("/", "a.example"), kOK}, {forwarded("/again", "a.example"), kOK}},
                    false}},
       .reply = kOK + kOK,
       .dialed = {"a.example:80"}});
  // Hop-by-hop fields, and the fields that Connection names, are removed in both directions; the
  // response's ETag name comes out canonical as "Etag".
  v.push_back(
      {.name = "HopByHopFieldsRemoved",
       .send = get("http://a.example/",
                   "Connection: X-Secret\r\nX-Secret: 1\r\nTE: trailers\r\nAccept: */*\r\n"),
       .origins = {{{{forwarded("/", "a.example", "Accept: */*\r\n"),
                      "HTTP/1.1 200 OK\r\nConnection: X-Up\r\nX-Up: 1\r\nKeep-Alive: "
                      "timeout=5\r\nContent-Length: 2\r\nETag: \"e\"\r\n\r\nhi"}},
                    false}},
       .reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nEtag: \"e\"\r\n\r\nhi",
       .dialed = {"a.example:80"}});
  // The 103 reaches the HTTP/1.1 client without Content-Length or Connection, and Accept-Ranges
  // now comes before Link.
  v.push_back(
      {.name = "InterimToHttp11",
       .send = get("http://a.example/"),
       .origins = {{{{forwarded("/", "a.example"),
                      "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\nContent-Length: "
                      "0\r\nConnection: x\r\nAccept-Ranges: none\r\n\r\n" +
                          kOK}},
                    false}},
       .reply = "HTTP/1.1 103 Early Hints\r\nAccept-Ranges: none\r\nLink: </s.css>\r\n\r\n" + kOK,
       .dialed = {"a.example:80"}});
  // An HTTP/1.0 client gets no interim responses, only the final one, with Connection: close.
  v.push_back(
      {.name = "InterimNotToHttp10",
       .send = "GET http://a.example/ HTTP/1.0\r\n\r\n",
       .origins = {{{{forwarded("/", "a.example", "Connection: close\r\n"), interims(1) + kOK}},
                    false}},
       .reply = kOKClose,
       .dialed = {"a.example:80"}});
  // Thirty-two interim responses all pass through, followed by the final response.
  v.push_back({.name = "ThirtyTwoInterims",
               .send = get("http://a.example/"),
               .origins = {{{{forwarded("/", "a.example"), interims(32) + kOK}}, false}},
               .reply = interims(32) + kOK,
               .dialed = {"a.example:80"}});
  // The 33rd interim response makes the proxy stop: the 32 already sent stay, and a 502 follows.
  v.push_back(
      {.name = "ThirtyThreeInterims",
       .send = get("http://a.example/", "Connection: close\r\n"),
       .origins = {{{{forwarded("/", "a.example", "Connection: close\r\n"), interims(33) + kOK}},
                    false}},
       .reply = interims(32) + errorBody(502, "Bad Gateway", "no valid response from a.example:80"),
       .dialed = {"a.example:80"}});
  // A 101 to a request that did not ask for an upgrade becomes 502.
  v.push_back({.name = "SwitchWithoutUpgradeRequest",
               .send = get("http://a.example/"),
               .origins = {{{{forwarded("/", "a.example"),
                              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"}},
                            false}},
               .reply = errorBody(502, "Bad Gateway",
                                  "a.example:80 switched protocols without an Upgrade request"),
               .dialed = {"a.example:80"}});
  // Connection and Upgrade survive in the forwarded request. After the 101 the bytes are relayed
  // raw both ways, so "ping" reaches the origin and "hello" and "pong" reach the client; the
  // origin closes when it is done.
  v.push_back(
      {.name = "SwitchAfterUpgradeRequest",
       .send = get("http://a.example/ws", "Connection: Upgrade\r\nUpgrade: x\r\n") + "ping",
       .origins = {{{{forwarded("/ws", "a.example", "Connection: Upgrade\r\nUpgrade: x\r\n"),
                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: "
                      "Upgrade\r\n\r\nhello"},
                     {"ping", "pong"}},
                    true}},
       .reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: "
                "Upgrade\r\n\r\nhellopong",
       .dialed = {"a.example:80"}});
  // A response with neither length nor chunking lasts until the origin closes. The proxy adds
  // Connection: close and never forwards the second request.
  v.push_back(
      {.name = "CloseDelimitedResponse",
       .send = get("http://a.example/") + get("http://a.example/never"),
       .origins = {{{{forwarded("/", "a.example"), "HTTP/1.1 200 OK\r\n\r\nuntil the end"}}, true}},
       .reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
       .dialed = {"a.example:80"}});
  // Chunk sizes, the extension and the trailer pass unchanged in both directions.
  v.push_back(
      {.name = "ChunkedBothWays",
       .send = "POST http://a.example/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
       .origins =
           {{{{"POST /up HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n"}},
             false}},
       .reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n",
       .dialed = {"a.example:80"}});
  v.push_back({.name = "ConnectEmptyPort",
               .send = "CONNECT a.example: HTTP/1.1\r\n\r\n",
               .reply = errorBody(400, "Bad Request", "invalid port in \"a.example:\"")});
  v.push_back({.name = "ConnectPortOutOfRange",
               .send = "CONNECT a.example:99999 HTTP/1.1\r\n\r\n",
               .reply = errorBody(400, "Bad Request", "invalid port in \"a.example:99999\"")});
  v.push_back({.name = "ConnectNamedPortInHost",
               .send = "CONNECT /x HTTP/1.1\r\nHost: a.example:https\r\n\r\n",
               .reply = errorBody(400, "Bad Request", "invalid port in \"a.example:https\"")});
  v.push_back({.name = "ForwardEmptyPort",
               .send = get("http://a.example:/"),
               .reply = errorBody(400, "Bad Request", "invalid port in \"a.example:\"")});
  v.push_back({.name = "ForwardPortOutOfRange",
               .send = get("http://a.example:65536/"),
               .reply = errorBody(400, "Bad Request", "invalid port in \"a.example:65536\"")});
  // In the request trailer, Host and Proxy-Authorization are dropped. In the response trailer,
  // Set-Cookie and WWW-Authenticate are dropped and Server-Timing is kept.
  v.push_back(
      {.name = "TrailersLoseFieldsActedOnFirst",
       .send = "POST http://a.example/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               "2\r\nab\r\n0\r\nHost: b.example\r\nX-Sum: 1\r\n" +
               kAuth + "\r\n",
       .origins = {{{{"POST /up HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "2\r\nab\r\n0\r\nX-Sum: 1\r\n\r\n",
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nSet-Cookie: "
                      "s=1\r\nWWW-Authenticate: Basic\r\nServer-Timing: db;dur=5\r\n\r\n"}},
                    false}},
       .reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
                "Server-Timing: db;dur=5\r\n\r\n",
       .dialed = {"a.example:80"}});
  // Expect is not forwarded, while the origin's 100 Continue does reach the client.
  v.push_back({.name = "ExpectContinue",
               .send = "PUT http://a.example/f HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: "
                       "3\r\n\r\nabc",
               .origins = {{{{"PUT /f HTTP/1.1\r\nHost: a.example\r\nContent-Length: 3\r\n\r\nabc",
                              "HTTP/1.1 100 Continue\r\n\r\n" + kOK}},
                            false}},
               .reply = "HTTP/1.1 100 Continue\r\n\r\n" + kOK,
               .dialed = {"a.example:80"}});
  // The HEAD response declares 10 bytes but carries no body. The next response follows at once on
  // the same upstream connection.
  v.push_back({.name = "HeadWithLength",
               .send = "HEAD http://a.example/ HTTP/1.1\r\n\r\n" + get("http://a.example/"),
               .origins = {{{{"HEAD / HTTP/1.1\r\nHost: a.example\r\n\r\n",
                              "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
                             {forwarded("/", "a.example"), kOK}},
                            false}},
               .reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + kOK,
               .dialed = {"a.example:80"}});
  // The first request gets a 407 that keeps the connection open. The second, with credentials, is
  // forwarded over the only dial, with User alice.
  v.push_back({.name = "SignInRequiredThenGiven",
               .send = get("http://a.example/") + get("http://a.example/", kAuth),
               .origins = {{{{forwarded("/", "a.example"), kOK}}, false}},
               .reply = denied(false) + kOK,
               .dialed = {"a.example:80"},
               .username = "alice"});
  // Wrong credentials give a 407 with close and no dial, and a log line names the client.
  v.push_back({.name = "WrongPasswordLogged",
               .send = get("http://a.example/",
                           "Proxy-Authorization: Basic YWxpY2U6Z3Vlc3M=\r\nConnection: close\r\n"),
               .reply = denied(true),
               .username = "alice",
               .log = "HTTP client {}: wrong user name or password"});
  // The proxy does not consume a 100000-byte body from a client that has not signed in; it answers
  // with a 407 and closes.
  v.push_back({.name = "LongBodyWithoutSignIn",
               .send = "POST http://a.example/ HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
                       std::string(100000, 'x'),
               .reply = denied(true),
               .username = "alice"});
  // A 5-byte body is read and discarded, so the next request on the same connection can be served.
  v.push_back({.name = "ShortBodyWithoutSignInKeepsTheConnection",
               .send = "POST http://a.example/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" +
                       get("http://a.example/", kAuth),
               .origins = {{{{forwarded("/", "a.example"), kOK}}, false}},
               .reply = denied(false) + kOK,
               .dialed = {"a.example:80"},
               .username = "alice"});
  v.push_back({.name = "DialTimesOut",
               .send = get("http://a.example/"),
               .reply = errorBody(504, "Gateway Timeout", "i/o timeout"),
               .dialed = {"a.example:80"},
               .dialError = base::ErrTimeout(),
               .log = "http {} \u2192 a.example:80: i/o timeout"});
  return v;
}

// Test output names the case instead of printing its bytes.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class HttpExchange : public ServerFixture, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(HttpExchange, Bytes) {
  const ExchangeCase& tc = GetParam();
  // A new handler for each case, so scripts, recorded requests and the log never carry over
  // between cases.
  auto origins = std::make_shared<OriginHandler>();
  origins->fail = tc.dialError;
  origins->origins.assign(tc.origins.begin(), tc.origins.end());
  start({.Username = tc.username, .Password = "s3cret"}, origins);
  std::string client;
  // exchange sends the case's bytes, returns every byte the client received, and stores the
  // client's address in client for the log check.
  std::string got = runTask(io, exchange(tc.send, &client));
  EXPECT_EQ(got, tc.reply);
  std::vector<std::string> dialed;
  // Every dial must carry the case's protocol and user; the destinations are collected in order.
  for (const auto& r : origins->requests) {
    dialed.push_back(r.Dst);
    EXPECT_EQ(r.Protocol, tc.protocol);
    EXPECT_EQ(r.User, tc.username);
  }
  EXPECT_EQ(dialed, tc.dialed);
  // stop() must succeed before the origins' recorded reads are compared.
  EXPECT_TRUE(stop());
  if (!tc.originGot.empty()) {
    EXPECT_EQ(origins->log->got, tc.originGot);
  } else {
    // Every origin read exactly its script's requests.
    std::vector<std::string> want;
    // Only the scripts of origins that were actually dialed are expected to have been read.
    size_t dials = origins->requests.size();
    for (size_t i = 0; i < dials && i < tc.origins.size(); ++i) {
      for (const auto& t : tc.origins[i].turns) want.push_back(t.expect);
    }
    EXPECT_EQ(origins->log->got, want);
  }
  if (!tc.log.empty()) {
    // The pattern is only known at run time, so fmt::runtime is needed; its "{}" becomes the
    // client's address.
    std::string want = fmt::format(fmt::runtime(tc.log), client);
    EXPECT_NE(std::find(logs.begin(), logs.end(), want), logs.end())
        << "wanted: " << want << "\nlogged: " << fmt::format("{}", fmt::join(logs, "\n"));
  }
}

// Case names become test names, so each must be unique and a valid test name.
INSTANTIATE_TEST_SUITE_P(Cases, HttpExchange, ::testing::ValuesIn(exchangeCases()),
                         [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------
// Every split of the client's bytes and every failing read or write

base::Task<base::Status> serveOne(base::StreamPtr s, Options o, std::vector<OriginScript> scripts) {
  // Each call builds a new handler from its own copy of the scripts, so one run never sees origins
  // another run used up.
  auto h = std::make_shared<OriginHandler>();
  h->origins.assign(scripts.begin(), scripts.end());
  co_return co_await serveOneClient(std::move(s), std::move(o), h);
}

TEST(HttpCheck, EverySplitAndEveryFailure) {
  using Script = orvo::testing::ProtocolScript;
  struct Case {
    std::string name;
    Script script;
    std::vector<OriginScript> origins{};
    std::string username{};
  };
  // The same body framing is used on both sides: one 3-byte chunk, then the last chunk.
  const std::string chunkedPost =
      "POST http://a.example/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n";
  const std::string chunkedReply =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
  std::vector<Case> cases;
  // The tunnel reply must come back and the serve must succeed; the single origin has no turns.
  cases.push_back({"Connect",
                   Script()
                       .send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
                       .expect(std::string(kTunnelOpen))
                       .succeeds(),
                   {OriginScript{}}});
  // After the reply the client half-closes, and serving ends with "EOF".
  cases.push_back({"ChunkedPost",
                   Script().send(chunkedPost).expect(chunkedReply).closeWrite().failsWith("EOF"),
                   {{{{"POST /up HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: "
                       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                       chunkedReply}},
                     false}}});
  // The refused POST body is read and dropped, so the signed-in GET that follows on the same
  // connection is forwarded.
  cases.push_back({"SignInOnTheSameConnection",
                   Script()
                       .send("POST http://a.example/ HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody")
                       .expect(denied(false))
                       .send(get("http://a.example/", kAuth))
                       .expect(kOK)
                       .closeWrite()
                       .failsWith("EOF"),
                   {{{{forwarded("/", "a.example"), kOK}}, false}},
                   "alice"});
  // The 400 is written first, then serving fails with the parser's error.
  cases.push_back({"Malformed", Script()
                                    .send("GET http://a.example/ HTTP/1.1\r\nNo colon here\r\n\r\n")
                                    .expect(errorBody(400, "Bad Request", "malformed request"))
                                    .failsWith("malformed HTTP message: bad field")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda captures copies, so each call hands serveOne its own options and scripts.
    Options o{.Username = c.username, .Password = "s3cret"};
    auto origins = c.origins;
    orvo::testing::checkProtocol(
        c.script, [o, origins](base::StreamPtr s) { return serveOne(std::move(s), o, origins); });
  }
}

// ---------------------------------------------------------------------------------------
// The wait for the next request runs on the engine clock

TEST(HttpIdle, ClosedAfterTheIdleLimit) {
  struct Case {
    std::string name;
    base::Duration idle;  // Options::IdleTimeout
    base::Duration limit;
  };
  // A zero IdleTimeout becomes 120s through withDefaults; an explicit 5s stays 5s.
  for (const Case& c : {Case{"Default", {}, 120s}, Case{"Set", 5s, 5s}}) {
    SCOPED_TRACE(c.name);
    // The idle wait runs on this clock, so only advance() moves it.
    orvo::testing::ManualClock clock;
    asio::io_context io{1};
    auto [client, server] = base::memoryPipe(io.get_executor());
    auto h = std::make_shared<OriginHandler>();
    h->origins.push_back({{{forwarded("/", "a.example"), kOK}}, false});
    auto shared = std::make_shared<serverShared>();
    shared->o = withDefaults({.IdleTimeout = c.idle});
    shared->h = h;
    // A session driven directly: handshake() runs in the background while the test plays the
    // client.
    session one(base::Call(), server, shared);
    runTask(io, [&]() -> base::Task<void> {
      Background<base::Result<base::StreamPtr>> served(io.get_executor(), one.handshake());
      std::string req = get("http://a.example/");
      auto wrote = co_await client->writeAll(asio::buffer(req));
      CO_ASSERT_TRUE(wrote);
      // readSome may return fewer bytes, so the loop keeps reading until exactly kOK's length has
      // arrived.
      std::string got(kOK.size(), '\0');
      size_t n = 0;
      while (n < got.size()) {
        auto r = co_await client->readSome(asio::buffer(got.data() + n, got.size() - n));
        CO_ASSERT_TRUE(r);
        n += *r;
      }
      EXPECT_EQ(got, kOK);
      // One millisecond before the limit the session must still be waiting; settle(20) lets
      // pending work run before the check.
      clock.advance(c.limit - 1ms);
      co_await settle(20);
      EXPECT_FALSE(served.done()) << "closed before the idle limit";
      // Reaching the limit exactly ends the handshake.
      clock.advance(1ms);
      co_await settle(20);
      CO_ASSERT_TRUE(served.done());
      auto end = co_await served.result();
      // The handshake must end in an error, and that error must be a timeout.
      CO_ASSERT_TRUE(!end);
      EXPECT_TRUE(isTimeout(end.error())) << end.error().message();
    }());
  }
}

}  // namespace
}  // namespace orvo::proxy::inbound::testing

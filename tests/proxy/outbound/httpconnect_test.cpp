// The HTTP CONNECT client: its texts (challenges, request, status table, sign-in steps), the
// tunnel exchange against scripted proxies (split at every byte and cut at every
// operation where the exchange has one connection), NTLM sign-in checked by a scripted
// proxy that verifies the NTLMv2 proof, connection reuse after a 407, and time-outs.
#include "proxy/outbound/httpconnect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/memory_pipe.hpp"
#include "base/text.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/ntlm.hpp"
#include "proxy_fakes.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/manual_clock.hpp"
#include "support/protocol_check.hpp"
#include "support/tls_certs.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using fakes::PipeBase;
using testing::runTask;
using testing::succeeded;

// The dialer's name for the record that httpsProxy builds. Every expected error text below starts
// with it and a colon, and DialerBasics checks Name() against it.
const std::string kName = "proxy 10.0.0.2:8080 HTTPS";

// Base64 in the standard alphabet, the form in which the tests build and compare both Basic and
// NTLM header values.
std::string b64(std::string_view s) {
  return base::base64Encode(s, base::Base64Alphabet::standard, true);
}
// Views the bytes as characters, so an NTLM message encodes exactly as the text overload would.
std::string b64(const std::vector<uint8_t>& b) {
  return b64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

model::Proxy httpsProxy(std::string user = "", std::string password = "", std::string auth = "") {
  auto p = testing::proxyRecord("h1", "https", "10.0.0.2", 8080);
  p.Username = std::move(user);
  p.Password = std::move(password);
  p.Auth = std::move(auth);
  return p;
}

// ---- texts ----

TEST(HTTPConnectTexts, Challenges) {
  using P = std::map<std::string, std::string>;
  // Each case gives the Proxy-Authenticate values, one string per header line, and the challenges
  // expected from them in order.
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<authChallenge> want;
  };
  // Scheme names keep their case while parameter names are trimmed and lower-cased (Realm becomes
  // realm) and values keep theirs. In the last case the unclosed quote ends at the comma, so NTLM
  // and Basic still come out as challenges of their own.
  std::vector<Case> cases = {
      {"a quoted realm with a comma, then NTLM bare",
       {R"(Basic realm="proxy, inc", NTLM)"},
       {{"Basic", "", P{{"realm", "proxy, inc"}}}, {"NTLM", "", {}}}},
      {"an NTLM token ending in ==", {"NTLM TlRMTVNTUAACAAAAAA=="}, {{"NTLM", "TlRMTVNTUAACAAAAAA==", {}}}},
      {"parameters before any challenge are dropped",
       {R"(realm="x", Basic)"},
       {{"Basic", "", {}}}},
      {"an escaped quote inside quotes does not end them",
       {R"(Digest realm="a\", b", qop="auth", NTLM)"},
       {{"Digest", "", P{{"realm", R"(a\", b)"}, {"qop", "auth"}}}, {"NTLM", "", {}}}},
      {"names lower-cased and trimmed; several lines in order",
       {"Negotiate", " Basic  Realm = \"r\" , Charset=UTF-8"},
       {{"Negotiate", "", {}}, {"Basic", "", P{{"realm", "r"}, {"charset", "UTF-8"}}}}},
      {"a tab separates the scheme", {"NTLM\tabc+/="}, {{"NTLM", "abc+/=", {}}}},
      {"empty pieces skipped", {", ,Basic,,"}, {{"Basic", "", {}}}},
      {"a rest that is no token68 is a parameter", {"Basic a b"}, {{"Basic", "", P{{"a b", ""}}}}},
      {"a quote never closed keeps no commas from splitting",
       {R"(Digest realm="a, b", nonce="x, NTLM, Basic)"},
       {{"Digest", "", P{{"realm", "a, b"}, {"nonce", "x"}}}, {"NTLM", "", {}}, {"Basic", "", {}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseChallenges(c.lines), c.want) << c.name;
  }
  // With no challenges the text is empty. Otherwise it starts with a space and lists the schemes
  // across all lines in reply order, so callers can append it directly, as in "... password (it
  // offers Basic)".
  EXPECT_EQ(offered({}), "");
  EXPECT_EQ(offered(parseChallenges({"Negotiate, NTLM", "Basic realm=x"})),
            " (it offers Negotiate, NTLM, Basic)");
}

TEST(HTTPConnectTexts, RequestAndTokens) {
  // The User-Agent is trimmed, " Orvo/1\r\n" giving "Orvo/1". Host repeats the target, and
  // Proxy-Connection: Keep-Alive always comes last.
  EXPECT_EQ(connectRequest("example.com:443", " Orvo/1\r\n", "Basic eDp5"),
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nUser-Agent: Orvo/1\r\n"
            "Proxy-Authorization: Basic eDp5\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  // A User-Agent of white space only, or none, sends no line; no credentials, no line.
  for (std::string ua : {"", " \t ", "\r\n"}) {
    // An IPv6 target keeps its brackets in both the request line and Host.
    EXPECT_EQ(connectRequest("[2001:db8::1]:80", ua, ""),
              "CONNECT [2001:db8::1]:80 HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n"
              "Proxy-Connection: Keep-Alive\r\n\r\n");
  }
  // The six bytes lose their NUL, LF and CR, so no configured value can end or split a header
  // line.
  EXPECT_EQ(headerSafe(std::string_view("a\0b\nc\r", 6)), "abc");
  // Tokens are split at commas across all values, trimmed and compared without case. Only whole
  // tokens match, so "closed" is not "close".
  EXPECT_TRUE(headerHasToken({"keep-alive, Close"}, "close"));
  EXPECT_TRUE(headerHasToken({"x", " upgrade ,close "}, "close"));
  EXPECT_FALSE(headerHasToken({"closed", "keep-alive"}, "close"));
}

// Each status must map to a stage, a reason and a message, while Code always carries the status
// itself. 403 is blamed on the destination, not on the proxy; the health check in
// TunnelCarriesTheRouteAndFeedsHealth relies on that.
TEST(HTTPConnectTexts, StatusTable) {
  struct Case {
    int status;
    std::string text;
    Stage stage;
    Reason reason;
    std::string msg;
  };
  // Statuses the table does not name, here 401 and 302, get the generic "unexpected reply" text.
  // An empty status text leaves only the number in the parentheses, as for 410.
  std::vector<Case> cases = {
      {403, "403 Forbidden", Stage::Target, 2, "the proxy refused this destination (403 Forbidden)"},
      {404, "404 Not Found", Stage::Target, 4,
       "the proxy could not find the destination (404 Not Found)"},
      {410, "", Stage::Target, 4, "the proxy could not find the destination (410)"},
      {405, "405 Method Not Allowed", Stage::Handshake, 1,
       "the proxy does not support CONNECT tunnels (405 Method Not Allowed): it may be a plain "
       "HTTP proxy"},
      {501, "501 Not Implemented", Stage::Handshake, 1,
       "the proxy does not support CONNECT tunnels (501 Not Implemented): it may be a plain HTTP "
       "proxy"},
      {400, "400 Bad Request", Stage::Handshake, 1,
       "the proxy rejected the CONNECT request (400 Bad Request)"},
      {502, "502 Bad Gateway", Stage::Target, 4,
       "the proxy could not connect to the destination (502 Bad Gateway)"},
      {504, "504 Gateway Timeout", Stage::Target, 4,
       "the destination did not answer the proxy in time (504 Gateway Timeout)"},
      {401, "401 Unauthorized", Stage::Handshake, 1, "unexpected reply to CONNECT (401 Unauthorized)"},
      {302, "302 Found", Stage::Handshake, 1, "unexpected reply to CONNECT (302 Found)"},
      {503, "503 Service Unavailable", Stage::Target, 1,
       "the proxy could not connect to the destination (503 Service Unavailable)"},
  };
  for (const auto& c : cases) {
    auto err = connectStatusError(c.status, c.text);
    const auto* e = base::as<DialError>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Stage, c.stage) << c.status;
    EXPECT_EQ(e->Reason, c.reason) << c.status;
    EXPECT_EQ(e->Code, c.status);
    EXPECT_EQ(e->Msg, c.msg);
  }
}

// A challenge message for the scripted proxies: UNICODE and the usual flags, a fixed
// server challenge, and target information with a timestamp when asked.
std::vector<uint8_t> challengeBytes(bool withTimestamp) {
  // Target information is a list of pairs, each a two-byte id, a two-byte length and the value.
  auto ti = testing::fromHex("0200 0800 5000 4500 4500 5200");  // MsvAvNbDomainName "PEER"
  if (withTimestamp) {
    // The value is read little-endian, so these eight bytes come back as 0x7766554433221100 in
    // NTLMSignInOnOneConnection.
    auto ts = testing::fromHex("0700 0800 0011223344556677");
    ti.insert(ti.end(), ts.begin(), ts.end());
  }
  // A pair of id zero and length zero ends the list.
  auto eol = testing::fromHex("0000 0000");
  ti.insert(ti.end(), eol.begin(), eol.end());
  // This 40-byte header is parsed again by checkAuthenticate, so the proof is recomputed with the
  // very server challenge the client answered.
  auto m = testing::fromHex(
      "4e544c4d53535000 02000000 00000000 38000000 05828aa2 0123456789abcdef 0000000000000000");
  // The list is 16 or 28 bytes, so it fits the byte cast. The eight bytes are the length twice and
  // the offset 48, which is where the list lands: 40 header bytes plus these eight.
  auto n = static_cast<uint8_t>(ti.size());
  std::vector<uint8_t> d = {n, 0, n, 0, 48, 0, 0, 0};
  m.insert(m.end(), d.begin(), d.end());
  m.insert(m.end(), ti.begin(), ti.end());
  return m;
}

// g++ 12 at -O3 reports the strings of the case table's initializer list as maybe used
// uninitialized when the list is destroyed (a false -Wmaybe-uninitialized).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// nextAuth takes the state, whether the scheme was set explicitly, the record and the parsed
// challenges. It returns the next credentials or a DialError, and it updates the state in place.
TEST(HTTPConnectTexts, NextAuth) {
  auto user = httpsProxy("me", "pw");
  auto none = httpsProxy();
  const std::string ntlmData = b64(challengeBytes(false));
  struct Case {
    std::string name;
    model::Proxy p;
    authState st;
    bool isExplicit;
    std::vector<std::string> lines;
    // Success cases list only the scheme word, because an authenticate message's full value is
    // verified by the scripted proxies further down.
    std::string want;  // the credentials' scheme word, or the error's message
    Stage stage = Stage::Auth;
    int code = 407;
    // -1 marks an error case; 1 and 2 are the NTLM steps the state must reach.
    int ntlmAfter = -1;  // the NTLM state after a success
  };
  // An implicit Basic meeting only NTLM switches to the NTLM negotiation, but an explicit Basic
  // fails. Basic offered again after Basic means the credentials were refused. A malformed
  // challenge counts as a handshake fault with code 0 rather than 407.
  std::vector<Case> cases = {
      {"no user name", none, {"", 0}, false, {"Basic realm=x", "NTLM"},
       "the proxy requires authentication: enter a user name and password (it offers Basic, NTLM)"},
      {"no user name, no challenge", none, {"", 0}, false, {},
       "the proxy requires authentication: enter a user name and password"},
      {"Basic to NTLM", user, {"basic", 0}, false, {"NTLM"}, "NTLM", Stage::Auth, 407, 1},
      {"explicit Basic, NTLM only", user, {"basic", 0}, true, {"NTLM"},
       "the proxy asks for NTLM authentication: set the proxy's authentication to NTLM"},
      {"Basic offered again", user, {"basic", 0}, false, {"NTLM", "Basic realm=x"},
       "authentication failed: check the user name and password"},
      {"neither offered", user, {"basic", 0}, false, {"Digest realm=x"},
       "the proxy does not accept Basic authentication (it offers Digest)"},
      {"no challenge at all", user, {"basic", 0}, false, {},
       "authentication failed: check the user name and password"},
      {"NTLM not offered", user, {"ntlm", 1}, true, {"Basic realm=x"},
       "the proxy does not offer NTLM authentication (it offers Basic)"},
      {"NTLM without data", user, {"ntlm", 1}, true, {"NTLM"},
       "the proxy did not accept the NTLM negotiation"},
      {"NTLM data not Base64", user, {"ntlm", 1}, true, {"NTLM abc"},
       "the proxy sent a malformed NTLM challenge", Stage::Handshake, 0},
      {"NTLM data not a challenge", user, {"ntlm", 1}, true, {"NTLM " + b64(ntlmNegotiate())},
       "the proxy sent a malformed NTLM challenge", Stage::Handshake, 0},
      {"the challenge answered", user, {"ntlm", 1}, true, {"Basic realm=x", "NTLM " + ntlmData},
       "NTLM", Stage::Auth, 407, 2},
      {"after the authenticate message", user, {"ntlm", 2}, true, {"NTLM"},
       "authentication failed: check the user name, password and domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authState st = c.st;
    // The state is copied per case because nextAuth rewrites it. Both success cases must leave the
    // scheme "ntlm", including the one that started as "basic".
    auto r = nextAuth(st, c.isExplicit, c.p, parseChallenges(c.lines));
    if (c.ntlmAfter >= 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->substr(0, r->find(' ')), c.want);
      EXPECT_EQ(st.scheme, "ntlm");
      EXPECT_EQ(st.ntlm, c.ntlmAfter);
      continue;
    }
    ASSERT_FALSE(r);
    const auto* e = base::as<DialError>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Msg, c.want);
    EXPECT_EQ(e->Stage, c.stage);
    EXPECT_EQ(e->Code, c.code);
  }
  authState st{"ntlm", 1};
  auto bad = nextAuth(st, true, user, parseChallenges({"NTLM " + b64(ntlmNegotiate())}));
  // The full message adds the parser's reason after the text that the table compares as Msg.
  EXPECT_EQ(bad.error().message(), "the proxy sent a malformed NTLM challenge: not an NTLM challenge message");

  // The first credentials: Basic with the user name as configured, NTLM negotiate, none.
  authState basic{"basic", 0};
  // The user name goes in as configured, domain part included, and the password's colon is kept:
  // base64 of "DOM\Me:p:w".
  EXPECT_EQ(firstCredentials(basic, httpsProxy("DOM\\Me", "p:w")), "Basic " + b64("DOM\\Me:p:w"));
  authState ntlm{"ntlm", 0};
  // From step 0 the NTLM scheme sends a fixed negotiate message, whatever the user, and moves the
  // state to 1.
  EXPECT_EQ(firstCredentials(ntlm, user), "NTLM TlRMTVNTUAABAAAAB4IIoAAAAAAgAAAAAAAAACAAAAA=");
  EXPECT_EQ(ntlm.ntlm, 1);
  authState nothing{"", 0};
  // With no scheme there are no credentials, and the request carries no Proxy-Authorization line.
  EXPECT_EQ(firstCredentials(nothing, none), "");
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

// ---- scripted proxies ----

// What a scripted proxy connection saw: the request heads, per connection in dial order.
struct ProxyLog {
  // Index i is the i-th connection accepted. Each inner vector holds that connection's request
  // heads in the order they arrived.
  std::vector<std::vector<std::string>> conns;
};

// One answer of a scripted proxy: the reply to a request (a function of it), after which
// the proxy closes the connection when `close` is set. `stall`: no reply; the proxy holds
// the connection until the client closes it.
struct Answer {
  // Takes the whole request head, so an answer can check the credentials before replying.
  std::function<std::string(const std::string& request)> reply;
  bool close = false;
  // With stall set, reply and close are ignored.
  bool stall = false;
};
// The reply is captured by value, so the Answer outlives the caller's string.
Answer fixed(std::string reply, bool close = false) {
  return {[reply](const std::string&) { return reply; }, close};
}

// Plays one connection: for each answer it reads a full request head, logs it, then replies,
// stalls or closes. Bytes after a blank line stay in `in` for the next round. Once the answers run
// out, the stream goes to fakes::echoUntilEnd.
base::Task<void> proxyConn(base::StreamPtr s, std::shared_ptr<ProxyLog> log, size_t index,
                           std::vector<Answer> answers) {
  std::string in;
  std::vector<char> buf(4096);
  for (const auto& a : answers) {
    size_t end;
    // CONNECT requests carry no body here, so the head up to the blank line is the whole request.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = co_await s->readSome(asio::buffer(buf));
      // If the client ends before a full head arrives, the connection stops there, and that
      // request is never logged.
      if (!n) {
        s->close();
        co_return;
      }
      in.append(buf.data(), *n);
    }
    std::string request = in.substr(0, end + 4);
    in.erase(0, end + 4);
    log->conns[index].push_back(request);
    if (a.stall) {
      // Everything the client sends is discarded until its read fails, which lets the client's
      // deadline be the thing that ends the exchange.
      while (co_await s->readSome(asio::buffer(buf))) {
      }
      s->close();
      co_return;
    }
    std::string reply = a.reply(request);
    auto w = co_await s->writeAll(asio::buffer(reply));
    // A write failure ends the connection the same way as a scripted close.
    if (!w || a.close) {
      s->close();
      co_return;
    }
  }
  co_await fakes::echoUntilEnd(s);
}

// The server of a proxy address: connection i plays perConn[i].
PipeBase::Server proxyServer(std::shared_ptr<ProxyLog> log,
                             std::vector<std::vector<Answer>> perConn) {
  // The log is shared with the test, which reads it after the dial.
  return [log, perConn](base::StreamPtr s) -> base::Task<void> {
    // Connections are numbered by arrival, so perConn matches dial order. The inner log vector is
    // added before proxyConn indexes it.
    size_t i = log->conns.size();
    log->conns.emplace_back();
    // A connection past the scripted ones gets no answers and goes straight to echoUntilEnd.
    std::vector<Answer> answers = i < perConn.size() ? perConn[i] : std::vector<Answer>{};
    return proxyConn(s, log, i, answers);
  };
}

std::string header(const std::string& request, std::string_view name) {
  // The leading CRLF keeps the request line from matching. The name must match exactly and be
  // followed by a single space.
  auto at = request.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return {};
  // Skips the name plus CRLF, colon and space. For "Host" that is 8 bytes after the match, the
  // start of the value.
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

// A 407 offering bare NTLM with an empty body, so the connection stays usable. It serves as the
// rejection of Basic, as the refusal of a negotiate message, and as the answer to a wrong proof.
const std::string kNTLMOnly =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
    "Content-Length: 0\r\n\r\n";
// Tests append tunnel bytes to this reply, so the first tunnel data arrives in the same write as
// the status.
const std::string k200 = "HTTP/1.1 200 Connection established\r\n\r\n";

// The 407 that carries the challenge (when the request carries the negotiate message).
Answer ntlmChallengeAnswer(bool withTimestamp = false) {
  return {[withTimestamp](const std::string& req) -> std::string {
    // Runs inside the proxy: the round must carry exactly the negotiate message, or the test
    // fails.
    EXPECT_EQ(header(req, "Proxy-Authorization"), "NTLM " + b64(ntlmNegotiate()));
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
           b64(challengeBytes(withTimestamp)) + "\r\nContent-Length: 0\r\n\r\n";
  }};
}

// Whether an authenticate message proves the password for user in domain (UNICODE fields),
// as a server checks an NTLMv2 response; "" when it does, else why not.
std::string checkAuthenticate(const std::string& credentials, const std::string& domain,
                              const std::string& user, const std::string& password,
                              uint64_t* blobTime = nullptr) {
  // Each step returns a reason on mismatch, so a failure shows up through `why` as text rather
  // than as a bare 407.
  if (credentials.rfind("NTLM ", 0) != 0) return "not NTLM: " + credentials;
  auto raw = base::base64Decode(credentials.substr(5), base::Base64Alphabet::standard, true);
  // 64 bytes cover the fixed fields read below, up to the user field at offset 36.
  if (!raw || raw->size() < 64) return "not an authenticate message";
  std::vector<uint8_t> m(raw->begin(), raw->end());
  // Byte 8 follows the eight-byte signature and holds the message type.
  if (m[8] != 3) return "not type 3";
  // A field is read as a 16-bit little-endian length at `at` and the low 16 bits of its offset at
  // at+4, giving the field's bytes.
  auto field = [&](size_t at) {
    size_t len = m[at] | m[at + 1] << 8;
    size_t off = m[at + 4] | m[at + 5] << 8;
    return std::vector<uint8_t>(m.begin() + static_cast<ptrdiff_t>(off),
                                m.begin() + static_cast<ptrdiff_t>(off + len));
  };
  // Reads UTF-16LE pairs and converts them; an odd trailing byte is dropped.
  auto text = [](const std::vector<uint8_t>& b) {
    std::u16string u;
    for (size_t i = 0; i + 1 < b.size(); i += 2) u.push_back(char16_t(b[i] | b[i + 1] << 8));
    return base::fromUTF16(u);
  };
  // In the authenticate message, offset 28 holds the domain, 36 the user and 20 the NT response.
  if (text(field(28)) != domain) return "domain " + text(field(28));
  if (text(field(36)) != user) return "user " + text(field(36));
  auto nt = field(20);
  // 48 bytes hold the 16-byte proof and the blob's timestamp at bytes 24 to 31.
  if (nt.size() < 48) return "short NT response";
  if (blobTime) {
    *blobTime = 0;
    // Reads from the high byte down: bytes 00 11 … 77 give 0x7766554433221100.
    for (int i = 31; i >= 24; --i) *blobTime = *blobTime << 8 | nt[i];
  }
  // The blob is everything after the proof, and the proof is computed over it.
  std::vector<uint8_t> blob(nt.begin() + 16, nt.end());
  // The key uses the user and domain the message must carry, so a client that split "PEER\alice"
  // differently fails here rather than earlier.
  auto key = ntowfv2(user, password, domain);
  // challengeBytes(false) has the same server challenge as the timestamped variant; only the
  // target information differs.
  auto ch = parseNTLMChallenge(challengeBytes(false));
  // The proof is HMAC-MD5 over the server challenge followed by the blob, compared with the first
  // 16 bytes of the NT response.
  auto proof = hmacMD5(*key, {ch->serverChallenge, blob});
  if (!std::equal(proof->begin(), proof->end(), nt.begin())) return "wrong NTLMv2 proof";
  return "";
}

// The final answer of an NTLM proxy: 200 when the proof is right, else 407. The time in
// the response's blob goes to *stamp when given.
Answer ntlmVerdict(std::string domain, std::string user, std::string password,
                   std::shared_ptr<std::string> why,
                   std::shared_ptr<uint64_t> stamp = nullptr) {
  // Everything is captured by value; `why` and `stamp` are shared so the test can read the verdict
  // after the dial. On success the tunnel's first bytes are "tunnel".
  return {[=](const std::string& req) -> std::string {
    *why = checkAuthenticate(header(req, "Proxy-Authorization"), domain, user, password,
                             stamp.get());
    if (why->empty()) return k200 + "tunnel";
    return kNTLMOnly;
  }};
}

// ---- one connection, through the protocol check ----

struct OneConnCase {
  std::string name;
  model::Proxy p;
  // Each turn is the request the client must send, then the reply the script gives.
  std::vector<std::pair<std::string, std::string>> turns;  // request expected, reply
  // After the last reply the script closes its writing side, so the client reads end of stream.
  bool closeAtEnd = false;
  // The whole message, name prefix included.
  std::string want;         // the error's whole text, or "" for success
  std::string tunnel = "";  // the first bytes the tunnel must give
};

// Proxies are reached through PipeBase by "host:port". makeSet rebuilds the set, which starts
// health fresh and applies new Options.
class HTTPConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { makeSet({}); }
  void makeSet(Options o) { set_ = std::make_shared<setCore>(pipes_, std::move(o)); }

  // When TLS is given, the hop to the proxy runs over it, as OverTLS shows.
  std::shared_ptr<httpsDialer> dialer(model::Proxy p,
                                      std::shared_ptr<const base::TlsClientContext> tls = nullptr) {
    return newHTTPSDialer(proxyBase(set_, std::move(p), set_->fwdDirect(), std::move(tls)));
  }

  // The tunnel over the given stream; on success the first bytes it reads must be want.
  static testing::ProtocolSide side(std::shared_ptr<httpsDialer> d, std::string want) {
    // Calls tunnel directly on the stream the protocol check provides, always for example.com:443,
    // without dialing. That way the check controls every byte and every close.
    return [d, want](base::StreamPtr c) -> base::Task<base::Status> {
      auto r = co_await d->tunnel(base::Call(), std::nullopt, c, "example.com:443");
      if (!r) co_return base::fail(r.error());
      if (!want.empty()) {
        std::string got(want.size(), '\0');
        // Reads exactly as many bytes as expected, so extra tunnel data is not consumed.
        auto read = co_await base::readFull(**r, asio::buffer(got));
        if (!read) co_return base::fail(read.error());
        if (got != want) co_return base::fail("the tunnel gave " + testing::hex(got));
      }
      co_return base::ok();
    };
  }

  void check(const OneConnCase& c) {
    SCOPED_TRACE(c.name);
    testing::ProtocolScript script;
    // The turns run in order; a request that differs fails the script.
    for (const auto& [expect, reply] : c.turns) script.expect(expect).send(reply);
    if (c.closeAtEnd) script.closeWrite();
    if (c.want.empty()) {
      script.succeeds();
    } else {
      script.failsWith(c.want);
    }
    testing::checkProtocol(script, side(dialer(c.p), c.tunnel));
  }

  base::Result<base::StreamPtr> dial(const DialerPtr& d, std::string address,
                                     base::Call call = {}) {
    // Runs the dial to completion on io_; a default Call carries no hop deadline.
    return runTask(io_, d->DialContext(call, "tcp", address));
  }

  std::string readAll(const base::StreamPtr& c, size_t n) { return fakes::readN(io_, c, n); }

  testing::ManualClock clock_;  // made before the loop
  asio::io_context io_{1};
  // servers answers dials by address, answers resolves names, and dials records each connection
  // made.
  std::shared_ptr<PipeBase> pipes_ = std::make_shared<PipeBase>();
  SetCorePtr set_;
};

// The request from a record with no User-Agent, which is what httpsProxy builds.
std::string req(std::string_view creds = "", std::string_view target = "example.com:443") {
  return connectRequest(target, "", creds);
}

TEST_F(HTTPConnectTest, OneConnectionExchanges) {
  const std::string basicCreds = "Basic " + b64("me:pw!");
  const std::string negotiate = "NTLM " + b64(ntlmNegotiate());
  const std::string challenge407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
      b64(challengeBytes(false)) + "\r\n";
  // A closed connection before any byte and one closed in the middle of the header must give
  // different texts. A SOCKS5 or SSH greeting is named as the wrong kind of server.
  std::vector<OneConnCase> cases = {
      {"a 2xx, then the tunnel's first bytes in the same write", httpsProxy(),
       {{req(), "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\nfirst bytes"}}, false, "",
       "first bytes"},
      {"HTTP/1.0 200 without a reason; Basic credentials", httpsProxy("me", "pw!"),
       {{req(basicCreds), "HTTP/1.0 200 \r\n\r\n"}}, false, ""},
      {"a SOCKS5 server", httpsProxy(), {{req(), testing::bytes({5, 0xFF})}}, true,
       kName + ": the server is not an HTTP proxy (it answered like a SOCKS5 proxy)"},
      {"an SSH server", httpsProxy(), {{req(), "SSH-2.0-OpenSSH_9.2\r\n"}}, false,
       kName + ": the server is not an HTTP proxy (it is an SSH server)"},
      {"405", httpsProxy(),
       {{req(), "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 3\r\n\r\nno!"}}, false,
       kName + ": the proxy does not support CONNECT tunnels (405 Method Not Allowed): it may "
               "be a plain HTTP proxy"},
      {"407 without a user name: the schemes in reply order", httpsProxy(),
       {{req(),
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
         "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"Squid, here\"\r\n"
         "Content-Length: 0\r\n\r\n"}},
       false,
       kName + ": the proxy requires authentication: enter a user name and password (it offers "
               "Negotiate, NTLM, Basic)"},
      {"explicit Basic and a proxy that wants NTLM", httpsProxy("me", "pw!", "BASIC"),
       {{req(basicCreds), kNTLMOnly}}, false,
       kName + ": the proxy asks for NTLM authentication: set the proxy's authentication to NTLM"},
      {"Connection: close during NTLM", httpsProxy("me", "pw!", "ntlm"),
       {{req(negotiate), challenge407 + "Connection: close\r\nContent-Length: 0\r\n\r\n"}}, true,
       kName + ": the proxy closed the connection in the middle of NTLM authentication"},
      {"closed before any byte", httpsProxy(), {{req(), ""}}, true,
       kName + ": the proxy closed the connection during the HTTP handshake: EOF"},
      {"closed in the middle of the header", httpsProxy(), {{req(), "HTTP/1.1 200 OK\r\n"}}, true,
       kName + ": malformed reply to CONNECT: unexpected EOF"},
      {"a status line that is not HTTP", httpsProxy(), {{req(), "HTTP/x.y 200 OK\r\n\r\n"}}, false,
       kName + ": malformed reply to CONNECT: bad version"},
  };
  for (const auto& c : cases) check(c);
}

// ---- through the dialer ----

TEST_F(HTTPConnectTest, DialerBasics) {
  struct Case {
    std::string user, auth;
    std::string wantAuth;
    bool wantExplicit;
  };
  // Auth is lower-cased. With a user and no Auth it defaults to basic; with no user it stays
  // empty. isExplicit follows Auth alone, so "", "ntlm" is explicit with no scheme.
  std::vector<Case> cases = {
      {"", "", "", false},        {"me", "", "basic", false},    {"me", "NTLM", "ntlm", true},
      {"me", "Basic", "basic", true}, {"", "ntlm", "", true},
  };
  for (const auto& c : cases) {
    auto d = dialer(httpsProxy(c.user, "pw", c.auth));
    EXPECT_EQ(d->auth(), c.wantAuth) << c.user << "/" << c.auth;
    EXPECT_EQ(d->isExplicit(), c.wantExplicit) << c.user << "/" << c.auth;
  }
  auto d = dialer(httpsProxy());
  EXPECT_FALSE(d->SupportsUDP());
  EXPECT_EQ(d->Name(), kName);
  // UDP is refused through ListenPacket with the same error value the next line pins.
  EXPECT_TRUE(testing::failedWith(runTask(io_, d->ListenPacket(base::Call())), errUDPUnsupported()));
  EXPECT_EQ(errUDPUnsupported().message(), "UDP is not supported through this proxy");
}

TEST_F(HTTPConnectTest, TunnelCarriesTheRouteAndFeedsHealth) {
  auto log = std::make_shared<ProxyLog>();
  // The reply and "hello" arrive together; the client must hand "hello" to the tunnel.
  pipes_->servers["10.0.0.2:8080"] = proxyServer(log, {{fixed(k200 + "hello")}});
  pipes_->answers["named.example"] = std::vector<base::Addr>{*base::parseAddr("2001:db8::7")};
  auto p = httpsProxy();
  p.UserAgent = "Orvo/1";
  // With SendHostname off, the name is resolved through pipes_->answers, and the proxy sees the
  // bracketed address.
  p.SendHostname = false;
  auto d = dialer(p);
  auto c = dial(d, "named.example:443");
  ASSERT_TRUE(succeeded(c));
  // The connection's route lists this proxy, by its dialer name.
  EXPECT_EQ(RouteOf(c->get()), std::vector<std::string>{kName});
  EXPECT_EQ(readAll(*c, 5), "hello");
  EXPECT_EQ(set_->health().get("h1").status(), "ok");
  ASSERT_EQ(log->conns.size(), 1u);
  // The name was resolved here: the proxy saw the address.
  EXPECT_EQ(log->conns[0][0], connectRequest("[2001:db8::7]:443", "Orvo/1", ""));
  (*c)->close();

  // A refusal of the destination does not count against the proxy.
  makeSet({});
  // makeSet above reset health, so "unknown" below shows the 403 was not counted against the
  // proxy.
  pipes_->servers["10.0.0.2:8080"] =
      proxyServer(std::make_shared<ProxyLog>(), {{fixed("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")}});
  auto refused = dial(dialer(httpsProxy()), "192.0.2.1:25");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kName + ": the proxy refused this destination (403 Forbidden)");
  // The refusal carries reason 2 from the status table.
  EXPECT_EQ(ReasonOf(refused.error()), 2);
  EXPECT_EQ(set_->health().get("h1").status(), "unknown");
}

TEST_F(HTTPConnectTest, NTLMSignInOnOneConnection) {
  // An implicit Basic scheme meets a proxy that offers only NTLM: Basic, then the negotiate
  // message, then the authenticate message, on the same connection.
  struct Case {
    std::string name;
    std::string user;
    std::string auth;
    bool timestamp;
    std::string domain, bare;
  };
  // "PEER\alice" is split into domain PEER and user alice. A name with no backslash goes with an
  // empty domain, and a principal name goes whole as the user.
  std::vector<Case> cases = {
      {"implicit Basic switches", "PEER\\alice", "", false, "PEER", "alice"},
      {"explicit NTLM, the proxy's time", "alice", "ntlm", true, "", "alice"},
      {"principal name sent whole", "alice@corp.example", "NTLM", false, "", "alice@corp.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<ProxyLog>();
    // The initial text stays non-empty if the verdict round is never reached.
    auto why = std::make_shared<std::string>("not asked");
    auto stamp = std::make_shared<uint64_t>();
    std::vector<Answer> answers;
    // Only the implicit case sends Basic first, so only it needs the Basic rejection.
    if (c.auth.empty()) answers.push_back(fixed(kNTLMOnly));
    answers.push_back(ntlmChallengeAnswer(c.timestamp));
    answers.push_back(ntlmVerdict(c.domain, c.bare, "s3cret", why, stamp));
    pipes_->servers["10.0.0.2:8080"] = proxyServer(log, {answers});
    auto c1 = dial(dialer(httpsProxy(c.user, "s3cret", c.auth)), "example.com:443");
    ASSERT_TRUE(succeeded(c1));
    EXPECT_EQ(*why, "");
    // The blob's time: the proxy's own, else the engine's time of day.
    EXPECT_EQ(*stamp, c.timestamp ? 0x7766554433221100u : ntlmFileTime(base::wallNow()));
    EXPECT_EQ(readAll(*c1, 6), "tunnel");
    ASSERT_EQ(log->conns.size(), 1u);
    // One request per answer, all on the single connection.
    EXPECT_EQ(log->conns[0].size(), answers.size());
    if (c.auth.empty()) {
      // The implicit case's first request carries Basic with the full configured name.
      EXPECT_EQ(header(log->conns[0][0], "Proxy-Authorization"), "Basic " + b64(c.user + ":s3cret"));
    }
    (*c1)->close();
  }

  // A wrong password: the proxy answers the authenticate message with 407 again.
  auto log = std::make_shared<ProxyLog>();
  auto why = std::make_shared<std::string>();
  pipes_->servers["10.0.0.2:8080"] =
      proxyServer(log, {{ntlmChallengeAnswer(), ntlmVerdict("", "alice", "s3cret", why)}});
  auto wrong = dial(dialer(httpsProxy("alice", "guess", "ntlm")), "example.com:443");
  ASSERT_FALSE(wrong);
  // The scripted proxy reached the proof and rejected it.
  EXPECT_EQ(*why, "wrong NTLMv2 proof");
  EXPECT_EQ(wrong.error().message(),
            kName + ": authentication failed: check the user name, password and domain");
  EXPECT_EQ(base::as<DialError>(wrong.error())->Code, 407);
  // A wrong password counts against the proxy, unlike a refused destination.
  EXPECT_EQ(set_->health().get("h1").status(), "failed");
}

TEST_F(HTTPConnectTest, ConnectionReuseAfterA407) {
  // An implicit Basic scheme meets a 407 that offers only NTLM: whether the negotiate
  // message goes on the same connection depends on how the 407 ends. The proxy then
  // declines the negotiation, which ends the dial.
  const std::string head = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n";
  // A chunked body with an extension and a trailer, which must be read through to reuse the
  // connection.
  auto chunked = head + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nabcde\r\n0\r\nTrailer: t\r\n\r\n";
  struct Case {
    std::string name;
    std::string reply;
    size_t conns;  // connections the dial used
  };
  // A 407 body below 1 MiB (1048575 bytes) is read and the connection reused. At 1048576 the
  // client opens a new one. Without a length, or on HTTP/1.0 without Keep-Alive, reuse is not
  // possible.
  std::vector<Case> cases = {
      {"Content-Length, body read", head + "Content-Length: 4\r\n\r\nnope", 1},
      {"chunked body read", chunked, 1},
      {"a body just under 1 MiB", head + "Content-Length: 1048575\r\n\r\n" + std::string(1048575, 'x'), 1},
      {"a body of 1 MiB", head + "Content-Length: 1048576\r\n\r\n" + std::string(1048576, 'x'), 2},
      {"Connection: close", head + "Connection: close\r\nContent-Length: 0\r\n\r\n", 2},
      {"Proxy-Connection: close", head + "Proxy-Connection: keep-alive, close\r\nContent-Length: 0\r\n\r\n", 2},
      {"no length", head + "\r\n", 2},
      {"HTTP/1.0", "HTTP/1.0 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n", 2},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 407 Auth\r\nProxy-Authenticate: NTLM\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<ProxyLog>();
    // The first connection answers Basic and, if reused, the negotiate message; a second
    // connection answers the negotiate message.
    pipes_->servers["10.0.0.2:8080"] =
        proxyServer(log, {{fixed(c.reply, c.conns == 2), fixed(kNTLMOnly)}, {fixed(kNTLMOnly)}});
    auto r = dial(dialer(httpsProxy("me", "pw")), "example.com:443");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kName + ": the proxy did not accept the NTLM negotiation");
    ASSERT_EQ(log->conns.size(), c.conns);
    // Whichever connection carried it, the last request is the negotiate message.
    EXPECT_EQ(header(log->conns.back().back(), "Proxy-Authorization"), "NTLM " + b64(ntlmNegotiate()));
  }
}

TEST_F(HTTPConnectTest, HeaderSizes) {
  // A header larger than the read buffer is read whole; one past 64 KiB is refused.
  struct Case {
    // 6000 bytes is more than the client's read buffer, while 70000 is past the 64 KiB limit.
    size_t filler;
    std::string want;
  };
  std::vector<Case> cases = {
      {6000, kName + ": the proxy requires authentication: enter a user name and password (it "
                     "offers Basic)"},
      {70000, kName + ": malformed reply to CONNECT: header limit exceeded"},
  };
  for (const auto& c : cases) {
    pipes_->servers["10.0.0.2:8080"] = proxyServer(
        std::make_shared<ProxyLog>(),
        {{fixed("HTTP/1.1 407 Proxy Authentication Required\r\nX-Filler: " +
                std::string(c.filler, 'f') +
                "\r\nProxy-Authenticate: Basic realm=x\r\nContent-Length: 0\r\n\r\n")}});
    // With no user the only outcome is an error, so the texts show whether the whole header was
    // parsed.
    auto r = dial(dialer(httpsProxy()), "example.com:443");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want) << c.filler;
  }
}

TEST_F(HTTPConnectTest, NTLMOnANewConnectionAfterBasic) {
  // The 407 to implicit Basic closes the connection and offers only NTLM: the negotiate
  // message goes out on a new connection, and NTLM completes there.
  auto log = std::make_shared<ProxyLog>();
  auto why = std::make_shared<std::string>("not asked");
  // Connection 0 closes after the Basic rejection; connection 1 plays the full NTLM exchange.
  pipes_->servers["10.0.0.2:8080"] = proxyServer(
      log, {{fixed("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                   "Connection: close\r\nContent-Length: 0\r\n\r\n",
                   true)},
            {ntlmChallengeAnswer(), ntlmVerdict("DOM", "bob", "pw", why)}});
  auto c = dial(dialer(httpsProxy("DOM\\bob", "pw")), "example.com:443");
  ASSERT_TRUE(succeeded(c));
  EXPECT_EQ(*why, "");
  EXPECT_EQ(log->conns.size(), 2u);
  // Two dials of the proxy, one per connection logged.
  EXPECT_EQ(pipes_->dials.size(), 2u);
  (*c)->close();
}

TEST_F(HTTPConnectTest, TimeOuts) {
  struct Case {
    std::string name;
    model::Proxy p;
    std::string want;
    Stage stage;
    std::string health;
  };
  // The proxy reads the request and says nothing. A round that carries the negotiate
  // message is held to the hop deadline and is the proxy's fault; any other round waits
  // for the dial's own deadline (the proxy may still be connecting onward) and is the
  // destination's.
  std::vector<Case> cases = {
      {"negotiate message under the hop deadline", httpsProxy("me", "pw", "ntlm"),
       kName + ": the proxy did not answer the HTTP handshake (timed out): i/o timeout",
       Stage::Handshake, "failed"},
      {"Basic request under the dial's deadline", httpsProxy("me", "pw"),
       kName + ": the proxy did not answer the CONNECT request in time: i/o timeout", Stage::Target,
       "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 200ms is the dial's own deadline; the 50ms hop deadline comes from withHopTimeout below.
    makeSet({.ConnectTimeout = 200ms});
    auto log = std::make_shared<ProxyLog>();
    // The proxy reads the request and holds the connection without replying.
    pipes_->servers["10.0.0.2:8080"] = proxyServer(log, {{Answer{.reply = {}, .stall = true}}});
    auto d = dialer(c.p);
    auto start = clock_.now();
    // The manual clock advances 10ms at a time while the loop is idle, so the deadlines fire
    // without real waiting.
    auto r = fakes::runAdvancing(io_, clock_,
                                 d->DialContext(withHopTimeout(base::Call(), 50ms), "tcp",
                                                "example.com:443"),
                                 10ms);
    ASSERT_FALSE(r);
    // The dial's own deadline may also add " (context deadline exceeded)" by the guard.
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(base::as<DialError>(r.error())->Stage, c.stage);
    EXPECT_EQ(set_->health().get("h1").status(), c.health);
    auto waited = clock_.now() - start;
    // A handshake stall ends under the hop deadline, well before 100ms. A target stall waits at
    // least the 200ms dial deadline.
    if (c.stage == Stage::Handshake) {
      EXPECT_LT(waited, 100ms);
    } else {
      EXPECT_GE(waited, 200ms);
    }
  }
}

TEST_F(HTTPConnectTest, OverTLS) {
  testing::TestCA ca;
  auto cert = ca.issue({.commonName = "proxy.example", .dnsNames = {"proxy.example"}});
  auto serverCtx = testing::serverContext(cert);
  auto log = std::make_shared<ProxyLog>();
  auto plain = proxyServer(log, {{fixed(k200 + "over tls")}});
  // Each accepted stream is wrapped in TLS first, then the plain script plays over the TLS stream.
  // A failed handshake ends the connection silently.
  pipes_->servers["10.0.0.2:8080"] = [serverCtx, plain](base::StreamPtr s) -> base::Task<void> {
    auto tls = co_await testing::tlsAccept(base::Call(), s, serverCtx);
    if (!tls) co_return;
    co_await plain(*tls);
  };
  auto p = httpsProxy();
  p.TLS = model::TLS{};
  p.TLS->ServerName = "proxy.example";
  auto tls = tlsConfig(ca.pool(), false, p);
  ASSERT_TRUE(succeeded(tls));
  // The TLS context goes to the dialer; the CONNECT exchange and the tunnel bytes then run inside
  // it.
  auto c = dial(dialer(p, *tls), "example.com:443");
  ASSERT_TRUE(succeeded(c));
  EXPECT_EQ(readAll(*c, 8), "over tls");
  (*c)->close();
}

}  // namespace
}  // namespace orvo::proxy::outbound

// The SOCKS clients against scripted servers: the bytes they send, how they read every
// kind of answer (also split at every byte and cut at every operation), the dialers'
// routes and health records, and the UDP association with its datagram socket (also
// under the datagram conformance suite).
#include "proxy/outbound/socks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/memory_pipe.hpp"
#include "base/udp.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy_fakes.hpp"
#include "relay_case.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/manual_clock.hpp"
#include "support/protocol_check.hpp"

namespace orvo::proxy::outbound {
namespace {

using namespace std::chrono_literals;
using fakes::PipeBase;
using fakes::script;
using fakes::Turn;
using testing::bytes;
using testing::runTask;
using testing::succeeded;

// Dereferences the parse result without checking it, so every caller in this file passes an
// address literal.
base::Addr socksIp(std::string_view s) { return *base::parseAddr(s); }

// Fills only the host name and port, which makes the SOCKS clients send the name itself: address
// type 3 for SOCKS5, or the 4a form for SOCKS4.
target nameTarget(std::string host, uint16_t port) { return target{.host = host, .port = port}; }
// Fills the parsed address instead of the host, so the request carries address type 1 or 4
// (SOCKS5) or a plain IPv4 address (SOCKS4).
target ipTarget(std::string_view a, uint16_t port) { return target{.addr = socksIp(a), .port = port}; }


// What an exchange ended with: the outbound Error's fields, or success.
struct Outcome {
  // True only for an empty error; every other field keeps its default then.
  bool ok = false;
  Stage stage = Stage::Connect;
  // The outbound reason number, which can differ from the wire code, as in the "code past the
  // table" case, where code 9 becomes reason 1.
  Reason reason = 0;
  int code = 0;
  std::string msg{};
  // Kept out of describe(), so table comparisons check only the fields; the full text feeds the
  // protocol check's failsWith, and a few tests compare it directly.
  std::string text{};  // the whole error text

  // An empty error maps to success. A non-outbound error gets a message that no expected Outcome
  // uses, so the comparison fails visibly instead of matching defaults.
  static Outcome of(const base::Error& err) {
    if (!err) return {.ok = true};
    const auto* e = base::as<DialError>(err);
    if (!e) return {.msg = "not an outbound error", .text = err.message()};
    // Positional initialisation, so the order must follow the field order above: ok, stage,
    // reason, code, msg, text.
    return {false, e->Stage, e->Reason, e->Code, e->Msg, err.message()};
  }
};

// Flattens an Outcome into one string, so EXPECT_EQ prints every field on a mismatch; success
// collapses to one word, and text is left out.
std::string describe(const Outcome& o) {
  if (o.ok) return "success";
  return fmt::format("stage {} reason {} code {} msg \"{}\"", stageText(o.stage), o.reason,
                     o.code, o.msg);
}

// One client exchange against a scripted far end over a memory pipe.
using Exchange = std::function<base::Task<base::Error>(base::StreamPtr)>;

// The scripted server runs detached on the same single-threaded executor, so it advances only
// while the client awaits I/O on its end of the pipe.
base::Task<base::Error> runExchange(Exchange client, std::vector<Turn> server,
                                    base::PipeOptions opts, bool closeAtEnd) {
  auto ex = co_await asio::this_coro::executor;
  auto [c, s] = base::memoryPipe(ex, opts);
  // closeAtEnd is handed to the script player; the SOCKS5 tables set it for the cases that model a
  // server closing with no further answer.
  asio::co_spawn(ex, fakes::playScript(s, server, closeAtEnd), asio::detached);
  auto err = co_await client(c);
  // Closes the client end once the exchange is over, so the detached script is not left waiting on
  // a pipe nobody will use again.
  c->close();
  co_return err;
}

class ExchangeTest : public ::testing::Test {
 protected:
  // Default pipe options: the script's replies arrive in whatever pieces the pipe delivers, with
  // no forced split.
  Outcome run(const Exchange& client, std::vector<Turn> server, bool closeAtEnd = false) {
    return Outcome::of(runTask(io_, runExchange(client, std::move(server), {}, closeAtEnd)));
  }

  // Runs the exchange once to check the error's fields, then through the protocol check:
  // the server's bytes split at every boundary and each operation failing in turn.
  void check(const Exchange& client, const std::vector<Turn>& server, const Outcome& want,
             bool closeAtEnd = false) {
    // The first plain run supplies the expected failure text, so every split or cut run below must
    // end with exactly that text or succeed just as this one did.
    auto got = run(client, server, closeAtEnd);
    EXPECT_EQ(describe(got), describe(want));
    testing::ProtocolScript script;
    // Each turn becomes an expect followed by a send, in order. Empty strings are skipped, so a
    // turn whose reply is "" only checks what the client wrote.
    for (const auto& t : server) {
      if (!t.expect.empty()) script.expect(t.expect);
      if (!t.reply.empty()) script.send(t.reply);
    }
    // Mirrors the script's close, so the protocol check also sees the far end stop writing after
    // the last reply.
    if (closeAtEnd) script.closeWrite();
    if (got.ok) {
      script.succeeds();
    } else {
      script.failsWith(got.text);
    }
    // Adapts the Error-returning exchange to the Status form checkProtocol takes: an empty Error
    // is success, anything else is wrapped as a failure.
    testing::checkProtocol(script, [client](base::StreamPtr c) -> base::Task<base::Status> {
      auto err = co_await client(c);
      if (err) co_return base::fail(err);
      co_return base::ok();
    });
  }

  // Concurrency hint of one: every coroutine here runs on the test thread.
  asio::io_context io_{1};
};

// Turns the handshake's Result into a bare Error, empty on success, so it fits the Exchange
// signature; request5 and request4 below do the same.
Exchange handshake5(std::string user, std::string pass) {
  return [user, pass](base::StreamPtr c) -> base::Task<base::Error> {
    auto r = co_await socks5Handshake(c, user, pass);
    co_return r ? base::Error() : r.error();
  };
}

Exchange request5(uint8_t cmd, target t) {
  return [cmd, t](base::StreamPtr c) -> base::Task<base::Error> {
    auto r = co_await socks5Request(c, cmd, t);
    co_return r ? base::Error() : r.error();
  };
}

Exchange request4(target t, std::string user) {
  return [t, user](base::StreamPtr c) -> base::Task<base::Error> {
    auto r = co_await socks4Request(c, t, user);
    co_return r ? base::Error() : r.error();
  };
}

// Version 5, one method offered, method 0: no authentication.
const std::string kGreetNone = bytes({5, 1, 0});
// Version 5, two methods offered: 0 (none) and 2 (user name/password).
const std::string kGreetUser = bytes({5, 2, 0, 2});
// Sub-negotiation version 1, then length 2 and "me", then length 3 and "pw!"; it matches the
// password the loop below passes whenever a user is set.
const std::string kCreds = bytes({1, 2}) + "me" + bytes({3}) + "pw!";
// A SOCKS4 reply: version byte 0, code 90 (granted), then a zero port and address.
const std::string kOK4 = bytes({0, 90, 0, 0, 0, 0, 0, 0});

TEST_F(ExchangeTest, SOCKS5Greetings) {
  struct Case {
    std::string name;
    std::string user;
    std::vector<Turn> server;
    Outcome want;
    bool closeAtEnd = false;
  };
  // Each reply is the method the server picks: 0 accepts without sign-in, 2 asks for credentials,
  // 0xFF rejects every offered method. The sign-in answer's second byte is 0 for accepted and
  // nonzero for rejected.
  std::vector<Case> cases = {
      {"no sign-in", "", {{kGreetNone, bytes({5, 0})}}, {.ok = true}},
      {"sign-in", "me", {{kGreetUser, bytes({5, 2})}, {kCreds, bytes({1, 0})}}, {.ok = true}},
      {"sign-in not needed", "me", {{kGreetUser, bytes({5, 0})}}, {.ok = true}},
      {"wrong password", "me", {{kGreetUser, bytes({5, 2})}, {kCreds, bytes({1, 1})}},
       {.stage = Stage::Auth, .code = 1, .msg = "authentication failed: check the user name and password"}},
      {"closed after the credentials", "me", {{kGreetUser, bytes({5, 2})}, {kCreds, ""}},
       {.stage = Stage::Auth, .msg = "authentication failed: check the user name and password"},
       true},
      {"no acceptable method, with a user", "me", {{kGreetUser, bytes({5, 0xFF})}},
       {.stage = Stage::Auth, .msg = "the proxy accepts none of the offered authentication methods"}},
      {"no acceptable method, without", "", {{kGreetNone, bytes({5, 0xFF})}},
       {.stage = Stage::Auth,
        .msg = "the proxy requires authentication: enter a user name and password"}},
      {"password chosen but not offered", "", {{kGreetNone, bytes({5, 2})}},
       {.stage = Stage::Handshake,
        .msg = "the proxy chose user name/password authentication, which was not offered"}},
      {"GSSAPI chosen", "", {{kGreetNone, bytes({5, 1})}},
       {.stage = Stage::Handshake,
        .msg = "the proxy chose an authentication method that was not offered (0x01)"}},
      {"HTTP server", "", {{kGreetNone, "HTTP/1.1 400 Bad Request\r\n"}},
       {.stage = Stage::Handshake,
        .msg = "the server is not a SOCKS5 proxy (it answered like an HTTP server: is it an "
               "HTTPS or HTTP proxy?)"}},
      {"TLS server", "", {{kGreetNone, bytes({22, 3})}},
       {.stage = Stage::Handshake,
        .msg = "the server is not a SOCKS5 proxy (it answered with TLS: enable TLS for this proxy)"}},
      {"SSH server", "", {{kGreetNone, "SSH-2.0-OpenSSH_9.2\r\n"}},
       {.stage = Stage::Handshake, .msg = "the server is not a SOCKS5 proxy (it is an SSH server)"}},
      {"one byte then closed", "", {{kGreetNone, bytes({5})}},
       {.stage = Stage::Handshake,
        .msg = "the server is not a SOCKS5 proxy (it answered like a SOCKS5 proxy)"},
       true},
      {"closed at once", "", {{kGreetNone, ""}},
       {.stage = Stage::Handshake,
        .msg = "the proxy closed the connection during the SOCKS5 handshake"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The password is "pw!" only when a user is set, matching kCreds; with no user, the client is
    // expected to offer method 0 alone.
    check(handshake5(c.user, c.user.empty() ? "" : "pw!"), c.server, c.want, c.closeAtEnd);
  }
}

TEST_F(ExchangeTest, SOCKS5Requests) {
  const std::string okBound = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x9C, 0x40});
  struct Case {
    std::string name;
    uint8_t cmd;
    target t;
    std::string request;
    std::string reply;
    Outcome want;
  };
  // Ports are written high byte first: 443 is 1,187 (1*256+187), and 80 is 0,80. A name goes after
  // type 3 with a one-byte length, 11 for "example.com".
  std::vector<Case> cases = {
      {"connect to a name", 1, nameTarget("example.com", 443),
       bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 187}), okBound, {.ok = true}},
      {"connect to IPv6", 1, ipTarget("2001:db8::1", 80),
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
       bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {.ok = true}},
      {"associate", 3, ipTarget("0.0.0.0", 0), bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), okBound,
       {.ok = true}},
      {"refused", 1, ipTarget("192.0.2.1", 80), bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}),
       bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
       {.stage = Stage::Target, .reason = 5, .code = 5,
        .msg = "the proxy could not connect: connection refused (SOCKS5 reply 5)"}},
      {"code past the table", 1, ipTarget("192.0.2.1", 80), bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}),
       bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}),
       {.stage = Stage::Target, .reason = 1, .code = 9,
        .msg = "the proxy could not connect: general failure (SOCKS5 reply 9)"}},
      {"HTTP answer", 1, ipTarget("192.0.2.1", 80), bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}),
       "HTTP/1.0 400 x\r\n",
       {.stage = Stage::Handshake,
        .msg = "malformed SOCKS5 reply (it answered like an HTTP server: is it an HTTPS or HTTP "
               "proxy?)"}},
      {"bad address type", 1, ipTarget("192.0.2.1", 80), bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}),
       bytes({5, 0, 0, 9, 0, 0}),
       {.stage = Stage::Handshake, .msg = "malformed SOCKS5 reply"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(request5(c.cmd, c.t), {{c.request, c.reply}}, c.want);
  }
  // The table compares only msg, so this run checks the full text, which appends the detail. A
  // reply cut right after the address type still yields the unknown-type detail.
  auto bad = run(request5(1, ipTarget("192.0.2.1", 80)),
                 {{bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}), bytes({5, 0, 0, 9})}});
  EXPECT_EQ(bad.text, "malformed SOCKS5 reply: unknown address type 9");
}

TEST_F(ExchangeTest, SOCKS4Requests) {
  struct Case {
    std::string name;
    target t;
    std::string user;
    std::string request;
    std::string reply;
    Outcome want;
    bool closeAtEnd = false;
  };
  std::vector<Case> cases = {
      {"4a name", nameTarget("example.com", 443), "",
       bytes({4, 1, 1, 187, 0, 0, 0, 1, 0}) + "example.com" + bytes({0}), kOK4, {.ok = true}},
      {"address with user id", ipTarget("192.0.2.7", 443), "bob",
       bytes({4, 1, 1, 187, 192, 0, 2, 7}) + "bob" + bytes({0}), kOK4, {.ok = true}},
      {"reply version 4", ipTarget("192.0.2.7", 443), "", bytes({4, 1, 1, 187, 192, 0, 2, 7, 0}),
       bytes({4, 90, 0, 0, 0, 0, 0, 0}), {.ok = true}},
      {"rejected", ipTarget("192.0.2.7", 443), "", bytes({4, 1, 1, 187, 192, 0, 2, 7, 0}),
       bytes({0, 91, 0, 0, 0, 0, 0, 0}),
       {.stage = Stage::Target, .reason = 1, .code = 91,
        .msg = "the proxy rejected the request or could not connect (SOCKS4 reply 91)"}},
      {"no identd", ipTarget("192.0.2.7", 443), "", bytes({4, 1, 1, 187, 192, 0, 2, 7, 0}),
       bytes({0, 92, 0, 0, 0, 0, 0, 0}),
       {.stage = Stage::Auth, .code = 92,
        .msg = "the proxy rejected the request because it cannot reach the identd service on "
               "this computer (SOCKS4 reply 92)"}},
      {"identd mismatch", ipTarget("192.0.2.7", 443), "", bytes({4, 1, 1, 187, 192, 0, 2, 7, 0}),
       bytes({0, 93, 0, 0, 0, 0, 0, 0}),
       {.stage = Stage::Auth, .code = 93,
        .msg = "the proxy rejected the request: identd reported a different user id (SOCKS4 "
               "reply 93)"}},
      {"unknown code", ipTarget("192.0.2.7", 443), "", bytes({4, 1, 1, 187, 192, 0, 2, 7, 0}),
       bytes({0, 17, 0, 0, 0, 0, 0, 0}),
       {.stage = Stage::Handshake, .code = 17, .msg = "unknown SOCKS4 reply code 17"}},
      {"SOCKS5 server", ipTarget("192.0.2.7", 443), "", bytes({4, 1, 1, 187, 192, 0, 2, 7, 0}),
       bytes({5, 0xFF}),
       {.stage = Stage::Handshake,
        .msg = "the server is not a SOCKS4 proxy (it answered like a SOCKS5 proxy)"},
       true},
      {"HTTP server", ipTarget("192.0.2.7", 443), "", bytes({4, 1, 1, 187, 192, 0, 2, 7, 0}),
       "HTTP/1.1 400 Bad Request\r\n",
       {.stage = Stage::Handshake,
        .msg = "the server is not a SOCKS4 proxy (it answered like an HTTP server: is it an "
               "HTTPS or HTTP proxy?)"}},
      {"IPv6", ipTarget("2001:db8::1", 443), "", "", "",
       {.stage = Stage::Target, .reason = 8, .msg = "SOCKS4 doesn't support IPv6 addresses."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The IPv6 case has no request: the client fails before writing, so it runs once with an empty
    // script instead of through the protocol check.
    if (c.request.empty()) {  // refused before anything is sent
      EXPECT_EQ(describe(run(request4(c.t, c.user), {})), describe(c.want));
      continue;
    }
    check(request4(c.t, c.user), {{c.request, c.reply}}, c.want, c.closeAtEnd);
  }
}

TEST(SOCKSGuess, FirstBytes) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Too little input gives no guess: a lone "H" or a lone 0. So does a SOCKS4-shaped reply with
  // code 94, which is not a known code. Both record types 21 and 22 count as TLS.
  std::vector<Case> cases = {
      {"", ""},
      {"HTTP/1.1 200 OK", " (it answered like an HTTP server: is it an HTTPS or HTTP proxy?)"},
      {"H", ""},
      {bytes({21, 3, 3, 0, 2, 2, 40}), " (it answered with TLS: enable TLS for this proxy)"},
      {bytes({22}), " (it answered with TLS: enable TLS for this proxy)"},
      {"SSH-2.0-OpenSSH_9.2", " (it is an SSH server)"},
      {bytes({5, 0}), " (it answered like a SOCKS5 proxy)"},
      {bytes({0, 91}), " (it answered like a SOCKS4 proxy)"},
      {bytes({0, 94}), ""},
      {bytes({0}), ""},
      {"garbage", ""},
  };
  for (const auto& c : cases) {
    // guessServer takes raw bytes, so the string's storage is viewed as uint8_t without copying.
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(c.got.data()), c.got.size());
    EXPECT_EQ(guessServer(b), c.want) << testing::hex(c.got);
  }
}

TEST(SOCKSReplyError, Texts) {
  std::string http = "HT";
  std::span<const uint8_t> got(reinterpret_cast<const uint8_t*>(http.data()), http.size());
  struct Case {
    base::Error err;
    std::span<const uint8_t> got;
    std::string want;
  };
  // The guess is appended only for the unexpected-EOF case: a reset with the same "HT" bytes gives
  // the plain failure text. A timeout and a clean EOF each get their own wording.
  std::vector<Case> cases = {
      {base::ErrTimeout(), {}, "the proxy did not answer the SOCKS5 handshake (timed out)"},
      {base::Error::New("connection reset by peer"), got, "the SOCKS5 handshake failed"},
      {base::ErrUnexpectedEOF(), got,
       "the server is not a SOCKS5 proxy (it answered like an HTTP server: is it an HTTPS or "
       "HTTP proxy?)"},
      {base::ErrEOF(), {}, "the proxy closed the connection during the SOCKS5 handshake"},
  };
  for (const auto& c : cases) {
    auto e = replyError("SOCKS5", c.got, c.err);
    ASSERT_NE(base::as<DialError>(e), nullptr);
    EXPECT_EQ(base::as<DialError>(e)->Msg, c.want);
    EXPECT_EQ(base::as<DialError>(e)->Stage, Stage::Handshake);
    // The returned DialError still wraps the original error, so callers can test for the timeout
    // or EOF beneath it.
    EXPECT_TRUE(base::is(e, c.err));
  }
}

// ---- the dialers ----

model::Proxy socksProxy(std::string type, std::string host = "10.0.0.2", int64_t port = 1080) {
  // Every record is named "s1", the key the health lookups use, even when two hops are built in
  // one test.
  return testing::proxyRecord("s1", std::move(type), std::move(host), port);
}

class SOCKSDialerTest : public ::testing::Test {
 protected:
  void SetUp() override { makeSet({}); }
  // Each call replaces set_, so its options and health records start over, while pipes_ and the
  // scripts and dial log it holds are kept.
  void makeSet(Options o) { set_ = std::make_shared<setCore>(pipes_, std::move(o)); }

  template <class D>
  std::shared_ptr<D> dialer(model::Proxy p, DialerPtr fwd = nullptr) {
    // Without an explicit forwarder the dialer reaches its server through the set's direct
    // forwarder, which ends in the fake pipes.
    return std::make_shared<D>(proxyBase(set_, std::move(p), fwd ? fwd : set_->fwdDirect()));
  }

  base::Result<base::StreamPtr> dial(const DialerPtr& d, std::string address,
                                     base::Call call = {}) {
    // An empty Call by default, with no deadline or cancellation.
    return runTask(io_, d->DialContext(call, "tcp", address));
  }
  // A dial while the clock moves on by step at a time.
  base::Result<base::StreamPtr> dialAdvancing(const DialerPtr& d, std::string address,
                                              base::Call call, base::Duration step) {
    // Moves the manual clock forward one step at a time while the dial runs, so deadlines expire
    // deterministically without waiting in real time.
    return fakes::runAdvancing(io_, clock_, d->DialContext(call, "tcp", address), step);
  }

  // Writes through the connection and reads the echo the scripted server sends back.
  std::string echo(const base::StreamPtr& c, std::string text) {
    // The scripted server has no turn left after the handshake, so the same bytes coming back show
    // the stream is passed through unchanged.
    auto w = runTask(io_, c->writeAll(asio::buffer(text)));
    EXPECT_TRUE(w);
    return fakes::readN(io_, c, text.size());
  }

  // Declared before io_, so it is also destroyed after it and outlives any timer still queued on
  // the loop.
  testing::ManualClock clock_;  // made before the loop
  asio::io_context io_{1};
  std::shared_ptr<PipeBase> pipes_ = std::make_shared<PipeBase>();
  SetCorePtr set_;
};

TEST_F(SOCKSDialerTest, ConnectCarriesTheRouteAndFeedsHealth) {
  // The CONNECT carries the name itself (type 3, length 11) and port 0,80. The zero bound address
  // in the reply is accepted.
  pipes_->servers["10.0.0.2:1080"] =
      script({{kGreetNone, bytes({5, 0})},
              {bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0, 80}),
               bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}});
  auto d = dialer<socks5Dialer>(socksProxy("socks5"));
  auto c = dial(d, "example.com:80");
  ASSERT_TRUE(succeeded(c));
  // The route lists one entry per hop: the proxy's address and its protocol.
  EXPECT_EQ(RouteOf(c->get()), std::vector<std::string>{"proxy 10.0.0.2:1080 SOCKS5"});
  EXPECT_EQ(echo(*c, "data after the handshake"), "data after the handshake");
  // A completed handshake and CONNECT set the proxy's health to "ok".
  EXPECT_EQ(set_->health().get("s1").status(), "ok");
  (*c)->close();
}

TEST_F(SOCKSDialerTest, TargetRefusalsLeaveHealthAlone) {
  pipes_->servers["10.0.0.2:1080"] =
      script({{kGreetNone, bytes({5, 0})},
              {bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}), bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}});
  auto d = dialer<socks5Dialer>(socksProxy("socks5"));
  auto c = dial(d, "192.0.2.1:80");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "proxy 10.0.0.2:1080 SOCKS5: the proxy could not connect: connection refused (SOCKS5 "
            "reply 5)");
  // The SOCKS5 reply code 5 comes through as the reason, and the refusal is the destination's, so
  // health stays "unknown".
  EXPECT_EQ(ReasonOf(c.error()), 5);
  EXPECT_EQ(set_->health().get("s1").status(), "unknown");

  // A network that is not TCP: nothing dialled, nothing recorded.
  auto udp = runTask(io_, d->DialContext(base::Call(), "udp", "192.0.2.1:80"));
  ASSERT_FALSE(udp);
  // Reason 7 for an unsupported network. A dial count still at 1 shows the earlier TCP dial was
  // the only one that reached the pipes.
  EXPECT_EQ(ReasonOf(udp.error()), 7);
  EXPECT_EQ(pipes_->dials.size(), 1u);
  EXPECT_EQ(set_->health().get("s1").status(), "unknown");
}

TEST_F(SOCKSDialerTest, WrongPasswordIsAnAuthFailureOfTheProxy) {
  pipes_->servers["10.0.0.2:1080"] =
      script({{kGreetUser, bytes({5, 2})}, {kCreds, bytes({1, 1})}});
  auto p = socksProxy("socks5");
  p.Username = "me";
  p.Password = "pw!";
  auto c = dial(dialer<socks5Dialer>(p), "192.0.2.1:80");
  ASSERT_FALSE(c);
  const auto* e = base::as<DialError>(c.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Stage, Stage::Auth);
  EXPECT_EQ(c.error().message(),
            "proxy 10.0.0.2:1080 SOCKS5: authentication failed: check the user name and password");
  // A rejected password counts against the proxy: health turns "failed", and lastErr holds the
  // full message, prefixed with the proxy's name.
  EXPECT_EQ(set_->health().get("s1").status(), "failed");
  EXPECT_EQ(set_->health().get("s1").lastErr, c.error().message());
}

TEST_F(SOCKSDialerTest, TimeOuts) {
  // No answer to the greeting within the hop deadline: a handshake time-out.
  pipes_->servers["10.0.0.2:1080"] = script({{kGreetNone, ""}});
  auto d = dialer<socks5Dialer>(socksProxy("socks5"));
  // A 50 ms hop deadline with 10 ms clock steps: the greeting is never answered, so the deadline
  // expires on the fifth step.
  auto slowGreeting = dialAdvancing(d, "192.0.2.1:80", withHopTimeout(base::Call(), 50ms), 10ms);
  ASSERT_FALSE(slowGreeting);
  EXPECT_EQ(base::as<DialError>(slowGreeting.error())->Msg,
            "the proxy did not answer the SOCKS5 handshake (timed out)");
  EXPECT_EQ(set_->health().get("s1").status(), "failed");

  // No answer to CONNECT within the dial's time (the hop deadline does not apply to it):
  // the destination's fault.
  makeSet({.ConnectTimeout = 100ms});
  pipes_->servers["10.0.0.2:1080"] =
      script({{kGreetNone, bytes({5, 0})}, {bytes({5, 1, 0, 1, 192, 0, 2, 1, 0, 80}), ""}});
  d = dialer<socks5Dialer>(socksProxy("socks5"));
  auto slowTarget = dialAdvancing(d, "192.0.2.1:80", withHopTimeout(base::Call(), 30ms), 10ms);
  ASSERT_FALSE(slowTarget);
  const auto* e = base::as<DialError>(slowTarget.error());
  EXPECT_EQ(e->Stage, Stage::Target);
  // Reason 4 for a destination time-out; health stays "unknown" because the greeting succeeded.
  EXPECT_EQ(e->Reason, 4);
  EXPECT_EQ(e->Msg, "the proxy did not report the connection result in time");
  EXPECT_EQ(set_->health().get("s1").status(), "unknown");

  // A dial that runs out of the connect time-out reaching the server counts against the
  // proxy; one the caller cancels does not.
  pipes_->servers.clear();
  auto unreachable = dialAdvancing(d, "192.0.2.1:80", {}, 10ms);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(base::as<DialError>(unreachable.error())->Msg,
            "the proxy server 10.0.0.2:1080 did not answer (timed out)");
  EXPECT_EQ(set_->health().get("s1").status(), "failed");
  // A fresh set, so health starts back at "unknown" and the next result is not masked by the
  // earlier failure.
  makeSet({});
  d = dialer<socks5Dialer>(socksProxy("socks5"));
  auto [call, cancel] = base::Call().withCancel();
  auto ex = io_.get_executor();
  // Posted to the loop, so the cancel runs only once the dial has started on it.
  asio::post(ex, [cancel] { cancel(); });
  auto cancelled = dial(d, "192.0.2.1:80", call);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(set_->health().get("s1").status(), "unknown");
}

TEST_F(SOCKSDialerTest, SOCKS4Targets) {
  pipes_->answers["six.example"] = std::vector<base::Addr>{socksIp("2001:db8::1")};
  pipes_->answers["dual.example"] = std::vector<base::Addr>{socksIp("2001:db8::1"), socksIp("192.0.2.9")};
  auto plain = socksProxy("socks4");
  auto fourA = socksProxy("socks4");
  fourA.SOCKS4A = true;
  auto fourANoNames = fourA;
  // SOCKS4A with SendHostname off falls back to resolving locally, just like plain SOCKS4.
  fourANoNames.SendHostname = false;
  struct Case {
    std::string name;
    model::Proxy p;
    target t;
    std::string want;  // the target as sent, or the error's message
  };
  std::vector<Case> cases = {
      {"4a sends the name", fourA, nameTarget("dual.example", 80), "dual.example:80"},
      {"4a without names resolves", fourANoNames, nameTarget("dual.example", 80), "192.0.2.9:80"},
      {"4 resolves", plain, nameTarget("dual.example", 80), "192.0.2.9:80"},
      {"IPv6-only name", fourANoNames, nameTarget("six.example", 80),
       "SOCKS4 doesn't support IPv6 addresses (six.example has only IPv6 addresses)"},
      {"IPv6 address", fourA, ipTarget("2001:db8::1", 80), "SOCKS4 doesn't support IPv6 addresses."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = dialer<socks4Dialer>(c.p);
    // Builds the SOCKS4 destination directly; no stream is opened and no bytes are written.
    auto r = runTask(io_, d->socks4Target(base::Call(), c.t));
    if (r) {
      EXPECT_EQ(r->String(), c.want);
    } else {
      EXPECT_EQ(base::as<DialError>(r.error())->Msg, c.want);
      // Each IPv6 rejection carries reason 8, whether it comes from a literal or from a name that
      // has only IPv6 answers.
      EXPECT_EQ(ReasonOf(r.error()), 8);
    }
  }
}

TEST_F(SOCKSDialerTest, ChainRouteAndTheSecondHopsErrors) {
  // Hop 1 (SOCKS5) connects to hop 2's server, which then speaks SOCKS4 on the same stream.
  pipes_->servers["10.0.0.1:1080"] =
      script({{kGreetNone, bytes({5, 0})},
              {bytes({5, 1, 0, 1, 10, 0, 0, 2, 4, 56}), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
              {bytes({4, 1, 0, 80, 192, 0, 2, 1, 0}), kOK4}});
  auto first = dialer<socks5Dialer>(socksProxy("socks5", "10.0.0.1"));
  auto second = dialer<socks4Dialer>(socksProxy("socks4", "10.0.0.2"), first);
  // The second hop, reached through another proxy, reports itself as not tracked. Both records are
  // named "s1", so the health status checked at the end belongs to the first hop.
  EXPECT_FALSE(second->tracked());
  auto c = dial(second, "192.0.2.1:80");
  ASSERT_TRUE(succeeded(c));
  EXPECT_EQ(RouteOf(c->get()),
            (std::vector<std::string>{"proxy 10.0.0.1:1080 SOCKS5", "proxy 10.0.0.2:1080 SOCKS4"}));
  EXPECT_EQ(echo(*c, "through two hops"), "through two hops");
  (*c)->close();

  // The first hop refused: the second says it could not reach its server through it.
  pipes_->failures["10.0.0.1:1080"] = fakes::sysError(ECONNREFUSED, "10.0.0.1:1080");
  auto r = dial(second, "192.0.2.1:80");
  ASSERT_FALSE(r);
  const auto* e = base::as<DialError>(r.error());
  EXPECT_EQ(e->Stage, Stage::Connect);
  EXPECT_EQ(e->Msg,
            "cannot reach the proxy server 10.0.0.2:1080 through proxy 10.0.0.1:1080 SOCKS5");
  // The wrapped cause text from the refused dial still shows in the full message.
  EXPECT_NE(r.error().message().find("refused the connection"), std::string::npos);
  EXPECT_EQ(set_->health().get("s1").status(), "failed");  // the first hop's own record
}

// ---- UDP ----

TEST_F(SOCKSDialerTest, UDPOnlyWhenSwitchedOnAndCarried) {
  // UDP is off unless the record's UDP flag is set; ListenPacket then fails with the
  // unsupported-UDP error.
  auto off = dialer<socks5Dialer>(socksProxy("socks5"));
  EXPECT_FALSE(off->SupportsUDP());
  auto r = runTask(io_, off->ListenPacket(base::Call()));
  EXPECT_TRUE(testing::failedWith(r, errUDPUnsupported()));

  auto p = socksProxy("socks5");
  p.UDP = true;
  // A forwarder other than a direct dialer disables UDP even with the flag set, since the
  // datagrams could not follow the stream's path.
  auto hop = std::make_shared<fakes::HopDialer>("HTTP hop", set_->fwdDirect());
  auto behindHTTP = dialer<socks5Dialer>(p, hop);
  EXPECT_FALSE(behindHTTP->SupportsUDP());
  EXPECT_TRUE(testing::failedWith(runTask(io_, behindHTTP->ListenPacket(base::Call())),
                                  errUDPUnsupported()));
  EXPECT_TRUE(dialer<socks5Dialer>(p)->SupportsUDP());
  EXPECT_FALSE(dialer<socks4Dialer>(socksProxy("socks4"))->SupportsUDP());

  // Once the set is closed, ListenPacket fails with the set-closed error even on a dialer that
  // supports UDP.
  set_->markClosed();
  EXPECT_TRUE(testing::failedWith(runTask(io_, dialer<socks5Dialer>(p)->ListenPacket(base::Call())),
                                  errSetClosed()));
}

TEST_F(SOCKSDialerTest, AssociateRefused) {
  auto p = socksProxy("socks5");
  p.UDP = true;
  pipes_->servers["10.0.0.2:1080"] =
      script({{kGreetNone, bytes({5, 0})},
              {bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})}});
  auto r = runTask(io_, dialer<socks5Dialer>(p)->ListenPacket(base::Call()));
  ASSERT_FALSE(r);
  const auto* e = base::as<DialError>(r.error());
  // A refused ASSOCIATE is a handshake-stage failure of the proxy itself, unlike a refused
  // CONNECT, so health turns "failed".
  EXPECT_EQ(e->Stage, Stage::Handshake);
  EXPECT_EQ(e->Code, 7);
  EXPECT_EQ(r.error().message(),
            "proxy 10.0.0.2:1080 SOCKS5: the proxy refused UDP ASSOCIATE: command not supported");
  EXPECT_EQ(set_->health().get("s1").status(), "failed");
}

// A stream whose far end is known, as a TCP connection's is.
class PeerKnown final : public base::StreamWrapper {
 public:
  PeerKnown(base::StreamPtr s, std::string peer) : StreamWrapper(std::move(s)), peer_(peer) {}
  // relayAddr reads this address; a plain memory pipe reports no usable peer, which forces the
  // lookup path.
  std::string remoteAddress() const override { return peer_; }

 private:
  std::string peer_;
};

TEST_F(SOCKSDialerTest, RelayAddress) {
  pipes_->answers["relay.example"] = std::vector<base::Addr>{socksIp("2001:db8::4"), socksIp("::ffff:198.51.100.4")};
  pipes_->answers["six.example"] = std::vector<base::Addr>{socksIp("2001:db8::6")};
  pipes_->answers["none.example"] = std::vector<base::Addr>{};
  // A bracketed, mixed-case host with a trailing dot. The relay cases show that a relay naming the
  // proxy's host in another case or without brackets still matches it.
  auto p = socksProxy("socks5", "[Proxy.Example.]");
  p.Interface = "eth7";
  // Built on the set's direct dialer for "eth7", so its lookups carry that interface.
  auto d = dialer<socks5Dialer>(p, set_->directFor("eth7"));
  auto [a, b] = base::memoryPipe(io_.get_executor());
  // An IPv4-mapped peer; the expected results show it unwrapped to plain 203.0.113.5.
  base::StreamPtr known = std::make_shared<PeerKnown>(a, "[::ffff:203.0.113.5]:1080");
  base::StreamPtr unknown = a;
  const std::string name = d->name() + ": ";
  struct Case {
    base::StreamPtr ctrl;
    std::string relay;
    std::string want;  // the address, or the error's text
  };
  // A literal relay passes through unchanged, and a relay that names the proxy's own host takes
  // the control connection's peer address. Otherwise the name is resolved: relay.example's mapped
  // IPv4 answer is chosen over its IPv6 one and unwrapped, and an IPv6-only answer is bracketed.
  std::vector<Case> cases = {
      {known, "198.51.100.9:40000", "198.51.100.9:40000"},
      {known, "proxy.example:40000", "203.0.113.5:40000"},
      {known, "PROXY.EXAMPLE.:40000", "203.0.113.5:40000"},
      {unknown, "relay.example:40000", "198.51.100.4:40000"},
      {unknown, "six.example:40000", "[2001:db8::6]:40000"},
      {unknown, "none.example:1",
       name + "cannot resolve the proxy's UDP relay none.example: no addresses"},
      {unknown, "gone.example:1",
       name + "cannot resolve the proxy's UDP relay gone.example: lookup gone.example: no such "
              "host"},
      {unknown, "nonsense",
       name + "the proxy reported an unusable UDP relay address nonsense: address nonsense: "
              "missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = runTask(io_, d->relayAddr(base::Call(), c.ctrl, c.relay));
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.relay;
  }
  // Lookups leave through the proxy's interface.
  ASSERT_FALSE(pipes_->lookups.empty());
  // The first lookup, for relay.example, is recorded with the interface appended after a "%".
  EXPECT_EQ(pipes_->lookups.front(), "relay.example%eth7");

  // Through a forwarder that is no direct dialer the relay goes on as it is.
  auto hop = std::make_shared<fakes::HopDialer>("Hop", set_->fwdDirect());
  auto behind = dialer<socks5Dialer>(p, hop);
  // Behind a hop the name is returned unresolved, since resolving it locally could give an address
  // the hop does not reach.
  EXPECT_EQ(*runTask(io_, behind->relayAddr(base::Call(), unknown, "relay.example:7")),
            "relay.example:7");
}

// A UDP association against a scripted control connection and a relay socket of the test.
class AssociationTest : public SOCKSDialerTest {
 protected:
  void SetUp() override {
    SOCKSDialerTest::SetUp();
    // Port 0 lets the system choose a free port on loopback.
    auto r = base::listenUdp(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(succeeded(r));
    relay_ = *r;
    relayPort_ = static_cast<uint16_t>(std::stoi(relay_->localAddress().substr(10)));
    auto p = socksProxy("socks5", "localhost");
    p.UDP = true;
    pipes_->answers["localhost"] = std::vector<base::Addr>{socksIp("127.0.0.1")};
    // The server grants the association with the relay 0.0.0.0 and the relay's port, then
    // keeps the control connection until the test ends it.
    std::vector<Turn> grant = {
        {kGreetNone, bytes({5, 0})},
        {bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
         bytes({5, 0, 0, 1, 0, 0, 0, 0, relayPort_ >> 8, relayPort_ & 0xFF})}};
    // Keeps the server's end of the control stream, so a test can close it and end the
    // association.
    pipes_->servers["127.0.0.1:1080"] = [this, grant](base::StreamPtr s) {
      ctrlServer_ = s;
      return fakes::playScript(s, grant);
    };
    auto pc = runTask(io_, dialer<socks5Dialer>(p)->ListenPacket(base::Call()));
    ASSERT_TRUE(succeeded(pc));
    // The concrete type exposes relay() and lets tests inspect the association directly.
    conn_ = std::dynamic_pointer_cast<socks5PacketConn>(*pc);
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    if (conn_) conn_->close();
    if (relay_) relay_->close();
    // Lets the coroutines woken by the closes finish before io_ and the members are destroyed.
    runTask(io_, testing::settle());
  }

  // Sends raw bytes to the client's socket from `from`.
  void sendRaw(const std::shared_ptr<base::UdpPacketConn>& from, const std::string& d) {
    // The client's socket is bound locally, so its address parses into a concrete destination for
    // the raw datagrams.
    auto to = base::parseAddrPort(conn_->localAddress());
    ASSERT_TRUE(succeeded(to));
    auto w = runTask(io_, from->writeTo(asio::buffer(d), *to));
    ASSERT_TRUE(succeeded(w));
  }

  std::shared_ptr<base::UdpPacketConn> relay_;
  uint16_t relayPort_ = 0;
  base::StreamPtr ctrlServer_;
  std::shared_ptr<socks5PacketConn> conn_;
};

TEST_F(AssociationTest, DatagramsBothWays) {
  EXPECT_EQ(conn_->relay(), "127.0.0.1:" + std::to_string(relayPort_));
  // Out: the header, then the payload, in one datagram to the relay.
  auto w = runTask(io_, conn_->writeTo(asio::buffer(std::string("query")),
                                       base::PacketAddr::named("dns.example", 53)));
  ASSERT_TRUE(succeeded(w));
  std::vector<char> buf(512);
  auto got = runTask(io_, relay_->readFrom(asio::buffer(buf)));
  ASSERT_TRUE(succeeded(got));
  // Two zero reserved bytes and a zero fragment number, then address type 3 with length 11, the
  // name and port 0,53, then the payload.
  EXPECT_EQ(testing::hex(std::string(buf.data(), got->size)),
            testing::hex(bytes({0, 0, 0, 3, 11}) + "dns.example" + bytes({0, 53}) + "query"));
  auto bad = runTask(io_, conn_->writeTo(asio::buffer(buf), base::PacketAddr::named("a b", 53)));
  ASSERT_FALSE(bad);
  // An invalid name fails in the destination check before any header is built, so the error is not
  // wrapped as an outbound one.
  EXPECT_EQ(base::as<DialError>(bad.error()), nullptr);  // the destination check's own error
  EXPECT_EQ(bad.error().message(), R"(invalid host name "a b")");

  // In: datagrams from elsewhere, fragments and malformed ones are dropped; a payload larger
  // than the buffer is cut, down to nothing for an empty one.
  auto other = *base::listenUdp(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  // Dropped because it comes from a socket other than the relay, even though the header is valid.
  sendRaw(other, bytes({0, 0, 0, 1, 9, 9, 9, 9, 0, 1}) + "from elsewhere");
  // A nonzero fragment number (1) is dropped; fragments are not reassembled.
  sendRaw(relay_, bytes({0, 0, 1, 1, 9, 9, 9, 9, 0, 1}) + "a fragment");
  // Only three bytes, no address type: too short to parse, so it is dropped.
  sendRaw(relay_, bytes({0, 0, 0}));
  // Address type 7 is unknown, so the datagram is dropped.
  sendRaw(relay_, bytes({0, 0, 0, 7, 1, 2}));
  sendRaw(relay_, bytes({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                         0, 53}) +
                      "the answer");
  // The reply's ten payload bytes are cut to the three that fit; the rest of that datagram is lost
  // and not returned by a later read.
  std::vector<char> small(3);
  auto d = runTask(io_, conn_->readFrom(asio::buffer(small)));
  ASSERT_TRUE(succeeded(d));
  EXPECT_EQ(d->size, 3u);
  EXPECT_EQ(std::string(small.data(), 3), "the");
  EXPECT_EQ(d->from, base::PacketAddr(*base::parseAddrPort("[2001:db8::1]:53")));
  // An empty buffer gets the next datagram's sender and none of its bytes.
  sendRaw(relay_, bytes({0, 0, 0, 1, 8, 8, 4, 4, 0, 53}) + "unseen");
  auto none = runTask(io_, conn_->readFrom(asio::mutable_buffer()));
  ASSERT_TRUE(succeeded(none));
  EXPECT_EQ(none->size, 0u);
  EXPECT_EQ(none->from, base::PacketAddr(*base::parseAddrPort("8.8.4.4:53")));
  other->close();
}

TEST_F(AssociationTest, ClosesWhenTheServerEndsTheControlConnection) {
  runTask(io_, [&]() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<char> buf(64);
    // Runs the read in the background so the test can confirm it is still pending before the
    // control connection ends.
    testing::Background<base::Result<base::PacketConn::Datagram>> reading(
        ex, conn_->readFrom(asio::buffer(buf)));
    co_await testing::settle();
    EXPECT_FALSE(reading.done());
    // Closing the server's end of the control stream must end the association, so the pending read
    // fails with the closed error and does not wait forever.
    ctrlServer_->close();
    auto r = co_await reading.result();
    EXPECT_TRUE(testing::failedWith(r, base::ErrClosed()));
  }());
}

// The association's datagram socket keeps the datagram contract against a relay of the
// test, its control connection held open by a memory pipe's far end.
testing::PacketCase socks5AssociationCase() {
  testcases::RelayFraming framing{
      [](const base::PacketAddr& peer, const std::string& payload) {
        // Prepends the reserved and fragment zero bytes and the peer's SOCKS address to the
        // payload, matching the header seen in DatagramsBothWays.
        return bytes({0, 0, 0}) + testcases::socksAddr(peer) + payload;
      },
      [](const std::string& d) -> std::optional<std::pair<std::string, base::PacketAddr>> {
        // Needs at least the three zero bytes plus one address-type byte; anything else, fragments
        // included, is rejected.
        if (d.size() < 4 || d.compare(0, 3, bytes({0, 0, 0})) != 0) return std::nullopt;
        const auto* at = reinterpret_cast<const uint8_t*>(d.data());
        // The address starts at byte 3. The parse also returns the byte count it consumed, which
        // locates the payload's start.
        auto peer = parseSOCKSAddr(std::span<const uint8_t>(at + 3, d.size() - 3));
        if (!peer) return std::nullopt;
        return std::make_pair(d.substr(3 + peer->second), peer->first.packetAddr());
      }};
  auto layer = [](base::PacketConnPtr inner, base::AddrPort relay) {
    // The control stream is a memory pipe; its server end is returned with the socket, so the
    // association stays open for as long as the case holds it.
    auto [ctrl, server] = base::memoryPipe(inner->executor());
    auto pc = newSOCKS5PacketConn(ctrl, std::move(inner), relay.toString());
    return testcases::Layered{pc, server};
  };
  return testcases::relayCase("Socks5Association", layer, framing);
}
// Registers the case under the Socks name with the shared datagram conformance suite.
ORVO_PACKET_CONFORMANCE(Socks, socks5AssociationCase());

}  // namespace
}  // namespace orvo::proxy::outbound

/*
 * Drives the control server through the Harness and checks the exact lines it writes back. The
 * RpcTest fixture gives the server a token, an info value, a shutdown counter and two handlers.
 * Tests then connect over the control socket or over a trusted or untrusted pipe pair. The groups
 * cover dispatch on both transports, token and challenge-proof authentication, limits per
 * connection and per server, the end of a trusted connection, Close, and the proof functions.
 * Handlers run on the harness loop thread while assertions run on the test thread, so state they
 * share is either atomic or guarded by tokenMu.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "base/sync.hpp"
#include "harness.hpp"
#include "internal/rpc/auth.hpp"
#include "internal/rpc/rpc.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/wait_until.hpp"

namespace orvo::internal::rpc {
namespace {

using nlohmann::json;
using testing::Harness;
using testing::LineClient;

// The token the fixture's Token returns unless a test calls setToken. Tests authenticate with it
// either directly or through ClientProof.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The message auth.challenge answers once setToken("") has been called, as
// TokenIsReadAtEveryAttempt checks.
constexpr const char* kNoToken =
    "not allowed: the service has no token (reinstall the service from the app)";
// The single message for every failed token or proof check, whether the token is wrong, the proof
// is wrong or stale, or the peer is unknown. The tests show that these failures all answer alike.
constexpr const char* kMismatch =
    "not allowed: the service token does not match (reinstall the service from the app)";

// Leaves out "params" when it is null, so a test can see the server's default. For example,
// request(1, "ping").dump() gives {"id":1,"method":"ping"}, since nlohmann objects keep their keys
// sorted.
json request(const json& id, std::string_view method, const json& params = nullptr) {
  json r = {{"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = params;
  return r;
}

// Yields a null json when the response has no error, so comparing it with an expected error fails
// instead of throwing on a success.
json errorOf(const json& response) { return response.value("error", json()); }

class RpcTest : public ::testing::Test {
 protected:
  // Token takes tokenMu because the server asks it on the loop thread at every attempt while
  // setToken runs on the test thread.
  void SetUp() override {
    h.srv->Token = [this] {
      std::lock_guard lock(tokenMu);
      return token;
    };
    // This value is what both hello and a successful auth return as their result.
    h.srv->Info = [] {
      return Value(std::map<std::string, std::string>{{"name", "engine"}, {"mode", "test"}});
    };
    h.srv->OnShutdown = [this] { ++shutdowns; };
    // echo returns its params untouched, and mark only counts. A request without an id can
    // therefore be seen to have run even though nothing answers it.
    h.srv->Handle("echo", [](Call, std::shared_ptr<Conn>, base::json::RawJSON params) -> Task<Result<Value>> {
      co_return Value(std::move(params));
    });
    h.srv->Handle("mark", [this](Call, std::shared_ptr<Conn>, base::json::RawJSON) -> Task<Result<Value>> {
      ++marks;
      co_return Value(true);
    });
  }

  void setToken(std::string t) {
    std::lock_guard lock(tokenMu);
    token = std::move(t);
  }

  // Every handler and hook set in SetUp captures this fixture, so they reach its fields through
  // the server.
  Harness h;
  std::mutex tokenMu;
  std::string token = kToken;
  // Atomic because the hooks bump them on the loop thread and the test reads them on its own
  // thread.
  std::atomic<int> shutdowns{0};
  std::atomic<int> marks{0};
};

// ---------------------------------------------------------------------------------------
// Requests and responses, on both transports

enum class Transport { Socket, Pipes };

// Runs each test once per transport. On the socket the client authenticates with the token; the
// pipes are trusted and need no authentication.
class Dispatch : public RpcTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    h.srv->Handle("fail.plain", [](Call, std::shared_ptr<Conn>, base::json::RawJSON) -> Task<Result<Value>> {
      co_return base::fail(base::Error::New("plain failure"));
    });
    // The handler wraps a coded error in an "outer" message. HandlerErrors expects the inner code
    // and message on the wire, not the wrapper's.
    h.srv->Handle("fail.coded", [](Call, std::shared_ptr<Conn>, base::json::RawJSON) -> Task<Result<Value>> {
      co_return base::fail(
          base::wrap(Errorf("BAD_PARAMS", "invalid parameters: {}", "x"), "outer"));
    });
    // The unreachable co_return is what makes the lambda a coroutine, so the throw happens inside
    // the task the server runs.
    h.srv->Handle("boom", [](Call, std::shared_ptr<Conn>, base::json::RawJSON) -> Task<Result<Value>> {
      throw std::runtime_error("kaboom");
      co_return Value();
    });
    h.srv->Handle("badraw", [](Call, std::shared_ptr<Conn>, base::json::RawJSON) -> Task<Result<Value>> {
      co_return Value(base::json::RawJSON{"{bad"});
    });
    h.srv->Handle("nan", [](Call, std::shared_ptr<Conn>, base::json::RawJSON) -> Task<Result<Value>> {
      co_return Value(std::nan(""));
    });
    // After this step c answers requests at once on either transport. The socket path uses one
    // request for auth, and the pipe path uses one for ping.
    if (GetParam() == Transport::Socket) {
      h.listen();
      c = h.dialAuthed(kToken);
    } else {
      c = h.pipes(true);
      // Served from here on (events need the connection to exist).
      EXPECT_EQ(c.call(request(0, "ping").dump())["result"], "pong");
    }
  }

  LineClient c;
};

INSTANTIATE_TEST_SUITE_P(Transports, Dispatch,
                         ::testing::Values(Transport::Socket, Transport::Pipes),
                         [](const auto& param) {
                           // Names each instance after its transport, for example
                           // Dispatch.EchoesTheIdAsReceived/Pipes.
                           return param.param == Transport::Socket ? "Socket" : "Pipes";
                         });

// The ids are compared as raw text, not parsed JSON. So "1.0" must not come back as 1, the
// 23-digit integer must not be rounded, and the string's escapes must keep their exact spelling.
TEST_P(Dispatch, EchoesTheIdAsReceived) {
  for (std::string id : {"1", "1.0", "1e3", "-0", "12345678901234567890123", R"("a\"b\u00e9\n")",
                         R"({"k":[1,2.50,{"x":null}]})", "null", "true", "[]"}) {
    ASSERT_TRUE(c.send(R"({"id":)" + id + R"(,"method":"ping"})"));
    EXPECT_EQ(c.readLine(), R"({"id":)" + id + R"(,"result":"pong"})");
  }
}

// Had the id-less request been answered, that answer would be the next line and the ping's check
// would fail. By the time the ping is answered, mark has run once.
TEST_P(Dispatch, RequestWithoutIdRunsUnanswered) {
  ASSERT_TRUE(c.send(R"({"method":"mark"})"));
  EXPECT_EQ(c.call(R"({"id":2,"method":"ping"})"), json::parse(R"({"id":2,"result":"pong"})"));
  EXPECT_EQ(marks.load(), 1);
}

// "ID", "Method" and "PARAMS" are accepted, and echo without params returns {}.
TEST_P(Dispatch, KeysIgnoreCaseAndParamsDefaultToAnEmptyObject) {
  EXPECT_EQ(c.call(R"({"ID":1,"Method":"echo"})"), json::parse(R"({"id":1,"result":{}})"));
  EXPECT_EQ(c.call(R"({"id":2,"method":"echo","PARAMS":[1,"<"]})"),
            json::parse(R"({"id":2,"result":[1,"<"]})"));
  // Method names are matched exactly.
  EXPECT_EQ(errorOf(c.call(R"({"id":3,"method":"PING"})")),
            json::parse(R"({"code":"UNKNOWN_METHOD","message":"unknown method PING"})"));
}

// The lines are not JSON, a non-object, a non-string method, an empty line, a lone carriage return
// and an unterminated object. None is answered, so the next line read belongs to the ping with id
// 9.
TEST_P(Dispatch, LinesThatAreNotRequestsAreDropped) {
  for (std::string line : {"garbage", "[1,2]", R"({"id":1,"method":5})", "", "\r", "{\"id\":1"}) {
    ASSERT_TRUE(c.send(line));
  }
  EXPECT_EQ(c.call(R"({"id":9,"method":"ping"})")["id"], 9);
}

TEST_P(Dispatch, HandlerErrors) {
  struct Case {
    const char* method;
    json error;
  };
  // Each error comes with "result": null. A plain error carries only a message, a coded one adds
  // its code, and an unknown method or a thrown exception gets a server-chosen code.
  const Case cases[] = {
      {"nope", {{"code", "UNKNOWN_METHOD"}, {"message", "unknown method nope"}}},
      {"fail.plain", {{"message", "plain failure"}}},
      {"fail.coded", {{"code", "BAD_PARAMS"}, {"message", "invalid parameters: x"}}},
      {"boom", {{"code", "INTERNAL"}, {"message", "internal error in boom: kaboom"}}},
  };
  for (const auto& tc : cases) {
    auto r = c.call(request(7, tc.method).dump());
    EXPECT_EQ(r, json({{"id", 7}, {"result", nullptr}, {"error", tc.error}})) << tc.method;
  }
  // The connection goes on after a fault, and the fault was logged with a stack.
  EXPECT_EQ(c.call(request(8, "ping").dump())["result"], "pong");
  // "panic in boom: kaboom\n" is 22 bytes, so a size over 25 needs at least four more bytes after
  // the line feed, where the stack is expected.
  bool logged = false;
  for (const auto& l : h.logs()) {
    if (l.starts_with("panic in boom: kaboom\n") && l.size() > 25) logged = true;
  }
  EXPECT_TRUE(logged);
}

// Encoding fails after the handler has already succeeded. It still turns into an INTERNAL error
// with a null result rather than a broken line.
TEST_P(Dispatch, ResultsThatCannotBeEncoded) {
  auto r = c.call(request(1, "badraw").dump());
  EXPECT_EQ(r["result"], nullptr);
  EXPECT_EQ(r["error"]["code"], "INTERNAL");
  EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with(
      "could not encode the result: the raw value is not valid JSON: "))
      << r.dump();
  r = c.call(request(2, "nan").dump());
  EXPECT_EQ(r["error"],
            json({{"code", "INTERNAL"},
                  {"message", "could not encode the result: NaN has no JSON form"}}));
}

TEST_P(Dispatch, EventsReachAuthenticatedConnections) {
  h.srv->Broadcast("tick", base::json::RawJSON{R"({"n": 1, "html": "<&>"})"});
  EXPECT_EQ(c.readLine(), R"({"event":"tick","data":{"n":1,"html":"\u003c\u0026\u003e"}})");
  // An event whose raw value is invalid is never sent. It is only logged, with the parser's
  // offset.
  h.srv->Broadcast("bad", Value(base::json::RawJSON{"{"}));
  EXPECT_TRUE(h.waitLog(
      "event bad: the raw value is not valid JSON: the text ends too soon at offset 1"));
}

TEST_P(Dispatch, HandlerCallEndsWithTheConnection) {
  std::promise<void> started;
  std::promise<base::Error> ended;
  // The promises are set once, because this test sends "wait" only once.
  h.srv->Handle("wait", [&](Call call, std::shared_ptr<Conn>, base::json::RawJSON) -> Task<Result<Value>> {
    started.set_value();
    ended.set_value(co_await call.wait());
    co_return Value();
  });
  ASSERT_TRUE(c.send(request(1, "wait").dump()));
  started.get_future().wait();
  // Assigning an empty client closes both descriptors. That ends the connection, and call.wait()
  // then resolves with a canceled error.
  c = LineClient();
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(testing::kHang), std::future_status::ready);
  EXPECT_TRUE(base::is(fut.get(), base::ErrCanceled()));
}

// ---------------------------------------------------------------------------------------
// Authentication

class Auth : public RpcTest {
 protected:
  void SetUp() override {
    RpcTest::SetUp();
    // Only the socket is served here, so every dialled connection starts unauthenticated.
    h.listen();
  }

  // auth.challenge with a fresh client nonce: {nonceC, nonceS}.
  std::pair<std::string, std::string> challenge(LineClient& c) {
    // A fixed 32-digit nonce, the shortest length that ChallengeNonceRules accepts.
    std::string nonceC = "00112233445566778899aabbccddeeff";
    auto r = c.call(request(1, "auth.challenge", {{"nonce", nonceC}}).dump());
    EXPECT_FALSE(r.contains("error")) << r.dump();
    std::string nonceS = r["result"].value("nonce", "");
    // The server proves it holds kToken too, so this helper assumes the token was not changed.
    EXPECT_EQ(r["result"].value("proof", ""), ServerProof(kToken, nonceC, nonceS));
    return {nonceC, nonceS};
  }

  json authProof(LineClient& c, std::string proof, int64_t pid) {
    return c.call(request(2, "auth", {{"proof", proof}, {"pid", pid}}).dump());
  }
};

// Before authentication only ping, hello and auth work, and table methods answer "authenticate
// first". Shutdown stays forbidden on a socket connection even after auth. Clients() counts
// authenticated connections only.
TEST_F(Auth, BuiltInsBeforeAuthenticationAndTableMethodsAfter) {
  LineClient c = h.dial();
  EXPECT_EQ(c.call(request(1, "ping").dump())["result"], "pong");
  EXPECT_EQ(c.call(request(2, "hello").dump())["result"],
            json({{"name", "engine"}, {"mode", "test"}}));
  EXPECT_EQ(errorOf(c.call(request(3, "echo").dump())),
            json({{"code", "AUTH"}, {"message", "authenticate first"}}));
  EXPECT_EQ(errorOf(c.call(request(4, "shutdown").dump())),
            json({{"code", "FORBIDDEN"},
                  {"message", "shutdown is only allowed for the app's own engine"}}));
  EXPECT_EQ(h.srv->Clients(), 0);

  auto r = c.call(request(5, "auth", {{"token", kToken}}).dump());
  EXPECT_EQ(r, json({{"id", 5}, {"result", {{"name", "engine"}, {"mode", "test"}}}}));
  EXPECT_EQ(c.call(request(6, "echo", 1).dump())["result"], 1);
  EXPECT_EQ(h.srv->Clients(), 1);
  // A failed repeat leaves the connection authenticated.
  EXPECT_EQ(errorOf(c.call(request(7, "auth", {{"token", "wrong"}}).dump()))["message"], kMismatch);
  EXPECT_EQ(c.call(request(8, "echo", 2).dump())["result"], 2);
  EXPECT_EQ(errorOf(c.call(request(9, "shutdown").dump()))["code"], "FORBIDDEN");
  EXPECT_EQ(shutdowns.load(), 0);
}

TEST_F(Auth, TokenIsReadAtEveryAttempt) {
  LineClient c = h.dial();
  // A wrong string, an empty string, a missing token and a non-string token all answer with the
  // same mismatch.
  const json cases[] = {{{"token", "wrong"}}, {{"token", ""}}, json::object(), {{"token", 5}}};
  for (const auto& params : cases) {
    EXPECT_EQ(errorOf(c.call(request(1, "auth", params).dump())),
              json({{"code", "AUTH"}, {"message", kMismatch}}))
        << params.dump();
  }
  // The old token fails at once and the new one works, which shows Token is not cached between
  // attempts.
  setToken("fedcba");
  EXPECT_EQ(errorOf(c.call(request(2, "auth", {{"token", kToken}}).dump()))["message"], kMismatch);
  EXPECT_FALSE(c.call(request(3, "auth", {{"token", "fedcba"}}).dump()).contains("error"));

  // Without a token nothing authenticates and no challenge is made.
  setToken("");
  // A fresh connection, because c is already authenticated and would pass.
  LineClient d = h.dial();
  EXPECT_EQ(errorOf(d.call(request(4, "auth", {{"token", ""}}).dump()))["message"], kMismatch);
  EXPECT_EQ(errorOf(d.call(request(5, "auth.challenge", {{"nonce", std::string(32, 'a')}}).dump())),
            json({{"code", "AUTH"}, {"message", kNoToken}}));
}

// The service passes a Token that owns its text (or a file's path) on the heap; asking it
// must not disturb the server, however often it is asked.
TEST_F(Auth, TokenOwningItsTextIsAskedManyTimes) {
  // The lambda returns a copy of its captured string on each of the 1000 calls. Both auth and
  // auth.challenge ask for it.
  h.srv->Token = [owned = std::string(kToken)] { return owned; };
  LineClient c = h.dial();
  for (int i = 0; i < 1000; ++i) {
    std::string method = i % 2 == 0 ? "auth" : "auth.challenge";
    json params = i % 2 == 0 ? json{{"token", kToken}} : json{{"nonce", std::string(32, 'a')}};
    auto r = c.call(request(i, method, params).dump());
    ASSERT_TRUE(r.contains("result")) << i << ": " << r.dump();
  }
}

// Nonces of 32 to 128 hex digits in either case pass. Cases that fail are 31 or 130 digits, an odd
// count (33), a non-hex 'g', empty, missing and a number. The server's own nonce is 64 lower-case
// hex digits.
TEST_F(Auth, ChallengeNonceRules) {
  LineClient c = h.dial();
  const json bad = {{"code", "BAD_PARAMS"},
                    {"message", "auth.challenge needs a nonce of 32 to 128 hex digits"}};
  const struct {
    json nonce;
    bool ok;
  } cases[] = {
      {std::string(32, 'a'), true},
      {std::string(128, 'F'), true},
      {"00112233445566778899AaBbCcDdEeFf", true},
      {std::string(31, 'a'), false},
      {std::string(130, 'a'), false},
      {std::string(33, '1'), false},
      {std::string(31, 'a') + "g", false},
      {"", false},
      {nullptr, false},
      {12, false},
  };
  for (const auto& tc : cases) {
    // A null in the table sends params with no nonce key at all.
    json params = tc.nonce.is_null() ? json::object() : json({{"nonce", tc.nonce}});
    auto r = c.call(request(1, "auth.challenge", params).dump());
    if (tc.ok) {
      EXPECT_FALSE(r.contains("error")) << tc.nonce;
      std::string nonceS = r["result"]["nonce"];
      EXPECT_EQ(nonceS.size(), 64u);
      EXPECT_EQ(nonceS.find_first_not_of("0123456789abcdef"), std::string::npos);
    } else {
      EXPECT_EQ(errorOf(r), bad) << tc.nonce;
    }
  }
}

TEST_F(Auth, ProofExchange) {
  LineClient c = h.dial();
  const int64_t self = ::getpid();
  const json firstChallenge = {{"code", "AUTH"},
                               {"message", "not allowed: call auth.challenge first"}};

  // With no challenge outstanding, even a well-formed proof is refused with firstChallenge rather
  // than kMismatch.
  EXPECT_EQ(errorOf(authProof(c, std::string(64, 'a'), self)), firstChallenge);

  // A wrong proof uses up the challenge.
  auto [nc, ns] = challenge(c);
  // A proof made with another token fails, and it also spends the challenge, so the right proof
  // for the same nonces is then refused too.
  EXPECT_EQ(errorOf(authProof(c, ClientProof("other token", nc, ns, self), self))["message"],
            kMismatch);
  EXPECT_EQ(errorOf(authProof(c, ClientProof(kToken, nc, ns, self), self)), firstChallenge);

  // Upper-case hex is not the proof.
  std::tie(nc, ns) = challenge(c);
  std::string upper = ClientProof(kToken, nc, ns, self);
  // Proofs are compared as exact text, so the upper-cased hex of a right proof counts as a
  // mismatch.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(errorOf(authProof(c, upper, self))["message"], kMismatch);

  // A server proof is not a client proof.
  std::tie(nc, ns) = challenge(c);
  EXPECT_EQ(errorOf(authProof(c, ServerProof(kToken, nc, ns), self))["message"], kMismatch);

  std::tie(nc, ns) = challenge(c);
  EXPECT_EQ(authProof(c, ClientProof(kToken, nc, ns, self), self),
            json({{"id", 2}, {"result", {{"name", "engine"}, {"mode", "test"}}}}));
  EXPECT_EQ(c.call(request(3, "echo", 3).dump())["result"], 3);
  // The nonces were used up.
  EXPECT_EQ(errorOf(authProof(c, ClientProof(kToken, nc, ns, self), self)), firstChallenge);
}

TEST_F(Auth, ProofForAnotherProcessIsRefused) {
  LineClient c = h.dial();
  const int64_t self = ::getpid();
  // getpid()+1 is a pid that differs from the socket peer, which here is this process. The server
  // refuses the proof, logs both pids and leaves the connection unauthenticated.
  const int64_t other = self + 1;
  auto [nc, ns] = challenge(c);
  EXPECT_EQ(
      errorOf(authProof(c, ClientProof(kToken, nc, ns, other), other)),
      json({{"code", "AUTH"}, {"message", "not allowed: the proof was made for another process"}}));
  EXPECT_TRUE(h.waitLog(fmt::format(
      "rpc: auth from pid {} claimed pid {} (a relayed proof?); refused", self, other)));
  EXPECT_EQ(errorOf(c.call(request(3, "echo").dump()))["message"], "authenticate first");
}

TEST_F(Auth, ProofIsRefusedWhenThePeerIsUnknown) {
  // A connection served with ServeConn has no peer process id.
  LineClient c = h.pipes(false);
  auto [nc, ns] = challenge(c);
  EXPECT_EQ(errorOf(authProof(c, ClientProof(kToken, nc, ns, 42), 42))["message"], kMismatch);
  // The plain token still works there.
  EXPECT_FALSE(c.call(request(3, "auth", {{"token", kToken}}).dump()).contains("error"));
}

TEST_F(Auth, TrustedConnectionIsAuthenticatedFromTheStart) {
  // With no Token at all, the trusted pipe still serves table methods, and auth with any token
  // succeeds.
  h.srv->Token = nullptr;
  LineClient c = h.pipes(true);
  EXPECT_EQ(c.call(request(1, "echo", 1).dump())["result"], 1);
  EXPECT_FALSE(c.call(request(2, "auth", {{"token", "anything"}}).dump()).contains("error"));
  EXPECT_EQ(h.srv->Clients(), 1);
}

// ---------------------------------------------------------------------------------------
// Limits

class Limits : public RpcTest {
 protected:
  void SetUp() override { RpcTest::SetUp(); }
};

TEST_F(Limits, ConnectionLimit) {
  h.listen();
  std::vector<LineClient> clients;
  // All 128 connections are authenticated. The next one is closed as soon as it is accepted, and
  // the 128 already connected keep working.
  for (int i = 0; i < 128; ++i) clients.push_back(h.dialAuthed(kToken));
  EXPECT_EQ(h.srv->Clients(), 128);
  LineClient extra = h.dial();
  EXPECT_TRUE(extra.closedByServer());
  EXPECT_TRUE(h.waitLog("rpc: refusing a connection: 128 clients are connected already"));
  EXPECT_EQ(clients.back().call(request(1, "ping").dump())["result"], "pong");
}

TEST_F(Limits, SeventeenthUnauthenticatedConnectionEvictsTheOldest) {
  h.listen();
  std::vector<LineClient> clients;
  // Each ping makes sure a connection was accepted and served before the next dial, so clients[0]
  // is plainly the oldest of the 16 pending.
  for (int i = 0; i < 16; ++i) {
    clients.push_back(h.dial());
    ASSERT_EQ(clients.back().call(request(i, "ping").dump())["result"], "pong");
  }
  LineClient authed = h.dialAuthed(kToken);  // authenticated connections are not pending
  LineClient newest = h.dial();
  EXPECT_EQ(newest.call(request(1, "ping").dump())["result"], "pong");
  EXPECT_TRUE(clients[0].closedByServer());
  EXPECT_EQ(clients[1].call(request(2, "ping").dump())["result"], "pong");
  EXPECT_EQ(authed.call(request(3, "ping").dump())["result"], "pong");
}

TEST_F(Limits, UnauthenticatedConnectionTimesOut) {
  // The clock is made before listen, and the 10-second timeout is driven only by advance(). At
  // 9.999 s the idle connection still answers, and one more millisecond closes it.
  orvo::testing::ManualClock clock;
  h.listen();
  LineClient authed = h.dialAuthed(kToken);
  LineClient idle = h.dial();
  // Answered: the connection is served and its timer armed.
  EXPECT_EQ(idle.call(request(1, "ping").dump())["result"], "pong");
  clock.advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
  EXPECT_EQ(idle.call(request(2, "ping").dump())["result"], "pong");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(h.waitLog("rpc: closing a connection that did not authenticate in 10s"));
  // The authenticated connection's timer fired too, and left it open.
  EXPECT_EQ(authed.call(request(3, "ping").dump())["result"], "pong");
}

TEST_F(Limits, SixteenRequestsBeforeAuthentication) {
  h.listen();
  LineClient c = h.dial();
  // Sixteen requests of any method are answered before authentication, and the seventeenth closes
  // the connection.
  for (int i = 1; i <= 16; ++i) {
    auto r = c.call(request(i, i % 2 == 0 ? "ping" : "echo").dump());
    ASSERT_EQ(r["id"], i);
  }
  ASSERT_TRUE(c.send(request(17, "ping").dump()));
  EXPECT_TRUE(c.closedByServer());
  EXPECT_TRUE(h.waitLog("rpc: closing a connection that sent 16 requests without authenticating"));

  // Authenticating within the sixteen lifts the count.
  LineClient d = h.dial();
  for (int i = 1; i <= 15; ++i) ASSERT_EQ(d.call(request(i, "ping").dump())["id"], i);
  // Auth as the sixteenth request lifts the count, so requests 17 to 40 go on.
  ASSERT_FALSE(d.call(request(16, "auth", {{"token", kToken}}).dump()).contains("error"));
  for (int i = 17; i <= 40; ++i) ASSERT_EQ(d.call(request(i, "ping").dump())["id"], i);
}

// A request line padded with spaces to exactly n bytes before its line feed.
std::string paddedLine(size_t n, int id) {
  // The spaces go just before the closing brace so the JSON stays valid. For n = 65536 the 24-byte
  // line {"id":1,"method":"ping"} gains 65512 spaces; n must be at least the line's size.
  std::string line = request(id, "ping").dump();
  line.insert(line.size() - 1, n - line.size(), ' ');
  return line;
}

TEST_F(Limits, LineLengthBeforeAuthentication) {
  h.listen();
  LineClient c = h.dial();
  // The limit counts the bytes before the line feed: 65536 is answered, and 65537 closes the
  // unauthenticated connection.
  EXPECT_EQ(c.call(paddedLine(65536, 1))["id"], 1);
  c.send(paddedLine(65537, 2));
  EXPECT_TRUE(c.closedByServer());
  EXPECT_TRUE(
      h.waitLog("rpc: closing an unauthenticated connection that sent a line over 65536 bytes"));
}

TEST_F(Limits, LineLengthAfterAuthentication) {
  h.listen();
  LineClient c = h.dialAuthed(kToken);
  // After authentication the limit is 33554432 bytes, and a line one byte longer closes the
  // connection.
  EXPECT_EQ(c.call(paddedLine(33554432, 1))["id"], 1);
  c.send(paddedLine(33554433, 2));
  EXPECT_TRUE(c.closedByServer());
  EXPECT_TRUE(h.waitLog("rpc: closing a connection that sent a line over 33554432 bytes"));
}

TEST_F(Limits, SixtyFourRequestsInFlight) {
  base::AsyncSemaphore gate(0);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  h.srv->Handle("block", [&](Call, std::shared_ptr<Conn>, base::json::RawJSON) -> Task<Result<Value>> {
    int now = ++running;
    int prev = most.load();
    // Raises most to now unless another handler has already stored a larger value.
    // compare_exchange_weak reloads prev whenever it fails.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    (void)co_await gate.acquire();
    --running;
    co_return Value("done");
  });
  h.listen();
  LineClient c = h.dialAuthed(kToken);
  // 65 blocking requests, then a ping. At most 64 may run, so both the 65th block and the ping
  // wait until a gate release frees a slot.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(c.send(request(i, "block").dump()));
  ASSERT_TRUE(c.send(request("ping", "ping").dump()));
  (void)orvo::testing::waitUntil([&] { return running.load() >= 64; }, testing::kHang);
  // One release per block lets all 65 finish, giving 65 answers plus the ping's, which makes 66
  // lines.
  for (int i = 0; i < 65; ++i) gate.release();
  std::vector<json> answers;
  for (int i = 0; i < 66; ++i) answers.push_back(c.readJSON());
  EXPECT_EQ(most.load(), 64);
  // The ping was read only after a slot came free.
  EXPECT_NE(answers.front()["id"], "ping");
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                          [](const json& a) { return a["id"] == "ping"; }),
            1);
}

TEST_F(Limits, FullQueueLosesEventsButNotResponses) {
  // The handler fills the queue while the writer cannot run (same loop), then answers.
  h.srv->Handle("flood", [this](Call, std::shared_ptr<Conn>, base::json::RawJSON) -> Task<Result<Value>> {
    // All 600 events are queued while the handler keeps the shared loop busy. Only the first 512,
    // numbered 0 to 511, reach the client, and the response still follows them.
    for (int i = 0; i < 600; ++i) h.srv->Broadcast("n", Value(i));
    co_return Value("flooded");
  });
  LineClient c = h.pipes(true);
  ASSERT_TRUE(c.send(request(1, "flood").dump()));
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(c.readLine(), fmt::format(R"({{"event":"n","data":{}}})", i));
  }
  EXPECT_EQ(c.readLine(), R"({"id":1,"result":"flooded"})");
}

TEST_F(Limits, BroadcastSkipsUnauthenticatedConnections) {
  h.listen();
  LineClient pending = h.dial();
  LineClient authed = h.dialAuthed(kToken);
  // The ping shows the pending connection was admitted. Its next line after the broadcast is its
  // own response, not the event.
  ASSERT_EQ(pending.call(request(1, "ping").dump())["id"], 1);  // admitted
  h.srv->Broadcast("tick", Value(1));
  EXPECT_EQ(authed.readLine(), R"({"event":"tick","data":1})");
  EXPECT_EQ(pending.call(request(2, "ping").dump()), json({{"id", 2}, {"result", "pong"}}));
}

// ---------------------------------------------------------------------------------------
// The trusted connection's end

TEST_F(RpcTest, EndOfInputShutsDownOnce) {
  LineClient c = h.pipes(true);
  EXPECT_EQ(c.call(request(1, "ping").dump())["result"], "pong");
  // Closing the trusted pipe's input calls OnShutdown exactly once and leaves no counted client.
  c.closeWrite();
  ASSERT_TRUE(h.pipeFinished());
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_EQ(h.srv->Clients(), 0);
}

TEST_F(RpcTest, ShutdownOnTheTrustedConnection) {
  LineClient c = h.pipes(true);
  // The trusted connection may call shutdown. That call and the later end of input each call
  // OnShutdown once.
  EXPECT_EQ(c.call(request(1, "shutdown").dump()), json({{"id", 1}, {"result", true}}));
  c.closeWrite();
  ASSERT_TRUE(h.pipeFinished());
  // Once for the request and once for the end of the input.
  EXPECT_EQ(shutdowns.load(), 2);
}

TEST_F(RpcTest, UntrustedEndDoesNotShutDown) {
  // On an untrusted pipe, shutdown is forbidden and the end of input calls no shutdown.
  LineClient c = h.pipes(false);
  EXPECT_EQ(errorOf(c.call(request(1, "shutdown").dump()))["code"], "FORBIDDEN");
  c.closeWrite();
  ASSERT_TRUE(h.pipeFinished());
  EXPECT_EQ(shutdowns.load(), 0);
}

// ---------------------------------------------------------------------------------------
// Closing the server

TEST_F(RpcTest, CloseEndsEveryConnectionMidRequestAndWaitsForItsTasks) {
  // Each of the 100 connections parks a hold request in call.wait(). The handler returns the
  // reason the wait ended as its error.
  constexpr int kConns = 100;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  h.srv->Handle("hold", [&](Call call, std::shared_ptr<Conn>, base::json::RawJSON) -> Task<Result<Value>> {
    ++started;
    auto why = co_await call.wait();
    ++ended;
    co_return base::fail(why);
  });
  h.listen();
  std::vector<LineClient> clients;
  for (int i = 0; i < kConns; ++i) {
    clients.push_back(h.dialAuthed(kToken));
    ASSERT_TRUE(clients.back().send(request(1, "hold").dump()));
  }
  (void)orvo::testing::waitUntil([&] { return started.load() >= kConns; }, testing::kHang);
  ASSERT_EQ(started.load(), kConns);

  // Closed from another loop while every connection has a request in flight: when Close
  // returns, every handler, reader and writer has ended.
  asio::io_context io;
  // Close runs on a separate io_context from the harness loop. By the time it returns, every hold
  // handler has finished and no connection is left open.
  orvo::testing::runTask(io, h.srv->Close());
  EXPECT_EQ(ended.load(), kConns);
  EXPECT_EQ(ServerProbe::open(*h.srv), 0u);
  for (auto& c : clients) EXPECT_TRUE(c.closedByServer());
  // A connection accepted afterwards ends at once.
  LineClient late = h.dial();
  EXPECT_TRUE(late.closedByServer());
}

// ---------------------------------------------------------------------------------------
// Proofs

TEST(Proof, KnownValues) {
  // HMAC-SHA-256 test vector (RFC 4231, case 2).
  EXPECT_EQ(mac("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The client proof is a mac over kClientLabel followed by "nc\nns\n" and the pid in decimal. The
  // server proof omits the pid, and the two labels differ, so one proof cannot pass as the other.
  EXPECT_EQ(ClientProof("k", "nc", "ns", 42), mac("k", std::string(kClientLabel) + "nc\nns\n42"));
  EXPECT_EQ(ServerProof("k", "nc", "ns"), mac("k", std::string(kServerLabel) + "nc\nns"));
  EXPECT_NE(kClientLabel, kServerLabel);
}

}  // namespace
}  // namespace orvo::internal::rpc

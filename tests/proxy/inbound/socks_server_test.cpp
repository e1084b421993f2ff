// The SOCKS4/4a and SOCKS5 exchanges of the local proxy port, byte for byte, against a
// server on a loopback port.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proxy/inbound/session.hpp"
#include "proxy/wire/error.hpp"
#include "support/bytes.hpp"
#include "support/protocol_check.hpp"

namespace orvo::proxy::inbound::testing {
namespace {

using orvo::testing::bytes;
using orvo::testing::hex;

// The request the handler must have received: dst is the "host:port" text it got, protocol the
// inbound protocol name ("socks5" or "socks4") and user the signed-in user name, empty when there
// was no sign-in.
struct Dialed {
  std::string dst, protocol, user;
};

// One row of the Exchange test below: the bytes the client writes in one go, the exact reply, the
// request that must reach the handler, and the server's sign-in options and dial result.
struct HandshakeCase {
  std::string name{};
  std::string send{};
  std::string reply{};             // every byte the client gets before the end
  std::optional<Dialed> dialed{};  // the request the handler got, if any
  std::string log{};               // a line that must be logged; "{}" stands for the client
  // username and password go to start() as the server's options; an empty username leaves sign-in
  // off, as the rows without one show.
  std::string username{};
  std::string password{};
  // The handler's dial result; rows that leave it at its default expect a granted reply.
  base::Error dialError{};
};

// A SOCKS5 request with address type 3 (a name): version 5, command cmd (1 CONNECT, 2 BIND), a
// reserved zero, a one-byte length, the name, then a big-endian port, so portHi 1 and portLo 187
// give 1*256+187 = 443.
std::string socks5Domain(std::string_view host, int portHi, int portLo, int cmd = 1) {
  return bytes({5, cmd, 0, 3, static_cast<int>(host.size())}) + std::string(host) +
         bytes({portHi, portLo});
}

// A greeting that offers exactly one method, 0 (no authentication).
const std::string kNoAuth = bytes({5, 1, 0});
// The server's method choice: version 5, method 0.
const std::string kChoseNone = bytes({5, 0});
const std::string kZeroOK = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
// A SOCKS5 failure reply with the given code and the same zero address, e.g. 7 for an unsupported
// command or 8 for an unsupported address type.
std::string socks5Fail(int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }
// The username/password message: sub-version 1, then each field as a one-byte length followed by
// its bytes.
std::string signIn(std::string_view user, std::string_view password) {
  return bytes({1, static_cast<int>(user.size())}) + std::string(user) +
         bytes({static_cast<int>(password.size())}) + std::string(password);
}
// A SOCKS4 request to port 80; a SOCKS4a host name follows when given.
std::string socks4(int cmd, std::string_view userID, std::initializer_list<int> ip,
                   std::optional<std::string_view> host = std::nullopt) {
  // Version 4, the command, port 80 as 0 and 80 big-endian, the four address bytes, then the user
  // ID ending in a NUL.
  std::string out = bytes({4, cmd, 0, 80}) + bytes(ip) + std::string(userID) + bytes({0});
  // For SOCKS4a the address is 0.0.0.x with x non-zero, and the NUL-terminated host name follows
  // the user ID.
  if (host) out += std::string(*host) + bytes({0});
  return out;
}
// A SOCKS4 reply: a zero version byte, code 0x5A (granted), then six zero bytes for port and
// address; kRejected4 differs only in code 0x5B.
const std::string kGranted4 = bytes({0, 0x5A, 0, 0, 0, 0, 0, 0});
const std::string kRejected4 = bytes({0, 0x5B, 0, 0, 0, 0, 0, 0});

// An error that marks the upstream proxy "up" as having refused at the target stage with the given
// reason; Socks5ProxyRefusedTarget expects reason 5 to come back as SOCKS5 reply code 5.
base::Error targetError(uint8_t reason) {
  return wire::makeError(
      {.Proxy = "up", .Stage = wire::Stage::Target, .Reason = reason, .Msg = "the proxy refused"});
}

// Each row goes out whole; splits of the same bytes are covered by EverySplitAndEveryFailure
// below.
std::vector<HandshakeCase> cases() {
  std::vector<HandshakeCase> v;
  // SOCKS5, no sign-in.
  v.push_back({.name = "Socks5DomainConnect",
               .send = kNoAuth + socks5Domain("example.com", 0, 80),
               .reply = kChoseNone + kZeroOK,
               .dialed = Dialed{"example.com:80", "socks5", ""}});
  // Port bytes 1 and 187 give 443, and the name reaches the handler with its trailing dot.
  v.push_back({.name = "Socks5TrailingDotKept",
               .send = kNoAuth + socks5Domain("example.com.", 1, 187),
               .reply = kChoseNone + kZeroOK,
               .dialed = Dialed{"example.com.:443", "socks5", ""}});
  v.push_back({.name = "Socks5IPv4",
               .send = kNoAuth + bytes({5, 1, 0, 1, 192, 0, 2, 7, 0, 22}),
               .reply = kChoseNone + kZeroOK,
               .dialed = Dialed{"192.0.2.7:22", "socks5", ""}});
  v.push_back({.name = "Socks5MappedIPv6AsIPv4",
               .send = kNoAuth + bytes({5, 1, 0, 4,    0,    0,  0, 0, 0, 0, 0,
                                        0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 53}),
               .reply = kChoseNone + kZeroOK,
               .dialed = Dialed{"10.0.0.1:53", "socks5", ""}});
  // An IPv6 destination is bracketed before the port is joined on.
  v.push_back({.name = "Socks5IPv6InBrackets",
               .send = kNoAuth + bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0,
                                        0, 0, 0, 0, 0,    0,    0,    0,    1, 1, 187}),
               .reply = kChoseNone + kZeroOK,
               .dialed = Dialed{"[2001:db8::1]:443", "socks5", ""}});
  // With no user name configured, a client offering only method 2 still gets it, any credentials
  // pass with status 0, and the request carries no user.
  v.push_back({.name = "Socks5AnyCredentialsWithoutUsername",
               .send = bytes({5, 1, 2}) + signIn("who", "ever") + socks5Domain("a.example", 0, 80),
               .reply = bytes({5, 2, 1, 0}) + kZeroOK,
               .dialed = Dialed{"a.example:80", "socks5", ""}});
  // 0x80 is the only method offered and it is not acceptable, so the server answers 0xFF and
  // serves nothing.
  v.push_back({.name = "Socks5NoMethodOffered",
               .send = bytes({5, 1, 0x80}),
               .reply = bytes({5, 0xFF}),
               .log = "refused SOCKS5 client {}: no acceptable authentication method"});
  // Command 2 (BIND) is refused with code 7 after the method choice, and nothing is dialed.
  v.push_back({.name = "Socks5Bind",
               .send = kNoAuth + socks5Domain("example.com", 0, 80, 2),
               .reply = kChoseNone + socks5Fail(7)});
  // Address type 5 does not exist, so the reply is code 8.
  v.push_back({.name = "Socks5UnknownAddressType",
               .send = kNoAuth + bytes({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}),
               .reply = kChoseNone + socks5Fail(8)});
  // A name that validHost rejects, such as one with a space or an unbalanced bracket, gets code 8
  // instead of a dial.
  v.push_back({.name = "Socks5HostWithSpace",
               .send = kNoAuth + socks5Domain("exa mple.com", 0, 80),
               .reply = kChoseNone + socks5Fail(8)});
  v.push_back({.name = "Socks5UnbalancedBracket",
               .send = kNoAuth + socks5Domain("[2001:db8::1", 0, 80),
               .reply = kChoseNone + socks5Fail(8)});
  // A zero-length name gets code 1, not 8.
  v.push_back({.name = "Socks5EmptyHost",
               .send = kNoAuth + bytes({5, 1, 0, 3, 0, 0, 80}),
               .reply = kChoseNone + socks5Fail(1)});
  // The IPv4 address ends after two bytes with the input; the server still writes a code-1 reply.
  v.push_back({.name = "Socks5TruncatedAddress",
               .send = kNoAuth + bytes({5, 1, 0, 1, 10, 0}),
               .reply = kChoseNone + socks5Fail(1)});
  // The greeting announces three methods but carries only two, so the server writes nothing; the
  // same holds for a lone version byte.
  v.push_back({.name = "Socks5TruncatedGreeting", .send = bytes({5, 3, 0, 2}), .reply = ""});
  v.push_back({.name = "Socks5GreetingOnlyVersion", .send = bytes({5}), .reply = ""});
  // After the method choice has gone out, a request of version 4 makes the server close without a
  // failure reply and without a log line.
  v.push_back({.name = "Socks5RequestOfAnotherVersion",
               .send = kNoAuth + bytes({4, 1, 0, 1, 10, 0, 0, 1, 0, 80}),
               .reply = kChoseNone});
  // The handler fails with ErrBlocked wrapped in "rule 3": reply code 2, and the log puts the
  // wrapped context before the message.
  v.push_back({.name = "Socks5Blocked",
               .send = kNoAuth + socks5Domain("ads.example", 0, 80),
               .reply = kChoseNone + socks5Fail(2),
               .dialed = Dialed{"ads.example:80", "socks5", ""},
               .log = "socks5 {} \u2192 ads.example:80: rule 3: blocked by a rule",
               .dialError = base::wrap(ErrBlocked(), "rule 3")});
  // A target-stage refusal from a proxy becomes reply code 5, and the log names the proxy before
  // its message.
  v.push_back({.name = "Socks5ProxyRefusedTarget",
               .send = kNoAuth + socks5Domain("b.example", 0, 80),
               .reply = kChoseNone + socks5Fail(5),
               .dialed = Dialed{"b.example:80", "socks5", ""},
               .log = "socks5 {} \u2192 b.example:80: up: the proxy refused",
               .dialError = targetError(5)});
  // A deadline error maps to code 4.
  v.push_back({.name = "Socks5PlainTimeout",
               .send = kNoAuth + socks5Domain("c.example", 0, 80),
               .reply = kChoseNone + socks5Fail(4),
               .dialed = Dialed{"c.example:80", "socks5", ""},
               .log = "socks5 {} \u2192 c.example:80: context deadline exceeded",
               .dialError = base::ErrDeadlineExceeded()});
  // Any other dial error maps to code 1, the general failure.
  v.push_back({.name = "Socks5OtherFailure",
               .send = kNoAuth + socks5Domain("d.example", 0, 80),
               .reply = kChoseNone + socks5Fail(1),
               .dialed = Dialed{"d.example:80", "socks5", ""},
               .log = "socks5 {} \u2192 d.example:80: no route",
               .dialError = base::Error::New("no route")});

  // SOCKS5 with a user name to check.
  v.push_back({.name = "Socks5SignInRequired",
               .send = kNoAuth,
               .reply = bytes({5, 0xFF}),
               .log = "refused SOCKS5 client {}: no acceptable authentication method",
               .username = "alice",
               .password = "s3cret"});
  // The client offers methods 0 and 2; with sign-in on, 2 is chosen, the wrong password gets
  // status 1, and the request that follows is not served.
  v.push_back(
      {.name = "Socks5WrongPassword",
       .send = bytes({5, 2, 0, 2}) + signIn("alice", "guess") + socks5Domain("example.com", 0, 80),
       .reply = bytes({5, 2, 1, 1}),
       .log = "refused SOCKS5 client {}: wrong user name or password",
       .username = "alice",
       .password = "s3cret"});
  // A wrong user name with the right password fails the same way as a wrong password, with the
  // same log line.
  v.push_back({.name = "Socks5WrongUser",
               .send = bytes({5, 1, 2}) + signIn("bob", "s3cret"),
               .reply = bytes({5, 2, 1, 1}),
               .log = "refused SOCKS5 client {}: wrong user name or password",
               .username = "alice",
               .password = "s3cret"});
  v.push_back(
      {.name = "Socks5RightCredentials",
       .send = bytes({5, 1, 2}) + signIn("alice", "s3cret") + socks5Domain("example.com", 0, 80),
       .reply = bytes({5, 2, 1, 0}) + kZeroOK,
       .dialed = Dialed{"example.com:80", "socks5", "alice"},
       .username = "alice",
       .password = "s3cret"});
  // A sign-in message with sub-version 5 instead of 1 gets only the method choice back, with no
  // status and no log line.
  v.push_back({.name = "Socks5SignInOfAnotherVersion",
               .send = bytes({5, 1, 2}) + bytes({5, 5}) + "alice" + bytes({6}) + "s3cret",
               .reply = bytes({5, 2}),
               .username = "alice",
               .password = "s3cret"});

  // SOCKS4 and SOCKS4a.
  v.push_back({.name = "Socks4Connect",
               .send = socks4(1, "someone", {127, 0, 0, 1}),
               .reply = kGranted4,
               .dialed = Dialed{"127.0.0.1:80", "socks4", ""}});
  // A 512-byte user ID is still read; at 513 bytes the server closes without any reply.
  v.push_back({.name = "Socks4UserIDOf512",
               .send = socks4(1, std::string(512, 'u'), {10, 1, 2, 3}),
               .reply = kGranted4,
               .dialed = Dialed{"10.1.2.3:80", "socks4", ""}});
  v.push_back({.name = "Socks4UserIDOf513",
               .send = socks4(1, std::string(513, 'u'), {10, 1, 2, 3}),
               .reply = ""});
  // The user ID has no closing NUL before the input ends, so nothing is written back.
  v.push_back({.name = "Socks4TruncatedUserID",
               .send = bytes({4, 1, 0, 80, 1, 2, 3, 4}) + "abc",
               .reply = ""});
  v.push_back({.name = "Socks4aName",
               .send = socks4(1, "", {0, 0, 0, 1}, "example.com"),
               .reply = kGranted4,
               .dialed = Dialed{"example.com:80", "socks4", ""}});
  // A bare IPv6 literal given as the SOCKS4a name is bracketed when the port is joined on; an
  // already bracketed one is kept as written.
  v.push_back({.name = "Socks4aIPv6Literal",
               .send = socks4(1, "", {0, 0, 0, 9}, "2001:db8::1"),
               .reply = kGranted4,
               .dialed = Dialed{"[2001:db8::1]:80", "socks4", ""}});
  v.push_back({.name = "Socks4aBracketedIPv6Literal",
               .send = socks4(1, "", {0, 0, 0, 1}, "[::1]"),
               .reply = kGranted4,
               .dialed = Dialed{"[::1]:80", "socks4", ""}});
  // Names that fail validHost are rejected with 0x5B: an unbalanced bracket, an empty name, a
  // space, and 256 bytes, one over the 255 that validHost allows.
  v.push_back({.name = "Socks4aUnbalancedBracket",
               .send = socks4(1, "", {0, 0, 0, 9}, "[2001:db8::1"),
               .reply = kRejected4});
  v.push_back(
      {.name = "Socks4aEmptyName", .send = socks4(1, "", {0, 0, 0, 1}, ""), .reply = kRejected4});
  v.push_back({.name = "Socks4aNameWithSpace",
               .send = socks4(1, "", {0, 0, 0, 1}, "exa mple.com"),
               .reply = kRejected4});
  v.push_back({.name = "Socks4aNameTooLong",
               .send = socks4(1, "", {0, 0, 0, 1}, std::string(256, 'a')),
               .reply = kRejected4});
  // SOCKS4 BIND is rejected without a dial.
  v.push_back({.name = "Socks4Bind", .send = socks4(2, "", {127, 0, 0, 1}), .reply = kRejected4});
  // SOCKS4 carries no password, so with sign-in configured every SOCKS4 request is refused and
  // logged, here even though the user ID equals the user name.
  v.push_back({.name = "Socks4WithUsernameSet",
               .send = socks4(1, "alice", {127, 0, 0, 1}),
               .reply = kRejected4,
               .log = "refused SOCKS4 client {}: SOCKS4 cannot authenticate (use SOCKS5 or HTTP)",
               .username = "alice",
               .password = "s3cret"});
  // A failed dial on SOCKS4 has only the one rejection code, whatever the error; the log still
  // names the destination.
  v.push_back({.name = "Socks4DialFails",
               .send = socks4(1, "", {127, 0, 0, 1}),
               .reply = kRejected4,
               .dialed = Dialed{"127.0.0.1:80", "socks4", ""},
               .log = "socks4 {} \u2192 127.0.0.1:80: blocked by a rule",
               .dialError = ErrBlocked()});

  // A client that connects and sends nothing gets nothing, and it causes neither a dial nor a log
  // line.
  v.push_back({.name = "NothingSent", .send = "", .reply = ""});
  return v;
}

// gtest uses this to print a parameter, so failures show the row's name and not a dump of the
// struct's bytes.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class Handshake : public ServerFixture, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, Exchange) {
  const HandshakeCase& tc = GetParam();
  // The dial result is set before start(), so the session the server serves sees it.
  handler->fail = tc.dialError;
  start({.Username = tc.username, .Password = tc.password});
  std::string client;
  // exchange writes tc.send, returns every byte the server writes before the end, and stores the
  // client's own address in client; that address must equal the request's Src and fills the "{}"
  // of the expected log line.
  std::string got = runTask(io, exchange(tc.send, &client));
  EXPECT_EQ(hex(got), hex(tc.reply));
  // Rows without dialed require that no request reached the handler at all, so a refused handshake
  // must never dial.
  if (tc.dialed) {
    ASSERT_EQ(handler->requests.size(), 1u);
    const Request& r = handler->requests[0];
    // CONNECT requests of both SOCKS versions reach the handler as "tcp".
    EXPECT_EQ(r.Network, "tcp");
    EXPECT_EQ(r.Dst, tc.dialed->dst);
    EXPECT_EQ(r.Protocol, tc.dialed->protocol);
    EXPECT_EQ(r.User, tc.dialed->user);
    EXPECT_EQ(r.Src, client);
  } else {
    EXPECT_TRUE(handler->requests.empty());
  }
  // stop() must report success, and the logs are read only after it, once the server has ended.
  EXPECT_TRUE(stop());
  if (!tc.log.empty()) {
    // fmt::runtime is needed because the format string comes from the table at run time, not from
    // a literal that fmt could check when compiling.
    std::string want = fmt::format(fmt::runtime(tc.log), client);
    EXPECT_NE(std::find(logs.begin(), logs.end(), want), logs.end())
        << "wanted: " << want << "\nlogged: " << fmt::format("{}", fmt::join(logs, "\n"));
  } else {
    // A row without log demands a silent session: any logged line fails it.
    EXPECT_TRUE(logs.empty()) << fmt::format("{}", fmt::join(logs, "\n"));
  }
}

// The name generator gives each instance its row's name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Handshake, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------
// Every split of the client's bytes and every failing read or write

TEST(HandshakeCheck, EverySplitAndEveryFailure) {
  // One scripted conversation, with the sign-in user name and dial error it runs under; an empty
  // username keeps sign-in off, and the password below is always "s3cret".
  struct Case {
    std::string name;
    orvo::testing::ProtocolScript script;
    std::string username{};
    base::Error dialError{};
  };
  using Script = orvo::testing::ProtocolScript;
  std::vector<Case> cases;
  // A script alternates what the client sends with what it must then read, and ends with how the
  // session must finish.
  cases.push_back({"Socks5Connect", Script()
                                        .send(kNoAuth)
                                        .expect(kChoseNone)
                                        .send(socks5Domain("example.com", 0, 80))
                                        .expect(kZeroOK)
                                        .succeeds()});
  // With sign-in on, the client offers methods 0 and 2 and gets 2; status {1, 0} comes before the
  // request, which names 2001:db8::1 on port 443.
  cases.push_back({"Socks5SignIn",
                   Script()
                       .send(bytes({5, 2, 0, 2}))
                       .expect(bytes({5, 2}))
                       .send(signIn("alice", "s3cret"))
                       .expect(bytes({1, 0}))
                       .send(bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0,
                                    0, 0, 0, 0, 0,    0,    0,    0,    1, 1, 187}))
                       .expect(kZeroOK)
                       .succeeds(),
                   "alice"});
  // After a wrong password the session ends with status 1 and no connection, so no request
  // follows.
  cases.push_back({"Socks5WrongPassword",
                   Script()
                       .send(bytes({5, 1, 2}))
                       .expect(bytes({5, 2}))
                       .send(signIn("alice", "guess"))
                       .expect(bytes({1, 1}))
                       .failsWith("no connection"),
                   "alice"});
  cases.push_back({"Socks5Blocked",
                   Script()
                       .send(kNoAuth)
                       .expect(kChoseNone)
                       .send(socks5Domain("ads.example", 0, 80))
                       .expect(socks5Fail(2))
                       .failsWith("no connection"),
                   "", ErrBlocked()});
  cases.push_back({"Socks5Bind", Script()
                                     .send(kNoAuth)
                                     .expect(kChoseNone)
                                     .send(socks5Domain("example.com", 0, 80, 2))
                                     .expect(socks5Fail(7))
                                     .failsWith("no connection")});
  // The request announces an 11-byte name but only four bytes arrive before the client shuts its
  // writing side; the server still answers with code 1, and the session ends with "unexpected
  // EOF".
  cases.push_back({"Socks5CutInTheAddress", Script()
                                                .send(kNoAuth)
                                                .expect(kChoseNone)
                                                .send(bytes({5, 1, 0, 3, 11}) + "exam")
                                                .closeWrite()
                                                .expect(socks5Fail(1))
                                                .failsWith("unexpected EOF")});
  cases.push_back({"Socks4a", Script()
                                  .send(socks4(1, "someone", {0, 0, 0, 1}, "example.com"))
                                  .expect(kGranted4)
                                  .succeeds()});
  // 513 bytes is one over the user ID limit, so the session ends with "field too long" and writes
  // no reply.
  cases.push_back(
      {"Socks4UserIDTooLong",
       Script().send(socks4(1, std::string(513, 'u'), {1, 2, 3, 4})).failsWith("field too long")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own handler; the lambda holds copies of o and h, so every session it
    // starts serves one client with the same options and dial result.
    auto h = std::make_shared<ScriptedHandler>();
    h->fail = c.dialError;
    Options o{.Username = c.username, .Password = "s3cret"};
    orvo::testing::checkProtocol(
        c.script, [o, h](base::StreamPtr s) { return serveOneClient(std::move(s), o, h); });
  }
}

}  // namespace
}  // namespace orvo::proxy::inbound::testing

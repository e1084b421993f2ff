// TLS over a Stream: handshakes against servers made in the test with certificates made in
// the test, verification failures told apart, the peer check, and the stream behaviour
// (both directions at once, half-close, the relay's fast path, close).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "base/memory_pipe.hpp"
#include "base/relay.hpp"
#include "base/tls.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/stream_conformance.hpp"
#include "support/tls_certs.hpp"

namespace orvo::base {
namespace {

using namespace std::chrono_literals;
using testing::Background;
using testing::CertSpec;
using testing::runTask;
using testing::succeeded;
using testing::TestCA;
using testing::TestCert;

using TlsResult = Result<std::shared_ptr<TlsStream>>;

const CertSpec kLocalhost{.dnsNames = {"localhost"}, .ips = {"127.0.0.1"}};

// Every handshake runs to completion on the one io_, and every client that passes roots trusts
// only ca_, so each test builds its own authorities when it needs strangers.
class TlsTest : public ::testing::Test {
 protected:
  // A failed make is recorded as a test failure and yields nullptr instead of stopping the test,
  // so the calling case can still run and report.
  std::shared_ptr<const TlsClientContext> client(TlsClientConfig cfg) {
    auto ctx = TlsClientContext::make(std::move(cfg));
    EXPECT_TRUE(succeeded(ctx));
    return ctx ? *ctx : nullptr;
  }

  // A client handshake over a memory pipe with a server presenting cert: the client's
  // result, and the server's.
  std::pair<TlsResult, TlsResult> handshake(std::shared_ptr<const TlsClientContext> ctx,
                                            const TestCert& cert,
                                            std::vector<std::string> serverALPN = {}) {
    // runTask hands back the task's result, so the coroutine is finished before this returns. That
    // keeps the by-reference capture of ctx, cert and serverALPN valid while it runs.
    return runTask(io_, [&]() -> Task<std::pair<TlsResult, TlsResult>> {
      auto ex = co_await asio::this_coro::executor;
      auto [c, s] = memoryPipe(ex);
      // The raw pipe ends are kept so that tests can act on the transport beneath the TLS streams,
      // for example by closing it or writing bare bytes into it.
      client_ = c;
      server_ = s;
      // The accept runs in the background so the client's handshake below can proceed alongside it
      // on the single-threaded executor; awaited in turn, each side would wait on the other's
      // first message.
      Background<TlsResult> srv(ex, testing::tlsAccept(Call(), s, testing::serverContext(
                                                                      cert, serverALPN)));
      auto cr = co_await tlsClient(Call(), c, ctx);
      if (!cr) c->close();  // the server then fails too
      // The server is awaited even when the client failed, so the pair always holds both outcomes.
      auto sr = co_await srv.result();
      co_return std::make_pair(std::move(cr), std::move(sr));
    }());
  }

  // The concurrency hint of 1 matches how it is used: one thread, inside runTask, drives every
  // coroutine.
  asio::io_context io_{1};
  TestCA ca_;
  // Overwritten by each handshake call, so these are the ends of the most recent one only.
  StreamPtr client_, server_;
};

// Each case builds a fresh client that trusts only ca_, varying the certificate, the serverName
// and insecure. A case with no want needs both sides to succeed. Any other case needs a TlsError
// of the wanted kind that carries the common message prefix, and a failed server side.
TEST_F(TlsTest, VerificationOutcomes) {
  TestCA otherCA("Other Test CA");
  // Default-constructed like ca_, so it shares its name but not its key. Its certificates are
  // expected to fail as invalidCertificate, not unknownAuthority, which the "other authority" case
  // gets.
  TestCA sameName;  // an authority named like the trusted one, with another key
  struct Case {
    std::string name;
    TestCert cert;
    std::string serverName;
    bool insecure;
    std::optional<TlsFailure> want;  // nullopt: success
  };
  // The validity windows are relative to now: -48h to -24h ended a day ago, and 24h to 48h begins
  // in a day. The last case passes only because insecure skips both the chain and the name.
  std::vector<Case> cases = {
      {"good name", ca_.issue(kLocalhost), "localhost", false, std::nullopt},
      {"good address", ca_.issue(kLocalhost), "127.0.0.1", false, std::nullopt},
      {"self-signed", testing::selfSigned(kLocalhost), "localhost", false,
       TlsFailure::unknownAuthority},
      {"other authority", otherCA.issue(kLocalhost), "localhost", false,
       TlsFailure::unknownAuthority},
      {"authority of the same name", sameName.issue(kLocalhost), "localhost", false,
       TlsFailure::invalidCertificate},
      {"wrong name", ca_.issue(kLocalhost), "proxy.example", false, TlsFailure::hostnameMismatch},
      {"wrong address", ca_.issue(kLocalhost), "127.0.0.2", false, TlsFailure::hostnameMismatch},
      {"expired", ca_.issue({.dnsNames = {"localhost"}, .notBefore = -48h, .notAfter = -24h}),
       "localhost", false, TlsFailure::invalidCertificate},
      {"not yet valid", ca_.issue({.dnsNames = {"localhost"}, .notBefore = 24h, .notAfter = 48h}),
       "localhost", false, TlsFailure::invalidCertificate},
      {"insecure accepts self-signed for another name", testing::selfSigned(kLocalhost),
       "proxy.example", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = client({.serverName = c.serverName, .roots = ca_.pool(), .insecure = c.insecure});
    auto [cr, sr] = handshake(ctx, c.cert);
    if (!c.want) {
      EXPECT_TRUE(succeeded(cr));
      EXPECT_TRUE(succeeded(sr));
      continue;
    }
    // ASSERT rather than EXPECT, because the lines after it read cr.error(), which only a failed
    // result has.
    ASSERT_FALSE(cr);
    // The kind is read only after the null check below, since an error that is not a TlsError
    // gives a null pointer here.
    const auto* te = as<TlsError>(cr.error());
    ASSERT_NE(te, nullptr) << cr.error().message();
    EXPECT_EQ(te->kind, *c.want) << cr.error().message();
    // Every verification failure kind is expected to share this prefix, so the kinds differ only
    // in the detail after it.
    EXPECT_NE(cr.error().message().find("tls: failed to verify certificate: "), std::string::npos)
        << cr.error().message();
    EXPECT_FALSE(sr);  // the server saw the handshake fail as well
  }
}

// With no roots in the config the client uses the system store, as the test name says. An
// authority made in the test is not in it, so the leaf's issuer is unknown.
TEST_F(TlsTest, SystemStoreDoesNotTrustATestAuthority) {
  auto ctx = client({.serverName = "localhost"});
  auto [cr, sr] = handshake(ctx, ca_.issue(kLocalhost));
  ASSERT_FALSE(cr);
  ASSERT_NE(as<TlsError>(cr.error()), nullptr);
  EXPECT_EQ(as<TlsError>(cr.error())->kind, TlsFailure::unknownAuthority);
}

// The certificate would fail standard verification three ways, yet accepting in the callback is
// enough. Refusing makes the callback's own Error the handshake's error, not a TlsError.
TEST_F(TlsTest, PeerCheckReplacesVerificationAndItsErrorIsTheHandshakes) {
  // Self-signed, expired and for another name: only the check decides.
  auto cert = testing::selfSigned({.dnsNames = {"elsewhere"}, .notBefore = -48h, .notAfter = -1h});
  // Cleared on each pass, so the comparison with cert.der() proves that the callback ran during
  // this handshake.
  std::vector<uint8_t> seen;
  const Error refused = Error::New("not the pinned certificate");
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    seen.clear();
    auto ctx = client({.serverName = "localhost",
                       .verifyPeer = [&](std::span<const uint8_t> der) {
                         seen.assign(der.begin(), der.end());
                         return accept ? Error() : refused;
                       }});
    auto [cr, sr] = handshake(ctx, cert);
    EXPECT_EQ(seen, cert.der());
    if (accept) {
      EXPECT_TRUE(succeeded(cr));
      EXPECT_TRUE(succeeded(sr));
    } else {
      ASSERT_FALSE(cr);
      // The Error returned by the callback is expected back unchanged, as same() shows, so a
      // caller can tell its own refusal apart from any TLS failure.
      EXPECT_TRUE(cr.error().same(refused)) << cr.error().message();
      EXPECT_FALSE(sr);
    }
  }
}

TEST_F(TlsTest, ALPNAndServerName) {
  // The client offers h2 first, but the server supports only http/1.1, so both sides are expected
  // to report http/1.1.
  auto ctx = client({.serverName = "localhost", .alpn = {"h2", "http/1.1"}, .roots = ca_.pool()});
  auto [cr, sr] = handshake(ctx, ca_.issue(kLocalhost), {"http/1.1"});
  ASSERT_TRUE(succeeded(cr));
  ASSERT_TRUE(succeeded(sr));
  EXPECT_EQ((*cr)->alpnProtocol(), "http/1.1");
  EXPECT_EQ((*sr)->alpnProtocol(), "http/1.1");
  EXPECT_EQ((*cr)->protocolVersion(), "TLS 1.3");
  auto leaf = (*cr)->peerLeafNames();
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->dnsName, "localhost");
  // The default TestCA's common name, as ca_ issued the leaf.
  EXPECT_EQ(leaf->issuerCN, "Orvo Test CA");
  // A certificate without alternative names is known by its subject's common name.
  auto [plain, plainServer] =
      handshake(client({.insecure = true}), testing::selfSigned({.commonName = "only-cn"}));
  ASSERT_TRUE(succeeded(plain));
  leaf = (*plain)->peerLeafNames();
  ASSERT_TRUE(leaf);
  // With no alternative names, dnsName stays empty instead of borrowing the common name. The
  // self-signed certificate's issuer is its own subject, hence "only-cn" twice.
  EXPECT_EQ(leaf->dnsName, "");
  EXPECT_EQ(leaf->subjectCN, "only-cn");
  EXPECT_EQ(leaf->issuerCN, "only-cn");

  // An empty protocol name in the ALPN list is refused when the context is made, not at handshake
  // time.
  EXPECT_FALSE(TlsClientContext::make({.serverName = "x", .alpn = {""}}));
  EXPECT_FALSE(TlsClientContext::make({.serverName = ""}));  // nothing to verify against
  // The same empty serverName that fails above is accepted once insecure says nothing will be
  // checked against it.
  EXPECT_TRUE(TlsClientContext::make({.serverName = "", .insecure = true}));
}

// Reads the client's hello, then answers with `answer` and maybe closes.
Task<Status> answerHello(StreamPtr s, std::string answer, bool closeAfter) {
  // A single readSome is enough to know the hello has started to arrive; its contents are never
  // looked at.
  std::vector<char> buf(4096);
  auto n = co_await s->readSome(asio::buffer(buf));
  if (!n) co_return fail(n.error());
  // An empty answer writes nothing, so the closing case sends no bytes and only closes.
  if (!answer.empty()) {
    auto w = co_await s->writeAll(asio::buffer(answer));
    if (!w) co_return w;
  }
  if (closeAfter) s->close();
  co_return ok();
}

// A peer that answers with something other than TLS, or nothing at all.
TEST_F(TlsTest, PeerThatIsNoTLSServer) {
  auto ctx = client({.serverName = "localhost", .roots = ca_.pool()});
  struct Case {
    std::string name;
    std::string answer;
    bool closeAfter;
    // Empty kind means the case checks innerErr with is() instead of a TlsError kind.
    std::optional<TlsFailure> kind;  // nullopt: the inner stream's own error
    Error innerErr;
  };
  // Two text banners that are not TLS are each expected to fail as recordHeader. A silent close is
  // expected to reach the caller as the pipe's own EOF.
  std::vector<Case> cases = {
      {"HTTP", "HTTP/1.1 400 Bad Request\r\n\r\n", false, TlsFailure::recordHeader, {}},
      {"SSH", "SSH-2.0-OpenSSH_9.2\r\n", false, TlsFailure::recordHeader, {}},
      {"closes after the hello", "", true, std::nullopt, ErrEOF()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runTask(io_, [&]() -> Task<TlsResult> {
      auto ex = co_await asio::this_coro::executor;
      auto [cl, sv] = memoryPipe(ex);
      Background<Status> peer(ex, answerHello(sv, c.answer, c.closeAfter));
      auto out = co_await tlsClient(Call(), cl, ctx);
      // The peer is expected to succeed in every case, since it only reads once and writes its
      // answer. A failure here would point at the pipe, not at the TLS client.
      EXPECT_TRUE(co_await peer.result());
      co_return out;
    }());
    ASSERT_FALSE(r);
    if (c.kind) {
      ASSERT_NE(as<TlsError>(r.error()), nullptr) << r.error().message();
      EXPECT_EQ(as<TlsError>(r.error())->kind, *c.kind) << r.error().message();
    } else {
      // No TLS wrapping of the inner EOF is expected here: is() has to match ErrEOF directly.
      EXPECT_TRUE(is(r.error(), c.innerErr)) << r.error().message();
    }
  }
}

// A plain TEST, with its own clock, io_context and CA. The peer end of the pipe never reads or
// answers, so only the call's 50 ms deadline on the ManualClock can end the handshake, and that
// clock moves only at advance().
TEST(TlsHandshake, StopsWithTheCall) {
  testing::ManualClock clock;
  asio::io_context io;
  TestCA ca;
  auto ctx = *TlsClientContext::make({.serverName = "localhost", .roots = ca.pool()});
  auto r = runTask(io, [&]() -> Task<TlsResult> {
    auto ex = co_await asio::this_coro::executor;
    auto [cl, sv] = memoryPipe(ex);  // the server never answers
    auto [call, cancel] = Call().withTimeout(50ms);
    Background<TlsResult> shaking(ex, tlsClient(call, cl, ctx));
    // settle() lets the handshake run until it blocks on the silent pipe; done() being false shows
    // that it is waiting, not failing early.
    co_await testing::settle();
    EXPECT_FALSE(shaking.done());
    // Advancing exactly the timeout, 50 ms, reaches the deadline.
    clock.advance(50ms);
    auto out = co_await shaking.result();
    // cancel() is called only after the handshake has ended.
    cancel();
    co_return out;
  }());
  ASSERT_FALSE(r);
  // The expected error is the call's deadline, not a TLS failure kind.
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded())) << r.error().message();
}

// Each test starts from a verified handshake: c_ is the client stream and s_ the server stream.
// The fixture's client_ and server_ remain the raw pipe ends beneath them.
class TlsStreamTest : public TlsTest {
 protected:
  void SetUp() override {
    auto [cr, sr] = handshake(client({.serverName = "localhost", .roots = ca_.pool()}),
                              ca_.issue(kLocalhost));
    ASSERT_TRUE(succeeded(cr));
    ASSERT_TRUE(succeeded(sr));
    c_ = *cr;
    s_ = *sr;
  }

  // Collects everything until the first error, which must be EOF, so a stream that ends with any
  // other error fails the test while still returning what arrived.
  static Task<std::string> readAll(StreamPtr s) {
    std::string out;
    std::vector<char> buf(7000);
    for (;;) {
      auto n = co_await s->readSome(asio::buffer(buf));
      if (!n) {
        EXPECT_TRUE(is(n.error(), ErrEOF())) << n.error().message();
        co_return out;
      }
      out.append(buf.data(), *n);
    }
  }

  std::shared_ptr<TlsStream> c_, s_;
};

TEST_F(TlsStreamTest, BothDirectionsAtOnceThenHalfCloseEachWay) {
  // 3 << 20 is 3,145,728 bytes up and 2 << 20 is 2,097,152 down. The two index patterns, i * 7 + 1
  // and i * 13 + 5, make lost, repeated or reordered bytes change the content being compared.
  std::string up(3 << 20, '\0'), down(2 << 20, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7 + 1);
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13 + 5);
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Both readers start before any write, so each direction is consumed while the other is being
    // written.
    Background<std::string> atServer(ex, readAll(s_));
    Background<std::string> atClient(ex, readAll(c_));
    auto w1 = co_await c_->writeAll(asio::buffer(up));
    EXPECT_TRUE(succeeded(w1));
    // closeWrite ends only the client's sending side. The server's reader then sees EOF right
    // after up, while the client can still read below.
    EXPECT_TRUE(c_->closeWrite());
    EXPECT_EQ(co_await atServer.result(), up);
    // The client still reads after its half-close.
    auto w2 = co_await s_->writeAll(asio::buffer(down));
    EXPECT_TRUE(succeeded(w2));
    EXPECT_TRUE(s_->closeWrite());
    EXPECT_EQ(co_await atClient.result(), down);
  }());
}

// tryReadSome returns an optional Result: empty when nothing can be read now, else the read's
// outcome. RelayBuffer::inUse() is checked after an empty try and after a read, and is 0 both
// times.
TEST_F(TlsStreamTest, RelayFastPathHoldsNoBufferWhileIdle) {
  runTask(io_, [&]() -> Task<void> {
    std::vector<char> buf(64);
    // Nothing there: no bytes, and no pooled buffer kept.
    EXPECT_FALSE(c_->tryReadSome(asio::buffer(buf)).has_value());
    EXPECT_EQ(RelayBuffer::inUse(), 0u);
    auto w = co_await s_->writeAll(asio::buffer(std::string("ping")));
    EXPECT_TRUE(w);
    // The read is tried again only once waitReadable reports data, so the second tryReadSome is
    // expected to find "ping".
    auto ready = co_await c_->waitReadable();
    EXPECT_TRUE(ready);
    auto n = c_->tryReadSome(asio::buffer(buf));
    // The outer check means data was there, the inner one that the read succeeded, and **n is its
    // byte count.
    CO_ASSERT_TRUE(n.has_value() && n->has_value());
    EXPECT_EQ(std::string(buf.data(), **n), "ping");
    EXPECT_EQ(RelayBuffer::inUse(), 0u);
  }());
}

// Bytes written at p2 come out of p1, which the relay feeds into c_ and TLS carries to s_. The
// reply goes from s_ through c_ and the relay to p1, and out at p2.
TEST_F(TlsStreamTest, RelayCarriesTlsBothWays) {
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // c_ <-> relay <-> a plain pipe: what the far end of the pipe writes reaches the TLS
    // server, and back.
    auto [p1, p2] = memoryPipe(ex);
    Background<RelayResult> relayed(ex, relay(Call(), c_, p1));
    Background<std::string> atServer(ex, readAll(s_));
    std::string msg(200000, 'r');
    auto w = co_await p2->writeAll(asio::buffer(msg));
    EXPECT_TRUE(w);
    // Ending p2's writes gives the relay an end on p1, which it must pass on as a TLS close of c_
    // for the server's readAll to finish.
    EXPECT_TRUE(p2->closeWrite());
    EXPECT_EQ(co_await atServer.result(), msg);
    auto back = co_await s_->writeAll(asio::buffer(std::string("pong")));
    EXPECT_TRUE(back);
    // With both directions ended the relay can return, and readAll(p2) ends on EOF after the four
    // bytes.
    EXPECT_TRUE(s_->closeWrite());
    EXPECT_EQ(co_await readAll(p2), "pong");
    auto res = co_await relayed.result();
    EXPECT_FALSE(res.err) << res.err.message();
    // aToB counts bytes from the relay's first argument (c_) to its second (p1), so the 4 of
    // "pong". bToA is the 200000 bytes of msg going the other way.
    EXPECT_EQ(res.aToB, 4u);
    EXPECT_EQ(res.bToA, msg.size());
  }());
  // Checked after runTask has returned, when the relay and every reader have finished.
  EXPECT_EQ(RelayBuffer::inUse(), 0u);
}

TEST_F(TlsStreamTest, EndOfInnerStream) {
  runTask(io_, [&]() -> Task<void> {
    std::vector<char> buf(64);
    // The inner stream ends at a record boundary: a clean end.
    server_->close();
    auto n = co_await c_->readSome(asio::buffer(buf));
    EXPECT_TRUE(testing::failedWith(n, ErrEOF()));
  }());
}

TEST_F(TlsStreamTest, EndInTheMiddleOfARecord) {
  runTask(io_, [&]() -> Task<void> {
    // A record whose header promises more than comes.
    auto w = co_await server_->writeAll(asio::buffer(std::string("\x17\x03\x03\x00\x40partial", 12)));
    EXPECT_TRUE(w);
    server_->close();
    std::vector<char> buf(64);
    auto n = co_await c_->readSome(asio::buffer(buf));
    // The end of the transport inside a record is expected as ErrUnexpectedEOF, unlike the plain
    // EOF at a record boundary in the test before.
    EXPECT_TRUE(testing::failedWith(n, ErrUnexpectedEOF()));
  }());
}

TEST_F(TlsStreamTest, CloseFailsAPendingRead) {
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<char> buf(64);
    // The read is started in the background before any data exists, so it is pending when close()
    // comes.
    Background<Result<size_t>> reading(ex, c_->readSome(asio::buffer(buf)));
    co_await testing::settle();
    EXPECT_FALSE(reading.done());
    c_->close();
    // The second close is expected to change nothing: the pending read and every later read or
    // write still fail with ErrClosed.
    c_->close();
    EXPECT_TRUE(testing::failedWith(co_await reading.result(), ErrClosed()));
    auto again = co_await c_->readSome(asio::buffer(buf));
    EXPECT_TRUE(testing::failedWith(again, ErrClosed()));
    auto w = co_await c_->writeAll(asio::buffer(std::string("x")));
    EXPECT_TRUE(testing::failedWith(w, ErrClosed()));
  }());
}

// The handshake over a pipe that splits every read to one byte, and over one whose each
// operation in turn fails: every run ends, the split one in success, each cut one with an
// error on both sides, and nothing is left holding a pooled buffer.
TEST_F(TlsTest, HandshakeSplitAtEveryByteAndCutAtEveryOperation) {
  // The client context and the server SSL_CTX are built once and shared by every run below.
  auto ctx = client({.serverName = "localhost", .roots = ca_.pool()});
  auto server = testing::serverContext(ca_.issue(kLocalhost));
  // One handshake over a pipe built with opts, returning both results and the client pipe end's
  // operation count. A failed side closes its pipe end so the other side can finish, and both TLS
  // streams are closed so neither keeps buffers.
  auto run = [&](PipeOptions opts) {
    return runTask(io_, [&]() -> Task<std::tuple<TlsResult, TlsResult, size_t>> {
      auto ex = co_await asio::this_coro::executor;
      auto [c, s] = memoryPipe(ex, opts);
      Background<TlsResult> srv(ex, testing::tlsAccept(Call(), s, server));
      auto cr = co_await tlsClient(Call(), c, ctx);
      if (!cr) c->close();
      auto sr = co_await srv.result();
      if (!sr) s->close();
      // Counted on the raw client pipe end. The run with default options gives the operation count
      // of a clean handshake, the bound for failOp below.
      size_t ops = c->operationCount();
      if (cr) (*cr)->close();
      if (sr) (*sr)->close();
      co_return std::make_tuple(std::move(cr), std::move(sr), ops);
    }());
  };
  auto [c1, s1, splitOps] = run({.maxChunk = 1});
  EXPECT_TRUE(succeeded(c1));
  EXPECT_TRUE(succeeded(s1));
  // With every read cut to one byte, a handshake is expected to take more than 100 operations.
  EXPECT_GT(splitOps, 100u);
  auto [c0, s0, ops] = run({});
  ASSERT_TRUE(c0 && s0);
  ASSERT_GT(ops, 4u);
  // failOp from 1 to ops makes each operation of the clean run fail once. Each run has to return,
  // and the check needs at least one side to have failed.
  for (size_t k = 1; k <= ops; ++k) {
    auto [c, s, n] = run({.failOp = k});
    EXPECT_FALSE(c && s) << "operation " << k << " of " << ops;
  }
  // Lets leftover background work finish before buffers are counted.
  runTask(io_, testing::settle());
  EXPECT_EQ(RelayBuffer::inUse(), 0u);
}

// Sessions and the checks that run after verification: a client and a server context
// kept across connections, and one byte from the server after each handshake, so that the
// tickets a TLS 1.3 server sends after it have arrived.
class TlsSessionTest : public TlsTest {
 protected:
  struct Outcome {
    TlsResult client;
    TlsResult server;
  };
  // After a successful handshake the server writes one byte and the client reads it. Only then
  // does the test inspect sessions or resumption.
  Outcome connect(std::shared_ptr<const TlsClientContext> ctx, std::shared_ptr<SSL_CTX> server) {
    return runTask(io_, [&]() -> Task<Outcome> {
      auto ex = co_await asio::this_coro::executor;
      auto [c, s] = memoryPipe(ex);
      Background<TlsResult> srv(ex, testing::tlsAccept(Call(), s, server));
      auto cr = co_await tlsClient(Call(), c, ctx);
      if (!cr) c->close();
      auto sr = co_await srv.result();
      if (cr && sr) {
        char b = 'x';
        auto w = co_await (*sr)->writeAll(asio::buffer(&b, 1));
        auto r = co_await (*cr)->readSome(asio::buffer(&b, 1));
        EXPECT_TRUE(w && r);
      }
      co_return Outcome{std::move(cr), std::move(sr)};
    }());
  }

  // Hides TlsTest's pipe-end member of the same name. One server context is made per test and
  // shared by every connect, so a later connection can resume the session of an earlier one.
  std::shared_ptr<SSL_CTX> server_ = testing::serverContext(ca_.issue(kLocalhost));
};

TEST_F(TlsSessionTest, CacheResumesTheNextConnection) {
  // Capacity 8, far more than the few connections here, so no eviction happens.
  auto cache = std::make_shared<TlsSessionCache>(8);
  auto ctx = client({.serverName = "localhost", .roots = ca_.pool(), .sessionCache = cache});
  auto first = connect(ctx, server_);
  ASSERT_TRUE(succeeded(first.client));
  EXPECT_FALSE((*first.client)->resumed());
  // The first, full handshake leaves one session in the cache.
  EXPECT_EQ(cache->size(), 1u);

  auto second = connect(ctx, server_);
  ASSERT_TRUE(succeeded(second.client));
  EXPECT_TRUE((*second.client)->resumed());
  EXPECT_TRUE((*second.server)->resumed());

  // Another context sharing the cache resumes as well; one without it does not.
  auto sharing = client({.serverName = "localhost", .roots = ca_.pool(), .sessionCache = cache});
  // A different context resumes through the shared cache alone. The next one, with no cache, must
  // do a full handshake.
  EXPECT_TRUE((*connect(sharing, server_).client)->resumed());
  auto without = client({.serverName = "localhost", .roots = ca_.pool()});
  EXPECT_FALSE((*connect(without, server_).client)->resumed());
}

TEST(TlsSessionCache, KeepsTheNewestPerNameAndDropsTheLeastRecentlyUsed) {
  // With a capacity of 2, put a, put b, then put a again replaces a with a2 and makes "a" the
  // newest. Putting c then drops b, so "a" and "c" remain.
  TlsSessionCache cache(2);
  SSL_SESSION* a = SSL_SESSION_new();
  SSL_SESSION* b = SSL_SESSION_new();
  SSL_SESSION* c = SSL_SESSION_new();
  SSL_SESSION* a2 = SSL_SESSION_new();
  cache.put("a", a);
  cache.put("b", b);
  cache.put("a", a2);  // replaces a, and a is now the most recent
  // The test frees each session that get returns but never a, b or c, which it handed to put.
  SSL_SESSION* got = cache.get("a");
  EXPECT_EQ(got, a2);
  SSL_SESSION_free(got);
  cache.put("c", c);  // drops b, the least recently used
  EXPECT_EQ(cache.size(), 2u);
  // A name that is not in the cache gives nullptr.
  EXPECT_EQ(cache.get("b"), nullptr);
  got = cache.get("c");
  EXPECT_EQ(got, c);
  SSL_SESSION_free(got);
}

TEST_F(TlsSessionTest, ConnectionCheckRunsAfterVerificationWithBothChains) {
  std::vector<TlsPeerChains> seen;
  const Error refused = Error::New("no pin matches");
  bool accept = true;
  // Records every chain set it is shown and refuses while accept is false, so the test can count
  // the calls and choose their outcome.
  auto check = [&](const TlsPeerChains& chains) {
    seen.push_back(chains);
    return accept ? Error() : refused;
  };
  // Subject lines through X509_NAME_oneline, for example "/CN=test". The 256-byte buffer is plenty
  // for the short test names.
  auto names = [](const std::vector<X509*>& certs) {
    std::vector<std::string> out;
    for (X509* x : certs) {
      char buf[256];
      X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
      out.emplace_back(buf);
    }
    return out;
  };
  auto cache = std::make_shared<TlsSessionCache>(8);
  auto ctx = client({.serverName = "localhost",
                     .roots = ca_.pool(),
                     .verifyConnection = check,
                     .sessionCache = cache});

  auto full = connect(ctx, server_);
  ASSERT_TRUE(succeeded(full.client));
  ASSERT_EQ(seen.size(), 1u);
  // The server presents only its leaf, while the verified chain adds the test CA.
  EXPECT_EQ(names(seen[0].presented), std::vector<std::string>{"/CN=test"});
  EXPECT_EQ(names(seen[0].verified), (std::vector<std::string>{"/CN=test", "/CN=Orvo Test CA"}));

  // A resumed connection is checked again, on the chain the session remembers and the
  // chain verified from it.
  accept = false;
  // The second connection resumes the cached session. The check still runs, and its refusal fails
  // the connection.
  auto resumed = connect(ctx, server_);
  ASSERT_FALSE(resumed.client);
  EXPECT_TRUE(resumed.client.error().same(refused)) << resumed.client.error().message();
  // One call per connection, the resumed one included.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(names(seen[1].presented), std::vector<std::string>{"/CN=test"});
  EXPECT_EQ(names(seen[1].verified), (std::vector<std::string>{"/CN=test", "/CN=Orvo Test CA"}));

  // Verification first: a certificate for another name fails there, unchecked.
  seen.clear();
  accept = true;
  // The certificate names only localhost, so verification for other.example fails before the check
  // could run.
  auto other = client({.serverName = "other.example", .roots = ca_.pool(), .verifyConnection = check});
  auto mismatch = connect(other, server_);
  ASSERT_FALSE(mismatch.client);
  ASSERT_NE(as<TlsError>(mismatch.client.error()), nullptr);
  EXPECT_EQ(as<TlsError>(mismatch.client.error())->kind, TlsFailure::hostnameMismatch);
  // Empty, because the hostname mismatch stopped the handshake before the check was called.
  EXPECT_TRUE(seen.empty());

  // Without verification the check still runs, on what was presented.
  auto insecure = client({.serverName = "other.example", .insecure = true, .verifyConnection = check});
  ASSERT_TRUE(succeeded(connect(insecure, server_).client));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].presented.size(), 1u);
  EXPECT_TRUE(seen[0].verified.empty());
}

TEST_F(TlsSessionTest, MinimumVersion) {
  std::shared_ptr<SSL_CTX> old = testing::serverContext(ca_.issue(kLocalhost));
  // Caps this server at TLS 1.2 through OpenSSL, so a client requiring 1.3 cannot agree with it.
  SSL_CTX_set_max_proto_version(old.get(), TLS1_2_VERSION);
  auto strict = client({.serverName = "localhost", .roots = ca_.pool(), .minVersion = TLS1_3_VERSION});
  EXPECT_FALSE(connect(strict, old).client);
  auto lenient = client({.serverName = "localhost", .roots = ca_.pool(), .minVersion = TLS1_2_VERSION});
  EXPECT_TRUE(succeeded(connect(lenient, old).client));
  // make is expected to refuse this minVersion value.
  EXPECT_FALSE(TlsClientContext::make({.serverName = "localhost", .minVersion = 0x9999}));
}

// A TLS client over another case's stream, its far end a TLS server.
testing::StreamCase tlsCase(testing::StreamCase below) {
  // Copied unchanged from the inner case.
  testing::StreamTraits traits = below.traits;
  // Builds the inner case's pair, then runs a TLS handshake over it, a as the client and b as the
  // server. The result is the pair of TLS streams.
  auto make = [below](const testing::TempDir& dir) -> Task<Result<testing::ConformancePair>> {
    // Function-local statics are made once on first use and shared by every pair this lambda
    // builds, for both cases below.
    static const TestCA ca;
    static const auto server = testing::serverContext(ca.issue(kLocalhost));
    static const auto ctx = *TlsClientContext::make({.serverName = "localhost", .roots = ca.pool()});
    auto pair = co_await below.make(dir);
    if (!pair) co_return fail(pair.error());
    auto ex = co_await asio::this_coro::executor;
    Background<TlsResult> srv(ex, testing::tlsAccept(Call(), pair->b, server));
    auto c = co_await tlsClient(Call(), pair->a, ctx);
    // The server is awaited before either result is checked, so its coroutine has ended whichever
    // side failed.
    auto s = co_await srv.result();
    if (!c) co_return fail(c.error());
    if (!s) co_return fail(s.error());
    co_return testing::ConformancePair{*c, *s, pair->a.get()};
  };
  // The name is "TlsOver" followed by the inner case's name.
  return {"TlsOver" + below.name, traits, make};
}

// Runs the stream conformance suite over TLS on IPv4 TCP and over TLS on a memory pipe.
ORVO_STREAM_CONFORMANCE(Tls, tlsCase(testing::tcp4Case()), tlsCase(testing::pipeCase()));

}  // namespace
}  // namespace orvo::base

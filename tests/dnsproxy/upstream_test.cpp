// The upstream transports against servers written in the test, for what real servers will
// not do: wrong ids, missing questions, short frames, connections closed under the pool.
// Time moves only on the manual clock.
#include "dnsproxy/upstream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/memory_pipe.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "base/udp.hpp"
#include "dnsproxy/upstream_plain.hpp"
#include "stamps.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/protocol_check.hpp"
#include "support/tls_certs.hpp"
#include "support/wait_until.hpp"

namespace orvo::dnsproxy {
namespace {

using namespace std::chrono_literals;
using base::Call;
using base::Result;
using base::Task;
using testing::Background;
using testing::failedWith;
using testing::runTask;
using testing::settle;
using testing::dotStamp;
using testing::succeeded;
using testing::tbsDigest;
namespace asio = boost::asio;
namespace dns = base::dns;
using tcp = asio::ip::tcp;

// ---- messages ----

dns::Message query(std::string_view name = "www.example.", uint16_t type = dns::kTypeA) {
  // Dereferences newQuery's result unchecked, so callers pass only names and types it accepts; the
  // tests then compare every answer against this query's id and question.
  return *dns::newQuery(name, type);
}

// The answer to q: its id and question, QR set, one A record unless rcode says otherwise.
dns::Message answerTo(const dns::Message& q, uint8_t rcode = dns::kRcodeSuccess) {
  dns::Message m;
  // Copying the whole header keeps the query's id and other flags, so only the response bit and
  // the rcode differ from the query.
  m.header = q.header;
  m.header.response = true;
  m.header.rcode = rcode;
  m.questions = q.questions;
  // A record is added only for success with at least one question, so answerTo(q, kRcodeRefused)
  // or an answer to a question-less query has an empty answer section.
  if (rcode == dns::kRcodeSuccess && !q.questions.empty()) {
    m.answers.push_back(dns::addressRecord(q.questions[0].name, 60, *base::parseAddr("192.0.2.1")));
  }
  return m;
}

// Dereferences pack's result unchecked: every message built here is expected to pack.
std::string wire(const dns::Message& m) {
  auto b = dns::pack(m);
  return std::string(b->begin(), b->end());
}

// Prefixes the two-byte big-endian length that DNS over TCP puts before each message: a 300-byte
// message gets 0x01 then 0x2C. Only the low 16 bits of the size are written.
std::string framed(std::string_view msg) {
  std::string out;
  out.push_back(static_cast<char>(msg.size() >> 8));
  out.push_back(static_cast<char>(msg.size()));
  out.append(msg);
  return out;
}

// ---- servers ----

// A UDP server on 127.0.0.1 that answers each query with the datagrams its script gives.
using UdpScript = std::function<std::vector<std::string>(const dns::Message&)>;

// State lives behind a shared pointer that the serving coroutine also holds, so the socket, script
// and counter outlive this object until the coroutine ends; closing the socket is what ends it.
class UdpServer {
 public:
  UdpServer(asio::any_io_executor ex, UdpScript script, uint16_t port = 0)
      : st_(std::make_shared<State>()) {
    // Port 0 lets the kernel pick one; twins passes a fixed port so the TCP server can sit on the
    // same number.
    auto c = base::listenUdp(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
    // On a failed listen, conn stays null, up() reports false and nothing is spawned.
    if (!c) return;
    st_->conn = *c;
    st_->script = std::move(script);
    asio::co_spawn(ex, serve(st_), asio::detached);
  }
  ~UdpServer() { close(); }
  bool up() const { return st_->conn != nullptr; }
  // Reads through conn, so it may only be called when up() is true.
  uint16_t port() const { return st_->conn->socket().local_endpoint().port(); }
  int queries() const { return st_->queries; }
  void close() {
    // conn is closed, not reset, so up() still reports true afterwards; the pending readFrom fails
    // and serve returns.
    if (st_->conn) st_->conn->close();
  }

 private:
  struct State {
    std::shared_ptr<base::UdpPacketConn> conn;
    UdpScript script;
    int queries = 0;
  };
  static Task<void> serve(std::shared_ptr<State> st) {
    // 65535 bytes holds any UDP payload, so no datagram is cut before unpacking.
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto got = co_await st->conn->readFrom(asio::buffer(buf));
      // A read error, as after close(), ends the loop.
      if (!got) co_return;
      auto q = dns::unpack(std::span<const uint8_t>(buf.data(), got->size));
      // Datagrams that do not decode are dropped without being counted or answered.
      if (!q) continue;
      ++st->queries;
      // Each datagram the script returns goes back to the query's sender in order; an empty vector
      // means the query gets no reply at all.
      for (const auto& d : st->script(*q)) {
        auto sent = co_await st->conn->writeTo(asio::buffer(d), got->from);
        if (!sent) co_return;
      }
    }
  }
  std::shared_ptr<State> st_;
};

// What a TCP server sends for one query (raw bytes, the frame length included), and
// whether it then closes the connection.
struct Reply {
  // Sent as is, so a script can send short, cut or otherwise broken frames.
  std::string bytes;
  bool close = false;
};
// Given the query, the connection's number (from 0) and the query's number on it.
using TcpScript = std::function<Reply(const dns::Message&, int conn, int n)>;

// A well-formed framed answer, leaving the connection open.
Reply answered(const dns::Message& q) { return {framed(wire(answerTo(q)))}; }

// A TCP server on 127.0.0.1 that answers each framed query as its script says, over TLS
// when given server settings. It counts the connections it accepted (and of those, the
// TLS handshakes that resumed a session) and those the client closed, keeps the length of
// every query, and can hold every answer until a number of queries has arrived.
class TcpServer {
 public:
  // With a null tls context connections are served as plain TCP; with one, each accepted
  // connection is first taken through a TLS handshake.
  TcpServer(asio::any_io_executor ex, TcpScript script, uint16_t port = 0,
            std::shared_ptr<SSL_CTX> tls = nullptr)
      : st_(std::make_shared<State>(ex)) {
    st_->tls = std::move(tls);
    auto acc = base::listenTcp(ex, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!acc) return;
    // The port is read before the acceptor is moved into State.
    st_->port = acc->local_endpoint().port();
    st_->acceptor.emplace(std::move(*acc));
    st_->script = std::move(script);
    asio::co_spawn(ex, acceptLoop(st_), asio::detached);
  }
  ~TcpServer() { close(); }
  bool up() const { return st_->acceptor.has_value(); }
  uint16_t port() const { return st_->port; }
  int accepted() const { return st_->accepted; }
  int closedByClient() const { return st_->closedByClient; }
  int queries() const { return st_->queries; }
  int resumed() const { return st_->resumed; }
  const std::vector<size_t>& queryLengths() const { return st_->queryLengths; }
  // If that many queries have already arrived, the gate is cancelled at once; holdUntil(0) thus
  // releases any held answers, since queries is never below 0, and stops any later query from
  // waiting.
  void holdUntil(int n) {
    st_->holdUntil = n;
    if (st_->queries >= n) st_->gate.cancel();
  }
  // Closing the acceptor ends acceptLoop; closing each raw stream makes the readers in serveConn
  // fail and return.
  void close() {
    if (st_->acceptor) st_->acceptor->close();
    for (auto& c : st_->conns) c->close();
  }

 private:
  struct State {
    // The gate expires at TimePoint::max(), so in practice it only wakes its waiters when
    // cancelled.
    explicit State(const asio::any_io_executor& ex) : gate(ex, base::TimePoint::max()) {}
    std::optional<tcp::acceptor> acceptor;
    uint16_t port = 0;
    TcpScript script;
    std::shared_ptr<SSL_CTX> tls;
    // The raw TCP streams, kept before any TLS wrapping, so close() reaches the socket under TLS
    // as well.
    std::vector<base::StreamPtr> conns;
    std::vector<size_t> queryLengths;
    // closedByClient counts only EOF on a length prefix; queries counts only queries that decoded.
    int accepted = 0, closedByClient = 0, queries = 0, holdUntil = 0, resumed = 0;
    base::Timer gate;  // cancelled once holdUntil queries have arrived
  };
  static Task<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      // An accept error, as after close(), ends the loop.
      auto s = co_await base::acceptTcp(Call(), *st->acceptor);
      if (!s) co_return;
      base::StreamPtr conn = *s;
      st->conns.push_back(conn);
      // The index is taken before the handshake, so a connection whose handshake fails still
      // counts as accepted and uses up a number.
      int index = st->accepted++;
      if (st->tls) {
        // The handshake runs inside the accept loop, so the next connection is not accepted until
        // this one's handshake has ended.
        auto t = co_await testing::tlsAccept(Call(), conn, st->tls);
        if (!t) {
          conn->close();
          continue;
        }
        if ((*t)->resumed()) ++st->resumed;
        // From here on the connection is served through the TLS stream; conns keeps the raw one.
        conn = *t;
      }
      auto ex = co_await asio::this_coro::executor;
      // Each connection gets its own coroutine, so several can wait at the gate at once, which the
      // five-at-once pool test needs.
      asio::co_spawn(ex, serveConn(st, conn, index), asio::detached);
    }
  }
  static Task<void> serveConn(std::shared_ptr<State> st, base::StreamPtr s, int index) {
    for (int n = 0;; ++n) {
      std::array<uint8_t, 2> len{};
      // EOF on a length prefix means the client closed between queries and is counted; other read
      // errors end the handler uncounted.
      auto r = co_await base::readFull(*s, asio::buffer(len));
      if (!r) {
        if (base::is(r.error(), base::ErrEOF())) ++st->closedByClient;
        co_return;
      }
      // Big-endian frame length: the bytes 0x00 0x80 give a 128-byte body.
      std::vector<uint8_t> body(size_t{len[0]} << 8 | len[1]);
      if (!co_await base::readFull(*s, asio::buffer(body))) co_return;
      auto q = dns::unpack(body);
      // A body that does not decode ends this connection's handler without an answer, leaving the
      // stream open.
      if (!q) co_return;
      // The length recorded is the message alone, without the two-byte prefix, which is what the
      // padding test checks against 128.
      st->queryLengths.push_back(body.size());
      // The query that brings the count to holdUntil cancels the gate, waking every earlier held
      // query; later queries are above holdUntil and skip the wait.
      if (++st->queries == st->holdUntil) st->gate.cancel();
      if (st->queries < st->holdUntil) {
        // as_tuple takes the cancellation as a value rather than an exception, so a cancelled wait
        // simply goes on to answer.
        co_await st->gate.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // n counts queries on this connection from 0, so a script can treat each connection's first
      // query differently.
      Reply reply = st->script(*q, index, n);
      if (!co_await s->writeAll(asio::buffer(reply.bytes))) co_return;
      // A close after the answer lets tests model a server that drops a connection the client has
      // pooled.
      if (reply.close) {
        s->close();
        co_return;
      }
    }
  }
  std::shared_ptr<State> st_;
};

// A UDP and a TCP server on one port.
std::pair<std::unique_ptr<UdpServer>, std::unique_ptr<TcpServer>> twins(asio::any_io_executor ex,
                                                                       UdpScript u, TcpScript t) {
  // The UDP server binds first on a kernel-chosen port, then the TCP server tries that same
  // number; if TCP cannot bind there, both are destroyed and a new pair is tried, up to 20 times,
  // after which an empty pair is returned.
  for (int i = 0; i < 20; ++i) {
    auto udp = std::make_unique<UdpServer>(ex, u);
    if (!udp->up()) continue;
    auto tcpServer = std::make_unique<TcpServer>(ex, t, udp->port());
    if (tcpServer->up()) return {std::move(udp), std::move(tcpServer)};
  }
  return {};
}

// A failed construction records a non-fatal failure naming the address and yields nullptr, so the
// calling test decides whether to stop.
UpstreamPtr upstream(const std::string& address, UpstreamOptions opts = {}) {
  auto u = NewUpstream(address, std::move(opts));
  EXPECT_TRUE(succeeded(u)) << address;
  return u ? *u : nullptr;
}

class UpstreamTest : public ::testing::Test {
 protected:
  // One exchange to completion.
  Result<dns::Message> exchange(const UpstreamPtr& u, dns::Message q = query()) {
    // runTask drives io_ until the exchange's task finishes and returns its result.
    return runTask(io_, u->Exchange(Call(), std::move(q)));
  }
  // Runs the loop until the server has seen n connections closed by the client, and checks
  // that it saw no more: the server learns of a close from the connection's end, which the
  // kernel brings.
  ::testing::AssertionResult clientClosed(const TcpServer& server, int n) {
    // The second test catches any closes beyond n that had already happened by the time the loop
    // stopped.
    if (!testing::waitUntil(io_, [&] { return server.closedByClient() >= n; }) ||
        server.closedByClient() != n) {
      return ::testing::AssertionFailure()
             << "the server saw " << server.closedByClient() << " connections closed, not " << n;
    }
    return ::testing::AssertionSuccess();
  }
  void TearDown() override {
    // Settling first lets finished exchanges release their buffers; the check then requires that
    // no UDP buffer is still held after the test.
    runTask(io_, settle());
    EXPECT_EQ(udpBuffer::inUse(), 0u);
  }

  // Declared before io_, so it is built first and destroyed after the loop.
  testing::ManualClock clock_;
  // The concurrency hint of 1 tells the context that it is run from one thread.
  asio::io_context io_{1};
};

// ---- UDP ----

TEST_F(UpstreamTest, UdpSkipsWhatIsNoAnswerToTheQuery) {
  // wantError is matched as a prefix of the error message.
  struct Case {
    std::string name;
    UdpScript script;
    std::string wantError;  // "" : the A answer, or wantRcode
    uint8_t wantRcode = dns::kRcodeSuccess;
  };
  // An answer under the given rcode with the question section removed.
  auto noQuestion = [](const dns::Message& q, uint8_t rcode) {
    auto a = answerTo(q, rcode);
    a.questions.clear();
    return wire(a);
  };
  const Case cases[] = {
      {"wrong id, QR clear and short, then the answer",
       [](const dns::Message& q) {
         // Three datagrams come before the real answer: the id flipped in its low bit, a copy with
         // QR clear, and a three-byte datagram shorter than a DNS header. All must be skipped for
         // the fourth to be taken.
         auto wrongId = answerTo(q);
         wrongId.header.id ^= 1;
         auto notResponse = answerTo(q);
         notResponse.header.response = false;
         notResponse.answers.clear();
         return std::vector<std::string>{wire(wrongId), wire(notResponse), "\x12\x34\x80",
                                         wire(answerTo(q))};
       },
       ""},
      {"another question, then the question in capitals",
       [](const dns::Message& q) {
         // Both carry the query's id; the first asks another name and must be skipped, the second
         // differs only in case and must be accepted, so names are compared without regard to
         // case.
         auto other = answerTo(query("other.example."));
         other.header.id = q.header.id;
         auto caps = answerTo(query("WWW.Example."));
         caps.header.id = q.header.id;
         return std::vector<std::string>{wire(other), wire(caps)};
       },
       ""},
      {"no question under NOERROR skipped, under SERVFAIL taken",
       [&](const dns::Message& q) {
         return std::vector<std::string>{noQuestion(q, dns::kRcodeSuccess),
                                         noQuestion(q, dns::kRcodeServerFailure)};
       },
       "", dns::kRcodeServerFailure},
      {"undecodable: the end, though the answer follows",
       [](const dns::Message& q) {
         // The first 20 bytes of a packed answer: unlike the other cases, an undecodable datagram
         // ends the exchange with an error even though a good answer follows it.
         std::string bad = wire(answerTo(q)).substr(0, 20);
         return std::vector<std::string>{bad, wire(answerTo(q))};
       },
       "malformed response: dns: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpServer server(io_.get_executor(), c.script);
    ASSERT_TRUE(server.up());
    auto u = upstream("127.0.0.1:" + std::to_string(server.port()));
    auto r = exchange(u);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(r.error().message().rfind(c.wantError, 0), 0u) << r.error().message();
      continue;
    }
    ASSERT_TRUE(succeeded(r));
    EXPECT_TRUE(r->header.response);
    EXPECT_EQ(r->header.rcode, c.wantRcode);
    if (c.wantRcode == dns::kRcodeSuccess) {
      ASSERT_EQ(r->answers.size(), 1u);
      // equalFold because the accepted answer may carry the name in capitals.
      EXPECT_TRUE(r->answers[0].name.equalFold(*dns::parseName("www.example.")));
    }
  }
}

TEST_F(UpstreamTest, TruncatedUdpAnswerGoesOverTcpToTheSamePort) {
  dns::Message sent;
  auto [udp, tcpServer] = twins(
      io_.get_executor(),
      [](const dns::Message& q) {
        // TC set and no records: the upstream must retry over TCP rather than return this.
        auto a = answerTo(q);
        a.header.truncated = true;
        a.answers.clear();
        return std::vector<std::string>{wire(a)};
      },
      [&](const dns::Message& q, int, int) {
        sent = q;
        return answered(q);
      });
  ASSERT_TRUE(udp && tcpServer) << "no port free for both";
  auto u = upstream("udp://127.0.0.1:" + std::to_string(udp->port()));
  auto q = query();
  // The TCP server records the query it receives, so the test can compare it with q.
  auto r = exchange(u, q);
  ASSERT_TRUE(succeeded(r));
  EXPECT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(udp->queries(), 1);
  EXPECT_EQ(tcpServer->queries(), 1);
  EXPECT_EQ(sent, q);  // the same query, unpadded

  // Closed, the upstream still answers over UDP, and a truncated answer finds the TCP twin
  // closed.
  u->Close();
  auto closed = exchange(u);
  EXPECT_TRUE(failedWith(closed, ErrUpstreamClosed()));
}

TEST_F(UpstreamTest, UdpTimeOutAndCancel) {
  // The script returns no datagrams, so no query is ever answered.
  UdpServer silent(io_.get_executor(), [](const dns::Message&) { return std::vector<std::string>{}; });
  ASSERT_TRUE(silent.up());
  auto u = upstream("127.0.0.1:" + std::to_string(silent.port()));
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Background<Result<dns::Message>> late(ex, u->Exchange(Call(), query()));
    // Settling first lets the exchange send and arm its timer at the start time before the clock
    // moves.
    co_await settle();
    clock_.advance(4999ms);
    co_await settle();
    // At 4999 ms nothing has fired; the next 1 ms reaches exactly 5 s, which must time the
    // exchange out.
    EXPECT_FALSE(late.done());  // 5 s by default
    clock_.advance(1ms);
    EXPECT_TRUE(failedWith(co_await late.result(), ErrTimedOut()));

    // The cancel comes after a settle, so the exchange is already waiting for its answer when it
    // is cut.
    auto [call, cancel] = Call().withCancel();
    Background<Result<dns::Message>> cut(ex, u->Exchange(call, query()));
    co_await settle();
    cancel();
    EXPECT_TRUE(failedWith(co_await cut.result(), base::ErrCanceled()));
  }());
}

TEST_F(UpstreamTest, RefusedUdpPortFailsAtOnce) {
  UdpServer gone(io_.get_executor(), [](const dns::Message&) { return std::vector<std::string>{}; });
  ASSERT_TRUE(gone.up());
  uint16_t port = gone.port();
  // After close nothing listens on the port, so the query is answered by a refusal from the kernel
  // and the exchange fails without waiting for its timeout.
  gone.close();
  auto r = exchange(upstream("127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read: connection refused");
}

// ---- TCP ----

TEST_F(UpstreamTest, TcpFramesThatAreNoAnswer) {
  auto noQuestion = [](const dns::Message& q, uint8_t rcode) {
    auto a = answerTo(q, rcode);
    a.questions.clear();
    return Reply{framed(wire(a))};
  };
  struct Case {
    std::string name;
    TcpScript script;
    std::string want;  // "" : success
  };
  const Case cases[] = {
      {"frame length 11", [](const dns::Message&, int, int) { return Reply{framed("12345678901")}; },
       "short response (11 bytes)"},
      {"wrong id",
       [](const dns::Message& q, int, int) {
         auto a = answerTo(q);
         a.header.id ^= 1;
         return Reply{framed(wire(a))};
       },
       "response does not match the query"},
      {"no question under NOERROR",
       [&](const dns::Message& q, int, int) { return noQuestion(q, dns::kRcodeSuccess); },
       "response does not match the query"},
      {"no question under SERVFAIL",
       [&](const dns::Message& q, int, int) { return noQuestion(q, dns::kRcodeServerFailure); }, ""},
      {"undecodable",
       [](const dns::Message& q, int, int) { return Reply{framed(wire(answerTo(q)).substr(0, 20))}; },
       "malformed response: dns: "},
      {"cut in the middle of a frame",
       [](const dns::Message& q, int, int) {
         // The first 10 bytes of the frame, then a close: the client meets EOF part-way through
         // the frame.
         return Reply{framed(wire(answerTo(q))).substr(0, 10), true};
       },
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpServer server(io_.get_executor(), c.script);
    ASSERT_TRUE(server.up());
    auto r = exchange(upstream("tcp://127.0.0.1:" + std::to_string(server.port())));
    if (c.want.empty()) {
      EXPECT_TRUE(succeeded(r));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
    EXPECT_EQ(server.accepted(), 1);  // a fresh connection that fails is not tried again
  }
}

TEST_F(UpstreamTest, PooledConnectionClosedByTheServerIsRetriedOnce) {
  // The server closes every connection after its first answer.
  TcpServer server(io_.get_executor(), [](const dns::Message& q, int, int) {
    Reply r = answered(q);
    r.close = true;
    return r;
  });
  ASSERT_TRUE(server.up());
  auto u = upstream("tcp://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(succeeded(exchange(u)));
  // Lets the server's close complete before the second exchange takes the pooled connection.
  runTask(io_, settle());
  ASSERT_TRUE(succeeded(exchange(u)));  // the pooled one fails, a new one answers
  EXPECT_EQ(server.accepted(), 2);
  // Two queries, not three: the attempt on the closed connection is never read by the server.
  EXPECT_EQ(server.queries(), 2);
}

TEST_F(UpstreamTest, PoolReusesUnder30SecondsAndKeepsFour) {
  TcpServer server(io_.get_executor(), [](const dns::Message& q, int, int) { return answered(q); });
  ASSERT_TRUE(server.up());
  auto u = upstream("tcp://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(succeeded(exchange(u)));
  // 29999 ms idle is under the limit, so the pooled connection is reused.
  clock_.advance(29999ms);
  ASSERT_TRUE(succeeded(exchange(u)));
  EXPECT_EQ(server.accepted(), 1);
  // A further 30 s makes the idle time exactly 30 s, which is treated as stale: a new connection
  // is made and the old one closed.
  clock_.advance(30s);
  ASSERT_TRUE(succeeded(exchange(u)));
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_TRUE(clientClosed(server, 1));  // the stale one

  // Five at once: five connections; four go back to the pool and the fifth is closed.
  server.holdUntil(server.queries() + 5);
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Background<Result<dns::Message>>> all;
    for (int i = 0; i < 5; ++i) all.emplace_back(ex, u->Exchange(Call(), query()));
    for (auto& b : all) EXPECT_TRUE(succeeded(co_await b.result()));
  }());
  // Two before plus four new: the connection pooled by the previous exchange carries one of the
  // five.
  EXPECT_EQ(server.accepted(), 6);
  // The stale connection from earlier plus the fifth of this round, which does not fit in the
  // pool.
  EXPECT_TRUE(clientClosed(server, 2));

  // Closing the upstream closes the four and refuses further exchanges.
  u->Close();
  // The two closed earlier plus the four that were pooled.
  EXPECT_TRUE(clientClosed(server, 6));
  EXPECT_TRUE(failedWith(exchange(u), ErrUpstreamClosed()));
}

TEST_F(UpstreamTest, CancelledExchangeLeavesNoConnectionInThePool) {
  TcpServer server(io_.get_executor(), [](const dns::Message& q, int, int) { return answered(q); });
  ASSERT_TRUE(server.up());
  // The first query is held, so the exchange can be cancelled while its connection is in use.
  server.holdUntil(2);
  auto u = upstream("tcp://127.0.0.1:" + std::to_string(server.port()));
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [call, cancel] = Call().withCancel();
    Background<Result<dns::Message>> cut(ex, u->Exchange(call, query()));
    // Cut while the server holds the query: the connection was made and used.
    CO_ASSERT_TRUE(co_await testing::loopUntil([&] { return server.queries() == 1; }));
    cancel();
    EXPECT_TRUE(failedWith(co_await cut.result(), base::ErrCanceled()));
    co_await settle();
  }());
  // queries (1) is not below 0, so this cancels the gate, releasing the held answer, and no later
  // query waits.
  server.holdUntil(0);
  ASSERT_TRUE(succeeded(exchange(u)));
  // Two accepts show that the connection used by the cancelled exchange was not handed to the next
  // one.
  EXPECT_EQ(server.accepted(), 2);  // the cut connection was not pooled
}

TEST_F(UpstreamTest, TcpTimesOutOnTheClock) {
  TcpServer server(io_.get_executor(), [](const dns::Message& q, int, int) { return answered(q); });
  ASSERT_TRUE(server.up());
  // 1000 is more queries than the test sends, so every answer is held.
  server.holdUntil(1000);
  UpstreamOptions opts;
  opts.Timeout = 2s;
  auto u = upstream("tcp://127.0.0.1:" + std::to_string(server.port()), opts);
  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Background<Result<dns::Message>> late(ex, u->Exchange(Call(), query()));
    // The time runs out while the server holds the query, not while the dial is under way.
    CO_ASSERT_TRUE(co_await testing::loopUntil([&] { return server.queries() == 1; }));
    // Exactly the 2 s Timeout set in opts.
    clock_.advance(2s);
    EXPECT_TRUE(failedWith(co_await late.result(), ErrTimedOut()));
  }());
}

TEST(UpstreamLoops, PooledConnectionServesAnExchangeOnAnotherLoop) {
  // Two loops, each its own executor; the server lives on a, the exchanges run on a and then b.
  base::Loops loops(2);
  loops.start();
  auto a = loops.next();
  auto b = loops.next();
  // Spawns the exchange on the given loop and blocks the test thread until it finishes.
  auto run = [](asio::any_io_executor ex, Task<Result<dns::Message>> t) {
    return asio::co_spawn(ex, std::move(t), asio::use_future).get();
  };
  std::shared_ptr<TcpServer> server;
  // The server is built on loop a so its coroutines and state belong to that loop.
  asio::co_spawn(a, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    server = std::make_shared<TcpServer>(ex, [](const dns::Message& q, int, int) { return answered(q); });
  }, asio::use_future).get();
  ASSERT_TRUE(server->up());
  auto u = upstream("tcp://127.0.0.1:" + std::to_string(server->port()));
  // The first exchange, on a, opens the connection; the two on b must reuse it from the pool.
  EXPECT_TRUE(succeeded(run(a, u->Exchange(Call(), query()))));
  EXPECT_TRUE(succeeded(run(b, u->Exchange(Call(), query()))));
  EXPECT_TRUE(succeeded(run(b, u->Exchange(Call(), query()))));
  u->Close();
  // The counters are read and the server closed and destroyed on loop a, where its state is
  // touched, before the loops stop.
  asio::co_spawn(a, [&]() -> Task<void> {
    co_await settle();
    EXPECT_EQ(server->accepted(), 1);
    EXPECT_EQ(server->queries(), 3);
    server->close();
    server.reset();
  }, asio::use_future).get();
  loops.stop();
}

TEST(ReadWriteFrame, AtEverySplitAndFailure) {
  auto q = std::make_shared<const dns::Message>(query());
  // The framed query as bytes; the script expects exactly these bytes from readWriteFrame.
  auto frame = std::make_shared<const std::vector<uint8_t>>([&] {
    std::string f = framed(wire(*q));
    return std::vector<uint8_t>(f.begin(), f.end());
  }());
  std::string request(frame->begin(), frame->end());
  auto wrongId = answerTo(*q);
  wrongId.header.id ^= 1;
  std::string bad = wire(answerTo(*q)).substr(0, 20);
  // The expected text is taken from the decoder's own error on the same bytes, so the case tracks
  // whatever unpack reports.
  std::string badText = dns::unpack(std::span<const uint8_t>(
                                        reinterpret_cast<const uint8_t*>(bad.data()), bad.size()))
                            .error()
                            .message();
  struct Case {
    std::string name;
    std::string reply;
    bool endAfter;
    std::string want;  // "" : success
  };
  const Case cases[] = {
      {"answer", framed(wire(answerTo(*q))), false, ""},
      {"frame of 11", framed("12345678901"), false, "short response (11 bytes)"},
      {"another id", framed(wire(wrongId)), false, "response does not match the query"},
      {"undecodable", framed(bad), false, "malformed response: " + badText},
      {"cut", framed(wire(answerTo(*q))).substr(0, 9), true, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProtocolScript script;
    // The script expects the request bytes from the client, then sends the reply; checkProtocol
    // runs it at every split and failure, as the test name says.
    script.expect(request).send(c.reply);
    if (c.endAfter) script.closeWrite();
    if (c.want.empty()) {
      script.succeeds();
    } else {
      script.failsWith(c.want);
    }
    testing::checkProtocol(script, [frame, q](base::StreamPtr s) -> Task<base::Status> {
      auto r = co_await readWriteFrame(s, frame, q);
      if (!r) co_return base::fail(r.error());
      // A successful read must also return a message with the query's id.
      if (r->header.id != q->header.id) co_return base::fail("another answer");
      co_return base::ok();
    });
  }
}

// ---- DNS over TLS ----

class DotTest : public UpstreamTest {
 protected:
  UpstreamPtr dot(std::string_view host, const std::vector<std::string>& pins) {
    UpstreamOptions opts;
    // The test CA's pool as roots, so the leaf certificate can be verified.
    opts.TLSConfig = base::TlsClientConfig{.roots = ca_.pool()};
    // dotStamp builds a DNS-over-TLS stamp from the server's port, the host name and the pins.
    return upstream(dotStamp(server_.port(), host, pins), opts);
  }

  testing::TestCA ca_;
  // The leaf is issued only for localhost, so any other host name fails verification.
  testing::TestCert leaf_ = ca_.issue({.dnsNames = {"localhost"}});
  // Port 0 and a TLS context built from the leaf: the server answers every query over TLS.
  TcpServer server_{io_.get_executor(), [](const dns::Message& q, int, int) { return answered(q); },
                    0, testing::serverContext(leaf_)};
};

TEST_F(DotTest, PinsAreCheckedAfterVerification) {
  ASSERT_TRUE(server_.up());
  const std::string leafPin = tbsDigest(leaf_.cert.get());
  const std::string rootPin = tbsDigest(ca_.root().cert.get());
  // 32 bytes that no certificate here has as its digest.
  const std::string otherPin(32, '\x01');
  // The root is not presented, only found by verification.
  EXPECT_TRUE(succeeded(exchange(dot("localhost", {otherPin, rootPin}))));
  EXPECT_TRUE(succeeded(exchange(dot("localhost", {leafPin}))));
  // An empty pin list means no pin check, only verification.
  EXPECT_TRUE(succeeded(exchange(dot("localhost", {}))));
  auto wrong = exchange(dot("localhost", {otherPin}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "TLS handshake: no certificate in the server's chain matches the stamp's certificate "
            "hashes");
  // The name check fails during verification, before any pin is compared, although the pin itself
  // would match.
  auto otherName = exchange(dot("dns.example", {leafPin}));
  ASSERT_FALSE(otherName);
  EXPECT_EQ(otherName.error().message().rfind("TLS handshake: tls: failed to verify certificate", 0),
            0u)
      << otherName.error().message();
}

TEST_F(DotTest, QueriesArePaddedAndSessionsResumed) {
  ASSERT_TRUE(server_.up());
  // Pinned to the root, which only verification finds: on resumption as well.
  auto u = dot("localhost", {tbsDigest(ca_.root().cert.get())});
  ASSERT_TRUE(succeeded(exchange(u)));
  // A longer name and type AAAA give a different unpadded length, yet both queries must arrive in
  // multiples of 128.
  ASSERT_TRUE(succeeded(exchange(u, query("a-much-longer-name.www.example.", dns::kTypeAAAA))));
  EXPECT_EQ(server_.accepted(), 1);
  for (size_t n : server_.queryLengths()) EXPECT_EQ(n % 128, 0u) << n;
  // Idle too long: a new connection, which resumes the session (and is checked again).
  clock_.advance(30s);
  ASSERT_TRUE(succeeded(exchange(u)));
  EXPECT_EQ(server_.accepted(), 2);
  // The new connection resumes the TLS session, and the root pin must still hold.
  EXPECT_EQ(server_.resumed(), 1);
}

// ---- construction ----

TEST_F(UpstreamTest, WhatNewUpstreamGives) {
  EXPECT_EQ(NewUpstream("tls://user:pw@dns.example", {}).error().message(),
            "credentials are only supported in https:// addresses");
  // A host name goes through the bootstrap servers, whose failure names the host.
  UdpServer refusing(io_.get_executor(), [](const dns::Message& q) {
    return std::vector<std::string>{wire(answerTo(q, dns::kRcodeRefused))};
  });
  ASSERT_TRUE(refusing.up());
  UpstreamOptions viaBoot;
  // The bootstrap server refuses every query, so resolving the host fails with its address in the
  // error.
  viaBoot.Bootstrap = {fmt::format("127.0.0.1:{}", refusing.port())};
  auto byName = upstream("dns.example", viaBoot);
  ASSERT_TRUE(byName);
  // Address() gives the address as written, not what it resolves to.
  EXPECT_EQ(byName->Address(), "dns.example");
  auto r = exchange(byName);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("bootstrap lookup of dns.example: 127.0.0.1:{}: answer REFUSED",
                        refusing.port()));
  // Only a dialer without a bootstrap cannot resolve a name at all.
  auto spec = std::make_shared<const upstreamSpec>(*parseUpstream("tcp://dns.example"));
  // A streamUpstream built by hand with a dialer whose bootstrap is null and a 5 s timeout.
  auto bare = std::make_shared<streamUpstream>(
      spec, std::make_shared<dialer>(dialer{systemDial(), nullptr}), nullptr,
      std::chrono::seconds(5));
  auto unresolved = exchange(bare);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "cannot resolve dns.example: no bootstrap servers");
  auto badBoot = NewUpstream("tls://dns.example", UpstreamOptions{.Bootstrap = {"tls://1.1.1.1"}});
  ASSERT_FALSE(badBoot);
  EXPECT_EQ(badBoot.error().message().rfind("bootstrap \"tls://1.1.1.1\": ", 0), 0u);

  EXPECT_TRUE(NewUpstream("https://user:pw@dns.example/dns-query", {}));
  EXPECT_EQ(NewUpstream("quic://dns.example", {}).error().message(), "DNS-over-QUIC is not supported");
}

// ---- dialling a spec ----

TEST_F(UpstreamTest, EachAddressGetsItsShareOfTheTimeLeft) {
  struct Try {
    std::string addr;
    std::optional<base::TimePoint> deadline;
  };
  std::vector<Try> tries;
  dialer d;
  // Each dial records its address and deadline, waits until its call ends, and fails with the
  // call's error wrapped with the address.
  d.dial.stream = [&](Call call, base::AddrPort to) -> Task<Result<base::StreamPtr>> {
    tries.push_back({to.toString(), call.deadline()});
    auto err = co_await call.wait();
    co_return base::fail(base::wrapf(err, "dial tcp {}", to.toString()));
  };
  auto spec = std::make_shared<upstreamSpec>();
  spec->host = "dns.example";
  spec->port = "853";
  spec->ips = {*base::parseAddr("192.0.2.1"), *base::parseAddr("2001:db8::1")};

  runTask(io_, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto start = clock_.now();
    // Four seconds over two addresses: the first try gets half, a deadline at start + 2 s.
    auto [call, cancel] = Call().withTimeout(4s);
    Background<Result<dialed<base::StreamPtr>>> dial(ex, d.dialStream(call, spec));
    co_await settle();
    CO_ASSERT_TRUE(tries.size() == 1u);
    EXPECT_EQ(tries[0].addr, "192.0.2.1:853");
    EXPECT_EQ(tries[0].deadline, start + 2s);
    // When the first try's deadline passes it fails, and the second address gets the 2 s that
    // remain, up to start + 4 s.
    clock_.advance(2s);
    co_await settle();
    CO_ASSERT_TRUE(tries.size() == 2u);
    EXPECT_EQ(tries[1].addr, "[2001:db8::1]:853");
    EXPECT_EQ(tries[1].deadline, start + 4s);
    clock_.advance(2s);
    auto r = co_await dial.result();
    CO_ASSERT_TRUE(!r);
    // The errors of all tries are joined by newlines in the order tried.
    EXPECT_EQ(r.error().message(),
              "dial tcp 192.0.2.1:853: context deadline exceeded\n"
              "dial tcp [2001:db8::1]:853: context deadline exceeded");

    // Without a deadline, 3 s each but the last; once the call ends, no further try.
    tries.clear();
    auto [open, stop] = Call().withCancel();
    Background<Result<dialed<base::StreamPtr>>> second(ex, d.dialStream(open, spec));
    co_await settle();
    CO_ASSERT_TRUE(tries.size() == 1u);
    // With no deadline on the call, the first of two addresses gets 3 s.
    EXPECT_EQ(tries[0].deadline, clock_.now() + 3s);
    // Ending the call ends the first try, and no second address is dialled.
    stop();
    EXPECT_FALSE(co_await second.result());
    EXPECT_EQ(tries.size(), 1u);
    // Releases the call that carried the 4 s timeout.
    cancel();
  }());
}

// ---- the pieces ----

TEST(CtxErr, Mapping) {
  // The clock must exist for the calls' timeouts to be measured against it.
  testing::ManualClock clock;
  const base::Error other = base::Error::New("connection reset");
  auto [live, stopLive] = Call().withTimeout(1s);
  // On a call still running, ErrTimeout becomes ErrTimedOut and any other error passes through
  // unchanged.
  EXPECT_TRUE(ctxErr(live, base::ErrTimeout()).same(ErrTimedOut()));
  EXPECT_TRUE(ctxErr(live, other).same(other));
  auto [expired, stopExpired] = Call().withTimeout(1s);
  clock.advance(1s);
  // Once the call's deadline has passed, any error becomes ErrTimedOut.
  EXPECT_TRUE(ctxErr(expired, other).same(ErrTimedOut()));
  auto [cancelled, cancel] = Call().withCancel();
  cancel();
  // Cancellation wins: on a cancelled call even ErrTimeout is reported as ErrCanceled.
  EXPECT_TRUE(base::is(ctxErr(cancelled, base::ErrTimeout()), base::ErrCanceled()));
  stopLive();
  stopExpired();
}

TEST(QuestionMatches, Table) {
  auto q = query("www.example.");
  auto with = [&](auto change) {
    auto a = answerTo(q);
    change(a);
    return a;
  };
  auto extended = with([](dns::Message& a) {
    a.questions.clear();
    a.additionals.push_back(dns::optRecord(dns::Edns{.udpSize = 1232, .extendedRcode = 1}));
  });
  EXPECT_TRUE(questionMatches(q, answerTo(q)));
  // Names match without regard to case.
  EXPECT_TRUE(questionMatches(q, answerTo(query("WWW.EXAMPLE"))));
  EXPECT_FALSE(questionMatches(q, answerTo(query("www.example.", dns::kTypeAAAA))));
  // A question differing only in class does not match.
  EXPECT_FALSE(questionMatches(q, with([](dns::Message& a) { a.questions[0].cls = 3; })));
  // Two questions, even if one is the query's, do not match.
  EXPECT_FALSE(questionMatches(q, with([&](dns::Message& a) { a.questions.push_back(q.questions[0]); })));
  // No question under NOERROR does not match; the next two cases show that no question is accepted
  // under any other rcode.
  EXPECT_FALSE(questionMatches(q, with([](dns::Message& a) { a.questions.clear(); })));
  // A query without questions answered NXDOMAIN: the answer has no question and a non-success
  // rcode, and matches.
  EXPECT_TRUE(questionMatches(q, answerTo(dns::Message{q.header, {}, {}, {}, {}}, dns::kRcodeNameError)));
  // The OPT record's extended rcode 1 supplies the upper bits, making the full rcode 16 though the
  // header's field is 0.
  EXPECT_TRUE(questionMatches(q, extended));  // BADVERS: NOERROR in the header only
}

// A query whose packed length, with an OPT record but no Padding option, is n bytes.
dns::Message queryOfLength(size_t n) {
  // 12 header + name + 4 question fields + 11 for the OPT record.
  size_t nameWire = n - 27;
  std::string name;
  size_t left = nameWire - 1;  // the root label
  while (left > 0) {
    // Each pass takes up to 63 bytes of label plus its length byte.
    size_t label = std::min<size_t>(63, left - 1);
    // Example left = 65: the label would be 63, leaving 1; it shrinks to 62, leaving 2 for a last
    // label of 1.
    if (left - (label + 1) == 1) --label;  // never leave one byte: no empty label
    name += std::string(label, 'a') + ".";
    left -= label + 1;
  }
  auto q = query(name);
  q.additionals.push_back(dns::optRecord(dns::Edns{.udpSize = 1232}));
  // Confirms the built query packs to exactly n bytes before any test relies on it.
  EXPECT_EQ(*dns::packedLength(q), n);
  return q;
}

// Returns SIZE_MAX when no Padding option is present, so a missing option cannot pass a check for
// 0 bytes.
size_t paddingOf(const dns::Message& m) {
  for (const auto& r : m.additionals) {
    if (const auto* o = std::get_if<dns::OptData>(&r.data)) {
      for (const auto& opt : o->options) {
        if (opt.code == dns::kOptionPadding) return opt.data.size();
      }
    }
  }
  return SIZE_MAX;
}

TEST(WithPadding, BlocksOf128) {
  // The Padding option adds 4 bytes of code and length before its data: 124 + 4 = 128 needs none,
  // 125 + 4 = 129 needs 127 to reach 256, 60 + 4 = 64 needs 64, 252 + 4 = 256 needs none.
  for (auto [before, want] : {std::pair<size_t, size_t>{124, 0}, {125, 127}, {60, 64}, {252, 0}}) {
    auto q = queryOfLength(before);
    auto padded = withPadding(q);
    ASSERT_TRUE(succeeded(padded));
    EXPECT_EQ(paddingOf(*padded), want) << before;
    EXPECT_EQ(*dns::packedLength(*padded) % 128, 0u) << before;
  }

  // No OPT record: one is added, payload 1232.
  auto plain = query();
  auto padded = withPadding(plain);
  ASSERT_TRUE(succeeded(padded));
  // withPadding returns a new message; the query passed in is left without an OPT record.
  EXPECT_TRUE(plain.additionals.empty());  // the query itself is not changed
  ASSERT_EQ(padded->additionals.size(), 1u);
  EXPECT_EQ(dns::edns(padded->additionals[0]).udpSize, 1232);
  EXPECT_EQ(*dns::packedLength(*padded) % 128, 0u);

  // An OPT record keeps its size and options; its Padding is replaced.
  auto q = query();
  // Option 10 with 8 bytes and an existing 3-byte Padding option.
  q.additionals.push_back(dns::optRecord(
      dns::Edns{.udpSize = 4096, .flags = 0x8000},
      {dns::Option{10, {1, 2, 3, 4, 5, 6, 7, 8}}, dns::Option{dns::kOptionPadding, {0, 0, 0}}}));
  padded = withPadding(q);
  ASSERT_TRUE(succeeded(padded));
  const auto& opt = padded->additionals[0];
  // Payload size and flags come through unchanged.
  EXPECT_EQ(dns::edns(opt), (dns::Edns{.udpSize = 4096, .flags = 0x8000}));
  const auto& options = std::get<dns::OptData>(opt.data).options;
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].code, 10);
  // The old Padding is replaced in place, not appended after another, so two options remain in
  // their order.
  EXPECT_EQ(options[1].code, dns::kOptionPadding);
  EXPECT_EQ(*dns::packedLength(*padded) % 128, 0u);
}

}  // namespace
}  // namespace orvo::dnsproxy

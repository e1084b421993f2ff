// DNS over HTTPS against servers written in the test, for what unbound never does: an
// HTTP/2 server (nghttp2's server side over a TLS accept) that answers as each test says,
// can leave pings unanswered and counts connections, pings and body bytes; an HTTP/1.1-only
// server that can hold its answers; and a supplied transport. Time moves only on the
// manual clock.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/scope_exit.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "dnsproxy/upstream_doh.hpp"
#include "stamps.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/tls_certs.hpp"
#include "support/wait_until.hpp"

namespace orvo::dnsproxy {
namespace {

using namespace std::chrono_literals;
using base::Call;
using base::Result;
using base::Task;
using testing::Background;
using testing::runTask;
using testing::succeeded;
namespace asio = boost::asio;
namespace dns = base::dns;
using tcp = asio::ip::tcp;

// ---- what the servers see and say ----

struct SeenRequest {
  std::map<std::string, std::string> headers;  // names in small letters, ":path" among them
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {
      {"content-type", "application/dns-message"}};
  std::string body;
};

// The query a request carries: the POST body, or the GET "dns" parameter.
dns::Message queryOf(const SeenRequest& r) {
  std::string wire = r.body;
  if (wire.empty()) {
    auto path = r.headers.at(":path");
    auto at = path.find("dns=");
    wire = *base::base64Decode(path.substr(at + 4), base::Base64Alphabet::url, false);
  }
  return *dns::unpack(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
}

std::string wireOf(const dns::Message& m) {
  auto b = dns::pack(m);
  return std::string(b->begin(), b->end());
}

// The answer to the request's query, with the query's id (0).
dns::Message httpAnswerTo(const SeenRequest& r) {
  auto q = queryOf(r);
  dns::Message m;
  m.header = q.header;
  m.header.response = true;
  m.questions = q.questions;
  m.answers.push_back(dns::addressRecord(q.questions[0].name, 60, *base::parseAddr("192.0.2.80")));
  return m;
}

HttpReply httpAnswered(const SeenRequest& r) {
  HttpReply out;
  out.body = wireOf(httpAnswerTo(r));
  return out;
}

using HttpHandler = std::function<HttpReply(const SeenRequest&)>;

// Accepts connections until the server's acceptor closes, keeping and counting each and
// serving each in a task of its own.
template <class State>
Task<void> acceptEach(std::shared_ptr<State> st,
                      Task<void> (*serve)(std::shared_ptr<State>, base::StreamPtr)) {
  for (;;) {
    auto s = co_await base::acceptTcp(Call(), *st->acceptor);
    if (!s) co_return;
    st->conns.push_back(*s);
    ++st->accepted;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve(st, *s), asio::detached);
  }
}

// ---- an HTTP/2 server ----

class H2Server {
 public:
  H2Server(asio::any_io_executor ex, const testing::TestCert& cert, HttpHandler h,
           bool ackPings = true)
      : st_(std::make_shared<State>()) {
    st_->handler = std::move(h);
    st_->ackPings = ackPings;
    st_->tls = testing::serverContext(cert, {"h2"});
    auto acc = base::listenTcp(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (!acc) return;
    port_ = acc->local_endpoint().port();
    st_->acceptor.emplace(std::move(*acc));
    asio::co_spawn(ex, acceptLoop(st_), asio::detached);
  }
  ~H2Server() {
    if (st_->acceptor) st_->acceptor->close();
    for (auto& c : st_->conns) c->close();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return st_->accepted; }
  int ended() const { return st_->ended; }
  int pings() const { return st_->pings; }
  size_t bodyBytesSent() const { return st_->sent; }
  const std::vector<SeenRequest>& requests() const { return st_->requests; }

 private:
  struct Out {
    std::string body;
    size_t off = 0;
  };
  struct State {
    HttpHandler handler;
    bool ackPings = true;
    std::shared_ptr<SSL_CTX> tls;
    std::optional<tcp::acceptor> acceptor;
    std::vector<base::StreamPtr> conns;
    std::vector<SeenRequest> requests;
    int accepted = 0, ended = 0, pings = 0;
    size_t sent = 0;
  };
  struct Session {
    State* st;
    nghttp2_session* sess = nullptr;
    std::map<int32_t, SeenRequest> in;
    std::map<int32_t, std::unique_ptr<Out>> out;
  };

  static ssize_t readOut(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source* src, void* user) {
    auto* o = static_cast<Out*>(src->ptr);
    size_t n = std::min(len, o->body.size() - o->off);
    std::memcpy(buf, o->body.data() + o->off, n);
    o->off += n;
    static_cast<Session*>(user)->st->sent += n;
    if (o->off == o->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static void respond(Session* s, int32_t id) {
    s->st->requests.push_back(s->in[id]);
    HttpReply r = s->st->handler(s->in[id]);
    std::vector<std::pair<std::string, std::string>> fields = {
        {":status", std::to_string(r.status)}};
    fields.insert(fields.end(), r.headers.begin(), r.headers.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()),
                               reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    auto o = std::make_unique<Out>();
    o->body = std::move(r.body);
    nghttp2_data_provider p{};
    p.source.ptr = o.get();
    p.read_callback = readOut;
    nghttp2_submit_response(s->sess, id, nva.data(), nva.size(), &p);
    s->out[id] = std::move(o);
  }
  static Task<void> acceptLoop(std::shared_ptr<State> st) { return acceptEach(st, &serve); }
  static Task<void> serve(std::shared_ptr<State> st, base::StreamPtr raw) {
    auto t = co_await testing::tlsAccept(Call(), raw, st->tls);
    if (!t) {
      ++st->ended;
      co_return;
    }
    base::StreamPtr stream = *t;
    Session session{st.get(), nullptr, {}, {}};
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
          static_cast<Session*>(u)->in[f->hd.stream_id];
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                const uint8_t* v, size_t vl, uint8_t, void* u) {
          static_cast<Session*>(u)
              ->in[f->hd.stream_id]
              .headers[std::string(reinterpret_cast<const char*>(n), nl)] =
              std::string(reinterpret_cast<const char*>(v), vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
          static_cast<Session*>(u)->in[id].body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
          auto* s = static_cast<Session*>(u);
          if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK) == 0) ++s->st->pings;
          if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
              (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            respond(s, f->hd.stream_id);
          }
          return 0;
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    if (!st->ackPings) nghttp2_option_set_no_auto_ping_ack(opt, 1);
    nghttp2_session_server_new2(&session.sess, cbs, &session, opt);
    // Freed however the frame ends, its loop's end included.
    base::ScopeExit freeSession([&session] { nghttp2_session_del(session.sess); });
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session.sess, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::vector<uint8_t> buf(16384);
    for (;;) {
      std::string out;
      const uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session.sess, &data)) > 0;) {
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (!out.empty() && !co_await stream->writeAll(asio::buffer(out))) break;
      auto n = co_await stream->readSome(asio::buffer(buf));
      if (!n || nghttp2_session_mem_recv(session.sess, buf.data(), *n) < 0) break;
    }
    stream->close();
    ++st->ended;
  }

  std::shared_ptr<State> st_;
  uint16_t port_ = 0;
};

// ---- an HTTP/1.1 server ----

// Answers each request on a connection in turn, keeping it open; while held, answers wait
// until the number of requests given has come in (on every connection together).
class H1Server {
 public:
  H1Server(asio::any_io_executor ex, const testing::TestCert& cert, HttpHandler h)
      : st_(std::make_shared<State>(ex)) {
    st_->handler = std::move(h);
    st_->tls = testing::serverContext(cert, {"http/1.1"});
    auto acc = base::listenTcp(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (!acc) return;
    port_ = acc->local_endpoint().port();
    st_->acceptor.emplace(std::move(*acc));
    asio::co_spawn(ex, acceptLoop(st_), asio::detached);
  }
  ~H1Server() {
    if (st_->acceptor) st_->acceptor->close();
    for (auto& c : st_->conns) c->close();
    st_->gate.cancel();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return st_->accepted; }
  int ended() const { return st_->ended; }
  const std::vector<SeenRequest>& requests() const { return st_->requests; }
  void holdUntil(size_t n) { st_->holdUntil = n; }
  void release() {
    st_->holdUntil = 0;
    st_->gate.cancel();
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : gate(ex, base::TimePoint::max()) {}
    HttpHandler handler;
    std::shared_ptr<SSL_CTX> tls;
    std::optional<tcp::acceptor> acceptor;
    std::vector<base::StreamPtr> conns;
    std::vector<SeenRequest> requests;
    int accepted = 0, ended = 0;
    size_t holdUntil = 0;
    base::Timer gate;
  };
  static Task<void> acceptLoop(std::shared_ptr<State> st) { return acceptEach(st, &serve); }
  static Task<void> serve(std::shared_ptr<State> st, base::StreamPtr raw) {
    auto t = co_await testing::tlsAccept(Call(), raw, st->tls);
    if (t) {
      base::StreamPtr s = *t;
      std::string in;
      std::vector<char> buf(4096);
      for (bool open = true; open;) {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          auto n = co_await s->readSome(asio::buffer(buf));
          if (!n) {
            open = false;
            break;
          }
          in.append(buf.data(), *n);
        }
        if (!open) break;
        SeenRequest r;
        std::string head = in.substr(0, end);
        in.erase(0, end + 4);
        auto line = head.substr(0, head.find("\r\n"));
        r.headers[":method"] = line.substr(0, line.find(' '));
        r.headers[":path"] = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        for (size_t at = head.find("\r\n"); at != std::string::npos;) {
          size_t next = head.find("\r\n", at + 2);
          auto field =
              head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
          auto colon = field.find(':');
          std::string name = field.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(), ::tolower);
          r.headers[name] = field.substr(colon + 2);
          at = next;
        }
        size_t length =
            r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        while (in.size() < length) {
          auto n = co_await s->readSome(asio::buffer(buf));
          if (!n) co_return;
          in.append(buf.data(), *n);
        }
        r.body = in.substr(0, length);
        in.erase(0, length);
        st->requests.push_back(r);
        if (st->requests.size() >= st->holdUntil) st->gate.cancel();
        while (st->holdUntil > 0 && st->requests.size() < st->holdUntil) {
          st->gate.expires_at(base::TimePoint::max());
          co_await st->gate.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        HttpReply reply = st->handler(r);
        std::string out = fmt::format("HTTP/1.1 {} Whatever\r\n", reply.status);
        for (auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
        out += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size()) + reply.body;
        if (!co_await s->writeAll(asio::buffer(out))) break;
      }
      s->close();
    }
    ++st->ended;
  }

  std::shared_ptr<State> st_;
  uint16_t port_ = 0;
};

// ---- a supplied transport ----

class StaticBody final : public HTTPBody {
 public:
  explicit StaticBody(std::string b) : b_(std::move(b)) {}
  Task<Result<size_t>> read(Call, asio::mutable_buffer buf) override {
    if (b_.empty()) co_return base::fail(base::ErrEOF());
    size_t n = std::min(buf.size(), b_.size());
    std::memcpy(buf.data(), b_.data(), n);
    b_.erase(0, n);
    co_return n;
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::string b_;
};

// Answers every request from the handler (reason "Custom Reason"), keeping the requests.
class FakeTransport final : public HTTPTransport {
 public:
  explicit FakeTransport(HttpHandler h) : h_(std::move(h)) {}
  std::vector<HTTPRequest> requests;
  std::vector<std::shared_ptr<StaticBody>> bodies;

  Task<Result<HTTPResponse>> RoundTrip(Call, HTTPRequest req) override {
    SeenRequest seen;
    seen.headers[":path"] = std::string(req.url.encoded_path());
    if (req.url.has_query()) seen.headers[":path"] += "?" + std::string(req.url.encoded_query());
    for (const auto& h : req.headers) seen.headers[h.name] = h.value;
    seen.body.assign(req.body.begin(), req.body.end());
    requests.push_back(std::move(req));
    HttpReply r = h_(seen);
    HTTPResponse resp;
    resp.status = r.status;
    resp.reason = "Custom Reason";
    for (auto& [n, v] : r.headers) resp.headers.push_back(base::HTTPHeader{n, v});
    auto body = std::make_shared<StaticBody>(r.body);
    bodies.push_back(body);
    resp.body = body;
    co_return resp;
  }

 private:
  HttpHandler h_;
};

// ---- the tests ----

class DohTest : public ::testing::Test {
 protected:
  UpstreamOptions trusting() {
    UpstreamOptions opts;
    opts.TLSConfig = base::TlsClientConfig{.roots = *base::CertPool::fromPEM(cert_.certPEM())};
    return opts;
  }
  std::shared_ptr<dohUpstream> doh(const std::string& address, UpstreamOptions opts) {
    auto u = NewUpstream(address, std::move(opts));
    EXPECT_TRUE(succeeded(u)) << address;
    return u ? std::dynamic_pointer_cast<dohUpstream>(*u) : nullptr;
  }
  std::shared_ptr<dohUpstream> doh(uint16_t port, UpstreamOptions opts) {
    return doh(fmt::format("https://127.0.0.1:{}/dns-query", port), std::move(opts));
  }
  Result<dns::Message> exchange(const UpstreamPtr& u, std::string_view name = "www.example.") {
    return runTask(io_, u->Exchange(Call(), *dns::newQuery(name, dns::kTypeA)));
  }

  testing::ManualClock clock_;
  asio::io_context io_{1};
  testing::TestCert cert_ = testing::selfSigned({.commonName = "127.0.0.1", .ips = {"127.0.0.1"}});
};

TEST_F(DohTest, RequestsOnTheWire) {
  H2Server server(io_.get_executor(), cert_, httpAnswered);
  auto q = *dns::newQuery("www.example.", dns::kTypeA);
  auto post =
      doh(fmt::format("https://alice:s3cret@127.0.0.1:{}/dns-query", server.port()), trusting());
  auto a = runTask(io_, post->Exchange(Call(), q));
  ASSERT_TRUE(succeeded(a));
  EXPECT_EQ(a->header.id, q.header.id);  // the caller's id back
  EXPECT_EQ(a->answers.size(), 1u);
  auto get = trusting();
  get.UseGET = true;
  auto byGet = doh(fmt::format("https://bob@127.0.0.1:{}/dns-query?ct=1", server.port()), get);
  ASSERT_TRUE(succeeded(exchange(byGet)));

  ASSERT_EQ(server.requests().size(), 2u);
  const auto& p = server.requests()[0];
  EXPECT_EQ(p.headers.at(":method"), "POST");
  EXPECT_EQ(p.headers.at(":path"), "/dns-query");
  EXPECT_EQ(p.headers.at(":authority"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(p.headers.at("content-type"), "application/dns-message");
  EXPECT_EQ(p.headers.at("accept"), "application/dns-message");
  EXPECT_EQ(p.headers.at("authorization"),
            "Basic " + base::base64Encode("alice:s3cret", base::Base64Alphabet::standard, true));
  EXPECT_EQ(p.headers.count("user-agent"), 0u);
  EXPECT_EQ(p.headers.count("accept-encoding"), 0u);
  EXPECT_EQ(p.body.size() % 128, 0u);
  EXPECT_EQ(queryOf(p).header.id, 0);

  const auto& g = server.requests()[1];
  EXPECT_EQ(g.headers.at(":method"), "GET");
  EXPECT_EQ(g.headers.at(":path").rfind("/dns-query?ct=1&dns=", 0), 0u) << g.headers.at(":path");
  EXPECT_EQ(g.headers.at(":path").find('='),
            g.headers.at(":path").rfind("ct=1") + 2);  // no padding
  EXPECT_EQ(g.headers.at("authorization"),
            "Basic " + base::base64Encode("bob:", base::Base64Alphabet::standard, true));
  EXPECT_EQ(g.headers.count("content-type"), 0u);
  EXPECT_EQ(g.headers.count("user-agent"), 0u);
  EXPECT_EQ(queryOf(g).header.id, 0);
  EXPECT_EQ(server.accepted(), 2);
}

// A valid answer of exactly n packed bytes: the answer with one record of an unknown type
// whose data fills it up.
std::string answerOfSize(const SeenRequest& r, size_t n) {
  auto m = httpAnswerTo(r);
  dns::Record filler;
  filler.type = 0xff00;
  filler.data = dns::RawData{};
  m.additionals.push_back(filler);
  size_t base = *dns::packedLength(m);
  std::get<dns::RawData>(m.additionals.back().data).bytes.resize(n - base);
  return wireOf(m);
}

TEST_F(DohTest, WhatAnAnswerMustBe) {
  struct Case {
    std::string name;
    HttpHandler handler;
    std::string wantError;  // "": httpAnswered
  };
  auto withType = [](std::vector<std::pair<std::string, std::string>> headers) {
    return [headers](const SeenRequest& r) {
      HttpReply out = httpAnswered(r);
      out.headers = headers;
      return out;
    };
  };
  const Case cases[] = {
      {"404 with a big body",
       [](const SeenRequest&) {
         return HttpReply{404, {}, std::string(1 << 20, 'x')};
       },
       "HTTP status 404 Not Found"},
      {"media type with parameters",
       withType({{"content-type", "Application/DNS-Message; charset=utf-8"}}), ""},
      {"no media type", withType({}), ""},
      {"another media type", withType({{"content-type", "text/html"}}),
       "unexpected content type \"text/html\""},
      {"a type that does not parse", withType({{"content-type", "application/dns-message; ="}}),
       "unexpected content type \"application/dns-message; =\""},
      {"65535 bytes",
       [](const SeenRequest& r) {
         return HttpReply{200, {}, answerOfSize(r, 65535)};
       },
       ""},
      {"65536 bytes",
       [](const SeenRequest&) {
         return HttpReply{200, {}, std::string(65536, '\0')};
       },
       "response larger than a DNS message"},
      {"not a DNS message",
       [](const SeenRequest&) {
         return HttpReply{200, {}, "\x01\x02"};
       },
       "malformed response: "},
      {"answer id 7",
       [](const SeenRequest& r) {
         auto m = httpAnswerTo(r);
         m.header.id = 7;
         return HttpReply{200, {}, wireOf(m)};
       },
       "response ID does not match the query"},
      {"another question",
       [](const SeenRequest& r) {
         auto m = httpAnswerTo(r);
         m.questions[0].name = *dns::parseName("other.example.");
         return HttpReply{200, {}, wireOf(m)};
       },
       "response does not match the query"},
  };
  for (const auto& c : cases) {
    H2Server server(io_.get_executor(), cert_, c.handler);
    auto u = doh(server.port(), trusting());
    auto r = exchange(u);
    if (c.wantError.empty()) {
      EXPECT_TRUE(succeeded(r)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message().substr(0, c.wantError.size()), c.wantError) << c.name;
    }
    if (c.name == "404 with a big body") {
      // The body stops coming once the reader stops: the stream's window, not the megabyte.
      EXPECT_LE(server.bodyBytesSent(), 65535u + 16384u);
    }
  }
}

// Exchanges started in one turn of the loop on a warm HTTP/2 connection, one of them given
// up in that same turn: the others are answered, each with its own question, on the one
// connection, which carries the next exchange too.
TEST_F(DohTest, ExchangesStartedTogetherShareTheConnection) {
  H2Server server(io_.get_executor(), cert_, httpAnswered);
  auto u = doh(server.port(), trusting());
  ASSERT_TRUE(succeeded(exchange(u)));
  constexpr int kAtOnce = 8;
  constexpr int kGivenUp = 4;
  auto [call, cancel] = Call().withCancel();
  std::vector<std::unique_ptr<Background<Result<dns::Message>>>> all;
  for (int i = 0; i < kAtOnce; ++i) {
    auto q = *dns::newQuery(fmt::format("n{}.example.", i), dns::kTypeA);
    all.push_back(std::make_unique<Background<Result<dns::Message>>>(
        io_.get_executor(), u->Exchange(i == kGivenUp ? call : Call(), q)));
  }
  asio::post(io_, cancel);  // runs after every exchange above has begun
  for (int i = 0; i < kAtOnce; ++i) {
    auto a = runTask(io_, all[i]->result());
    if (i == kGivenUp) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(succeeded(a)) << i;
    EXPECT_EQ(a->questions.at(0).name.toString(), fmt::format("n{}.example.", i));
  }
  ASSERT_TRUE(succeeded(exchange(u, "after.example.")));
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(u->own()->connections(), 1u);
}

TEST_F(DohTest, SilentConnectionsArePingedAndDropped) {
  H2Server server(io_.get_executor(), cert_, httpAnswered, /*ackPings=*/false);
  auto u = doh(server.port(), trusting());
  ASSERT_TRUE(succeeded(exchange(u)));
  clock_.advance(29s);
  runTask(io_, testing::settle());
  EXPECT_EQ(server.pings(), 0);
  clock_.advance(1s);
  EXPECT_TRUE(testing::waitUntil(io_, [&] { return server.pings() == 1; }));
  clock_.advance(9s);
  runTask(io_, testing::settle());
  EXPECT_EQ(server.ended(), 0);
  clock_.advance(1s);
  EXPECT_TRUE(testing::waitUntil(io_, [&] { return server.ended() == 1; }));
  EXPECT_EQ(u->own()->connections(), 0u);
  ASSERT_TRUE(succeeded(exchange(u)));
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(DohTest, IdleConnectionsCloseAfterNinetySeconds) {
  H2Server server(io_.get_executor(), cert_, httpAnswered);
  auto u = doh(server.port(), trusting());
  ASSERT_TRUE(succeeded(exchange(u)));
  for (int i = 1; i <= 2; ++i) {
    clock_.advance(30s);  // pinged and answered: alive
    EXPECT_TRUE(testing::waitUntil(io_, [&] { return server.pings() == i; }));
    // The answer read before the clock moves on, as it would be in 30 s of real time.
    EXPECT_TRUE(testing::waitUntil(io_, [&] { return u->own()->pingsUnanswered() == 0; }));
  }
  clock_.advance(29s);
  runTask(io_, testing::settle());
  EXPECT_EQ(server.ended(), 0);
  clock_.advance(1s);
  EXPECT_TRUE(testing::waitUntil(io_, [&] { return server.ended() == 1; }));
  EXPECT_EQ(u->own()->connections(), 0u);
}

TEST_F(DohTest, Http1KeepsAliveAndAtMostFourIdle) {
  H1Server server(io_.get_executor(), cert_, httpAnswered);
  auto u = doh(server.port(), trusting());
  ASSERT_TRUE(succeeded(exchange(u)));
  ASSERT_TRUE(succeeded(exchange(u)));
  EXPECT_EQ(server.accepted(), 1);  // kept alive between the two
  // Five at once need five connections; back in the pool, one too many.
  server.holdUntil(5);
  std::vector<std::unique_ptr<Background<Result<dns::Message>>>> five;
  for (int i = 0; i < 5; ++i) {
    five.push_back(std::make_unique<Background<Result<dns::Message>>>(
        io_.get_executor(), u->Exchange(Call(), *dns::newQuery("www.example.", dns::kTypeA))));
  }
  for (auto& b : five) EXPECT_TRUE(succeeded(runTask(io_, b->result())));
  EXPECT_EQ(server.accepted(), 5);
  EXPECT_EQ(u->own()->connections(), 4u);
  EXPECT_TRUE(testing::waitUntil(io_, [&] { return server.ended() == 1; }));
}

TEST_F(DohTest, CloseDropsIdleConnectionsOnly) {
  H1Server server(io_.get_executor(), cert_, httpAnswered);
  auto u = doh(server.port(), trusting());
  server.holdUntil(2);
  Background<Result<dns::Message>> first(
      io_.get_executor(), u->Exchange(Call(), *dns::newQuery("a.example.", dns::kTypeA)));
  EXPECT_TRUE(testing::waitUntil(io_, [&] { return server.requests().size() == 1; }));
  Background<Result<dns::Message>> second(
      io_.get_executor(), u->Exchange(Call(), *dns::newQuery("b.example.", dns::kTypeA)));
  EXPECT_TRUE(succeeded(runTask(io_, first.result())));
  EXPECT_TRUE(succeeded(runTask(io_, second.result())));
  EXPECT_EQ(u->own()->idleConnections(), 2u);
  server.holdUntil(4);
  Background<Result<dns::Message>> busy(
      io_.get_executor(), u->Exchange(Call(), *dns::newQuery("c.example.", dns::kTypeA)));
  EXPECT_TRUE(testing::waitUntil(io_, [&] { return server.requests().size() == 3; }));
  u->Close();
  EXPECT_TRUE(testing::waitUntil(io_, [&] { return server.ended() == 1; }));  // the idle one
  server.release();
  EXPECT_TRUE(succeeded(runTask(io_, busy.result())));  // the one in use finishes
  EXPECT_EQ(u->own()->connections(), 1u);
  u->Close();
  EXPECT_TRUE(testing::waitUntil(io_, [&] { return server.ended() == 2; }));
  ASSERT_TRUE(succeeded(exchange(u)));  // the upstream goes on, on a new connection
  EXPECT_EQ(server.accepted(), 3);
}

TEST_F(DohTest, ASuppliedTransportTakesNoTlsSettings) {
  auto fake = std::make_shared<FakeTransport>(httpAnswered);
  UpstreamOptions opts;
  opts.HTTPTransport = fake;
  opts.TLSConfig = base::TlsClientConfig{.insecure = false, .minVersion = 0x0304};
  auto u =
      doh(testing::dohStamp(8443, "dns.example", {std::string(32, '\x07')}, "/dns-query"), opts);
  EXPECT_EQ(u->own(), nullptr);
  ASSERT_TRUE(succeeded(exchange(u)));
  ASSERT_EQ(fake->requests.size(), 1u);
  EXPECT_EQ(fake->requests[0].url.buffer(), "https://dns.example:8443/dns-query");
  EXPECT_TRUE(fake->bodies[0]->closed);
  // The reason phrase is the transport's own.
  auto refusing = std::make_shared<FakeTransport>([](const SeenRequest&) {
    return HttpReply{503, {}, {}};
  });
  opts.HTTPTransport = refusing;
  auto r = exchange(doh("https://dns.example/dns-query", opts));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP status 503 Custom Reason");
}

}  // namespace
}  // namespace orvo::dnsproxy

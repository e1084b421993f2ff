/*
 * Runs the control channel server: Serve accepts socket connections, evicting the oldest
 * unauthenticated one when too many wait and refusing any past the connection limit, and each
 * connection becomes a Conn listed in conns_ and, until it authenticates, in pending_. serveConn
 * starts the connection's writer task, arms the pre-authentication timer and reads lines whose
 * size limit depends on the authentication state. Authenticated requests run as tasks of their
 * own, limited by slots on untrusted connections, while unauthenticated ones run inline one at a
 * time. dispatch turns handle's answer or exception into a response line queued by send, and
 * writeLoop drains the queue in batched writes. Conn::close is the one teardown path for every
 * connection.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <optional>
#include <vector>

#include "base/fd_stream.hpp"
#include "base/socket_stream.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "internal/rpc/rpc.hpp"
#include "internal/rpc/wire.hpp"

namespace orvo::internal::rpc {

namespace {

// Places in each connection's outgoing queue: once 512 lines wait, offer fails and send waits.
constexpr size_t kQueueLines = 512;
// writeLoop gathers lines into writes of up to 64 KiB; a line this long or longer is written
// alone.
constexpr size_t kBufferSize = 65536;
// A line longer than the current limit closes the connection: 64 KiB before authentication, 32 MiB
// after.
constexpr size_t kPreAuthLineLimit = 65536;
constexpr size_t kLineLimit = 33554432;
// The 17th request read before authentication closes the connection.
constexpr int kMaxPreAuthRequests = 16;

constexpr std::chrono::nanoseconds kDefaultPreAuthTimeout = std::chrono::seconds(10);
constexpr int64_t kDefaultMaxPending = 16;
constexpr int64_t kDefaultMaxConns = 128;
constexpr int64_t kDefaultMaxInFlight = 64;

}  // namespace

// The message is copied so it is both the base::Error's text and the RpcError's message.
base::Error newError(std::string code, std::string message) {
  auto text = message;
  return base::Error::WithPayload(std::move(text), RpcError(std::move(code), std::move(message)));
}

// ---------------------------------------------------------------------------------------
// Conn

Conn::Conn(std::weak_ptr<Server> srv, const Call& parent, asio::any_io_executor ex, bool trusted,
           base::StreamPtr closer, int64_t peerPID, bool peerKnow)
    : srv_(std::move(srv)),
      ex_(std::move(ex)),
      trusted_(trusted),
      closer_(std::move(closer)),
      peerPID_(peerPID),
      peerKnow_(peerKnow),
      room_(kQueueLines),
      lines_(0),
      authed_(trusted) {
  // ctx_ is a child of the task group's call, so Close's cancelAll ends every connection, while
  // cancel_ ends only this one.
  std::tie(ctx_, cancel_) = parent.withCancel();
}

bool Conn::isAuthed() const {
  std::lock_guard lock(mu_);
  return authed_;
}

void Conn::close() {
  // The exchange lets only the first of any number of racing callers run the teardown.
  if (closed_.exchange(true)) return;
  // Keeps the Conn alive until close returns, since forget drops the server's references, which
  // may be the last owners.
  auto self = shared_from_this();
  cancel_();
  std::deque<Queued> dropped;  // their places go back to room_ outside the lock
  {
    std::lock_guard lock(qmu_);
    // With out_ empty, the writer's take returns null and writeLoop ends.
    dropped.swap(out_);
  }
  if (auto srv = srv_.lock()) srv->forget(this);
  if (closer_) base::closeOn(closer_);
}

bool Conn::enqueue(std::shared_ptr<const std::string> line, base::AsyncSemaphore::Permit room) {
  {
    std::lock_guard lock(qmu_);
    // Checking under qmu_ means a line either lands before close swaps the queue out (and is
    // dropped with it) or sees closed and is refused, so nothing stays queued after close.
    if (closed()) return false;
    out_.push_back(Queued{std::move(line), std::move(room)});
  }
  // Counted only after the line is in out_, so a woken writer always finds it.
  lines_.release();
  return true;
}

bool Conn::offer(std::shared_ptr<const std::string> line) {
  if (closed()) return false;
  // Fails at once when all 512 places are held; Broadcast relies on this never to wait.
  auto room = room_.tryAcquire();
  if (!room) return false;
  return enqueue(std::move(line), std::move(room));
}

Task<void> Conn::send(std::shared_ptr<const std::string> line) {
  if (closed()) co_return;
  auto room = room_.tryAcquire();
  if (!room) {
    // Bound to ctx_: closing ends the wait with no permit, and the line is dropped.
    auto got = co_await ctx_.bound(room_.acquire());
    if (!got) co_return;
    room = std::move(*got);
  }
  (void)enqueue(std::move(line), std::move(room));
}

Task<void> Conn::writeLoop(base::StreamPtr writer) {
  std::string buf;
  buf.reserve(kBufferSize);
  // The next line; its place in the queue goes back to room_.
  auto take = [this]() -> std::shared_ptr<const std::string> {
    std::optional<Queued> next;
    {
      std::lock_guard lock(qmu_);
      if (out_.empty()) return nullptr;
      next.emplace(std::move(out_.front()));
      out_.pop_front();
    }
    return std::move(next->line);
  };
  // Takes one from the count of queued lines without waiting.
  auto lineQueued = [this] {
    // The count is spent, not given back: each count of lines_ stands for one line pushed by
    // enqueue.
    auto counted = lines_.tryAcquire();
    if (!counted) return false;
    counted.consume();
    return true;
  };
  auto write = [&](std::string_view bytes) -> Task<Status> {
    return ctx_.bound(writer->writeAll(asio::buffer(bytes.data(), bytes.size())));
  };
  for (;;) {
    if (!lineQueued()) {
      // Bound to ctx_, so a closed connection ends the writer here.
      auto counted = co_await ctx_.bound(lines_.acquire());
      if (!counted) co_return;
      counted->consume();
    }
    // The line that woke us and every line queued by now go out in one flush.
    bool failed = false;
    do {
      auto line = take();
      if (!line) co_return;  // closed: the queue was dropped
      // Flushes first when the line would overflow the buffer: with 60000 bytes buffered and a
      // 10000-byte line, the 60000 go out and the line starts a new buffer.
      if (!buf.empty() && buf.size() + line->size() > kBufferSize) {
        failed = !co_await write(buf);
        buf.clear();
        if (failed) break;
      }
      // The check above has already flushed buf, so a long line written directly still keeps line
      // order.
      if (line->size() >= kBufferSize) {
        failed = !co_await write(*line);
        if (failed) break;
      } else {
        buf += *line;
      }
    } while (lineQueued());
    // The batch is flushed once no further line is counted.
    if (!failed && !buf.empty()) {
      failed = !co_await write(buf);
      buf.clear();
    }
    // A failed write closes the connection; closed() also catches a close that happened during a
    // write.
    if (failed || closed()) {
      close();
      co_return;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Server

std::shared_ptr<Server> NewServer(base::LineLogger log) {
  return std::make_shared<Server>(std::move(log));
}

std::chrono::nanoseconds Server::preAuthTimeout() const {
  return PreAuthTimeout.count() <= 0 ? kDefaultPreAuthTimeout : PreAuthTimeout;
}
size_t Server::maxPending() const {
  // Example: a MaxPending of 0 or -5 gives 16; the other limits follow the same rule.
  return static_cast<size_t>(MaxPending < 1 ? kDefaultMaxPending : MaxPending);
}
size_t Server::maxConns() const {
  return static_cast<size_t>(MaxConns < 1 ? kDefaultMaxConns : MaxConns);
}
size_t Server::maxInFlight() const {
  return static_cast<size_t>(MaxInFlight < 1 ? kDefaultMaxInFlight : MaxInFlight);
}

void Server::Handle(std::string name, Handler handler) {
  std::unique_lock lock(mu_);
  // operator[] lets a later registration replace an earlier one.
  methods_[std::move(name)] = std::move(handler);
}

int Server::Clients() const {
  std::shared_lock lock(mu_);
  int n = 0;
  for (const auto& c : conns_) {
    // Each isAuthed takes that connection's mu_ while the server's shared lock is held.
    if (c->isAuthed()) ++n;
  }
  return n;
}

std::shared_ptr<Conn> Server::newConn(asio::any_io_executor ex, bool trusted,
                                      base::StreamPtr closer, int64_t peerPID, bool peerKnow) {
  auto c = std::make_shared<Conn>(shared_from_this(), tasks_.call(), std::move(ex), trusted,
                                  std::move(closer), peerPID, peerKnow);
  std::unique_lock lock(mu_);
  conns_.insert(c);
  // Only untrusted connections can be evicted; trusted ones start authenticated.
  if (!trusted) pending_.push_back(c);
  return c;
}

void Server::forget(Conn* c) {
  std::unique_lock lock(mu_);
  // Matched by raw pointer because close passes this, not a shared_ptr.
  std::erase_if(conns_, [c](const auto& p) { return p.get() == c; });
  std::erase_if(pending_, [c](const auto& p) { return p.get() == c; });
}

Task<Status> Server::Serve(asio::local::stream_protocol::acceptor& listener) {
  for (;;) {
    // The background call means accepting stops only when the acceptor fails or is closed.
    auto accepted = co_await base::acceptUnix(Call::background(), listener);
    if (!accepted) co_return base::fail(accepted.error());
    std::shared_ptr<base::UnixStream> stream = std::move(*accepted);

    std::shared_ptr<Conn> evicted;
    size_t open = 0;
    {
      std::unique_lock lock(mu_);
      // With 16 connections waiting to authenticate, the 17th arrival evicts the oldest of them.
      if (pending_.size() >= maxPending()) {
        evicted = std::move(pending_.front());
        pending_.pop_front();
      }
      open = conns_.size();
    }
    // Closed outside mu_ because close calls forget, which takes mu_ exclusively; the count is
    // then taken again, since forget has shrunk conns_.
    if (evicted) {
      evicted->close();
      std::shared_lock lock(mu_);
      open = conns_.size();
    }
    // Compared before the new connection is added: with 128 open, the next one is refused.
    if (open >= maxConns()) {
      Log(fmt::format("rpc: refusing a connection: {} clients are connected already", maxConns()));
      stream->close();
      continue;
    }
    auto [pid, known] = PeerPID ? PeerPID(*stream) : std::pair<int64_t, bool>{0, false};
    auto ex = stream->executor();
    auto c = newConn(ex, false, stream, pid, known);
    // The coroutine gets its values as parameters, which its frame owns, rather than as captures
    // that live only as long as the lambda temporary.
    tasks_.spawn(ex, "rpc connection",
                 [](std::shared_ptr<Server> self, std::shared_ptr<Conn> conn,
                    base::StreamPtr s) -> Task<void> {
                   co_await self->serveConn(std::move(conn), s, s);
                 }(shared_from_this(), std::move(c), std::move(stream)));
  }
}

Task<void> Server::Close() {
  // Cancelling the group's call reaches every connection's ctx_; join then waits for connections,
  // writers and requests alike.
  tasks_.cancelAll();
  co_await tasks_.join();
}

Task<void> Server::ServeConn(base::StreamPtr reader, base::StreamPtr writer, base::StreamPtr closer,
                             bool trusted) {
  auto ex = co_await asio::this_coro::executor;
  auto c = newConn(ex, trusted, std::move(closer), 0, false);
  co_await serveConn(std::move(c), std::move(reader), std::move(writer));
}

Task<void> Server::ServeStdio() {
  auto ex = co_await asio::this_coro::executor;
  auto in = base::dupFdStream(ex, 0);
  auto out = base::dupFdStream(ex, 1);
  if (!in || !out) {
    // Standard input or output is not open: the input has ended before it began.
    if (OnShutdown) OnShutdown();
    co_return;
  }
  co_await ServeConn(*in, *out, nullptr, true);
}

Task<void> Server::serveConn(std::shared_ptr<Conn> c, base::StreamPtr reader,
                             base::StreamPtr writer) {
  auto ex = c->ex_;
  // The writer is a task of the group too, so Close waits for it.
  tasks_.spawn(ex, "rpc writer", [](std::shared_ptr<Conn> conn, base::StreamPtr w) -> Task<void> {
    co_await conn->writeLoop(std::move(w));
  }(c, writer));

  std::optional<base::Timer> timer;
  if (!c->trusted_) {
    auto d = preAuthTimeout();
    timer.emplace(ex, d);
    // Does nothing when cancelled (ec set), already authenticated or already closed.
    timer->async_wait([c, srv = shared_from_this(), d](const boost::system::error_code& ec) {
      if (ec || c->isAuthed() || c->closed()) return;
      srv->Log(fmt::format("rpc: closing a connection that did not authenticate in {}",
                           base::durationText(d)));
      c->close();
    });
    // Only untrusted connections get slots; a trusted connection spawns requests without a limit.
    c->slots_.emplace(maxInFlight());
  }

  LineReader lines(reader, c->ctx_);
  int unauthRequests = 0;
  for (;;) {
    // Read again for each line, so the limit rises from 64 KiB to 32 MiB as soon as auth succeeds.
    bool authed = c->isAuthed();
    size_t limit = authed ? kLineLimit : kPreAuthLineLimit;
    auto line = co_await lines.read(limit);
    if (line.tooLong) {
      if (authed) {
        Log(fmt::format("rpc: closing a connection that sent a line over {} bytes", limit));
      } else {
        Log(fmt::format("rpc: closing an unauthenticated connection that sent a line over {} bytes",
                        limit));
      }
      break;
    }
    std::optional<Request> decoded;
    // An empty line, or one that does not decode, is skipped without an answer.
    if (!line.text.empty()) decoded = decodeRequest(line.text);
    if (decoded) {
      auto req = std::make_shared<Request>(std::move(*decoded));
      if (c->isAuthed()) {
        if (c->slots_) {
          // Waiting for a slot stops reading, so a client with maxInFlight requests outstanding is
          // held back.
          auto slot = c->slots_->tryAcquire();
          if (!slot) {
            auto got = co_await c->ctx_.bound(c->slots_->acquire());
            if (!got) break;  // closed while waiting: the request is dropped
            slot = std::move(*got);
          }
          tasks_.spawn(
              ex, "rpc request",
              [](std::shared_ptr<Server> srv, std::shared_ptr<Conn> conn,
                 std::shared_ptr<Request> r, base::AsyncSemaphore::Permit permit) -> Task<void> {
                // Freed once the request is answered; a local goes before the
                // parameters, so the connection that owns the slots is still there.
                auto held = std::move(permit);
                co_await srv->dispatch(std::move(conn), std::move(r));
              }(shared_from_this(), c, req, std::move(slot)));
        } else {
          tasks_.spawn(ex, "rpc request",
                       [](std::shared_ptr<Server> srv, std::shared_ptr<Conn> conn,
                          std::shared_ptr<Request> r) -> Task<void> {
                         co_await srv->dispatch(std::move(conn), std::move(r));
                       }(shared_from_this(), c, req));
        }
      } else if (++unauthRequests > kMaxPreAuthRequests) {
        Log(fmt::format("rpc: closing a connection that sent {} requests without authenticating",
                        kMaxPreAuthRequests));
        break;
      } else {
        // Awaited inline: an unauthenticated connection has one request at a time, and a
        // successful auth takes effect before the next line is read with the larger limit.
        co_await dispatch(c, req);
      }
    }
    // Checked after the line's text is handled, so text read just before a failure is still
    // served.
    if (line.err || c->closed()) break;
  }

  // Reached on every exit from the loop: the connection closes, a trusted one also signals
  // shutdown, and the pre-authentication timer stops.
  c->close();
  if (c->trusted_ && OnShutdown) OnShutdown();
  if (timer) timer->cancel();
}

Value Server::info() const {
  if (Info) return Info();
  return Value(base::json::RawJSON{"{}"});
}

Task<Result<std::string>> Server::token(Call call) {
  // Without a source the token is empty, which challenge and auth treat as no token.
  if (!Token) co_return std::string();
  // Named before the await: g++ 12 miscompiles a lambda temporary built inside a co_await
  // expression, and frees what its captures own while they are still in use.
  auto read = [f = Token] { return f(); };
  co_return co_await base::blocking(std::move(call), std::move(read));
}

Task<void> Server::dispatch(std::shared_ptr<Conn> c, std::shared_ptr<Request> req) {
  Result<Value> answer;
  std::string fault;
  try {
    answer = co_await handle(c, req);
  } catch (...) {
    fault = base::faultText(std::current_exception());
    Log(fmt::format("panic in {}: {}\n{}", req->method, fault, base::currentStack()));
    answer = base::fail(Errorf("INTERNAL", "internal error in {}: {}", req->method, fault));
  }
  // A request without id runs but gets no response line.
  if (!req->id) co_return;
  auto line = encodeResponse(*req->id, answer);
  line.push_back('\n');
  co_await c->send(std::make_shared<const std::string>(std::move(line)));
}

Task<Result<Value>> Server::handle(std::shared_ptr<Conn> c, std::shared_ptr<Request> req) {
  const std::string& m = req->method;
  // The built-in methods are matched before the authentication check, so they answer on any
  // connection.
  if (m == "ping") co_return Value(base::json::RawJSON{R"("pong")"});
  if (m == "hello") co_return info();
  if (m == "shutdown") {
    if (!c->trusted_) {
      co_return base::fail(
          Errorf("FORBIDDEN", "shutdown is only allowed for the app's own engine"));
    }
    // Posted to the connection's loop rather than called here, so the request is answered before
    // OnShutdown runs.
    if (OnShutdown) asio::post(c->ex_, OnShutdown);
    co_return Value(base::json::RawJSON{"true"});
  }
  if (m == "auth.challenge") co_return co_await challenge(c, std::move(req->params));
  if (m == "auth") co_return co_await auth(c, std::move(req->params));
  if (!c->isAuthed()) co_return base::fail(Errorf("AUTH", "authenticate first"));
  Handler h;
  {
    // The handler is copied under the shared lock and called outside it, so Handle is not blocked
    // while it runs.
    std::shared_lock lock(mu_);
    auto it = methods_.find(m);
    if (it != methods_.end()) h = it->second;
  }
  if (!h) co_return base::fail(Errorf("UNKNOWN_METHOD", "unknown method {}", m));
  base::json::RawJSON params{std::move(req->params)};
  co_return co_await h(c->ctx_, c, std::move(params));
}

// ---------------------------------------------------------------------------------------
// Authentication

namespace {

// The answer of "auth.challenge".
struct ChallengeAnswer {
  std::string nonce;
  std::string proof;
};

template <class F>
void jsonFields(F& f, ChallengeAnswer& a) {
  f.name("rpc.challengeAnswer");
  f("nonce", a.nonce);
  f("proof", a.proof);
}

const char* const kNoToken =
    "not allowed: the service has no token (reinstall the service from the app)";
const char* const kTokenMismatch =
    "not allowed: the service token does not match (reinstall the service from the app)";
}  // namespace

Task<Result<Value>> Server::challenge(std::shared_ptr<Conn> conn, std::string params) {
  Conn& c = *conn;
  std::string nonceC = decodeChallengeParams(params);
  auto read = co_await token(c.ctx_);
  if (!read) co_return base::fail(read.error());
  std::string tok = std::move(*read);
  // A missing token is reported before the nonce is checked.
  if (tok.empty()) co_return base::fail(Errorf("AUTH", "{}", kNoToken));
  if (!validClientNonce(nonceC)) {
    co_return base::fail(
        Errorf("BAD_PARAMS", "auth.challenge needs a nonce of 32 to 128 hex digits"));
  }
  // Throws when the random source fails; dispatch answers that as INTERNAL.
  std::string nonceS = newServerNonce();
  {
    // Kept for auth to check; a second challenge replaces the first one's nonces.
    std::lock_guard lock(c.mu_);
    c.nonceC_ = nonceC;
    c.nonceS_ = nonceS;
  }
  ChallengeAnswer answer{nonceS, ServerProof(tok, nonceC, nonceS)};
  co_return Value(answer);
}

Task<Result<Value>> Server::auth(std::shared_ptr<Conn> conn, std::string params) {
  Conn& c = *conn;
  AuthParams p = decodeAuthParams(params);
  auto read = co_await token(c.ctx_);
  if (!read) co_return base::fail(read.error());
  std::string tok = std::move(*read);
  bool good = false;
  // The trusted connection passes whatever it sends.
  if (c.trusted_) {
    good = true;
  } else if (tok.empty()) {
    good = false;
  } else if (!p.proof.empty()) {
    std::string nonceC, nonceS;
    {
      // Each challenge serves one attempt, successful or not.
      std::lock_guard lock(c.mu_);
      nonceC = std::exchange(c.nonceC_, {});
      nonceS = std::exchange(c.nonceS_, {});
    }
    // Empty when no challenge was made since the last attempt.
    if (nonceS.empty())
      co_return base::fail(Errorf("AUTH", "not allowed: call auth.challenge first"));
    if (c.peerKnow_ && c.peerPID_ != p.pid) {
      Log(fmt::format("rpc: auth from pid {} claimed pid {} (a relayed proof?); refused",
                      c.peerPID_, p.pid));
      co_return base::fail(Errorf("AUTH", "not allowed: the proof was made for another process"));
    }
    // A proof binds the process that made it; when the peer cannot be learned, the claimed
    // pid proves nothing, so the proof is refused.
    good = c.peerKnow_ && equalSecret(p.proof, ClientProof(tok, nonceC, nonceS, p.pid));
  } else {
    good = equalSecret(p.token, tok);
  }
  if (!good) co_return base::fail(Errorf("AUTH", "{}", kTokenMismatch));
  {
    std::lock_guard lock(c.mu_);
    // Set under mu_, which isAuthed reads from the timer, the read loop, Clients and Broadcast.
    c.authed_ = true;
  }
  {
    std::unique_lock lock(mu_);
    // Out of pending_, an authenticated connection can no longer be evicted by new arrivals.
    std::erase_if(pending_, [&c](const auto& p2) { return p2.get() == &c; });
  }
  co_return info();
}

// ---------------------------------------------------------------------------------------
// Events

void Server::Broadcast(std::string_view event, const Value& data) {
  // Encoded once; every connection queues the same shared line.
  auto encoded = encodeEvent(event, data);
  if (!encoded) {
    Log(fmt::format("event {}: {}", event, encoded.error()));
    return;
  }
  encoded->push_back('\n');
  auto line = std::make_shared<const std::string>(std::move(*encoded));
  // A snapshot lets offer run outside mu_, which a close on the way (through forget) needs
  // exclusively.
  std::vector<std::shared_ptr<Conn>> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot.assign(conns_.begin(), conns_.end());
  }
  for (const auto& c : snapshot) {
    if (c->closed() || !c->isAuthed()) continue;
    c->offer(line);  // a full queue misses the event
  }
}

}  // namespace orvo::internal::rpc

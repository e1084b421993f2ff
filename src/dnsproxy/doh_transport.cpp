/*
 * Carries HTTP requests over a pool of TLS connections, each speaking HTTP/2 through nghttp2 or
 * HTTP/1.1, chosen by the ALPN result of its handshake. RoundTrip gets a slot from acquire, which
 * takes a free one from the pool or dials; at most one dial runs at a time until an HTTP/1.1
 * connection has been seen. The exchange then runs on the connection's own executor. The
 * transport's mu_ guards the pool and each connection's active, idleSince and dead; everything
 * else in a connection is touched only on its loop. Slots return through release, either from the
 * end of the response body or from a failed exchange, and idle connections beyond kMaxIdle or
 * kIdleClose are shut down.
 */
#include "dnsproxy/doh_transport.hpp"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <unordered_map>

#include "base/http1.hpp"
#include "base/notifier.hpp"
#include "base/scope_exit.hpp"

namespace orvo::dnsproxy {

using namespace std::chrono_literals;
using base::Call;
using base::Error;
using base::fail;
using base::Result;
using base::Task;
namespace asio = boost::asio;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Streams a server is assumed to take before its SETTINGS say otherwise.
constexpr size_t kAssumedStreams = 100;

}  // namespace

// ---- one connection ----

class dohTransport::conn {
 public:
  // idleSince starts at construction, so a connection that never carries an exchange is still
  // closed kIdleClose later by its watcher.
  conn(std::weak_ptr<dohTransport> owner, base::StreamPtr s)
      : ex(s->executor()),
        idleSince(base::Clock::now()),
        owner_(std::move(owner)),
        s_(std::move(s)),
        timer_(ex) {}
  virtual ~conn() = default;

  // Exchanges it carries at once.
  virtual size_t capacity() const = 0;
  // On its loop, its slot taken: sends req and gives the response, whose body gives the
  // slot back once it is read to its end or closed.
  virtual Task<Result<HTTPResponse>> exchange(std::shared_ptr<conn> self, Call call,
                                              HTTPRequest req) = 0;
  // On its loop: closes the connection; pending exchanges fail.
  virtual void shutdown() = 0;

  // The loop that owns the connection: the stream, the timer and all protocol state are used only
  // here, which is why RoundTrip, the bodies and the closers hop onto it with runOn or closeOn.
  const asio::any_io_executor ex;

  // Under the transport's mu_.
  size_t active = 0;
  // Set by release when active drops to 0; watch measures the idle stretch from it and release
  // evicts the smallest first.
  base::TimePoint idleSince{};
  // Once set, takeLocked skips the connection; release, forget and CloseIdleConnections set it as
  // they drop the connection from the pool.
  bool dead = false;
  // A ping was sent and its answer has not been read yet (read by tests from any thread).
  std::atomic<bool> awaitingPing{false};

 protected:
  // On its loop: ends the idle connection after kIdleClose; the HTTP/2 form also pings.
  // Whenever it wakes, the next wake is at most kIdleClose later, so an idle stretch that
  // began while it slept is measured in full.
  static Task<void> watch(std::shared_ptr<conn> self, Call call);
  // The time at which a ping is due or overdue (HTTP/2), and what to do then: false ends
  // the connection.
  virtual std::optional<base::TimePoint> pingDue() const { return std::nullopt; }
  // The HTTP/1.1 form never pings, and its pingDue is always empty, so this default is never
  // reached there.
  virtual Task<bool> onPing(std::shared_ptr<conn>) { co_return true; }

  // Idempotent through closed_. Cancelling the timer wakes the watcher so it sees closed_ and
  // leaves; forget takes the connection out of the pool under mu_, so it must not be called with
  // mu_ held.
  void closeStream() {
    if (closed_) return;
    closed_ = true;
    s_->close();
    timer_.cancel();
    if (auto o = owner_.lock()) o->forget(this);
  }

  // Weak, so the connections and their tasks do not keep the transport alive; every use locks it
  // and skips the pool bookkeeping once the transport is gone.
  std::weak_ptr<dohTransport> owner_;
  base::StreamPtr s_;
  base::Timer timer_;  // the watcher's
  bool closed_ = false;
};

// The hook shuts the connection down when the task group's call is cancelled, and the loop ends
// when the owner is gone. Every path out ends in shutdown, which does nothing on a second call.
Task<void> dohTransport::conn::watch(std::shared_ptr<conn> self, Call call) {
  auto ex = co_await asio::this_coro::executor;
  auto hook = call.onCancel(ex, [self] { self->shutdown(); });
  while (!self->closed_) {
    auto owner = self->owner_.lock();
    if (!owner) break;
    base::TimePoint now = base::Clock::now();
    base::TimePoint idleFrom = now;
    {
      std::lock_guard lock(owner->mu_);
      // A busy connection counts as idle from now, so the next wake is a full kIdleClose away and
      // its idle stretch is measured again once it is free.
      if (self->active == 0) idleFrom = self->idleSince;
    }
    owner.reset();
    if (idleFrom + kIdleClose <= now) break;
    base::TimePoint next = idleFrom + kIdleClose;
    auto ping = self->pingDue();
    // A ping that is due is handled without sleeping; continue then re-reads the state, since
    // onPing moved pingSent_ and thus pingDue.
    if (ping && *ping <= now) {
      bool alive = co_await self->onPing(self);
      if (!alive) break;
      continue;
    }
    if (ping) next = std::min(next, *ping);
    self->timer_.expires_at(next);
    // as_tuple keeps a cancelled wait from throwing; the timer is cancelled by closeStream, and
    // the loop condition then ends the watch.
    co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  self->shutdown();
}

// ---- HTTP/2 ----

class dohTransport::h2conn final : public dohTransport::conn,
                                   public std::enable_shared_from_this<h2conn> {
 public:
  h2conn(std::weak_ptr<dohTransport> owner, base::StreamPtr s)
      : conn(std::move(owner), std::move(s)) {}
  // The session holds callbacks into this object, so it is deleted only with it; start may have
  // failed before sess_ was made.
  ~h2conn() override {
    if (sess_ != nullptr) nghttp2_session_del(sess_);
  }

  // Sets the session up and starts its reader and watcher in tasks.
  base::Status start(const std::shared_ptr<h2conn>& self,
                     const std::shared_ptr<base::TaskGroup>& tasks);

  // Read by takeLocked under the transport's mu_ from any thread while onFrame stores it on the
  // loop, hence the atomic.
  size_t capacity() const override { return maxStreams_.load(std::memory_order_relaxed); }
  Task<Result<HTTPResponse>> exchange(std::shared_ptr<conn> self, Call call,
                                      HTTPRequest req) override;
  void shutdown() override;

 private:
  // Shared by exchange, the body and the nghttp2 callbacks; it outlives its place in streams_,
  // which onClose and shutdown clear, so a reader still sees ended and err.
  struct stream {
    int32_t id = 0;
    std::vector<uint8_t> request;  // the body to send
    size_t sent = 0;
    int status = 0;
    std::vector<base::HTTPHeader> headers;
    bool headersDone = false;
    std::string data;    // body bytes arrived and not read yet
    bool ended = false;  // the stream is closed: no more data
    Error err;           // why it ended early
    // After it is set, onData drops arriving data and hands its window straight back instead of
    // buffering it.
    bool given = false;  // the body was closed by its reader
    base::Notifier wake;  // notified on every change
  };
  class body;

  // With no ping outstanding one is due kPingAfter after the last frame of any kind; once one is
  // sent, the deadline becomes kPingWait after sending, at which point onPing gives up.
  std::optional<base::TimePoint> pingDue() const override {
    return pingSent_ ? *pingSent_ + kPingWait : lastFrame_ + kPingAfter;
  }
  Task<bool> onPing(std::shared_ptr<conn> self) override;
  static Task<void> readLoop(std::shared_ptr<h2conn> self, Call call);
  // Sends what the session has to send; one writer at a time, the others leave it to it.
  static Task<void> flush(std::shared_ptr<h2conn> self);
  // Has flush run once the loop has run what is ready now, in a task of the connection's
  // (unless a write runs or is due already): whether what is pending will be sent.
  bool flushSoon();
  static Task<void> flushLater(std::shared_ptr<h2conn> self);
  void fail(const Error& e);
  void giveUp(const std::shared_ptr<stream>& st);

  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* user);
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user);
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*);

  nghttp2_session* sess_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<stream>> streams_;
  // Starts at kAssumedStreams and follows the server's SETTINGS; the pool takes it as capacity.
  std::atomic<size_t> maxStreams_{kAssumedStreams};
  // True while a flush owns the stream's write side; other callers return at once and rely on that
  // flush's loop to pick up what they queued.
  bool writing_ = false;
  bool flushDue_ = false;  // flushLater is on its way
  // Updated by onFrame on every frame received, so any traffic postpones the next ping.
  base::TimePoint lastFrame_ = base::Clock::now();
  std::optional<base::TimePoint> pingSent_;
  // Weak so that spawning work after the transport's tasks are gone fails quietly instead of
  // keeping them alive.
  std::weak_ptr<base::TaskGroup> tasks_;
};

// The response body of one HTTP/2 stream; it holds the connection and the stream so both stay
// valid while a reader holds the body.
class dohTransport::h2conn::body final : public HTTPBody {
 public:
  body(std::shared_ptr<h2conn> c, std::shared_ptr<stream> st)
      : c_(std::move(c)), st_(std::move(st)) {}
  ~body() override { close(); }

  // Reads run on the connection's loop, whatever thread the caller is on.
  Task<Result<size_t>> read(Call call, asio::mutable_buffer buf) override {
    return base::runOn(c_->ex, readOn(c_, st_, std::move(call), buf));
  }
  // Runs at most once; giveUp on the loop resets the stream if it is still open, and the stream's
  // slot comes back through onClose.
  void close() override {
    if (closed_.exchange(true)) return;
    base::closeOn(c_->ex, [c = c_, st = st_] { c->giveUp(st); });
  }

 private:
  static Task<Result<size_t>> readOn(std::shared_ptr<h2conn> c, std::shared_ptr<stream> st,
                                     Call call, asio::mutable_buffer buf) {
    // Buffered bytes are returned before any end is reported, so data that arrived before the
    // stream closed is still read in full.
    for (;;) {
      if (!st->data.empty()) {
        size_t n = std::min(buf.size(), st->data.size());
        std::memcpy(buf.data(), st->data.data(), n);
        st->data.erase(0, n);
        // The window opens as the body is read, so a body nobody reads stops coming.
        if (!c->closed_) {
          // With automatic window updates off, consuming here and flushing the resulting
          // WINDOW_UPDATE is what lets the server send more.
          nghttp2_session_consume(c->sess_, st->id, n);
          co_await flush(c);
        }
        co_return n;
      }
      // A clean end reads as EOF; an early end carries the stream's error, e.g. "http2: connection
      // closed" from shutdown.
      if (st->ended) co_return base::fail(st->err ? st->err : base::ErrEOF());
      // A notify and the call's end both wake the wait, so the loop re-checks the data, the end
      // and the call each time.
      if (auto e = call.err()) co_return base::fail(e);
      (void)co_await st->wake.wait(call);
    }
  }

  std::shared_ptr<h2conn> c_;
  std::shared_ptr<stream> st_;
  std::atomic<bool> closed_{false};
};

// The nghttp2 callbacks and option objects are only needed while the session is created and are
// freed right after.
base::Status dohTransport::h2conn::start(const std::shared_ptr<h2conn>& self,
                                         const std::shared_ptr<base::TaskGroup>& tasks) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window updates are sent only as bodies are read (nghttp2_session_consume), which gives each
  // stream back-pressure.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // this is the user data handed to every callback, which is why they cast it back to h2conn.
  int rv = nghttp2_session_client_new2(&sess_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return base::fail(base::errorf("http2: {}", nghttp2_strerror(rv)));
  // Queues the client SETTINGS with server push off; the reader's first flush sends it with the
  // preface.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, settings, 1);
  // Stored before the tasks start, since flushSoon and giveUp spawn into it.
  tasks_ = tasks;
  tasks->spawn(ex, "doh http2 reader", readLoop(self, tasks->call()));
  tasks->spawn(ex, "doh http2 watcher", watch(self, tasks->call()));
  return base::ok();
}

// Called with the slot already counted in active; every path that returns without a stream in
// streams_ gives it back through release itself.
Task<Result<HTTPResponse>> dohTransport::h2conn::exchange(std::shared_ptr<conn> base, Call call,
                                                          HTTPRequest req) {
  auto self = std::static_pointer_cast<h2conn>(base);
  // A connection closed after it was taken from the pool: the slot goes back and the connection is
  // marked dead.
  if (self->closed_) {
    if (auto owner = self->owner_.lock()) owner->release(self, false);
    co_return base::fail(Error::New("http2: connection closed"));
  }
  auto st = std::make_shared<stream>();
  // The body moves into the stream because readBody pulls from it during later flushes, long after
  // this frame's request is gone.
  st->request = std::move(req.body);
  std::string path = pathOf(req.url);
  std::string authority = authorityOf(req.url);
  std::string length = std::to_string(st->request.size());
  // The fields point into req and the strings above (nghttp2 copies them when the request
  // is submitted); HTTP/2 names are lower case.
  auto field = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  std::vector<nghttp2_nv> nva;
  // Room for the four pseudo-headers and a possible content-length besides the request's own
  // headers.
  nva.reserve(req.headers.size() + 5);
  nva.push_back(field(":method", req.method));
  nva.push_back(field(":scheme", "https"));
  nva.push_back(field(":authority", authority));
  nva.push_back(field(":path", path));
  for (auto& h : req.headers) {
    // The names are lower-cased in place in this call's copy of the request, so the nghttp2 fields
    // can point at them.
    std::transform(h.name.begin(), h.name.end(), h.name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    nva.push_back(field(h.name, h.value));
  }
  // A request without a body sends no content-length at all.
  if (!st->request.empty()) nva.push_back(field("content-length", length));
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = readBody;
  // GET gets no data provider, so its HEADERS frame ends the stream; other methods send their body
  // through readBody, even an empty one.
  int32_t id = nghttp2_submit_request(self->sess_, nullptr, nva.data(), nva.size(),
                                      req.method == "GET" ? nullptr : &provider, st.get());
  // A failed submit leaves the connection usable, so the slot returns with reusable true.
  if (id < 0) {
    auto owner = self->owner_.lock();
    if (owner) owner->release(self, true);
    co_return base::fail(base::errorf("http2: {}", nghttp2_strerror(id)));
  }
  st->id = id;
  // From here onClose owns the slot: it erases the stream and releases it.
  self->streams_[id] = st;
  // Alone, the request is sent at once; beside others in flight it waits for the requests
  // made in this turn of the loop, and they go out in one write.
  if (self->streams_.size() == 1 || !self->flushSoon()) co_await flush(self);
  while (!st->headersDone && !st->ended && !call.done()) (void)co_await st->wake.wait(call);
  // Reached when the stream ended or the call ended before a final status arrived; giveUp resets a
  // stream still open so its slot comes back through onClose.
  if (!st->headersDone) {
    self->giveUp(st);
    if (auto e = call.err()) co_return base::fail(e);
    co_return base::fail(st->err ? st->err : base::ErrUnexpectedEOF());
  }
  HTTPResponse resp;
  resp.status = st->status;
  resp.reason = std::string(base::reasonPhrase(st->status));
  resp.headers = std::move(st->headers);  // complete: no more are taken once headersDone
  resp.body = std::make_shared<body>(self, st);
  co_return resp;
}

// Runs once per stream, whether the body was closed or the exchange gave up waiting.
void dohTransport::h2conn::giveUp(const std::shared_ptr<stream>& st) {
  if (st->given) return;
  st->given = true;
  // Only a stream still open on a live connection needs an RST_STREAM; the flush is spawned
  // because this runs from a body's close, which cannot await.
  if (!st->ended && !closed_) {
    nghttp2_submit_rst_stream(sess_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    if (auto t = tasks_.lock()) t->spawn(ex, "doh http2 flush", flush(shared_from_this()));
  }
}

// The only reader of the connection. Each read is fed to nghttp2, whose callbacks run inside
// mem_recv, and then whatever the session queued in reply (ACKs, window updates) is flushed.
Task<void> dohTransport::h2conn::readLoop(std::shared_ptr<h2conn> self, Call call) {
  auto ex = co_await asio::this_coro::executor;
  auto hook = call.onCancel(ex, [self] { self->shutdown(); });
  co_await flush(self);  // the preface and SETTINGS
  std::vector<uint8_t> buf(kReadChunk);
  while (!self->closed_) {
    auto n = co_await self->s_->readSome(asio::buffer(buf));
    if (!n) {
      self->fail(base::wrap(n.error(), "http2"));
      break;
    }
    // A negative result is a protocol error for the whole connection, so every open stream fails
    // with it.
    ssize_t rv = nghttp2_session_mem_recv(self->sess_, buf.data(), *n);
    if (rv < 0) {
      self->fail(base::errorf("http2: {}", nghttp2_strerror(static_cast<int>(rv))));
      break;
    }
    co_await flush(self);
    // nghttp2 wants neither once the session is finished, for example after the server's GOAWAY
    // has been handled; waiting for more reads would then wait forever.
    if (nghttp2_session_want_read(self->sess_) == 0 &&
        nghttp2_session_want_write(self->sess_) == 0) {
      self->fail(Error::New("http2: connection closed by the server"));
      break;
    }
  }
  self->shutdown();
}

// Collects all frames the session has ready into one buffer and writes them in one writeAll,
// looping until mem_send yields nothing.
Task<void> dohTransport::h2conn::flush(std::shared_ptr<h2conn> self) {
  // Returning on writing_ is safe because the active writer runs the outer loop again after each
  // write and so sends frames queued meanwhile.
  if (self->writing_ || self->closed_) co_return;
  self->writing_ = true;
  base::ScopeExit done([&self] { self->writing_ = false; });
  std::string out;
  for (;;) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(self->sess_, &data);
      if (n < 0) {
        self->fail(base::errorf("http2: {}", nghttp2_strerror(static_cast<int>(n))));
        self->shutdown();
        co_return;
      }
      // mem_send returns 0 when nothing is left; the inner loop may hand back several frames
      // before that.
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    // An empty batch ends the flush; so does a connection closed while the last write was awaited.
    if (out.empty() || self->closed_) co_return;
    if (auto w = co_await self->s_->writeAll(asio::buffer(out)); !w) {
      self->fail(base::wrap(w.error(), "http2"));
      self->shutdown();
      co_return;
    }
  }
}

// Returning false tells the caller to flush itself, because no task can be spawned once the
// transport's group is gone.
bool dohTransport::h2conn::flushSoon() {
  if (writing_ || flushDue_) return true;
  auto t = tasks_.lock();
  if (!t) return false;
  flushDue_ = true;
  t->spawn(ex, "doh http2 flush", flushLater(shared_from_this()));
  return true;
}

Task<void> dohTransport::h2conn::flushLater(std::shared_ptr<h2conn> self) {
  // Posting yields once to the loop, so requests submitted by other exchanges in the same turn
  // join this flush's write.
  co_await asio::post(self->ex, asio::use_awaitable);
  self->flushDue_ = false;
  co_await flush(self);
}

// Runs when pingDue has passed. If a ping is still unanswered, its kPingWait ran out and the
// connection is failed; otherwise a ping is sent and the watcher sleeps until its deadline.
Task<bool> dohTransport::h2conn::onPing(std::shared_ptr<conn> base) {
  auto self = std::static_pointer_cast<h2conn>(base);
  if (self->pingSent_) {
    self->fail(Error::New("http2: ping not answered"));
    co_return false;
  }
  // Set before flushing so pingDue moves to the ping's deadline; the ACK in onFrame clears it.
  self->pingSent_ = base::Clock::now();
  self->awaitingPing = true;
  nghttp2_submit_ping(self->sess_, NGHTTP2_FLAG_NONE, nullptr);
  co_await flush(self);
  co_return !self->closed_;
}

// Marks the streams ended but leaves them in streams_; the slots are released by onClose or
// shutdown.
void dohTransport::h2conn::fail(const Error& e) {
  for (auto& [id, st] : streams_) {
    if (st->ended) continue;
    st->ended = true;
    st->err = e;
    st->wake.notifyAll();
  }
}

// The open streams are copied and cleared first, so no callback reaching them afterwards releases
// a slot a second time.
void dohTransport::h2conn::shutdown() {
  if (closed_) return;
  fail(Error::New("http2: connection closed"));
  auto owner = owner_.lock();
  std::vector<std::shared_ptr<stream>> open;
  for (auto& [id, st] : streams_) open.push_back(st);
  streams_.clear();
  closeStream();
  if (owner) {
    // One release per stream still held, each with reusable false; together with the dial's or
    // exchange's count this brings active back down.
    for (size_t i = 0; i < open.size(); ++i) owner->release(shared_from_this(), false);
  }
}

// Called by nghttp2 inside mem_recv for each complete frame received; returning 0 keeps the
// session going.
int dohTransport::h2conn::onFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* self = static_cast<h2conn*>(user);
  self->lastFrame_ = base::Clock::now();
  switch (f->hd.type) {
    case NGHTTP2_PING:
      if ((f->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        self->pingSent_.reset();
        self->awaitingPing = false;
      }
      break;
    case NGHTTP2_SETTINGS:
      if ((f->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        // The server's stream limit becomes the capacity, clamped to 1 through 1048576: a limit of
        // 0 still allows one exchange, and 250 stays 250.
        self->maxStreams_.store(
            std::clamp<uint32_t>(nghttp2_session_get_remote_settings(
                                     self->sess_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
                                 1, 1u << 20),
            std::memory_order_relaxed);
      }
      break;
    case NGHTTP2_HEADERS: {
      auto it = self->streams_.find(f->hd.stream_id);
      if (it == self->streams_.end()) break;
      auto& st = *it->second;
      // onHeader has already filled status; a final status (200 or above) completes the head once,
      // while later HEADERS frames such as trailers change nothing.
      if (st.status >= 200 && !st.headersDone) {
        st.headersDone = true;
        st.wake.notifyAll();
      } else if (st.status < 200) {
        st.headers.clear();  // an informational response: the real one follows
        st.status = 0;
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

// Called for each header field of a received frame, before onFrame sees the frame as a whole.
int dohTransport::h2conn::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                                   size_t nlen, const uint8_t* value, size_t vlen, uint8_t,
                                   void* user) {
  auto* self = static_cast<h2conn*>(user);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto it = self->streams_.find(f->hd.stream_id);
  // Fields after the head is complete, such as trailers, are dropped.
  if (it == self->streams_.end() || it->second->headersDone) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), nlen);
  std::string_view v(reinterpret_cast<const char*>(value), vlen);
  if (n == ":status") {
    int code = 0;
    // Builds the status from its digits, e.g. "204" gives ((0*10+2)*10+0)*10+4 = 204.
    for (char ch : v) code = code * 10 + (ch - '0');
    it->second->status = code;
  } else if (!n.starts_with(':')) {
    it->second->headers.push_back(base::HTTPHeader{std::string(n), std::string(v)});
  }
  return 0;
}

// Called for each chunk of DATA received on a stream.
int dohTransport::h2conn::onData(nghttp2_session* sess, uint8_t, int32_t id, const uint8_t* data,
                                 size_t len, void* user) {
  auto* self = static_cast<h2conn*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end() || it->second->given) {
    nghttp2_session_consume(sess, id, len);  // nobody reads it: let the window open
    return 0;
  }
  // Data is buffered without bound, but the window stays closed until readOn consumes it, which
  // limits how much the server can send.
  it->second->data.append(reinterpret_cast<const char*>(data), len);
  it->second->wake.notifyAll();
  return 0;
}

// Called when nghttp2 closes a stream: after END_STREAM both ways, on an RST_STREAM, or as the
// session ends.
int dohTransport::h2conn::onClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  auto* self = static_cast<h2conn*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto st = it->second;
  // Erased before release so that shutdown, which walks streams_, cannot release this stream's
  // slot a second time.
  self->streams_.erase(it);
  if (!st->ended) {
    st->ended = true;
    // A non-zero code, from an RST_STREAM for example, is kept so the reader sees why; a clean
    // close leaves err empty and reads as EOF.
    if (code != NGHTTP2_NO_ERROR) {
      st->err =
          base::errorf("http2: stream closed with error code {}", nghttp2_http2_strerror(code));
    }
    st->wake.notifyAll();
  }
  // The stream is over, so its slot returns with the connection still reusable.
  if (auto owner = self->owner_.lock()) owner->release(self->shared_from_this(), true);
  return 0;
}

// nghttp2 pulls the request body through this in pieces of at most len bytes while a flush runs;
// once sent reaches the size, EOF ends the stream, which for an empty body happens at once.
ssize_t dohTransport::h2conn::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len,
                                       uint32_t* flags, nghttp2_data_source* src, void*) {
  auto* st = static_cast<stream*>(src->ptr);
  size_t n = std::min(len, st->request.size() - st->sent);
  std::memcpy(buf, st->request.data() + st->sent, n);
  st->sent += n;
  if (st->sent == st->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// ---- HTTP/1.1 ----

class dohTransport::h1conn final : public dohTransport::conn,
                                   public std::enable_shared_from_this<h1conn> {
 public:
  // Carries one exchange at a time over HTTP/1.1, reading with a fresh response parser per
  // exchange.
  h1conn(std::weak_ptr<dohTransport> owner, base::StreamPtr s)
      : conn(std::move(owner), std::move(s)) {}

  // Only the watcher runs in the background; all reading happens inside the exchange and its body.
  void start(const std::shared_ptr<h1conn>& self, const std::shared_ptr<base::TaskGroup>& tasks) {
    tasks->spawn(ex, "doh http1 watcher", watch(self, tasks->call()));
  }
  // One exchange at a time, so the pool dials another connection for each concurrent request.
  size_t capacity() const override { return 1; }
  Task<Result<HTTPResponse>> exchange(std::shared_ptr<conn> self, Call call,
                                      HTTPRequest req) override;
  void shutdown() override { closeStream(); }

 private:
  class body;
  // Reads from the connection into the parser until done() (or the head is complete when
  // headOnly), under call.
  static Task<base::Status> fill(std::shared_ptr<h1conn> self, Call call, bool headOnly);
  // Gives the exchange's slot back exactly once; a connection that cannot be reused is closed
  // before it leaves the pool.
  void finish(bool reusable) {
    if (released_) return;
    released_ = true;
    if (!reusable) closeStream();
    if (auto o = owner_.lock()) o->release(shared_from_this(), reusable);
  }

  // Made anew by each exchange; the body reads what it holds.
  std::unique_ptr<base::http1ResponseParser> parser_;
  std::string pending_;  // read and not yet parsed
  // Starts true and is cleared by each exchange, so finish releases only a slot that is taken.
  bool released_ = true;
};

class dohTransport::h1conn::body final : public HTTPBody {
 public:
  explicit body(std::shared_ptr<h1conn> c) : c_(std::move(c)) {}
  ~body() override { close(); }

  Task<Result<size_t>> read(Call call, asio::mutable_buffer buf) override {
    return base::runOn(c_->ex, readOn(c_, std::move(call), buf));
  }
  // The connection is reused only when the response was read to its end, nothing is left in the
  // parser's body and the server keeps the connection alive.
  void close() override {
    if (closed_.exchange(true)) return;
    // Unread body left: the connection cannot carry another exchange.
    base::closeOn(c_->ex, [c = c_] {
      c->finish(c->parser_ && c->parser_->is_done() && c->parser_->body.empty() &&
                c->parser_->keep_alive());
    });
  }

 private:
  // Fills the parser only when it has no body bytes to give, then hands out what it has; EOF
  // follows once the parser is done and drained.
  static Task<Result<size_t>> readOn(std::shared_ptr<h1conn> c, Call call,
                                     asio::mutable_buffer buf) {
    auto& p = *c->parser_;
    if (p.body.empty() && !p.is_done()) {
      if (auto st = co_await fill(c, call, false); !st) co_return base::fail(st.error());
    }
    if (!p.body.empty()) {
      size_t n = std::min(buf.size(), p.body.size());
      std::memcpy(buf.data(), p.body.data(), n);
      p.body.erase(0, n);
      co_return n;
    }
    co_return base::fail(base::ErrEOF());
  }

  std::shared_ptr<h1conn> c_;
  std::atomic<bool> closed_{false};
};

// The call is bound to the stream for the duration of the reads, so its deadline or cancellation
// ends a blocked read.
Task<base::Status> dohTransport::h1conn::fill(std::shared_ptr<h1conn> self, Call call,
                                              bool headOnly) {
  auto hook = base::bindContext(call, self->s_);
  if (!hook) co_return base::fail(hook.error());
  auto& p = *self->parser_;
  std::vector<char> buf(kReadChunk);
  for (;;) {
    // Unparsed bytes in pending_ go to the parser first, including those read along with the head.
    if (auto st = p.feedFrom(self->pending_); !st) co_return st;
    if (p.is_done() || (headOnly && p.is_header_done())) break;
    // Without headOnly any body bytes are enough: the body reader returns them before reading
    // more.
    if (!p.body.empty() && !headOnly) break;
    auto n = co_await self->s_->readSome(asio::buffer(buf));
    if (!n) {
      if (base::is(n.error(), base::ErrEOF())) {
        boost::beast::error_code ec;
        // The parser decides whether EOF is an acceptable end, e.g. for a body that runs until the
        // connection closes; if so, the next pass sees it done.
        p.put_eof(ec);
        if (!ec) continue;
        co_return base::fail(base::ErrUnexpectedEOF());
      }
      co_return base::fail(n.error());
    }
    self->pending_.append(buf.data(), *n);
  }
  // When reset reports the binding was used, or the stream's deadline cannot be cleared, the fill
  // fails with a timeout even though the parser got what it needed.
  bool untouched = hook->reset();
  if (!untouched || !self->s_->setDeadline(std::nullopt)) {
    co_return base::fail(ctxErr(call, base::ErrTimeout()));
  }
  co_return base::ok();
}

Task<Result<HTTPResponse>> dohTransport::h1conn::exchange(std::shared_ptr<conn> base, Call call,
                                                          HTTPRequest req) {
  auto self = std::static_pointer_cast<h1conn>(base);
  // Marks the slot taken, so each early return below can release it through finish.
  self->released_ = false;
  if (self->closed_) {
    self->finish(false);
    co_return base::fail(Error::New("http: connection closed"));
  }
  std::string head = toHTTP1(req);
  // eager mode is set on the parser before any bytes reach it.
  self->parser_ = std::make_unique<base::http1ResponseParser>();
  self->parser_->eager(true);
  // Leftovers of an earlier exchange are dropped along with its parser.
  self->pending_.clear();
  {
    auto hook = base::bindContext(call, self->s_);
    if (!hook) {
      self->finish(false);
      co_return base::fail(hook.error());
    }
    auto w = co_await self->s_->writeAll(asio::buffer(head));
    // The binding covers only the write; fill binds the call again for the reads.
    hook->reset();
    if (!w) {
      self->finish(false);
      co_return base::fail(ctxErr(call, w.error()));
    }
  }
  // Only the head is read here; the body is read on demand through the body object.
  if (auto st = co_await fill(self, call, true); !st) {
    self->finish(false);
    co_return base::fail(ctxErr(call, st.error()));
  }
  HTTPResponse resp;
  resp.status = self->parser_->status;
  resp.reason = self->parser_->reason;
  resp.headers = self->parser_->headers;
  resp.body = std::make_shared<body>(self);
  co_return resp;
}

// ---- the transport ----

dohTransport::dohTransport(std::shared_ptr<const upstreamSpec> spec,
                           std::shared_ptr<const dialer> d,
                           const Result<std::shared_ptr<const base::TlsClientContext>>& tls)
    : spec_(std::move(spec)), d_(std::move(d)), tasks_(std::make_shared<base::TaskGroup>()) {
  // A failed TLS context is kept rather than thrown, and each RoundTrip fails with it.
  if (tls) {
    tls_ = *tls;
  } else {
    tlsErr_ = tls.error();
  }
}

// Cancelling the group ends the readers and watchers; the pool is swapped out under mu_ and each
// connection is shut down on its own loop.
dohTransport::~dohTransport() {
  tasks_->cancelAll();
  std::vector<std::shared_ptr<conn>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(conns_);
  }
  for (auto& c : all) base::closeOn(c->ex, [c] { c->shutdown(); });
}

// The slot is taken on the caller's loop and the exchange then runs on the loop of the connection
// that was chosen.
Task<Result<HTTPResponse>> dohTransport::RoundTrip(Call call, HTTPRequest req) {
  if (tlsErr_) co_return base::fail(tlsErr_);
  auto self = shared_from_this();
  auto c = co_await acquire(self, call);
  if (!c) co_return base::fail(c.error());
  auto target = *c;
  co_return co_await base::runOn(target->ex, target->exchange(target, call, std::move(req)));
}

// Loops until it takes a slot, dials one itself, or the call ends. While a dial is in flight and
// no HTTP/1.1 connection has been seen, others wait for it, as one HTTP/2 connection can carry
// them all.
Task<Result<std::shared_ptr<dohTransport::conn>>> dohTransport::acquire(
    std::shared_ptr<dohTransport> self, Call call) {
  for (;;) {
    Call waitFor;
    Call::CancelFn raise;
    {
      std::lock_guard lock(self->mu_);
      if (auto c = self->takeLocked()) co_return c;
      if (self->dialing_ && !self->sawH1_) {
        waitFor = self->dialDone_;
      } else {
        self->dialing_ = true;
        // dialDone_ is a fresh call that raise cancels; waiters take its end as the signal that
        // the dial is over.
        std::tie(self->dialDone_, raise) = Call().withCancel();
      }
    }
    if (!raise) {
      // Another exchange dials: its connection may take this one too.
      auto ex = co_await asio::this_coro::executor;
      // either ends when the caller's call ends or, through the hook, when the dial is done; stop
      // releases it afterwards.
      auto [either, stop] = call.withCancel();
      auto hook = waitFor.onCancel(ex, stop);
      (void)co_await either.wait();
      hook.reset();
      stop();
      if (auto e = call.err()) co_return base::fail(ctxErr(call, e));
      // After a finished dial, the loop tries the pool again, and a failed dial leaves the next
      // waiter to dial anew.
      continue;
    }
    auto c = co_await dial(self, call);
    {
      std::lock_guard lock(self->mu_);
      self->dialing_ = false;
    }
    // Waiters are woken only after dialing_ is cleared, so a waiter that finds no slot can become
    // the next dialer.
    raise();
    co_return c;
  }
}

// Dials the stream, runs TLS on its loop within kHandshakeLimit, then builds a connection by ALPN
// and puts it in the pool already holding this exchange's slot.
Task<Result<std::shared_ptr<dohTransport::conn>>> dohTransport::dial(
    std::shared_ptr<dohTransport> self, Call call) {
  auto d = co_await self->d_->dialStream(call, self->spec_);
  if (!d) co_return base::fail(d.error());
  auto [hs, stop] = call.withTimeout(kHandshakeLimit);
  auto tls = co_await base::runOn(d->conn->executor(), base::tlsClient(hs, d->conn, self->tls_));
  if (!tls) {
    Error e = base::wrap(ctxErr(hs, tls.error()), "TLS handshake");
    stop();
    base::closeOn(d->conn);
    co_return base::fail(e);
  }
  stop();
  std::weak_ptr<dohTransport> owner = self;
  std::shared_ptr<h2conn> h2;
  std::shared_ptr<h1conn> h1;
  std::shared_ptr<conn> c;
  // Any protocol other than "h2", including none, means HTTP/1.1.
  if ((*tls)->alpnProtocol() == "h2") {
    c = h2 = std::make_shared<h2conn>(owner, *tls);
  } else {
    c = h1 = std::make_shared<h1conn>(owner, *tls);
  }
  {
    // In the pool with this exchange's slot taken before its tasks start.
    std::lock_guard lock(self->mu_);
    // Counting the slot before the tasks start keeps the watcher from seeing the new connection
    // idle and other acquirers from filling its only HTTP/1.1 slot.
    c->active = 1;
    if (h1) self->sawH1_ = true;
    self->conns_.push_back(c);
  }
  if (h1) {
    h1->start(h1, self->tasks_);
  } else if (auto st = h2->start(h2, self->tasks_); !st) {
    // A session that cannot be set up leaves the pool again as dead, and its TLS stream is closed
    // on its loop.
    self->release(c, false);
    base::closeOn(*tls);
    co_return base::fail(st.error());
  }
  co_return c;
}

// Under mu_: the first live connection with a free slot, in pool order, gets its count raised.
std::shared_ptr<dohTransport::conn> dohTransport::takeLocked() {
  for (auto& c : conns_) {
    if (!c->dead && c->active < c->capacity()) {
      ++c->active;
      return c;
    }
  }
  return nullptr;
}

// Closing happens after mu_ is released, on each connection's loop, because shutdown calls back
// into the pool through forget.
void dohTransport::release(const std::shared_ptr<conn>& c, bool reusable) {
  std::vector<std::shared_ptr<conn>> drop;
  {
    std::lock_guard lock(mu_);
    // The check keeps a second release of the same slot from wrapping the count below zero.
    if (c->active > 0) --c->active;
    if (!reusable) c->dead = true;
    // Only the change to zero restarts the idle clock.
    if (c->active == 0) c->idleSince = base::Clock::now();
    if (c->dead) {
      std::erase(conns_, c);
    }
    // At most kMaxIdle connections without an exchange: the longest idle go first.
    for (;;) {
      // Rebuilt on each pass because erasing from conns_ moves the elements the pointers point
      // into.
      std::vector<std::shared_ptr<conn>*> idle;
      for (auto& x : conns_) {
        if (x->active == 0) idle.push_back(&x);
      }
      if (idle.size() <= kMaxIdle) break;
      auto oldest = *std::min_element(idle.begin(), idle.end(), [](auto* a, auto* b) {
        return (*a)->idleSince < (*b)->idleSince;
      });
      (*oldest)->dead = true;
      drop.push_back(*oldest);
      // The pointer's offset from conns_.data() gives the index to erase; e.g. with kMaxIdle + 2
      // idle connections, two passes drop the two longest idle.
      conns_.erase(conns_.begin() + (oldest - conns_.data()));
    }
  }
  for (auto& x : drop) base::closeOn(x->ex, [x] { x->shutdown(); });
}

// Drops the pool's entry for a connection that closed itself, matched by address, so takeLocked
// can no longer pick it.
void dohTransport::forget(const conn* c) {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [c](const std::shared_ptr<conn>& x) {
    if (x.get() != c) return false;
    x->dead = true;
    return true;
  });
}

// Busy connections stay; the idle ones leave the pool under mu_ and are shut down on their own
// loops afterwards.
void dohTransport::CloseIdleConnections() {
  std::vector<std::shared_ptr<conn>> idle;
  {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [&](const std::shared_ptr<conn>& x) {
      if (x->active != 0) return false;
      x->dead = true;
      idle.push_back(x);
      return true;
    });
  }
  for (auto& x : idle) base::closeOn(x->ex, [x] { x->shutdown(); });
}

size_t dohTransport::connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

// Counts pool connections whose sent ping has not yet been answered; awaitingPing is atomic
// because the loop writes it outside mu_.
size_t dohTransport::pingsUnanswered() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(),
                                           [](const auto& c) { return c->awaitingPing.load(); }));
}

// Connections in the pool with no exchange in progress.
size_t dohTransport::idleConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->active == 0; }));
}

}  // namespace orvo::dnsproxy

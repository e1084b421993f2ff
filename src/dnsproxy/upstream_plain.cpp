/*
 * Speaks plain DNS over UDP, and DNS over TCP or TLS. plainUpstream::Exchange bounds the call by
 * its timeout, and exchangeUDP sends the packed query on a freshly dialled datagram socket. It
 * then reads datagrams into a pooled buffer until one answers the query. A set TC bit yields
 * ErrTruncated, which sends the same query to tcp_, a TCP twin of the spec without TLS, under the
 * same bounded call. streamUpstream frames the query, padded when TLS is in use, and takes a fresh
 * pooled connection or dials one. roundTrip binds the call to that connection for readWriteFrame
 * and returns a cleanly finished connection to the pool through put.
 */
#include "dnsproxy/upstream_plain.hpp"

#include <atomic>

#include "base/task.hpp"

namespace orvo::dnsproxy {

using base::Call;
using base::fail;
using base::Result;
using base::Task;
namespace asio = boost::asio;
namespace dns = base::dns;

namespace {

// Free buffers kept for the next exchanges; more go back to the allocator.
constexpr size_t kKeepBuffers = 16;

// free holds buffers that can be lent again, under mu. lent counts every buffer handed out,
// whether reused or new, and is not guarded by mu.
struct BufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<udpBuffer::Bytes>> free;
  std::atomic<size_t> lent{0};
};

BufferPool& bufferPool() {
  static auto* const pool = new BufferPool;  // lives on past static destruction
  return *pool;
}

// The socket of one UDP exchange, unbound and closed on every way out.
struct boundSocket {
  Call::Hook hook;
  base::PacketConnPtr conn;
  ~boundSocket() {
    hook.reset();
    conn->close();
  }
};

// The copy differs only in its protocol; plainUpstream uses it for the TCP fallback.
std::shared_ptr<const upstreamSpec> tcpTwin(const upstreamSpec& spec) {
  auto twin = std::make_shared<upstreamSpec>(spec);
  twin->proto = proto::tcp;
  return twin;
}

}  // namespace

Task<Result<dns::Message>> readWriteFrame(base::StreamPtr conn,
                                          std::shared_ptr<const std::vector<uint8_t>> frame,
                                          std::shared_ptr<const dns::Message> query) {
  if (auto w = co_await conn->writeAll(asio::buffer(*frame)); !w) co_return fail(w.error());
  std::array<uint8_t, 2> length{};
  if (auto r = co_await base::readFull(*conn, asio::buffer(length)); !r) co_return fail(r.error());
  // The length is big-endian: bytes 0x01 0x2c give 300.
  size_t n = size_t{length[0]} << 8 | length[1];
  if (n < dns::kHeaderLength) co_return fail(base::errorf("short response ({} bytes)", n));
  std::vector<uint8_t> body(n);
  if (auto r = co_await base::readFull(*conn, asio::buffer(body)); !r) co_return fail(r.error());
  auto answer = dns::unpack(body);
  if (!answer) co_return fail(base::wrap(answer.error(), "malformed response"));
  // On a stream, a mismatching frame fails the exchange; the UDP reader instead skips stray
  // datagrams.
  if (answer->header.id != query->header.id || !questionMatches(*query, *answer)) {
    co_return fail("response does not match the query");
  }
  co_return answer;
}

// ---- udpBuffer ----

udpBuffer udpBuffer::take() {
  auto& pool = bufferPool();
  // lent is raised before the lock and lowered in the destructor, so it counts new buffers as well
  // as reused ones.
  pool.lent.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      auto b = std::move(pool.free.back());
      pool.free.pop_back();
      return udpBuffer(std::move(b));
    }
  }
  return udpBuffer(std::make_unique<Bytes>());
}

size_t udpBuffer::inUse() { return bufferPool().lent.load(std::memory_order_relaxed); }

udpBuffer::~udpBuffer() {
  // A moved-from buffer holds nothing, so it neither lowers lent nor returns to the pool.
  if (!data_) return;
  auto& pool = bufferPool();
  pool.lent.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(pool.mu);
  // Past kKeepBuffers free buffers, data_ is freed when the destructor ends.
  if (pool.free.size() < kKeepBuffers) pool.free.push_back(std::move(data_));
}

// ---- streamUpstream ----

Task<Result<dns::Message>> streamUpstream::Exchange(Call call, dns::Message query) {
  auto self = shared_from_this();
  auto [bounded, cancel] = call.withTimeout(timeout_);
  auto answer = co_await exchange(self, bounded, std::move(query));
  cancel();
  co_return answer;
}

Task<Result<dns::Message>> streamUpstream::exchange(std::shared_ptr<streamUpstream> self,
                                                    Call call, dns::Message query) {
  // Padding is applied only over TLS; plain TCP frames carry the query as given.
  if (self->tls_) {
    auto padded = withPadding(query);
    if (!padded) co_return fail(padded.error());
    query = std::move(*padded);
  }
  auto packed = dns::pack(query);
  if (!packed) co_return fail(packed.error());
  // The frame and query are built once and shared, so a retry and roundTrip on the connection's
  // loop use the same bytes.
  auto frame = std::make_shared<std::vector<uint8_t>>();
  frame->reserve(2 + packed->size());
  frame->push_back(static_cast<uint8_t>(packed->size() >> 8));
  frame->push_back(static_cast<uint8_t>(packed->size()));
  frame->insert(frame->end(), packed->begin(), packed->end());
  auto q = std::make_shared<const dns::Message>(std::move(query));
  // There are at most two attempts. The second happens only after a reused connection failed on
  // the first attempt while the call still runs. dropIdle empties the pool so that the next get
  // dials, unless another exchange has put a connection back in the meantime.
  for (int attempt = 0;; ++attempt) {
    auto got = co_await get(self, call);
    if (!got) co_return fail(got.error());
    auto conn = got->conn;
    auto answer = co_await base::runOn(conn->executor(), roundTrip(self, call, conn, frame, q));
    // A pooled connection may have been closed by the server while it was idle: one more
    // try, on a new connection.
    if (answer || !got->reused || attempt > 0 || call.done()) co_return answer;
    self->dropIdle();
  }
}

Task<Result<streamUpstream::taken>> streamUpstream::get(std::shared_ptr<streamUpstream> self,
                                                        Call call) {
  base::StreamPtr reuse;
  std::vector<base::StreamPtr> stale;
  bool closed = false;
  {
    std::lock_guard lock(self->mu_);
    closed = self->closed_;
    auto now = base::Clock::now();
    // The newest entries are taken first. Each entry older than kIdleReuse is set aside to close,
    // and the search stops at the first fresh one.
    while (!closed && !self->idle_.empty()) {
      idleConn e = std::move(self->idle_.back());
      self->idle_.pop_back();
      if (now - e.since < kIdleReuse) {
        reuse = std::move(e.conn);
        break;
      }
      stale.push_back(std::move(e.conn));
    }
  }
  // Stale connections are closed after the lock is released, following the rule on mu_.
  for (const auto& s : stale) base::closeOn(s);
  if (closed) co_return fail(ErrUpstreamClosed());
  if (reuse) co_return taken{std::move(reuse), true};

  auto d = co_await self->d_->dialStream(call, self->spec_);
  if (!d) co_return fail(d.error());
  if (!self->tls_) co_return taken{std::move(d->conn), false};
  // The handshake runs on the new connection's loop. On failure the raw connection is closed and
  // the error is prefixed "TLS handshake".
  auto tls = co_await base::runOn(d->conn->executor(), base::tlsClient(call, d->conn, self->tls_));
  if (!tls) {
    base::closeOn(d->conn);
    co_return fail(base::wrap(ctxErr(call, tls.error()), "TLS handshake"));
  }
  co_return taken{std::move(*tls), false};
}

Task<Result<dns::Message>> streamUpstream::roundTrip(
    std::shared_ptr<streamUpstream> self, Call call, base::StreamPtr conn,
    std::shared_ptr<const std::vector<uint8_t>> frame, std::shared_ptr<const dns::Message> query) {
  // The call's end or deadline is tied to the connection. If that cannot be done, the connection
  // is closed unused.
  auto hook = base::bindContext(call, conn);
  if (!hook) {
    conn->close();
    co_return fail(ctxErr(call, hook.error()));
  }
  auto answer = co_await readWriteFrame(conn, frame, query);
  // untouched means the call's end never reached the connection. Only such a connection, once its
  // deadline is cleared, is pooled; any other is closed.
  bool untouched = hook->reset();
  if (!answer) {
    conn->close();
    co_return fail(ctxErr(call, answer.error()));
  }
  if (untouched && conn->setDeadline(std::nullopt)) {
    self->put(std::move(conn));
  } else {
    conn->close();
  }
  co_return answer;
}

void streamUpstream::put(base::StreamPtr conn) {
  {
    std::lock_guard lock(mu_);
    // When the upstream is closed or already holds kMaxIdle connections, the connection is closed
    // outside the lock.
    if (!closed_ && idle_.size() < kMaxIdle) {
      idle_.push_back(idleConn{std::move(conn), base::Clock::now()});
      return;
    }
  }
  base::closeOn(conn);
}

void streamUpstream::dropIdle() {
  std::vector<idleConn> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  for (const auto& e : idle) base::closeOn(e.conn);
}

void streamUpstream::Close() {
  {
    std::lock_guard lock(mu_);
    // closed_ is set before the pool is emptied, so a put that runs concurrently closes its
    // connection instead of pooling it.
    closed_ = true;
  }
  dropIdle();
}

// ---- plainUpstream ----

plainUpstream::plainUpstream(std::shared_ptr<const upstreamSpec> spec,
                             std::shared_ptr<const dialer> d, base::Duration timeout)
    : spec_(std::move(spec)),
      d_(std::move(d)),
      timeout_(timeout),
      tcp_(std::make_shared<streamUpstream>(tcpTwin(*spec_), d_, nullptr, timeout)) {}

Task<Result<dns::Message>> plainUpstream::Exchange(Call call, dns::Message query) {
  auto self = shared_from_this();
  auto [bounded, cancel] = call.withTimeout(timeout_);
  // The query is passed by reference so it remains for the TCP retry, where it is moved.
  auto answer = co_await exchangeUDP(self, bounded, query);
  // Only truncation leads to TCP, and under the same bounded call, so both tries share one
  // timeout.
  if (!answer && base::is(answer.error(), ErrTruncated())) {
    answer = co_await self->tcp_->Exchange(bounded, std::move(query));
  }
  cancel();
  co_return answer;
}

Task<Result<dns::Message>> plainUpstream::exchangeUDP(std::shared_ptr<plainUpstream> self,
                                                      Call call, const dns::Message& query) {
  auto packed = dns::pack(query);
  if (!packed) co_return fail(packed.error());
  auto d = co_await self->d_->dialDatagram(call, self->spec_);
  if (!d) co_return fail(d.error());
  auto hook = base::bindContext(call, d->conn);
  if (!hook) {
    d->conn->close();
    co_return fail(ctxErr(call, hook.error()));
  }
  // From here on, every return unbinds and closes the socket.
  boundSocket socket{std::move(*hook), d->conn};
  base::PacketAddr to = d->addr;
  auto sent = co_await socket.conn->writeTo(asio::buffer(*packed), to);
  if (!sent) co_return fail(ctxErr(call, sent.error()));

  // The buffer is taken only after the send succeeds and is returned to the pool on each return.
  auto buf = udpBuffer::take();
  for (;;) {
    auto got = co_await socket.conn->readFrom(asio::mutable_buffer(buf.data(), udpBuffer::kSize));
    if (!got) co_return fail(ctxErr(call, got.error()));
    const uint8_t* b = buf.data();
    size_t n = got->size;
    // Not an answer to this query: too short, another id, or no response at all.
    if (n < dns::kHeaderLength) continue;
    // The id is the first two header bytes, big-endian, and 0x80 of the third byte marks a
    // response. A query with id 0x1234 needs b[0]=0x12 and b[1]=0x34.
    if ((uint16_t{b[0]} << 8 | b[1]) != query.header.id || (b[2] & 0x80) == 0) continue;
    // The TC bit is tested before unpacking, so a truncated answer is never parsed.
    if ((b[2] & 0x02) != 0) co_return fail(ErrTruncated());
    auto answer = dns::unpack(std::span<const uint8_t>(b, n));
    // A malformed datagram carrying the right id fails the exchange rather than being skipped.
    if (!answer) co_return fail(base::wrap(answer.error(), "malformed response"));
    // When the question does not match, reading goes on until a datagram matches or the call's
    // deadline ends the read.
    if (questionMatches(query, *answer)) co_return answer;
  }
}

}  // namespace orvo::dnsproxy

#include "proxy/outbound/conn.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

#include "base/relay.hpp"
#include "base/task.hpp"

namespace orvo::proxy::outbound {

namespace {


// Whether the awaiting coroutine itself was cancelled (as opposed to a wake-up of ours,
// which also ends a timer wait with operation_aborted).
base::Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

bool passed(const std::optional<base::TimePoint>& t) { return t && base::Clock::now() >= *t; }

}  // namespace

// The timers are wake-up signals: a waiter arms one for its deadline (or never) and
// re-checks the state whenever the wait ends; whoever changes the state cancels the wait.
struct deadlineConn::State {
  explicit State(base::StreamPtr s)
      : inner(std::move(s)),
        readWake(inner->executor()),
        pumpWake(inner->executor()),
        writeWake(inner->executor()) {}

  base::StreamPtr inner;
  // The chunk the pump handed over; off is how much of it readers took. A chunk with
  // off > 0 is the remainder of a partial read.
  std::optional<base::PooledChunk> chunk;
  size_t off = 0;
  bool done = false;  // the pump has stopped; rerr says why
  base::Error rerr;
  bool closed = false;
  std::optional<base::TimePoint> rd;
  std::optional<base::TimePoint> wd;
  base::Timer readWake;   // the reader: a chunk, the pump's end, close, rd changed
  base::Timer pumpWake;   // the pump: its chunk taken, or close
  base::Timer writeWake;  // a write's watcher: wd changed

  bool holding() const { return chunk.has_value(); }
  void drop() {
    chunk.reset();  // the block goes back to the pool
    off = 0;
  }
  size_t take(asio::mutable_buffer buf) {
    size_t n = std::min(buf.size(), chunk->size - off);
    std::memcpy(buf.data(), chunk->buf.data() + off, n);
    off += n;
    if (off == chunk->size) {
      drop();
      pumpWake.cancel();
    }
    return n;
  }
};

deadlineConn::deadlineConn(base::StreamPtr inner)
    : StreamWrapper(inner), st_(std::make_shared<State>(std::move(inner))) {}

deadlineConn::~deadlineConn() { close(); }

std::shared_ptr<deadlineConn> newDeadlineConn(base::StreamPtr inner) {
  std::shared_ptr<deadlineConn> c(new deadlineConn(std::move(inner)));
  c->pump_.spawn(c->executor(), "deadlineConn pump", deadlineConn::pump(c->st_));
  return c;
}

base::Task<void> deadlineConn::pump(std::shared_ptr<State> st) {
  bool busy = false;  // the last chunk filled its buffer: read the next into a large one
  for (;;) {
    if (st->closed) {
      st->rerr = base::ErrClosed();
      break;
    }
    auto chunk = co_await base::readChunk(*st->inner, busy);
    if (!chunk) {
      st->rerr = chunk.error();
      break;
    }
    if (chunk->size == 0) continue;
    busy = chunk->size == chunk->buf.size();
    st->chunk.emplace(std::move(*chunk));
    st->off = 0;
    st->readWake.cancel();
    while (st->holding() && !st->closed) {
      st->pumpWake.expires_at(base::TimePoint::max());
      co_await st->pumpWake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (st->closed) {
      // A chunk nobody started on is dropped; the remainder of a partial read stays.
      if (st->off == 0) st->drop();
      st->rerr = base::ErrClosed();
      break;
    }
  }
  st->done = true;
  st->readWake.cancel();
}

std::optional<base::Result<size_t>> deadlineConn::tryReadSome(asio::mutable_buffer buf) {
  auto& st = *st_;
  if (st.holding() && st.off > 0) return st.take(buf);
  if (st.closed) return base::fail(base::ErrClosed());
  if (passed(st.rd)) return base::fail(base::ErrTimeout());
  if (st.holding()) return st.take(buf);
  if (st.done) return base::fail(st.rerr);
  return std::nullopt;
}

base::Task<base::Result<size_t>> deadlineConn::readSome(asio::mutable_buffer buf) {
  auto st = st_;
  if (buf.size() == 0) co_return 0;
  for (;;) {
    if (auto r = tryReadSome(buf)) co_return std::move(*r);
    st->readWake.expires_at(st->rd.value_or(base::TimePoint::max()));
    co_await st->readWake.async_wait(asio::as_tuple(asio::use_awaitable));
    bool gaveUp = co_await cancelled();
    if (gaveUp) co_return base::fail(base::ErrCanceled());
  }
}

base::Task<base::Status> deadlineConn::waitReadable() {
  auto st = st_;
  for (;;) {
    if (st->holding() || st->closed || st->done || passed(st->rd)) co_return base::ok();
    st->readWake.expires_at(st->rd.value_or(base::TimePoint::max()));
    co_await st->readWake.async_wait(asio::as_tuple(asio::use_awaitable));
    bool gaveUp = co_await cancelled();
    if (gaveUp) co_return base::fail(base::ErrCanceled());
  }
}

base::Task<bool> deadlineConn::watchWrite() {
  auto st = st_;
  for (;;) {
    if (passed(st->wd)) {
      close();
      co_return true;
    }
    st->writeWake.expires_at(st->wd.value_or(base::TimePoint::max()));
    co_await st->writeWake.async_wait(asio::as_tuple(asio::use_awaitable));
    bool gaveUp = co_await cancelled();
    if (gaveUp) co_return false;
  }
}

base::Task<base::Status> deadlineConn::writeAll(asio::const_buffer buf) {
  using namespace asio::experimental::awaitable_operators;
  auto st = st_;
  if (!st->wd) co_return co_await StreamWrapper::writeAll(buf);
  if (passed(st->wd)) co_return base::fail(base::ErrTimeout());
  auto r = co_await (StreamWrapper::writeAll(buf) || watchWrite());
  if (r.index() == 1) co_return base::fail(base::ErrTimeout());
  auto res = std::get<0>(std::move(r));
  if (!res && passed(st->wd)) co_return base::fail(base::ErrTimeout());
  co_return res;
}

void deadlineConn::close() {
  if (st_->closed) return;
  st_->closed = true;
  st_->readWake.cancel();
  st_->pumpWake.cancel();
  StreamWrapper::close();
}

base::Status deadlineConn::setReadDeadline(std::optional<base::TimePoint> t) {
  st_->rd = t;
  st_->readWake.cancel();
  return base::ok();
}

base::Status deadlineConn::setWriteDeadline(std::optional<base::TimePoint> t) {
  st_->wd = t;
  st_->writeWake.cancel();
  return base::ok();
}

size_t deadlineConn::buffered() const { return st_->holding() ? st_->chunk->size - st_->off : 0; }

}  // namespace orvo::proxy::outbound

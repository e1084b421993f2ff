/*
 * Provides an in-memory, bidirectional byte pipe whose two ends are coroutine streams over one
 * shared PipeCore. Each direction is a channel: a growable ring capped at bufferSize, plus EOF and
 * reader-gone flags. An end that must wait parks on a timer set to its deadline, and the other end
 * wakes it by cancelling that timer, after which the caller re-examines the state. A shared
 * operation counter can break an end at a chosen operation, and closing or destroying an end
 * finishes both directions and wakes everyone.
 */
#include "base/memory_pipe.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

namespace orvo::base {

namespace {

// A FIFO of bytes in a ring that grows on demand up to the pipe's buffer size, so an idle
// pipe holds little.
class ByteRing {
 public:
  size_t size() const { return size_; }

  // Appends up to n bytes, as many as fit under cap; returns how many.
  size_t write(const char* p, size_t n, size_t cap) {
    // Growth happens only when the request does not fit and capacity is below cap; if the ring is
    // still full afterwards, k is 0 and the writer must wait.
    if (size_ + n > data_.size() && data_.size() < cap) grow(std::min(size_ + n, cap), cap);
    size_t k = std::min(n, data_.size() - size_);
    if (k == 0) return 0;
    size_t tail = (head_ + size_) % data_.size();
    size_t first = std::min(k, data_.size() - tail);
    std::memcpy(data_.data() + tail, p, first);
    std::memcpy(data_.data(), p + first, k - first);
    size_ += k;
    return k;
  }

  // Takes up to n bytes from the front; returns how many.
  size_t read(char* p, size_t n) {
    size_t k = std::min(n, size_);
    if (k == 0) return 0;
    size_t first = std::min(k, data_.size() - head_);
    std::memcpy(p, data_.data() + head_, first);
    std::memcpy(p + first, data_.data(), k - first);
    size_ -= k;
    // An emptied ring restarts at offset 0, so later writes stay unsplit longer.
    head_ = size_ == 0 ? 0 : (head_ + k) % data_.size();
    return k;
  }

  void clear() {
    head_ = size_ = 0;
    // Swapping with an empty vector releases the storage, which setting the size to 0 alone would
    // keep.
    std::vector<char>().swap(data_);
  }

 private:
  void grow(size_t need, size_t cap) {
    // The new size doubles, with a 4096-byte floor, but never passes cap: a ring full at 4096 that
    // needs 5000 under a 65536 cap gets 8192.
    std::vector<char> bigger(std::min(cap, std::max({need, data_.size() * 2, size_t{4096}})));
    size_t n = size_;
    // Reading into the new buffer lays the old contents out in order from offset 0; read zeroes
    // size_, so it is restored below.
    read(bigger.data(), n);
    data_.swap(bigger);
    head_ = 0;
    size_ = n;
  }

  std::vector<char> data_;
  size_t head_ = 0;
  size_t size_ = 0;
};

Error brokenPipe() {
  return osError(boost::system::errc::make_error_code(boost::system::errc::broken_pipe), "write");
}

}  // namespace

// The state both ends share: one channel per direction.
class PipeCore {
 public:
  PipeCore(asio::any_io_executor e, PipeOptions o) : ex(std::move(e)), opts(std::move(o)) {
    // A buffer size of at least 1 lets every write make progress once the reader drains.
    opts.bufferSize = std::max<size_t>(opts.bufferSize, 1);
  }

  struct Channel {
    ByteRing buf;
    bool eof = false;         // the writer is done: the reader sees EOF after draining
    bool readerGone = false;  // the reader is gone: writes fail
  };

  asio::any_io_executor ex;
  PipeOptions opts;
  size_t ops = 0;
  Channel dir[2];  // dir[i] carries what end i writes
  // Raw back-pointers used only for waking; each end clears its own slot when destroyed.
  MemoryPipeEnd* ends[2] = {nullptr, nullptr};
};

MemoryPipeEnd::MemoryPipeEnd(std::shared_ptr<PipeCore> core, int side)
    : core_(std::move(core)), side_(side), readTimer_(core_->ex), writeTimer_(core_->ex) {}

MemoryPipeEnd::~MemoryPipeEnd() {
  if (!closed_) detach();
  core_->ends[side_] = nullptr;
}

asio::any_io_executor MemoryPipeEnd::executor() const { return core_->ex; }

size_t MemoryPipeEnd::operationCount() const { return core_->ops; }

size_t MemoryPipeEnd::buffered() const {
  if (closed_ || broken_) return 0;
  return core_->dir[1 - side_].buf.size();
}

Error MemoryPipeEnd::stopReason(Wait which) const {
  if (closed_) return ErrClosed();
  if (broken_) return broken_;
  const auto& dl = which == Wait::read ? readDeadline_ : writeDeadline_;
  // Checked after closed and broken, so those errors win over a passed deadline.
  if (dl && *dl <= Clock::now()) return ErrTimeout();
  return {};
}

Status MemoryPipeEnd::countOp() {
  size_t n = ++core_->ops;
  // failOp 0 disables injection; with failOp 3, the third counted operation on either end breaks
  // the end that makes it.
  if (core_->opts.failOp == 0 || n != core_->opts.failOp) return ok();
  broken_ = core_->opts.failWith;
  detach();
  return fail(broken_);
}

void MemoryPipeEnd::wake(Wait which) {
  // Only a parked waiter has a pending timer wait to cancel.
  if (which == Wait::read && readWaiting_) readTimer_.cancel();
  if (which == Wait::write && writeWaiting_) writeTimer_.cancel();
}

void MemoryPipeEnd::detach() {
  core_->dir[side_].eof = true;
  auto& in = core_->dir[1 - side_];
  in.readerGone = true;
  // Bytes still buffered for this end are dropped, and readerGone makes the peer's later writes
  // fail with a broken pipe.
  in.buf.clear();
  wake(Wait::read);
  wake(Wait::write);
  if (auto* peer = core_->ends[1 - side_]) {
    peer->wake(Wait::read);
    peer->wake(Wait::write);
  }
}

// Waiting is a wait on the direction's timer, set to the deadline (or forever): the peer
// wakes us by cancelling it, the deadline by expiring it, and the coroutine's cancellation
// slot by aborting it. Each way, the caller's loop looks at the state again. The caller
// checks for cancellation first: co_await in a cancelled coroutine throws.
Task<Status> MemoryPipeEnd::wait(Wait which) {
  bool reading = which == Wait::read;
  auto& timer = reading ? readTimer_ : writeTimer_;
  auto& waiting = reading ? readWaiting_ : writeWaiting_;
  timer.expires_at((reading ? readDeadline_ : writeDeadline_).value_or(TimePoint::max()));
  waiting = true;
  // as_tuple keeps cancel and abort from throwing; the outcome is read from the state afterwards.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  waiting = false;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return fail(ErrCanceled());
  co_return ok();
}

std::optional<Result<size_t>> MemoryPipeEnd::readNow(asio::mutable_buffer buf) {
  if (auto e = stopReason(Wait::read)) return fail(e);
  if (buf.size() == 0) return 0;
  auto& in = core_->dir[1 - side_];
  if (in.buf.size() > 0) {
    size_t want = buf.size();
    if (core_->opts.maxChunk > 0) want = std::min(want, core_->opts.maxChunk);
    size_t n = in.buf.read(static_cast<char*>(buf.data()), want);
    // Reading freed room, so a writer blocked on a full ring can continue.
    if (auto* peer = core_->ends[1 - side_]) peer->wake(Wait::write);
    return n;
  }
  // EOF is reported only once the buffered bytes are drained.
  if (in.eof) return fail(ErrEOF());
  return std::nullopt;
}

Task<Result<size_t>> MemoryPipeEnd::readSome(asio::mutable_buffer buf) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (auto st = countOp(); !st) co_return fail(st.error());
  for (;;) {
    if (auto r = readNow(buf)) co_return std::move(*r);
    if (cs.cancelled() != asio::cancellation_type::none) co_return fail(ErrCanceled());
    if (auto st = co_await wait(Wait::read); !st) co_return fail(st.error());
  }
}

std::optional<Result<size_t>> MemoryPipeEnd::tryReadSome(asio::mutable_buffer buf) {
  const auto& in = core_->dir[1 - side_];
  // A read that would have to wait returns nullopt before counting, so polling does not use up
  // failOp counts.
  bool wouldWait = !stopReason(Wait::read) && buf.size() > 0 && in.buf.size() == 0 && !in.eof;
  if (wouldWait) return std::nullopt;
  if (auto st = countOp(); !st) return fail(st.error());
  return readNow(buf);
}

Task<Status> MemoryPipeEnd::waitReadable() {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (auto e = stopReason(Wait::read)) co_return fail(e);
    const auto& in = core_->dir[1 - side_];
    if (in.buf.size() > 0 || in.eof) co_return ok();
    if (cs.cancelled() != asio::cancellation_type::none) co_return fail(ErrCanceled());
    if (auto st = co_await wait(Wait::read); !st) co_return fail(st.error());
  }
}

Task<Status> MemoryPipeEnd::writeAll(asio::const_buffer buf) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (auto st = countOp(); !st) co_return st;
  const char* p = static_cast<const char*>(buf.data());
  size_t done = 0;
  for (;;) {
    if (auto e = stopReason(Wait::write)) co_return fail(e);
    auto& out = core_->dir[side_];
    // Checked on every pass, so a peer that closes mid-write fails the rest of the write; a
    // zero-length write after closeWrite also fails.
    if (out.eof || out.readerGone) co_return fail(brokenPipe());
    if (done == buf.size()) co_return ok();
    size_t k = out.buf.write(p + done, buf.size() - done, core_->opts.bufferSize);
    if (k > 0) {
      done += k;
      // The reader is woken after each chunk, which lets a write larger than bufferSize flow
      // through as the reader drains.
      if (auto* peer = core_->ends[1 - side_]) peer->wake(Wait::read);
      continue;
    }
    if (cs.cancelled() != asio::cancellation_type::none) co_return fail(ErrCanceled());
    if (auto st = co_await wait(Wait::write); !st) co_return fail(st.error());
  }
}

Status MemoryPipeEnd::closeWrite() {
  if (closed_) return fail(ErrClosed());
  if (broken_) return fail(broken_);
  // Half-close: only this end's outgoing direction ends, and it can still read.
  core_->dir[side_].eof = true;
  if (auto* peer = core_->ends[1 - side_]) peer->wake(Wait::read);
  return ok();
}

void MemoryPipeEnd::close() {
  if (closed_) return;
  closed_ = true;
  detach();
}

Status MemoryPipeEnd::setReadDeadline(std::optional<TimePoint> t) {
  if (closed_) return fail(ErrClosed());
  readDeadline_ = t;
  wake(Wait::read);  // a waiter re-arms with the new deadline, or times out
  return ok();
}

Status MemoryPipeEnd::setWriteDeadline(std::optional<TimePoint> t) {
  if (closed_) return fail(ErrClosed());
  writeDeadline_ = t;
  wake(Wait::write);
  return ok();
}

std::pair<std::shared_ptr<MemoryPipeEnd>, std::shared_ptr<MemoryPipeEnd>> memoryPipe(
    asio::any_io_executor ex, PipeOptions opts) {
  auto core = std::make_shared<PipeCore>(std::move(ex), std::move(opts));
  auto a = std::make_shared<MemoryPipeEnd>(core, 0);
  auto b = std::make_shared<MemoryPipeEnd>(core, 1);
  // The ends register raw pointers while sharing the core, so the core outlives whichever end goes
  // first.
  core->ends[0] = a.get();
  core->ends[1] = b.get();
  return {std::move(a), std::move(b)};
}

}  // namespace orvo::base

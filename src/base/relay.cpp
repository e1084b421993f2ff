#include "base/relay.hpp"

#if defined(__linux__)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "base/file.hpp"

namespace orvo::base {

namespace {

std::atomic<size_t> buffersInUse{0};
std::atomic<uint64_t> buffersTaken{0};
std::atomic<uint64_t> splicedBytes{0};

// Set once this thread's cache is destroyed (thread exit): buffers given back later, from
// coroutine frames torn down after it, go straight to the allocator.
thread_local bool cacheGone = false;

// Buffers given back on this thread, kept for the next borrow. A few per loop cover the
// connections that move bytes at the same instant; the rest go back to the allocator.
// Large buffers go to busy streams only while fewer than kLargeLent are out on this loop,
// so a loop never ties up more than kLargeLent * 256 KiB in them.
class BufferCache {
 public:
  static constexpr size_t kKeep = 16;
  static constexpr size_t kKeepLarge = 4;
  static constexpr size_t kKeepDatagram = 4;
  static constexpr size_t kLargeLent = 16;
  ~BufferCache() {
    cacheGone = true;
    for (char* p : free_) delete[] p;
    for (char* p : freeLarge_) delete[] p;
    for (char* p : freeDatagram_) delete[] p;
  }
  char* take() { return takeFrom(free_, RelayBuffer::kSize); }
  char* takeDatagram() { return takeFrom(freeDatagram_, RelayBuffer::kDatagramSize); }
  // A large buffer when one may be lent, else null.
  char* takeLarge() {
    if (largeLent_ >= kLargeLent) return nullptr;
    ++largeLent_;
    return takeFrom(freeLarge_, RelayBuffer::kLargeSize);
  }
  void give(char* p, size_t size) {
    if (size == RelayBuffer::kDatagramSize) {
      if (freeDatagram_.size() < kKeepDatagram) {
        freeDatagram_.push_back(p);
      } else {
        delete[] p;
      }
      return;
    }
    bool large = size == RelayBuffer::kLargeSize;
    if (large && largeLent_ > 0) --largeLent_;
    auto& list = large ? freeLarge_ : free_;
    if (list.size() < (large ? kKeepLarge : kKeep)) {
      list.push_back(p);
    } else {
      delete[] p;
    }
  }

 private:
  static char* takeFrom(std::vector<char*>& list, size_t size) {
    if (list.empty()) return new char[size];
    char* p = list.back();
    list.pop_back();
    return p;
  }
  std::vector<char*> free_;
  std::vector<char*> freeLarge_;
  std::vector<char*> freeDatagram_;
  size_t largeLent_ = 0;
};

BufferCache& cache() {
  thread_local BufferCache c;
  return c;
}

#if defined(__linux__)
// Moving a busy stream between two sockets inside the kernel: splice(2) from the source
// socket into a pipe and from the pipe into the destination socket, so its bytes are never
// copied through the relay.

// Set once this thread's pipe cache is destroyed (thread exit).
thread_local bool pipesGone = false;

struct SplicePipe {
  int r = -1;
  int w = -1;
  size_t size = 0;     // what it holds at most
  bool large = false;  // grown to the large size: holds that share of the large-pipe bound
};

// The size of a pipe lent beyond the large-pipe bound: as large as a large relay buffer.
constexpr int kOrdinaryPipeSize = 256 * 1024;
// A large pipe's size where the system allows it.
constexpr size_t kLargePipeSize = 1024 * 1024;
// The kernel's default fs.pipe-user-pages-soft.
constexpr size_t kDefaultPipeUserPages = 16384;

// A number from a file of /proc/sys; 0 when it cannot be read.
size_t readProcNumber(const char* path) {
  auto text = readFile(path);
  if (!text) return 0;
  size_t v = 0;
  std::from_chars(text->data(), text->data() + text->size(), v);
  return v;
}

// The large pipes of the whole process. A pipe's pages count against its user's pipe
// allowance (fs.pipe-user-pages-soft) for as long as it exists, and beyond that allowance
// every new pipe of the user, in any program, is cut to two pages and cannot grow: so the
// bytes of large pipes, across every loop, stay within a bound well inside the allowance,
// and a stream that finds it taken splices through a pipe of the ordinary size.
struct LargePipes {
  std::atomic<size_t> size;   // a large pipe's size; 0: none are made
  std::atomic<size_t> limit;  // bytes all large pipes together may hold
  std::atomic<size_t> held{0};
  std::atomic<size_t> peak{0};

  LargePipes() {
    auto limits = defaultSplicePipeLimits();
    size = limits.size;
    limit = limits.limit;
  }
  // Takes a large pipe's share of the bound: its size, or 0 when the bound is reached.
  size_t reserve() {
    size_t want = size.load(std::memory_order_relaxed);
    if (want == 0) return 0;
    size_t cur = held.load(std::memory_order_relaxed);
    do {
      if (cur + want > limit.load(std::memory_order_relaxed)) return 0;
    } while (!held.compare_exchange_weak(cur, cur + want, std::memory_order_relaxed));
    size_t top = peak.load(std::memory_order_relaxed);
    while (cur + want > top &&
           !peak.compare_exchange_weak(top, cur + want, std::memory_order_relaxed)) {
    }
    return want;
  }
  void release(size_t share) { held.fetch_sub(share, std::memory_order_relaxed); }
  // Whether a loop may keep a large pipe it no longer uses: while the bound is less than
  // half taken (another loop's busy stream would want the share).
  bool roomy() const {
    return 2 * held.load(std::memory_order_relaxed) <= limit.load(std::memory_order_relaxed);
  }
};

LargePipes& largePipes() {
  static LargePipes l;
  return l;
}

void closePipe(const SplicePipe& p) {
  ::close(p.r);
  ::close(p.w);
  if (p.large) largePipes().release(p.size);
}

// Grows p to the large size when the bound has room and the system allows it; else p stays
// as it is.
void growPipe(SplicePipe& p) {
  auto& lp = largePipes();
  size_t share = lp.reserve();
  if (share == 0) return;
  int size = ::fcntl(p.w, F_SETPIPE_SZ, static_cast<int>(share));
  if (size <= 0 || static_cast<size_t>(size) != share) {
    // Refused (past the user's allowance, or pipe-max-size for a process without
    // CAP_SYS_RESOURCE), or another size than asked: the pipe keeps the ordinary size.
    if (size > 0) {
      int back = ::fcntl(p.w, F_SETPIPE_SZ, kOrdinaryPipeSize);
      p.size = static_cast<size_t>(back > 0 ? back : size);
    }
    lp.release(share);
    return;
  }
  p.size = share;
  p.large = true;
}

// Pipes given back on this thread, kept for the next busy stretch. At most kLent are out
// at once per loop, so a loop ties up at most 2 * (kLent + kKeep + kKeepLarge) descriptors in
// them; a stream that finds none free (or no descriptor left) copies through buffers
// instead. A lent pipe is grown to the large size while the process-wide bound allows
// (LargePipes); a large one given back is kept as it is while the bound is roomy, else shrunk
// to the ordinary size, which gives its share back.
class PipeCache {
 public:
  static constexpr size_t kKeep = 4;
  static constexpr size_t kKeepLarge = 2;
  static constexpr size_t kLent = 16;
  static constexpr int kSize = kOrdinaryPipeSize;
  ~PipeCache() {
    pipesGone = true;
    for (const auto& p : free_) closePipe(p);
    for (const auto& p : freeLarge_) closePipe(p);
  }
  std::optional<SplicePipe> take() {
    if (lent_ >= kLent) return std::nullopt;
    SplicePipe p;
    if (!freeLarge_.empty()) {
      p = freeLarge_.back();
      freeLarge_.pop_back();
    } else if (!free_.empty()) {
      p = free_.back();
      free_.pop_back();
      growPipe(p);
    } else {
      int fds[2];
      if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
      p.r = fds[0];
      p.w = fds[1];
      p.size = 0;
      growPipe(p);
      if (!p.large) {
        // As large as a large relay buffer where the system allows; else what it gives.
        int size = ::fcntl(p.w, F_SETPIPE_SZ, kSize);
        if (size <= 0) size = ::fcntl(p.w, F_GETPIPE_SZ);
        p.size = static_cast<size_t>(size > 0 ? size : 4096);
      }
    }
    ++lent_;
    return p;
  }
  // A pipe that still holds bytes (its stream failed) is closed, not kept.
  void give(SplicePipe p, bool empty) {
    if (lent_ > 0) --lent_;
    if (!empty) {
      closePipe(p);
      return;
    }
    if (p.large) {
      if (freeLarge_.size() < kKeepLarge && largePipes().roomy()) {
        freeLarge_.push_back(p);
        return;
      }
      int size = ::fcntl(p.w, F_SETPIPE_SZ, kSize);
      if (size <= 0) {
        closePipe(p);
        return;
      }
      largePipes().release(p.size);
      p.large = false;
      p.size = static_cast<size_t>(size);
    }
    if (free_.size() < kKeep) {
      free_.push_back(p);
    } else {
      closePipe(p);
    }
  }
  // Bytes of the large pipes kept for the next busy stream.
  size_t keptLarge() const {
    size_t n = 0;
    for (const auto& p : freeLarge_) n += p.size;
    return n;
  }

 private:
  std::vector<SplicePipe> free_;
  std::vector<SplicePipe> freeLarge_;
  size_t lent_ = 0;
};

PipeCache& pipes() {
  thread_local PipeCache c;
  return c;
}

// A pipe lent for one busy stretch of a direction, given back when the stretch ends.
class LentPipe {
 public:
  static std::optional<LentPipe> take() {
    if (pipesGone) return std::nullopt;
    auto p = pipes().take();
    if (!p) return std::nullopt;
    return LentPipe(*p);
  }
  LentPipe(LentPipe&& o) noexcept : held(o.held), p_(std::exchange(o.p_, SplicePipe{})) {}
  LentPipe& operator=(LentPipe&&) = delete;
  ~LentPipe() {
    if (p_.r < 0) return;
    if (pipesGone) {
      closePipe(p_);
    } else {
      pipes().give(p_, held == 0);
    }
  }
  const SplicePipe& pipe() const { return p_; }
  size_t held = 0;  // bytes in the pipe

 private:
  explicit LentPipe(SplicePipe p) : p_(p) {}
  SplicePipe p_;
};

// A splice into a socket cannot ask for MSG_NOSIGNAL: writing to a peer that has gone
// raises SIGPIPE. Only where that does not end the process (it ignores the signal, or
// catches it as the engine's signal watch does) is that a plain write error.
bool sigPipeHarmless() {
  struct sigaction sa {};
  return ::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL;
}

// A pipe for a busy direction between two sockets, when splice may carry it.
std::optional<LentPipe> splicePipeFor(Stream& dst, Stream& src) {
  if (src.spliceFd() < 0 || dst.spliceFd() < 0 || !sigPipeHarmless()) return std::nullopt;
  return LentPipe::take();
}

Error errnoError(const char* op) {
  return osError(boost::system::error_code(errno, boost::system::system_category()), op);
}

// Moves src's bytes to dst through the pipe while src has them: false once src has nothing
// for the moment (the pipe is empty then), true at src's end of stream. Waits only for dst
// to take more, and lets the loop run other work after every pipeful.
Task<Result<bool>> spliceStretch(Stream& dst, Stream& src, LentPipe& lp,
                                 std::atomic<uint64_t>* counter, uint64_t& total,
                                 TimePoint* activity) {
  const SplicePipe& p = lp.pipe();
  for (;;) {
    int in = src.spliceFd();
    if (in < 0) co_return fail(ErrClosed());
    ssize_t n = ::splice(in, nullptr, p.w, nullptr, p.size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) co_return false;
      co_return fail(errnoError("read"));
    }
    lp.held = static_cast<size_t>(n);
    src.splicedRead(lp.held);
    while (lp.held > 0) {
      int out = dst.spliceFd();
      if (out < 0) co_return fail(ErrClosed());
      ssize_t m =
          ::splice(p.r, nullptr, out, nullptr, lp.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return fail(errnoError("write"));
        if (auto st = co_await dst.waitWritable(); !st) co_return fail(st.error());
        continue;
      }
      lp.held -= static_cast<size_t>(m);
      dst.splicedWrite(static_cast<size_t>(m));
      total += static_cast<uint64_t>(m);
      splicedBytes.fetch_add(static_cast<uint64_t>(m), std::memory_order_relaxed);
      if (counter) counter->fetch_add(static_cast<uint64_t>(m), std::memory_order_relaxed);
    }
    if (activity) *activity = Clock::now();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}
#endif

// The slow half of readChunk, once a try found nothing: waits for readability without a
// buffer, then borrows one and reads: by a try first (the bytes are there now, so no trip
// through the loop), by readSome where the layer cannot try or the wake-up was early.
Task<Result<PooledChunk>> waitChunk(Stream& src, bool large = false) {
  if (auto st = co_await src.waitReadable(); !st) co_return fail(st.error());
  auto buf = large ? RelayBuffer::borrowLarge() : RelayBuffer::borrow();
  if (auto tried = src.tryReadSome(buf.buffer())) {
    if (!*tried) co_return fail(tried->error());
    co_return PooledChunk{std::move(buf), **tried};
  }
  auto n = co_await src.readSome(buf.buffer());
  if (!n) co_return fail(n.error());
  co_return PooledChunk{std::move(buf), *n};
}

// The copy loop; total counts what was written even when it fails, and activity, when
// given, is stamped after every write. readChunk's two halves are called here one by one,
// so a busy stream costs no coroutine frame per chunk. A read that fills its buffer says the
// source holds more: the next try borrows a large buffer, so a busy stream moves more per
// system call; the first read that comes up short takes it back to the ordinary size. On
// Linux a busy stream between two sockets moves inside the kernel instead (splice), until
// the source runs dry.
Task<Status> copyLoop(Stream& dst, Stream& src, std::atomic<uint64_t>* counter, uint64_t& total,
                      TimePoint* activity) {
  bool busy = false;
  for (;;) {
#if defined(__linux__)
    if (busy) {
      if (auto lp = splicePipeFor(dst, src)) {
        auto ended = co_await spliceStretch(dst, src, *lp, counter, total, activity);
        if (!ended) co_return fail(ended.error());
        if (*ended) co_return ok();
        busy = false;
        continue;
      }
    }
#endif
    auto chunk = tryReadChunk(src, busy);
    if (!chunk) chunk = co_await waitChunk(src);
    if (!*chunk) {
      if (is(chunk->error(), ErrEOF())) co_return ok();
      co_return fail(chunk->error());
    }
    auto& c = **chunk;
    busy = c.size == c.buf.size();
    if (auto st = co_await dst.writeAll(asio::buffer(c.buf.data(), c.size)); !st) co_return st;
    total += c.size;
    if (counter) counter->fetch_add(c.size, std::memory_order_relaxed);
    if (activity) *activity = Clock::now();
  }
}

struct RelayState {
  RelayState(StreamPtr x, StreamPtr y, const asio::any_io_executor& ex, bool firstEnd)
      : a(std::move(x)), b(std::move(y)), firstEndDecides(firstEnd), idle(ex) {}

  // Records how the relay ends: the first failure, or with firstEndDecides the first end
  // (why null: an end of stream).
  void settle(const Error& why) {
    if (firstEndDecides) {
      if (!decided) err = why;
      decided = true;
    } else if (!err) {
      err = why;
    }
  }
  // Records why and closes both streams, which ends both directions.
  void stop(const Error& why) {
    if (finished) return;
    settle(why);
    a->close();
    b->close();
  }

  StreamPtr a;
  StreamPtr b;
  const bool firstEndDecides;
  bool decided = false;
  Error err;
  uint64_t aToB = 0;
  uint64_t bToA = 0;
  int running = 2;
  bool finished = false;
  TimePoint lastActivity = Clock::now();
  Timer idle;
};

Task<void> direction(std::shared_ptr<RelayState> st, Stream& src, Stream& dst,
                     std::atomic<uint64_t>* counter, uint64_t& total, bool watchIdle) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto copied =
      co_await copyLoop(dst, src, counter, total, watchIdle ? &st->lastActivity : nullptr);
  if (!copied) {
    st->stop(copied.error());
  } else if (auto half = dst.closeWrite(); !half) {
    // The end of stream cannot be passed on; the peer would wait for it forever.
    st->stop(st->firstEndDecides ? Error() : wrap(half.error(), "half-close"));
  } else {
    st->settle(Error());
  }
  if (--st->running == 0) st->idle.cancel();
}

// Ends the relay with why once no byte moved for limit: the timer is armed for when the
// last activity grows that old, and looks again when it fires. A plain handler rather than
// a coroutine beside the two directions, so an idle relay holds one timer wait for it and no
// frame. The directions' end cancels it.
void watchIdle(std::shared_ptr<RelayState> st, Duration limit, Error why) {
  auto at = st->lastActivity + limit;
  if (at <= Clock::now()) {
    st->stop(why);
    return;
  }
  st->idle.expires_at(at);
  st->idle.async_wait([st, limit, why](const boost::system::error_code& ec) {
    if (ec || st->running == 0) return;
    watchIdle(st, limit, why);
  });
}

}  // namespace

RelayBuffer RelayBuffer::borrow() {
  buffersInUse.fetch_add(1, std::memory_order_relaxed);
  buffersTaken.fetch_add(1, std::memory_order_relaxed);
  return RelayBuffer(cacheGone ? new char[kSize] : cache().take(), kSize);
}

RelayBuffer RelayBuffer::borrowLarge() {
  char* p = cacheGone ? nullptr : cache().takeLarge();
  if (p == nullptr) return borrow();
  buffersInUse.fetch_add(1, std::memory_order_relaxed);
  buffersTaken.fetch_add(1, std::memory_order_relaxed);
  return RelayBuffer(p, kLargeSize);
}

RelayBuffer RelayBuffer::borrowDatagram() {
  buffersInUse.fetch_add(1, std::memory_order_relaxed);
  buffersTaken.fetch_add(1, std::memory_order_relaxed);
  return RelayBuffer(cacheGone ? new char[kDatagramSize] : cache().takeDatagram(), kDatagramSize);
}

void RelayBuffer::giveBack() noexcept {
  if (data_ == nullptr) return;
  char* p = std::exchange(data_, nullptr);
  if (cacheGone) {
    delete[] p;
  } else {
    cache().give(p, size_);
  }
  buffersInUse.fetch_sub(1, std::memory_order_relaxed);
}

size_t RelayBuffer::inUse() { return buffersInUse.load(std::memory_order_relaxed); }

uint64_t RelayBuffer::taken() { return buffersTaken.load(std::memory_order_relaxed); }

uint64_t relaySplicedBytes() { return splicedBytes.load(std::memory_order_relaxed); }

SplicePipeLimits defaultSplicePipeLimits() {
#if defined(__linux__)
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // No larger than a process without CAP_SYS_RESOURCE may ask for.
  size_t size = kLargePipeSize;
  if (size_t max = readProcNumber("/proc/sys/fs/pipe-max-size"); max > 0) {
    size = std::min(size, std::bit_floor(max));
  }
  if (size <= static_cast<size_t>(kOrdinaryPipeSize)) return {};
  // A quarter of the user's allowance (the lower of its limits that is set; the kernel's
  // default where neither is), so the process's large pipes leave the rest to its ordinary
  // pipes and to the user's other programs.
  size_t pages = 0;
  for (const char* limit :
       {"/proc/sys/fs/pipe-user-pages-soft", "/proc/sys/fs/pipe-user-pages-hard"}) {
    size_t n = readProcNumber(limit);
    if (n > 0 && (pages == 0 || n < pages)) pages = n;
  }
  if (pages == 0) pages = kDefaultPipeUserPages;
  return {size, pages * page / 4};
#else
  return {};
#endif
}

SplicePipeUse splicePipeUse() {
#if defined(__linux__)
  auto& lp = largePipes();
  return {lp.size.load(), lp.limit.load(), lp.held.load(), lp.peak.load(),
          pipesGone ? 0 : pipes().keptLarge()};
#else
  return {};
#endif
}

void setSplicePipeLimits(SplicePipeLimits limits) {
#if defined(__linux__)
  auto& lp = largePipes();
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  lp.size = limits.size == 0 ? 0 : std::bit_ceil(std::max(limits.size, page));
  lp.limit = limits.limit;
  lp.peak = lp.held.load();
#else
  (void)limits;
#endif
}

std::optional<Result<PooledChunk>> tryReadChunk(Stream& src, bool large) {
  auto buf = large ? RelayBuffer::borrowLarge() : RelayBuffer::borrow();
  auto n = src.tryReadSome(buf.buffer());
  if (!n) return std::nullopt;
  if (!*n) return fail(n->error());
  return PooledChunk{std::move(buf), **n};
}

Task<Result<PooledChunk>> readChunk(Stream& src, bool large) {
  if (auto chunk = tryReadChunk(src, large)) co_return std::move(*chunk);
  co_return co_await waitChunk(src, large);
}

Task<Result<uint64_t>> copyStream(Stream& dst, Stream& src, std::atomic<uint64_t>* counter) {
  uint64_t total = 0;
  if (auto st = co_await copyLoop(dst, src, counter, total, nullptr); !st) {
    co_return fail(st.error());
  }
  co_return total;
}

Task<RelayResult> relay(Call call, StreamPtr a, StreamPtr b, RelayOptions opts) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RelayState>(std::move(a), std::move(b), ex, opts.firstEndDecides);
  // The call's end stops the relay on the streams' own loop; the hook is gone before the
  // relay returns, and holds nothing of it.
  auto hook = call.onCancel(ex, [s = st.get(), call] { s->stop(call.err()); });
  // A cancelled caller must still collect both directions; no throwing on co_await.
  bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  bool idle = opts.idleTimeout > Duration::zero();
  auto ab = direction(st, *st->a, *st->b, opts.aToB, st->aToB, idle);
  auto ba = direction(st, *st->b, *st->a, opts.bToA, st->bToA, idle);
  Error idleError = opts.idleError ? opts.idleError : ErrTimeout();
  if (idle) watchIdle(st, opts.idleTimeout, idleError);
  co_await (std::move(ab) && std::move(ba));
  hook.reset();
  st->a->close();
  st->b->close();
  st->finished = true;

  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return RelayResult{st->aToB, st->bToA, st->err};
}

Task<RelayResult> relay(Call call, StreamPtr a, StreamPtr b) {
  RelayOptions opts;
  return relay(std::move(call), std::move(a), std::move(b), std::move(opts));
}

}  // namespace orvo::base

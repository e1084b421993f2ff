/*
 * Implements the UDP sessions: per-flow queues of copied payloads, filled by deliver and emptied
 * by Read, a read deadline built from cancellable calls, and the table from flow keys to sessions.
 * Payloads up to kPayloadBufSize use pooled buffers and larger ones use heap buffers. Each queued
 * item counts in the table's queued() counter, raised in deliver and lowered in release, which
 * caps all sessions together. A semaphore permit is released for each queued payload and once more
 * at end, so waiting readers always wake.
 */
#include "proxy/tun/udp.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace orvo::proxy::tun {

const base::Error& ErrReplyFamily() {
  static const base::Error e =
      base::Error::New("tun: reply address family differs from the session's");
  return e;
}

const base::Error& ErrDatagramTooLarge() {
  static const base::Error e = base::Error::New("tun: datagram too large");
  return e;
}

// Function-local statics, built on first use and shared by every session.
bufPool& payloadPool() {
  static bufPool p(kPayloadBufSize, 4096);
  return p;
}

bufPool& packetPool() {
  static bufPool p(kPacketBufSize, 256);
  return p;
}

namespace {

// The clock's ticks since its epoch, as last_ stores them; last() turns them back into a
// TimePoint.
int64_t udpNanos(base::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

// deadline

deadline::deadline() { std::tie(expire_, raise_) = base::Call::background().withCancel(); }

deadline::~deadline() { timer_.reset(); }

void deadline::lowerLocked() {
  // Only an expire_ that has already ended is replaced; one still pending stays, so a reader
  // holding it still sees a deadline set later.
  if (expire_.done()) std::tie(expire_, raise_) = base::Call::background().withCancel();
}

void deadline::set(base::TimePoint t) {
  std::lock_guard lock(mu_);
  // Once reset returns the timer's function is not running and never runs: a deadline that
  // just fired has raised the signal already.
  timer_.reset();
  timerCall_ = base::Call();
  if (t == base::TimePoint{}) {
    lowerLocked();
    return;
  }
  // A time not after now raises the current call at once and arms no timer.
  if (t <= base::Clock::now()) {
    raise_();
    return;
  }
  lowerLocked();
  std::tie(timerCall_, std::ignore) = base::Call::background().withDeadline(t);
  // The hook captures raise_ by value, so it raises the call that was current when it was armed.
  timer_ = timerCall_.onCancel([raise = raise_] { raise(); });
}

base::Call deadline::wait() {
  std::lock_guard lock(mu_);
  return expire_;
}

// udpSession

udpSession::udpSession(std::shared_ptr<udpOwner> owner, flowKey key, base::TimePoint now)
    : s_(std::move(owner)),
      key_(std::move(key)),
      meta_{"udp", key_.src, key_.dst},
      last_(udpNanos(now)) {}

udpSession::~udpSession() { drain(); }

base::TimePoint udpSession::last() const {
  return base::TimePoint(base::Duration(last_.load(std::memory_order_relaxed)));
}

void udpSession::release(item& it) {
  // Only payload-sized buffers go back to the pool; a larger heap buffer is freed by the reset.
  if (it.len <= kPayloadBufSize) payloadPool().put(std::move(it.buf));
  it.buf.reset();
  s_->udpSessions().queued().fetch_sub(1, std::memory_order_relaxed);
}

bool udpSession::popItem(item& out) {
  std::lock_guard lock(qmu_);
  if (head_ == queue_.size()) return false;
  out = std::move(queue_[head_++]);
  // The queue is a vector read from head_; it is cleared once fully read, so a pop never shifts
  // elements.
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  }
  return true;
}

bool udpSession::hasItem() {
  std::lock_guard lock(qmu_);
  return head_ < queue_.size();
}

void udpSession::drain() {
  std::vector<item> gone;
  {
    // Items are moved out under qmu_ and released after it, so release's counter update happens
    // outside the lock.
    std::lock_guard lock(qmu_);
    for (size_t i = head_; i < queue_.size(); ++i) gone.push_back(std::move(queue_[i]));
    queue_.clear();
    queue_.shrink_to_fit();
    head_ = 0;
  }
  for (auto& it : gone) release(it);
}

size_t udpSession::consume(item& it, std::span<uint8_t> buf) {
  // A payload longer than buf is cut short: 1500 bytes read into a 512-byte buffer return 512, and
  // the remaining 988 are dropped.
  const size_t n = std::min(it.len, buf.size());
  if (n > 0) std::memcpy(buf.data(), it.buf.get(), n);
  release(it);
  return n;
}

bool udpSession::deliver(std::span<const uint8_t> payload, base::TimePoint now) {
  // Updated before the checks, so even a refused datagram keeps the session from idling out.
  last_.store(udpNanos(now), std::memory_order_relaxed);
  if (ended()) return false;
  auto& queued = s_->udpSessions().queued();
  // The counter is raised first and lowered again if the limit is passed: at 32768 already queued,
  // the next call raises it to 32769 and undoes that.
  if (queued.fetch_add(1, std::memory_order_relaxed) + 1 > kUDPMaxQueued) {
    queued.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  item it;
  it.len = payload.size();
  it.buf = it.len <= kPayloadBufSize ? payloadPool().get() : bufPool::Buf(new uint8_t[it.len]);
  if (it.len > 0) std::memcpy(it.buf.get(), payload.data(), it.len);
  {
    std::unique_lock lock(qmu_);
    // The per-session limit of 128 is checked under qmu_; release undoes both the buffer and the
    // counter raised above.
    if (queue_.size() - head_ >= kUDPQueueLen) {
      lock.unlock();
      release(it);
      return false;
    }
    queue_.push_back(std::move(it));
  }
  items_.release();
  if (ended()) {
    // end() may have emptied the queue before this payload went in.
    drain();
    return false;
  }
  return true;
}

void udpSession::end(base::Error why) {
  // exchange makes the first caller the only one to end the session; why_ is written before the
  // release store of done_, so a reader seeing ended() also sees why_.
  if (ending_.exchange(true)) return;
  why_ = std::move(why);
  done_.store(true, std::memory_order_release);
  // The session leaves the table before its queue is drained, so get makes a fresh session for the
  // flow's next datagram.
  s_->udpSessions().remove(*this);
  drain();
  items_.release();  // wakes a waiting reader, which then sees the end
}

base::Task<base::Result<size_t>> udpSession::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (auto p = items_.tryAcquire()) {
      p.consume();
      item it;
      if (popItem(it)) co_return consume(it, buf);
      // A permit with no item is end's wake-up permit; it is released again so the next reader
      // also wakes.
      if (ended()) {
        items_.release();  // for the next reader
        co_return base::fail(why_);
      }
      continue;
    }
    if (ended()) co_return base::fail(why_);
    base::Call expire = dl_.wait();
    // An already-passed deadline fails before waiting; after a failed wait, end takes precedence
    // over the timeout in the error given.
    if (expire.done()) co_return base::fail(base::ErrTimeout());
    auto got = co_await expire.bound(items_.acquire());
    if (!got) {
      if (ended()) co_return base::fail(why_);
      if (expire.done()) co_return base::fail(base::ErrTimeout());
      co_return base::fail(got.error());
    }
    got->consume();
    item it;
    if (popItem(it)) co_return consume(it, buf);
    if (ended()) {
      items_.release();
      co_return base::fail(why_);
    }
  }
}

base::Task<base::Status> udpSession::WaitReadable() {
  auto self = shared_from_this();
  for (;;) {
    if (ended() || hasItem()) co_return base::ok();
    base::Call expire = dl_.wait();
    if (expire.done()) co_return base::fail(base::ErrTimeout());
    // A permit stands for a payload: taken to wait, given back for Read.
    auto got = co_await expire.bound(items_.acquire());
    if (!got) {
      if (ended()) co_return base::ok();
      if (expire.done()) co_return base::fail(base::ErrTimeout());
      co_return base::fail(got.error());
    }
  }
}

base::Result<size_t> udpSession::Write(std::span<const uint8_t> payload) {
  return WriteFrom(payload, key_.dst);
}

base::Result<size_t> udpSession::WriteFrom(std::span<const uint8_t> payload,
                                           const base::AddrPort& src) {
  // The reply goes from the unmapped source to the application's address; an IPv4-mapped IPv6
  // source counts as IPv4 for the family check.
  if (ended()) return base::fail(base::ErrClosed());
  const base::AddrPort from(src.addr().unmap(), src.port());
  if (from.addr().is4() != key_.src.addr().is4()) return base::fail(ErrReplyFamily());
  if (auto st = s_->sendUDP(from, key_.src, payload); !st) return base::fail(st.error());
  // Activity is recorded only for a datagram the stack accepted.
  last_.store(udpNanos(base::Clock::now()), std::memory_order_relaxed);
  return payload.size();
}

base::Status udpSession::SetReadDeadline(base::TimePoint t) {
  dl_.set(t);
  return base::ok();
}

base::Status udpSession::Close() {
  end(base::ErrClosed());
  return base::ok();
}

// udpTable

udpTable::found udpTable::get(const std::shared_ptr<udpOwner>& owner, const base::AddrPort& app,
                              const base::AddrPort& dst, base::TimePoint now) {
  flowKey key{app, dst};
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it != m_.end()) {
    // An ended session still in the table is replaced rather than returned.
    if (!it->second->ended()) return {it->second, false};
    m_.erase(it);
  }
  // A closed or full table (16384 sessions) gives an empty found.
  if (closed_ || m_.size() >= kUDPMaxSessions) return {};
  auto s = std::make_shared<udpSession>(owner, key, now);
  m_.emplace(std::move(key), s);
  ++total_;
  return {std::move(s), true};
}

void udpTable::remove(const udpSession& s) {
  std::lock_guard lock(mu_);
  // The pointer check keeps an old session's end from removing a newer session stored under the
  // same key.
  if (auto it = m_.find(s.key()); it != m_.end() && it->second.get() == &s) m_.erase(it);
}

udpSessionPtr udpTable::lookup(const base::AddrPort& app, const base::AddrPort& dst) {
  std::lock_guard lock(mu_);
  auto it = m_.find(flowKey{app, dst});
  return it == m_.end() ? nullptr : it->second;
}

void udpTable::sweep(base::TimePoint now, base::Duration idle) {
  std::vector<udpSessionPtr> old;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, s] : m_) {
      if (now - s->last() > idle) old.push_back(s);
    }
  }
  for (auto& s : old) {
    // Idleness is checked again outside the lock, since a deliver may have refreshed the session
    // meanwhile; end runs unlocked because it calls remove, which takes mu_.
    if (now - s->last() > idle) s->end(base::ErrEOF());
  }
}

void udpTable::closeAll() {
  std::vector<udpSessionPtr> all;
  {
    std::lock_guard lock(mu_);
    // closed_ is set in the same locked section that collects the sessions, so get makes no new
    // session while these end.
    closed_ = true;
    for (auto& [k, s] : m_) all.push_back(s);
  }
  for (auto& s : all) s->end(base::ErrEOF());
}

std::pair<uint64_t, uint64_t> udpTable::counts() {
  std::lock_guard lock(mu_);
  return {m_.size(), total_};
}

}  // namespace orvo::proxy::tun

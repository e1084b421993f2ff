/*
 * Buffers one forwarding channel's bytes between the session's loop and the stream's loop, with
 * mu_ guarding what both touch: the inbox, the outbox, the ends, the held-back mark and the
 * waiting mark. libssh's callbacks put up to kChannelBox bytes in the inbox and mark any excess as
 * held back; reads drain the inbox and kick the session's loop to refill it. Writes fill the
 * outbox up to kChannelBox and kick; writeOut swaps it into sending_, which only the session's
 * loop touches, and feeds that to the channel as the window allows. attach must run before any
 * read, write or close, since they use wake_.
 */
#include "proxy/outbound/ssh_channel_box.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvo::proxy::outbound::detail {

// ---- the session's loop ----

void sshChannelBox::append(const char* p, size_t n) {
  // Drops the consumed prefix only once it is at least half the buffer, so erasing stays cheap:
  // with 100 bytes and inOff_ 60, 40 bytes move to the front.
  if (inOff_ > 0 && inOff_ * 2 >= in_.size()) {
    in_.erase(0, inOff_);
    inOff_ = 0;
  }
  in_.append(p, n);
}

// Needs mu_ held. Clearing waiting_ gives one wake-up per wait, and later events stay silent until
// a waiter marks again; callers signal only after unlocking.
std::shared_ptr<base::Handoff> sshChannelBox::wakeLocked() {
  if (!waiting_ || !wake_) return nullptr;
  waiting_ = false;
  return wake_;
}

size_t sshChannelBox::deliver(const char* p, size_t n) {
  std::shared_ptr<base::Handoff> w;
  size_t take = 0;
  {
    std::lock_guard lock(mu_);
    size_t held = inHeld();
    // With held = kChannelBox - 10 and n = 25, take is 10: libssh keeps the other 15, and
    // heldBack_ tells refill to fetch them.
    take = held >= kChannelBox ? 0 : std::min<size_t>(n, kChannelBox - held);
    if (take > 0) {
      append(p, take);
      w = wakeLocked();
    }
    heldBack_ = take < n;
  }
  if (w) w->signal();
  return take;
}

void sshChannelBox::endOfData() {
  std::shared_ptr<base::Handoff> w;
  {
    std::lock_guard lock(mu_);
    // The first end is kept, so an earlier error is not replaced by EOF.
    if (!inEnd_) inEnd_ = base::ErrEOF();
    w = wakeLocked();
  }
  if (w) w->signal();
}

void sshChannelBox::refill(channel& c) {
  thread_local std::vector<char> tmp(64 * 1024);
  while (c.usable()) {
    size_t want = 0;
    {
      std::lock_guard lock(mu_);
      // Stops when libssh holds nothing more for the channel, or the inbox is full.
      if (!heldBack_ || inHeld() >= kChannelBox) return;
      want = std::min(tmp.size(), kChannelBox - inHeld());
    }
    auto n = c.read(tmp.data(), static_cast<uint32_t>(want));
    std::shared_ptr<base::Handoff> w;
    {
      std::lock_guard lock(mu_);
      if (n && *n > 0) {
        append(tmp.data(), *n);
        // A read that filled want may have left more behind; a shorter one drained libssh.
        heldBack_ = *n == want;
      } else {
        heldBack_ = false;  // nothing left: the end, if it came, may show now
        if (!n && !inEnd_) inEnd_ = n.error();
      }
      w = wakeLocked();
    }
    if (w) w->signal();
    // Only a read that filled want loops again.
    if (!n || *n == 0 || *n < want) return;
  }
}

bool sshChannelBox::writeOut(channel& c) {
  std::shared_ptr<base::Handoff> w;
  size_t wrote = 0;
  bool more = false;
  while (c.usable()) {
    if (sent_ == sending_.size()) {
      bool eof = false;
      {
        std::lock_guard lock(mu_);
        if (outErr_) break;
        sending_.clear();
        sent_ = 0;
        sending_.swap(out_);
        // Room for a waiting writer. A wake-up once taken is kept: the waiting mark is gone
        // with it, so losing it to a later swap of this turn would leave the stream's
        // waiters asleep for good.
        if (!sending_.empty()) {
          if (auto x = wakeLocked()) w = std::move(x);
        }
        eof = eofQueued_;
        if (sending_.empty()) std::string().swap(out_);  // an idle channel holds no buffer
      }
      if (sending_.empty()) {
        std::string().swap(sending_);
        // EOF goes out only after the outbox is empty, so it follows every queued byte, and only
        // once.
        if (eof && !eofSent_) {
          eofSent_ = true;
          if (auto s = c.sendEof(); !s) failWrites(s.error());
        }
        break;
      }
    }
    uint32_t window = c.window();
    if (window == 0) {
      more = true;  // the server's window adjustment brings it back
      break;
    }
    // Caps how much one turn hands libssh before its own buffer is pushed out without waiting.
    if (wrote >= kChannelBox) {
      // A lot went into the channel this turn: go on once it has sent it.
      auto f = c.flush();
      if (f == channel::flushed::failed) break;  // the connection's end follows
      if (f == channel::flushed::again) {
        more = true;
        break;
      }
      wrote = 0;
    }
    // With 100 KiB left and a 30 KiB window, 30 KiB is written.
    uint32_t take =
        static_cast<uint32_t>(std::min<size_t>({sending_.size() - sent_, window, 64 * 1024}));
    auto n = c.write(sending_.data() + sent_, take);
    if (!n) {
      failWrites(n.error());
      break;
    }
    sent_ += *n;
    wrote += *n;
  }
  if (w) w->signal();
  // true asks the caller to queue the channel for the session's next turn.
  return more;
}

void sshChannelBox::failWrites(base::Error err) {
  std::shared_ptr<base::Handoff> w;
  {
    std::lock_guard lock(mu_);
    // The first error is kept; pending output is dropped, and the woken writer sees outErr_.
    if (!outErr_) outErr_ = std::move(err);
    std::string().swap(out_);
    w = wakeLocked();
  }
  std::string().swap(sending_);
  sent_ = 0;
  if (w) w->signal();
}

void sshChannelBox::ended(const base::Error& err) {
  std::shared_ptr<base::Handoff> w;
  {
    std::lock_guard lock(mu_);
    // The connection's end closes both directions unless each already has its own error.
    if (!inEnd_) inEnd_ = err;
    heldBack_ = false;  // the channel's bytes go with the connection
    if (!outErr_) outErr_ = err;
    w = wakeLocked();
  }
  if (w) w->signal();
}

// ---- the stream's loop ----

void sshChannelBox::attach(asio::any_io_executor ex) {
  // Closed by close(), before the box goes.
  auto w = base::Handoff::makeRepeating(std::move(ex), [this] { waiters_.notifyAll(); });
  std::lock_guard lock(mu_);
  wake_ = std::move(w);
}

base::Task<base::Result<size_t>> sshChannelBox::read(asio::mutable_buffer buf) {
  if (closed_) co_return base::fail(base::ErrClosed());
  if (buf.size() == 0) co_return size_t{0};
  for (;;) {
    if (closed_) co_return base::fail(base::ErrClosed());
    if (auto r = take(buf, true)) co_return std::move(*r);
    bool more = co_await waiters_.wait();
    if (!more) co_return base::fail(base::ErrCanceled());
  }
}

base::Task<base::Status> sshChannelBox::write(asio::const_buffer buf) {
  const auto* p = static_cast<const char*>(buf.data());
  size_t left = buf.size();
  if (closed_) co_return base::fail(base::ErrClosed());
  if (halfClosed_) co_return base::fail("ssh: write after the end of data was sent");
  while (left > 0) {
    if (closed_) co_return base::fail(base::ErrClosed());
    size_t n = 0;
    base::Error err;
    {
      std::lock_guard lock(mu_);
      if (outErr_) {
        err = outErr_;
      } else if (out_.size() < kChannelBox) {
        n = std::min(left, kChannelBox - out_.size());
        out_.append(p, n);
      } else {
        // Marked under mu_, so writeOut's next swap, which frees room, wakes this writer.
        waiting_ = true;
      }
    }
    if (err) co_return base::fail(err);
    if (n > 0) {
      // The session's loop runs the channel's service, which calls writeOut.
      kick_->signal();
      p += n;
      left -= n;
      continue;
    }
    bool more = co_await waiters_.wait();
    if (!more) co_return base::fail(base::ErrCanceled());
  }
  co_return base::ok();
}

base::Status sshChannelBox::closeWrite() {
  if (closed_) return base::fail(base::ErrClosed());
  halfClosed_ = true;
  {
    std::lock_guard lock(mu_);
    eofQueued_ = true;
  }
  kick_->signal();
  return base::ok();
}

bool sshChannelBox::close() {
  if (closed_) return false;
  closed_ = true;
  // No wake-up reaches waiters_ afterwards; the pending reads and writes are woken here instead
  // and find closed_.
  wake_->close();
  waiters_.notifyAll();  // pending operations see the close
  return true;
}

base::Task<base::Status> sshChannelBox::waitReadable() {
  for (;;) {
    // A close counts as readable, so the following read reports ErrClosed.
    if (closed_) co_return base::ok();
    if (readable()) co_return base::ok();
    bool more = co_await waiters_.wait();
    if (!more) co_return base::fail(base::ErrCanceled());
  }
}

std::optional<base::Result<size_t>> sshChannelBox::tryRead(asio::mutable_buffer buf) {
  if (closed_) return base::fail(base::ErrClosed());
  return take(buf, false);
}

std::optional<base::Result<size_t>> sshChannelBox::take(asio::mutable_buffer buf, bool wait) {
  if (buf.size() == 0) return size_t{0};
  size_t n = 0;
  bool refill = false;
  base::Error end;
  {
    std::lock_guard lock(mu_);
    // Data comes first, then held-back bytes, and only then the end, so an end never passes bytes
    // libssh still holds. tryRead passes wait false and leaves waiting_ alone.
    if (size_t held = inHeld(); held > 0) {
      n = std::min(buf.size(), held);
      std::memcpy(buf.data(), in_.data() + inOff_, n);
      inOff_ += n;
      if (inOff_ == in_.size()) {
        std::string().swap(in_);  // an idle channel holds no buffer
        inOff_ = 0;
      }
      // Refills once the inbox drops below half, not on every read.
      refill = heldBack_ && inHeld() < kChannelBox / 2;
    } else if (heldBack_) {
      refill = true;
      waiting_ = waiting_ || wait;
    } else if (inEnd_) {
      end = inEnd_;
    } else {
      waiting_ = waiting_ || wait;
    }
  }
  if (refill) kick_->signal();
  if (n > 0) return n;
  if (end) return base::fail(end);
  return std::nullopt;
}

bool sshChannelBox::readable() {
  bool refill = false;
  {
    std::lock_guard lock(mu_);
    // The end counts only once no bytes are held back.
    if (inHeld() > 0 || (inEnd_ && !heldBack_)) return true;
    refill = heldBack_;
    waiting_ = true;
  }
  if (refill) kick_->signal();
  return false;
}

}  // namespace orvo::proxy::outbound::detail

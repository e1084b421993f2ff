// An SSH channel's inbox and outbox: where the channel's stream, on the loop that opened it,
// meets the SSH session's loop. No libssh here: the session's side reaches the channel
// through sshChannelBox::channel.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/handoff.hpp"
#include "base/notifier.hpp"

namespace orvo::proxy::outbound::detail {

namespace asio = boost::asio;

// What a channel's inbox (bytes for the reader) and outbox (bytes for the server) hold at
// most; past the inbox, the channel keeps the bytes and its window holds the server back.
constexpr size_t kChannelBox = 256 * 1024;

// The session's loop fills the inbox as the channel's bytes come and drains the outbox into
// the channel; the stream takes from the one and adds to the other under the box's lock, so
// neither side waits for a trip to the other loop. Each side wakes the other through a
// repeating handoff: the kick runs the session's service of the box (refill, writeOut) on
// its loop, the wake-up wakes the stream's waiters on theirs. The stream marks itself as
// waiting in the same look that found nothing to do; the session's side takes the wake-up
// (clearing the mark) when it changes something, and posts it once it has let the lock go.
// A wake-up once taken is kept until it is posted, however many times one turn empties the
// outbox.
class sshChannelBox {
 public:
  // The channel as the session's loop sees it: libssh's, or a test's.
  class channel {
   public:
    enum class flushed { done, again, failed };
    virtual ~channel() = default;
    // Whether it can still be used (not freed, its connection not ended).
    virtual bool usable() const = 0;
    // What the server's window takes now.
    virtual uint32_t window() = 0;
    // Hands it up to n bytes; how many it took, or the error writes fail with.
    virtual base::Result<size_t> write(const char* p, uint32_t n) = 0;
    // Lets what it was handed go out before more: done, again (no room for it yet), or
    // failed (the connection's end follows).
    virtual flushed flush() = 0;
    // Sends the end of data.
    virtual base::Status sendEof() = 0;
    // Up to n of the bytes it kept back for want of room in the inbox (0: none left), or the
    // error it broke with.
    virtual base::Result<size_t> read(char* p, uint32_t n) = 0;
  };

  sshChannelBox() = default;
  sshChannelBox(const sshChannelBox&) = delete;
  sshChannelBox& operator=(const sshChannelBox&) = delete;

  // ---- the session's loop ----

  // The handoff that runs the session's service of the box on its loop; set before the
  // stream's side starts.
  void setKick(std::shared_ptr<base::Handoff> kick) { kick_ = std::move(kick); }
  const std::shared_ptr<base::Handoff>& kick() const { return kick_; }
  // Takes into the inbox what fits of n bytes that came for the channel; how many. The
  // channel keeps the rest, and refill takes it once the reader made room.
  size_t deliver(const char* p, size_t n);
  // The end of data, or the server's close (which may come without one).
  void endOfData();
  // Takes what the channel kept back into the inbox, as far as there is room.
  void refill(channel& c);
  // Hands the channel the outbox as its window allows; the end of data after the last
  // byte. Whether something is left for later (the window shut, or no room to flush).
  bool writeOut(channel& c);
  // The connection ended with err: reads give it after what the inbox holds (unless the end
  // of data came first), writes fail with it.
  void ended(const base::Error& err);

  // ---- the stream's loop ----

  // The stream's side starts on ex: from now on its waits are woken from the session's
  // loop.
  void attach(asio::any_io_executor ex);
  // A stream's readSome, writeAll (which returns once its bytes are in the outbox, as a
  // socket's send buffer), closeWrite, waitReadable and tryReadSome.
  base::Task<base::Result<size_t>> read(asio::mutable_buffer buf);
  base::Task<base::Status> write(asio::const_buffer buf);
  base::Status closeWrite();
  base::Task<base::Status> waitReadable();
  std::optional<base::Result<size_t>> tryRead(asio::mutable_buffer buf);
  // Ends the stream's side: pending operations see the close, the session's loop wakes it no
  // more. True the first time, when the session's side is to let the channel go.
  bool close();

 private:
  size_t inHeld() const { return in_.size() - inOff_; }
  void append(const char* p, size_t n);
  // Under mu_: the wake-up to post (after the lock) when the stream waits.
  std::shared_ptr<base::Handoff> wakeLocked();
  // Writes fail from now on; what was queued is dropped.
  void failWrites(base::Error err);
  // Bytes from the inbox, the end once it is empty, or nullopt (marked as waiting when wait
  // is set, in the same look, so no wake-up falls between).
  std::optional<base::Result<size_t>> take(asio::mutable_buffer buf, bool wait);
  // Whether a read would not wait; marks the stream as waiting otherwise.
  bool readable();

  // ---- the session's loop only ----
  std::string sending_;  // taken from the outbox, handed to the channel as its window allows
  size_t sent_ = 0;
  bool eofSent_ = false;
  std::shared_ptr<base::Handoff> kick_;  // set before the stream's side starts

  // ---- the stream's loop only ----
  bool closed_ = false;
  bool halfClosed_ = false;
  base::Notifier waiters_;

  // ---- shared, under mu_ ----
  std::mutex mu_;
  std::string in_;  // bytes for the reader, from inOff_ on
  size_t inOff_ = 0;
  bool heldBack_ = false;  // the channel keeps bytes the inbox had no room for
  base::Error inEnd_;      // what a read gives once the inbox is empty: ErrEOF or the end's error
  std::string out_;        // bytes for the server
  bool eofQueued_ = false;
  base::Error outErr_;    // what writes fail with
  bool waiting_ = false;  // the stream waits for a change
  std::shared_ptr<base::Handoff> wake_;
};

}  // namespace orvo::proxy::outbound::detail

// Moving bytes between streams: the copy loop and the two-way relay the engine and the
// local proxy build on.
//
// An idle connection holds no relay buffer: each direction borrows a buffer from a pool
// (32 KiB; 256 KiB while the stream is busy), reads what is there without waiting
// (Stream::tryReadSome), writes it and gives the buffer back; when nothing is there it gives
// the buffer back first and waits until the source is readable (Stream::waitReadable). On
// Linux a busy stream between two sockets (Stream::spliceFd) moves inside the kernel through
// a pipe from a per-loop pool (splice; 1 MiB pipes within a process-wide bound, 256 KiB
// past it), where SIGPIPE does not end the process (ignored, or caught as the engine does);
// elsewhere, and for every other stream, it is copied through the buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/call.hpp"
#include "base/stream.hpp"

namespace orvo::base {

// A buffer lent by the relay pool; given back when destroyed. Move-only.
class RelayBuffer {
 public:
  static constexpr size_t kSize = 32 * 1024;
  static constexpr size_t kLargeSize = 256 * 1024;
  // Any UDP datagram fits.
  static constexpr size_t kDatagramSize = 64 * 1024;

  // Takes a kSize buffer from the calling thread's pool (each event loop is one thread, so
  // no lock), or allocates one. Give it back on the same loop.
  static RelayBuffer borrow();
  // A kLargeSize buffer for a busy stream while this loop lends fewer than 16 of them, else
  // as borrow().
  static RelayBuffer borrowLarge();
  // A kDatagramSize buffer, for a datagram relay that moves one datagram at a time (each
  // loop keeps a few for reuse).
  static RelayBuffer borrowDatagram();
  // Buffers lent out now, across the process.
  static size_t inUse();
  // Buffers lent out so far, across the process (a test counts what a stretch of work took).
  static uint64_t taken();

  RelayBuffer(RelayBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
  RelayBuffer& operator=(RelayBuffer&& o) noexcept {
    if (this != &o) {
      giveBack();
      data_ = std::exchange(o.data_, nullptr);
      size_ = o.size_;
    }
    return *this;
  }
  RelayBuffer(const RelayBuffer&) = delete;
  ~RelayBuffer() { giveBack(); }

  char* data() const { return data_; }
  size_t size() const { return size_; }
  asio::mutable_buffer buffer() const { return asio::buffer(data_, size_); }

 private:
  RelayBuffer(char* d, size_t size) : data_(d), size_(size) {}
  void giveBack() noexcept;
  char* data_;
  size_t size_;
};

// Bytes the relays of this process moved from socket to socket with splice, so far (tests
// and benchmarks read it).
uint64_t relaySplicedBytes();

// The large pipes a busy stream between two sockets is spliced through (Linux). Every pipe
// counts against its user's pipe allowance (fs.pipe-user-pages-soft) while it exists, so
// the bytes of all large pipes, across every loop, stay within a bound; past it, and where
// the system refuses to grow a pipe, a stream is spliced through a pipe of the ordinary
// 256 KiB.
struct SplicePipeLimits {
  size_t size = 0;   // a large pipe's size; 0: none are made
  size_t limit = 0;  // the bytes all large pipes together may hold
};
// 1 MiB pipes (or pipe-max-size where that is smaller; none where it is no larger than the
// ordinary size), bound to a quarter of the user's allowance.
SplicePipeLimits defaultSplicePipeLimits();
// Replaces the limits (a test or benchmark; the size is rounded up to a power of two):
// pipes already large keep their size, and the bound applies to new ones. Resets the peak.
void setSplicePipeLimits(SplicePipeLimits limits);
struct SplicePipeUse {
  size_t size = 0;
  size_t limit = 0;
  size_t held = 0;  // bytes of the large pipes that exist now (lent or kept by a loop)
  size_t peak = 0;  // the most they held at once since the limits were last set
  size_t kept = 0;  // bytes of the large pipes the calling thread's loop keeps, unlent
};
// The process's figures, and what the calling thread's loop keeps.
SplicePipeUse splicePipeUse();

// Bytes read into a pooled buffer: data()[0, size).
struct PooledChunk {
  RelayBuffer buf;
  size_t size = 0;
};

// Reads what src holds now into a pooled buffer, without waiting: the chunk, the error
// readSome would give (ErrEOF() at the end), or nullopt when src has nothing (no buffer is
// kept then). Not while a readSome of src is pending. large: borrow a large buffer when the
// loop can lend one (the stream is busy).
std::optional<Result<PooledChunk>> tryReadChunk(Stream& src, bool large = false);
// Reads the next chunk into a pooled buffer, holding the buffer only while bytes are there:
// tries first, and when nothing is there waits for src to be readable before it borrows one.
// The way every reader that hands chunks on (the relay, a layer's pump) reads, so an idle
// stream holds no buffer. large: as tryReadChunk's (a pump whose last chunk filled its
// buffer).
Task<Result<PooledChunk>> readChunk(Stream& src, bool large = false);

// Copies src to dst until src ends: the bytes copied, or the first error of either side
// (src's end of stream is not an error). dst is not half-closed. counter, when given, grows
// after every write. Cancelled through the awaiting coroutine's slot (the pending
// operation reports ErrCanceled()).
Task<Result<uint64_t>> copyStream(Stream& dst, Stream& src,
                                  std::atomic<uint64_t>* counter = nullptr);

struct RelayOptions {
  // Ends the relay with ErrTimeout() when no byte moved either way for this long; zero
  // means never.
  Duration idleTimeout{};
  // The error an idle relay ends with; null: ErrTimeout().
  Error idleError{};
  // Live byte counts, grown after every write (optional).
  std::atomic<uint64_t>* aToB = nullptr;
  std::atomic<uint64_t>* bToA = nullptr;
  // The relay's error is how the first direction to end ended: its error, or none at the
  // end of its stream; what the other direction ends with never changes it. An end of
  // stream that cannot be passed on (the other side cannot half-close) then closes both
  // streams at once without an error. Off: the first failure of either direction.
  bool firstEndDecides = false;
};

struct RelayResult {
  uint64_t aToB = 0;
  uint64_t bToA = 0;
  // Null when both directions reached end of stream; else the first failure: an error of
  // either stream, the idle error (ErrTimeout() unless set) when idle too long, the call's
  // error when it ended. With firstEndDecides, how the first direction ended.
  Error err;
};

// Relays a <-> b until both directions end, then closes both streams. End of stream on one
// side is passed on as a half-close (closeWrite) of the other, and the other direction
// goes on. The first failure closes both streams, which ends the other direction too.
// Both streams must live on the calling coroutine's executor.
Task<RelayResult> relay(Call call, StreamPtr a, StreamPtr b, RelayOptions opts);
// The same with default options. (Not a default argument: a caller would build the
// options temporary inside its co_await statement, which g++ 12 destroys twice.)
Task<RelayResult> relay(Call call, StreamPtr a, StreamPtr b);

}  // namespace orvo::base

// An in-memory stream pair: what one end writes the other reads. Used for in-process
// plumbing and, with its fault options, to test protocol code without sockets.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "base/stream.hpp"

namespace orvo::base {

struct PipeOptions {
  // Bytes each direction holds before a writer waits for the reader (back-pressure).
  size_t bufferSize = 64 * 1024;
  // When non-zero, every readSome returns at most this many bytes (forces short reads).
  size_t maxChunk = 0;
  // When non-zero, operation number failOp of the pipe fails with failWith. Operations are
  // the readSome and writeAll calls of both ends, numbered from 1 in the order they start
  // (deterministic on one thread). The end that saw the failure is broken from then on:
  // its later operations fail with the same error and its peer sees it as closed (reads
  // EOF after draining, writes fail with "broken pipe"), as when a connection dies.
  size_t failOp = 0;
  Error failWith = Error::New("injected failure");
};

class PipeCore;

// One end of a memory pipe.
// - readSome returns buffered bytes (at most maxChunk), waits while there are none, then
//   ErrEOF() once the peer has called closeWrite or close and everything was read.
// - writeAll copies into the bounded buffer, waiting for room; it fails with
//   "write: broken pipe" (an OsError with EPIPE, as a socket) after our closeWrite or once
//   the peer is closed (its unread bytes are dropped).
// - close() is idempotent; our pending and later operations fail with ErrClosed().
// - Deadlines as Go's net.Conn; waits honour the awaiting coroutine's cancellation slot
//   (ErrCanceled()).
// Both ends live on the pipe's executor: use them there, one thread at a time.
class MemoryPipeEnd final : public Stream {
 public:
  MemoryPipeEnd(std::shared_ptr<PipeCore> core, int side);
  ~MemoryPipeEnd() override;
  MemoryPipeEnd(const MemoryPipeEnd&) = delete;
  MemoryPipeEnd& operator=(const MemoryPipeEnd&) = delete;

  asio::any_io_executor executor() const override;
  Task<Result<size_t>> readSome(asio::mutable_buffer buf) override;
  Task<Status> writeAll(asio::const_buffer buf) override;
  Status closeWrite() override;
  void close() override;
  Status setReadDeadline(std::optional<TimePoint> t) override;
  Status setWriteDeadline(std::optional<TimePoint> t) override;
  size_t buffered() const override;
  // Ready when readSome would not wait (bytes, end of stream); ErrClosed(), ErrTimeout(),
  // ErrCanceled() or the injected error as readSome would report them. Not counted as an
  // operation for failOp.
  Task<Status> waitReadable() override;
  // readSome without the wait: nullopt when it would wait, which is not counted as an
  // operation; anything else is (so failOp may fail it).
  std::optional<Result<size_t>> tryReadSome(asio::mutable_buffer buf) override;

  // Operations started on the whole pipe so far (the numbering failOp uses).
  size_t operationCount() const;
  // Whether the injected failure (failOp) hit this end.
  bool injected() const { return static_cast<bool>(broken_); }

 private:
  friend class PipeCore;
  enum class Wait { read, write };
  // Why our operation may not go on (closed, broken, past the deadline), or null.
  Error stopReason(Wait which) const;
  // Waits for the peer, the deadline or cancellation (then ErrCanceled()); the caller looks
  // at the state again.
  Task<Status> wait(Wait which);
  // What a read gives without waiting: bytes, ErrEOF(), the reason it may not go on; nullopt
  // when it would have to wait.
  std::optional<Result<size_t>> readNow(asio::mutable_buffer buf);
  // Counts an operation and injects the configured failure.
  Status countOp();
  void wake(Wait which);
  // Our side is gone (closed or broken): the peer reads EOF after draining and its writes
  // fail.
  void detach();

  std::shared_ptr<PipeCore> core_;
  int side_;
  Timer readTimer_;  // a reader waits on it; the peer wakes it by cancelling
  Timer writeTimer_;
  std::optional<TimePoint> readDeadline_;
  std::optional<TimePoint> writeDeadline_;
  bool readWaiting_ = false;
  bool writeWaiting_ = false;
  bool closed_ = false;
  Error broken_;
};

// Two ends connected back to back, on executor ex.
std::pair<std::shared_ptr<MemoryPipeEnd>, std::shared_ptr<MemoryPipeEnd>> memoryPipe(
    asio::any_io_executor ex, PipeOptions opts = {});

}  // namespace orvo::base

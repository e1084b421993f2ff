// A Stream over a POSIX descriptor: a pipe, a terminal, a FIFO or a regular file. The child
// engine's standard input and output are served through it, and tests stand pipes in for
// them.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>

#include "base/stream.hpp"

namespace orvo::base {

// - readSome: ErrEOF() at the end of input; ErrClosed() after close(); ErrCanceled() when the
//   awaiting coroutine is cancelled; other failures osError(ec, "read").
// - writeAll: every byte or osError(ec, "write") ("write: broken pipe"); ErrClosed() after
//   close().
// - closeWrite() closes the descriptor (the reading end of a pipe then sees its end); a
//   descriptor stream is used in one direction.
// - No deadlines. Not thread-safe: use it on its executor.
// The descriptor is made non-blocking; a regular file is read and written directly, as its
// operations never wait.
class FdStream final : public Stream {
 public:
  // Takes ownership of fd; it is closed with the stream.
  FdStream(asio::any_io_executor ex, int fd);

  asio::any_io_executor executor() const override { return ex_; }
  Task<Result<size_t>> readSome(asio::mutable_buffer buf) override;
  Task<Status> writeAll(asio::const_buffer buf) override;
  Status closeWrite() override;
  void close() override;

 private:
  asio::any_io_executor ex_;
  asio::posix::stream_descriptor fd_;
  bool closed_ = false;
};

// A stream over a duplicate of fd, so that closing the stream leaves fd open (the standard
// input and output). Fails with "dup: ..." when the descriptor cannot be duplicated.
Result<std::shared_ptr<FdStream>> dupFdStream(asio::any_io_executor ex, int fd);

}  // namespace orvo::base

/*
 * Implements the descriptor stream on asio's stream_descriptor. readSome and writeAll check
 * closed_ both before and after the await, so a close() that lands while an operation is suspended
 * turns its result into ErrClosed. They then map asio's end-of-file and abort codes to ErrEOF and
 * ErrCanceled. closeWrite and close both end in close(), which sets closed_ once and ignores the
 * descriptor's close error.
 */
#include "base/fd_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

namespace orvo::base {

FdStream::FdStream(asio::any_io_executor ex, int fd) : ex_(ex), fd_(std::move(ex), fd) {}

Task<Result<size_t>> FdStream::readSome(asio::mutable_buffer buf) {
  if (closed_) co_return fail(ErrClosed());
  if (buf.size() == 0) co_return 0;
  auto [ec, n] = co_await fd_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
  // Checked again after resuming: a close() made while the read was pending wins over whatever the
  // descriptor reported.
  if (closed_) co_return fail(ErrClosed());
  if (ec == asio::error::eof) co_return fail(ErrEOF());
  if (ec == asio::error::operation_aborted) co_return fail(ErrCanceled());
  if (ec) co_return fail(osError(ec, "read"));
  co_return n;
}

Task<Status> FdStream::writeAll(asio::const_buffer buf) {
  if (closed_) co_return fail(ErrClosed());
  auto [ec, n] = co_await asio::async_write(fd_, buf, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (closed_) co_return fail(ErrClosed());
  if (ec == asio::error::operation_aborted) co_return fail(ErrCanceled());
  if (ec) co_return fail(osError(ec, "write"));
  co_return ok();
}

Status FdStream::closeWrite() {
  if (closed_) return fail(ErrClosed());
  close();
  return ok();
}

void FdStream::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  fd_.close(ec);
}

Result<std::shared_ptr<FdStream>> dupFdStream(asio::any_io_executor ex, int fd) {
  // F_DUPFD_CLOEXEC takes the lowest free number and sets close-on-exec in the same call, so a
  // child process started meanwhile does not inherit the copy.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return fail(osError(boost::system::error_code(errno, boost::system::system_category()), "dup"));
  }
  return std::make_shared<FdStream>(std::move(ex), copy);
}

}  // namespace orvo::base

/*
 * Serves the read-ahead bytes before delegating reads to the wrapped stream, keeping an offset
 * into them rather than erasing consumed bytes.
 */
#include "proxy/wire/buf_conn.hpp"

#include <algorithm>
#include <cstring>

namespace orvo::proxy::wire {

size_t bufConn::takeAhead(asio::mutable_buffer buf) {
  size_t n = std::min(buf.size(), r_.size() - off_);
  std::memcpy(buf.data(), r_.data() + off_, n);
  off_ += n;
  if (off_ == r_.size()) {
    // Swapping with an empty vector frees the storage; with off_ reset, the "bytes left" test off_
    // < r_.size() stays false from then on.
    std::vector<uint8_t>().swap(r_);
    off_ = 0;
  }
  return n;
}

base::Task<base::Result<size_t>> bufConn::readSome(asio::mutable_buffer buf) {
  if (off_ < r_.size()) co_return takeAhead(buf);
  co_return co_await StreamWrapper::readSome(buf);
}

std::optional<base::Result<size_t>> bufConn::tryReadSome(asio::mutable_buffer buf) {
  if (off_ < r_.size()) return takeAhead(buf);
  return StreamWrapper::tryReadSome(buf);
}

base::Task<base::Status> bufConn::waitReadable() {
  // Leftover bytes count as readable without touching the stream.
  if (off_ < r_.size()) co_return base::ok();
  co_return co_await StreamWrapper::waitReadable();
}

}  // namespace orvo::proxy::wire

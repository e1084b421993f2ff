// A stream that first hands out the bytes a handshake read ahead: the local port's client
// after its request head, an HTTP upstream after a protocol switch, a CONNECT tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"

namespace orvo::proxy::wire {

namespace asio = boost::asio;

// A stream whose first reads drain the bytes a handshake read ahead; once they are gone it
// reads the stream directly. Everything else goes to the stream.
class bufConn final : public base::StreamWrapper {
 public:
  bufConn(base::StreamPtr inner, std::vector<uint8_t> readAhead)
      : StreamWrapper(std::move(inner)), r_(std::move(readAhead)) {}

  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override;
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer buf) override;
  size_t buffered() const override { return (r_.size() - off_) + StreamWrapper::buffered(); }
  base::Task<base::Status> waitReadable() override;
  // The inner stream's socket once the read-ahead is gone: the rest passes unchanged.
  int spliceFd() override { return off_ < r_.size() ? -1 : innerPtr()->spliceFd(); }

 private:
  // Serves read-ahead bytes; 0 once they are gone (and for an empty buffer).
  size_t takeAhead(asio::mutable_buffer buf);

  std::vector<uint8_t> r_;
  size_t off_ = 0;
};

}  // namespace orvo::proxy::wire

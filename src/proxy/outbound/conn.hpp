// Stream wrappers of the dialers: deadline emulation for streams without deadlines of their
// own (the channels of an SSH connection), and a stream that first hands out the bytes a
// handshake read ahead.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"

namespace orvo::proxy::outbound {

namespace asio = boost::asio;

// Deadlines over a stream that has none. A pump task reads the inner stream (blocks of up
// to 32768 bytes) and hands each block to the reader, so a read that times out leaves the
// inner read running and loses nothing. A write that outlives its deadline closes the
// whole stream, as a write cannot be taken back half-way.
// Every operation, the deadline setters included, runs on the inner stream's executor.
// Reads past the read deadline fail with ErrTimeout; after close() with ErrClosed.
class deadlineConn final : public base::Stream {
 public:
  ~deadlineConn() override;

  asio::any_io_executor executor() const override { return inner_->executor(); }
  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override;
  base::Task<base::Status> writeAll(asio::const_buffer buf) override;
  base::Status closeWrite() override { return inner_->closeWrite(); }
  // Stops the pump, closes the inner stream and fails pending reads; idempotent.
  void close() override;

  // Never fail; nullopt clears.
  base::Status setReadDeadline(std::optional<base::TimePoint> t) override;
  base::Status setWriteDeadline(std::optional<base::TimePoint> t) override;

  size_t buffered() const override;
  base::Task<base::Status> waitReadable() override;
  base::Stream* inner() const override { return inner_.get(); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  friend std::shared_ptr<deadlineConn> newDeadlineConn(base::StreamPtr inner);
  // What the pump shares with the stream; the pump keeps it alive after the stream is gone.
  struct State;
  explicit deadlineConn(base::StreamPtr inner);
  static base::Task<void> pump(std::shared_ptr<State> st);
  base::Task<bool> watchWrite();

  base::StreamPtr inner_;
  std::shared_ptr<State> st_;
};

// Wraps inner and starts its pump on inner's executor.
std::shared_ptr<deadlineConn> newDeadlineConn(base::StreamPtr inner);

// A stream whose first reads drain the bytes a handshake read ahead; once they are gone it
// reads the stream directly. Everything else goes to the stream.
class bufConn final : public base::Stream {
 public:
  bufConn(base::StreamPtr inner, std::vector<uint8_t> readAhead)
      : inner_(std::move(inner)), r_(std::move(readAhead)) {}

  asio::any_io_executor executor() const override { return inner_->executor(); }
  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override;
  base::Task<base::Status> writeAll(asio::const_buffer buf) override {
    return inner_->writeAll(buf);
  }
  base::Status closeWrite() override { return inner_->closeWrite(); }
  void close() override { inner_->close(); }
  base::Status setReadDeadline(std::optional<base::TimePoint> t) override {
    return inner_->setReadDeadline(t);
  }
  base::Status setWriteDeadline(std::optional<base::TimePoint> t) override {
    return inner_->setWriteDeadline(t);
  }
  size_t buffered() const override { return (r_.size() - off_) + inner_->buffered(); }
  base::Task<base::Status> waitReadable() override;
  base::Stream* inner() const override { return inner_.get(); }
  std::string localAddress() const override { return inner_->localAddress(); }
  std::string remoteAddress() const override { return inner_->remoteAddress(); }

 private:
  base::StreamPtr inner_;
  std::vector<uint8_t> r_;
  size_t off_ = 0;
};

}  // namespace orvo::proxy::outbound

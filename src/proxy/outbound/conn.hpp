// Deadline emulation for streams without deadlines of their own (the channels of an SSH
// connection). The stream that first hands out the bytes a handshake read ahead is
// wire::bufConn (proxy/wire/buf_conn.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/task.hpp"

namespace orvo::proxy::outbound {

namespace asio = boost::asio;

// Deadlines over a stream that has none. A pump task reads the inner stream into blocks of
// the relay's pool (32 KiB, 256 KiB after a read that filled its block; borrowed only once
// the inner stream is readable, so an idle connection holds none) and hands each block to
// the reader, so a read that times out
// leaves the inner read running and loses nothing. A write that outlives its deadline
// closes the whole stream, as a write cannot be taken back half-way.
// Every operation, the deadline setters included, runs on the inner stream's executor.
// Reads past the read deadline fail with ErrTimeout(); after close() with ErrClosed().
class deadlineConn final : public base::StreamWrapper {
 public:
  ~deadlineConn() override;

  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override;
  base::Task<base::Status> writeAll(asio::const_buffer buf) override;
  // Stops the pump, closes the inner stream and fails pending reads; idempotent.
  void close() override;

  // Never fail; nullopt clears.
  base::Status setReadDeadline(std::optional<base::TimePoint> t) override;
  base::Status setWriteDeadline(std::optional<base::TimePoint> t) override;

  size_t buffered() const override;
  base::Task<base::Status> waitReadable() override;
  // What the pump handed over, or the error a read would give now.
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer buf) override;

 private:
  friend std::shared_ptr<deadlineConn> newDeadlineConn(base::StreamPtr inner);
  // What the pump shares with the stream; the pump keeps it alive after the stream is gone.
  struct State;
  explicit deadlineConn(base::StreamPtr inner);
  static base::Task<void> pump(std::shared_ptr<State> st);
  base::Task<bool> watchWrite();

  std::shared_ptr<State> st_;
  // The pump; it ends once the stream is closed, which the destructor does first.
  base::TaskGroup pump_;
};

// Wraps inner and starts its pump on inner's executor.
std::shared_ptr<deadlineConn> newDeadlineConn(base::StreamPtr inner);

}  // namespace orvo::proxy::outbound

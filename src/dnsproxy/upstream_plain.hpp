// The transports of plain DNS and DNS over TLS: plainUpstream (UDP, its TCP twin when an
// answer is truncated) and streamUpstream (TCP or TLS frames, a pool of idle connections).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "base/tls.hpp"
#include "dnsproxy/upstream.hpp"

namespace orvo::dnsproxy {

// How many idle connections a stream upstream keeps, and for how long it reuses one.
inline constexpr size_t kMaxIdle = 4;
inline constexpr base::Duration kIdleReuse = std::chrono::seconds(30);

// DNS over TCP or, with TLS settings, over TLS: each query a frame with its 2-byte length,
// on a connection of its own until it is answered; a connection that answered cleanly
// goes back to the pool, one whose call's end reached it never does. A pooled connection
// is used on its own loop (base::runOn), whichever loop the exchange runs on.
class streamUpstream final : public Upstream,
                             public std::enable_shared_from_this<streamUpstream> {
 public:
  // tls: null for plain TCP.
  streamUpstream(std::shared_ptr<const upstreamSpec> spec, std::shared_ptr<const dialer> d,
                 std::shared_ptr<const base::TlsClientContext> tls, base::Duration timeout)
      : spec_(std::move(spec)), d_(std::move(d)), tls_(std::move(tls)), timeout_(timeout) {}

  std::string Address() const override { return spec_->display; }
  void Close() override;
  base::Task<base::Result<base::dns::Message>> Exchange(base::Call call,
                                                        base::dns::Message query) override;

 private:
  struct idleConn {
    base::StreamPtr conn;
    base::TimePoint since;
  };
  struct taken {
    base::StreamPtr conn;
    bool reused = false;
  };

  // Under the call the exchange already has.
  static base::Task<base::Result<base::dns::Message>> exchange(
      std::shared_ptr<streamUpstream> self, base::Call call, base::dns::Message query);
  static base::Task<base::Result<taken>> get(std::shared_ptr<streamUpstream> self,
                                             base::Call call);
  static base::Task<base::Result<base::dns::Message>> roundTrip(
      std::shared_ptr<streamUpstream> self, base::Call call, base::StreamPtr conn,
      std::shared_ptr<const std::vector<uint8_t>> frame,
      std::shared_ptr<const base::dns::Message> query);
  void put(base::StreamPtr conn);
  void dropIdle();

  const std::shared_ptr<const upstreamSpec> spec_;
  const std::shared_ptr<const dialer> d_;
  const std::shared_ptr<const base::TlsClientContext> tls_;
  const base::Duration timeout_;

  std::mutex mu_;  // guards idle_ and closed_; never held while dialling, reading or closing
  std::vector<idleConn> idle_;  // oldest first
  bool closed_ = false;
};

// DNS over UDP: one datagram out, answers read until one fits; a truncated answer makes
// the same exchange go over TCP to the same server. Each exchange dials a connected UDP
// socket of its own and borrows one udpBuffer (64 KiB) for its answers.
class plainUpstream final : public Upstream, public std::enable_shared_from_this<plainUpstream> {
 public:
  plainUpstream(std::shared_ptr<const upstreamSpec> spec, std::shared_ptr<const dialer> d,
                base::Duration timeout);

  std::string Address() const override { return spec_->display; }
  // Closes the TCP twin; UDP exchanges hold nothing between them.
  void Close() override { tcp_->Close(); }
  base::Task<base::Result<base::dns::Message>> Exchange(base::Call call,
                                                        base::dns::Message query) override;

 private:
  // query: awaited where it is made, so a reference.
  static base::Task<base::Result<base::dns::Message>> exchangeUDP(
      std::shared_ptr<plainUpstream> self, base::Call call, const base::dns::Message& query);

  const std::shared_ptr<const upstreamSpec> spec_;
  const std::shared_ptr<const dialer> d_;
  const base::Duration timeout_;
  const std::shared_ptr<streamUpstream> tcp_;
};

// Writes a framed query, reads one frame back and checks that it answers query: "short
// response (%d bytes)" below a DNS header, "malformed response: %w", "response does not
// match the query" for another id or question.
base::Task<base::Result<base::dns::Message>> readWriteFrame(
    base::StreamPtr conn, std::shared_ptr<const std::vector<uint8_t>> frame,
    std::shared_ptr<const base::dns::Message> query);

// A receive buffer for one UDP answer, lent by a pool shared by every exchange (any
// thread) and given back when destroyed.
class udpBuffer {
 public:
  static constexpr size_t kSize = 65535;
  using Bytes = std::array<uint8_t, kSize>;
  static udpBuffer take();
  // Buffers lent out now, process-wide (tests).
  static size_t inUse();

  udpBuffer(udpBuffer&& o) noexcept : data_(std::move(o.data_)) {}
  udpBuffer& operator=(udpBuffer&&) = delete;
  ~udpBuffer();

  uint8_t* data() const { return data_->data(); }

 private:
  explicit udpBuffer(std::unique_ptr<Bytes> d) : data_(std::move(d)) {}
  std::unique_ptr<Bytes> data_;
};

}  // namespace orvo::dnsproxy

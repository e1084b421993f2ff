// Pieces shared by the UDP road's tests: a captured flow held in memory, a loopback UDP
// echo, and an outbound datagram socket that carries every datagram to one real peer while
// recording where it was asked to send it.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <tuple>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/call.hpp"
#include "base/sync.hpp"
#include "base/udp.hpp"
#include "proxy/core/udp.hpp"
#include "proxy/outbound/dialer.hpp"
#include "support/outbound_fakes.hpp"

namespace orvo::proxy::core::testflows {

namespace asio = boost::asio;

// A captured flow in memory: the test sends as the application (send) and reads what the
// engine wrote back (got). Use on one loop.
class MemoryFlow final : public UDPConn {
 public:
  MemoryFlow() { std::tie(done_, raise_) = base::Call::background().withCancel(); }

  void send(std::string datagram) {
    {
      std::lock_guard lock(mu_);
      in_.push_back(std::move(datagram));
    }
    items_.release();
  }
  std::vector<std::string> got() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  bool closed() const { return done_.done(); }
  // The buffers the engine read into and wrote from, in order.
  std::vector<asio::mutable_buffer> readInto() const {
    std::lock_guard lock(mu_);
    return readInto_;
  }
  std::vector<const void*> wroteFrom() const {
    std::lock_guard lock(mu_);
    return wroteFrom_;
  }

  void Close() override { raise_(); }
  base::Task<base::Status> WaitReadable() override {
    // A permit stands for a datagram: taken to wait, given back for ReadPacket.
    auto item = co_await done_.bound(items_.acquire());
    if (!item && !closed()) co_return base::fail(item.error());
    co_return base::ok();
  }
  base::Task<base::Result<size_t>> ReadPacket(asio::mutable_buffer buf) override {
    auto item = co_await done_.bound(items_.acquire());
    if (!item) co_return base::fail(base::ErrClosed());
    item->consume();
    std::string d;
    {
      std::lock_guard lock(mu_);
      d = std::move(in_.front());
      in_.pop_front();
      readInto_.push_back(buf);
    }
    const size_t n = std::min(d.size(), buf.size());
    std::memcpy(buf.data(), d.data(), n);
    co_return n;
  }
  base::Task<base::Result<size_t>> WritePacket(asio::const_buffer buf) override {
    if (closed()) co_return base::fail(base::ErrClosed());
    std::lock_guard lock(mu_);
    out_.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    wroteFrom_.push_back(buf.data());
    co_return buf.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> in_;
  std::vector<std::string> out_;
  std::vector<asio::mutable_buffer> readInto_;
  std::vector<const void*> wroteFrom_;
  base::AsyncSemaphore items_{0};
  base::Call done_;
  base::Call::CancelFn raise_;
};

// A loopback UDP peer that answers every datagram with "echo:" and the datagram (or stays
// silent when told), counting what it received. Runs on the loop it was made on until
// stopped.
class Echo {
 public:
  explicit Echo(asio::any_io_executor ex, bool answer = true) : answer_(answer) {
    pc_ = base::listenUdp(ex, {asio::ip::make_address("127.0.0.1"), 0}).value();
    port_ = pc_->socket().local_endpoint().port();
    asio::co_spawn(ex, serve(pc_, state_, answer_), asio::detached);
  }
  ~Echo() { pc_->close(); }
  uint16_t port() const { return port_; }
  base::AddrPort addr() const { return base::AddrPort(base::parseAddr("127.0.0.1").value(), port_); }
  int received() const { return state_->received; }

 private:
  struct State {
    int received = 0;
  };
  static base::Task<void> serve(std::shared_ptr<base::UdpPacketConn> pc,
                                std::shared_ptr<State> st, bool answer) {
    std::vector<uint8_t> buf(70000);
    for (;;) {
      auto r = co_await pc->readFrom(asio::buffer(buf));
      if (!r) co_return;
      ++st->received;
      if (!answer) continue;
      std::string reply = "echo:" + std::string(buf.begin(), buf.begin() + r->size);
      (void)co_await pc->writeTo(asio::buffer(reply), r->from);
    }
  }
  bool answer_;
  std::shared_ptr<base::UdpPacketConn> pc_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  uint16_t port_ = 0;
};

// An outbound datagram socket through a pretend proxy: every datagram goes to `to` on the
// loopback, and each destination it was asked for is recorded.
class ForwardingPacket final : public base::PacketConn {
 public:
  ForwardingPacket(std::shared_ptr<base::UdpPacketConn> pc, base::AddrPort to)
      : pc_(std::move(pc)), to_(to) {}
  std::vector<std::string> asked;

  asio::any_io_executor executor() const override { return pc_->executor(); }
  base::Task<base::Result<Datagram>> readFrom(asio::mutable_buffer buf) override {
    return pc_->readFrom(buf);
  }
  base::Task<base::Status> writeTo(asio::const_buffer buf, base::PacketAddr to) override {
    asked.push_back(to.toString());
    return pc_->writeTo(buf, to_);
  }
  void close() override { pc_->close(); }
  base::Status setReadDeadline(std::optional<base::TimePoint> t) override {
    return pc_->setReadDeadline(t);
  }

 private:
  std::shared_ptr<base::UdpPacketConn> pc_;
  base::AddrPort to_;
};

// The engine's sockets for UDP tests: the recording Base's datagram sockets on the
// loopback (safe to use from several loops at once); no streams (a dial is refused), no
// lookups.
struct LoopbackBase : orvo::testing::RecordingBase {
  LoopbackBase() { unscripted.way = Way::refuse; }
};

}  // namespace orvo::proxy::core::testflows

// The UDP road through the engine: a captured flow (UDPConn) relayed through one datagram
// socket, a direct socket that talks to one peer (directPacket), and the packet router of
// the local proxy port's UDP associations (PacketRouter), which decides and opens every
// destination on its own and merges their replies into one queue. HandleUDP, directPacket,
// relayUDP and NewPacketRouter are members of Engine (engine.hpp).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/relay.hpp"
#include "base/stream.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "proxy/core/decide.hpp"
#include "proxy/core/tcp.hpp"
#include "proxy/core/tracker.hpp"

namespace orvo::proxy::core {

namespace asio = boost::asio;

class Engine;

// The read buffer of each relay direction and of each reply task: any UDP datagram fits.
// A captured flow's directions borrow it from their loop's pool
// (base::RelayBuffer::borrowDatagram) once a datagram is there and give it back after
// moving that datagram, so an idle flow holds none.
inline constexpr size_t kUDPBuffer = base::RelayBuffer::kDatagramSize;
// A flow, or one destination of a router, ends after this long without a datagram in
// either direction.
inline constexpr base::Duration kUDPIdle = std::chrono::seconds(60);
// The replies a router holds for its reader.
inline constexpr size_t kRouterQueue = 256;
// How long a refused destination of a router stays refused, and how many it remembers.
inline constexpr base::Duration kDenialLife = std::chrono::seconds(10);
inline constexpr size_t kMaxDenials = 1024;
// The port of QUIC.
inline constexpr int64_t kQUICPort = 443;

// The block reasons of a flow.
inline constexpr std::string_view kQUICRuleBlocked =
    "QUIC is blocked for this rule; the app falls back to TCP";
inline constexpr std::string_view kNoUDPQUIC =
    "the proxy cannot carry UDP; QUIC blocked so the app uses TCP";
inline constexpr std::string_view kNoUDPKillSwitch = "the proxy cannot carry UDP (kill switch)";
inline constexpr std::string_view kNoUDP = "the proxy cannot carry UDP";

// One captured UDP flow as the application sees it. Used on one executor.
// A third shape beside Stream and PacketConn on purpose: the flow is the application's
// end of one five-tuple, so neither direction has a peer to name (ReadPacket takes what the
// application sent towards the flow's destination, WritePacket answers from it). As a
// PacketConn every read would have to invent a sender and every write check that it was
// given the one destination; kept apart, the relay (Engine::relayUDP) pairs it with the
// PacketConn that reaches that destination, and no per-datagram address is made at all.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  // Ends the flow; a waiting ReadPacket fails. May be called more than once.
  virtual void Close() = 0;
  // The next datagram the application sends in this flow, copied into buf (cut to its
  // size); its length.
  virtual base::Task<base::Result<size_t>> ReadPacket(asio::mutable_buffer buf) = 0;
  // Waits until ReadPacket would not wait (a datagram is there, or the flow has ended),
  // without taking anything: the relay borrows its buffer only then. Flows that cannot
  // tell return at once.
  virtual base::Task<base::Status> WaitReadable() { co_return base::ok(); }
  // Sends one datagram to the application, from the flow's destination.
  virtual base::Task<base::Result<size_t>> WritePacket(asio::const_buffer buf) = 0;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

// The time of the last datagram of a flow in either direction, shared by its tasks.
class activity {
 public:
  activity() { touch(); }
  void touch() { at_.store(base::Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  base::Duration since() const {
    return base::Clock::now() - base::TimePoint(base::Duration(at_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<base::Duration::rep> at_{0};
};

// Whether the error, or one it wraps, is a network time-out.
bool isTimeout(const base::Error& err);

// One datagram in a buffer borrowed from the loop's pool: buf.data()[0, size).
struct pooledDatagram {
  base::RelayBuffer buf;
  size_t size = 0;
};
// The next datagram of pc for a flow whose last traffic in either direction `last` tells,
// touched when one comes. Waits for pc to be readable without a buffer and only then borrows
// one (base::RelayBuffer::borrowDatagram), so a quiet flow holds none. Fails with pc's
// error, or with its time-out once the flow has been quiet for kUDPIdle (the wait follows
// traffic the other way meanwhile, through pc's read deadline on the engine clock).
base::Task<base::Result<pooledDatagram>> nextDatagram(base::PacketConn& pc, activity& last);

// A direct UDP socket that talks to one peer: datagrams from any other sender are dropped.
// Everything else is the socket's.
class directPacket final : public base::PacketConnWrapper {
 public:
  // peer: IPv4-mapped IPv6 is taken as IPv4.
  directPacket(base::PacketConnPtr socket, base::AddrPort peer);

  // The next datagram from the peer; a datagram without a sender is passed on as it came.
  base::Task<base::Result<Datagram>> readFrom(asio::mutable_buffer buf) override;
  // The same without waiting: the other senders' datagrams there are dropped.
  std::optional<base::Result<Datagram>> tryReadFrom(asio::mutable_buffer buf) override;
  // Sends to an address; a host name fails.
  base::Task<base::Status> writeTo(asio::const_buffer buf, base::PacketAddr to) override;

  const base::AddrPort& peer() const { return peer_; }

 private:
  // Whether a datagram read from the socket is passed on (the peer's, or one without a sender).
  bool wanted(const Datagram& d) const;
  base::AddrPort peer_;
};

// The local proxy port's datagram socket for one SOCKS5 association (Engine::
// NewPacketRouter). Each destination, keyed exactly as the client wrote it, is decided and
// opened at its first datagram, ends after kUDPIdle without traffic or when its socket
// fails, and is opened anew by a later datagram. A refused destination gets its error back
// at once for kDenialLife. The replies of every destination wait in one queue of
// kRouterQueue, each under the destination as the client wrote it; a full queue holds the
// destinations' reply tasks back until the reader reads or the router closes.
// Two datagrams to a new destination at once may both decide and open it; the first socket
// stored is kept and the other closed. Each destination's socket is used on its own loop
// (base::runOn). Safe from any thread: no lock is held across a decision, a dial or a socket
// operation.
class PacketRouter final : public base::PacketConn,
                           public std::enable_shared_from_this<PacketRouter> {
 public:
  PacketRouter(std::shared_ptr<Engine> e, base::Call call, asio::any_io_executor ex,
               Request request);
  ~PacketRouter() override;

  asio::any_io_executor executor() const override { return ex_; }
  // The next reply, cut to buf; ErrTimeout() past the deadline, ErrClosed() once closed.
  base::Task<base::Result<Datagram>> readFrom(asio::mutable_buffer buf) override;
  // Sends one datagram towards `to`, opening its destination first when needed. A refused
  // destination's error, ErrClosed() once closed, errInternal() after a fault.
  base::Task<base::Status> writeTo(asio::const_buffer buf, base::PacketAddr to) override;
  // Closes every destination; later calls do nothing.
  void close() override;
  // The deadline of readFrom alone (none: wait without limit).
  base::Status setReadDeadline(std::optional<base::TimePoint> t) override;

  // For tests.
  size_t flows() const;
  size_t denials() const;

 private:
  struct routedFlow {
    base::PacketConnPtr pc;
    base::PacketAddr dst;  // what pc is written to
    std::shared_ptr<tracked> tc;
    HandlePtr h;
    activity last;
  };
  using flowPtr = std::shared_ptr<routedFlow>;
  struct denial {
    base::TimePoint until;
    base::Error err;
  };
  struct packet {
    std::vector<uint8_t> b;
    base::PacketAddr src;
  };

  base::Task<base::Status> write(asio::const_buffer buf, base::PacketAddr to);
  base::Task<base::Result<flowPtr>> open(base::PacketAddr destination);
  void deny(const base::PacketAddr& destination, const base::Error& err);
  base::Result<flowPtr> add(const base::PacketAddr& destination, flowPtr flow);
  static base::Task<void> replies(std::shared_ptr<PacketRouter> r, base::PacketAddr destination,
                                  flowPtr flow);
  base::Task<void> replyLoop(base::PacketAddr destination, flowPtr flow);
  // Ends a flow that will not be stored: its socket closed, its handle done.
  static void discard(const flowPtr& flow);

  const std::shared_ptr<Engine> e_;
  const base::Call call_;
  const asio::any_io_executor ex_;
  const Request req_;

  mutable std::mutex mu_;  // guards flows_, denied_ and closed_
  std::unordered_map<base::PacketAddr, flowPtr> flows_;
  std::unordered_map<base::PacketAddr, denial> denied_;
  bool closed_ = false;

  // The reply queue: items_ counts the packets in in_, room_ the free places.
  std::mutex qmu_;
  std::deque<packet> in_;
  base::AsyncSemaphore items_{0};
  base::AsyncSemaphore room_{kRouterQueue};

  // done: ended once by close.
  base::Call done_;
  base::Call::CancelFn raise_;
  std::atomic<bool> once_{false};

  std::mutex dlMu_;  // guards dl_
  std::optional<base::TimePoint> dl_;

  // The destinations' reply tasks: each holds the router until its flow ends.
  base::TaskGroup tasks_;
};
using PacketRouterPtr = std::shared_ptr<PacketRouter>;

}  // namespace orvo::proxy::core

// The UDP sessions of the packet stack: one per captured flow (the application's address
// and port, the destination it addressed). The reading task queues each datagram of the
// application in its session (deliver, never waiting); the handler reads them on its own
// loop and answers through the stack. A session ends when idle too long, closed by the
// handler, answered by an ICMP unreachable or at shutdown; the flow's next datagram then
// makes a new one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/sync.hpp"
#include "proxy/tun/bufpool.hpp"
#include "proxy/tun/tcpnat.hpp"
#include "proxy/tun/tun.hpp"

namespace orvo::proxy::tun {

// Payloads waiting in one session, sessions in the table, payloads waiting in all sessions.
inline constexpr size_t kUDPQueueLen = 128;
inline constexpr size_t kUDPMaxSessions = 16384;
inline constexpr int64_t kUDPMaxQueued = 32768;

class udpTable;

// What a session needs of the stack it belongs to.
class udpOwner {
 public:
  virtual ~udpOwner() = default;
  // Builds and writes one UDP datagram from src to dst (the stack's sendUDP).
  virtual base::Status sendUDP(const base::AddrPort& src, const base::AddrPort& dst,
                               std::span<const uint8_t> payload) = 0;
  // The table the owner's sessions live in; it outlives them while they hold the owner.
  virtual udpTable& udpSessions() = 0;
};

// A read deadline on the engine clock. wait() gives a call that ends when the deadline in
// force passes; a call handed out while no deadline had passed is never replaced, so a
// deadline set later (past or future) still reaches the reader that took it.
class deadline {
 public:
  deadline();
  ~deadline();
  deadline(const deadline&) = delete;
  deadline& operator=(const deadline&) = delete;
  // TimePoint{}: no deadline; a time not after now: passed at once.
  void set(base::TimePoint t);
  base::Call wait();

 private:
  void lowerLocked();

  std::mutex mu_;  // guards everything below
  base::Call expire_;
  base::Call::CancelFn raise_;
  base::Call timerCall_;  // ends at the armed deadline
  base::Call::Hook timer_;
};

class udpSession final : public UDPSession, public std::enable_shared_from_this<udpSession> {
 public:
  udpSession(std::shared_ptr<udpOwner> owner, flowKey key, base::TimePoint now);
  ~udpSession() override;

  base::Task<base::Result<size_t>> Read(std::span<uint8_t> buf) override;
  base::Task<base::Status> WaitReadable() override;
  base::Result<size_t> Write(std::span<const uint8_t> payload) override;
  base::Result<size_t> WriteFrom(std::span<const uint8_t> payload,
                                 const base::AddrPort& src) override;
  base::Status SetReadDeadline(base::TimePoint t) override;
  base::Status Close() override;

  // The reading task: queues a copy of one datagram; false when it was not queued (ended,
  // the session's or the table's limit). Any call counts as activity.
  bool deliver(std::span<const uint8_t> payload, base::TimePoint now);
  // Ends the session once: why is what Read gives from then on.
  void end(base::Error why);
  bool ended() const { return done_.load(std::memory_order_acquire); }
  const flowKey& key() const { return key_; }
  const Meta& meta() const { return meta_; }
  base::TimePoint last() const;

 private:
  struct item {
    bufPool::Buf buf;
    size_t len = 0;
  };
  bool popItem(item& out);
  bool hasItem();
  size_t consume(item& it, std::span<uint8_t> buf);
  void drain();
  void release(item& it);

  std::shared_ptr<udpOwner> s_;
  flowKey key_;
  Meta meta_;
  std::mutex qmu_;           // guards queue_ and head_
  std::vector<item> queue_;  // from head_ on: waiting payloads
  size_t head_ = 0;
  base::AsyncSemaphore items_{0};  // one permit per payload put in (and one to wake at the end)
  std::atomic<bool> ending_{false};
  std::atomic<bool> done_{false};
  base::Error why_;  // written once, before done_
  std::atomic<int64_t> last_;
  deadline dl_;
};
using udpSessionPtr = std::shared_ptr<udpSession>;

class udpTable {
 public:
  struct found {
    udpSessionPtr session;  // none: closed or full
    bool made = false;      // made by this call
  };
  // The live session of (app, dst), or a new one holding owner.
  found get(const std::shared_ptr<udpOwner>& owner, const base::AddrPort& app,
            const base::AddrPort& dst, base::TimePoint now);
  // Removes s's entry if it is still s.
  void remove(const udpSession& s);
  udpSessionPtr lookup(const base::AddrPort& app, const base::AddrPort& dst);
  // Ends, with ErrEOF(), the sessions idle longer than idle at now.
  void sweep(base::TimePoint now, base::Duration idle);
  // No session is made any more; every one ends with ErrEOF().
  void closeAll();
  // Sessions in the table, and sessions ever made.
  std::pair<uint64_t, uint64_t> counts();
  // Payloads waiting in all sessions.
  std::atomic<int64_t>& queued() { return queued_; }

 private:
  std::mutex mu_;  // guards m_, closed_, total_
  std::unordered_map<flowKey, udpSessionPtr, flowKeyHash> m_;
  bool closed_ = false;
  uint64_t total_ = 0;
  std::atomic<int64_t> queued_{0};
};

}  // namespace orvo::proxy::tun

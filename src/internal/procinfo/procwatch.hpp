// What the kernel says when processes change, so that the resolver may keep what it read of
// a process until then: the seam procWatch, the Linux form over the process events
// connector (netlink), and the macOS form over a kqueue with a process filter on every pid
// kept. Both build everywhere; their kernel calls exist only on their own system.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace orvo::internal::procinfo {

// One change of one process.
struct procEvent {
  enum class kind : uint8_t {
    fork,  // a new task: a process when thread == pid, else a thread of pid
    exec,  // pid runs another program
    exit,  // a task ended: the process itself when thread == pid
    user,  // pid's user (or group) ids changed
    name,  // pid's short name changed
    ack,   // the kernel's answer to a request (ack, err)
    lost,  // events were lost: nothing kept may be trusted any more
  };
  kind what = kind::lost;
  int64_t pid = 0;     // the process (thread group) the event is about
  int64_t thread = 0;  // the task that caused it
  uint32_t ack = 0;    // kind::ack: the number the answer carries
  int32_t err = 0;     // kind::ack: the kernel's error number (0: done)

  friend bool operator==(const procEvent&, const procEvent&) = default;
};

// A source of process events, read without ever waiting. Thread-safe.
class procWatch {
 public:
  virtual ~procWatch() = default;
  // Appends to out every event queued now. Events that could not be read are reported as a
  // kind::lost event in their place. An error means the source has failed for good (out
  // ends with kind::lost): nothing it reports can be relied on from then on.
  virtual base::Error drain(std::vector<procEvent>& out) = 0;
  // Called before the basics of pid are read to be kept: from then on its changes are
  // reported. False when pid cannot be watched (it has ended): nothing of it is kept.
  virtual bool watch(int64_t pid) = 0;
  // Nothing that was watched is kept any more.
  virtual void forgetAll() = 0;
  // Whether a change of a process's user is reported; when not, what is kept of a process
  // is confirmed with system::refresh before it is used.
  virtual bool reportsUserChanges() const = 0;
};

// ---- Linux: the process events connector

// The events in one datagram of the connector (netlink messages in this host's byte
// order): forks, execs, exits, id and name changes, and the answers to requests; an
// overrun is kind::lost. Messages of other connectors and of other events are skipped, as
// is anything cut short.
std::vector<procEvent> parseConnectorDatagram(std::span<const uint8_t> datagram);

// The request that starts (listen) or stops the kernel's process events for this socket,
// carrying the number ack (the kernel answers with ack + 1).
std::vector<uint8_t> connectorRequest(bool listen, uint32_t ack);

// Every process change of the machine, read from a NETLINK_CONNECTOR socket bound to the
// process events group. Listening needs CAP_NET_ADMIN in the first user namespace and a
// process in the first pid namespace.
class connectorWatch final : public procWatch {
 public:
  // receiveBuffer: the socket's buffer in bytes (0: 256 KiB, some 300 events: the queue
  // between two lookups under load stays far below it, and an idle engine's queue
  // overflows there, held kernel memory bounded, to be flushed by the next lookup); the
  // request to listen is made with 256 KiB, and a smaller size holds from its answer on. An
  // overflow while the watch is opened is reported by the first drain. Fails
  // with "procinfo: process events: <cause>" when the socket cannot be made, or the kernel
  // refuses or ignores the request.
  static base::Result<std::shared_ptr<connectorWatch>> open(int receiveBuffer = 0);
  ~connectorWatch() override;

  base::Error drain(std::vector<procEvent>& out) override;
  bool watch(int64_t) override { return true; }
  void forgetAll() override {}
  bool reportsUserChanges() const override { return true; }

  // At most this many datagrams are read by one drain; a longer queue counts as lost.
  static constexpr int kMaxDatagrams = 4096;

 private:
  connectorWatch(base::Fd fd, bool overflowed) : fd_(std::move(fd)), overflowed_(overflowed) {}

  std::mutex mu_;
  base::Fd fd_;
  bool overflowed_;  // the queue overflowed before the first drain
  base::Error failed_;
};

// ---- macOS: a kqueue with a process filter on every pid kept

// One kevent, as the system's calls take and give it.
struct kqEvent {
  uint64_t ident = 0;
  int16_t filter = 0;
  uint16_t flags = 0;
  uint32_t fflags = 0;
  int64_t data = 0;

  friend bool operator==(const kqEvent&, const kqEvent&) = default;
};

// The kqueue numbers of macOS the watch uses.
inline constexpr int16_t kEvFiltProc = -5;
inline constexpr uint16_t kEvAdd = 0x0001;
inline constexpr uint16_t kEvReceipt = 0x0040;
inline constexpr uint16_t kEvError = 0x4000;
inline constexpr uint32_t kNoteExit = 0x80000000;
inline constexpr uint32_t kNoteExec = 0x20000000;

// The kqueue calls, one for one. Errors keep their code.
class kqueueCalls {
 public:
  virtual ~kqueueCalls() = default;
  // kqueue(): a new queue's descriptor.
  virtual base::Result<int> open() = 0;
  virtual void close(int kq) = 0;
  // kevent(kq, changes, events) with a zero time-out: how many events were written.
  virtual base::Result<size_t> kevent(int kq, std::span<const kqEvent> changes,
                                      std::span<kqEvent> events) = 0;
};

// This computer's kqueue calls: the system's on macOS; elsewhere every call fails with
// "not available on <OS>".
std::shared_ptr<kqueueCalls> systemKqueue();

// The events of the pids watched: an exec (NOTE_EXEC) and an exit (NOTE_EXIT, which also
// ends the pid's filter). A kqueue loses no event; it reports no user change.
class kqueueWatch final : public procWatch {
 public:
  // Fails with "procinfo: kqueue: <cause>" when no queue can be made.
  static base::Result<std::shared_ptr<kqueueWatch>> open(std::shared_ptr<kqueueCalls> calls);
  ~kqueueWatch() override;

  base::Error drain(std::vector<procEvent>& out) override;
  // Adds the pid's filter (EV_ADD with a receipt): false when the kernel has no such pid,
  // or the filter cannot be added.
  bool watch(int64_t pid) override;
  // Starts over with a new queue (the filters go with the old one).
  void forgetAll() override;
  bool reportsUserChanges() const override { return false; }

 private:
  kqueueWatch(std::shared_ptr<kqueueCalls> calls, int kq) : calls_(std::move(calls)), kq_(kq) {}

  std::shared_ptr<kqueueCalls> calls_;
  std::mutex mu_;
  int kq_ = -1;
  base::Error failed_;
};

// The watch of this computer, picked by base::kPlatform; null (with the reason logged)
// when none can be had, and the resolver then keeps nothing.
std::shared_ptr<procWatch> newPlatformWatch();

}  // namespace orvo::internal::procinfo

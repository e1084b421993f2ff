#include "internal/procinfo/procwatch.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "internal/procinfo/resolver.hpp"

#if defined(__linux__)
#include <linux/netlink.h>
#endif

namespace orvo::internal::procinfo {

namespace {

// The connector's numbers (linux/connector.h, linux/cn_proc.h); the messages are read by
// offset in this host's byte order, as the kernel writes them.
constexpr uint16_t kNlmsgDone = 3;
constexpr uint16_t kNlmsgOverrun = 4;
constexpr size_t kNlmsgHeader = 16;
constexpr size_t kCnMsgHeader = 20;
constexpr uint32_t kCnIdxProc = 1;
constexpr uint32_t kCnValProc = 1;
constexpr uint32_t kProcCnListen = 1;
constexpr uint32_t kProcCnIgnore = 2;
constexpr uint32_t kEventNone = 0;
constexpr uint32_t kEventFork = 0x1;
constexpr uint32_t kEventExec = 0x2;
constexpr uint32_t kEventUid = 0x4;
constexpr uint32_t kEventGid = 0x40;
constexpr uint32_t kEventComm = 0x200;
constexpr uint32_t kEventExit = 0x80000000;

template <class T>
T hostAt(std::span<const uint8_t> b, size_t at) {
  T v{};
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

template <class T>
void putHost(std::vector<uint8_t>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// The event of one proc_event (what, cpu, timestamp, then the event's own fields); none
// for a kind the cache has no use for, or one cut short.
std::optional<procEvent> procEventOf(std::span<const uint8_t> ev, uint32_t ack) {
  if (ev.size() < 24) return std::nullopt;
  procEvent e;
  const auto what = hostAt<uint32_t>(ev, 0);
  const auto first = hostAt<int32_t>(ev, 16);
  const auto second = hostAt<int32_t>(ev, 20);
  switch (what) {
    case kEventNone:
      e.what = procEvent::kind::ack;
      e.ack = ack;
      e.err = first;
      return e;
    case kEventFork:
      if (ev.size() < 32) return std::nullopt;
      e.what = procEvent::kind::fork;
      e.thread = hostAt<int32_t>(ev, 24);
      e.pid = hostAt<int32_t>(ev, 28);
      return e;
    case kEventExec:
      e.what = procEvent::kind::exec;
      break;
    case kEventUid:
    case kEventGid:
      e.what = procEvent::kind::user;
      break;
    case kEventComm:
      e.what = procEvent::kind::name;
      break;
    case kEventExit:
      e.what = procEvent::kind::exit;
      break;
    default:
      return std::nullopt;
  }
  e.thread = first;
  e.pid = second;
  return e;
}

std::atomic<uint32_t> requests{0};

}  // namespace

std::vector<procEvent> parseConnectorDatagram(std::span<const uint8_t> datagram) {
  std::vector<procEvent> out;
  size_t at = 0;
  while (datagram.size() - at >= kNlmsgHeader) {
    const auto len = hostAt<uint32_t>(datagram, at);
    const auto type = hostAt<uint16_t>(datagram, at + 4);
    if (len < kNlmsgHeader || len > datagram.size() - at) break;
    std::span<const uint8_t> payload = datagram.subspan(at + kNlmsgHeader, len - kNlmsgHeader);
    if (type == kNlmsgOverrun) {
      out.push_back(procEvent{});
    } else if (type == kNlmsgDone && payload.size() >= kCnMsgHeader &&
               hostAt<uint32_t>(payload, 0) == kCnIdxProc &&
               hostAt<uint32_t>(payload, 4) == kCnValProc) {
      const auto ack = hostAt<uint32_t>(payload, 12);
      const size_t dataLen = hostAt<uint16_t>(payload, 16);
      std::span<const uint8_t> data = payload.subspan(kCnMsgHeader);
      if (dataLen <= data.size()) {
        if (auto e = procEventOf(data.first(dataLen), ack)) out.push_back(*e);
      }
    }
    const size_t step = (static_cast<size_t>(len) + 3) & ~size_t{3};
    if (step > datagram.size() - at) break;
    at += step;
  }
  return out;
}

std::vector<uint8_t> connectorRequest(bool listen, uint32_t ack) {
  std::vector<uint8_t> b(kNlmsgHeader + kCnMsgHeader + 4, 0);
  putHost<uint32_t>(b, 0, static_cast<uint32_t>(b.size()));
  putHost<uint16_t>(b, 4, kNlmsgDone);
  putHost<uint32_t>(b, kNlmsgHeader, kCnIdxProc);
  putHost<uint32_t>(b, kNlmsgHeader + 4, kCnValProc);
  putHost<uint32_t>(b, kNlmsgHeader + 12, ack);
  putHost<uint16_t>(b, kNlmsgHeader + 16, 4);
  putHost<uint32_t>(b, kNlmsgHeader + kCnMsgHeader, listen ? kProcCnListen : kProcCnIgnore);
  return b;
}

#if defined(__linux__)

namespace {

base::Error eventsError(int code, std::string_view op) {
  return errnoError(code, fmt::format("procinfo: process events: {}", op));
}

// One datagram from the kernel: its length, 0 when the queue is empty, or -errno.
// Datagrams from anyone but the kernel are skipped; a cut one reads as an overrun.
ssize_t receiveFromKernel(int fd, std::span<uint8_t> buf, bool& cut) {
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -errno;
    }
    if (from.nl_pid != 0) continue;
    cut = (msg.msg_flags & MSG_TRUNC) != 0;
    return n;
  }
}

}  // namespace

base::Result<std::shared_ptr<connectorWatch>> connectorWatch::open(int receiveBuffer) {
  base::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (fd.get() < 0) return base::fail(eventsError(errno, "socket"));
  // The request is answered with the full buffer: from the bind on, every process's events
  // arrive too, and a small buffer that they fill would lose the kernel's answer. The size
  // asked for holds from the answer on.
  constexpr int kFullBuffer = 256 << 10;
  auto setBuffer = [&](int size) {
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  };
  setBuffer(kFullBuffer);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  self.nl_groups = kCnIdxProc;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    return base::fail(eventsError(errno, "bind"));
  }
  // The kernel handles the request while it is sent, and multicasts its answer to every
  // listener: ours carries our number, and is queued once the send returns.
  const uint32_t ack = (static_cast<uint32_t>(::getpid()) << 12) + requests.fetch_add(1);
  const std::vector<uint8_t> request = connectorRequest(true, ack);
  if (::send(fd.get(), request.data(), request.size(), 0) < 0) {
    return base::fail(eventsError(errno, "send"));
  }
  std::vector<uint8_t> buf(8192);
  // An overflow reported here leaves the socket dropping every event, silently, until its
  // queue has been read empty: the first drain must report it.
  bool overflowed = false;
  for (;;) {
    bool cut = false;
    const ssize_t n = receiveFromKernel(fd.get(), buf, cut);
    if (n < 0 && -n == ENOBUFS) {
      overflowed = true;
      continue;
    }
    if (n < 0) return base::fail(eventsError(static_cast<int>(-n), "receive"));
    if (n == 0) break;
    for (const procEvent& e :
         parseConnectorDatagram(std::span(buf).first(static_cast<size_t>(n)))) {
      if (e.what != procEvent::kind::ack || e.ack != ack + 1) continue;
      if (e.err != 0) return base::fail(eventsError(e.err, "listen"));
      if (receiveBuffer > 0 && receiveBuffer != kFullBuffer) setBuffer(receiveBuffer);
      return std::shared_ptr<connectorWatch>(new connectorWatch(std::move(fd), overflowed));
    }
  }
  return base::fail(base::Error::New(
      "procinfo: process events: the kernel did not answer the request to listen"));
}

connectorWatch::~connectorWatch() {
  // The kernel counts its listeners, and stops making events when none is left.
  const std::vector<uint8_t> request = connectorRequest(false, 0);
  (void)::send(fd_.get(), request.data(), request.size(), MSG_DONTWAIT);
}

base::Error connectorWatch::drain(std::vector<procEvent>& out) {
  std::lock_guard lock(mu_);
  if (failed_) {
    out.push_back(procEvent{});
    return failed_;
  }
  if (overflowed_) {
    out.push_back(procEvent{});  // lost while the watch was opened
    overflowed_ = false;
  }
  std::array<uint8_t, 8192> buf;
  for (int i = 0; i < kMaxDatagrams; ++i) {
    bool cut = false;
    const ssize_t n = receiveFromKernel(fd_.get(), buf, cut);
    if (n == 0) return {};
    if (n < 0 && -n == ENOBUFS) {
      out.push_back(procEvent{});  // the queue overflowed; the socket reads on
      continue;
    }
    if (n < 0) {
      failed_ = eventsError(static_cast<int>(-n), "receive");
      out.push_back(procEvent{});
      return failed_;
    }
    if (cut) {
      out.push_back(procEvent{});
      continue;
    }
    for (const procEvent& e :
         parseConnectorDatagram(std::span(buf).first(static_cast<size_t>(n)))) {
      out.push_back(e);
    }
  }
  // More is queued than one drain reads: what is left is read next time, and meanwhile
  // nothing kept is trusted.
  out.push_back(procEvent{});
  return {};
}

#else

base::Result<std::shared_ptr<connectorWatch>> connectorWatch::open(int) {
  return base::fail(base::errorf("procinfo: process events: not available on {}", base::kPlatform));
}

connectorWatch::~connectorWatch() = default;

base::Error connectorWatch::drain(std::vector<procEvent>& out) {
  out.push_back(procEvent{});
  return base::Error::New("procinfo: process events: not available");
}

#endif  // __linux__

base::Result<std::shared_ptr<kqueueWatch>> kqueueWatch::open(std::shared_ptr<kqueueCalls> calls) {
  auto kq = calls->open();
  if (!kq) return base::fail(base::errorf("procinfo: kqueue: {}", kq.error().message()));
  return std::shared_ptr<kqueueWatch>(new kqueueWatch(std::move(calls), *kq));
}

kqueueWatch::~kqueueWatch() {
  if (kq_ >= 0) calls_->close(kq_);
}

base::Error kqueueWatch::drain(std::vector<procEvent>& out) {
  std::lock_guard lock(mu_);
  std::array<kqEvent, 64> got;
  while (!failed_) {
    auto n = calls_->kevent(kq_, {}, got);
    if (!n) {
      failed_ = base::errorf("procinfo: kqueue: {}", n.error().message());
      break;
    }
    for (const kqEvent& k : std::span(got).first(std::min(*n, got.size()))) {
      if (k.filter != kEvFiltProc || (k.flags & kEvError) != 0) continue;
      const auto pid = static_cast<int64_t>(k.ident);
      // An exec and the exit after it may come as one event: the exec first.
      if ((k.fflags & kNoteExec) != 0) out.push_back({procEvent::kind::exec, pid, pid});
      if ((k.fflags & kNoteExit) != 0) out.push_back({procEvent::kind::exit, pid, pid});
    }
    if (*n < got.size()) return {};
  }
  out.push_back(procEvent{});
  return failed_;
}

bool kqueueWatch::watch(int64_t pid) {
  if (pid <= 0) return false;
  std::lock_guard lock(mu_);
  if (failed_) return false;
  kqEvent change;
  change.ident = static_cast<uint64_t>(pid);
  change.filter = kEvFiltProc;
  change.flags = kEvAdd | kEvReceipt;
  change.fflags = kNoteExit | kNoteExec;
  // With a receipt the answer is the change itself, flagged as an error whose number is 0
  // when it was added; a pid that has gone gives ESRCH.
  std::array<kqEvent, 1> receipt;
  auto n = calls_->kevent(kq_, std::span(&change, 1), receipt);
  return n && *n == 1 && receipt[0].ident == change.ident && (receipt[0].flags & kEvError) != 0 &&
         receipt[0].data == 0;
}

void kqueueWatch::forgetAll() {
  std::lock_guard lock(mu_);
  if (failed_) return;
  auto fresh = calls_->open();
  if (!fresh) {
    failed_ = base::errorf("procinfo: kqueue: {}", fresh.error().message());
    return;
  }
  calls_->close(kq_);
  kq_ = *fresh;
}

std::shared_ptr<procWatch> newPlatformWatch() {
  base::Result<std::shared_ptr<procWatch>> made = base::fail(base::Error::New(""));
  if constexpr (base::kPlatform == "linux") {
    auto w = connectorWatch::open();
    made = w ? base::Result<std::shared_ptr<procWatch>>(*w) : base::fail(w.error());
  } else {
    auto w = kqueueWatch::open(systemKqueue());
    made = w ? base::Result<std::shared_ptr<procWatch>>(*w) : base::fail(w.error());
  }
  if (!made) {
    base::logf("info", "{}: every lookup reads the processes afresh", made.error().message());
    return nullptr;
  }
  return *made;
}

}  // namespace orvo::internal::procinfo

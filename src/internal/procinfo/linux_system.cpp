#include "internal/procinfo/linux_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/scope_exit.hpp"
#include "base/text.hpp"
#include "base/user.hpp"

namespace orvo::internal::procinfo {

using base::Addr;
using base::Error;
using base::Result;

namespace {

// The failure a netlink error message carries: its code is an errno negated; anything else
// (zero, a positive number, or a negative one that no errno negates to, the most negative
// integer among them, which cannot be negated) is a protocol error.
Error netlinkError(int32_t code, std::string_view op) {
  constexpr int32_t kMaxErrno = 4095;
  return errnoError(code < 0 && code >= -kMaxErrno ? -code : EPROTO, op);
}

using base::Fd;

// A closedir when the scope ends.
struct Dir {
  DIR* d = nullptr;
  ~Dir() {
    if (d != nullptr) ::closedir(d);
  }
};

// The first line of rest (without its line feed), taken off rest.
std::string_view takeLine(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
bool parseNumber(std::string_view s, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// The user id a table gives for a socket, or -1 for the kernel's time-wait entries and
// connection requests (a request shows as SYN_RECV without an inode), which are no full
// sockets and carry no user of their own (the tables say 0 or the listener's). A
// connection waiting to be accepted has no inode yet either, but it does have its user.
// A user id beyond the signed 32 bits a socket entry holds is not known (-1) either.
int32_t socketUid(proto p, uint8_t kernelState, uint32_t uid, uint64_t inode) {
  constexpr uint8_t kSynRecv = 3;
  constexpr uint8_t kTimeWait = 6;
  constexpr uint8_t kNewSynRecv = 12;
  if (p == kTCP && (kernelState == kTimeWait || kernelState == kNewSynRecv ||
                    (kernelState == kSynRecv && inode == 0))) {
    return -1;
  }
  if (uid > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return -1;
  return static_cast<int32_t>(uid);
}

// ---- sock_diag

// The netlink and inet_diag layouts as the kernel has them (host byte order, ports and
// addresses in network order), spelt out so that the codec builds and is tested anywhere.
constexpr size_t kNlHdrLen = 16;    // nlmsghdr: len 0, type 4, flags 6, seq 8, pid 12
constexpr size_t kReqLen = 56;      // inet_diag_req_v2: family 0, protocol 1, ext 2,
                                    // states 4, id 8
constexpr size_t kDiagMsgLen = 72;  // inet_diag_msg: family 0, state 1, id 4, uid 64,
                                    // inode 68
constexpr size_t kSockIdLen = 48;   // inet_diag_sockid: sport 0, dport 2, src 4, dst 20,
                                    // if 36, cookie 40
constexpr uint16_t kSockDiagByFamily = 20;
constexpr uint16_t kNlmsgError = 2;
constexpr uint16_t kNlmFRequest = 0x1;
constexpr uint8_t kLinuxInet = 2;
constexpr uint8_t kLinuxInet6 = 10;
constexpr uint16_t kDiagSkV6Only = 11;  // INET_DIAG_SKV6ONLY
constexpr uint32_t kNoCookie = ~0u;     // INET_DIAG_NOCOOKIE

#if defined(__linux__)
static_assert(sizeof(nlmsghdr) == kNlHdrLen && offsetof(nlmsghdr, nlmsg_seq) == 8);
static_assert(sizeof(inet_diag_req_v2) == kReqLen && offsetof(inet_diag_req_v2, id) == 8);
static_assert(sizeof(inet_diag_sockid) == kSockIdLen &&
              offsetof(inet_diag_sockid, idiag_src) == 4 &&
              offsetof(inet_diag_sockid, idiag_dst) == 20 &&
              offsetof(inet_diag_sockid, idiag_cookie) == 40);
static_assert(sizeof(inet_diag_msg) == kDiagMsgLen && offsetof(inet_diag_msg, id) == 4 &&
              offsetof(inet_diag_msg, idiag_uid) == 64 &&
              offsetof(inet_diag_msg, idiag_inode) == 68);
static_assert(SOCK_DIAG_BY_FAMILY == kSockDiagByFamily && NLMSG_ERROR == kNlmsgError &&
              NLM_F_REQUEST == kNlmFRequest && AF_INET == kLinuxInet && AF_INET6 == kLinuxInet6 &&
              INET_DIAG_SKV6ONLY == kDiagSkV6Only && INET_DIAG_NOCOOKIE == kNoCookie);
#endif

template <class T>
T load(std::span<const uint8_t> b, size_t at) {
  T v{};
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

template <class T>
void store(std::span<uint8_t> b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

uint16_t loadBE16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void storeBE16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// An address of an inet_diag_sockid field (16 bytes; an IPv4 address in the first 4).
Addr sockIdAddr(std::span<const uint8_t> b, size_t at, uint8_t family) {
  if (family == kLinuxInet) return Addr::from4({b[at], b[at + 1], b[at + 2], b[at + 3]});
  std::array<uint8_t, 16> a{};
  std::memcpy(a.data(), b.data() + at, 16);
  return Addr::from16(a);
}

std::string diagOp(proto p) { return fmt::format("procinfo: sock_diag {}", protoText(p)); }

#if defined(__linux__)

// Reads one dump's replies into out until NLMSG_DONE.
base::Status diagDump(int fd, uint8_t family, proto p, std::vector<uint8_t>& buf,
                      std::vector<sockEntry>& out, std::string_view op) {
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof(req);
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = family;
  req.r.sdiag_family = family;
  req.r.sdiag_protocol = p;
  req.r.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
      0) {
    return base::fail(errnoError(errno, op));
  }
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(errnoError(errno, op));
    if (n == 0)
      return base::fail(
          Error::Wrapping(fmt::format("{}: {}", op, base::ErrUnexpectedEOF().message()),
                          {base::ErrUnexpectedEOF()}));
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return base::ok();
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return base::fail(netlinkError(err->error, op));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* payload = static_cast<const uint8_t*>(NLMSG_DATA(h));
      if (auto e = parseInetDiagMsg({payload, h->nlmsg_len - NLMSG_LENGTH(0)}, p)) {
        out.push_back(std::move(*e));
      }
    }
  }
}

#endif  // __linux__

// ---- /proc/net

// An address of /proc/net: 32-bit words in hexadecimal, each in the host's byte order.
std::optional<Addr> procNetAddr(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> b{};
  for (size_t w = 0; w * 8 < hex.size(); ++w) {
    uint32_t word = 0;
    if (!parseNumber(hex.substr(w * 8, 8), word, 16)) return std::nullopt;
    std::memcpy(b.data() + w * 4, &word, 4);
  }
  if (hex.size() == 8) return Addr::from4({b[0], b[1], b[2], b[3]});
  return Addr::from16(b);
}

std::optional<base::AddrPort> procNetEndpoint(std::string_view text, bool v6) {
  auto colon = text.find(':');
  if (colon != (v6 ? 32 : 8)) return std::nullopt;
  auto a = procNetAddr(text.substr(0, colon));
  uint16_t port = 0;
  if (!a || !parseNumber(text.substr(colon + 1), port, 16)) return std::nullopt;
  return normAddrPort(*a, port);
}

bool bindV6OnlyDefault() {
  auto text = base::readFile("/proc/sys/net/ipv6/bindv6only");
  return text && !text->empty() && (*text)[0] == '1';
}

// The boot time, read once for the whole process. The kernel computes /proc/stat's btime
// afresh at each read as the time of day less the time since boot, in whole seconds, so two
// reads a moment apart can differ by a second: a process's start time (and so its key) must
// come from one reading, whichever system object reads it.
int64_t bootMicros() {
  static const int64_t micros = [] {
    auto text = base::readFile("/proc/stat");
    if (!text) return int64_t{0};
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::string_view line = takeLine(rest);
      auto f = base::fieldsUnicode(line);
      int64_t secs = 0;
      if (f.size() == 2 && f[0] == "btime" && parseNumber(f[1], secs)) return secs * 1000000;
    }
    return int64_t{0};
  }();
  return micros;
}

}  // namespace

uint8_t linuxTcpState(uint8_t kernelState) {
  switch (kernelState) {
    case 1:  // ESTABLISHED
      return kStateEstablished;
    case 2:  // SYN_SENT
      return kStateSynSent;
    case 3:   // SYN_RECV
    case 12:  // NEW_SYN_RECV: a request not yet a socket of its own
      return kStateSynReceived;
    case 4:   // FIN_WAIT1
    case 5:   // FIN_WAIT2
    case 8:   // CLOSE_WAIT
    case 9:   // LAST_ACK
    case 11:  // CLOSING
      return kStateClosing;
    case 6:  // TIME_WAIT
      return kStateTimeWait;
    case 7:  // CLOSE
      return kStateClosed;
    case 10:  // LISTEN
      return kStateListen;
    default:
      return kStateUnknown;
  }
}

Result<std::vector<sockEntry>> readSockDiag(proto p) {
  const std::string op = diagOp(p);
#if defined(__linux__)
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return base::fail(errnoError(errno, op));
  std::vector<uint8_t> buf(64 * 1024);
  // Room for the last read's count and an eighth more at once: growing the list would
  // copy it and touch twice the memory.
  static std::atomic<size_t> lastCount[2];
  std::atomic<size_t>& last = lastCount[p == kUDP ? 1 : 0];
  std::vector<sockEntry> out;
  out.reserve(last.load(std::memory_order_relaxed) * 9 / 8 + 16);
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    if (auto st = diagDump(fd.get(), family, p, buf, out, op); !st) return base::fail(st.error());
  }
  last.store(out.size(), std::memory_order_relaxed);
  return out;
#else
  // Only Linux has sock_diag.
  return base::fail(errnoError(EAFNOSUPPORT, op));
#endif
}

std::optional<sockEntry> parseInetDiagMsg(std::span<const uint8_t> m, proto p) {
  if (m.size() < kDiagMsgLen) return std::nullopt;
  const uint8_t family = m[0];
  if (family != kLinuxInet && family != kLinuxInet6) return std::nullopt;
  const uint8_t kernelState = m[1];
  const Addr local = sockIdAddr(m, 4 + 4, family);
  sockEntry e;
  e.proto = p;
  e.local = normAddrPort(local, loadBE16(m, 4 + 0));
  e.remote = normAddrPort(sockIdAddr(m, 4 + 20, family), loadBE16(m, 4 + 2));
  e.state = p == kTCP ? linuxTcpState(kernelState) : kStateUnknown;
  e.inode = load<uint32_t>(m, 68);
  e.uid = socketUid(p, kernelState, load<uint32_t>(m, 64), e.inode);
  if (family == kLinuxInet6 && local.isUnspecified()) {
    // Attributes: a 4-byte header (length, type), then the value, each padded to 4 bytes.
    bool v6only = false;
    for (size_t at = align4(kDiagMsgLen); at + 4 <= m.size();) {
      const uint16_t len = load<uint16_t>(m, at);
      if (len < 4 || at + len > m.size()) break;
      if (load<uint16_t>(m, at + 2) == kDiagSkV6Only && len >= 5) v6only = m[at + 4] != 0;
      at += align4(len);
    }
    e.dual = !v6only;
  }
  return e;
}

bool exactQuery(const query& q) {
  return (q.proto == kTCP || q.proto == kUDP) && !q.anyLocal && !q.anyRemote &&
         q.local.addr().isValid() && q.remote.addr().isValid() &&
         q.local.addr().is4() == q.remote.addr().is4();
}

bool exactAnswer(const query& q, const sockEntry& e) {
  if (!exactQuery(q) || e.proto != q.proto) return false;
  if (q.proto == kUDP) return score(q, e) >= 0;
  return e.local == q.local && e.remote == q.remote;
}

std::optional<std::vector<uint8_t>> sockDiagRequest(const query& q, uint32_t seq) {
  if (!exactQuery(q)) return std::nullopt;
  std::vector<uint8_t> buf(kNlHdrLen + kReqLen);
  std::span<uint8_t> b(buf);
  store<uint32_t>(b, 0, static_cast<uint32_t>(buf.size()));
  store<uint16_t>(b, 4, kSockDiagByFamily);
  store<uint16_t>(b, 6, kNlmFRequest);  // one socket: no dump
  store<uint32_t>(b, 8, seq);
  std::span<uint8_t> r = b.subspan(kNlHdrLen);
  const bool v4 = q.local.addr().is4();
  r[0] = v4 ? kLinuxInet : kLinuxInet6;
  r[1] = q.proto;
  store<uint32_t>(r, 4, ~0u);  // every state
  std::span<uint8_t> id = r.subspan(8, kSockIdLen);
  // The kernel finds a UDP socket as it would deliver a datagram to it: the sender (the
  // socket's far end) in the source fields, the socket's own end in the destination ones.
  const bool udp = q.proto == kUDP;
  const base::AddrPort& src = udp ? q.remote : q.local;
  const base::AddrPort& dst = udp ? q.local : q.remote;
  storeBE16(id, 0, src.port());
  storeBE16(id, 2, dst.port());
  auto putAddr = [&](size_t at, const Addr& a) {
    if (v4) {
      const auto b4 = a.as4();
      std::memcpy(id.data() + at, b4.data(), b4.size());
    } else {
      const auto b16 = a.as16();
      std::memcpy(id.data() + at, b16.data(), b16.size());
    }
  };
  putAddr(4, src.addr());
  putAddr(20, dst.addr());
  store<uint32_t>(id, 40, kNoCookie);
  store<uint32_t>(id, 44, kNoCookie);
  return buf;
}

Result<std::optional<sockEntry>> parseSockDiagReply(std::span<const uint8_t> reply, proto p,
                                                    uint32_t seq) {
  const std::string op = diagOp(p);
  auto malformed = [&](std::string_view what) {
    return base::fail(Error::New(fmt::format("{}: {}", op, what)));
  };
  // Messages of other requests (none on a socket of our own) are passed over.
  for (size_t at = 0; at + kNlHdrLen <= reply.size();) {
    const uint32_t len = load<uint32_t>(reply, at);
    if (len < kNlHdrLen || len > reply.size() - at) return malformed("malformed reply");
    const uint16_t type = load<uint16_t>(reply, at + 4);
    std::span<const uint8_t> payload = reply.subspan(at + kNlHdrLen, len - kNlHdrLen);
    if (load<uint32_t>(reply, at + 8) == seq) {
      if (type == kNlmsgError) {
        if (payload.size() < 4) return malformed("malformed error reply");
        const int32_t code = load<int32_t>(payload, 0);
        if (code == -ENOENT) return std::optional<sockEntry>();
        return base::fail(netlinkError(code, op));
      }
      if (type == kSockDiagByFamily) {
        auto e = parseInetDiagMsg(payload, p);
        if (!e) return malformed("malformed socket reply");
        return e;
      }
    }
    at += align4(len);
  }
  return malformed("no answer");
}

namespace {

#if defined(__linux__)
// The sock_diag sockets between queries: making and closing one costs more than the query.
// Only a socket whose last request was answered in full comes back here.
class diagSocketPool {
 public:
  Fd take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return Fd();
    Fd fd = std::move(free_.back());
    free_.pop_back();
    return fd;
  }
  void give(Fd fd) {
    std::lock_guard lock(mu_);
    if (free_.size() < kMax) free_.push_back(std::move(fd));
  }

 private:
  static constexpr size_t kMax = 4;
  std::mutex mu_;
  std::vector<Fd> free_;
};

diagSocketPool& diagSockets() {
  static diagSocketPool pool;
  return pool;
}
#endif

}  // namespace

Result<std::optional<sockEntry>> querySockDiag(const query& q) {
  const std::string op = diagOp(q.proto);
  static std::atomic<uint32_t> seqs{1};
  const uint32_t seq = seqs.fetch_add(1, std::memory_order_relaxed);
  auto req = sockDiagRequest(q, seq);
  if (!req) return base::fail(Error::New(op + ": not one socket: " + q.text()));
#if defined(__linux__)
  Fd fd = diagSockets().take();
  if (fd.get() < 0) fd.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return base::fail(errnoError(errno, op));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), req->data(), req->size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return base::fail(errnoError(errno, op));
  }
  // One message and its attributes, or an error with the request echoed.
  alignas(nlmsghdr) std::array<uint8_t, 4096> buf;
  ssize_t n = 0;
  do {
    n = ::recv(fd.get(), buf.data(), buf.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail(errnoError(errno, op));
  if (static_cast<size_t>(n) > buf.size()) {
    return base::fail(Error::New(fmt::format("{}: {}-byte reply is too long", op, n)));
  }
  auto got = parseSockDiagReply({buf.data(), static_cast<size_t>(n)}, q.proto, seq);
  // The request had its one answer: nothing is left queued on the socket for the next.
  if (got) diagSockets().give(std::move(fd));
  return got;
#else
  return base::fail(errnoError(EAFNOSUPPORT, op));
#endif
}

Result<std::vector<sockEntry>> parseProcNet(std::string_view text, proto p, bool v6,
                                            bool dualWildcard) {
  std::vector<sockEntry> out;
  size_t lineNo = 0;
  while (!text.empty()) {
    std::string_view line = takeLine(text);
    if (++lineNo == 1) continue;  // the column names
    auto f = base::fieldsUnicode(line);
    if (f.empty()) continue;
    sockEntry e;
    e.proto = p;
    auto local = f.size() > 9 ? procNetEndpoint(f[1], v6) : std::nullopt;
    auto remote = f.size() > 9 ? procNetEndpoint(f[2], v6) : std::nullopt;
    uint8_t state = 0;
    uint32_t uid = 0;
    if (!local || !remote || !parseNumber(f[3], state, 16) || !parseNumber(f[7], uid) ||
        !parseNumber(f[9], e.inode)) {
      return base::fail(fmt::format("procinfo: /proc/net/{}{}: bad line {}", protoText(p),
                                    v6 ? "6" : "", lineNo));
    }
    e.local = *local;
    e.remote = *remote;
    e.state = p == kTCP ? linuxTcpState(state) : kStateUnknown;
    e.uid = socketUid(p, state, uid, e.inode);
    e.dual = v6 && dualWildcard && e.local.addr().isUnspecified();
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<sockEntry>> readProcNet() {
  const bool dual = !bindV6OnlyDefault();
  std::vector<sockEntry> out;
  for (proto p : {kTCP, kUDP}) {
    for (bool v6 : {false, true}) {
      const std::string path = fmt::format("/proc/net/{}{}", protoText(p), v6 ? "6" : "");
      auto text = base::readFile(path);
      if (!text && base::isErrno(text.error(), ENOENT)) continue;  // no IPv6 here
      if (!text) return base::fail(base::wrap(text.error(), "procinfo"));
      auto entries = parseProcNet(*text, p, v6, dual);
      if (!entries) return base::fail(entries.error());
      out.insert(out.end(), std::make_move_iterator(entries->begin()),
                 std::make_move_iterator(entries->end()));
    }
  }
  return out;
}

namespace {

// "socket:[inode]": what the link of a descriptor of that socket reads.
class socketLink {
 public:
  explicit socketLink(uint64_t inode)
      : len_(std::snprintf(text_, sizeof text_, "socket:[%llu]",
                           static_cast<unsigned long long>(inode))) {}
  std::string_view view() const { return {text_, static_cast<size_t>(len_)}; }

 private:
  char text_[40];
  int len_;
};

// Whether the link at path (under the open folder dir) reads want.
bool linksTo(int dir, const char* path, std::string_view want) {
  char link[64];
  const ssize_t n = ::readlinkat(dir, path, link, sizeof link);
  return n == static_cast<ssize_t>(want.size()) && std::memcmp(link, want.data(), want.size()) == 0;
}

// /proc, opened once for every search.
int procRoot() {
  static const Fd root(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return root.get();
}

// The /proc/PID/fd folder of the process of the /proc entry name; -1 when it has ended or
// is not ours to read.
Fd openFdDir(const char* name) {
  char path[300];  // a folder name has at most 255 bytes
  std::snprintf(path, sizeof path, "%s/fd", name);
  return Fd(::openat(procRoot(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// What the descriptors of one process say of a socket.
struct heldBy {
  bool read = false;  // whether the descriptors could be listed
  int fd = -1;        // the one holding it, -1 when none does
};

// A /proc/PID/fd folder opened for one listing of its own (a folder stream's place is not to
// be shared between searches).
Fd listingOf(int fdDir) { return Fd(::openat(fdDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// The descriptor numbers of the /proc/PID/fd folder fdDir; none when it cannot be read (the
// process has ended, or is not ours to read).
std::optional<std::vector<int>> listNumbers(int fdDir) {
  if (fdDir < 0) return std::nullopt;
  Fd listing = listingOf(fdDir);
  if (listing.get() < 0) return std::nullopt;
  Dir fds{::fdopendir(listing.get())};
  if (fds.d == nullptr) return std::nullopt;
  (void)listing.release();  // the folder stream owns it now
  std::vector<int> numbers;
  for (;;) {
    errno = 0;
    const dirent* f = ::readdir(fds.d);
    // The folder of a process that has ended lists nothing but fails (ENOENT).
    if (f == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    int fd = -1;
    if (f->d_name[0] == '.' || !parseNumber(std::string_view(f->d_name), fd)) continue;
    numbers.push_back(fd);
  }
  return numbers;
}

// The descriptor among those of the /proc/PID/fd folder fdDir whose link reads want,
// passing over the numbers in skip (read already). The highest numbers are read first: a
// socket just made usually has its process's highest number.
heldBy listHeld(int fdDir, std::string_view want, std::span<const int> skip = {}) {
  std::optional<std::vector<int>> numbers = listNumbers(fdDir);
  if (!numbers) return {};  // gone, or not ours to read
  std::erase_if(*numbers,
                [&](int fd) { return std::find(skip.begin(), skip.end(), fd) != skip.end(); });
  std::sort(numbers->begin(), numbers->end(), std::greater<>());
  char name[24];
  for (int fd : *numbers) {
    std::snprintf(name, sizeof name, "%d", fd);
    if (linksTo(fdDir, name, want)) return {true, fd};
  }
  return {true, -1};
}

// The inode of the socket whose descriptor is fd in the /proc/PID/fd folder dir; 0 when fd
// is not open there or holds no socket.
uint64_t socketInodeAt(int dir, int fd) {
  char name[24];
  std::snprintf(name, sizeof name, "%d", fd);
  char link[64];
  const ssize_t n = ::readlinkat(dir, name, link, sizeof link);
  constexpr std::string_view kPrefix = "socket:[";
  const std::string_view text(link, n > 0 ? static_cast<size_t>(n) : 0);
  if (!text.starts_with(kPrefix) || !text.ends_with(']')) return 0;
  uint64_t inode = 0;
  if (!parseNumber(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1), inode)) return 0;
  return inode;
}

// How a descriptorIndex reads the process of a kept /proc/PID/fd folder.
descriptorIndex::reader readerOf(int fdDir) {
  return {[fdDir] { return listNumbers(fdDir); },
          [fdDir](int fd) { return socketInodeAt(fdDir, fd); }};
}

// A holder found among every process in /proc but those of skip.
socketHolder scanOthers(std::string_view want, std::span<const int64_t> skip) {
  if (procRoot() < 0) return {};
  Fd listing(::openat(procRoot(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() < 0) return {};
  Dir proc{::fdopendir(listing.get())};
  if (proc.d == nullptr) return {};
  (void)listing.release();  // the folder stream owns it now
  while (const dirent* d = ::readdir(proc.d)) {
    int64_t pid = 0;
    if (!allDigits(d->d_name) || !parseNumber(std::string_view(d->d_name), pid)) continue;
    if (std::find(skip.begin(), skip.end(), pid) != skip.end()) continue;  // read already
    if (int fd = listHeld(openFdDir(d->d_name).get(), want).fd; fd >= 0) return {pid, fd};
  }
  return {};
}

}  // namespace

socketHolder scanSocketOwner(uint64_t inode, std::span<const int64_t> first,
                             std::span<const socketHolder> hints) {
  const socketLink want(inode);
  if (procRoot() < 0) return {};
  char path[64];
  for (const socketHolder& h : hints) {
    if (h.pid <= 0 || h.fd < 0) continue;
    std::snprintf(path, sizeof path, "%lld/fd/%d", static_cast<long long>(h.pid), h.fd);
    if (linksTo(procRoot(), path, want.view())) return h;
  }
  for (int64_t pid : first) {
    if (pid <= 0) continue;
    std::snprintf(path, sizeof path, "%lld", static_cast<long long>(pid));
    if (int fd = listHeld(openFdDir(path).get(), want.view()).fd; fd >= 0) return {pid, fd};
  }
  return scanOthers(want.view(), first);
}

namespace {

// Calls f with each place 0 .. n-1, nearest to start first (start, start - 1, start + 1,
// start - 2, ...; start taken as n - 1 when beyond), until f says true; whether one did.
template <class F>
bool forEachAround(size_t n, size_t start, F&& f) {
  if (n == 0) return false;
  start = std::min(start, n - 1);
  for (size_t d = 0; d < n; ++d) {
    if (start >= d && f(start - d)) return true;
    if (d > 0 && start + d < n && f(start + d)) return true;
    if (start < d && start + d >= n) break;
  }
  return false;
}

}  // namespace

// When a link read stands for the answer. A search marks the index (reads_, under mu_) once
// sock_diag has given it the inode: the socket existed then and was the flow's. Every link
// read takes its number from reads_ under mu_ before it begins, so a read numbered above the
// mark began after the mark, and what it saw (inode at fd) held at some moment after the
// search knew its socket, which is all a read made by the search itself would tell: its
// process held that socket at that number after the search began. Socket inodes are not
// reused while a socket lives (nor, in practice, soon after), so the inode names the
// flow's socket, not a later one. The races, each on the safe side:
// - A listing that took the folder's numbers before the mark but read a link after it: the
//   read is numbered when it begins, not when its listing did, so it counts; one that
//   began before the mark does not, even if it ended after.
// - A number read before the mark (an earlier listing, another search's read): the socket
//   may have been closed or handed to another process since, and the number reused by
//   another socket, so the link is read again at that number and only a read that gives
//   the very inode answers.
// - A number read after the mark and reused since: the answer stays right (the process did
//   hold the socket after the search began); the socket now at the number is not in the
//   index under it until a read sees it, so it is never answered with the number read for
//   another.
// - Reads of one number that end out of order: the later read's finding stays (note).
// The index is bound to one process's folder (its reader), so no read answers for another.
std::optional<int> descriptorIndex::atListed(uint64_t inode, const reader& r, uint64_t since,
                                             std::unique_lock<std::mutex>& lock) {
  auto it = fdOf_.find(inode);
  if (it == fdOf_.end()) return std::nullopt;
  const int fd = it->second;
  if (auto at = inodeAt_.find(fd);
      at != inodeAt_.end() && at->second.inode == inode && at->second.read > since) {
    return fd;  // read after the search's mark
  }
  const uint64_t read = ++reads_;
  lock.unlock();
  const uint64_t now = r.socketAt(fd);
  lock.lock();
  note(fd, now, read);
  if (now == inode) return fd;
  return std::nullopt;  // another socket there now, or none
}

uint64_t descriptorIndex::mark() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::optional<int> descriptorIndex::findListed(uint64_t inode, const reader& r, uint64_t since) {
  std::unique_lock lock(mu_);
  return atListed(inode, r, since, lock);
}

std::optional<int> descriptorIndex::findListed(uint64_t inode, const reader& r) {
  return findListed(inode, r, mark());
}

std::optional<int> descriptorIndex::find(uint64_t inode, const reader& r) {
  return find(inode, r, mark());
}

std::optional<int> descriptorIndex::find(uint64_t inode, const reader& r, uint64_t since) {
  std::unique_lock lock(mu_);
  // The socket was made before this call, so a listing begun after it sees the socket if
  // the process holds it; one begun earlier may have read the folder before it was there.
  const uint64_t need = started_ + 1;
  for (;;) {
    if (std::optional<int> fd = atListed(inode, r, since, lock)) return fd;
    if (done_ >= need) return std::nullopt;
    if (listing_) {
      ++waiting_;
      listed_.wait(lock);
      --waiting_;
      continue;
    }
    listing_ = true;
    const uint64_t mine = ++started_;
    base::ScopeExit finish([&] {
      if (!lock.owns_lock()) lock.lock();  // however the listing ended
      done_ = mine;
      listing_ = false;
      listed_.notify_all();
    });
    lock.unlock();
    std::optional<std::vector<int>> numbers = r.numbers();
    std::vector<int> fresh;
    lock.lock();
    if (!numbers) numbers.emplace();  // an ended process holds nothing
    // Numbers closed since the last listing are forgotten; those opened since are read.
    std::unordered_map<int, seen> open;
    open.reserve(numbers->size());
    for (int fd : *numbers) {
      if (auto at = inodeAt_.find(fd); at != inodeAt_.end()) {
        open.emplace(fd, at->second);
      } else {
        fresh.push_back(fd);
      }
    }
    for (const auto& [fd, held] : inodeAt_) {
      if (open.contains(fd)) continue;
      if (auto f = fdOf_.find(held.inode); f != fdOf_.end() && f->second == fd) fdOf_.erase(f);
    }
    inodeAt_.swap(open);
    // Each link numbered as it begins (a search marked meanwhile trusts the reads after its
    // mark), each finding taken as the next read begins.
    for (size_t i = 0; i < fresh.size(); ++i) {
      const uint64_t read = ++reads_;
      lock.unlock();
      const uint64_t got = r.socketAt(fresh[i]);
      lock.lock();
      note(fresh[i], got, read);
    }
  }
}

void descriptorIndex::note(int fd, uint64_t inode, uint64_t read) {
  auto [at, added] = inodeAt_.try_emplace(fd, seen{inode, read});
  if (!added) {
    if (at->second.read > read) return;  // a later read of the number is in already
    if (at->second.inode != inode) {
      if (auto f = fdOf_.find(at->second.inode); f != fdOf_.end() && f->second == fd) {
        fdOf_.erase(f);
      }
    }
    at->second = seen{inode, read};
  }
  if (inode != 0) fdOf_[inode] = fd;
}

uint64_t descriptorIndex::listings() const {
  std::lock_guard lock(mu_);
  return started_;
}

size_t descriptorIndex::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::vector<socketOwnerSearch::marked> socketOwnerSearch::markOwners() {
  std::vector<marked> owners;
  {
    std::lock_guard lock(mu_);
    owners.reserve(owners_.size());
    for (const owner& o : owners_) owners.push_back(marked{o, 0});
  }
  for (marked& m : owners) m.since = m.o.index->mark();
  return owners;
}

std::optional<socketHolder> socketOwnerSearch::findKept(uint64_t inode, size_t maxReads) {
  if (procRoot() < 0) return std::nullopt;
  return findKeptIn(markOwners(), inode, maxReads);
}

std::optional<socketHolder> socketOwnerSearch::findKeptIn(const std::vector<marked>& owners,
                                                          uint64_t inode, size_t maxReads) {
  const socketLink want(inode);
  char name[24];
  // Reads number fd of o when it is not one of o's kept numbers; whether it holds the socket
  // (then kept as found), and false also when out of reads.
  auto atNumber = [&](const owner& o, int fd) {
    if (fd < 0 || maxReads == 0 ||
        std::find(o.fds.begin(), o.fds.begin() + o.count, fd) != o.fds.begin() + o.count) {
      return false;
    }
    --maxReads;
    std::snprintf(name, sizeof name, "%d", fd);
    if (!linksTo(o.fdDir->get(), name, want.view())) return false;
    record(socketHolder{o.pid, fd}, std::nullopt, o.fdDir);
    return true;
  };
  if (maxReads == 0) return std::nullopt;
  // First the number where a process's last listing saw the socket, if one did: the rest of
  // a burst, looked up out of order, once a search on the blocking pool has listed the
  // folder. An index that does not hold the inode reads nothing, and one that does reads
  // one link (none when its listing read it after this search's mark), where the walks
  // below would read up to all their numbers first.
  for (const marked& m : owners) {
    const owner& o = m.o;
    if (std::optional<int> fd = o.index->findListed(inode, readerOf(o.fdDir->get()), m.since)) {
      const socketHolder holder{o.pid, *fd};
      record(holder, std::nullopt, o.fdDir);
      return holder;
    }
  }
  for (const marked& m : owners) {
    const owner& o = m.o;
    // The number after the latest first: a process that opens sockets one after another
    // while it keeps the earlier ones (a burst of new flows) gets the next free number.
    if (o.count > 0 && atNumber(o, o.fds[0] + 1)) return socketHolder{o.pid, o.fds[0] + 1};
    size_t rank = 0;
    bool found = false;
    forEachAround(o.count, o.lastRank, [&](size_t r) {
      if (maxReads == 0) return true;  // out of reads: the walk ends with nothing found
      --maxReads;
      std::snprintf(name, sizeof name, "%d", o.fds[r]);
      rank = r;
      found = linksTo(o.fdDir->get(), name, want.view());
      return found;
    });
    if (found) {
      const socketHolder holder{o.pid, o.fds[rank]};
      record(holder, rank, o.fdDir);
      return holder;
    }
    if (maxReads == 0) return std::nullopt;
  }
  // The numbers near each latest: sockets made in a burst are looked up out of order.
  for (const marked& m : owners) {
    const owner& o = m.o;
    if (o.count == 0) continue;
    const int latest = o.fds[0];
    for (int d = 1; d <= kNear; ++d) {
      if (d > 1 && atNumber(o, latest + d)) return socketHolder{o.pid, latest + d};
      if (atNumber(o, latest - d)) return socketHolder{o.pid, latest - d};
      if (maxReads == 0) return std::nullopt;
    }
  }
  return std::nullopt;
}

socketHolder socketOwnerSearch::find(uint64_t inode) {
  const socketLink want(inode);
  if (procRoot() < 0) return {};
  const std::vector<marked> owners = markOwners();
  // The numbers where the kept processes' last sockets were.
  if (std::optional<socketHolder> kept = findKeptIn(owners, inode, SIZE_MAX)) return *kept;
  // Their descriptors as listed by a listing begun after this search (one listing serves
  // every search waiting for it, and reads only the numbers opened since the last).
  for (const marked& m : owners) {
    const owner& o = m.o;
    if (std::optional<int> fd = o.index->find(inode, readerOf(o.fdDir->get()), m.since)) {
      const socketHolder found{o.pid, *fd};
      record(found, std::nullopt, o.fdDir);
      return found;
    }
  }
  // Their other descriptors, should a number read for another socket hold it now.
  std::vector<int64_t> read;
  for (const marked& m : owners) {
    const owner& o = m.o;
    const heldBy h = listHeld(o.fdDir->get(), want.view(), {o.fds.data(), o.count});
    if (h.fd >= 0) {
      const socketHolder found{o.pid, h.fd};
      record(found, std::nullopt, o.fdDir);
      return found;
    }
    // A process that has ended is sought again under its pid, which another may hold now.
    if (h.read) read.push_back(o.pid);
  }
  // Every other process.
  const socketHolder found = scanOthers(want.view(), read);
  if (found.pid > 0) {
    // Kept for the next searches (should the pid have been taken by another process
    // meanwhile, those only read a folder that holds none of their sockets).
    char name[24];
    std::snprintf(name, sizeof name, "%lld", static_cast<long long>(found.pid));
    auto fdDir = std::make_shared<const Fd>(openFdDir(name));
    if (fdDir->get() >= 0) record(found, std::nullopt, std::move(fdDir));
  }
  return found;
}

void socketOwnerSearch::record(const socketHolder& found, std::optional<size_t> rank,
                               std::shared_ptr<const Fd> fdDir) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(owners_.begin(), owners_.end(),
                         [&](const owner& o) { return o.pid == found.pid; });
  owner o;
  if (it != owners_.end()) {
    // The same process, or a newer one under its pid, whose folder is then the one read.
    if (it->fdDir == fdDir) o = *it;
    owners_.erase(it);
  }
  o.pid = found.pid;
  o.fdDir = std::move(fdDir);
  if (!o.index) o.index = std::make_shared<descriptorIndex>();
  if (rank) o.lastRank = *rank;
  // The number goes first, out of its place further down.
  auto end = o.fds.begin() + static_cast<ptrdiff_t>(o.count);
  auto at = std::find(o.fds.begin(), end, found.fd);
  if (at == end && o.count < kFdsPerOwner) ++o.count;
  if (at == end) at = o.fds.begin() + static_cast<ptrdiff_t>(o.count) - 1;
  std::rotate(o.fds.begin(), at, at + 1);
  o.fds[0] = found.fd;
  owners_.insert(owners_.begin(), std::move(o));
  if (owners_.size() > kOwners) owners_.pop_back();
}

Result<procStat> parseProcStat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::fail("procinfo: malformed process stat line");
  }
  procStat st;
  auto head = base::fieldsUnicode(text.substr(0, open));
  auto rest = base::fieldsUnicode(text.substr(close + 1));
  // rest[0] is the state (the third field of the line), rest[19] the start time (the 22nd).
  // A process has a pid of 1 or more, its parent's is 0 for the kernel's own first tasks.
  if (head.size() != 1 || !parseNumber(head[0], st.pid) || st.pid < 1 || rest.size() < 20 ||
      rest[0].size() != 1 || !parseNumber(rest[1], st.ppid) || st.ppid < 0 ||
      !parseNumber(rest[19], st.startTicks)) {
    return base::fail("procinfo: malformed process stat line");
  }
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  st.state = rest[0][0];
  return st;
}

linuxSystem::linuxSystem(linuxOptions options)
    : exact_(std::move(options.exact)),
      tables_([diag = options.diag] { return diag(kTCP); },
              [diag = options.diag] { return diag(kUDP); }, readProcNet),
      bootMicros_(bootMicros()) {
  if (long hz = ::sysconf(_SC_CLK_TCK); hz > 0) ticksPerSecond_ = hz;
}

// The open /proc entries of one process. Reading them again costs a read of stat and a
// stat of the folder, with no path to walk; and they stay bound to the process they were
// opened for: once it has ended they read ESRCH, never a newer process with its pid.
struct linuxSystem::procHandle {
  Fd dir;             // /proc/PID, opened as a path: its owner is the process's effective user
  Fd stat;            // /proc/PID/stat
  uint64_t used = 0;  // when last handed out, in handleUses_ (under handleMu_)

  procHandle() = default;
  procHandle(const procHandle&) = delete;
  procHandle& operator=(const procHandle&) = delete;
};

Result<std::shared_ptr<linuxSystem::procHandle>> linuxSystem::openHandle(int64_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%lld", static_cast<long long>(pid));
  auto h = std::make_shared<procHandle>();
  h->dir.reset(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (h->dir.get() >= 0) h->stat.reset(::openat(h->dir.get(), "stat", O_RDONLY | O_CLOEXEC));
  if (h->dir.get() < 0 || h->stat.get() < 0) {
    const int code = errno;
    if (code == ENOENT || code == ESRCH) return base::fail(notFound(pid));
    return base::fail(processError(pid, errnoError(code, fmt::format("open {}/stat", path))));
  }
  return h;
}

Result<procBasic> linuxSystem::readBasic(int64_t pid, const procHandle& h) {
  // A stat line is a short name (16 bytes at most) and 50 numbers.
  char buf[4096];
  ssize_t n = 0;
  do {
    n = ::pread(h.stat.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int code = errno;
    if (code == ESRCH || code == ENOENT) return base::fail(notFound(pid));
    return base::fail(processError(pid, errnoError(code, fmt::format("read /proc/{}/stat", pid))));
  }
  auto st = parseProcStat(std::string_view(buf, static_cast<size_t>(n)));
  if (!st) return base::fail(processError(pid, st.error()));
  // A zombie has ended; only its exit status is left.
  if (st->pid != pid || st->state == 'Z' || st->state == 'X') return base::fail(notFound(pid));
  // The kernel gives a process's folder its effective user and group, whatever the
  // process's dumpable state (which gives the files inside to root).
  struct stat dirStat {};
  if (::fstat(h.dir.get(), &dirStat) != 0) return base::fail(notFound(pid));

  procBasic b;
  b.pid = pid;
  b.ppid = st->ppid;
  b.uid = static_cast<int64_t>(dirStat.st_uid);
  b.comm = std::move(st->comm);
  const auto startMicros = static_cast<int64_t>(bootMicros_ + static_cast<int64_t>(st->startTicks) *
                                                                  1000000 / ticksPerSecond_);
  b.start = base::Time(std::chrono::microseconds(startMicros));
  b.key = static_cast<uint64_t>(startMicros);
  return b;
}

Result<procBasic> linuxSystem::basic(int64_t pid) {
  if (pid < 0) return base::fail(notFound(pid));
  // The processes asked about are mostly the same few (an application and its parents), so
  // their entries stay open; a process that ended is asked about again under its pid.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<procHandle> h;
    bool cached = false;
    {
      std::lock_guard lock(handleMu_);
      if (auto it = handles_.find(pid); it != handles_.end()) {
        h = it->second;
        h->used = ++handleUses_;
        cached = true;
      }
    }
    if (!h) {
      auto opened = openHandle(pid);
      if (!opened) return base::fail(opened.error());
      h = std::move(*opened);
    }
    auto b = readBasic(pid, *h);
    std::lock_guard lock(handleMu_);
    auto it = handles_.find(pid);
    if (!b) {
      if (it != handles_.end() && it->second == h) handles_.erase(it);
      if (cached && attempt == 0 && base::is(b.error(), ErrNotFound())) continue;
      return b;
    }
    if (!cached && it == handles_.end()) {
      if (handles_.size() >= kMaxHandles) {
        auto oldest = std::min_element(
            handles_.begin(), handles_.end(),
            [](const auto& x, const auto& y) { return x.second->used < y.second->used; });
        handles_.erase(oldest);
      }
      h->used = ++handleUses_;
      handles_.emplace(pid, std::move(h));
    }
    return b;
  }
}

procDetails linuxSystem::details(const procBasic& b) {
  procDetails d;
  d.start = b.start;
  char buf[4096];
  const std::string exe = fmt::format("/proc/{}/exe", b.pid);
  ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return d;  // a kernel thread, or not ours
  std::string_view path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  d.path = std::string(path);
  d.name = std::string(base::pathBase(d.path));
  // A program started from inside a ".app" tree has its bundle here as on macOS.
  bundleRef app =
      resolveBundle(d.path, [this](const std::string& dir) { return bundles_.readID(dir); });
  d.bundle = std::move(app.bundle);
  d.appPath = app.appPath.empty() ? d.path : std::move(app.appPath);
  return d;
}

Result<std::vector<procBasic>> linuxSystem::list() {
  Dir proc{::opendir("/proc")};
  if (proc.d == nullptr) return base::fail(errnoError(errno, "procinfo: read /proc"));
  std::vector<procBasic> out;
  while (const dirent* d = ::readdir(proc.d)) {
    int64_t pid = 0;
    if (!allDigits(d->d_name) || !parseNumber(std::string_view(d->d_name), pid)) continue;
    // A process that ended meanwhile, or one that cannot be read, is left out. Every
    // process is read once here: its entries are not kept open.
    auto h = openHandle(pid);
    if (!h) continue;
    if (auto b = readBasic(pid, **h)) out.push_back(std::move(*b));
  }
  return out;
}

Result<owner> linuxSystem::owner(const query& q) {
  // A new connection or flow is missing from every table fetched before it: its own socket,
  // asked for alone, saves fetching the next table of every socket on the machine. The
  // tables answer anything else (wildcards, listeners, a refused sock_diag).
  std::optional<sockEntry> one;
  if (exact_ && exactQuery(q) && !tables_.fallbackOnly()) {
    if (auto got = exact_(q); got && *got && exactAnswer(q, **got)) one = std::move(**got);
  }
  auto e = one ? Result<sockEntry>(std::move(*one)) : tables_.find(q);
  if (!e) return base::fail(e.error());
  procinfo::owner o;
  o.pid = e->pid;
  o.altPID = e->altPID;
  o.uid = e->uid;
  if (o.pid <= 0 && e->inode != 0) o.pid = *pidOfInode(e->inode, false);
  return o;
}

std::optional<Result<owner>> linuxSystem::ownerAtOnce(const query& q) {
  // Only the socket asked for alone; whatever the tables would answer waits for owner.
  if (!exact_ || !exactQuery(q) || tables_.fallbackOnly()) return std::nullopt;
  auto got = exact_(q);
  if (!got || !*got || !exactAnswer(q, **got)) return std::nullopt;
  const sockEntry& e = **got;
  procinfo::owner o;
  o.pid = e.pid;
  o.altPID = e.altPID;
  o.uid = e.uid;
  if (o.pid <= 0 && e.inode != 0) {
    std::optional<int64_t> pid = pidOfInode(e.inode, true);
    if (!pid) return std::nullopt;
    o.pid = *pid;
  }
  return Result<procinfo::owner>(o);
}

std::optional<int64_t> linuxSystem::pidOfInode(uint64_t inode, bool atOnce) {
  constexpr size_t kMaxPids = 256;
  uint64_t tables = tables_.tables();
  const base::TimePoint now = base::Clock::now();
  {
    std::lock_guard lock(pidMu_);
    if (pidTables_ != tables || pidsSince_ < now - tableCache::kMaxAge) {
      pids_.clear();
      pidTables_ = tables;
      pidsSince_ = now;
    }
    if (auto it = pids_.find(inode); it != pids_.end()) return it->second;
  }
  int64_t pid = 0;
  if (atOnce) {
    std::optional<socketHolder> kept = owners_.findKept(inode, kAtOnceReads);
    if (!kept) return std::nullopt;
    pid = kept->pid;
  } else {
    pid = owners_.find(inode).pid;
  }
  std::lock_guard lock(pidMu_);
  if (pidTables_ == tables) {
    if (pids_.size() >= kMaxPids) pids_.clear();
    pids_[inode] = pid;
  }
  return pid;
}

std::string linuxSystem::userName(int64_t uid) {
  auto account = base::lookupUserID(uid);
  return account ? account->Username : std::string();
}

}  // namespace orvo::internal::procinfo

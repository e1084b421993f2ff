// The socket pinger: real echo requests through the system's ICMP sockets, awaited on the
// caller's loop.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/platform.hpp"
#include "base/scope_exit.hpp"
#include "proxy/tun/bind.hpp"
#include "proxy/tun/icmp.hpp"

namespace orvo::proxy::tun {

namespace {

namespace asio = boost::asio;

// Wraps an errno value as a system-category error named after op.
base::Error errnoError(int e, std::string_view op) {
  return base::osError(boost::system::error_code(e, boost::system::system_category()), op);
}

// Where the flags exist, they are set atomically; otherwise fcntl sets them, and on failure the
// socket is closed with the failing call's errno restored for the caller.
int openSocket(int family, int type, int protocol) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
#else
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) return fd;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
#endif
}

// dst as a socket address with port 0.
socklen_t toSockaddr(const base::Addr& dst, sockaddr_storage& ss) {
  // Zeroing leaves the port and every other field 0; a non-IPv4 address is written as 16 bytes.
  std::memset(&ss, 0, sizeof(ss));
  if (dst.is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    const auto b = dst.as4();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  const auto b = dst.as16();
  std::memcpy(&sin6->sin6_addr, b.data(), b.size());
  return sizeof(sockaddr_in6);
}

// The identifier a Linux datagram ICMP socket writes into its requests: the port it was
// bound to when it sent. Nothing for a raw socket, or where requests keep their own.
std::optional<uint16_t> socketIdentifier(int fd) {
  // Must run after sendto, since the kernel assigns the port then. SO_TYPE rules out raw sockets.
  if (base::kPlatform != "linux") return std::nullopt;
  int type = 0;
  socklen_t tl = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM) {
    return std::nullopt;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  return std::nullopt;
}

// Only waits for readability; nothing is read, so the caller retries recvfrom.
base::Task<base::Status> readable(asio::posix::stream_descriptor& d) {
  auto [ec] = co_await d.async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::fail(base::osError(ec, "wait"));
  co_return base::ok();
}

}  // namespace

base::Result<int> openICMPSocket(bool v6) {
  const int family = v6 ? AF_INET6 : AF_INET;
  const int protocol = v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
  // The datagram socket is tried first; if both kinds fail, both errors are kept.
  int fd = openSocket(family, SOCK_DGRAM, protocol);
  if (fd >= 0) return fd;
  base::Error dgram = errnoError(errno, "datagram ICMP socket");
  fd = openSocket(family, SOCK_RAW, protocol);
  if (fd >= 0) return fd;
  base::Error raw = errnoError(errno, "raw ICMP socket");
  return base::fail(base::join({dgram, raw}));
}

bool sameAddr(const sockaddr* sa, socklen_t len, const base::Addr& a) {
  if (sa == nullptr) return false;
  // Each family's length is checked before the cast.
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    if (!a.is4()) return false;
    const auto b = a.as4();
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, b.data(), 4) == 0;
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    if (!a.is6()) return false;
    const auto b = a.as16();
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, b.data(), 16) == 0;
  }
  return false;
}

base::Task<base::Result<bool>> sockPinger::Echo(base::Call call, base::Addr dst, uint16_t id,
                                                uint16_t seq, std::span<const uint8_t> data) {
  const bool v6 = !dst.is4();
  // The request, built before anything waits.
  std::vector<uint8_t> req(kICMPHeader + data.size());
  req[0] = v6 ? kICMPv6EchoRequest : kICMPEchoRequest;
  putBe16(req.data() + 4, id);
  putBe16(req.data() + 6, seq);
  if (!data.empty()) std::memcpy(req.data() + kICMPHeader, data.data(), data.size());
  // ICMPv6 checksums are the kernel's.
  if (!v6) putICMPChecksum(req, dst, dst);

  auto opened = openICMPSocket(v6);
  if (!opened) co_return base::fail(opened.error());
  const int fd = *opened;
  auto ex = co_await asio::this_coro::executor;
  // Owns fd from here, so every early return below closes it.
  asio::posix::stream_descriptor sock(ex, fd);  // closes the socket when Echo returns
  // Binds to cur_'s interface, or to an empty Iface when cur_ is unset.
  if (auto bound = bindSocket(fd, v6, cur_ ? cur_() : Iface{}); !bound) {
    co_return base::fail(bound.error());
  }
  sockaddr_storage to{};
  const socklen_t toLen = toSockaddr(dst, to);
  if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), toLen) < 0) {
    co_return base::fail(errnoError(errno, "sendto"));
  }
  // Falls back to the caller's id when the socket writes none.
  const uint16_t wantID = socketIdentifier(fd).value_or(id);
  const uint8_t wantType = v6 ? kICMPv6EchoReply : kICMPEchoReply;

  // The limit is the call's own deadline, or 5 s when it has none.
  auto limit = call.withTimeout(kPingTimeout);
  const base::Call limited = limit.first;
  base::ScopeExit stopLimit([&limit] { limit.second(); });
  // Leaves room for the echoed data plus an IPv4 header and the ICMP header. A longer datagram is
  // cut, which still keeps the fields compared below.
  std::vector<uint8_t> buf(data.size() + 128);
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    // Reads without blocking first and waits for readability only on EAGAIN, bounded by limited;
    // EINTR retries.
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) co_return base::fail(errnoError(e, "recvfrom"));
      auto ready = co_await limited.bound(readable(sock));
      if (!ready) {
        // limited.done() tells a timeout apart from a failed wait.
        if (limited.done()) co_return false;  // no reply in time
        co_return base::fail(ready.error());
      }
      continue;
    }
    // Datagrams from other addresses are skipped.
    if (!sameAddr(reinterpret_cast<const sockaddr*>(&from), fromLen, dst)) continue;
    std::span<const uint8_t> msg(buf.data(), static_cast<size_t>(n));
    // IPv4 raw sockets deliver the IP header, which is stripped by IHL. An echo reply's first byte
    // is type 0, whose high nibble is 0, so a bare ICMP message is never mistaken for a header.
    if (!v6 && msg.size() >= 20 && (msg[0] >> 4) == 4) {
      const size_t hl = size_t(msg[0] & 0x0f) * 4;
      if (msg.size() >= hl) msg = msg.subspan(hl);
    }
    // Anything else, such as other pings' replies, is skipped and the loop reads again.
    if (msg.size() >= kICMPHeader && msg[0] == wantType && be16(msg.data() + 6) == seq &&
        be16(msg.data() + 4) == wantID) {
      co_return true;
    }
  }
}

}  // namespace orvo::proxy::tun

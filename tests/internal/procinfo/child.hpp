// A process forked from the test to own sockets: it runs a few system calls, reports
// numbers back, and then waits, holding what it made, until the test lets it go.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/netaddr.hpp"

namespace orvo::internal::procinfo::testing {

// The child's side: numbers to the test, commands from it. Only system calls here (the
// child of a threaded process must not allocate).
class ChildSide {
 public:
  ChildSide(int reportFd, int commandFd) : report_(reportFd), command_(commandFd) {}
  void report(int64_t v) { (void)!::write(report_, &v, sizeof v); }
  // The test's next command; -1 when the test let the child go.
  int64_t command() {
    int64_t v = 0;
    return ::read(command_, &v, sizeof v) == static_cast<ssize_t>(sizeof v) ? v : -1;
  }

 private:
  int report_;
  int command_;
};

class Child {
 public:
  // Forks; in the child every descriptor but those in keep (and the two pipes) is closed,
  // the effective ids become uid/gid when given, body runs, and the child then waits for
  // the test to let it go. A body that returns false ends the child at once. The child
  // takes the pid given when not 0 (a free one; root only: clone3 with set_tid).
  Child(std::function<bool(ChildSide&)> body, std::vector<int> keep = {}, int uid = -1,
        int gid = -1, pid_t pid = 0) {
    int reports[2];
    int commands[2];
    if (::pipe(reports) != 0 || ::pipe(commands) != 0) throw std::runtime_error("pipe");
    if (pid == 0) {
      pid_ = ::fork();
    } else {
      uint64_t tid = static_cast<uint64_t>(pid);
      clone_args args{};
      args.exit_signal = SIGCHLD;
      args.set_tid = reinterpret_cast<uintptr_t>(&tid);
      args.set_tid_size = 1;
      pid_ = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
    }
    if (pid_ < 0) {
      ::close(reports[0]);
      ::close(reports[1]);
      ::close(commands[0]);
      ::close(commands[1]);
      throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    if (pid_ == 0) {
      keep.push_back(reports[1]);
      keep.push_back(commands[0]);
      std::sort(keep.begin(), keep.end());
      unsigned from = 3;
      for (int fd : keep) {
        if (fd < static_cast<int>(from)) continue;
        if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, fd - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
      }
      ::syscall(SYS_close_range, from, ~0u, 0);
      // The test goes on only once the inherited descriptors are gone, so that no lookup
      // finds the test's own sockets in this process.
      const int64_t closed = 0;
      (void)!::write(reports[1], &closed, sizeof closed);
      if (gid >= 0 && ::setresgid(gid, gid, gid) != 0) _exit(2);
      if (uid >= 0 && ::setresuid(uid, uid, uid) != 0) _exit(2);
      ChildSide side(reports[1], commands[0]);
      if (!body(side)) _exit(1);
      while (side.command() >= 0) {
      }
      _exit(0);
    }
    ::close(reports[1]);
    ::close(commands[0]);
    reports_ = reports[0];
    commands_ = commands[1];
    if (next() != 0) throw std::runtime_error("child: unexpected first report");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  // The child's next reported number; throws when the child ended instead.
  int64_t next() {
    int64_t v = 0;
    if (::read(reports_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) {
      throw std::runtime_error("the child ended early");
    }
    return v;
  }
  void send(int64_t v) { (void)!::write(commands_, &v, sizeof v); }
  // Lets the child go and waits for its end.
  void stop() {
    if (pid_ <= 0) return;
    ::close(commands_);
    ::close(reports_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int reports_ = -1;
  int commands_ = -1;
};

// ---- sockets, usable in the child (system calls only)

// A socket of type on the address (an IPv4 or IPv6 literal) with port 0 unless given;
// IPV6_V6ONLY as asked for IPv6. -1 on failure.
inline int boundSocket(int type, const char* addr, bool v6only = false, uint16_t port = 0) {
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  int family = AF_INET;
  if (::inet_pton(AF_INET, addr, &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
  } else if (::inet_pton(AF_INET6, addr, &a6.sin6_addr) == 1) {
    family = AF_INET6;
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
  } else {
    return -1;
  }
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (family == AF_INET6) {
    int on = v6only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  int rc = family == AF_INET ? ::bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4)
                             : ::bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
  if (rc != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A new socket of type connected to addr:port, or -1.
inline int connectedSocket(int type, const char* addr, uint16_t port) {
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  int fd = -1;
  int rc = -1;
  if (::inet_pton(AF_INET, addr, &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd >= 0) rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  } else if (::inet_pton(AF_INET6, addr, &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd >= 0) rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
  }
  if (rc != 0 && fd >= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// The local end of fd as an endpoint (parent side only).
inline base::AddrPort localEnd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return base::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// One byte with room for one descriptor beside it, as sent and received over a UNIX
// socket (child side too: no allocation).
struct fdMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  fdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  fdMessage(const fdMessage&) = delete;
  fdMessage& operator=(const fdMessage&) = delete;
};

// Sends fd over the UNIX socket via, as a descriptor in flight (child side too).
inline bool sendFd(int via, int fd) {
  fdMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return ::sendmsg(via, &m.msg, 0) == 1;
}

// The descriptor sent over via by sendFd, or -1 (child side too).
inline int receiveFd(int via) {
  fdMessage m;
  int fd = -1;
  const cmsghdr* c =
      ::recvmsg(via, &m.msg, MSG_CMSG_CLOEXEC) == 1 ? CMSG_FIRSTHDR(&m.msg) : nullptr;
  if (c != nullptr && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

}  // namespace orvo::internal::procinfo::testing

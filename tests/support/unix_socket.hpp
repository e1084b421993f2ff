// Plain UNIX stream sockets made with system calls alone, so that a forked child may use
// them too: for tests of the servers that listen on a socket file.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace orvo::testing {

// The socket address of a socket file (cut to what sun_path holds).
inline sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  return sa;
}

// A socket connected to the socket file, or -1 when nobody listens there.
inline int connectUnixFd(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa = unixAddress(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace orvo::testing

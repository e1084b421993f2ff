// What a test reads back of a socket's binding to an interface.
#pragma once

#include <sys/socket.h>

#include <cstring>
#include <string>

namespace orvo::testing {

// The device the socket fd is bound to, as the kernel reports it: "" for none, "?" when it
// cannot be read.
inline std::string boundDevice(int fd) {
  char name[64] = {};
  socklen_t len = sizeof(name);
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, ::strnlen(name, len));
}

}  // namespace orvo::testing

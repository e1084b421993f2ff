// Binding a socket to a network interface, so that its traffic leaves through that
// interface whatever the routing table says. The form is chosen by the host's operating
// system: on macOS by the interface's index (IP_BOUND_IF for IPv4 sockets, IPV6_BOUND_IF
// for IPv6 ones), elsewhere by name (SO_BINDTODEVICE).
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::proxy::outbound {

// What a binding reaches of the system; tests give their own to watch the options set.
struct BindHost {
  // "darwin" binds by index; any other name by device name.
  std::string OS;
  // Sets one socket option, as setsockopt(2) does (0 or -1 with errno).
  std::function<int(int fd, int level, int option, const void* value, socklen_t len)> SetSockOpt;
  // The index of the named interface, 0 with errno when there is none (if_nametoindex).
  std::function<unsigned(const std::string& name)> InterfaceIndex;
};

// This computer's: the build's platform, setsockopt, if_nametoindex.
const BindHost& LocalBindHost();

// Binds the open socket fd to the interface of this name; call it before connect or bind.
// Errors read as "bind to interface \"eth9\": no such device".
base::Status bindToInterface(int fd, std::string_view name);
// The same through host.
base::Status bindToInterface(const BindHost& host, int fd, std::string_view name);

}  // namespace orvo::proxy::outbound

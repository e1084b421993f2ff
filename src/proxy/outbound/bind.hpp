// Binding a socket to a network interface by name, so that its traffic leaves through that
// interface whatever the routing table says. The platform file picks the facility (Linux:
// SO_BINDTODEVICE).
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace orvo::proxy::outbound {

// Binds the open socket fd to the interface of this name; call it before connect or bind.
// Errors read as "bind to interface \"eth9\": no such device".
base::Status bindToInterface(int fd, std::string_view name);

}  // namespace orvo::proxy::outbound

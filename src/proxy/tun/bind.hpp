// Keeping the engine's own sockets out of the tunnel: while a tunnel holds the default
// routes, every outgoing socket of the process is bound to the physical interface and
// carries the mark the tunnel's policy rules let past.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/call.hpp"
#include "base/error.hpp"
#include "proxy/tun/physif.hpp"

namespace orvo::proxy::tun {

// The firewall mark of the engine's own sockets: the Linux plan's rules send traffic
// without it into the tunnel and traffic with it through the main table.
inline constexpr uint32_t kSocketMark = 0x2a1;

// "tun: no physical interface to bind the socket to (offline?)".
const base::Error& errNoPhysicalInterface();

// Binds the socket fd (v6: an IPv6 socket) to the interface's index through
// base::bindToInterface on this computer; of iface only Index is read. Index 0 fails with
// errNoPhysicalInterface() and makes no system call. On macOS it sets IPV6_BOUND_IF or
// IP_BOUND_IF by v6; on Linux SO_MARK to kSocketMark, then SO_BINDTOIFINDEX (the family
// then plays no part). The system's error comes back unchanged. Reentrant.
base::Status bindSocket(int fd, bool v6, const Iface& iface);

// A socket hook of the same shape as the outbound socket layer's: called with a socket's
// network ("tcp4", "udp", ...), the address it is about to reach or bind (host and port, a
// bracketed IPv6 host with a port, or a bare host) and its descriptor, before it connects
// or binds; an error ends that dial or listen.
using socketControl = std::function<base::Status(const base::Call& call, std::string_view network,
                                                 std::string_view address, int fd)>;

// The hook that binds every socket to iface (kept by value: a new interface needs a new
// hook). Without a physical interface (Index 0) every socket fails with
// errNoPhysicalInterface() and is left untouched; otherwise base::isV6Socket, then
// bindSocket.
// Holds no lock; any number of sockets may pass it at once.
socketControl Control(Iface iface);

}  // namespace orvo::proxy::tun

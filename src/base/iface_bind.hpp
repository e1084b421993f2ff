// Binding a socket to a network interface, so that its traffic leaves through that
// interface whatever the routing table says: the one binding under the base dialer's exit
// interfaces and the TUN capture's physical interface. The form is chosen at run time by
// the host's operating-system name: on macOS by the interface's index (IP_BOUND_IF for an
// IPv4 socket, IPV6_BOUND_IF for an IPv6 one), elsewhere by the device's name
// (SO_BINDTODEVICE) or its index (SO_BINDTOIFINDEX), optionally with a firewall mark.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace orvo::base {

// The options the binding sets. The macOS ones are missing from Linux headers and the
// Linux ones from macOS headers, and each form is built and tested everywhere, so the
// values the other system defines are given here.
// setsockopt(IPPROTO_IP, kIPBoundIf, &index): an IPv4 socket leaves through that interface.
inline constexpr int kIPBoundIf = 25;
// setsockopt(IPPROTO_IPV6, kIPv6BoundIf, &index): the same for an IPv6 socket.
inline constexpr int kIPv6BoundIf = 125;
// setsockopt(SOL_SOCKET, ...) on Linux: by the device's name, by its index, the mark.
#if defined(SO_BINDTODEVICE)
inline constexpr int kSoBindToDevice = SO_BINDTODEVICE;
#else
inline constexpr int kSoBindToDevice = 25;
#endif
#if defined(SO_BINDTOIFINDEX)
inline constexpr int kSoBindToIfindex = SO_BINDTOIFINDEX;
#else
inline constexpr int kSoBindToIfindex = 62;
#endif
#if defined(SO_MARK)
inline constexpr int kSoMark = SO_MARK;
#else
inline constexpr int kSoMark = 36;
#endif

// What a binding reaches of the system; tests give their own to watch the options set.
struct BindHost {
  // "darwin" binds by index; any other name takes the Linux form.
  std::string OS;
  // Sets one socket option, as setsockopt(2) does (0, or -1 with errno).
  std::function<int(int fd, int level, int option, const void* value, socklen_t len)> SetSockOpt;
  // The index of the named interface, 0 with errno when there is none (if_nametoindex).
  std::function<unsigned(const std::string& name)> InterfaceIndex;
};

// This computer's: the build's platform (kPlatform), setsockopt, if_nametoindex.
const BindHost& localBindHost();

// The interface a socket is bound to, and what the Linux form sets beside it.
struct InterfaceBinding {
  // The interface's index: macOS binds by it, and so does Linux when name is empty.
  unsigned index = 0;
  // Linux binds by this name (SO_BINDTODEVICE) when it is not empty.
  std::string name;
  // Linux sets this firewall mark (SO_MARK) before the binding when it is not 0.
  uint32_t mark = 0;
};

// Binds the open socket fd (v6: an IPv6 socket, which on macOS picks the option) to the
// interface `to` names, through host's system calls; call it before the socket connects or
// binds. macOS sets IPV6_BOUND_IF or IP_BOUND_IF to to.index and reads nothing else of it;
// the Linux form sets SO_MARK when to.mark is set, then SO_BINDTODEVICE to to.name or, with
// no name, SO_BINDTOIFINDEX to to.index. The first option the system refuses ends it, and
// its error comes back as the system gave it ("no such device", an OsError). An index of 0
// with no name unbinds the socket: callers without an interface do not call this.
// Reentrant.
Status bindToInterface(const BindHost& host, int fd, bool v6, const InterfaceBinding& to);

}  // namespace orvo::base

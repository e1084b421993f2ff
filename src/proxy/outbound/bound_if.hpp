// The macOS socket options that tie a socket to an interface by its index. Linux headers
// lack them, and the macOS form of the binding is built and tested everywhere, so the
// values the macOS socket API defines are given here.
#pragma once

#if defined(__APPLE__)
#include <netinet/in.h>
#endif

namespace orvo::proxy::outbound {

// setsockopt(IPPROTO_IP, kIPBoundIf, &index): an IPv4 socket leaves through that interface.
inline constexpr int kIPBoundIf = 25;
// setsockopt(IPPROTO_IPV6, kIPv6BoundIf, &index): the same for an IPv6 socket.
inline constexpr int kIPv6BoundIf = 125;

#if defined(__APPLE__)
static_assert(kIPBoundIf == IP_BOUND_IF);
static_assert(kIPv6BoundIf == IPV6_BOUND_IF);
#endif

}  // namespace orvo::proxy::outbound

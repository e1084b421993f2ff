// The operating system's resolver (getaddrinfo), the one call of it that the direct
// dialer's lookups and the DNS upstreams' bootstrap share.
#pragma once

#include <string>
#include <vector>

#include "base/netaddr.hpp"

namespace orvo::base {

// What getaddrinfo gave for a host: its code (0, or EAI_*; EAI_NONAME when it gave no
// address) and every address of both families once each, in the order it gave them.
struct HostAddrs {
  int code = 0;
  std::vector<Addr> addrs;
};

// Blocks (it may ask the network): run it on lookupPool() through blocking().
HostAddrs systemLookupHost(const std::string& host);

// The text of a getaddrinfo code as a failed lookup reads it after "lookup <host>: ":
// "no such host" for a name without addresses, the system's text (first letter small)
// otherwise.
std::string lookupText(int code);

}  // namespace orvo::base

// The addresses of this computer's network interfaces, as the system lists them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/netaddr.hpp"

namespace orvo::base {

// One address of one interface.
struct InterfaceAddress {
  std::string name;           // the interface's name ("eth0", "en0")
  Addr addr;                  // an IPv6 link-local address carries its zone
  std::vector<uint8_t> mask;  // the network mask's bytes; empty when the system gave none
};

// Every IPv4 and IPv6 address of every interface (getifaddrs). Errors read as
// "getifaddrs: <reason>".
Result<std::vector<InterfaceAddress>> interfaceAddresses();

// The number of leading one bits of a canonical mask (ones, then only zeros); -1 when the
// mask is not canonical. An empty mask gives 0.
int maskOnes(std::span<const uint8_t> mask);

}  // namespace orvo::base

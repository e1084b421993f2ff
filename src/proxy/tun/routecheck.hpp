// The output checks of the network plans' verification steps: that a tunnel address routes
// into the device ("ip route get" on Linux, "route -n get" on macOS), and, on macOS, that no
// foreign route already holds a prefix the kill switch is about to blackhole. Each check
// reads the output of its step's command once that command has succeeded.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/netaddr.hpp"

namespace orvo::proxy::tun {

// A check of a step command's output: success, or the error that fails the step.
using outputCheck = std::function<base::Status(std::string_view output)>;

// "ip route get": the word after the first word "dev" must be dev. Failures:
//   it routes into "eth0": another interface uses this subnet; choose another Addr4/Addr6
//   unexpected output "..." (no "dev" followed by a word; the output trimmed)
outputCheck linRouteIntoCheck(std::string dev);

// "route -n get": the interface it names (parseRouteGet) must be dev. Failure:
//   it routes into "en5": another proxy or VPN uses this subnet; choose another Addr4/Addr6
// naming "" when the output names no interface.
outputCheck routeIntoCheck(std::string dev);

// The route that "route -n get" reports.
struct routeGetEntry {
  base::Prefix Dst;    // the destination (not masked) with the mask's length; invalid
                       // when the output gives no usable destination and mask
  base::Addr Gateway;  // without zone; invalid when absent
  std::string Interface;
  bool Blackhole = false;  // the flags hold BLACKHOLE
};
// Reads "key: value" lines: "destination", "mask", "gateway", "interface" and "flags"
// (<A,B,...>); a later line of the same key wins. A destination "default" with a mask is
// the unspecified address of the family v6 names; the mask "default" is length 0, any
// other mask must be a contiguous netmask of the destination's family.
routeGetEntry parseRouteGetEntry(std::string_view output, bool v6);

// "route -n get" of prefix p (its host bits cleared): fails with "%s is already routed via
// %s" (the prefix, and the entry's gateway, or its interface without one) when the route
// found is for exactly that prefix and is not a blackhole through a loopback gateway (what
// an earlier run of the kill switch leaves). A route of another length, or an entry that
// cannot be read, passes.
outputCheck noOtherRouteCheck(const base::Prefix& p);

}  // namespace orvo::proxy::tun

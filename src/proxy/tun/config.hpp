// The settings a TUN capture starts with, their defaults and their validation, and the
// narrower record the packet stack reads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/netaddr.hpp"
#include "base/runner.hpp"

namespace orvo::proxy::tun {

// The packet stack's settings, derived from a Config by Config::stackConfig.
struct stackConfig {
  int mtu = 0;
  base::Prefix addr4;
  base::Prefix addr6;  // unset: IPv6 is off
  base::Addr dns4;     // where DNS is served
  base::Addr dns6;
  base::Prefix fake4;  // placeholder ranges
  base::Prefix fake6;
  std::vector<base::Addr> refl4;  // reflection addresses of the TCP NAT
  std::vector<base::Addr> refl6;
  uint16_t portLo = 0;  // reflection port range; portLo 0: the stack's own range
  uint16_t portHi = 0;
  bool hijackDNS = false;
  bool blockIPv6 = false;
  base::Duration udpTimeout{0};
  base::Duration tcpIdle{0};
  base::Duration sweepEvery{0};  // zero or negative: the stack's default
  base::LineLogger logf;         // empty: lines are discarded
  // The loops that answer DNS queries and carry new UDP flows, one after the other (the
  // device's own loop is passed over when another follows); empty: the device's loop.
  std::function<boost::asio::any_io_executor()> workLoops;
};

// The settings of one TUN capture. setDefaults completes it; the tunnel keeps the completed
// copy unchanged for its whole life.
struct Config {
  // The device: "utun" or "utunN" on macOS, the interface name elsewhere.
  std::string Name;
  // Of the device, and the size above which what the stack sends is fragmented.
  int MTU = 0;
  // The tunnel's own addresses with the lengths of their subnets.
  base::Prefix Addr4;
  base::Prefix Addr6;
  // Destinations routed into the tunnel. Absent: the four halves of both address spaces;
  // an empty list stays empty.
  std::optional<std::vector<base::Prefix>> Routes;
  // Destinations kept out of the tunnel, routed through the physical interface.
  std::vector<base::Prefix> Exclude;
  // The stack answers DNS sent to any address on port 53, not only to DNSAddr4/DNSAddr6.
  bool DNSHijack = false;
  // The network plan points the primary network service's DNS servers at the tunnel.
  bool SetSystemDNS = false;
  // Kill switch: blackhole routes beneath the tunnel routes.
  bool StrictRoute = false;
  // IPv6 the stack does not answer itself is refused.
  bool BlockIPv6 = false;
  // Where the stack answers DNS.
  base::Addr DNSAddr4;
  base::Addr DNSAddr6;
  // The placeholder ranges of the engine's DNS answers.
  base::Prefix FakeIPv4;
  base::Prefix FakeIPv6;
  // Idle limits of the stack's UDP sessions and TCP flows.
  base::Duration UDPTimeout{0};
  base::Duration TCPIdleTimeout{0};
  // The Windows TUN driver library; nothing on macOS reads it.
  std::string WintunPath;
  // Runs the commands of the network changes; setDefaults puts an ExecRunner under
  // runPolicy() in place of an absent one.
  std::shared_ptr<base::Runner> Runner;
  // The TUN journal file; empty: no journal is restored or written.
  std::string JournalPath;
  // Receives the tunnel's and the stack's log lines; empty: they are discarded.
  base::LineLogger Logf;

  // The stack's settings; without IPv6 its addresses, DNS address, placeholder range and
  // reflection addresses stay unset, which turns IPv6 off in the stack.
  tun::stackConfig stackConfig(bool wantIPv6) const;
};

// Defaults.
const base::Prefix& defaultAddr4();     // 198.18.0.1/15
const base::Prefix& defaultAddr6();     // fdfe:dcba:9876::1/64
const base::Prefix& defaultFakeIPv6();  // fdfe:dcba:9876::/48
// 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1.
const std::vector<base::Prefix>& defaultRoutes();

// Fills every unset field of c with its default for the operating system goos ("darwin",
// "windows", "linux", ...), then validates it.
base::Status setDefaults(Config& c, std::string_view goos);

// Runs every check and reports all that fail in one error, "tun: invalid config: " and the
// messages joined by line feeds; each failure stays reachable as a wrapped cause.
base::Status validate(const Config& c, std::string_view goos);

// The reflection addresses of the TCP NAT in prefix p: up to 8 addresses following p's own
// address within p, skipping dns and the IPv4 broadcast address; when none is left, dns
// alone if it is an address of p other than the broadcast address.
std::vector<base::Addr> reflAddrs(const base::Prefix& p, const base::Addr& dns);

}  // namespace orvo::proxy::tun

// The physical interface: the interface that carries the default route beneath the
// tunnel's own routes. Its record, and the pure parsers of the routing tools' output from
// which the platforms' discovery finds it: "route -n get" and "netstat -rn" on macOS,
// "ip route" on Linux, "route print" on Windows. Also the family test of the engine's own
// outgoing sockets, which are bound to that interface while the tunnel runs.
//
// The host settings read the same tools' output for the network's identity with readers of
// their own (internal/sysnet/network.hpp, network_win.hpp), on purpose: they follow other
// rules (the default route's texts, tunnels told apart by name, Unicode line rules) than
// these, which find the interface beneath the tunnel as addresses and skip only its own
// devices, and neither library may include the other. Each pair names its twin.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/runner.hpp"

namespace orvo::proxy::tun {

// The physical interface; every field empty when there is none. Compared field by field.
struct Iface {
  std::string Name;  // such as en0
  int Index = 0;     // the interface index
  // The default gateways; the IPv6 one keeps the zone the routing tool prints
  // (fe80::1%en0).
  base::Addr Gateway4;
  base::Addr Gateway6;
  base::Addr Addr4;  // the first IPv4 address that is not link-local
  base::Addr Addr6;  // the first global unicast IPv6 address

  // "(none)" without a name and index; otherwise "en0#4" followed by "via <gateway>" for
  // each gateway, those parts sorted as texts: "en0#4 via 192.168.1.1 via fe80::1%en0".
  // The addresses are not shown.
  std::string String() const;

  friend bool operator==(const Iface&, const Iface&) = default;
};

// "tun: no default route".
const base::Error& errNoDefaultRoute();

// Whether an interface name is one of the TUN devices this process opened; an empty test
// names none.
using ownDeviceTest = std::function<bool(std::string_view name)>;

// ---------------------------------------------------------------------------------------
// macOS

// What "route -n get" reports: the gateway (a zone such as %en0 kept) and the interface.
struct routeGet {
  base::Addr gateway;  // the last "gateway:" value that is an address; invalid when none
  std::string iface;   // the last "interface:" value; empty when none
};
// Reads "key: value" lines (split at the first colon, both sides trimmed); lines without a
// colon and other keys are skipped. The host settings' twin is sysnet::parseRouteGet.
routeGet parseRouteGet(std::string_view output);

// One row of the routing table that "netstat -rn" lists.
struct rtEntry {
  std::string Dst;
  std::string Gateway;
  std::string Flags;
  std::string Netif;

  friend bool operator==(const rtEntry&, const rtEntry&) = default;
};
// The rows below each heading line (first word "Destination"), read by the positions of
// the heading's words "Gateway", "Flags" and "Netif" (and "Destination"). A row without a
// word in each of those columns is skipped, and so is every row under a heading that lacks
// one of them. Each heading replaces the columns of the one before (one table per address
// family); lines before the first heading are skipped. The host settings' twin is
// sysnet::parseNetstatRoutes.
std::vector<rtEntry> parseNetstat(std::string_view output);

// The default route that the netstat rows name.
struct netstatDefault {
  std::string name;    // empty: no default row
  base::Addr gateway;  // invalid when the gateway is not an address (link#6)
};
// Among the "default" rows whose interface is not an own device: the first without the
// flag "I", else the first interface-scoped one (with "I").
netstatDefault macDefaultFromNetstat(const std::vector<rtEntry>& rows, const ownDeviceTest& own);

// ---------------------------------------------------------------------------------------
// Linux

// One route of "ip route show".
struct ipRoute {
  base::Addr Via;  // the gateway
  std::string Dev;
  base::Addr Src;
  int Metric = 0;  // 0 when absent

  friend bool operator==(const ipRoute&, const ipRoute&) = default;
};
// One route for each line that does not begin with a blank or a tab. An indented
// "nexthop" line fills a route that names no device yet, so a multipath route takes its
// first next hop; other indented lines are skipped. The host settings' twin, for default
// routes only, is sysnet::parseIPRouteDefault.
std::vector<ipRoute> parseIPRoute(std::string_view output);
// Fills r from the words of a route: at every position, "dev X", "src X", "metric N" and
// "via X", where a family word may stand between "via" and the address
// ("via inet6 fe80::1"). A value that does not parse sets the field to its empty value.
void parseRouteFields(std::span<const std::string_view> words, ipRoute& r);

// ---------------------------------------------------------------------------------------
// Windows

// One default-route row of "route print".
struct winDefault {
  base::Addr gateway;  // invalid for On-link
  base::Addr ifaddr;   // the interface's address (IPv4 rows)
  int ifindex = 0;     // the interface index (IPv6 rows)
  int metric = 0;

  friend bool operator==(const winDefault&, const winDefault&) = default;
};
struct routePrint {
  std::vector<winDefault> v4;
  std::vector<winDefault> v6;
};
// The IPv4 rows "0.0.0.0 <unspecified mask> <gateway> <interface address> <metric>" and the
// IPv6 rows "<index> <metric> ::/0 <gateway>"; an IPv6 row whose gateway stands alone on
// the next line (the tool wraps a long destination) is joined with it. The host settings'
// twin, for the IPv4 default route only, is sysnet::parseRoutePrint.
routePrint parseRoutePrint(std::string_view output);
// Adds the four words "<index> <metric> <prefix> <gateway>" to out when the prefix is ::/0.
void addRoutePrint6(std::span<const std::string_view> words, std::vector<winDefault>& out);

// ---------------------------------------------------------------------------------------
// Discovery
//
// These run the routing tools through the runner: they block (call them on the blocking
// pool) and keep no state, so several may run at once.

// One interface of the system.
struct ifInfo {
  std::string Name;
  int Index = 0;
  std::vector<base::Addr> Addrs;  // IPv4-mapped IPv6 addresses as IPv4

  friend bool operator==(const ifInfo&, const ifInfo&) = default;
};
// The system's interfaces, or the error of listing them.
using interfaceList = std::function<base::Result<std::vector<ifInfo>>()>;

// Every interface of the system (in the calling thread's network namespace) with its
// addresses; an interface whose addresses cannot be listed has none. Fails when the
// interfaces themselves cannot be listed.
base::Result<std::vector<ifInfo>> sysInterfaces();

// iface completed from the interface list: the first interface of the same name (by its
// index when iface has no name) gives Name, Index, and the first IPv4 address that is not
// link-local as Addr4 and the first global unicast IPv6 address (unique-local ones count)
// as Addr6; the gateways stay. A failed list, or no such interface: iface unchanged.
Iface completeIface(const interfaceList& list, Iface iface);

// The physical interface for the operating system os ("darwin": macDefaultRoute,
// "windows": winDefaultRoute, any other: linDefaultRoute), completed by completeIface. own
// names this process's TUN devices, which are never taken.
base::Result<Iface> physicalInterface(const base::Call& call, std::string_view os,
                                      base::Runner& runner, const ownDeviceTest& own,
                                      const interfaceList& list);
// physicalInterface for this system (base::kPlatform) with real commands under the
// tunnel's run policy, isOurTUN and sysInterfaces.
base::Result<Iface> PhysicalInterface(const base::Call& call);

// macOS: "/sbin/route -n get default" names the interface and IPv4 gateway unless that is
// an own device, else "/usr/sbin/netstat -rn -f inet" does (macDefaultFromNetstat); "/sbin/
// route -n get -inet6 default" adds the IPv6 gateway when its interface is the same one
// (or the first found). Nothing found: errNoDefaultRoute(); the tools' own failures are
// never returned.
base::Result<Iface> macDefaultRoute(const base::Call& call, base::Runner& runner,
                                    const ownDeviceTest& own);
// Linux: "ip -4 route show default", then "ip -6 route show default" kept to the IPv4
// route's device when there is one; in each, among the routes with a device that is not an
// own one, the lowest metric wins (the earlier on a tie). Nothing found: the IPv4 command's
// error when it failed, else errNoDefaultRoute().
base::Result<Iface> linDefaultRoute(const base::Call& call, base::Runner& runner,
                                    const ownDeviceTest& own);
// Windows: "route print -4" (its failure, and the interface list's, come back at once);
// the IPv4 default row of lowest metric whose interface address belongs to a listed
// interface that is not an own device gives Name, Index and Gateway4. "route print -6"
// gives Gateway6 from the row of lowest metric on that index (or, with none chosen, on any
// listed interface that is not an own device, which then gives Index). Index 0 at the
// end: errNoDefaultRoute().
base::Result<Iface> winDefaultRoute(const base::Call& call, base::Runner& runner,
                                    const ownDeviceTest& own, const interfaceList& list);

}  // namespace orvo::proxy::tun

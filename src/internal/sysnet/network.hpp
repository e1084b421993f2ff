// Which network the computer is on (the Wi-Fi name, the default route's interface and
// gateway, the interface's kind, whether a VPN carries traffic), the watch that reports
// its changes, and the name tables that tell VPN and tunnel interfaces on every system.
//
// The TUN capture reads the same routing tools' output with readers of its own
// (proxy/tun/physif.hpp), on purpose: these follow the host settings' rules (the default
// route's texts, tunnels told apart by name, this library's line rules), those find the
// interface beneath the tunnel as addresses, and neither library may include the other.
// Each pair names its twin.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/netaddr.hpp"
#include "base/task.hpp"
#include "internal/sysnet/host.hpp"

namespace orvo::internal::sysnet {

// One reading. A reading that found nothing has every text empty and Kind "other".
struct Network {
  std::string SSID;            // the Wi-Fi network's name; "" when not on Wi-Fi or unknown
  std::string Interface;       // the chosen default route's interface
  std::string Gateway;         // its gateway as an IP address text; "" when it has none
  std::string Kind = "other";  // "wifi", "ethernet" or "other"
  bool VPN = false;            // a VPN or tunnel interface carries a default route (Linux: is up)

  friend bool operator==(const Network&, const Network&) = default;
};

template <class F>
void jsonFields(F& f, Network& n) {
  f.name("sysnet.Network");
  f("ssid", n.SSID, base::json::kOmitEmpty);
  f("interface", n.Interface, base::json::kOmitEmpty);
  f("gateway", n.Gateway, base::json::kOmitEmpty);
  f("kind", n.Kind);
  f("vpn", n.VPN);
}

// VPN interface-name prefixes.
inline constexpr std::array<std::string_view, 11> kVPNInterfacePrefixes = {
    "utun", "tun", "wg", "ppp", "ipsec", "vti", "gpd", "cscotun", "nordlynx", "proton", "mullvad"};
// Further prefixes of interfaces that carry tunnel routes.
inline constexpr std::array<std::string_view, 5> kTunnelRoutePrefixes = {"tap", "tailscale", "zt",
                                                                         "wt", "ztun"};
// Fragments of VPN adapter descriptions (Windows).
inline constexpr std::array<std::string_view, 27> kVPNDescriptions = {"tap-windows",
                                                                      "tap-nordvpn",
                                                                      "tap-protonvpn",
                                                                      "tap-surfshark",
                                                                      "wireguard",
                                                                      "wintun",
                                                                      "openvpn",
                                                                      "anyconnect",
                                                                      "cisco",
                                                                      "fortinet",
                                                                      "forticlient",
                                                                      "pangp",
                                                                      "globalprotect",
                                                                      "juniper",
                                                                      "pulse secure",
                                                                      "sonicwall",
                                                                      "nordlynx",
                                                                      "protonvpn",
                                                                      "mullvad",
                                                                      "expressvpn",
                                                                      "surfshark",
                                                                      "zscaler",
                                                                      "wan miniport (ikev2)",
                                                                      "wan miniport (l2tp)",
                                                                      "wan miniport (pptp)",
                                                                      "wan miniport (sstp)",
                                                                      "vpn"};

// The name, trimmed and in lower case, begins with a VPN interface prefix.
bool isVPNInterfaceName(std::string_view name);
// isVPNInterfaceName, or the name in lower case (not trimmed) begins with a tunnel-route
// prefix.
bool isTunnelRoute(std::string_view name);
// The text in lower case holds one of the VPN descriptions.
bool isVPNDescription(std::string_view text);

// One reading through host, by its OS: "darwin" macCurrentNetwork, "linux"
// linuxCurrentNetwork (neither fails), "windows" winCurrentNetwork (network_win.hpp); any
// other system fails with unsupported("network identity"). Blocks.
base::Result<Network> CurrentNetwork(const Host& host, const base::Call& call);

// One blocking reading of the network, as CurrentNetwork of a host takes it.
using NetworkReader = std::function<base::Result<Network>(const base::Call& call)>;

// The interval of a watch asked for interval: 5 s when it is 0 or less, at least 1 s.
base::Duration watchInterval(base::Duration interval);

// Starts the watch task in group, on ex, under the group's call: it reads at once and then
// every watchInterval(interval) on the engine clock (each reading on the blocking pool),
// and sends a reading that succeeded when it is the first or differs from the last one
// sent; a failed reading is not sent. A send waits for room or for the call's end (then
// the value is dropped). The channel, with room for one value, is closed when the task
// ends. The receiver reads it until it is closed.
std::shared_ptr<base::Channel<Network>> WatchNetwork(NetworkReader read, base::TaskGroup& group,
                                                     base::asio::any_io_executor ex,
                                                     base::Duration interval);
// The same over CurrentNetwork of host (kept by the task).
std::shared_ptr<base::Channel<Network>> WatchNetwork(const Host& host, base::TaskGroup& group,
                                                     base::asio::any_io_executor ex,
                                                     base::Duration interval);
// The same over Local().
std::shared_ptr<base::Channel<Network>> WatchNetwork(base::TaskGroup& group,
                                                     base::asio::any_io_executor ex,
                                                     base::Duration interval);

// ---- macOS ----

inline constexpr std::string_view kRoute = "/sbin/route";
inline constexpr std::string_view kNetstat = "/usr/sbin/netstat";
inline constexpr std::string_view kIpconfig = "/usr/sbin/ipconfig";

// One row of the routing table, each field as printed.
struct routeEntry {
  std::string Dest;
  std::string Gateway;
  std::string Flags;
  std::string Netif;
  friend bool operator==(const routeEntry&, const routeEntry&) = default;
};

// route get, netstat, hardware ports, ipconfig summary and the Wi-Fi name, one after the
// other; a failed command leaves its fields empty. Never fails.
Network macCurrentNetwork(const Host& host, const base::Call& call);

struct routeGet {
  std::string Gateway;  // "" unless an IP address
  std::string Interface;
};
// The "gateway" and "interface" lines of "route -n get default"; later lines win. The TUN
// capture's twin is tun::parseRouteGet.
routeGet parseRouteGet(std::string_view output);
// The rows of "netstat -rn -f inet" under a header line naming Destination, Gateway,
// Flags and Netif. The TUN capture's twin is tun::parseNetstat.
std::vector<routeEntry> parseNetstatRoutes(std::string_view output);
// A row for a default or half-default destination without the I flag through a tunnel.
bool macRoutesVPN(const std::vector<routeEntry>& rows);
// Device name to hardware-port name, from "networksetup -listallhardwareports".
std::map<std::string, std::string> parseHardwarePorts(std::string_view output);
// "wifi", "ethernet", "other", or "" for an empty port name.
std::string macPortKind(std::string_view port);
struct summaryInfo {
  std::string SSID;  // "" when absent or "<redacted>"
  std::string InterfaceType;
};
// The "SSID" and "InterfaceType" texts of "ipconfig getsummary".
summaryInfo parseGetSummary(std::string_view output);
// The name after "Current Wi-Fi Network: " or "Current AirPort Network: ", trimmed.
std::string parseAirportNetwork(std::string_view output);

// ---- Linux ----

// One default route.
struct linuxRoute {
  std::string Dev;
  std::string Via;  // "" when none
  int64_t Metric = 0;
  friend bool operator==(const linuxRoute&, const linuxRoute&) = default;
};

// Byte order of the words the kernel prints in its network tables.
enum class byteOrder { little, big };
// This machine's.
byteOrder nativeByteOrder();

// Default routes from "ip route show default", else "/proc/net/route"; the first route not
// through a tunnel is the chosen one; kind from sysfs; the Wi-Fi name from nmcli, else
// iwgetid. Never fails.
Network linuxCurrentNetwork(const Host& host, const base::Call& call);
// The "default" lines of "ip route show default" with dev, sorted stably by metric. The TUN
// capture's twin is tun::parseIPRoute.
std::vector<linuxRoute> parseIPRouteDefault(std::string_view output);
// The default routes of "/proc/net/route" (destination and mask 00000000), sorted stably
// by metric; a gateway that does not read or is 0.0.0.0 is left empty.
std::vector<linuxRoute> parseProcNetRoute(std::string_view text, byteOrder order);
struct procAddr {
  base::Addr addr;
  uint16_t port = 0;
};
// "ADDR:PORT" of the kernel's network tables, both hexadecimal, each 32-bit word of the
// address in order's byte order.
base::Result<procAddr> parseProcAddr(std::string_view text, bool ipv6, byteOrder order);
// "wifi", "ethernet" or "other" from Root + "/sys/class/net/<name>".
std::string linuxIfaceKind(const Host& host, const std::string& name);
// Some VPN interface under "/sys/class/net" is up (operstate "up" or "unknown").
bool linuxVPNUp(const Host& host);
// The fields of one line of "nmcli -t": split at colons a backslash does not escape.
std::vector<std::string> nmcliFields(std::string_view line);
// The SSID of the first line whose first field is "yes" or "*".
std::string parseNmcliWifi(std::string_view output);

}  // namespace orvo::internal::sysnet

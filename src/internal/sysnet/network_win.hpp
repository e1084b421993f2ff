// The Windows reading of the current network: the adapters of the Windows seam (else the
// IPv4 route listing of "route.exe") and the Wi-Fi name from the wireless interface
// listing of "netsh.exe".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "internal/sysnet/host.hpp"
#include "internal/sysnet/network.hpp"
#include "internal/sysnet/winapi.hpp"

namespace orvo::internal::sysnet {

// The keys that name an interface in the wireless interface listing, in the tool's
// languages.
inline constexpr std::array<std::string_view, 7> kWlanNameKeys = {"Name", "Nom",   "Nombre", "Nome",
                                                                  "Naam", "Nazwa", "Имя"};
// Adapter texts that are never a VPN (IPv6 transition tunnels).
inline constexpr std::array<std::string_view, 4> kNotVPNAdapterWords = {"teredo", "isatap", "6to4",
                                                                        "ip-https"};

// One interface block of "netsh.exe wlan show interfaces".
struct wlanInterface {
  std::string Name;
  std::string Description;
  std::string GUID;
  std::string State;
  std::string SSID;
  friend bool operator==(const wlanInterface&, const wlanInterface&) = default;
};

// The adapters (pickWinNetwork), else the route listing (interface address and gateway,
// kind "other"); the Wi-Fi name when the kind is "wifi" or the adapters could not be read.
// Fails only when both the adapters and the route listing fail, with the adapters' error
// and a Network of kind "other".
base::Result<Network> winCurrentNetwork(const Host& host, const base::Call& call);
// The up adapter with a gateway and the lowest metric (the first on a tie), loopback and
// VPN adapters left out; a VPN adapter that is up sets the VPN flag. No SSID.
Network pickWinNetwork(const std::vector<winAdapter>& adapters);
// A PPP or tunnel adapter, or a VPN description or interface name; never the IPv6
// transition tunnels, nor a PPP adapter for PPPoE or broadband.
bool winAdapterIsVPN(const winAdapter& adapter);

struct routePrintDefault {
  std::string Gateway;    // "" when the column holds no address (on-link)
  std::string Interface;  // the interface's own address
  friend bool operator==(const routePrintDefault&, const routePrintDefault&) = default;
};
// The IPv4 default route of "route.exe print -4" with the lowest metric (the first on a
// tie); both empty without one. The TUN capture's twin, which also reads the IPv6 rows, is
// tun::parseRoutePrint (proxy/tun/physif.hpp, whose head says why there are two).
routePrintDefault parseRoutePrint(std::string_view output);
// The interface blocks of "netsh.exe wlan show interfaces" ("Key : value" lines).
std::vector<wlanInterface> parseNetshWlanInterfaces(std::string_view output);
// The SSID of the first interface with one whose name (any case) or GUID (braces and case
// aside) matches, when given; else that of the only interface with an SSID; else "".
std::string wlanSSIDFor(const std::vector<wlanInterface>& ifaces, std::string_view name,
                        std::string_view guid);

}  // namespace orvo::internal::sysnet

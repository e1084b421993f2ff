/*
 * Reads the current network on Windows. winCurrentNetwork first asks host.winapi() for the adapter
 * list, picks the adapter with pickWinNetwork and remembers that adapter's GUID. When the list
 * cannot be read, it falls back to parseRoutePrint over "route.exe print -4". After either path,
 * the wireless listing of "netsh.exe" goes through parseNetshWlanInterfaces, and wlanSSIDFor
 * matches a block to the chosen interface by name or GUID. The helpers keep no state between
 * calls.
 */
#include "internal/sysnet/network_win.hpp"

#include <algorithm>

#include "base/netaddr.hpp"
#include "base/text.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypePPP = 23;
constexpr uint32_t kIfTypeLoopback = 24;
constexpr uint32_t kIfTypeWifi = 71;
constexpr uint32_t kIfTypeTunnel = 131;

bool holdsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [text](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Strips braces and lowercases, so "{AB-12}" and "ab-12" compare equal in wlanSSIDFor.
std::string bareGUID(std::string_view guid) { return base::toLowerUnicode(trimChars(guid, "{}")); }

}  // namespace

bool winAdapterIsVPN(const winAdapter& adapter) {
  // Description and name are joined and lowercased so a word can match in either field. The
  // exclusion words are checked first, so a Teredo adapter of tunnel type is not a VPN.
  const std::string text = base::toLowerUnicode(adapter.Description + " " + adapter.Name);
  if (std::any_of(kNotVPNAdapterWords.begin(), kNotVPNAdapterWords.end(),
                  [&](std::string_view w) { return text.find(w) != std::string::npos; })) {
    return false;
  }
  if (adapter.Type == kIfTypePPP && holdsAny(text, {"pppoe", "broadband"})) return false;
  return adapter.Type == kIfTypePPP || adapter.Type == kIfTypeTunnel ||
         isVPNDescription(adapter.Description) || isVPNInterfaceName(adapter.Name);
}

Network pickWinNetwork(const std::vector<winAdapter>& adapters) {
  Network net;
  const winAdapter* chosen = nullptr;
  for (const auto& a : adapters) {
    if (!a.Up || a.Type == kIfTypeLoopback) continue;
    // The VPN check comes before the gateway check, so a VPN adapter without a gateway still sets
    // the flag.
    if (winAdapterIsVPN(a)) {
      net.VPN = true;
      continue;
    }
    if (a.Gateways.empty()) continue;
    if (chosen == nullptr || a.Metric < chosen->Metric) chosen = &a;
  }
  if (chosen == nullptr) return net;
  net.Interface = chosen->Name;
  auto v4 = std::find_if(chosen->Gateways.begin(), chosen->Gateways.end(), [](const auto& g) {
    auto addr = base::parseAddr(g);
    return addr && addr->is4();
  });
  net.Gateway = v4 != chosen->Gateways.end() ? *v4 : chosen->Gateways.front();
  // Any other adapter type leaves Kind at the Network default.
  if (chosen->Type == kIfTypeEthernet) net.Kind = "ethernet";
  if (chosen->Type == kIfTypeWifi) net.Kind = "wifi";
  return net;
}

routePrintDefault parseRoutePrint(std::string_view output) {
  routePrintDefault best;
  std::optional<long long> bestMetric;
  for (const std::string& line : lines(output)) {
    std::vector<std::string> f = fields(line);
    if (f.size() != 5 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0") continue;
    if (!std::all_of(f[4].begin(), f[4].end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto metric = atoi(f[4]);
    if (!metric || (bestMetric && *metric >= *bestMetric)) continue;
    bestMetric = metric;
    best.Gateway = base::parseAddr(f[2]) ? f[2] : "";
    best.Interface = f[3];
  }
  return best;
}

std::vector<wlanInterface> parseNetshWlanInterfaces(std::string_view output) {
  std::vector<wlanInterface> ifaces;
  for (const std::string& line : lines(output)) {
    // Splits at the first " : ", so a value that itself holds " : " is kept whole.
    size_t sep = line.find(" : ");
    if (sep == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, sep));
    std::string value = trim(std::string_view(line).substr(sep + 3));
    if (std::find(kWlanNameKeys.begin(), kWlanNameKeys.end(), key) != kWlanNameKeys.end()) {
      ifaces.push_back(wlanInterface{value, "", "", "", ""});
      continue;
    }
    // A GUID line starts a new block when there is no block yet or the current block already has a
    // GUID. This covers listings whose name line is missing or comes after the GUID. Lines before
    // any block are dropped.
    if (key == "GUID" && (ifaces.empty() || !ifaces.back().GUID.empty())) {
      ifaces.emplace_back();
    }
    if (ifaces.empty()) continue;
    wlanInterface& last = ifaces.back();
    if (key == "GUID") last.GUID = value;
    if (key == "SSID") last.SSID = value;
    if (key == "State") last.State = value;
    if (key == "Description") last.Description = value;
  }
  return ifaces;
}

std::string wlanSSIDFor(const std::vector<wlanInterface>& ifaces, std::string_view name,
                        std::string_view guid) {
  const wlanInterface* only = nullptr;
  int withSSID = 0;
  for (const auto& i : ifaces) {
    if (i.SSID.empty()) continue;
    if (!name.empty() && base::equalFoldUnicode(i.Name, name)) return i.SSID;
    if (!guid.empty() && bareGUID(i.GUID) == bareGUID(guid)) return i.SSID;
    only = &i;
    ++withSSID;
  }
  // Two interfaces with SSIDs, neither matching, give withSSID 2 and so "".
  return withSSID == 1 ? only->SSID : "";
}

base::Result<Network> winCurrentNetwork(const Host& host, const base::Call& call) {
  Network net;
  std::string guid;
  auto adapters = host.winapi().adapters();
  if (adapters) {
    net = pickWinNetwork(*adapters);
    for (const auto& a : *adapters) {
      if (a.Name == net.Interface) guid = a.GUID;
    }
  } else {
    auto routes = host.run(call, winSystem32(host, "route.exe"), {"print", "-4"});
    if (routes.err) return base::fail(adapters.error());
    routePrintDefault route = parseRoutePrint(routes.out);
    net.Gateway = route.Gateway;
    net.Interface = route.Interface;
  }
  // Without adapters the kind is unknown, so netsh is asked anyway.
  if (!net.Interface.empty() && (net.Kind == "wifi" || !adapters)) {
    auto listing = host.run(call, winSystem32(host, "netsh.exe"), {"wlan", "show", "interfaces"});
    if (!listing.err) {
      // The route path yields an interface address rather than a name, so only a GUID or a single
      // SSID can match there; the GUID is empty on that path.
      std::string name = adapters ? net.Interface : "";
      std::string ssid = wlanSSIDFor(parseNetshWlanInterfaces(listing.out), name, guid);
      if (!ssid.empty()) {
        net.SSID = std::move(ssid);
        // A found SSID sets the kind to "wifi" even on the route.exe path.
        net.Kind = "wifi";
      }
    }
  }
  return net;
}

}  // namespace orvo::internal::sysnet

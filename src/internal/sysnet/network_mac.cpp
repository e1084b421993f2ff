// The macOS reading of the current network: the default route, the routing table, the
// hardware ports, the interface summary and the Wi-Fi name, from the system's tools.
#include "base/netaddr.hpp"
#include "base/text.hpp"
#include "internal/sysnet/network.hpp"
#include "internal/sysnet/proxy_mac.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

// Besides the plain defaults, this holds the halves 0/1 and 128.0/1, which together cover all of
// IPv4.
constexpr std::array<std::string_view, 7> kDefaultDestinations = {
    "default", "0/1", "128.0/1", "0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "::/0"};

// The text when it is an IP address (a zone allowed), else "".
std::string ipOrEmpty(std::string_view text) {
  return base::parseAddr(text) ? std::string(text) : std::string();
}

bool hasFlagI(const routeEntry& row) { return row.Flags.find('I') != std::string::npos; }

// The first row of the physical default route: unscoped first, then scoped to one
// interface (the I flag).
const routeEntry* physicalDefault(const std::vector<routeEntry>& rows) {
  for (bool scoped : {false, true}) {
    for (const auto& row : rows) {
      if (row.Dest == "default" && hasFlagI(row) == scoped && !isTunnelRoute(row.Netif)) {
        return &row;
      }
    }
  }
  // Tunnel interfaces are skipped in both passes, so the result is null when only tunnels hold a
  // default.
  return nullptr;
}

}  // namespace

// Lines are "key: value" and a later key overwrites an earlier one. A gateway that is not an IP
// address becomes "".
routeGet parseRouteGet(std::string_view output) {
  routeGet out;
  for (const std::string& line : lines(output)) {
    auto kv = keyValue(line);
    if (!kv) continue;
    if (kv->key == "gateway") out.Gateway = kv->value;
    if (kv->key == "interface") out.Interface = kv->value;
  }
  out.Gateway = ipOrEmpty(out.Gateway);
  return out;
}

std::vector<routeEntry> parseNetstatRoutes(std::string_view output) {
  std::vector<routeEntry> rows;
  std::map<std::string, size_t> columns;
  for (const std::string& line : lines(output)) {
    std::vector<std::string> f = fields(line);
    if (f.empty()) continue;
    // Each header row rebuilds the column map, so every section uses its own positions.
    if (f[0] == "Destination") {
      columns.clear();
      for (size_t i = 0; i < f.size(); ++i) columns[f[i]] = i;
      continue;
    }
    auto dest = columns.find("Destination");
    auto gw = columns.find("Gateway");
    auto flags = columns.find("Flags");
    auto netif = columns.find("Netif");
    // Rows before any header, or under a header lacking one of the four columns, are skipped.
    if (dest == columns.end() || gw == columns.end() || flags == columns.end() ||
        netif == columns.end()) {
      continue;
    }
    size_t widest = std::max({dest->second, gw->second, flags->second, netif->second});
    // A row with too few fields to reach the furthest needed column is skipped.
    if (f.size() <= widest) continue;
    rows.push_back(routeEntry{f[dest->second], f[gw->second], f[flags->second], f[netif->second]});
  }
  return rows;
}

bool macRoutesVPN(const std::vector<routeEntry>& rows) {
  for (const auto& row : rows) {
    bool wide = std::find(kDefaultDestinations.begin(), kDefaultDestinations.end(), row.Dest) !=
                kDefaultDestinations.end();
    // Only an unscoped wide route on a tunnel interface counts as a VPN.
    if (wide && !hasFlagI(row) && isTunnelRoute(row.Netif)) return true;
  }
  return false;
}

// "Hardware Port: Wi-Fi" followed by "Device: en0" maps "en0" to "Wi-Fi". A Device line with no
// pending port is ignored, and the port is cleared after use so it names only one device.
std::map<std::string, std::string> parseHardwarePorts(std::string_view output) {
  std::map<std::string, std::string> ports;
  std::string port;
  for (const std::string& line : lines(output)) {
    auto kv = keyValue(line);
    if (!kv) continue;
    if (kv->key == "Hardware Port") {
      port = kv->value;
    } else if (kv->key == "Device" && !port.empty()) {
      ports[kv->value] = port;
      port.clear();
    }
  }
  return ports;
}

// "USB 10/100/1000 LAN" lowercases to text ending in " lan", so it is ethernet. An empty name
// gives "" so the caller asks ipconfig for the kind.
std::string macPortKind(std::string_view port) {
  const std::string name = base::toLowerUnicode(port);
  if (name.empty()) return "";
  for (std::string_view wifi : {"wi-fi", "airport", "wlan"}) {
    if (name.find(wifi) != std::string::npos) return "wifi";
  }
  if (name.find("ethernet") != std::string::npos || name.ends_with(" lan") ||
      name.find(" lan ") != std::string::npos) {
    return "ethernet";
  }
  return "other";
}

summaryInfo parseGetSummary(std::string_view output) {
  summaryInfo out;
  auto dict = parseSCDict(output);
  if (!dict) return out;
  if (auto it = dict->find("SSID"); it != dict->end() && it->second.text()) {
    // "<redacted>" in any case is dropped, so the caller falls back to networksetup for the SSID.
    if (!base::equalFoldUnicode(*it->second.text(), "<redacted>")) out.SSID = *it->second.text();
  }
  if (auto it = dict->find("InterfaceType"); it != dict->end() && it->second.text()) {
    out.InterfaceType = *it->second.text();
  }
  return out;
}

std::string parseAirportNetwork(std::string_view output) {
  for (const std::string& line : lines(output)) {
    for (std::string_view marker : {"Current Wi-Fi Network: ", "Current AirPort Network: "}) {
      if (size_t at = line.find(marker); at != std::string::npos) {
        // The text after the first marker found is returned, trimmed.
        return trim(std::string_view(line).substr(at + marker.size()));
      }
    }
  }
  return "";
}

Network macCurrentNetwork(const Host& host, const base::Call& call) {
  routeGet route;
  if (base::RunOutput r = host.run(call, std::string(kRoute), {"-n", "get", "default"}); !r.err) {
    route = parseRouteGet(r.out);
  }
  std::vector<routeEntry> rows;
  if (base::RunOutput r = host.run(call, std::string(kNetstat), {"-rn", "-f", "inet"}); !r.err) {
    rows = parseNetstatRoutes(r.out);
  }
  Network out;
  // A default route through a tunnel sets the VPN flag directly; otherwise the netstat rows
  // decide.
  out.VPN = !route.Interface.empty() && isTunnelRoute(route.Interface) ? true : macRoutesVPN(rows);
  // An empty or tunnel default is replaced by the physical default from the netstat rows. The
  // gateway is cleared even when no row is found.
  if (route.Interface.empty() || isTunnelRoute(route.Interface)) {
    route = routeGet{};
    if (const routeEntry* row = physicalDefault(rows)) {
      route.Interface = row->Netif;
      route.Gateway = ipOrEmpty(row->Gateway);
    }
  }
  if (route.Interface.empty()) return out;
  out.Interface = route.Interface;
  out.Gateway = route.Gateway;

  std::string kind;
  if (auto ports = networksetup(host, call, {"-listallhardwareports"})) {
    auto found = parseHardwarePorts(*ports);
    if (auto it = found.find(out.Interface); it != found.end()) kind = macPortKind(it->second);
  }
  // ipconfig getsummary runs for Wi-Fi or an unknown kind. It supplies the SSID, and the kind only
  // when the ports gave none.
  if (kind == "wifi" || kind.empty()) {
    base::RunOutput r = host.run(call, std::string(kIpconfig), {"getsummary", out.Interface});
    if (!r.err) {
      summaryInfo summary = parseGetSummary(r.out);
      if (kind.empty()) {
        std::string type = base::toLowerUnicode(summary.InterfaceType);
        if (type == "wifi" || type == "ethernet") kind = type;
      }
      out.SSID = summary.SSID;
    }
  }
  // networksetup is the last source of the SSID, used only for Wi-Fi.
  if (kind == "wifi" && out.SSID.empty()) {
    if (auto airport = networksetup(host, call, {"-getairportnetwork", out.Interface})) {
      out.SSID = parseAirportNetwork(*airport);
    }
  }
  // A kind still unknown after all sources is reported as "other".
  out.Kind = kind.empty() ? "other" : kind;
  return out;
}

}  // namespace orvo::internal::sysnet

// The Linux reading of the current network: default routes from "ip" or the kernel's route
// table, the interface's kind from sysfs, the Wi-Fi name from nmcli or iwgetid.
#include <algorithm>
#include <bit>

#include "base/netaddr.hpp"
#include "base/text.hpp"
#include "internal/sysnet/network.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

// Both paths are passed through host.path before use.
constexpr std::string_view kProcNetRoute = "/proc/net/route";
constexpr std::string_view kSysClassNet = "/sys/class/net";

// stable_sort keeps the source's order among equal metrics. The first listed of two metric-0
// routes therefore stays first, and linuxCurrentNetwork picks it.
void sortByMetric(std::vector<linuxRoute>& routes) {
  std::stable_sort(routes.begin(), routes.end(),
                   [](const linuxRoute& a, const linuxRoute& b) { return a.Metric < b.Metric; });
}

// Returns -1 for any non-hex character; hexBytes and parseProcAddr treat that as a failure.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of an even number of hexadecimal digits.
std::optional<std::vector<uint8_t>> hexBytes(std::string_view text) {
  // An odd length fails instead of dropping the last digit. "0a0B" gives {0x0a, 0x0b}.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigit(text[i]);
    int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit is shifted by 4: "c0" gives 12 << 4 | 0 = 192.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The folder of one interface under the root's sysfs.
std::string netDir(const Host& host, std::string_view name) {
  return host.path(kSysClassNet) + "/" + std::string(name);
}

// A missing or unreadable file yields "", so callers just compare strings.
std::string trimmedFile(const Host& host, const std::string& path) {
  auto text = host.fs().ReadFile(path);
  return text ? trim(*text) : std::string();
}

// The Wi-Fi name from NetworkManager, then from iwgetid.
std::string linuxSSID(const Host& host, const base::Call& call, const std::string& iface) {
  std::string ssid;
  if (auto nmcli = host.tool("nmcli")) {
    base::RunOutput r = host.run(
        call, *nmcli, {"-t", "-f", "ACTIVE,SSID", "dev", "wifi", "list", "--rescan", "no"});
    // When the first form fails, the shorter "dev wifi" form is tried; only a successful run is
    // parsed.
    if (r.err) r = host.run(call, *nmcli, {"-t", "-f", "ACTIVE,SSID", "dev", "wifi"});
    if (!r.err) ssid = parseNmcliWifi(r.out);
  }
  // iwgetid is asked about this interface only when nmcli is absent, failed or reported no active
  // network.
  if (ssid.empty()) {
    if (auto iwgetid = host.tool("iwgetid")) {
      if (base::RunOutput r = host.run(call, *iwgetid, {"-r", iface}); !r.err) ssid = trim(r.out);
    }
  }
  return ssid;
}

}  // namespace

byteOrder nativeByteOrder() {
  // parseProcNetRoute needs this because the kernel writes its hex address fields in the host's
  // byte order.
  return std::endian::native == std::endian::little ? byteOrder::little : byteOrder::big;
}

std::vector<linuxRoute> parseIPRouteDefault(std::string_view output) {
  std::vector<linuxRoute> routes;
  for (const std::string& line : lines(output)) {
    std::vector<std::string> f = fields(line);
    if (f.empty() || f[0] != "default") continue;
    linuxRoute route;
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "dev") route.Dev = f[i + 1];
      if (f[i] == "via") route.Via = f[i + 1];
      if (f[i] == "metric") route.Metric = atoi(f[i + 1]).value_or(0);
    }
    if (!route.Dev.empty()) routes.push_back(std::move(route));
  }
  sortByMetric(routes);
  return routes;
}

base::Result<procAddr> parseProcAddr(std::string_view text, bool ipv6, byteOrder order) {
  // The text is "ADDR:PORT" in hex. rfind finds the separator, since the hex address itself holds
  // no colon.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return base::fail(base::errorf("sysnet: bad /proc/net address {}", base::quote(text)));
  }
  std::string_view addrText = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  uint32_t port = 0;
  bool portOK = !portText.empty();
  // Digits accumulate four bits at a time, so "0035" gives 53. A non-hex digit or a value above
  // 0xffff ends the loop and fails.
  for (char c : portText) {
    int d = hexDigit(c);
    port = port << 4 | static_cast<uint32_t>(d);
    if (d < 0 || port > 0xffff) portOK = false;
    if (!portOK) break;
  }
  if (!portOK) {
    return base::fail(base::errorf("sysnet: bad /proc/net port {}", base::quote(portText)));
  }
  auto bytes = hexBytes(addrText);
  if (!bytes || bytes->size() != (ipv6 ? 16u : 4u)) {
    return base::fail(base::errorf("sysnet: bad /proc/net address {}", base::quote(addrText)));
  }
  if (order == byteOrder::little) {
    for (size_t i = 0; i < bytes->size(); i += 4)
      std::reverse(bytes->begin() + i, bytes->begin() + i + 4);
  }
  return procAddr{base::Addr::fromBytes(*bytes), static_cast<uint16_t>(port)};
}

std::vector<linuxRoute> parseProcNetRoute(std::string_view text, byteOrder order) {
  std::vector<linuxRoute> routes;
  for (const std::string& line : lines(text)) {
    std::vector<std::string> f = fields(line);
    // f[1] is the destination and f[7] the mask; both all-zero mark a default route. The header
    // line and rows with 7 or fewer fields are skipped.
    if (f.size() <= 7 || f[0] == "Iface" || f[1] != "00000000" || f[7] != "00000000") continue;
    linuxRoute route;
    route.Dev = f[0];
    route.Metric = atoi(f[6]).value_or(0);
    // ":0" is appended so the port-requiring parseProcAddr can be reused. A zero gateway (on-link)
    // leaves Via empty.
    if (auto gw = parseProcAddr(f[2] + ":0", false, order); gw && !gw->addr.isUnspecified()) {
      route.Via = gw->addr.toString();
    }
    routes.push_back(std::move(route));
  }
  sortByMetric(routes);
  return routes;
}

std::string linuxIfaceKind(const Host& host, const std::string& name) {
  const std::string dir = netDir(host, name);
  FileSystem& fs = host.fs();
  // Three sysfs signs of Wi-Fi are checked in turn: a wireless folder, a phy80211 entry and
  // DEVTYPE=wlan in uevent. Ethernet needs the type file to read "1" and a device entry.
  if (dirExists(fs, dir + "/wireless")) return "wifi";
  if (fs.Lstat(dir + "/phy80211")) return "wifi";
  if (auto uevent = fs.ReadFile(dir + "/uevent");
      uevent && uevent->find("DEVTYPE=wlan") != std::string::npos) {
    return "wifi";
  }
  if (trimmedFile(host, dir + "/type") == "1" && fs.Lstat(dir + "/device")) return "ethernet";
  return "other";
}

// A failed directory read gives false. Only VPN-named interfaces are checked, and "unknown" counts
// as up as well as "up".
bool linuxVPNUp(const Host& host) {
  auto entries = host.fs().ReadDir(host.path(kSysClassNet));
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (!isVPNInterfaceName(entry.name)) continue;
    std::string state = trimmedFile(host, netDir(host, entry.name) + "/operstate");
    if (state == "up" || state == "unknown") return true;
  }
  return false;
}

// An unescaped ':' splits fields and a backslash keeps the next character. "yes:My\:Net" gives
// {"yes", "My:Net"}. A trailing lone backslash is kept, and an empty line gives one empty field.
std::vector<std::string> nmcliFields(std::string_view line) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      out.back() += line[++i];
    } else if (c == ':') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::string parseNmcliWifi(std::string_view output) {
  for (const std::string& line : lines(output)) {
    std::vector<std::string> f = nmcliFields(line);
    // The first active row wins; lines with fewer than two fields are skipped.
    if (f.size() >= 2 && (f[0] == "yes" || f[0] == "*")) return f[1];
  }
  return "";
}

Network linuxCurrentNetwork(const Host& host, const base::Call& call) {
  std::vector<linuxRoute> routes;
  if (auto ip = host.tool("ip")) {
    if (base::RunOutput r = host.run(call, *ip, {"route", "show", "default"}); !r.err) {
      routes = parseIPRouteDefault(r.out);
    }
  }
  // /proc/net/route is read only when ip is missing, failed, or listed no default route.
  if (routes.empty()) {
    if (auto table = host.fs().ReadFile(host.path(kProcNetRoute))) {
      routes = parseProcNetRoute(*table, nativeByteOrder());
    }
  }
  Network out;
  const linuxRoute* chosen = nullptr;
  // Routes are already in metric order. Tunnel routes only set the VPN flag, and the first
  // non-tunnel route is chosen.
  for (const auto& route : routes) {
    if (isTunnelRoute(route.Dev)) {
      out.VPN = true;
    } else if (!chosen) {
      chosen = &route;
    }
  }
  // The sysfs scan for an up VPN interface runs only when no default route went through a tunnel.
  if (!out.VPN) out.VPN = linuxVPNUp(host);
  // With no physical default route, only the VPN flag is filled in.
  if (!chosen) return out;
  out.Interface = chosen->Dev;
  // A Via text that does not parse as an address is dropped.
  out.Gateway = base::parseAddr(chosen->Via) ? chosen->Via : std::string();
  out.Kind = linuxIfaceKind(host, out.Interface);
  if (out.Kind == "wifi") out.SSID = linuxSSID(host, call, out.Interface);
  return out;
}

}  // namespace orvo::internal::sysnet

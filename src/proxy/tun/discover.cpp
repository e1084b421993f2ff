// Finding the physical interface with the platforms' routing tools (the parsers are in
// physif.cpp).
#include <net/if.h>

#include <optional>

#include "base/ifaddrs.hpp"
#include "base/platform.hpp"
#include "proxy/tun/device.hpp"
#include "proxy/tun/physif.hpp"
#include "proxy/tun/runner.hpp"

namespace orvo::proxy::tun {

namespace {

// An empty test treats no device as one of ours.
bool ownDevice(const ownDeviceTest& own, std::string_view name) { return own && own(name); }

// The route of lowest metric (the earlier on a tie) among those with a device that is not
// an own one and, when dev is given, on that device.
std::optional<ipRoute> lowestMetric(const std::vector<ipRoute>& routes, const ownDeviceTest& own,
                                    std::string_view dev) {
  const ipRoute* best = nullptr;
  for (const auto& r : routes) {
    // Routes without a device are skipped, as are this process's own TUN devices.
    if (r.Dev.empty() || ownDevice(own, r.Dev)) continue;
    if (!dev.empty() && r.Dev != dev) continue;
    if (best == nullptr || r.Metric < best->Metric) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Several interfaces holding the same address resolve to the earliest in the list.
const ifInfo* interfaceWithAddr(const std::vector<ifInfo>& ifs, const base::Addr& a) {
  for (const auto& i : ifs) {
    for (const auto& x : i.Addrs) {
      if (x == a) return &i;
    }
  }
  return nullptr;
}

const ifInfo* interfaceWithIndex(const std::vector<ifInfo>& ifs, int index) {
  for (const auto& i : ifs) {
    if (i.Index == index) return &i;
  }
  return nullptr;
}

}  // namespace

base::Result<std::vector<ifInfo>> sysInterfaces() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) {
    return base::fail(
        base::osError(boost::system::error_code(errno, boost::system::system_category()),
                      "list the network interfaces"));
  }
  std::vector<ifInfo> out;
  // The list ends at the entry with index zero; it is freed before the addresses are read, and the
  // names were copied first.
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; n++) {
    out.push_back(ifInfo{n->if_name, int(n->if_index), {}});
  }
  ::if_freenameindex(names);
  // A failed address listing leaves every interface without addresses.
  if (auto addrs = base::interfaceAddresses()) {
    for (const auto& a : *addrs) {
      for (auto& i : out) {
        // Unmapping makes IPv4-mapped addresses compare as IPv4; an interface gets every address
        // reported under its name.
        if (i.Name == a.name) i.Addrs.push_back(a.addr.unmap());
      }
    }
  }
  return out;
}

Iface completeIface(const interfaceList& list, Iface iface) {
  if (!list) return iface;
  auto ifs = list();
  if (!ifs) return iface;
  for (const auto& i : *ifs) {
    // The name decides when known; otherwise the index does, and index 0 matches nothing.
    bool match =
        !iface.Name.empty() ? i.Name == iface.Name : iface.Index != 0 && i.Index == iface.Index;
    if (!match) continue;
    iface.Name = i.Name;
    iface.Index = i.Index;
    for (const auto& raw : i.Addrs) {
      base::Addr a = raw.unmap();
      // Only the first fitting address fills each family, and values already set are kept: IPv4
      // skips link-local, IPv6 takes only global unicast.
      if (a.is4() && !iface.Addr4.isValid() && !a.isLinkLocalUnicast()) iface.Addr4 = a;
      if (a.is6() && !iface.Addr6.isValid() && a.isGlobalUnicast()) iface.Addr6 = a;
    }
    break;
  }
  return iface;
}

base::Result<Iface> macDefaultRoute(const base::Call& call, base::Runner& runner,
                                    const ownDeviceTest& own) {
  Iface out;
  if (auto r = runner.Run(call, "/sbin/route", {"-n", "get", "default"}); !r.err) {
    routeGet g = parseRouteGet(r.out);
    if (!g.iface.empty() && !ownDevice(own, g.iface)) {
      out.Name = g.iface;
      out.Gateway4 = g.gateway;
    }
  }
  // netstat is consulted when route get failed, named no interface, or named one of our devices.
  if (out.Name.empty()) {
    if (auto r = runner.Run(call, "/usr/sbin/netstat", {"-rn", "-f", "inet"}); !r.err) {
      netstatDefault d = macDefaultFromNetstat(parseNetstat(r.out), own);
      out.Name = d.name;
      out.Gateway4 = d.gateway;
    }
  }
  if (auto r = runner.Run(call, "/sbin/route", {"-n", "get", "-inet6", "default"}); !r.err) {
    routeGet g = parseRouteGet(r.out);
    // The IPv6 gateway is taken only from the interface already chosen for IPv4, or from any
    // non-own interface when IPv4 found none.
    if (!g.iface.empty() && !ownDevice(own, g.iface) && (out.Name.empty() || out.Name == g.iface)) {
      out.Name = g.iface;
      out.Gateway6 = g.gateway;
    }
  }
  if (out.Name.empty()) return base::fail(errNoDefaultRoute());
  return out;
}

base::Result<Iface> linDefaultRoute(const base::Call& call, base::Runner& runner,
                                    const ownDeviceTest& own) {
  Iface out;
  base::Error err4;
  if (auto r = runner.Run(call, "ip", {"-4", "route", "show", "default"}); !r.err) {
    if (auto best = lowestMetric(parseIPRoute(r.out), own, "")) {
      out.Name = best->Dev;
      out.Gateway4 = best->Via;
    }
  } else {
    // An IPv4 listing error is reported only if IPv6 then also yields no interface.
    err4 = r.err;
  }
  if (auto r = runner.Run(call, "ip", {"-6", "route", "show", "default"}); !r.err) {
    // Passing the IPv4 device, empty when none was found, keeps both gateways on one interface.
    if (auto best = lowestMetric(parseIPRoute(r.out), own, out.Name)) {
      out.Name = best->Dev;
      out.Gateway6 = best->Via;
    }
  }
  if (!out.Name.empty()) return out;
  if (err4) return base::fail(err4);
  return base::fail(errNoDefaultRoute());
}

base::Result<Iface> winDefaultRoute(const base::Call& call, base::Runner& runner,
                                    const ownDeviceTest& own, const interfaceList& list) {
  auto r4 = runner.Run(call, "route", {"print", "-4"});
  // Unlike the other platforms, a failed IPv4 listing ends the search; the interface list is
  // needed to map each row's interface address to an interface.
  if (r4.err) return base::fail(r4.err);
  if (!list) return base::fail(errNoDefaultRoute());
  auto ifs = list();
  if (!ifs) return base::fail(ifs.error());
  Iface out;
  const winDefault* best = nullptr;
  for (const auto& row : parseRoutePrint(r4.out).v4) {
    const ifInfo* i = interfaceWithAddr(*ifs, row.ifaddr);
    if (i == nullptr || ownDevice(own, i->Name)) continue;
    if (best == nullptr || row.metric < best->metric) {
      best = &row;
      out.Name = i->Name;
      out.Index = i->Index;
      out.Gateway4 = row.gateway;
    }
  }
  if (auto r6 = runner.Run(call, "route", {"print", "-6"}); !r6.err) {
    routePrint rows = parseRoutePrint(r6.out);
    const winDefault* best6 = nullptr;
    for (const auto& row : rows.v6) {
      bool counts = false;
      // With an IPv4 interface chosen, only IPv6 rows on its index count; otherwise any non-own
      // interface does, and its index alone identifies the result until completeIface fills in the
      // name.
      if (out.Index != 0) {
        counts = row.ifindex == out.Index;
      } else {
        const ifInfo* i = interfaceWithIndex(*ifs, row.ifindex);
        counts = i != nullptr && !ownDevice(own, i->Name);
      }
      if (counts && (best6 == nullptr || row.metric < best6->metric)) best6 = &row;
    }
    if (best6 != nullptr) {
      out.Gateway6 = best6->gateway;
      if (out.Index == 0) out.Index = best6->ifindex;
    }
  }
  // Index 0 here means neither family produced a default route.
  if (out.Index == 0) return base::fail(errNoDefaultRoute());
  return out;
}

base::Result<Iface> physicalInterface(const base::Call& call, std::string_view os,
                                      base::Runner& runner, const ownDeviceTest& own,
                                      const interfaceList& list) {
  // Any system other than darwin or windows is searched with Linux's ip route.
  base::Result<Iface> found = os == "darwin"    ? macDefaultRoute(call, runner, own)
                              : os == "windows" ? winDefaultRoute(call, runner, own, list)
                                                : linDefaultRoute(call, runner, own);
  if (!found) return found;
  return completeIface(list, std::move(*found));
}

base::Result<Iface> PhysicalInterface(const base::Call& call) {
  // One runner serves every call; isOurTUN keeps our own TUN devices out of the result.
  static base::ExecRunner runner(runPolicy());
  return physicalInterface(call, base::kPlatform, runner, isOurTUN, sysInterfaces);
}

}  // namespace orvo::proxy::tun

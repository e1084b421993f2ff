// libFuzzer target for the readers of the Windows tools' output (scripts/fuzz winparse). The
// first byte picks the reader, the rest is the output: 0 the DNS report of the PowerShell
// read script, 1 the netsh DNS server listing, 2 "route print", 3 the netsh wireless
// interface listing (the byte taken modulo 4).
//
// Besides crashes and sanitizer reports it checks what the readers promise: every server
// is an address, a static interface has servers, a failure of the report is one of this
// layer's errors, a gateway comes with its interface, and the SSID chosen is one of those
// listed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.hpp"
#include "internal/sysnet/dns_win.hpp"
#include "internal/sysnet/network_win.hpp"
#include "invariant.hpp"

using namespace orvo::internal::sysnet;

namespace {

bool allAddresses(const std::vector<std::string>& servers) {
  return std::all_of(servers.begin(), servers.end(),
                     [](const std::string& s) { return bool(orvo::base::parseAddr(s)); });
}

void checkInterfaces(const std::vector<InterfaceDNS>& ifaces, std::string_view input) {
  for (const auto& i : ifaces) {
    if (!allAddresses(i.Servers)) failInvariant("a server that is not an address", input);
  }
}

void report(std::string_view out, std::string_view input) {
  auto got = parseWinDNSState(out);
  if (!got) {
    if (!got.error().message().starts_with("sysnet: ")) {
      failInvariant("a report failure that is not a sysnet error", input);
    }
    return;
  }
  SystemDNS view = winDNSFromState(got->adapters, got->entries);
  checkInterfaces(view.Interfaces, input);
  if (!allAddresses(view.Defaults)) failInvariant("a default server that is not an address", input);
}

void netshDNS(std::string_view out, std::string_view input) {
  auto ifaces = parseNetshDNSServers(out);
  checkInterfaces(ifaces, input);
  for (const auto& i : ifaces) {
    if (i.Static && i.Servers.empty()) failInvariant("a static interface without servers", input);
  }
}

void routePrint(std::string_view out, std::string_view input) {
  routePrintDefault route = parseRoutePrint(out);
  if (!route.Gateway.empty() && !orvo::base::parseAddr(route.Gateway)) {
    failInvariant("a gateway that is not an address", input);
  }
  if (!route.Gateway.empty() && route.Interface.empty()) {
    failInvariant("a gateway without its interface", input);
  }
}

void wlan(std::string_view out, std::string_view input) {
  auto ifaces = parseNetshWlanInterfaces(out);
  for (const auto& [name, guid] : {std::pair{std::string_view("Wi-Fi"), std::string_view("")},
                                   {"", "{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}"},
                                   {"", ""}}) {
    std::string ssid = wlanSSIDFor(ifaces, name, guid);
    if (ssid.empty()) continue;
    if (std::none_of(ifaces.begin(), ifaces.end(),
                     [&](const wlanInterface& i) { return i.SSID == ssid; })) {
      failInvariant("an SSID that no interface lists", input);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view out = input.substr(1);
  switch (data[0] % 4) {
    case 0:
      report(out, input);
      break;
    case 1:
      netshDNS(out, input);
      break;
    case 2:
      routePrint(out, input);
      break;
    default:
      wlan(out, input);
  }
  return 0;
}

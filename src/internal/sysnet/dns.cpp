#include "internal/sysnet/dns.hpp"

#include "base/text.hpp"
#include "internal/sysnet/dns_mac.hpp"
#include "internal/sysnet/dns_win.hpp"
#include "internal/sysnet/proxy_mac.hpp"
#include "internal/sysnet/snapshot.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& raw : lines(text)) {
    std::string_view line = base::trimSpaceUnicode(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::vector<std::string> f = fields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    for (std::string& ip : parseIPs({f[1]})) out.push_back(std::move(ip));
  }
  return out;
}

base::Result<SystemDNS> GetSystemDNS(const Host& host, const base::Call& call) {
  if (host.OS == "darwin") return macGetDNS(host, call);
  if (host.OS == "linux") return linuxGetDNS(host, call);
  if (host.OS == "windows") return winGetDNS(host, call);
  return base::fail(host.unsupported("system DNS"));
}

base::Result<SystemDNS> GetSystemDNS(const base::Call& call) { return GetSystemDNS(Local(), call); }

base::Status RestoreSystemDNS(const Host& host, const base::Call& call, const Snapshot& snap) {
  if (auto st = host.checkSnapshot(kSystemDNSKind, snap); !st) return st;
  if (auto err = host.needAdmin("changing the system DNS")) return base::fail(err);
  if (snap.Backend == kMacBackend) {
    macDNSState state;
    if (auto st = decodeState(state, snap); !st) return st;
    return macRestoreDNS(host, call, state.Services);
  }
  if (snap.Backend == kResolvConfBackend || snap.Backend == kResolvedBackend) {
    linuxDNSState state;
    if (auto st = decodeState(state, snap); !st) return st;
    return linuxRestoreDNS(host, call, state.Mode, state.File);
  }
  if (snap.Backend == kWinDNSBackend) {
    winDNSState state;
    if (auto st = decodeState(state, snap); !st) return st;
    return winRestoreDNS(host, call, state.Interfaces);
  }
  return base::fail(
      base::errorf("sysnet: unknown DNS snapshot backend {}", base::quote(snap.Backend)));
}

}  // namespace orvo::internal::sysnet

/*
 * Parses resolver files and routes reading and restoring the system DNS through the host's
 * backend.
 */
#include "internal/sysnet/dns.hpp"

#include "base/text.hpp"
#include "internal/sysnet/backend.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& raw : lines(text)) {
    std::string_view line = base::trimSpaceUnicode(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::vector<std::string> f = fields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    // parseIPs drops text that is not an address, so "nameserver foo" adds nothing.
    for (std::string& ip : parseIPs({f[1]})) out.push_back(std::move(ip));
  }
  return out;
}

base::Result<SystemDNS> GetSystemDNS(const Host& host, const base::Call& call) {
  return host.backend().getDNS(host, call);
}

base::Result<SystemDNS> GetSystemDNS(const base::Call& call) { return GetSystemDNS(Local(), call); }

base::Status RestoreSystemDNS(const Host& host, const base::Call& call, const Snapshot& snap) {
  // The snapshot is checked, then administrator rights, before the backend runs any command.
  if (auto st = host.checkSnapshot(kSystemDNSKind, snap); !st) return st;
  if (auto err = host.needAdmin("changing the system DNS")) return base::fail(err);
  return host.backend().restoreDNS(host, call, snap);
}

}  // namespace orvo::internal::sysnet

/*
 * Finds the DNS servers of the physical network for one interface while the tunnel captures
 * traffic. physicalDNS first tries, on darwin only, the DHCP answer from "ipconfig getpacket" read
 * by parseDHCPServers. When that gives nothing, it falls back to the system DNS settings through
 * interfaceServers. Every path goes through filterServers, so the tunnel's own addresses are
 * dropped. One time limit covers both reads.
 */
#include "proxy/service/physdns.hpp"

#include "base/text.hpp"
#include "proxy/tun/runner.hpp"

namespace orvo::proxy::service {

namespace sysnet = internal::sysnet;

std::vector<std::string> filterServers(const std::vector<std::string>& list,
                                       const addrFilter& own) {
  std::vector<std::string> kept;
  for (const std::string& s : list) {
    auto a = base::parseAddr(s);
    if (a && own && own(*a)) continue;
    kept.push_back(s);
  }
  return kept;
}

std::vector<std::string> parseDHCPServers(std::string_view text) {
  std::vector<std::string> servers;
  size_t at = 0;
  // The "<=" lets a last line with no trailing newline be read; after a final "\n" one empty line
  // is read, and it fails the prefix test.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::trimSpaceUnicode(text.substr(at, end - at));
    at = end + 1;
    if (!line.starts_with("domain_name_server")) continue;
    const size_t open = line.find('{');
    const size_t close = line.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
      // Only the first "domain_name_server" line counts, so a malformed one ends the parse with no
      // servers.
      return servers;
    }
    std::string_view items = line.substr(open + 1, close - open - 1);
    size_t from = 0;
    while (from <= items.size()) {
      size_t comma = items.find(',', from);
      if (comma == std::string_view::npos) comma = items.size();
      std::string_view item = base::trimSpaceUnicode(items.substr(from, comma - from));
      // Round-tripping through parseAddr gives the canonical text form; items that are not
      // addresses are dropped.
      if (auto a = base::parseAddr(item)) servers.push_back(a->toString());
      from = comma + 1;
    }
    return servers;
  }
  return servers;
}

std::vector<std::string> interfaceServers(const std::vector<std::string>& defaults,
                                          const std::vector<sysnet::InterfaceDNS>& perInterface,
                                          const addrFilter& own, const tun::Iface& iface) {
  for (const sysnet::InterfaceDNS& entry : perInterface) {
    // Index 0 stands for an unknown index, so it never matches; names match regardless of case.
    const bool byIndex = iface.Index != 0 && entry.Index == iface.Index;
    const bool byName = !iface.Name.empty() && base::equalFoldUnicode(entry.Name, iface.Name);
    if (!byIndex && !byName) continue;
    std::vector<std::string> servers = filterServers(entry.Servers, own);
    // A matching entry whose servers are all filtered out does not end the search: later matching
    // entries are tried, then the defaults.
    if (!servers.empty()) return servers;
  }
  return filterServers(defaults, own);
}

std::vector<std::string> physicalDNS(const base::Call& call, const addrFilter& own,
                                     const tun::Iface& iface, const physDNSEnv& env) {
  // One deadline covers both the ipconfig run and the system read; cancel() releases it before
  // returning.
  auto [limited, cancel] = call.withTimeout(kPhysicalDNSLimit);
  std::vector<std::string> found;
  if (env.goos == "darwin" && !iface.Name.empty()) {
    std::shared_ptr<base::Runner> runner = env.runner;
    if (!runner) runner = std::make_shared<base::ExecRunner>(tun::runPolicy());
    base::RunOutput out = runner->Run(limited, "/usr/sbin/ipconfig", {"getpacket", iface.Name});
    // A failed run, or DHCP servers that all belong to the tunnel, falls through to the system
    // settings.
    if (!out.err) found = filterServers(parseDHCPServers(out.out), own);
  }
  if (found.empty()) {
    base::Result<sysnet::SystemDNS> sys =
        env.systemDNS ? env.systemDNS(limited) : sysnet::GetSystemDNS(limited);
    // When the system settings cannot be read, found stays empty.
    if (sys) found = interfaceServers(sys->Defaults, sys->Interfaces, own, iface);
  }
  cancel();
  return found;
}

}  // namespace orvo::proxy::service

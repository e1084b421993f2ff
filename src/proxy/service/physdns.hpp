// The DNS servers of the physical network while the TUN capture runs: the DHCP answer of
// the interface where the system keeps one (macOS), else the system DNS settings of that
// interface, else the system's default servers, never one of the tunnel's own addresses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/runner.hpp"
#include "internal/sysnet/dns.hpp"
#include "proxy/tun/physif.hpp"

namespace orvo::proxy::service {

// Whether an address is one of the tunnel's own (its placeholder ranges and addresses).
using addrFilter = std::function<bool(const base::Addr& a)>;

// The entries of list, in order, that are not an IP address the filter calls the tunnel's
// own; entries that are no address (a name) stay.
std::vector<std::string> filterServers(const std::vector<std::string>& list, const addrFilter& own);

// The DNS server addresses of an "ipconfig getpacket" answer: the first line (trimmed)
// that begins with "domain_name_server"; of it the items between its first "{" and its
// last "}", split at "," and trimmed, that are IP addresses, in canonical form and in
// order. No such line, or braces missing or reversed on it: none.
std::vector<std::string> parseDHCPServers(std::string_view text);

// The servers of the first entry of perInterface that belongs to iface (the same index
// when iface's is not 0, or the same name regardless of case when iface has one) and keeps
// servers after the filter; without one, the filtered defaults.
std::vector<std::string> interfaceServers(
    const std::vector<std::string>& defaults,
    const std::vector<internal::sysnet::InterfaceDNS>& perInterface, const addrFilter& own,
    const tun::Iface& iface);

// Where physicalDNS reads from.
struct physDNSEnv {
  // The operating system: only "darwin" keeps DHCP answers ("/usr/sbin/ipconfig").
  std::string goos;
  // Runs ipconfig; absent: an ExecRunner under tun::runPolicy().
  std::shared_ptr<base::Runner> runner;
  // The system DNS settings (they block); absent: sysnet::GetSystemDNS of this computer.
  std::function<base::Result<internal::sysnet::SystemDNS>(const base::Call& call)> systemDNS;
};

inline constexpr std::chrono::seconds kPhysicalDNSLimit{10};

// The DNS servers of the physical interface iface, within kPhysicalDNSLimit of call: on
// macOS the DHCP servers of "/usr/sbin/ipconfig getpacket <name>" when any survive the
// filter; else interfaceServers of the system DNS settings; none when those cannot be
// read. Blocks: run it on the blocking pool.
std::vector<std::string> physicalDNS(const base::Call& call, const addrFilter& own,
                                     const tun::Iface& iface, const physDNSEnv& env);

}  // namespace orvo::proxy::service

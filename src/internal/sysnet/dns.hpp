// The computer's DNS setup: which backend manages it, the default servers of the system
// resolver and the servers of each network service or interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "internal/sysnet/host.hpp"

namespace orvo::internal::sysnet {

// The DNS setting of one network service (macOS) or interface (Linux, Windows).
struct InterfaceDNS {
  std::string Name;
  int64_t Index = 0;
  std::vector<std::string> Servers;  // canonical address texts
  bool Static = false;               // set by hand
  std::vector<std::string> Domains;  // search domains
};

// What GetSystemDNS reports.
struct SystemDNS {
  std::string Backend;               // "resolv.conf", ...
  std::vector<std::string> Defaults;  // the system resolver's servers, in listed order
  std::vector<InterfaceDNS> Interfaces;
};

// The DNS setup of this computer (Local()). Blocks: run it on the blocking pool.
base::Result<SystemDNS> GetSystemDNS(const base::Call& call);

// The DNS setup through host, by its OS: "linux" reads the resolver file; any other
// system fails with unsupported("system DNS").
base::Result<SystemDNS> GetSystemDNS(const Host& host, const base::Call& call);

// Linux: backend "resolv.conf", the "nameserver" lines of Root + "/etc/resolv.conf" without
// repeats, no interfaces; "sysnet: read /etc/resolv.conf: <cause>" when it cannot be read.
// The systemd resolver's own view (its per-link servers) is not read yet.
base::Result<SystemDNS> linuxGetDNS(const Host& host);

// The servers of a resolver file's "nameserver" lines, in file order and with repeats: each
// line trimmed, lines beginning with "#" or ";" skipped, and of a line whose first field is
// "nameserver" the second field when it is an IP address (canonical text, a zone kept).
std::vector<std::string> parseResolvConf(std::string_view text);

}  // namespace orvo::internal::sysnet

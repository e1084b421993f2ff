// The computer's DNS setup: which backend manages it, the default servers of the system
// resolver and the servers of each network service or interface; the restore of a
// "system-dns" snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/sysnet/file_state.hpp"
#include "internal/sysnet/host.hpp"

namespace orvo::internal::sysnet {

struct Snapshot;

inline constexpr std::string_view kSystemDNSKind = "system-dns";

// The DNS setting of one network service (macOS) or interface (Linux, Windows).
struct InterfaceDNS {
  std::string Name;
  int64_t Index = 0;                 // always 0 on macOS
  std::vector<std::string> Servers;  // canonical address texts
  bool Static = false;               // set by hand
  std::vector<std::string> Domains;  // search domains
  friend bool operator==(const InterfaceDNS&, const InterfaceDNS&) = default;
};

template <class F>
void jsonFields(F& f, InterfaceDNS& d) {
  f.name("sysnet.InterfaceDNS");
  f("name", d.Name);
  f("index", d.Index, base::json::kOmitEmpty);
  f("servers", d.Servers, base::json::kOmitEmpty);
  f("static", d.Static);
  f("domains", d.Domains, base::json::kOmitEmpty);
}

// What GetSystemDNS reports.
struct SystemDNS {
  std::string Backend;  // "networksetup", "resolv.conf", "systemd-resolved", "windows-dns"
  std::vector<std::string> Defaults;  // the system resolver's servers, in listed order
  std::vector<InterfaceDNS> Interfaces;
};

// The DNS setup of this computer (Local()). Blocks: run it on the blocking pool.
base::Result<SystemDNS> GetSystemDNS(const base::Call& call);

// The DNS setup through host, by its OS: "darwin" macGetDNS (dns_mac.hpp), "linux"
// linuxGetDNS, "windows" winGetDNS (dns_win.hpp); any other system fails with
// unsupported("system DNS").
base::Result<SystemDNS> GetSystemDNS(const Host& host, const base::Call& call);

// Puts a "system-dns" snapshot back: checkSnapshot, then administrator rights ("changing
// the system DNS") before any command, then the restore of the host's backend by the
// snapshot's: "networksetup" on macOS (macRestoreDNS), "resolv.conf" and "systemd-resolved"
// on Linux (linuxRestoreDNS), "windows-dns" on Windows (winRestoreDNS); any other backend
// fails with "sysnet: unknown DNS snapshot backend %q". Host::RestoreSnapshot reaches it
// for the kind.
base::Status RestoreSystemDNS(const Host& host, const base::Call& call, const Snapshot& snap);

// ---- Linux ----

inline constexpr std::string_view kResolvConfBackend = "resolv.conf";
inline constexpr std::string_view kResolvedBackend = "systemd-resolved";

// The state of a Linux "system-dns" snapshot: the resolver mode and the resolver file as
// it was. No operation takes one; a journal that holds one has it restored.
struct linuxDNSState {
  std::string Mode;  // "resolv.conf" or "systemd-resolved"
  fileState File;
};

template <class F>
void jsonFields(F& f, linuxDNSState& s) {
  f.name("sysnet.linuxDNSState");
  f("mode", s.Mode);
  f("file", s.File);
}

// "systemd-resolved" when Root + "/run/systemd/resolve/stub-resolv.conf" exists and
// "/etc/resolv.conf" links into "run/systemd/resolve/" or names 127.0.0.53 or 127.0.0.54
// as a nameserver; "resolv.conf" otherwise (also when the file cannot be read).
std::string linuxResolverMode(const Host& host);

// Linux: under systemd-resolved, "resolvectl status" (dnsFromResolved), else the
// nameservers of "/run/systemd/resolve/resolv.conf" as they stand; otherwise, and when
// both fail, backend "resolv.conf" with the nameservers of "/etc/resolv.conf" without
// repeats ("sysnet: read /etc/resolv.conf: <cause>" when it cannot be read). No interfaces
// but from resolvectl.
base::Result<SystemDNS> linuxGetDNS(const Host& host, const base::Call& call);

// The servers of a resolver file's "nameserver" lines, in file order and with repeats: each
// line trimmed, lines beginning with "#" or ";" skipped, and of a line whose first field is
// "nameserver" the second field when it is an IP address (canonical text, a zone kept).
std::vector<std::string> parseResolvConf(std::string_view text);

// One section of "resolvectl status": the global one or a link's.
struct resolvedScope {
  std::string Name;  // "global", or the link's interface name
  int64_t Index = 0;
  std::string Current;  // the current server, "" when none
  std::vector<std::string> Servers;
  std::vector<std::string> Domains;  // as printed, routing domains ("~.") included
  bool DefaultRoute = false;         // its servers answer names outside its domains
  friend bool operator==(const resolvedScope&, const resolvedScope&) = default;
};

// The sections of "resolvectl status": "Global" and "Link N (name)" lines start them;
// "Protocols", "DNS Domain", "DNS Servers", "Current DNS Server" and "DefaultRoute setting"
// fill them; a line without a key continues the last key's list (domains, servers) of the
// same section. A section with the domain "~.", or with servers and no explicit
// default-route setting, is a default route.
std::vector<resolvedScope> parseResolvectlStatus(std::string_view text);
// Each text cut at its first "#" (the server name after it dropped), then the first IP
// address of the rest (parseIPs), in order.
std::vector<std::string> resolvedAddrs(const std::vector<std::string>& texts);
// Backend "systemd-resolved": one InterfaceDNS per section with servers (the current one
// first, without repeats; Static only for "global"), and as default servers those of the
// default-route sections, without repeats.
SystemDNS dnsFromResolved(const std::vector<resolvedScope>& scopes);

// The backup of "/etc/resolv.conf" that a DNS-filtering program keeps beside it; the
// "resolv.conf" restore removes it.
inline constexpr std::string_view kResolvConfBackup = "/etc/resolv.conf.orvo-backup";

// Puts the recorded resolver file back, then restarts systemd-resolved (mode
// "systemd-resolved") or removes kResolvConfBackup (a missing one is no error); the first
// failure ends it.
base::Status linuxRestoreDNS(const Host& host, const base::Call& call, std::string_view mode,
                             const fileState& file);
// "systemctl restart systemd-resolved.service", then "resolvectl flush-caches" when found
// (its failure ignored). Without systemctl: "systemctl not found to restart
// systemd-resolved: " + ErrNotSupported().
base::Status restartResolved(const Host& host, const base::Call& call);

}  // namespace orvo::internal::sysnet

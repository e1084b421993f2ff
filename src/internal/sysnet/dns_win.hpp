// The Windows system DNS (backend "windows-dns"): read through one PowerShell script that
// prints JSON, with the DNS server listing of "netsh.exe" to fall back on; restored
// through a generated PowerShell script and a cache flush; two recorded states merged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/sysnet/dns.hpp"
#include "internal/sysnet/host.hpp"

namespace orvo::internal::sysnet {

inline constexpr std::string_view kWinDNSBackend = "windows-dns";

// One interface of a Windows DNS state: where to find it and the servers set by hand.
struct winDNSIface {
  int64_t Index = 0;
  std::string Alias;  // carried only
  std::string GUID;   // "{...}" finds the interface again whatever its index is now
  std::vector<std::string> StaticV4;
  std::vector<std::string> StaticV6;
  friend bool operator==(const winDNSIface&, const winDNSIface&) = default;
};

template <class F>
void jsonFields(F& f, winDNSIface& i) {
  f.name("sysnet.winDNSIface");
  f("index", i.Index);
  f("alias", i.Alias);
  f("guid", i.GUID, base::json::kOmitEmpty);
  f("staticV4", i.StaticV4, base::json::kOmitEmpty);
  f("staticV6", i.StaticV6, base::json::kOmitEmpty);
}

// The state of a "system-dns" snapshot of backend "windows-dns". Nothing records one; a
// journal that holds one has it restored and merged.
struct winDNSState {
  std::vector<winDNSIface> Interfaces;
};

template <class F>
void jsonFields(F& f, winDNSState& s) {
  f.name("sysnet.winDNSState");
  f("interfaces", s.Interfaces);
}

// One adapter of the read script's report.
struct winDNSAdapter {
  std::string Name;
  int64_t InterfaceIndex = 0;
  std::string Status;
  bool Virtual = false;
  bool HardwareInterface = false;
  std::string InterfaceDescription;
  std::string InterfaceGuid;
  std::string StaticIPv4;  // the registry's NameServer texts
  std::string StaticIPv6;
  bool DefaultRoute = false;  // carries a route to 0.0.0.0/0 or ::/0
  friend bool operator==(const winDNSAdapter&, const winDNSAdapter&) = default;
};

// One DNS client entry (one interface and address family) of the report.
struct winDNSEntry {
  std::string InterfaceAlias;
  int64_t InterfaceIndex = 0;
  int AddressFamily = 0;  // 4, 6, or 0 when unknown
  std::vector<std::string> ServerAddresses;
  friend bool operator==(const winDNSEntry&, const winDNSEntry&) = default;
};

struct winDNSReport {
  std::vector<winDNSAdapter> adapters;
  std::vector<winDNSEntry> entries;
};

// The DNS setup: the read script (winReadDNS, winDNSFromState), else the IPv4 and IPv6
// listings of "netsh.exe interface ... show dnsservers" (either may fail); when both
// listings fail, the read script's error.
base::Result<SystemDNS> winGetDNS(const Host& host, const base::Call& call);
// Runs the read script and decodes its report.
base::Result<winDNSReport> winReadDNS(const Host& host, const base::Call& call);
// The read script: psPrelude and six statements, joined with "; ".
std::string winReadDNSScript();
// The adapters that are "Up" (any case), those with a default route first, each with its
// IPv4 servers before its IPv6 servers; the default servers are all of them once each.
SystemDNS winDNSFromState(const std::vector<winDNSAdapter>& adapters,
                          const std::vector<winDNSEntry>& entries);
// The report in PowerShell's output (decodePSJSON, then the flexible values).
base::Result<winDNSReport> parseWinDNSState(std::string_view output);
// The interfaces of a "netsh.exe interface ipv4|ipv6 show dnsservers" listing.
std::vector<InterfaceDNS> parseNetshDNSServers(std::string_view output);
// The addresses among the items of text split at commas, blanks and semicolons.
std::vector<std::string> splitServerList(std::string_view text);

// The JSON value in PowerShell's output: a UTF-8 byte-order mark dropped, anything before
// the first "[" or "{" skipped, anything after the value ignored. "sysnet: no JSON in
// PowerShell output %q" (the output on one line, at most 200 bytes and "…"); the value
// itself, which the caller decodes, and the text it was parsed from.
struct psJSON {
  base::json::Value value;
  std::string_view source;
};
base::Result<psJSON> findPSJSON(std::string_view output);
// Reads the JSON value of PowerShell's output into target; "sysnet: PowerShell JSON: %w"
// when it does not decode.
template <class T>
base::Status decodePSJSON(std::string_view output, T& target) {
  auto found = findPSJSON(output);
  if (!found) return base::fail(found.error());
  if (auto st = base::json::decodeValue(found->value, found->source, target); !st) {
    return base::fail(base::wrapf(st.error(), "sysnet: PowerShell JSON"));
  }
  return base::ok();
}

// The flexible values of the report, each read from the raw JSON text of one value.
// flexInt: quotes around it dropped; "null" or nothing is 0; else a decimal integer, or
// "sysnet: %s is not an integer" with the raw text.
base::Result<int64_t> flexInt(std::string_view raw);
// 4 for "2", "ipv4", "internetwork"; 6 for "23", "ipv6", "internetworkv6" (quotes dropped,
// any case); 0 for anything else.
int addrFamily(std::string_view raw);
// "null": none; a string: that one; else an array of strings.
base::Result<std::vector<std::string>> flexStrings(std::string_view raw);
// "null": none; an array: its items; anything else: that one value. Raw texts.
base::Result<std::vector<std::string>> oneOrMany(std::string_view raw);

// Puts the recorded interfaces back (an empty list does nothing): the restore script, then
// "ipconfig.exe /flushdns" whatever it gave; the errors of both, joined in that order.
base::Status winRestoreDNS(const Host& host, const base::Call& call,
                           const std::vector<winDNSIface>& ifaces);
// Each interface, found by its braced GUID or else by its index, reset to automatic DNS and
// given its static servers again; every failure caught, all of them printed on one error
// line with exit code 1.
std::string winRestoreDNSScript(const std::vector<winDNSIface>& ifaces);
// The older list whole, then the newer interfaces whose GUID (in any case) the older list
// lacks; interfaces without a GUID share one key.
std::vector<winDNSIface> mergeWinDNS(std::vector<winDNSIface> older,
                                     const std::vector<winDNSIface>& newer);

}  // namespace orvo::internal::sysnet

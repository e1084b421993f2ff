/*
 * Reads the Windows DNS configuration through a PowerShell script that prints one JSON object of
 * adapters and per-family server entries. It decodes that object tolerantly, since single items,
 * numbers and families arrive in varying forms, and builds a SystemDNS from the adapters that are
 * up. When PowerShell fails, the netsh listings for IPv4 and IPv6 are parsed instead. Restore
 * generates a second script that resets each recorded interface and reapplies its static servers,
 * then flushes the resolver cache; mergeWinDNS combines records by GUID.
 */
#include "internal/sysnet/dns_win.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/snapshot.hpp"
#include "internal/sysnet/util.hpp"
#include "internal/sysnet/winapi.hpp"

namespace orvo::internal::sysnet {

namespace {

// The report as the read script prints it; the values that PowerShell writes in more than
// one form are kept raw and read by the flexible readers.
struct psDNSReport {
  base::json::RawJSON adapters;
  base::json::RawJSON dns;
};

template <class F>
void jsonFields(F& f, psDNSReport& r) {
  f.name("sysnet.winDNSStateJSON");
  f("adapters", r.adapters);
  f("dns", r.dns);
}

struct psDNSAdapter {
  std::string Name;
  // Kept raw for flexInt, which accepts a bare or quoted number or null.
  base::json::RawJSON InterfaceIndex;
  std::string Status;
  bool Virtual = false;
  bool HardwareInterface = false;
  std::string InterfaceDescription;
  std::string InterfaceGuid;
  std::string StaticIPv4;
  std::string StaticIPv6;
  bool DefaultRoute = false;
};

template <class F>
void jsonFields(F& f, psDNSAdapter& a) {
  f.name("sysnet.winDNSAdapter");
  f("Name", a.Name);
  f("InterfaceIndex", a.InterfaceIndex);
  f("Status", a.Status);
  f("Virtual", a.Virtual);
  f("HardwareInterface", a.HardwareInterface);
  f("InterfaceDescription", a.InterfaceDescription);
  f("InterfaceGuid", a.InterfaceGuid);
  f("StaticIPv4", a.StaticIPv4);
  f("StaticIPv6", a.StaticIPv6);
  f("DefaultRoute", a.DefaultRoute);
}

struct psDNSEntry {
  std::string InterfaceAlias;
  // These three are read by flexInt, addrFamily and flexStrings respectively.
  base::json::RawJSON InterfaceIndex;
  base::json::RawJSON AddressFamily;
  base::json::RawJSON ServerAddresses;
};

template <class F>
void jsonFields(F& f, psDNSEntry& e) {
  f.name("sysnet.winDNSEntry");
  f("InterfaceAlias", e.InterfaceAlias);
  f("InterfaceIndex", e.InterfaceIndex);
  f("AddressFamily", e.AddressFamily);
  f("ServerAddresses", e.ServerAddresses);
}

// The length passed to cut for the output quoted in the no-JSON error.
constexpr size_t kNoJSONShown = 200;

// The raw text without the double quotes around it.
std::string_view unquoted(std::string_view raw) {
  // A lone quote character is left as it is; a quoted 12 becomes 12.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw.remove_prefix(1);
    raw.remove_suffix(1);
  }
  return raw;
}

base::Error psJSONError(const base::Error& cause) {
  return base::wrapf(cause, "sysnet: PowerShell JSON");
}

// Decodes every raw item of a one-or-many value into Record.
template <class Record>
base::Result<std::vector<Record>> decodeItems(std::string_view raw) {
  // A single object counts as one item, and the first item that fails to decode fails the whole
  // list.
  auto items = oneOrMany(raw);
  if (!items) return base::fail(items.error());
  std::vector<Record> out(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    if (auto st = base::json::decode((*items)[i], out[i]); !st) return base::fail(st.error());
  }
  return out;
}

// Any adapter or entry with a bad index or server list fails the whole report; an unrecognized
// family is kept as 0.
base::Result<winDNSReport> readReport(const psDNSReport& raw) {
  winDNSReport report;
  auto adapters = decodeItems<psDNSAdapter>(raw.adapters.text);
  if (!adapters) return base::fail(adapters.error());
  for (auto& a : *adapters) {
    auto index = flexInt(a.InterfaceIndex.text);
    if (!index) return base::fail(index.error());
    report.adapters.push_back(winDNSAdapter{
        std::move(a.Name), *index, std::move(a.Status), a.Virtual, a.HardwareInterface,
        std::move(a.InterfaceDescription), std::move(a.InterfaceGuid), std::move(a.StaticIPv4),
        std::move(a.StaticIPv6), a.DefaultRoute});
  }
  auto entries = decodeItems<psDNSEntry>(raw.dns.text);
  if (!entries) return base::fail(entries.error());
  for (auto& e : *entries) {
    auto index = flexInt(e.InterfaceIndex.text);
    if (!index) return base::fail(index.error());
    auto servers = flexStrings(e.ServerAddresses.text);
    if (!servers) return base::fail(servers.error());
    report.entries.push_back(winDNSEntry{std::move(e.InterfaceAlias), *index,
                                         addrFamily(e.AddressFamily.text), std::move(*servers)});
  }
  return report;
}

// The netsh listing's state of one interface.
struct netshIface {
  InterfaceDNS dns;
  bool listed = false;  // a DNS key was seen: later ones are ignored
};

}  // namespace

// Drops the three-byte prefix when present and any text before the first '[' or '{', then parses
// only the first JSON value and keeps the text from its start. Output with no bracket fails,
// quoting the output on one line.
base::Result<psJSON> findPSJSON(std::string_view output) {
  std::string_view text = output;
  if (text.size() >= 3 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t start = text.find_first_of("[{");
  if (start == std::string_view::npos) {
    return base::fail(base::errorf("sysnet: no JSON in PowerShell output {}",
                                   base::quote(cut(oneLine(output), kNoJSONShown))));
  }
  text.remove_prefix(start);
  auto first = base::json::parseFirst(text);
  if (!first) return base::fail(psJSONError(first.error()));
  return psJSON{std::move(first->value), text};
}

base::Result<int64_t> flexInt(std::string_view raw) {
  std::string_view text = unquoted(raw);
  // Empty text, "null" and an empty quoted string all give 0, and a quoted 7 gives 7. Anything
  // else fails with the raw text in the error.
  if (text.empty() || text == "null") return int64_t{0};
  if (auto n = atoi(text)) return int64_t{*n};
  return base::fail(base::errorf("sysnet: {} is not an integer", raw));
}

int addrFamily(std::string_view raw) {
  // Case-insensitive after unquoting: "InterNetworkV6", "ipv6" and 23 all give 6, while an unknown
  // family gives 0.
  std::string text = base::toLowerUnicode(unquoted(raw));
  if (text == "2" || text == "ipv4" || text == "internetwork") return 4;
  if (text == "23" || text == "ipv6" || text == "internetworkv6") return 6;
  return 0;
}

base::Result<std::vector<std::string>> flexStrings(std::string_view raw) {
  std::string_view text = base::trimSpaceUnicode(raw);
  std::vector<std::string> out;
  if (text.empty() || text == "null") return out;
  // A JSON string gives a one-element list. Any other non-null text must decode as a list of
  // strings, so a number or an object fails.
  if (text.front() == '"') {
    std::string one;
    if (auto st = base::json::decode(text, one); !st) return base::fail(st.error());
    out.push_back(std::move(one));
    return out;
  }
  if (auto st = base::json::decode(text, out); !st) return base::fail(st.error());
  return out;
}

base::Result<std::vector<std::string>> oneOrMany(std::string_view raw) {
  std::string_view text = base::trimSpaceUnicode(raw);
  std::vector<std::string> out;
  if (text.empty() || text == "null") return out;
  // Text that is not an array is passed on whole as one item without being parsed here;
  // decodeItems decodes it.
  if (!text.starts_with("[")) {
    out.emplace_back(text);
    return out;
  }
  auto list = base::json::parse(text);
  if (!list) return base::fail(list.error());
  if (list->kind() != base::json::Kind::Array) {
    return base::fail(base::Error::New("expected an array"));
  }
  // Each item keeps its raw JSON text, so nested values are decoded later by their own record
  // type.
  for (const auto& item : list->items()) out.emplace_back(item.raw(text));
  return out;
}

base::Result<winDNSReport> parseWinDNSState(std::string_view output) {
  psDNSReport raw;
  if (auto st = decodePSJSON(output, raw); !st) return base::fail(st.error());
  auto report = readReport(raw);
  // Only errors from readReport get the PowerShell JSON prefix here.
  if (!report) return base::fail(psJSONError(report.error()));
  return report;
}

std::vector<std::string> splitServerList(std::string_view text) {
  std::vector<std::string> items;
  std::string item;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == ';') {
      items.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  items.push_back(std::move(item));
  return parseIPs(items);
}

SystemDNS winDNSFromState(const std::vector<winDNSAdapter>& adapters,
                          const std::vector<winDNSEntry>& entries) {
  // Entries are grouped by interface index; an adapter with no entry still appears, with no
  // servers.
  std::map<int64_t, std::vector<const winDNSEntry*>> byIndex;
  for (const auto& e : entries) byIndex[e.InterfaceIndex].push_back(&e);
  std::vector<const winDNSAdapter*> up;
  for (const auto& a : adapters) {
    if (base::equalFoldUnicode(a.Status, "Up")) up.push_back(&a);
  }
  // The sort is stable, so default-route adapters move ahead while each group keeps its input
  // order. Defaults inherit this order, which puts default-route servers first.
  std::stable_sort(up.begin(), up.end(), [](const winDNSAdapter* x, const winDNSAdapter* y) {
    return x->DefaultRoute && !y->DefaultRoute;
  });
  SystemDNS out;
  out.Backend = std::string(kWinDNSBackend);
  std::vector<std::string> all;
  for (const winDNSAdapter* a : up) {
    InterfaceDNS dns;
    dns.Name = a->Name;
    dns.Index = a->InterfaceIndex;
    auto found = byIndex.find(a->InterfaceIndex);
    if (found != byIndex.end()) {
      // IPv4 entries come first, then IPv6; an entry of unknown family 0 counts with IPv4.
      for (bool v6 : {false, true}) {
        for (const winDNSEntry* e : found->second) {
          if ((e->AddressFamily == 6) != v6) continue;
          for (auto& ip : parseIPs(e->ServerAddresses)) dns.Servers.push_back(std::move(ip));
        }
      }
    }
    // Static reflects the registry values, not the servers in effect: an adapter whose registry
    // values hold no address is not static, whatever its servers.
    dns.Static = !splitServerList(a->StaticIPv4 + "," + a->StaticIPv6).empty();
    all.insert(all.end(), dns.Servers.begin(), dns.Servers.end());
    out.Interfaces.push_back(std::move(dns));
  }
  out.Defaults = dedupe(all);
  return out;
}

// Unindented lines are interface headers, and indented lines hold keys for the latest interface.
// The first key containing "DNS" sets its servers and marks them static unless the key also
// contains "DHCP". Indented keyless lines right after it add more servers, and a blank line, a
// header or another key ends that run. Interfaces left without servers are never static.
std::vector<InterfaceDNS> parseNetshDNSServers(std::string_view output) {
  std::vector<netshIface> ifaces;
  netshIface* current = nullptr;
  bool continuing = false;
  for (const std::string& line : lines(output)) {
    if (trim(line).empty()) {
      continuing = false;
      continue;
    }
    if (line.front() != ' ' && line.front() != '\t') {
      continuing = false;
      std::string header = trim(line);
      size_t open = header.find('"');
      // Needs a closing quote at the end and an opening one before it: from Configuration for
      // interface "Ethernet" the name is Ethernet.
      if (header.back() == '"' && open < header.size() - 1) {
        netshIface next;
        next.dns.Name = header.substr(open + 1, header.size() - open - 2);
        ifaces.push_back(std::move(next));
        current = &ifaces.back();
      }
      continue;
    }
    if (current == nullptr) continue;
    auto kv = keyValue(line);
    if (!kv) {
      if (continuing) {
        for (auto& ip : parseIPs(fields(trim(line)))) current->dns.Servers.push_back(std::move(ip));
      }
      continue;
    }
    std::string key = base::toUpperUnicode(kv->key);
    if (key.find("DNS") != std::string::npos && !current->listed) {
      current->listed = true;
      current->dns.Static = key.find("DHCP") == std::string::npos;
      current->dns.Servers = parseIPs(fields(kv->value));
      continuing = true;
      continue;
    }
    continuing = false;
  }
  std::vector<InterfaceDNS> out;
  out.reserve(ifaces.size());
  for (auto& i : ifaces) {
    if (i.dns.Servers.empty()) i.dns.Static = false;
    out.push_back(std::move(i.dns));
  }
  return out;
}

std::string winReadDNSScript() {
  return psScript({
      "$gw=@{}",
      "foreach($r in @(Get-NetRoute -DestinationPrefix '0.0.0.0/0','::/0' -ErrorAction "
      "SilentlyContinue)){ $gw[[int]$r.InterfaceIndex]=$true }",
      "$ad=@()",
      "foreach($a in @(Get-NetAdapter)){ $g=[string]$a.InterfaceGuid; $s4=(Get-ItemProperty "
      "-LiteralPath ('HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\'"
      "+$g) -ErrorAction SilentlyContinue).NameServer; $s6=(Get-ItemProperty -LiteralPath "
      "('HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\'+$g) "
      "-ErrorAction SilentlyContinue).NameServer; $ad+=[pscustomobject]@{Name=[string]$a.Name;"
      "InterfaceIndex=[int]$a.InterfaceIndex;Status=[string]$a.Status;Virtual=[bool]$a.Virtual;"
      "HardwareInterface=[bool]$a.HardwareInterface;InterfaceDescription=[string]$a."
      "InterfaceDescription;InterfaceGuid=$g;StaticIPv4=[string]$s4;StaticIPv6=[string]$s6;"
      "DefaultRoute=[bool]$gw[[int]$a.InterfaceIndex]} }",
      "$dns=@(Get-DnsClientServerAddress -AddressFamily IPv4,IPv6 | Select-Object "
      "InterfaceAlias,InterfaceIndex,AddressFamily,ServerAddresses)",
      "ConvertTo-Json -Depth 5 -Compress -InputObject ([pscustomobject]@{adapters=$ad;dns=$dns})",
  });
}

base::Result<winDNSReport> winReadDNS(const Host& host, const base::Call& call) {
  auto out = runPowerShell(host, call, winReadDNSScript());
  if (out.err) return base::fail(out.err);
  return parseWinDNSState(out.out);
}

// Falls back to netsh, per family, only when the PowerShell read fails. A failing family is
// skipped, so one interface can appear once per family; only when both families fail is the
// PowerShell error returned.
base::Result<SystemDNS> winGetDNS(const Host& host, const base::Call& call) {
  auto report = winReadDNS(host, call);
  if (report) return winDNSFromState(report->adapters, report->entries);
  SystemDNS out;
  out.Backend = std::string(kWinDNSBackend);
  bool any = false;
  std::vector<std::string> all;
  for (std::string family : {"ipv4", "ipv6"}) {
    auto listing =
        host.run(call, winSystem32(host, "netsh.exe"), {"interface", family, "show", "dnsservers"});
    if (listing.err) continue;
    any = true;
    for (auto& dns : parseNetshDNSServers(listing.out)) {
      all.insert(all.end(), dns.Servers.begin(), dns.Servers.end());
      out.Interfaces.push_back(std::move(dns));
    }
  }
  if (!any) return base::fail(report.error());
  out.Defaults = dedupe(all);
  return out;
}

// Each interface gets its own try block, so one failure does not stop the rest. The messages are
// joined with "; " on standard error, with exit code 1.
std::string winRestoreDNSScript(const std::vector<winDNSIface>& ifaces) {
  std::vector<std::string> statements{
      "$failed=@()",
      "$idx=@{}",
      "foreach($a in @(Get-NetAdapter -IncludeHidden)){ "
      "$idx[[string]$a.InterfaceGuid]=[int]$a.InterfaceIndex }",
  };
  for (const auto& i : ifaces) {
    // A well-formed GUID is resolved to its current index at run time through $idx, which includes
    // hidden adapters; otherwise the recorded index is used. A GUID no longer present leaves $i
    // null, and that interface is skipped without error.
    bool byGUID = re2::RE2::FullMatch(i.GUID, guidPattern());
    std::string selection =
        byGUID ? "$i=$idx[" + psQuote(i.GUID) + "]" : fmt::format("$i={}", i.Index);
    std::string label = psQuote((byGUID ? i.GUID : std::to_string(i.Index)) + ": ");
    // Reset first; then the recorded static IPv4 and IPv6 servers are set together in one call.
    // With none recorded, the interface stays reset.
    std::string commands = "Set-DnsClientServerAddress -InterfaceIndex $i -ResetServerAddresses";
    std::vector<std::string> statics = i.StaticV4;
    statics.insert(statics.end(), i.StaticV6.begin(), i.StaticV6.end());
    if (!statics.empty()) {
      commands +=
          "; Set-DnsClientServerAddress -InterfaceIndex $i -ServerAddresses " + psArray(statics);
    }
    statements.push_back("try { " + selection + "; if ($i -ne $null) { " + commands +
                         " } } catch { $failed+=(" + label + "+$_.Exception.Message) }");
  }
  statements.emplace_back(
      "if ($failed.Count -gt 0) { [Console]::Error.WriteLine(($failed -join '; ')); exit 1 }");
  return psScript(statements);
}

base::Status winRestoreDNS(const Host& host, const base::Call& call,
                           const std::vector<winDNSIface>& ifaces) {
  // Nothing recorded means no script and no cache flush.
  if (ifaces.empty()) return base::ok();
  auto restored = runPowerShell(host, call, winRestoreDNSScript(ifaces));
  // The flush runs even when the restore fails; both errors are joined, the restore's first.
  auto flushed = host.run(call, winSystem32(host, "ipconfig.exe"), {"/flushdns"});
  if (auto err = base::join({restored.err, flushed.err})) return base::fail(err);
  return base::ok();
}

std::vector<winDNSIface> mergeWinDNS(std::vector<winDNSIface> older,
                                     const std::vector<winDNSIface>& newer) {
  // Keyed by lower-cased GUID, so a GUID that differs only in case is not added twice, and the
  // older record wins.
  appendMissing(older, newer, [](const winDNSIface& i) { return base::toLowerUnicode(i.GUID); });
  return older;
}

}  // namespace orvo::internal::sysnet

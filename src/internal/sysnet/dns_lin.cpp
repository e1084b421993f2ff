// The Linux system DNS: which resolver is in charge (the resolver file or
// systemd-resolved), its servers, and the restore of a recorded resolver file.
#include "base/text.hpp"
#include "internal/sysnet/dns.hpp"
#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

constexpr std::string_view kEtcResolvConf = "/etc/resolv.conf";
constexpr std::string_view kStubResolvConf = "/run/systemd/resolve/stub-resolv.conf";
constexpr std::string_view kResolvedResolvConf = "/run/systemd/resolve/resolv.conf";

// The key of "resolvectl status" whose list a line without a key continues.
enum class resolvedKey { other, domains, servers };

void addServers(resolvedScope& scope, std::string_view value) {
  for (std::string& addr : resolvedAddrs(fields(value))) scope.Servers.push_back(std::move(addr));
}

void addDomains(resolvedScope& scope, std::string_view value) {
  for (std::string& word : fields(value)) scope.Domains.push_back(std::move(word));
}

}  // namespace

std::string linuxResolverMode(const Host& host) {
  FileSystem& fs = host.fs();
  if (!fs.Stat(host.path(kStubResolvConf))) return std::string(kResolvConfBackend);
  const std::string etc = host.path(kEtcResolvConf);
  // Lstat examines the link itself, not the file it points to.
  if (auto info = fs.Lstat(etc); info && info->isSymlink()) {
    if (auto target = fs.Readlink(etc);
        target && target->find("run/systemd/resolve/") != std::string::npos) {
      return std::string(kResolvedBackend);
    }
  }
  if (auto text = fs.ReadFile(etc)) {
    for (const std::string& ns : parseResolvConf(*text)) {
      if (ns == "127.0.0.53" || ns == "127.0.0.54") return std::string(kResolvedBackend);
    }
  }
  return std::string(kResolvConfBackend);
}

// Resolved mode tries "resolvectl status" first, then resolved's own resolv.conf. When both are
// unavailable, or in resolver-file mode, /etc/resolv.conf is read with repeats removed, and only
// that read can fail the call.
base::Result<SystemDNS> linuxGetDNS(const Host& host, const base::Call& call) {
  if (linuxResolverMode(host) == kResolvedBackend) {
    if (auto resolvectl = host.tool("resolvectl")) {
      base::RunOutput status = host.run(call, *resolvectl, {"status"});
      if (!status.err) return dnsFromResolved(parseResolvectlStatus(status.out));
    }
    if (auto text = host.fs().ReadFile(host.path(kResolvedResolvConf))) {
      SystemDNS out;
      out.Backend = std::string(kResolvedBackend);
      out.Defaults = parseResolvConf(*text);
      return out;
    }
  }
  auto text = host.fs().ReadFile(host.path(kEtcResolvConf));
  if (!text) return base::fail(base::wrapf(text.error(), "sysnet: read {}", kEtcResolvConf));
  SystemDNS out;
  out.Backend = std::string(kResolvConfBackend);
  out.Defaults = dedupe(parseResolvConf(*text));
  return out;
}

// Cuts each text at its first '#' and keeps the first address parseIPs finds there; texts yielding
// none are dropped and the order is kept.
std::vector<std::string> resolvedAddrs(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    std::vector<std::string> found = parseIPs({text.substr(0, text.find('#'))});
    if (!found.empty()) out.push_back(std::move(found.front()));
  }
  return out;
}

// out and marked grow together, one entry per "Global" or "Link N (name)" header, and marked[i]
// records whether scope i had an explicit default-route setting. After the scan a scope turns
// default-route when a domain is "~." or when it was never marked and has servers. Global starts
// marked, so servers alone never switch it.
std::vector<resolvedScope> parseResolvectlStatus(std::string_view text) {
  std::vector<resolvedScope> out;
  std::vector<bool> marked;  // an explicit default-route setting, per section
  resolvedKey last = resolvedKey::other;
  for (const std::string& raw : lines(text)) {
    std::string line = trim(raw);
    if (line.empty()) continue;
    if (line == "Global") {
      out.push_back(resolvedScope{"global", 0, "", {}, {}, true});
      marked.push_back(true);
      last = resolvedKey::other;
      continue;
    }
    if (line.starts_with("Link ") && line.ends_with(")")) {
      std::string_view rest = std::string_view(line).substr(5);
      size_t blank = rest.find(' ');
      resolvedScope scope;
      // For "Link 3 (eth0)" this gives Index 3 and Name "eth0"; a bad number gives 0, and a header
      // with no blank gives an empty name.
      scope.Index = atoi(rest.substr(0, blank)).value_or(0);
      scope.Name = blank == std::string_view::npos ? "" : trimChars(rest.substr(blank + 1), "()");
      out.push_back(std::move(scope));
      marked.push_back(false);
      last = resolvedKey::other;
      continue;
    }
    // Lines before the first header belong to no scope and are skipped.
    if (out.empty()) continue;
    resolvedScope& scope = out.back();
    auto kv = keyValue(line);
    if (!kv) {
      if (last == resolvedKey::domains) addDomains(scope, line);
      if (last == resolvedKey::servers) addServers(scope, line);
      continue;
    }
    // Reset first so that a keyless line after an unhandled key is not added as domains or
    // servers.
    last = resolvedKey::other;
    if (kv->key == "Protocols") {
      // -DefaultRoute only marks the scope, which keeps the servers rule below from turning it on.
      if (kv->value.find("+DefaultRoute") != std::string::npos) {
        scope.DefaultRoute = true;
        marked.back() = true;
      } else if (kv->value.find("-DefaultRoute") != std::string::npos) {
        marked.back() = true;
      }
    } else if (kv->key == "DNS Domain") {
      addDomains(scope, kv->value);
      last = resolvedKey::domains;
    } else if (kv->key == "DNS Servers") {
      addServers(scope, kv->value);
      last = resolvedKey::servers;
    } else if (kv->key == "Current DNS Server") {
      std::vector<std::string> addrs = resolvedAddrs(fields(kv->value));
      if (!addrs.empty()) scope.Current = addrs.front();
    } else if (kv->key == "DefaultRoute setting") {
      scope.DefaultRoute = base::equalFoldUnicode(kv->value, "yes");
      marked.back() = true;
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    resolvedScope& scope = out[i];
    bool catchAll = false;
    for (const auto& d : scope.Domains) catchAll = catchAll || base::equalFoldUnicode(d, "~.");
    if (catchAll || (!marked[i] && !scope.Servers.empty())) scope.DefaultRoute = true;
  }
  return out;
}

// Scopes without servers are left out. For the others the current server is moved to the front
// with repeats removed, and default-route scopes append that list to Defaults in scope order. Only
// the scope named "global" counts as static.
SystemDNS dnsFromResolved(const std::vector<resolvedScope>& scopes) {
  SystemDNS out;
  out.Backend = std::string(kResolvedBackend);
  std::vector<std::string> defaults;
  for (const auto& scope : scopes) {
    if (scope.Servers.empty()) continue;
    std::vector<std::string> servers = scope.Servers;
    if (!scope.Current.empty()) {
      servers.insert(servers.begin(), scope.Current);
      servers = dedupe(servers);
    }
    if (scope.DefaultRoute) defaults.insert(defaults.end(), servers.begin(), servers.end());
    InterfaceDNS entry;
    entry.Name = scope.Name;
    entry.Index = scope.Index;
    entry.Servers = std::move(servers);
    entry.Static = scope.Name == "global";
    entry.Domains = scope.Domains;
    out.Interfaces.push_back(std::move(entry));
  }
  out.Defaults = dedupe(defaults);
  return out;
}

// Fails with ErrNotSupported when systemctl is missing, and with the run error when the restart
// fails; the cache flush runs only after a successful restart.
base::Status restartResolved(const Host& host, const base::Call& call) {
  auto systemctl = host.tool("systemctl");
  if (!systemctl) {
    return base::fail(
        base::wrapf(ErrNotSupported(), "systemctl not found to restart systemd-resolved"));
  }
  if (base::RunOutput r = host.run(call, *systemctl, {"restart", "systemd-resolved.service"});
      r.err) {
    return base::fail(r.err);
  }
  if (auto resolvectl = host.tool("resolvectl")) {
    // A cache that stays until its entries expire is no reason to report the restore as
    // failed: the servers are back.
    (void)host.run(call, *resolvectl, {"flush-caches"});
  }
  return base::ok();
}

// A failed file restore stops the call. Resolved mode then restarts the service, and only
// resolver-file mode removes kResolvConfBackup.
base::Status linuxRestoreDNS(const Host& host, const base::Call& call, std::string_view mode,
                             const fileState& file) {
  if (auto st = restoreFile(host, file); !st) return st;
  if (mode == kResolvedBackend) return restartResolved(host, call);
  return removeIfPresent(host.fs(), host.path(kResolvConfBackup));
}

}  // namespace orvo::internal::sysnet

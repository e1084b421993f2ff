/*
 * Reads the macOS DNS from two sources: "scutil --dns" for the resolvers in force, and
 * networksetup for the servers set by hand on each enabled service. It combines them into one
 * SystemDNS that tolerates either source failing. The captured per-service lists are what the
 * restore writes back with "-setdnsservers", after which the caches are flushed. mergeMacDNS folds
 * a later capture into an earlier one.
 */
#include "internal/sysnet/dns_mac.hpp"

#include <set>

#include "base/text.hpp"
#include "internal/sysnet/proxy_mac.hpp"
#include "internal/sysnet/snapshot.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

// A decimal integer, 0 when the text is not one.
int64_t scNumber(std::string_view text) { return atoi(text).value_or(0); }

}  // namespace

std::vector<scResolver> parseScutilDNS(std::string_view output) {
  std::vector<scResolver> out;
  // scoped comes from the latest section header, and current stays false until a resolver starts
  // in that section. So keys between a header and its first resolver are ignored, and out.back()
  // is never taken on an empty list.
  bool scoped = false;
  bool current = false;
  for (const std::string& raw : lines(output)) {
    std::string line = trim(raw);
    if (line.starts_with("DNS configuration")) {
      scoped = line.find("scoped") != std::string::npos;
      current = false;
      continue;
    }
    if (line.starts_with("resolver #")) {
      out.emplace_back();
      out.back().Scoped = scoped;
      current = true;
      continue;
    }
    size_t sep = line.find(" : ");
    if (!current || sep == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, sep));
    std::string value = trim(std::string_view(line).substr(sep + 3));
    scResolver& r = out.back();
    if (key.starts_with("nameserver[")) {
      r.Nameservers.push_back(std::move(value));
    } else if (key.starts_with("search domain[")) {
      r.Search.push_back(std::move(value));
    } else if (key == "domain") {
      r.Domain = std::move(value);
    } else if (key == "if_index") {
      size_t blank = value.find(' ');
      // For "4 (en0)" this gives IfIndex 4 and IfName "en0"; a value without a blank gives an
      // empty name.
      r.IfIndex = scNumber(std::string_view(value).substr(0, blank));
      r.IfName = blank == std::string::npos
                     ? ""
                     : trimChars(std::string_view(value).substr(blank + 1), "()");
    } else if (key == "order") {
      r.Order = scNumber(value);
    }
  }
  return out;
}

std::vector<std::string> defaultResolverServers(const std::vector<scResolver>& resolvers) {
  std::vector<std::string> all;
  for (const auto& r : resolvers) {
    if (r.Scoped || !r.Domain.empty()) continue;
    all.insert(all.end(), r.Nameservers.begin(), r.Nameservers.end());
  }
  return dedupe(all);
}

base::Result<std::vector<macServiceDNS>> macCaptureDNS(const Host& host, const base::Call& call) {
  auto names = macServices(host, call);
  if (!names) return base::fail(names.error());
  std::vector<macServiceDNS> out;
  // Only the first failure is kept, and it is returned only when no service could be read, so an
  // empty enabled list yields an empty success.
  base::Error firstFailure;
  for (const auto& service : names->enabled) {
    auto listed = networksetup(host, call, {"-getdnsservers", service});
    if (!listed) {
      if (!firstFailure) {
        firstFailure = base::wrapf(listed.error(), "read DNS of {}", base::quote(service));
      }
      continue;
    }
    out.push_back(macServiceDNS{service, parseIPs(parseMacList(*listed))});
  }
  if (out.empty() && firstFailure) return base::fail(firstFailure);
  return out;
}

base::Result<SystemDNS> macGetDNS(const Host& host, const base::Call& call) {
  SystemDNS out;
  out.Backend = std::string(kMacBackend);
  base::RunOutput scutil = host.run(call, std::string(kScutil), {"--dns"});
  // A failed scutil leaves Defaults empty for the per-service fallback below.
  if (!scutil.err) out.Defaults = defaultResolverServers(parseScutilDNS(scutil.out));
  auto services = macCaptureDNS(host, call);
  if (!services) {
    if (scutil.err) return base::fail(base::join({scutil.err, services.error()}));
    return out;
  }
  for (auto& s : *services) {
    // Only when scutil failed: the first service with hand-set servers supplies Defaults, and
    // later services leave it unchanged.
    if (scutil.err && out.Defaults.empty() && !s.Servers.empty()) out.Defaults = s.Servers;
    InterfaceDNS entry;
    entry.Name = s.Service;
    entry.Static = !s.Servers.empty();
    entry.Servers = std::move(s.Servers);
    out.Interfaces.push_back(std::move(entry));
  }
  return out;
}

base::Status macFlushDNS(const Host& host, const base::Call& call) {
  base::RunOutput flush = host.run(call, std::string(kDscacheutil), {"-flushcache"});
  base::RunOutput hup = host.run(call, std::string(kKillall), {"-HUP", "mDNSResponder"});
  if (auto err = base::join({flush.err, hup.err})) return base::fail(err);
  return base::ok();
}

base::Status macRestoreDNS(const Host& host, const base::Call& call,
                           const std::vector<macServiceDNS>& services) {
  // existing stays empty when the listing fails, which turns the filter off; a failing service
  // does not stop the others.
  std::optional<std::set<std::string>> existing;
  if (auto names = macServices(host, call)) existing.emplace(names->all.begin(), names->all.end());
  std::vector<base::Error> errs;
  for (const auto& s : services) {
    if (existing && !existing->contains(s.Service)) continue;
    Args cmd{"-setdnsservers", s.Service};
    if (s.Servers.empty()) {
      cmd.emplace_back("Empty");
    } else {
      cmd.insert(cmd.end(), s.Servers.begin(), s.Servers.end());
    }
    if (auto out = networksetup(host, call, cmd); !out) errs.push_back(out.error());
  }
  if (auto st = macFlushDNS(host, call); !st) errs.push_back(st.error());
  if (auto err = base::join(errs)) return base::fail(err);
  return base::ok();
}

std::vector<macServiceDNS> mergeMacDNS(std::vector<macServiceDNS> older,
                                       const std::vector<macServiceDNS>& newer) {
  // Keyed by service name, so a service named in both lists keeps its older servers.
  appendMissing(older, newer, [](const macServiceDNS& s) { return s.Service; });
  return older;
}

}  // namespace orvo::internal::sysnet

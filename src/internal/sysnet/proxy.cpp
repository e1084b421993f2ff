/*
 * Validates proxy settings and formats bypass lists for each platform. prepareProxy runs
 * ProxyConfig::Validate before the backend's privilege check. Capture, apply and restore each
 * delegate to host.backend(); restore first checks the snapshot's kind and the privileges. The
 * bypass formatters all start from cleanBypass. The Windows form replaces CIDR ranges with
 * wildcard patterns and appends "<local>". The macOS, GNOME, KDE and environment forms drop
 * "<local>".
 */
#include "internal/sysnet/proxy.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "internal/sysnet/backend.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

constexpr std::string_view kLocal = "<local>";

// "<local>" is removed here for the non-Windows formats; winBypass adds it back itself.
std::vector<std::string> withoutLocal(const std::vector<std::string>& bypass) {
  std::vector<std::string> out;
  for (auto& entry : cleanBypass(bypass)) {
    if (entry != kLocal) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

base::Status ProxyConfig::Validate() const {
  // Mode "off" needs no addresses, but its bypass entries are still checked below.
  if (ProxyMode == "pac") {
    if (auto st = validatePACURL(PACURL); !st) return st;
  } else if (ProxyMode == "manual") {
    if (HTTP.empty() && HTTPS.empty() && SOCKS.empty()) {
      return base::fail("sysnet: manual proxy needs at least one of HTTP, HTTPS or SOCKS");
    }
    for (const std::string* addr : {&HTTP, &HTTPS, &SOCKS}) {
      if (addr->empty()) continue;
      // Each address that is set must split into host and port; empty ones are skipped.
      if (auto hp = splitHostPort(*addr); !hp) return base::fail(hp.error());
    }
  } else if (ProxyMode != "off") {
    return base::fail(base::errorf("sysnet: unknown proxy mode {} (want off, manual or pac)",
                                   base::quote(ProxyMode)));
  }
  for (const auto& entry : Bypass) {
    if (!validBypassEntry(base::trimSpaceUnicode(entry))) {
      return base::fail(base::errorf("sysnet: invalid bypass entry {}", base::quote(entry)));
    }
  }
  return base::ok();
}

base::Status validatePACURL(std::string_view url) {
  auto parsed = base::parseUrl(url);
  // Checks emptiness as well as the parse result, so an empty URL fails even when it parses.
  if (url.empty() || !parsed) {
    return base::fail(base::errorf("sysnet: invalid PAC URL {}", base::quote(url)));
  }
  if (parsed->scheme == "http" || parsed->scheme == "https") {
    if (parsed->host.empty()) {
      return base::fail(base::errorf("sysnet: PAC URL {} has no host", base::quote(url)));
    }
  } else if (parsed->scheme != "file") {
    return base::fail(
        base::errorf("sysnet: PAC URL {} must be http, https or file", base::quote(url)));
  }
  // Blanks, quotes, backslashes and semicolons are refused anywhere in the URL, whatever its
  // scheme.
  if (url.find_first_of(" \t\r\n'\"\\;") != std::string_view::npos) {
    return base::fail(base::errorf("sysnet: PAC URL {} contains characters that are not allowed",
                                   base::quote(url)));
  }
  return base::ok();
}

base::Status proxyPrivileges(const Host& host) { return host.backend().proxyPrivileges(host); }

base::Status prepareProxy(const Host& host, const ProxyConfig& cfg) {
  if (auto st = cfg.Validate(); !st) return st;
  return proxyPrivileges(host);
}

base::Result<Snapshot> CaptureSystemProxy(const Host& host, const base::Call& call) {
  return host.backend().captureProxy(host, call);
}

base::Status applySystemProxy(const Host& host, const base::Call& call, const Snapshot& captured,
                              const ProxyConfig& cfg) {
  return host.backend().applyProxy(host, call, captured, cfg);
}

base::Status RestoreSystemProxy(const Host& host, const base::Call& call, const Snapshot& snap) {
  // Order matters: a snapshot of the wrong kind fails before privileges are checked, and both run
  // before the backend is touched.
  if (auto st = host.checkSnapshot(kSystemProxyKind, snap); !st) return st;
  if (auto st = proxyPrivileges(host); !st) return st;
  return host.backend().restoreProxy(host, call, snap);
}

std::vector<std::string> cleanBypass(const std::vector<std::string>& bypass) {
  return dedupe(bypass);
}

std::vector<std::string> macBypass(const std::vector<std::string>& bypass) {
  return withoutLocal(bypass);
}

std::string winBypass(const std::vector<std::string>& bypass) {
  std::vector<std::string> entries;
  for (const auto& entry : cleanBypass(bypass)) {
    for (auto& form : winBypassEntry(entry)) entries.push_back(std::move(form));
  }
  // "<local>" is always appended before the entries are joined with ';'.
  entries.emplace_back(kLocal);
  return fmt::format("{}", fmt::join(dedupe(entries), ";"));
}

std::vector<std::string> winBypassEntry(std::string_view entry) {
  // An IPv4 prefix becomes wildcard patterns. An IPv6 /128 becomes a bracketed address, and any
  // shorter IPv6 prefix yields nothing. A bare IPv6 address is bracketed; any other text is passed
  // through unchanged.
  if (auto network = base::parsePrefix(entry)) {
    if (network->addr().is4()) return ipv4Wildcards(*network);
    if (network->bits() == 128) return {"[" + network->addr().toString() + "]"};
    return {};
  }
  if (auto addr = base::parseAddr(entry); addr && addr->is6()) {
    return {"[" + addr->toString() + "]"};
  }
  return {std::string(entry)};
}

std::vector<std::string> ipv4Wildcards(const base::Prefix& network) {
  base::Prefix masked = network.masked();
  int bits = masked.bits();
  if (bits == 32) return {masked.addr().toString()};
  if (bits <= 0) return {"*"};
  int octets = (bits + 7) / 8;
  int free = 8 * octets - bits;
  auto bytes = masked.addr().as4();
  std::vector<std::string> out;
  for (int i = 0; i < (1 << free); ++i) {
    std::string pattern;
    for (int k = 0; k < octets; ++k) {
      // Only the last kept octet varies. masked() zeroes its free bits, so adding i stays within
      // 255.
      int value = bytes[k] + (k == octets - 1 ? i : 0);
      if (k > 0) pattern += '.';
      pattern += std::to_string(value);
    }
    if (octets < 4) pattern += ".*";
    out.push_back(std::move(pattern));
  }
  return out;
}

std::vector<std::string> gnomeBypass(const std::vector<std::string>& bypass) {
  return withoutLocal(bypass);
}

std::string kdeBypass(const std::vector<std::string>& bypass) {
  return fmt::format("{}", fmt::join(withoutLocal(bypass), ","));
}

std::string envNoProxy(const std::vector<std::string>& bypass) {
  std::vector<std::string> entries;
  for (auto& entry : withoutLocal(bypass)) {
    // "*.example.com" becomes ".example.com". Entries still holding '*' or '?' after that, such as
    // "10.*", are dropped.
    if (entry.size() >= 2 && entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.find_first_of("*?") == std::string::npos) entries.push_back(std::move(entry));
  }
  return fmt::format("{}", fmt::join(dedupe(entries), ","));
}

}  // namespace orvo::internal::sysnet

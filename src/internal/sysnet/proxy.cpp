#include "internal/sysnet/proxy.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "internal/sysnet/errors.hpp"
#include "internal/sysnet/proxy_lin.hpp"
#include "internal/sysnet/proxy_mac.hpp"
#include "internal/sysnet/proxy_win.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

constexpr std::string_view kWhat = "system proxy";
constexpr std::string_view kLocal = "<local>";

base::Status statusOf(base::Error err) {
  if (err) return base::fail(std::move(err));
  return base::ok();
}

std::vector<std::string> withoutLocal(const std::vector<std::string>& bypass) {
  std::vector<std::string> out;
  for (auto& entry : cleanBypass(bypass)) {
    if (entry != kLocal) out.push_back(std::move(entry));
  }
  return out;
}

base::Error unknownBackend(const Snapshot& snap) {
  return base::errorf("sysnet: unknown proxy snapshot backend {}", base::quote(snap.Backend));
}

}  // namespace

base::Status ProxyConfig::Validate() const {
  if (ProxyMode == "pac") {
    if (auto st = validatePACURL(PACURL); !st) return st;
  } else if (ProxyMode == "manual") {
    if (HTTP.empty() && HTTPS.empty() && SOCKS.empty()) {
      return base::fail("sysnet: manual proxy needs at least one of HTTP, HTTPS or SOCKS");
    }
    for (const std::string* addr : {&HTTP, &HTTPS, &SOCKS}) {
      if (addr->empty()) continue;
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
  if (url.find_first_of(" \t\r\n'\"\\;") != std::string_view::npos) {
    return base::fail(base::errorf("sysnet: PAC URL {} contains characters that are not allowed",
                                   base::quote(url)));
  }
  return base::ok();
}

base::Status proxyPrivileges(const Host& host) {
  if (host.OS == "darwin") return statusOf(host.needAdmin("changing the macOS network proxy"));
  if (host.OS == "linux") {
    return statusOf(host.needUser("the desktop proxy lives in the user's session; root"));
  }
  if (host.OS == "windows") {
    return statusOf(host.needUser("the Windows proxy lives in the user's HKCU; a service"));
  }
  return base::fail(host.unsupported(kWhat));
}

base::Status prepareProxy(const Host& host, const ProxyConfig& cfg) {
  if (auto st = cfg.Validate(); !st) return st;
  return proxyPrivileges(host);
}

base::Result<Snapshot> CaptureSystemProxy(const Host& host, const base::Call& call) {
  if (host.OS == "darwin") {
    auto services = macCaptureProxy(host, call);
    if (!services) return base::fail(services.error());
    return host.newSnapshot(kSystemProxyKind, kMacBackend, macProxyState{std::move(*services)});
  }
  if (host.OS == "linux") {
    auto state = linuxCaptureProxy(host, call);
    if (!state) return base::fail(state.error());
    return host.newSnapshot(kSystemProxyKind, kLinuxBackend, *state);
  }
  if (host.OS == "windows") {
    auto values = winCaptureProxy(host, call);
    if (!values) return base::fail(values.error());
    return host.newSnapshot(kSystemProxyKind, kWinInetBackend, *values);
  }
  return base::fail(host.unsupported(kWhat));
}

base::Status applySystemProxy(const Host& host, const base::Call& call, const Snapshot& captured,
                              const ProxyConfig& cfg) {
  if (captured.Backend == kMacBackend) {
    macProxyState state;
    if (auto st = decodeState(state, captured); !st) return st;
    return macApplyProxy(host, call, state.Services, cfg);
  }
  if (captured.Backend == kLinuxBackend) {
    linuxProxyState state;
    if (auto st = decodeState(state, captured); !st) return st;
    return linuxApplyProxy(host, call, state, cfg);
  }
  // The new setting overwrites the same values whatever they held: nothing to decode.
  if (captured.Backend == kWinInetBackend) return winApplyProxy(host, call, cfg);
  return base::fail(unknownBackend(captured));
}

base::Status RestoreSystemProxy(const Host& host, const base::Call& call, const Snapshot& snap) {
  if (auto st = host.checkSnapshot(kSystemProxyKind, snap); !st) return st;
  if (auto st = proxyPrivileges(host); !st) return st;
  if (snap.Backend == kMacBackend) {
    macProxyState state;
    if (auto st = decodeState(state, snap); !st) return st;
    return macRestoreProxy(host, call, state.Services);
  }
  if (snap.Backend == kLinuxBackend) {
    linuxProxyState state;
    if (auto st = decodeState(state, snap); !st) return st;
    return linuxRestoreProxy(host, call, state);
  }
  if (snap.Backend == kWinInetBackend) {
    winInetValues values;
    if (auto st = decodeState(values, snap); !st) return st;
    return winRestoreProxy(host, call, values);
  }
  return base::fail(unknownBackend(snap));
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
  entries.emplace_back(kLocal);
  return fmt::format("{}", fmt::join(dedupe(entries), ";"));
}

std::vector<std::string> winBypassEntry(std::string_view entry) {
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
    if (entry.size() >= 2 && entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.find_first_of("*?") == std::string::npos) entries.push_back(std::move(entry));
  }
  return fmt::format("{}", fmt::join(dedupe(entries), ","));
}

}  // namespace orvo::internal::sysnet

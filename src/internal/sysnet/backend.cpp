/*
 * Picks the SystemBackend for an OS name and supplies the parts that every backend shares: the
 * restore dispatch by snapshot kind, the default WinHTTP restore, and a fallback for systems
 * without host settings. Host::backend uses a backend set on the host in place of the lookup by
 * OS. Each backend is a function-local static that is returned by reference, so there is one
 * instance per kind, built on first use.
 */
#include "internal/sysnet/backend.hpp"

#include "base/text.hpp"
#include "internal/sysnet/proxy.hpp"
#include "internal/sysnet/proxy_win.hpp"

namespace orvo::internal::sysnet {

namespace {

// A system without host settings.
class unsupportedSystemBackend final : public SystemBackend {
 public:
  // The reads and the rights check fail as unsupported. Apply and restore instead fail with the
  // snapshot's backend named, because this system knows no backend at all.
  base::Status proxyPrivileges(const Host& host) const override {
    return base::fail(host.unsupported("system proxy"));
  }
  base::Result<Snapshot> captureProxy(const Host& host, const base::Call&) const override {
    return base::fail(host.unsupported("system proxy"));
  }
  base::Status applyProxy(const Host&, const base::Call&, const Snapshot& captured,
                          const ProxyConfig&) const override {
    return base::fail(unknownProxyBackend(captured));
  }
  base::Status restoreProxy(const Host&, const base::Call&, const Snapshot& snap) const override {
    return base::fail(unknownProxyBackend(snap));
  }
  base::Result<SystemDNS> getDNS(const Host& host, const base::Call&) const override {
    return base::fail(host.unsupported("system DNS"));
  }
  base::Status restoreDNS(const Host&, const base::Call&, const Snapshot& snap) const override {
    return base::fail(unknownDNSBackend(snap));
  }
  base::Result<Network> currentNetwork(const Host& host, const base::Call&) const override {
    return base::fail(host.unsupported("network identity"));
  }
  std::optional<base::json::RawJSON> merge(const Host&, const Snapshot&,
                                           const Snapshot&) const override {
    // Returns nothing for any pair of snapshots.
    return std::nullopt;
  }
};

}  // namespace

base::Status SystemBackend::restore(const Host& host, const base::Call& call,
                                    const Snapshot& snap) const {
  // Kinds are compared exactly. The proxy and DNS handlers reach host.backend() again after their
  // own checks, so the backend doing the work is the host's, which need not be this object.
  if (snap.Kind == kSystemProxyKind) return RestoreSystemProxy(host, call, snap);
  if (snap.Kind == kSystemDNSKind) return RestoreSystemDNS(host, call, snap);
  if (snap.Kind == kWinHTTPKind) return restoreWinHTTP(host, call, snap);
  return base::fail(base::errorf("sysnet: unknown snapshot kind {}", base::quote(snap.Kind)));
}

base::Status SystemBackend::restoreWinHTTP(const Host& host, const base::Call&,
                                           const Snapshot& snap) const {
  // The snapshot is checked first, so a malformed one reports its own error and not "unsupported".
  if (auto st = host.checkSnapshot(kWinHTTPKind, snap); !st) return st;
  return base::fail(host.unsupported("WinHTTP proxy"));
}

const SystemBackend& backendFor(std::string_view os) {
  static const unsupportedSystemBackend unsupported;
  // The comparison is exact: "Linux" or "" falls through to the unsupported backend.
  if (os == "darwin") return macSystem();
  if (os == "linux") return linuxSystem();
  if (os == "windows") return windowsSystem();
  return unsupported;
}

const SystemBackend& Host::backend() const {
  // A systemBackend set on the host overrides the choice made from OS.
  return systemBackend ? *systemBackend : backendFor(OS);
}

base::Error unknownProxyBackend(const Snapshot& snap) {
  return base::errorf("sysnet: unknown proxy snapshot backend {}", base::quote(snap.Backend));
}

base::Error unknownDNSBackend(const Snapshot& snap) {
  return base::errorf("sysnet: unknown DNS snapshot backend {}", base::quote(snap.Backend));
}

}  // namespace orvo::internal::sysnet

// The host settings of Windows: the signed-in user's WinINet proxy and the WinHTTP proxy
// (proxy_win.hpp), the DNS of each interface (dns_win.hpp), the network read through the
// Windows seam (network_win.hpp).
#include "internal/sysnet/backend.hpp"
#include "internal/sysnet/dns_win.hpp"
#include "internal/sysnet/network_win.hpp"
#include "internal/sysnet/proxy.hpp"
#include "internal/sysnet/proxy_win.hpp"

namespace orvo::internal::sysnet {

namespace {

class windowsSystemBackend final : public SystemBackend {
 public:
  base::Status proxyPrivileges(const Host& host) const override {
    if (auto err = host.needUser("the Windows proxy lives in the user's HKCU; a service")) {
      return base::fail(err);
    }
    return base::ok();
  }
  base::Result<Snapshot> captureProxy(const Host& host, const base::Call& call) const override {
    auto values = winCaptureProxy(host, call);
    if (!values) return base::fail(values.error());
    return host.newSnapshot(kSystemProxyKind, kWinInetBackend, *values);
  }
  // The new setting overwrites the same values whatever they held: nothing to decode.
  base::Status applyProxy(const Host& host, const base::Call& call, const Snapshot& captured,
                          const ProxyConfig& cfg) const override {
    if (captured.Backend != kWinInetBackend) return base::fail(unknownProxyBackend(captured));
    return winApplyProxy(host, call, cfg);
  }
  base::Status restoreProxy(const Host& host, const base::Call& call,
                            const Snapshot& snap) const override {
    if (snap.Backend != kWinInetBackend) return base::fail(unknownProxyBackend(snap));
    winInetValues values;
    if (auto st = decodeState(values, snap); !st) return st;
    return winRestoreProxy(host, call, values);
  }
  base::Status restoreWinHTTP(const Host& host, const base::Call& call,
                              const Snapshot& snap) const override {
    return RestoreWinHTTPProxy(host, call, snap);
  }

  base::Result<SystemDNS> getDNS(const Host& host, const base::Call& call) const override {
    return winGetDNS(host, call);
  }
  base::Status restoreDNS(const Host& host, const base::Call& call,
                          const Snapshot& snap) const override {
    if (snap.Backend != kWinDNSBackend) return base::fail(unknownDNSBackend(snap));
    winDNSState state;
    if (auto st = decodeState(state, snap); !st) return st;
    return winRestoreDNS(host, call, state.Interfaces);
  }

  base::Result<Network> currentNetwork(const Host& host, const base::Call& call) const override {
    return winCurrentNetwork(host, call);
  }

  // The DNS of the interfaces merges interface by interface; the proxy values are recorded
  // whole.
  std::optional<base::json::RawJSON> merge(const Host&, const Snapshot& old,
                                           const Snapshot& neu) const override {
    if (old.Kind != kSystemDNSKind || old.Backend != kWinDNSBackend) return std::nullopt;
    return mergeStates<winDNSState>(old, neu, [](winDNSState& o, const winDNSState& n) {
      o.Interfaces = mergeWinDNS(std::move(o.Interfaces), n.Interfaces);
    });
  }
};

}  // namespace

const SystemBackend& windowsSystem() {
  static const windowsSystemBackend backend;
  return backend;
}

}  // namespace orvo::internal::sysnet

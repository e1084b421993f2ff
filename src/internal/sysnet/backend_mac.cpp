// The host settings of macOS: networksetup's proxies and DNS servers, scutil's resolvers,
// the network read from route, netstat and ipconfig.
#include "internal/sysnet/backend.hpp"
#include "internal/sysnet/dns_mac.hpp"
#include "internal/sysnet/proxy.hpp"
#include "internal/sysnet/proxy_mac.hpp"

namespace orvo::internal::sysnet {

namespace {

// Each operation hands the work to the mac* functions. The proxy and DNS snapshots both carry the
// same kMacBackend tag.
class macSystemBackend final : public SystemBackend {
 public:
  base::Status proxyPrivileges(const Host& host) const override {
    // Unlike Linux and Windows, a proxy change here needs administrator rights, not the signed-in
    // user.
    if (auto err = host.needAdmin("changing the macOS network proxy")) return base::fail(err);
    return base::ok();
  }
  base::Result<Snapshot> captureProxy(const Host& host, const base::Call& call) const override {
    auto services = macCaptureProxy(host, call);
    if (!services) return base::fail(services.error());
    // The captured service list is wrapped in macProxyState, so the snapshot's state has the same
    // shape that apply and restore decode.
    return host.newSnapshot(kSystemProxyKind, kMacBackend, macProxyState{std::move(*services)});
  }
  base::Status applyProxy(const Host& host, const base::Call& call, const Snapshot& captured,
                          const ProxyConfig& cfg) const override {
    if (captured.Backend != kMacBackend) return base::fail(unknownProxyBackend(captured));
    macProxyState state;
    if (auto st = decodeState(state, captured); !st) return st;
    // Only the decoded service list goes to macApplyProxy, which sets cfg on those services.
    return macApplyProxy(host, call, state.Services, cfg);
  }
  base::Status restoreProxy(const Host& host, const base::Call& call,
                            const Snapshot& snap) const override {
    if (snap.Backend != kMacBackend) return base::fail(unknownProxyBackend(snap));
    macProxyState state;
    if (auto st = decodeState(state, snap); !st) return st;
    return macRestoreProxy(host, call, state.Services);
  }

  base::Result<SystemDNS> getDNS(const Host& host, const base::Call& call) const override {
    return macGetDNS(host, call);
  }
  base::Status restoreDNS(const Host& host, const base::Call& call,
                          const Snapshot& snap) const override {
    // The DNS tag is the same one that proxy snapshots use. The kind, already checked by
    // RestoreSystemDNS, keeps the two apart.
    if (snap.Backend != kMacBackend) return base::fail(unknownDNSBackend(snap));
    macDNSState state;
    if (auto st = decodeState(state, snap); !st) return st;
    return macRestoreDNS(host, call, state.Services);
  }

  base::Result<Network> currentNetwork(const Host& host, const base::Call& call) const override {
    return macCurrentNetwork(host, call);
  }

  // Both networksetup states keep the older list and add the services it lacks.
  std::optional<base::json::RawJSON> merge(const Host&, const Snapshot& old,
                                           const Snapshot& neu) const override {
    // Only the old snapshot's kind and tag are read here. Matching them against neu's is left to
    // Host::mergeSnapshots.
    if (old.Backend != kMacBackend) return std::nullopt;
    if (old.Kind == kSystemProxyKind) {
      return mergeStates<macProxyState>(old, neu, [](macProxyState& o, const macProxyState& n) {
        // The merged list starts from the older one, so values captured first win over later
        // captures of the same service.
        o.Services = mergeMacProxy(std::move(o.Services), n.Services);
      });
    }
    if (old.Kind == kSystemDNSKind) {
      return mergeStates<macDNSState>(old, neu, [](macDNSState& o, const macDNSState& n) {
        o.Services = mergeMacDNS(std::move(o.Services), n.Services);
      });
    }
    // A macOS snapshot of any other kind gets no merge.
    return std::nullopt;
  }
};

}  // namespace

const SystemBackend& macSystem() {
  // A single shared instance, built on first call.
  static const macSystemBackend backend;
  return backend;
}

}  // namespace orvo::internal::sysnet

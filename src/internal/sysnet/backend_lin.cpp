// The host settings of a Linux desktop: the signed-in user's desktop proxy (proxy_lin.hpp),
// the resolver file or systemd-resolved, the network read from "ip", the kernel and sysfs.
#include "internal/sysnet/backend.hpp"
#include "internal/sysnet/proxy.hpp"
#include "internal/sysnet/proxy_lin.hpp"

namespace orvo::internal::sysnet {

namespace {

// Each operation hands the work to the linux* functions and adds the backend-tag checks and the
// decoding around them.
class linuxSystemBackend final : public SystemBackend {
 public:
  base::Status proxyPrivileges(const Host& host) const override {
    // The rights check is host.needUser, whose reason names the user's session. Its error is
    // returned unchanged.
    if (auto err = host.needUser("the desktop proxy lives in the user's session; root")) {
      return base::fail(err);
    }
    return base::ok();
  }
  base::Result<Snapshot> captureProxy(const Host& host, const base::Call& call) const override {
    auto state = linuxCaptureProxy(host, call);
    if (!state) return base::fail(state.error());
    return host.newSnapshot(kSystemProxyKind, kLinuxBackend, *state);
  }
  base::Status applyProxy(const Host& host, const base::Call& call, const Snapshot& captured,
                          const ProxyConfig& cfg) const override {
    // The backend tag is checked before decoding, so a snapshot from another system fails with
    // unknownProxyBackend and not with a decode error.
    if (captured.Backend != kLinuxBackend) return base::fail(unknownProxyBackend(captured));
    linuxProxyState state;
    if (auto st = decodeState(state, captured); !st) return st;
    // The captured state is passed along with cfg, so the change is applied to what was just read.
    return linuxApplyProxy(host, call, state, cfg);
  }
  base::Status restoreProxy(const Host& host, const base::Call& call,
                            const Snapshot& snap) const override {
    if (snap.Backend != kLinuxBackend) return base::fail(unknownProxyBackend(snap));
    linuxProxyState state;
    if (auto st = decodeState(state, snap); !st) return st;
    return linuxRestoreProxy(host, call, state);
  }

  base::Result<SystemDNS> getDNS(const Host& host, const base::Call& call) const override {
    return linuxGetDNS(host, call);
  }
  base::Status restoreDNS(const Host& host, const base::Call& call,
                          const Snapshot& snap) const override {
    // Both resolver modes are accepted. The decoded Mode, not the tag, is what selects the restore
    // path.
    if (snap.Backend != kResolvConfBackend && snap.Backend != kResolvedBackend) {
      return base::fail(unknownDNSBackend(snap));
    }
    linuxDNSState state;
    if (auto st = decodeState(state, snap); !st) return st;
    return linuxRestoreDNS(host, call, state.Mode, state.File);
  }

  base::Result<Network> currentNetwork(const Host& host, const base::Call& call) const override {
    return linuxCurrentNetwork(host, call);
  }

  // The desktop proxy merges part by part; the resolver file is recorded whole.
  std::optional<base::json::RawJSON> merge(const Host&, const Snapshot& old,
                                           const Snapshot& neu) const override {
    // Only Linux proxy snapshots merge. Linux DNS snapshots always get nothing.
    if (old.Kind != kSystemProxyKind || old.Backend != kLinuxBackend) return std::nullopt;
    return mergeStates<linuxProxyState>(old, neu, [](linuxProxyState& o, const linuxProxyState& n) {
      // mergeLinuxProxy takes the old state by value and returns the merged state, which replaces
      // o. mergeStates then re-encodes it.
      o = mergeLinuxProxy(std::move(o), n);
    });
  }
};

}  // namespace

const SystemBackend& linuxSystem() {
  // Built once on first call and then shared, which works because the backend keeps no state.
  static const linuxSystemBackend backend;
  return backend;
}

}  // namespace orvo::internal::sysnet

// The host settings of one operating system as one object: its system proxy, its DNS and
// its reading of the network, and the journal's restore and merge of the snapshots it
// takes. A host's backend is chosen once from its OS (Host::backend()), never again in each
// operation; adding a system adds one backend here and one line in backendFor.
//
// Backends keep no state: every operation takes the host it works on. The operations block
// (commands, files): run them on the blocking pool.
#pragma once

#include <optional>
#include <string_view>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/sysnet/dns.hpp"
#include "internal/sysnet/host.hpp"
#include "internal/sysnet/network.hpp"
#include "internal/sysnet/snapshot.hpp"

namespace orvo::internal::sysnet {

struct ProxyConfig;

class SystemBackend {
 public:
  virtual ~SystemBackend() = default;

  // ---- The system proxy (proxy.hpp's operations come here once they have checked what
  // every system checks).
  // The rights a change of the system proxy needs.
  virtual base::Status proxyPrivileges(const Host& host) const = 0;
  // The current system proxy as a "system-proxy" snapshot of this system's proxy backend.
  virtual base::Result<Snapshot> captureProxy(const Host& host, const base::Call& call) const = 0;
  // Writes cfg to the places the snapshot just captured covers; a snapshot of a backend this
  // system does not have fails with unknownProxyBackend.
  virtual base::Status applyProxy(const Host& host, const base::Call& call,
                                  const Snapshot& captured, const ProxyConfig& cfg) const = 0;
  // Writes back a "system-proxy" snapshot that checkSnapshot passed, once the rights are
  // there; another backend fails with unknownProxyBackend.
  virtual base::Status restoreProxy(const Host& host, const base::Call& call,
                                    const Snapshot& snap) const = 0;

  // ---- The system DNS (dns.hpp).
  virtual base::Result<SystemDNS> getDNS(const Host& host, const base::Call& call) const = 0;
  // Writes back a "system-dns" snapshot that checkSnapshot passed, once the rights are
  // there; another backend fails with unknownDNSBackend.
  virtual base::Status restoreDNS(const Host& host, const base::Call& call,
                                  const Snapshot& snap) const = 0;

  // ---- The network identity (network.hpp).
  virtual base::Result<Network> currentNetwork(const Host& host, const base::Call& call) const = 0;

  // ---- The journal's restore and merge.
  // Puts a snapshot back through host by its kind: "system-proxy" RestoreSystemProxy,
  // "system-dns" RestoreSystemDNS, "winhttp-proxy" restoreWinHTTP; any other kind fails with
  // "sysnet: unknown snapshot kind %q".
  virtual base::Status restore(const Host& host, const base::Call& call,
                               const Snapshot& snap) const;
  // Puts a "winhttp-proxy" snapshot back. Only Windows has that proxy: elsewhere the
  // snapshot check, then unsupported("WinHTTP proxy").
  virtual base::Status restoreWinHTTP(const Host& host, const base::Call& call,
                                      const Snapshot& snap) const;
  // The states of two snapshots of one kind, OS and backend merged, the old one winning
  // (Host::mergeSnapshots has compared the envelopes); nothing when this system has no merge
  // for their kind and backend, or it fails.
  virtual std::optional<base::json::RawJSON> merge(const Host& host, const Snapshot& old,
                                                   const Snapshot& neu) const = 0;
};

// The backend of an operating-system name: "darwin", "linux" (the Linux desktop), "windows";
// any other name gets the backend of a system without host settings, whose readings and
// captures fail with Host::unsupported ("system proxy", "system DNS", "network identity"),
// whose rights check fails the same way, and which knows no snapshot backend.
const SystemBackend& backendFor(std::string_view os);

// The backends of each system (backend_mac.cpp, backend_lin.cpp, backend_win.cpp).
const SystemBackend& macSystem();
const SystemBackend& linuxSystem();
const SystemBackend& windowsSystem();

// "sysnet: unknown proxy snapshot backend %q" and "sysnet: unknown DNS snapshot backend %q",
// of the snapshot's backend.
base::Error unknownProxyBackend(const Snapshot& snap);
base::Error unknownDNSBackend(const Snapshot& snap);

// The state of both snapshots read as State, merge(old, neu) applied to the old one, which
// is written again; nothing when either does not decode or the result does not encode.
template <class State, class Merge>
std::optional<base::json::RawJSON> mergeStates(const Snapshot& old, const Snapshot& neu,
                                               Merge merge) {
  State o{};
  State n{};
  if (!decodeState(o, old) || !decodeState(n, neu)) return std::nullopt;
  merge(o, static_cast<const State&>(n));
  auto encoded = base::json::encode(o);
  if (!encoded) return std::nullopt;
  return base::json::RawJSON{std::move(*encoded)};
}

}  // namespace orvo::internal::sysnet

/*
 * Fills the journal's dispatch tables: one restore function per snapshot kind, and one merge per
 * pair of kind and backend tag. The merges wrap the same per-system merge functions that the
 * backends' merge overrides call, so the two paths merge alike.
 */
#include "internal/sysnet/backends.hpp"

#include "internal/sysnet/dns.hpp"
#include "internal/sysnet/dns_mac.hpp"
#include "internal/sysnet/dns_win.hpp"
#include "internal/sysnet/proxy.hpp"
#include "internal/sysnet/proxy_lin.hpp"
#include "internal/sysnet/proxy_mac.hpp"
#include "internal/sysnet/proxy_win.hpp"
#include "internal/sysnet/snapshot.hpp"

namespace orvo::internal::sysnet {

void registerSystemBackends() {
  // Restores go through RestoreSystemProxy and the other free functions, which run their checks
  // before reaching the host's backend.
  registerSnapshotRestore(std::string(kSystemProxyKind), RestoreSystemProxy);
  registerSnapshotMerge(
      std::string(kSystemProxyKind), std::string(kMacBackend),
      mergeStatesWith<macProxyState>([](macProxyState& old, const macProxyState& neu) {
        old.Services = mergeMacProxy(std::move(old.Services), neu.Services);
      }));
  // No DNS merge is registered for Linux, matching linuxSystemBackend::merge.
  registerSnapshotMerge(
      std::string(kSystemProxyKind), std::string(kLinuxBackend),
      mergeStatesWith<linuxProxyState>([](linuxProxyState& old, const linuxProxyState& neu) {
        old = mergeLinuxProxy(std::move(old), neu);
      }));
  registerSnapshotRestore(std::string(kSystemDNSKind), RestoreSystemDNS);
  registerSnapshotMerge(std::string(kSystemDNSKind), std::string(kMacBackend),
                        mergeStatesWith<macDNSState>([](macDNSState& old, const macDNSState& neu) {
                          old.Services = mergeMacDNS(std::move(old.Services), neu.Services);
                        }));
  // Windows gets a DNS merge only. Its WinINet proxy values have no merge.
  registerSnapshotMerge(std::string(kSystemDNSKind), std::string(kWinDNSBackend),
                        mergeStatesWith<winDNSState>([](winDNSState& old, const winDNSState& neu) {
                          old.Interfaces = mergeWinDNS(std::move(old.Interfaces), neu.Interfaces);
                        }));
  // WinHTTP snapshots are registered for restore only, with no merge.
  registerSnapshotRestore(std::string(kWinHTTPKind), RestoreWinHTTPProxy);
}

}  // namespace orvo::internal::sysnet

// The engine's callbacks over the rest of the system: the process lookup and the list of
// running applications over the process identification, and the import, merge, export and
// list-parsing hooks over the configuration importers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "internal/procinfo/procinfo.hpp"
#include "proxy/core/engine.hpp"

namespace orvo::proxy::service {

// How many ancestors a looked-up application carries at most.
inline constexpr int kMaxAncestors = 8;

// The AppInfo of a process: id, names, paths, bundle and account; no ancestors.
core::AppInfo appInfoOf(const internal::procinfo::Info& info);

// The application of a socket lookup: a failure that brought no process id is the
// lookup's error; otherwise the process (the error dropped) with at most kMaxAncestors
// ancestors, nearest parent first, as ancestors(pid, kMaxAncestors) gives them.
base::Result<core::AppInfo> appOfLookup(
    const internal::procinfo::Lookup& found,
    const std::function<std::vector<internal::procinfo::Info>(int64_t pid, int n)>& ancestors);

// The engine's process lookup: network "udp" (exactly) asks the UDP table, any other the
// TCP table, with src as the local and dst as the remote end. Blocks.
base::Result<core::AppInfo> lookupApp(std::string_view network, const base::AddrPort& src,
                                      const base::AddrPort& dst);
// lookupApp's answer when the process lookup knows it at once (procinfo::LookupTCPAtOnce):
// cheap, fit for a loop's thread; nullopt when only lookupApp would tell.
std::optional<base::Result<core::AppInfo>> lookupAppAtOnce(std::string_view network,
                                                           const base::AddrPort& src,
                                                           const base::AddrPort& dst);

// One entry per application: keyed by the bundle path, else the executable path, compared
// in lower case; the first process of a key gives the entry; a process with neither is
// left out.
std::vector<core::AppInfo> distinctApps(const std::vector<internal::procinfo::Info>& list);

// The running applications (distinctApps of the process list). Blocks.
base::Result<std::vector<core::AppInfo>> processes();

// The label shown for an import's format kind; an unknown kind is its own label.
std::string formatLabel(std::string_view kind);

// The import hook: the file name reduced to its last element, then the importer; the
// profile, its warnings and the format's label.
base::Result<core::Imported> importFile(std::string_view data, std::string_view fileName);

// The export hook: "ppx" for the platform ("Windows" when empty) and "clash", compared
// with case; any other format fails with "unknown export format <format>".
base::Result<core::Exported> exportProfile(const model::Profile& profile, std::string_view format,
                                           std::string_view platform);

// The list-parsing hook: the importer's ParseLinks as the proxies (ids "p1", "p2", ...) and
// the warnings; a list that cannot be read at all gives no proxies and says why.
std::pair<std::vector<model::Proxy>, std::vector<std::string>> parseList(std::string_view text);

// Hooks with Import, Merge (the import added to the current profile, its current Default
// rule and rule order kept), Export, ParseList and Processes set.
void setAdapterHooks(core::Hooks& hooks);

}  // namespace orvo::proxy::service

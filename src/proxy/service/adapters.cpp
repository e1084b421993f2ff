/*
 * Bridges the engine's hooks to the process identification and the configuration importers. A
 * socket lookup's procinfo::Lookup becomes a core::AppInfo with its ancestor chain through
 * appOfLookup, which both the blocking lookup and the at-once lookup use; the at-once one hands it
 * ancestors it has already fetched. Import and export turn the importer's results into the
 * engine's Imported and Exported records, and setAdapterHooks installs these functions on a Hooks
 * value.
 */
#include "proxy/service/adapters.hpp"

#include <unordered_set>

#include "base/file.hpp"
#include "base/text.hpp"
#include "proxy/importer/clash_export.hpp"
#include "proxy/importer/importer.hpp"
#include "proxy/importer/links.hpp"
#include "proxy/importer/merge.hpp"
#include "proxy/importer/ppx_export.hpp"

namespace orvo::proxy::service {

namespace procinfo = internal::procinfo;

core::AppInfo appInfoOf(const procinfo::Info& info) {
  core::AppInfo a;
  a.PID = info.PID;
  a.Name = info.Name;
  a.Path = info.Path;
  a.AppPath = info.AppPath;
  a.Bundle = info.Bundle;
  a.User = info.User;
  return a;
}

base::Result<core::AppInfo> appOfLookup(
    const procinfo::Lookup& found,
    const std::function<std::vector<procinfo::Info>(int64_t pid, int n)>& ancestors) {
  // A lookup that failed but still named a process (PID not zero) is kept, with its error dropped;
  // only a failure with no PID becomes the result's error.
  if (found.err && found.info.PID == 0) return base::fail(found.err);
  core::AppInfo app = appInfoOf(found.info);
  std::vector<procinfo::Info> parents = ancestors(found.info.PID, kMaxAncestors);
  // The callback may return more than it was asked for, so the list is cut here and an AppInfo
  // never carries more than kMaxAncestors parents.
  if (parents.size() > static_cast<size_t>(kMaxAncestors)) parents.resize(kMaxAncestors);
  for (const procinfo::Info& p : parents) app.Ancestors.push_back(appInfoOf(p));
  return app;
}

base::Result<core::AppInfo> lookupApp(std::string_view network, const base::AddrPort& src,
                                      const base::AddrPort& dst) {
  const procinfo::Lookup found =
      network == "udp" ? procinfo::LookupUDP(src, dst) : procinfo::LookupTCP(src, dst);
  return appOfLookup(found, procinfo::Ancestors);
}

std::optional<base::Result<core::AppInfo>> lookupAppAtOnce(std::string_view network,
                                                           const base::AddrPort& src,
                                                           const base::AddrPort& dst) {
  const std::optional<procinfo::Lookup> found =
      network == "udp" ? procinfo::LookupUDPAtOnce(src, dst) : procinfo::LookupTCPAtOnce(src, dst);
  // nullopt means the socket table could not answer without blocking, so the answer is unknown
  // rather than an error.
  if (!found) return std::nullopt;
  if (found->err && found->info.PID == 0) {
    return base::Result<core::AppInfo>(base::fail(found->err));
  }
  std::optional<std::vector<procinfo::Info>> parents =
      procinfo::AncestorsAtOnce(found->info.PID, kMaxAncestors);
  // If the ancestors are not known at once either, the whole answer is unknown, so a process is
  // never reported without its parents.
  if (!parents) return std::nullopt;
  // The ancestors are already fetched, so the lambda ignores its arguments and moves the vector
  // out; appOfLookup calls it once, so the moved-from vector is never read again.
  return appOfLookup(*found, [&](int64_t, int) { return std::move(*parents); });
}

std::vector<core::AppInfo> distinctApps(const std::vector<procinfo::Info>& list) {
  std::vector<core::AppInfo> out;
  std::unordered_set<std::string> seen;
  for (const procinfo::Info& p : list) {
    // The bundle path wins over the executable path, so every process inside one bundle maps to a
    // single entry.
    const std::string& key = !p.AppPath.empty() ? p.AppPath : p.Path;
    if (key.empty()) continue;
    // Keys are lower-cased, so "C:\App\x.exe" and "c:\app\X.exe" give one entry; insert reports
    // false for a key already seen, and that later process is skipped.
    if (!seen.insert(base::toLowerUnicode(key)).second) continue;
    out.push_back(appInfoOf(p));
  }
  return out;
}

base::Result<std::vector<core::AppInfo>> processes() {
  auto list = procinfo::List();
  if (!list) return base::fail(list.error());
  return distinctApps(*list);
}

std::string formatLabel(std::string_view kind) {
  if (kind == "ppx") return "Proxifier profile (.ppx)";
  if (kind == "clash") return "Clash / mihomo configuration";
  if (kind == "links") return "Proxy list or share links";
  if (kind == "surge") return "Surge / Shadowrocket configuration";
  if (kind == "ruleset") return "Rule list";
  if (kind == "singbox") return "sing-box configuration";
  if (kind == "velmora") return "Orvo Proxy Manager profile";
  return std::string(kind);
}

base::Result<core::Imported> importFile(std::string_view data, std::string_view fileName) {
  // Only the last path element reaches the importer; for example "/home/u/list.yaml" arrives as
  // "list.yaml".
  auto r = importer::Import(data, base::pathBase(fileName));
  if (!r) return base::fail(r.error());
  core::Imported out;
  out.Profile = std::move(r->profile);
  out.Warnings = std::move(r->warnings);
  out.Format = formatLabel(r->kind);
  return out;
}

base::Result<core::Exported> exportProfile(const model::Profile& profile, std::string_view format,
                                           std::string_view platform) {
  importer::ExportResult r;
  if (format == "ppx") {
    r = importer::ExportPPX(platform.empty() ? std::string_view("Windows") : platform, profile);
  } else if (format == "clash") {
    r = importer::ExportClash(profile);
  } else {
    return base::fail(base::errorf("unknown export format {}", format));
  }
  // A set Err means the export failed, and any Data it produced is discarded.
  if (r.Err) return base::fail(std::move(*r.Err));
  return core::Exported{std::move(r.Data), std::move(r.Warnings)};
}

std::pair<std::vector<model::Proxy>, std::vector<std::string>> parseList(std::string_view text) {
  importer::linksResult parsed = importer::ParseLinks(text);
  // An unreadable list leaves proxies empty (nullopt); value_or turns that into an empty vector,
  // while the warnings still say why.
  return {std::move(parsed.proxies).value_or(std::vector<model::Proxy>{}),
          std::move(parsed.warnings)};
}

void setAdapterHooks(core::Hooks& hooks) {
  hooks.Import = importFile;
  hooks.ParseList = parseList;
  hooks.Merge = [](model::Profile current, model::Profile imported) {
    // The two false arguments keep the current profile's Default rule and rule order; only the
    // merge report's warnings reach the engine.
    auto [merged, report] = importer::Merge(current, imported, false, false);
    return std::make_pair(std::move(merged), std::move(report.Warnings));
  };
  hooks.Export = [](model::Profile profile, std::string_view format, std::string_view platform) {
    return exportProfile(profile, format, platform);
  };
  hooks.Processes = processes;
}

}  // namespace orvo::proxy::service

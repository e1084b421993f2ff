#include "internal/sysnet/snapshot.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace orvo::internal::sysnet {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, RestoreFn, std::less<>> restores;
  std::map<std::pair<std::string, std::string>, MergeFn> merges;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void registerSnapshotRestore(std::string kind, RestoreFn restore) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.restores[std::move(kind)] = std::move(restore);
}

void registerSnapshotMerge(std::string kind, std::string backend, MergeFn merge) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.merges[{std::move(kind), std::move(backend)}] = std::move(merge);
}

base::Status Host::RestoreSnapshot(const base::Call& call, const Snapshot& snap) const {
  RestoreFn restore;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (auto it = r.restores.find(snap.Kind); it != r.restores.end()) restore = it->second;
  }
  if (!restore) {
    return base::fail(base::errorf("sysnet: unknown snapshot kind {}", base::quote(snap.Kind)));
  }
  return restore(*this, call, snap);
}

base::Status Host::checkSnapshot(std::string_view wantedKind, const Snapshot& snap) const {
  if (snap.Kind != wantedKind) {
    return base::fail(base::errorf("sysnet: snapshot is {}, not {}", base::quote(snap.Kind),
                                   base::quote(wantedKind)));
  }
  if (snap.OS != OS) {
    return base::fail(
        base::wrapf(ErrNotSupported(), "snapshot was taken on {}, this is {}", snap.OS, OS));
  }
  if (snap.State.empty()) return base::fail(base::Error::New("sysnet: snapshot has no state"));
  return base::ok();
}

Snapshot mergeSnapshots(const Snapshot& old, const Snapshot& neu) {
  if (old.IsZero()) return neu;
  if (neu.IsZero()) return old;
  if (old.Kind != neu.Kind || old.OS != neu.OS || old.Backend != neu.Backend) return old;
  MergeFn merge;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (auto it = r.merges.find({old.Kind, old.Backend}); it != r.merges.end()) merge = it->second;
  }
  if (!merge) return old;
  auto state = merge(old, neu);
  if (!state) return old;
  Snapshot out = old;
  out.State = std::move(*state);
  return out;
}

}  // namespace orvo::internal::sysnet

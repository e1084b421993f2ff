/*
 * Host's snapshot methods: restore and merge are passed to the host's backend, and checkSnapshot
 * is the guard a restorer runs before it decodes a snapshot's state.
 */
#include "internal/sysnet/snapshot.hpp"

#include <utility>

#include "internal/sysnet/backend.hpp"

namespace orvo::internal::sysnet {

base::Status Host::RestoreSnapshot(const base::Call& call, const Snapshot& snap) const {
  return backend().restore(*this, call, snap);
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

Snapshot Host::mergeSnapshots(const Snapshot& old, const Snapshot& neu) const {
  // An empty side yields the other one unchanged; mismatched envelopes or a failed backend merge
  // keep old, so a merge never drops the earlier capture.
  if (old.IsZero()) return neu;
  if (neu.IsZero()) return old;
  if (old.Kind != neu.Kind || old.OS != neu.OS || old.Backend != neu.Backend) return old;
  auto state = backend().merge(*this, old, neu);
  if (!state) return old;
  Snapshot out = old;
  // Only State is replaced; old's Kind, OS, Backend and Taken time stay as they were.
  out.State = std::move(*state);
  return out;
}

}  // namespace orvo::internal::sysnet

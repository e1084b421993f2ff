// Snapshots: a system setting as a backend read it before the engine changed it, in an
// envelope that names its kind, the operating system and the backend that can put it back.
// The journal stores them; backends register how a kind is restored and how two snapshots
// of one backend are merged.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "internal/sysnet/host.hpp"

namespace orvo::internal::sysnet {

struct Snapshot {
  std::string Kind;  // "system-proxy", "system-dns" or "winhttp-proxy"
  std::string OS;    // the OS of the host that took it
  std::string Backend;
  base::Time Taken = base::kZeroTime;
  base::json::RawJSON State;  // the backend's own state record

  // Both Kind and State are empty.
  bool IsZero() const { return Kind.empty() && State.empty(); }
};

template <class F>
void jsonFields(F& f, Snapshot& s) {
  f.name("sysnet.Snapshot");
  f("kind", s.Kind);
  f("os", s.OS);
  f("backend", s.Backend);
  f("taken", s.Taken, base::json::kUtc);
  f("state", s.State);
}

// Puts one snapshot back; it starts with checkSnapshot for its kind.
using RestoreFn =
    std::function<base::Status(const Host& host, const base::Call& call, const Snapshot& snap)>;
// Merges the states of two snapshots of one kind and backend, the old one winning; gives
// the merged state. A failure leaves the old snapshot as it is.
using MergeFn =
    std::function<base::Result<base::json::RawJSON>(const Snapshot& old, const Snapshot& neu)>;

// Registers the restore of a kind for RestoreSnapshot; a later registration of the same
// kind replaces the earlier. Backends register once at start, before any journal runs;
// RestoreSnapshot of a kind nobody registered fails as an unknown kind.
void registerSnapshotRestore(std::string kind, RestoreFn restore);
// Registers the merge of two snapshots of this kind taken by this backend; pairs without a
// merge keep the old snapshot whole.
void registerSnapshotMerge(std::string kind, std::string backend, MergeFn merge);

// Reads a snapshot's state into a backend's record with the JSON reading rules; fails
// with "sysnet: decode <kind>/<backend> snapshot: <decoder error>".
template <class State>
base::Status decodeState(State& target, const Snapshot& snap) {
  if (auto st = base::json::decode(snap.State.text, target); !st) {
    return base::fail(
        base::wrapf(st.error(), "sysnet: decode {}/{} snapshot", snap.Kind, snap.Backend));
  }
  return base::ok();
}

template <class State>
base::Result<Snapshot> Host::newSnapshot(std::string_view kind, std::string_view backend,
                                         const State& state) const {
  auto encoded = base::json::encode(state);
  if (!encoded) {
    return base::fail(base::wrapf(encoded.error(), "sysnet: encode {} snapshot", kind));
  }
  return Snapshot{std::string(kind), OS, std::string(backend), now(),
                  base::json::RawJSON{std::move(*encoded)}};
}

// The merge of a backend whose state record is State: both states are decoded, merge(old,
// neu) changes the old one, which is encoded again.
template <class State, class Merge>
MergeFn mergeStatesWith(Merge merge) {
  return [merge](const Snapshot& old, const Snapshot& neu) -> base::Result<base::json::RawJSON> {
    State o{};
    State n{};
    if (auto st = decodeState(o, old); !st) return base::fail(st.error());
    if (auto st = decodeState(n, neu); !st) return base::fail(st.error());
    merge(o, static_cast<const State&>(n));
    auto encoded = base::json::encode(o);
    if (!encoded) return base::fail(encoded.error());
    return base::json::RawJSON{std::move(*encoded)};
  };
}

// Appends to old every item of neu whose key (key(item)) none of old's items has, in
// neu's order: the merge rule of per-service and per-interface states.
template <class T, class KeyFn>
void appendMissing(std::vector<T>& old, const std::vector<T>& neu, KeyFn key) {
  std::vector<std::decay_t<std::invoke_result_t<KeyFn&, const T&>>> known;
  for (const T& item : old) known.push_back(key(item));
  for (const T& item : neu) {
    if (std::find(known.begin(), known.end(), key(item)) == known.end()) old.push_back(item);
  }
}

// The merge of two snapshots of one kind, the old one winning: a zero old gives the new
// one, a zero new the old one; snapshots of another kind, OS or backend give the old one;
// otherwise the old snapshot with the states merged by the registered merge (the old
// snapshot unchanged without one, or when it fails).
Snapshot mergeSnapshots(const Snapshot& old, const Snapshot& neu);

}  // namespace orvo::internal::sysnet

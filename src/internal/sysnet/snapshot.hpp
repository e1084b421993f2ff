// Snapshots: a system setting as a backend read it before the engine changed it, in an
// envelope that names its kind, the operating system and the backend that can put it back.
// The journal stores them; the host's backend (backend.hpp) restores them by kind and merges
// two snapshots of one of its backends.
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

}  // namespace orvo::internal::sysnet

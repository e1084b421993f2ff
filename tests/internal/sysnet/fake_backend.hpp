// A stand-in backend for journal tests: a per-service state registered under test kinds,
// restored into a log, with the per-service merge of the real backends.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/sysnet/snapshot.hpp"

namespace orvo::internal::sysnet::fake {

inline constexpr std::string_view kBackend = "fake";

struct Service {
  std::string service;
  std::string value;
  friend bool operator==(const Service&, const Service&) = default;
};

template <class F>
void jsonFields(F& f, Service& s) {
  f.name("fake.Service");
  f("service", s.service);
  f("value", s.value);
}

struct State {
  std::vector<Service> services;
};

template <class F>
void jsonFields(F& f, State& s) {
  f.name("fake.State");
  f("services", s.services);
}

// What the fake restore put back: kind and services, in order.
struct Restored {
  std::string kind;
  std::vector<Service> services;
  friend bool operator==(const Restored&, const Restored&) = default;
};

inline std::mutex restoredMu;
inline std::vector<Restored> restored;

inline std::vector<Restored> takeRestored() {
  std::lock_guard lock(restoredMu);
  return std::exchange(restored, {});
}

// Registers the fake backend for each kind. A state holding a service whose value is
// "fail" cannot be restored.
inline void registerKinds(std::initializer_list<std::string> kinds) {
  for (const auto& kind : kinds) {
    registerSnapshotRestore(
        kind, [kind](const Host& host, const base::Call&, const Snapshot& snap) -> base::Status {
          if (auto st = host.checkSnapshot(kind, snap); !st) return st;
          State state;
          if (auto st = decodeState(state, snap); !st) return st;
          for (const auto& s : state.services) {
            if (s.value == "fail") return base::fail(base::errorf("cannot restore {}", s.service));
          }
          std::lock_guard lock(restoredMu);
          restored.push_back({kind, state.services});
          return base::ok();
        });
    registerSnapshotMerge(
        kind, std::string(kBackend), mergeStatesWith<State>([](State& old, const State& neu) {
          appendMissing(old.services, neu.services, [](const Service& s) { return s.service; });
        }));
  }
}

inline base::Result<Snapshot> snapshot(const Host& host, std::string_view kind,
                                       std::vector<Service> services) {
  return host.newSnapshot(kind, kBackend, State{std::move(services)});
}

}  // namespace orvo::internal::sysnet::fake

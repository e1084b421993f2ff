// A stand-in backend for journal tests: a per-service state under test kinds, restored into
// a log, with the per-service merge of the real backends.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/sysnet/backend.hpp"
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

// The backend of the host's OS with the test kinds added: a snapshot of one of them is
// restored into the log (a state holding a service whose value is "fail" cannot be) and
// merged per service; everything else goes to the backend of the host's OS.
class Backend final : public SystemBackend {
 public:
  explicit Backend(std::vector<std::string> kinds) : kinds_(std::move(kinds)) {}

  base::Status proxyPrivileges(const Host& host) const override {
    return os(host).proxyPrivileges(host);
  }
  base::Result<Snapshot> captureProxy(const Host& host, const base::Call& call) const override {
    return os(host).captureProxy(host, call);
  }
  base::Status applyProxy(const Host& host, const base::Call& call, const Snapshot& captured,
                          const ProxyConfig& cfg) const override {
    return os(host).applyProxy(host, call, captured, cfg);
  }
  base::Status restoreProxy(const Host& host, const base::Call& call,
                            const Snapshot& snap) const override {
    return os(host).restoreProxy(host, call, snap);
  }
  base::Result<SystemDNS> getDNS(const Host& host, const base::Call& call) const override {
    return os(host).getDNS(host, call);
  }
  base::Status restoreDNS(const Host& host, const base::Call& call,
                          const Snapshot& snap) const override {
    return os(host).restoreDNS(host, call, snap);
  }
  base::Result<Network> currentNetwork(const Host& host, const base::Call& call) const override {
    return os(host).currentNetwork(host, call);
  }

  base::Status restore(const Host& host, const base::Call& call,
                       const Snapshot& snap) const override {
    if (!isTestKind(snap.Kind)) return os(host).restore(host, call, snap);
    if (auto st = host.checkSnapshot(snap.Kind, snap); !st) return st;
    State state;
    if (auto st = decodeState(state, snap); !st) return st;
    for (const auto& s : state.services) {
      if (s.value == "fail") return base::fail(base::errorf("cannot restore {}", s.service));
    }
    std::lock_guard lock(restoredMu);
    restored.push_back({snap.Kind, state.services});
    return base::ok();
  }
  std::optional<base::json::RawJSON> merge(const Host& host, const Snapshot& old,
                                           const Snapshot& neu) const override {
    if (!isTestKind(old.Kind)) return os(host).merge(host, old, neu);
    if (old.Backend != kBackend) return std::nullopt;
    return mergeStates<State>(old, neu, [](State& o, const State& n) {
      appendMissing(o.services, n.services, [](const Service& s) { return s.service; });
    });
  }

 private:
  static const SystemBackend& os(const Host& host) { return backendFor(host.OS); }
  bool isTestKind(std::string_view kind) const {
    return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
  }

  std::vector<std::string> kinds_;
};

// host with the fake backend for each kind.
inline Host withKinds(Host host, std::vector<std::string> kinds) {
  host.systemBackend = std::make_shared<const Backend>(std::move(kinds));
  return host;
}

inline base::Result<Snapshot> snapshot(const Host& host, std::string_view kind,
                                       std::vector<Service> services) {
  return host.newSnapshot(kind, kBackend, State{std::move(services)});
}

}  // namespace orvo::internal::sysnet::fake

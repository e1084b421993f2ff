// The guards the engine applies to every connection, flow and query besides the rules:
// faults contained to the unit they happened in, the call-scoped values of a dial, clients
// of other devices kept away from this computer's own services, DNS leak protection under
// TUN capture, and loop protection. The operations that read the engine's state are members
// of Engine (engine.hpp); the plain functions and the tables live here.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "proxy/core/decide.hpp"
#include "proxy/core/tracker.hpp"

namespace orvo::proxy::core {

// ---- faults ----

// A fault carried as an error value out of the task where it happened (a relay's copy
// task), with that task's stack taken when it was caught. Its error reads
// "internal error: <what the fault carried>".
struct PanicError : base::ErrorPayload {
  std::exception_ptr Value;
  std::string Stack;
};

// The error of a fault caught here: the fault and the current stack.
base::Error panicError(std::exception_ptr fault);

// ---- the dial ----

// The call a decision is dialled under: the rule's exit interface, and with the kill switch
// of the decision's profile no direct fallback of a policy group.
base::Call dialCtx(const base::Call& call, const decision& d);

// ---- other devices ----

// Whether the request comes from another device through the local proxy port: not captured
// by TUN, and from a source address that is not a loopback address.
bool lanClient(const Request& request);

// ---- refusals ----

// The destination of a row: its host, or its address when there is none, then ":" and the
// port (a destination holding ":" in square brackets).
std::string targetOf(const ConnInfo& row);

// The reasons of the leak protection.
inline constexpr std::string_view kLeakDoH =
    "a DNS-over-HTTPS server is blocked to prevent DNS leaks";
inline constexpr std::string_view kLeakDoT =
    "encrypted DNS (port 853) is blocked to prevent DNS leaks";

// Why the leak protection refuses the connection, or "": under TUN capture with the
// profile's leak protection on, port 853 always, port 443 when the destination is a public
// resolver's address or a DNS-over-HTTPS service's name.
std::string_view leakBlock(const Request& request, const decision& d);

// ---- loop protection ----

inline constexpr std::chrono::seconds kSelfHold{600};   // after a proxy server's own connection
inline constexpr std::chrono::seconds kBurstWindow{2};  // the counting window
inline constexpr int64_t kBurstMax = 400;               // connections a window allows
inline constexpr std::chrono::seconds kBurstHold{60};   // after a burst
inline constexpr std::chrono::seconds kLocalAddrsLife{10};  // of the own-address snapshot

// The rule that takes over a looping connection in place of its proxy rule: "Loop
// protection", enabled, without id or reference, blocking under the kill switch and going
// directly otherwise. Nothing is added to the profile.
inline constexpr std::string_view kLoopRule = "Loop protection";
std::shared_ptr<const model::Rule> loopRule(bool killSwitch);

// The keys holds and counters are stored under: the application ("pid|path") and the
// application with the target ("pid|path|target").
struct loopKeys {
  std::string app;
  std::string target;
};
loopKeys keysOf(const decision& d);

// One hold after a detected loop.
struct loopHold {
  base::TimePoint until;
  std::string kind;  // "self" or "burst"
};

// The burst counters and the holds, safe for concurrent use. A counter's fields are read
// and changed only under its own lock, which may be taken while the table's is held, never
// the reverse.
class loopTables {
 public:
  // Whether a hold is in force under the key; an ended hold met here is removed.
  bool held(const std::string& key, base::TimePoint now);
  // Stores the hold under the key; the later writer wins.
  void hold(const std::string& key, loopHold h);
  // Counts one connection under the key: a window older than kBurstWindow starts again;
  // true when this connection is above kBurstMax, which also starts the window again.
  bool count(const std::string& key, base::TimePoint now);
  // Drops counters whose window began more than kBurstWindow before now and ended holds.
  void prune(base::TimePoint now);

  size_t counters() const;
  size_t holds() const;

 private:
  struct counter {
    std::mutex mu;
    base::TimePoint start;
    int64_t n = 0;
  };
  mutable std::mutex hitsMu_;
  std::unordered_map<std::string, std::shared_ptr<counter>> hits_;
  mutable std::mutex holdsMu_;
  std::unordered_map<std::string, loopHold> holds_;
};

// This computer's own addresses at one moment; never changed once published.
struct addrSnapshot {
  base::TimePoint at;
  std::unordered_set<base::Addr> set;  // IPv4-mapped as IPv4, without zones
};

}  // namespace orvo::proxy::core

// The health table of an outbound set: per proxy, chain or group id, when it last worked,
// when it last failed, its last measured latency, the last failure's text and a note.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvo::proxy::outbound {

// One node's record. Times are the engine clock's (the zero time point: never; a row
// shown to users turns them into times of day); which of lastOK and lastFail is later is
// decided by the order of observation, so two observations in the same clock tick still
// count in the order they came.
struct nodeHealth {
  using Time = base::TimePoint;

  Time lastOK{};     // the last success
  Time lastFail{};   // the last failure
  Time checkedAt{};  // the last observation of either kind
  std::chrono::nanoseconds latency{};  // of the last successful probe; a failure keeps it
  std::string lastErr;                 // the text of the last failure
  std::string note;                    // a free note (the SSH host key)

  // "unknown" before any observation, "failed" while the last failure is later than the
  // last success, else "ok". No time limit.
  std::string_view status() const;
  // Whether the last failure is later than the last success.
  bool failing() const { return failSeq_ > okSeq_; }

 private:
  friend class healthTable;
  uint64_t okSeq_ = 0;    // order number of lastOK (0: never)
  uint64_t failSeq_ = 0;  // order number of lastFail (0: never)
};

// Records are created on their first write and never removed. Every operation takes the
// table's lock for its own lookup and update only; any task may call any of them.
class healthTable {
 public:
  healthTable() = default;

  // The outcome of a dial: a failure (err set) or a success.
  void observe(std::string_view id, const base::Error& err);
  // observe, unless the call was cancelled or the error is not the proxy's fault (an
  // outbound error of stage "target").
  void observeResult(const base::Call& call, std::string_view id, const base::Error& err);
  // observe, and on success the latency too.
  void measured(std::string_view id, std::chrono::nanoseconds latency, const base::Error& err);
  // Whether the last failure is later than the last success and less than window ago.
  bool failed(std::string_view id, std::chrono::nanoseconds window) const;
  // The last measured latency, when above 0 and the node is not failing.
  std::optional<std::chrono::nanoseconds> latency(std::string_view id) const;
  void note(std::string_view id, std::string text);
  // A copy of the record (a zero record when there is none).
  nodeHealth get(std::string_view id) const;

 private:
  nodeHealth& record(std::string_view id);  // under mu_
  void observeLocked(nodeHealth& h, const base::Error& err);

  mutable std::mutex mu_;
  uint64_t seq_ = 0;
  std::unordered_map<std::string, nodeHealth> nodes_;
};

// One row of the health list that the control channel shows.
struct Health {
  std::string ID;
  std::string Name;       // the node's display name
  std::string Kind;       // a proxy's type, or a group's
  std::string Status;     // "unknown", "failed" or "ok"
  bool Alive = false;     // Status is "ok"
  int64_t LatencyMs = 0;  // Latency in whole milliseconds, truncated
  std::string LastError;
  base::Time CheckedAt = base::kZeroTime;  // the last observation, as a time of day
  bool Failed = false;                     // failed recently
  std::string Active;                      // a policy group's member in use
  std::string Note;
  std::chrono::nanoseconds Latency{};  // kept beside the row, never written
};

template <class F>
void jsonFields(F& f, Health& h) {
  using base::json::kOmitEmpty;
  using base::json::kOmitZero;
  f.name("outbound.Health");
  f("id", h.ID);
  f("name", h.Name);
  f("kind", h.Kind);
  f("status", h.Status);
  f("alive", h.Alive);
  f("latencyMs", h.LatencyMs);
  f("lastError", h.LastError, kOmitEmpty);
  f("checkedAt", h.CheckedAt, kOmitZero);
  f("failed", h.Failed);
  f("active", h.Active, kOmitEmpty);
  f("note", h.Note, kOmitEmpty);
}

// An engine-clock time of the table as a time of day (kZeroTime for the zero time point):
// now's time of day minus its age.
base::Time timeOfDay(base::TimePoint t);

}  // namespace orvo::proxy::outbound

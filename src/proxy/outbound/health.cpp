/*
 * Keeps one health record per id in a map guarded by one mutex. Each observation stamps the time
 * and draws a number from a table-wide counter. failing() compares these numbers, so order of
 * arrival decides, not timestamps. failed() adds a time window on top, and latency() hides failing
 * nodes.
 */
#include "proxy/outbound/health.hpp"

#include <utility>

#include "base/clock.hpp"
#include "proxy/outbound/error.hpp"

namespace orvo::proxy::outbound {

std::string_view nodeHealth::status() const {
  if (okSeq_ == 0 && failSeq_ == 0) return "unknown";
  return failing() ? "failed" : "ok";
}

nodeHealth& healthTable::record(std::string_view id) {
  auto it = nodes_.find(std::string(id));
  // Only writers create records; failed, latency and get use find, so reading an unknown id adds
  // nothing.
  if (it == nodes_.end()) it = nodes_.emplace(std::string(id), nodeHealth{}).first;
  return it->second;
}

void healthTable::observeLocked(nodeHealth& h, const base::Error& err) {
  auto now = base::Clock::now();
  h.checkedAt = now;
  if (err) {
    h.lastFail = now;
    // One counter covers both kinds of observation, so a failure followed by a success in the same
    // clock tick still reads as ok.
    h.failSeq_ = ++seq_;
    h.lastErr = err.message();
  } else {
    h.lastOK = now;
    h.okSeq_ = ++seq_;
  }
}

void healthTable::observe(std::string_view id, const base::Error& err) {
  std::lock_guard lock(mu_);
  observeLocked(record(id), err);
}

void healthTable::observeResult(const base::Call& call, std::string_view id,
                                const base::Error& err) {
  if (base::is(call.err(), base::ErrCanceled())) return;
  // Failures that are not the proxy's fault are dropped, but successes are always recorded.
  if (err && !IsProxyFault(err)) return;
  observe(id, err);
}

void healthTable::measured(std::string_view id, std::chrono::nanoseconds latency,
                           const base::Error& err) {
  std::lock_guard lock(mu_);
  auto& h = record(id);
  observeLocked(h, err);
  // A failed probe keeps the previous latency; latency() hides it while the node is failing.
  if (!err) h.latency = latency;
}

bool healthTable::failed(std::string_view id, std::chrono::nanoseconds window) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(std::string(id));
  if (it == nodes_.end() || !it->second.failing()) return false;
  // Example: with a 300 s window, a failure 100 s ago counts and one 400 s ago does not.
  return base::Clock::now() - it->second.lastFail < window;
}

std::optional<std::chrono::nanoseconds> healthTable::latency(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(std::string(id));
  if (it == nodes_.end() || it->second.latency <= std::chrono::nanoseconds::zero() ||
      it->second.failing()) {
    return std::nullopt;
  }
  return it->second.latency;
}

void healthTable::note(std::string_view id, std::string text) {
  std::lock_guard lock(mu_);
  record(id).note = std::move(text);
}

nodeHealth healthTable::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(std::string(id));
  return it == nodes_.end() ? nodeHealth{} : it->second;
}

base::Time timeOfDay(base::TimePoint t) {
  if (t == base::TimePoint{}) return base::kZeroTime;
  auto age = std::chrono::duration_cast<base::Time::duration>(base::Clock::now() - t);
  return base::wallNow() - age;
}

}  // namespace orvo::proxy::outbound

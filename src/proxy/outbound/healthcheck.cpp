#include "proxy/outbound/healthcheck.hpp"

#include <algorithm>

#include "base/sync.hpp"
#include "proxy/outbound/build.hpp"
#include "proxy/outbound/probe.hpp"

namespace orvo::proxy::outbound {

using namespace std::chrono_literals;

namespace {

// The window in which a proxy that failed counts as failed in its row.
constexpr base::Duration kProxyFailWindow = 5min;

int64_t wholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One member's probe within a check; the permit is its place among the check's probes, and
// slots keeps the semaphore it belongs to.
base::Task<void> probeMember(SetCorePtr core, std::shared_ptr<policyDialer> g, member m,
                             std::string url, base::Call check,
                             [[maybe_unused]] std::shared_ptr<base::AsyncSemaphore> slots,
                             base::AsyncSemaphore::Permit slot) {
  healthTable& table = core->health();
  bool wasFailed = table.failed(m.id, g->interval());
  auto [probeCall, cancel] = check.withTimeout(core->options().ProbeTimeout);
  probeCall = withHopTimeout(probeCall, g->timeout());
  auto r = co_await probeHTTP(probeCall, m.d, url, core->options().RootCAs);
  cancel();
  if (!r.err) r.err = probeVerdict(r.status);
  slot.release();
  if (check.done()) co_return;  // a stopped check records nothing
  table.measured(m.id, r.latency, r.err);
  if (wasFailed && !r.err) {
    core->logf("({}) {} is working again ({} ms)", g->Name(), m.d->Name(), wholeMillis(r.latency));
  }
}

}  // namespace

base::Task<void> checkGroup(SetCorePtr core, std::shared_ptr<policyDialer> g, std::string url,
                            base::Call call) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the probes: a check whose wait is cut short leaves them their permits.
  auto slots = std::make_shared<base::AsyncSemaphore>(kProbesPerCheck);
  base::TaskGroup probes(call);
  for (const member& m : g->members()) {
    auto slot = co_await call.bound(slots->acquire());
    if (!slot) break;
    probes.spawn(ex, "health probe of " + m.id,
                 probeMember(core, g, m, url, call, slots, std::move(*slot)));
  }
  co_await probes.join();
  if (call.done() || g->group().Type != "urltest") co_return;
  // The URL-test order runs the pick among the members that did not fail recently.
  (void)g->order(call, "", false);
}

base::Task<void> checkGroupEvery(SetCorePtr core, std::shared_ptr<policyDialer> g, std::string url,
                                 base::Call call) {
  for (;;) {
    co_await checkGroup(core, g, url, call);
    auto slept = co_await base::sleepFor(call, g->interval());
    if (!slept) co_return;
  }
}

// ---- the set's rows, latency tests and checks ----

std::shared_ptr<policyDialer> Set::policyOf(const std::string& id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return nullptr;
  return std::dynamic_pointer_cast<policyDialer>(it->second);
}

namespace {

// The member a policy group uses now.
std::string activeMember(const policyDialer& g, groupState& st) {
  const std::string& type = g.group().Type;
  if (type == "select") {
    auto m = g.selectedMember();
    return m ? m->id : std::string();
  }
  if (type != "urltest" && type != "failover") return {};
  // For a URL-test group this runs the pick, which may switch the member and log it.
  auto healthy = g.order(base::Call(), "", false).first;
  if (!healthy.empty()) return healthy.front().id;
  if (type == "urltest") return {};
  std::lock_guard lock(st.mu);
  return st.current;
}

// A policy group's status, given its own record's.
std::string groupStatus(const policyDialer& g, const healthTable& table, std::string own) {
  const auto& ms = g.members();
  if (g.group().Type == "select") {
    auto m = g.selectedMember();
    if (!m) return own;
    std::string mine(table.get(m->id).status());
    return mine == "unknown" ? own : mine;
  }
  bool anyOK = std::any_of(ms.begin(), ms.end(),
                           [&](const member& m) { return table.get(m.id).status() == "ok"; });
  if (anyOK) return "ok";
  bool allFailed = !ms.empty() && std::all_of(ms.begin(), ms.end(), [&](const member& m) {
    return table.failed(m.id, g.interval());
  });
  if (allFailed && !g.group().DirectIfAllFail) return "failed";
  return own;
}

}  // namespace

outbound::Health Set::healthOf(const std::string& id) const {
  const healthTable& table = core_->health();
  nodeHealth rec = table.get(id);
  outbound::Health h;
  h.ID = id;
  if (auto node = Get(id)) h.Name = node->Name();
  h.Status = std::string(rec.status());
  h.LastError = rec.lastErr;
  h.CheckedAt = timeOfDay(rec.checkedAt);
  h.Latency = rec.latency;
  h.Note = rec.note;
  if (auto p = proxies_.find(id); p != proxies_.end()) {
    h.Kind = p->second.Type;
    h.Failed = table.failed(id, kProxyFailWindow);
  } else if (auto g = groups_.find(id); g != groups_.end()) {
    h.Kind = g->second.Type;
    if (auto pd = policyOf(id)) {
      h.Failed = table.failed(id, pd->interval());
      h.Active = activeMember(*pd, *states_.at(id));
      if (h.Kind != "select" || h.Status == "unknown") h.Status = groupStatus(*pd, table, h.Status);
      if (h.Latency == std::chrono::nanoseconds::zero() && !h.Active.empty()) {
        h.Latency = table.get(h.Active).latency;
      }
    }
  }
  h.Alive = h.Status == "ok";
  h.LatencyMs = wholeMillis(h.Latency);
  return h;
}

std::vector<outbound::Health> Set::Health() const {
  std::vector<outbound::Health> rows;
  rows.reserve(order_.size());
  for (const auto& id : order_) rows.push_back(healthOf(id));
  return rows;
}

base::Task<base::Result<std::chrono::nanoseconds>> Set::TestLatency(base::Call call, std::string id,
                                                                    std::string url) {
  auto node = Get(id);
  if (!node) co_return base::fail(base::errorf("unknown proxy or group {}", base::quote(id)));
  if (url.empty()) url = testURL(id);
  base::Call::CancelFn cancel = [] {};
  if (!call.deadline()) std::tie(call, cancel) = call.withTimeout(core_->options().ProbeTimeout);
  auto r = co_await probeHTTP(call, node, url, core_->options().RootCAs);
  // A deadline that passed counts as a failure; a cancelled test tells nothing. (Judged
  // before the time-out of our own is released, which cancels it.)
  bool cancelled = base::is(call.err(), base::ErrCanceled());
  cancel();
  if (!r.err) r.err = probeVerdict(r.status);
  if (!cancelled) core_->health().measured(id, r.latency, r.err);
  if (r.err) co_return base::fail(r.err);
  co_return r.latency;
}

void Set::StartHealthChecks(asio::any_io_executor ex, base::Call call) {
  std::lock_guard lock(checksMu_);
  if (!core_->checkOpen()) return;
  if (checks_) {
    checks_->cancelAll();
    stoppedChecks_.push_back(std::move(checks_));
  }
  std::erase_if(stoppedChecks_, [](const auto& g) { return g->running() == 0; });
  checks_ = std::make_shared<base::TaskGroup>(call);
  for (const auto& id : order_) {
    auto g = groups_.find(id);
    if (g == groups_.end()) continue;
    if (g->second.Type == "select" && g->second.TestURL.empty()) continue;
    auto pd = policyOf(id);
    if (!pd) continue;  // a chain
    checks_->spawn(ex, "health checks of " + id,
                   checkGroupEvery(core_, std::move(pd), testURL(id), checks_->call()));
  }
}

base::Task<void> Set::stopHealthChecks() {
  std::vector<std::shared_ptr<base::TaskGroup>> groups;
  {
    std::lock_guard lock(checksMu_);
    groups = std::move(stoppedChecks_);
    stoppedChecks_.clear();
    if (checks_) groups.push_back(std::move(checks_));
  }
  for (const auto& g : groups) g->cancelAll();
  for (const auto& g : groups) co_await g->join();
}

}  // namespace orvo::proxy::outbound

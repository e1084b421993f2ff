/*
 * Builds the dialers for chains and policy groups. A chain dials through its inner dialer and puts
 * its name at the front of the stream's route. A "select" group dials its hand-picked member.
 * Other group types build an attemptPlan: order() splits the members into healthy and recently
 * failed ones using the health table, then sorts the healthy ones by latency or by the balancing
 * strategy. DialContext or ListenPacket tries the planned members in turn and may end with the
 * direct path through fwd_. All instances of a group share one groupState.
 */
#include "proxy/outbound/group.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <tuple>
#include <utility>

#include "base/text.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/proxy.hpp"
#include "proxy/outbound/target.hpp"

namespace orvo::proxy::outbound {

using namespace std::chrono_literals;

namespace {

// The tag of a stream that a chain or group hands back: its name before the route the
// stream already has. direct: a route that adds nothing reads [name, "Direct"] (the chain's
// last hop or the group's fallback was the direct path).
base::StreamPtr routeThrough(const std::string& name, base::StreamPtr s, bool direct) {
  // A stream without a route gives just [name]. Example: name "G" over a stream routed ["hk"]
  // gives ["G", "hk"].
  auto route = prefixRoute(name, RouteOf(s.get()).value_or(std::vector<std::string>{}));
  // Size 1 means the inner dialer added no hop, so with direct set the route reads ["G",
  // "Direct"].
  if (direct && route.size() == 1) route.push_back("Direct");
  return withRoute(std::move(s), std::move(route));
}

// Rotated to start at position n.
std::vector<member> rotated(std::vector<member> list, size_t n) {
  // The offset is taken modulo the size, so a counter of any size fits: [a, b, c] with n = 4 gives
  // [b, c, a]. The list must not be empty; balance only calls this with two or more members.
  std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n % list.size()),
              list.end());
  return list;
}

size_t randomIndex(size_t n) {
  // Each thread has one generator, seeded once, so concurrent dials need no lock around it.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

std::vector<std::string> prefixRoute(std::string name, const std::vector<std::string>& route) {
  std::vector<std::string> out;
  out.reserve(route.size() + 1);
  out.push_back(std::move(name));
  out.insert(out.end(), route.begin(), route.end());
  return out;
}

base::Error joinErrors(std::vector<base::Error> errs) {
  // A single failure comes back as it is, with no wrapping layer; the failures "a" and "b" give
  // the text "a; b", wrapping both.
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "; ";
    text += e.message();
  }
  return base::Error::Wrapping(std::move(text), std::move(errs));
}

uint64_t mix64(uint64_t h) {
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

uint64_t rendezvousScore(std::string_view key, std::string_view id) {
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&h](std::string_view bytes) {
    for (unsigned char c : bytes) h = (h ^ c) * kPrime;
  };
  add(key);
  // Multiplying by the prime is what hashing a zero byte does, since h ^ 0 is h. The separator
  // keeps key "ab" with id "c" apart from key "a" with id "bc".
  h *= kPrime;  // one zero byte between the key and the id
  add(id);
  return mix64(h);
}

// ---- chains ----

chainDialer::chainDialer(SetCorePtr s, std::string id, std::string name, DialerPtr inner,
                         bool empty, bool root)
    : s_(std::move(s)),
      id_(std::move(id)),
      name_(std::move(name)),
      inner_(std::move(inner)),
      empty_(empty),
      root_(root) {}

base::Task<base::Result<base::StreamPtr>> chainDialer::DialContext(base::Call call,
                                                                   std::string network,
                                                                   std::string address) {
  if (auto open = s_->checkOpen(); !open) co_return base::fail(open.error());
  auto c = co_await inner_->DialContext(call, network, address);
  // observeResult drops the outcome when the call was cancelled or the error is the destination's
  // fault. So only proxy failures count against the chain's id.
  if (root_) s_->health().observeResult(call, id_, c ? base::Error() : c.error());
  if (!c) co_return c;
  co_return routeThrough(name_, std::move(*c), true);
}

base::Task<base::Result<PacketConnPtr>> chainDialer::ListenPacket(base::Call call) {
  if (auto open = s_->checkOpen(); !open) co_return base::fail(open.error());
  if (!inner_->SupportsUDP()) co_return base::fail(errUDPUnsupported());
  co_return co_await inner_->ListenPacket(call);
}

// ---- policy groups ----

policyDialer::policyDialer(SetCorePtr s, model::Group g, std::string name,
                           std::shared_ptr<groupState> st, DialerPtr fwd, bool root,
                           std::vector<member> members)
    : s_(std::move(s)),
      g_(std::move(g)),
      name_(std::move(name)),
      st_(std::move(st)),
      fwd_(std::move(fwd)),
      root_(root),
      members_(std::move(members)),
      timeout_(isSelect()        ? base::Duration::zero()
               : g_.Timeout <= 0 ? base::Duration(5s)
                                 : base::Duration(std::chrono::milliseconds(g_.Timeout))),
      interval_(g_.Interval <= 0 ? base::Duration(300s)
                                 : base::Duration(std::chrono::seconds(g_.Interval))),
      local_(root ? nullptr : std::make_shared<healthTable>()) {}

// Root instances write straight into the set's table. Any other instance keeps its own table, so
// results of members reached through another hop stay out of the set's.
healthTable& policyDialer::health() const { return local_ ? *local_ : s_->health(); }

std::string policyDialer::memberName(const std::string& id) const {
  for (const auto& m : members_) {
    if (m.id == id) return m.d->Name();
  }
  return id;
}

std::optional<member> policyDialer::selectedMember() const {
  std::string sel;
  {
    std::lock_guard lock(st_->mu);
    sel = st_->selected;
  }
  if (members_.empty()) return std::nullopt;
  for (const auto& m : members_) {
    if (m.id == sel) return m;
  }
  // A selection that names no member of this instance, an empty one included, falls back to the
  // first member in configured order.
  return members_.front();
}

bool policyDialer::SupportsUDP() const {
  // A select group can serve UDP only through its chosen member; other types can when any member
  // can.
  if (isSelect()) {
    auto m = selectedMember();
    return m && m->d->SupportsUDP();
  }
  return std::any_of(members_.begin(), members_.end(),
                     [](const member& m) { return m.d->SupportsUDP(); });
}

bool policyDialer::directFallback(const base::Call& call) const {
  if (!g_.DirectIfAllFail) return false;
  // A group inside a chain falls back through the hop before it, which the kill switch
  // does not forbid.
  return !root_ || DirectFallbackAllowed(call);
}

std::pair<std::vector<member>, std::vector<member>> policyDialer::order(
    const base::Call& call, std::string_view address, bool udp) const {
  std::vector<member> healthy, failed;
  for (const auto& m : members_) {
    if (udp && !m.d->SupportsUDP()) continue;
    (health().failed(m.id, interval_) ? failed : healthy).push_back(m);
  }
  // Only the healthy list is reordered here; failover and unknown types keep configured order, and
  // the failed list is never reordered.
  if (g_.Type == "urltest") {
    healthy = byLatency(std::move(healthy));
  } else if (g_.Type == "loadbalance") {
    healthy = balance(call, address, std::move(healthy));
  }
  return {std::move(healthy), std::move(failed)};
}

std::vector<member> policyDialer::byLatency(std::vector<member> list) const {
  if (list.empty()) return list;
  std::string picked = pick(list);
  constexpr auto kUnmeasured = base::Duration((int64_t{1} << 62) - 1);
  std::vector<std::pair<base::Duration, member>> keyed;
  keyed.reserve(list.size());
  for (auto& m : list) {
    // The picked member gets the smallest duration, so it sorts first whatever its latency.
    // Example: a at 80 ms, b unmeasured, c at 40 ms, with b picked, gives [b, c, a].
    auto l = m.id == picked ? base::Duration::min() : s_->health().latency(m.id).value_or(kUnmeasured);
    keyed.emplace_back(l, std::move(m));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<member> out;
  out.reserve(keyed.size());
  for (auto& [l, m] : keyed) out.push_back(std::move(m));
  return out;
}

std::string policyDialer::pick(const std::vector<member>& list) const {
  const healthTable& shared = s_->health();
  std::optional<base::Duration> bestLatency;
  const member* best = nullptr;
  for (const auto& m : list) {
    auto l = shared.latency(m.id);
    // Strict less-than keeps the earliest member on a tie. A member with no latency, or a failing
    // one, is never a candidate.
    if (l && (!bestLatency || *l < *bestLatency)) {
      bestLatency = l;
      best = &m;
    }
  }
  std::lock_guard lock(st_->mu);
  const std::string prev = st_->current;
  bool inList = std::any_of(list.begin(), list.end(),
                            [&prev](const member& m) { return m.id == prev; });
  std::string next = prev;
  if (best) {
    auto tolerance = std::chrono::milliseconds(g_.Tolerance);
    auto mine = inList ? shared.latency(prev) : std::nullopt;
    // The current member stays unless it has no latency, is not in the list, or is slower than the
    // fastest plus the tolerance. Example: current 120 ms and fastest 100 ms; a tolerance of 50
    // keeps it (120 <= 150), a tolerance of 10 switches (120 > 110).
    if (!mine || *mine > *bestLatency + tolerance) next = best->id;
  } else if (!inList && !list.empty()) {
    // When no latency is known, a current member still in the list stays; otherwise the first
    // healthy member is taken.
    next = list.front().id;
  }
  if (next != prev) {
    if (!prev.empty()) {
      s_->logf("({}) URL test - New active proxy is {}", name_, memberName(next));
    }
    st_->current = next;
  }
  return next;
}

std::vector<member> policyDialer::balance(const base::Call& call, std::string_view address,
                                          std::vector<member> list) const {
  // With zero or one member there is nothing to reorder, and this check also keeps rotated and
  // randomIndex away from an empty list.
  if (list.size() < 2) return list;
  std::string strategy = base::toLowerUnicode(g_.Strategy);
  if (strategy == "round-robin" || strategy == "roundrobin") {
    // The counter lives in groupState, so all instances of the group share one rotation. With 3
    // members and n = 7, the list starts at index 1.
    uint64_t n = st_->rr.fetch_add(1);
    return rotated(std::move(list), static_cast<size_t>(n % list.size()));
  }
  std::optional<std::string> key;
  if (strategy == "sticky-process" || strategy == "sticky") {
    Meta meta = MetaFrom(call);
    if (meta.PID > 0) {
      key = "pid:" + std::to_string(meta.PID);
    } else if (!meta.Process.empty()) {
      key = "proc:" + meta.Process;
    }
  } else if (strategy == "consistent-hash" || strategy == "consistenthash") {
    std::string host = MetaFrom(call).Host;
    if (host.empty()) {
      // When the call's metadata has no host, the host part of the target address is used.
      // Lowercasing makes hosts that differ only in case pick the same member.
      if (auto t = parseTarget(address)) host = t->hostString();
    }
    key = "host:" + base::toLowerUnicode(host);
  }
  if (key) return rendezvous(*key, std::move(list));
  // Unknown strategies, and sticky calls with no process information, start at a random member.
  return rotated(std::move(list), randomIndex(list.size()));
}

std::vector<member> policyDialer::rendezvous(std::string_view key, std::vector<member> list) {
  std::vector<std::pair<uint64_t, member>> scored;
  scored.reserve(list.size());
  for (auto& m : list) {
    // Each score depends only on the key and this member's id. So removing a member leaves the
    // others' relative order unchanged, and only keys that ranked it first move.
    uint64_t score = rendezvousScore(key, m.id);
    scored.emplace_back(score, std::move(m));
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<member> out;
  out.reserve(scored.size());
  for (auto& [s, m] : scored) out.push_back(std::move(m));
  return out;
}

void policyDialer::activate(const std::string& id) const {
  // Load-balancing groups choose per connection, so they never record a current member.
  if (g_.Type == "loadbalance") return;
  std::string prev;
  {
    std::lock_guard lock(st_->mu);
    prev = std::exchange(st_->current, id);
  }
  if (prev == id) return;
  if (id.empty()) {
    s_->logf("({}) all members failed: connecting directly", name_);
    return;
  }
  bool notFirst = !members_.empty() && members_.front().id != id;
  // A change away from a previous member is logged. A failover group also logs its first use when
  // that member is not its first one.
  if (!prev.empty() || (g_.Type == "failover" && notFirst)) {
    s_->logf("({}) Failover - New active proxy is {}", name_, memberName(id));
  }
}

void policyDialer::memberFailed(const member& m, const base::Error& err, bool wasFailing) const {
  health().observe(m.id, err);
  // A member that was already failing is recorded again but not logged, so a dead member logs once
  // per run of failures.
  if (!wasFailing) s_->logf("({}) {} failed: {}", name_, m.d->Name(), err.message());
}

// The call bounded by the set's connect time-out (released when the plan goes), the call
// of each attempt (with the per-member time-out), the members to try in order, and whether
// the direct path comes after them.
struct policyDialer::attemptPlan {
  attemptPlan() = default;
  attemptPlan(const attemptPlan&) = delete;
  attemptPlan& operator=(const attemptPlan&) = delete;
  // The moved-from plan's release is set to null, so only one of the two destructors runs it.
  attemptPlan(attemptPlan&& o) noexcept
      : bounded(std::move(o.bounded)),
        release(std::exchange(o.release, nullptr)),
        attemptCall(std::move(o.attemptCall)),
        attempts(std::move(o.attempts)),
        fallback(o.fallback) {}
  ~attemptPlan() {
    if (release) release();
  }

  base::Call bounded;
  base::Call::CancelFn release;
  base::Call attemptCall;
  std::vector<member> attempts;
  bool fallback = false;
};

policyDialer::attemptPlan policyDialer::plan(const base::Call& call, std::string_view address,
                                             bool udp) const {
  attemptPlan p;
  std::tie(p.bounded, p.release) = s_->bound(call);
  auto [healthy, failed] = order(p.bounded, address, udp);
  p.fallback = directFallback(call);
  p.attempts = std::move(healthy);
  // With the direct path to fall back on, members that failed recently are left out.
  if (!p.fallback) p.attempts.insert(p.attempts.end(), failed.begin(), failed.end());
  p.attemptCall = withHopTimeout(p.bounded, timeout_);
  return p;
}

base::Error policyDialer::allFailed(std::vector<base::Error> errs) const {
  if (errs.empty()) {
    return makeError(
        {.Proxy = name_, .Stage = Stage::Connect, .Msg = "the group has no usable members"});
  }
  return makeError({.Proxy = name_,
                    .Stage = Stage::Connect,
                    .Msg = "every member failed",
                    .Err = joinErrors(std::move(errs))});
}

base::Task<base::Result<base::StreamPtr>> policyDialer::DialContext(base::Call call,
                                                                    std::string network,
                                                                    std::string address) {
  if (auto open = s_->checkOpen(); !open) co_return base::fail(open.error());
  // A select group has no failover: its one member is dialled with the caller's call and no member
  // time-out.
  if (isSelect()) {
    auto m = selectedMember();
    if (!m) {
      co_return base::fail(makeError({.Proxy = name_,
                                      .Stage = Stage::Connect,
                                      .Msg = "the group has no enabled members"}));
    }
    auto c = co_await m->d->DialContext(call, network, address);
    base::Error err = c ? base::Error() : c.error();
    health().observeResult(call, m->id, err);
    if (root_) s_->health().observeResult(call, g_.ID, err);
    if (!c) co_return c;
    co_return routeThrough(name_, std::move(*c), false);
  }

  attemptPlan p = plan(call, address, false);
  const base::Call& bounded = p.bounded;
  std::vector<base::Error> errs;
  for (const auto& m : p.attempts) {
    bool wasFailing = health().failed(m.id, interval_);
    auto c = co_await m.d->DialContext(p.attemptCall, network, address);
    if (c) {
      health().observe(m.id, {});
      activate(m.id);
      if (root_) s_->health().observe(g_.ID, {});
      co_return routeThrough(name_, std::move(*c), false);
    }
    errs.push_back(c.error());
    // The connect time-out or the caller ended the whole dial. The remaining members and the
    // fallback are skipped, and the errors so far are reported.
    if (bounded.done()) break;
    // The destination's own failure, or the caller giving up: no other member would do
    // better.
    if (!IsProxyFault(c.error())) co_return base::fail(c.error());
    // Only proxy faults mark the member as failed and move on to the next member.
    memberFailed(m, c.error(), wasFailing);
  }

  if (p.fallback && !bounded.done()) {
    auto c = co_await fwd_->DialContext(bounded, network, address);
    if (!c) {
      // A DialError is passed back unchanged; any other error is wrapped as a target-stage failure
      // of this group.
      if (base::as<DialError>(c.error())) co_return c;
      co_return base::fail(makeError({.Proxy = name_,
                                      .Stage = Stage::Target,
                                      .Reason = netReason(c.error()),
                                      .Msg = "every member failed, and so did the direct connection",
                                      .Err = c.error()}));
    }
    activate("");
    co_return routeThrough(name_, std::move(*c), true);
  }

  base::Error err = allFailed(std::move(errs));
  // A cancelled call or an error that is not the proxy's fault is not recorded against the group.
  if (root_) s_->health().observeResult(bounded, g_.ID, err);
  co_return base::fail(err);
}

base::Task<base::Result<PacketConnPtr>> policyDialer::ListenPacket(base::Call call) {
  if (auto open = s_->checkOpen(); !open) co_return base::fail(open.error());
  if (isSelect()) {
    auto m = selectedMember();
    if (!m || !m->d->SupportsUDP()) co_return base::fail(errUDPUnsupported());
    co_return co_await m->d->ListenPacket(call);
  }
  // This is checked before planning, so a group with no UDP-capable member gets the
  // UDP-unsupported error instead of "no usable members".
  if (!SupportsUDP()) co_return base::fail(errUDPUnsupported());

  attemptPlan p = plan(call, "", true);
  std::vector<base::Error> errs;
  for (const auto& m : p.attempts) {
    bool wasFailing = health().failed(m.id, interval_);
    auto pc = co_await m.d->ListenPacket(p.attemptCall);
    // A socket comes back as it is, with no route tag and no change of the current member.
    if (pc) co_return pc;
    errs.push_back(pc.error());
    if (p.bounded.done()) break;
    // Unlike the stream path, an error that is not the proxy's fault does not stop the loop. The
    // next member is still tried, but this one is not marked as failed.
    if (IsProxyFault(pc.error())) memberFailed(m, pc.error(), wasFailing);
  }
  if (p.fallback && !p.bounded.done()) co_return co_await fwd_->ListenPacket(p.bounded);
  co_return base::fail(allFailed(std::move(errs)));
}

}  // namespace orvo::proxy::outbound

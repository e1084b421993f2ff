// Chains and policy groups: a chain dials through its hops one after another; a policy
// group ("select", "urltest", "failover", "loadbalance") picks one member per connection,
// skips members that failed recently, tries the others in turn and may fall back to the
// direct path. Both tag what they return with their route.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "proxy/model/profile.hpp"
#include "proxy/outbound/dialer.hpp"
#include "proxy/outbound/health.hpp"
#include "proxy/outbound/outbound.hpp"

namespace orvo::proxy::outbound {

// ---- routes and errors ----

// [name] followed by route.
std::vector<std::string> prefixRoute(std::string name, const std::vector<std::string>& route);

// One error for several failures: the only one unchanged, or an error whose text joins
// all of theirs with "; " and that wraps them all, in order.
base::Error joinErrors(std::vector<base::Error> errs);

// ---- load balancing ----

// The SplitMix64 finaliser.
uint64_t mix64(uint64_t h);
// The score of a member for a key: FNV-1a 64 over the key, one zero byte and the member's
// id, finished with mix64.
uint64_t rendezvousScore(std::string_view key, std::string_view id);

// ---- chains ----

// A chain: its last hop, built over the hops before it. An empty chain dials through its
// own forwarder.
class chainDialer final : public Dialer {
 public:
  // root: built over the set's direct path; only then are its results recorded in the
  // set's health table under its id.
  chainDialer(SetCorePtr s, std::string id, std::string name, DialerPtr inner, bool empty,
              bool root);

  base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call, std::string network,
                                                        std::string address) override;
  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call) override;
  std::string Name() const override { return name_; }
  bool SupportsUDP() const override { return inner_->SupportsUDP(); }

  // Whether the chain has no hop at all.
  bool empty() const { return empty_; }

 private:
  SetCorePtr s_;
  std::string id_;
  std::string name_;
  DialerPtr inner_;
  bool empty_;
  bool root_;
};

// ---- policy groups ----

// The state of a group id, shared by every instance of the group.
struct groupState {
  explicit groupState(std::string sel) : selected(std::move(sel)) {}

  std::mutex mu;         // guards selected and current
  std::string selected;  // the member chosen by hand ("select")
  std::string current;   // the member that served last or that the URL test picked; "" none
  std::atomic<uint64_t> rr{0};  // the round-robin counter
};

// One member of a group instance: its id and its dialer.
struct member {
  std::string id;
  DialerPtr d;
};

class policyDialer final : public Dialer {
 public:
  // g: the group's record (type, settings); members: its enabled members in order, built
  // over fwd, which is also the path of the direct fallback. root: fwd is the set's direct
  // path; an instance that is not root keeps its members' results in a table of its own,
  // while latencies always come from the set's table.
  policyDialer(SetCorePtr s, model::Group g, std::string name, std::shared_ptr<groupState> st,
               DialerPtr fwd, bool root, std::vector<member> members);

  base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call, std::string network,
                                                        std::string address) override;
  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call) override;
  std::string Name() const override { return name_; }
  bool SupportsUDP() const override;

  // The per-member time-out (zero: none, for "select") and the window in which a failed
  // member counts as recently failed (also the health checks' period).
  base::Duration timeout() const { return timeout_; }
  base::Duration interval() const { return interval_; }
  const std::vector<member>& members() const { return members_; }
  // The group's record (type, settings).
  const model::Group& group() const { return g_; }

  // The member chosen by hand, else the first member; nullopt without members.
  std::optional<member> selectedMember() const;
  // The members worth trying for a stream to address (or a datagram socket, udp), in two
  // lists: the healthy ones in the order of the group's type, and the recently failed
  // ones in configured order.
  std::pair<std::vector<member>, std::vector<member>> order(const base::Call& call,
                                                            std::string_view address,
                                                            bool udp) const;
  // The URL-test order: the picked member first, then by ascending latency (members
  // without one last, in configured order).
  std::vector<member> byLatency(std::vector<member> list) const;
  // The URL-test choice: the current member while it is within the tolerance of the
  // fastest, else the fastest; logged when it changes.
  std::string pick(const std::vector<member>& list) const;
  // The load-balancing order of the group's strategy.
  std::vector<member> balance(const base::Call& call, std::string_view address,
                              std::vector<member> list) const;
  // Sorted by rendezvousScore of key, highest first (stable).
  static std::vector<member> rendezvous(std::string_view key, std::vector<member> list);

 private:
  struct attemptPlan;
  // What a dial of a group other than "select" tries, in order.
  attemptPlan plan(const base::Call& call, std::string_view address, bool udp) const;
  // The table members' results go to and recent failures are read from.
  healthTable& health() const;
  bool directFallback(const base::Call& call) const;
  void activate(const std::string& id) const;
  // Records a member's failure and logs it unless the member was failing already when the
  // attempt began (judged then, as a proxy member records its own failure in the shared
  // table before the group hears of it).
  void memberFailed(const member& m, const base::Error& err, bool wasFailing) const;
  base::Error allFailed(std::vector<base::Error> errs) const;
  std::string memberName(const std::string& id) const;
  bool isSelect() const { return g_.Type == "select"; }

  SetCorePtr s_;
  model::Group g_;
  std::string name_;
  std::shared_ptr<groupState> st_;
  DialerPtr fwd_;
  bool root_;
  std::vector<member> members_;
  base::Duration timeout_;
  base::Duration interval_;
  std::shared_ptr<healthTable> local_;  // instances that are not root only
};

}  // namespace orvo::proxy::outbound

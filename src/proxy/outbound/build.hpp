// The outbound set built from a profile: the package's fixed tables (group types,
// load-balancing strategies, proxy kinds, Shadowsocks ciphers), the check of a profile's
// proxies and groups, and the Set with one ready dialer per proxy, chain and group.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "proxy/model/profile.hpp"
#include "proxy/outbound/dialer.hpp"
#include "proxy/outbound/group.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/outbound/ssh.hpp"

namespace orvo::proxy::outbound {

// ---- fixed tables ----

// "chain", "failover", "loadbalance", "select", "urltest".
bool isGroupType(std::string_view type);
// A load-balancing strategy, already in lower case: "", "random", "round-robin",
// "roundrobin", "consistent-hash", "consistenthash", "sticky-process", "sticky".
bool isStrategy(std::string_view lowered);
// "socks4", "socks5", "https", "http", "shadowsocks", "trojan", "ssh", exactly so.
bool isProxyKind(std::string_view type);

// A Shadowsocks AEAD cipher.
struct ssCipher {
  enum class AEAD { AESGCM, ChaCha20Poly1305 };
  std::string_view name;
  size_t keyLen;  // key and salt length in bytes
  AEAD aead;
};
// The cipher names in table order: aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305.
const std::vector<std::string>& SSCiphers();
// The cipher of a name or alias, after trimming and lower-casing; null when unknown.
const ssCipher* lookupSSCipher(std::string_view name);

// The group's name, or its id when the name is empty: its display name everywhere.
std::string groupName(const model::Group& g);
// The group's members (none when absent).
const std::vector<model::Member>& membersOf(const model::Group& g);

// ---- validation ----

// What the check of a profile found, and the SSH sign-in methods it prepared.
struct profileCheck {
  std::vector<std::string> errors;  // in the order found
  std::unordered_map<std::string, sshMethods> sshAuth;  // by SSH proxy id
};

// The check of a profile's proxies and groups: every error in profile order; a cycle of
// groups reported alone once everything else passed; then the chain rules.
profileCheck validate(const model::Profile& p);
// ok, or one error with every problem found, one per line.
base::Status Validate(const model::Profile& p);
// The problems of one proxy's settings (texts without prefix); the SSH sign-in methods go
// to ssh when they could be prepared.
std::vector<std::string> validateProxy(const model::Proxy& p, std::optional<sshMethods>* ssh);
// The problems of one group's settings against the ids in use (texts without prefix).
std::vector<std::string> validateGroup(const std::unordered_set<std::string>& ids,
                                       const model::Group& g);
// A cycle of groups that contain each other (members enabled or not): the ids from the
// first group of the cycle on, that group again at the end; empty when there is none.
std::vector<std::string> findCycle(
    const std::vector<model::Group>& groups,
    const std::unordered_map<std::string, const model::Group*>& byID);

// The proxies and groups of a profile by id, for the rules of chains.
struct chainInfo {
  std::unordered_map<std::string, const model::Proxy*> proxies;
  std::unordered_map<std::string, const model::Group*> groups;

  // The proxies that can be the first (first) or the last proxy a node reaches, each once,
  // in member order. Worked out once per node and kept: fill the two maps first.
  std::vector<const model::Proxy*> ends(const std::string& id, bool first) const;
  // The hop rules of one chain: an HTTP proxy must be last; SOCKS4 cannot reach IPv6.
  std::vector<std::string> check(const model::Group& chain) const;

 private:
  struct nodeEnds {
    bool done = false;  // false while its members are being worked out
    std::vector<const model::Proxy*> proxies;
  };
  // The ends worked out so far, by node id (keys point into the maps' own ids).
  mutable std::unordered_map<std::string_view, nodeEnds> firstEnds_;
  mutable std::unordered_map<std::string_view, nodeEnds> lastEnds_;
};

// ---- the set ----

// The dialers of a profile's proxies, chains and groups, sharing one health table. Built
// once; afterwards any number of tasks dial through it at once. Close it when it is
// replaced: later dials fail with errSetClosed().
class Set {
 public:
  // Checks the profile (failing with every problem, one per line) and builds a dialer for
  // every proxy and group id. base null: the system's sockets and resolver.
  static base::Result<std::shared_ptr<Set>> Build(BasePtr base, const model::Profile& profile,
                                                  Options opts);

  // The dialer of a proxy, chain or group id over the direct path; null when unknown.
  DialerPtr Get(std::string_view id) const;
  // Switches a "select" group to one of its enabled members, until the set is replaced.
  base::Status Select(std::string_view group, std::string_view member);
  // Marks the set closed and stops its background work; later calls do nothing.
  base::Task<void> Close();

  // The ids of the proxies in profile order, then those of the groups.
  const std::vector<std::string>& order() const { return order_; }
  const Options& options() const { return core_->options(); }
  healthTable& health() const { return core_->health(); }
  // The URL a group's checks fetch: its own test URL, else the set's.
  std::string testURL(std::string_view id) const;

  // One health row per node, in node order.
  std::vector<outbound::Health> Health() const;
  // Probes one node through url (empty: the node's test URL) and records the outcome,
  // unless the call was cancelled. A call without a deadline gets the probe time-out.
  base::Task<base::Result<std::chrono::nanoseconds>> TestLatency(base::Call call, std::string id,
                                                                 std::string url);
  // Starts the policy groups' periodic checks on ex, one task per checked group, ending
  // with call, a later start or the set's Close; a later start cancels the tasks of this
  // one. Nothing happens once the set is closed.
  void StartHealthChecks(asio::any_io_executor ex, base::Call call);

 private:
  // The diagnostic builds its proxy again over a dialer of its own (newProxy).
  friend class checker;

  Set(BasePtr base, Options opts) : core_(std::make_shared<setCore>(std::move(base), opts)) {}

  // The instance of id whose first hop is fwd, made once per pair.
  base::Result<DialerPtr> instantiate(const std::string& id, const DialerPtr& fwd);
  // The one place that maps a proxy kind to its client; every kind has one.
  base::Result<DialerPtr> newProxy(DialerPtr fwd, const model::Proxy& p);
  base::Result<DialerPtr> newGroup(const DialerPtr& fwd, const model::Group& g);
  // Cancels the groups' health checks and waits for them to end.
  base::Task<void> stopHealthChecks();
  // The row of one node.
  outbound::Health healthOf(const std::string& id) const;
  // The root dialer of a policy group (not a chain), or null.
  std::shared_ptr<policyDialer> policyOf(const std::string& id) const;

  SetCorePtr core_;
  std::unordered_map<std::string, model::Proxy> proxies_;
  std::unordered_map<std::string, model::Group> groups_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, DialerPtr> nodes_;
  // Every instance built: by id and the identity of its forwarder.
  std::map<std::pair<std::string, const Dialer*>, DialerPtr> inst_;
  std::unordered_map<std::string, std::shared_ptr<groupState>> states_;
  std::unordered_map<std::string, sshMethods> sshAuth_;

  // The checking tasks: those of the last start, and those of earlier starts, cancelled
  // but perhaps not ended yet. Never taken while the table's lock is held.
  std::mutex checksMu_;
  std::shared_ptr<base::TaskGroup> checks_;
  std::vector<std::shared_ptr<base::TaskGroup>> stoppedChecks_;
  // The SSH dialers built, each with its shared connection: closed with the set.
  std::vector<std::shared_ptr<sshDialer>> ssh_;
};

}  // namespace orvo::proxy::outbound

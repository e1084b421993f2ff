// sing-box JSON configurations read into a profile, with a warning for everything the profile
// cannot carry: the local inbounds, the "dns" section, the outbounds (proxies, selector and
// urltest groups, chains made from detours), the endpoints, the route's rule sets, its rules
// and its final outbound.
//
// One import is one `sbImp`, used by one thread and dropped at the end. The steps run in a
// fixed order on it: inbounds, dns, outbounds, endpoints, detours, group members, rule sets,
// rules; each step reads the maps the earlier ones filled. The number of proxies is bounded,
// and so is what the expansion of route rules may copy; past either bound the import ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "proxy/importer/clash.hpp"
#include "proxy/importer/importer.hpp"
#include "proxy/importer/rulelogic.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {

// An import ends once the profile would hold more proxies than this.
inline constexpr size_t kMaxSingBoxProxies = 100000;
// Bytes that the expansion of the route rules may add beyond what the file holds: a rule with
// many rule-set tags repeats its other conditions once per tag, an AND of alternatives repeats
// each side per partner (each copied entry counted with 32 bytes beside its text), and every
// alternative of a rule after the first becomes a rule of its own (counted as
// kRouteRuleBytes).
inline constexpr int64_t kMaxRouteCopyBytes = int64_t{128} << 20;
inline constexpr int64_t kRouteRuleBytes = 512;
// Outbound, endpoint and transport types are quoted at most this long in skip reasons, which
// every reference to the outbound repeats.
inline constexpr size_t kTypeClip = 64;

// A sing-box configuration file (comments allowed).
base::Result<ImportResult> ImportSingBox(std::string_view data);

// A member that is the JSON true or a text parseBool reads as true; obj may be null.
bool sbFlag(const base::json::Value* obj, std::string_view key);
// The member when it is an object, else null (an absent object); obj may be null.
const base::json::Value* sbObject(const base::json::Value* obj, std::string_view key);
// The items of a list member, or none; obj may be null.
const std::vector<base::json::Value>& sbItems(const base::json::Value* obj, std::string_view key);

// The keys a plain route rule may hold.
const std::set<std::string, std::less<>>& sbRouteKeys();

// The items that normApp accepts, normalised, each once, in order.
std::vector<std::string> cleanApps(const std::vector<std::string>& items);

// The name of the route rule at the 0-based position.
std::string sbRuleLabel(const base::json::Value& rule, size_t position);

// What a route rule's outbound gives: an action type and reference, or a note for
// brokenAction (type and ref then empty).
struct sbTarget {
  std::string type;
  std::string ref;
  std::string note;
};

// The state of one import.
class sbImp {
 public:
  using Value = base::json::Value;

  sbImp();

  // The steps, in the order ImportSingBox runs them. `list` and `obj` may be null or of any
  // kind; what is not a list or an object reads as empty.
  void inbounds(const Value* list);
  void dns(const Value* obj);
  // Returns the object when it made a group (to be filled by groupMembers).
  const Value* outbound(const Value& obj, size_t position);
  void endpoint(const Value& obj);
  void detours();
  void groupMembers(model::Group& g, const Value& obj);
  void ruleSet(const Value& obj);
  void rules(const Value* list, const std::string& final);

  warnings& warn() { return warn_; }
  model::Profile& profile() { return profile_; }

 private:
  void fakeRanges(const Value& obj);
  // A skip reason, "" when the proxy is usable; fills the proxy's fields.
  std::string proxy(const Value& obj, const std::string& type, const std::string& tag,
                    model::Proxy& p);
  // A skip reason, "" when the outbound can be used; `out` is set when TLS is on.
  std::string tls(const Value* obj, const std::string& tag, std::optional<model::TLS>& out);
  base::Result<alternatives> alts(const Value& rule, int depth);
  base::Result<alternatives> plainAlts(const Value& rule);
  sbTarget target(const std::string& tag) const;
  // Counts bytes that an expansion adds; throws limitError past kMaxRouteCopyBytes.
  void charge(int64_t bytes);
  void chargeCopies(const conjunction& conds, size_t times);

  warnings warn_;
  model::Profile profile_;
  idSpace ids_, setIDs_;
  std::unordered_map<std::string, std::string> byTag_;
  std::unordered_map<std::string, std::string> builtin_;
  std::unordered_map<std::string, std::string> skipped_;
  std::unordered_map<std::string, std::string> setByTag_;
  std::vector<clashDialer> detourList_;
  std::string firstTag_;
  int64_t copied_ = 0;
};

}  // namespace orvo::proxy::importer

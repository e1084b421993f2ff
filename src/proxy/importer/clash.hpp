// Clash and mihomo YAML configurations read into a profile, with a warning for everything the
// profile cannot carry: the general settings, the "dns" section, the proxies (of the top-level
// list and of inline proxy providers), proxy providers that download their proxies
// (subscriptions), proxy groups, dialer proxies (chains), rule providers (rule sets) and the
// rule list.
//
// Every value is read through the YAML walker (yaml.hpp), whose element budget bounds the work
// of one file; the number of proxies is bounded as well. One import is one `clashImp`, used by
// one thread and dropped at the end; the tables are built on first use and read-only
// afterwards, so any number of imports may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "proxy/importer/importer.hpp"
#include "proxy/importer/util.hpp"
#include "proxy/importer/yaml.hpp"

namespace orvo::proxy::importer {

// An import ends once the profile would hold more proxies than this (top-level and inline
// providers together), or its groups more members than kMaxClashMembers before repeats are
// removed ("include-all" and "use" add members that no YAML element pays for): together
// with the walker's budget they bound the memory of one import whatever the file holds.
inline constexpr size_t kMaxClashProxies = 100000;
inline constexpr size_t kMaxClashMembers = 2000000;

// A Clash or mihomo configuration file.
base::Result<ImportResult> ImportClash(std::string_view data);

// The Clash proxy types that are recognised and refused (lower case).
const std::set<std::string, std::less<>>& refusedClashTypes();

// One "fake-ip-filter" entry as zero or one host entries of the DNS name list.
std::vector<std::string> clashDNSPattern(std::string_view entry, warnings& w);

// A load-balance strategy and the note (empty when none) the import gives about it.
struct clashStrategyResult {
  std::string strategy;
  std::string note;
};
clashStrategyResult clashStrategy(std::string_view text);

// The rule-set format of a rule provider: "clash", "clash-domain", "clash-ipcidr" or
// "clash-classical", "-text" appended for the text format. `behavior` is lower case.
std::string clashSetFormatName(std::string_view behavior, std::string_view format);

// A refresh interval in seconds as whole hours, a started hour counted whole; 0 when the value
// is not positive.
int64_t clashHours(int64_t seconds);

// One proxy with a "dialer-proxy": its name, its id and the dialer-proxy name as written.
struct clashDialer {
  std::string name;
  std::string id;
  std::string via;
};

// The chain group through which the dialer's proxy is reached: "<name> via <via>", the
// detour or dialer (viaID) first, then the proxy.
model::Group dialerChain(const clashDialer& d, std::string id, std::string viaID);

// One proxy provider during the import.
struct clashProvider {
  int64_t sub = -1;                  // index of its subscription in the profile, or -1
  std::vector<std::string> proxies;  // ids of an inline provider's proxies, in payload order
};

// The state of one import.
class clashImp {
 public:
  explicit clashImp(const yamlDoc& doc);

  // The passes, in the order ImportClash runs them.
  void general(const ymap& top);
  void dns(ynode node);
  void proxy(ynode node, size_t index);
  void providers(ynode node);
  std::vector<ymap> groupsPass1(ynode node);
  void dialerChains();
  void groupsPass2(const std::vector<ymap>& views);
  void ruleProviders(ynode node);
  void rules(ynode node);

  yw& walker() { return walker_; }
  warnings& warn() { return warn_; }
  model::Profile& profile() { return profile_; }
  // Ids of the proxies of the top-level list, in order.
  std::vector<std::string>& topIDs() { return topIDs_; }

 private:
  using predicate = std::function<bool(const std::string& name, const std::string& type)>;

  // The name of the index-th entry of the proxies or groups list: its "name", or "proxy N" /
  // "group N" when it has none; a name already taken becomes the first free "name (N)". Each
  // change leaves its warning.
  std::string entryName(const ymap& v, size_t index, bool group);
  // A skip reason, "" when the proxy is usable; fills the proxy's fields.
  std::string proxyFields(const ymap& v, const std::string& name, model::Proxy& p);
  model::TLS tlsBlock(const ymap& v, const std::string& name);
  void member(model::Group& g, const std::string& name);
  // Appends an enabled member, counting it against kMaxClashMembers.
  void addMember(model::Group& g, const std::string& id);
  predicate groupFilter(const std::string& group, const ymap& v);
  void use(model::Group& g, const std::string& provider, const predicate& pass);
  void target(model::Rule& r, std::string_view policy);

  yw walker_;
  warnings warn_;
  model::Profile profile_;
  idSpace ids_, setIDs_, subIDs_;
  std::map<std::string, std::string> byName_;
  std::map<std::string, std::string> skipped_;
  std::map<std::string, std::string> setByName_;
  std::map<std::string, clashProvider> providerByName_;
  std::vector<std::string> providerOrder_;
  std::unordered_map<std::string, std::string> typeByID_;
  std::unordered_map<std::string, std::string> nameByID_;
  std::vector<std::string> topIDs_;
  std::vector<clashDialer> dialers_;
  size_t members_ = 0;                                    // members added to groups so far
  std::unordered_map<std::string, uint64_t> renameFrom_;  // per taken name: first free number
};

}  // namespace orvo::proxy::importer

// The check of a whole profile, and the merge of an imported profile into the current one.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::importer {

// The first problem of the profile, or null when it is sound: ids, references, the Default
// rule, the list fields' syntax and the placeholder ranges, in a fixed order. Changes
// nothing, repairs nothing; loops of groups are not looked for.
base::Error validate(const model::Profile& p);

// What a merge did. IDChanges: imported id to the id the same item has in the merged
// profile, where the two differ.
struct mergeReport {
  int ProxiesAdded = 0;
  int ProxiesMatched = 0;
  int GroupsAdded = 0;
  int GroupsMatched = 0;
  int RulesAdded = 0;
  int RulesMatched = 0;
  int RuleSetsAdded = 0;
  int RuleSetsMatched = 0;
  int SubscriptionsAdded = 0;
  int SubscriptionsMatched = 0;
  bool DefaultChanged = false;
  std::map<std::string, std::string> IDChanges;
  std::vector<std::string> Warnings;
};

// The identity of a record when imports are matched: its compact JSON with the fields that
// do not make it another item emptied (a proxy's id, label, notes and import note, its host
// in lower case; a group's or a rule's id; a group without members as one with none).
std::string proxyKey(const model::Proxy& p);
std::string groupKey(const model::Group& g);
std::string ruleKey(const model::Rule& r);

// Adds what the import holds that the current profile does not: new ids where they collide,
// references translated, dangling ones dropped or repaired with a warning. The current
// profile's name, DNS settings and options stay. takeDefault: the imported Default rule's
// action replaces the current one's; importedFirst: imported rules go before the current
// ones. The Default rule is always last. Never fails; the inputs are not changed. A merged
// profile that fails validate comes back with a warning that says why.
std::pair<model::Profile, mergeReport> Merge(const model::Profile& current,
                                             const model::Profile& imported, bool takeDefault,
                                             bool importedFirst);

}  // namespace orvo::proxy::importer

// What every successful import promises of its profile, checked by the import fuzz targets:
// the lists are present, ids are unique, every member and rule action resolves, the Default
// rule is last, and finalize has nothing left to repair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.hpp"
#include "invariant.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/model/profile.hpp"

inline void checkProfile(const orvo::proxy::model::Profile& p, std::string_view input) {
  namespace model = orvo::proxy::model;
  if (!p.Proxies || !p.Groups || !p.Rules) failInvariant("a list is absent", input);
  std::unordered_set<std::string> objects;
  for (const model::Proxy& x : *p.Proxies) {
    if (!objects.insert(x.ID).second) failInvariant("a proxy id is not unique", input);
  }
  for (const model::Group& g : *p.Groups) {
    if (!objects.insert(g.ID).second) failInvariant("a group id is not unique", input);
  }
  for (const model::Group& g : *p.Groups) {
    for (const model::Member& m : g.Members.value_or(std::vector<model::Member>{})) {
      if (m.Ref == g.ID || objects.count(m.Ref) == 0) failInvariant("a member dangles", input);
    }
  }
  std::unordered_set<std::string> rules;
  for (size_t i = 0; i < p.Rules->size(); ++i) {
    const model::Rule& r = (*p.Rules)[i];
    if (!rules.insert(r.ID).second) failInvariant("a rule id is not unique", input);
    if (r.Default != (i + 1 == p.Rules->size()))
      failInvariant("the Default rule is not last", input);
    const bool proxy = r.Action.Type == "proxy" && objects.count(r.Action.Ref) != 0;
    const bool plain =
        (r.Action.Type == "direct" || r.Action.Type == "block") && r.Action.Ref.empty();
    if (!proxy && !plain) failInvariant("a rule action does not resolve", input);
  }

  model::Profile again = p;
  orvo::proxy::importer::warnings w;
  orvo::proxy::importer::finalize(again, w);
  if (!w.out().empty() || *orvo::base::json::encode(again) != *orvo::base::json::encode(p)) {
    failInvariant("finalize repairs a finalised profile", input);
  }
}

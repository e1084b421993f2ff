// The profile the engine benchmarks decide with: 200 rules (half of them naming an
// application, each with a "+." name and an IPv4 network of 10.0.0.0/8, rule 150 naming a
// rule set of 100,000 "+." names) before the default rule, which connects directly. A
// connection to a name that no rule lists, or to an address outside 10.0.0.0/8, tries every
// rule and gets the default.
#pragma once

#include <string>
#include <vector>

#include "proxy/model/profile.hpp"

namespace orvo::proxy::core {

// variant: the rules' actions the other way round (direct <-> block), so that two profiles
// applied in turn differ.
inline model::Profile rules200(bool variant) {
  model::Profile p = model::Defaults("Default");
  p.DNS.Mode = "local";
  std::string entries;
  for (int j = 0; j < 100000; ++j) entries += "+.d" + std::to_string(j) + ".example\n";
  model::RuleSet set;
  set.ID = "big";
  set.Name = "Big";
  set.Entries = entries;
  p.RuleSets = std::vector<model::RuleSet>{set};
  std::vector<model::Rule> rules;
  for (int i = 0; i < 200; ++i) {
    model::Rule r;
    r.ID = "r" + std::to_string(i);
    r.Name = "Rule " + std::to_string(i);
    r.Enabled = true;
    // Half the rules name applications, half only hosts; names and networks throughout, so
    // that every host rule is tried and names are resolved before matching.
    if (i % 2 == 1) r.Apps = "app" + std::to_string(i);
    r.Hosts = "+.site" + std::to_string(i) + ".example; 10." + std::to_string(i) + ".0.0/16";
    if (i == 150) {
      r.Hosts.clear();
      r.RuleSet = "big";
    }
    r.Action.Type = (i + (variant ? 1 : 0)) % 2 == 0 ? "direct" : "block";
    rules.push_back(r);
  }
  rules.push_back(p.Rules->back());  // the default rule
  p.Rules = rules;
  return p;
}

}  // namespace orvo::proxy::core

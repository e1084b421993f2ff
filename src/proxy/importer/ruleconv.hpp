// The rule-line converter of Clash/mihomo and Surge/Shadowrocket rule lists: a rule line
// ("DOMAIN-SUFFIX,shop.test,Proxy,no-resolve") split into its parts, and one simple condition
// of it (a leaf) turned into a condition on one field of a profile rule, in that field's
// normalised form, or refused with the reason. Logical rules and the merging of neighbouring
// rules build on it (rulelogic.hpp).
//
// A ruleConv belongs to one rule list and one thread; everything else is a pure function.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvo::proxy::importer {

// One condition on one field of a rule.
struct cond {
  // "hosts", "ports", "apps", "network" or "Wi-Fi"; also the name messages show.
  std::string field;
  // The entries, normalised: host entries as parseHost's text, ports as normPort gives them,
  // applications and Wi-Fi names as normApp gives them; "network" holds "tcp" or "udp".
  std::vector<std::string> values;
  // "hosts" only: the id of a rule set whose hosts belong to the condition (values may then
  // be empty).
  std::string ruleSet;
  friend bool operator==(const cond&, const cond&) = default;
};

// Turns the value of a "RULE-SET" or "DOMAIN-SET" condition (trimmed) into a condition, or
// gives the reason the line is skipped.
using condResolver = std::function<base::Result<cond>(std::string_view value)>;

// The converter of one rule list.
class ruleConv {
 public:
  condResolver ruleSets;    // asked for "RULE-SET"; none: such rules are not supported
  condResolver domainSets;  // asked for "DOMAIN-SET"; none: such rules are not supported
  // Address rules ("IP-CIDR", "IP-CIDR6") without the parameter "no-resolve", counted over
  // the whole list (logical rules included); read by the caller after the list.
  int64_t noResolveCount = 0;

  // One simple condition. `type` is upper case; `value` is trimmed here; `params` are the
  // parts after the value that are not the target.
  base::Result<cond> leaf(std::string_view type, std::string_view value,
                          const std::vector<std::string>& params);
};

// The parts of a rule line, each trimmed; empty parts are kept so that type, value and
// target keep their places. A logical line ("AND", "OR", "NOT", "SUB-RULE") is split only at
// commas outside parentheses.
std::vector<std::string> splitRuleLine(std::string_view line);

// The text split at commas outside parentheses, each part trimmed; at least one part. A
// surplus ")" never makes the depth negative; quotes mean nothing here.
std::vector<std::string> splitTop(std::string_view text);

// Whether some parameter, trimmed, equals the name ignoring case.
bool hasParam(const std::vector<std::string>& params, std::string_view name);

// The "hosts" condition of one host entry, or parseHost's error.
base::Result<cond> hostCond(std::string_view entry);

}  // namespace orvo::proxy::importer

// The last step of every import: the importer's draft becomes a profile the routing engine
// accepts without further repair. Afterwards every proxy, group, rule, rule set and
// subscription has an id unique in its space; every group member names an existing proxy or
// group and no chain of groups loops back; a group's selected member is one of its members;
// every subscription's group exists; every rule has an id and a name, one Default rule stands
// last, and every rule action points at something that exists or has become a disabled Block
// rule with a note; Allow LAN is off unless the local proxy port asks for a user name and
// password. Each repair the user should know about leaves a warning.
//
// Nothing is dropped but group members, extra Default rules and references; nothing fails.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "proxy/importer/util.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::importer {

enum class objectKind { proxy, group };
// The final id of every proxy and group.
using objectKinds = std::unordered_map<std::string, objectKind>;

// The warning of an Allow LAN that was turned off, shared with the own-format import.
inline constexpr std::string_view kAllowLanOff =
    "Allow LAN was not turned on: the configuration shares the local proxy port with other "
    "devices without a user name and password. Set them in Options first, then turn on Allow "
    "LAN.";

// Repairs the profile in place.
void finalize(model::Profile& p, warnings& w);

// Drops the group members that close a loop of groups. A depth-first walk over the groups in
// list order and their members in order: the member through which the walk would re-enter a
// group on its current path is the one dropped. Disabled members count too. Expects unique
// group ids and members that name proxies or groups.
void breakCycles(model::Profile& p, warnings& w);

// The rule pass: one Default rule, last; ids, names, networks, rule sets and actions checked
// against the recorded objects and the rule-set ids.
void finalizeRules(model::Profile& p, warnings& w, const objectKinds& kinds,
                   const std::unordered_set<std::string>& ruleSetIds);

// Turns a rule whose action cannot be carried into a Block rule. The reason reads after
// "the rule" ("refers to proxy or chain \"x\", which does not exist"). The Default rule stays
// enabled; any other rule is disabled and its notes say why.
void brokenAction(model::Rule& r, std::string_view reason, warnings& w);

}  // namespace orvo::proxy::importer

// The index of a long host list (HostList): hash tables of exact names, "+." domains,
// wildcards with a literal head or tail and addresses, sorted intervals of networks and
// ranges, one automaton for all keywords, and compiled sets of the regular expressions and
// the remaining wildcards; entries none of these can take are tried one by one. A lookup
// costs time that grows with the name's length but not with the list's, and answers exactly
// as matchPat over every entry would.
//
// Immutable once built; any number of threads may read it at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/netaddr.hpp"
#include "proxy/core/match.hpp"

namespace orvo::proxy::core {

struct hostIndex;

// Indexes a list's entries. The list keeps them: a lookup is given them again.
std::shared_ptr<const hostIndex> indexHosts(const std::vector<hostPat>& pats);

// Whether an entry of pats, the entries the index was built from, matches. `name` is lower
// case without a trailing "." and may be empty; `addr` may be invalid (absent) and must
// already be unmapped.
bool indexMatch(const hostIndex& index, const std::vector<hostPat>& pats, std::string_view name,
                const base::Addr& addr);

}  // namespace orvo::proxy::core

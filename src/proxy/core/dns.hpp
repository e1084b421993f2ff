// Answers to the DNS queries of the computer under TUN capture. A name reached through a
// proxy gets a placeholder address from the pool and is never resolved here; leak
// protection and the profile's DNS settings may refuse a query or answer it empty; every
// other query goes to the engine's resolver unchanged, and the addresses of its answer are
// remembered for the name asked. The operations that read the engine's state are members of
// Engine (engine.hpp); the message forms and the reverse-name reader live here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dns.hpp"
#include "base/json.hpp"
#include "base/netaddr.hpp"

namespace orvo::proxy::core {

// How long the resolver may take over one query passed on, on top of the caller's call.
inline constexpr std::chrono::seconds kExchangeTimeout{6};

// The TTL of a placeholder record: an application asks again at once and always gets the
// address the pool holds now.
inline constexpr uint32_t kPlaceholderTTL = 1;

// The reply the engine builds itself: the query's id, the response flag, the query's opcode
// and, for a standard query, its recursion-desired and checking-disabled flags; recursion
// available; rcode 0; the query's first question as received; no records (an EDNS record
// of the query is not echoed).
base::dns::Message emptyReply(const base::dns::Message& query);

// The empty reply with this rcode.
base::dns::Message refuse(const base::dns::Message& query, uint8_t rcode);

// The empty reply with one A or AAAA record for the placeholder: the owner name exactly as
// the question wrote it, class IN, TTL kPlaceholderTTL. Precondition: one question at least.
base::dns::Message placeholderReply(const base::dns::Message& query, const base::Addr& addr);

// The address a reverse-lookup name stands for: "4.3.2.1.in-addr.arpa" (four labels before
// the suffix) is 1.2.3.4, and 32 labels of one hex digit each before ".ip6.arpa" are the
// IPv6 address's nibbles, last first. Takes the query name (no trailing dot, lower case);
// nullopt for every other name.
std::optional<base::Addr> ptrAddr(std::string_view name);

// Whether the name is the browsers' encrypted-DNS canary name (kCanaryName) or lies below it.
bool isCanaryName(std::string_view name);

// How a name would be resolved, as "dns.explain" answers it.
struct Explanation {
  std::optional<std::vector<std::string>> Addresses;  // the resolver's, in its order
  std::optional<std::string> Error;                    // why resolving failed
  std::string How;  // "local", "local (always resolved on this computer)", "through the proxy"
  std::string Mode;  // the engine's DNS mode, "local" or "remote"
  std::string Name;  // trimmed, without one trailing dot, in lower case
  std::optional<std::string> Placeholder;  // through the proxy: the address, or "invalid IP"
};

// Keys in byte order, as every object of the control channel that is built from a table.
template <class F>
void jsonFields(F& f, Explanation& e) {
  f.name("core.Explanation");
  f("addresses", e.Addresses, base::json::kOmitEmpty);
  f("error", e.Error, base::json::kOmitEmpty);
  f("how", e.How);
  f("mode", e.Mode);
  f("name", e.Name);
  f("placeholder", e.Placeholder, base::json::kOmitEmpty);
}

}  // namespace orvo::proxy::core

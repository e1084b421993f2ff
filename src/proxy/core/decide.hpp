// What the engine decides for one connection or flow: the records that cross its edge for
// every connection (Request in, DialMeta out to the outbound side), the decision itself, and
// the helpers that turn a decision into a connection row and a target text. decide and the
// operations that read the engine's state are members of Engine (engine.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "proxy/core/match.hpp"
#include "proxy/core/tracker.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::core {

// One connection or flow as the capture side reports it.
struct Request {
  std::string Network;    // "tcp" or "udp"
  std::string Inbound;    // "tun", "system" (the local proxy port) or "lan" (another device)
  base::AddrPort Src;     // the application's (or remote client's) end
  base::AddrPort Local;   // the other end as this computer sees it
  std::string Host;       // destination host name, may be empty
  base::Addr IP;          // destination address, may be invalid (absent)
  int64_t Port = 0;       // destination port
  std::string Sniffed;    // "tls" or "http" when the name was read from the first bytes
  std::string User;       // the user name a client of the local proxy port signed in with
};

// What the outbound side is told about the requesting process.
struct DialMeta {
  int64_t PID = 0;      // the owning process, 0 when not found
  std::string Process;  // its display name (the connection row's App)
  std::string Host;     // the destination host name the decision settled on, may be empty
  friend bool operator==(const DialMeta&, const DialMeta&) = default;
};

// The outcome of Engine::decide for one connection or flow.
struct decision {
  // The rule that applies: one of the profile's (shared with the compiled rules it came
  // from), its default rule, or a fixed rule. Never null in a decision that decide made.
  std::shared_ptr<const model::Rule> rule;
  // What the rule was chosen for: the owning process, the settled host and address, the
  // port, the network and the Wi-Fi name.
  matchInput input;
  // For a "proxy" action, the display name of the proxy or group it names; else empty.
  std::string via;
  // "local" or "remote": how the destination's name is resolved.
  std::string dns;
  // Sent directly before any further guard, with no tracker entry and no log line.
  bool untracked = false;
  // The profile in force when the decision was made; later steps read options from it.
  std::shared_ptr<const model::Profile> profile;
};

// The names of the two fixed decisions.
inline constexpr std::string_view kOtherUserRule = "Other user";
inline constexpr std::string_view kExcludedRule = "Excluded";

// The error values of the connection road; compare with base::is().
// "blocked by a rule": a rule or the leak protection blocks the connection.
const base::Error& ErrBlocked();
// Another device aims at this computer's own services through the local proxy port.
const base::Error& errLANForbidden();
// "connection loop": the engine's own traffic came back to it.
const base::Error& errConnectionLoop();
// "internal error: the connection was closed": a fault was caught while handling it.
const base::Error& errInternal();

// The display name of the proxy or group with this id: a proxy's label, else its endpoint
// and kind ("[2001:db8::1]:1080 SOCKS5"); a group's name; else the reference itself.
std::string nameOfRef(std::string_view ref, const model::Profile& profile);

// The tracker row of a decided connection; the tracker fills in identifier, status, times
// and counters.
ConnInfo connInfo(std::string_view network, const Request& request, const decision& d);

// The target text of log lines, loop keys and refusals: the host, or the address when
// there is no host, then ":" and the port (a host holding ":" in square brackets).
std::string targetString(const matchInput& input);

}  // namespace orvo::proxy::core

// The DNS probe: whether a DNS server answers at an address, telling a closed port, an
// address this machine cannot use and a silent server apart. The probes are coroutines on
// the caller's loop; their waits follow the engine clock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"

namespace orvo::internal::sysnet {

inline constexpr uint16_t kDNSPort = 53;
inline constexpr std::chrono::seconds kProbeLimit{1};
inline constexpr std::chrono::seconds kSettleWindow{2};
inline constexpr std::chrono::milliseconds kSettlePause{100};
inline constexpr size_t kProbeQuerySize = 27;

// The probe's query: id, recursion desired, one question "localhost" of type A, class IN.
std::array<uint8_t, kProbeQuerySize> probeQuery(uint16_t id);

// Probes server (an IP address; blanks around it allowed) at port 53 for at most 1 s.
// "sysnet: %q is not an IP address" for anything else, an IPv6 address with a zone included.
base::Task<base::Status> ProbeDNS(base::Call call, std::string server);

// Sends one query from an ordinary UDP socket connected to ip:port and waits for its
// answer (the query's id and the response flag; other datagrams are passed over) until the
// limit or the call's deadline, whichever comes first. Silence is success from a loopback
// address and "sysnet: no answer from the DNS server at <ip:port> within <limit>" from
// any other; socket errors go through classifyProbeErr.
base::Task<base::Status> probeDNSAt(base::Call call, base::Addr ip, uint16_t port,
                                    base::Duration limit);

// "sysnet: DNS at <addr>: " + errNothingListening() for a refused port,
// + errAddrUnusable() for an address this machine cannot use; otherwise
// "sysnet: probe DNS at <addr>: <err>".
base::Error classifyProbeErr(std::string_view addr, const base::Error& err);
// The error is or wraps ECONNREFUSED.
bool portClosed(const base::Error& err);
// The error is or wraps EADDRNOTAVAIL, EAFNOSUPPORT, ENETUNREACH, EHOSTUNREACH or
// EPROTONOSUPPORT.
bool addrUnusable(const base::Error& err);

// ProbeDNS, repeated every 100 ms while nothing listens, for up to 2 s: a server that
// starts listening within that window is found. Every other outcome returns at once, and
// so does the last nothing-listening result when the call ends. The default of Host's
// dnsProbe.
base::Task<base::Status> settleProbeDNS(base::Call call, std::string server);

}  // namespace orvo::internal::sysnet

// DNS served inside the tunnel: queries to the tunnel's DNS address (or, with hijacking, to
// port 53 of any address) are answered by the handler's HandleDNS, over UDP and over TCP
// (each message behind a 2-byte length). A failed query is answered with SERVFAIL, built
// here from the query's own bytes. The stack's side is in dns.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace orvo::proxy::tun {

// How long HandleDNS may take; how long a DNS-over-TCP connection may wait for a query,
// and for its answer to be written.
inline constexpr base::Duration kDNSTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDNSTCPReadTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kDNSTCPWriteTimeout = std::chrono::seconds(10);

// "not a DNS query".
const base::Error& errNotDNSQuery();

// The offset just past the question section of a DNS message (QDCOUNT names from offset
// 12, each followed by its type and class). A label length byte of 64 to 191, or a name or
// question that runs past the end, fails with errNotDNSQuery().
base::Result<size_t> questionEnd(std::span<const uint8_t> msg);

// The SERVFAIL answer to query: the query up to the end of its questions with QR and RA
// set, opcode and RD kept, AA, TC, Z, AD and CD cleared, RCODE 2, and the answer, authority
// and additional counts 0 (records after the questions, such as EDNS, are left out).
// Nothing for a query under 12 bytes, a response (QR set) or an invalid question section.
std::optional<std::vector<uint8_t>> servfail(std::span<const uint8_t> query);

}  // namespace orvo::proxy::tun

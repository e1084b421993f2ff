// Destinations of a dial ("host:port" parsed into a name or an address and a port), and
// destinations in the SOCKS5 address form that every proxy protocol of this package writes
// or reads (the codec is proxy/wire/socks_addr.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/stream.hpp"
#include "proxy/wire/socks_addr.hpp"

namespace orvo::proxy::outbound {

namespace asio = boost::asio;

// One destination: a domain name (without a trailing dot) or an IP address (IPv4-mapped
// IPv6 held as IPv4, no zone), and a port.
struct target {
  std::string host{};  // empty when the destination is an address
  base::Addr addr{};   // invalid when host is set
  uint16_t port = 0;

  bool isDomain() const { return !host.empty() || !addr.isValid(); }
  // The name, or the address in its standard text form.
  std::string hostString() const;
  // "host:port", an IPv6 address in square brackets.
  std::string String() const;
  // Appends the SOCKS5 address form: 0x03 and a length byte for a name, 0x01 for IPv4,
  // 0x04 for IPv6; then the port, big-endian.
  void appendSOCKS(std::vector<uint8_t>& buf) const;
  // The datagram peer: the name or the address, and the port.
  base::PacketAddr packetAddr() const;

  friend bool operator==(const target&, const target&) = default;
};

// Splits "host:port" (IPv6 hosts in brackets) and checks both halves: "bad destination %q:
// <split error>", "bad port in destination %q", or makeTarget's errors.
base::Result<target> parseTarget(std::string_view text);

// A target from a host (one pair of brackets around it removed; a lone bracket is kept,
// which no name passes) and a port: an address literal as the
// address (unmapped, zone dropped); otherwise a name, checked with ValidDomain after one
// trailing dot is removed. Errors: "empty host in destination", errInvalidHost() wrapped as
// "invalid host name: host name too long (N bytes)" or "invalid host name \"name\"".
base::Result<target> makeTarget(std::string_view host, uint16_t port);

// The target of a datagram peer: a name goes through makeTarget (its checks and errors);
// an address is held as a target holds one (IPv4-mapped as IPv4, no zone).
base::Result<target> targetOf(const base::PacketAddr& peer);

// Whether a name can be sent as a destination (proxy/wire/socks_addr.hpp).
using wire::ValidDomain;

// Whether the text, without one pair of brackets around it, is an IPv6 address (a zone
// allowed) that is not IPv4-mapped.
bool isIPv6Literal(std::string_view text);

// The SOCKS5 address form is read and written by proxy/wire/socks_addr.hpp; these give and
// take it as a target, a name that is an address literal read as that address.

// Reads a SOCKS5 address (type byte first) from the stream. A stream that ends early gives
// its read error unchanged (ErrEOF() before the first byte, ErrUnexpectedEOF() after it).
base::Task<base::Result<target>> readSOCKSAddr(base::Stream& s);
// Reads the rest of a SOCKS5 address whose type byte was read already; an unknown type
// gives "unknown address type N" (wire::errUnknownAddrType()).
base::Task<base::Result<target>> readSOCKSAddrType(base::Stream& s, uint8_t type);

// Decodes a SOCKS5 address at the start of the bytes: the target and how many bytes the
// address took (type byte included). Bytes that end early give errTruncatedAddress().
base::Result<std::pair<target, size_t>> parseSOCKSAddr(std::span<const uint8_t> bytes);
// "truncated address": the bytes end before the address does.
using wire::errTruncatedAddress;

}  // namespace orvo::proxy::outbound

// The SOCKS4/4a and SOCKS5 server side's wire forms: addresses, reply bytes and the
// sign-in check. The exchanges themselves are the session's (session.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/netaddr.hpp"

namespace orvo::proxy::inbound {

// SOCKS5 methods.
inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodPassword = 0x02;
inline constexpr uint8_t kMethodUnacceptable = 0xFF;

// SOCKS5 reply codes this side sends.
inline constexpr uint8_t kRepSucceeded = 0;
inline constexpr uint8_t kRepGeneralFailure = 1;
inline constexpr uint8_t kRepCommandNotSupported = 7;
inline constexpr uint8_t kRepAddressNotSupported = 8;

// SOCKS4 statuses.
inline constexpr uint8_t kSocks4Granted = 90;
inline constexpr uint8_t kSocks4Rejected = 91;

// The SOCKS5 method for the methods a client offers: with a user name to check, 0x02 or
// nothing; without, 0x00, else 0x02 (any credentials then pass), else nothing (0xFF).
uint8_t chooseMethod(bool needSignIn, std::span<const uint8_t> offered);

// The address text of 4 or 16 address bytes: dotted IPv4, or IPv6 in its standard form (an
// IPv4-mapped address as dotted IPv4).
std::string ipText(std::span<const uint8_t> ip);

// Whether a host can be handed on: an IP address literal (in one pair of brackets or none)
// without a zone, or with a zone that is a valid name; otherwise a name (one trailing dot
// left out) that wire::ValidDomain accepts.
bool validHost(std::string_view host);

// "empty host name": a SOCKS5 address whose name has length 0.
const base::Error& errEmptyHost();

// Decodes the SOCKS5 address (type byte first) at the start of the bytes: the peer and how
// many bytes the address took. IPv4 and IPv6 bytes give the address (IPv4-mapped as IPv4);
// a name is kept as written (a trailing dot stays) unless it is an address literal
// (brackets allowed), which gives that address (IPv4-mapped as IPv4 here too). The bytes
// are read by wire::parseSocksAddr. Errors: errUnknownAddrType(), errEmptyHost(),
// errInvalidHost() for a name validHost refuses, wire::errTruncatedAddress().
base::Result<std::pair<base::PacketAddr, size_t>> decodeAddr(std::span<const uint8_t> bytes);

// Appends "host:port" as a SOCKS5 address: 0x03 and the name (at most 255 bytes) for a
// name, 0x01 for IPv4 (also IPv4-mapped), 0x04 for IPv6 (zones dropped), then the port.
// A text without a valid host and decimal port gives the zero address (0x01, 0.0.0.0, 0).
void appendAddr(std::vector<uint8_t>& out, std::string_view hostPort);

// The IP address (IPv4-mapped as IPv4) and port of an "ip:port" text; nullopt for anything
// else.
std::optional<base::AddrPort> addrPort(std::string_view address);

// A SOCKS5 reply: 0x05, the code, 0x00, then the address when `address` is an "ip:port",
// else the zero address.
std::vector<uint8_t> socks5ReplyBytes(uint8_t code, std::string_view address);

// A SOCKS4 reply: 0x00, the status, six zero bytes.
std::vector<uint8_t> socks4ReplyBytes(uint8_t status);

// True only when both pairs are equal; each pair of equal length is compared over its whole
// length, and both pairs are always compared, so the time taken does not tell which byte
// differed.
bool credentialsMatch(std::string_view user, std::string_view password, std::string_view wantUser,
                      std::string_view wantPassword);

}  // namespace orvo::proxy::inbound

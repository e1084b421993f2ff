// The SOCKS5 address form of RFC 1928: a type byte, then 4 bytes of IPv4, 16 bytes of
// IPv6 or a length byte and a name, then the port, big-endian. The local port reads and
// writes it, and so do the SOCKS5, Shadowsocks and Trojan clients; this is the one codec.
#pragma once

#include <array>
#include <cstddef>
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

namespace orvo::proxy::wire {

// The address types.
inline constexpr uint8_t kAddrIPv4 = 0x01;
inline constexpr uint8_t kAddrName = 0x03;
inline constexpr uint8_t kAddrIPv6 = 0x04;

// The longest name, and the longest address: the type, the length byte, the name and the
// port.
inline constexpr size_t kMaxNameSize = 255;
inline constexpr size_t kMaxAddrSize = 1 + 1 + kMaxNameSize + 2;

// One address as it stands on the wire: an IP address (IPv4-mapped IPv6 as IPv4) or a
// name, its bytes as sent and unchecked (possibly empty), and the port. What a name means
// (an address literal, a name to check) is the reader's to decide.
struct SocksAddr {
  base::Addr addr{};   // invalid for a name
  std::string name{};  // the name; empty for an address
  uint16_t port = 0;

  bool isName() const { return !addr.isValid(); }

  friend bool operator==(const SocksAddr&, const SocksAddr&) = default;
};

// Whether a name can be sent as a destination: 1 to 255 bytes, none of them a control
// byte, space, DEL or one of : / \ @ [ ] % ? # " < >. Bytes from 0x80 up are allowed.
bool ValidDomain(std::string_view name);

// Appends a name: 0x03, the length byte and the name (cut at 255 bytes), then the port.
void appendSocksName(std::vector<uint8_t>& out, std::string_view name, uint16_t port);
// Appends an address: 0x01 for IPv4 (IPv4-mapped IPv6 too), else 0x04 (a zone dropped),
// then the port.
void appendSocksIP(std::vector<uint8_t>& out, const base::Addr& ip, uint16_t port);

// The same forms written at out, which has room for them, for a writer that places the
// address in front of what follows (a datagram header); the sizes say how much room.
size_t socksNameSize(std::string_view name);
size_t socksIPSize(const base::Addr& ip);
void putSocksName(uint8_t* out, std::string_view name, uint16_t port);
void putSocksIP(uint8_t* out, const base::Addr& ip, uint16_t port);

// "truncated address": the bytes end before the address does.
const base::Error& errTruncatedAddress();
// "unknown address type": the type byte names no address type. The error a reader gives
// reads "unknown address type N" and is errUnknownAddrType() for base::is.
const base::Error& errUnknownAddrType();

// The size of the address (type byte included) whose first bytes these are: the type byte,
// and for a name the length byte too. errTruncatedAddress() while the bytes are too few to
// tell, the unknown type's error for an unknown type byte.
base::Result<size_t> socksAddrSize(std::span<const uint8_t> head);

// Decodes the address at the start of the bytes: the address and how many bytes it took.
// Errors: errTruncatedAddress(), an unknown type.
base::Result<std::pair<SocksAddr, size_t>> parseSocksAddr(std::span<const uint8_t> bytes);

// Reads the rest of an address whose type byte was read already, through readFull, a
// function that fills a std::span<uint8_t> exactly (a base::Task<base::Status>; a stream
// that ends early gives its error unchanged). An unknown type fails before any read.
template <class ReadFull>
base::Task<base::Result<SocksAddr>> readSocksAddrWith(ReadFull readFull, uint8_t type) {
  std::array<uint8_t, kMaxAddrSize> raw{};
  raw[0] = type;
  size_t have = 1;
  if (type == kAddrName) {
    auto got = co_await readFull(std::span<uint8_t>(raw).subspan(1, 1));
    if (!got) co_return base::fail(got.error());
    have = 2;
  }
  auto size = socksAddrSize(std::span<const uint8_t>(raw).first(have));
  if (!size) co_return base::fail(size.error());
  auto got = co_await readFull(std::span<uint8_t>(raw).subspan(have, *size - have));
  if (!got) co_return base::fail(got.error());
  auto parsed = parseSocksAddr(std::span<const uint8_t>(raw).first(*size));
  if (!parsed) co_return base::fail(parsed.error());
  co_return std::move(parsed->first);
}

// Reads an address, type byte first, from the stream. A stream that ends early gives its
// read error unchanged (ErrEOF() before the first byte, ErrUnexpectedEOF() after it).
base::Task<base::Result<SocksAddr>> readSocksAddr(base::Stream& s);
// Reads the rest of an address whose type byte was read already.
base::Task<base::Result<SocksAddr>> readSocksAddrType(base::Stream& s, uint8_t type);

}  // namespace orvo::proxy::wire

// IP address, address-and-port and prefix values with the text forms and parsing rules of
// Go's net/netip (Addr, AddrPort, Prefix), plus the "host:port" text helpers of Go's net
// package. Every value here is a plain value type: cheap to copy, hashable, ordered, and
// safe to share between threads once built.
#pragma once

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvo::base {

class Prefix;

// An IPv4 or IPv6 address, the latter with an optional zone ("fe80::1%eth0"), or the
// invalid (zero) value that default construction gives. An IPv4 address and its IPv4-mapped
// IPv6 form (::ffff:a.b.c.d) are different values; unmap() turns the second into the first.
class Addr {
 public:
  // The invalid address: isValid() is false and it prints as "invalid IP".
  Addr() = default;

  static Addr from4(const std::array<uint8_t, 4>& b);
  static Addr from16(const std::array<uint8_t, 16>& b);
  // 4 bytes give an IPv4 address and 16 bytes an IPv6 address; any other length gives the
  // invalid address.
  static Addr fromBytes(std::span<const uint8_t> b);
  static Addr ipv4Unspecified() { return from4({0, 0, 0, 0}); }
  static Addr ipv6Unspecified() { return from16({}); }

  bool isValid() const { return kind_ != Kind::invalid; }
  // 32 for IPv4, 128 for IPv6, 0 for the invalid address.
  int bitLen() const;
  bool is4() const { return kind_ == Kind::v4; }
  bool is6() const { return kind_ == Kind::v6; }
  // An IPv6 address of the form ::ffff:a.b.c.d (with or without a zone).
  bool is4In6() const { return is6() && hi_ == 0 && (lo_ >> 32) == 0xffff; }
  // The IPv4 address for an IPv4-mapped IPv6 address (its zone dropped); any other value
  // unchanged.
  Addr unmap() const;
  const std::string& zone() const { return zone_; }
  // The same IPv6 address with this zone ("" removes it); IPv4 and invalid addresses are
  // returned unchanged, as they carry no zone.
  Addr withZone(std::string_view zone) const;

  // The four bytes of an IPv4 or IPv4-mapped IPv6 address. Precondition: is4() or
  // is4In6(); any other address gives four zero bytes.
  std::array<uint8_t, 4> as4() const;
  // The sixteen bytes; an IPv4 address in its IPv4-mapped form, the invalid address as zeros.
  std::array<uint8_t, 16> as16() const;
  // The address's own bytes: 4 for IPv4, 16 for IPv6, none for the invalid address.
  std::vector<uint8_t> asSlice() const;
  // The 128 bits in two halves, high first (an IPv4 address in its mapped form, the invalid
  // address as zeros), and an address made from them: for tables that keep many addresses
  // packed. No zone goes either way.
  uint64_t high64() const { return hi_; }
  uint64_t low64() const { return lo_; }
  static Addr fromBits(uint64_t hi, uint64_t lo, bool v4) {
    Addr a;
    a.kind_ = v4 ? Kind::v4 : Kind::v6;
    a.hi_ = v4 ? 0 : hi;
    a.lo_ = v4 ? (uint64_t{0xffff} << 32 | (lo & 0xffffffff)) : lo;
    return a;
  }

  // The following/preceding address of the same family with the zone kept; the invalid
  // address past the end (or start) of the family's space, and for the invalid address.
  Addr next() const;
  Addr prev() const;

  // The prefix of this length holding the address with its host bits cleared (zone
  // dropped). Fails for a negative length or one above bitLen(); the invalid address gives
  // the invalid prefix.
  Result<Prefix> prefix(int bits) const;

  // Classification as Go's netip: an IPv4-mapped address is judged by its IPv4 form except
  // for isInterfaceLocalMulticast and isUnspecified.
  bool isLoopback() const;
  bool isPrivate() const;
  bool isMulticast() const;
  bool isLinkLocalUnicast() const;
  bool isLinkLocalMulticast() const;
  bool isInterfaceLocalMulticast() const;
  bool isGlobalUnicast() const;
  // 0.0.0.0 or :: (without a zone).
  bool isUnspecified() const;

  // Dotted decimal for IPv4; RFC 5952 for IPv6 (lower case, the longest run of two or more
  // zero fields compressed, the first on a tie), "::ffff:a.b.c.d" for an IPv4-mapped
  // address, "%zone" appended; "invalid IP" for the invalid address.
  std::string toString() const;
  void appendTo(std::string& out) const;

  // Go's Addr.Compare: invalid before IPv4 before IPv6, then by value, then by zone.
  int compare(const Addr& o) const;
  friend bool operator==(const Addr& a, const Addr& b) {
    return a.kind_ == b.kind_ && a.hi_ == b.hi_ && a.lo_ == b.lo_ && a.zone_ == b.zone_;
  }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    return a.compare(b) <=> 0;
  }

  // The address as Asio holds it; a zone becomes the scope id (the interface of that
  // name, or a numeric zone taken as an index; 0 when neither). The invalid address gives
  // Asio's default, the unspecified IPv4 address.
  boost::asio::ip::address toAsio() const;
  // Asio's address; an IPv6 scope id becomes the zone (the interface's name, or the index
  // in decimal when no interface has it).
  static Addr fromAsio(const boost::asio::ip::address& a);

  size_t hash() const;

 private:
  enum class Kind : uint8_t { invalid, v4, v6 };
  friend class Prefix;

  // The address as 128 bits, high half first; an IPv4 address is held in its IPv4-mapped
  // form so that as16() and the prefix masks work on one representation.
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  Kind kind_ = Kind::invalid;
  std::string zone_;
};

// Parses an address with Go's netip.ParseAddr rules: IPv4 in dotted decimal with four
// fields of 0 to 255 without leading zeros; IPv6 in the RFC 4291 forms (with "::" and an
// optional trailing dotted IPv4 part); a non-empty zone after "%" for IPv6 only. Errors read
// as Go's, e.g. `ParseAddr("1.2.3.04"): IPv4 field has octet with leading zero`.
Result<Addr> parseAddr(std::string_view text);

// An address and a port. The zero value (invalid address, port 0) prints as
// "invalid AddrPort".
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  // Whether the address is valid (the port may be 0).
  bool isValid() const { return addr_.isValid(); }

  // "1.2.3.4:80", "[::1]:80", "[::ffff:1.2.3.4]:80", "[fe80::1%eth0]:80".
  std::string toString() const;
  void appendTo(std::string& out) const;

  // Go's AddrPort.Compare: by address, then by port.
  int compare(const AddrPort& o) const;
  friend bool operator==(const AddrPort& a, const AddrPort& b) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    return a.compare(b) <=> 0;
  }

  // The endpoint for a TCP or UDP socket (see Addr::toAsio for the zone and the invalid
  // address).
  template <class Protocol>
  boost::asio::ip::basic_endpoint<Protocol> toEndpoint() const {
    return boost::asio::ip::basic_endpoint<Protocol>(addr_.toAsio(), port_);
  }
  template <class Protocol>
  static AddrPort fromEndpoint(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
    return AddrPort(Addr::fromAsio(ep.address()), ep.port());
  }
  // An AF_INET or AF_INET6 socket address of at least the family's size; anything else
  // gives the zero value. An IPv4-mapped sockaddr_in6 stays IPv4-mapped.
  static AddrPort fromSockaddr(const sockaddr* sa, socklen_t len);

  size_t hash() const;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// Where a datagram goes or came from: an address and port or, for the protocols that carry
// names (SOCKS5, Shadowsocks and Trojan datagrams), a host name and port. A name is kept as
// given, letter case included (a SOCKS5 client's replies come back under the name it
// wrote); it is never looked up or parsed here. Datagram sockets take and give this value,
// so a packet costs no text formatting or parsing; text is made at the edges only.
class PacketAddr {
 public:
  // None: not valid, prints as "" (a sender that could not be told).
  PacketAddr() = default;
  PacketAddr(AddrPort ap) : ap_(std::move(ap)) {}  // NOLINT(google-explicit-constructor)
  static PacketAddr named(std::string host, uint16_t port);

  bool isValid() const { return named_ || ap_.isValid(); }
  bool isName() const { return named_; }
  // The address and port (for a name: the invalid address and the port).
  const AddrPort& addrPort() const { return ap_; }
  // The host name; "" for an address.
  const std::string& host() const { return host_; }
  uint16_t port() const { return ap_.port(); }

  // "1.2.3.4:53", "[::1]:53", "example.com:53" (a name with a colon in brackets); "" when
  // not valid.
  std::string toString() const;

  friend bool operator==(const PacketAddr&, const PacketAddr&) = default;
  size_t hash() const;

 private:
  AddrPort ap_;
  std::string host_;
  bool named_ = false;
};

// Parses "1.2.3.4:80", "[::1]:80" or "[fe80::1%eth0]:80" with Go's netip.ParseAddrPort
// rules and error texts: the port is decimal (leading zeros allowed) up to 65535, an IPv6
// address must stand in brackets and an IPv4 address must not.
Result<AddrPort> parseAddrPort(std::string_view text);

// An IP network: an address and a prefix length, or the invalid value. The address is
// kept as given (no zone); masked() clears the host bits.
class Prefix {
 public:
  // The invalid prefix: isValid() is false, bits() is -1, it prints as "invalid Prefix".
  Prefix() = default;
  // Go's PrefixFrom: the zone is dropped and the bits are not masked; a length outside 0 to
  // addr.bitLen(), or an invalid address, gives the invalid prefix.
  Prefix(const Addr& addr, int bits);

  const Addr& addr() const { return addr_; }
  int bits() const { return static_cast<int>(bitsPlusOne_) - 1; }
  bool isValid() const { return bitsPlusOne_ > 0; }
  bool isSingleIP() const { return isValid() && bits() == addr_.bitLen(); }

  // Whether the address lies in the network. The families must match as they are: an
  // IPv4 network holds no IPv4-mapped IPv6 address, and an address with a zone is in no
  // network.
  bool contains(const Addr& a) const;
  // The same network with the host bits of the address cleared; invalid stays invalid.
  Prefix masked() const;
  // Whether the two networks share any address (both valid and of the same family).
  bool overlaps(const Prefix& o) const;

  // "10.0.0.0/8", "2001:db8::/32"; "invalid Prefix" for the invalid value.
  std::string toString() const;

  // Orders by the masked address (family first), then length, then the address as given.
  int compare(const Prefix& o) const;
  friend bool operator==(const Prefix& a, const Prefix& b) = default;
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
    return a.compare(b) <=> 0;
  }

  size_t hash() const;

 private:
  Addr addr_;
  uint8_t bitsPlusOne_ = 0;
};

// Parses "10.0.0.0/8" with Go's netip.ParsePrefix rules: the address as parseAddr without a
// zone, the length in decimal without sign or leading zeros and at most 32 (IPv4) or 128
// (IPv6). The host bits are kept; call masked() to clear them. Errors read as
// `netip.ParsePrefix("1.2.3.4/33"): prefix length out of range`.
Result<Prefix> parsePrefix(std::string_view text);

// Address arithmetic on unsigned 128-bit numbers: an IPv4 address is its 32-bit value, an
// IPv6 address (IPv4-mapped ones included) its 128 bits, the invalid address 0.
using u128 = unsigned __int128;
u128 toU128(const Addr& a);
// The IPv4 address of the low 32 bits, or the IPv6 address of all 128.
Addr fromU128(u128 v, bool ipv4);

// The two halves of a "host:port" text.
struct HostPort {
  std::string host;
  std::string port;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Go's net.SplitHostPort: "host:port", "[host]:port" or "[host%zone]:port" into host and
// port (brackets removed; neither half checked further). Errors read as Go's AddrError,
// e.g. "address example.com: missing port in address", "address ::1:80: too many colons in
// address", "address [::1:80: missing ']' in address".
Result<HostPort> splitHostPort(std::string_view text);

// A port written as decimal digits only (no sign, no blank), 0 to 65535; nullopt otherwise.
std::optional<uint16_t> parsePort(std::string_view text);

// Go's net.JoinHostPort: "host:port", the host in square brackets when it holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// Whether a socket about to reach address over network is an IPv6 socket, the first rule
// that applies: a network ending in "4" or starting "ip4" ("tcp4", "ip4:icmp") is IPv4, one
// ending in "6" or starting "ip6" is IPv6; otherwise the address's host decides (inside
// brackets, else before the only colon, else the whole text), and only an IPv6 address
// that is not IPv4-mapped makes it IPv6 (names, IPv4 and empty hosts do not).
bool isV6Socket(std::string_view network, std::string_view address);

}  // namespace orvo::base

template <>
struct std::hash<orvo::base::Addr> {
  size_t operator()(const orvo::base::Addr& a) const noexcept { return a.hash(); }
};
template <>
struct std::hash<orvo::base::AddrPort> {
  size_t operator()(const orvo::base::AddrPort& a) const noexcept { return a.hash(); }
};
template <>
struct std::hash<orvo::base::PacketAddr> {
  size_t operator()(const orvo::base::PacketAddr& a) const noexcept { return a.hash(); }
};
template <>
struct std::hash<orvo::base::Prefix> {
  size_t operator()(const orvo::base::Prefix& p) const noexcept { return p.hash(); }
};

template <>
struct fmt::formatter<orvo::base::Addr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvo::base::Addr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.toString(), ctx);
  }
};
template <>
struct fmt::formatter<orvo::base::AddrPort> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvo::base::AddrPort& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.toString(), ctx);
  }
};
template <>
struct fmt::formatter<orvo::base::PacketAddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvo::base::PacketAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.toString(), ctx);
  }
};
template <>
struct fmt::formatter<orvo::base::Prefix> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvo::base::Prefix& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.toString(), ctx);
  }
};

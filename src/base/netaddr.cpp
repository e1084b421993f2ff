#include "base/netaddr.hpp"

#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/text.hpp"

namespace orvo::base {

namespace {

// Reads eight bytes as one big-endian number, p[0] most significant: bytes 00 00 00 00 00 00 00 01
// give 1.
uint64_t loadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The inverse of loadBE64: the lowest byte goes to p[7], so storeBE64(loadBE64(p), q) copies p to
// q.
void storeBE64(uint64_t v, uint8_t* p) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The masks that keep the first `bits` of 128 bits, high half first.
std::pair<uint64_t, uint64_t> mask6(int bits) {
  const uint64_t all = ~uint64_t{0};
  // The constant branches keep every shift count within 1 to 63, because shifting a 64-bit value
  // by 64 is undefined. For bits 100: hi is all ones and lo is all << 28, which keeps the top 36
  // bits of the low half; bits 64 gives hi all ones and lo 0.
  uint64_t hi = bits >= 64 ? all : bits <= 0 ? 0 : all << (64 - bits);
  uint64_t lo = bits >= 128 ? all : bits <= 64 ? 0 : all << (128 - bits);
  return {hi, lo};
}

size_t mix(size_t h, uint64_t v) {
  // boost::hash_combine's mixing step, widened.
  return h ^ (std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// The optional at part names the rest of the text where parsing stopped. It is left out when
// empty.
Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (!at.empty()) return errorf("ParseAddr({}): {} (at {})", quote(in), msg, quote(at));
  return errorf("ParseAddr({}): {}", quote(in), msg);
}

// Parses the dotted IPv4 text in[off, end) into four bytes; errors name the whole input.
Error parseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
  // s is a view into in, so the at text in an error is a suffix of the whole input. Each field is
  // checked digit by digit: val stays at most 255 before the next multiply, so the int cannot
  // overflow.
  std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A digit after a lone leading 0 is refused ("01"), while "0" on its own is accepted.
      if (digits == 1 && val == 0) {
        return addrError(in, "IPv4 field has octet with leading zero");
      }
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return addrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Refuses a dot at the start, at the end, or right after another dot. Together these ensure
      // that every field, the last included, has a digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // A fourth dot would start a fifth field; "1.2.3.4.5" stops here.
      if (pos == 3) return addrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return addrError(in, "unexpected character", s.substr(i));
    }
  }
  // Fewer than three dots: "1.2.3" and the empty string both end here. The last field is stored
  // only after this check.
  if (pos < 3) return addrError(in, "IPv4 address too short");
  fields[3] = static_cast<uint8_t>(val);
  return {};
}

Result<Addr> parseIPv4(std::string_view in) {
  std::array<uint8_t, 4> b{};
  if (Error e = parseIPv4Fields(in, 0, in.size(), b.data())) return fail(e);
  return Addr::from4(b);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The zone is everything after the first '%', further '%' included; the address part is then
// parsed alone. ellipsis records the byte offset (0 to 16) where "::" stood, so the zero fill can
// be placed after all fields are read.
Result<Addr> parseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return fail(addrError(in, "zone must be a non-empty string"));
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // the byte position the "::" stands at
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // "::" alone, or "::%zone", is the unspecified address.
    if (s.empty()) return Addr::ipv6Unspecified().withZone(zone);
  }

  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(h);
      // off > 3 means a fifth hex digit was just read. acc holds at most five digits, so it cannot
      // overflow.
      if (off > 3) {
        return fail(addrError(in, "each colon-separated field must have at most 4 hex digits", s));
      }
    }
    if (off == 0) {
      return fail(addrError(in, "each colon-separated field must have at least one digit", s));
    }

    // A dot after the digits starts a trailing dotted IPv4 part.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return fail(addrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return fail(addrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      // s is always a suffix of the address part before '%'. So the IPv4 text spans [end -
      // s.size(), end) of in, and errors from parseIPv4Fields quote the whole input.
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (Error e = parseIPv4Fields(in, end - s.size(), end, ip.data() + i)) return fail(e);
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    // After a field comes either the end or one colon. A second colon right after it is the "::",
    // recorded at the current byte offset i.
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return fail(addrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) {
      return fail(addrError(in, "colon must be followed by more characters", s));
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return fail(addrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  if (!s.empty()) return fail(addrError(in, "trailing garbage after address", s));

  // Shifts the bytes after "::" to the end and zero-fills the gap. For "1::2": i is 4 and ellipsis
  // 2, so n is 12, bytes 2..3 move to 14..15 and bytes 2..13 become zero, giving 1:0:0:0:0:0:0:2.
  if (i < 16) {
    if (ellipsis < 0) return fail(addrError(in, "address string too short"));
    int n = 16 - i;
    // The copy runs from the top down because source and target ranges may overlap. When "::" is
    // last, ellipsis equals i and nothing moves.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, uint8_t{0});
  } else if (ellipsis >= 0) {
    // Eight full fields leave no room for "::", e.g. "1:2:3:4::5:6:7:8" or "1:2:3:4:5:6:7:8::".
    return fail(addrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return Addr::from16(ip).withZone(zone);
}

// The zone for an IPv6 scope id: the interface's name, or the index in decimal.
std::string zoneName(uint32_t index) {
  // Scope id 0 means no scope, so it gives no zone. Otherwise the interface name is tried first,
  // then the decimal index.
  if (index == 0) return {};
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(index, name) != nullptr) return name;
  return std::to_string(index);
}

// The scope id for a zone: the interface of that name, else a decimal index, else 0.
uint32_t zoneIndex(const std::string& zone) {
  // The interface name wins: a zone "3" means interface index 3 only when no interface is named
  // "3". A non-digit, or a value above 32 bits, gives 0.
  if (zone.empty()) return 0;
  if (unsigned idx = if_nametoindex(zone.c_str()); idx != 0) return idx;
  uint64_t n = 0;
  for (char c : zone) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xffffffff) return 0;
  }
  return static_cast<uint32_t>(n);
}

void appendDecimal(std::string& out, unsigned v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

}  // namespace

// ---- Addr ----

Addr Addr::from4(const std::array<uint8_t, 4>& b) {
  Addr a;
  a.kind_ = Kind::v4;
  a.hi_ = 0;
  a.lo_ = (uint64_t{0xffff} << 32) | (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) |
          (uint64_t{b[2]} << 8) | uint64_t{b[3]};
  return a;
}

Addr Addr::from16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.kind_ = Kind::v6;
  a.hi_ = loadBE64(b.data());
  a.lo_ = loadBE64(b.data() + 8);
  return a;
}

// Any length other than 4 or 16 gives the invalid address.
Addr Addr::fromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return from4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return from16(a);
  }
  return {};
}

int Addr::bitLen() const {
  switch (kind_) {
    case Kind::v4:
      return 32;
    case Kind::v6:
      return 128;
    default:
      return 0;
  }
}

// The bits already equal the IPv4 form, so only the kind changes. hi_ stays 0, and the zone is not
// copied.
Addr Addr::unmap() const {
  if (!is4In6()) return *this;
  Addr a;
  a.kind_ = Kind::v4;
  a.lo_ = lo_;
  return a;
}

Addr Addr::withZone(std::string_view zone) const {
  if (!is6()) return *this;
  Addr a = *this;
  a.zone_.assign(zone);
  return a;
}

// Takes the low 32 bits of lo_, which hold the IPv4 value in both the IPv4 and the mapped form.
std::array<uint8_t, 4> Addr::as4() const {
  if (!is4() && !is4In6()) return {};
  auto v = static_cast<uint32_t>(lo_);
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// An IPv4 value comes out as ::ffff:a.b.c.d, because lo_ carries the 0xffff marker.
std::array<uint8_t, 16> Addr::as16() const {
  std::array<uint8_t, 16> b{};
  storeBE64(hi_, b.data());
  storeBE64(lo_, b.data() + 8);
  return b;
}

std::vector<uint8_t> Addr::asSlice() const {
  if (is4()) {
    auto b = as4();
    return {b.begin(), b.end()};
  }
  if (is6()) {
    auto b = as16();
    return {b.begin(), b.end()};
  }
  return {};
}

Addr Addr::next() const {
  if (!isValid()) return {};
  Addr a = *this;
  if (is4()) {
    if (static_cast<uint32_t>(lo_) == 0xffffffff) return {};
    ++a.lo_;
    return a;
  }
  if (hi_ == ~uint64_t{0} && lo_ == ~uint64_t{0}) return {};
  // The low half wraps to 0 on carry: ::ffff:ffff:ffff:ffff becomes 0:0:0:1::.
  if (++a.lo_ == 0) ++a.hi_;
  return a;
}

Addr Addr::prev() const {
  if (!isValid()) return {};
  Addr a = *this;
  if (is4()) {
    if (static_cast<uint32_t>(lo_) == 0) return {};
    --a.lo_;
    return a;
  }
  if (hi_ == 0 && lo_ == 0) return {};
  // Post-decrement: the high half borrows only when the low half was 0 before the step.
  if (a.lo_-- == 0) --a.hi_;
  return a;
}

// Negative lengths fail before the kind is checked, so an invalid address with a negative length
// still fails.
Result<Prefix> Addr::prefix(int bits) const {
  if (bits < 0) return fail("negative Prefix bits");
  int effective = bits;
  switch (kind_) {
    case Kind::invalid:
      return Prefix();
    case Kind::v4:
      if (bits > 32) return fail(fmt::format("prefix length {} too large for IPv4", bits));
      effective += 96;
      break;
    case Kind::v6:
      if (bits > 128) return fail(fmt::format("prefix length {} too large for IPv6", bits));
      break;
  }
  auto [mh, ml] = mask6(effective);
  Addr a = *this;
  a.hi_ &= mh;
  a.lo_ &= ml;
  // The Prefix constructor drops the zone. Bits is within range here, so the result is valid.
  return Prefix(a, bits);
}

bool Addr::isLoopback() const {
  Addr a = unmap();
  if (a.is4()) return ((a.lo_ >> 24) & 0xff) == 127;
  if (a.is6()) return a.hi_ == 0 && a.lo_ == 1;
  return false;
}

bool Addr::isPrivate() const {
  Addr a = unmap();
  if (a.is4()) {
    auto b = a.as4();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // The >> binds tighter than &, so this tests the top byte for 0xfc or 0xfd, which is fc00::/7.
  if (a.is6()) return (a.hi_ >> 56 & 0xfe) == 0xfc;
  return false;
}

bool Addr::isMulticast() const {
  Addr a = unmap();
  if (a.is4()) return (a.as4()[0] & 0xf0) == 0xe0;
  if (a.is6()) return (a.hi_ >> 56) == 0xff;
  return false;
}

bool Addr::isLinkLocalUnicast() const {
  Addr a = unmap();
  if (a.is4()) {
    auto b = a.as4();
    return b[0] == 169 && b[1] == 254;
  }
  // 0xffc0 keeps the top ten bits of the first field, so fe80 through febf all match.
  if (a.is6()) return ((a.hi_ >> 48) & 0xffc0) == 0xfe80;
  return false;
}

bool Addr::isLinkLocalMulticast() const {
  Addr a = unmap();
  if (a.is4()) {
    auto b = a.as4();
    return b[0] == 224 && b[1] == 0 && b[2] == 0;
  }
  // 0xff0f ignores the flags nibble, so ff02 and ff12 both count as link-local multicast.
  if (a.is6()) return ((a.hi_ >> 48) & 0xff0f) == 0xff02;
  return false;
}

bool Addr::isInterfaceLocalMulticast() const {
  return is6() && !is4In6() && ((hi_ >> 48) & 0xff0f) == 0xff01;
}

bool Addr::isGlobalUnicast() const {
  if (!isValid()) return false;
  Addr a = unmap();
  if (a.is4() &&
      (a.lo_ == (uint64_t{0xffff} << 32) || static_cast<uint32_t>(a.lo_) == 0xffffffff)) {
    return false;
  }
  return a != ipv6Unspecified() && !a.isLoopback() && !a.isMulticast() && !a.isLinkLocalUnicast();
}

bool Addr::isUnspecified() const {
  return *this == ipv4Unspecified() || *this == ipv6Unspecified();
}

void Addr::appendTo(std::string& out) const {
  auto append4 = [&out](uint32_t v) {
    fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff,
                   (v >> 8) & 0xff, v & 0xff);
  };
  switch (kind_) {
    case Kind::invalid:
      out += "invalid IP";
      return;
    case Kind::v4:
      append4(static_cast<uint32_t>(lo_));
      return;
    case Kind::v6:
      break;
  }
  if (is4In6()) {
    out += "::ffff:";
    append4(static_cast<uint32_t>(lo_));
  } else {
    // Field 0 is the top 16 bits of hi_ and field 4 the top 16 bits of lo_.
    auto field = [this](int i) {
      uint64_t half = i < 4 ? hi_ : lo_;
      return static_cast<unsigned>((half >> (48 - 16 * (i % 4))) & 0xffff);
    };
    // The longest run of two or more zero fields, the first on a tie.
    int zeroStart = -1;
    int zeroEnd = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && field(j) == 0) ++j;
      // The strict > keeps the earlier run on a tie. 2001:db8:0:0:1:0:0:1 prints as
      // 2001:db8::1:0:0:1.
      if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zeroStart) {
        out += "::";
        // Jumps past the zero run. The field at zeroEnd is printed with no extra colon, since "::"
        // already separates it.
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      fmt::format_to(std::back_inserter(out), "{:x}", field(i));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
}

std::string Addr::toString() const {
  std::string s;
  appendTo(s);
  return s;
}

int Addr::compare(const Addr& o) const {
  // bitLen is 0, 32 or 128, so invalid sorts before IPv4, and IPv4 before IPv6, before any bits
  // are compared.
  if (int a = bitLen(), b = o.bitLen(); a != b) return a < b ? -1 : 1;
  if (hi_ != o.hi_) return hi_ < o.hi_ ? -1 : 1;
  if (lo_ != o.lo_) return lo_ < o.lo_ ? -1 : 1;
  // Only IPv6 addresses carry zones, so the zone tie-break is skipped for the other kinds.
  if (is6()) {
    int c = zone_.compare(o.zone_);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return 0;
}

boost::asio::ip::address Addr::toAsio() const {
  namespace ip = boost::asio::ip;
  if (is4()) return ip::address_v4(as4());
  // zoneIndex may look up the interface table, so the same zone can map to different scope ids on
  // different hosts.
  if (is6()) return ip::address_v6(as16(), zoneIndex(zone_));
  return {};
}

Addr Addr::fromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return from4(a.to_v4().to_bytes());
  const auto v6 = a.to_v6();
  // A mapped v6 address stays IPv6 and is not unmapped. A scope id of 0 gives no zone.
  return from16(v6.to_bytes()).withZone(zoneName(v6.scope_id()));
}

size_t Addr::hash() const {
  // Seeding with the kind makes an IPv4 address and its mapped IPv6 form, which share hi_ and lo_,
  // hash from different starting values.
  size_t h = static_cast<size_t>(kind_);
  h = mix(h, hi_);
  h = mix(h, lo_);
  if (!zone_.empty()) h = mix(h, std::hash<std::string>{}(zone_));
  return h;
}

Result<Addr> parseAddr(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '.':
        return parseIPv4(text);
      case ':':
        return parseIPv6(text);
      case '%':
        // Most likely an IPv6 address with a zone whose address part is missing.
        return fail(addrError(text, "missing IPv6 address"));
      default:
        break;
    }
  }
  return fail(addrError(text, "unable to parse IP"));
}

// ---- AddrPort ----

void AddrPort::appendTo(std::string& out) const {
  if (!addr_.isValid()) {
    out += "invalid AddrPort";
    return;
  }
  // Every IPv6 address, mapped ones included, is bracketed so that the port colon stays
  // unambiguous.
  if (addr_.is4()) {
    addr_.appendTo(out);
  } else {
    out += '[';
    addr_.appendTo(out);
    out += ']';
  }
  out += ':';
  appendDecimal(out, port_);
}

std::string AddrPort::toString() const {
  std::string s;
  appendTo(s);
  return s;
}

int AddrPort::compare(const AddrPort& o) const {
  if (int c = addr_.compare(o.addr_); c != 0) return c;
  if (port_ != o.port_) return port_ < o.port_ ? -1 : 1;
  return 0;
}

AddrPort AddrPort::fromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return {};
  // The length must cover the whole family struct. The bytes are copied into a local struct rather
  // than read through a cast pointer. sin_addr is in network order, so its bytes are already
  // a.b.c.d; the port goes through ntohs.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return AddrPort(Addr::from4(b), ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return AddrPort(Addr::from16(b).withZone(zoneName(in6.sin6_scope_id)), ntohs(in6.sin6_port));
  }
  return {};
}

size_t AddrPort::hash() const { return mix(addr_.hash(), port_); }

PacketAddr PacketAddr::named(std::string host, uint16_t port) {
  PacketAddr a;
  // The address part stays invalid, so isValid() relies on named_ for names.
  a.ap_ = AddrPort(Addr(), port);
  a.host_ = std::move(host);
  a.named_ = true;
  return a;
}

std::string PacketAddr::toString() const {
  // joinHostPort brackets a name holding a colon.
  if (named_) return joinHostPort(host_, std::to_string(port()));
  if (!ap_.isValid()) return {};
  return ap_.toString();
}

size_t PacketAddr::hash() const {
  // A name hashes from its text and port, so it never matches the hash of the address it might
  // resolve to.
  return named_ ? mix(std::hash<std::string>()(host_), port()) : ap_.hash();
}

Result<AddrPort> parseAddrPort(std::string_view text) {
  // Splits at the last colon, so the colons of an IPv6 address stay in the address part:
  // "[::1]:80" gives "[::1]" and "80".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("not an ip:port");
  std::string_view ip = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (ip.empty()) return fail("no IP");
  if (port.empty()) return fail("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return fail("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }

  uint32_t portValue = 0;
  for (char c : port) {
    // The check after each digit keeps portValue at most 655359, so the uint32_t cannot overflow.
    // Leading zeros pass: "080" is 80.
    if (c < '0' || c > '9' || (portValue = portValue * 10 + (c - '0')) > 0xffff) {
      return fail(fmt::format("invalid port {} parsing {}", quote(port), quote(text)));
    }
  }
  auto addr = parseAddr(ip);
  if (!addr) return fail(addr.error());
  // A mapped IPv6 address in brackets passes, since only is4() is refused there.
  if (v6 && addr->is4()) {
    return fail(fmt::format(
        "invalid ip:port {}, square brackets can only be used with IPv6 addresses", quote(text)));
  }
  if (!v6 && addr->is6()) {
    return fail(fmt::format(
        "invalid ip:port {}, IPv6 addresses must be surrounded by square brackets", quote(text)));
  }
  return AddrPort(*addr, static_cast<uint16_t>(portValue));
}

// ---- Prefix ----

Prefix::Prefix(const Addr& addr, int bits) {
  if (!addr.isValid() || bits < 0 || bits > addr.bitLen()) return;
  addr_ = addr.withZone("");
  // Storing bits + 1 makes 0 mean invalid, and the largest length, 128, still fits a uint8_t as
  // 129.
  bitsPlusOne_ = static_cast<uint8_t>(bits + 1);
}

bool Prefix::contains(const Addr& a) const {
  // The kinds must match exactly, so an IPv4 prefix never holds ::ffff:a.b.c.d.
  if (!isValid() || !a.zone().empty() || a.kind_ != addr_.kind_) return false;
  auto [mh, ml] = mask6(a.is4() ? bits() + 96 : bits());
  return ((a.hi_ ^ addr_.hi_) & mh) == 0 && ((a.lo_ ^ addr_.lo_) & ml) == 0;
}

Prefix Prefix::masked() const {
  // For the invalid prefix, bits() is -1, prefix() fails, and the result stays invalid.
  auto p = addr_.prefix(bits());
  return p ? *p : Prefix();
}

bool Prefix::overlaps(const Prefix& o) const {
  if (!isValid() || !o.isValid()) return false;
  if (*this == o) return true;
  if (addr_.is4() != o.addr_.is4()) return false;
  int minBits = std::min(bits(), o.bits());
  // A length of 0 covers the whole family, so any two prefixes of the same family overlap.
  if (minBits == 0) return true;
  auto a = addr_.prefix(minBits);
  auto b = o.addr_.prefix(minBits);
  return a && b && a->addr() == b->addr();
}

std::string Prefix::toString() const {
  if (!isValid()) return "invalid Prefix";
  std::string s;
  addr_.appendTo(s);
  s += '/';
  appendDecimal(s, static_cast<unsigned>(bits()));
  return s;
}

int Prefix::compare(const Prefix& o) const {
  if (int c = masked().addr().compare(o.masked().addr()); c != 0) return c;
  if (bits() != o.bits()) return bits() < o.bits() ? -1 : 1;
  return addr_.compare(o.addr_);
}

// Hashing bitsPlusOne_ rather than bits() gives the invalid prefix its own value.
size_t Prefix::hash() const { return mix(addr_.hash(), bitsPlusOne_); }

Result<Prefix> parsePrefix(std::string_view text) {
  auto error = [text](std::string_view msg) {
    return fail(fmt::format("netip.ParsePrefix({}): {}", quote(text), msg));
  };
  // Splits at the last '/'. The address part is parsed by parseAddr, so its errors appear inside
  // this message.
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return error("no '/'");
  auto addr = parseAddr(text.substr(0, slash));
  if (!addr) return error(addr.error().message());
  if (addr->is6() && !addr->zone().empty()) {
    return error("IPv6 zones cannot be present in a prefix");
  }
  std::string_view bitsText = text.substr(slash + 1);
  std::string badBits = "bad bits after slash: " + quote(bitsText);
  // No sign and no leading zero, unlike a plain decimal conversion.
  if (bitsText.empty() || (bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9'))) {
    return error(badBits);
  }
  // A length too large for a 64-bit integer is a bad length, a smaller one out of range.
  uint64_t bits = 0;
  for (char c : bitsText) {
    auto d = static_cast<uint64_t>(c - '0');
    // The guard keeps bits * 10 + d within INT64_MAX. A longer digit string is reported as bad
    // bits rather than as out of range.
    if (c < '0' || c > '9' || bits > (uint64_t{INT64_MAX} - d) / 10) return error(badBits);
    bits = bits * 10 + d;
  }
  if (bits > static_cast<uint64_t>(addr->bitLen())) return error("prefix length out of range");
  return Prefix(*addr, static_cast<int>(bits));
}

// ---- address arithmetic ----

u128 toU128(const Addr& a) {
  if (a.is4()) {
    const auto b = a.as4();
    return u128{b[0]} << 24 | u128{b[1]} << 16 | u128{b[2]} << 8 | u128{b[3]};
  }
  u128 v = 0;
  // An invalid address gives as16() zeros, and so 0.
  for (const uint8_t byte : a.as16()) v = v << 8 | byte;
  return v;
}

Addr fromU128(u128 v, bool ipv4) {
  // Only the low 32 bits are used; higher bits are dropped.
  if (ipv4) {
    return Addr::from4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  }
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return Addr::from16(b);
}

// ---- host:port texts ----

std::optional<uint16_t> parsePort(std::string_view text) {
  uint16_t n = 0;
  // from_chars reports values above 65535 as out of range and accepts no sign or blank. The end
  // check refuses trailing text, and "080" gives 80.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Result<HostPort> splitHostPort(std::string_view text) {
  auto addrErr = [text](std::string_view why) {
    if (text.empty()) return fail(std::string(why));
    return fail(fmt::format("address {}: {}", text, why));
  };
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";

  // The last colon always separates the port. The port text is not checked, so "host:" gives an
  // empty port.
  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return addrErr(missingPort);

  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == text.size()) return addrErr(missingPort);
    // "[::1]80" has no colon after ']', so the port is missing. "[::1]:80:90" has a colon there
    // that is not the last one, so there are too many colons.
    if (end + 1 != i) {
      // Either "]" is not followed by a colon, or that colon is not the last one.
      if (text[end + 1] == ':') return addrErr(tooManyColons);
      return addrErr(missingPort);
    }
    host = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = text.substr(0, i);
    // Without brackets, the host may hold no colon: "::1:80" fails here.
    if (host.find(':') != std::string_view::npos) return addrErr(tooManyColons);
  }
  // j and k skip the accepted brackets. Any other '[' or ']', such as in "a[b:80", is refused.
  if (text.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (text.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  return HostPort{std::string(host), std::string(text.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // Any colon, as in an IPv6 literal, leads to brackets: "::1" and "80" give "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool isV6Socket(std::string_view network, std::string_view address) {
  // The prefix tests catch "ip4:icmp", which does not end in '4'.
  if (network.ends_with('4') || network.starts_with("ip4")) return false;
  if (network.ends_with('6') || network.starts_with("ip6")) return true;
  std::string_view host = address;
  // With a ']', the host is the text before it, with any leading '[' removed. With exactly one
  // colon, it is the text before that colon. A bare "::1" has several colons, so it is kept whole.
  if (size_t close = address.find(']'); close != std::string_view::npos) {
    host = address.substr(0, close);
    if (host.starts_with('[')) host.remove_prefix(1);
  } else if (std::count(address.begin(), address.end(), ':') == 1) {
    host = address.substr(0, address.find(':'));
  }
  auto a = parseAddr(host);
  // Names fail to parse, so they give false. A zoned "[fe80::1%eth0]:80" gives true.
  return a && a->is6() && !a->is4In6();
}

}  // namespace orvo::base

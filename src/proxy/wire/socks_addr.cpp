/*
 * Encodes and decodes the SOCKS5 address form. The append functions size the vector with the size
 * functions and then write through the put functions, which cut names and unmap addresses the same
 * way, so both agree on the byte count. Decoding goes the other way: socksAddrSize needs only the
 * type and length bytes, so a stream reader knows how much more to read before parseSocksAddr
 * decodes the whole address.
 */
#include "proxy/wire/socks_addr.hpp"

#include <fmt/format.h>

#include <cstring>

namespace orvo::proxy::wire {

namespace {

// Names are cut rather than refused, since the length byte holds at most 255; a 300-byte name is
// sent as its first 255 bytes.
std::string_view cutName(std::string_view name) { return name.substr(0, kMaxNameSize); }

// Big-endian: port 443 is written as 01 BB.
void putPort(uint8_t* out, uint16_t port) {
  out[0] = static_cast<uint8_t>(port >> 8);
  out[1] = static_cast<uint8_t>(port);
}

}  // namespace

bool ValidDomain(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameSize) return false;
  for (char ch : name) {
    // The unsigned cast keeps bytes from 0x80 up from comparing as negative and failing the c <=
    // 0x20 test.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
    switch (c) {
      case ':':
      case '/':
      case '\\':
      case '@':
      case '[':
      case ']':
      case '%':
      case '?':
      case '#':
      case '"':
      case '<':
      case '>':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Example: "a.com" takes 1 type + 1 length + 5 + 2 port = 9 bytes.
size_t socksNameSize(std::string_view name) { return 1 + 1 + cutName(name).size() + 2; }

size_t socksIPSize(const base::Addr& ip) { return ip.unmap().is4() ? 1 + 4 + 2 : 1 + 16 + 2; }

void putSocksName(uint8_t* out, std::string_view name, uint16_t port) {
  name = cutName(name);
  out[0] = kAddrName;
  out[1] = static_cast<uint8_t>(name.size());
  std::memcpy(out + 2, name.data(), name.size());
  putPort(out + 2 + name.size(), port);
}

void putSocksIP(uint8_t* out, const base::Addr& ip, uint16_t port) {
  const base::Addr a = ip.unmap();
  if (a.is4()) {
    out[0] = kAddrIPv4;
    auto b = a.as4();
    std::memcpy(out + 1, b.data(), b.size());
    putPort(out + 1 + b.size(), port);
  } else {
    out[0] = kAddrIPv6;
    auto b = a.as16();
    std::memcpy(out + 1, b.data(), b.size());
    putPort(out + 1 + b.size(), port);
  }
}

void appendSocksName(std::vector<uint8_t>& out, std::string_view name, uint16_t port) {
  size_t at = out.size();
  out.resize(at + socksNameSize(name));
  putSocksName(out.data() + at, name, port);
}

void appendSocksIP(std::vector<uint8_t>& out, const base::Addr& ip, uint16_t port) {
  size_t at = out.size();
  out.resize(at + socksIPSize(ip));
  putSocksIP(out.data() + at, ip, port);
}

const base::Error& errTruncatedAddress() {
  static const base::Error e = base::Error::New("truncated address");
  return e;
}

const base::Error& errUnknownAddrType() {
  static const base::Error e = base::Error::New("unknown address type");
  return e;
}

base::Result<size_t> socksAddrSize(std::span<const uint8_t> head) {
  if (head.empty()) return base::fail(errTruncatedAddress());
  switch (head[0]) {
    case kAddrIPv4:
      return 1 + 4 + 2;
    case kAddrIPv6:
      return 1 + 16 + 2;
    case kAddrName:
      if (head.size() < 2) return base::fail(errTruncatedAddress());
      // The length byte alone fixes the size: 03 05 gives 1 + 1 + 5 + 2 = 9, so two bytes are
      // enough to know it.
      return 1 + 1 + size_t{head[1]} + 2;
    default:
      // errUnknownAddrType() is wrapped as the cause, so base::is matches it while the text shows
      // the byte as a number.
      return base::fail(base::Error::Wrapping(
          fmt::format("{} {}", errUnknownAddrType().message(), head[0]), {errUnknownAddrType()}));
  }
}

base::Result<std::pair<SocksAddr, size_t>> parseSocksAddr(std::span<const uint8_t> bytes) {
  auto size = socksAddrSize(bytes);
  if (!size) return base::fail(size.error());
  // socksAddrSize succeeds on a short prefix, so this check catches bytes that end inside the
  // address.
  if (bytes.size() < *size) return base::fail(errTruncatedAddress());
  SocksAddr a;
  if (bytes[0] == kAddrName) {
    a.name.assign(reinterpret_cast<const char*>(bytes.data() + 2), bytes[1]);
  } else {
    // *size - 3 leaves out the type byte and the port: 4 bytes for IPv4, 16 for IPv6.
    a.addr = base::Addr::fromBytes(bytes.subspan(1, *size - 3)).unmap();
  }
  // The port is read from the last two bytes, high byte first.
  a.port = static_cast<uint16_t>((bytes[*size - 2] << 8) | bytes[*size - 1]);
  return std::make_pair(std::move(a), *size);
}

base::Task<base::Result<SocksAddr>> readSocksAddr(base::Stream& s) {
  uint8_t type = 0;
  // Reading the type byte alone first lets readSocksAddrType read exactly the rest of the address,
  // never past it into what follows.
  auto r = co_await base::readFull(s, boost::asio::buffer(&type, 1));
  if (!r) co_return base::fail(r.error());
  co_return co_await readSocksAddrType(s, type);
}

base::Task<base::Result<SocksAddr>> readSocksAddrType(base::Stream& s, uint8_t type) {
  // Adapts the stream to the span-filling reader that readSocksAddrWith expects, so these stream
  // reads and any other caller of the template share one decoding path.
  auto readFull = [&s](std::span<uint8_t> out) -> base::Task<base::Status> {
    return base::readFull(s, boost::asio::buffer(out.data(), out.size()));
  };
  co_return co_await readSocksAddrWith(readFull, type);
}

}  // namespace orvo::proxy::wire

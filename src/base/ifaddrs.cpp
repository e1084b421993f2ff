/*
 * Lists the host's IPv4 and IPv6 interface addresses from getifaddrs. It skips entries with no
 * address, another family, or an address AddrPort rejects, and pairs each kept address with its
 * netmask bytes. The unique_ptr frees the list on every return. maskOnes turns those bytes into a
 * prefix length.
 */
#include "base/ifaddrs.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace orvo::base {

namespace {

// The address bytes of an AF_INET or AF_INET6 socket address; none for other families.
std::vector<uint8_t> addressBytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copying into a typed local avoids reading through a sockaddr pointer that may not be aligned
    // for the larger struct.
    std::memcpy(&in, sa, sizeof in);
    auto* p = reinterpret_cast<const uint8_t*>(&in.sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    auto* p = reinterpret_cast<const uint8_t*>(&in6.sin6_addr);
    return {p, p + 16};
  }
  return {};
}

}  // namespace

Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return fail(
        osError(boost::system::error_code(errno, boost::system::system_category()), "getifaddrs"));
  }
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    const sockaddr* sa = ifa->ifa_addr;
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
    // getifaddrs gives no address length, so it is taken from the family.
    socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    AddrPort ap = AddrPort::fromSockaddr(sa, len);
    if (!ap.isValid()) continue;
    InterfaceAddress a;
    a.name = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
    a.addr = ap.addr();
    // A null netmask or one of another family leaves mask empty.
    a.mask = addressBytes(ifa->ifa_netmask);
    out.push_back(std::move(a));
  }
  return out;
}

int maskOnes(std::span<const uint8_t> mask) {
  int ones = 0;
  size_t i = 0;
  // For ff ff f0 00 this counts 16, then the partial byte f0 adds 4, giving 20; ff ff ff ff gives
  // 32.
  for (; i < mask.size() && mask[i] == 0xff; ++i) ones += 8;
  if (i < mask.size()) {
    uint8_t b = mask[i];
    // The partial byte must be ones followed by zeros: its complement plus one is a power
    // of two.
    uint8_t inv = static_cast<uint8_t>(~b);
    // For f0 the complement 0f plus one is 10, which shares no bits with 0f; for f4 the complement
    // 0b plus one is 0c, which shares bit 08, so -1.
    if ((inv & static_cast<uint8_t>(inv + 1)) != 0) return -1;
    while (b & 0x80) {
      ++ones;
      b = static_cast<uint8_t>(b << 1);
    }
    // Every byte after the partial one must be zero, so ff 00 ff gives -1.
    for (++i; i < mask.size(); ++i) {
      if (mask[i] != 0) return -1;
    }
  }
  return ones;
}

}  // namespace orvo::base

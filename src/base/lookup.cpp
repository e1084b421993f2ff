/*
 * Resolves a host name through getaddrinfo into a deduplicated address list, and turns getaddrinfo
 * codes into short lowercase error text.
 */
#include "base/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/error.hpp"

namespace orvo::base {

HostAddrs systemLookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  HostAddrs out;
  out.code = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // freeaddrinfo runs only after a successful call, so a failed lookup returns before it.
  if (out.code != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto ap = AddrPort::fromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!ap.isValid()) continue;
    // The linear search keeps only the first occurrence of each address, preserving the order
    // getaddrinfo gave.
    if (std::find(out.addrs.begin(), out.addrs.end(), ap.addr()) == out.addrs.end()) {
      out.addrs.push_back(ap.addr());
    }
  }
  ::freeaddrinfo(res);
  if (out.addrs.empty()) out.code = EAI_NONAME;
  return out;
}

std::string lookupText(int code) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return "no such host";
    case EAI_SYSTEM:
      // EAI_SYSTEM leaves its cause in errno, so this must run before anything else changes errno.
      return errnoText(boost::system::error_code(errno, boost::system::system_category()));
    default: {
      std::string s = ::gai_strerror(code);
      // Only an ASCII capital first letter is lowered, e.g. "Temporary failure" reads "temporary
      // failure".
      if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
      return s;
    }
  }
}

}  // namespace orvo::base

/*
 * Binds a socket to one interface through a BindHost's function objects, so tests can swap in
 * their own and watch which options are set. localBindHost wraps the real setsockopt and
 * if_nametoindex under the build's platform name. bindToInterface picks macOS or Linux options by
 * host.OS at run time, not by the build, so a test host can drive either form on any system.
 */
#include "base/iface_bind.hpp"

#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

#include "base/platform.hpp"

namespace orvo::base {

#if defined(__APPLE__)
// On macOS the fixed values must equal the header's own, since builds elsewhere use them
// unchecked.
static_assert(kIPBoundIf == IP_BOUND_IF);
static_assert(kIPv6BoundIf == IPV6_BOUND_IF);
#endif

namespace {

// Sets one option through host; the system's error as it is.
Status setOption(const BindHost& host, int fd, int level, int option, const void* value,
                 socklen_t len) {
  if (host.SetSockOpt(fd, level, option, value, len) == 0) return ok();
  // errno is read straight after the failed call, before anything can overwrite it.
  return fail(osError(boost::system::error_code(errno, boost::system::system_category())));
}

Status setIntOption(const BindHost& host, int fd, int level, int option, int value) {
  return setOption(host, fd, level, option, &value, sizeof value);
}

}  // namespace

const BindHost& localBindHost() {
  // Built on the first call; every later call returns the same object.
  static const BindHost host{
      std::string(kPlatform),
      [](int fd, int level, int option, const void* value, socklen_t len) {
        return ::setsockopt(fd, level, option, value, len);
      },
      [](const std::string& name) { return ::if_nametoindex(name.c_str()); },
  };
  return host;
}

Status bindToInterface(const BindHost& host, int fd, bool v6, const InterfaceBinding& to) {
  const int index = static_cast<int>(to.index);
  // Only the exact name "darwin" selects the index options; any other name falls through to the
  // Linux form.
  if (host.OS == "darwin") {
    return setIntOption(host, fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? kIPv6BoundIf : kIPBoundIf,
                        index);
  }
  // Linux: the device covers both families.
  if (to.mark != 0) {
    // The mark goes on before the device binding; if the mark is refused, no binding is attempted.
    if (auto st = setIntOption(host, fd, SOL_SOCKET, kSoMark, static_cast<int>(to.mark)); !st) {
      return st;
    }
  }
  if (to.name.empty()) return setIntOption(host, fd, SOL_SOCKET, kSoBindToIfindex, index);
  // The length excludes a terminating null, so the system reads exactly the name's bytes.
  return setOption(host, fd, SOL_SOCKET, kSoBindToDevice, to.name.data(),
                   static_cast<socklen_t>(to.name.size()));
}

}  // namespace orvo::base

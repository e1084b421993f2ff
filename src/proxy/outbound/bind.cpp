/*
 * Ties a socket to a network interface through a BindHost, so tests can watch the options set.
 * bindToInterface chooses the form by the host's OS name. For "darwin" it looks up the interface's
 * index and sets the IPv4 or IPv6 bound-interface option to match the socket's own address family.
 * Any other OS name binds by device name. Each failure becomes an OS error wrapped with the quoted
 * interface name. LocalBindHost joins the real setsockopt and if_nametoindex to the build's
 * platform.
 */
#include "proxy/outbound/bind.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "proxy/outbound/bound_if.hpp"

namespace orvo::proxy::outbound {

namespace {

// Turns an errno value into the shared error form, for example ENODEV for "eth9" reading as bind
// to interface "eth9": no such device.
base::Status bindFailed(int err, std::string_view name) {
  boost::system::error_code ec(err, boost::system::system_category());
  return base::fail(
      base::wrap(base::osError(ec), fmt::format("bind to interface {}", base::quote(name))));
}

// The address family of the socket fd; AF_UNSPEC when it cannot be read.
int socketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNSPEC;
  return ss.ss_family;
}

// macOS: the interface's index, set for the socket's address family.
base::Status bindByIndex(const BindHost& host, int fd, std::string_view name) {
  const unsigned index = host.InterfaceIndex(std::string(name));
  // An index of 0 means no such interface, which is reported as ENODEV rather than with whatever
  // errno the lookup left behind.
  if (index == 0) return bindFailed(ENODEV, name);
  const int value = static_cast<int>(index);
  // A family that cannot be read (AF_UNSPEC) is treated as IPv4.
  const bool v6 = socketFamily(fd) == AF_INET6;
  const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int option = v6 ? kIPv6BoundIf : kIPBoundIf;
  if (host.SetSockOpt(fd, level, option, &value, sizeof value) != 0) {
    // errno is read straight after the failed call, before anything else can overwrite it.
    return bindFailed(errno, name);
  }
  return base::ok();
}

// Linux: the device's name, which covers both address families.
base::Status bindByName(const BindHost& host, int fd, std::string_view name) {
#if defined(SO_BINDTODEVICE)
  std::string dev(name);
  // The length passed is the name's byte count, without the terminating NUL.
  if (host.SetSockOpt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(),
                      static_cast<socklen_t>(dev.size())) != 0) {
    return bindFailed(errno, name);
  }
  return base::ok();
#else
  (void)host;
  (void)fd;
  // Where the headers lack SO_BINDTODEVICE, every by-name binding fails with ENOPROTOOPT.
  return bindFailed(ENOPROTOOPT, name);
#endif
}

}  // namespace

const BindHost& LocalBindHost() {
  // Built once, on the first call; every later call returns the same object.
  static const BindHost host{
      std::string(base::kPlatform),
      [](int fd, int level, int option, const void* value, socklen_t len) {
        return ::setsockopt(fd, level, option, value, len);
      },
      [](const std::string& name) { return ::if_nametoindex(name.c_str()); },
  };
  return host;
}

base::Status bindToInterface(int fd, std::string_view name) {
  return bindToInterface(LocalBindHost(), fd, name);
}

base::Status bindToInterface(const BindHost& host, int fd, std::string_view name) {
  // Only the exact name "darwin" selects the by-index form.
  if (host.OS == "darwin") return bindByIndex(host, fd, name);
  return bindByName(host, fd, name);
}

}  // namespace orvo::proxy::outbound

#include "proxy/tun/bind.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "base/netaddr.hpp"

namespace orvo::proxy::tun {

namespace {

#if defined(__linux__)
#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif
#endif

base::Status setIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) == 0) return base::ok();
  return base::fail(
      base::osError(boost::system::error_code(errno, boost::system::system_category())));
}

}  // namespace

const base::Error& errNoPhysicalInterface() {
  static const base::Error err =
      base::Error::New("tun: no physical interface to bind the socket to (offline?)");
  return err;
}

base::Status bindSocket(int fd, bool v6, const Iface& iface) {
  (void)v6;
  if (iface.Index == 0) return base::fail(errNoPhysicalInterface());
#if defined(__linux__)
  if (auto st = setIntOption(fd, SOL_SOCKET, SO_MARK, int(kSocketMark)); !st) return st;
  return setIntOption(fd, SOL_SOCKET, SO_BINDTOIFINDEX, iface.Index);
#else
  (void)fd;
  return base::fail(
      base::osError(boost::system::error_code(ENOTSUP, boost::system::system_category())));
#endif
}

socketControl Control(Iface iface) {
  return [iface = std::move(iface)](const base::Call&, std::string_view network,
                                    std::string_view address, int fd) -> base::Status {
    if (iface.Index == 0) return base::fail(errNoPhysicalInterface());
    return bindSocket(fd, base::isV6Socket(network, address), iface);
  };
}

}  // namespace orvo::proxy::tun

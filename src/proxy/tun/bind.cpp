/*
 * Socket binding to the physical interface: Control wraps an Iface in a hook that rejects index 0
 * and otherwise calls bindSocket. bindSocket fills a base::InterfaceBinding with the index and
 * kSocketMark for base::bindToInterface. The shared error is a static built once.
 */
#include "proxy/tun/bind.hpp"

#include "base/iface_bind.hpp"
#include "base/netaddr.hpp"

namespace orvo::proxy::tun {

const base::Error& errNoPhysicalInterface() {
  static const base::Error err =
      base::Error::New("tun: no physical interface to bind the socket to (offline?)");
  return err;
}

base::Status bindSocket(int fd, bool v6, const Iface& iface) {
  if (iface.Index == 0) return base::fail(errNoPhysicalInterface());
  base::InterfaceBinding to;
  to.index = static_cast<unsigned>(iface.Index);
  to.mark = kSocketMark;
  return base::bindToInterface(base::localBindHost(), fd, v6, to);
}

socketControl Control(Iface iface) {
  return [iface = std::move(iface)](const base::Call&, std::string_view network,
                                    std::string_view address, int fd) -> base::Status {
    if (iface.Index == 0) return base::fail(errNoPhysicalInterface());
    return bindSocket(fd, base::isV6Socket(network, address), iface);
  };
}

}  // namespace orvo::proxy::tun

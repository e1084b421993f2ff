/*
 * Binds a socket to an interface by device name, calling SO_BINDTODEVICE directly with no
 * BindHost, and reports a failure with the same wrapped, quoted message as the BindHost form.
 */
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "base/text.hpp"
#include "proxy/outbound/bind.hpp"

namespace orvo::proxy::outbound {

base::Status bindToInterface(int fd, std::string_view name) {
  std::string dev(name);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(),
                   static_cast<socklen_t>(dev.size())) != 0) {
    boost::system::error_code ec(errno, boost::system::system_category());
    return base::fail(
        base::wrap(base::osError(ec), fmt::format("bind to interface {}", base::quote(name))));
  }
  return base::ok();
}

}  // namespace orvo::proxy::outbound

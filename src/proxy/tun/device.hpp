// The packet device under the packet stack: whole IP packets in and out of a TUN
// interface. The Linux device is /dev/net/tun; the process-wide record of the devices this
// process opened, which the physical-interface lookup skips, lives here too.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/call.hpp"
#include "base/error.hpp"

namespace orvo::proxy::tun {

namespace asio = boost::asio;

// The stack's view of any packet device.
class device {
 public:
  virtual ~device() = default;

  // The loop the device reads on and is closed on.
  virtual asio::any_io_executor executor() const = 0;
  // On the device's loop, one reader at a time: the next packet into buf, cut to its size
  // (the rest of a longer packet is lost); its length. Reads of no bytes are skipped. Fails
  // with ErrClosed() once the device is closed, also when close() comes while it waits.
  virtual base::Task<base::Result<size_t>> read(std::span<uint8_t> buf) = 0;
  // From any thread, without a lock: one packet in one system call; its length. An empty
  // packet writes nothing and gives 0. ErrClosed() after close().
  virtual base::Result<size_t> write(std::span<const uint8_t> packet) = 0;
  // The interface's name as the kernel gave it.
  virtual const std::string& name() const = 0;
  // On the device's loop (base::closeOn from elsewhere): ends a waiting read and every later
  // one with ErrClosed(). The interface goes away, with its addresses and routes, once no
  // write is still in its system call. A second close does nothing.
  virtual base::Status close() = 0;
};
using devicePtr = std::shared_ptr<device>;

// Opens a TUN device of the Linux kernel named name on the loop ex: /dev/net/tun, made
// non-blocking and close-on-exec, as a TUN interface (bare IP packets: no packet
// information header, no virtio header, no offloads, one queue, so the kernel hands over
// packets with complete checksums). name may hold a "%d" the kernel replaces with a number
// ("orvo%d" gives orvo0); name() is the kernel's. The interface is made in the network
// namespace of the calling thread. Failures:
//   tun: open /dev/net/tun: <cause>
//   tun: creating a TUN device needs root: <cause>        (EPERM, EACCES)
//   tun: <name> is already in use: <cause>                 (EBUSY)
//   tun: create TUN device <name>: <cause>                 (any other; EINVAL for a name
//                                                           longer than 15 bytes or of an
//                                                           interface of another kind)
base::Result<devicePtr> openLinuxDevice(asio::any_io_executor ex, const std::string& name);

// The interface index of the device's name (if_nametoindex); the system's error unchanged.
base::Result<int> deviceIndex(const device& dev);

// The TUN devices this process opened, by name: one set for the process, safe to use from
// any thread. The physical-interface lookup skips these names.
void registerTUN(std::string name);
void unregisterTUN(std::string_view name);
// Whether name was registered and not removed since.
bool isOurTUN(std::string_view name);

}  // namespace orvo::proxy::tun

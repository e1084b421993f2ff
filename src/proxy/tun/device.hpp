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
#include "proxy/tun/packet.hpp"

namespace orvo::proxy::tun {

namespace asio = boost::asio;

// The stack's view of any packet device.
class device {
 public:
  virtual ~device() = default;

  // The loop the device reads on and is closed on.
  virtual asio::any_io_executor executor() const = 0;
  // On the device's loop, one reader at a time: the next packet into buf, cut to its size
  // (the rest of a longer packet is lost); its length, and in off its offload header (all
  // zero from a device without offloads). Reads of no bytes are skipped. Fails with
  // ErrClosed() once the device is closed, also when close() comes while it waits.
  virtual base::Task<base::Result<size_t>> read(std::span<uint8_t> buf, vnetHeader& off) = 0;
  // From any thread, without a lock: one packet behind the offload header off in one system
  // call; its length. A device without offloads takes only a zero header, which the
  // one-argument form gives. An empty packet writes nothing and gives 0. ErrClosed() after
  // close().
  virtual base::Result<size_t> write(std::span<const uint8_t> packet, const vnetHeader& off) = 0;
  base::Result<size_t> write(std::span<const uint8_t> packet) { return write(packet, {}); }
  // The offloads the device took, for the log: "none", or names such as "csum tso4 tso6".
  virtual std::string offloads() const { return "none"; }
  // The interface's name as the kernel gave it.
  virtual const std::string& name() const = 0;
  // On the device's loop (base::closeOn from elsewhere): ends a waiting read and every later
  // one with ErrClosed(). The interface goes away, with its addresses and routes, once no
  // write is still in its system call. A second close does nothing.
  virtual base::Status close() = 0;
};
using devicePtr = std::shared_ptr<device>;

// Whether a Linux device asks the kernel for offloads.
enum class offloadMode { on, off };

// Opens a TUN device of the Linux kernel named name on the loop ex: /dev/net/tun, made
// non-blocking and close-on-exec, as a TUN interface of one queue without a packet
// information header. With offloadMode::on each packet comes and goes behind a virtio
// header (IFF_VNET_HDR, the 12-byte form where the kernel takes it) and the kernel may hand
// over partial checksums and TCP and UDP super-segments of up to 64 KiB (TUN_F_CSUM,
// TUN_F_TSO4, TUN_F_TSO6, TUN_F_USO4, TUN_F_USO6, as many as it takes). Where it refuses
// the header or the checksum offload, and always with offloadMode::off, the device carries
// bare IP packets with complete checksums; offloads() says which were taken. name may hold
// a "%d" the kernel replaces with a number ("orvo%d" gives orvo0); name() is the kernel's.
// The interface is made in the network namespace of the calling thread. Failures:
//   tun: open /dev/net/tun: <cause>
//   tun: creating a TUN device needs root: <cause>        (EPERM, EACCES)
//   tun: <name> is already in use: <cause>                 (EBUSY)
//   tun: create TUN device <name>: <cause>                 (any other; EINVAL for a name
//                                                           longer than 15 bytes or of an
//                                                           interface of another kind)
base::Result<devicePtr> openLinuxDevice(asio::any_io_executor ex, const std::string& name,
                                        offloadMode mode = offloadMode::on);

// The interface index of the device's name (if_nametoindex); the system's error unchanged.
base::Result<int> deviceIndex(const device& dev);

// The TUN devices this process opened, by name: one set for the process, safe to use from
// any thread. The physical-interface lookup skips these names.
void registerTUN(std::string name);
void unregisterTUN(std::string_view name);
// Whether name was registered and not removed since.
bool isOurTUN(std::string_view name);

}  // namespace orvo::proxy::tun

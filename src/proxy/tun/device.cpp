#include "proxy/tun/device.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#if defined(__linux__)
#include <linux/if_tun.h>
// UDP segmentation offload, from Linux 6.2; older headers lack the flags.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif
#endif

namespace orvo::proxy::tun {

namespace {

boost::system::error_code errnoCode(int e) {
  return boost::system::error_code(e, boost::system::system_category());
}

// A TUN interface of the Linux kernel. Reads wait on the loop through the descriptor's
// readiness; writes come from any thread. The descriptor is closed by whichever comes last
// of close() and the writes in flight at that moment: state_ counts the users (the device
// itself, and each write in its system call) in steps of two, its low bit is the close.
// With offloads every packet sits behind a virtio header of hdrLen_ bytes, read and
// written in the same system call as the packet.
class linuxDevice final : public device {
 public:
  linuxDevice(asio::any_io_executor ex, int fd, std::string name, size_t hdrLen,
              std::string offloads)
      : ex_(std::move(ex)),
        fd_(fd),
        name_(std::move(name)),
        hdrLen_(hdrLen),
        offloads_(std::move(offloads)),
        wait_(ex_) {
    wait_.assign(fd_);
  }
  ~linuxDevice() override { (void)linuxDevice::close(); }

  asio::any_io_executor executor() const override { return ex_; }
  const std::string& name() const override { return name_; }
  std::string offloads() const override { return offloads_; }

  base::Task<base::Result<size_t>> read(std::span<uint8_t> buf, vnetHeader& off) override {
    std::array<uint8_t, kVnetHeaderLenV1> hdr{};
    std::array<iovec, 2> iov{iovec{hdr.data(), hdrLen_}, iovec{buf.data(), buf.size()}};
    for (;;) {
      if (closed_) co_return base::fail(base::ErrClosed());
      ssize_t n = ::readv(fd_, iov.data(), 2);
      if (n > ssize_t(hdrLen_)) {
        off = hdrLen_ == 0 ? vnetHeader{} : parseVnetHeader(hdr);
        co_return size_t(n) - hdrLen_;
      }
      if (n >= 0 || errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return base::fail(base::osError(errnoCode(errno), "read"));
      }
      auto [ec] = co_await wait_.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return base::fail(base::ErrClosed());
      if (ec) co_return base::fail(base::osError(ec, "read"));
    }
  }

  base::Result<size_t> write(std::span<const uint8_t> packet, const vnetHeader& off) override {
    if (packet.empty()) return 0;
    std::array<uint8_t, kVnetHeaderLenV1> hdr{};
    if (hdrLen_ != 0) putVnetHeader(std::span(hdr).first(hdrLen_), off);
    std::array<iovec, 2> iov{iovec{hdr.data(), hdrLen_},
                             iovec{const_cast<uint8_t*>(packet.data()), packet.size()}};
    if (state_.fetch_add(kUser) & kClosed) {
      leave();
      return base::fail(base::ErrClosed());
    }
    ssize_t n = ::writev(fd_, iov.data(), 2);
    int e = errno;
    leave();
    if (n < 0) return base::fail(base::osError(errnoCode(e), "write"));
    return size_t(n) > hdrLen_ ? size_t(n) - hdrLen_ : 0;
  }

  base::Status close() override {
    if (closed_) return base::ok();
    closed_ = true;
    state_.fetch_or(kClosed);
    // Ends a waiting read (its handler sees the close) and hands the descriptor back.
    (void)wait_.release();
    leave();
    return base::ok();
  }

 private:
  static constexpr uint64_t kClosed = 1;
  static constexpr uint64_t kUser = 2;

  // One user is done; the last one after the close closes the descriptor.
  void leave() {
    if (state_.fetch_sub(kUser) - kUser == kClosed) ::close(fd_);
  }

  asio::any_io_executor ex_;
  const int fd_;
  const std::string name_;
  const size_t hdrLen_;  // 0: bare packets
  const std::string offloads_;
  asio::posix::stream_descriptor wait_;  // readiness only: reads and writes use fd_
  bool closed_ = false;                  // on the loop
  std::atomic<uint64_t> state_{kUser};   // the device's own use
};

std::shared_mutex& ownMu() {
  static std::shared_mutex mu;
  return mu;
}
std::set<std::string, std::less<>>& ownNames() {
  static std::set<std::string, std::less<>> names;
  return names;
}

}  // namespace

#if defined(__linux__)
namespace {

// The offload sets asked for, the most first; the first the kernel takes stands.
struct offloadSet {
  unsigned flags;
  const char* names;
};
constexpr std::array<offloadSet, 3> kOffloadSets{{
    {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6, "csum tso4 tso6 uso4 uso6"},
    {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6, "csum tso4 tso6"},
    {TUN_F_CSUM, "csum"},
}};

// Sets up the virtio header and the offloads of a device opened with IFF_VNET_HDR: the
// header's size and the offloads' names, or nothing when the kernel refuses what the
// device needs (a little-endian header on a big-endian machine, any checksum offload).
std::optional<std::pair<size_t, std::string>> setOffloads(int fd) {
  int le = 1;
  if (::ioctl(fd, TUNSETVNETLE, &le) != 0 && std::endian::native != std::endian::little) {
    return std::nullopt;
  }
  int size = int(kVnetHeaderLenV1);
  const size_t hdrLen =
      ::ioctl(fd, TUNSETVNETHDRSZ, &size) == 0 ? kVnetHeaderLenV1 : kVnetHeaderLen;
  for (const auto& set : kOffloadSets) {
    if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(set.flags)) == 0) {
      return std::make_pair(hdrLen, std::string(set.names));
    }
  }
  return std::nullopt;
}

}  // namespace
#endif

base::Result<devicePtr> openLinuxDevice(asio::any_io_executor ex, const std::string& name,
                                        offloadMode mode) {
#if defined(__linux__)
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return base::fail(base::wrap(base::osError(errnoCode(errno)), "tun: open /dev/net/tun"));
  unsigned features = 0;
  const bool vnet = mode == offloadMode::on && ::ioctl(fd, TUNGETFEATURES, &features) == 0 &&
                    (features & IFF_VNET_HDR) != 0;
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
  int e = EINVAL;  // a name the kernel's field cannot hold is refused before asking it
  if (name.size() < IFNAMSIZ) {
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    e = ::ioctl(fd, TUNSETIFF, &ifr) == 0 ? 0 : errno;
  }
  if (e != 0) {
    ::close(fd);
    base::Error cause = base::osError(errnoCode(e));
    if (e == EPERM || e == EACCES) {
      return base::fail(base::wrap(cause, "tun: creating a TUN device needs root"));
    }
    if (e == EBUSY) return base::fail(base::wrapf(cause, "tun: {} is already in use", name));
    return base::fail(base::wrapf(cause, "tun: create TUN device {}", name));
  }
  std::string kernelName(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  if (!vnet) {
    return std::make_shared<linuxDevice>(std::move(ex), fd, std::move(kernelName), 0, "none");
  }
  auto set = setOffloads(fd);
  if (!set) {
    // The header stays with the descriptor: a new interface without it.
    ::close(fd);
    return openLinuxDevice(std::move(ex), name, offloadMode::off);
  }
  return std::make_shared<linuxDevice>(std::move(ex), fd, std::move(kernelName), set->first,
                                       std::move(set->second));
#else
  (void)ex;
  (void)mode;
  return base::fail(
      base::wrapf(base::osError(errnoCode(ENOTSUP)), "tun: create TUN device {}", name));
#endif
}

base::Result<int> deviceIndex(const device& dev) {
  unsigned idx = ::if_nametoindex(dev.name().c_str());
  if (idx == 0) return base::fail(base::osError(errnoCode(errno)));
  return int(idx);
}

void registerTUN(std::string name) {
  std::unique_lock lock(ownMu());
  ownNames().insert(std::move(name));
}

void unregisterTUN(std::string_view name) {
  std::unique_lock lock(ownMu());
  if (auto it = ownNames().find(name); it != ownNames().end()) ownNames().erase(it);
}

bool isOurTUN(std::string_view name) {
  std::shared_lock lock(ownMu());
  return ownNames().contains(name);
}

}  // namespace orvo::proxy::tun

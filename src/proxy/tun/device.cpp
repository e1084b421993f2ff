#include "proxy/tun/device.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

#if defined(__linux__)
#include <linux/if_tun.h>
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
class linuxDevice final : public device {
 public:
  linuxDevice(asio::any_io_executor ex, int fd, std::string name)
      : ex_(std::move(ex)), fd_(fd), name_(std::move(name)), wait_(ex_) {
    wait_.assign(fd_);
  }
  ~linuxDevice() override { (void)linuxDevice::close(); }

  asio::any_io_executor executor() const override { return ex_; }
  const std::string& name() const override { return name_; }

  base::Task<base::Result<size_t>> read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_) co_return base::fail(base::ErrClosed());
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) co_return size_t(n);
      if (n == 0 || errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return base::fail(base::osError(errnoCode(errno), "read"));
      }
      auto [ec] = co_await wait_.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return base::fail(base::ErrClosed());
      if (ec) co_return base::fail(base::osError(ec, "read"));
    }
  }

  base::Result<size_t> write(std::span<const uint8_t> packet) override {
    if (packet.empty()) return 0;
    if (state_.fetch_add(kUser) & kClosed) {
      leave();
      return base::fail(base::ErrClosed());
    }
    ssize_t n = ::write(fd_, packet.data(), packet.size());
    int e = errno;
    leave();
    if (n < 0) return base::fail(base::osError(errnoCode(e), "write"));
    return size_t(n);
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

base::Result<devicePtr> openLinuxDevice(asio::any_io_executor ex, const std::string& name) {
#if defined(__linux__)
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return base::fail(base::wrap(base::osError(errnoCode(errno)), "tun: open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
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
  return std::make_shared<linuxDevice>(std::move(ex), fd, std::move(kernelName));
#else
  (void)ex;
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

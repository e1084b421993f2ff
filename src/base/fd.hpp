// A descriptor that closes when its owner goes: the one guard for descriptors that are not
// wrapped by a stream or a socket.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvo::base {

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // The descriptor, or -1.
  int get() const noexcept { return fd_; }
  // Closes the one held (errno is kept: a caller may still read a failed open's) and holds
  // fd instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // Gives the descriptor up without closing it (to an owner that closes it, such as a
  // folder stream made with fdopendir).
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace orvo::base

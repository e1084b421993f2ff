// The macOS calls behind darwinKernel and kqueueCalls. Only macOS has them; elsewhere
// libprocKernel and systemKqueue give calls that say so.
#include <fmt/format.h>

#include <cerrno>
#include <string_view>

#include "base/platform.hpp"
#include "internal/procinfo/darwin_system.hpp"
#include "internal/procinfo/procwatch.hpp"

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/event.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

// The process-information system call behind libproc's functions (exported by the system
// library, not declared in its headers).
extern "C" int __proc_info(int callnum, int pid, int flavor, uint64_t arg, void* buffer,
                           int buffersize);
#endif

namespace orvo::internal::procinfo {

namespace {

#if defined(__APPLE__)

// Wraps an errno value in the system error category, tagged with op; the sysctl paths pass an
// empty op.
base::Error callError(int code, std::string_view op) {
  return base::osError({code, boost::system::system_category()}, op);
}

// Implements darwinKernel with the sysctl interface, libproc's functions and the raw __proc_info
// call.
class libprocCalls final : public darwinKernel {
 public:
  base::Result<std::vector<uint8_t>> pcblist(proto p) override {
    const std::string name(pcblistName(p));
    // The table grows between the call that sizes it and the one that copies it: room for
    // an eighth more, and again while the kernel says it is too small.
    for (int attempt = 0; attempt < 4; ++attempt) {
      size_t len = 0;
      // A null buffer asks only for the size; a failure here returns errno at once.
      if (::sysctlbyname(name.c_str(), nullptr, &len, nullptr, 0) != 0) {
        return base::fail(callError(errno, {}));
      }
      // Room for growth plus a fixed margin: a 80000-byte table gets 80000 + 10000 + 4096 = 94096
      // bytes.
      std::vector<uint8_t> buf(len + len / 8 + 4096);
      len = buf.size();
      if (::sysctlbyname(name.c_str(), buf.data(), &len, nullptr, 0) == 0) {
        // Trims the buffer to the bytes the kernel actually copied.
        buf.resize(len);
        return buf;
      }
      // Only ENOMEM (the table outgrew the buffer) leads to another sizing and copy; any other
      // errno ends the call.
      if (errno != ENOMEM) return base::fail(callError(errno, {}));
    }
    // Reached after four attempts that all hit ENOMEM.
    return base::fail(callError(ENOMEM, {}));
  }

  base::Result<std::vector<int64_t>> pids() override {
    // With a null buffer the call returns a count of processes; zero or less is treated as
    // failure.
    const int count = ::proc_listallpids(nullptr, 0);
    if (count <= 0) return base::fail(callError(errno, "proc_listallpids"));
    // 64 spare slots for processes started between the two calls.
    std::vector<pid_t> buf(static_cast<size_t>(count) + 64);
    // The size is given in bytes, and n comes back as a count of pids.
    const int n = ::proc_listallpids(buf.data(), static_cast<int>(buf.size() * sizeof(pid_t)));
    if (n <= 0) return base::fail(callError(errno, "proc_listallpids"));
    std::vector<int64_t> out;
    // The loop is also bounded by the buffer, and entries that are not positive are left out.
    for (int i = 0; i < n && static_cast<size_t>(i) < buf.size(); ++i) {
      if (buf[i] > 0) out.push_back(buf[i]);
    }
    return out;
  }

  base::Result<std::vector<int32_t>> socketFds(int64_t pid) override {
    // With a null buffer, PROC_PIDLISTFDS returns the size of the list in bytes.
    const int size = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDLISTFDS, 0, nullptr, 0);
    if (size <= 0) return base::fail(callError(errno, "proc_pidinfo"));
    // Bytes become entries, plus 16 spare ones for descriptors opened before the second call.
    std::vector<proc_fdinfo> fds(static_cast<size_t>(size) / sizeof(proc_fdinfo) + 16);
    const int n = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDLISTFDS, 0, fds.data(),
                                 static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (n <= 0) return base::fail(callError(errno, "proc_pidinfo"));
    // n is a byte count; the min keeps the resize from growing the vector past what was allocated.
    fds.resize(std::min(fds.size(), static_cast<size_t>(n) / sizeof(proc_fdinfo)));
    std::vector<int32_t> out;
    for (const proc_fdinfo& fd : fds) {
      // Only socket descriptors are kept, and only their numbers are returned.
      if (fd.proc_fdtype == PROX_FDTYPE_SOCKET) out.push_back(fd.proc_fd);
    }
    return out;
  }

  base::Result<std::vector<uint8_t>> socketInfo(int64_t pid, int32_t fd) override {
    // The buffer holds exactly one socket_fdinfo; the result is trimmed to the n bytes written.
    std::vector<uint8_t> buf(sizeof(struct socket_fdinfo));
    const int n = ::proc_pidfdinfo(static_cast<int>(pid), fd, PROC_PIDFDSOCKETINFO, buf.data(),
                                   static_cast<int>(buf.size()));
    if (n <= 0) return base::fail(callError(errno, "proc_pidfdinfo"));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  base::Result<size_t> procInfo(int call, int64_t pid, int flavor, uint64_t arg,
                                std::span<uint8_t> buf) override {
    // An empty buffer is refused with EINVAL before the call is made.
    if (buf.empty()) return base::fail(callError(EINVAL, "proc_info"));
    const int n = ::__proc_info(call, static_cast<int>(pid), flavor, arg, buf.data(),
                                static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)));
    // Unlike the libproc wrappers above, a return of zero is a success here: zero bytes written.
    if (n < 0) return base::fail(callError(errno, "proc_info"));
    return static_cast<size_t>(n);
  }

  base::Result<std::vector<uint8_t>> sysctl(std::string_view name,
                                            std::optional<int64_t> pid) override {
    // mib holds the numeric name; len counts how many of its entries are used.
    int mib[4] = {CTL_KERN, 0, 0, 0};
    u_int len = 0;
    // Three names are known: KERN_PROC_PID takes the pid in mib[3], KERN_PROCARGS2 takes it in
    // mib[2], and a missing pid becomes 0.
    if (name == kKernProcPid) {
      mib[1] = KERN_PROC;
      mib[2] = KERN_PROC_PID;
      mib[3] = static_cast<int>(pid.value_or(0));
      len = 4;
    } else if (name == kKernProcAll) {
      mib[1] = KERN_PROC;
      mib[2] = KERN_PROC_ALL;
      len = 3;
    } else if (name == kKernProcArgs2) {
      mib[1] = KERN_PROCARGS2;
      mib[2] = static_cast<int>(pid.value_or(0));
      len = 3;
    } else {
      // Any other name fails with ENOENT.
      return base::fail(callError(ENOENT, {}));
    }
    // The process table grows between the call that sizes it and the one that copies it.
    for (int attempt = 0; attempt < 4; ++attempt) {
      size_t size = 0;
      if (::sysctl(mib, len, nullptr, &size, nullptr, 0) != 0) {
        return base::fail(callError(errno, {}));
      }
      std::vector<uint8_t> buf(size + size / 8 + 4096);
      size = buf.size();
      if (::sysctl(mib, len, buf.data(), &size, nullptr, 0) == 0) {
        buf.resize(size);
        return buf;
      }
      if (errno != ENOMEM) return base::fail(callError(errno, {}));
    }
    return base::fail(callError(ENOMEM, {}));
  }
};

// Implements kqueueCalls directly on the kqueue and kevent system calls.
class kqueueSyscalls final : public kqueueCalls {
 public:
  base::Result<int> open() override {
    const int kq = ::kqueue();
    if (kq < 0) return base::fail(callError(errno, "kqueue"));
    return kq;
  }
  // The result of close is not checked.
  void close(int kq) override { ::close(kq); }
  base::Result<size_t> kevent(int kq, std::span<const kqEvent> changes,
                              std::span<kqEvent> events) override {
    // Each change is converted to a struct kevent with no user data attached.
    std::vector<struct kevent> in(changes.size());
    for (size_t i = 0; i < changes.size(); ++i) {
      EV_SET(&in[i], static_cast<uintptr_t>(changes[i].ident), changes[i].filter, changes[i].flags,
             changes[i].fflags, static_cast<intptr_t>(changes[i].data), nullptr);
    }
    std::vector<struct kevent> out(events.size());
    // A zero timeout makes kevent poll: it returns at once with whatever events are ready.
    const timespec none{};
    const int n = ::kevent(kq, in.data(), static_cast<int>(in.size()), out.data(),
                           static_cast<int>(out.size()), &none);
    if (n < 0) return base::fail(callError(errno, "kevent"));
    // Only the first n slots of events are written; the rest keep their old contents.
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      events[i] = kqEvent{static_cast<uint64_t>(out[i].ident), out[i].filter, out[i].flags,
                          out[i].fflags, static_cast<int64_t>(out[i].data)};
    }
    return static_cast<size_t>(n);
  }
};

#else

// A platform without kqueue.
class noKqueue final : public kqueueCalls {
 public:
  // Fails with a message that names the platform.
  base::Result<int> open() override {
    return base::fail(base::errorf("not available on {}", base::kPlatform));
  }
  // Does nothing, since open never yields a descriptor here.
  void close(int) override {}
  base::Result<size_t> kevent(int, std::span<const kqEvent>, std::span<kqEvent>) override {
    return base::fail(base::errorf("not available on {}", base::kPlatform));
  }
};

// A platform without the macOS calls.
class noLibproc final : public darwinKernel {
 public:
  // Every call fails with the same error from err().
  base::Result<std::vector<uint8_t>> pcblist(proto) override { return base::fail(err()); }
  base::Result<std::vector<int64_t>> pids() override { return base::fail(err()); }
  base::Result<std::vector<int32_t>> socketFds(int64_t) override { return base::fail(err()); }
  base::Result<std::vector<uint8_t>> socketInfo(int64_t, int32_t) override {
    return base::fail(err());
  }
  base::Result<size_t> procInfo(int, int64_t, int, uint64_t, std::span<uint8_t>) override {
    return base::fail(err());
  }
  base::Result<std::vector<uint8_t>> sysctl(std::string_view, std::optional<int64_t>) override {
    return base::fail(err());
  }

 private:
  static base::Error err() {
    return base::errorf("procinfo: the macOS process calls are not available on {}",
                        base::kPlatform);
  }
};

#endif

}  // namespace

// Each call builds a new object, picking the implementation for the platform at compile time.
std::shared_ptr<kqueueCalls> systemKqueue() {
#if defined(__APPLE__)
  return std::make_shared<kqueueSyscalls>();
#else
  return std::make_shared<noKqueue>();
#endif
}

// Each call builds a new object; off macOS, every call on the result fails.
std::shared_ptr<darwinKernel> libprocKernel() {
#if defined(__APPLE__)
  return std::make_shared<libprocCalls>();
#else
  return std::make_shared<noLibproc>();
#endif
}

}  // namespace orvo::internal::procinfo

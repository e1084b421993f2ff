// The macOS calls behind darwinKernel. Only macOS has them; elsewhere libprocKernel gives a
// kernel that says so for every call.
#include <fmt/format.h>

#include <cerrno>
#include <string_view>

#include "base/platform.hpp"
#include "base/user.hpp"
#include "internal/procinfo/darwin_system.hpp"

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>

#include <algorithm>
#include <climits>
#endif

namespace orvo::internal::procinfo {

namespace {

std::string accountName(int64_t uid) {
  auto account = base::lookupUserID(uid);
  return account ? account->Username : std::string();
}

#if defined(__APPLE__)

base::Error callError(int code, std::string_view op) {
  return base::osError({code, boost::system::system_category()}, op);
}

class libprocCalls final : public darwinKernel {
 public:
  base::Result<std::vector<uint8_t>> pcblist(proto p) override {
    const char* name = p == kTCP ? "net.inet.tcp.pcblist_n" : "net.inet.udp.pcblist_n";
    // The table grows between the call that sizes it and the one that copies it: room for
    // an eighth more, and again while the kernel says it is too small.
    for (int attempt = 0; attempt < 4; ++attempt) {
      size_t len = 0;
      if (::sysctlbyname(name, nullptr, &len, nullptr, 0) != 0) {
        return base::fail(callError(errno, name));
      }
      std::vector<uint8_t> buf(len + len / 8 + 4096);
      len = buf.size();
      if (::sysctlbyname(name, buf.data(), &len, nullptr, 0) == 0) {
        buf.resize(len);
        return buf;
      }
      if (errno != ENOMEM) return base::fail(callError(errno, name));
    }
    return base::fail(callError(ENOMEM, name));
  }

  base::Result<std::vector<int64_t>> pids() override {
    const int count = ::proc_listallpids(nullptr, 0);
    if (count <= 0) return base::fail(callError(errno, "proc_listallpids"));
    std::vector<pid_t> buf(static_cast<size_t>(count) + 64);
    const int n = ::proc_listallpids(buf.data(), static_cast<int>(buf.size() * sizeof(pid_t)));
    if (n <= 0) return base::fail(callError(errno, "proc_listallpids"));
    std::vector<int64_t> out;
    for (int i = 0; i < n && static_cast<size_t>(i) < buf.size(); ++i) {
      if (buf[i] > 0) out.push_back(buf[i]);
    }
    return out;
  }

  base::Result<bsdInfo> bsd(int64_t pid) override {
    struct proc_bsdinfo info {};
    const int n = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info);
    if (n != static_cast<int>(sizeof info)) {
      const int code = errno;
      if (n == 0 && (code == ESRCH || code == 0)) return base::fail(ErrNotFound());
      return base::fail(callError(code, "proc_pidinfo"));
    }
    bsdInfo b;
    b.pid = info.pbi_pid;
    b.ppid = info.pbi_ppid;
    b.uid = info.pbi_uid;
    b.status = info.pbi_status;
    b.startSec = static_cast<int64_t>(info.pbi_start_tvsec);
    b.startUsec = static_cast<int64_t>(info.pbi_start_tvusec);
    b.comm.assign(info.pbi_comm, ::strnlen(info.pbi_comm, sizeof info.pbi_comm));
    return b;
  }

  std::string path(int64_t pid) override {
    char buf[PROC_PIDPATHINFO_MAXSIZE];
    const int n = ::proc_pidpath(static_cast<int>(pid), buf, sizeof buf);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
  }

  base::Result<std::vector<int32_t>> socketFds(int64_t pid) override {
    const int size = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDLISTFDS, 0, nullptr, 0);
    if (size <= 0) return base::fail(callError(errno, "proc_pidinfo"));
    std::vector<proc_fdinfo> fds(static_cast<size_t>(size) / sizeof(proc_fdinfo) + 16);
    const int n = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDLISTFDS, 0, fds.data(),
                                 static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (n <= 0) return base::fail(callError(errno, "proc_pidinfo"));
    fds.resize(std::min(fds.size(), static_cast<size_t>(n) / sizeof(proc_fdinfo)));
    std::vector<int32_t> out;
    for (const proc_fdinfo& fd : fds) {
      if (fd.proc_fdtype == PROX_FDTYPE_SOCKET) out.push_back(fd.proc_fd);
    }
    return out;
  }

  base::Result<std::vector<uint8_t>> socketInfo(int64_t pid, int32_t fd) override {
    std::vector<uint8_t> buf(sizeof(struct socket_fdinfo));
    const int n = ::proc_pidfdinfo(static_cast<int>(pid), fd, PROC_PIDFDSOCKETINFO, buf.data(),
                                   static_cast<int>(buf.size()));
    if (n <= 0) return base::fail(callError(errno, "proc_pidfdinfo"));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  std::string bundleIdentifier(const std::string& appPath) override {
    std::string out;
    CFURLRef url = ::CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(appPath.data()),
        static_cast<CFIndex>(appPath.size()), true);
    if (url == nullptr) return out;
    CFBundleRef bundle = ::CFBundleCreate(kCFAllocatorDefault, url);
    ::CFRelease(url);
    if (bundle == nullptr) return out;
    if (CFStringRef id = ::CFBundleGetIdentifier(bundle)) {
      char buf[1024];
      if (::CFStringGetCString(id, buf, sizeof buf, kCFStringEncodingUTF8)) out = buf;
    }
    ::CFRelease(bundle);
    return out;
  }

  std::string userName(int64_t uid) override { return accountName(uid); }
};

#else

// A platform without the macOS calls.
class noLibproc final : public darwinKernel {
 public:
  base::Result<std::vector<uint8_t>> pcblist(proto) override { return base::fail(err()); }
  base::Result<std::vector<int64_t>> pids() override { return base::fail(err()); }
  base::Result<bsdInfo> bsd(int64_t) override { return base::fail(err()); }
  std::string path(int64_t) override { return {}; }
  base::Result<std::vector<int32_t>> socketFds(int64_t) override { return base::fail(err()); }
  base::Result<std::vector<uint8_t>> socketInfo(int64_t, int32_t) override {
    return base::fail(err());
  }
  std::string bundleIdentifier(const std::string&) override { return {}; }
  std::string userName(int64_t uid) override { return accountName(uid); }

 private:
  static base::Error err() {
    return base::errorf("procinfo: the macOS process calls are not available on {}",
                        base::kPlatform);
  }
};

#endif

}  // namespace

std::shared_ptr<darwinKernel> libprocKernel() {
#if defined(__APPLE__)
  return std::make_shared<libprocCalls>();
#else
  return std::make_shared<noLibproc>();
#endif
}

}  // namespace orvo::internal::procinfo

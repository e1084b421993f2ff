/*
 * Writes files through a sibling temporary file that is renamed over the target, and finds the
 * running executable's absolute path. copyFile and writeFileNew stream bytes into
 * "<destination>.new" through writeAll, then hand it to putInPlace to close, set the mode and
 * rename it. writeTokenFile uses a randomly named temporary file instead and flushes it first.
 * selfPath joins the platform's recorded path to kStartDir, the working folder captured during
 * static initialization. pathError reads errno by default, so it must be called right after the
 * failing call.
 */
#include "internal/svc/files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/random.hpp"
#include "internal/svc/svc.hpp"

namespace orvo::internal::svc {

base::Error pathError(std::string_view op, const std::string& path, int err) {
  return base::osError({err, boost::system::system_category()}, fmt::format("{} {}", op, path));
}

namespace {

// Writes all of bytes to fd; the error names path.
base::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    // A short write returns fewer bytes than asked, and dropping that prefix lets the loop write
    // the rest: 100 written of 150 leaves 50 for the next call.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(pathError("write", path));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::ok();
}

// Closes out, the descriptor of tmp, sets tmp's mode and renames it over destination.
base::Status putInPlace(int out, const std::string& tmp, const std::string& destination,
                        mode_t mode) {
  // Closing first surfaces a late write error before the file is published; the mode is set
  // explicitly because the file-creation mask may have narrowed the one given to open.
  if (::close(out) != 0) return base::fail(pathError("close", tmp));
  if (::chmod(tmp.c_str(), mode) != 0) return base::fail(pathError("chmod", tmp));
  // rename replaces destination in one step, so readers see either the old file or the complete
  // new one.
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    return base::fail(pathError("rename", tmp + " " + destination));
  }
  return base::ok();
}

// The working folder when the process started, read before main runs: the loader may
// record the executable's path relative to it.
const std::string kStartDir = [] {
  std::vector<char> buf(PATH_MAX);
  return ::getcwd(buf.data(), buf.size()) != nullptr ? std::string(buf.data()) : std::string();
}();

// The executable's path as the platform records it.
base::Result<std::string> recordedExecutable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (::_NSGetExecutablePath(buf.data(), &size) != 0) {
    return base::fail("executable path is not available");
  }
  // Cut at the first NUL, since the buffer can be longer than the path it holds.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
#else
  std::vector<char> buf(PATH_MAX + 1);
  // readlink adds no terminating NUL and may truncate; n is the path's length, at most PATH_MAX.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return base::fail(pathError("readlink", "/proc/self/exe"));
  std::string path(buf.data(), static_cast<size_t>(n));
  // A replaced or removed executable still names its old path, with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
#endif
}

}  // namespace

base::Status copyFile(const std::string& source, const std::string& destination, mode_t mode) {
  if (auto st = base::mkdirAll(base::pathDir(destination), 0755); !st) return st;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::fail(pathError("open", source));
  base::Fd closeIn(in);

  std::string tmp = destination + ".new";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) return base::fail(pathError("open", tmp));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    base::Status st;
    if (n < 0) st = base::fail(pathError("read", source));
    // At end of file (n == 0) neither branch sets st, and the loop ends only after the failure
    // check below.
    if (n > 0) st = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), tmp);
    if (!st) {
      ::close(out);
      ::unlink(tmp.c_str());
      return st;
    }
    if (n == 0) break;
  }
  return putInPlace(out, tmp, destination, mode);
}

base::Status writeFileNew(const std::string& destination, std::string_view bytes, mode_t mode) {
  std::string tmp = destination + ".new";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) return base::fail(pathError("open", tmp));
  if (auto st = writeAll(out, bytes, tmp); !st) {
    ::close(out);
    ::unlink(tmp.c_str());
    return st;
  }
  return putInPlace(out, tmp, destination, mode);
}

std::string absoluteExecutable(std::string_view recorded, std::string_view startDir) {
  std::string path(recorded);
  if (!path.starts_with('/')) {
    if (path.starts_with("./")) path.erase(0, 2);
    path = std::string(startDir) + "/" + path;
  }
  std::vector<char> buf(PATH_MAX);
  if (::realpath(path.c_str(), buf.data()) == nullptr) return path;
  return std::string(buf.data());
}

base::Result<std::string> selfPath() {
  auto recorded = recordedExecutable();
  if (!recorded) return recorded;
  return absoluteExecutable(*recorded, kStartDir);
}

base::Status writeTokenFile(const std::string& path, uid_t uid, gid_t gid) {
  std::string token = NewToken();
  std::string dir = base::pathDir(path);
  std::string tmp;
  int fd = -1;
  // O_EXCL fails when the name exists, even as a symbolic link, so an existing file is never
  // reused. A collision retries with a new name and any other error stops; after 100 collisions
  // the error names the last name tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = dir + "/.token-" + base::secureRandomHex(8);
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return base::fail(base::wrap(pathError("open", tmp), "write the token"));

  auto abandon = [&](base::Error err) -> base::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(base::wrap(err, "write the token"));
  };
  // fchmod restores exactly 0600 in case the creation mask narrowed it, and the owner is set
  // before any token byte is written.
  if (::fchmod(fd, 0600) != 0) return abandon(pathError("chmod", tmp));
  if (::fchown(fd, uid, gid) != 0) return abandon(pathError("chown", tmp));
  if (auto st = writeAll(fd, token + "\n", tmp); !st) return abandon(st.error());
  // The data is flushed before the rename so the renamed file does not appear without its token
  // after a crash.
  if (::fsync(fd) != 0) return abandon(pathError("sync", tmp));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon(pathError("close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(pathError("rename", tmp + " " + path));
  return base::ok();
}

base::Status secureLog(const std::string& path) {
  if (auto st = base::mkdirAll(base::pathDir(path), 0755); !st) return st;
  // O_NOFOLLOW makes the open fail when the log's name is a symbolic link, so the fchown and
  // fchmod below act only on the log itself.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return base::fail(pathError("open", path));
  base::Status st;
  if (::fchown(fd, 0, adminGID()) != 0) {
    st = base::fail(pathError("chown", path));
  } else if (::fchmod(fd, 0640) != 0) {
    st = base::fail(pathError("chmod", path));
  }
  ::close(fd);
  return st;
}

gid_t adminGID() {
  constexpr gid_t kFallback = 80;
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  for (;;) {
    int rc = ::getgrnam_r("admin", &grp, buf.data(), buf.size(), &found);
    // ERANGE means the record did not fit, so the buffer doubles from 16 KiB through 32 and 64 up
    // to 1 MiB; an ERANGE at 1 MiB falls through to kFallback.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return kFallback;
    return found->gr_gid;
  }
}

}  // namespace orvo::internal::svc

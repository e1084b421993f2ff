/*
 * Implements FileSystem with POSIX calls. Each failing call becomes an OS error naming the
 * operation and the path, stat results are turned into FileInfo, and writes go through
 * base::writeFileAtomic with flushing.
 */
#include "internal/sysnet/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/file.hpp"

namespace orvo::internal::sysnet {

namespace {

// The default err is errno at the moment of the call, so this must be called right after the
// failing system call.
base::Error pathError(std::string_view op, const std::string& path, int err = errno) {
  return base::osError({err, boost::system::system_category()}, fmt::format("{} {}", op, path));
}

FileInfo infoOf(const std::string& path, const struct stat& st) {
  FileInfo info;
  info.name = std::string(base::pathBase(path));
  info.size = st.st_size;
  info.mode = st.st_mode;
  // Seconds and nanoseconds of st_mtim are added, then cast to the clock's own duration.
  info.modTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

}  // namespace

base::Result<FileInfo> OSFS::Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(pathError("lstat", path));
  return infoOf(path, st);
}

base::Result<FileInfo> OSFS::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(pathError("stat", path));
  return infoOf(path, st);
}

base::Status OSFS::MkdirAll(const std::string& path, mode_t perm) {
  return base::mkdirAll(path, perm);
}

base::Result<std::vector<DirEntry>> OSFS::ReadDir(const std::string& path) {
  // closedir runs on every return path, errors included.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return base::fail(pathError("open", path));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error; errno reset to 0 beforehand tells the two
    // apart.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return base::fail(pathError("readdirent", path));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), 0};
    // When the file system reports no type, fstatat without following links supplies it; if that
    // fails too, the type stays 0.
    if (e->d_type != DT_UNKNOWN) {
      entry.type = DTTOIF(e->d_type);
    } else if (struct stat st{};
               ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.type = st.st_mode & S_IFMT;
    }
    out.push_back(std::move(entry));
  }
  // Sorted by name so the order does not depend on the file system.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<std::string> OSFS::ReadFile(const std::string& path) { return base::readFile(path); }

base::Result<std::string> OSFS::Readlink(const std::string& path) {
  // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
  // cut; the buffer doubles (256, 512, 1024...) until the length is strictly smaller than it.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::fail(pathError("readlink", path));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

base::Status OSFS::Remove(const std::string& path) {
  // unlink first, then rmdir for a folder; unlink's errno is kept for the error.
  if (::unlink(path.c_str()) == 0) return base::ok();
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return base::ok();
  // The folder's own error tells more, unless path simply was no folder.
  if (errno != ENOTDIR) err = errno;
  return base::fail(pathError("remove", path, err));
}

base::Status OSFS::Symlink(const std::string& target, const std::string& link) {
  for (;;) {
    if (::symlink(target.c_str(), link.c_str()) == 0) return base::ok();
    if (errno == EINTR) continue;
    return base::fail(base::osError({errno, boost::system::system_category()},
                                    fmt::format("symlink {} {}", target, link)));
  }
}

base::Status OSFS::WriteFile(const std::string& path, std::string_view bytes, mode_t perm) {
  return writeFileAtomic(path, bytes, perm);
}

base::Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t perm) {
  return base::writeFileAtomic(path, bytes, perm, true);
}

}  // namespace orvo::internal::sysnet

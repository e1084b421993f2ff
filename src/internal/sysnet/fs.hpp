// The file access of the backends, so that a backend can run against files a test made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvo::internal::sysnet {

// What Stat and Lstat report of one file.
struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;
  mode_t mode = 0;  // type and permission bits, as st_mode
  std::chrono::system_clock::time_point modTime;

  bool isDir() const { return S_ISDIR(mode); }
  bool isRegular() const { return S_ISREG(mode); }
  bool isSymlink() const { return S_ISLNK(mode); }
  mode_t perm() const { return mode & 07777; }
};

// One entry of a folder.
struct DirEntry {
  std::string name;
  mode_t type = 0;  // the type bits of st_mode (S_IFDIR, S_IFREG, S_IFLNK...)

  bool isDir() const { return S_ISDIR(type); }
};

// File operations on paths. Errors are the operating system's, naming the operation and
// the path ("open /etc/x: no such file or directory") and carrying base::OsError. The
// calls block: run them on the blocking pool.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  // Creates path and every missing parent; an existing folder is no error.
  virtual base::Status MkdirAll(const std::string& path, mode_t perm) = 0;
  // The entries sorted by name, without "." and "..".
  virtual base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual base::Result<std::string> Readlink(const std::string& path) = 0;
  // Removes a file or an empty folder.
  virtual base::Status Remove(const std::string& path) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual base::Status Symlink(const std::string& target, const std::string& link) = 0;
  // Replaces the file whole (see OSFS).
  virtual base::Status WriteFile(const std::string& path, std::string_view bytes, mode_t perm) = 0;
};

// The operating system's files. Stateless; WriteFile is base::writeFileAtomic with
// flushing, Symlink repeats the call while a signal interrupts it.
class OSFS final : public FileSystem {
 public:
  base::Result<FileInfo> Lstat(const std::string& path) override;
  base::Status MkdirAll(const std::string& path, mode_t perm) override;
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Result<std::string> Readlink(const std::string& path) override;
  base::Status Remove(const std::string& path) override;
  base::Result<FileInfo> Stat(const std::string& path) override;
  base::Status Symlink(const std::string& target, const std::string& link) override;
  base::Status WriteFile(const std::string& path, std::string_view bytes, mode_t perm) override;
};

// The atomic write of the backends and the journal: base::writeFileAtomic with flushing.
base::Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t perm);

}  // namespace orvo::internal::sysnet

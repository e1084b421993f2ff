// One file as it was, for the snapshots of backends that change a file: its content and
// permission bits, that it was missing, or the target when the path is a symbolic link.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/sysnet/host.hpp"

namespace orvo::internal::sysnet {

struct fileState {
  std::string Path;
  bool Existed = false;  // the file could be read
  std::string Content;
  uint32_t Perm = 0;    // the lowest 9 bits of the mode; 0 when they could not be read
  std::string Symlink;  // the target, when the path itself is a symbolic link
  friend bool operator==(const fileState&, const fileState&) = default;
};

template <class F>
void jsonFields(F& f, fileState& s) {
  f.name("sysnet.fileState");
  f("path", s.Path);
  f("existed", s.Existed);
  f("content", s.Content, base::json::kOmitEmpty);
  f("perm", s.Perm, base::json::kOmitEmpty);
  f("symlink", s.Symlink, base::json::kOmitEmpty);
}

// Records path through the host's files: the link target when the path is a symbolic link,
// then the content and permission bits of the file it reaches. A missing file is recorded
// as not existing; any other read failure is returned.
base::Result<fileState> captureFile(const Host& host, const std::string& path);
// Puts the file back: the symbolic link (content not written), else the content with its
// permission bits (0644 when none were recorded), else the file removed (a missing file
// is no error).
base::Status restoreFile(const Host& host, const fileState& state);
// Removes the file; a missing one is no error.
base::Status removeIfPresent(FileSystem& fs, const std::string& path);

}  // namespace orvo::internal::sysnet

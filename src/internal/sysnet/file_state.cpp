/*
 * Captures one file through the host's FileSystem and writes it back, treating a missing file as a
 * state to restore rather than as an error.
 */
#include "internal/sysnet/file_state.hpp"

#include <cerrno>

namespace orvo::internal::sysnet {

namespace {

// Used only when content is restored whose permission bits could not be read, so Perm is 0.
constexpr mode_t kDefaultPerm = 0644;

}  // namespace

base::Status removeIfPresent(FileSystem& fs, const std::string& path) {
  if (auto st = fs.Remove(path); !st && !base::isErrno(st.error(), ENOENT)) return st;
  return base::ok();
}

base::Result<fileState> captureFile(const Host& host, const std::string& path) {
  FileSystem& fs = host.fs();
  fileState state;
  state.Path = path;
  // Lstat, not Stat, so the link itself is examined; a failing Readlink leaves Symlink empty.
  if (auto info = fs.Lstat(path); info && info->isSymlink()) {
    if (auto target = fs.Readlink(path)) state.Symlink = *target;
  }
  auto content = fs.ReadFile(path);
  if (!content) {
    // A missing file returns with Existed false and no content.
    if (base::isErrno(content.error(), ENOENT)) return state;
    return base::fail(content.error());
  }
  state.Existed = true;
  state.Content = std::move(*content);
  // A failing Stat leaves Perm at 0; the mask drops the setuid, setgid and sticky bits.
  if (auto info = fs.Stat(path)) state.Perm = info->perm() & 0777;
  return state;
}

base::Status restoreFile(const Host& host, const fileState& state) {
  FileSystem& fs = host.fs();
  // A recorded link wins over content; the path is cleared first because symlink fails on an
  // existing path.
  if (!state.Symlink.empty()) {
    if (auto st = removeIfPresent(fs, state.Path); !st) return st;
    return fs.Symlink(state.Symlink, state.Path);
  }
  if (state.Existed) {
    return fs.WriteFile(state.Path, state.Content, state.Perm != 0 ? state.Perm : kDefaultPerm);
  }
  return removeIfPresent(fs, state.Path);
}

}  // namespace orvo::internal::sysnet

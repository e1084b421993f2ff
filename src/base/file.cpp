/*
 * Reads and writes whole files and handles slash-separated paths on top of plain POSIX calls.
 * writeFileAtomic creates an exclusive temporary beside the target, then writes, chmods,
 * optionally fsyncs, closes and renames it over the target, removing it on any failure. syncDir
 * then makes the rename durable. setAside relies on renameNoReplace to move a bad file to a fresh
 * name without overwriting anything, and mkdirAll recurses from the topmost missing folder down.
 * pathDir, pathBase, cleanPath and joinPath work on the text alone and never touch the file
 * system.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

namespace orvo::base {

namespace {

Error lastError(std::string_view op, const std::string& path) {
  return osError({errno, boost::system::system_category()}, fmt::format("{} {}", op, path));
}

uint64_t randomNumber() {
  // One generator per thread, seeded once from random_device, so concurrent writers need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return ok();
  }
  // These errors mean renameat2 or its flag is unsupported here; link itself fails with EEXIST
  // when to exists, which keeps the no-replace rule. Any other errno, EEXIST included, skips this
  // fallback.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return ok();
    }
  }
  return fail(lastError("rename", from + " " + to));
}

Result<std::string> setAside(const std::string& path, std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string name = fmt::format("{}.corrupt-{}", path, seconds);
  // An earlier copy set aside in the same second keeps its name; this one counts on.
  for (int n = 2;; ++n) {
    auto renamed = renameNoReplace(path, name);
    if (renamed) return name;
    // Each pass tries the name set by the previous one: with seconds 1700 and path "j",
    // "j.corrupt-1700", then "j.corrupt-1700-2", and so on; the pass with n 10001 tries "-10000"
    // and gives up, so 10000 names in all.
    if (!isErrno(renamed.error(), EEXIST) || n > 10000) return fail(renamed.error());
    name = fmt::format("{}.corrupt-{}-{}", path, seconds, n);
  }
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(lastError("open", path));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close so errno still holds read's failure.
      Error err = lastError("read", path);
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    errno = ENOTDIR;
    return fail(lastError("mkdir", path));
  }
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  // slash > 0 stops at the root: "/a" makes only "/a", and a bare name has no parent to make.
  if (slash != std::string_view::npos && slash > 0) {
    if (auto st2 = mkdirAll(std::string(p.substr(0, slash)), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Made by someone else in the meantime: fine while it is a folder.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    // Restored because lstat may have overwritten errno, so the message reports mkdir's own
    // failure.
    errno = err;
    return fail(lastError("mkdir", path));
  }
  return ok();
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode, bool sync) {
  std::string dir = pathDir(path);
  // "/x/f" gives the prefix "/x/.f" and "f" gives ".f"; the temporary stays in the target's
  // folder, since rename does not cross file systems.
  auto slash = path.rfind('/');
  std::string prefix = slash == std::string::npos
                           ? "." + path
                           : path.substr(0, slash + 1) + "." + path.substr(slash + 1);

  std::string tmp;
  int fd = -1;
  // A clash with another writer's temporary file only means drawing another number.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = fmt::format("{}.tmp-{}", prefix, randomNumber());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only EEXIST draws again; after 100 clashes fd is still -1 and the last name tried is
    // reported.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fail(lastError("open", tmp));

  // Closes fd only while it is open (it is set to -1 right after close) and removes the temporary.
  auto abandon = [&](Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  };

  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(lastError("write", tmp));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // chmod on the open descriptor is not narrowed by the creation mask, so the final mode is
  // exactly mode, not mode less the mask.
  if (::fchmod(fd, mode) != 0) return abandon(lastError("chmod", tmp));
  if (sync && ::fsync(fd) != 0) return abandon(lastError("sync", tmp));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon(lastError("close", tmp));
  // rename replaces path in one step: readers see either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return abandon(
        osError({errno, boost::system::system_category()}, fmt::format("rename {} {}", tmp, path)));
  }
  // Flushing the folder persists the rename itself, not only the file's data.
  if (sync) syncDir(dir);
  return ok();
}

// "a/b" gives "a", "/a" gives "/" and "a" gives "."; a trailing slash is not stripped, so "a/b/"
// gives "a/b".
std::string pathDir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  // "/a/b//" is trimmed to "/a/b" and gives "b".
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return path;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels only a real element: "a/../../b" keeps "../b", while with a rooted path a
      // leading ".." is dropped, so "/.." gives "/".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Cleaning after joining collapses the seams: {"a/", "/b"} joins to "a///b" and gives "a/b"; a
  // later absolute element does not restart the path.
  return joined.empty() ? joined : cleanPath(joined);
}

}  // namespace orvo::base

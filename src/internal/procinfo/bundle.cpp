/*
 * Finds the bundle folders along an executable's path and reads their identifiers from Info.plist
 * files. appDirs and innerBundleDir walk the path through eachDirComponent, and resolveBundle asks
 * a reader for each candidate folder. bundleCache::readID serves that reader from its map while an
 * entry is fresh, otherwise confirms the stored list with plistFileStat, and reads again only
 * through readBundleID, which checks the opened file and reads it through readAllLimit before
 * plistStrings parses it.
 */
#include "internal/procinfo/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "internal/procinfo/plist.hpp"
#include "internal/procinfo/resolver.hpp"

namespace orvo::internal::procinfo {

using base::Error;
using base::Result;

namespace {

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         base::equalFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

// The ends of the components that a "/" follows, in order: path.substr(0, end) is the path
// up to and including the component, and the component starts after the "/" before it.
template <class F>
void eachDirComponent(std::string_view path, F&& f) {
  // For "/A.app/Contents/MacOS/x" this reports "" at 0, "A.app" at 6, "Contents" at 15 and "MacOS"
  // at 21; "x" is never reported, as no "/" follows it.
  size_t start = 0;
  for (size_t end = path.find('/'); end != std::string_view::npos;
       start = end + 1, end = path.find('/', start)) {
    f(path.substr(start, end - start), end);
  }
}

plistFileInfo infoOf(const struct stat& st) {
  plistFileInfo i;
  i.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
  i.modNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return i;
}

}  // namespace

std::vector<std::string> appDirs(std::string_view path) {
  std::vector<std::string> out;
  eachDirComponent(path, [&](std::string_view part, size_t end) {
    // The length test leaves out a component that is only ".app".
    if (part.size() > 4 && endsWithFold(part, ".app")) out.emplace_back(path.substr(0, end));
  });
  return out;
}

std::string innerBundleDir(std::string_view path) {
  size_t found = std::string_view::npos;
  eachDirComponent(path, [&](std::string_view part, size_t end) {
    if (endsWithFold(part, ".appex") || endsWithFold(part, ".xpc") ||
        endsWithFold(part, ".systemextension")) {
      found = end;  // a later one is further in
    }
  });
  return found == std::string_view::npos ? std::string() : std::string(path.substr(0, found));
}

bundleRef resolveBundle(std::string_view path, const bundleIDReader& readID) {
  bundleRef out;
  std::vector<std::string> apps = appDirs(path);
  if (!apps.empty()) {
    // The app path stays the outermost folder even when the identifier comes from a deeper one.
    out.appPath = apps.front();
    for (const std::string& dir : apps) {
      auto [id, ok] = readID(dir);
      if (ok) {
        out.bundle = std::move(id);
        break;
      }
    }
    // Once any ".app" folder exists, extensions are not looked at, even when no ".app" folder had
    // an identifier.
    return out;
  }
  std::string inner = innerBundleDir(path);
  if (!inner.empty()) {
    auto [id, ok] = readID(inner);
    if (ok) out.bundle = std::move(id);
  }
  return out;
}

Result<std::string> readAllLimit(int fd, size_t limit) {
  std::string out;
  // One byte past the limit tells an oversized file from one of exactly the limit.
  const size_t want = limit + 1;
  // Reads start at 16 KiB and double up to 1 MiB per step, so a small file costs one small buffer.
  size_t chunk = 16 << 10;
  while (out.size() < want) {
    const size_t old = out.size();
    out.resize(std::min(want, old + chunk));
    ssize_t n;
    do {
      n = ::read(fd, out.data() + old, out.size() - old);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::fail(errnoError(errno, "procinfo: read"));
    out.resize(old + static_cast<size_t>(n));
    // End of file: the bytes read so far are the whole content, at most limit of them.
    if (n == 0) return out;
    chunk = std::min<size_t>(chunk * 2, 1 << 20);
  }
  // The loop ends only after limit + 1 bytes arrived, so the file is over the limit.
  return base::fail(base::errorf("procinfo: file larger than {} bytes", limit));
}

Result<plistID> readBundleID(const std::string& path) {
  // The folders under a ".app" path belong to whoever made them: no link is followed to a
  // device, and a FIFO answers at once (no writer, no bytes) instead of holding the fetch.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::fail(errnoError(errno, "procinfo: open " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(errnoError(errno, "procinfo: stat " + path));
  // The type is checked on the opened descriptor, so the file examined is the file read.
  if (!S_ISREG(st.st_mode))
    return base::fail(base::errorf("procinfo: {} is not a regular file", path));
  auto data = readAllLimit(fd.get(), kMaxPlistBytes);
  if (!data) return base::fail(data.error());
  auto strings = plistStrings(*data);
  if (!strings) return base::fail(strings.error());
  plistID out;
  out.info = infoOf(st);
  // A list without the key still succeeds, with an empty id.
  if (auto it = strings->find("CFBundleIdentifier"); it != strings->end()) out.id = it->second;
  return out;
}

Result<plistFileInfo> plistFileStat(const std::string& path) {
  struct stat st {};
  // lstat keeps a link unfollowed, as O_NOFOLLOW does when the list is read.
  if (::lstat(path.c_str(), &st) != 0)
    return base::fail(errnoError(errno, "procinfo: stat " + path));
  if (!S_ISREG(st.st_mode))
    return base::fail(base::errorf("procinfo: {} is not a regular file", path));
  return infoOf(st);
}

std::pair<std::string, bool> bundleCache::readID(const std::string& dir) {
  const base::TimePoint now = base::Clock::now();
  bundleID e;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = m_.find(dir); it != m_.end()) {
      // Within kFresh of the last check the stored answer is returned as is, a failed one
      // included.
      if (now - it->second.checked < kFresh) return {it->second.id, it->second.ok};
      e = it->second;
      known = true;
    }
  }
  // The lock is dropped before any file is examined; an entry with no list has nothing to compare,
  // so it is read again.
  if (known && !e.plist.empty()) {
    // Same size and time confirm the entry; moving checked forward gives it another kFresh in
    // memory.
    if (auto info = plistFileStat(e.plist); info && *info == e.info) {
      e.checked = now;
      std::pair<std::string, bool> out(e.id, e.ok);
      store(dir, std::move(e));
      return out;
    }
  }
  bundleID fresh;
  fresh.checked = now;
  // The bundle layout with a Contents folder is tried before a list at the folder's top.
  for (const char* name : {"/Contents/Info.plist", "/Info.plist"}) {
    std::string path = dir + name;
    auto got = readBundleID(path);
    if (!got) continue;
    // A list that reads, with an identifier or without one, ends the search.
    fresh.id = std::move(got->id);
    fresh.ok = !fresh.id.empty();
    fresh.plist = std::move(path);
    fresh.info = got->info;
    break;
  }
  std::pair<std::string, bool> out(fresh.id, fresh.ok);
  // When neither list reads, the entry is stored with an empty plist and retried after kFresh;
  // threads that miss together each read, and the last store wins.
  store(dir, std::move(fresh));
  return out;
}

void bundleCache::store(const std::string& dir, bundleID entry) {
  std::lock_guard lock(mu_);
  // At kMaxEntries the whole map is dropped, not a single entry.
  if (m_.size() >= kMaxEntries) m_ = {};
  m_.insert_or_assign(dir, std::move(entry));
}

size_t bundleCache::size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

}  // namespace orvo::internal::procinfo

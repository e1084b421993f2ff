// Which app bundle holds an executable, and that bundle's identifier (the
// "CFBundleIdentifier" of its "Info.plist"), behind a small cache on the engine clock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace orvo::internal::procinfo {

// The ".app" folders on path, outermost first: every component that a "/" follows (never
// the last one), longer than 4 characters and ending in ".app" in any letter case.
std::vector<std::string> appDirs(std::string_view path);

// The innermost app extension, XPC service or system extension folder on path (a component
// that a "/" follows, ending in ".appex", ".xpc" or ".systemextension" in any letter case);
// empty when there is none.
std::string innerBundleDir(std::string_view path);

// A folder's bundle identifier, and whether it has one.
using bundleIDReader = std::function<std::pair<std::string, bool>(const std::string& dir)>;

struct bundleRef {
  std::string appPath;  // the outermost ".app" folder; empty when there is none
  std::string bundle;   // the identifier; empty when none was found
};

// The app path is always the outermost ".app" folder; its identifier is that of the first
// ".app" folder, outermost first, that has one. Without a ".app" folder, an extension's
// identifier with no app path.
bundleRef resolveBundle(std::string_view path, const bundleIDReader& readID);

// What the bundle lookup keeps of one property list file.
struct plistFileInfo {
  int64_t size = 0;
  int64_t modNanos = 0;  // modification time, nanoseconds since 1970
  friend bool operator==(const plistFileInfo&, const plistFileInfo&) = default;
};

struct plistID {
  std::string id;  // empty when the list has no "CFBundleIdentifier"
  plistFileInfo info;
};

// Reads at most limit bytes from the descriptor; "procinfo: file larger than N bytes" when
// there are more.
base::Result<std::string> readAllLimit(int fd, size_t limit);

inline constexpr size_t kMaxPlistBytes = 8 << 20;

// The identifier in the property list at path, with the file's size and time. The file is
// opened without following a link and without waiting (a FIFO gives no writer's bytes);
// anything but a regular file is refused, and so is a file larger than kMaxPlistBytes.
base::Result<plistID> readBundleID(const std::string& path);

// The size and time of the regular file at path (a link is not followed).
base::Result<plistFileInfo> plistFileStat(const std::string& path);

// What is known of one bundle folder.
struct bundleID {
  std::string id;
  bool ok = false;    // id is not empty
  std::string plist;  // the list the entry was read from; empty when none could be read
  plistFileInfo info;
  base::TimePoint checked;  // when last read or confirmed
};

// Bundle identifiers by folder: served from memory for 5 s, then after a check of the
// list's size and time, and read again only when either changed. A folder whose lists
// could not be read is tried again after 5 s. Thread-safe: the lock is held only around the
// map, never while a file is examined or read.
class bundleCache {
 public:
  std::pair<std::string, bool> readID(const std::string& dir);
  void store(const std::string& dir, bundleID entry);

  // For tests: the folders held now.
  size_t size() const;

  static constexpr base::Duration kFresh = std::chrono::seconds(5);
  static constexpr size_t kMaxEntries = 2048;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, bundleID> m_;
};

}  // namespace orvo::internal::procinfo

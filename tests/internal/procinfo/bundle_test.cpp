/*
 * Tests how an executable path is mapped to a bundle. appDirs lists the enclosing .app folders
 * from outermost in, innerBundleDir gives the innermost extension folder, and resolveBundle asks a
 * lookup callback for identifiers in order. readAllLimit and readBundleID read and parse an
 * Info.plist, and only from a regular file. bundleCache answers readID per folder and rechecks a
 * cached entry by size and modification time once five seconds have passed on the fixture's
 * ManualClock.
 */
#include "internal/procinfo/bundle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "support/manual_clock.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::procinfo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads a whole fixture from the source tree in binary; a missing file throws, so the test fails
// instead of running on empty input.
std::string bundleTestdata(const std::string& name) {
  auto path = orvo::testing::sourceDir() / "tests/internal/procinfo/testdata" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing test file " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The smallest XML property list carrying an identifier; kNoID has a dict without one.
std::string xmlList(const std::string& id) {
  return "<plist><dict><key>CFBundleIdentifier</key><string>" + id + "</string></dict></plist>";
}
const std::string kNoID = "<plist><dict><key>CFBundleName</key><string>x</string></dict></plist>";

// Writes path (folders made) with content and the given modification time.
void writeList(const std::string& path, const std::string& content, int64_t mtimeSec = 1'000'000) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  struct timeval tv[2] = {{mtimeSec, 0}, {mtimeSec, 0}};
  ::utimes(path.c_str(), tv);
}

TEST(BundleTest, BundlePaths) {
  struct Case {
    const char* path;
    std::vector<std::string> apps;
    std::string inner;
    std::map<std::string, std::string> ids;  // folder -> identifier readID gives
    std::string appPath, bundle;
  };
  // The table shows these rules. The ".app" suffix matches in any letter case. The outermost app
  // is the app path, and its identifier wins when it has one; otherwise an inner app's is used.
  // Outside any app, the innermost extension folder's identifier is used, and a bare ".xpc" folder
  // counts. Inside an app, the extension is never asked for. The final path component never counts
  // as a bundle, a folder named ".app" is no app, relative paths work, and an empty or bare name
  // gives nothing.
  const Case cases[] = {
      {"/Applications/A.app/Contents/MacOS/a",
       {"/Applications/A.app"},
       "",
       {{"/Applications/A.app", "a.id"}},
       "/Applications/A.app",
       "a.id"},
      // A nested app: the app path is the outer one; the outer identifier wins when it has one.
      {"/Applications/A.app/Contents/Helpers/B.APP/Contents/MacOS/b",
       {"/Applications/A.app", "/Applications/A.app/Contents/Helpers/B.APP"},
       "",
       {{"/Applications/A.app", "a.id"}, {"/Applications/A.app/Contents/Helpers/B.APP", "b.id"}},
       "/Applications/A.app",
       "a.id"},
      {"/Applications/A.app/Contents/Helpers/B.App/Contents/MacOS/b",
       {"/Applications/A.app", "/Applications/A.app/Contents/Helpers/B.App"},
       "",
       {{"/Applications/A.app/Contents/Helpers/B.App", "b.id"}},
       "/Applications/A.app",
       "b.id"},
      // No identifier anywhere: still the outermost app.
      {"/x/A.app/B.app/c", {"/x/A.app", "/x/A.app/B.app"}, "", {}, "/x/A.app", ""},
      // An extension outside any app: its identifier, no app path.
      {"/Library/Ext/Foo.APPEX/Contents/MacOS/foo",
       {},
       "/Library/Ext/Foo.APPEX",
       {{"/Library/Ext/Foo.APPEX", "foo.id"}},
       "",
       "foo.id"},
      {"/l/a.xpc/b.systemextension/c",
       {},
       "/l/a.xpc/b.systemextension",
       {{"/l/a.xpc", "outer"}, {"/l/a.xpc/b.systemextension", "inner"}},
       "",
       "inner"},
      {"/l/.xpc/c", {}, "/l/.xpc", {{"/l/.xpc", "x"}}, "", "x"},
      // Inside an app, the extension is not asked for.
      {"/A.app/Contents/PlugIns/E.appex/Contents/MacOS/e",
       {"/A.app"},
       "/A.app/Contents/PlugIns/E.appex",
       {{"/A.app/Contents/PlugIns/E.appex", "e.id"}},
       "/A.app",
       ""},
      // An executable named "x.app", and a folder named ".app", are no bundles.
      {"/usr/bin/x.app", {}, "", {{"/usr/bin/x.app", "no"}}, "", ""},
      {"/opt/.app/bin/tool", {}, "", {{"/opt/.app", "no"}}, "", ""},
      {"/opt/E.appex", {}, "", {{"/opt/E.appex", "no"}}, "", ""},
      {"relative.app/x", {"relative.app"}, "", {{"relative.app", "r"}}, "relative.app", "r"},
      {"tool", {}, "", {}, "", ""},
      {"", {}, "", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(appDirs(c.path), c.apps);
    EXPECT_EQ(innerBundleDir(c.path), c.inner);
    std::vector<std::string> asked;
    // The callback records every folder asked about and answers ("", false) for any folder not in
    // the case's ids.
    bundleRef r = resolveBundle(c.path, [&](const std::string& dir) {
      asked.push_back(dir);
      auto it = c.ids.find(dir);
      return it == c.ids.end() ? std::pair<std::string, bool>("", false)
                               : std::pair<std::string, bool>(it->second, true);
    });
    EXPECT_EQ(r.appPath, c.appPath);
    EXPECT_EQ(r.bundle, c.bundle);
    if (!c.apps.empty()) {
      // Outermost first, and no further than the first identifier.
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.front(), c.apps.front());
    }
  }
}

// A file of exactly kMaxPlistBytes is read whole; one byte more is refused, and the message shows
// the limit as 8388608 bytes.
TEST(BundleTest, ReadAllLimitTakesExactlyTheLimit) {
  orvo::testing::TempDir dir;
  const std::string exact = dir.write("exact", std::string(kMaxPlistBytes, 'x'));
  const std::string over = dir.write("over", std::string(kMaxPlistBytes + 1, 'x'));
  base::Fd a(::open(exact.c_str(), O_RDONLY | O_CLOEXEC));
  auto got = readAllLimit(a.get(), kMaxPlistBytes);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), kMaxPlistBytes);
  base::Fd b(::open(over.c_str(), O_RDONLY | O_CLOEXEC));
  auto refused = readAllLimit(b.get(), kMaxPlistBytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "procinfo: file larger than 8388608 bytes");
  // Read errors come back.
  base::Fd dirFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Reading from a directory descriptor fails, and the error is returned rather than an empty
  // result.
  EXPECT_FALSE(readAllLimit(dirFd.get(), 10));
}

TEST(BundleTest, ReadBundleIDGivesTheFilesSizeAndTime) {
  orvo::testing::TempDir dir;
  const std::string bin = bundleTestdata("realistic.bplist");
  const std::string path = dir.file("Info.plist");
  writeList(path, bin, 1'234'567);
  auto got = readBundleID(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, "com.example.mail");
  EXPECT_EQ(got->info.size, static_cast<int64_t>(bin.size()));
  // modNanos is the modification time in nanoseconds: 1,234,567 s times 1,000,000,000.
  EXPECT_EQ(got->info.modNanos, 1'234'567'000'000'000);
  // A top-level array is rejected with an error naming the element.
  writeList(path, "<plist><array/></plist>");
  auto bad = readBundleID(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "procinfo: malformed property list: top-level <array> is not a dict");
  EXPECT_FALSE(readBundleID(dir.file("missing")));
}

// The root service reads lists under folders any user can make: whatever stands where the
// list should be, it answers at once and gives no identifier unless it is a regular file.
TEST(BundleTest, OnlyARegularFileIsRead) {
  // The real list gives the symlink case a valid target, so a refusal there comes from the link
  // itself, not from its content.
  orvo::testing::TempDir dir;
  writeList(dir.file("real/Info.plist"), xmlList("com.example.real"));
  struct Case {
    const char* name;
    std::function<void(const std::string& list)> make;
  };
  const Case cases[] = {
      {"FIFO without a writer",
       [](const std::string& list) { ASSERT_EQ(::mkfifo(list.c_str(), 0644), 0); }},
      {"link to a valid list",
       [&](const std::string& list) { fs::create_symlink(dir.file("real/Info.plist"), list); }},
      {"directory", [](const std::string& list) { fs::create_directory(list); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own App<n>.app and a fresh cache, so no case sees another's entry.
    const std::string app = dir.file("App" + std::to_string(n++) + ".app");
    fs::create_directories(app + "/Contents");
    c.make(app + "/Contents/Info.plist");
    bundleCache cache;
    // Run on another thread with a 30 s limit, because opening a FIFO that has no writer for
    // reading would block; readID must return at once.
    auto asked = std::async(std::launch::async, [&] { return cache.readID(app); });
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready) << "the read hangs";
    EXPECT_EQ(asked.get(), (std::pair<std::string, bool>("", false)));
    // readBundleID refuses these files as well, not just the cache.
    EXPECT_FALSE(readBundleID(app + "/Contents/Info.plist"));
  }
}

class BundleCacheTest : public ::testing::Test {
 protected:
  orvo::testing::ManualClock clock;
  orvo::testing::TempDir dir;
  bundleCache cache;

  using answer = std::pair<std::string, bool>;
  static answer id(const std::string& s) { return {s, true}; }
};

// Trace: at 0 s "old" is read and cached. At 4.9 s the entry is still served. At 5.0 s a recheck
// sees a new size and time and reads "newer". At 10 s "other" has the same length as "newer" and
// the same time, so it is confirmed unread. That confirmation restarts the window: "newer" is
// still served at 14 s, and "last" appears at 15 s.
TEST_F(BundleCacheTest, AnEditedListIsServedOldForFiveSeconds) {
  const std::string app = dir.file("A.app");
  writeList(app + "/Contents/Info.plist", xmlList("com.example.old"));
  EXPECT_EQ(cache.readID(app), id("com.example.old"));
  // Another size and time.
  writeList(app + "/Contents/Info.plist", xmlList("com.example.newer"), 2'000'000);
  clock.advance(4900ms);
  EXPECT_EQ(cache.readID(app), id("com.example.old"));
  clock.advance(100ms);
  EXPECT_EQ(cache.readID(app), id("com.example.newer"));
  // The same size and time is confirmed without a read: the change goes unnoticed.
  writeList(app + "/Contents/Info.plist", xmlList("com.example.other"), 2'000'000);
  clock.advance(5s);
  EXPECT_EQ(cache.readID(app), id("com.example.newer"));
  // ... and the confirmation starts the next 5 s.
  writeList(app + "/Contents/Info.plist", xmlList("com.example.last"), 3'000'000);
  clock.advance(4s);
  EXPECT_EQ(cache.readID(app), id("com.example.newer"));
  clock.advance(1s);
  EXPECT_EQ(cache.readID(app), id("com.example.last"));
}

// A Contents/Info.plist without an identifier yields ("", false) and the top-level Info.plist is
// not consulted; with the file unchanged, the same answer comes 10 s later.
TEST_F(BundleCacheTest, AListWithoutAnIdentifierEndsTheSearch) {
  const std::string app = dir.file("A.app");
  writeList(app + "/Contents/Info.plist", kNoID);
  writeList(app + "/Info.plist", xmlList("com.example.second"));
  EXPECT_EQ(cache.readID(app), answer("", false));
  clock.advance(10s);
  EXPECT_EQ(cache.readID(app), answer("", false));
  // The top-level list serves a bundle without Contents/Info.plist, and so does a
  // malformed one in Contents.
  const std::string flat = dir.file("B.app");
  writeList(flat + "/Info.plist", xmlList("com.example.flat"));
  EXPECT_EQ(cache.readID(flat), id("com.example.flat"));
  const std::string broken = dir.file("C.app");
  writeList(broken + "/Contents/Info.plist", "bplist00 and nothing more");
  writeList(broken + "/Info.plist", xmlList("com.example.fallback"));
  EXPECT_EQ(cache.readID(broken), id("com.example.fallback"));
}

// An absent list is cached as ("", false) for five seconds too, so a list written meanwhile shows
// up only at the next check.
TEST_F(BundleCacheTest, AMissingListIsTriedAgainAfterFiveSeconds) {
  const std::string app = dir.file("A.app");
  fs::create_directories(app);
  EXPECT_EQ(cache.readID(app), answer("", false));
  writeList(app + "/Contents/Info.plist", xmlList("com.example.late"));
  clock.advance(4900ms);
  EXPECT_EQ(cache.readID(app), answer("", false));
  clock.advance(100ms);
  EXPECT_EQ(cache.readID(app), id("com.example.late"));
  // A list that goes away is noticed at the next check.
  fs::remove(app + "/Contents/Info.plist");
  clock.advance(5s);
  EXPECT_EQ(cache.readID(app), answer("", false));
}

// Folders without any list still take an entry. Once kMaxEntries are held, adding a new folder
// first empties the whole map, leaving just the new entry.
TEST_F(BundleCacheTest, TheMapIsEmptiedAtItsBound) {
  for (size_t i = 0; i < bundleCache::kMaxEntries; ++i) {
    (void)cache.readID(dir.file("none" + std::to_string(i) + ".app"));
  }
  EXPECT_EQ(cache.size(), bundleCache::kMaxEntries);
  (void)cache.readID(dir.file("one-more.app"));
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace orvo::internal::procinfo

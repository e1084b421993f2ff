/*
 * Checks the file helpers from outside: whole-file reads and writes, setting a damaged file aside
 * under a new name, and pure string handling of paths. Each write test makes its file with
 * writeFileAtomic, reads it back and lists the temporary folder, so a temporary file left behind
 * or an extra copy shows up as an extra name. Failures are checked by their message, which names
 * the step that failed and the path, and by the errno they carry. The path tests are case tables
 * that touch no disk.
 */
#include "base/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvo::base {
namespace {

using testing::TempDir;

// Returns the permission bits of the file. The stat result is not checked, so a missing file
// leaves st zeroed and gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Masking with 07777 drops the file-type bits so the value compares with the mode passed to
  // writeFileAtomic: a regular file written with 0644 has st_mode 0100644 and yields 0644.
  return st.st_mode & 07777;
}

TEST(ReadFile, WholeFileOrTheStepThatFailed) {
  TempDir dir;
  // Larger than one read, with every byte value.
  std::string big;
  // 7 shares no factor with 256, so each run of 256 consecutive i covers every byte value once.
  for (int i = 0; i < 70000; ++i) big.push_back(static_cast<char>(i * 7));
  // The length 3 keeps the embedded NUL, which a plain C string would cut off.
  for (const std::string& content : {std::string(), std::string("a\0b", 3), big}) {
    ASSERT_TRUE(writeFileAtomic(dir.file("f"), content, 0600, false));
    auto r = readFile(dir.file("f"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, content);
  }

  auto missing = readFile(dir.file("missing"));
  ASSERT_FALSE(missing);
  // The missing file fails at open, so the message starts with that step and isErrno still finds
  // ENOENT.
  EXPECT_EQ(missing.error().message(), "open " + dir.file("missing") + ": no such file or directory");
  EXPECT_TRUE(isErrno(missing.error(), ENOENT));

  auto folder = readFile(dir.path());
  ASSERT_FALSE(folder);
  // A folder opens without error and fails only at read, so the message names read.
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(WriteFileAtomic, WritesAndReplacesWithTheGivenMode) {
  TempDir dir;
  std::string target = dir.file("settings.json");
  // Each pass replaces the last file, and the mode goes 0644, 0600, 0640, so a mode kept from the
  // previous file would fail the check.
  for (auto [content, mode] : {std::pair<std::string, mode_t>{"first", 0644},
                               std::pair<std::string, mode_t>{std::string("sec\0nd", 6), 0600},
                               std::pair<std::string, mode_t>{"", 0640}}) {
    ASSERT_TRUE(writeFileAtomic(target, content, mode));
    EXPECT_EQ(dir.read(target), content);
    EXPECT_EQ(modeOf(target), mode);
    // Only the target is listed, so no temporary file outlived the write.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"settings.json"});
  }
  // A bare relative name works in the current folder too.
  auto cwd = std::filesystem::current_path();
  // The process folder changes for the whole program, so it is set back before any assertion that
  // could stop the test.
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(writeFileAtomic("plain", "x", 0600, false));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(dir.read(dir.file("plain")), "x");
}

TEST(WriteFileAtomic, FailureLeavesNoTemporaryFile) {
  TempDir dir;
  // The rename fails: a folder that holds a file cannot be replaced by a file.
  std::filesystem::create_directory(dir.file("target"));
  dir.write("target/keep", "kept");
  auto st = writeFileAtomic(dir.file("target"), "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename "), std::string::npos) << st.error().message();
  // The temporary file made before the failed rename is gone, and the folder's contents are
  // untouched.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"target"});
  EXPECT_EQ(dir.read(dir.file("target/keep")), "kept");

  // The temporary file cannot be made: the folder is missing.
  auto missing = writeFileAtomic(dir.file("no/such/file"), "x", 0600);
  ASSERT_FALSE(missing);
  // Here the failure comes earlier, when the temporary file is created in a folder that does not
  // exist.
  EXPECT_TRUE(isErrno(missing.error(), ENOENT));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"target"});
}

TEST(SetAside, CountsOnPastEarlierCopiesAndNeverReplacesOne) {
  TempDir dir;
  const std::string path = dir.file("journal.json");
  // A fixed time makes every name carry the same seconds, so the second and third copies collide
  // and must take the -2 and -3 suffixes.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (std::string_view content : {"first", "second", "third"}) {
    dir.write("journal.json", content);
    ASSERT_TRUE(setAside(path, now));
  }
  // journal.json is absent from the list because setAside moves the file away rather than copying
  // it.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"journal.json.corrupt-1700000000",
                                                   "journal.json.corrupt-1700000000-2",
                                                   "journal.json.corrupt-1700000000-3"}));
  EXPECT_EQ(*readFile(path + ".corrupt-1700000000"), "first");
  EXPECT_EQ(*readFile(path + ".corrupt-1700000000-3"), "third");

  auto missing = setAside(dir.file("gone.json"), now);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isErrno(missing.error(), ENOENT)) << missing.error().message();
  // A failed setAside creates no file.
  EXPECT_EQ(dir.names().size(), 3u);
}

TEST(PathBase, LastElement) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"a", "a"},
      {"/usr/bin/curl", "curl"},
      {"/Applications/Editor.app/", "Editor.app"},
      {"dir//", "dir"},
  };
  // Trailing slashes are ignored, a path of only slashes keeps one, and the empty path gives ".".
  for (const auto& [in, want] : cases) EXPECT_EQ(pathBase(in), want) << in;
}

TEST(PathDir, FolderPart) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"name", "."},
      {"/name", "/"},
      {"/var/run/orvo.pid", "/var/run"},
      {"rel/dir/file", "rel/dir"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathDir(in), want) << in;
}

TEST(PathJoin, CleanAndJoin) {
  const std::pair<std::string_view, std::string_view> cleaned[] = {
      {"", "."},         {"/", "/"},         {"//a//b/", "/a/b"}, {"a/./b", "a/b"},
      {"a/../b", "b"},   {"/../a", "/a"},    {"../../a", "../../a"},
      {"a/b/../..", "."}, {"./", "."},
  };
  // Repeated and trailing slashes collapse, "." parts go, ".." removes the element before it, and
  // ".." directly under the root is dropped, while leading ".." parts of a relative path stay.
  for (const auto& [in, want] : cleaned) EXPECT_EQ(cleanPath(in), want) << in;

  EXPECT_EQ(joinPath({"/tmp/", "Orvo Proxy Manager", "engine"}), "/tmp/Orvo Proxy Manager/engine");
  // Empty elements are skipped and the joined result is cleaned.
  EXPECT_EQ(joinPath({"", "a", "", "b/"}), "a/b");
  // When every element is empty the result is the empty string, not the "." that cleanPath gives
  // for "".
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"rel", "../x"}), "x");
}

}  // namespace
}  // namespace orvo::base

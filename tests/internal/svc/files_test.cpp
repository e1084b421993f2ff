// The privileged copy, the token file, the secured log and the data folder.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "internal/svc/files.hpp"
#include "internal/svc/fixture.hpp"

namespace orvo::internal::svc {
namespace {

namespace fs = std::filesystem;

// Sets the file-creation mask for the scope.
class Umask {
 public:
  // Swaps in the new mask and keeps the old one, which the destructor puts back.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(CopyFile, ReplacesTheDestinationWithTheExactModeWhateverTheMask) {
  testing::TempDir dir;
  std::string source = dir.write("source", std::string(200000, 'x') + "end", 0600);
  std::string dest = dir.file("a/b/copy");
  // A mask of 077 would strip group and other bits from a plain create, so 0755 coming through
  // shows the mode is set outright.
  Umask mask(077);
  // Copying twice onto the same destination checks that an existing file is replaced and its mode
  // changed from 0755 to 0700.
  for (mode_t mode : {mode_t(0755), mode_t(0700)}) {
    ASSERT_TRUE(copyFile(source, dest, mode));
    EXPECT_EQ(dir.read(dest), dir.read(source));
    EXPECT_EQ(modeOf(dest)->perm, mode);
  }
  // Only the copy remains in the folders a/b that the copy made, so no temporary file is left
  // behind.
  EXPECT_EQ(dir.names("a/b"), std::vector<std::string>{"copy"});
}

TEST(CopyFile, AFailedCopyLeavesNoPartialFile) {
  testing::TempDir dir;
  std::string dest = dir.write("copy", "old");
  auto st = copyFile(dir.path(), dest, 0755);  // a folder cannot be read as a file
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read " + dir.path() + ": is a directory");
  // The old destination survives the failed read untouched, and no .new file remains.
  EXPECT_EQ(dir.read(dest), "old");
  EXPECT_FALSE(fs::exists(dest + ".new"));

  st = copyFile(dir.file("missing"), dest, 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir.file("missing") + ": no such file or directory");
}

TEST(SelfPath, IsTheRunningExecutableResolved) {
  auto self = selfPath();
  ASSERT_TRUE(self) << self.error().message();
  // Resolving /proc/self/exe ties this check to Linux.
  EXPECT_EQ(*self, fs::canonical("/proc/self/exe").string());
}

TEST(SelfPath, RecordedPathsAreMadeAbsoluteAndResolved) {
  testing::TempDir dir;
  std::string real = dir.script("engine", "true");
  fs::create_directory(dir.file("bin"));
  fs::create_symlink(real, dir.file("bin/link"));
  struct Case {
    std::string recorded;
    std::string want;
  };
  // Relative paths are joined to the given folder and symlinks resolved, so ./bin/link and
  // bin/link both give the real script.
  std::vector<Case> cases{
      {real, real},
      {dir.file("bin/link"), real},
      {"./bin/link", real},
      {"bin/link", real},
      // Nothing to resolve: the joined path as it is.
      {"./bin/gone", dir.file("bin/gone")},
      {"/no/such/engine", "/no/such/engine"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absoluteExecutable(c.recorded, dir.path()), c.want) << c.recorded;
  }
}

TEST(Token, FileIsPrivateToTheUserAndReplacedWhole) {
  ServiceHost h("linux");
  Paths p = h.paths();
  ASSERT_TRUE(PrepareDataDir(h.host, h.spec));
  ASSERT_EQ(TokenPath(h.host, h.spec), p.Token);
  // With no token file yet, ReadToken gives an empty token.
  EXPECT_EQ(ReadToken(h.host, h.spec), "");

  ASSERT_TRUE(writeTokenFile(p.Token, 501, 0));
  // The token belongs to the given user and group 0 with mode 0600, and holds 64 lowercase hex
  // digits and a line feed.
  EXPECT_EQ(modeOf(p.Token), (FileMode{501, 0, 0600}));
  std::string content = h.root.read(p.Token);
  EXPECT_TRUE(std::regex_match(content, std::regex("[0-9a-f]{64}\n"))) << content;
  EXPECT_EQ(ReadToken(h.host, h.spec), content.substr(0, 64));
  // Only token is left in the data folder, so the write leaves no temporary file behind.
  EXPECT_EQ(h.root.names(p.DataDir), std::vector<std::string>{"token"});

  h.put(p.Token, "  \tabc\r\n\n");
  // Spaces, tabs, carriage returns and line feeds around the token are trimmed on read.
  EXPECT_EQ(ReadToken(h.host, h.spec), "abc");

  auto st = writeTokenFile(h.root.file("missing/token"), 501, 0);
  ASSERT_FALSE(st);
  // The failed open is of a file whose name starts with .token- beside the target, which the
  // missing folder prevents.
  EXPECT_EQ(st.error().message().rfind("write the token: open " + h.root.file("missing/.token-"), 0),
            0u)
      << st.error().message();
}

TEST(Token, NewTokensAreFreshHex) {
  std::string a = NewToken();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
  EXPECT_NE(a, NewToken());
}

TEST(Token, AConcurrentReaderNeverSeesAPartialToken) {
  ServiceHost h("linux");
  ASSERT_TRUE(PrepareDataDir(h.host, h.spec));
  std::string path = TokenPath(h.host, h.spec);
  ASSERT_TRUE(writeTokenFile(path, 501, 0));

  std::atomic<bool> done{false};
  // bad counts reads that were not one whole token; reads shows the readers ran at all.
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      static const std::regex kWhole("[0-9a-f]{64}");
      while (!done) {
        if (!std::regex_match(ReadToken(h.host, h.spec), kWhole)) ++bad;
        ++reads;
      }
    });
  }
  // Three hundred rewrites race the three readers; each read must see either the old token or the
  // new one in full.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(writeTokenFile(path, 501, 0));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
}

TEST(Log, IsSecuredInPlaceAndKeepsItsLines) {
  ServiceHost h("linux");
  std::string log = h.paths().Log;
  ASSERT_TRUE(LogWriter(h.host, h.spec));
  // The log is root's, in the admin group, and readable by that group but not by others.
  EXPECT_EQ(modeOf(log), (FileMode{0, adminGID(), 0640}));
  EXPECT_EQ(modeOf(log.substr(0, log.rfind('/')))->perm, 0755u);

  h.put(log, "earlier line\n");
  ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
  ASSERT_EQ(::chown(log.c_str(), 501, 501), 0);
  // secureLog fixes the owner and mode of an existing file without rewriting it, so its earlier
  // line stays.
  ASSERT_TRUE(secureLog(log));
  EXPECT_EQ(modeOf(log), (FileMode{0, adminGID(), 0640}));
  EXPECT_EQ(h.root.read(log), "earlier line\n");
}

TEST(Log, APlantedSymbolicLinkIsNeverFollowed) {
  ServiceHost h("linux");
  std::string log = h.paths().Log;
  std::string victim = h.root.write("victim", "do not touch", 0600);
  h.put(log, "");
  fs::remove(log);
  // The log path is left as a symlink to another file under the root.
  fs::create_symlink(victim, log);

  auto st = LogWriter(h.host, h.spec);
  ASSERT_FALSE(st);
  // Opening fails with the error for a symlink that is not followed, and the victim keeps its
  // content, owner and mode.
  EXPECT_EQ(st.error().message(), "open " + log + ": too many levels of symbolic links");
  EXPECT_EQ(h.root.read(victim), "do not touch");
  EXPECT_EQ(modeOf(victim), (FileMode{0, 0, 0600}));
}

TEST(Log, AdminGroupFallsBackTo80) {
  const struct group* g = ::getgrnam("admin");
  // 80 is used only when no group named admin exists.
  EXPECT_EQ(adminGID(), g != nullptr ? g->gr_gid : gid_t(80));
}

TEST(DataDir, IsMadeWithItsParentsOpenToRead) {
  ServiceHost h("darwin");
  Paths p = h.paths();
  // Mask 022 leaves new folders at 0755, and the test expects exactly that mode on the data folder
  // and each parent the call made.
  Umask mask(022);
  ASSERT_TRUE(PrepareDataDir(h.host, h.spec));
  for (const auto& dir : {p.DataDir, h.root.file("Library/Application Support"),
                          h.root.file("Library")}) {
    EXPECT_EQ(modeOf(dir), (FileMode{0, 0, 0755})) << dir;
  }
  h.put(p.DataDir + "/profiles.json", "{}");
  // A second call on an existing data folder keeps the files already in it.
  ASSERT_TRUE(PrepareDataDir(h.host, h.spec));
  EXPECT_TRUE(fs::exists(p.DataDir + "/profiles.json"));

  ServiceHost blocked("darwin");
  // A plain file where a parent folder belongs makes the mkdir fail with not a directory.
  blocked.put(blocked.root.file("Library/Application Support"), "a file");
  auto st = PrepareDataDir(blocked.host, blocked.spec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "mkdir " + blocked.root.file("Library/Application Support") + ": not a directory");
}

}  // namespace
}  // namespace orvo::internal::svc

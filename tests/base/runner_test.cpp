#include "base/runner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fake_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvo::base {
namespace {

using testing::TempDir;

// The policy decides the environment, the time-out and the answer; the runner only
// applies it, and the fake applies it the same way.
TEST(RunPolicy, RealAndFakeRunnersApplyIt) {
  TempDir dir;
  std::string script = dir.script("s", R"(echo "$LANGUAGE|$LC_MESSAGES|$1"; echo note >&2; exit 3)");

  RunPolicy plain;
  auto r = ExecRunner(plain).Run(Call::background(), script, {"arg"});
  EXPECT_EQ(r.out, "|C|arg\n");  // LANGUAGE is dropped only on request; messages in C
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "exit status 3");

  RunPolicy custom;
  custom.dropEnv = {"LANGUAGE"};
  std::vector<std::string> seen;
  custom.finish = [&seen](const std::vector<std::string>& argv, ProcessResult run) {
    seen = argv;
    return RunOutput{run.out, errorf("{} [{}]", runCause(run), run.err.substr(0, 4))};
  };
  EXPECT_EQ(custom.commandEnv({"LANGUAGE=de", "HOME=/h"}),
            (std::vector<std::string>{"HOME=/h", "LC_MESSAGES=C"}));
  auto c = ExecRunner(custom).Run(Call::background(), script, {"x y"});
  EXPECT_EQ(c.err.message(), "exit status 3 [note]");
  EXPECT_EQ(seen, (std::vector<std::string>{script, "x y"}));

  testing::FakeRunner fake(custom);
  fake.script.expect({"/bin/tool", "x y"}).err("note\n").exit(3);
  EXPECT_EQ(fake.Run(Call::background(), "/bin/tool", {"x y"}).err.message(),
            "exit status 3 [note]");
  EXPECT_EQ(seen, (std::vector<std::string>{"/bin/tool", "x y"}));
}

TEST(RunPolicy, InheritedEnvironmentIsPassedAsItIs) {
  RunPolicy inherit;
  inherit.inheritEnv = true;
  inherit.dropEnv = {"LANGUAGE"};  // has no effect then
  std::vector<std::string> env{"LC_ALL=de_DE.UTF-8", "LANGUAGE=de", "LC_MESSAGES=de", "HOME=/h"};
  EXPECT_EQ(inherit.commandEnv(env), env);

  TempDir dir;
  std::string script = dir.script("s", R"(echo "${LC_MESSAGES-unset}")");
  const char* own = ::getenv("LC_MESSAGES");
  EXPECT_EQ(ExecRunner(inherit).Run(Call::background(), script, {}).out,
            std::string(own != nullptr ? own : "unset") + "\n");
}

// As root, a bare tool name is looked up only in the policy's folders; anyone else, or a
// path, or a policy without folders, leaves the name to PATH.
TEST(RunPolicy, RootFindsToolsOnlyInSystemFolders) {
  TempDir first;
  TempDir second;
  first.write("tool", "#!/bin/sh\n", 0755);
  second.write("tool", "#!/bin/sh\n", 0755);
  second.write("other", "#!/bin/sh\n", 0755);
  first.write("plain", "not executable", 0644);
  RunPolicy p;
  p.rootSearchDirs = {first.path(), second.path()};
  EXPECT_EQ(*programFor(p, "tool", 0), first.file("tool"));
  EXPECT_EQ(*programFor(p, "other", 0), second.file("other"));
  EXPECT_EQ(*programFor(p, "tool", 1000), "tool");
  EXPECT_EQ(*programFor(p, "/bin/true", 0), "/bin/true");
  EXPECT_EQ(*programFor(RunPolicy{}, "tool", 0), "tool");
  auto missing = programFor(p, "plain", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"plain\": executable file not found in " + first.path() + ":" + second.path());
  EXPECT_TRUE(isErrno(missing.error(), ENOENT));
  EXPECT_EQ(systemToolDirs(), (std::vector<std::string>{"/usr/sbin", "/usr/bin", "/sbin", "/bin"}));

  if (::geteuid() != 0) return;
  // The real runner: a name on PATH but in none of the folders does not start.
  ExecRunner runner(p);
  auto out = runner.Run(Call::background(), "true", {});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.message(),
            "exec: \"true\": executable file not found in " + first.path() + ":" + second.path());
  EXPECT_FALSE(runner.Run(Call::background(), "other", {}).err);
}

}  // namespace
}  // namespace orvo::base

#include "base/runner.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvo::base

// Where a test finds files of the source tree and the shared fixtures. __FILE__ is no
// guide: the compiler may have been given a path relative to the build folder.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace orvo::testing {

// The repository's top folder.
std::filesystem::path sourceDir();

// The shared fixture files: $ORVO_FIXTURES when set, else the nearest shared/fixtures
// folder above the repository (<repo>/../shared/fixtures for a clone, one more level up for
// a worktree kept in a folder of worktrees). A test skips when the folder is absent.
inline std::filesystem::path fixturesDir() {
  if (const char* env = std::getenv("ORVO_FIXTURES"); env != nullptr && *env != '\0') return env;
  auto first = sourceDir().parent_path() / "shared" / "fixtures";
  for (auto dir = sourceDir().parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    auto candidate = dir / "shared" / "fixtures";
    if (std::filesystem::is_directory(candidate)) return candidate;
  }
  return first;
}

}  // namespace orvo::testing

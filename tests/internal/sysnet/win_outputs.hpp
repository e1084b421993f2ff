// The tool outputs and scripts that the Windows backends' tests read, written by hand in
// the forms the tools print, under testdata/windows.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/file.hpp"
#include "support/source_tree.hpp"

namespace orvo::internal::sysnet {

inline std::string winOutput(const std::string& name) {
  auto text = base::readFile(
      (testing::sourceDir() / "tests/internal/sysnet/testdata/windows" / name).string());
  EXPECT_TRUE(text && !text->empty()) << name;
  return text ? *text : std::string();
}

}  // namespace orvo::internal::sysnet

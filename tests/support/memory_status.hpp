// The process's resident-set figures from /proc/self/status, for tests and benchmarks that
// bound how much memory a piece of work takes.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace orvo::testing {

// A figure in KiB ("VmRSS", the resident set now; "VmHWM", its peak), or -1 when it cannot
// be read.
inline long statusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() + 1) {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// Resets the peak (VmHWM) to the resident set now; false where the kernel does not allow it.
inline bool resetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

}  // namespace orvo::testing

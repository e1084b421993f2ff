// The process's resident-set figures from /proc/self/status, for tests and benchmarks that
// bound how much memory a piece of work takes.
#pragma once

#include <malloc.h>

#include <fstream>
#include <functional>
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

// The peak resident set that fn takes above the one before it, in KiB (-1 when unknown): the
// heap gives back what earlier work freed and the peak is reset first.
inline long peakKiBOf(const std::function<void()>& fn) {
  ::malloc_trim(0);
  const bool reset = resetPeak();
  const long before = statusKiB("VmRSS");
  fn();
  const long peak = statusKiB("VmHWM");
  return reset && before > 0 && peak > 0 ? peak - before : -1;
}

}  // namespace orvo::testing

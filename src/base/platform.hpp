// The operating system the binary was built for. Every place that picks a backend by
// operating-system name reads it from here.
#pragma once

#include <string_view>

namespace orvo::base {

#if defined(__APPLE__)
inline constexpr std::string_view kPlatform = "darwin";
#elif defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif

// The processor architecture in the same naming ("amd64", "arm64").
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

}  // namespace orvo::base

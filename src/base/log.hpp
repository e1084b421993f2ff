// The service log: "[level] message" lines on standard error, each prefixed with the date
// and the local time to the microsecond.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace orvo::base {

// A line logger: receives one finished line (without the time prefix).
using LineLogger = std::function<void(std::string_view line)>;

// Writes one line to standard error with the time prefix "2006/01/02 15:04:05.000000 ".
// Thread-safe; each line is written whole.
void logLine(std::string_view line);

// The service log function: "[level] message" with level "info", "warn" or "error".
void serviceLog(std::string_view level, std::string_view message);

template <class... Args>
void logf(std::string_view level, fmt::format_string<Args...> f, Args&&... args) {
  serviceLog(level, fmt::format(f, std::forward<Args>(args)...));
}

// Redirects logLine (for tests); pass nullptr to restore standard error. Returns the
// previous sink.
LineLogger setLogSink(LineLogger sink);

// The line logger that writes through logLine.
LineLogger stderrLogger();

}  // namespace orvo::base

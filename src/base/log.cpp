/*
 * Writes finished log lines either to a replaceable sink function or, when none is set, to
 * standard error with a local date-and-time prefix. One mutex guards both the sink and the stderr
 * write, so a sink swap and a line write never overlap.
 */
#include "base/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/clock.hpp"

namespace orvo::base {

namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
LineLogger& sink() {
  static LineLogger s;
  return s;
}
}  // namespace

void logLine(std::string_view line) {
  LineLogger current;
  {
    std::lock_guard lock(sinkMutex());
    // The sink is copied under the lock and called outside it, so a replacement in setLogSink
    // cannot destroy the function while it runs.
    current = sink();
  }
  if (current) {
    current(line);
    return;
  }
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(wallNow());
  const auto secs = floor<seconds>(now);
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The fraction is now minus its whole second: at 12:00:05.250 it is 250000, printed as .250000.
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                static_cast<long>((now - secs).count()), line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(sinkMutex());
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void serviceLog(std::string_view level, std::string_view message) {
  logLine(fmt::format("[{}] {}", level, message));
}

LineLogger setLogSink(LineLogger s) {
  std::lock_guard lock(sinkMutex());
  LineLogger prev = std::move(sink());
  sink() = std::move(s);
  return prev;
}

LineLogger stderrLogger() {
  return [](std::string_view line) { logLine(line); };
}

}  // namespace orvo::base

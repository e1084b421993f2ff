// Reading a system tool's output as the TUN capture's parsers do: line by line, "key: value"
// lines, and decimal numbers.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/text.hpp"

namespace orvo::proxy::tun {

// The longest line the parsers read.
inline constexpr size_t kMaxToolLine = 64 * 1024;

// Calls fn(line) for each line of text in order: lines end at a line feed, a carriage
// return before it is dropped, and a last line without a line feed counts when it is not
// empty. Reading stops at a line longer than kMaxToolLine: it and all that follows are not
// passed on.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxToolLine) return;
    fn(line);
  }
}

// Calls fn(key, value) for each line of text (forEachLine) that holds a colon: the line is
// split at its first colon and both sides trimmed, the form of "route -n get".
template <class Fn>
void forEachKeyValue(std::string_view text, Fn&& fn) {
  forEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    fn(base::trimSpaceUnicode(line.substr(0, colon)),
       base::trimSpaceUnicode(line.substr(colon + 1)));
  });
}

// A number of decimal digits only (no sign, no blanks) that fits an int.
inline std::optional<int> parseDecimal(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace orvo::proxy::tun

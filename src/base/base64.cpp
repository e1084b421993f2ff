/*
 * Converts bytes to base64 text and back in either alphabet. Encoding turns each three bytes into
 * four characters by indexing the alphabet string with six-bit slices. Decoding looks each
 * character up in a 256-entry table built at compile time from the same string, and collects four
 * six-bit values into three bytes. Both directions handle a trailing partial group after the main
 * loop.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace orvo::base {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

// Every byte starts at -1 and only alphabet characters get their index, so a single lookup both
// decodes a character and rejects a foreign one.
constexpr Table makeTable(std::string_view chars) {
  Table t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < chars.size(); ++i)
    t[static_cast<uint8_t>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = makeTable(kStd);
constexpr Table kURLTable = makeTable(kURL);

}  // namespace

std::string base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad) {
  const std::string_view chars = alphabet == Base64Alphabet::standard ? kStd : kURL;
  std::string out;
  // Four characters per started group of three bytes: for example, 5 bytes reserve (5 + 2) / 3 * 4
  // = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8 |
                       static_cast<uint8_t>(data[i + 2]);
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    out += chars[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  // The leftover one or two bytes sit in the top of v as in a full group; one byte yields two
  // characters plus "==", two bytes yield three plus "=".
  uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 16;
  if (rest == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(data[i + 1])) << 8;
  out += chars[v >> 18 & 63];
  out += chars[v >> 12 & 63];
  if (rest == 2) out += chars[v >> 6 & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet,
                                        bool padded) {
  const Table& table = alphabet == Base64Alphabet::standard ? kStdTable : kURLTable;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;        // characters in the current group of four
  int padding = 0;  // "=" seen so far (padded form only)
  for (const char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      // Padding may only complete a group of two or three characters.
      if (!padded || n + padding < 2) return std::nullopt;
      ++padding;
      if (n + padding > 4) return std::nullopt;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after the padding
    const int8_t v = table[static_cast<uint8_t>(ch)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16 & 0xff);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      n = 0;
    }
  }
  // "=" counts toward the group, so "QQ==" has n + padding of 4 and passes, while a lone "QQ" is
  // refused here.
  if (padded && n + padding != 0 && n + padding != 4) return std::nullopt;
  switch (n) {
    case 0:
      break;
    case 1:
      return std::nullopt;
    case 2:
      // Two characters hold 12 bits: the top 8 are the byte and the low 4 are dropped unchecked.
      out += static_cast<char>(acc >> 4 & 0xff);
      break;
    case 3:
      // Three characters hold 18 bits: two bytes, then 2 unused bits.
      out += static_cast<char>(acc >> 10 & 0xff);
      out += static_cast<char>(acc >> 2 & 0xff);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace orvo::base

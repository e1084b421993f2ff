// Byte strings for wire-format tests: built from numbers, printed as hex so that a
// mismatch shows where it is.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

// The bytes as a string: bytes({5, 1, 0}).
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(static_cast<uint8_t>(v)));
  return out;
}

// "05 01 00": two lower-case hex digits a byte, separated by spaces.
inline std::string hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out.push_back(' ');
    auto c = static_cast<uint8_t>(b[i]);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}
inline std::string hex(const std::vector<uint8_t>& b) {
  return hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The bytes that hex digits spell, white space between them ignored: fromHex("05 01 00").
// Anything else is a mistake in the test and throws.
inline std::vector<uint8_t> fromHex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit in a test's bytes");
  };
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    if (high < 0) {
      high = digit(c);
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | digit(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("an odd number of hex digits in a test's bytes");
  return out;
}

// SHA-256 as 64 lower-case hex digits.
inline std::string sha256Hex(std::string_view data) {
  std::array<uint8_t, 32> d{};
  EVP_Digest(data.data(), data.size(), d.data(), nullptr, EVP_sha256(), nullptr);
  std::string h = hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  std::erase(h, ' ');
  return h;
}

}  // namespace orvo::testing

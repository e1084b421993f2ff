#include "base/random.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace orvo::base {

void secureRandomBytes(std::span<uint8_t> out) {
  // getentropy hands out at most 256 bytes per call.
  for (size_t at = 0; at < out.size(); at += 256) {
    size_t len = std::min<size_t>(256, out.size() - at);
    if (::getentropy(out.data() + at, len) != 0) {
      throw std::runtime_error("the secure random source failed");
    }
  }
}

std::string secureRandomHex(size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<uint8_t> bytes(n);
  secureRandomBytes(bytes);
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace orvo::base

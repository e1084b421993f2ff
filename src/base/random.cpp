/*
 * Reads bytes from getentropy in pieces of at most 256; the throwing and hex-encoding helpers sit
 * on that one reader, the only one that reports failure as a Status.
 */
#include "base/random.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace orvo::base {

Status readSecureRandom(std::span<uint8_t> out) {
  // getentropy hands out at most 256 bytes per call.
  for (size_t at = 0; at < out.size(); at += 256) {
    // The last piece is the rest: 600 bytes are read as 256, 256 and 88.
    size_t len = std::min<size_t>(256, out.size() - at);
    if (::getentropy(out.data() + at, len) != 0) {
      return fail(osError(boost::system::error_code(errno, boost::system::system_category()),
                          "getentropy"));
    }
  }
  return ok();
}

void secureRandomBytes(std::span<uint8_t> out) {
  if (auto r = readSecureRandom(out); !r) {
    throw std::runtime_error("the secure random source failed: " + r.error().message());
  }
}

std::string secureRandomHex(size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<uint8_t> bytes(n);
  secureRandomBytes(bytes);
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Each byte gives two digits, high nibble first: 0x3c becomes "3c".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace orvo::base

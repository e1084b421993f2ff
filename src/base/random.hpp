// Secrets and nonces drawn from the operating system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace orvo::base {

// n bytes from the secure random source as 2n lower-case hexadecimal digits. Throws
// std::runtime_error when the source fails, which a working system never does.
std::string secureRandomHex(size_t n);

// Fills the bytes from the secure random source; throws as secureRandomHex does.
void secureRandomBytes(std::span<uint8_t> out);

// Fills the bytes from the secure random source, or says why it could not ("getentropy:
// ..."), for callers that report the failure rather than stop.
Status readSecureRandom(std::span<uint8_t> out);

}  // namespace orvo::base

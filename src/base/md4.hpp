// MD4 (RFC 1320), which the NTLM sign-in hashes passwords with. OpenSSL 3 keeps MD4 only in
// its legacy provider, which a system need not have, so the engine carries its own.
// Broken as a cryptographic hash: use it only where a protocol demands it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orvo::base {

using Md4Digest = std::array<uint8_t, 16>;

// The MD4 digest of data.
Md4Digest md4(std::span<const uint8_t> data);

}  // namespace orvo::base

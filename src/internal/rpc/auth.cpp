/*
 * Computes the keyed HMAC-SHA-256 proofs of the control channel's challenge exchange as lower-case
 * hex, checks client nonces, makes server nonces and compares secrets. ClientProof and ServerProof
 * only build the labelled text and pass it to mac; the receiving side then compares a proof with
 * equalSecret.
 */
#include "internal/rpc/auth.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

#include "base/random.hpp"

namespace orvo::internal::rpc {

namespace {

// Each byte becomes two digits, high nibble first: 0x3c gives "3c", so n bytes give 2n characters.
std::string lowerHex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  return out;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string mac(std::string_view key, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // An empty key still needs a valid pointer for OpenSSL.
  static const unsigned char kNoKey = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  // HMAC writes the digest into md and its length into len (32 for SHA-256, so 64 hex digits);
  // nullptr means failure, which is thrown because callers expect text.
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), md.data(),
           &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return lowerHex(md.data(), len);
}

std::string ClientProof(std::string_view token, std::string_view nonceC, std::string_view nonceS,
                        int64_t pid) {
  return mac(token, fmt::format("{}{}\n{}\n{}", kClientLabel, nonceC, nonceS, pid));
}

std::string ServerProof(std::string_view token, std::string_view nonceC, std::string_view nonceS) {
  return mac(token, fmt::format("{}{}\n{}", kServerLabel, nonceC, nonceS));
}

bool validClientNonce(std::string_view nonce) {
  // Example: 31 characters fail on length, 33 on parity, and 64 pass only if every one is a hex
  // digit.
  if (nonce.size() < 32 || nonce.size() > 128 || nonce.size() % 2 != 0) return false;
  for (char c : nonce) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

std::string newServerNonce() { return base::secureRandomHex(32); }

bool equalSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty texts are equal without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvo::internal::rpc

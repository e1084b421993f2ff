// Proof authentication of the control channel: the keyed digests that client and server
// exchange after "auth.challenge", and the checks on nonces and proofs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvo::internal::rpc {

// The fixed texts that name the direction of a proof, so that a proof of one side cannot be
// replayed as the other's. Each is 16 bytes ending in a line feed; the desktop app uses the
// same two values.
inline constexpr std::string_view kServerLabel = "orvo rpc server\n";
inline constexpr std::string_view kClientLabel = "orvo rpc client\n";
static_assert(kServerLabel.size() == 16 && kClientLabel.size() == 16);

// HMAC-SHA-256 keyed with the bytes of key over text, as 64 lower-case hex digits. The token
// is used as the text it is (its hex digits), not decoded.
std::string mac(std::string_view key, std::string_view text);

// The proof a client presents with "auth" after "auth.challenge":
// mac(token, client label + nonceC + "\n" + nonceS + "\n" + pid in decimal).
std::string ClientProof(std::string_view token, std::string_view nonceC, std::string_view nonceS,
                        int64_t pid);

// The proof the server answers "auth.challenge" with:
// mac(token, server label + nonceC + "\n" + nonceS).
std::string ServerProof(std::string_view token, std::string_view nonceC, std::string_view nonceS);

// Whether a client nonce is 32 to 128 characters that decode as hex (an even number of digits
// of either case).
bool validClientNonce(std::string_view nonce);

// 32 bytes from the secure random source as 64 lower-case hex digits. Throws when the random
// source fails (the request that asked is then answered as an internal error).
std::string newServerNonce();

// Compares two texts in a time that does not depend on where they differ: texts of different
// lengths are unequal, texts of equal length are compared over every byte.
bool equalSecret(std::string_view a, std::string_view b);

}  // namespace orvo::internal::rpc

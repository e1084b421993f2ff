// The NTLM sign-in messages (negotiate, challenge, authenticate) with the NTLMv2 response,
// as the HTTP CONNECT client uses them. Pure functions: no state, no I/O; the client
// Base64-encodes the messages into its Proxy-Authorization header and decodes the
// challenge from Proxy-Authenticate.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvo::proxy::outbound {

using ntlmBytes = std::vector<uint8_t>;
using ntlmDigest = std::array<uint8_t, 16>;

// The flags of the negotiate message: UNICODE, OEM, REQUEST_TARGET, NTLM, ALWAYS_SIGN,
// EXTENDED_SESSIONSECURITY, 128, 56.
inline constexpr uint32_t kNTLMNegotiateFlags = 0xA0088207;
inline constexpr uint32_t kNTLMUnicode = 0x00000001;
// NEGOTIATE_TARGET_INFO: the challenge's target-information fields are in use.
inline constexpr uint32_t kNTLMTargetInfo = 0x00800000;

// What is kept of a proxy's challenge message.
struct ntlmChallenge {
  uint32_t flags = 0;
  std::array<uint8_t, 8> serverChallenge{};
  ntlmBytes targetInfo;  // the AV-pair list as sent; empty when absent
  std::optional<std::array<uint8_t, 8>> timestamp;  // the (last) MsvAvTimestamp pair's value
};

// The 32-byte negotiate message: no version, no payload, two empty descriptors.
ntlmBytes ntlmNegotiate();

// Reads a challenge message. Its target information is read only when the message has room
// for the descriptor and its flags say the field is in use (kNTLMTargetInfo); older short
// challenges put the target name's bytes where the descriptor would be. Errors: "not an
// NTLM message", "not an NTLM challenge message", "NTLM target information out of bounds".
base::Result<ntlmChallenge> parseNTLMChallenge(std::span<const uint8_t> msg);

// Text as UTF-16 code units, low byte first; an invalid UTF-8 byte becomes U+FFFD.
ntlmBytes utf16LE(std::string_view s);

// One HMAC-MD5 over the parts in order. Fails only when the TLS library cannot give
// HMAC-MD5 (a system configured to refuse MD5).
base::Result<ntlmDigest> hmacMD5(std::span<const uint8_t> key,
                                 std::initializer_list<std::span<const uint8_t>> parts);

// The NTLMv2 response key: HMAC-MD5 keyed with MD4(UTF-16LE(password)) over
// UTF-16LE(upper-cased user, then domain as it is).
base::Result<ntlmDigest> ntowfv2(std::string_view user, std::string_view password,
                                 std::string_view domain);

// Windows file time (100-nanosecond intervals since 1601-01-01 UTC) of a time of day.
uint64_t ntlmFileTime(std::chrono::system_clock::time_point t);

struct ntlmResponses {
  ntlmBytes lm;  // 24 bytes
  ntlmBytes nt;  // the NT proof, then the client blob
};

// The LM and NT responses to a challenge. The blob's time stamp is the challenge's own
// when it carried one (the LM response is then 24 zero bytes), else now (a file time).
base::Result<ntlmResponses> ntlmV2Response(const ntlmDigest& responseKey, const ntlmChallenge& ch,
                                           const std::array<uint8_t, 8>& clientChallenge,
                                           uint64_t now);

// The authenticate message answering ch: no version, MIC or session key. Domain and user go
// as UTF-16LE when the challenge has the UNICODE flag, else as their own bytes.
base::Result<ntlmBytes> ntlmAuthenticate(const ntlmChallenge& ch, std::string_view domain,
                                         std::string_view user, std::string_view password,
                                         const std::array<uint8_t, 8>& clientChallenge,
                                         uint64_t now);

// "DOMAIN\user" split at the first backslash into {domain, user}; without one the domain
// is empty and the whole text is the user ("user@realm" included).
std::pair<std::string, std::string> splitNTLMUser(std::string_view configured);

}  // namespace orvo::proxy::outbound

/*
 * Builds the NTLM messages used for sign-in and reads the server's challenge. ntlmNegotiate gives
 * the fixed first message; parseNTLMChallenge takes the flags, server challenge, target
 * information and any timestamp from the reply; ntlmAuthenticate answers it. The answer derives a
 * key with ntowfv2 (MD4 of the UTF-16LE password, then HMAC-MD5 over the upper-cased user followed
 * by the domain), computes the NTLMv2 and LM responses in ntlmV2Response, and lays them out with
 * the domain and user in the authenticate message's payload. All integers are little-endian, and
 * HMAC-MD5 comes from OpenSSL's EVP_MAC interface, every failure of which becomes one error.
 */
#include "proxy/outbound/ntlm.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/md4.hpp"
#include "base/text.hpp"
#include "base/tls.hpp"

namespace orvo::proxy::outbound {

namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint16_t kAvEOL = 0;
constexpr uint16_t kAvTimestamp = 7;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeToUnix = 11644473600ULL;

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  // Little-endian reads; the caller keeps at + 1 (or at + 3) inside b.
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
void put16(ntlmBytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(ntlmBytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// A field descriptor: length, maximum length (the same) and offset.
void putField(ntlmBytes& b, size_t at, size_t len, size_t offset) {
  put16(b, at, static_cast<uint16_t>(len));
  put16(b, at + 2, static_cast<uint16_t>(len));
  put32(b, at + 4, static_cast<uint32_t>(offset));
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct MacFree {
  // Lets unique_ptr free each OpenSSL object on every return path of hmacMD5.
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

base::Error hmacUnavailable() {
  std::string why = base::takeSslError();
  // The text from base::takeSslError is appended only when there is some.
  return base::Error::New("HMAC-MD5 is not available" + (why.empty() ? "" : ": " + why));
}

}  // namespace

ntlmBytes ntlmNegotiate() {
  // 32 bytes: signature, message type 1 at 8, flags at 12, and empty domain and workstation
  // descriptors both pointing at offset 32, the message's end.
  ntlmBytes m(32, 0);
  std::memcpy(m.data(), kSignature, 8);
  put32(m, 8, 1);
  put32(m, 12, kNTLMNegotiateFlags);
  putField(m, 16, 0, 32);
  putField(m, 24, 0, 32);
  return m;
}

base::Result<ntlmChallenge> parseNTLMChallenge(std::span<const uint8_t> msg) {
  // 32 bytes cover the signature, the type at 8, the flags at 20 and the 8-byte server challenge
  // at 24.
  if (msg.size() < 32 || std::memcmp(msg.data(), kSignature, 8) != 0) {
    return base::fail("not an NTLM message");
  }
  if (get32(msg, 8) != 2) return base::fail("not an NTLM challenge message");
  ntlmChallenge ch;
  ch.flags = get32(msg, 20);
  std::copy_n(msg.begin() + 24, 8, ch.serverChallenge.begin());
  // Target information is read only when the message has the 48 bytes holding its descriptor and
  // the flag says it is present; otherwise it stays empty.
  if (msg.size() >= 48 && (ch.flags & kNTLMTargetInfo) != 0) {
    uint64_t len = get16(msg, 40);
    uint64_t off = get32(msg, 44);
    if (len != 0) {
      // The offset must lie past the fixed part: offset 48 with length 20 in a 60-byte message
      // ends at 68 and is refused; the 64-bit sum cannot overflow.
      if (off < 48 || off + len > msg.size()) {
        return base::fail("NTLM target information out of bounds");
      }
      ch.targetInfo.assign(msg.begin() + static_cast<ptrdiff_t>(off),
                           msg.begin() + static_cast<ptrdiff_t>(off + len));
    }
  }
  std::span<const uint8_t> av = ch.targetInfo;
  // Pairs of 16-bit id, 16-bit length and value; the walk stops at the end marker, at a pair that
  // runs past the data, or when fewer than 4 bytes remain.
  while (av.size() >= 4) {
    uint16_t id = get16(av, 0);
    size_t len = get16(av, 2);
    if (id == kAvEOL || av.size() < len + 4) break;
    // A timestamp is kept only with exactly 8 bytes; a later one replaces an earlier one.
    if (id == kAvTimestamp && len == 8) {
      std::array<uint8_t, 8> ts{};
      std::copy_n(av.begin() + 4, 8, ts.begin());
      ch.timestamp = ts;
    }
    av = av.subspan(len + 4);
  }
  return ch;
}

ntlmBytes utf16LE(std::string_view s) {
  std::u16string units = base::toUTF16(s);
  ntlmBytes out;
  out.reserve(units.size() * 2);
  // Low byte first: "A" becomes 41 00.
  for (char16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

base::Result<ntlmDigest> hmacMD5(std::span<const uint8_t> key,
                                 std::initializer_list<std::span<const uint8_t>> parts) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return base::fail(hmacUnavailable());
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return base::fail(hmacUnavailable());
  // A mutable array, since OSSL_PARAM_construct_utf8_string takes a non-const pointer.
  char digest[] = "MD5";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
    return base::fail(hmacUnavailable());
  }
  // The parts are fed in order, as one message.
  for (auto p : parts) {
    if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) return base::fail(hmacUnavailable());
  }
  ntlmDigest out{};
  size_t n = 0;
  // The digest must fill ntlmDigest exactly.
  if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size()) {
    return base::fail(hmacUnavailable());
  }
  return out;
}

base::Result<ntlmDigest> ntowfv2(std::string_view user, std::string_view password,
                                 std::string_view domain) {
  base::Md4Digest ntHash = base::md4(utf16LE(password));
  // Only the user is upper-cased; the domain is appended as given.
  ntlmBytes who = utf16LE(base::toUpperUnicode(user) + std::string(domain));
  return hmacMD5(ntHash, {who});
}

uint64_t ntlmFileTime(std::chrono::system_clock::time_point t) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // 100-nanosecond ticks since 1970, then moved to 1601.
  int64_t ticks = since.count() / 100;
  // The Unix epoch gives 11644473600 × 10,000,000 = 116444736000000000 ticks.
  return static_cast<uint64_t>(ticks) + kFileTimeToUnix * 10'000'000ULL;
}

base::Result<ntlmResponses> ntlmV2Response(const ntlmDigest& responseKey, const ntlmChallenge& ch,
                                           const std::array<uint8_t, 8>& clientChallenge,
                                           uint64_t now) {
  // The blob: these 8 bytes, an 8-byte time (the server's timestamp when it sent one, else now,
  // low byte first), the client challenge, 4 zero bytes, the target information, 4 zero bytes.
  ntlmBytes blob = {1, 1, 0, 0, 0, 0, 0, 0};
  if (ch.timestamp) {
    blob.insert(blob.end(), ch.timestamp->begin(), ch.timestamp->end());
  } else {
    for (int i = 0; i < 8; ++i) blob.push_back(static_cast<uint8_t>(now >> (8 * i)));
  }
  blob.insert(blob.end(), clientChallenge.begin(), clientChallenge.end());
  blob.insert(blob.end(), 4, 0);
  blob.insert(blob.end(), ch.targetInfo.begin(), ch.targetInfo.end());
  blob.insert(blob.end(), 4, 0);

  // The proof is HMAC-MD5 over the server challenge followed by the blob; the NT response is the
  // proof followed by the blob.
  auto proof = hmacMD5(responseKey, {ch.serverChallenge, blob});
  if (!proof) return base::fail(proof.error());
  ntlmResponses r;
  r.nt.assign(proof->begin(), proof->end());
  r.nt.insert(r.nt.end(), blob.begin(), blob.end());
  // With a server timestamp the LM response is 24 zero bytes; otherwise it is HMAC-MD5 over both
  // challenges followed by the client challenge.
  if (ch.timestamp) {
    r.lm.assign(24, 0);
  } else {
    auto lm = hmacMD5(responseKey, {ch.serverChallenge, clientChallenge});
    if (!lm) return base::fail(lm.error());
    r.lm.assign(lm->begin(), lm->end());
    r.lm.insert(r.lm.end(), clientChallenge.begin(), clientChallenge.end());
  }
  return r;
}

base::Result<ntlmBytes> ntlmAuthenticate(const ntlmChallenge& ch, std::string_view domain,
                                         std::string_view user, std::string_view password,
                                         const std::array<uint8_t, 8>& clientChallenge,
                                         uint64_t now) {
  auto key = ntowfv2(user, password, domain);
  if (!key) return base::fail(key.error());
  auto resp = ntlmV2Response(*key, ch, clientChallenge, now);
  if (!resp) return base::fail(resp.error());

  // The challenge's Unicode flag decides whether domain and user go as UTF-16LE or as the
  // configured bytes.
  bool unicode = (ch.flags & kNTLMUnicode) != 0;
  ntlmBytes dom, usr;
  // The flags sent back start from the challenge's own, with one bit set, then masked differently
  // for each encoding.
  uint32_t flags = ch.flags | 0x00000200;
  if (unicode) {
    dom = utf16LE(domain);
    usr = utf16LE(user);
    flags &= 0xA0088205;
  } else {
    auto d = bytesOf(domain);
    auto u = bytesOf(user);
    dom.assign(d.begin(), d.end());
    usr.assign(u.begin(), u.end());
    flags = (flags & 0xA0088206) | 0x00000002;
  }

  // The fixed part is 64 bytes; the payload follows from offset 64.
  ntlmBytes m(64, 0);
  std::memcpy(m.data(), kSignature, 8);
  put32(m, 8, 3);
  // The payload in order, each descriptor pointing at its bytes; the two empty fields end
  // it.
  size_t at = 64;
  // Each field goes right after the previous one: a 24-byte LM response at 64 puts the NT response
  // at 88.
  auto append = [&](size_t descriptor, const ntlmBytes& field) {
    putField(m, descriptor, field.size(), at);
    m.insert(m.end(), field.begin(), field.end());
    at += field.size();
  };
  append(12, resp->lm);
  append(20, resp->nt);
  append(28, dom);
  append(36, usr);
  append(44, {});
  append(52, {});
  // The flags go at offset 60, after the six descriptors.
  put32(m, 60, flags);
  return m;
}

std::pair<std::string, std::string> splitNTLMUser(std::string_view configured) {
  auto slash = configured.find('\\');
  if (slash == std::string_view::npos) return {std::string(), std::string(configured)};
  return {std::string(configured.substr(0, slash)), std::string(configured.substr(slash + 1))};
}

}  // namespace orvo::proxy::outbound

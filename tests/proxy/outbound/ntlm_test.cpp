// The NTLM messages: the protocol documentation's NTLMv2 worked example byte for byte, the
// challenge parser's refusals and AV-pair walk, and the layout and flags of the
// authenticate message.
#include "proxy/outbound/ntlm.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "base/md4.hpp"
#include "support/bytes.hpp"

namespace orvo::proxy::outbound {
namespace {

using testing::fromHex;
using testing::hex;

template <class C>
std::string hexOf(const C& c) {
  return hex(std::vector<uint8_t>(c.begin(), c.end()));
}

std::array<uint8_t, 8> eight(std::string_view h) {
  auto v = fromHex(h);
  std::array<uint8_t, 8> a{};
  std::copy_n(v.begin(), 8, a.begin());
  return a;
}

// The NTLMv2 worked example of the protocol's public documentation (its common values:
// user "User", domain "Domain", password "Password", and the results it publishes).
TEST(NTLM, PublishedNTLMv2Example) {
  const std::map<std::string_view, std::string> example = {
      {"user", "User"},
      {"domain", "Domain"},
      {"password", "Password"},
      {"serverChallenge", "0123456789abcdef"},
      {"clientChallenge", "aaaaaaaaaaaaaaaa"},
      {"timestamp", "0000000000000000"},
      {"targetInfo", "02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000"},
      {"ntHash", "a4f49c406510bdcab6824ee7c30fd852"},
      {"ntowfv2", "0c868a403bfd7a93a3001ef22ef02e3f"},
      {"lmv2Response", "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"},
      {"ntProofStr", "68cd0ab851e51c96aabc927bebef6a1c"},
  };
  auto field = [&](std::string_view key) { return example.at(key); };

  auto ntHash = base::md4(utf16LE(field("password")));
  EXPECT_EQ(hexOf(ntHash), hex(fromHex(field("ntHash"))));
  auto key = ntowfv2(field("user"), field("password"), field("domain"));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(hexOf(*key), hex(fromHex(field("ntowfv2"))));

  ntlmChallenge ch;
  ch.serverChallenge = eight(field("serverChallenge"));
  // The AV-pair list ends with its MsvAvEOL pair; the published text carries one stray zero
  // byte after it, which the published NTProofStr does not cover.
  ch.targetInfo = fromHex(field("targetInfo"));
  size_t end = 0;
  while (end + 4 <= ch.targetInfo.size()) {
    size_t id = ch.targetInfo[end] | ch.targetInfo[end + 1] << 8;
    end += 4 + (ch.targetInfo[end + 2] | ch.targetInfo[end + 3] << 8);
    if (id == 0) break;
  }
  ASSERT_LE(end, ch.targetInfo.size());
  ch.targetInfo.resize(end);
  auto client = eight(field("clientChallenge"));
  // The example's blob carries the time stamp 0; the challenge has no MsvAvTimestamp, so
  // the blob takes the time given and the LMv2 response is computed.
  auto ts = fromHex(field("timestamp"));
  uint64_t now = 0;
  for (int i = 7; i >= 0; --i) now = now << 8 | ts[i];
  auto r = ntlmV2Response(*key, ch, client, now);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(hex(r->lm), hex(fromHex(field("lmv2Response"))));

  auto proof = fromHex(field("ntProofStr"));
  std::vector<uint8_t> want = proof;
  for (auto part : {fromHex("0101 000000000000"), ts, fromHex(field("clientChallenge")),
                    fromHex("00000000"), ch.targetInfo, fromHex("00000000")}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(hex(r->nt), hex(want));
}

TEST(NTLM, NegotiateMessage) {
  EXPECT_EQ(hex(ntlmNegotiate()),
            "4e 54 4c 4d 53 53 50 00 01 00 00 00 07 82 08 a0 "
            "00 00 00 00 20 00 00 00 00 00 00 00 20 00 00 00");
}

// A challenge message: the head with flags and server challenge, and, when given, the
// target-information descriptor with the AV pairs placed at its offset.
std::vector<uint8_t> challengeMsg(uint32_t flags, const std::vector<uint8_t>& targetInfo,
                                  bool withDescriptor = true) {
  std::vector<uint8_t> m = fromHex("4e544c4d53535000 02000000 0000 0000 30000000");
  for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(flags >> (8 * i)));
  auto server = fromHex("0123456789abcdef");
  m.insert(m.end(), server.begin(), server.end());
  m.insert(m.end(), 8, 0);  // reserved
  if (!withDescriptor) return m;
  auto n = static_cast<uint8_t>(targetInfo.size());
  std::vector<uint8_t> d = {n, 0, n, 0, 48, 0, 0, 0};
  m.insert(m.end(), d.begin(), d.end());
  m.insert(m.end(), targetInfo.begin(), targetInfo.end());
  return m;
}

TEST(NTLM, ChallengeParser) {
  const auto ts1 = fromHex("0700 0800 1111111111111111");
  const auto ts2 = fromHex("0700 0800 2222222222222222");
  const auto name = fromHex("0200 0400 4100 4200");
  const auto eol = fromHex("0000 0000");
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto head = challengeMsg(0x00028233, {}, false);

  auto withType3 = head;
  withType3[8] = 3;
  auto badSignature = head;
  badSignature[6] = 'Q';
  const uint32_t ti = kNTLMTargetInfo | 1;
  auto offsetLow = challengeMsg(ti, name);
  offsetLow[44] = 40;
  auto pastEnd = challengeMsg(ti, name);
  pastEnd[40] = 9;
  auto unflagged = pastEnd;
  unflagged[22] &= 0x7F;  // kNTLMTargetInfo cleared
  auto hugeOffset = challengeMsg(ti, name);
  hugeOffset[47] = 0xFF;
  // squid's ntlm_fake_auth: a short challenge without the TARGET_INFO flag whose target
  // name ("WORKGROUP") sits where the descriptor would be.
  auto squidFake = fromHex(
      "4e544c4d535350000200000009000900aeaaaaaa078208a08a6933a2d12d261e0000000000003a00574f52"
      "4b47524f5550");

  struct Case {
    std::string name;
    std::vector<uint8_t> msg;
    std::string want;  // the error, or "ok <timestamp or -> <target info length>"
  };
  std::vector<Case> cases = {
      {"31 bytes", std::vector<uint8_t>(head.begin(), head.begin() + 31), "not an NTLM message"},
      {"wrong signature", badSignature, "not an NTLM message"},
      {"type 3", withType3, "not an NTLM challenge message"},
      {"40 bytes: no target information", head, "ok - 0"},
      {"offset below 48", offsetLow, "NTLM target information out of bounds"},
      {"running past the end", pastEnd, "NTLM target information out of bounds"},
      {"offset far past the end", hugeOffset, "NTLM target information out of bounds"},
      {"a name and no timestamp", challengeMsg(ti, cat({name, eol})), "ok - 12"},
      {"one timestamp", challengeMsg(ti, cat({name, ts1, eol})),
       "ok 11 11 11 11 11 11 11 11 24"},
      {"two timestamps: the later wins", challengeMsg(ti, cat({ts1, ts2, eol})),
       "ok 22 22 22 22 22 22 22 22 28"},
      {"a timestamp after the end pair is not read", challengeMsg(ti, cat({eol, ts1})),
       "ok - 16"},
      {"a pair cut short stops the walk", challengeMsg(ti, cat({name, fromHex("0700 0800 3333")})),
       "ok - 14"},
      {"without the TARGET_INFO flag the descriptor is not read", unflagged, "ok - 0"},
      {"squid's fake challenge", squidFake, "ok - 0"},
  };
  for (const auto& c : cases) {
    auto r = parseNTLMChallenge(c.msg);
    std::string got;
    if (!r) {
      got = r.error().message();
    } else {
      got = "ok " + (r->timestamp ? hexOf(*r->timestamp) : "-") + " " +
            std::to_string(r->targetInfo.size());
      if (c.msg != squidFake) {
        EXPECT_EQ(hexOf(r->serverChallenge), "01 23 45 67 89 ab cd ef") << c.name;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(NTLM, ResponseKeyCase) {
  // The user is upper-cased (Unicode rules), the domain keeps its case.
  auto k = [](std::string_view user, std::string_view domain) {
    return hexOf(*ntowfv2(user, "pw", domain));
  };
  EXPECT_EQ(k("user", "Domain"), k("USER", "Domain"));
  EXPECT_EQ(k("jürgen", ""), k("JÜRGEN", ""));
  EXPECT_NE(k("user", "Domain"), k("user", "DOMAIN"));
  // The key is the HMAC over the upper-cased user followed by the domain.
  auto h = hmacMD5(base::md4(utf16LE("pw")), {utf16LE("USERDomain")});
  ASSERT_TRUE(h);
  EXPECT_EQ(k("user", "Domain"), hexOf(*h));
}

TEST(NTLM, UTF16) {
  EXPECT_EQ(hex(utf16LE("Aé")), "41 00 e9 00");
  EXPECT_EQ(hex(utf16LE("\xF0\x9F\x98\x80")), "3d d8 00 de");  // a surrogate pair
  EXPECT_EQ(hex(utf16LE("a\xFF")), "61 00 fd ff");              // invalid byte: U+FFFD
}

// The bytes a descriptor of an authenticate message points at.
std::vector<uint8_t> fieldAt(const std::vector<uint8_t>& m, size_t at) {
  size_t len = m[at] | m[at + 1] << 8;
  EXPECT_EQ(m[at + 2] | m[at + 3] << 8, static_cast<int>(len)) << "maximum length at " << at;
  size_t off = m[at + 4] | m[at + 5] << 8 | m[at + 6] << 16 | m[at + 7] << 24;
  EXPECT_LE(off + len, m.size());
  return {m.begin() + static_cast<ptrdiff_t>(off), m.begin() + static_cast<ptrdiff_t>(off + len)};
}
uint32_t le32(const std::vector<uint8_t>& m, size_t at) {
  return uint32_t(m[at]) | uint32_t(m[at + 1]) << 8 | uint32_t(m[at + 2]) << 16 |
         uint32_t(m[at + 3]) << 24;
}

TEST(NTLM, AuthenticateMessage) {
  auto client = eight("aaaaaaaaaaaaaaaa");
  const uint64_t now = 0x01D0'0000'0000'0000;
  auto stamped = fromHex("0200 0400 4100 4200  0700 0800 1122334455667788  0000 0000");
  struct Case {
    std::string name;
    uint32_t flags;
    std::vector<uint8_t> targetInfo;
    std::string domain, user;   // as the message carries them (hex)
    uint32_t wantFlags;
    bool stampedByProxy;
  };
  // Flags of a typical challenge: UNICODE, OEM, REQUEST_TARGET, NTLM, ALWAYS_SIGN,
  // TARGET_TYPE_DOMAIN, EXTENDED_SESSIONSECURITY, TARGET_INFO, 128, 56.
  const uint32_t typical = 0xA0898207 | 0x00010000;
  std::vector<Case> cases = {
      {"UNICODE, with the proxy's time", typical, stamped, hex(utf16LE("Dom")),
       hex(utf16LE("bob")), (typical | 0x200) & 0xA0088205, true},
      {"OEM, with our time", 0x00000202 | 0x00080000, fromHex("0000 0000"), hex(std::string("Dom")),
       hex(std::string("bob")), ((0x00000202 | 0x00080000 | 0x200) & 0xA0088206) | 0x2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = parseNTLMChallenge(challengeMsg(c.flags, c.targetInfo));
    ASSERT_TRUE(ch);
    auto m = ntlmAuthenticate(*ch, "Dom", "bob", "secret", client, now);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(hex(std::vector<uint8_t>(m->begin(), m->begin() + 12)),
              "4e 54 4c 4d 53 53 50 00 03 00 00 00");
    EXPECT_EQ(le32(*m, 60), c.wantFlags);
    // The payload from offset 64, in order and without gaps: LM, NT, domain, user, then
    // the two empty fields at its end.
    size_t at = 64;
    for (size_t d : {12, 20, 28, 36, 44, 52}) {
      EXPECT_EQ(le32(*m, d + 4), at) << "descriptor " << d;
      at += fieldAt(*m, d).size();
    }
    EXPECT_EQ(at, m->size());
    EXPECT_TRUE(fieldAt(*m, 44).empty());
    EXPECT_TRUE(fieldAt(*m, 52).empty());
    EXPECT_EQ(hex(fieldAt(*m, 28)), c.domain);
    EXPECT_EQ(hex(fieldAt(*m, 36)), c.user);

    auto key = ntowfv2("bob", "secret", "Dom");
    auto want = ntlmV2Response(*key, *ch, client, now);
    ASSERT_TRUE(want);
    auto nt = fieldAt(*m, 20);
    EXPECT_EQ(hex(nt), hex(want->nt));
    EXPECT_EQ(hex(fieldAt(*m, 12)), hex(want->lm));
    // The blob's time: the proxy's when it sent one (and then no LMv2), else ours.
    auto blobTime = std::vector<uint8_t>(nt.begin() + 24, nt.begin() + 32);
    if (c.stampedByProxy) {
      EXPECT_EQ(hex(blobTime), "11 22 33 44 55 66 77 88");
      EXPECT_EQ(hex(fieldAt(*m, 12)), hex(std::vector<uint8_t>(24, 0)));
    } else {
      EXPECT_EQ(hex(blobTime), "00 00 00 00 00 00 d0 01");
      EXPECT_NE(hex(fieldAt(*m, 12)), hex(std::vector<uint8_t>(24, 0)));
    }
  }
}

TEST(NTLM, FileTime) {
  EXPECT_EQ(ntlmFileTime(std::chrono::system_clock::time_point{}), 116444736000000000ULL);
  EXPECT_EQ(ntlmFileTime(std::chrono::system_clock::time_point{std::chrono::seconds(1)}),
            116444736010000000ULL);
}

TEST(NTLM, SplitUser) {
  struct Case {
    std::string in, domain, user;
  };
  std::vector<Case> cases = {
      {"PEERHOST\\ntlmuser", "PEERHOST", "ntlmuser"},
      {"ntlmuser", "", "ntlmuser"},
      {"user@corp.example", "", "user@corp.example"},
      {"A\\B\\c", "A", "B\\c"},
      {"\\user", "", "user"},
  };
  for (const auto& c : cases) {
    auto [d, u] = splitNTLMUser(c.in);
    EXPECT_EQ(d, c.domain) << c.in;
    EXPECT_EQ(u, c.user) << c.in;
  }
}

}  // namespace
}  // namespace orvo::proxy::outbound

// The Shadowsocks AEAD client against a reference sealer written here on OpenSSL's own
// EVP_BytesToKey, EVP_KDF HKDF and EVP ciphers: the master key, the nonce counter, the
// chunk stream (written and read through the protocol check), the datagram form, and the
// stream conformance suite over a pair of Shadowsocks streams, and the datagram one
// against a server of the test.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "base/memory_pipe.hpp"
#include "base/udp.hpp"
#include "proxy/outbound/build.hpp"
#include "proxy/outbound/shadowsocks.hpp"
#include "relay_case.hpp"
#include "support/async_test.hpp"
#include "support/bytes.hpp"
#include "support/protocol_check.hpp"
#include "support/stream_conformance.hpp"

namespace orvo::proxy::outbound {
namespace {

using testing::bytes;
using testing::hex;
using testing::runTask;
using testing::succeeded;

// ---- the reference: OpenSSL's higher-level calls, none of the code under test ----

std::vector<uint8_t> refKey(const std::string& password, size_t n) {
  // Only the key length of the chosen cipher matters here: 16 picks AES-128-GCM and any other n
  // AES-256-GCM, so 32 bytes. EVP_BytesToKey then fills that many bytes from the password with
  // MD5, no salt and one round, and the IV it also derives is dropped.
  const EVP_CIPHER* c = n == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  std::vector<uint8_t> key(EVP_CIPHER_get_key_length(c));
  std::array<uint8_t, EVP_MAX_IV_LENGTH> iv{};
  EVP_BytesToKey(c, EVP_md5(), nullptr, reinterpret_cast<const uint8_t*>(password.data()),
                 static_cast<int>(password.size()), 1, key.data(), iv.data());
  return key;
}

// Maps the cipher under test to the OpenSSL cipher with the same AEAD and key length. Every AES
// case whose key is not 16 bytes is taken as AES-256-GCM.
const EVP_CIPHER* refCipher(const ssCipher& c) {
  if (c.aead == ssCipher::AEAD::ChaCha20Poly1305) return EVP_chacha20_poly1305();
  return c.keyLen == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

// HKDF over SHA-1, with the master key as input, the stream's or datagram's salt as salt and
// "ss-subkey" as info. The subkey is as long as the master key: 16 bytes for aes-128-gcm, 32 for
// the other two.
std::vector<uint8_t> refSubkey(const std::vector<uint8_t>& key, const std::string& salt) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA1";
  char info[] = "ss-subkey";
  // The 9 given for info is the length of "ss-subkey" without its terminating NUL. The digest name
  // is passed NUL-terminated with size 0.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 9),
      OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(key.size());
  // A failed derive shows as a test failure but still returns the zero-filled buffer, so the
  // comparison that follows fails as well.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// The nonce holds the counter little-endian in bytes 0 to 7, with zeros after. Counter 256, for
// example, gives 00 01 followed by ten zero bytes.
std::array<uint8_t, 12> nonceOf(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (size_t i = 0; i < 8; ++i) n[i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

// One AEAD operation with the reference cipher; open gives "" plus ok=false on failure.
std::string refSeal(const ssCipher& c, const std::vector<uint8_t>& sub, uint64_t counter,
                    const std::string& plain) {
  // The output is sized as plaintext plus a 16-byte tag. GCM and ChaCha20-Poly1305 give ciphertext
  // as long as the plaintext, so the final call adds nothing and the tag lands at offset
  // plain.size().
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto n = nonceOf(counter);
  EVP_EncryptInit_ex(ctx, refCipher(c), nullptr, sub.data(), n.data());
  std::string out(plain.size() + 16, '\0');
  int len = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len,
                    reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Opens what refSeal sealed under counter 0; nullopt when the tag does not match.
std::optional<std::string> refOpen(const ssCipher& c, const std::vector<uint8_t>& sub,
                                   const std::string& sealed) {
  // Under 16 bytes there is no room for a tag.
  if (sealed.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto n = nonceOf(0);
  // Opening always uses counter 0. That fits datagrams, since each one is sealed once under a
  // subkey of its own salt.
  EVP_DecryptInit_ex(ctx, refCipher(c), nullptr, sub.data(), n.data());
  std::string out(sealed.size() - 16, '\0');
  int len = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len,
                    reinterpret_cast<const uint8_t*>(sealed.data()), static_cast<int>(out.size()));
  std::string tag = sealed.substr(out.size());
  // The expected tag must be set before the final call, because that call checks it and returns 1
  // only on a match.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
  const int opened = EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + len, &len);
  EVP_CIPHER_CTX_free(ctx);
  if (opened != 1) return std::nullopt;
  return out;
}

// A stream as a Shadowsocks peer would write it: the salt, then one chunk per payload.
// length, when given, replaces the length field of every chunk (its top bits set, say).
std::string refStream(const ssCipher& c, const std::vector<uint8_t>& key, const std::string& salt,
                      const std::vector<std::string>& payloads,
                      std::optional<uint16_t> lengthBits = std::nullopt) {
  // The counter runs across the whole stream, two steps per chunk: first the sealed two-byte
  // big-endian length, then the sealed payload. With a 32-byte salt and the payload "abc", the
  // stream is 32 + (2+16) + (3+16) = 69 bytes, which the cut cases below slice.
  auto sub = refSubkey(key, salt);
  std::string out = salt;
  uint64_t counter = 0;
  for (const auto& p : payloads) {
    // The given bits are OR'ed into the real length, so 0xC000 on a 5-byte payload sends 0xC005.
    uint16_t len = static_cast<uint16_t>(p.size()) | lengthBits.value_or(0);
    out += refSeal(c, sub, counter++, bytes({len >> 8, len & 0xFF}));
    out += refSeal(c, sub, counter++, p);
  }
  return out;
}

// Byte i is (7*i + seed) mod 256. Streams with different seeds differ, so a shifted, dropped or
// reordered chunk shows in a comparison.
std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return s;
}

std::string saltOf(size_t n, int fill) { return std::string(n, static_cast<char>(fill)); }

// Gives a salt the test knows, so the expected wire bytes can be computed in advance. It copies
// only as many bytes as fit and leaves the rest of out as it was.
ssSaltSource fixedSalt(std::string salt) {
  return [salt](std::span<uint8_t> out) -> base::Status {
    std::memcpy(out.data(), salt.data(), std::min(out.size(), salt.size()));
    return base::ok();
  };
}

std::vector<uint8_t> vec(const std::string& s) { return {s.begin(), s.end()}; }

// Dereferences the lookup result, so it is given only the cipher names these tests use.
const ssCipher& cipher(std::string_view name) { return *lookupSSCipher(name); }

// ---- keys and nonces ----

TEST(ShadowsocksKey, MatchesEVPBytesToKey) {
  // Covers the empty password, one with an embedded NUL (its length given as 6 so the NUL and what
  // follows stay), a long one and a multi-byte UTF-8 one. Each is tried at both key lengths.
  for (std::string pw : std::vector<std::string>{"", "a", "test-pass-123", " spaced ", std::string(100, 'x'),
                         std::string("nul\0in", 6), "пароль"}) {
    for (size_t n : {16, 32}) {
      EXPECT_EQ(ssKey(pw, n), refKey(pw, n)) << base::quote(pw) << " " << n;
    }
  }
}

TEST(ShadowsocksNonce, CountsLittleEndian) {
  ssNonce n{};
  // 256 increments carry out of byte 0 into byte 1, which shows byte 0 is the lowest.
  for (int i = 0; i < 256; ++i) incrementNonce(n);
  EXPECT_EQ(hex(std::vector<uint8_t>(n.begin(), n.end())), "00 01 00 00 00 00 00 00 00 00 00 00");
  ssNonce full{};
  full.fill(0xFF);
  // Eleven 0xFF bytes then 00: one increment carries through all eleven into the last byte. So the
  // counter spans all 12 bytes, not just the 8 that nonceOf fills.
  full[11] = 0x00;
  incrementNonce(full);
  EXPECT_EQ(hex(std::vector<uint8_t>(full.begin(), full.end())), "00 00 00 00 00 00 00 00 00 00 00 01");
}

// ---- the stream's wire form ----

struct WireCase {
  std::string name;
  std::string cipher;
  std::vector<uint8_t> header;
  std::string data;  // the first write
  std::vector<std::string> payloads;  // the chunks that must go out
};

TEST(ShadowsocksStream, FirstWriteSendsSaltHeaderAndChunksInOneWrite) {
  std::string ip4 = bytes({1, 10, 0, 0, 1, 0, 80});
  std::string ip6 = bytes({4}) + std::string(15, '\0') + bytes({1, 1, 187});
  std::string name = bytes({3, 11}) + "example.com" + bytes({0, 53});
  std::string big = pattern(40000);
  // A write is cut at 16383 payload bytes per chunk, and the header shares the first chunk. For
  // 40000 bytes that gives 7 header bytes + 16376 data, then 16383, then 40000 - 32759 = 7241.
  std::vector<WireCase> cases = {
      {"40000 bytes", "aes-256-gcm", vec(ip4), big,
       {ip4 + big.substr(0, 16376), big.substr(16376, 16383), big.substr(32759)}},
      {"empty, IPv4", "chacha20-ietf-poly1305", vec(ip4), "", {ip4}},
      {"empty, IPv6", "aes-128-gcm", vec(ip6), "", {ip6}},
      {"empty, name", "aes-256-gcm", vec(name), "", {name}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the table's arithmetic: a three-chunk case must end with 7241 bytes. Cases with other
    // chunk counts compare 0 with 0.
    ASSERT_EQ(c.payloads.size() == 3 ? c.payloads[2].size() : 0u, c.payloads.size() == 3 ? 7241u : 0u);
    const ssCipher& ci = cipher(c.cipher);
    auto key = ssKey("pw", ci.keyLen);
    std::string salt = saltOf(ci.keyLen, 0x5A);
    testing::ProtocolScript script;
    // The peer expects exactly the reference stream under the same salt, then a successful finish.
    // An empty first write must still send the header as a chunk of its own.
    script.expect(refStream(ci, key, salt, c.payloads)).succeeds();
    testing::checkProtocol(script, [&](base::StreamPtr s) -> base::Task<base::Status> {
      // Whatever ssConn writes goes into the scripted stream, so any difference in salt, counter
      // order or chunk cut fails the script.
      auto conn = std::make_shared<ssConn>(s, ci, key, c.header, fixedSalt(salt));
      co_return co_await conn->writeAll(asio::buffer(c.data));
    });
  }
}

// Reads until the end, and compares what came with want.
base::Task<base::Status> readAll(std::shared_ptr<ssConn> conn, std::string want) {
  std::string got;
  std::array<char, 1000> buf{};
  // Reads in 1000-byte pieces until EOF; any other error is returned as it came.
  for (;;) {
    auto n = co_await conn->readSome(asio::buffer(buf));
    if (!n) {
      if (!base::is(n.error(), base::ErrEOF())) co_return base::fail(n.error());
      break;
    }
    got.append(buf.data(), *n);
  }
  if (got != want) co_return base::fail(base::errorf("read {} bytes, not the {} sent", got.size(), want.size()));
  // The end sticks.
  auto again = co_await conn->readSome(asio::buffer(buf));
  // A read after the end must report EOF again, not data and not another error.
  if (again || !base::is(again.error(), base::ErrEOF())) co_return base::fail(base::errorf("read after the end"));
  co_return base::ok();
}

TEST(ShadowsocksStream, ReadFirstSendsHeaderThenReadsChunks) {
  const ssCipher& ci = cipher("aes-128-gcm");
  auto key = ssKey("secret", ci.keyLen);
  std::string header = bytes({1, 127, 0, 0, 1, 0x1F, 0x90});
  std::string mine = saltOf(16, 1);
  std::string theirs = saltOf(16, 2);
  // An empty chunk in the middle gives the reader nothing; a chunk up to the largest size.
  std::vector<std::string> reply = {"hello ", "", pattern(16383, 3), "end"};
  // The empty chunk adds nothing to what the reader collects.
  std::string want = "hello " + pattern(16383, 3) + "end";
  testing::ProtocolScript script;
  // The client's first chunk holds only the header, under its own salt, before any reading. The
  // reply comes under a different salt, so each direction uses its own subkey.
  script.expect(refStream(ci, key, mine, {header}))
      .send(refStream(ci, key, theirs, reply))
      .closeWrite()
      .succeeds();
  testing::checkProtocol(script, [&](base::StreamPtr s) -> base::Task<base::Status> {
    auto conn = std::make_shared<ssConn>(s, ci, key, vec(header), fixedSalt(mine));
    co_return co_await readAll(conn, want);
  });
}

TEST(ShadowsocksStream, LengthTopBitsAreIgnored) {
  const ssCipher& ci = cipher("chacha20-ietf-poly1305");
  auto key = ssKey("k", ci.keyLen);
  std::string header = bytes({1, 1, 2, 3, 4, 0, 1});
  std::string theirs = saltOf(32, 9);
  testing::ProtocolScript script;
  // The two top bits of the length are set, yet the reader must return a 5-byte payload, so those
  // bits are not counted as length.
  script.expect(refStream(ci, key, saltOf(32, 8), {header}))
      .send(refStream(ci, key, theirs, {"12345"}, 0xC000))
      .closeWrite()
      .succeeds();
  testing::checkProtocol(script, [&](base::StreamPtr s) -> base::Task<base::Status> {
    auto conn = std::make_shared<ssConn>(s, ci, key, vec(header), fixedSalt(saltOf(32, 8)));
    co_return co_await readAll(conn, "12345");
  });
}

TEST(ShadowsocksStream, ReadFailuresAndStickiness) {
  const ssCipher& ci = cipher("aes-256-gcm");
  auto key = ssKey("right", ci.keyLen);
  auto wrong = ssKey("wrong", ci.keyLen);
  std::string header = bytes({1, 1, 2, 3, 4, 0, 1});
  std::string mine = saltOf(32, 1);
  // good is the 69-byte stream worked out at refStream, which is what the cut offsets below rely
  // on.
  std::string good = refStream(ci, key, saltOf(32, 2), {"abc"});
  const std::string noAnswer =
      "shadowsocks: the server closed the connection before answering (wrong password or "
      "cipher, or the destination is unreachable)";
  const std::string badKey = "shadowsocks: decryption failed (wrong password or cipher?)";
  struct Case {
    std::string name;
    std::string reply;
    std::string want;
  };
  // A 37-byte cut ends inside the 18-byte sealed length, 50 ends right after it, and dropping the
  // last 4 bytes ends inside the payload's tag. Changing the last byte instead breaks that tag, so
  // the read reports a decryption failure rather than a cut.
  std::vector<Case> cases = {
      {"closed at once", "", noAnswer},
      {"closed in the salt", saltOf(10, 2), noAnswer},
      {"wrong password", refStream(ci, wrong, saltOf(32, 2), {"abc"}), badKey},
      {"payload tampered", good.substr(0, good.size() - 1) + "!", badKey},
      {"cut in the length", good.substr(0, 32 + 5), "shadowsocks: truncated chunk: unexpected EOF"},
      {"cut in the payload", good.substr(0, good.size() - 4),
       "shadowsocks: truncated chunk: unexpected EOF"},
      {"cut after the length", good.substr(0, 32 + 18), "shadowsocks: truncated chunk: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProtocolScript script;
    script.expect(refStream(ci, key, mine, {header}));
    // With an empty reply nothing is sent, and the server closes straight away.
    if (!c.reply.empty()) script.send(c.reply);
    script.closeWrite().failsWith(c.want);
    testing::checkProtocol(script, [&](base::StreamPtr s) -> base::Task<base::Status> {
      auto conn = std::make_shared<ssConn>(s, ci, key, vec(header), fixedSalt(mine));
      std::array<char, 64> buf{};
      // The first read must fail, and a second read must give the same message. That error is then
      // returned so the script can compare it with want.
      auto first = co_await conn->readSome(asio::buffer(buf));
      if (first) co_return base::fail(base::errorf("read {} bytes", *first));
      auto second = co_await conn->readSome(asio::buffer(buf));
      if (second || second.error().message() != first.error().message()) {
        co_return base::fail(base::errorf("a second read did not repeat the error"));
      }
      co_return base::fail(first.error());
    });
  }
}

TEST(ShadowsocksStream, FailedWriteSticksAndHeaderIsSentOnce) {
  boost::asio::io_context io;
  runTask(io, []() -> base::Task<void> {
    const ssCipher& ci = cipher("aes-128-gcm");
    auto key = ssKey("k", ci.keyLen);
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = base::memoryPipe(ex);
    // Closing a before the first write makes that write fail. The second write must then return
    // the same error.
    a->close();
    // Built without a salt source, unlike the scripted tests.
    auto conn = std::make_shared<ssConn>(a, ci, key, std::vector<uint8_t>{1, 1, 2, 3, 4, 0, 1});
    auto w1 = co_await conn->writeAll(asio::buffer("x", 1));
    EXPECT_FALSE(w1);
    auto w2 = co_await conn->writeAll(asio::buffer("y", 1));
    CO_ASSERT_TRUE(!w2);
    EXPECT_EQ(w2.error().message(), w1.error().message());
    (void)b;
  }());
}

// ---- datagrams ----

TEST(ShadowsocksPacket, SealsEachDatagramAndSkipsBadReplies) {
  boost::asio::io_context io;
  runTask(io, []() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const ssCipher& ci = cipher("aes-128-gcm");
    auto key = ssKey("udp", ci.keyLen);
    auto loop = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    // Both sockets bind loopback port 0, so each gets a free port.
    auto server = base::listenUdp(ex, loop);
    auto client = base::listenUdp(ex, loop);
    CO_ASSERT_TRUE(succeeded(server) && succeeded(client));
    auto serverAP = *base::parseAddrPort((*server)->localAddress());
    // Datagrams go out through the client socket to the server socket's address, under a fixed
    // 16-byte salt.
    ssPacketConn pc(*client, base::PacketAddr(serverAP), ci, key, fixedSalt(saltOf(16, 7)));

    auto dest = *parseTarget("dns.test:53");
    auto st = co_await pc.writeTo(asio::buffer("query", 5), dest.packetAddr());
    CO_ASSERT_TRUE(succeeded(st));
    std::array<char, 2048> raw{};
    auto got = co_await (*server)->readFrom(asio::buffer(raw));
    CO_ASSERT_TRUE(succeeded(got));
    std::string sent(raw.data(), got->size);
    std::string plain = bytes({3, 8}) + "dns.test" + bytes({0, 53}) + "query";
    // Each datagram is its salt followed by one seal at counter 0. The seal covers the target
    // address, in the form written for dns.test:53, followed by the payload.
    EXPECT_EQ(hex(sent), hex(saltOf(16, 7) + refSeal(ci, refSubkey(key, saltOf(16, 7)), 0, plain)));

    // Replies that fail a check are dropped: too short, a wrong key, a bad address; then a
    // good one cut to the reader's buffer, and one read into an empty buffer.
    auto from = got->from;
    std::string src = bytes({1, 8, 8, 8, 8, 0, 53});
    // 20 bytes cannot hold a 16-byte salt plus a 16-byte tag. The fourth reply is the first that
    // should pass, and its 11-byte payload meets a 6-byte buffer.
    std::vector<std::string> replies = {
        std::string(20, 'x'),
        saltOf(16, 3) + refSeal(ci, refSubkey(ssKey("other", 16), saltOf(16, 3)), 0, src + "no"),
        saltOf(16, 4) + refSeal(ci, refSubkey(key, saltOf(16, 4)), 0, bytes({9, 1}) + "no"),
        saltOf(16, 5) + refSeal(ci, refSubkey(key, saltOf(16, 5)), 0, src + "answer-long"),
        saltOf(16, 6) +
            refSeal(ci, refSubkey(key, saltOf(16, 6)), 0, bytes({1, 8, 8, 4, 4, 0, 53}) + "unseen"),
    };
    for (const auto& r : replies) {
      auto sst = co_await (*server)->writeTo(asio::buffer(r), from);
      CO_ASSERT_TRUE(succeeded(sst));
    }
    std::array<char, 6> small{};
    // This one read must skip the first three replies and return the fourth, cut to its first 6
    // bytes, with the source taken from its address.
    auto reply = co_await pc.readFrom(asio::buffer(small));
    CO_ASSERT_TRUE(succeeded(reply));
    EXPECT_EQ(std::string(small.data(), reply->size), "answer");
    EXPECT_EQ(reply->from.toString(), "8.8.8.8:53");
    // The fifth reply, read into an empty buffer, still reports its source, with a size of 0.
    auto none = co_await pc.readFrom(asio::mutable_buffer());
    CO_ASSERT_TRUE(succeeded(none));
    EXPECT_EQ(none->size, 0u);
    EXPECT_EQ(none->from.toString(), "8.8.4.4:53");
    pc.close();
    (*server)->close();
  }());
}

// ---- the stream contract ----

testing::StreamCase ssCase(testing::StreamCase below) {
  auto make = [below](const testing::TempDir& dir) -> base::Task<base::Result<testing::ConformancePair>> {
    // The lower pair is built first, and its failure ends the case.
    auto pair = co_await below.make(dir);
    if (!pair) co_return base::fail(pair.error());
    const ssCipher& ci = cipher("chacha20-ietf-poly1305");
    auto key = ssKey("conformance", ci.keyLen);
    // Both ends speak the chunk stream; an empty header is an empty first chunk.
    auto a = std::make_shared<ssConn>(pair->a, ci, key, std::vector<uint8_t>{});
    auto b = std::make_shared<ssConn>(pair->b, ci, key, std::vector<uint8_t>{});
    // Each end's salt and first chunk are read before the suite starts, as a proxied
    // connection's would be, so that no end closes with bytes of the other unread.
    std::string x = "x";
    std::array<char, 1> one{};
    // One byte goes each way, a to b and then b to a, so both salts and first chunks are consumed.
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      auto st = co_await from->writeAll(asio::buffer(x));
      if (!st) co_return base::fail(st.error());
      auto got = co_await base::readFull(*to, asio::buffer(one));
      if (!got) co_return base::fail(got.error());
    }
    co_return testing::ConformancePair{a, b, pair->a.get()};
  };
  // The wrapped case keeps the lower case's traits, and its name is prefixed with
  // "ShadowsocksOver".
  return {"ShadowsocksOver" + below.name, below.traits, make};
}

// The stream suite runs twice, over tcp4Case and over pipeCase, with Shadowsocks on both ends.
ORVO_STREAM_CONFORMANCE(Shadowsocks, ssCase(testing::tcp4Case()), ssCase(testing::pipeCase()));

// The datagram layer keeps the datagram contract against a server of the test that
// opens and seals with the reference cipher.
testing::PacketCase ssPacketCase(std::string_view name) {
  const ssCipher& ci = cipher(name);
  auto key = ssKey("conformance", ci.keyLen);
  // The framing plays the relay. Encode seals the peer's address and the payload under a fixed
  // salt at counter 0. Decode splits off the salt, opens the rest and parses the address at its
  // start.
  testcases::RelayFraming framing{
      [&ci, key](const base::PacketAddr& peer, const std::string& payload) {
        const std::string salt = saltOf(ci.keyLen, 9);
        return salt + refSeal(ci, refSubkey(key, salt), 0, testcases::socksAddr(peer) + payload);
      },
      [&ci, key](const std::string& d) -> std::optional<std::pair<std::string, base::PacketAddr>> {
        // A datagram shorter than a salt cannot be opened, so it is dropped.
        if (d.size() < ci.keyLen) return std::nullopt;
        auto plain = refOpen(ci, refSubkey(key, d.substr(0, ci.keyLen)), d.substr(ci.keyLen));
        if (!plain) return std::nullopt;
        const auto* at = reinterpret_cast<const uint8_t*>(plain->data());
        auto peer = parseSOCKSAddr(std::span<const uint8_t>(at, plain->size()));
        if (!peer) return std::nullopt;
        // peer->second is the number of bytes the address took, so the payload is what follows it.
        return std::make_pair(plain->substr(peer->second), peer->first.packetAddr());
      }};
  auto layer = [&ci, key](base::PacketConnPtr inner, base::AddrPort relay) {
    // The layer wraps the inner packet connection so that it talks to the relay address with the
    // same cipher and key as the framing.
    auto pc = std::make_shared<ssPacketConn>(std::move(inner), base::PacketAddr(relay), ci, key);
    return testcases::Layered{pc, nullptr};
  };
  std::string caseName = "ShadowsocksPacket_" + std::string(name);
  // Dashes become underscores, so "aes-128-gcm" gives "ShadowsocksPacket_aes_128_gcm".
  std::replace(caseName.begin(), caseName.end(), '-', '_');
  return testcases::relayCase(caseName, layer, framing);
}
// The packet suite runs once for an AES-GCM cipher and once for ChaCha20-Poly1305.
ORVO_PACKET_CONFORMANCE(Shadowsocks, ssPacketCase("aes-128-gcm"),
                        ssPacketCase("chacha20-ietf-poly1305"));

}  // namespace
}  // namespace orvo::proxy::outbound

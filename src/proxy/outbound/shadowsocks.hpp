// The Shadowsocks AEAD client: the master key and per-salt subkeys, the sealed chunk stream
// to the server (ssConn), its datagram form (ssPacketConn) and the dialer.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.hpp"
#include "base/relay.hpp"
#include "base/stream.hpp"
#include "base/sync.hpp"
#include "proxy/outbound/build.hpp"
#include "proxy/outbound/dialer.hpp"
#include "proxy/outbound/proxy.hpp"
#include "proxy/outbound/target.hpp"

namespace orvo::proxy::outbound {

inline constexpr size_t kSSTagLen = 16;
inline constexpr size_t kSSNonceLen = 12;
inline constexpr size_t kSSMaxPayload = 0x3FFF;
inline constexpr size_t kSSMaxSalt = 32;
using ssNonce = std::array<uint8_t, kSSNonceLen>;

// Advances a nonce by one as a little-endian counter.
void incrementNonce(ssNonce& n);

// The master key: EVP_BytesToKey with MD5, no salt, one round, cut to n bytes.
std::vector<uint8_t> ssKey(std::string_view password, size_t n);

// One direction's authenticated cipher (no additional data, 12-byte nonce, 16-byte tag).
class ssAEAD {
 public:
  ssAEAD(const ssAEAD&) = delete;
  ssAEAD& operator=(const ssAEAD&) = delete;
  ~ssAEAD();

  // Seals data in place and writes the tag right behind it (data.size() + 16 bytes at p).
  bool seal(const ssNonce& nonce, uint8_t* p, size_t len);
  // Opens len bytes of ciphertext followed by the tag, in place; false when it fails.
  bool open(const ssNonce& nonce, uint8_t* p, size_t len);

 private:
  friend base::Result<std::unique_ptr<ssAEAD>> subkey(const ssCipher& c,
                                                       std::span<const uint8_t> key,
                                                       std::span<const uint8_t> salt);
  explicit ssAEAD(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  EVP_CIPHER_CTX* ctx_;
};

// A cipher keyed by HKDF-SHA1(master key, salt, "ss-subkey").
base::Result<std::unique_ptr<ssAEAD>> subkey(const ssCipher& c, std::span<const uint8_t> key,
                                              std::span<const uint8_t> salt);

// Fills a salt; the secure random source, or a fixed one in tests.
using ssSaltSource = std::function<base::Status(std::span<uint8_t>)>;

// The stream to a Shadowsocks server: the destination header goes at the head of the first
// payload (or alone before the first read), data in sealed chunks of at most 0x3FFF bytes.
// One reader and one writer may run at once. The read side is a resumable state machine
// fed by readSome or tryReadSome, so a cancelled or timed-out read loses nothing. A
// decrypted chunk lives in a pooled buffer only until the reader has taken it.
class ssConn final : public base::StreamWrapper {
 public:
  ssConn(base::StreamPtr server, const ssCipher& c, std::vector<uint8_t> key,
         std::vector<uint8_t> header, ssSaltSource salt = {});

  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override;
  base::Task<base::Status> writeAll(asio::const_buffer buf) override;
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer buf) override;
  base::Task<base::Status> waitReadable() override;
  size_t buffered() const override { return rleft_; }
  base::Status setWriteDeadline(std::optional<base::TimePoint> t) override;

 private:
  // Seals data (after the pending header, salt first on the first call) and writes it in
  // batches of at most 8 chunks.
  base::Task<base::Status> write(std::span<const uint8_t> data);
  base::Task<base::Status> flushHeader();
  // Where the next bytes from the server go (never empty while the read side works).
  asio::mutable_buffer want();
  // Takes n bytes that arrived in want(): a chunk's payload size once one is complete
  // (rleft_ and roff_ set), nullopt while more is needed, or the stream's error.
  base::Result<std::optional<size_t>> took(size_t n);
  // A failure of the server stream as this stream reports it; kept unless it is a
  // cancellation or a deadline, which lose nothing and may be retried.
  base::Error readFailure(const base::Error& err);
  size_t takeLeft(asio::mutable_buffer buf);

  enum class Phase { salt, length, payload };

  const ssCipher& c_;
  std::vector<uint8_t> key_;
  ssSaltSource salt_;

  base::AsyncMutex wmu_;
  std::unique_ptr<ssAEAD> enc_;
  ssNonce wnonce_{};
  std::optional<std::vector<uint8_t>> header_;
  base::Error werr_;
  std::optional<base::TimePoint> wdeadline_;

  std::unique_ptr<ssAEAD> dec_;
  ssNonce rnonce_{};
  Phase phase_ = Phase::salt;
  size_t have_ = 0;        // bytes of the current piece received
  size_t payloadLen_ = 0;  // of the chunk being read
  std::array<uint8_t, kSSMaxSalt> rsalt_{};
  std::array<uint8_t, 2 + kSSTagLen> rlen_{};
  // The sealed payload, then its plaintext: borrowed from the pool once payload bytes
  // come, given back when the reader has taken them all.
  std::optional<base::RelayBuffer> rbuf_;
  size_t roff_ = 0;
  size_t rleft_ = 0;
  base::Error rerr_;
};

// Datagrams through a Shadowsocks server: each one sealed alone under a fresh salt.
class ssPacketConn final : public base::PacketConnWrapper {
 public:
  static constexpr size_t kBufSize = 65599;

  ssPacketConn(PacketConnPtr pc, base::PacketAddr server, const ssCipher& c,
               std::vector<uint8_t> key, ssSaltSource salt = {});

  // The next reply that opens and names its sender; others are dropped.
  base::Task<base::Result<Datagram>> readFrom(asio::mutable_buffer buf) override;
  base::Task<base::Status> writeTo(asio::const_buffer buf, base::PacketAddr to) override;

 private:
  base::PacketAddr server_;
  const ssCipher& c_;
  std::vector<uint8_t> key_;
  ssSaltSource salt_;
  base::AsyncMutex rmu_;
  std::vector<uint8_t> buf_;
};

class ssDialer final : public proxyDialer {
 public:
  ssDialer(proxyBase b, const ssCipher& c);

  base::Task<base::Result<PacketConnPtr>> ListenPacket(base::Call call) override;
  bool SupportsUDP() const override { return proxy().UDP && fwdUDP(); }
  base::Task<base::Result<base::StreamPtr>> dial(base::Call call, target t,
                                                 std::optional<base::TimePoint> hop) const override;

  const ssCipher& cipher() const { return c_; }
  const std::vector<uint8_t>& key() const { return key_; }

 private:
  const ssCipher& c_;
  std::vector<uint8_t> key_;
};

}  // namespace orvo::proxy::outbound

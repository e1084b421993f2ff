/*
 * The Shadowsocks AEAD client. A master key comes from the password through a chain of MD5 rounds,
 * and each direction gets its own cipher keyed by HKDF-SHA1 over that key and a salt. ssConn sends
 * the salt first, then length-and-payload chunk pairs, each sealed under the next nonce of a
 * counter; its read side parses the same layout through the phases salt, length and payload.
 * Writes are serialised by wmu_, and a reader sends any pending destination header before it
 * waits. ssPacketConn seals each datagram alone under a fresh salt, and ssDialer builds both kinds
 * and tags the stream with its route.
 */
#include "proxy/outbound/shadowsocks.hpp"

#include <openssl/kdf.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cstring>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/tls.hpp"
#include "proxy/outbound/error.hpp"

namespace orvo::proxy::outbound {

namespace {

// Two bytes of length plus their tag: 18 bytes.
constexpr size_t kLenBlock = 2 + kSSTagLen;  // a sealed chunk length
// Bounds one batch: 8 × (18 + 16383 + 16) = 131336 bytes, plus the salt in the first batch.
constexpr size_t kChunksPerWrite = 8;

// The OpenSSL error text is taken and appended, so a failure names its cause.
base::Error cryptoError(std::string_view what) {
  return base::errorf("shadowsocks: {}: {}", what, base::takeSslError());
}

// Used when the server closes before even a full salt has come back.
const base::Error& errNoAnswer() {
  static const base::Error e = base::Error::New(
      "shadowsocks: the server closed the connection before answering (wrong password or "
      "cipher, or the destination is unreachable)");
  return e;
}

const base::Error& errDecrypt() {
  static const base::Error e =
      base::Error::New("shadowsocks: decryption failed (wrong password or cipher?)");
  return e;
}

// A clean EOF inside a chunk becomes an unexpected EOF; any other cause is kept. Both are wrapped
// the same way.
base::Error truncated(const base::Error& cause) {
  return base::wrap(base::is(cause, base::ErrEOF()) ? base::ErrUnexpectedEOF() : cause,
                    "shadowsocks: truncated chunk");
}

// The test source when one is set, else the secure random source.
base::Status fillSalt(const ssSaltSource& src, std::span<uint8_t> salt) {
  if (src) return src(salt);
  return base::readSecureRandom(salt);
}

}  // namespace

// The carry runs from byte 0 upwards, so {FF, 00, ...} becomes {00, 01, ...}. All FF bytes wrap to
// all zero.
void incrementNonce(ssNonce& n) {
  for (auto& b : n) {
    if (++b != 0) return;
  }
}

// Each round is MD5 over the previous digest (none at first) followed by the password, giving 16
// bytes a round. For n = 24 that is D1 = MD5(pw), then D2 = MD5(D1‖pw), and the key is D1 plus the
// first 8 bytes of D2.
std::vector<uint8_t> ssKey(std::string_view password, size_t n) {
  std::vector<uint8_t> key;
  std::vector<uint8_t> in;
  std::array<uint8_t, MD5_DIGEST_LENGTH> d{};
  while (key.size() < n) {
    // Before the final resize the key only ever grows by whole digests, so its last 16 bytes are
    // the previous round's digest.
    in.assign(key.empty() ? key.end() : key.end() - MD5_DIGEST_LENGTH, key.end());
    in.insert(in.end(), password.begin(), password.end());
    EVP_Digest(in.data(), in.size(), d.data(), nullptr, EVP_md5(), nullptr);
    key.insert(key.end(), d.begin(), d.end());
  }
  key.resize(n);
  return key;
}

ssAEAD::~ssAEAD() { EVP_CIPHER_CTX_free(ctx_); }

// Only the nonce is set here, because the key is loaded once in subkey. A zero length skips the
// update. The tag lands at p + len, so the caller must reserve len + 16 bytes.
bool ssAEAD::seal(const ssNonce& nonce, uint8_t* p, size_t len) {
  int out = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (len > 0 && EVP_EncryptUpdate(ctx_, p, &out, p, static_cast<int>(len)) != 1) return false;
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx_, p + out, &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kSSTagLen, p + len) == 1;
}

// The expected tag must be set before the final step, which fails on a mismatch. Decryption is in
// place, so on false the buffer holds unverified bytes that the caller must drop.
bool ssAEAD::open(const ssNonce& nonce, uint8_t* p, size_t len) {
  int out = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kSSTagLen, p + len) != 1) return false;
  if (len > 0 && EVP_DecryptUpdate(ctx_, p, &out, p, static_cast<int>(len)) != 1) return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(ctx_, p + out, &fin) == 1;
}

// HKDF-SHA1 with info "ss-subkey" gives keyLen bytes. The cipher is ChaCha20-Poly1305 when asked
// for, else AES-128-GCM for a 16-byte key, else AES-256-GCM, with the nonce length set to 12.
base::Result<std::unique_ptr<ssAEAD>> subkey(const ssCipher& c, std::span<const uint8_t> key,
                                              std::span<const uint8_t> salt) {
  // Sized by kSSMaxSalt (32), which is also room for the longest key.
  std::array<uint8_t, kSSMaxSalt> sub{};
  size_t subLen = c.keyLen;
  static constexpr std::string_view kInfo = "ss-subkey";
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = kctx && EVP_PKEY_derive_init(kctx) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(kctx, EVP_sha1()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(kctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(kctx, key.data(), static_cast<int>(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(kctx, reinterpret_cast<const unsigned char*>(kInfo.data()),
                                        static_cast<int>(kInfo.size())) == 1 &&
            EVP_PKEY_derive(kctx, sub.data(), &subLen) == 1 && subLen == c.keyLen;
  EVP_PKEY_CTX_free(kctx);
  if (!ok) return base::fail(cryptoError("subkey"));
  const EVP_CIPHER* cipher = c.aead == ssCipher::AEAD::ChaCha20Poly1305 ? EVP_chacha20_poly1305()
                             : c.keyLen == 16                           ? EVP_aes_128_gcm()
                                                                        : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return base::fail(cryptoError("cipher"));
  // From here the context is owned by a, so the failure return below frees it through ~ssAEAD.
  std::unique_ptr<ssAEAD> a(new ssAEAD(ctx));
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, sub.data(), nullptr, -1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kSSNonceLen, nullptr) != 1) {
    return base::fail(cryptoError("cipher"));
  }
  // The raw subkey is wiped once the context has been keyed.
  OPENSSL_cleanse(sub.data(), sub.size());
  return a;
}

// ---- the stream ----

ssConn::ssConn(base::StreamPtr server, const ssCipher& c, std::vector<uint8_t> key,
               std::vector<uint8_t> header, ssSaltSource salt)
    : StreamWrapper(std::move(server)),
      c_(c),
      key_(std::move(key)),
      salt_(std::move(salt)),
      header_(std::move(header)) {}

// The lock keeps this write and flushHeader from interleaving chunks or taking the header twice.
base::Task<base::Status> ssConn::writeAll(asio::const_buffer buf) {
  auto g = co_await wmu_.lock();
  if (!g) co_return base::fail(g.error());
  co_return co_await write(
      std::span<const uint8_t>(static_cast<const uint8_t*>(buf.data()), buf.size()));
}

// Remembered only when the inner stream accepted the deadline; write() checks it before sealing.
base::Status ssConn::setWriteDeadline(std::optional<base::TimePoint> t) {
  auto st = StreamWrapper::setWriteDeadline(t);
  if (st) wdeadline_ = t;
  return st;
}

base::Task<base::Status> ssConn::write(std::span<const uint8_t> data) {
  if (werr_) co_return base::fail(werr_);
  // A deadline already past fails the write before anything is sealed, so the stream
  // stays whole; one that passes during the write breaks the write side for good.
  if (wdeadline_ && base::Clock::now() >= *wdeadline_) co_return base::fail(base::ErrTimeout());
  std::vector<uint8_t> out;
  // On the first write, keyLen random bytes of salt open the batch and key the sending cipher. The
  // salt has the key's length.
  if (!enc_) {
    out.resize(c_.keyLen);
    if (auto st = fillSalt(salt_, out); !st) co_return st;
    auto e = subkey(c_, key_, out);
    if (!e) co_return base::fail(e.error());
    enc_ = std::move(*e);
  }
  std::vector<uint8_t> header;
  // The header is taken even if this write fails later; once the write side has failed, every
  // later write fails through werr_.
  if (header_) header = std::exchange(header_, std::nullopt).value();
  size_t total = header.size() + data.size();
  // A later empty write is a no-op. On the first call the salt is pending, and one empty chunk is
  // sealed so the server gets a whole frame.
  if (total == 0 && out.empty()) co_return base::ok();
  // The payload bytes at offset i of header followed by data.
  auto copyPayload = [&](uint8_t* dst, size_t from, size_t n) {
    if (from < header.size()) {
      size_t h = std::min(n, header.size() - from);
      std::memcpy(dst, header.data() + from, h);
      dst += h;
      from += h;
      n -= h;
    }
    if (n > 0) std::memcpy(dst, data.data() + (from - header.size()), n);
  };
  size_t pos = 0;
  bool first = true;
  // For example, 40000 bytes give chunks of 16383, 16383 and 7234, all three in one batch.
  while (first || pos < total) {
    size_t chunks = 0;
    while ((first || pos < total) && chunks < kChunksPerWrite) {
      first = false;
      size_t n = std::min(total - pos, kSSMaxPayload);
      size_t at = out.size();
      // The layout is [length 2][tag 16][payload n][tag 16].
      out.resize(at + kLenBlock + n + kSSTagLen);
      uint8_t* p = out.data() + at;
      p[0] = static_cast<uint8_t>(n >> 8);
      p[1] = static_cast<uint8_t>(n);
      // The length uses nonce k and its payload uses k + 1. The reader advances its nonce in the
      // same order, so the two sides stay in step.
      bool sealed = enc_->seal(wnonce_, p, 2);
      incrementNonce(wnonce_);
      copyPayload(p + kLenBlock, pos, n);
      sealed = sealed && enc_->seal(wnonce_, p + kLenBlock, n);
      incrementNonce(wnonce_);
      // The nonces have already moved on, so the stream cannot continue and the error is kept for
      // good.
      if (!sealed) {
        werr_ = cryptoError("seal");
        co_return base::fail(werr_);
      }
      pos += n;
      ++chunks;
    }
    // A failed send may have put part of the batch on the wire, so the write side is broken for
    // good.
    auto st = co_await StreamWrapper::writeAll(asio::buffer(out));
    if (!st) {
      werr_ = st.error();
      co_return st;
    }
    out.clear();
  }
  co_return base::ok();
}

// Sends the salt and header as one frame without data, through write() with an empty span.
base::Task<base::Status> ssConn::flushHeader() {
  // Once the header is on its way there is nothing to flush; a write under way has taken
  // it already, and the reader must not wait for that write (the far end may be waiting
  // for this reader before it reads on).
  if (!header_) co_return base::ok();
  auto g = co_await wmu_.lock();
  if (!g) co_return base::fail(g.error());
  // Checked again under the lock, because a write may have taken the header while this waited.
  if (!header_) co_return base::ok();
  std::span<const uint8_t> none;
  co_return co_await write(none);
}

// Hands out plaintext from the current chunk and gives the pooled buffer back as soon as it is
// drained.
size_t ssConn::takeLeft(asio::mutable_buffer buf) {
  size_t n = std::min(buf.size(), rleft_);
  std::memcpy(buf.data(), rbuf_->data() + roff_, n);
  roff_ += n;
  rleft_ -= n;
  if (rleft_ == 0) rbuf_.reset();
  return n;
}

// The rest of the current piece: keyLen bytes of salt, 18 of sealed length, or payloadLen_ + 16 of
// sealed payload. The payload buffer is borrowed here the first time it is needed.
asio::mutable_buffer ssConn::want() {
  switch (phase_) {
    case Phase::salt:
      return asio::buffer(rsalt_.data() + have_, c_.keyLen - have_);
    case Phase::length:
      return asio::buffer(rlen_.data() + have_, rlen_.size() - have_);
    case Phase::payload:
      break;
  }
  if (!rbuf_) rbuf_.emplace(base::RelayBuffer::borrow());
  return asio::buffer(rbuf_->data() + have_, payloadLen_ + kSSTagLen - have_);
}

// Each completed piece resets have_ and moves on: salt to length, length to payload, payload back
// to length.
base::Result<std::optional<size_t>> ssConn::took(size_t n) {
  have_ += n;
  switch (phase_) {
    case Phase::salt: {
      if (have_ < c_.keyLen) return std::nullopt;
      auto d = subkey(c_, key_, std::span<const uint8_t>(rsalt_.data(), c_.keyLen));
      if (!d) return base::fail(d.error());
      dec_ = std::move(*d);
      phase_ = Phase::length;
      have_ = 0;
      return std::nullopt;
    }
    case Phase::length: {
      if (have_ < rlen_.size()) return std::nullopt;
      if (!dec_->open(rnonce_, rlen_.data(), 2)) return base::fail(errDecrypt());
      incrementNonce(rnonce_);
      // Masking to 14 bits keeps payloadLen_ at most 0x3FFF. A field of 0xFFFF reads as 0x3FFF and
      // then fails to open.
      payloadLen_ = ((size_t(rlen_[0]) << 8) | rlen_[1]) & kSSMaxPayload;
      phase_ = Phase::payload;
      have_ = 0;
      return std::nullopt;
    }
    case Phase::payload:
      break;
  }
  // Opening the payload is what proves the chunk; the length alone was authenticated separately.
  if (have_ < payloadLen_ + kSSTagLen) return std::nullopt;
  auto* p = reinterpret_cast<uint8_t*>(rbuf_->data());
  if (!dec_->open(rnonce_, p, payloadLen_)) return base::fail(errDecrypt());
  incrementNonce(rnonce_);
  phase_ = Phase::length;
  have_ = 0;
  roff_ = 0;
  rleft_ = payloadLen_;
  // The size is still reported, as 0, and the read loops go on to the next chunk.
  if (rleft_ == 0) rbuf_.reset();  // an empty chunk: nothing for the reader
  return std::optional<size_t>(payloadLen_);
}

// A cancellation or a timeout is not stored, so a retry resumes the same phase with have_ intact.
// Any other failure is kept in rerr_ and ends the read side.
base::Error ssConn::readFailure(const base::Error& err) {
  if (base::is(err, base::ErrCanceled()) || base::is(err, base::ErrTimeout())) return err;
  bool eof = base::is(err, base::ErrEOF()) || base::is(err, base::ErrUnexpectedEOF());
  switch (phase_) {
    case Phase::salt:
      rerr_ = eof ? errNoAnswer() : err;
      break;
    case Phase::length:
      // An EOF with no bytes of a new length is a clean end at a chunk boundary; one part way
      // through is truncation.
      rerr_ = !eof ? err : have_ == 0 ? base::ErrEOF() : truncated(err);
      break;
    case Phase::payload:
      rerr_ = truncated(err);
      break;
  }
  rbuf_.reset();
  return rerr_;
}

// The non-blocking read: it runs through the phases until plaintext is ready, the stream fails, or
// nothing more is available (nullopt).
std::optional<base::Result<size_t>> ssConn::tryReadSome(asio::mutable_buffer buf) {
  for (;;) {
    if (rleft_ > 0 && buf.size() > 0) return base::Result<size_t>(takeLeft(buf));
    if (rerr_) return base::Result<size_t>(base::fail(rerr_));
    if (header_) return std::nullopt;  // the header goes out first, which means waiting
    // Tells whether want() is about to borrow the payload buffer just for this attempt.
    bool fresh = phase_ == Phase::payload && have_ == 0 && !rbuf_;
    auto got = StreamWrapper::tryReadSome(want());
    if (!got) {
      // A buffer borrowed only for this attempt goes back, so an idle connection holds no pooled
      // buffer.
      if (fresh) rbuf_.reset();
      return std::nullopt;
    }
    if (!*got) {
      base::Error e = readFailure(got->error());
      return base::Result<size_t>(base::fail(e));
    }
    auto done = took(**got);
    if (!done) {
      rerr_ = done.error();
      rbuf_.reset();
      return base::Result<size_t>(base::fail(rerr_));
    }
  }
}

// Returns at once when plaintext or an error is waiting. Otherwise the header goes out first,
// since the server answers only after it.
base::Task<base::Status> ssConn::waitReadable() {
  if (rleft_ > 0 || rerr_) co_return base::ok();
  if (auto st = co_await flushHeader(); !st) co_return st;
  co_return co_await StreamWrapper::waitReadable();
}

base::Task<base::Result<size_t>> ssConn::readSome(asio::mutable_buffer buf) {
  // An empty buffer returns 0 without touching the state machine.
  if (buf.size() == 0) co_return 0;
  for (;;) {
    if (rleft_ > 0) co_return takeLeft(buf);
    if (rerr_) co_return base::fail(rerr_);
    // A failed header send ends the read side as well.
    if (auto st = co_await flushHeader(); !st) {
      rerr_ = st.error();
      co_return base::fail(rerr_);
    }
    // The payload buffer is taken only once the server has bytes for it.
    if (phase_ == Phase::payload && have_ == 0 && !rbuf_) {
      if (auto st = co_await StreamWrapper::waitReadable(); !st) {
        co_return base::fail(readFailure(st.error()));
      }
    }
    auto n = co_await StreamWrapper::readSome(want());
    if (!n) co_return base::fail(readFailure(n.error()));
    auto done = took(*n);
    if (!done) {
      rerr_ = done.error();
      rbuf_.reset();
      co_return base::fail(rerr_);
    }
  }
}

// ---- datagrams ----

ssPacketConn::ssPacketConn(PacketConnPtr pc, base::PacketAddr server, const ssCipher& c,
                           std::vector<uint8_t> key, ssSaltSource salt)
    : PacketConnWrapper(std::move(pc)),
      server_(std::move(server)),
      c_(c),
      key_(std::move(key)),
      salt_(std::move(salt)) {}

// Datagram layout: [salt][sealed SOCKS address of the destination + payload][tag]. A zero nonce is
// used because every packet has its own salt and subkey.
base::Task<base::Status> ssPacketConn::writeTo(asio::const_buffer buf, base::PacketAddr to) {
  auto dest = targetOf(to);
  if (!dest) co_return base::fail(dest.error());
  std::vector<uint8_t> pkt(c_.keyLen);
  if (auto st = fillSalt(salt_, pkt); !st) co_return st;
  auto a = subkey(c_, key_, pkt);
  if (!a) co_return base::fail(a.error());
  dest->appendSOCKS(pkt);
  const auto* d = static_cast<const uint8_t*>(buf.data());
  pkt.insert(pkt.end(), d, d + buf.size());
  // The sealed part: the address plus the payload.
  size_t body = pkt.size() - c_.keyLen;
  pkt.resize(pkt.size() + kSSTagLen);
  if (!(*a)->seal(ssNonce{}, pkt.data() + c_.keyLen, body)) co_return base::fail(cryptoError("seal"));
  co_return co_await innerPtr()->writeTo(asio::buffer(pkt), server_);
}

// buf_ is shared, so rmu_ lets only one reader at a time use it.
base::Task<base::Result<base::PacketConn::Datagram>> ssPacketConn::readFrom(
    asio::mutable_buffer buf) {
  auto g = co_await rmu_.lock();
  if (!g) co_return base::fail(g.error());
  if (buf_.empty()) buf_.resize(kBufSize);
  for (;;) {
    auto got = co_await innerPtr()->readFrom(asio::buffer(buf_));
    if (!got) co_return base::fail(got.error());
    size_t n = got->size;
    // Shorter than a salt plus a tag: nothing can open, so it is dropped.
    if (n < c_.keyLen + kSSTagLen) continue;
    auto a = subkey(c_, key_, std::span<const uint8_t>(buf_.data(), c_.keyLen));
    if (!a) continue;
    uint8_t* body = buf_.data() + c_.keyLen;
    size_t len = n - c_.keyLen - kSSTagLen;
    if (!(*a)->open(ssNonce{}, body, len)) continue;
    auto from = parseSOCKSAddr(std::span<const uint8_t>(body, len));
    if (!from) continue;
    // from->second is the length of the sender's address; the rest is payload, cut to the caller's
    // buffer.
    size_t payload = len - from->second;
    size_t copied = std::min(payload, buf.size());
    if (copied > 0) std::memcpy(buf.data(), body + from->second, copied);
    co_return Datagram{copied, from->first.packetAddr()};
  }
}

// ---- the dialer ----

ssDialer::ssDialer(proxyBase b, const ssCipher& c)
    : proxyDialer(std::move(b)), c_(c), key_(ssKey(proxy().Password, c.keyLen)) {}

// The destination is looked up here when sendHostname is false. Its SOCKS address becomes the
// header that rides in front of the first data.
base::Task<base::Result<base::StreamPtr>> ssDialer::dial(base::Call call, target t,
                                                         std::optional<base::TimePoint> hop) const {
  auto forServer = co_await serverTarget(call, std::move(t));
  if (!forServer) co_return base::fail(forServer.error());
  t = std::move(*forServer);
  auto conn = co_await dialServer(call, hop);
  if (!conn) co_return base::fail(conn.error());
  std::vector<uint8_t> header;
  t.appendSOCKS(header);
  // routed takes the route from the server stream and adds this proxy.
  auto ss = std::make_shared<ssConn>(*conn, c_, key_, std::move(header));
  co_return routed(std::move(ss), **conn);
}

// Needs the proxy's UDP flag, a forwarder that carries UDP, and an open set. Datagrams then go to
// the server's address through the forwarder's socket.
base::Task<base::Result<PacketConnPtr>> ssDialer::ListenPacket(base::Call call) {
  if (!proxy().UDP || !fwdUDP()) co_return base::fail(errUDPUnsupported());
  if (auto open = set()->checkOpen(); !open) co_return base::fail(open.error());
  auto dest = parseTarget(server());
  if (!dest) co_return base::fail(dest.error());
  auto pc = co_await forwarder()->ListenPacket(call);
  if (!pc) {
    co_return base::fail(makeError({.Proxy = name(),
                                    .Stage = Stage::Connect,
                                    .Msg = "cannot open a UDP socket towards the server",
                                    .Err = pc.error()}));
  }
  co_return PacketConnPtr(std::make_shared<ssPacketConn>(*pc, dest->packetAddr(), c_, key_));
}

}  // namespace orvo::proxy::outbound

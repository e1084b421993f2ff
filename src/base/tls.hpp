// TLS over any Stream: the client side of a TCP connection, of a connection that is itself
// proxied, of anything that moves bytes. OpenSSL does the protocol; this layer moves its
// records through the inner stream, so TLS works on every hop whatever carries it.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"

// As <openssl/ssl.h> declares it, without its weight.
typedef struct ssl_session_st SSL_SESSION;  // NOLINT(modernize-use-using)

namespace orvo::base {

// The first error of OpenSSL's error queue as its reason text (its code in *first when
// given), and the queue emptied; "" when the queue was empty. For any use of OpenSSL.
std::string takeSslError(unsigned long* first = nullptr);

// Trusted root certificates. Read-only once made; shared by every context that trusts it.
class CertPool {
 public:
  // Every certificate of a PEM text (at least one).
  static Result<std::shared_ptr<const CertPool>> fromPEM(std::string_view pem);
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  X509_STORE* store() const { return store_; }

 private:
  explicit CertPool(X509_STORE* s) : store_(s) {}
  X509_STORE* store_;
};

// A check of the server's certificate that replaces chain and name verification (a pinned
// fingerprint): given the DER bytes of the leaf certificate (empty when the server sent
// none), a null Error accepts it; an error fails the handshake and is its error, unchanged.
using PeerCheck = std::function<Error(std::span<const uint8_t> leafDER)>;

// The certificates of a connection, lent for the length of a ConnectionCheck: those the
// server presented (leaf first) and the chain that verification built from them, leaf to
// trusted root (empty when verification is off or replaced by a PeerCheck; for a resumed
// session, built again from the certificates it remembers).
struct TlsPeerChains {
  std::vector<X509*> presented;
  std::vector<X509*> verified;
};
// A further check of a connection that runs after the certificate checks the settings ask
// for (chain and name verification, or a PeerCheck), never in their place, and on resumed
// connections too: a null Error accepts; an error fails the handshake and is its error.
using ConnectionCheck = std::function<Error(const TlsPeerChains&)>;

class TlsSessionCache;

struct TlsClientConfig {
  // The name sent as SNI (not for an IP address) and the name or address the certificate
  // must be for.
  std::string serverName{};
  // ALPN protocol names in order of preference; empty: no ALPN.
  std::vector<std::string> alpn{};
  // Trusted roots; null: the system's trust store.
  std::shared_ptr<const CertPool> roots{};
  // Skip certificate verification.
  bool insecure = false;
  // When set, the only check of the server's certificate (insecure is then moot).
  PeerCheck verifyPeer{};
  // Run after the checks above when set.
  ConnectionCheck verifyConnection{};
  // The oldest protocol version accepted (TLS1_2_VERSION and so on); 0: OpenSSL's default.
  int minVersion = 0;
  // Sessions kept to resume later connections to the same server name; null: every
  // connection makes a full handshake. Shared by every context made with it.
  std::shared_ptr<TlsSessionCache> sessionCache{};
};

// TLS sessions a client keeps to resume them: the newest one of each server name, for at
// most `capacity` names, the least recently used dropped first. Safe from any thread.
class TlsSessionCache {
 public:
  explicit TlsSessionCache(size_t capacity) : capacity_(capacity) {}
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // The server names held.
  size_t size() const;
  // Keeps a session for the name (taking the reference given), replacing an older one.
  void put(const std::string& name, SSL_SESSION* session);
  // The name's session with a reference for the caller, or null.
  SSL_SESSION* get(const std::string& name);

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::pair<std::string, SSL_SESSION*>> entries_;  // most recently used first
};

// Client settings made once and shared by every connection made with them (any thread).
// Sessions are resumed only through the config's sessionCache. Renegotiation is refused.
class TlsClientContext {
 public:
  // Fails on an ALPN name that is empty or longer than 255 bytes, and when verification is
  // on without a server name.
  static Result<std::shared_ptr<const TlsClientContext>> make(TlsClientConfig cfg);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  const TlsClientConfig& config() const { return cfg_; }
  SSL_CTX* native() const { return ctx_; }
  // A fresh client connection object with the server name and the checks set up.
  Result<SSL*> newSSL() const;

 private:
  TlsClientContext(TlsClientConfig cfg, SSL_CTX* ctx) : cfg_(std::move(cfg)), ctx_(ctx) {}
  TlsClientConfig cfg_;
  SSL_CTX* ctx_;
};

// Why a TLS handshake failed, as far as a client tells failures apart.
enum class TlsFailure : uint8_t {
  other,
  recordHeader,        // the peer did not answer with TLS records
  unknownAuthority,    // the certificate chain ends at no trusted root
  hostnameMismatch,    // the certificate is for another name or address
  invalidCertificate,  // expired, not yet valid, not for this use, malformed
};

// The payload of a TLS protocol failure (not of the inner stream's own errors, which pass
// unchanged). verifyCode: OpenSSL's X509_V_ERR_* when verification failed, else 0.
struct TlsError : ErrorPayload {
  TlsError(TlsFailure k, long code) : kind(k), verifyCode(code) {}
  TlsFailure kind;
  long verifyCode;
};

// What a certificate names: its first DNS name among the subject's alternative names, its
// subject's and its issuer's common names ("" for each it lacks).
struct TlsLeafNames {
  std::string dnsName;
  std::string subjectCN;
  std::string issuerCN;
};

// A TLS connection over an inner stream. Reads and writes may run at once (one of each);
// records are read into the relay's pool only once the inner stream has bytes, so an idle
// connection holds no buffer. closeWrite sends close_notify (the inner stream stays open
// both ways); reading goes on. Deadlines are the inner stream's; a write cut in the middle
// of a record leaves the stream unable to write. Errors: the inner
// stream's, ErrEOF at a clean end (close_notify, or the inner end at a record boundary),
// ErrUnexpectedEOF in the middle of a record, TlsError for a protocol failure.
class TlsStream final : public StreamWrapper {
 public:
  ~TlsStream() override;

  Task<Result<size_t>> readSome(asio::mutable_buffer buf) override;
  Task<Status> writeAll(asio::const_buffer buf) override;
  Status closeWrite() override;
  void close() override;
  // Kept as well as passed on: a write past it fails before anything is sealed, so the
  // stream stays usable once it is moved (a record sealed and not sent would break it).
  Status setWriteDeadline(std::optional<TimePoint> t) override;
  size_t buffered() const override;
  Task<Status> waitReadable() override;
  std::optional<Result<size_t>> tryReadSome(asio::mutable_buffer buf) override;

  // The protocol ALPN settled on, or "".
  std::string alpnProtocol() const;
  // Whether the handshake resumed an earlier session.
  bool resumed() const;
  // The protocol version settled on by its standard name ("TLS 1.3", "TLS 1.2", ...).
  std::string protocolVersion() const;
  // The names of the certificate the server presented first; nullopt when it sent none.
  std::optional<TlsLeafNames> peerLeafNames() const;

  // The engine's state; made only by the handshakes below.
  struct State;
  TlsStream(StreamPtr inner, std::shared_ptr<State> st);

 private:
  std::shared_ptr<State> st_;
};

// A client handshake with ctx over inner, under call (its end or deadline stops it). On
// failure inner is left open for the caller to close.
Task<Result<std::shared_ptr<TlsStream>>> tlsClient(Call call, StreamPtr inner,
                                                   std::shared_ptr<const TlsClientContext> ctx);

// The handshake over inner with a connection object already set up for its role (client
// or server: the far ends of tests are servers), and no checks of its own; takes ownership
// of ssl.
Task<Result<std::shared_ptr<TlsStream>>> tlsHandshake(Call call, StreamPtr inner, SSL* ssl);

}  // namespace orvo::base

#include "base/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <utility>

#include "base/netaddr.hpp"
#include "base/relay.hpp"
#include "base/sync.hpp"

namespace orvo::base {

namespace {

// The largest plaintext handed to OpenSSL at once: one record.
constexpr size_t kRecordPlain = 16 * 1024;
// The plaintext sealed before the records are sent in one write.
constexpr size_t kSendBatch = 64 * 1024;
// The capacity of the send buffer kept between writes; a larger one is given back, so that
// an idle connection does not hold a record's worth of memory.
constexpr size_t kKeepSendCapacity = 4 * 1024;

Error protocolError(TlsFailure kind, long verifyCode, std::string text) {
  return Error::WithPayload("tls: " + text, TlsError(kind, verifyCode));
}

// The failure class of a certificate verification error.
TlsFailure verifyFailure(long code) {
  switch (code) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return TlsFailure::unknownAuthority;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TlsFailure::hostnameMismatch;
    default:
      return TlsFailure::invalidCertificate;
  }
}

// Whether an OpenSSL error says the peer's bytes were no TLS records at all.
bool isRecordHeaderError(unsigned long e) {
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(e)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
      return true;
    default:
      return false;
  }
}

int stateIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

}  // namespace

std::string takeSslError(unsigned long* first) {
  unsigned long e = ERR_peek_error();
  if (first) *first = e;
  std::string text;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    text = r ? r : fmt::format("error {:#x}", e);
  }
  ERR_clear_error();
  return text;
}

// ---- CertPool ----

Result<std::shared_ptr<const CertPool>> CertPool::fromPEM(std::string_view pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return fail("tls: out of memory");
  X509_STORE* store = X509_STORE_new();
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();
  BIO_free(in);
  if (count == 0) {
    X509_STORE_free(store);
    return fail("tls: no certificate in the PEM text");
  }
  return std::shared_ptr<const CertPool>(new CertPool(store));
}

CertPool::~CertPool() { X509_STORE_free(store_); }

// ---- TlsSessionCache ----

TlsSessionCache::~TlsSessionCache() {
  for (auto& e : entries_) SSL_SESSION_free(e.second);
}

size_t TlsSessionCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void TlsSessionCache::put(const std::string& name, SSL_SESSION* session) {
  SSL_SESSION* dropped = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& e) { return e.first == name; });
    if (it != entries_.end()) {
      dropped = it->second;
      entries_.erase(it);
    } else if (capacity_ > 0 && entries_.size() >= capacity_) {
      dropped = entries_.back().second;
      entries_.pop_back();
    }
    if (capacity_ > 0) {
      entries_.emplace_front(name, session);
      session = nullptr;
    }
  }
  SSL_SESSION_free(dropped);
  SSL_SESSION_free(session);
}

SSL_SESSION* TlsSessionCache::get(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return e.first == name; });
  if (it == entries_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it);
  SSL_SESSION_up_ref(it->second);
  return it->second;
}

// ---- the engine ----

struct TlsStream::State {
  ~State() {
    if (ssl) SSL_free(ssl);
  }

  StreamPtr inner;
  SSL* ssl = nullptr;
  PeerCheck check;
  ConnectionCheck after;
  bool verifyChain = false;  // the verify callback runs OpenSSL's chain verification itself
  Error checkErr;            // what a check said when it refused the connection
  // Where sessions the server hands out are kept, and under which name.
  std::shared_ptr<TlsSessionCache> sessionCache;
  std::string sessionName;
  // Ciphertext read from the inner stream that OpenSSL has not taken yet; held in the
  // relay's pool, and only while there is some.
  std::optional<PooledChunk> in;
  size_t inOff = 0;
  // Ciphertext OpenSSL wrote that is not sent yet.
  std::vector<uint8_t> out;
  AsyncMutex sendMu;  // one sender at a time on the inner stream, in order
  Error sendErr;      // the first failed send: the stream is broken from then on
  std::optional<TimePoint> writeDeadline;
  bool closed = false;
  bool shutdownSent = false;

  size_t inLeft() const { return in ? in->size - inOff : 0; }
  void dropInput() {
    in.reset();
    inOff = 0;
  }
};

namespace {

using State = TlsStream::State;

// The BIO between OpenSSL and the state: reads take ciphertext from `in`, writes append
// to `out`; it never blocks (an empty `in` asks OpenSSL to retry).
int bioRead(BIO* b, char* data, size_t len, size_t* got) {
  auto* st = static_cast<State*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (st->inLeft() == 0) {
    BIO_set_retry_read(b);
    return 0;
  }
  size_t n = std::min(len, st->inLeft());
  std::memcpy(data, st->in->buf.data() + st->inOff, n);
  st->inOff += n;
  if (st->inLeft() == 0) st->dropInput();
  *got = n;
  return 1;
}

int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* st = static_cast<State*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  st->out.insert(st->out.end(), data, data + len);
  *written = len;
  return 1;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  auto* st = static_cast<State*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(st->inLeft());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(st->out.size());
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO*) { return 1; }

const BIO_METHOD* bioMethod() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvo stream");
    BIO_meth_set_read_ex(meth, bioRead);
    BIO_meth_set_write_ex(meth, bioWrite);
    BIO_meth_set_ctrl(meth, bioCtrl);
    BIO_meth_set_create(meth, bioCreate);
    BIO_meth_set_destroy(meth, bioDestroy);
    return meth;
  }();
  return m;
}

std::vector<uint8_t> derOf(X509* cert) {
  std::vector<uint8_t> der;
  int n = cert ? i2d_X509(cert, nullptr) : 0;
  if (n > 0) {
    der.resize(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
  }
  return der;
}

std::vector<X509*> certsOf(STACK_OF(X509) * chain) {
  std::vector<X509*> out;
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) out.push_back(sk_X509_value(chain, i));
  return out;
}

// Runs in OpenSSL's verification when the settings have checks of their own: the PeerCheck
// in place of the chain verification, or the chain verification itself; then the
// ConnectionCheck.
int certVerifyCallback(X509_STORE_CTX* x, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = ssl ? static_cast<State*>(SSL_get_ex_data(ssl, stateIndex())) : nullptr;
  auto refuse = [&](Error err) {
    if (st) st->checkErr = std::move(err);
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  };
  if (!st) return refuse(Error::New("tls: no certificate check"));
  bool verified = false;
  if (st->check) {
    if (Error err = st->check(derOf(X509_STORE_CTX_get0_cert(x)))) return refuse(err);
  } else if (st->verifyChain) {
    if (X509_verify_cert(x) <= 0) return 0;
    verified = true;
  }
  if (st->after) {
    TlsPeerChains chains{certsOf(X509_STORE_CTX_get0_untrusted(x)), {}};
    if (verified) chains.verified = certsOf(X509_STORE_CTX_get0_chain(x));
    if (Error err = st->after(chains)) return refuse(err);
  }
  return 1;
}

// The checks once more for a resumed session, which OpenSSL takes without looking at its
// certificates again: the PeerCheck on the leaf, the ConnectionCheck on the chain the
// session remembers and the chain verification builds from it (the session keeps none).
Error checkResumed(State& st) {
  if (st.check) {
    X509* leaf = SSL_get1_peer_certificate(st.ssl);
    Error err = st.check(derOf(leaf));
    X509_free(leaf);
    if (err) return err;
  }
  if (!st.after) return {};
  STACK_OF(X509)* presented = SSL_get_peer_cert_chain(st.ssl);
  TlsPeerChains chains{certsOf(presented), {}};
  X509_STORE_CTX* verify = nullptr;
  if (st.verifyChain && !chains.presented.empty()) {
    verify = X509_STORE_CTX_new();
    if (verify &&
        X509_STORE_CTX_init(verify, SSL_CTX_get_cert_store(SSL_get_SSL_CTX(st.ssl)),
                            chains.presented.front(), presented) == 1) {
      X509_STORE_CTX_set_default(verify, "ssl_server");
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(verify), SSL_get0_param(st.ssl));
      if (X509_verify_cert(verify) == 1) chains.verified = certsOf(X509_STORE_CTX_get0_chain(verify));
    }
    ERR_clear_error();
  }
  Error err = st.after(chains);
  X509_STORE_CTX_free(verify);
  return err;
}

// OpenSSL hands over a session the server issued: kept in the connection's cache.
int newSessionCallback(SSL* ssl, SSL_SESSION* session) {
  auto* st = static_cast<State*>(SSL_get_ex_data(ssl, stateIndex()));
  if (!st || !st->sessionCache || st->sessionName.empty()) return 0;
  st->sessionCache->put(st->sessionName, session);
  return 1;
}

// Sends what OpenSSL wrote, in order, one sender at a time.
Task<Status> send(std::shared_ptr<State> st) {
  if (st->out.empty()) co_return ok();
  AsyncMutex::Guard held = st->sendMu.tryLock();
  if (!held.owns()) {
    auto g = co_await st->sendMu.lock();
    if (!g) co_return fail(g.error());
    held = std::move(*g);
  }
  if (st->sendErr) co_return fail(st->sendErr);
  while (!st->out.empty()) {
    std::vector<uint8_t> data;
    data.swap(st->out);
    auto sent = co_await st->inner->writeAll(asio::buffer(data));
    if (!sent) {
      st->sendErr = sent.error();
      co_return sent;
    }
    if (st->out.empty() && data.capacity() <= kKeepSendCapacity) {
      data.clear();
      st->out.swap(data);
    }
  }
  co_return ok();
}

// Sends what the read side produced (an alert, a key update) when no sender is busy; a
// busy sender sends it after its own bytes.
Task<void> sendIfIdle(std::shared_ptr<State> st) {
  if (st->out.empty() || !st->sendMu.tryLock().owns()) co_return;
  auto sent = co_await send(st);
  (void)sent;  // a failed send is kept in sendErr for the writers
}

// Sends what is queued, in a task of its own (closeWrite cannot wait).
Task<void> sendQueued(std::shared_ptr<State> st) {
  auto sent = co_await send(st);
  (void)sent;  // a failed send is kept in sendErr
}

// Reads the next ciphertext from the inner stream into `in` (which OpenSSL has drained).
Task<Status> fill(std::shared_ptr<State> st) {
  auto chunk = co_await readChunk(*st->inner);
  if (!chunk) co_return fail(chunk.error());
  st->in = std::move(*chunk);
  st->inOff = 0;
  co_return ok();
}

// The end of the inner stream, as the TLS stream reports it: a clean end at a record
// boundary, else in the middle of a record.
Error endOfInner(const State& st, const Error& err) {
  if (!is(err, ErrEOF())) return err;
  if (st.inLeft() > 0 || SSL_has_pending(st.ssl) != 0) return ErrUnexpectedEOF();
  return ErrEOF();
}

// What SSL_read gives now: bytes, the end or an error; nullopt when it needs more input.
// Fills the buffer from as many records as are already there.
std::optional<Result<size_t>> readNow(State& st, asio::mutable_buffer buf) {
  if (buf.size() == 0) return size_t{0};
  auto* p = static_cast<char*>(buf.data());
  size_t got = 0;
  while (got < buf.size()) {
    ERR_clear_error();
    size_t n = 0;
    if (SSL_read_ex(st.ssl, p + got, buf.size() - got, &n) == 1) {
      got += n;
      continue;
    }
    int e = SSL_get_error(st.ssl, 0);
    if (got > 0) {
      // What stopped the next record is reported by the next read.
      ERR_clear_error();
      return got;
    }
    switch (e) {
      case SSL_ERROR_WANT_READ:
        return std::nullopt;
      case SSL_ERROR_ZERO_RETURN:
        return fail(ErrEOF());
      default: {
        std::string text = takeSslError(nullptr);
        return fail(protocolError(TlsFailure::other, 0, text.empty() ? "read failed" : text));
      }
    }
  }
  return got;
}

Error handshakeFailure(State& st) {
  if (st.checkErr) {
    ERR_clear_error();
    return st.checkErr;
  }
  unsigned long first = 0;
  std::string text = takeSslError(&first);
  // A verification that ran and failed is why the handshake failed, whatever OpenSSL's
  // queue holds first (a signature check leaves errors of its own there).
  long v = SSL_get_verify_result(st.ssl);
  if ((SSL_get_verify_mode(st.ssl) & SSL_VERIFY_PEER) != 0 && v != X509_V_OK) {
    return protocolError(verifyFailure(v), v,
                         std::string("failed to verify certificate: ") +
                             X509_verify_cert_error_string(v));
  }
  if (isRecordHeaderError(first)) {
    return protocolError(TlsFailure::recordHeader, 0,
                         text + " (the peer did not answer with TLS records)");
  }
  return protocolError(TlsFailure::other, 0, text.empty() ? "handshake failed" : text);
}

Task<Status> handshake(std::shared_ptr<State> st) {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(st->ssl);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(st->ssl, r);
    // What OpenSSL wrote (a hello, a finished message, an alert) goes out first.
    auto sent = co_await send(st);
    if (r == 1) co_return sent;
    if (e != SSL_ERROR_WANT_READ) co_return fail(handshakeFailure(*st));
    if (!sent) co_return sent;
    auto got = co_await fill(st);
    if (!got) co_return got;
  }
}

// cfg: the client's settings, null for a connection without checks of its own.
Task<Result<std::shared_ptr<TlsStream>>> runHandshake(Call call, StreamPtr inner, SSL* ssl,
                                                      const TlsClientConfig* cfg) {
  auto st = std::make_shared<State>();
  st->inner = inner;
  st->ssl = ssl;
  if (cfg) {
    st->check = cfg->verifyPeer;
    st->after = cfg->verifyConnection;
    st->verifyChain = !cfg->verifyPeer && !cfg->insecure;
    st->sessionCache = cfg->sessionCache;
    st->sessionName = cfg->serverName;
  }
  SSL_set_ex_data(ssl, stateIndex(), st.get());
  BIO* bio = BIO_new(bioMethod());
  BIO_set_data(bio, st.get());
  SSL_set_bio(ssl, bio, bio);
  auto done = co_await call.bound(handshake(st));
  if (done && SSL_session_reused(ssl) == 1) {
    if (Error err = checkResumed(*st)) done = fail(err);
  }
  if (!done) {
    st->dropInput();
    co_return fail(done.error());
  }
  co_return std::make_shared<TlsStream>(std::move(inner), std::move(st));
}

}  // namespace

// ---- TlsClientContext ----

Result<std::shared_ptr<const TlsClientContext>> TlsClientContext::make(TlsClientConfig cfg) {
  std::vector<uint8_t> alpn;
  for (const auto& p : cfg.alpn) {
    if (p.empty() || p.size() > 255) {
      return fail(fmt::format("tls: invalid ALPN protocol name of {} bytes", p.size()));
    }
    alpn.push_back(static_cast<uint8_t>(p.size()));
    alpn.insert(alpn.end(), p.begin(), p.end());
  }
  bool verifyChain = !cfg.verifyPeer && !cfg.insecure;
  if (verifyChain && cfg.serverName.empty()) {
    return fail("tls: a server name is needed to verify the certificate");
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail("tls: " + takeSslError(nullptr));
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (cfg.roots) {
    X509_STORE_up_ref(cfg.roots->store());
    SSL_CTX_set_cert_store(ctx, cfg.roots->store());
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  if (!alpn.empty() &&
      SSL_CTX_set_alpn_protos(ctx, alpn.data(), static_cast<unsigned>(alpn.size())) != 0) {
    SSL_CTX_free(ctx);
    return fail("tls: cannot set the ALPN protocols");
  }
  if (cfg.verifyPeer || cfg.verifyConnection) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, certVerifyCallback, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, cfg.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  }
  if (cfg.minVersion != 0 && SSL_CTX_set_min_proto_version(ctx, cfg.minVersion) != 1) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return fail(fmt::format("tls: unknown protocol version {:#x}", cfg.minVersion));
  }
  if (cfg.sessionCache) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, newSessionCallback);
  }
  ERR_clear_error();
  return std::shared_ptr<const TlsClientContext>(new TlsClientContext(std::move(cfg), ctx));
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

Result<SSL*> TlsClientContext::newSSL() const {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return fail("tls: " + takeSslError(nullptr));
  const std::string& name = cfg_.serverName;
  bool isIP = parseAddr(name).has_value();
  if (!name.empty() && !isIP) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!cfg_.verifyPeer && !cfg_.insecure) {
    X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set = isIP ? X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str())
                   : X509_VERIFY_PARAM_set1_host(p, name.c_str(), name.size());
    if (set != 1) {
      SSL_free(ssl);
      ERR_clear_error();
      return fail(fmt::format("tls: cannot verify the name {}", name));
    }
  }
  if (cfg_.sessionCache && !name.empty()) {
    if (SSL_SESSION* session = cfg_.sessionCache->get(name)) {
      SSL_set_session(ssl, session);
      SSL_SESSION_free(session);
    }
  }
  SSL_set_connect_state(ssl);
  return ssl;
}

Task<Result<std::shared_ptr<TlsStream>>> tlsClient(Call call, StreamPtr inner,
                                                   std::shared_ptr<const TlsClientContext> ctx) {
  auto ssl = ctx->newSSL();
  if (!ssl) co_return fail(ssl.error());
  co_return co_await runHandshake(std::move(call), std::move(inner), *ssl, &ctx->config());
}

Task<Result<std::shared_ptr<TlsStream>>> tlsHandshake(Call call, StreamPtr inner, SSL* ssl) {
  co_return co_await runHandshake(std::move(call), std::move(inner), ssl, nullptr);
}

// ---- TlsStream ----

TlsStream::TlsStream(StreamPtr inner, std::shared_ptr<State> st)
    : StreamWrapper(std::move(inner)), st_(std::move(st)) {}

TlsStream::~TlsStream() { st_->dropInput(); }

Task<Result<size_t>> TlsStream::readSome(asio::mutable_buffer buf) {
  auto st = st_;
  for (;;) {
    if (st->closed) co_return fail(ErrClosed());
    auto r = readNow(*st, buf);
    if (!st->out.empty()) co_await sendIfIdle(st);
    if (r) co_return std::move(*r);
    auto got = co_await fill(st);
    if (!got) co_return fail(endOfInner(*st, got.error()));
  }
}

std::optional<Result<size_t>> TlsStream::tryReadSome(asio::mutable_buffer buf) {
  auto& st = *st_;
  for (;;) {
    if (st.closed) return fail(ErrClosed());
    if (auto r = readNow(st, buf)) return r;
    auto chunk = tryReadChunk(*st.inner);
    if (!chunk) return std::nullopt;
    if (!*chunk) return fail(endOfInner(st, chunk->error()));
    st.in = std::move(**chunk);
    st.inOff = 0;
  }
}

Task<Status> TlsStream::waitReadable() {
  auto st = st_;
  if (st->closed) co_return fail(ErrClosed());
  if (st->inLeft() > 0 || SSL_has_pending(st->ssl) != 0) co_return ok();
  if (!st->out.empty()) co_await sendIfIdle(st);
  co_return co_await st->inner->waitReadable();
}

size_t TlsStream::buffered() const { return static_cast<size_t>(SSL_pending(st_->ssl)); }

Task<Status> TlsStream::writeAll(asio::const_buffer buf) {
  auto st = st_;
  const auto* p = static_cast<const uint8_t*>(buf.data());
  size_t left = buf.size();
  while (left > 0) {
    if (st->closed) co_return fail(ErrClosed());
    if (st->sendErr) co_return fail(st->sendErr);
    if (st->writeDeadline && *st->writeDeadline <= Clock::now()) {
      co_return fail(ErrTimeout());
    }
    // Seals up to a batch of records, then sends them at once.
    for (size_t batch = 0; left > 0 && batch < kSendBatch;) {
      ERR_clear_error();
      size_t wrote = 0;
      if (SSL_write_ex(st->ssl, p, std::min(left, kRecordPlain), &wrote) != 1) {
        std::string text = takeSslError(nullptr);
        co_return fail(protocolError(TlsFailure::other, 0, text.empty() ? "write failed" : text));
      }
      p += wrote;
      left -= wrote;
      batch += wrote;
    }
    auto sent = co_await send(st);
    if (!sent) co_return sent;
  }
  co_return ok();
}

Status TlsStream::closeWrite() {
  if (st_->closed) return fail(ErrClosed());
  if (st_->shutdownSent) return ok();
  st_->shutdownSent = true;
  ERR_clear_error();
  SSL_shutdown(st_->ssl);  // queues close_notify; the peer's answer is not waited for
  ERR_clear_error();
  asio::co_spawn(executor(), sendQueued(st_), asio::detached);
  return ok();
}

Status TlsStream::setWriteDeadline(std::optional<TimePoint> t) {
  st_->writeDeadline = t;
  return StreamWrapper::setWriteDeadline(t);
}

void TlsStream::close() {
  if (st_->closed) return;
  st_->closed = true;
  st_->dropInput();
  StreamWrapper::close();
}

bool TlsStream::resumed() const { return SSL_session_reused(st_->ssl) == 1; }

std::string TlsStream::protocolVersion() const {
  switch (SSL_version(st_->ssl)) {
    case TLS1_3_VERSION:
      return "TLS 1.3";
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_1_VERSION:
      return "TLS 1.1";
    case TLS1_VERSION:
      return "TLS 1.0";
    default:
      return SSL_get_version(st_->ssl);
  }
}

namespace {

std::string commonName(const X509_NAME* name) {
  if (name == nullptr) return {};
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

std::optional<TlsLeafNames> TlsStream::peerLeafNames() const {
  X509* leaf = SSL_get0_peer_certificate(st_->ssl);
  if (leaf == nullptr) return std::nullopt;
  TlsLeafNames out;
  auto* alt =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (alt != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt) && out.dnsName.empty(); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_IA5STRING* dns = g->d.dNSName;
      out.dnsName.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<size_t>(ASN1_STRING_length(dns)));
    }
    GENERAL_NAMES_free(alt);
  }
  out.subjectCN = commonName(X509_get_subject_name(leaf));
  out.issuerCN = commonName(X509_get_issuer_name(leaf));
  return out;
}

std::string TlsStream::alpnProtocol() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(st_->ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

}  // namespace orvo::base

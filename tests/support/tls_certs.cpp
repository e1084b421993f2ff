/*
 * Makes EC P-256 keys and X.509 v3 certificates with OpenSSL, each signed by a CA's root or by its
 * own key, and serves them over TLS for tests. TestCA's constructor, issue and selfSigned all go
 * through makeCert, which differs only in the CA flag and the signer. TestCert turns the shared
 * certificate and key into PEM, DER or a SHA-256 fingerprint. serverContext builds server settings
 * that present a certificate and may pick an ALPN protocol, and tlsAccept runs the server side of
 * the handshake with them.
 */
#include "support/tls_certs.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace orvo::testing {

namespace {

// The caller owns the key EVP_EC_gen returns, so the shared_ptr releases it with EVP_PKEY_free
// once the last copy goes.
std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("cannot make a key");
  return {k, EVP_PKEY_free};
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Naming both issuer and subject lets extension strings that refer to either certificate be
  // resolved.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  // X509_add_ext stores its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for spec's names over key, signed by signer (itself when null).
TestCert makeCert(const CertSpec& spec, bool isCA, const TestCert* signer) {
  // One counter for the whole process, starting at 1000 and atomic, so certificates made on any
  // thread get distinct serial numbers.
  static std::atomic<long> serial{1000};
  TestCert out;
  out.key = newKey();
  X509* x = X509_new();
  out.cert = std::shared_ptr<X509>(x, X509_free);
  // The value 2 selects X.509 v3, which the extensions below need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Offsets are seconds from now: the default notBefore of -3600 dates the certificate an hour
  // back.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(spec.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(spec.notAfter.count()));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                             -1, 0);
  X509* issuer = signer ? signer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  X509_set_pubkey(x, out.key.get());
  if (isCA) {
    addExt(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, issuer, NID_basic_constraints, "CA:FALSE");
    addExt(x, issuer, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& d : spec.dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& i : spec.ips) san += (san.empty() ? "" : ",") + ("IP:" + i);
    if (!san.empty()) addExt(x, issuer, NID_subject_alt_name, san);
  }
  EVP_PKEY* signKey = signer ? signer->key.get() : out.key.get();
  if (X509_sign(x, signKey, EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
  return out;
}

}  // namespace

namespace {

template <class F>
std::string toPEM(F write) {
  // The PEM text goes into a memory BIO and is copied out into a string before the BIO is freed.
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

std::string TestCert::certPEM() const {
  return toPEM([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
}

std::string TestCert::keyPEM() const {
  return toPEM([&](BIO* b) {
    PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::vector<uint8_t> TestCert::der() const {
  // Called with no output buffer, i2d_X509 only returns the length. The second call fills the
  // sized vector.
  int n = i2d_X509(cert.get(), nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert.get(), &p);
  return out;
}

std::string TestCert::sha256Hex() const {
  auto d = der();
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(d.data(), d.size(), md);
  std::string out;
  // Each of the 32 digest bytes becomes two lower-case hex digits, 64 characters in all.
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

TestCA::TestCA(std::string name)
    : root_(makeCert(CertSpec{.commonName = std::move(name)}, true, nullptr)) {}

TestCert TestCA::issue(const CertSpec& spec) const { return makeCert(spec, false, &root_); }

std::shared_ptr<const base::CertPool> TestCA::pool() const {
  auto p = base::CertPool::fromPEM(root_.certPEM());
  if (!p) throw std::runtime_error(p.error().message());
  return *p;
}

TestCert selfSigned(const CertSpec& spec) { return makeCert(spec, false, nullptr); }

namespace {

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
  const auto* wanted = static_cast<const std::vector<std::string>*>(arg);
  for (const auto& w : *wanted) {
    // The client's list holds a length byte followed by that many name bytes. Since the outer loop
    // runs over wanted, the server's order decides: wanted {"h2","http/1.1"} picks h2 even when
    // the client lists http/1.1 first.
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (len == w.size() && std::equal(w.begin(), w.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // NOACK lets the handshake go on with no protocol chosen.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::shared_ptr<SSL_CTX> serverContext(const TestCert& cert, std::vector<std::string> alpn) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert.cert.get());
  SSL_CTX_use_PrivateKey(ctx, cert.key.get());
  // The list lives as long as the context.
  auto* list = new std::vector<std::string>(std::move(alpn));
  if (!list->empty()) SSL_CTX_set_alpn_select_cb(ctx, selectALPN, list);
  // selectALPN reads list through its argument, so the deleter frees the context before the list.
  return std::shared_ptr<SSL_CTX>(ctx, [list](SSL_CTX* c) {
    SSL_CTX_free(c);
    delete list;
  });
}

base::Task<base::Result<std::shared_ptr<base::TlsStream>>> tlsAccept(base::Call call,
                                                                     base::StreamPtr inner,
                                                                     std::shared_ptr<SSL_CTX> ctx) {
  SSL* ssl = SSL_new(ctx.get());
  // Accept state makes this end act as the server in the handshake.
  SSL_set_accept_state(ssl);
  co_return co_await base::tlsHandshake(std::move(call), std::move(inner), ssl);
}

}  // namespace orvo::testing

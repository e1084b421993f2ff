// Certificates made in the test (OpenSSL, EC P-256) and the server side of TLS for tests:
// a certificate authority, leaf certificates for names and addresses with any validity,
// self-signed ones, and server settings that present them.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/tls.hpp"

namespace orvo::testing {

// A certificate with its private key.
struct TestCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;

  std::string certPEM() const;
  // The private key, unencrypted PKCS #8 (for a peer daemon's key file).
  std::string keyPEM() const;
  // The DER bytes of the certificate (what a fingerprint is taken of).
  std::vector<uint8_t> der() const;
  // SHA-256 of der(), 64 lower-case hex digits.
  std::string sha256Hex() const;
};

struct CertSpec {
  std::string commonName = "test";
  std::vector<std::string> dnsNames{};  // subjectAltName DNS entries
  std::vector<std::string> ips{};       // subjectAltName IP entries
  // Validity relative to now.
  std::chrono::seconds notBefore{-3600};
  std::chrono::seconds notAfter{24 * 3600};
};

// A certificate authority that issues leaf certificates for servers.
class TestCA {
 public:
  explicit TestCA(std::string name = "Orvo Test CA");
  const TestCert& root() const { return root_; }
  // A server certificate signed by this authority.
  TestCert issue(const CertSpec& spec) const;
  // The authority as trusted roots.
  std::shared_ptr<const base::CertPool> pool() const;

 private:
  TestCert root_;
};

// A server certificate that signs itself.
TestCert selfSigned(const CertSpec& spec);

// Server settings presenting cert; alpn: the protocols it accepts, in its preference.
std::shared_ptr<SSL_CTX> serverContext(const TestCert& cert, std::vector<std::string> alpn = {});

// The server side of a handshake over inner.
base::Task<base::Result<std::shared_ptr<base::TlsStream>>> tlsAccept(base::Call call,
                                                                     base::StreamPtr inner,
                                                                     std::shared_ptr<SSL_CTX> ctx);

}  // namespace orvo::testing

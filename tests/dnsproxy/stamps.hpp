// DNS stamps and certificate pins made in the test.
#pragma once

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"

namespace orvo::testing {

// The SHA-256 of a certificate's to-be-signed part, which a stamp pins.
inline std::string tbsDigest(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_re_X509_tbs(cert, &der);
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(der, static_cast<size_t>(n), reinterpret_cast<unsigned char*>(digest.data()));
  OPENSSL_free(der);
  return digest;
}

// A DNS-over-TLS stamp for 127.0.0.1:port, the host name and the pins (32 bytes each).
inline std::string dotStamp(uint16_t port, std::string_view host,
                            const std::vector<std::string>& pins) {
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string raw = std::string(1, '\x03') + std::string(8, '\0');
  raw += static_cast<char>(addr.size()) + addr;
  for (size_t i = 0; i < pins.size(); ++i) {
    raw += static_cast<char>(32 | (i + 1 < pins.size() ? 0x80 : 0)) + pins[i];
  }
  if (pins.empty()) raw += '\0';
  raw += static_cast<char>(host.size()) + std::string(host);
  return "sdns://" + base::base64Encode(raw, base::Base64Alphabet::url, false);
}

// A DNS-over-HTTPS stamp for 127.0.0.1:port, the host name (with the port) and path, and the
// pins.
inline std::string dohStamp(uint16_t port, std::string_view host,
                            const std::vector<std::string>& pins, std::string_view path) {
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string hostPort = std::string(host) + ":" + std::to_string(port);
  std::string raw = std::string(1, '\x02') + std::string(8, '\0');
  raw += static_cast<char>(addr.size()) + addr;
  for (size_t i = 0; i < pins.size(); ++i) {
    raw += static_cast<char>(32 | (i + 1 < pins.size() ? 0x80 : 0)) + pins[i];
  }
  if (pins.empty()) raw += '\0';
  raw += static_cast<char>(hostPort.size()) + hostPort;
  raw += static_cast<char>(path.size()) + std::string(path);
  return "sdns://" + base::base64Encode(raw, base::Base64Alphabet::url, false);
}

}  // namespace orvo::testing

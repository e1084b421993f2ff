// DNS stamps ("sdns://" and the stamp's bytes in unpadded URL-safe Base64): plain DNS, DNS
// over TLS and DNS over HTTPS stamps become an upstreamSpec, with the certificate hashes of
// the encrypted ones as pins; the other protocols are refused by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "dnsproxy/address.hpp"

namespace orvo::dnsproxy {

// Reads the fields of a stamp's bytes, which must outlive it. The first error sticks:
// every later read gives nothing and leaves it in place.
class stampReader {
 public:
  explicit stampReader(std::string_view bytes) : rest_(bytes) {}

  // One length byte, then that many bytes.
  std::string lp();
  // Entries of a length byte (low seven bits; the top bit says another entry follows) and
  // that many bytes; empty entries are read but not kept.
  std::vector<std::string> vlp();
  // Passes over n bytes.
  void skip(size_t n);

  // The first error met, or null.
  const base::Error& err() const { return err_; }

 private:
  void truncated();

  std::string_view rest_;
  base::Error err_;
};

// "sdns://..." (the scheme in any case, spaces around the text allowed).
base::Result<upstreamSpec> parseStamp(std::string_view address);

// The fields after the properties of a DNS-over-TLS (proto tls) or DNS-over-HTTPS (proto
// https) stamp; address is the whole stamp text.
base::Result<upstreamSpec> parseEncryptedStamp(std::string_view address, proto p,
                                               stampReader& r);

// A stamp's address field: an optional IP address and an optional port.
struct stampAddr {
  std::optional<base::Addr> ip;
  std::string port;
};
base::Result<stampAddr> parseStampAddr(std::string_view field);

}  // namespace orvo::dnsproxy

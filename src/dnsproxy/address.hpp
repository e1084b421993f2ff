// The address of a DNS upstream server as the user writes it: a bare IP address,
// "host:port", a "udp://", "tcp://", "tls://" or "https://" URL, or a DNS stamp ("sdns://",
// stamp.hpp). Parsing gives an upstreamSpec, from which the transports are built, or a
// message meant for the user; nothing here touches the network.
#pragma once

#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/url.hpp"

namespace orvo::dnsproxy {

// "not supported": the protocols that are known but not built wrap it.
const base::Error& ErrNotSupported();
// "<before> not supported<after>", wrapping ErrNotSupported.
base::Error notSupported(std::string_view before, std::string_view after = {});

// The transport of an upstream.
class proto {
 public:
  enum Value : uint8_t { udp = 0, tcp = 1, tls = 2, https = 3 };

  constexpr proto(Value v = udp) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr explicit proto(uint8_t raw) : v_(static_cast<Value>(raw)) {}
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  // "udp", "tcp", "tls", and "https" for 3 and for any other value.
  std::string_view String() const;
  // "53", "53", "853", "443".
  std::string_view defaultPort() const;

 private:
  Value v_;
};

// The user information of an "https://" address, unescaped; sent as HTTP Basic
// authentication and never shown.
struct userInfo {
  std::string name;
  std::optional<std::string> password;
};

// One parsed upstream address; read only once the parser that made it returns.
struct upstreamSpec {
  // The address as written (spaces trimmed) with its secrets replaced (redactAddress).
  std::string display;
  dnsproxy::proto proto = dnsproxy::proto::udp;
  // A host name in normal form (lower case, no trailing dot), or an IP address's text.
  std::string host;
  // Decimal, 1 to 65535; the transport's default when the address names none.
  std::string port;
  // The addresses to dial when the address itself gives them (one at most); empty when
  // the host name must be resolved.
  std::vector<base::Addr> ips;
  // "https" only: the request URL (scheme, host with port, path, query), without user
  // information and fragment.
  std::optional<boost::urls::url> url;
  // "https" only: the user information taken out of the URL.
  std::optional<userInfo> user;
  // From DNS stamps only: SHA-256 digests of which one must match a certificate of the
  // server's chain.
  std::vector<std::string> pins;
};

// Any of the address forms above; the first failing check decides the message.
base::Result<upstreamSpec> parseUpstream(std::string_view address);

// A bootstrap server: the system's resolver, or a plain DNS server given by IP address.
struct bootstrapServer {
  bool system = false;
  upstreamSpec spec;  // when not system
};
base::Result<bootstrapServer> parseBootstrapServer(std::string_view text);

// The steps of parseUpstream, each given what the classification left of the text.
base::Result<upstreamSpec> parseBareAddress(std::string_view address);
base::Result<upstreamSpec> parseSchemeAddress(std::string_view address, proto p,
                                              std::string_view rest);
base::Result<upstreamSpec> parseDoHAddress(std::string_view address);

// The record for an address (the whole text) with its transport, host and port; the port
// defaults to the transport's.
base::Result<upstreamSpec> newSpec(std::string_view address, proto p, std::string_view host,
                                   std::string_view port);
// "invalid port %q" unless port is a decimal number from 1 to 65535.
base::Status checkPort(std::string_view port);
// Lower case without one trailing dot; refused unless validHostname, or when it holds a
// byte of 0x80 or above.
base::Result<std::string> normalizeHostname(std::string_view host);
// 1 to 253 characters; labels of 1 to 63 characters of a-z, 0-9, "-" and "_", neither
// beginning nor ending with "-".
bool validHostname(std::string_view host);
// The address with its password, or a user name that stands alone, replaced by "xxxxx".
std::string redactAddress(std::string_view address);

// The request URL of DNS over HTTPS: "https://", the host (in brackets when it holds a
// colon) with ":" and the port when one is given, then the path and query of parsed.
base::Result<boost::urls::url> requestUrl(const base::Url& parsed, std::string_view host,
                            std::string_view port);

}  // namespace orvo::dnsproxy

// URL parsing with the lenient rules of Go's net/url Parse: what users type as an address
// (a PAC file, a download) is accepted as far as Go would accept it, so that our checks on
// top of it give the same verdicts.
//
// A URL that is kept and sent (a DNS-over-HTTPS request URL) is a boost::urls::url composed
// from what parseUrl found. Boost.URL 1.81 is not the parser of user input: it reads "h:x"
// as host "h" and path "x", and writes the path "/" as "/./" when set one component at a
// time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::base {

// The parts of a URL as written; only the host, the path and the fragment are unescaped.
struct Url {
  std::string scheme;    // in lower case; empty when the text has none
  std::string opaque;    // the rest after "scheme:" when it does not begin with "/"
  std::string userinfo;  // as written, without the "@"
  std::string host;      // "host" or "host:port", an IPv6 host in brackets
  std::string path;
  std::string rawQuery;  // without the "?"
  std::string fragment;  // without the "#"
  bool hasUserinfo = false;  // an "@" stood in the authority (userinfo may be empty)

  // The host without its port and brackets ("::1" for "[::1]:53"), as Go's Hostname.
  std::string_view hostname() const;
  // The port after the host's last colon, or "" (Go's Port).
  std::string_view port() const;
};

// Parses text as Go's url.Parse does: a scheme is letters first, then letters, digits,
// "+", "-" and "." up to a colon; "//" after it starts the authority (userinfo "@" host,
// up to the next "/"); the query and the fragment are split off at "?" and "#". It fails
// on control characters before the fragment, a leading colon ("missing protocol
// scheme"), a colon in the first segment of a relative path, a host with a bad port,
// an unclosed "[" or a character that hosts cannot hold, bad userinfo characters and
// malformed "%" escapes. Errors read `parse "<text>": <reason>`. The empty text is a URL
// with nothing in it.
Result<Url> parseUrl(std::string_view text);

// The URL cut down to its scheme, "://" and host (with its port), or "the address" when it
// cannot be parsed or has no host: what messages show of an address that may carry a
// secret in its user, path or query.
std::string redactURL(std::string_view url);

}  // namespace orvo::base

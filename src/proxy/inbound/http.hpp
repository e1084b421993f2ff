// The HTTP proxy side of the local port: header fields, the request and response heads as
// Boost.Beast's parser reads them from our streams, the body pass-through and the proxy's
// own answers. The request loop itself is the session's (session.hpp, http.cpp).
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_parser.hpp"
#include "base/stream.hpp"
#include "proxy/inbound/session.hpp"

namespace orvo::proxy::inbound {

namespace beasthttp = boost::beast::http;

// The header fields that are never passed on, in canonical form.
inline constexpr std::string_view kHopByHop[] = {"Connection",
                                                 "Proxy-Connection",
                                                 "Keep-Alive",
                                                 "Proxy-Authenticate",
                                                 "Proxy-Authorization",
                                                 "Te",
                                                 "Trailer",
                                                 "Transfer-Encoding",
                                                 "Upgrade"};

// The form names are compared in: the first letter and each letter after a hyphen upper
// case, the rest lower case ("TE" is "Te"). A name with a byte that is not a token byte
// stays as it is.
std::string canonicalHeaderKey(std::string_view name);

struct headerField {
  std::string name;  // canonical
  std::string value;
};

// Header fields in the order they came, their names canonical.
class headerFields {
 public:
  void add(std::string_view name, std::string_view value);
  // The first value of a field (name canonical); empty when there is none.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  void del(std::string_view name);
  const std::vector<headerField>& all() const { return f_; }
  // "Name: value\r\n" for every field but `skip`.
  void appendTo(std::string& out, std::string_view skip = {}) const;

 private:
  std::vector<headerField> f_;
};

// Whether some comma-separated item (white space trimmed) of some value of the field equals
// token, letter case ignored.
bool hasToken(const headerFields& fields, std::string_view name, std::string_view token);

// Removes the fields the Connection field names (but "upgrade" when switching) and the
// hop-by-hop fields (but Connection and Upgrade when switching).
void removeHopByHop(headerFields& fields, bool switching);

// Whether text splits into a host and a port and the host is one that can be handed on
// (validHost). The port text is not examined (validPort).
bool validHostPort(std::string_view text);
// Whether the port of "host:port" is a decimal number from 0 to 65535.
bool validPort(std::string_view text);

// Whether a field (name canonical) is dropped from a trailer that is passed on: the
// hop-by-hop fields, and those a trailer may not carry because they are acted on before
// the body (framing, routing, authentication).
bool droppedFromTrailer(std::string_view name);

// "host:port" of a request's authority, with the default port added when it has none (an
// IPv6 host in brackets).
std::string withDefaultPort(std::string_view authority, std::string_view port);

// The pieces of a request target. A target the proxy cannot read gives valid false.
struct requestURL {
  bool valid = false;
  std::string scheme;     // lower case; empty for the origin form ("/path") and "*"
  std::string authority;  // host and port as written, without user information
  std::string pathQuery;  // the path ("/" when empty) and the query
};
// A request target as on the request line; for CONNECT a target that does not start with
// "/" is an authority.
requestURL parseRequestTarget(std::string_view target, bool connect);

// One message head read by Beast's parser, then the body's framing: the parser stays with
// the message so that its body can be passed on as it comes.
template <bool isRequest>
class messageParser final : public base::BodyCountingParser<isRequest> {
 public:
  messageParser() {
    this->header_limit(std::numeric_limits<std::uint32_t>::max());  // the reader's budget rules
    this->body_limit(boost::none);
  }

  int version = 0;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  headerFields fields;
  // The fields of a chunked body's trailer, and where in the bytes the parser took last
  // the trailer begins (valid until the next put).
  headerFields trailer;
  const char* trailerAt = nullptr;
  // Requests.
  std::string method;
  std::string target;
  requestURL url;
  // Responses.
  int status = 0;
  std::string reason;
  // The framing: a chunked body (Transfer-Encoding "chunked") or a declared length.
  bool chunked = false;
  bool hasLength = false;

  // Whether the message asks to close the connection: a "close" token in Connection, or
  // HTTP/1.0 without a "keep-alive" token there.
  bool wantsClose() const;

 private:
  void on_request_impl(beasthttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int status, boost::beast::string_view reason, int version,
                        boost::beast::error_code&) override;
  void on_field_impl(beasthttp::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  // The body callbacks only count (BodyCountingParser).

  std::vector<std::string> transferCodings_;
};

using httpRequest = messageParser<true>;
using httpResponse = messageParser<false>;

// Reads a message head through r into p: ErrEOF() when the stream ended before its first
// byte, ErrUnexpectedEOF() inside it, "malformed HTTP ..." for bytes that are not one, or
// the read's error (errHeaderTooLarge() when r's budget ran out).
template <bool isRequest>
base::Task<base::Status> readHead(handshakeReader& r, messageParser<isRequest>& p);

// How passing a body on ended: null, or the error and whether it was dst's write.
struct bodyEnd {
  base::Error err;
  bool writing = false;
};
// Writes `head`, then the body of the message whose head p read, from r to dst as the
// bytes came (in the message's own framing: a length, chunks, or until r's stream ends),
// never holding more than one read of it; a trailer loses the fields droppedFromTrailer
// names. With dst null the body is read and dropped until it ends or `most` body bytes
// went (the rest stays unread).
template <bool isRequest>
base::Task<bodyEnd> passBody(handshakeReader& r, messageParser<isRequest>& p, base::Stream* dst,
                             std::string head, uint64_t most);

// The standard reason phrase of a status the proxy writes itself ("Informational" for an
// interim status without one).
std::string_view reasonPhrase(int status);

// The proxy's own answers, byte for byte.
std::string errorAnswer(int status, std::string_view message);
std::string deniedAnswer(std::string_view realm, bool close);
inline constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection established\r\n\r\n";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// An interim response as it is passed on: the status line with the standard phrase, the
// fields without hop-by-hop fields and Content-Length, sorted by name, one line per value.
std::string interimBytes(const httpResponse& r);
// Writes interimBytes in one write.
base::Task<base::Status> writeInterim(base::Stream& w, const httpResponse& r);

// The upstream connection kept by one client connection for the target it was dialled for.
struct upstreamHTTP {
  upstreamHTTP(std::string target, base::StreamPtr conn)
      : host(std::move(target)), c(conn), br(conn, std::numeric_limits<int64_t>::max()) {}
  ~upstreamHTTP() {
    if (c) c->close();
  }

  std::string host;
  base::StreamPtr c;
  handshakeReader br;
};

}  // namespace orvo::proxy::inbound

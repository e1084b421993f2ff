// The HTTP side of DNS over HTTPS: one request in, one response out, and the transport
// interface through which a caller may send the requests instead of the upstream's own.
// On the wire in HTTP/1.1 they go through base's client codec (base/http1.hpp).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/http1.hpp"
#include "base/task.hpp"

namespace orvo::dnsproxy {

struct HTTPRequest {
  std::string method;  // "GET" or "POST"
  boost::urls::url url;
  std::vector<base::HTTPHeader> headers;
  std::vector<uint8_t> body;
};

// A response body, read as it arrives. Used by one task at a time, from any loop.
class HTTPBody {
 public:
  virtual ~HTTPBody() = default;
  // Some bytes of the body (at least one) within the call; base::ErrEOF at its end.
  virtual base::Task<base::Result<size_t>> read(base::Call call,
                                                boost::asio::mutable_buffer buf) = 0;
  // Gives the rest of the body up; reads fail afterwards. Idempotent, any thread.
  virtual void close() = 0;
};
using HTTPBodyPtr = std::shared_ptr<HTTPBody>;

struct HTTPResponse {
  int status = 0;
  std::string reason;  // the status line's text after the code
  std::vector<base::HTTPHeader> headers;
  HTTPBodyPtr body;  // never null

  // The first value of the header of that name (letter case aside), or null.
  const std::string* header(std::string_view name) const;
};

// Sends one request and gives its response (status, headers, body), any number at once
// from any loop.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  virtual base::Task<base::Result<HTTPResponse>> RoundTrip(base::Call call, HTTPRequest req) = 0;
};
using HTTPTransportPtr = std::shared_ptr<HTTPTransport>;

// The request target of a URL: the path ("/" when empty) and the query.
std::string pathOf(const boost::urls::url& u);
// Host and port as the URL has them, without user information (the "Host" header).
std::string authorityOf(const boost::urls::url& u);

// The request in HTTP/1.1 as it goes on the wire (base::http1Request): the URL's path and
// authority, the request's headers in order, "Content-Length" for any method but GET.
std::string toHTTP1(const HTTPRequest& req);

}  // namespace orvo::dnsproxy

// The HTTP side of DNS over HTTPS: one request in, one response out, and the transport
// interface through which a caller may send the requests instead of the upstream's own.
// Also the HTTP/1.1 request writer and response reader that every HTTP/1.1 client of the
// program shares (the DoH transport's, the downloads of rule sets and subscriptions).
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
#include "base/http_parser.hpp"
#include "base/stream.hpp"
#include "base/task.hpp"

namespace orvo::dnsproxy {

struct HTTPHeader {
  std::string name;
  std::string value;
};

struct HTTPRequest {
  std::string method;  // "GET" or "POST"
  boost::urls::url url;
  std::vector<HTTPHeader> headers;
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
  std::vector<HTTPHeader> headers;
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

// The standard reason phrase of an HTTP status code ("Not Found" for 404), "" for one
// without.
std::string_view reasonPhrase(int status);

// The request target of a URL: the path ("/" when empty) and the query.
std::string pathOf(const boost::urls::url& u);
// Host and port as the URL has them, without user information (the "Host" header).
std::string authorityOf(const boost::urls::url& u);

// An HTTP/1.1 request as it goes on the wire: the request line, "Host", the request's
// headers in order, "Content-Length" for any method but GET, and the body.
std::string http1Request(const HTTPRequest& req);

// A response read with Beast's parser: the head kept, the body appended to `body` as it is
// parsed (a reader takes bytes from its front) and counted in bodyBytes without the chunk
// framing. The size limit, if any, is the reader's.
class http1ResponseParser final : public base::BodyCountingParser<false> {
 public:
  int status = 0;
  std::string reason;  // the status line's text after the code
  std::vector<HTTPHeader> headers;
  std::string body;

 protected:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                       boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view text, int,
                        boost::beast::error_code&) override {
    status = code;
    reason.assign(text.data(), text.size());
  }
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    headers.push_back(HTTPHeader{std::string(name), std::string(value)});
  }
  void on_header_impl(boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view b, boost::beast::error_code&) override {
    bodyBytes += b.size();
    body.append(b.data(), b.size());
    return b.size();
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b,
                                 boost::beast::error_code&) override {
    bodyBytes += b.size();
    body.append(b.data(), b.size());
    return b.size();
  }
};

// The error an operation under call reports: the call's own once it has ended (a stream
// bound to it with bindContext fails with a time-out then), else err.
base::Error underCall(const base::Call& call, const base::Error& err);

// Reads one HTTP/1.1 response from a stream: the head, then (when asked) the whole body
// within a size limit. Its operations run on the stream's loop, one at a time; the stream
// is closed when the reader is destroyed.
class http1Reader {
 public:
  explicit http1Reader(base::StreamPtr s);
  ~http1Reader();
  http1Reader(const http1Reader&) = delete;
  http1Reader& operator=(const http1Reader&) = delete;

  // Reads until the head is complete, under call (its end fails the read with the call's
  // error). Failures: "http: <parser's reason>", "unexpected EOF", the stream's error.
  base::Task<base::Status> head(base::Call call);
  // The body, read to its end (chunked, by length or up to the end of the stream), under
  // call. More than limit bytes, or a Content-Length above it (found before reading any of
  // the body): tooLarge. Other failures as head's. With a Content-Length the buffer is
  // reserved once, so the body is held in one piece of its own size.
  base::Task<base::Result<std::string>> body(base::Call call, size_t limit, base::Error tooLarge);

  const http1ResponseParser& parsed() const { return *parser_; }
  // The first value of the header (letter case aside), or "".
  std::string header(std::string_view name) const;

 private:
  // Feeds what was read to the parser until it needs more.
  base::Status feed();
  // Reads more from the stream.
  base::Task<base::Status> more(base::Call call);

  base::StreamPtr s_;
  std::unique_ptr<http1ResponseParser> parser_;
  std::string pending_;  // read and not parsed yet
  bool eof_ = false;
};

}  // namespace orvo::dnsproxy

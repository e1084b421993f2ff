// The HTTP/1.1 client codec that every HTTP/1.1 client of the program shares (the DoH
// transport, the downloads of rule sets and subscriptions, the health probe and the
// diagnostic's download): the request writer, the response parser, the response reader
// with a size limit, and the status line read by itself.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/http_parser.hpp"
#include "base/stream.hpp"

namespace orvo::base {

struct HTTPHeader {
  std::string name;
  std::string value;
};

// An HTTP/1.1 request as it goes on the wire: "<method> <target> HTTP/1.1", "Host: <host>",
// the headers in their order, "Content-Length" for any method but GET, the empty line and
// the body; no other header.
std::string http1Request(std::string_view method, std::string_view target, std::string_view host,
                         const std::vector<HTTPHeader>& headers,
                         std::span<const uint8_t> body = {});

// The standard reason phrase of an HTTP status code ("Not Found" for 404), "" for one
// without.
std::string_view reasonPhrase(int status);

// The status code of an HTTP status line (line feed and surrounding space trimmed), for a
// reader that takes the status line alone and never the head behind it (the health probe).
// Failures: "not an HTTP response: <line quoted>" when it does not start with "HTTP/" and
// a second field, "bad HTTP status line <line quoted>" when that field is not a number
// from 100 to 999. More lenient than the parser below, which takes whole heads.
Result<int> parseStatusLine(std::string_view line);

// A response read with Beast's parser: the head kept, the body counted in bodyBytes
// without the chunk framing and, unless the parser was made to drop it, appended to
// `body` as it is parsed (a reader takes bytes from its front). Limits on the body are
// its reader's.
class http1ResponseParser final : public BodyCountingParser<false> {
 public:
  // keepBody false: the body is only counted (a download that measures it).
  explicit http1ResponseParser(bool keepBody = true) : keepBody_(keepBody) {
    body_limit(boost::none);
  }

  int status = 0;
  std::string reason;  // the status line's text after the code
  std::vector<HTTPHeader> headers;
  std::string body;

  // The first value of the header of that name (letter case aside), or "".
  std::string header(std::string_view name) const;

  // Hands the parser bytes from the front of pending, dropping what it takes, until it
  // needs more or the response is complete. Failure: "http: <parser's reason>".
  Status feedFrom(std::string& pending);
  // The same for bytes held elsewhere: how many it took; ec is the parser's failure, never
  // need_more.
  size_t feedAll(boost::asio::const_buffer in, boost::beast::error_code& ec);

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
    return take(b);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b,
                                 boost::beast::error_code&) override {
    return take(b);
  }

 private:
  std::size_t take(boost::beast::string_view b) {
    bodyBytes += b.size();
    if (keepBody_) body.append(b.data(), b.size());
    return b.size();
  }

  bool keepBody_;
};

// Reads one HTTP/1.1 response from a stream: the head, then (when asked) the whole body
// within a size limit. Its operations run on the stream's loop, one at a time; the stream
// is closed when the reader is destroyed.
class http1Reader {
 public:
  explicit http1Reader(StreamPtr s);
  ~http1Reader();
  http1Reader(const http1Reader&) = delete;
  http1Reader& operator=(const http1Reader&) = delete;

  // Reads until the head is complete, under call (bound to the stream with bindContext:
  // its end fails the read with the call's error). Failures: "http: <parser's reason>",
  // "unexpected EOF", the stream's error.
  Task<Status> head(Call call);
  // The body, read to its end (chunked, by length or up to the end of the stream), under
  // call. More than limit bytes, or a Content-Length above it (found before reading any of
  // the body): tooLarge. Other failures as head's. With a Content-Length the buffer is
  // reserved once, so the body is held in one piece of its own size.
  Task<Result<std::string>> body(Call call, size_t limit, Error tooLarge);

  const http1ResponseParser& parsed() const { return *parser_; }
  // The first value of the header (letter case aside), or "".
  std::string header(std::string_view name) const { return parser_->header(name); }

 private:
  // Reads more from the stream.
  Task<Status> more(Call call);

  StreamPtr s_;
  std::unique_ptr<http1ResponseParser> parser_;
  std::string pending_;  // read and not parsed yet
  bool eof_ = false;
};

}  // namespace orvo::base

// The body side of Beast's HTTP/1 parser for code that reads message heads with it and
// passes or drops the body itself (the local port's HTTP side, the CONNECT client's reply):
// the body callbacks only count the body bytes as the parser moves past them. The HTTP/1.1
// client codec's response parser (http1.hpp) builds on it too and may keep the body.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>

namespace orvo::base {

// A Beast parser whose body callbacks count the body; the head callbacks are the derived
// class's.
template <bool isRequest>
class BodyCountingParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  // Body bytes passed so far, without the chunk framing.
  uint64_t bodyBytes = 0;

  // put, in the way every reader here hands bytes to the parser. Beast 1.81 asserts in its
  // chunk-header parser (`n >= 5`) when it saw a chunked body's first line alone as "0\r\n"
  // (the bytes after a head included) and the next call brings one byte more. So a head is
  // parsed by a call of its own, whatever eager() says, and the first line of a chunked
  // body is handed over only with 4 bytes or more (a whole chunked body has at least 5);
  // fewer give need_more and 0 bytes taken, and the caller brings more.
  std::size_t feed(boost::asio::const_buffer in, boost::beast::error_code& ec) {
    if (!this->is_header_done()) {
      const bool eager = this->eager();
      this->eager(false);
      std::size_t n = this->put(in, ec);
      this->eager(eager);
      return n;
    }
    if (this->chunked() && !chunkTaken_ && !this->is_done() && in.size() < 4) {
      ec = boost::beast::http::error::need_more;
      return 0;
    }
    std::size_t n = this->put(in, ec);
    chunkTaken_ = chunkTaken_ || n > 0;
    return n;
  }

 protected:
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    bodyBytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    bodyBytes += body.size();
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

 private:
  bool chunkTaken_ = false;  // the parser has taken a chunked body's first line
};

}  // namespace orvo::base

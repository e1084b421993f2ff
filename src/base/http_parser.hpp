// The body side of Beast's HTTP/1 parser for code that reads message heads with it and
// passes or drops the body itself (the local port's HTTP side, the CONNECT client's reply):
// the body callbacks only count the body bytes as the parser moves past them.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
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
};

}  // namespace orvo::base

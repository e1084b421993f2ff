/*
 * Builds HTTP/1.1 requests as text and reads responses through Beast's basic parser. http1Reader
 * keeps the bytes it has read but not yet parsed in pending_. head and body alternate between
 * feeding those bytes to the parser with feedFrom and fetching another chunk of at most 64 KiB
 * with more, which binds the call to the stream for one read only. The parser is eager, so body
 * bytes are taken as soon as the head is done, and the end of the stream is handed to the parser
 * as its end of input.
 */
#include "base/http1.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "base/handoff.hpp"
#include "base/text.hpp"

namespace orvo::base {

namespace http = boost::beast::http;

namespace {

constexpr size_t kBodyReadChunk = 64 * 1024;

}  // namespace

std::string http1Request(std::string_view method, std::string_view target, std::string_view host,
                         const std::vector<HTTPHeader>& headers, std::span<const uint8_t> body) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, host);
  for (const auto& h : headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
  // GET carries no Content-Length; every other method does, 0 for an empty body.
  if (method != "GET") head += fmt::format("Content-Length: {}\r\n", body.size());
  head += "\r\n";
  head.append(body.begin(), body.end());
  return head;
}

std::string_view reasonPhrase(int status) {
  // Codes outside 100 to 999 are refused before the cast; Beast's "<unknown-status>" text for
  // codes it does not know becomes "".
  if (status < 100 || status > 999) return {};
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

Result<int> parseStatusLine(std::string_view line) {
  std::string_view trimmed = trimSpaceUnicode(line);
  std::string_view first, second;
  std::string_view rest = trimmed;
  // Skips leading space, takes the next run of non-space bytes and moves rest past it: "HTTP/1.1
  // 200 OK" yields "HTTP/1.1", then "200".
  auto field = [&rest]() {
    size_t b = 0;
    while (b < rest.size() && isSpace(static_cast<unsigned char>(rest[b]))) ++b;
    size_t e = b;
    while (e < rest.size() && !isSpace(static_cast<unsigned char>(rest[e]))) ++e;
    std::string_view f = rest.substr(b, e - b);
    rest = rest.substr(e);
    return f;
  };
  first = field();
  second = field();
  if (second.empty() || !first.starts_with("HTTP/")) {
    return fail(errorf("not an HTTP response: {}", quote(trimmed)));
  }
  int code = 0;
  // The whole field must be digits: "200x" leaves end short of the field's end, and "+200" is
  // refused by from_chars.
  auto [end, ec] = std::from_chars(second.data(), second.data() + second.size(), code);
  if (ec != std::errc() || end != second.data() + second.size() || code < 100 || code > 999) {
    return fail(errorf("bad HTTP status line {}", quote(trimmed)));
  }
  return code;
}

std::string http1ResponseParser::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

size_t http1ResponseParser::feedAll(asio::const_buffer in, boost::beast::error_code& ec) {
  size_t taken = 0;
  // Loops because one feed may take only part of the input, such as the head alone; n == 0 without
  // an error means no progress, so the loop stops rather than spinning.
  while (taken < in.size() && !is_done()) {
    size_t n = feed(in + taken, ec);
    taken += n;
    // need_more is not a failure for the caller: what was taken stays counted, and the rest waits
    // for more bytes.
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || n == 0) break;
  }
  return taken;
}

Status http1ResponseParser::feedFrom(std::string& pending) {
  boost::beast::error_code ec;
  // Erasing what was taken keeps pending_ holding only unparsed bytes for the next round.
  pending.erase(0, feedAll(asio::buffer(pending), ec));
  if (ec) return fail(errorf("http: {}", ec.message()));
  return ok();
}

http1Reader::http1Reader(StreamPtr s)
    : s_(std::move(s)), parser_(std::make_unique<http1ResponseParser>()) {
  parser_->eager(true);
}

http1Reader::~http1Reader() { closeOn(s_); }

Task<Status> http1Reader::more(Call call) {
  auto& p = *parser_;
  if (eof_) co_return fail(ErrUnexpectedEOF());
  std::vector<char> buf(kBodyReadChunk);
  // The call is tied to the stream only for this one readSome; the binding is reset as soon as it
  // returns.
  auto hook = bindContext(call, s_);
  if (!hook) co_return fail(hook.error());
  auto n = co_await s_->readSome(asio::buffer(buf));
  hook->reset();
  if (!n) {
    if (is(n.error(), ErrEOF())) {
      // Remembered so that any further more() fails at once instead of reading past the end.
      eof_ = true;
      // The parser takes an end only after some bytes.
      if (!p.got_some()) co_return fail(ErrUnexpectedEOF());
      boost::beast::error_code ec;
      // put_eof accepts the end only where it completes the message, as with a body delimited by
      // the connection's close; anywhere else it is unexpected EOF.
      p.put_eof(ec);
      if (!ec) co_return ok();
      co_return fail(ErrUnexpectedEOF());
    }
    co_return fail(underCall(call, n.error()));
  }
  pending_.append(buf.data(), *n);
  co_return ok();
}

Task<Status> http1Reader::head(Call call) {
  auto& p = *parser_;
  for (;;) {
    if (Status st = p.feedFrom(pending_); !st) co_return st;
    if (p.is_header_done()) co_return ok();
    if (Status st = co_await more(call); !st) co_return st;
  }
}

Task<Result<std::string>> http1Reader::body(Call call, size_t limit, Error tooLarge) {
  auto& p = *parser_;
  if (!p.is_header_done()) co_return fail(Error::New("http: the head was not read"));
  // A Content-Length lets an oversize body fail before any of it is read.
  if (auto length = p.content_length()) {
    if (*length > limit) co_return fail(tooLarge);
    if (p.body.capacity() < *length) p.body.reserve(static_cast<size_t>(*length));
  }
  for (;;) {
    if (Status st = p.feedFrom(pending_); !st) co_return fail(st.error());
    // bodyBytes counts the decoded body, so a chunked body or one running to the stream's end is
    // also stopped once it passes limit.
    if (p.bodyBytes > limit) co_return fail(tooLarge);
    if (p.is_done()) break;
    if (Status st = co_await more(call); !st) co_return fail(st.error());
  }
  co_return std::move(p.body);
}

}  // namespace orvo::base

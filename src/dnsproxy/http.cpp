#include "dnsproxy/http.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

#include "base/text.hpp"
#include "dnsproxy/upstream.hpp"

namespace orvo::dnsproxy {

using base::Call;
using base::Error;
using base::fail;
using base::Result;
using base::Status;
using base::Task;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr size_t kBodyReadChunk = 64 * 1024;

}  // namespace

Error underCall(const Call& call, const Error& err) {
  if (Error e = call.err()) return e;
  return err;
}

const std::string* HTTPResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::equalFoldASCII(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string_view reasonPhrase(int status) {
  if (status < 100 || status > 999) return {};
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

std::string pathOf(const boost::urls::url& u) {
  std::string p(u.encoded_path());
  if (p.empty()) p = "/";
  if (u.has_query()) {
    p += '?';
    p += u.encoded_query();
  }
  return p;
}

std::string authorityOf(const boost::urls::url& u) {
  return std::string(u.encoded_host_and_port());
}

std::string http1Request(const HTTPRequest& req) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, pathOf(req.url),
                                 authorityOf(req.url));
  for (const auto& h : req.headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
  if (req.method != "GET") head += fmt::format("Content-Length: {}\r\n", req.body.size());
  head += "\r\n";
  head.append(req.body.begin(), req.body.end());
  return head;
}

http1Reader::http1Reader(base::StreamPtr s)
    : s_(std::move(s)), parser_(std::make_unique<http1ResponseParser>()) {
  parser_->eager(true);
  parser_->body_limit(boost::none);
}

http1Reader::~http1Reader() { base::closeOn(s_); }

std::string http1Reader::header(std::string_view name) const {
  for (const auto& h : parser_->headers) {
    if (base::equalFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

Status http1Reader::feed() {
  auto& p = *parser_;
  while (!pending_.empty() && !p.is_done()) {
    boost::beast::error_code ec;
    size_t used = p.feed(asio::buffer(pending_), ec);
    pending_.erase(0, used);
    if (ec == http::error::need_more) break;
    if (ec) return fail(base::errorf("http: {}", ec.message()));
    if (used == 0) break;
  }
  return base::ok();
}

Task<Status> http1Reader::more(Call call) {
  auto& p = *parser_;
  if (eof_) co_return fail(base::ErrUnexpectedEOF());
  std::vector<char> buf(kBodyReadChunk);
  auto hook = bindContext(call, s_);
  if (!hook) co_return fail(hook.error());
  auto n = co_await s_->readSome(asio::buffer(buf));
  hook->reset();
  if (!n) {
    if (base::is(n.error(), base::ErrEOF())) {
      eof_ = true;
      // The parser takes an end only after some bytes.
      if (!p.got_some()) co_return fail(base::ErrUnexpectedEOF());
      boost::beast::error_code ec;
      p.put_eof(ec);
      if (!ec) co_return base::ok();
      co_return fail(base::ErrUnexpectedEOF());
    }
    co_return fail(underCall(call, n.error()));
  }
  pending_.append(buf.data(), *n);
  co_return base::ok();
}

Task<Status> http1Reader::head(Call call) {
  auto& p = *parser_;
  for (;;) {
    if (Status st = feed(); !st) co_return st;
    if (p.is_header_done()) co_return base::ok();
    if (Status st = co_await more(call); !st) co_return st;
  }
}

Task<Result<std::string>> http1Reader::body(Call call, size_t limit, Error tooLarge) {
  auto& p = *parser_;
  if (!p.is_header_done()) co_return fail(Error::New("http: the head was not read"));
  if (auto length = p.content_length()) {
    if (*length > limit) co_return fail(tooLarge);
    if (p.body.capacity() < *length) p.body.reserve(static_cast<size_t>(*length));
  }
  for (;;) {
    if (Status st = feed(); !st) co_return fail(st.error());
    if (p.bodyBytes > limit) co_return fail(tooLarge);
    if (p.is_done()) break;
    if (Status st = co_await more(call); !st) co_return fail(st.error());
  }
  co_return std::move(p.body);
}

}  // namespace orvo::dnsproxy

#include "dnsproxy/http.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>

#include "base/text.hpp"

namespace orvo::dnsproxy {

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

}  // namespace orvo::dnsproxy

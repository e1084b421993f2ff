/*
 * Builds request pieces from a parsed URL: the target (path plus query), the authority, and the
 * full HTTP/1.1 request text. It also finds response headers by name, ignoring letter case.
 */
#include "dnsproxy/http.hpp"

#include "base/text.hpp"

namespace orvo::dnsproxy {

const std::string* HTTPResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::equalFoldASCII(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string pathOf(const boost::urls::url& u) {
  std::string p(u.encoded_path());
  // An empty path becomes "/" so the request line always has a target.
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

std::string toHTTP1(const HTTPRequest& req) {
  return base::http1Request(req.method, pathOf(req.url), authorityOf(req.url), req.headers,
                            req.body);
}

}  // namespace orvo::dnsproxy

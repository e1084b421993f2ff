#include "dnsproxy/http.hpp"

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

}  // namespace orvo::dnsproxy

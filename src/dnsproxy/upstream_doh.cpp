/*
 * Sends each DNS query as one HTTP request and turns the response body back into the caller's
 * answer. Exchange bounds the call by the upstream's timeout. request packs a padded copy of the
 * query with id 0, either as the GET "dns" parameter or as the POST body. exchange sends it
 * through rt_ and rejects a status other than 200 or a wrong Content-Type, then reads at most
 * kTooLarge bytes for dohAnswer. dohAnswer checks the answer against the query and restores the
 * caller's id. newDoHUpstream either uses the supplied transport as it is or builds its own with
 * TLS settings.
 */
#include "dnsproxy/upstream_doh.hpp"

#include <algorithm>
#include <vector>

#include "base/base64.hpp"
#include "base/scope_exit.hpp"
#include "base/text.hpp"

namespace orvo::dnsproxy {

using base::Call;
using base::Error;
using base::fail;
using base::Result;
using base::Task;
namespace asio = boost::asio;
namespace dns = base::dns;

namespace {

constexpr std::string_view kDnsMessage = "application/dns-message";
// What is read of a refused response's body, and the size from which a body is no DNS
// message.
constexpr size_t kDrainLimit = 4096;
// readAtMost stops once it holds this many bytes, and dohAnswer rejects a body of that size or
// more. A longer body is therefore reported as too large instead of being parsed cut short.
constexpr size_t kTooLarge = 65536;

// HTTP token characters are visible ASCII minus the listed separators. Space, control bytes and
// bytes of 0x7f and up fail the first test, including negative values where char is signed.
bool tokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={} ").find(c) == std::string_view::npos;
}

// Only spaces and tabs are trimmed, not other whitespace.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A token at the front of s, taken off it.
std::string_view takeToken(std::string_view& s) {
  // Returns an empty token and leaves s unchanged when its first character is not a token
  // character; callers treat empty as a parse failure.
  size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) ++n;
  auto t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// Reads the body until it ends or limit bytes have come: those bytes, or the read's error.
// The buffer grows with what comes (most answers fit the first size), so that exchanges at
// once do not each hold and touch room for the largest body.
Task<Result<std::vector<uint8_t>>> readAtMost(HTTPBody& body, Call call, size_t limit) {
  constexpr size_t kFirst = 2048;
  std::vector<uint8_t> buf;
  size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      if (got == limit) break;
      // The size doubles from kFirst up to limit. With limit 4096 that is 2048, then 4096, then
      // the loop stops full without reading the rest of the body.
      buf.resize(std::min(limit, std::max(kFirst, 2 * got)));
    }
    auto n = co_await body.read(call, asio::buffer(buf.data() + got, buf.size() - got));
    if (!n) {
      // End of body is a normal finish and keeps the bytes read so far; any other read error drops
      // them.
      if (base::is(n.error(), base::ErrEOF())) break;
      co_return fail(n.error());
    }
    got += *n;
  }
  buf.resize(got);
  co_return buf;
}

}  // namespace

// For example, " Application/DNS-Message ; charset=utf-8" passes. "application/dns-message x"
// fails because after trimming, "x" is not a ';'.
bool isDnsMessageType(std::string_view value) {
  std::string_view s = trimSpace(value);
  auto type = takeToken(s);
  if (type.empty() || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  auto sub = takeToken(s);
  if (sub.empty()) return false;
  // Parameters: "; name=value", the value a token or a quoted string.
  for (s = trimSpace(s); !s.empty(); s = trimSpace(s)) {
    if (s.front() != ';') return false;
    s = trimSpace(s.substr(1));
    if (s.empty()) break;  // a trailing ";" is tolerated
    if (takeToken(s).empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        // A backslash skips the next character, so an escaped quote does not end the string. A
        // backslash at the very end pushes i past the end, and the value is rejected.
        if (s[i] == '\\') ++i;
      }
      if (i >= s.size()) return false;
      s.remove_prefix(i + 1);
    } else if (takeToken(s).empty()) {
      return false;
    }
  }
  // Only type and subtype are compared, ignoring letter case; parameters are checked for syntax
  // alone.
  std::string full = std::string(type) + "/" + std::string(sub);
  return base::equalFoldASCII(full, kDnsMessage);
}

Result<HTTPRequest> dohUpstream::request(const dns::Message& query) const {
  auto padded = withPadding(query);
  if (!padded) return fail(padded.error());
  // The id sent is always 0, so the bytes sent do not depend on the caller's id; dohAnswer expects
  // 0 back and restores the caller's id.
  padded->header.id = 0;
  auto packed = dns::pack(*padded);
  if (!packed) return fail(packed.error());
  HTTPRequest req;
  req.url = *spec_->url;
  if (get_) {
    req.method = "GET";
    // A query string already in the URL is kept. For example, "?x=1" becomes "x=1&dns=…".
    std::string q(req.url.encoded_query());
    if (!q.empty()) q += '&';
    q += "dns=";
    q += base::base64Encode(
        std::string_view(reinterpret_cast<const char*>(packed->data()), packed->size()),
        base::Base64Alphabet::url, false);
    req.url.set_encoded_query(q);
  } else {
    req.method = "POST";
    req.body = std::move(*packed);
    req.headers.push_back(base::HTTPHeader{"Content-Type", std::string(kDnsMessage)});
  }
  req.headers.push_back(base::HTTPHeader{"Accept", std::string(kDnsMessage)});
  if (spec_->user) {
    // A user with no password still sends the colon, as in "name:".
    std::string cred = spec_->user->name + ":" + spec_->user->password.value_or("");
    req.headers.push_back(
        base::HTTPHeader{"Authorization",
                   "Basic " + base::base64Encode(cred, base::Base64Alphabet::standard, true)});
  }
  return req;
}

Task<Result<dns::Message>> dohUpstream::Exchange(Call call, dns::Message query) {
  // self keeps the upstream alive across the awaits.
  auto self = shared_from_this();
  auto [bounded, cancel] = call.withTimeout(timeout_);
  auto answer = co_await exchange(self, bounded, std::move(query));
  cancel();
  co_return answer;
}

Task<Result<dns::Message>> dohUpstream::exchange(std::shared_ptr<dohUpstream> self, Call call,
                                                 dns::Message query) {
  auto req = self->request(query);
  if (!req) co_return fail(req.error());
  auto resp = co_await self->rt_->RoundTrip(call, std::move(*req));
  if (!resp) co_return fail(ctxErr(call, resp.error()));
  HTTPBodyPtr body = resp->body;
  // The body is closed on every return below, the error returns included.
  base::ScopeExit closeBody([&body] { body->close(); });
  if (resp->status != 200) {
    (void)co_await readAtMost(*body, call, kDrainLimit);
    std::string line = std::to_string(resp->status);
    if (!resp->reason.empty()) line += " " + resp->reason;
    co_return fail(base::errorf("HTTP status {}", line));
  }
  // A response without Content-Type is accepted; only a present, non-matching one is rejected.
  if (const auto* type = resp->header("Content-Type"); type && !isDnsMessageType(*type)) {
    co_return fail(base::errorf("unexpected content type {}", base::quote(*type)));
  }
  auto bytes = co_await readAtMost(*body, call, kTooLarge);
  if (!bytes) co_return fail(ctxErr(call, bytes.error()));
  co_return dohAnswer(query, *bytes);
}

Result<dns::Message> dohAnswer(const dns::Message& query, std::span<const uint8_t> body) {
  if (body.size() >= kTooLarge) return fail("response larger than a DNS message");
  auto answer = dns::unpack(body);
  if (!answer) return fail(base::wrap(answer.error(), "malformed response"));
  if (answer->header.id != 0) return fail("response ID does not match the query");
  answer->header.id = query.header.id;
  // The id is put back before matching, so the returned answer carries the caller's id.
  if (!questionMatches(query, *answer)) return fail("response does not match the query");
  return answer;
}

std::shared_ptr<dohUpstream> newDoHUpstream(std::shared_ptr<const upstreamSpec> spec,
                                            std::shared_ptr<const dialer> d, base::Duration timeout,
                                            bool useGET, HTTPTransportPtr transport,
                                            const std::optional<base::TlsClientConfig>& tlsConfig) {
  // own is null here, so Close has no idle connections to close.
  if (transport) {
    return std::make_shared<dohUpstream>(std::move(spec), useGET, std::move(transport), nullptr,
                                         timeout);
  }
  base::TlsClientConfig base = tlsConfig.value_or(base::TlsClientConfig{});
  base.alpn = {"h2", "http/1.1"};
  // A failed newTLSConfig result is handed to the transport as it is, so the upstream is still
  // built.
  auto tls = newTLSConfig(base, spec->host, spec->pins);
  auto own = std::make_shared<dohTransport>(spec, std::move(d), tls);
  return std::make_shared<dohUpstream>(std::move(spec), useGET, own, own, timeout);
}

}  // namespace orvo::dnsproxy

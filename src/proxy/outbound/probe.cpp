/*
 * Runs the HTTP probe. The test URL must be http or https; a TCP connection to its host and port
 * is dialled through the given dialer, and TLS is added for https. A minimal GET with Connection:
 * close is written, and only the first response line is read and parsed into a status. Latency is
 * taken at the first bytes received. requestURI turns the URL into the request target, and
 * probeVerdict grades the status.
 */
#include "proxy/outbound/probe.hpp"

#include <fmt/format.h>

#include <array>

#include "base/clock.hpp"
#include "base/http1.hpp"
#include "base/netaddr.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "proxy/outbound/guard.hpp"

namespace orvo::proxy::outbound {

namespace {

// Bytes that stand in a request target as they are: unreserved and sub-delimiters, ":",
// "@", "/", "?" (inside the query) and "%" (escapes were checked when the URL was parsed).
bool keptInTarget(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

void appendEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (keptInTarget(c)) {
      out += static_cast<char>(c);
    } else {
      // Each byte, including every byte of a multi-byte UTF-8 character, becomes its own escape;
      // for example, a space turns into %20.
      out += fmt::format("%{:02X}", c);
    }
  }
}

base::Error badTestURL(std::string_view url) {
  return base::errorf("bad test URL {} (use http:// or https://)", base::quote(url));
}

// "host:port" for a dial: the port of the URL, else the scheme's.
std::string dialAddress(const base::Url& u, bool tls) {
  std::string_view port = u.port();
  std::string p = port.empty() ? std::string(tls ? "443" : "80") : std::string(port);
  return base::joinHostPort(u.hostname(), p);
}

}  // namespace

std::string requestURI(std::string_view url) {
  std::string_view rest = url;
  // The fragment is never sent, so it is cut first; any '#', even inside the query, ends the text.
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (auto s = rest.find("://"); s != std::string_view::npos) {
    rest = rest.substr(s + 3);
    auto end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::string_view path = rest, query;
  // Only the first '?' splits; later ones stay in the query and pass through unescaped.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  std::string out;
  if (path.empty()) {
    out = "/";
  } else {
    appendEscaped(out, path);
  }
  if (!query.empty()) {
    out += '?';
    appendEscaped(out, query);
  }
  return out;
}

base::Error probeVerdict(int status) {
  if (status == 407) return base::Error::New("the proxy requires authentication (HTTP 407)");
  if (status >= 502 && status <= 504) {
    return base::errorf("the test site could not be reached (HTTP {})", status);
  }
  // An empty Error means the status counts as working.
  return {};
}

namespace {

// The exchange on a dialled connection; start is when the dial began.
base::Task<probeResult> httpGet(base::Call call, base::StreamPtr conn, const base::Url& u,
                                std::string target, bool tls,
                                std::shared_ptr<const base::CertPool> roots,
                                base::TimePoint start) {
  probeResult out;
  if (tls) {
    base::TlsClientConfig cfg;
    cfg.serverName = std::string(u.hostname());
    cfg.alpn = {"http/1.1"};
    cfg.roots = std::move(roots);
    auto ctx = base::TlsClientContext::make(std::move(cfg));
    if (!ctx) {
      out.err = base::wrapf(ctx.error(), "TLS with {} failed", u.hostname());
      co_return out;
    }
    auto secured = co_await base::tlsClient(call, conn, *ctx);
    if (!secured) {
      out.err = base::wrapf(secured.error(), "TLS with {} failed", u.hostname());
      co_return out;
    }
    conn = std::move(*secured);
  }
  std::string req = base::http1Request(
      "GET", target, u.host,
      {{"User-Agent", std::string(kProbeUserAgent)}, {"Accept", "*/*"}, {"Connection", "close"}});
  if (auto w = co_await conn->writeAll(asio::buffer(req)); !w) {
    out.err = base::wrap(w.error(), "sending the request failed");
    co_return out;
  }
  std::array<char, 4096> buf{};
  size_t have = 0;
  auto first = co_await conn->readSome(asio::buffer(buf));
  if (!first) {
    out.err = base::is(first.error(), base::ErrEOF())
                  ? base::Error::New("the connection closed without a response")
                  : base::wrap(first.error(), "no response");
    co_return out;
  }
  // Latency is fixed at the first successful read, before the status line is complete, so a slow
  // remainder of the line does not add to it.
  out.latency = base::Clock::now() - start;
  have = *first;
  auto lineEnd = [&] { return std::string_view(buf.data(), have).find('\n'); };
  // Reads accumulate in the same 4096-byte buffer until a newline appears; a full buffer without
  // one fails instead of reading further.
  while (lineEnd() == std::string_view::npos) {
    if (have == buf.size()) {
      out.err = base::wrap(base::Error::New("the status line does not fit in 4096 bytes"),
                           "incomplete response");
      co_return out;
    }
    auto more = co_await conn->readSome(asio::buffer(buf.data() + have, buf.size() - have));
    if (!more) {
      out.err = base::wrap(more.error(), "incomplete response");
      co_return out;
    }
    have += *more;
  }
  // The parsed text stops before the '\n'; a preceding '\r' is left for parseStatusLine.
  auto code = base::parseStatusLine(std::string_view(buf.data(), lineEnd()));
  if (!code) {
    out.err = code.error();
    co_return out;
  }
  out.status = *code;
  co_return out;
}

}  // namespace

base::Task<probeResult> probeHTTP(base::Call call, DialerPtr d, std::string url,
                                  std::shared_ptr<const base::CertPool> roots) {
  probeResult out;
  auto parsed = base::parseUrl(url);
  bool tls = false;
  if (parsed) {
    tls = parsed->scheme == "https";  // parsed in lower case
    // A parsed URL with another scheme becomes a failure, so both cases share the error reported
    // below.
    if (!tls && parsed->scheme != "http") parsed = base::fail(badTestURL(url));
  }
  if (!parsed || parsed->hostname().empty()) {
    out.err = badTestURL(url);
    co_return out;
  }
  const base::Url& u = *parsed;
  // start precedes the dial, so latency includes connecting through the node and any TLS
  // handshake.
  base::TimePoint start = base::Clock::now();
  auto conn = co_await d->DialContext(call, "tcp", dialAddress(u, tls));
  if (!conn) {
    out.err = conn.error();
    co_return out;
  }
  base::StreamPtr c = std::move(*conn);
  // The guard is finished with the exchange's error, and its result replaces out.err; the
  // connection is then closed whatever the outcome.
  Guard g = guard(call, c, std::nullopt);
  out = co_await httpGet(call, c, u, requestURI(url), tls, std::move(roots), start);
  out.err = g.finish(out.err);
  c->close();
  co_return out;
}

}  // namespace orvo::proxy::outbound

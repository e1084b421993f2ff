/*
 * Serves the HTTP/1 side of a proxy inbound connection. The header-field helpers and
 * request-target parsing feed a message parser whose callbacks record each head, its trailer
 * fields and its transfer codings. readHead and passBody drive that parser over a handshakeReader:
 * readHead stops at the end of the head, and passBody streams the body on with its framing left
 * intact. The session request loop reads a head, checks Basic proxy credentials, then either opens
 * a CONNECT tunnel or forwards the request to an upstream connection kept in `kept` while later
 * requests name the same host and port. It also passes on interim responses and hands off upgraded
 * connections for relaying.
 */
#include "proxy/inbound/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <iterator>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/netaddr.hpp"
#include "base/relay.hpp"
#include "base/text.hpp"
#include "proxy/inbound/socks.hpp"
#include "proxy/wire/buf_conn.hpp"

namespace orvo::proxy::inbound {

using base::Error;
using base::fail;
using base::ok;
using base::Result;
using base::Status;
using base::StreamPtr;
using base::Task;

namespace {

using namespace std::chrono_literals;

// The wait for the next request on a kept-alive connection when IdleTimeout is not set.
constexpr Duration kDefaultRequestIdle = 120s;
// Most interim responses passed on for one request.
constexpr int kMaxInterim = 32;
// Most body bytes of a refused request read (and dropped) to keep its connection open.
constexpr uint64_t kDeniedDrain = 65536;

// Sent with a 400 when the request target has no scheme, that is, when a client used this port as
// if it were the origin server.
constexpr std::string_view kOriginForm =
    "this is a proxy port: configure it as the HTTP or SOCKS proxy";
constexpr std::string_view kOnlyHTTP = "only http:// URLs can be forwarded; use CONNECT for https";

// The token characters of an HTTP field name; canonicalHeaderKey changes the case of a name only
// when every byte passes this test.
bool tokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strips spaces and tabs from both ends only, so " a\t" becomes "a" while other white space stays.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn for every comma-separated item, white space trimmed, of every value of a field.
template <class Fn>
void forEachToken(const headerFields& fields, std::string_view name, Fn fn) {
  // Names are compared exactly, so `name` must be in the canonical form that headerFields::add
  // stores. Empty items are passed on too: the value "a,,b" calls fn with "a", "" and "b".
  for (const auto& f : fields.all()) {
    if (f.name != name) continue;
    std::string_view rest = f.value;
    for (;;) {
      auto comma = rest.find(',');
      fn(trimOWS(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// True for the empty string, so an authority ending in a bare ":" such as "host:" passes the port
// check below.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host and port of an authority without its user information; nullopt when a port is
// there but not all digits, or brackets do not close.
std::optional<std::string> hostOfAuthority(std::string_view a) {
  // Cuts at the last '@', so user information that itself holds '@' is dropped whole: "u@x@h:80"
  // leaves "h:80".
  if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  std::string_view afterHost = a;
  // For a bracketed host, only the text after ']' may hold a port, and it must be empty or start
  // with ':'. For example, "[::1]:8080" leaves ":8080".
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    afterHost = a.substr(close + 1);
    if (!afterHost.empty() && afterHost.front() != ':') return std::nullopt;
  }
  // The digits after the last colon are checked, but the result keeps that port: "user@example:80"
  // returns "example:80".
  if (auto colon = afterHost.rfind(':'); colon != std::string_view::npos) {
    if (!allDigits(afterHost.substr(colon + 1))) return std::nullopt;
  }
  return std::string(a);
}

std::string_view bytesView(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

Error malformed(const boost::beast::error_code& ec) {
  return Error::New(fmt::format("malformed HTTP message: {}", ec.message()));
}

// Appends bytes the parser just took. The bytes that end a chunked body whose trailer has
// a field droppedFromTrailer names go out with the trailer rebuilt from the fields kept.
template <bool isRequest>
void appendTaken(std::string& out, const messageParser<isRequest>& p, std::string_view taken) {
  // trailerAt points into the parser's input at the first trailer field name, so comparing
  // addresses tells whether the trailer starts inside this slice. The raw bytes pass unchanged
  // unless the body is complete, the trailer begins here and some trailer field is to be dropped.
  const auto at = reinterpret_cast<uintptr_t>(p.trailerAt);
  const auto from = reinterpret_cast<uintptr_t>(taken.data());
  const auto& fields = p.trailer.all();
  if (!p.is_done() || at < from || at > from + taken.size() ||
      std::none_of(fields.begin(), fields.end(),
                   [](const headerField& f) { return droppedFromTrailer(f.name); })) {
    out.append(taken);
    return;
  }
  // Keeps everything before the trailer, including the last-chunk line, then writes the kept
  // fields and the blank line that ends the chunked message.
  out.append(taken.substr(0, at - from));
  for (const auto& f : fields) {
    if (!droppedFromTrailer(f.name)) out.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Header fields

std::string canonicalHeaderKey(std::string_view name) {
  // A name holding a non-token byte is returned unchanged. Otherwise the first letter and each
  // letter after '-' are upper-cased and the rest lower-cased, so "content-LENGTH" becomes
  // "Content-Length" and "www-authenticate" becomes "Www-Authenticate".
  std::string out(name);
  if (!std::all_of(name.begin(), name.end(), tokenByte)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void headerFields::add(std::string_view name, std::string_view value) {
  // Stores the canonical name so that get, has and del can compare names exactly; callers must
  // pass canonical names to those methods.
  f_.push_back({canonicalHeaderKey(name), std::string(value)});
}

// Returns the first field with this name. An absent field and an empty value both give an empty
// view.
std::string_view headerFields::get(std::string_view name) const {
  for (const auto& f : f_) {
    if (f.name == name) return f.value;
  }
  return {};
}

bool headerFields::has(std::string_view name) const {
  return std::any_of(f_.begin(), f_.end(), [name](const headerField& f) { return f.name == name; });
}

void headerFields::del(std::string_view name) {
  // Removes every field with this name, not only the first.
  std::erase_if(f_, [name](const headerField& f) { return f.name == name; });
}

// Writes the fields in the order they were added. Every field named `skip` is left out, and an
// empty `skip` leaves nothing out.
void headerFields::appendTo(std::string& out, std::string_view skip) const {
  for (const auto& f : f_) {
    if (!skip.empty() && f.name == skip) continue;
    out.append(f.name).append(": ").append(f.value).append("\r\n");
  }
}

// Matches list items without regard to ASCII case, across every value of the field.
bool hasToken(const headerFields& fields, std::string_view name, std::string_view token) {
  bool found = false;
  forEachToken(fields, name,
               [&](std::string_view item) { found = found || base::equalFoldASCII(item, token); });
  return found;
}

// The names listed in Connection are collected before anything is deleted, because deleting
// Connection first would lose them. When switching, the "upgrade" item is not treated as a field
// name, and Connection and Upgrade stay so that the upstream still sees the upgrade request.
void removeHopByHop(headerFields& fields, bool switching) {
  std::vector<std::string> named;
  forEachToken(fields, "Connection", [&](std::string_view item) {
    if (item.empty() || (switching && base::equalFoldASCII(item, "upgrade"))) return;
    named.push_back(canonicalHeaderKey(item));
  });
  for (const auto& n : named) fields.del(n);
  for (std::string_view h : kHopByHop) {
    if (switching && (h == "Connection" || h == "Upgrade")) continue;
    fields.del(h);
  }
}

// Needs a host and port that splitHostPort accepts, with a non-empty host that validHost also
// accepts.
bool validHostPort(std::string_view text) {
  auto hp = base::splitHostPort(text);
  return hp && !hp->host.empty() && validHost(hp->host);
}

bool validPort(std::string_view text) {
  auto hp = base::splitHostPort(text);
  return hp && base::parsePort(hp->port).has_value();
}

// Besides the hop-by-hop fields, drops the fields that are acted on from the head (framing,
// routing, credentials and cookies). Names are compared exactly, so they must be canonical.
bool droppedFromTrailer(std::string_view name) {
  static constexpr std::string_view kActedOnFirst[] = {
      "Content-Length",     "Host",   "Authorization", "Proxy-Authorization", "Www-Authenticate",
      "Proxy-Authenticate", "Cookie", "Set-Cookie"};
  auto in = [name](const auto& list) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
  };
  return in(kHopByHop) || in(kActedOnFirst);
}

std::string withDefaultPort(std::string_view authority, std::string_view port) {
  // An authority that already splits into host and port is kept as it is. Otherwise the bare host,
  // with its brackets stripped, is joined with the default port by joinHostPort.
  if (base::splitHostPort(authority)) return std::string(authority);
  std::string_view host = authority;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return base::joinHostPort(host, port);
}

requestURL parseRequestTarget(std::string_view target, bool connect) {
  requestURL u;
  // A CONNECT target in authority form: everything before the first '/', '?' or '#' is the
  // authority, and it is valid only if hostOfAuthority accepts it.
  if (connect && !target.starts_with('/')) {
    std::string_view a = target.substr(0, target.find_first_of("/?#"));
    auto host = hostOfAuthority(a);
    if (!host) return u;
    u.authority = std::move(*host);
    u.valid = true;
    return u;
  }
  // The asterisk form is valid but carries no scheme, authority or path.
  if (target == "*") {
    u.valid = true;
    return u;
  }
  std::string_view rest = target;
  // A scheme: a letter, then letters, digits, "+", "-" or "." up to a colon.
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return u;  // missing scheme
      u.scheme = std::string(target.substr(0, i));
      for (char& l : u.scheme) l = static_cast<char>(std::tolower(static_cast<unsigned char>(l)));
      rest = target.substr(i + 1);
    }
    break;
  }
  std::string_view query;
  bool hasQuery = false;
  // The query is split off before any authority is parsed, so a '?' always ends the path and never
  // becomes part of the host.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    hasQuery = true;
  }
  // With a scheme but no leading '/', the URL is opaque and valid without an authority. For
  // example, "localhost:8080" ends here, and httpForward then refuses it with kOnlyHTTP.
  if (!rest.starts_with('/')) {
    if (u.scheme.empty()) return u;  // neither a path nor an absolute URL
    u.valid = true;                  // an opaque URL: no authority
    return u;
  }
  // An authority is parsed only after a scheme and "//"; a target such as "/x?y" keeps an empty
  // authority and the path query "/x?y".
  if (!u.scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    auto host = hostOfAuthority(rest.substr(0, slash));
    if (!host) return u;
    u.authority = std::move(*host);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  u.pathQuery = rest.empty() ? "/" : std::string(rest);
  if (hasQuery) u.pathQuery.append("?").append(query);
  u.valid = true;
  return u;
}

// ---------------------------------------------------------------------------------------
// Message heads

template <bool isRequest>
bool messageParser<isRequest>::wantsClose() const {
  // A "close" token always wins. version is major times ten plus minor, so an HTTP/1.0 message
  // (10) closes unless it names "keep-alive".
  if (hasToken(fields, "Connection", "close")) return true;
  return version < 11 && !hasToken(fields, "Connection", "keep-alive");
}

template <bool isRequest>
void messageParser<isRequest>::on_request_impl(beasthttp::verb, boost::beast::string_view m,
                                               boost::beast::string_view t, int v,
                                               boost::beast::error_code&) {
  // The method is kept as the client's own text, so methods the verb enum does not know still pass
  // through.
  method.assign(m.data(), m.size());
  target.assign(t.data(), t.size());
  version = v;
}

template <bool isRequest>
void messageParser<isRequest>::on_response_impl(int code, boost::beast::string_view r, int v,
                                                boost::beast::error_code&) {
  status = code;
  reason.assign(r.data(), r.size());
  version = v;
}

template <bool isRequest>
void messageParser<isRequest>::on_field_impl(beasthttp::field, boost::beast::string_view name,
                                             boost::beast::string_view value,
                                             boost::beast::error_code&) {
  // Fields that arrive after the head are trailer fields. The address of the first one is recorded
  // so that appendTaken can find where the trailer starts in the input.
  if (this->is_header_done()) {
    if (trailer.all().empty()) trailerAt = name.data();
    trailer.add({name.data(), name.size()}, {value.data(), value.size()});
    return;
  }
  fields.add({name.data(), name.size()}, {value.data(), value.size()});
  // Codings are gathered from every Transfer-Encoding field, with empty list items skipped.
  if (fields.all().back().name == "Transfer-Encoding") {
    std::string_view rest(value.data(), value.size());
    for (;;) {
      auto comma = rest.find(',');
      if (auto item = trimOWS(rest.substr(0, comma)); !item.empty()) {
        transferCodings_.emplace_back(item);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

template <bool isRequest>
void messageParser<isRequest>::on_header_impl(boost::beast::error_code& ec) {
  // Only the chunked coding alone can be passed on as it came.
  if (!transferCodings_.empty() &&
      (transferCodings_.size() != 1 || !base::equalFoldASCII(transferCodings_[0], "chunked"))) {
    ec = beasthttp::error::bad_transfer_encoding;
    return;
  }
  chunked = !transferCodings_.empty();
  hasLength = this->content_length().has_value();
  if constexpr (isRequest) {
    // Setting ec here makes the parser's feed fail, and readHead then reports the head as
    // malformed.
    url = parseRequestTarget(target, method == "CONNECT");
    if (!url.valid) ec = beasthttp::error::bad_target;
  }
}

template class messageParser<true>;
template class messageParser<false>;

// Feeds the buffered bytes and consumes only what the parser took; need_more just means more input
// is required. A stream ending before any byte is passed on as the plain end of stream (a client
// closing between requests), while an end after part of a head is an unexpected EOF.
template <bool isRequest>
Task<Status> readHead(handshakeReader& r, messageParser<isRequest>& p) {
  for (;;) {
    if (r.buffered() > 0) {
      boost::beast::error_code ec;
      auto d = r.data();
      size_t n = p.feed(asio::buffer(d.data(), d.size()), ec);
      r.consume(n);
      if (ec && ec != beasthttp::error::need_more) co_return fail(malformed(ec));
      if (p.is_header_done()) co_return ok();
    }
    auto st = co_await r.more();
    if (!st) {
      if (base::is(st.error(), base::ErrEOF()) && p.got_some()) {
        co_return fail(base::ErrUnexpectedEOF());
      }
      co_return st;
    }
  }
}

template Task<Status> readHead(handshakeReader&, messageParser<true>&);
template Task<Status> readHead(handshakeReader&, messageParser<false>&);

// Streams a body until the parser is done or `most` body bytes have been taken; `head` is sent
// together with the first body bytes. A null dst reads and drops the body. When br is empty, a
// pooled chunk is read straight from the stream, and the part the parser did not take is handed
// back to br with hold. bodyEnd.writing marks a failure while writing to dst.
template <bool isRequest>
Task<bodyEnd> passBody(handshakeReader& r, messageParser<isRequest>& p, base::Stream* dst,
                       std::string head, uint64_t most) {
  std::string out = std::move(head);
  p.eager(true);
  bool needMore = false;  // what r holds is not enough for the parser to take anything
  while (!p.is_done() && p.bodyBytes < most) {
    std::optional<base::PooledChunk> chunk;
    std::span<const uint8_t> in;
    if (r.buffered() == 0 || needMore) {
      // Whatever is ready goes out before waiting for the source.
      if (dst && !out.empty()) {
        auto wrote = co_await dst->writeAll(asio::buffer(out));
        if (!wrote) co_return bodyEnd{wrote.error(), true};
        out.clear();
      }
      base::Status got = ok();
      if (r.buffered() > 0) {
        got = co_await r.more();
      } else {
        auto read = co_await base::readChunk(r.stream());
        if (read) {
          chunk = std::move(*read);
        } else {
          got = fail(read.error());
        }
      }
      // At the end of the stream, put_eof lets a body delimited by the close finish. Any other
      // unfinished body is an unexpected EOF, and so is a stream that ends before the parser got
      // any byte.
      if (!got) {
        if (!base::is(got.error(), base::ErrEOF())) co_return bodyEnd{got.error(), false};
        boost::beast::error_code ec;
        if (p.got_some()) p.put_eof(ec);
        if (ec || !p.is_done()) co_return bodyEnd{base::ErrUnexpectedEOF(), false};
        break;
      }
      in = chunk ? std::span<const uint8_t>(reinterpret_cast<uint8_t*>(chunk->buf.data()),
                                            chunk->size)
                 : r.data();
    } else {
      in = r.data();
    }
    boost::beast::error_code ec;
    size_t n = p.feed(asio::buffer(in.data(), in.size()), ec);
    if (ec && ec != beasthttp::error::need_more) co_return bodyEnd{malformed(ec), false};
    // Only the n bytes the parser took are forwarded, so untaken input is never sent twice.
    if (dst) appendTaken(out, p, bytesView(in.first(n)));
    if (chunk) {
      r.hold(in.subspan(n));
    } else {
      r.consume(n);
    }
    // When the parser took nothing, the next round must fetch more input; feeding the same bytes
    // again would loop without progress.
    needMore = n == 0 && !p.is_done();
  }
  if (dst && !out.empty()) {
    auto wrote = co_await dst->writeAll(asio::buffer(out));
    if (!wrote) co_return bodyEnd{wrote.error(), true};
  }
  co_return bodyEnd{};
}

template Task<bodyEnd> passBody(handshakeReader&, messageParser<true>&, base::Stream*, std::string,
                                uint64_t);
template Task<bodyEnd> passBody(handshakeReader&, messageParser<false>&, base::Stream*, std::string,
                                uint64_t);

// ---------------------------------------------------------------------------------------
// The proxy's own answers

std::string_view reasonPhrase(int status) {
  // The listed codes get fixed phrases. Any other 1xx code gets "Informational", and the rest come
  // from Beast's table.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 431:
      return "Request Header Fields Too Large";
    case 502:
      return "Bad Gateway";
    case 504:
      return "Gateway Timeout";
    default:
      break;
  }
  if (status >= 100 && status < 200) return "Informational";
  auto r = beasthttp::obsolete_reason(static_cast<beasthttp::status>(status));
  return {r.data(), r.size()};
}

std::string errorAnswer(int status, std::string_view message) {
  std::string body = fmt::format("Orvo Proxy Manager: {}\n", message);
  // Always closes the connection. Content-Length counts the prefixed body, trailing newline
  // included.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reasonPhrase(status), body.size(), body);
}

std::string deniedAnswer(std::string_view realm, bool close) {
  // Content-Length is 0, so the client can send another request on the same connection unless
  // close asks for Connection: close.
  return fmt::format(
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm={}\r\n"
      "{}Content-Length: 0\r\n\r\n",
      base::quote(realm), close ? "Connection: close\r\n" : "");
}

std::string interimBytes(const httpResponse& r) {
  // Hop-by-hop fields and Content-Length are removed. A stable sort by name keeps repeated fields
  // in their order, and the status line always says HTTP/1.1 with this proxy's reason phrase,
  // never the upstream's.
  headerFields copy = r.fields;
  removeHopByHop(copy, false);
  copy.del("Content-Length");
  std::vector<headerField> sorted = copy.all();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const headerField& a, const headerField& b) { return a.name < b.name; });
  std::string out = fmt::format("HTTP/1.1 {:03d} {}\r\n", r.status, reasonPhrase(r.status));
  for (const auto& f : sorted) out.append(f.name).append(": ").append(f.value).append("\r\n");
  out.append("\r\n");
  return out;
}

Task<Status> writeInterim(base::Stream& w, const httpResponse& r) {
  std::string bytes = interimBytes(r);
  co_return co_await w.writeAll(asio::buffer(bytes));
}

// ---------------------------------------------------------------------------------------
// The request loop

namespace {

// Ends the connection after an answer: the error that came first, or none.
Result<StreamPtr> ended(const Status& wrote, const Error& cause = {}) {
  // A failed write takes precedence over the cause; with neither, the null stream means nothing is
  // to be relayed.
  if (!wrote) return fail(wrote.error());
  if (cause) return fail(cause);
  return StreamPtr();
}

// Returns false, meaning the client connection is not kept, unless the write or the cause gives an
// error.
Result<bool> answered(const Status& wrote, const Error& cause = {}) {
  if (!wrote) return fail(wrote.error());
  if (cause) return fail(cause);
  return false;
}

// The message of a failed dial as the client sees it.
std::string dialMessage(const Error& err) {
  // A blocked dial is shown only with the ErrBlocked message; any other error is shown with its
  // own message.
  return base::is(err, ErrBlocked()) ? ErrBlocked().message() : err.message();
}

// The status line and fields of a response as passed on, then the framing fields.
std::string responseHead(const httpResponse& r, bool keepAlive) {
  // Keeps the upstream version (11 gives "HTTP/1.1") and its reason phrase when one was given.
  // Framing comes from the parser's flags, after the fields the caller left in place.
  std::string_view reason = r.reason;
  if (reason.empty()) reason = reasonPhrase(r.status);
  std::string out =
      fmt::format("HTTP/{}.{} {:03d} {}\r\n", r.version / 10, r.version % 10, r.status, reason);
  r.fields.appendTo(out);
  if (r.chunked) out.append("Transfer-Encoding: chunked\r\n");
  if (!keepAlive) out.append("Connection: close\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace

Task<Result<StreamPtr>> session::http() {
  // Reused by the next request while it names the same host and port; httpForward resets it
  // whenever the upstream must not serve again.
  std::unique_ptr<upstreamHTTP> kept;  // closed when the loop ends, unless relayed
  for (bool first = true;; first = false) {
    if (!first) {
      // Only the wait between requests is bounded here; the first head is read under whatever
      // deadline was already set.
      Duration idle = o.IdleTimeout > Duration::zero() ? o.IdleTimeout : kDefaultRequestIdle;
      (void)c->setReadDeadline(base::Clock::now() + idle);
    }
    // The budget counts the bytes already buffered, so pipelined input does not use up the
    // allowance for this head.
    br.setBudget(static_cast<int64_t>(br.buffered()) + kHandshakeBudget);
    httpRequest req;
    auto got = co_await readHead(br, req);
    br.unlimit();
    if (!got) {
      const Error& err = got.error();
      // An oversized head gets a 431 reply. Only the first request gets a 400 reply for a bad
      // head; later failures, end of stream and timeouts just end the connection.
      if (base::is(err, errHeaderTooLarge())) {
        auto wrote = co_await httpError(431, errHeaderTooLarge().message());
        co_return ended(wrote, err);
      }
      if (first && !base::is(err, base::ErrEOF()) && !isTimeout(err)) {
        auto wrote = co_await httpError(400, "malformed request");
        co_return ended(wrote, err);
      }
      co_return fail(err);
    }
    (void)c->setDeadline(std::nullopt);
    if (!httpAuthorized(req)) {
      auto keep = co_await httpDenied(req);
      if (!keep) co_return fail(keep.error());
      // A denial that cannot keep the connection ends it with no stream to relay.
      if (!*keep) co_return StreamPtr();
      continue;
    }
    if (req.method == "CONNECT") co_return co_await httpConnect(req);
    StreamPtr relayTo;
    auto keep = co_await httpForward(req, kept, relayTo);
    // Set only after a 101 switch; this is checked before keep, which is false in that case.
    if (relayTo) co_return relayTo;
    if (!keep) co_return fail(keep.error());
    if (!*keep) co_return StreamPtr();
  }
}

bool session::httpAuthorized(const httpRequest& req) {
  // An empty Username turns authentication off.
  if (o.Username.empty()) return true;
  std::string_view auth = req.fields.get("Proxy-Authorization");
  auto space = auth.find(' ');
  if (space == std::string_view::npos || !base::equalFoldASCII(auth.substr(0, space), "Basic"))
    return false;
  auto decoded = base::base64Decode(base::trimSpaceUnicode(auth.substr(space + 1)),
                                    base::Base64Alphabet::standard, true);
  if (!decoded) return false;
  std::string_view text = *decoded;
  auto colon = text.find(':');
  std::string_view name = text.substr(0, colon);
  // The name runs up to the first colon and the password is the rest: "u:p:q" gives "u" and "p:q",
  // and text with no colon gives an empty password. Only a decoded pair that does not match is
  // logged; a missing or undecodable field fails silently.
  std::string_view password = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  if (credentialsMatch(name, password, o.Username, o.Password)) {
    user = std::string(name);
    return true;
  }
  logf(fmt::format("HTTP client {}: wrong user name or password", c->remoteAddress()));
  return false;
}

Task<Result<bool>> session::httpDenied(httpRequest& req) {
  // Up to kDeniedDrain body bytes are read and dropped, so the next request starts at its head. A
  // longer body or a failed drain closes the connection instead. The answer is written before the
  // drain error is reported.
  bool keepAlive = !req.wantsClose();
  Error drainErr;
  if (!req.is_done()) {
    auto drained = co_await passBody(br, req, nullptr, std::string(), kDeniedDrain);
    drainErr = drained.err;
    if (drainErr || req.bodyBytes >= kDeniedDrain) keepAlive = false;
  }
  std::string answer = deniedAnswer(o.Realm, !keepAlive);
  auto wrote = co_await c->writeAll(asio::buffer(answer));
  if (!wrote) co_return fail(wrote.error());
  if (drainErr) co_return fail(drainErr);
  co_return keepAlive;
}

Task<Status> session::httpError(int status, std::string message) {
  std::string answer = errorAnswer(status, message);
  co_return co_await c->writeAll(asio::buffer(answer));
}

Task<Result<StreamPtr>> session::httpConnect(httpRequest& req) {
  // The authority comes from the target, or from Host when the target had none; 443 is the default
  // port.
  std::string host =
      req.url.authority.empty() ? std::string(req.fields.get("Host")) : req.url.authority;
  std::string target = withDefaultPort(host, "443");
  if (!validHostPort(target)) {
    auto wrote = co_await httpError(400, "invalid host name in " + base::quote(host));
    co_return ended(wrote);
  }
  if (!validPort(target)) {
    auto wrote = co_await httpError(400, "invalid port in " + base::quote(host));
    co_return ended(wrote);
  }
  auto up = co_await dial(target, "http-connect");
  if (!up) {
    // httpStatus maps the dial error to the status sent to the client.
    auto wrote = co_await httpError(httpStatus(up.error()), dialMessage(up.error()));
    co_return ended(wrote);
  }
  auto wrote = co_await c->writeAll(asio::buffer(kTunnelOpen));
  if (!wrote) {
    (*up)->close();
    co_return fail(wrote.error());
  }
  // The relay sends what the client wrote behind the request (still in br) first.
  co_return std::move(*up);
}

Task<Result<bool>> session::httpForward(httpRequest& req, std::unique_ptr<upstreamHTTP>& kept,
                                        StreamPtr& relayTo) {
  const requestURL& url = req.url;
  // The checks run in this order: no scheme (origin form), then a scheme other than http or an
  // empty authority, then an invalid host, then an invalid port.
  if (url.scheme.empty()) {
    auto wrote = co_await httpError(400, std::string(kOriginForm));
    co_return answered(wrote);
  }
  if (url.scheme != "http" || url.authority.empty()) {
    auto wrote = co_await httpError(400, std::string(kOnlyHTTP));
    co_return answered(wrote);
  }
  std::string target = withDefaultPort(url.authority, "80");
  // A different target drops the kept upstream before validation, so a refused request also ends
  // the old upstream.
  if (kept && kept->host != target) kept.reset();
  if (!validHostPort(target)) {
    auto wrote = co_await httpError(400, "invalid host name in " + base::quote(url.authority));
    co_return answered(wrote);
  }
  if (!validPort(target)) {
    auto wrote = co_await httpError(400, "invalid port in " + base::quote(url.authority));
    co_return answered(wrote);
  }
  if (!kept) {
    auto up = co_await dial(target, "http");
    if (!up) {
      auto wrote = co_await httpError(httpStatus(up.error()), dialMessage(up.error()));
      co_return answered(wrote);
    }
    (void)c->setDeadline(std::nullopt);
    kept = std::make_unique<upstreamHTTP>(target, std::move(*up));
  }

  // Proxy-Connection: close is honoured like Connection: close.
  bool closeAfter = req.wantsClose() || hasToken(req.fields, "Proxy-Connection", "close");
  bool switching =
      hasToken(req.fields, "Connection", "upgrade") && !req.fields.get("Upgrade").empty();
  bool sentContinue = false;
  // The proxy answers Expect: 100-continue itself and removes Expect, so the upstream's own 100 is
  // not passed on again.
  if (hasToken(req.fields, "Expect", "100-continue")) {
    auto wrote = co_await c->writeAll(asio::buffer(kContinue));
    if (!wrote) co_return fail(wrote.error());
    sentContinue = true;
    req.fields.del("Expect");
  }
  removeHopByHop(req.fields, switching);

  // Host is rebuilt from the URL's authority, and the client's Host field is skipped. Connection:
  // close is not added while switching, because the Connection field listing upgrade is kept.
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, url.pathQuery, url.authority);
  req.fields.appendTo(head, "Host");
  if (req.chunked) head.append("Transfer-Encoding: chunked\r\n");
  if (closeAfter && !switching) head.append("Connection: close\r\n");
  head.append("\r\n");
  auto sent = co_await passBody(br, req, kept->c.get(), std::move(head),
                                std::numeric_limits<uint64_t>::max());
  if (sent.err) {
    kept.reset();
    auto wrote = co_await httpError(502, "sending the request failed: " + sent.err.message());
    // When writing to the upstream failed, the client side is still sound, so no error is
    // returned; a failed read from the client is returned as the cause.
    co_return answered(wrote, sent.writing ? Error() : sent.err);
  }

  // The response, after the interim ones.
  std::unique_ptr<httpResponse> resp;
  Error readErr;
  // Interim responses are counted from 0, so at most kMaxInterim (32) are passed on, and the 33rd
  // fails. A HEAD response is parsed with no body.
  for (int interim = 0;; ++interim) {
    resp = std::make_unique<httpResponse>();
    if (req.method == "HEAD") resp->skip(true);
    kept->br.setBudget(static_cast<int64_t>(kept->br.buffered()) + kHandshakeBudget);
    auto got = co_await readHead(kept->br, *resp);
    kept->br.unlimit();
    if (!got) {
      readErr = got.error();
      break;
    }
    if (resp->status < 100 || resp->status > 199 || resp->status == 101) break;
    if (interim == kMaxInterim) {
      readErr = Error::New("too many interim responses");
      break;
    }
    // HTTP/1.0 clients get no interim responses.
    if (req.version >= 11 && !(resp->status == 100 && sentContinue)) {
      auto wrote = co_await writeInterim(*c, *resp);
      if (!wrote) {
        kept.reset();
        co_return fail(wrote.error());
      }
    }
  }
  if (readErr) {
    kept.reset();
    auto wrote = co_await httpError(502, "no valid response from " + target);
    co_return answered(wrote);
  }
  // A 101 is accepted only when the client asked to upgrade. Its head goes out with its fields as
  // they came, and then the upstream stream is taken out of kept, with bytes already read ahead
  // replayed first through bufConn, so resetting kept does not close it.
  if (resp->status == 101) {
    if (!switching) {
      kept.reset();
      auto wrote =
          co_await httpError(502, target + " switched protocols without an Upgrade request");
      co_return answered(wrote);
    }
    std::string out = fmt::format("HTTP/{}.{} 101 {}\r\n", resp->version / 10, resp->version % 10,
                                  resp->reason.empty() ? reasonPhrase(101) : resp->reason);
    resp->fields.appendTo(out);
    out.append("\r\n");
    auto wrote = co_await c->writeAll(asio::buffer(out));
    if (!wrote) co_return fail(wrote.error());
    StreamPtr up = std::exchange(kept->c, nullptr);
    std::vector<uint8_t> ahead = kept->br.take();
    kept.reset();
    relayTo = ahead.empty() ? up : std::make_shared<wire::bufConn>(up, std::move(ahead));
    co_return false;
  }

  // A body with no length and no chunking ends when the upstream closes, so the client connection
  // must close as well for the client to find the end.
  bool closeDelimited = !resp->hasLength && !resp->chunked && resp->status != 204 &&
                        resp->status != 304 && req.method != "HEAD";
  removeHopByHop(resp->fields, false);
  bool upstreamClose = resp->wantsClose();
  bool keepAlive = !closeAfter && !upstreamClose && !closeDelimited;
  auto passed = co_await passBody(kept->br, *resp, c.get(), responseHead(*resp, keepAlive),
                                  std::numeric_limits<uint64_t>::max());
  // The upstream is dropped when it failed or will not serve another request.
  if (passed.err || upstreamClose || closeDelimited) kept.reset();
  if (passed.err) co_return fail(passed.err);
  co_return keepAlive;
}

}  // namespace orvo::proxy::inbound

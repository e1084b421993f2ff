/*
 * Opens a TCP tunnel through an HTTP proxy with CONNECT, signing in with Basic or NTLM when the
 * proxy answers 407. tunnel drives up to kMaxRounds rounds: connectRequest builds each request,
 * roundTrip sends it and reads the reply header through a replyReader and replyParser, and the
 * reply's status decides what happens next. A 2xx hands over the connection, any other status
 * except 407 becomes an error from connectStatusError, and a 407 goes through drainBody and then
 * nextAuth. The authState carries the scheme and NTLM step between firstCredentials and nextAuth,
 * and the reader keeps unparsed bytes across rounds and into the tunnel.
 */
#include "proxy/outbound/httpconnect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <memory>
#include <utility>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/http_parser.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/guard.hpp"
#include "proxy/outbound/ntlm.hpp"
#include "proxy/outbound/socks.hpp"
#include "proxy/wire/buf_conn.hpp"

namespace orvo::proxy::outbound {

namespace http = boost::beast::http;

namespace {

// tunnel fails when the round index reaches this value, so at most five CONNECT requests are sent
// per tunnel.
constexpr int kMaxRounds = 5;
// Replies are read through this buffer; a header that does not fit makes it grow up to
// kMaxHeader.
constexpr size_t kReadBuffer = 4096;
// Also the parser's header limit, so a header larger than 64 KiB fails either when the buffer is
// full or in the parser.
constexpr size_t kMaxHeader = 64 * 1024;
// A 407 body longer than this is not read to its end: the connection is dropped instead.
constexpr uint64_t kDrainLimit = 1 << 20;

// Sign-in errors default to code 407, the status that led to them.
base::Error authError(std::string msg, int code = 407) {
  return makeError({.Stage = Stage::Auth, .Code = code, .Msg = std::move(msg)});
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Unlike trimSpaceUnicode, this trims only spaces, tabs, CR and LF. It is used for status texts
// and for comparing comma-separated header tokens.
std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && (isSpaceOrTab(s.front()) || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (isSpaceOrTab(s.back()) || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "^[A-Za-z0-9\-._~+/]+=*$"
bool isToken68(std::string_view s) {
  // Needs at least one token character, followed only by '=' padding. For example "abc==" passes,
  // while "realm=x" fails because 'x' follows the '='. An empty string fails.
  size_t i = 0;
  auto tokenChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
  };
  while (i < s.size() && tokenChar(s[i])) ++i;
  if (i == 0) return false;
  while (i < s.size() && s[i] == '=') ++i;
  return i == s.size();
}

// Splits at the first '='; a piece with no '=' gets an empty value. All leading and trailing
// quotes are stripped, but backslash escapes are not undone. The name is trimmed and lowercased,
// and a repeated name overwrites the earlier value.
void addParam(authChallenge& c, std::string_view piece) {
  auto eq = piece.find('=');
  std::string_view name = piece.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
  value = base::trimSpaceUnicode(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  c.params[base::toLowerUnicode(base::trimSpaceUnicode(name))] = std::string(value);
}

// The pieces of one header line between commas outside double quotes. A quote the line
// never closes is an ordinary character: the commas after it split as any others.
std::vector<std::string_view> splitOutsideQuotes(std::string_view line) {
  // For example, `a="x,y", b` gives `a="x,y"` and ` b`, because the comma inside the quotes does
  // not split.
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t opened = 0;  // where the open quote is
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted && c == '\\') {
      ++i;  // the next character is ordinary
    } else if (c == '"') {
      quoted = !quoted;
      opened = i;
    } else if (c == ',' && !quoted) {
      out.push_back(line.substr(start, i - start));
      start = i + 1;
    }
    // For example, with `a="x,y` the scan reaches the end while quoted and restarts just after the
    // quote. The pieces are then `a="x` and `y`.
    if (quoted && i + 1 >= line.size()) {
      // The end came inside quotes: read on from just after the quote that opened them.
      // No piece was cut since, so only the scan goes back.
      quoted = false;
      i = opened;
    }
  }
  // A line ending in a comma leaves an empty last piece, which parseChallenges skips.
  out.push_back(line.substr(std::min(start, line.size())));
  return out;
}

std::string base64(std::string_view s) {
  return base::base64Encode(s, base::Base64Alphabet::standard, true);
}
std::string base64(const ntlmBytes& b) {
  return base64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

// ---- the wire texts ----

std::vector<authChallenge> parseChallenges(const std::vector<std::string>& lines) {
  // Each piece is classified three ways. A bare word starts a new challenge. A `name=value` whose
  // '=' comes before any space is a parameter of the latest challenge, and it is dropped if there
  // is none yet. A word followed by a space starts a challenge whose rest is token68 data or a
  // first parameter. So `Basic realm="p", charset="UTF-8"` yields one Basic challenge with two
  // params, and `NTLM abc==` yields data "abc==". The scheme keeps its case; nextAuth compares it
  // case-insensitively.
  std::vector<authChallenge> out;
  for (const auto& line : lines) {
    for (std::string_view piece : splitOutsideQuotes(line)) {
      piece = base::trimSpaceUnicode(piece);
      if (piece.empty()) continue;
      size_t ws = piece.find_first_of(" \t");
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos && ws == std::string_view::npos) {
        out.push_back({.scheme = std::string(piece), .data = {}, .params = {}});
      } else if (eq != std::string_view::npos && (ws == std::string_view::npos || eq < ws)) {
        if (!out.empty()) addParam(out.back(), piece);
      } else {
        authChallenge c{.scheme = std::string(piece.substr(0, ws)), .data = {}, .params = {}};
        std::string_view rest = base::trimSpaceUnicode(piece.substr(ws));
        if (isToken68(rest)) {
          c.data = std::string(rest);
        } else {
          addParam(c, rest);
        }
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

// Gives a suffix for error messages, such as " (it offers Basic, NTLM)", or an empty string when
// the proxy offered nothing.
std::string offered(const std::vector<authChallenge>& challenges) {
  if (challenges.empty()) return {};
  std::string out = " (it offers ";
  for (size_t i = 0; i < challenges.size(); ++i) {
    if (i > 0) out += ", ";
    out += challenges[i].scheme;
  }
  return out + ")";
}

// NUL, CR and LF are removed anywhere in the value, so it cannot end its header line or start
// another one.
std::string headerSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\0' && c != '\r' && c != '\n') out.push_back(c);
  }
  return std::string(base::trimSpaceUnicode(out));
}

// Matches whole comma-separated tokens, case-insensitively after ASCII trimming. For example,
// "Upgrade, Keep-Alive" contains "keep-alive", but "keep-alives" does not.
bool headerHasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values) {
    std::string_view rest = v;
    for (;;) {
      auto comma = rest.find(',');
      if (base::equalFoldUnicode(trimASCII(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The target appears both in the request line and in Host. User-Agent is left out when nothing
// remains after cleaning. Credentials arrive already prefixed with their scheme ("Basic …" or
// "NTLM …") and are written unchanged.
std::string connectRequest(std::string_view target, std::string_view userAgent,
                           std::string_view credentials) {
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (std::string ua = headerSafe(userAgent); !ua.empty()) {
    req += fmt::format("User-Agent: {}\r\n", ua);
  }
  if (!credentials.empty()) req += fmt::format("Proxy-Authorization: {}\r\n", credentials);
  // Asks the proxy to keep the connection open, which later auth rounds reuse when drainBody
  // allows it.
  req += "Proxy-Connection: Keep-Alive\r\n\r\n";
  return req;
}

// Falls back to the number when the reason text is empty. 403, 404, 410, 502, 504 and other 5xx
// codes (except 501) are blamed on the destination stage. 405, 501, 400 and other codes below 500
// are blamed on the handshake. Code always keeps the HTTP status.
base::Error connectStatusError(int status, std::string_view statusText) {
  std::string s(trimASCII(statusText));
  if (s.empty()) s = std::to_string(status);
  ErrorFields f{.Stage = Stage::Handshake, .Reason = 0, .Code = status};
  auto set = [&](Stage stage, Reason reason, std::string msg) {
    f.Stage = stage;
    f.Reason = reason;
    f.Msg = std::move(msg);
  };
  if (status == 403) {
    set(Stage::Target, 2, fmt::format("the proxy refused this destination ({})", s));
  } else if (status == 404 || status == 410) {
    set(Stage::Target, 4, fmt::format("the proxy could not find the destination ({})", s));
  } else if (status == 405 || status == 501) {
    set(Stage::Handshake, 1,
        fmt::format("the proxy does not support CONNECT tunnels ({}): it may be a plain HTTP "
                    "proxy",
                    s));
  } else if (status == 400) {
    set(Stage::Handshake, 1, fmt::format("the proxy rejected the CONNECT request ({})", s));
  } else if (status == 502) {
    set(Stage::Target, 4, fmt::format("the proxy could not connect to the destination ({})", s));
  } else if (status == 504) {
    set(Stage::Target, 4,
        fmt::format("the destination did not answer the proxy in time ({})", s));
  } else if (status < 500) {
    set(Stage::Handshake, 1, fmt::format("unexpected reply to CONNECT ({})", s));
  } else {
    set(Stage::Target, 1, fmt::format("the proxy could not connect to the destination ({})", s));
  }
  return makeError(std::move(f));
}

// ---- sign-in ----

std::string firstCredentials(authState& st, const model::Proxy& p) {
  // NTLM opens with the negotiate message and records step 1. Basic sends "user:password" up
  // front, so user "u" with password "p" gives "Basic dTpw". Any other scheme, including the empty
  // one set when there is no user name, sends no Proxy-Authorization.
  if (st.scheme == "ntlm") {
    st.ntlm = 1;
    return "NTLM " + base64(ntlmNegotiate());
  }
  if (st.scheme == "basic") return "Basic " + base64(p.Username + ":" + p.Password);
  return {};
}

// Called after each 407 to produce the next round's credentials, updating st. Only two paths
// continue: a Basic setup that was not chosen explicitly switching to NTLM when the proxy offers
// NTLM but not Basic, and NTLM step 1 producing the authenticate message. Every other case returns
// an error explaining why sign-in stopped.
base::Result<std::string> nextAuth(authState& st, bool isExplicit, const model::Proxy& p,
                                   const std::vector<authChallenge>& challenges) {
  if (p.Username.empty()) {
    return base::fail(
        authError("the proxy requires authentication: enter a user name and password" +
                  offered(challenges)));
  }
  const authChallenge* ntlm = nullptr;
  bool basicOffered = false;
  for (const auto& c : challenges) {
    if (base::equalFoldUnicode(c.scheme, "basic")) basicOffered = true;
    // Only the first NTLM challenge is used when several are sent.
    if (!ntlm && base::equalFoldUnicode(c.scheme, "ntlm")) ntlm = &c;
  }
  if (st.scheme == "basic") {
    if (ntlm && !basicOffered) {
      if (isExplicit) {
        return base::fail(
            authError("the proxy asks for NTLM authentication: set the proxy's authentication "
                      "to NTLM"));
      }
      st.scheme = "ntlm";
      return firstCredentials(st, p);
    }
    // If Basic was offered, or no challenge came at all, the sent credentials were rejected, which
    // is the last error below.
    if (!basicOffered && !challenges.empty()) {
      return base::fail(
          authError("the proxy does not accept Basic authentication" + offered(challenges)));
    }
    return base::fail(authError("authentication failed: check the user name and password"));
  }
  // Step 1 means the negotiate message went out in the previous round, so this 407 should carry
  // the server's challenge as token68 data.
  if (st.scheme == "ntlm" && st.ntlm == 1) {
    if (!ntlm) {
      return base::fail(
          authError("the proxy does not offer NTLM authentication" + offered(challenges)));
    }
    if (ntlm->data.empty()) {
      return base::fail(authError("the proxy did not accept the NTLM negotiation"));
    }
    base::Error bad;
    auto raw = base::base64Decode(ntlm->data, base::Base64Alphabet::standard, true);
    std::optional<ntlmChallenge> ch;
    if (!raw) {
      bad = base::Error::New("illegal base64 data");
    } else {
      auto parsed = parseNTLMChallenge(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
      if (parsed) {
        ch = std::move(*parsed);
      } else {
        bad = parsed.error();
      }
    }
    if (!ch) {
      return base::fail(handshakeError("the proxy sent a malformed NTLM challenge", bad));
    }
    // A fresh 8-byte client challenge is drawn each time, and a failure of the random source ends
    // sign-in.
    std::array<uint8_t, 8> client{};
    if (auto r = base::readSecureRandom(client); !r) {
      return base::fail(makeError({.Stage = Stage::Auth,
                                   .Msg = "cannot generate an NTLM client challenge",
                                   .Err = r.error()}));
    }
    auto [domain, user] = splitNTLMUser(p.Username);
    auto msg = ntlmAuthenticate(*ch, domain, user, p.Password, client,
                                ntlmFileTime(base::wallNow()));
    if (!msg) {
      return base::fail(makeError({.Stage = Stage::Auth,
                                   .Msg = "cannot compute the NTLM response",
                                   .Err = msg.error()}));
    }
    // Step 2 means the authenticate message is out. A further 407 reaches the final error below,
    // since no step 3 exists.
    st.ntlm = 2;
    return "NTLM " + base64(*msg);
  }
  return base::fail(authError("authentication failed: check the user name, password and domain"));
}

// ---- reading replies ----

namespace {

// The buffered reader of one connection to the proxy: what the reply parser has not taken
// stays here for the next round, or for the tunnel's first reads.
class replyReader {
 public:
  // Unread bytes are [start_, end_) of buf_, which starts at kReadBuffer bytes.
  explicit replyReader(base::StreamPtr conn) : conn_(std::move(conn)), buf_(kReadBuffer) {}

  std::span<const uint8_t> data() const { return {buf_.data() + start_, end_ - start_}; }
  size_t buffered() const { return end_ - start_; }
  // Clamped, so consuming more than is buffered just empties the reader.
  void consume(size_t n) { start_ += std::min(n, buffered()); }
  std::vector<uint8_t> rest() const { return {buf_.begin() + start_, buf_.begin() + end_}; }

  // Reads what is there (at least one byte) behind the bytes held.
  base::Task<base::Status> fill() {
    // Compacts unread bytes to the front first, so the buffer only grows when it is truly full. It
    // doubles from 4096 up to 65536 bytes, and at that size a full buffer fails the read.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, buffered());
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxHeader) co_return base::fail("the reply's header is too large");
      buf_.resize(std::min(buf_.size() * 2, kMaxHeader));
    }
    auto n = co_await conn_->readSome(asio::buffer(buf_.data() + end_, buf_.size() - end_));
    if (!n) co_return base::fail(n.error());
    end_ += *n;
    co_return base::ok();
  }

 private:
  base::StreamPtr conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// The reply to a CONNECT request: the status line and the header lines the client reads,
// then (for a 407 only) the body, counted and thrown away.
class replyParser final : public base::BodyCountingParser<false> {
 public:
  replyParser() {
    // The body has no parser limit; drainBody enforces its own kDrainLimit through bodyBytes.
    header_limit(static_cast<std::uint32_t>(kMaxHeader));
    body_limit(boost::none);
  }

  int status = 0;
  int version = 0;
  std::string statusText;
  std::vector<std::string> authenticate;     // Proxy-Authenticate lines
  std::vector<std::string> connection;       // Connection lines
  std::vector<std::string> proxyConnection;  // Proxy-Connection lines

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int v,
                        boost::beast::error_code&) override {
    status = code;
    version = v;
    // For example, 407 with reason "Proxy Authentication Required" gives "407 Proxy Authentication
    // Required", and an empty reason leaves just "407".
    statusText = std::string(trimASCII(fmt::format("{:03d} {}", code, std::string_view(reason))));
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    // Only three header names are kept, compared case-insensitively. Repeated lines are appended
    // in order.
    std::string_view n(name.data(), name.size());
    std::string v(value.data(), value.size());
    if (base::equalFoldUnicode(n, "Proxy-Authenticate")) {
      authenticate.push_back(std::move(v));
    } else if (base::equalFoldUnicode(n, "Connection")) {
      connection.push_back(std::move(v));
    } else if (base::equalFoldUnicode(n, "Proxy-Connection")) {
      proxyConnection.push_back(std::move(v));
    }
  }
  void on_header_impl(boost::beast::error_code&) override {}
};

base::Error beastError(const boost::beast::error_code& ec) {
  return base::Error::New(ec.message());
}

base::Error malformed(base::Error cause) {
  return handshakeError("malformed reply to CONNECT", std::move(cause));
}

// Sends the request and reads the reply's header. ntlmState: the round's NTLM state (in a
// round carrying the negotiate message, silence is the proxy's own fault).
base::Task<base::Result<std::unique_ptr<replyParser>>> roundTrip(base::StreamPtr conn,
                                                                 replyReader* reader,
                                                                 std::string request,
                                                                 int ntlmState) {
  // In an NTLM step-1 round, a timeout on the first read falls through to replyError instead of
  // being blamed on the destination.
  auto sent = co_await conn->writeAll(asio::buffer(request));
  if (!sent) co_return base::fail(handshakeError("cannot send the CONNECT request", sent.error()));

  if (reader->buffered() == 0) {
    auto first = co_await reader->fill();
    if (!first) {
      if (ntlmState != 1 && isTimeout(first.error())) {
        co_return base::fail(
            makeError({.Stage = Stage::Target,
                       .Reason = 4,
                       .Msg = "the proxy did not answer the CONNECT request in time",
                       .Err = first.error()}));
      }
      co_return base::fail(replyError("HTTP", {}, first.error()));
    }
  }
  // The first bytes must start "HTTP/". They are gathered until five are there, or two
  // that already differ (all that guessServer looks at), so that neither the verdict nor
  // the guess depends on how the server's bytes arrive; a read error is left for the
  // parser to report when the bytes so far still fit.
  constexpr std::string_view kPrefix = "HTTP/";
  base::Error pending;
  auto prefixOK = [&] {
    auto d = reader->data();
    size_t n = std::min(d.size(), kPrefix.size());
    return std::memcmp(d.data(), kPrefix.data(), n) == 0;
  };
  // For example, "HT" keeps reading until five bytes are there. "SS" stops at two bytes, since
  // they already differ from the prefix. A single differing byte reads once more.
  while (reader->buffered() < kPrefix.size() && (prefixOK() || reader->buffered() < 2)) {
    auto more = co_await reader->fill();
    if (!more) {
      pending = more.error();
      break;
    }
  }
  // Up to five leading bytes go to guessServer, which names what answered instead of a proxy.
  if (!prefixOK()) {
    auto d = reader->data();
    co_return base::fail(handshakeError("the server is not an HTTP proxy" +
                                        guessServer(d.first(std::min<size_t>(d.size(), 5)))));
  }

  auto p = std::make_unique<replyParser>();
  // Non-eager parsing stops at the end of the header, so later bytes stay in the reader. Those
  // bytes belong to the tunnel after a 2xx, or to drainBody after a 407.
  p->eager(false);
  while (!p->is_header_done()) {
    // Buffered bytes are fed before any pending read error is reported. The error surfaces only
    // once those bytes cannot finish the header, and end of file then means the header was cut
    // short.
    if (!pending && reader->buffered() > 0) {
      boost::beast::error_code ec;
      auto d = reader->data();
      size_t used = p->feed(asio::buffer(d.data(), d.size()), ec);
      reader->consume(used);
      if (!ec) continue;
      if (ec != http::error::need_more) co_return base::fail(malformed(beastError(ec)));
    }
    if (pending) {
      if (base::is(pending, base::ErrEOF())) pending = base::ErrUnexpectedEOF();
      co_return base::fail(malformed(pending));
    }
    auto more = co_await reader->fill();
    if (!more) pending = more.error();
  }
  co_return std::move(p);
}

// Reads a 407's body to its end when the connection can carry the next round: whether it
// can.
base::Task<bool> drainBody(replyParser* p, replyReader* reader) {
  // The connection cannot carry another round in three cases: Connection: close, HTTP/1.0 without
  // keep-alive, or Proxy-Connection: close.
  bool closes = headerHasToken(p->connection, "close") ||
                (p->version < 11 && !headerHasToken(p->connection, "keep-alive")) ||
                headerHasToken(p->proxyConnection, "close");
  if (closes) co_return false;
  // Without chunking or a Content-Length, the body ends only when the connection closes. A
  // Content-Length of 0 still counts as present.
  if (!p->chunked() && !p->content_length()) co_return false;
  p->eager(true);
  for (;;) {
    // A body that reaches 1 MiB makes the connection unusable even when it completed.
    if (p->is_done()) co_return p->bodyBytes < kDrainLimit;
    if (p->bodyBytes >= kDrainLimit) co_return false;
    if (reader->buffered() > 0) {
      boost::beast::error_code ec;
      auto d = reader->data();
      size_t used = p->feed(asio::buffer(d.data(), d.size()), ec);
      reader->consume(used);
      if (!ec) continue;
      if (ec != http::error::need_more) co_return false;
    }
    auto more = co_await reader->fill();
    if (!more) co_return false;
  }
}

}  // namespace

// ---- the dialer ----

httpsDialer::httpsDialer(proxyBase b)
    : proxyDialer(std::move(b)),
      auth_(proxy().Username.empty()   ? std::string()
            : proxy().Auth.empty()     ? std::string("basic")
                                       : base::toLowerUnicode(proxy().Auth)),
      explicit_(!proxy().Auth.empty()) {}

std::shared_ptr<httpsDialer> newHTTPSDialer(proxyBase b) {
  return std::make_shared<httpsDialer>(std::move(b));
}

// CONNECT carries only streams, so UDP is refused.
base::Task<base::Result<PacketConnPtr>> httpsDialer::ListenPacket(base::Call) {
  co_return base::fail(errUDPUnsupported());
}

// The destination is first adjusted for the server by serverTarget, then tunnelled over a freshly
// dialled connection.
base::Task<base::Result<base::StreamPtr>> httpsDialer::dial(
    base::Call call, target t, std::optional<base::TimePoint> hop) const {
  auto forServer = co_await serverTarget(call, std::move(t));
  if (!forServer) co_return base::fail(forServer.error());
  t = std::move(*forServer);
  co_return co_await tunnel(call, hop, nullptr, t.String());
}

// conn may be an existing stream to tunnel over. When it is null, or is dropped after a 407, a new
// connection comes from dialServer. The fail lambda closes whatever connection is current.
base::Task<base::Result<base::StreamPtr>> httpsDialer::tunnel(
    base::Call call, std::optional<base::TimePoint> hop, base::StreamPtr conn,
    std::string targetText) const {
  authState st{.scheme = auth_, .ntlm = 0};
  std::string creds = firstCredentials(st, proxy());
  std::unique_ptr<replyReader> reader;
  if (conn) reader = std::make_unique<replyReader>(conn);
  auto fail = [&](base::Error err) {
    if (conn) conn->close();
    return base::fail(std::move(err));
  };

  for (int round = 0;; ++round) {
    if (round == kMaxRounds) {
      co_return fail(named(name(), Stage::Auth, "",
                           authError("authentication did not complete after several rounds")));
    }
    if (!conn) {
      auto dialed = co_await dialServer(call, hop);
      if (!dialed) co_return base::fail(dialed.error());
      conn = std::move(*dialed);
      reader = std::make_unique<replyReader>(conn);
    }
    std::optional<base::TimePoint> deadline;
    // Only the round carrying the NTLM negotiate message is also bound by the hop deadline.
    if (st.ntlm == 1) deadline = hop;
    Guard g = guard(call, conn, deadline);
    std::string request = connectRequest(targetText, proxy().UserAgent, creds);
    auto reply = co_await roundTrip(conn, reader.get(), std::move(request), st.ntlm);
    if (!reply) {
      base::Error err = g.finish(reply.error());
      co_return fail(named(name(), Stage::Handshake, "", err));
    }
    replyParser& r = **reply;
    if (r.status >= 200 && r.status <= 299) {
      (void)g.finish({});
      base::StreamPtr tunnelConn = conn;
      // Bytes that followed the 2xx header belong to the tunnel, so they are wrapped in front of
      // the connection to be read first.
      if (reader->buffered() > 0)
        tunnelConn = std::make_shared<wire::bufConn>(conn, reader->rest());
      co_return routed(tunnelConn, *conn);
    }
    if (r.status != 407) {
      (void)g.finish({});
      co_return fail(named(name(), Stage::Target, "", connectStatusError(r.status, r.statusText)));
    }
    // The body is drained before the guard finishes, so the drain is covered by the same round's
    // limits.
    bool reusable = co_await drainBody(reply->get(), reader.get());
    (void)g.finish({});
    auto next = nextAuth(st, explicit_, proxy(), parseChallenges(r.authenticate));
    if (!next) co_return fail(named(name(), Stage::Auth, "", next.error()));
    if (!reusable) {
      conn->close();
      conn = nullptr;
      reader.reset();
      // The authenticate message answers a challenge received on this connection, so it cannot be
      // sent over a new one.
      if (st.ntlm == 2) {
        co_return base::fail(named(
            name(), Stage::Auth, "",
            authError("the proxy closed the connection in the middle of NTLM authentication")));
      }
    }
    // Becomes the Proxy-Authorization of the next round, on the same connection or a redialled
    // one.
    creds = std::move(*next);
  }
}

}  // namespace orvo::proxy::outbound

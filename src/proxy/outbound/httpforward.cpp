/*
 * Rewrites an application's HTTP/1.x requests for a forwarding proxy as they are written, and
 * watches the proxy's answers for the outcome of Upgrade requests. Every application write passes
 * through httpForwardConn::writeAll into the shared writeSide's httpForwardMachine under its async
 * mutex. write resets the per-write output, then rewrite walks the states: 0 header, 1
 * Content-Length body, 2 chunk size line, 3 chunk data with its CR LF, 4 trailer, 5 raw. request
 * rebuilds each header with an absolute target and the proxy's own credentials. Reads go through
 * observed, which feeds responseWatch while upgradeFlags.watch is on; a verdict that releases held
 * bytes spawns flushHeld, an empty write that drains them under the same lock.
 */
#include "proxy/outbound/httpforward.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "proxy/outbound/error.hpp"

namespace orvo::proxy::outbound {

namespace {

// Buffers that grew past this for one large write are given back afterwards.
constexpr size_t kKeepCapacity = 64 * 1024;

// Each error is built once, on its first call, and every later failure of that kind returns the
// same object.
const base::Error& errNotHTTP() {
  static const base::Error e = base::Error::New(
      "the client did not send an HTTP request, and an HTTP proxy can only carry HTTP");
  return e;
}
const base::Error& errUnchunkedEncoding() {
  static const base::Error e =
      base::Error::New("request body framing not supported (Transfer-Encoding without chunked)");
  return e;
}
const base::Error& errChunkLineTooLong() {
  static const base::Error e = base::Error::New("HTTP chunk line too long");
  return e;
}
const base::Error& errHeaderTooLarge() {
  static const base::Error e = base::Error::New("HTTP request header too large");
  return e;
}
const base::Error& errFramingLost() {
  static const base::Error e = base::Error::New("HTTP request body framing lost");
  return e;
}
const base::Error& errTooMuchHeld() {
  static const base::Error e =
      base::Error::New("too much data before the proxy answered the Upgrade request");
  return e;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s equals lower (lower-case ASCII) without regard to ASCII case.
bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only s is lowered, so lower must already be lower case: a pattern such as "Host" would never
    // match.
    if (lowerASCII(s[i]) != lower[i]) return false;
  }
  return true;
}

bool startsWithLower(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && equalsLower(s.substr(0, lower.size()), lower);
}

// A number in base 10 or 16 of at most 63 bits: digits and nothing else, no sign.
std::optional<int64_t> parseCount(std::string_view s, int base) {
  uint64_t v = 0;
  // from_chars into an unsigned value refuses a sign or leading blanks; base 16 takes a-f and A-F
  // but no "0x" prefix ("0x1" stops after "0"), and more than 64 bits gives result_out_of_range.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be consumed, so "12 " or "12abc" is refused.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // Capped so the count fits the signed int64_t body counters: "ffffffffffffffff" parses as
  // uint64_t but is refused here.
  if (v > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::span<const uint8_t> asBytes(std::string_view s) {
  // Reinterprets the characters as bytes without copying; the view lives only as long as s does.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

const base::Error& errHTTPSRequested() {
  static const base::Error e = base::Error::New(
      "Client requested HTTPS connection. Please define a separate HTTPS proxy for this.");
  return e;
}

std::string forwardAuthz(std::string_view user, std::string_view password) {
  if (user.empty()) return {};
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  // A user "a" and password "b" give "a:b", encoded as "Basic YTpi".
  return "Basic " + base::base64Encode(plain, base::Base64Alphabet::standard, true);
}

bool isToken(std::string_view s) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Cast to unsigned so bytes from 0x80 up are refused instead of comparing as negative chars.
    if (u < 0x21 || u > 0x7E || kSeparators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

int statusCode(std::string_view header) {
  auto eol = header.find("\r\n");
  // Without CR LF, find gives npos and the whole header is taken as the first line.
  std::string_view line = header.substr(0, eol);
  std::string_view fields[2];
  size_t count = 0;
  size_t i = 0;
  // Only the first two fields are split out: "HTTP/1.1 101 Switching Protocols" gives "HTTP/1.1"
  // and "101", so the code is 101.
  while (i < line.size() && count < 2) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) fields[count++] = line.substr(start, i - start);
  }
  // A second field such as "1010" fails on its length and "20x" fails in the digit loop, both
  // giving 0.
  if (count < 2 || !fields[0].starts_with("HTTP/") || fields[1].size() != 3) return 0;
  int code = 0;
  for (char c : fields[1]) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// ---- the read side's watch ----

bool responseWatch::observe(upgradeFlags& flags, std::span<const uint8_t> bytes) {
  // The search restarts three bytes before the new data, so a terminator split across reads,
  // "\r\n\r" then "\n", is still found.
  size_t from = rbuf_.size() >= 3 ? rbuf_.size() - 3 : 0;
  rbuf_.append(asText(bytes));
  int verdict = 0;
  for (;;) {
    size_t end = rbuf_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      // No header end within kMaxWatched bytes counts as not switched.
      if (rbuf_.size() > kMaxWatched) verdict = 2;
      break;
    }
    int code = statusCode(std::string_view(rbuf_).substr(0, end + 4));
    // An interim 1xx answer is cut off and the search starts again from the buffer's start, since
    // the bytes after it may already hold the final header.
    if (code >= 100 && code <= 199 && code != 101) {
      rbuf_.erase(0, end + 4);  // an interim answer: the final one is still to come
      from = 0;
      continue;
    }
    // Any final status other than 101, including 0 for a line statusCode cannot read, is a
    // refusal.
    verdict = code == 101 ? 1 : 2;
    break;
  }
  if (verdict == 0) return false;
  // Swapping with an empty string frees the buffer's memory, not only its contents.
  std::string().swap(rbuf_);
  flags.watch.store(false);
  flags.verdict.store(verdict);
  // The caller flushes only when bytes are held back; otherwise the next application write finds
  // the verdict itself through takeVerdict.
  return flags.hasHeld.load();
}

// ---- the write side ----

httpForwardMachine::httpForwardMachine(std::string defHost, std::string authz)
    : defHost_(std::move(defHost)), authz_(std::move(authz)) {}

void httpForwardMachine::fail(base::Error err) {
  // Only the first error is kept; later ones are dropped.
  if (!err_) err_ = std::move(err);
}

base::Result<std::span<const uint8_t>> httpForwardMachine::write(std::span<const uint8_t> data) {
  // A stored failure is returned again, and no bytes are looked at.
  if (err_) return base::fail(err_);
  // A buffer grown past kKeepCapacity by an earlier large write is released instead of kept for
  // the whole connection.
  if (out_.capacity() > kKeepCapacity) std::string().swap(out_);
  outOwned_ = false;
  outStart_ = nullptr;
  outLen_ = 0;
  out_.clear();
  // Recorded so emit can tell whether a range lies inside this write's data and can be handed back
  // without a copy.
  in_ = data;
  auto r = rewrite(data);
  // hdr_ is freed only when no header is being collected, since a partial one must survive to the
  // next write.
  if (hdr_.empty() && hdr_.capacity() > kKeepCapacity) std::string().swap(hdr_);
  if (!r) {
    err_ = r.error();
    return base::fail(err_);
  }
  if (outOwned_) return asBytes(out_);
  return std::span<const uint8_t>(outStart_, outLen_);
}

bool httpForwardMachine::takeVerdict(std::string& into) {
  if (!pending_) return false;
  int v = flags_.verdict.load();
  if (v == 0) return false;
  pending_ = false;
  // Only a switch changes the state, to raw; after a refusal the held bytes are read in the
  // current state, so from state 0 they are taken as the next request.
  if (v == 1) st_ = 5;
  into = std::move(held_);
  held_.clear();
  // Cleared once the held bytes have moved out, so a later verdict does not start a flush for
  // nothing.
  flags_.hasHeld.store(false);
  return true;
}

void httpForwardMachine::emit(std::span<const uint8_t> b) {
  if (b.empty()) return;
  // True only for a range that lies wholly inside the current write's data.
  bool inInput = b.data() >= in_.data() && b.data() + b.size() <= in_.data() + in_.size();
  // While the output is still a view of the input, a contiguous range only lengthens it; a body
  // emitted in pieces of one write stays uncopied.
  if (!outOwned_ && inInput) {
    if (outLen_ == 0) {
      outStart_ = b.data();
      outLen_ = b.size();
      return;
    }
    if (outStart_ + outLen_ == b.data()) {
      outLen_ += b.size();
      return;
    }
  }
  // A rebuilt header, held bytes released from storage, or a range that is not contiguous forces
  // the output into out_.
  owned().append(asText(b));
}

std::string& httpForwardMachine::owned() {
  if (!outOwned_) {
    // The view gathered so far is copied first, so the output keeps its order.
    out_.assign(reinterpret_cast<const char*>(outStart_), outLen_);
    outOwned_ = true;
  }
  return out_;
}

base::Status httpForwardMachine::rewrite(std::span<const uint8_t> data) {
  std::span<const uint8_t> cur = data;
  // Held bytes released by a verdict go in front of what is left; they live here.
  std::string storage;
  // Puts released held bytes in front of the rest; cur then points into storage, so emit sees them
  // as outside the input and copies them.
  auto release = [&](std::span<const uint8_t> rest) {
    std::string next;
    if (!takeVerdict(next)) return false;
    next.append(asText(rest));
    storage.swap(next);
    cur = asBytes(storage);
    return true;
  };
  (void)release(cur);
  while (!cur.empty()) {
    switch (st_) {
      case 0: {
        // In state 0 after an Upgrade request, input is held back until the verdict is known.
        if (pending_) {
          if (release(cur)) continue;
          held_.append(asText(cur));
          flags_.hasHeld.store(true);
          if (held_.size() > kMaxHeld) return base::fail(errTooMuchHeld());
          // If the verdict landed before hasHeld was set, observe reported nothing to flush, so
          // this second look keeps the held bytes from waiting for a later write.
          if (release({})) continue;
          return base::ok();
        }
        if (!started_) {
          started_ = true;
          // Only the very first byte of the connection is checked; a TLS handshake record begins
          // with 0x16.
          if (cur[0] == 0x16) return base::fail(errHTTPSRequested());
        }
        size_t prev = hdr_.size();
        size_t end = std::string::npos;
        std::string_view header;
        if (prev == 0) {
          // Nothing collected yet: the header may end inside this write, uncopied.
          std::string_view text = asText(cur);
          end = text.find("\r\n\r\n");
          if (end != std::string::npos) header = text.substr(0, end + 4);
        }
        if (end == std::string::npos) {
          hdr_.append(asText(cur));
          // Searching from three bytes before the appended part finds a terminator split between
          // writes.
          end = hdr_.find("\r\n\r\n", prev >= 3 ? prev - 3 : 0);
          if (end == std::string::npos) {
            if (hdr_.size() > kMaxHeader) return base::fail(errHeaderTooLarge());
            return base::ok();
          }
          header = std::string_view(hdr_).substr(0, end + 4);
        }
        if (header.size() > kMaxHeader) return base::fail(errHeaderTooLarge());
        // The bytes of this write that belong to the header: with 10 bytes collected before and a
        // 50-byte header, 40 are consumed here.
        size_t used = header.size() - prev;
        if (auto st = request(header); !st) return base::fail(st.error());
        hdr_.clear();
        cur = cur.subspan(used);
        break;
      }
      case 1:
      case 3: {
        // States 1 and 3 need a positive count; without one the write fails with errFramingLost.
        if (left_ < 1) return base::fail(errFramingLost());
        // With left_ 5 and 12 bytes in hand, 5 are emitted, the state moves on, and the other 7 go
        // round the loop again.
        size_t n = static_cast<size_t>(std::min<uint64_t>(cur.size(), uint64_t(left_)));
        emit(cur.first(n));
        cur = cur.subspan(n);
        left_ -= static_cast<int64_t>(n);
        // A Content-Length body ends in the header state; chunk data with its CR LF ends at the
        // next size line.
        if (left_ == 0) st_ = st_ == 1 ? 0 : 2;
        break;
      }
      case 2:
      case 4: {
        std::string_view text = asText(cur);
        size_t lf = text.find('\n');
        // No LF yet: the partial line is kept and passed on, and only its length is checked.
        if (lf == std::string::npos) {
          line_.append(text);
          emit(cur);
          if (line_.size() > kMaxChunkLine) return base::fail(errChunkLineTooLong());
          return base::ok();
        }
        line_.append(text.substr(0, lf + 1));
        emit(cur.first(lf + 1));
        cur = cur.subspan(lf + 1);
        std::string_view l = trimBlanks(line_);
        if (st_ == 4) {
          if (l.empty()) st_ = 0;
        } else {
          // Extensions after ';' are ignored: "1a;x=y" gives size 26, so left_ is 28 with the CR
          // LF after the data.
          std::string_view sizeText = trimBlanks(l.substr(0, l.find(';')));
          auto size = parseCount(sizeText, 16);
          if (!size || static_cast<uint64_t>(*size) > kMaxChunkSize) {
            return base::fail(base::errorf("bad chunk size {}", base::quoteClipped(l)));
          }
          if (*size > 0) {
            st_ = 3;
            left_ = *size + 2;
          } else {
            // A zero size starts the trailer, which ends at the first blank line.
            st_ = 4;
          }
        }
        line_.clear();
        break;
      }
      default:  // 5: raw
        // After a switch, bytes pass unchanged.
        emit(cur);
        cur = {};
        break;
    }
  }
  return base::ok();
}

base::Status httpForwardMachine::request(std::string_view header) {
  // The final CR LF CR LF is dropped so the lines below split cleanly.
  std::string_view rest = header.substr(0, header.size() - 4);
  size_t eol = rest.find("\r\n");
  std::string_view first = rest.substr(0, eol);
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
  size_t sp1 = first.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  // The request line needs two spaces: "GET /" is refused as not HTTP.
  if (sp2 == std::string_view::npos) return base::fail(errNotHTTP());
  std::string_view method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = first.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.") || !isToken(method)) return base::fail(errNotHTTP());
  if (equalsLower(method, "connect")) return base::fail(errHTTPSRequested());

  // The header lines: which are kept, and the values that matter here.
  std::string_view host, contentLength, transferEncoding;
  bool hasTransferEncoding = false, hasContentLength = false, upgrade = false;
  // A rebuilt header always goes to the machine's own buffer, so from here the write's output is
  // copied.
  std::string& out = owned();
  size_t startAt = out.size();
  out.append(method).append(" ");
  size_t targetAt = out.size();
  // The target is inserted at targetAt once its absolute form is known, after the Host line has
  // been read.
  out.append(" ").append(version).append("\r\n");
  while (eol != std::string_view::npos) {
    eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    size_t colon = line.find(':');
    std::string_view name = trimBlanks(line.substr(0, colon));
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : trimBlanks(line.substr(colon + 1));
    // The client's own Proxy-Authorization lines are dropped; only the machine's authz is sent.
    if (equalsLower(name, "proxy-authorization")) continue;
    if (equalsLower(name, "host")) {
      host = value;
    } else if (equalsLower(name, "content-length")) {
      contentLength = value;
      hasContentLength = true;
    } else if (equalsLower(name, "transfer-encoding")) {
      transferEncoding = value;
      hasTransferEncoding = true;
    } else if (equalsLower(name, "upgrade")) {
      upgrade = true;
    }
    // Every other line, Host included, is copied as it came; a repeated Host, Content-Length or
    // Transfer-Encoding keeps the value of its last line.
    out.append(line).append("\r\n");
  }
  if (!authz_.empty()) out.append("Proxy-Authorization: ").append(authz_).append("\r\n");
  out.append("\r\n");

  std::string absolute;
  if (target.starts_with("/")) {
    absolute.append("http://").append(host.empty() ? defHost_ : host).append(target);
  } else if (startsWithLower(target, "http://") || target == "*") {
    absolute = target;
  } else if (startsWithLower(target, "https://")) {
    // Trimming at startAt removes the partly written header before failing.
    out.resize(startAt);
    return base::fail(errHTTPSRequested());
  } else {
    out.resize(startAt);
    return base::fail(base::errorf("unsupported request target {}", base::quoteClipped(target)));
  }
  out.insert(targetAt, absolute);

  // The body's framing: Transfer-Encoding wins over Content-Length.
  int next = 0;
  int64_t left = 0;
  if (hasTransferEncoding) {
    std::string_view last = transferEncoding;
    // Only the last coding counts: "gzip, chunked" is accepted, "chunked, gzip" is refused.
    if (auto comma = last.rfind(','); comma != std::string_view::npos)
      last = last.substr(comma + 1);
    if (!equalsLower(trimBlanks(last), "chunked")) return base::fail(errUnchunkedEncoding());
    next = 2;
  } else if (hasContentLength) {
    auto n = parseCount(contentLength, 10);
    if (!n) {
      return base::fail(base::errorf("bad Content-Length {}", base::quoteClipped(contentLength)));
    }
    // A zero length leaves the state at 0, so the next bytes are read as a new request.
    if (*n > 0) {
      next = 1;
      left = *n;
    }
  }
  if (upgrade) {
    // The verdict is reset before the watch is turned on, so an answer to an earlier request
    // cannot settle this one.
    pending_ = true;
    flags_.verdict.store(0);
    flags_.watch.store(true);
  }
  st_ = next;
  left_ = left;
  return base::ok();
}

// ---- the connection ----

namespace {

// Sends the bytes held back for an Upgrade answer once the verdict is in: an empty write
// through the machine, under the write side's lock. Its failure lands in the machine.
base::Task<void> flushHeld(base::Call call, std::shared_ptr<httpForwardConn::writeSide> ws,
                           base::StreamPtr proxyConn) {
  // The lock is bound to call, so a cancelled flush gives up without writing.
  auto g = co_await call.bound(ws->mu.lock());
  if (!g) co_return;
  // An empty write still runs takeVerdict at the start of rewrite, which releases the held bytes.
  auto out = ws->m.write({});
  if (!out || out->empty()) co_return;
  auto sent = co_await call.bound(proxyConn->writeAll(asio::buffer(out->data(), out->size())));
  if (!sent) ws->m.fail(sent.error());
}

}  // namespace

httpForwardConn::httpForwardConn(base::StreamPtr proxyConn, std::string defHost, std::string authz)
    : StreamWrapper(std::move(proxyConn)),
      ws_(std::make_shared<writeSide>(std::move(defHost), std::move(authz))) {}

httpForwardConn::~httpForwardConn() = default;

void httpForwardConn::observed(const uint8_t* p, size_t n) {
  upgradeFlags& flags = ws_->m.flags();
  // A cheap look without the lock skips every read while no Upgrade answer is awaited.
  if (n == 0 || !flags.watch.load()) return;
  bool flush = false;
  {
    std::lock_guard<std::mutex> l(rmu_);
    // Checked again under the lock, since another read may have settled the verdict meanwhile.
    if (!flags.watch.load()) return;
    flush = watch_.observe(flags, std::span<const uint8_t>(p, n));
  }
  // The flush is spawned after the lock is released; it takes the write side's own lock.
  if (flush)
    flushes_.spawn(executor(), "http forward flush", flushHeld(flushes_.call(), ws_, innerPtr()));
}

base::Task<base::Result<size_t>> httpForwardConn::readSome(asio::mutable_buffer buf) {
  auto n = co_await StreamWrapper::readSome(buf);
  if (n) observed(static_cast<const uint8_t*>(buf.data()), *n);
  co_return n;
}

std::optional<base::Result<size_t>> httpForwardConn::tryReadSome(asio::mutable_buffer buf) {
  auto n = StreamWrapper::tryReadSome(buf);
  // Nothing is observed when no read happened or no bytes came.
  if (n && *n) observed(static_cast<const uint8_t*>(buf.data()), **n);
  return n;
}

base::Task<base::Status> httpForwardConn::writeAll(asio::const_buffer buf) {
  // Serializes with flushHeld, so held bytes and new writes reach the proxy in order.
  auto g = co_await ws_->mu.lock();
  if (!g) co_return base::fail(g.error());
  // The deadline is checked only without a stored error, so a stored failure is reported as itself
  // and not as a timeout.
  if (!ws_->m.err() && wdeadline_ && base::Clock::now() >= *wdeadline_) {
    co_return base::fail(base::ErrTimeout());
  }
  auto out =
      ws_->m.write(std::span<const uint8_t>(static_cast<const uint8_t*>(buf.data()), buf.size()));
  if (!out) co_return base::fail(out.error());
  // Nothing to send, for example while bytes are held back for an Upgrade answer.
  if (out->empty()) co_return base::ok();
  auto sent = co_await StreamWrapper::writeAll(asio::buffer(out->data(), out->size()));
  // A failed send leaves the proxy's view of the framing unknown, so the machine stores it for
  // every later write.
  if (!sent) ws_->m.fail(sent.error());
  co_return sent;
}

base::Status httpForwardConn::setWriteDeadline(std::optional<base::TimePoint> t) {
  auto st = StreamWrapper::setWriteDeadline(t);
  // The deadline is recorded only when the inner stream accepted it.
  if (st) wdeadline_ = t;
  return st;
}

// ---- the dialer ----

httpDialer::httpDialer(proxyBase b)
    : proxyDialer(std::move(b)), authz_(forwardAuthz(proxy().Username, proxy().Password)) {}

base::Task<base::Result<PacketConnPtr>> httpDialer::ListenPacket(base::Call) {
  co_return base::fail(errUDPUnsupported());
}

base::Task<base::Result<base::StreamPtr>> httpDialer::dial(
    base::Call call, target t, std::optional<base::TimePoint> hop) const {
  auto conn = co_await dialServer(call, hop);
  if (!conn) co_return base::fail(conn.error());
  // The target's String() becomes the default host for origin-form requests without Host.
  auto fc = std::make_shared<httpForwardConn>(*conn, t.String(), authz_);
  co_return routed(std::move(fc), **conn);
}

}  // namespace orvo::proxy::outbound

/*
 * Builds and inspects dial errors. makeError renders a DialError's text and wraps its cause, so
 * base::is and base::as see below it. ReasonOf and netReason map an error to a SOCKS5 reply code
 * by checking the payload, known shared errors, the first system errno and time-outs in that
 * order. reshapeError rebuilds a wrapped error around a changed DialError, and named uses it to
 * attach a proxy name.
 */
#include "proxy/wire/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace orvo::proxy::wire {

std::string_view stageText(Stage s) {
  switch (s) {
    case Stage::Resolve:
      return "resolve";
    case Stage::Connect:
      return "connect";
    case Stage::TLS:
      return "tls";
    case Stage::Handshake:
      return "handshake";
    case Stage::Auth:
      return "auth";
    case Stage::Target:
      return "target";
  }
  // Reached only for a value outside the enumerators, such as one cast from a raw byte.
  return "unknown";
}

std::string reasonText(Reason r) {
  static constexpr std::string_view kTexts[] = {
      "succeeded",           "general failure",       "connection not allowed by ruleset",
      "network unreachable", "host unreachable",      "connection refused",
      "TTL expired",         "command not supported", "address type not supported",
  };
  // Codes 0 to 8 index the table; 9 gives "unknown error (code 9)", since fmt prints the uint8_t
  // as a number.
  if (r < std::size(kTexts)) return std::string(kTexts[r]);
  return fmt::format("unknown error (code {})", r);
}

// Example: Proxy "hk", empty Msg, Stage TLS and a cause reading "eof" give "hk: tls failed: eof".
std::string DialError::text() const {
  std::string out;
  if (!Proxy.empty()) {
    out += Proxy;
    out += ": ";
  }
  if (!Msg.empty()) {
    out += Msg;
  } else {
    out += stageText(Stage);
    out += " failed";
  }
  if (Err) {
    out += ": ";
    out += Err.message();
  }
  return out;
}

base::Error makeError(ErrorFields f) {
  DialError e(std::move(f));
  std::string text = e.text();
  std::vector<base::Error> causes;
  // The cause becomes the one wrapped cause so base::is and base::as can reach errors below it; a
  // null cause leaves the list empty.
  if (e.Err) causes.push_back(e.Err);
  return base::Error::WithPayload(std::move(text), std::move(e), std::move(causes));
}

base::Error handshakeError(std::string msg, base::Error cause) {
  return makeError({.Stage = Stage::Handshake, .Msg = std::move(msg), .Err = std::move(cause)});
}

const base::Error& errInvalidHost() {
  static const base::Error e = base::Error::New("invalid host name");
  return e;
}
const base::Error& errResolveFailed() {
  static const base::Error e = base::Error::New("name resolution failed");
  return e;
}
const base::Error& errUDPUnsupported() {
  static const base::Error e = base::Error::New("UDP is not supported through this proxy");
  return e;
}
const base::Error& errSetClosed() {
  static const base::Error e = base::Error::New("outbound: the proxy set is closed");
  return e;
}

namespace {

// The first system error number in the tree, depth first.
std::optional<int> firstErrno(const base::Error& err) {
  if (!err) return std::nullopt;
  // Only codes of the system or generic category are taken as errno numbers; an OsError of any
  // other category is passed over and the search goes on into its causes.
  if (auto* p = dynamic_cast<const base::OsError*>(err.payload())) {
    const auto& cat = p->code.category();
    if (cat == boost::system::system_category() || cat == boost::system::generic_category()) {
      return p->code.value();
    }
  }
  for (const auto& c : err.causes()) {
    if (auto n = firstErrno(c)) return n;
  }
  return std::nullopt;
}

// 0 means no closer code, which netReason treats as no match before trying the time-out check.
Reason errnoReason(int n) {
  switch (n) {
    case ENETDOWN:
    case ENETUNREACH:
      return 3;
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return 4;
    case ECONNREFUSED:
      return 5;
    default:
      return 0;
  }
}

}  // namespace

bool isTimeout(const base::Error& err) {
  return base::is(err, base::ErrTimeout()) || base::is(err, base::ErrDeadlineExceeded());
}

bool isRefused(const base::Error& err) { return base::isErrno(err, ECONNREFUSED); }

bool IsProxyFault(const base::Error& err) {
  if (!err) return false;
  // A DialError found through the wraps decides on its own, even when a cancellation is wrapped as
  // well.
  if (auto* e = base::as<DialError>(err)) return e->ProxyFault();
  return !base::is(err, base::ErrCanceled());
}

Reason netReason(const base::Error& err) {
  // Order matters: errno is checked before time-outs, so a time-out wrapping ECONNREFUSED still
  // gives 5, not 4.
  if (base::is(err, errInvalidHost())) return 8;
  if (base::as<DNSError>(err) != nullptr) return 4;
  if (base::is(err, errResolveFailed())) return 4;
  if (auto n = firstErrno(err)) {
    if (Reason r = errnoReason(*n); r != 0) return r;
  }
  if (isTimeout(err)) return 4;
  return 1;
}

Reason ReasonOf(const base::Error& err) {
  if (!err) return 0;
  if (auto* e = base::as<DialError>(err)) {
    // A failure before the target stage reports general failure (1), whatever the cause, even a
    // refused connection to the proxy server.
    if (e->Stage != Stage::Target) return 1;
    // Reason 0 on a target-stage error means derive it from the cause: a wrapped ECONNREFUSED
    // gives 5.
    if (e->Reason != 0) return e->Reason;
  }
  return netReason(err);
}

std::optional<base::Error> reshapeError(
    const base::Error& err,
    const std::function<std::optional<ErrorFields>(const DialError&)>& change) {
  if (!err) return std::nullopt;
  // The payload is tested on this layer only, not through wraps, so the recursion stops at the
  // layer that holds the DialError.
  if (auto* e = dynamic_cast<const DialError*>(err.payload())) {
    auto fields = change(*e);
    if (!fields) return std::nullopt;
    return makeError(std::move(*fields));
  }
  for (size_t i = 0; i < err.causes().size(); ++i) {
    const base::Error& cause = err.causes()[i];
    if (base::as<DialError>(cause) == nullptr) continue;
    // The first cause holding a DialError decides, as it does for base::as.
    if (err.payload() != nullptr) return std::nullopt;
    auto changed = reshapeError(cause, change);
    if (!changed) return std::nullopt;
    std::string text = err.message();
    // The wrapper's text is patched by substring: "dial: tls failed: eof" around a cause renamed
    // to "hk: tls failed: eof" becomes "dial: hk: tls failed: eof"; text that does not contain the
    // cause's message stays unchanged.
    if (auto at = text.find(cause.message()); at != std::string::npos) {
      text.replace(at, cause.message().size(), changed->message());
    }
    std::vector<base::Error> causes = err.causes();
    causes[i] = *changed;
    return base::Error::Wrapping(std::move(text), std::move(causes));
  }
  return std::nullopt;
}

base::Error named(std::string_view proxy, Stage stage, std::string message,
                  const base::Error& err) {
  if (!err) return {};
  auto renamed = reshapeError(err, [&](const DialError& e) -> std::optional<ErrorFields> {
    // An already named DialError is left alone, which makes reshape decline; named then wraps it,
    // so "b" ends up in front of the inner "a: ..." text.
    if (!e.Proxy.empty()) return std::nullopt;
    ErrorFields copy = e;
    copy.Proxy = std::string(proxy);
    return copy;
  });
  if (renamed) return *renamed;
  // Only a non-empty message gets the suffix; an empty one makes text() show "<stage> failed" with
  // no suffix.
  if (!message.empty() && isTimeout(err)) message += " (timed out)";
  return makeError(
      {.Proxy = std::string(proxy), .Stage = stage, .Msg = std::move(message), .Err = err});
}

}  // namespace orvo::proxy::wire

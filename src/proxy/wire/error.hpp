// The dial error model the dialers build and the local port reads: every dialer's failure
// is a base::Error carrying a DialError payload (the proxy at fault, the stage of the dial,
// a SOCKS5 reply code), and any dial error maps to the SOCKS5 reply code the local proxy
// server answers with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace orvo::proxy::wire {

// Where a dial failed.
enum class Stage : uint8_t {
  Resolve,    // the proxy server's own host name did not resolve
  Connect,    // no connection to the proxy server, or a group none of whose members worked
  TLS,        // the TLS handshake with the proxy server failed
  Handshake,  // the proxy protocol exchange failed
  Auth,       // the proxy refused or failed to complete authentication
  Target,     // the proxy, or the direct path, failed to reach the destination itself
};

// "resolve", "connect", "tls", "handshake", "auth", "target".
std::string_view stageText(Stage s);

// A SOCKS5 reply code (RFC 1928).
using Reason = uint8_t;

// "succeeded", "general failure", ... and "unknown error (code N)" past 8.
std::string reasonText(Reason r);

// The fields of an outbound dial error, in order.
struct ErrorFields {
  std::string Proxy{};  // display name of the proxy or group at fault; may be empty
  wire::Stage Stage = wire::Stage::Connect;
  wire::Reason Reason = 0;  // 0: derive the reply code from the cause
  int Code = 0;             // the status the proxy answered with, if any
  std::string Msg{};        // a sentence for the user; may be empty
  base::Error Err{};        // the cause, or null
};

// The payload of an outbound dial error. Build the error with makeError(); find it again
// with base::as<DialError>(err), also through wraps.
struct DialError : base::ErrorPayload, ErrorFields {
  explicit DialError(ErrorFields f) : ErrorFields(std::move(f)) {}

  // "<Proxy>: <Msg or '<stage> failed'>: <Err>", the parts that are empty left out.
  std::string text() const;
  // Whether the proxy is to blame: every stage but "target".
  bool ProxyFault() const { return Stage != wire::Stage::Target; }
};

// The error that carries the fields: its text is DialError::text() and it wraps Err.
base::Error makeError(ErrorFields f);
// A failure of the handshake stage: the message and its cause, no proxy name yet.
base::Error handshakeError(std::string msg, base::Error cause = {});

// Shared error values, compared with base::is(); each made on first use.
const base::Error& errInvalidHost();     // "invalid host name"
const base::Error& errResolveFailed();   // "name resolution failed"
const base::Error& errUDPUnsupported();  // "UDP is not supported through this proxy"
const base::Error& errSetClosed();       // "outbound: the proxy set is closed"

// Whether the error is or wraps a socket time-out ("i/o timeout") or a call's deadline.
bool isTimeout(const base::Error& err);
// Whether the error is or wraps ECONNREFUSED.
bool isRefused(const base::Error& err);

// The proxy's fault: false for no error; a DialError's ProxyFault; otherwise true
// unless the error is or wraps the cancellation of a call.
bool IsProxyFault(const base::Error& err);

// The SOCKS5 reply code for a dial error: 0 for none; for a DialError, 1 unless its
// stage is "target", then its Reason, else netReason of the whole error; otherwise
// netReason.
Reason ReasonOf(const base::Error& err);

// The reply code a network error deserves: 8 invalid host, 4 unresolvable name, 3/4/5 by
// the system error number, 4 for a time-out, else 1.
Reason netReason(const base::Error& err);

// Puts a proxy's name on a handshake failure. A DialError without a name in the tree gets
// this name (its stage and message kept); anything else is wrapped in a new DialError of
// this stage and message (" (timed out)" appended to a message when the error is a
// time-out).
base::Error named(std::string_view proxy, Stage stage, std::string message, const base::Error& err);

// Rebuilds err with its first DialError (the one base::as finds) replaced by the
// fields that change gives for it; the layers that wrap it keep their text, with the new
// error's text in place of the old. nullopt when err holds no DialError, when change
// declines (nullopt), or when a layer above it carries a payload and cannot be rebuilt.
std::optional<base::Error> reshapeError(
    const base::Error& err,
    const std::function<std::optional<ErrorFields>(const DialError&)>& change);

// The payload for a failed name lookup of the system resolver (its text reads
// "lookup <host>: <reason>").
struct DNSError : base::ErrorPayload {
  DNSError(std::string h, int c) : host(std::move(h)), code(c) {}
  std::string host;
  int code = 0;  // the getaddrinfo code
};

}  // namespace orvo::proxy::wire

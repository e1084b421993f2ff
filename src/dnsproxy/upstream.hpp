// DNS upstream servers: NewUpstream turns one configured address into an Upstream that
// exchanges one query for one answer over UDP (TCP when the answer is truncated), TCP or
// TLS, and the pieces the transports share: dialling a server's addresses, binding a call
// to a connection, the error mapping, answer matching, padding and the TLS settings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/dns.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/stream.hpp"
#include "base/tls.hpp"
#include "dnsproxy/address.hpp"
#include "dnsproxy/http.hpp"

namespace orvo::dnsproxy {

class bootstrap;

// "timed out": the exchange's time ran out, or a connection deadline passed.
const base::Error& ErrTimedOut();
// "truncated response": a UDP answer had TC set (Exchange then asks over TCP).
const base::Error& ErrTruncated();
// "upstream closed": a stream upstream was closed.
const base::Error& ErrUpstreamClosed();

// How an upstream reaches its server: always an IP address and port, never a name. Both
// connect within the call.
struct DialFunc {
  // A TCP connection.
  std::function<base::Task<base::Result<base::StreamPtr>>(base::Call, base::AddrPort)> stream;
  // A UDP socket connected to the address: each write one datagram, each read one datagram
  // from there; its read deadline ends a read in progress.
  std::function<base::Task<base::Result<base::PacketConnPtr>>(base::Call, base::AddrPort)>
      datagram;

  explicit operator bool() const { return stream && datagram; }
};

// The system's sockets, TCP keep-alive every 30 s.
DialFunc systemDial();

struct UpstreamOptions {
  // The servers that resolve the upstream's host name (parseBootstrapServer's grammar),
  // asked in order; empty: kBuiltinBootstrap (bootstrap.hpp).
  std::vector<std::string> Bootstrap{};
  // The limit of one Exchange and of one bootstrap lookup; zero or less: 5 s.
  base::Duration Timeout{};
  // DNS over HTTPS sends GET requests instead of POST.
  bool UseGET = false;
  // Empty: systemDial().
  DialFunc Dial{};
  // DNS over HTTPS sends its requests through it instead of a transport of its own (no TLS
  // settings and no pins of the upstream's then).
  HTTPTransportPtr HTTPTransport{};
  // The base TLS settings of DNS over TLS and of the DoH transport, copied (server name,
  // version, session cache and pins are set on the copy).
  std::optional<base::TlsClientConfig> TLSConfig{};
  // A bootstrap resolver, with its cache, to use instead of one made for this upstream.
  std::shared_ptr<bootstrap> sharedBootstrap{};
};

// One DNS server.
class Upstream {
 public:
  virtual ~Upstream() = default;
  // The address as configured, secrets replaced by "xxxxx".
  virtual std::string Address() const = 0;
  // Closes the idle connections; a stream upstream takes no exchange afterwards.
  virtual void Close() = 0;
  // The answer to query (which is not changed), or the error. Any number at once, from any
  // loop.
  virtual base::Task<base::Result<base::dns::Message>> Exchange(base::Call call,
                                                                base::dns::Message query) = 0;
};
using UpstreamPtr = std::shared_ptr<Upstream>;

// The upstream for an address (parseUpstream's grammar and errors).
base::Result<UpstreamPtr> NewUpstream(std::string_view address, UpstreamOptions options);

// ---- what the transports share ----

// A connection and the address it went to.
template <class Conn>
struct dialed {
  Conn conn;
  base::AddrPort addr;
};

// The dial function of an upstream and its TCP twin, and the bootstrap resolver of its host
// name (null when the address gives the IP).
struct dialer {
  DialFunc dial;
  std::shared_ptr<bootstrap> boot;

  // The server's addresses (without any, the bootstrap's for its host: "bootstrap lookup of
  // %s: %w" when that fails) tried in order: while more than one is left, each try has the
  // time left divided by the addresses left (3 s without a deadline), the last the call's
  // own; no further try once the call has ended; every failure joined when all fail.
  base::Task<base::Result<dialed<base::StreamPtr>>> dialStream(
      base::Call call, std::shared_ptr<const upstreamSpec> spec) const;
  base::Task<base::Result<dialed<base::PacketConnPtr>>> dialDatagram(
      base::Call call, std::shared_ptr<const upstreamSpec> spec) const;
};

// The error an exchange reports: ErrTimedOut once the call's deadline passed, the call's
// own error when it was cancelled; while it runs, ErrTimedOut for a connection deadline
// (base::ErrTimeout) and any other error unchanged.
base::Error ctxErr(const base::Call& call, const base::Error& err);

// The full response code of an answer: the header's four bits and the OPT record's
// extension.
unsigned rcodeOf(const base::dns::Message& m);

// Whether answer answers query: one question each, of the same type and class, names equal
// but for letter case; an answer without a question only when its code is not NOERROR.
bool questionMatches(const base::dns::Message& query, const base::dns::Message& answer);

// A copy of query with an OPT record (payload 1232 when it had none) whose Padding option,
// the only one, brings the packed length to a multiple of 128 bytes.
base::Result<base::dns::Message> withPadding(const base::dns::Message& query);

// The TLS settings of an upstream: a copy of base (empty settings without one) for
// serverName, TLS 1.2 at least, an 8-session cache unless base has one, and with pins, a
// connection check (after base's own) that one certificate matches (verifyPins).
base::Result<std::shared_ptr<const base::TlsClientContext>> newTLSConfig(
    const std::optional<base::TlsClientConfig>& base, const std::string& serverName,
    const std::vector<std::string>& pins);

// Accepts when the SHA-256 of the DER TBSCertificate of a presented certificate, or else of
// one of the verified chain, equals a pin of 32 bytes.
base::Error verifyPins(const std::vector<std::string>& pins, const base::TlsPeerChains& chains);

}  // namespace orvo::dnsproxy

// What every proxy dialer shares: the route tag on the connections it returns, the display
// name and server address of a proxy, the TLS settings of the connection to the server,
// and proxyBase, the common part with the steps every protocol client takes in the same
// order (begin, resolve here when the proxy must not see names, reach the server, record
// the outcome, tag the route).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/tls.hpp"
#include "proxy/model/profile.hpp"
#include "proxy/outbound/dialer.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/outbound/target.hpp"

namespace orvo::proxy::outbound {

// ---- routes ----

// A connection tagged with its route: the display names of the nodes it went through,
// outermost group first, then the chain, then the proxies from the first hop to the last.
// Everything else is the inner connection's; inner() gives it (NetConn).
class routedConn final : public base::StreamWrapper {
 public:
  routedConn(base::StreamPtr inner, std::vector<std::string> route)
      : StreamWrapper(std::move(inner)), route_(std::move(route)) {}

  const std::vector<std::string>& Route() const { return route_; }
  const base::StreamPtr& innerStream() const { return innerPtr(); }
  // The route changes no byte: a relay may move them around this layer.
  int spliceFd() override { return innerPtr()->spliceFd(); }

 private:
  std::vector<std::string> route_;
};

// A routedConn of s with route; a routedConn given is unwrapped first, so a routedConn
// never holds another.
base::StreamPtr withRoute(base::StreamPtr s, std::vector<std::string> route);

// The route of a dialled connection, looked for through at most 16 layers (s and up to 15
// inner ones): a copy of the first route found, or nullopt (none found, or the layers used
// up).
std::optional<std::vector<std::string>> RouteOf(const base::Stream* s);

// ---- names ----

// "SOCKS5", "HTTPS", ... of a proxy type ("SOCKS4A" for socks4 with socks4a set); an
// unknown type in upper case.
std::string displayKind(const model::Proxy& p);
// The label, or "proxy <serverAddr> <kind>".
std::string ProxyName(const model::Proxy& p);
// The host without one leading "[" and one trailing "]".
std::string bareHost(const model::Proxy& p);
// "host:port" of the proxy server, an IPv6 host in brackets.
std::string serverAddr(const model::Proxy& p);

// ---- TLS to the proxy server ----

// A pinned fingerprint: the SHA-256 of the certificate in hex, with or without ":", " "
// and "-" between the digits and a "sha256/" or "SHA256/" prefix.
base::Result<std::array<uint8_t, 32>> parseFingerprint(std::string_view text);

// The TLS client settings of a proxy: none (null) when it has no tls record and force is
// false. Server name, ALPN and roots from the record and roots; a fingerprint replaces
// every other check of the certificate; else insecure skips verification. Fails on a
// malformed fingerprint.
base::Result<std::shared_ptr<const base::TlsClientContext>> tlsConfig(
    std::shared_ptr<const base::CertPool> roots, bool force, const model::Proxy& p);

// The sentence for a failed TLS handshake with a proxy.
std::string tlsMessage(const base::Error& err);

// ---- proxyBase ----

// The start of a dial: its bounded call, the step that releases it, the destination and
// the per-hop deadline. The release step runs when this is destroyed (or earlier by hand),
// once; run record() before it, as a released call reads as cancelled.
struct dialStart {
  dialStart() = default;
  dialStart(dialStart&&) noexcept = default;
  dialStart& operator=(dialStart&&) noexcept = default;
  ~dialStart() { release(); }
  void release() {
    if (auto f = std::exchange(releaseFn, nullptr)) f();
  }

  base::Call call;
  base::Call::CancelFn releaseFn;
  outbound::target target;
  std::optional<base::TimePoint> hop;
};

// The common part of every proxy dialer, filled when the set builds the proxy and only
// read afterwards; any number of dials use it at once.
class proxyBase {
 public:
  // tlsConf: the TLS settings of the connection to the server (tlsConfig), or null.
  proxyBase(SetCorePtr s, model::Proxy p, DialerPtr fwd,
            std::shared_ptr<const base::TlsClientContext> tlsConf = nullptr);

  const std::string& name() const { return name_; }
  const model::Proxy& proxy() const { return p_; }
  const SetCorePtr& set() const { return s_; }
  const DialerPtr& forwarder() const { return fwd_; }
  // Whether this proxy's own dials feed the health table: the forwarder is direct.
  bool tracked() const { return track_; }
  const std::string& server() const { return server_; }
  const std::shared_ptr<const base::TlsClientContext>& tlsSettings() const { return tlsConf_; }

  // Takes the per-hop deadline, bounds the call by the set's connect time-out, and checks
  // the set, the network and the address. Errors: errSetClosed() unchanged; a DialError of stage
  // "target" with reason 7 (network) or 8 (address).
  base::Result<dialStart> begin(const base::Call& call, std::string_view network,
                                std::string_view address) const;
  // False only when sendHostname is present and false.
  bool sendHostname() const;
  // A host-name target looked up on this computer: its first IPv4 address, else (unless
  // ipv4Only) its first other one. An address target is returned unchanged.
  base::Task<base::Result<target>> localName(base::Call call, target t, bool ipv4Only) const;
  // The target as the proxy server is to get it: a host name looked up on this computer
  // (localName, any family) when sendHostname is false, else unchanged.
  base::Task<base::Result<target>> serverTarget(base::Call call, target t) const;
  // The connection to the proxy server through the forwarder, TLS negotiated when set; the
  // hop deadline bounds this step only.
  base::Task<base::Result<base::StreamPtr>> dialServer(base::Call call,
                                                       std::optional<base::TimePoint> hop) const;
  // The Error for a failure of the forwarder to reach the server.
  base::Error connectError(const base::Error& err) const;
  // Reports the outcome of a dial to the health table: only when tracked, never for a
  // cancelled call, never for a destination's fault (stage "target").
  void record(const base::Call& call, const base::Error& err) const;
  // The connection handed back: conn tagged with server's route followed by this proxy.
  base::StreamPtr routed(base::StreamPtr conn, const base::Stream& serverConn) const;
  // Where datagrams go for a UDP relay address a server announced: the proxy's own host in
  // place of an unspecified address, or of a private one that the proxy's host is not.
  std::string relayHost(const target& relay) const;
  // Whether the forwarder carries UDP.
  bool fwdUDP() const;

 private:
  SetCorePtr s_;
  model::Proxy p_;
  std::string name_;
  DialerPtr fwd_;
  bool track_;
  std::string server_;
  std::shared_ptr<const base::TlsClientContext> tlsConf_;
};

// A proxy dialer: the dial sequence of every protocol around the protocol's own dial
// (begin, dial, record, release). A protocol implements dial() and the Dialer operations
// that differ (ListenPacket, SupportsUDP).
class proxyDialer : public Dialer, public proxyBase {
 public:
  explicit proxyDialer(proxyBase b) : proxyBase(std::move(b)) {}

  base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call, std::string network,
                                                        std::string address) final;
  std::string Name() const override { return name(); }

  // The protocol's dial to t with the bounded call: reach the server (dialServer with the
  // hop deadline), speak the protocol, and give the routed connection. Closes what it
  // opened on failure.
  virtual base::Task<base::Result<base::StreamPtr>> dial(
      base::Call call, target t, std::optional<base::TimePoint> hop) const = 0;
};

}  // namespace orvo::proxy::outbound

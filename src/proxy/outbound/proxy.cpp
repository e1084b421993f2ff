/*
 * Gathers what every proxy dialer shares: route tagging of connections, a proxy's display name and
 * address, and the TLS context toward the proxy server with optional SHA-256 pinning. A dial
 * enters through proxyDialer::DialContext, where begin checks that the set is open, checks the
 * network and target, and bounds the call. The subclass's dial then uses dialServer to reach the
 * proxy through the forwarder, adding TLS when configured. It uses serverTarget and localName to
 * decide whether the target name goes to the proxy or is resolved here. Finally, record feeds the
 * outcome to the health table.
 */
#include "proxy/outbound/proxy.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/netaddr.hpp"
#include "base/text.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/error.hpp"

namespace orvo::proxy::outbound {

// ---- routes ----

base::StreamPtr withRoute(base::StreamPtr s, std::vector<std::string> route) {
  // An already routed stream is unwrapped first, so a new route replaces the old one instead of
  // nesting inside it.
  if (auto* r = dynamic_cast<routedConn*>(s.get())) s = r->innerStream();
  return std::make_shared<routedConn>(std::move(s), std::move(route));
}

std::optional<std::vector<std::string>> RouteOf(const base::Stream* s) {
  // The walk down inner() stops after 16 layers, which bounds the search on long chains of
  // wrappers.
  constexpr int kLayers = 16;
  for (int i = 0; i < kLayers && s != nullptr; ++i) {
    // The first routedConn found, the outermost one, gives the route.
    if (const auto* r = dynamic_cast<const routedConn*>(s)) return r->Route();
    s = s->inner();
  }
  return std::nullopt;
}

// ---- names ----

std::string displayKind(const model::Proxy& p) {
  const std::string& t = p.Type;
  if (t == "socks4") return p.SOCKS4A ? "SOCKS4A" : "SOCKS4";
  if (t == "socks5") return "SOCKS5";
  if (t == "https") return "HTTPS";
  if (t == "http") return "HTTP";
  if (t == "shadowsocks") return "Shadowsocks";
  if (t == "trojan") return "Trojan";
  if (t == "ssh") return "SSH";
  // Any other type is shown upper-cased; for example, "foo" becomes "FOO".
  std::string up = t;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

std::string ProxyName(const model::Proxy& p) {
  if (!p.Label.empty()) return p.Label;
  return "proxy " + serverAddr(p) + " " + displayKind(p);
}

std::string bareHost(const model::Proxy& p) {
  std::string_view h = p.Host;
  // A host given as "[::1]" comes back as "::1"; either bracket alone is also dropped.
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return std::string(h);
}

std::string serverAddr(const model::Proxy& p) {
  return base::joinHostPort(bareHost(p), std::to_string(p.Port));
}

// ---- TLS to the proxy server ----

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Compares every byte of both, without stopping at the first difference.
bool sameDigest(const unsigned char* a, const std::array<uint8_t, 32>& b) {
  return CRYPTO_memcmp(a, b.data(), b.size()) == 0;
}

}  // namespace

base::Result<std::array<uint8_t, 32>> parseFingerprint(std::string_view text) {
  std::string s(base::trimSpaceUnicode(text));
  // The separators ':', ' ' and '-' are removed anywhere, so "AB:CD..." and "ab cd..." both parse;
  // the prefix is looked at only after that.
  std::erase_if(s, [](char c) { return c == ':' || c == ' ' || c == '-'; });
  std::string_view v = s;
  // Either letter case of the prefix is accepted; after stripping, exactly 64 hex digits must
  // remain.
  if (v.starts_with("sha256/")) v.remove_prefix(7);
  if (v.starts_with("SHA256/")) v.remove_prefix(7);
  auto bad = [&] {
    return base::errorf(
        "TLS fingerprint must be the SHA-256 of the certificate in hex (64 hex digits), got {}",
        base::quote(text));
  };
  std::array<uint8_t, 32> out{};
  if (v.size() != 64) return base::fail(bad());
  for (size_t i = 0; i < 32; ++i) {
    int hi = hexValue(v[2 * i]);
    int lo = hexValue(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::fail(bad());
    // Each pair of digits is one byte, high nibble first; for example, "3f" gives 0x3F.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

base::Result<std::shared_ptr<const base::TlsClientContext>> tlsConfig(
    std::shared_ptr<const base::CertPool> roots, bool force, const model::Proxy& p) {
  // A null context, not an error, means plain TCP to the proxy; force asks for TLS even without a
  // TLS record, using default settings.
  if (!p.TLS && !force) return std::shared_ptr<const base::TlsClientContext>();
  model::TLS rec = p.TLS.value_or(model::TLS{});
  base::TlsClientConfig cfg;
  // The server name defaults to the proxy host without brackets.
  cfg.serverName = rec.ServerName.empty() ? bareHost(p) : rec.ServerName;
  cfg.alpn = rec.ALPN.value_or(std::vector<std::string>{});
  cfg.roots = std::move(roots);
  if (!rec.Fingerprint.empty()) {
    auto pin = parseFingerprint(rec.Fingerprint);
    if (!pin) return base::fail(pin.error());
    // A pin takes precedence, and Insecure is consulted only when no fingerprint is set. The check
    // hashes the leaf's bytes as given and reports the actual hash on a mismatch, so it can be
    // copied into the configuration.
    cfg.verifyPeer = [pin = *pin](std::span<const uint8_t> leaf) -> base::Error {
      if (leaf.empty()) return base::Error::New("the proxy sent no certificate");
      unsigned char md[SHA256_DIGEST_LENGTH];
      SHA256(leaf.data(), leaf.size(), md);
      if (sameDigest(md, pin)) return {};
      std::string hex;
      for (unsigned char c : md) hex += fmt::format("{:02x}", c);
      return base::errorf(
          "the proxy's certificate (SHA-256 {}) does not match the pinned fingerprint", hex);
    };
  } else if (rec.Insecure) {
    cfg.insecure = true;
  }
  auto ctx = base::TlsClientContext::make(std::move(cfg));
  if (!ctx) return base::fail(ctx.error());
  return *ctx;
}

std::string tlsMessage(const base::Error& err) {
  if (const auto* t = base::as<base::TlsError>(err)) {
    switch (t->kind) {
      case base::TlsFailure::recordHeader:
        return "the proxy did not answer with TLS (is TLS really enabled on the proxy?)";
      case base::TlsFailure::unknownAuthority:
        return "the proxy's certificate is not trusted (self-signed? pin its fingerprint or "
               "allow insecure TLS)";
      case base::TlsFailure::hostnameMismatch:
        return "the proxy's certificate is for another name (check the TLS server name)";
      case base::TlsFailure::invalidCertificate:
        return "the proxy's certificate is invalid or expired";
      case base::TlsFailure::other:
        break;
    }
  }
  // Failures with no specific kind fall through to the timeout test, then to a generic message.
  if (isTimeout(err)) return "the TLS handshake with the proxy timed out";
  return "the TLS handshake with the proxy failed";
}

// ---- proxyBase ----

proxyBase::proxyBase(SetCorePtr s, model::Proxy p, DialerPtr fwd,
                     std::shared_ptr<const base::TlsClientContext> tlsConf)
    : s_(std::move(s)),
      p_(std::move(p)),
      name_(ProxyName(p_)),
      fwd_(std::move(fwd)),
      track_(dynamic_cast<const directDialer*>(fwd_.get()) != nullptr),
      server_(serverAddr(p_)),
      tlsConf_(std::move(tlsConf)) {}

base::Result<dialStart> proxyBase::begin(const base::Call& call, std::string_view network,
                                         std::string_view address) const {
  dialStart st;
  // hopDeadline reads the caller's call before bound() may add ConnectTimeout.
  st.hop = hopDeadline(call);
  auto [bounded, release] = s_->bound(call);
  st.call = std::move(bounded);
  st.releaseFn = std::move(release);
  // A closed set fails before the network or the target is examined.
  if (auto open = s_->checkOpen(); !open) return base::fail(open.error());
  if (auto net = checkNetwork(network); !net) {
    return base::fail(makeError(
        {.Proxy = name_, .Stage = Stage::Target, .Reason = 7, .Msg = net.error().message()}));
  }
  auto t = parseTarget(address);
  if (!t) {
    return base::fail(makeError(
        {.Proxy = name_, .Stage = Stage::Target, .Reason = 8, .Msg = t.error().message()}));
  }
  st.target = std::move(*t);
  return st;
}

bool proxyBase::sendHostname() const { return p_.SendHostname.value_or(true); }

base::Task<base::Result<target>> proxyBase::serverTarget(base::Call call, target t) const {
  // IP targets always pass through; a domain is resolved locally only when SendHostname is set to
  // false.
  if (!t.isDomain() || sendHostname()) co_return t;
  co_return co_await localName(std::move(call), std::move(t), false);
}

base::Task<base::Result<target>> proxyBase::localName(base::Call call, target t,
                                                      bool ipv4Only) const {
  if (!t.isDomain()) co_return t;
  auto found = co_await s_->base()->LookupHost(call, t.host);
  if (!found) {
    co_return base::fail(makeError({.Proxy = name_,
                                    .Stage = Stage::Target,
                                    .Reason = 4,
                                    .Msg = "cannot resolve " + t.host + " on this computer",
                                    .Err = found.error()}));
  }
  std::optional<base::Addr> chosen;
  for (const auto& a : *found) {
    if (a.is4() || a.is4In6()) {
      chosen = a.unmap();
      break;
    }
    if (!ipv4Only && !chosen) chosen = a.withZone("");
  }
  if (!chosen) {
    // With ipv4Only, a non-empty answer holding only IPv6 addresses gets its own message; an empty
    // answer reads as unresolvable.
    if (ipv4Only && !found->empty()) {
      co_return base::fail(makeError({.Proxy = name_,
                                      .Stage = Stage::Target,
                                      .Reason = 8,
                                      .Msg = "SOCKS4 doesn't support IPv6 addresses (" + t.host +
                                             " has only IPv6 addresses)"}));
    }
    co_return base::fail(
        makeError({.Proxy = name_,
                   .Stage = Stage::Target,
                   .Reason = 4,
                   .Msg = "cannot resolve " + t.host + " on this computer: no addresses"}));
  }
  co_return target{.host = {}, .addr = *chosen, .port = t.port};
}

base::Task<base::Result<base::StreamPtr>> proxyBase::dialServer(
    base::Call call, std::optional<base::TimePoint> hop) const {
  base::Call::CancelFn cancel = [] {};
  // hop, when given, tightens the call for the connect and the TLS handshake only; cancel releases
  // that child on each path before returning.
  if (hop) std::tie(call, cancel) = call.withDeadline(*hop);
  std::string network = "tcp";
  auto conn = co_await fwd_->DialContext(call, network, server_);
  if (!conn) {
    cancel();
    co_return base::fail(connectError(conn.error()));
  }
  if (!tlsConf_) {
    cancel();
    co_return std::move(*conn);
  }
  auto tls = co_await base::tlsClient(call, *conn, tlsConf_);
  cancel();
  if (!tls) {
    (*conn)->close();
    co_return base::fail(makeError({.Proxy = name_,
                                    .Stage = Stage::TLS,
                                    .Msg = tlsMessage(tls.error()),
                                    .Err = tls.error()}));
  }
  co_return base::StreamPtr(std::move(*tls));
}

base::Error proxyBase::connectError(const base::Error& err) const {
  ErrorFields f{.Proxy = name_, .Stage = Stage::Connect, .Err = err};
  // When the forwarder is not a direct dialer, the message names the forwarder instead of
  // classifying the socket error.
  if (!track_) {
    f.Msg = "cannot reach the proxy server " + server_ + " through " + fwd_->Name();
  } else if (base::is(err, errResolveFailed())) {
    f.Stage = Stage::Resolve;
    f.Msg = "cannot resolve the proxy server's address " + p_.Host;
  } else if (isRefused(err)) {
    f.Msg = "the proxy server " + server_ +
            " refused the connection (is it running, and is the port right?)";
  } else if (isTimeout(err)) {
    f.Msg = "the proxy server " + server_ + " did not answer (timed out)";
  } else if (Reason r = netReason(err); r == 3) {
    f.Msg = "the network to the proxy server " + server_ + " is unreachable";
  } else if (r == 4) {
    f.Msg = "the proxy server " + server_ + " is unreachable";
  } else {
    f.Msg = "cannot connect to the proxy server " + server_;
  }
  return makeError(std::move(f));
}

// Only proxies dialled directly feed the health table. Cancelled calls and errors not blamed on
// the proxy are ignored, while a success (empty err) is observed too.
void proxyBase::record(const base::Call& call, const base::Error& err) const {
  if (!track_) return;
  if (base::is(call.err(), base::ErrCanceled())) return;
  if (err && !IsProxyFault(err)) return;
  s_->health().observe(p_.ID, err);
}

base::StreamPtr proxyBase::routed(base::StreamPtr conn, const base::Stream& serverConn) const {
  // The route is the server connection's route, if any, with this proxy appended; for example,
  // ["A"] through B gives ["A", "B"].
  auto route = RouteOf(&serverConn).value_or(std::vector<std::string>{});
  route.push_back(name_);
  return withRoute(std::move(conn), std::move(route));
}

namespace {

bool isLocalAddr(const base::Addr& a) {
  base::Addr u = a.unmap();
  return u.isPrivate() || u.isLoopback() || u.isLinkLocalUnicast();
}

}  // namespace

std::string proxyBase::relayHost(const target& relay) const {
  if (relay.isDomain()) return relay.String();
  std::string host = bareHost(p_);
  std::string port = std::to_string(relay.port);
  if (relay.addr.isUnspecified()) return base::joinHostPort(host, port);
  if (isLocalAddr(relay.addr)) {
    auto proxyIP = base::parseAddr(host);
    if (!proxyIP || !isLocalAddr(*proxyIP)) return base::joinHostPort(host, port);
  }
  return relay.String();
}

bool proxyBase::fwdUDP() const { return fwd_->SupportsUDP(); }

base::Task<base::Result<base::StreamPtr>> proxyDialer::DialContext(base::Call call,
                                                                   std::string network,
                                                                   std::string address) {
  auto st = begin(call, network, address);
  if (!st) co_return base::fail(st.error());
  auto conn = co_await dial(st->call, st->target, st->hop);
  // record sees the bounded call, so its cancellation state is the one checked.
  record(st->call, conn ? base::Error() : conn.error());
  co_return conn;
}

}  // namespace orvo::proxy::outbound

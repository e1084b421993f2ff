/*
 * Builds upstreams from an address string and holds the helpers they share. NewUpstream parses the
 * address, picks the timeout, dial functions and bootstrap resolver, and makes a plain, stream
 * (TCP or TLS) or DoH upstream according to the protocol. dialer resolves the host through the
 * bootstrap when the spec has no IPs, then tries the addresses in order, sharing the remaining
 * time among them. The remaining helpers check answers against queries, pad queries to a block
 * size, map call errors to timeouts, and build TLS contexts that can require pinned certificates.
 */
#include "dnsproxy/upstream.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstring>

#include "base/socket_stream.hpp"
#include "base/udp.hpp"
#include "dnsproxy/bootstrap.hpp"
#include "dnsproxy/upstream_doh.hpp"
#include "dnsproxy/upstream_plain.hpp"

namespace orvo::dnsproxy {

using namespace std::chrono_literals;
using base::Call;
using base::Error;
using base::fail;
using base::Result;
using base::Task;
namespace dns = base::dns;

namespace {

// Used by NewUpstream when options.Timeout is zero or negative.
constexpr base::Duration kDefaultTimeout = 5s;
constexpr std::chrono::seconds kKeepAlive{30};
// A try's share of the time when the call has no deadline.
constexpr base::Duration kTryWithoutDeadline = 3s;
// The UDP payload size put in the OPT record that withPadding adds when a query has none.
constexpr uint16_t kPaddedPayload = 1232;
constexpr size_t kPaddingBlock = 128;
// Capacity of the TLS session cache newTLSConfig creates when the given config has none.
constexpr size_t kSessionCacheSize = 8;

// When turning on keep-alive fails, the connected socket is closed before the error is returned.
Task<Result<base::StreamPtr>> systemStream(Call call, base::AddrPort to) {
  auto s = co_await base::connectTcp(call, to.toEndpoint<boost::asio::ip::tcp>());
  if (!s) co_return fail(s.error());
  if (auto k = base::setKeepAlive((*s)->socket(), kKeepAlive); !k) {
    (*s)->close();
    co_return fail(base::wrapf(k.error(), "dial tcp {}", to.toString()));
  }
  co_return base::StreamPtr(*s);
}

// UDP needs no handshake, so the call goes unused; the socket is made on the coroutine's executor.
Task<Result<base::PacketConnPtr>> systemDatagram(Call, base::AddrPort to) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto c = base::dialUdp(ex, to);
  if (!c) co_return fail(c.error());
  co_return base::PacketConnPtr(*c);
}

template <class Conn>
using dialOne = std::function<Task<Result<Conn>>(Call, base::AddrPort)>;

// One try of dialSpec: with left addresses still to try (this one included), its share
// of the time.
template <class Conn>
Task<Result<Conn>> tryAddress(Call call, base::AddrPort to, size_t left, dialOne<Conn> one) {
  // The last address gets all the time left, with no timeout of its own.
  if (left == 1) co_return co_await one(call, to);
  base::Duration share = kTryWithoutDeadline;
  // Example: 9s left with 3 addresses gives 3s; if that try fails early, the next gets half of
  // what then remains. Without a deadline, every try except the last gets 3s.
  if (auto d = call.deadline()) share = (*d - base::Clock::now()) / static_cast<int64_t>(left);
  auto [tryCall, cancel] = call.withTimeout(share);
  auto conn = co_await one(tryCall, to);
  // Ends the child timeout once the try is over.
  cancel();
  co_return conn;
}

template <class Conn>
Task<Result<dialed<Conn>>> dialSpec(Call call, std::shared_ptr<const upstreamSpec> spec,
                                    std::shared_ptr<bootstrap> boot, dialOne<Conn> one) {
  // looked keeps a looked-up list alive while ips points into it.
  addrList looked;
  const std::vector<base::Addr>* ips = &spec->ips;
  if (ips->empty()) {
    if (!boot) co_return fail(base::errorf("cannot resolve {}: no bootstrap servers", spec->host));
    auto got = co_await boot->lookup(call, spec->host);
    if (!got) co_return fail(base::wrapf(got.error(), "bootstrap lookup of {}", spec->host));
    looked = std::move(*got);
    ips = looked.get();
  }
  uint16_t port = 0;
  // from_chars leaves port at 0 when the text is not a number.
  std::from_chars(spec->port.data(), spec->port.data() + spec->port.size(), port);
  std::vector<Error> errs;
  for (size_t i = 0; i < ips->size(); ++i) {
    base::AddrPort to((*ips)[i], port);
    auto conn = co_await tryAddress(call, to, ips->size() - i, one);
    if (conn) co_return dialed<Conn>{std::move(*conn), to};
    errs.push_back(conn.error());
    // A try that ran out of its own share moves on to the next address; only the end of the
    // caller's call stops the loop.
    if (call.done()) break;
  }
  // Every try's error is joined, so the result shows why each address failed.
  co_return fail(base::join(errs));
}

}  // namespace

const Error& ErrTimedOut() {
  static const Error e = Error::New("timed out");
  return e;
}

const Error& ErrTruncated() {
  static const Error e = Error::New("truncated response");
  return e;
}

const Error& ErrUpstreamClosed() {
  static const Error e = Error::New("upstream closed");
  return e;
}

DialFunc systemDial() { return DialFunc{systemStream, systemDatagram}; }

Task<Result<dialed<base::StreamPtr>>> dialer::dialStream(
    Call call, std::shared_ptr<const upstreamSpec> spec) const {
  return dialSpec<base::StreamPtr>(std::move(call), std::move(spec), boot, dial.stream);
}

Task<Result<dialed<base::PacketConnPtr>>> dialer::dialDatagram(
    Call call, std::shared_ptr<const upstreamSpec> spec) const {
  return dialSpec<base::PacketConnPtr>(std::move(call), std::move(spec), boot, dial.datagram);
}

// Builds the extended rcode: the OPT record's extended bits go above the header's four. Example:
// header 0 with extendedRcode 1 gives 16.
unsigned rcodeOf(const dns::Message& m) {
  unsigned code = m.header.rcode;
  for (const auto& r : m.additionals) {
    if (r.type == dns::kTypeOPT) code |= unsigned{dns::edns(r).extendedRcode} << 4;
  }
  return code;
}

// A call that has ended takes precedence over err: its deadline becomes ErrTimedOut and any other
// reason is returned as is. Otherwise only a base timeout is mapped.
Error ctxErr(const Call& call, const Error& err) {
  if (Error e = call.err()) return base::is(e, base::ErrDeadlineExceeded()) ? ErrTimedOut() : e;
  if (base::is(err, base::ErrTimeout())) return ErrTimedOut();
  return err;
}

bool questionMatches(const dns::Message& query, const dns::Message& answer) {
  // An answer without a question is accepted only as an error response, meaning any rcode except
  // success.
  if (answer.questions.empty()) return rcodeOf(answer) != dns::kRcodeSuccess;
  if (query.questions.size() != 1 || answer.questions.size() != 1) return false;
  const auto& q = query.questions.front();
  const auto& a = answer.questions.front();
  return q.type == a.type && q.cls == a.cls && q.name.equalFold(a.name);
}

// Works on a copy. Adds an OPT record when the query has none, and drops any earlier padding
// option so the length is measured without it.
Result<dns::Message> withPadding(const dns::Message& query) {
  dns::Message m = query;
  auto opt = std::find_if(m.additionals.begin(), m.additionals.end(),
                          [](const dns::Record& r) { return r.type == dns::kTypeOPT; });
  if (opt == m.additionals.end()) {
    m.additionals.push_back(dns::optRecord(dns::Edns{.udpSize = kPaddedPayload}));
    opt = std::prev(m.additionals.end());
  }
  auto* data = std::get_if<dns::OptData>(&opt->data);
  if (!data) data = &opt->data.emplace<dns::OptData>();
  std::erase_if(data->options,
                [](const dns::Option& o) { return o.code == dns::kOptionPadding; });
  auto length = dns::packedLength(m);
  if (!length) return fail(length.error());
  // The 4 bytes are the padding option's code and length. Example: a packed length of 100 gives
  // (128 - 104 % 128) % 128 = 24 zero bytes, for 128 bytes in all; an exact multiple adds none.
  size_t pad = (kPaddingBlock - (*length + 4) % kPaddingBlock) % kPaddingBlock;
  data->options.push_back(dns::Option{dns::kOptionPadding, std::vector<uint8_t>(pad, 0)});
  return m;
}

Result<std::shared_ptr<const base::TlsClientContext>> newTLSConfig(
    const std::optional<base::TlsClientConfig>& base, const std::string& serverName,
    const std::vector<std::string>& pins) {
  // Starts from the caller's config or the defaults, sets the server name, raises the minimum
  // version to TLS 1.2, and adds a session cache when there is none.
  base::TlsClientConfig cfg = base.value_or(base::TlsClientConfig{});
  cfg.serverName = serverName;
  cfg.minVersion = std::max(cfg.minVersion, TLS1_2_VERSION);
  if (!cfg.sessionCache) cfg.sessionCache = std::make_shared<base::TlsSessionCache>(kSessionCacheSize);
  if (!pins.empty()) {
    // With pins, any verifier already set runs first, and the pin check runs only if that verifier
    // passes.
    cfg.verifyConnection = [previous = cfg.verifyConnection,
                            pins](const base::TlsPeerChains& chains) -> Error {
      if (previous) {
        if (Error e = previous(chains)) return e;
      }
      return verifyPins(pins, chains);
    };
  }
  return base::TlsClientContext::make(std::move(cfg));
}

Error verifyPins(const std::vector<std::string>& pins, const base::TlsPeerChains& chains) {
  // Hashes each certificate's DER-encoded TBS part with SHA-256 and compares the digest to every
  // pin; the DER buffer i2d_re_X509_tbs allocates is freed after hashing.
  auto matches = [&](X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_re_X509_tbs(cert, &der);
    if (n <= 0) return false;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(n), digest);
    OPENSSL_free(der);
    return std::any_of(pins.begin(), pins.end(), [&](const std::string& pin) {
      return pin.size() == sizeof digest && std::memcmp(pin.data(), digest, sizeof digest) == 0;
    });
  };
  // A single match in either the presented or the verified certificates is enough.
  if (std::any_of(chains.presented.begin(), chains.presented.end(), matches) ||
      std::any_of(chains.verified.begin(), chains.verified.end(), matches)) {
    return {};
  }
  return Error::New("no certificate in the server's chain matches the stamp's certificate hashes");
}

Result<UpstreamPtr> NewUpstream(std::string_view address, UpstreamOptions options) {
  auto spec = parseUpstream(address);
  if (!spec) return fail(spec.error());
  base::Duration timeout = options.Timeout > base::Duration::zero() ? options.Timeout : kDefaultTimeout;
  auto d = std::make_shared<dialer>();
  d->dial = options.Dial ? std::move(options.Dial) : systemDial();
  auto shared = std::make_shared<const upstreamSpec>(std::move(*spec));
  // A shared bootstrap is used as given. Otherwise one is built only when the spec has no IPs,
  // from options.Bootstrap, or from kBuiltinBootstrap when that list is empty.
  if (options.sharedBootstrap) {
    d->boot = std::move(options.sharedBootstrap);
  } else if (shared->ips.empty()) {
    std::vector<std::string> servers = std::move(options.Bootstrap);
    if (servers.empty()) servers.assign(kBuiltinBootstrap.begin(), kBuiltinBootstrap.end());
    auto boot = newBootstrap(servers, d->dial, timeout, [] { return base::Clock::now(); });
    if (!boot) return fail(boot.error());
    d->boot = std::move(*boot);
  }
  switch (shared->proto) {
    case proto::udp:
      return UpstreamPtr(std::make_shared<plainUpstream>(shared, d, timeout));
    case proto::tcp:
      // Plain TCP uses streamUpstream with a null TLS context.
      return UpstreamPtr(std::make_shared<streamUpstream>(shared, d, nullptr, timeout));
    case proto::tls: {
      auto tls = newTLSConfig(options.TLSConfig, shared->host, shared->pins);
      if (!tls) return fail(tls.error());
      return UpstreamPtr(std::make_shared<streamUpstream>(shared, d, *tls, timeout));
    }
    // Any other protocol goes to the DoH upstream, along with the caller's transport, GET choice
    // and TLS config.
    default:
      return UpstreamPtr(newDoHUpstream(shared, d, timeout, options.UseGET,
                                        std::move(options.HTTPTransport), options.TLSConfig));
  }
}

}  // namespace orvo::dnsproxy

/*
 * Runs a step-by-step diagnostic of one proxy. It builds a Set holding only that proxy, then works
 * through the resolve, connect, TLS, handshake, target, HTTP, UDP and throughput steps, recording
 * each as a Step in a Report. checker holds the state the steps share: the connection in use
 * (conn_), which each step replaces with its secured, tunnelled or cipher stream; the resolved
 * addresses; and the first failure's summary and advice. begin gives each step its own
 * Timeout-limited call, and end records the outcome and releases that call. finish turns the
 * recorded steps into the verdict and the latency.
 */
#include "proxy/outbound/check.hpp"

#include <fmt/format.h>

#include <array>

#include "base/clock.hpp"
#include "base/dns.hpp"
#include "base/http1.hpp"
#include "base/random.hpp"
#include "base/scope_exit.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "proxy/outbound/build.hpp"
#include "proxy/outbound/conn.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/guard.hpp"
#include "proxy/outbound/httpconnect.hpp"
#include "proxy/outbound/httpforward.hpp"
#include "proxy/outbound/probe.hpp"
#include "proxy/outbound/shadowsocks.hpp"
#include "proxy/outbound/socks.hpp"
#include "proxy/outbound/ssh.hpp"
#include "proxy/outbound/trojan.hpp"

namespace orvo::proxy::outbound {

namespace {

using namespace std::chrono_literals;

// What a check uses where its options leave a value out. Public services: no test reaches
// them.
struct checkDefaults {
  std::string_view target;     // a public HTTPS site
  std::string_view httpURL;    // a plain-HTTP URL that answers 204
  std::string_view dnsServer;  // a public resolver
  std::string_view dnsName;    // a well-known name
};
constexpr checkDefaults kCheckDefaults{
    .target = "www.cloudflare.com:443",
    .httpURL = kDefaultTestURL,
    .dnsServer = "1.1.1.1:53",
    .dnsName = "example.com",
};

// The throughput download stops counting body bytes once this many have arrived, and it reports at
// most this many.
constexpr int64_t kDefaultDownloadBytes = 1048576;
// Each step's own limit when the options' Timeout is zero or negative.
constexpr std::chrono::nanoseconds kDefaultStepTimeout = 10s;

// The step titles. end and skip use them as Step names, finish finds the connect step by kConnect,
// and a failure's summary begins with the title.
constexpr std::string_view kResolve = "Resolve proxy host";
constexpr std::string_view kConnect = "Connect to proxy";
constexpr std::string_view kTLS = "TLS";
constexpr std::string_view kHandshake = "Handshake and authentication";
constexpr std::string_view kTarget = "Connect to target";
constexpr std::string_view kHTTP = "HTTP request";
constexpr std::string_view kUDP = "UDP";
constexpr std::string_view kThroughput = "Throughput";

// Advice that is the same whatever the error.
std::function<std::string(const base::Error&)> fixedAdvice(std::string_view text) {
  // The view is captured, not copied, so text must outlive the advice; every caller passes a
  // string literal.
  return [text](const base::Error&) { return std::string(text); };
}

// Truncates toward zero: 1999999 ns gives 1.
int64_t wholeMS(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The display name of a proxy type alone (SOCKS4 with or without SOCKS4a), "" for a type
// outside the kinds.
std::string kindName(const std::string& type) {
  // displayKind reads a whole proxy, so one with only Type set is built for it.
  if (!isProxyKind(type)) return {};
  model::Proxy p;
  p.Type = type;
  return displayKind(p);
}

}  // namespace

// Fills each empty or non-positive option. HTTPURL gets a default only for an "http" proxy, which
// has no target step and is tested by its HTTP request; a Timeout of 0 becomes 10 s.
CheckOptions CheckOptions::withDefaults(std::string_view proxyType) const {
  CheckOptions o = *this;
  if (o.Target.empty()) o.Target = kCheckDefaults.target;
  if (o.HTTPURL.empty() && proxyType == "http") o.HTTPURL = kCheckDefaults.httpURL;
  if (o.DNSServer.empty()) o.DNSServer = kCheckDefaults.dnsServer;
  if (o.DNSName.empty()) o.DNSName = kCheckDefaults.dnsName;
  if (o.DownloadBytes <= 0) o.DownloadBytes = kDefaultDownloadBytes;
  if (o.Timeout <= 0ns) o.Timeout = kDefaultStepTimeout;
  return o;
}

// A DialError's own Msg is preferred to the error's message. Its cause is appended in parentheses
// only when the text doesn't already contain it: Msg "the tunnel to x:443 does not carry data"
// with cause "EOF" gives "... (EOF)".
std::string explain(const base::Error& err) {
  const auto* d = base::as<DialError>(err);
  if (d == nullptr) return err.message();
  std::string msg = d->Msg.empty() ? err.message() : d->Msg;
  if (d->Err) {
    std::string cause = d->Err.message();
    if (msg.find(cause) == std::string::npos) msg += " (" + cause + ")";
  }
  return msg;
}

// Up to 1048575 prints as bytes or KB, so 1048575 gives "1024.0 KB" and 1048576 gives "1.0 MB";
// 1536 gives "1.5 KB" and 1023 gives "1023 bytes".
std::string formatBytes(int64_t n) {
  if (n > 1048575) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} bytes", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
}

std::string joinAddrs(const std::vector<base::Addr>& addrs) {
  // An empty list reads "no addresses", so a detail never ends with nothing after the arrow.
  if (addrs.empty()) return "no addresses";
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out += ", ";
    out += a.toString();
  }
  return out;
}

// ---- DNS over a datagram socket ----

base::Result<std::vector<uint8_t>> dnsQuestion(uint16_t id, std::string_view name) {
  // Builds a recursive A/IN query for name with one trailing dot dropped; a name the codec rejects
  // fails with the name quoted.
  auto bad = [&] { return base::fail(base::errorf("bad DNS name {}", base::quote(name))); };
  std::string_view bare = name;
  if (bare.ends_with('.')) bare.remove_suffix(1);
  // The codec takes "" and "." as the root; a question for it would be no name at all.
  if (bare.empty()) return bad();
  auto parsed = base::dns::parseName(bare);
  if (!parsed) return bad();
  base::dns::Message m;
  m.header.id = id;
  m.header.recursionDesired = true;
  m.questions.push_back({std::move(*parsed), base::dns::kTypeA, base::dns::kClassIN});
  return base::dns::pack(m);
}

base::Result<dnsAnswer> parseDNSAnswer(std::span<const uint8_t> msg, uint16_t id) {
  // Rejects, before unpacking, what cannot be our reply: anything shorter than a header, an id
  // (first two bytes, big-endian) other than ours, or the QR bit (top bit of the third byte)
  // clear.
  if (msg.size() < base::dns::kHeaderLength || ((msg[0] << 8) | msg[1]) != id ||
      (msg[2] & 0x80) == 0) {
    return base::fail(base::Error::New("not the answer"));
  }
  base::dns::UnpackOptions opts;
  opts.keepRecordsBeforeFault = true;
  auto m = base::dns::unpack(msg, opts);
  if (!m) return base::fail(base::Error::New("truncated DNS message"));
  dnsAnswer out;
  out.rcode = m->header.rcode;
  for (const auto& r : m->answers) {
    // Only A records with a valid address count; records of any other type in the answer section
    // are passed over.
    if (r.type != base::dns::kTypeA) continue;
    if (auto a = r.address(); a.isValid()) out.addrs.push_back(a);
  }
  return out;
}

base::Task<base::Result<std::vector<base::Addr>>> udpDNSQuery(base::Call call, PacketConnPtr pc,
                                                              base::PacketAddr server,
                                                              std::string name) {
  // Sends the query up to three times. Each wait lasts at most 1 s and never runs past the call's
  // deadline, or 5 s from now when the call has none. Datagrams that aren't our answer are
  // ignored; the first matching reply ends the query, and a non-zero rcode fails it.
  std::array<uint8_t, 2> idBytes{};
  // A random id lets parseDNSAnswer tell our reply from other datagrams on the socket.
  base::secureRandomBytes(idBytes);
  const auto id = static_cast<uint16_t>((idBytes[0] << 8) | idBytes[1]);
  auto query = dnsQuestion(id, name);
  if (!query) co_return base::fail(query.error());
  const base::TimePoint overall = call.deadline().value_or(base::Clock::now() + 5s);
  (void)pc->setReadDeadline(overall);
  std::array<uint8_t, 2048> buf{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto w = co_await pc->writeTo(asio::buffer(*query), server); !w) {
      co_return base::fail(base::wrap(w.error(), "sending the DNS query failed"));
    }
    (void)pc->setReadDeadline(std::min(base::Clock::now() + 1s, overall));
    for (;;) {
      auto got = co_await call.bound(pc->readFrom(asio::buffer(buf)));
      if (!got) {
        // Only a read time-out, with the call still live and time left, leads to a resend.
        // Cancellation, the overall deadline or any other read error ends the query.
        if (isTimeout(got.error()) && !call.err() && base::Clock::now() < overall) break;
        co_return base::fail(base::wrap(got.error(), "no DNS answer came back through the proxy"));
      }
      auto answer = parseDNSAnswer(std::span<const uint8_t>(buf.data(), got->size), id);
      if (!answer) continue;  // not the answer, or cut short: wait for the next datagram
      if (answer->rcode != 0) {
        co_return base::fail(
            base::errorf("the DNS server answered with error code {}", answer->rcode));
      }
      co_return std::move(answer->addrs);
    }
  }
  // Reached only when all three attempts timed out.
  co_return base::fail(base::Error::New("no DNS answer came back through the proxy"));
}

// ---- download ----

base::Task<downloadResult> download(base::Call call, base::StreamPtr stream, std::string url,
                                    std::shared_ptr<const base::CertPool> roots, int64_t limit) {
  // Sends one HTTP/1.1 GET over stream, after a TLS handshake when the scheme is https, and
  // measures the body: the bytes counted up to limit, and the time from the end of the response
  // head. Errors go into out.err together with what had arrived, and a non-200 status fails before
  // any body is timed.
  downloadResult out;
  auto u = base::parseUrl(url);
  if (!u) {
    out.err = u.error();
    co_return out;
  }
  if (u->scheme == "https") {
    base::TlsClientConfig cfg;
    cfg.serverName = std::string(u->hostname());
    cfg.alpn = {"http/1.1"};
    cfg.roots = std::move(roots);
    auto ctx = base::TlsClientContext::make(std::move(cfg));
    if (!ctx) {
      out.err = ctx.error();
      co_return out;
    }
    auto secured = co_await base::tlsClient(call, stream, *ctx);
    if (!secured) {
      out.err = secured.error();
      co_return out;
    }
    stream = std::move(*secured);
  }
  // "Connection: close" lets the end of the stream end a body that has no length.
  std::string req =
      base::http1Request("GET", requestURI(url), u->host,
                         {{"User-Agent", std::string(kProbeUserAgent)}, {"Connection", "close"}});
  if (auto w = co_await stream->writeAll(asio::buffer(req)); !w) {
    out.err = w.error();
    co_return out;
  }
  base::http1ResponseParser p(false);
  std::array<char, 4096> buf{};
  size_t have = 0;
  std::optional<base::TimePoint> bodyStart;
  auto received = [&] { return static_cast<int64_t>(p.bodyBytes); };
  for (;;) {
    // Feed what is buffered; what the parser cannot take yet stays at the front.
    boost::beast::error_code bad;
    // feedAll reports how many bytes it took; the rest moves to the front, so the next read
    // appends after it.
    size_t used = p.feedAll(asio::buffer(buf.data(), have), bad);
    if (bad) {
      out.err = base::Error::New(bad.message());
      out.bytes = std::min(received(), limit);
      if (bodyStart) out.elapsed = base::Clock::now() - *bodyStart;
      co_return out;
    }
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
    // The body clock starts only once the head is complete, so neither TLS nor the wait for the
    // head counts toward throughput.
    if (p.is_header_done() && !bodyStart) {
      if (p.status != 200) {
        out.err = base::errorf("HTTP {}", p.status);
        co_return out;
      }
      bodyStart = base::Clock::now();
    }
    // Stops at the end of the message or once limit body bytes have arrived. With limit 1048576, a
    // 10 MB file stops after about 1 MB, and bytes is capped at limit even if a read carried a
    // little more.
    if (p.is_done() || (bodyStart && received() >= limit)) break;
    // A full buffer with nothing taken by the parser means the head alone exceeds the buffer.
    if (have == buf.size()) {
      out.err = base::Error::New("the response head does not fit in 4096 bytes");
      co_return out;
    }
    auto n = co_await stream->readSome(asio::buffer(buf.data() + have, buf.size() - have));
    if (!n) {
      // At EOF the parser is told the stream ended, so a body without a length ends cleanly there.
      // If the head had finished but the body clock hadn't started, the loop goes round once more
      // so the status check runs.
      if (base::is(n.error(), base::ErrEOF())) {
        boost::beast::error_code ec;
        p.put_eof(ec);
        if (!ec && p.is_header_done()) {
          if (!bodyStart) continue;  // a head that ended with the stream: judged above
          break;
        }
        // EOF inside the head, or a body the parser still counts as incomplete.
        out.err = base::ErrUnexpectedEOF();
      } else {
        out.err = n.error();
      }
      out.bytes = std::min(received(), limit);
      if (bodyStart) out.elapsed = base::Clock::now() - *bodyStart;
      co_return out;
    }
    have += *n;
  }
  out.bytes = std::min(received(), limit);
  out.elapsed = base::Clock::now() - *bodyStart;
  co_return out;
}

// ---- the checker ----

// The state of one check, private to one call of Check.
class checker {
 public:
  // An empty ID becomes "check" so the one-proxy Set has a key for Get. Defaults are applied for
  // the proxy's type before Target is copied into the report.
  checker(BasePtr base, model::Proxy proxy, CheckOptions opts)
      : base_(std::move(base)), proxy_(std::move(proxy)), opts_(std::move(opts)) {
    if (proxy_.ID.empty()) proxy_.ID = "check";
    opts_ = opts_.withDefaults(proxy_.Type);
    report_.Proxy = ProxyName(proxy_);
    report_.Type = proxy_.Type;
    report_.Target = opts_.Target;
  }

  base::Task<void> run(base::Call call);
  Report finish();

 private:
  // A step under way: its call (the check's, limited to Timeout) and when it began.
  struct running {
    base::Call call;
    // Ends the step's timed call; end calls it once and clears it.
    base::Call::CancelFn release;
    base::TimePoint start;
  };
  using Advice = std::function<std::string(const base::Error&)>;

  running begin(const base::Call& call) const;
  // Records the step's outcome (a detail or an error, explained); the first failure's
  // advice and summary are kept. Whether the step passed.
  bool end(running& r, std::string_view title, const base::Result<std::string>& outcome,
           const Advice& advice);
  void skip(std::string_view title, std::string detail);
  void add(Step s) { report_.Steps.push_back(std::move(s)); }
  void firstFailure(std::string summary, std::string recommendation);

  base::Task<void> steps(base::Call call);
  base::Task<base::Result<std::string>> resolve(base::Call call, std::string host);
  base::Task<base::Result<std::string>> connect(base::Call call);
  base::Task<base::Result<std::string>> tls(base::Call call);
  // The handshake and target steps of the proxy's kind: whether the run goes on.
  base::Task<bool> handshakeAndTarget(base::Call call);
  base::Task<base::Result<std::string>> socks5Handshake(base::Call call);
  base::Task<base::Result<std::string>> sshHandshake(base::Call call);
  // The target step around the kind's opener.
  base::Task<bool> targetStep(base::Call call, target t);
  base::Task<base::Status> open(base::Call call, target t);
  base::Task<base::Result<std::string>> reachTarget(base::Call call, target t,
                                                    base::TimePoint start);
  void foldHandshake();
  base::Task<base::Result<std::string>> httpRequest(base::Call call);
  base::Task<base::Result<std::string>> udpTest(base::Call call);
  base::Task<base::Result<std::string>> throughput(base::Call call);
  base::Task<void> closeAll();

  std::string connectAdvice(const base::Error& err) const;
  std::string authRecommendation(const base::Error& err) const;
  std::string targetRecommendation(const std::string& target, const base::Error& err) const;
  std::string httpAdvice(const base::Error& err) const;

  BasePtr base_;
  model::Proxy proxy_;
  CheckOptions opts_;
  Report report_;

  // The one-proxy set built by run; closeAll closes it.
  std::shared_ptr<Set> set_;
  DialerPtr node_;
  // Null when node_ isn't a proxyDialer; then no step runs.
  proxyDialer* typed_ = nullptr;  // the proxy's client, within node_
  std::vector<base::Addr> addrs_;
  // Replaced as the steps wrap it: the plain socket, then TLS, then the tunnel, channel or cipher
  // stream.
  base::StreamPtr conn_;               // the connection in use
  // SSH clients from the handshake step; open makes its channel over the last one.
  std::vector<sshClientPtr> closers_;  // closed after it, in order
  // finish adds the connect step's duration to this to give the report's latency.
  std::chrono::nanoseconds total_{};   // measured TLS, handshake and tunnel times
  // Set by open for SOCKS4 and HTTPS, whose handshake is the target request itself; read by
  // foldHandshake.
  base::Error folded_;                 // the tunnel's error, for the folded handshake
  std::string summary_;
  std::string recommendation_;
  // Once true, later failures keep the first summary and advice; only foldHandshake overwrites
  // them.
  bool failed_ = false;
};

checker::running checker::begin(const base::Call& call) const {
  // Each step gets its own Timeout-limited child of the check's call, so one slow step cannot use
  // up the others' time.
  auto [c, release] = call.withTimeout(opts_.Timeout);
  return running{std::move(c), std::move(release), base::Clock::now()};
}

void checker::firstFailure(std::string summary, std::string recommendation) {
  if (failed_) return;
  failed_ = true;
  summary_ = std::move(summary);
  recommendation_ = std::move(recommendation);
}

bool checker::end(running& r, std::string_view title, const base::Result<std::string>& outcome,
                  const Advice& advice) {
  // A failure's summary reads "<title> failed: <explanation>". Advice is built only for the first
  // failure, and a null advice leaves the recommendation empty.
  Step s;
  s.Name = std::string(title);
  s.Duration = base::Clock::now() - r.start;
  s.DurationMS = wholeMS(s.Duration);
  if (outcome) {
    s.Status = kStepOK;
    s.Detail = *outcome;
  } else {
    s.Status = kStepFail;
    s.Detail = explain(outcome.error());
    if (!failed_) {
      firstFailure(fmt::format("{} failed: {}", title, s.Detail),
                   advice ? advice(outcome.error()) : std::string());
    }
  }
  // The exchange makes a second end of the same running skip the release.
  if (r.release) std::exchange(r.release, nullptr)();
  add(std::move(s));
  return static_cast<bool>(outcome);
}

void checker::skip(std::string_view title, std::string detail) {
  Step s;
  s.Name = std::string(title);
  s.Status = kStepSkip;
  s.Detail = std::move(detail);
  add(std::move(s));
}

base::Task<void> checker::run(base::Call call) {
  // Builds a Set of just this proxy with the check's timeouts, its roots and a negative
  // SSHKeepAlive, so the profile goes through the same validation and client as in real use. A
  // build error becomes a single Configuration step.
  Options so;
  so.ConnectTimeout = opts_.Timeout;
  so.ProbeTimeout = opts_.Timeout;
  so.SSHKeepAlive = -1s;
  so.RootCAs = opts_.RootCAs;
  model::Proxy inSet = proxy_;
  inSet.UDP = true;  // the UDP step tests the datagram path whatever the proxy's switch
  model::Profile profile;
  profile.Proxies = std::vector<model::Proxy>{inSet};
  auto built = Set::Build(base_, profile, so);
  if (!built) {
    Step s;
    s.Name = "Configuration";
    s.Status = kStepFail;
    s.Detail = built.error().message();
    add(std::move(s));
    firstFailure("The proxy settings are invalid.",
                 "Fix the proxy settings: " + built.error().message());
    co_return;
  }
  set_ = std::move(*built);
  node_ = set_->Get(proxy_.ID);
  // With Via, the proxy's client is built again over that dialer; if the build fails, the set's
  // node is kept.
  if (opts_.Via) {
    auto over = set_->newProxy(opts_.Via, inSet);
    if (over) node_ = std::move(*over);
  }
  // The steps need the client's accessors (server, TLS settings, forwarder). A node of any other
  // type runs no step and leaves the report empty, so finish reports not OK.
  typed_ = dynamic_cast<proxyDialer*>(node_.get());
  if (typed_ != nullptr) co_await steps(call);
  // Runs whether the steps finished, stopped early or never ran: the connection, then the SSH
  // clients, then the set.
  co_await closeAll();
}

base::Task<void> checker::closeAll() {
  if (conn_) conn_->close();
  for (const auto& c : closers_) c->close();
  co_await set_->Close();
}

base::Task<void> checker::steps(base::Call call) {
  const std::string host = bareHost(proxy_);
  // Through Via the proxy is reached by the other dialer, so nothing is resolved here. A literal
  // IP needs no DNS and becomes the only address.
  if (opts_.Via) {
    skip(kResolve, "the proxy is reached through " + opts_.Via->Name());
  } else if (auto literal = base::parseAddr(host)) {
    addrs_ = {*literal};
    skip(kResolve, host + " is an IP address");
  } else {
    auto r = begin(call);
    auto found = co_await resolve(r.call, host);
    Advice advice = fixedAdvice(
        "Check the proxy address: its name could not be found in DNS (or this computer has "
        "no working DNS).");
    if (!end(r, kResolve, found, advice)) co_return;
  }

  {
    auto r = begin(call);
    auto connected = co_await connect(r.call);
    Advice advice = [this](const base::Error& e) { return connectAdvice(e); };
    // A failure in resolve, connect, TLS or the handshake and target stage ends the run, because
    // every later step needs that connection.
    if (!end(r, kConnect, connected, advice)) co_return;
  }

  // tlsSettings is null for a proxy that doesn't use TLS.
  if (!typed_->tlsSettings()) {
    skip(kTLS, "not used");
  } else {
    auto r = begin(call);
    auto secured = co_await tls(r.call);
    Advice advice = fixedAdvice(
        "Check that the proxy really uses TLS and that the TLS server name is right. For a "
        "self-signed certificate, pin its SHA-256 fingerprint (or allow insecure TLS).");
    if (!end(r, kTLS, secured, advice)) co_return;
  }

  bool through = co_await handshakeAndTarget(call);
  // Only an "http" proxy goes on after a false result, which for it can only come from an invalid
  // target, because its real test is the HTTP request.
  if (!through && proxy_.Type != "http") co_return;

  // The HTTP, UDP and throughput steps each record their outcome, but none of them stops the ones
  // after it.
  if (opts_.HTTPURL.empty()) {
    skip(kHTTP, "not requested");
  } else {
    auto r = begin(call);
    auto fetched = co_await httpRequest(r.call);
    Advice advice = [this](const base::Error& e) { return httpAdvice(e); };
    end(r, kHTTP, fetched, advice);
  }
  if (opts_.UDP) {
    const std::string& t = proxy_.Type;
    // Only these three kinds get a datagram test; every other kind is recorded as skipped.
    if (t != "socks5" && t != "shadowsocks" && t != "trojan") {
      skip(kUDP, kindName(t) + " proxies cannot carry UDP");
    } else {
      auto r = begin(call);
      auto answered = co_await udpTest(r.call);
      Advice advice = fixedAdvice(
          "The proxy does not relay UDP (or a firewall blocks it): keep UDP switched off for "
          "this proxy.");
      end(r, kUDP, answered, advice);
    }
  }
  if (!opts_.DownloadURL.empty()) {
    auto r = begin(call);
    auto measured = co_await throughput(r.call);
    Advice advice = fixedAdvice(
        "The download through the proxy failed: the proxy may limit or block large "
        "transfers.");
    end(r, kThroughput, measured, advice);
  }
}

// An empty result counts as a failure, so addrs_ is never empty when connect runs after a resolve.
base::Task<base::Result<std::string>> checker::resolve(base::Call call, std::string host) {
  auto found = co_await base_->LookupHost(call, host);
  base::Error cause;
  if (!found) {
    cause = found.error();
  } else if (found->empty()) {
    cause = base::Error::New("no addresses");
  }
  if (cause) co_return base::fail(base::wrapf(cause, "{} could not be resolved", host));
  addrs_ = std::move(*found);
  co_return host + " → " + joinAddrs(addrs_);
}

base::Task<base::Result<std::string>> checker::connect(base::Call call) {
  // Dials the proxy's server over the path its client would take: through Via to the server
  // address, through a direct forwarder with that forwarder's interface, or with dialSerial over
  // the set's base, given the resolved addresses and the proxy's port.
  base::Result<base::StreamPtr> conn = base::fail(base::Error::New("no connection"));
  if (opts_.Via) {
    conn = co_await opts_.Via->DialContext(call, "tcp", typed_->server());
  } else if (auto* direct = dynamic_cast<directDialer*>(typed_->forwarder().get())) {
    // The proxy's own interface, as its dials take it.
    base::Call out = direct->iface().empty() ? call : WithInterface(call, direct->iface());
    conn = co_await direct->dialAddrs(out, addrs_, static_cast<uint16_t>(proxy_.Port));
  } else {
    conn = co_await dialSerial(call, typed_->set()->base(), addrs_,
                               static_cast<uint16_t>(proxy_.Port));
  }
  if (!conn) co_return base::fail(typed_->connectError(conn.error()));
  conn_ = std::move(*conn);
  co_return "connected to " + conn_->remoteAddress();
}

base::Task<base::Result<std::string>> checker::tls(base::Call call) {
  // Only the handshake's time goes into total_. The detail names the protocol version and, when a
  // leaf certificate is known, its DNS name (else its subject CN) and its issuer.
  base::TimePoint start = base::Clock::now();
  auto secured = co_await base::tlsClient(call, conn_, typed_->tlsSettings());
  if (!secured) {
    co_return base::fail(makeError({.Proxy = typed_->name(),
                                    .Stage = Stage::TLS,
                                    .Msg = tlsMessage(secured.error()),
                                    .Err = secured.error()}));
  }
  total_ += base::Clock::now() - start;
  std::string detail = (*secured)->protocolVersion();
  if (auto leaf = (*secured)->peerLeafNames()) {
    std::string subject = !leaf->dnsName.empty()     ? leaf->dnsName
                          : !leaf->subjectCN.empty() ? leaf->subjectCN
                                                     : std::string("an unnamed subject");
    detail += ", certificate for " + subject + " issued by " + leaf->issuerCN;
  }
  conn_ = std::move(*secured);
  co_return detail;
}

// SOCKS5 and SSH have a handshake of their own, recorded before the target step. For SOCKS4 and
// HTTPS the target request is the handshake, so foldHandshake inserts that step afterwards.
// Shadowsocks and Trojan are checked only by the target step, HTTP has neither step, and an
// unknown type returns false.
base::Task<bool> checker::handshakeAndTarget(base::Call call) {
  auto t = parseTarget(opts_.Target);
  // An unparsable target is recorded as a failed step with no timing.
  if (!t) {
    Step s;
    s.Name = std::string(kTarget);
    s.Status = kStepFail;
    s.Detail = t.error().message();
    add(std::move(s));
    firstFailure("The check target is invalid.", "Enter the check target as host:port.");
    co_return false;
  }
  const std::string& type = proxy_.Type;
  if (type == "socks5" || type == "ssh") {
    auto r = begin(call);
    base::Result<std::string> shook = base::fail(base::Error::New("no handshake"));
    if (type == "ssh") {
      shook = co_await sshHandshake(r.call);
    } else {
      shook = co_await socks5Handshake(r.call);
    }
    Advice advice = [this](const base::Error& e) { return authRecommendation(e); };
    if (!end(r, kHandshake, shook, advice)) co_return false;
    // The target step calls begin itself, so it gets a fresh Timeout of its own.
    co_return co_await targetStep(call, *t);
  }
  if (type == "socks4" || type == "https") {
    bool ok = co_await targetStep(call, *t);
    foldHandshake();
    co_return ok;
  }
  if (type == "shadowsocks" || type == "trojan") {
    skip(kHandshake,
         type == "trojan"
             ? "Trojan has no handshake: the password is checked by the next step"
             : "Shadowsocks has no handshake: the password is checked by the next step");
    co_return co_await targetStep(call, *t);
  }
  if (type == "http") {
    skip(kHandshake, "HTTP proxies have no handshake");
    skip(kTarget, "an HTTP proxy only carries plain HTTP: see the HTTP request test");
    co_return true;
  }
  co_return false;
}

base::Task<base::Result<std::string>> checker::socks5Handshake(base::Call call) {
  base::TimePoint start = base::Clock::now();
  // The guard ties conn_ to call for the handshake's reads and writes; finish returns the error
  // that is reported.
  Guard g = guard(call, conn_, std::nullopt);
  auto method = co_await outbound::socks5Handshake(conn_, proxy_.Username, proxy_.Password);
  base::Error err = g.finish(method ? base::Error() : method.error());
  if (err) {
    co_return base::fail(
        named(typed_->name(), Stage::Handshake, "the SOCKS5 handshake failed", err));
  }
  total_ += base::Clock::now() - start;
  // In SOCKS5, method 2 is user name and password; any other accepted method is reported as
  // needing no authentication.
  co_return std::string(*method == 2 ? "user name and password accepted"
                                     : "no authentication required");
}

base::Task<base::Result<std::string>> checker::sshHandshake(base::Call call) {
  // Only an "ssh" proxy reaches this, so typed_ is an sshDialer. The client goes into closers_,
  // where open makes its channel and closeAll closes it.
  auto* d = dynamic_cast<sshDialer*>(typed_);
  base::TimePoint start = base::Clock::now();
  Guard g = guard(call, conn_, std::nullopt);
  auto cl = co_await sshClient::handshake(call, conn_, d->config());
  base::Error err = g.finish(cl ? base::Error() : cl.error());
  if (err) co_return base::fail(d->handshakeError(err));
  closers_.push_back(*cl);
  total_ += base::Clock::now() - start;
  co_return fmt::format("{}, host key {} ({})", (*cl)->serverVersion(), d->HostKey(),
                        proxy_.SSHHostKey.empty() ? "not pinned: pin it to detect a changed server"
                                                  : "matches the pinned key");
}

base::Task<bool> checker::targetStep(base::Call call, target t) {
  // r.start is passed on, so reachTarget adds the time from the step's start to total_ once the
  // target is open.
  auto r = begin(call);
  std::string text = t.String();
  auto reached = co_await reachTarget(r.call, t, r.start);
  Advice advice = [this, text](const base::Error& e) { return targetRecommendation(text, e); };
  co_return end(r, kTarget, reached, advice);
}

base::Task<base::Result<std::string>> checker::reachTarget(base::Call call, target t,
                                                           base::TimePoint start) {
  // For port 443, a TLS handshake with the destination runs over the tunnel, which shows data
  // flows both ways. A failure there is reported at the Target stage as a tunnel that doesn't
  // carry data.
  if (auto opened = co_await open(call, t); !opened) co_return base::fail(opened.error());
  total_ += base::Clock::now() - start;
  const std::string text = t.String();
  const std::string& type = proxy_.Type;
  if (t.port == 443) {
    base::TlsClientConfig cfg;
    cfg.serverName = t.hostString();
    cfg.roots = opts_.RootCAs;
    // An address has no name to check: only that TLS goes through is of interest.
    cfg.insecure = !t.isDomain();
    auto ctx = base::TlsClientContext::make(std::move(cfg));
    base::Error failure;
    if (!ctx) {
      failure = ctx.error();
    } else if (auto secured = co_await base::tlsClient(call, conn_, *ctx)) {
      conn_ = std::move(*secured);
    } else {
      failure = secured.error();
    }
    if (failure) {
      co_return base::fail(makeError({.Proxy = typed_->name(),
                                      .Stage = Stage::Target,
                                      .Reason = 1,
                                      .Msg = "the tunnel to " + text + " does not carry data",
                                      .Err = failure}));
    }
    co_return "connected to " + text + " through the proxy; TLS with the destination works";
  }
  // For these two kinds, open only wraps conn_ in the kind's stream, so the detail says nothing
  // was confirmed.
  if (type == "shadowsocks" || type == "trojan") {
    co_return "request sent (" + kindName(type) +
        " does not confirm connections; use port 443 or the HTTP test to verify)";
  }
  co_return "the proxy connected to " + text;
}

// Sends the target request of the proxy's kind over conn_ and, where the kind wraps the stream,
// replaces conn_ with the wrapped one.
base::Task<base::Status> checker::open(base::Call call, target t) {
  const std::string& type = proxy_.Type;
  if (type == "socks5") {
    Guard g = guard(call, conn_, std::nullopt);
    // Command 1 is CONNECT.
    auto bound = co_await socks5Request(conn_, 1, t);
    base::Error err = g.finish(bound ? base::Error() : bound.error());
    if (err) co_return base::fail(named(typed_->name(), Stage::Target, "", err));
    co_return base::ok();
  }
  if (type == "socks4") {
    auto* d = dynamic_cast<socks4Dialer*>(typed_);
    // A target SOCKS4 cannot carry fails this step alone: the proxy was not asked.
    auto dest = co_await d->socks4Target(call, t);
    if (!dest) co_return base::fail(dest.error());
    auto asked = co_await d->request(call, conn_, *dest);
    // Also cleared on success, so foldHandshake sees only this request's outcome.
    folded_ = asked ? base::Error() : asked.error();
    co_return asked;
  }
  if (type == "https") {
    auto d = newHTTPSDialer(*typed_);
    auto tunnelled = co_await d->tunnel(call, hopDeadline(call), conn_, t.String());
    if (!tunnelled) {
      conn_ = nullptr;  // the tunnel closed it
      folded_ = tunnelled.error();
      co_return base::fail(tunnelled.error());
    }
    conn_ = std::move(*tunnelled);
    co_return base::ok();
  }
  if (type == "shadowsocks") {
    auto* d = dynamic_cast<ssDialer*>(typed_);
    std::vector<uint8_t> header;
    // The SOCKS-style address of the target leads the Shadowsocks stream.
    t.appendSOCKS(header);
    conn_ = std::make_shared<ssConn>(conn_, d->cipher(), d->key(), std::move(header));
    co_return base::ok();
  }
  if (type == "trojan") {
    auto* d = dynamic_cast<trojanDialer*>(typed_);
    // The same command 1 as for SOCKS5.
    conn_ = std::make_shared<trojanConn>(conn_, trojanRequest(d->key(), 1, t));
    co_return base::ok();
  }
  // ssh: a channel through the client of the handshake step.
  const sshClientPtr& cl = closers_.back();
  auto ch = co_await cl->openChannel(call, t.hostString(), t.port);
  if (!ch) {
    // A refusal from the server keeps its code and message; any other failure becomes a channel
    // error at the Target stage.
    if (const auto* refusal = base::as<sshOpenFailure>(ch.error())) {
      co_return base::fail(sshChannelError(typed_->name(), refusal->code, refusal->message));
    }
    co_return base::fail(makeError({.Proxy = typed_->name(),
                                    .Stage = Stage::Target,
                                    .Reason = 1,
                                    .Msg = "the SSH server did not open the channel",
                                    .Err = ch.error()}));
  }
  conn_ = newDeadlineConn(std::move(*ch));
  co_return base::ok();
}

// Inserts the handshake step before the target step that targetStep has just added. With no
// folded_ error the handshake passed. An error at the Target stage, or one that isn't a DialError,
// also leaves it passed, and the target step keeps the failure. An error at any other stage fails
// the handshake, replaces the summary and advice, and marks the target step as skipped, "not
// reached".
void checker::foldHandshake() {
  Step hs;
  hs.Name = std::string(kHandshake);
  hs.Status = kStepOK;
  if (proxy_.Type == "socks4") {
    hs.Detail = "SOCKS4 has no separate handshake: the request was accepted";
  } else {
    hs.Detail = "the proxy accepted the CONNECT request";
    if (!proxy_.Username.empty()) hs.Detail += " and the credentials";
  }
  if (folded_) {
    const auto* d = base::as<DialError>(folded_);
    if (d == nullptr || d->Stage == Stage::Target) {
      hs.Detail = "the proxy accepted the request";
    } else {
      hs.Status = kStepFail;
      hs.Detail = explain(folded_);
      // The handshake comes first: its texts replace those of the target step.
      summary_ = "Handshake and authentication failed: " + hs.Detail;
      recommendation_ = authRecommendation(folded_);
      failed_ = true;
    }
  }
  // The target step is the last one recorded.
  auto at = report_.Steps.end() - 1;
  bool failedHere = hs.Status == kStepFail;
  // insert returns the new step, so the target step is right after it.
  at = report_.Steps.insert(at, std::move(hs));
  if (failedHere) {
    Step& target = *(at + 1);
    target.Status = kStepSkip;
    target.Detail = "not reached";
  }
}

base::Task<base::Result<std::string>> checker::httpRequest(base::Call call) {
  // Goes through node_, the full client, not the hand-driven conn_. probeVerdict turns a status
  // the probe treats as a failure into an error.
  auto probe = co_await probeHTTP(call, node_, opts_.HTTPURL, opts_.RootCAs);
  if (probe.err) co_return base::fail(probe.err);
  if (auto verdict = probeVerdict(probe.status)) co_return base::fail(verdict);
  co_return fmt::format("{} → HTTP {} {} in {} ms", opts_.HTTPURL, probe.status,
                        base::reasonPhrase(probe.status), wholeMS(probe.latency));
}

base::Task<base::Result<std::string>> checker::udpTest(base::Call call) {
  // Opens a datagram socket through node_ (the set was built with UDP on) and resolves DNSName at
  // DNSServer over it; the socket closes on every return.
  auto server = parseTarget(opts_.DNSServer);
  if (!server) co_return base::fail(server.error());
  auto pc = co_await node_->ListenPacket(call);
  if (!pc) co_return base::fail(pc.error());
  PacketConnPtr sock = std::move(*pc);
  base::ScopeExit closing([sock] { sock->close(); });
  base::TimePoint start = base::Clock::now();
  auto addrs = co_await udpDNSQuery(call, sock, server->packetAddr(), opts_.DNSName);
  if (!addrs) co_return base::fail(addrs.error());
  std::string detail =
      fmt::format("{} → {} (DNS over UDP to {} in {} ms)", opts_.DNSName, joinAddrs(*addrs),
                  opts_.DNSServer, wholeMS(base::Clock::now() - start));
  // The path works, but the proxy's own switch keeps it unused in real traffic.
  if (!proxy_.UDP) detail += "; UDP is switched off for this proxy: switch it on to use it";
  co_return detail;
}

base::Task<base::Result<std::string>> checker::throughput(base::Call call) {
  const std::string& url = opts_.DownloadURL;
  auto u = base::parseUrl(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty()) {
    co_return base::fail(base::errorf("bad throughput URL {}", base::quote(url)));
  }
  std::string port(u->port());
  // Without a port in the URL: 443 for https, 80 for http.
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  auto conn = co_await node_->DialContext(call, "tcp", base::joinHostPort(u->hostname(), port));
  if (!conn) co_return base::fail(conn.error());
  base::StreamPtr c = std::move(*conn);
  base::ScopeExit closing([c] { c->close(); });
  Guard g = guard(call, c, std::nullopt);
  auto got = co_await download(call, c, url, opts_.RootCAs, opts_.DownloadBytes);
  base::Error err = g.finish(got.err);
  // A failure after some body bytes still gives a throughput for what arrived.
  if (err && got.bytes == 0) co_return base::fail(err);
  // A zero time becomes 1 ms so there is no division by zero. For example, 1048576 bytes in 2 s
  // give 8388608 bits / 2 / 1e6 ≈ 4.2 Mbit/s.
  double secs = got.elapsed > 0ns ? std::chrono::duration<double>(got.elapsed).count() : 0.001;
  co_return fmt::format("{} in {:.2f} s ({:.1f} Mbit/s)", formatBytes(got.bytes), secs,
                        static_cast<double>(got.bytes) * 8 / secs / 1000000);
}

std::string checker::connectAdvice(const base::Error& err) const {
  if (isRefused(err)) {
    return "Nothing accepted the connection at " + serverAddr(proxy_) +
           ": check the port number and that the proxy server is running.";
  }
  if (isTimeout(err)) {
    return "The proxy did not answer: check the address and port, and whether a firewall "
           "blocks the connection.";
  }
  if (netReason(err) == 3) {
    return "The proxy's network is unreachable: check this computer's network connection.";
  }
  return "Check the proxy's address and port, and this computer's network connection.";
}

// Chooses from the DialError's stage and from substrings of its message, so a change to the
// clients' message texts changes the advice.
std::string checker::authRecommendation(const base::Error& err) const {
  const auto* d = base::as<DialError>(err);
  if (d == nullptr)
    return "The proxy did not complete the handshake: check the proxy type and port.";
  const std::string& msg = d->Msg;
  if (d->Stage == Stage::Auth) {
    if (msg.find("requires authentication") != std::string::npos) {
      return "The proxy requires authentication: enter a user name and password.";
    }
    if (msg.find("NTLM") != std::string::npos) return msg + ".";
    return "authentication failed: check the user name and password";
  }
  if (msg.find("not a") != std::string::npos || msg.find("answered like") != std::string::npos) {
    return "The server does not speak " + kindName(proxy_.Type) +
           ": check the proxy type and port.";
  }
  if (msg.find("host key") != std::string::npos) {
    return "The SSH server's host key changed: if the server was reinstalled, update the "
           "pinned fingerprint; otherwise do not use this connection.";
  }
  return "The proxy did not complete the handshake: check the proxy type, port and settings.";
}

std::string checker::targetRecommendation(const std::string& target, const base::Error& err) const {
  const auto* d = base::as<DialError>(err);
  // A failure from an earlier stage carried by the target step (SOCKS4 and HTTPS) gets handshake
  // advice.
  if (d != nullptr && d->Stage != Stage::Target) return authRecommendation(err);
  if (proxy_.Type == "trojan") return "No data came back through the server: check the password.";
  if (proxy_.Type == "shadowsocks") {
    return "No data came back through the server: check the password and the cipher (" +
           proxy_.Cipher + ").";
  }
  return "The proxy works, but it could not reach " + target + " (" + explain(err) +
         "). The proxy may not allow this destination: try another target.";
}

std::string checker::httpAdvice(const base::Error& err) const {
  // A 407 status is found only in the message text.
  if (err.message().find("407") != std::string::npos) {
    return "The proxy requires authentication: check the user name and password.";
  }
  if (base::is(err, errHTTPSRequested())) {
    return "HTTP proxies only carry http:// URLs: test with an http:// URL, or define the "
           "proxy as HTTPS.";
  }
  return "Fetching " + opts_.HTTPURL +
         " through the proxy failed: check that the proxy allows "
         "web traffic.";
}

// OK means at least one step was recorded and none failed; skipped steps don't count against it.
// The latency adds the passed connect step's duration to the measured times: connect 40 ms, TLS 60
// ms and tunnel 30 ms give 130 ms.
Report checker::finish() {
  Report r = std::move(report_);
  r.OK = !r.Steps.empty();
  std::chrono::nanoseconds latency = total_;
  for (const auto& s : r.Steps) {
    if (s.Status == kStepFail) r.OK = false;
    if (s.Name == kConnect && s.Status == kStepOK) latency += s.Duration;
  }
  r.Latency = latency;
  r.LatencyMS = wholeMS(latency);
  if (!r.OK) {
    r.Summary = summary_;
    r.Recommendation = recommendation_;
  } else if (proxy_.Type == "http") {
    r.Summary = fmt::format("{} works for plain HTTP.", r.Proxy);
  } else {
    r.Summary = fmt::format("{} works: a connection to {} was ready in {} ms.", r.Proxy, r.Target,
                            r.LatencyMS);
  }
  return r;
}

// Every outcome, a bad profile included, comes back as a Report; the checker lives only for this
// call.
base::Task<Report> Check(base::Call call, BasePtr base, model::Proxy proxy, CheckOptions opts) {
  checker c(std::move(base), std::move(proxy), std::move(opts));
  co_await c.run(std::move(call));
  co_return c.finish();
}

}  // namespace orvo::proxy::outbound

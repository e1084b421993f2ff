/*
 * Runs the engine's TCP path: admit the request, choose block, direct or proxy, dial, record the
 * connection in the tracker and the log, then relay bytes until the connection ends. ServeTCP
 * wraps the client in a peekConn, openTCP sniffs a host when the request carries only an address,
 * Connect and connect decide and dial, and serveTCP relays and reports. A Handle ties one
 * connection to its tracker entry: wrap counts bytes, fail and Done finish the entry, and Done
 * acts only once. DialInbound hands the dialled stream back as a doneConn that reports Done when
 * finished.
 */
#include "proxy/core/tcp.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <string_view>
#include <vector>

#include "base/relay.hpp"
#include "base/scope_exit.hpp"
#include "base/task.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/core/guard.hpp"
#include "proxy/core/sniff.hpp"

namespace orvo::proxy::core {

namespace {

// The fixed 64-byte buffer means snprintf truncates any longer output.
std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

// Errors that only mean a stream was closed or reset; Done records them as a clean close with no
// error text. A null error is not one of them.
bool isClosedErr(const base::Error& err) {
  if (!err) return false;
  if (base::is(err, base::ErrEOF()) || base::is(err, base::ErrClosed())) return true;
  const std::string text = err.message();
  // Errors without a typed identity are matched by the text of their message.
  for (std::string_view s : {"use of closed", "connection reset", "broken pipe"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

std::string sizeText(uint64_t n) {
  // Sizes use powers of 1024 with one decimal. For example, 1536 gives "1.5 KB" and 1048576 gives
  // "1.0 MB"; below 1024 the exact count is shown.
  if (n < 1024) return std::to_string(n) + " bytes";
  if (n < (1ull << 20)) return format("%.1f KB", double(n) / 1024);
  if (n < (1ull << 30)) return format("%.1f MB", double(n) / (1 << 20));
  return format("%.1f GB", double(n) / (1 << 30));
}

std::string clockText(base::Duration d) {
  // Truncated to whole seconds and shown as hours:minutes:seconds, with hours not wrapping. For
  // example, 3725 s gives "01:02:05".
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

base::Task<base::Error> Relay(base::StreamPtr a, base::StreamPtr b, base::Duration idle) {
  base::RelayOptions opts;
  // An idle timeout of zero or less means kRelayIdle.
  opts.idleTimeout = idle > base::Duration::zero() ? idle : kRelayIdle;
  opts.firstEndDecides = true;
  std::exception_ptr fault;
  try {
    auto r = co_await base::relay(base::Call::background(), a, b, opts);
    co_return r.err;
  } catch (...) {
    fault = std::current_exception();
  }
  a->close();
  b->close();
  co_return panicError(fault);
}

void Handle::Watch(Closer closer) const {
  // A handle with no tracker entry has nowhere to register the closer, so it is dropped.
  if (tc_) tc_->addCloser(std::move(closer));
}

base::StreamPtr Handle::wrap(base::StreamPtr conn) const {
  // An untracked handle returns the stream as it is. Otherwise the stream's closer is registered
  // with the entry, and a countingConn counts its traffic into that entry.
  if (!tc_) return conn;
  Watch(closerOf(conn));
  return std::make_shared<countingConn>(std::move(conn), tc_);
}

base::Error Handle::fail(base::Error err) const {
  if (!tc_) return err;
  const std::string text = err.message();
  // Marks the row failed, finishes the entry and logs the error. The error comes back unchanged so
  // callers can write fail(h->fail(err)).
  tc_->update([&](ConnInfo& r) {
    r.Status = "failed";
    r.Error = text;
  });
  e_->tracker().Finish(tc_, "failed", text);
  e_->log().Add("error", app_, target_ + " error : " + text);
  return err;
}

void Handle::Done(const base::Error& err) {
  // done_ makes only the first call count, whether it comes from serveTCP, a fault path or
  // doneConn.
  if (!tc_ || done_.exchange(true)) return;
  const std::string text = err && !isClosedErr(err) ? err.message() : std::string();
  ConnInfo row = e_->tracker().Finish(tc_, "closed", text);
  // The entry is finished at every level; only the closing log line depends on "info" being
  // enabled.
  if (!e_->log().Enabled("info")) return;
  auto life = std::chrono::round<std::chrono::seconds>(row.End - row.Start);
  e_->log().Add("info", app_,
                target_ + " close, " + sizeText(row.Sent) + " sent, " + sizeText(row.Received) +
                    " received, lifetime " + clockText(life));
}

void doneConn::finish() {
  // once_ makes repeated finish calls report only once, always with no error.
  if (!once_.exchange(true)) h_->Done(base::Error());
}

// ---- Engine: the TCP path ----

namespace {

// The ports whose connections are sniffed even when the passive DNS memory names their
// destination.
bool webPort(int64_t port) { return port == 80 || port == 443 || port == 8080 || port == 8443; }

std::string joinRoute(const std::vector<std::string>& route) {
  std::string out;
  for (size_t i = 0; i < route.size(); ++i) {
    // Joins hops with an arrow, so {"A","B"} gives "A → B".
    if (i > 0) out += " \u2192 ";
    out += route[i];
  }
  return out;
}

}  // namespace

base::Task<base::Result<base::StreamPtr>> Engine::dialDirect(base::Call call, std::string network,
                                                             int64_t port, AddrCheck check,
                                                             matchInput input) {
  const auto& b = deps_.Base;
  if (!b) co_return base::fail(base::Error::New("no network access"));
  const std::string portText = std::to_string(port);
  // A known address is checked with the filter (true means forbidden) and dialled once, without
  // resolving.
  if (input.IP.isValid()) {
    if (check && check(input.IP)) co_return base::fail(errLANForbidden());
    co_return co_await b->DialContext(call, network, base::joinHostPort(input.IP.toString(), portText));
  }
  if (input.Host.empty()) co_return base::fail(base::Error::New("no destination"));
  auto addrs = co_await resolve(call, input.Host);
  if (!addrs) co_return base::fail(base::wrapf(addrs.error(), "cannot resolve {}", input.Host));
  base::Error last;
  // Addresses are tried in resolver order. A forbidden address is skipped and recorded as the last
  // error, and each failed dial replaces the last error.
  for (const auto& a : *addrs) {
    if (check && check(a)) {
      last = errLANForbidden();
      continue;
    }
    auto c = co_await b->DialContext(call, network, base::joinHostPort(a.toString(), portText));
    if (c) co_return c;
    // Once the call itself has failed, for example on timeout or cancellation, no further
    // addresses are tried.
    if (call.err()) co_return c;
    last = c.error();
  }
  // last is still null only when resolution gave an empty list.
  if (!last) last = base::errorf("{} has no addresses", input.Host);
  co_return base::fail(last);
}

base::Task<base::Result<Connected>> Engine::Connect(base::Call call, Request request) {
  // What a caught fault must clean up, filled in by the steps below.
  base::StreamPtr dialled;
  std::shared_ptr<tracked> entry;
  std::exception_ptr fault;
  try {
    // connect fills dialled and entry as it goes, so a fault at any step still closes the dialled
    // stream and finishes the tracker entry below.
    co_return co_await connect(std::move(call), std::move(request), dialled, entry);
  } catch (...) {
    fault = std::current_exception();
  }
  logPanic("TCP", fault);
  if (dialled) dialled->close();
  // entry is still null when the fault comes before tracker_.Open.
  if (entry) tracker_.Finish(entry, "failed", errInternal().message());
  co_return base::fail(errInternal());
}

base::Task<base::Result<Connected>> Engine::connect(base::Call call, Request request,
                                                   base::StreamPtr& dialled,
                                                   std::shared_ptr<tracked>& entry) {
  request.Network = "tcp";
  base::Result<admission> admitted = co_await admit(call, request);
  if (!admitted) co_return base::fail(admitted.error());
  decision& d = admitted->d;
  ConnInfo& row = admitted->row;
  const AddrCheck& filter = admitted->filter;
  const std::string app = row.App;
  const std::string target = targetString(d.input);
  const std::shared_ptr<const model::Profile> profile = d.profile;
  const model::Options& opts = profile->Options;

  // ConnectTimeout is in seconds; zero or less uses kDefaultConnectTimeout. cancelLater runs
  // cancelDial on every return from connect.
  base::Duration limit = opts.ConnectTimeout > 0 ? base::Duration(std::chrono::seconds(opts.ConnectTimeout))
                                                 : kDefaultConnectTimeout;
  auto [dialCall, cancelDial] = dialCtx(call, d).withTimeout(limit);
  base::ScopeExit cancelLater(cancelDial);

  // A direct admission gets a handle with no tracker entry, and its stream is returned unwrapped,
  // so its bytes are neither counted nor logged.
  if (admitted->direct) {
    auto c = co_await dialDirect(dialCall, "tcp", request.Port, filter, d.input);
    if (!c) co_return base::fail(c.error());
    auto h = std::make_shared<Handle>(shared_from_this(), nullptr, app, target);
    co_return Connected{std::move(*c), std::move(h)};
  }

  // When a proxy rule is found to loop, a made-up rule replaces it: block under the kill switch,
  // direct otherwise. The row is rewritten before tracker_.Open so the tracked entry shows the
  // replacement.
  if (d.rule->Action.Type == "proxy" && opts.LoopDetection && (loopHeld(d) || loopCheck(d))) {
    auto rule = std::make_shared<model::Rule>();
    rule->Name = std::string(kLoopRule);
    rule->Enabled = true;
    rule->Action.Type = opts.KillSwitch ? "block" : "direct";
    d.rule = rule;
    d.via.clear();
    row.Rule = rule->Name;
    row.RuleID.clear();
    row.Via.clear();
    row.Action = rule->Action.Type;
  }

  // entry is set through the out-parameter here, so Connect's fault path can finish it from this
  // point on.
  entry = tracker_.Open(row);
  auto h = std::make_shared<Handle>(shared_from_this(), entry, app, target);
  const std::string& action = d.rule->Action.Type;
  if (log_.Enabled("verbose")) {
    std::string outcome = action == "block"   ? "block"
                          : action == "proxy" ? "using proxy " + d.via
                                              : "direct connection";
    log_.Add("verbose", app, target + " matching " + d.rule->Name + " rule : " + outcome);
  }

  if (action == "block") {
    entry->update([](ConnInfo& r) { r.Status = "blocked"; });
    tracker_.Finish(entry, "blocked", "");
    log_.Add("info", app, target + " blocked by " + base::quote(d.rule->Name) + " rule");
    co_return base::fail(ErrBlocked());
  }

  // Any action other than block and proxy dials directly.
  if (action != "proxy") {
    auto c = co_await dialDirect(dialCall, "tcp", request.Port, filter, d.input);
    if (!c) co_return base::fail(h->fail(c.error()));
    dialled = *c;
    auto remote = base::parseAddrPort(dialled->remoteAddress());
    entry->update([&](ConnInfo& r) {
      r.Status = "open";
      // An IP already in the row is kept; otherwise the dialled peer's address is recorded, with
      // an IPv4-mapped address unmapped.
      if (r.IP.empty() && remote) r.IP = remote->addr().unmap().toString();
    });
    log_.Add("info", app, target + " open directly");
    co_return Connected{h->wrap(dialled), h};
  }

  auto outs = Outbounds();
  if (!outs) co_return base::fail(h->fail(base::Error::New("no proxies are configured")));
  auto [destination, address] = co_await proxyDst(call, d);
  // The LAN filter also applies to the proxied destination when proxyDst gives a valid address.
  if (filter && address.isValid() && filter(address)) {
    co_return base::fail(h->fail(errLANForbidden()));
  }
  std::string dest = base::joinHostPort(destination, std::to_string(request.Port));
  DialMeta meta;
  meta.PID = d.input.PID;
  meta.Process = app;
  meta.Host = d.input.Host;
  // Action.Ref selects the outbound; meta passes the process and the original host name along.
  auto dialed = co_await outs->Dial(dialCall, d.rule->Action.Ref, "tcp", dest, meta);
  if (!dialed) {
    if (opts.KillSwitch) {
      co_return base::fail(h->fail(base::wrapf(
          dialed.error(), "could not connect through {} (kill switch: not going direct)", d.via)));
    }
    co_return base::fail(
        h->fail(base::wrapf(dialed.error(), "could not connect through proxy {}", d.via)));
  }
  dialled = dialed->conn;
  // A route ending in "Direct" means the outbound fell back to going direct. Under the kill switch
  // that stream is closed and the connection fails.
  if (opts.KillSwitch && !dialed->route.empty() && dialed->route.back() == "Direct") {
    dialled->close();
    co_return base::fail(h->fail(base::errorf(
        "every proxy of {} failed (kill switch: not going direct)", d.via)));
  }
  entry->update([&](ConnInfo& r) {
    r.Status = "open";
    r.Route = dialed->route;
  });
  log_.Add("info", app, target + " open through proxy " + joinRoute(dialed->route));
  co_return Connected{h->wrap(dialled), h};
}

// Not a coroutine: the request goes to openTCP's frame, which ends once the connection is
// open, so what stays for the connection's life (serveTCP's frame) holds none of it.
base::Task<void> Engine::ServeTCP(base::Call call, base::StreamPtr client, Request request) {
  auto conn = std::make_shared<peekConn>(client);
  base::Task<base::Result<Connected>> opening = openTCP(std::move(call), conn, std::move(request));
  return serveTCP(std::move(client), std::move(conn), std::move(opening));
}

base::Task<base::Result<Connected>> Engine::openTCP(base::Call call, std::shared_ptr<peekConn> conn,
                                                    Request request) {
  // Sniffs only requests that have an address but no name, where the address is not from the fake
  // pool. On ports 80, 443, 8080 and 8443 it sniffs even when passive DNS knows the address; on
  // other ports only when it does not, so an IP on port 22 with a remembered name is not sniffed.
  if (request.Host.empty() && request.IP.isValid() && !fakePool()->Contains(request.IP) &&
      (webPort(request.Port) || !pdns_.get(request.IP))) {
    Sniffed s = co_await conn->sniffHost(kSniffLimit);
    // A found host fills the empty Host; otherwise the request goes on with its address only. The
    // sniffed bytes stay held in conn either way.
    if (!s.host.empty()) {
      request.Host = std::move(s.host);
      request.Sniffed = std::move(s.protocol);
    }
  }
  co_return co_await Connect(std::move(call), std::move(request));
}

base::Task<void> Engine::serveTCP(base::StreamPtr client, std::shared_ptr<peekConn> conn,
                                  base::Task<base::Result<Connected>> opening) {
  HandlePtr h;
  std::exception_ptr fault;
  try {
    auto c = co_await std::move(opening);
    if (!c) {
      // A failed open leaves no handle to report to, so only the client is closed.
      conn->close();
      co_return;
    }
    h = c->handle;
    h->Watch(closerOf(conn));
    // A zero idle timeout makes Relay use kRelayIdle.
    base::Error err = co_await Relay(conn, c->conn, base::Duration::zero());
    // A panic error from Relay is logged and still passed to Done.
    if (base::as<PanicError>(err)) logPanic("TCP", err);
    h->Done(err);
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) co_return;
  logPanic("TCP", fault);
  // A fault in this frame closes the client directly and reports the internal error once a handle
  // exists.
  client->close();
  if (h) h->Done(errInternal());
}

base::Task<base::Result<base::StreamPtr>> Engine::DialInbound(base::Call call, Request request) {
  auto c = co_await Connect(std::move(call), std::move(request));
  if (!c) co_return base::fail(c.error());
  // doneConn calls Done when it finishes, so an inbound dial still closes its tracker entry.
  co_return base::StreamPtr(std::make_shared<doneConn>(std::move(c->conn), std::move(c->handle)));
}

}  // namespace orvo::proxy::core

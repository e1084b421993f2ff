// The capture state machine of the service: nothing, the local proxy port with the system
// proxy pointed at it, or the TUN capture with the port beside it. Every change runs under
// capMu_; mu_ guards only the status record and the two stop functions and is never held
// across I/O or a call into the engine.
#include <fmt/format.h>

#include "base/netaddr.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "internal/sysnet/proxy.hpp"
#include "proxy/core/match.hpp"
#include "proxy/service/outs.hpp"
#include "proxy/service/service.hpp"

namespace orvo::proxy::service {

using base::Call;
using base::Result;
using base::Status;
using base::Task;

namespace {

// How long setting or restoring the system proxy may take.
constexpr std::chrono::seconds kSystemProxyLimit{60};

// The local port's part of state(): running while a listener is open, its bound address, and the
// last open failure or the reason it stopped.
struct listenReport {
  bool running = false;
  std::string address;
  std::string error;
};

// Names the record and lists its fields in order for the rpc::Value conversion; the other
// jsonFields overloads follow the same pattern.
template <class F>
void jsonFields(F& f, listenReport& r) {
  f.name("service.listenReport");
  f("running", r.running);
  f("address", r.address);
  f("error", r.error);
}

struct systemProxyReport {
  bool set = false;
  bool running = false;
  std::string error;
  // state() always fills byApp with false.
  bool byApp = false;
};

template <class F>
void jsonFields(F& f, systemProxyReport& r) {
  f.name("service.systemProxyReport");
  f("set", r.set);
  f("running", r.running);
  f("error", r.error);
  f("byApp", r.byApp);
}

// The TUN capture's report when it could not start.
struct tunFailedReport {
  bool running = false;
  std::string error;
};

template <class F>
void jsonFields(F& f, tunFailedReport& r) {
  f.name("service.tunFailedReport");
  f("running", r.running);
  f("error", r.error);
}

// Only these two modes own a capture; empty, "off" and unknown modes do not.
bool capturing(std::string_view mode) { return mode == "system" || mode == "tun"; }

// What the running capture reads of a profile: its options and DNS settings but those
// cleared here, which the engine alone reads and takes with the profile (the DNS servers
// go to the resolver without a restart). An option the model gains counts until it is
// cleared here, so none is left out of the comparison unseen.
struct captureSettings {
  model::Options options;
  model::DNS dns;

  bool operator==(const captureSettings&) const = default;
};

// The cleared fields are the ones the engine reads itself. Two profiles that differ only in
// LogLevel or DNS servers compare equal, so apply keeps the running capture and only reconfigures
// DNS.
captureSettings captureSettingsOf(const model::Profile& profile) {
  captureSettings s{profile.Options, profile.DNS};
  s.options.LoopDetection = false;
  s.options.BlockQUIC = false;
  s.options.ConnectTimeout = 0;
  s.options.LogLevel.clear();
  s.options.TrafficDump = false;
  s.dns.Mode.clear();
  s.dns.TryLocalFirst = false;
  s.dns.OnlyListed = false;
  s.dns.List.clear();
  s.dns.Servers.reset();
  s.dns.BlockNonAddress = false;
  return s;
}

// Closes the listener on its own loop and returns once it is closed, so that its port is
// free for the capture that starts next.
Task<void> closeListener(base::ListenerPtr listener) {
  // The close runs as a coroutine on the listener's own executor, and runOn returns only after it
  // has finished there.
  auto close = [](base::ListenerPtr l) -> Task<void> {
    l->close();
    co_return;
  };
  asio::any_io_executor loop = listener->executor();
  co_await base::runOn(loop, close(std::move(listener)));
}

// Serves the local proxy port until its call ends; an end of its own is the port's death.
Task<void> serveLocalPort(std::weak_ptr<Service> weak, Call call, base::ListenerPtr listener,
                          inbound::HandlerPtr handler, inbound::Options options) {
  Status served = co_await inbound::Serve(call, listener, std::move(handler), std::move(options));
  // A done call means the serving was cancelled on purpose (by stopCapture or listenerDied), so
  // its end is not reported.
  if (call.done()) co_return;
  // Serve returning success without being cancelled still counts as the port's death, reported as
  // "stopped accepting".
  base::Error why = served ? base::Error::New("stopped accepting") : served.error();
  std::shared_ptr<Service> self = weak.lock();
  // The service may already be gone while the port was serving; the task then just ends.
  if (!self) co_return;
  co_await self->listenerDied(std::move(listener), std::move(why));
}

}  // namespace

const base::Error& errTUNNeedsService() {
  // Built once; every call returns the same error object.
  static const base::Error e = base::Error::New(
      "capturing every app needs the background service: install it from the app");
  return e;
}

bool captureChanged(const model::Profile& a, const model::Profile& b) {
  return captureSettingsOf(a) != captureSettingsOf(b);
}

std::vector<std::string> bypassList(std::string_view text) {
  std::vector<std::string> items = core::SplitList(text);
  // An empty bypass text gives the default list: localhost, the IPv4 loopback, .local names and
  // the link-local range.
  if (items.empty()) return {"localhost", "127.0.0.1", "*.local", "169.254/16"};
  return items;
}

// ---- the hooks ----

Task<Status> Service::setMode(std::string to) {
  Result<base::AsyncMutex::Guard> held = co_await capMu_.lock();
  // capMu_ serializes every capture change; if the lock cannot be taken, nothing changes and its
  // error is returned.
  if (!held) co_return base::fail(held.error());
  // Switching mode restarts the capture with the profile the engine holds now.
  model::Profile profile = eng->Profile();
  Task<Status> switching = switchCapture(std::move(to), std::move(profile));
  co_return co_await std::move(switching);
}

Task<Status> Service::apply(model::Profile old, model::Profile next) {
  Result<base::AsyncMutex::Guard> held = co_await capMu_.lock();
  if (!held) co_return base::fail(held.error());
  bool active = false;
  {
    std::lock_guard lock(mu_);
    // Any piece of a capture counts as active: a capture name, an open port, or a TUN stop
    // function.
    active = !status_.capture.empty() || status_.ln != nullptr || tunStop_ != nullptr;
  }
  // Nothing running and nothing wanted: only the DNS servers are applied, and a stale capture
  // error or TUN report is cleared.
  if (!active && !capturing(next.Options.Mode)) {
    dns->configure(next.DNS.Servers.value_or(std::vector<std::string>{}));
    std::lock_guard lock(mu_);
    status_.captureErr.clear();
    status_.tunState.reset();
    co_return base::ok();
  }
  // Same capture settings: the running capture is kept and only the DNS servers are passed on.
  if (!captureChanged(old, next)) {
    dns->configure(next.DNS.Servers.value_or(std::vector<std::string>{}));
    co_return base::ok();
  }
  const std::string nextMode = next.Options.Mode;
  Task<Status> switching = switchCapture(nextMode, std::move(next));
  Status st = co_await std::move(switching);
  if (st) co_return st;
  if (!active && capturing(old.Options.Mode)) {
    // The old capture had already failed: the new settings stay, their failure recorded.
    co_return base::ok();
  }
  // After a failed switch the previous settings are started again; the new failure is still
  // returned, and a failure to restore is only logged.
  const std::string oldMode = old.Options.Mode;
  Task<Status> back = switchCapture(oldMode, std::move(old));
  Status again = co_await std::move(back);
  if (!again) logf("warn", fmt::format("capture with the previous settings: {}", again.error()));
  co_return st;
}

// ---- switching ----

Task<Status> Service::switchCapture(std::string to, model::Profile profile) {
  // DNS servers are set first, so they take effect whether or not the capture starts.
  dns->configure(profile.DNS.Servers.value_or(std::vector<std::string>{}));
  // Stopping first frees the port and restores the system proxy before the new capture binds the
  // same port.
  co_await stopCapture();
  Task<Status> starting = startCapture(std::move(to), std::move(profile));
  Status st = co_await std::move(starting);
  {
    std::lock_guard lock(mu_);
    // Success clears captureErr; a failure stores its message for state().
    status_.captureErr = st ? std::string() : st.error().message();
  }
  if (!st) {
    logf("warn", fmt::format("capture: {}", st.error()));
    // eng may be null; without it the failure is only logged.
    if (eng) eng->log().Add("error", "", fmt::format("Capture could not start: {}", st.error()));
  }
  co_return st;
}

Task<Status> Service::startCapture(std::string to, model::Profile profile) {
  if (to.empty() || to == "off") {
    // Off or empty tells the engine that nothing is captured and always succeeds.
    if (eng) eng->SetCapturing("");
    co_return base::ok();
  }
  if (to == "tun") {
    // Outside service mode TUN cannot run; the failure goes into the TUN report, and no capture is
    // left.
    if (mode != Mode::Service) {
      setCapture("");
      setTUNFailed(errTUNNeedsService());
      co_return base::fail(errTUNNeedsService());
    }
    // For TUN the port is optional: its failure is only logged, and the TUN capture goes on
    // without it.
    if (Status port = startListener(profile); !port) {
      logf("warn", fmt::format("local proxy port: {}", port.error()));
    }
    Task<Status> starting = startTUN(std::move(profile));
    Status tun = co_await std::move(starting);
    if (!tun) {
      // A TUN failure also tears down the port opened just above.
      co_await stopCapture();
      setCapture("");
      setTUNFailed(tun.error());
      co_return tun;
    }
    setCapture("tun");
    co_return base::ok();
  }
  if (to == "system") {
    // The system proxy needs the port, so a port failure leaves no capture.
    if (Status port = startListener(profile); !port) {
      setCapture("");
      co_return port;
    }
    // The capture shows "system" before the system proxy is set; if that then fails, the error is
    // returned and switchCapture records it.
    setCapture("system");
    Task<Status> pointing = applySystemProxy(std::move(profile));
    co_return co_await std::move(pointing);
  }
  setCapture("");
  // Any other mode name fails with the name quoted and leaves no capture.
  co_return base::fail(fmt::format("unknown mode {}", base::quote(to)));
}

void Service::setTUNFailed(const base::Error& err) {
  tunFailedReport report{false, err.message()};
  // The report is kept as a shared const value, so the copies status() hands out share it.
  auto next = std::make_shared<const rpc::Value>(report);
  std::lock_guard lock(mu_);
  status_.tunState = std::move(next);
}

Task<void> Service::stopCapture() {
  std::function<Task<Status>()> stopTUN;
  std::function<void()> cancelServing;
  base::ListenerPtr listener;
  bool proxySet = false;
  {
    std::lock_guard lock(mu_);
    // Every piece is taken and cleared under mu_, and the work happens after the lock is released;
    // a listenerDied running later then finds ln null and returns.
    stopTUN = std::exchange(tunStop_, nullptr);
    cancelServing = std::exchange(lnCancel_, nullptr);
    listener = std::exchange(status_.ln, nullptr);
    proxySet = std::exchange(status_.sysProxy, false);
    status_.listenAddr.clear();
    status_.capture.clear();
    status_.tunState.reset();
  }
  if (stopTUN) {
    Status stopped = co_await stopTUN();
    if (!stopped) logf("error", fmt::format("stop capture: {}", stopped.error()));
    // The socket hook and the DNS capture are reset only when a TUN capture was running.
    if (dialer) dialer->setControl(nullptr);
    if (dns) dns->capture(false, {});
  }
  // The serving ends before the listener closes, so that its end is no death.
  if (cancelServing) cancelServing();
  // The listener is closed on its own loop before the restore, so its port is free when this
  // returns.
  if (listener) co_await closeListener(std::move(listener));
  // The system proxy is restored only when this service had set it.
  if (proxySet) co_await restoreSystemProxy();
}

Task<void> Service::restoreSystemProxy() {
  auto restore = [journal = journal] {
    // Restore can block, so it runs through base::blocking with a 60-second limit, under a
    // background call rather than the service's context.
    auto [call, cancel] = Call::background().withTimeout(kSystemProxyLimit);
    Status st = journal->Restore(call, "system-proxy");
    cancel();
    return st;
  };
  Status restored = co_await base::blocking(Call::background(), std::move(restore));
  if (!restored) logf("error", fmt::format("restore system proxy: {}", restored.error()));
}

// ---- the local proxy port ----

Status Service::startListener(const model::Profile& profile) {
  const model::Options& o = profile.Options;
  const std::string address =
      fmt::format("{}:{}", o.AllowLAN ? "0.0.0.0" : "127.0.0.1", o.ListenPort);
  Result<base::ListenerPtr> opened = [&]() -> Result<base::ListenerPtr> {
    // A listen function set on the service replaces the default TCP listener.
    if (listen) return listen(address);
    auto at = base::parseAddrPort(address);
    if (!at) return base::fail(at.error());
    auto acceptor = base::listenTcp(ex, at->toEndpoint<asio::ip::tcp>());
    if (!acceptor) return base::fail(acceptor.error());
    return base::ListenerPtr(std::make_shared<base::TcpListener>(std::move(*acceptor)));
  }();
  if (!opened) {
    {
      std::lock_guard lock(mu_);
      // listenErr keeps the open failure for state() even though no listener is recorded.
      status_.listenErr = opened.error().message();
    }
    return base::fail(
        fmt::format("cannot open the local proxy port {}: {}", o.ListenPort, opened.error()));
  }
  base::ListenerPtr listener = *opened;
  // The serving call derives from ctx() but has its own cancel, which stopCapture and listenerDied
  // use.
  auto [serving, cancelServing] = ctx().withCancel();
  // The bound address is read from the listener, so a port of 0 reports the port that was actually
  // assigned.
  const std::string bound = listener->address();
  // The listener is recorded before serving starts, so listenerDied's identity check can find it.
  portOpened(listener, bound, cancelServing);
  auto handler = std::make_shared<inboundHandler>(
      eng, base::parseAddrPort(bound).value_or(base::AddrPort()));
  std::weak_ptr<Service> weak = weak_from_this();
  inbound::Options options;
  options.Username = o.InboundUser;
  options.Password = o.InboundPass;
  options.AllowLAN = o.AllowLAN;
  options.MaxConns = o.MaxConnections;
  options.NextLoop = nextLoop;
  // Through the weak pointer, the log callback does not keep the service alive.
  options.Logf = [weak](std::string_view line) {
    if (auto self = weak.lock()) self->inboundLogf(line);
  };
  spawn("local proxy port",
        serveLocalPort(weak, serving, std::move(listener), std::move(handler), std::move(options)));
  return base::ok();
}

Task<void> Service::listenerDied(base::ListenerPtr listener, base::Error err) {
  // listenerDied takes capMu_ so that it cannot interleave with a capture switch.
  Result<base::AsyncMutex::Guard> held = co_await capMu_.lock();
  if (!held) co_return;
  std::function<void()> cancelServing;
  bool proxySet = false;
  bool wasSystem = false;
  {
    std::lock_guard lock(mu_);
    // A listener that was already replaced or stopped is stale, and its death changes nothing.
    if (listener != status_.ln) co_return;
    cancelServing = std::exchange(lnCancel_, nullptr);
    status_.ln = nullptr;
    status_.listenAddr.clear();
    status_.listenErr = err.message();
    proxySet = std::exchange(status_.sysProxy, false);
    // Only a system capture depends on the port alone; a TUN capture keeps running without it.
    if (status_.capture == "system") {
      wasSystem = true;
      status_.capture.clear();
      status_.captureErr = fmt::format("the local proxy port stopped: {}", err);
    }
  }
  if (cancelServing) cancelServing();
  // The dead listener is still closed on its loop, so the port is freed.
  co_await closeListener(listener);
  logf("error", fmt::format("local proxy port stopped: {}", err));
  if (eng) eng->log().Add("error", "", fmt::format("The local proxy port stopped: {}", err));
  if (proxySet) co_await restoreSystemProxy();
  // The engine hears that nothing is captured only after the system proxy has been restored.
  if (wasSystem && eng) eng->SetCapturing("");
}

void Service::inboundLogf(std::string_view line) {
  // Lines containing the arrow character go to the engine's verbose log; every other line goes to
  // the service log.
  if (line.find("\u2192") != std::string_view::npos) {
    if (eng) eng->log().Add("verbose", "", std::string(line));
    return;
  }
  logf("info", line);
}

// ---- the system proxy ----

Task<Status> Service::applySystemProxy(model::Profile profile) {
  // Outside service mode the system proxy is left alone; the note is recorded and success
  // returned, so the capture still runs with its port.
  if (mode != Mode::Service) {
    std::lock_guard lock(mu_);
    status_.sysErr = std::string(kSystemProxyNeedsService);
    co_return base::ok();
  }
  std::string address;
  {
    std::lock_guard lock(mu_);
    address = status_.listenAddr;
  }
  if (auto at = address.find("0.0.0.0"); at != std::string::npos) {
    address.replace(at, 7, "127.0.0.1");
  }
  sysnet::ProxyConfig cfg;
  cfg.ProxyMode = "manual";
  cfg.HTTP = address;
  cfg.HTTPS = address;
  cfg.SOCKS = address;
  cfg.Bypass = bypassList(profile.Options.SystemProxyBypass);
  // The limit derives from ctx(), so stopping the service also cancels a pending set.
  auto set = [journal = journal, parent = ctx(), cfg = std::move(cfg)] {
    auto [call, cancel] = parent.withTimeout(kSystemProxyLimit);
    Status st = journal->SetSystemProxy(call, cfg);
    cancel();
    return st;
  };
  Status st = co_await base::blocking(Call::background(), std::move(set));
  if (!st) {
    std::lock_guard lock(mu_);
    status_.sysErr = st.error().message();
    co_return base::fail(fmt::format("system proxy: {}", st.error()));
  }
  // sysProxy is marked only after success, so stopCapture restores only a proxy that this service
  // actually set.
  systemProxySet();
  co_return base::ok();
}

// ---- the status ----

captureStatus Service::status() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock; the TUN report inside it stays shared.
  return status_;
}

void Service::setCapture(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    status_.capture = name;
  }
  // The engine is told outside mu_, which is never held across a call into the engine.
  if (eng) eng->SetCapturing(name);
}

void Service::portOpened(base::ListenerPtr listener, std::string address,
                         std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  status_.ln = std::move(listener);
  status_.listenAddr = std::move(address);
  status_.listenErr.clear();
  lnCancel_ = std::move(cancel);
}

void Service::systemProxySet() {
  std::lock_guard lock(mu_);
  status_.sysProxy = true;
  status_.sysErr.clear();
}

void Service::tunStarted(std::function<Task<Status>()> stop,
                         std::shared_ptr<const rpc::Value> report) {
  std::lock_guard lock(mu_);
  tunStop_ = std::move(stop);
  status_.tunState = std::move(report);
}

std::map<std::string, rpc::Value> Service::state() {
  const captureStatus now = status();
  int64_t port = 0;
  if (now.ln) {
    // A port is reported only while a listener is open; otherwise it stays 0.
    if (auto addr = base::parseAddrPort(now.listenAddr)) port = addr->port();
  }
  listenReport portReport{now.ln != nullptr, now.listenAddr, now.listenErr};
  // Both set and running mirror sysProxy.
  systemProxyReport proxyReport{now.sysProxy, now.sysProxy, now.sysErr, false};
  std::map<std::string, rpc::Value> report;
  report["service"] = rpc::Value(mode == Mode::Service);
  report["platform"] = rpc::Value(std::string(base::kPlatform));
  report["listenPort"] = rpc::Value(port);
  report["captureError"] = rpc::Value(now.captureErr);
  report["listen"] = rpc::Value(portReport);
  report["systemProxy"] = rpc::Value(proxyReport);
  // With no TUN report, "tun" is an empty value.
  report["tun"] = now.tunState ? *now.tunState : rpc::Value();
  return report;
}

}  // namespace orvo::proxy::service

#include "proxy/service/service.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/file.hpp"
#include "base/netaddr.hpp"
#include "base/platform.hpp"
#include "proxy/control/rpc.hpp"
#include "proxy/outbound/build.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/service/adapters.hpp"
#include "proxy/service/base_dialer.hpp"
#include "proxy/service/outs.hpp"
#include "proxy/service/resolver.hpp"

namespace orvo::proxy::service {

using base::Call;
using base::Result;
using base::Status;
using base::Task;

namespace {

constexpr std::string_view kAppFolder = "Orvo Proxy Manager";

// The user's configuration folder on the host's system, or "" when there is none.
std::string userConfigDir(const sysnet::Host& host) {
  const std::string home = host.getenv("HOME");
  if (host.OS == "darwin") {
    return home.empty() ? std::string() : base::joinPath({home, "Library/Application Support"});
  }
  const std::string xdg = host.getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg.front() == '/' ? xdg : std::string();
  return home.empty() ? std::string() : base::joinPath({home, ".config"});
}

// "capture.restart": the active profile's capture mode, applied again.
Task<Result<rpc::Value>> restartCapture(std::weak_ptr<Service> weak) {
  std::shared_ptr<Service> self = weak.lock();
  if (!self) co_return base::fail("the service has stopped");
  // The profile is an aggregate: named before the await (see docs/ARCHITECTURE.md).
  std::string mode = self->eng->Profile().Options.Mode;
  Status st = co_await self->setMode(mode);
  if (!st) co_return base::fail(st.error());
  co_return rpc::Value(true);
}

// The engine's capture-mode hook: the service's setMode while the service lives.
Task<Status> setModeOf(std::weak_ptr<Service> weak, std::string mode) {
  std::shared_ptr<Service> self = weak.lock();
  if (!self) co_return base::fail("the service has stopped");
  Status st = co_await self->setMode(std::move(mode));
  co_return st;
}

// The engine's hook after a profile change: the service's apply while the service lives.
Task<Status> applyOf(std::weak_ptr<Service> weak, model::Profile old, model::Profile next) {
  std::shared_ptr<Service> self = weak.lock();
  if (!self) co_return base::ok();
  Task<Status> applying = self->apply(std::move(old), std::move(next));
  Status st = co_await std::move(applying);
  co_return st;
}

// One report of the network watch: the engine learns the Wi-Fi name, then a capture that
// failed and is not running is tried again.
Task<void> networkChanged(std::weak_ptr<Service> weak, Network network) {
  std::shared_ptr<Service> self = weak.lock();
  if (!self) co_return;
  self->eng->SetSSID(network.SSID);
  bool retry = false;
  {
    // Not kept across the retry: the copy holds the port's listener.
    const captureStatus now = self->status();
    retry = now.capture.empty() && !now.captureErr.empty();
  }
  if (retry) co_await self->retryCapture();
}

// Reports what sysnet's watch of the host (null: this computer) sends, one value after the
// other, until the call ends; the watch's task ends with it.
Task<void> watchHost(std::shared_ptr<const sysnet::Host> host, Call call, base::Duration interval,
                     std::function<Task<void>(Network)> report) {
  auto ex = co_await asio::this_coro::executor;
  base::TaskGroup group(call);
  std::shared_ptr<base::Channel<Network>> readings =
      sysnet::WatchNetwork(host ? *host : sysnet::Local(), group, ex, interval);
  for (;;) {
    Result<Network> next = co_await readings->receive(call);
    if (!next) break;
    // Started before the await: a Network is an aggregate (see docs/ARCHITECTURE.md).
    Task<void> reporting = report(std::move(*next));
    co_await std::move(reporting);
  }
  group.cancelAll();
  co_await group.join();
}

// The frame's form of Setup.
Task<Result<internal::engine::Teardown>> setupForFrame(Call call,
                                                       std::shared_ptr<rpc::Server> server,
                                                       Mode mode, Options options) {
  // Started before the await: the options are an aggregate (see docs/ARCHITECTURE.md).
  Task<Result<std::shared_ptr<Service>>> making =
      Setup(std::move(call), std::move(server), mode, std::move(options));
  Result<std::shared_ptr<Service>> sv = co_await std::move(making);
  if (!sv) co_return base::fail(sv.error());
  internal::engine::Teardown teardown = [sv = *sv]() { return sv->teardown(); };
  co_return teardown;
}

}  // namespace

std::string DataDir(Mode mode, const Place& place) {
  if (mode == Mode::Service) return svc::PathsOf(place.system().OS, place.Root, place.Spec).DataDir;
  const sysnet::Host& host = place.system();
  if (std::string data = host.getenv("PROXY_DATA"); !data.empty()) return data;
  std::string root = userConfigDir(host);
  if (root.empty()) root = host.getenv("TMPDIR");
  if (root.empty()) root = "/tmp";
  return base::joinPath({root, kAppFolder, "engine"});
}

NetworkWatch systemNetworkWatch(const Place& place) {
  return [host = place.System](Call call, base::Duration interval,
                               std::function<Task<void>(Network)> report) {
    return watchHost(host, std::move(call), interval, std::move(report));
  };
}

// ---- the record ----

Service::Service(Mode m, std::string d, std::shared_ptr<rpc::Server> server, Call parent,
                 asio::any_io_executor e)
    : mode(m), dir(std::move(d)), rpc(std::move(server)), ex(std::move(e)), tasks_(parent) {}

void Service::logf(std::string_view level, std::string_view text) const {
  rpc->Log(fmt::format("[{}] {}", level, text));
}

void Service::spawn(std::string name, Task<void> task) {
  tasks_.spawn(ex, std::move(name), std::move(task));
}

// ---- the network watch ----

Task<void> Service::retryCapture() {
  const std::string want = eng->Profile().Options.Mode;
  if (want != "system" && !(want == "tun" && mode == Mode::Service)) co_return;
  Status st = co_await setMode(want);
  if (st) logf("info", "capture started after a network change");
}

Task<void> Service::watchNetwork(NetworkWatch watch) {
  std::weak_ptr<Service> weak = weak_from_this();
  std::function<Task<void>(Network)> report = [weak](Network network) {
    return networkChanged(weak, std::move(network));
  };
  co_await watch(ctx(), kWatchInterval, std::move(report));
}

Task<Result<downloaded>> Service::download(Call call, std::string url, std::string etag) {
  if (fetcher) return fetcher(std::move(call), std::move(url), std::move(etag));
  fetchDeps deps;
  deps.dialer = base;
  deps.res = res;
  deps.roots = roots;
  return fetch(std::move(call), std::move(deps), std::move(url), std::move(etag));
}

// ---- teardown ----

Task<void> Service::teardown() {
  if (std::exchange(tornDown_, true)) co_return;
  {
    Result<base::AsyncMutex::Guard> held = co_await capMu_.lock();
    co_await stopCapture();
  }
  logf("info", "teardown: capture stopped");
  tasks_.cancelAll();
  // A task still inside a profile change would put a new outbound set into a closed
  // engine: the engine closes only once every task of the service has ended.
  co_await tasks_.join();
  logf("info", "teardown: service tasks ended");
  if (eng) co_await eng->Close();
  if (closer) co_await closer->join();
  logf("info", "teardown: engine closed");
}

// ---- setup ----

Task<Result<std::shared_ptr<Service>>> Setup(Call call, std::shared_ptr<rpc::Server> server,
                                              Mode mode, Options options) {
  const Place& place = options.place;
  std::string dir = DataDir(mode, place);
  if (Status made = base::mkdirAll(dir, 0700); !made) co_return base::fail(made.error());

  auto ex = co_await asio::this_coro::executor;
  auto sv = std::make_shared<Service>(mode, dir, server, call, ex);
  sv->listen = options.listen;
  sv->nextLoop = options.nextLoop;
  sv->fetcher = options.fetcher;
  sv->roots = options.roots;
  sv->tunSeams = options.tunSeams;
  if (!sv->tunSeams.start) sv->tunSeams.start = hostTunnels(options.nextLoop);
  if (!sv->tunSeams.physical) {
    sv->tunSeams.physical = [](const Call& c) { return tun::PhysicalInterface(c); };
  }
  if (!sv->tunSeams.dns.systemDNS) {
    sv->tunSeams.dns.systemDNS = [host = place.System](const Call& c) {
      return sysnet::GetSystemDNS(host ? *host : sysnet::Local(), c);
    };
  }
  if (sv->tunSeams.dns.goos.empty()) sv->tunSeams.dns.goos = std::string(base::kPlatform);
  base::LineLogger line = server->Log;
  LogFn logf = [line](std::string_view level, std::string_view text) {
    line(fmt::format("[{}] {}", level, text));
  };

  // The journal of the system settings; in service mode what an unclean stop left behind
  // is undone first.
  auto journalPath = base::joinPath({dir, kSystemJournal});
  auto tunPath = base::joinPath({dir, kTUNJournal});
  auto opened = [journalPath, tunPath, host = place.System, mode, call = sv->ctx(), logf]() {
    std::shared_ptr<sysnet::Journal> journal = sysnet::Journal::NewJournal(journalPath, host);
    if (mode != Mode::Service) return journal;
    if (Status st = journal->RestoreAll(call); !st) {
      logf("warn", fmt::format("restore previous system settings: {}", st.error()));
    }
    if (Status undone = restoreTUNJournal(tunPath); !undone) {
      logf("warn", fmt::format("restore after an unclean stop: {}", undone.error()));
    }
    return journal;
  };
  Result<std::shared_ptr<sysnet::Journal>> journal =
      co_await base::blocking(Call::background(), std::move(opened));
  if (!journal) co_return base::fail(journal.error());
  sv->journal = std::move(*journal);

  // The base dialer and the resolver bound to it; the dialer looks names up through the
  // resolver, which it keeps weakly.
  auto dialer = std::make_shared<baseDialer>();
  auto res = std::make_shared<resolver>(dialer);
  dialer->setResolver(res);
  sv->base = dialer;
  sv->res = res;
  sv->dialer = dialer;
  sv->dns = res;

  sv->own = newOwner(mode, svc::PathsOf(place.system().OS, place.Root, place.Spec).Token, logf);
  // Connections normally find the owner's names ready.
  auto firstLookup = [own = sv->own] { own->get(); };
  (void)co_await base::blocking(Call::background(), std::move(firstLookup));

  core::Deps deps;
  deps.Outbounds = options.outbounds;
  if (!deps.Outbounds) {
    sv->closer = std::make_shared<setCloser>(ex);
    deps.Outbounds =
        outboundsFactory(sv->closer, [logf](std::string_view text) { logf("info", text); });
  }
  deps.Lookup = lookupApp;
  deps.LookupAtOnce = lookupAppAtOnce;
  deps.Base = sv->base;
  deps.Resolver = sv->res;
  std::weak_ptr<rpc::Server> weakServer = server;
  deps.Emit = [weakServer](std::string_view event, const rpc::Value& data) {
    if (auto s = weakServer.lock()) s->Broadcast(event, data);
  };
  deps.Logf = logf;
  deps.SelfPID = 0;
  deps.IsOwner = [own = sv->own](const core::AppInfo& app) { return own->isOwner(app); };
  deps.Validate = [](const model::Profile& p) { return outbound::Validate(p); };
  auto build = [dir, deps = std::move(deps)]() { return core::Engine::New(dir, deps); };
  Result<std::shared_ptr<core::Engine>> built =
      co_await base::blocking(Call::background(), std::move(build));
  if (!built) {
    sv->cancel();
    co_return base::fail(built.error());
  }
  sv->eng = std::move(*built);
  {
    // The profile is an aggregate: named before it is read (see docs/ARCHITECTURE.md).
    model::Profile active = sv->eng->Profile();
    res->configure(active.DNS.Servers.value_or(std::vector<std::string>{}));
  }

  std::weak_ptr<Service> weak = sv;
  core::ControlHooks hooks;
  setAdapterHooks(hooks);
  hooks.SetMode = [weak](std::string next) { return setModeOf(weak, std::move(next)); };
  hooks.Apply = [weak](model::Profile old, model::Profile next) {
    return applyOf(weak, std::move(old), std::move(next));
  };
  hooks.State = [weak]() -> std::map<std::string, rpc::Value> {
    std::shared_ptr<Service> self = weak.lock();
    if (!self) return {};
    return self->state();
  };
  co_await core::Register(server, sv->eng, std::move(hooks));
  server->Handle("capture.restart",
                 [weak](Call, std::shared_ptr<rpc::Conn>, base::json::RawJSON) {
                   return restartCapture(weak);
                 });
  registerRefresh(sv, *server);

  sv->eng->Start(sv->ctx(), ex);
  sv->spawn("network watch",
            sv->watchNetwork(options.watchNetwork ? options.watchNetwork
                                                  : systemNetworkWatch(options.place)));

  // A failed capture leaves the service running with the failure recorded.
  std::string captureMode = sv->eng->Profile().Options.Mode;
  (void)co_await sv->setMode(captureMode);
  co_return sv;
}

internal::engine::SetupFn setupHook(Options options) {
  return [options](Call call, std::shared_ptr<rpc::Server> server, Mode mode,
                   internal::engine::NextLoopFn loops) {
    Options o = options;
    if (!o.nextLoop) o.nextLoop = std::move(loops);
    return setupForFrame(std::move(call), std::move(server), mode, std::move(o));
  };
}

}  // namespace orvo::proxy::service

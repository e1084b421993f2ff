/*
 * Brings a TUN tunnel up and takes it down through the functions of a platform record. Start
 * checks the config, restores a leftover journal, looks up the physical interface, opens the
 * device and reads its index, then builds the change log. bringUp then applies the address steps,
 * starts the packet stack with its listeners, and applies the route and physical steps. If bringUp
 * fails, Start takes everything back on a timed call of its own. Rebind and Close are serialised
 * by op_, and Close tears down only once; the physical interface sits in an atomic pointer so
 * readers never lock for it.
 */
#include "proxy/tun/tunnel.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/platform.hpp"
#include "base/scope_exit.hpp"
#include "proxy/tun/runner.hpp"
#include "proxy/tun/stack.hpp"

namespace orvo::proxy::tun {

namespace {

// Applies the steps one by one through the log; the first failure ends it.
base::Status applySteps(const base::Call& call, changeLog& log, const std::vector<step>& steps) {
  for (const auto& s : steps) {
    if (auto st = log.apply(call, s); !st) return st;
  }
  return base::ok();
}

// Closes the device; runs on the device's loop.
base::Task<base::Status> closeDeviceOn(devicePtr dev) { co_return dev->close(); }

}  // namespace

Tunnel::Tunnel(token, std::shared_ptr<const Config> cfg, platform p)
    : cfg_(std::move(cfg)), plat_(std::move(p)), runner_(cfg_->Runner) {
  // Without a runner in the Config, the tunnel makes its own ExecRunner, so runner_ is never null
  // after construction.
  if (!runner_) runner_ = std::make_shared<base::ExecRunner>(runPolicy());
  // An empty Iface is stored at once, so Physical never loads a null pointer before Start stores
  // the real one.
  phys_.store(std::make_shared<const Iface>());
}

Tunnel::~Tunnel() = default;

void Tunnel::warn(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    warnings_.push_back(text);
  }
  // Logf is called after mu_ is released, so a slow or reentrant logger does not hold up Stats or
  // other warnings.
  if (cfg_->Logf) cfg_->Logf(fmt::format("tun: {}", text));
}

Iface Tunnel::Physical() const {
  // Returns a copy, so a Rebind storing a new pointer meanwhile does not change what the caller
  // holds.
  auto p = phys_.load();
  return p ? *p : Iface{};
}

TunnelStats Tunnel::Stats() const {
  TunnelStats s;
  // stack_ is null until bringUp builds it, and the counters then stay at their defaults.
  if (stack_) s = stack_->stats();
  s.DeviceName = name_;
  std::lock_guard lock(mu_);
  s.Warnings = warnings_;
  return s;
}

planEnv Tunnel::envFor(const base::Call& call, Iface phys, std::string exe, bool noV6) {
  planEnv env;
  env.ctx = call;
  env.runner = runner_;
  env.config = cfg_;
  env.goos = plat_.goos;
  env.name = name_;
  env.index = index_;
  env.phys = std::move(phys);
  env.exe = std::move(exe);
  env.noV6 = noV6;
  // The callback holds the tunnel weakly, so the planEnv copies captured by blocking jobs do not
  // keep it alive; warnings after its end are dropped.
  env.warn = [w = weak_from_this()](const std::string& text) {
    if (auto t = w.lock()) t->warn(text);
  };
  return env;
}

base::Task<base::Result<base::ListenerPtr>> listenRetry(base::Call call, const platform& p,
                                                        asio::any_io_executor ex,
                                                        std::string network, base::AddrPort addr) {
  base::Error last;
  for (int i = 0; i < kListenTries; ++i) {
    auto l = p.listen(ex, network, addr);
    if (l) co_return std::move(*l);
    last = l.error();
    // The wait follows every failure, the last one included: with the default 250 ms and 30 tries,
    // a listener that never comes up costs about 7.5 s before the last error is returned.
    auto slept = co_await base::sleepFor(call, p.retryDelay);
    // If the call ends during a wait, the call's error is returned rather than the listen error.
    if (!slept) co_return base::fail(slept.error());
  }
  co_return base::fail(last);
}

base::Task<base::Result<TunnelPtr>> Tunnel::Start(base::Call call, HandlerPtr handler, Config cfg) {
  platform p = hostPlatform();
  co_return co_await Start(std::move(call), std::move(handler), std::move(cfg), std::move(p));
}

base::Task<base::Result<TunnelPtr>> Tunnel::Start(base::Call call, HandlerPtr handler, Config cfg,
                                                  platform p) {
  if (!handler) co_return base::fail("tun: nil Handler");
  // setDefaults fills cfg for p.goos before the StrictRoute check, so that check sees the filled
  // value.
  if (auto st = setDefaults(cfg, p.goos); !st) co_return base::fail(st.error());
  if (cfg.StrictRoute && p.goos == "windows" && !p.strict) {
    co_return base::fail("tun: StrictRoute is not supported on this Windows architecture");
  }
  auto conf = std::make_shared<const Config>(std::move(cfg));
  auto t = std::make_shared<Tunnel>(token{}, conf, std::move(p));
  // p was moved into the tunnel, so the platform is read through the tunnel's own copy from here
  // on.
  const platform& plat = t->plat_;
  auto runner = t->runner_;

  // A journal an earlier run left: take back what it still records. The blocking jobs are
  // awaited to their end (their commands end with call), so nothing of them runs on while
  // the start goes on or cleans up.
  if (!conf->JournalPath.empty()) {
    auto restore = [path = conf->JournalPath, runner] { return RestoreJournal(path, runner); };
    // The restore runs on a background call, so a caller cancelling early cannot cut it short; its
    // failure is only a warning.
    auto st = co_await base::blocking(base::Call::background(), std::move(restore));
    if (!st) t->warn(fmt::format("restoring the previous session: {}", st.error().message()));
  }

  Iface phys;
  if (plat.phys) {
    // The job holds t by shared pointer, so the tunnel lives as long as the lookup runs; the
    // caller's call bounds the lookup itself, and isOurTUN keeps our own devices out.
    auto lookup = [call, t] { return t->plat_.phys(call, *t->runner_, isOurTUN); };
    auto found = co_await base::blocking(base::Call::background(), std::move(lookup));
    if (found) {
      phys = std::move(*found);
    } else {
      t->warn(fmt::format(
          "no default route ({}): exclusions are not routed and outbound sockets cannot be bound",
          found.error().message()));
    }
  }
  // Stored even when the lookup failed, in which case the empty Iface is what later steps see.
  t->phys_.store(std::make_shared<const Iface>(phys));

  // The calling task's executor becomes the loop the device reads on and the listeners accept on.
  auto ex = co_await asio::this_coro::executor;
  auto dev = plat.open(ex, *conf);
  if (!dev) co_return base::fail(dev.error());
  t->dev_ = std::move(*dev);
  t->name_ = t->dev_->name();
  registerTUN(t->name_);
  if (conf->Logf) conf->Logf(fmt::format("tun: offloads on {}: {}", t->name_, t->dev_->offloads()));

  auto index = plat.ifIndex(t->name_);
  // The name is already registered and the device open, so both are undone here before failing;
  // nothing else has been set up yet.
  if (!index) {
    unregisterTUN(t->name_);
    auto closing = closeDeviceOn(t->dev_);
    (void)co_await base::runOn(t->dev_->executor(), std::move(closing));
    co_return base::fail(base::wrapf(index.error(), "tun: interface index of {}", t->name_));
  }
  t->index_ = *index;

  // The warn callback holds the tunnel weakly because the tunnel owns clog_; a shared pointer here
  // would keep both alive forever.
  t->clog_ = newChangeLog(runner, conf->JournalPath, plat.goos, t->name_,
                          [w = std::weak_ptr<Tunnel>(t)](const std::string& text) {
                            if (auto tt = w.lock()) tt->warn(text);
                          });
  t->clog_->setRetryDelay(plat.retryDelay);
  {
    auto inherit = [log = t->clog_] { log->inherit(); };
    (void)co_await base::blocking(base::Call::background(), std::move(inherit));
  }

  auto st = co_await t->bringUp(call, std::move(handler), ex);
  // On failure, everything bringUp may have done is undone below, whatever step it reached.
  if (st) co_return t;

  // The failed-start cleanup, on a call of its own: the caller's may be what ended.
  auto timed = base::Call::background().withTimeout(kStartCleanupTimeout);
  const base::Call fresh = timed.first;
  auto cancel = std::move(timed.second);
  // The strict hook's closer runs first, before the host changes it was set up on top of are
  // reverted.
  if (t->strict_) (void)t->strict_();
  auto revert = [fresh, log = t->clog_] { return log->revert(fresh, ""); };
  (void)co_await base::blocking(base::Call::background(), std::move(revert));
  // Once the stack exists it was handed dev_, so its shutdown stands in for closing the device
  // directly.
  if (t->stack_) {
    (void)co_await t->stack_->shutdown();
  } else {
    auto closing = closeDeviceOn(t->dev_);
    (void)co_await base::runOn(t->dev_->executor(), std::move(closing));
  }
  unregisterTUN(t->name_);
  cancel();
  co_return base::fail(st.error());
}

base::Task<base::Status> Tunnel::bringUp(base::Call call, HandlerPtr handler,
                                         asio::any_io_executor ex) {
  // self keeps the tunnel alive across every co_await in this method.
  auto self = shared_from_this();
  std::string exe;
  if (plat_.exe) {
    auto found = plat_.exe();
    if (found) {
      exe = std::move(*found);
    } else if (plat_.goos == "windows") {
      warn(fmt::format("cannot find this program ({}): no firewall rule for the TUN listener",
                       found.error().message()));
    }
  }
  const Iface phys = Physical();
  // With no valid IPv6 gateway, IPv6 is marked optional; whether IPv6 survived the address steps
  // is then read back from clog_->noV6().
  clog_->setV6Optional(!phys.Gateway6.isValid());

  planEnv env = envFor(call, phys, exe, false);
  {
    auto addresses = [env, log = clog_] { return applySteps(env.ctx, *log, planAddresses(env)); };
    auto st = co_await base::blocking(base::Call::background(), std::move(addresses));
    if (!st) co_return st;
  }
  bool v6 = !clog_->noV6();

  auto sc = cfg_->stackConfig(v6);
  sc.workLoops = plat_.workLoops;
  std::weak_ptr<Tunnel> weak = self;
  pingerPtr ping;
  if (plat_.pinger) {
    // The pinger reads the current physical interface on each use through a weak pointer, and gets
    // an empty Iface once the tunnel is gone.
    ping = plat_.pinger([weak] {
      auto t = weak.lock();
      return t ? t->Physical() : Iface{};
    });
  }
  stack_ = stack::newStack(dev_, std::move(handler), std::move(ping), std::move(sc));

  const base::AddrPort at4(cfg_->Addr4.addr(), 0);
  auto l4 = co_await listenRetry(call, plat_, ex, "tcp4", at4);
  if (!l4) co_return base::fail(base::wrapf(l4.error(), "tun: TCP listener on {}", at4));
  // A listener the stack refused is closed here, since the stack did not take it.
  if (auto st = stack_->addListener(*l4); !st) {
    base::closeOn(*l4);
    co_return st;
  }
  if (v6) {
    const base::AddrPort at6(cfg_->Addr6.addr(), 0);
    auto l6 = co_await listenRetry(call, plat_, ex, "tcp6", at6);
    if (!l6) {
      // A failed IPv6 listener is fatal only when an IPv6 gateway exists; otherwise IPv6 is
      // dropped from the log and from the route plans below.
      if (phys.Gateway6.isValid()) {
        co_return base::fail(base::wrapf(l6.error(), "tun: TCP listener on {}", at6));
      }
      warn(fmt::format("IPv6 listener on {} failed ({}); the tunnel runs IPv4 only", at6,
                       l6.error().message()));
      clog_->disableV6();
      v6 = false;
    } else if (auto st = stack_->addListener(*l6); !st) {
      base::closeOn(*l6);
      co_return st;
    }
  }

  // The stack runs before the route steps, so it is already reading when the routes start sending
  // traffic into the device.
  stack_->run();

  // The route and physical plans follow the listener outcome, not the address plan's IPv6 setting.
  env.noV6 = !v6;
  {
    auto routes = [env, log = clog_] { return applySteps(env.ctx, *log, planRoutes(env)); };
    auto st = co_await base::blocking(base::Call::background(), std::move(routes));
    if (!st) co_return st;
  }
  {
    auto physical = [env, log = clog_] { return applySteps(env.ctx, *log, planPhysical(env)); };
    auto st = co_await base::blocking(base::Call::background(), std::move(physical));
    if (!st) co_return st;
  }

  if (cfg_->StrictRoute && plat_.strict) {
    // The closer is kept in strict_, where Close and the failed-start cleanup call it first.
    auto closer = plat_.strict(*this, dev_, index_, exe, !v6);
    if (!closer) co_return base::fail(base::wrapf(closer.error(), "tun: strict route"));
    strict_ = std::move(*closer);
  }
  co_return base::ok();
}

base::Task<base::Status> Tunnel::Rebind(base::Call call, Iface iface) {
  auto self = shared_from_this();
  // Holding op_ serialises this with Close, so a Close cannot revert the log while the physical
  // steps are being redone.
  auto guard = co_await op_.lock();
  if (!guard) co_return base::fail(guard.error());
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return base::fail(base::ErrClosed());
  }
  // Stored before the redo, so the interface stays even if a step fails.
  phys_.store(std::make_shared<const Iface>(iface));
  std::string exe;
  if (plat_.exe) {
    // A failure to find the program path is ignored here, unlike in bringUp.
    if (auto found = plat_.exe()) exe = std::move(*found);
  }
  planEnv env = envFor(call, std::move(iface), std::move(exe), clog_->noV6());
  auto redo = [env, log = clog_]() -> base::Status {
    // The undo and the apply both run even if the undo fails, and their two errors are joined.
    auto undone = log->revert(env.ctx, "physical");
    auto applied = applySteps(env.ctx, *log, planPhysical(env));
    std::vector<base::Error> errs;
    if (!undone) errs.push_back(undone.error());
    if (!applied) errs.push_back(applied.error());
    if (auto joined = base::join(errs)) return base::fail(joined);
    return base::ok();
  };
  co_return co_await base::blocking(base::Call::background(), std::move(redo));
}

base::Task<base::Status> Tunnel::Close() {
  auto self = shared_from_this();
  auto guard = co_await op_.lock();
  if (!guard) co_return base::fail(guard.error());
  // closeDone_ is read and written only under op_, so the teardown runs once even with concurrent
  // callers.
  if (!closeDone_) {
    closeDone_ = true;
    {
      std::lock_guard lock(mu_);
      // closed_ is set under mu_ so that a Rebind waiting on op_ fails with ErrClosed once it gets
      // the lock.
      closed_ = true;
    }
    auto timed = base::Call::background().withTimeout(kCloseTimeout);
    const base::Call fresh = timed.first;
    auto cancel = std::move(timed.second);
    std::vector<base::Error> errs;
    // Each teardown step runs even if an earlier one failed; all errors are collected and joined.
    if (strict_) {
      if (auto st = strict_(); !st) errs.push_back(st.error());
    }
    auto revert = [fresh, log = clog_] { return log->revert(fresh, ""); };
    if (auto st = co_await base::blocking(base::Call::background(), std::move(revert)); !st) {
      errs.push_back(st.error());
    }
    if (auto st = co_await stack_->shutdown(); !st) errs.push_back(st.error());
    unregisterTUN(name_);
    cancel();
    closeErr_ = base::join(errs);
  }
  // Later callers get the cached result of the first teardown.
  if (closeErr_) co_return base::fail(closeErr_);
  co_return base::ok();
}

}  // namespace orvo::proxy::tun

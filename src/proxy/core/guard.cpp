/*
 * Implements the per-connection guards declared in guard.hpp as free functions and Engine members.
 * Faults in a unit of work are caught in that task, logged with its stack and turned into a
 * boolean or an error payload. admit runs decide first, then applies in order: the self-PID loop
 * refusal, the other-device checks, the direct shortcut, the TCP connection limit and the DNS leak
 * block. Refusals become finished "blocked" tracker rows. Loop protection keeps per-key burst
 * counters and holds in loops_. Own-address checks read a shared snapshot from localAddrs_ and
 * rebuild it at most every kLocalAddrsLife.
 */
#include "proxy/core/guard.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/ifaddrs.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/outbound/dialer.hpp"

namespace orvo::proxy::core {

using base::Addr;
using base::Task;

namespace {

// The data of the "loop" event; keys in byte order, as every object of the control channel
// that is built from a table.
struct loopEvent {
  std::string Action;
  std::string App;
  std::string Kind;
  std::string Path;
  int64_t PID = 0;
  std::string Target;
  base::Time Until = base::kZeroTime;
};

// Visits every loopEvent field under its wire key, giving the serialiser the object name
// "core.loopEvent".
template <class F>
void jsonFields(F& f, loopEvent& e) {
  f.name("core.loopEvent");
  f("action", e.Action);
  f("app", e.App);
  f("kind", e.Kind);
  f("path", e.Path);
  f("pid", e.PID);
  f("target", e.Target);
  f("until", e.Until);
}

// Whether a proxy's host is this computer's loopback, written as an address or as
// "localhost". A name that merely resolves to the loopback is not examined.
bool loopbackHost(std::string_view host) {
  if (base::equalFoldASCII(host, "localhost")) return true;
  base::Result<Addr> a = base::parseAddr(host);
  return a && a->isLoopback();
}

}  // namespace

// ---- faults ----

base::Error panicError(std::exception_ptr fault) {
  // The stack is taken at this call, so it belongs to the faulting task only when this runs inside
  // that task's catch.
  PanicError p;
  p.Value = fault;
  p.Stack = base::currentStack();
  return base::Error::WithPayload("internal error: " + base::faultText(fault), std::move(p));
}

// Writes two records: logf gets the fault text with the full stack, and log_ gets a one-line note
// that the connection was closed, without the stack.
void Engine::logPanic(std::string_view kind, std::exception_ptr fault) {
  const std::string what = base::faultText(fault);
  logf("error", fmt::format("internal error while handling a {} connection: {}\n{}", kind, what,
                            base::currentStack()));
  log_.Add("error", "",
           fmt::format("internal error while handling a {} connection ({}); that connection "
                       "was closed",
                       kind, what));
}

void Engine::logPanic(std::string_view kind, const base::Error& err) {
  // A fault of another task carries that task's stack and what the fault carried.
  const PanicError* p = base::as<PanicError>(err);
  // A PanicError payload means the fault was caught in another task, so its stored text and stack
  // replace the current ones.
  const std::string what = p ? base::faultText(p->Value) : err.message();
  logf("error", fmt::format("internal error while handling a {} connection: {}\n{}", kind, what,
                            p ? p->Stack : base::currentStack()));
  log_.Add("error", "",
           fmt::format("internal error while handling a {} connection ({}); that connection "
                       "was closed",
                       kind, what));
}

Task<bool> Engine::catchFault(std::string kind, Task<void> body) {
  // Passes an empty clean-up, which the check before after() then skips.
  co_return co_await catchFault(std::move(kind), std::move(body), std::function<void()>());
}

// Returns true only when body threw something other than cancellation; every exception from body
// is swallowed either way.
Task<bool> Engine::catchFault(std::string kind, Task<void> body, std::function<void()> after) {
  bool faulted = false;
  try {
    co_await std::move(body);
  } catch (...) {
    // A unit cancelled while it awaited (its caller's call ended) has merely ended. A fault
    // is logged here, in the faulting task, so that the stack is still this task's.
    if (!base::abortedByCancellation(std::current_exception())) {
      faulted = true;
      logPanic(kind, std::current_exception());
    }
  }
  // The clean-up runs only after a fault, never after normal completion or cancellation.
  if (!faulted) co_return false;
  if (after) {
    try {
      after();
    } catch (...) {  // NOLINT(bugprone-empty-catch): a fault of the clean-up is dropped
    }
  }
  co_return true;
}

// ---- the dial ----

base::Call dialCtx(const base::Call& call, const decision& d) {
  // Each wrapper applies to the result of the one before, so with both set the call carries the
  // interface and no direct fallback.
  base::Call out = call;
  if (d.rule && !d.rule->Interface.empty()) out = outbound::WithInterface(out, d.rule->Interface);
  if (d.profile && d.profile->Options.KillSwitch) out = outbound::WithoutDirectFallback(out);
  return out;
}

// ---- other devices ----

bool lanClient(const Request& request) {
  if (request.Inbound == "tun" || !request.Src.isValid()) return false;
  return !request.Src.addr().unmap().isLoopback();
}

bool Engine::lanForbidden(const matchInput& input) {
  if (input.IP.isValid() && hostOnly(input.IP)) return true;
  std::string_view host = input.Host;
  // Drops a single trailing dot, so "foo.localhost." matches through ends_with(".localhost"). The
  // comparisons are exact, byte for byte.
  if (host.ends_with('.')) host.remove_suffix(1);
  return host == "localhost" || host.ends_with(".localhost") || host == "localhost.localdomain" ||
         host == "ip6-localhost" || host == "ip6-loopback";
}

bool Engine::hostOnly(const Addr& addr) {
  const Addr a = addr.unmap();
  if (a.isLoopback() || a.isUnspecified() || a.isLinkLocalUnicast() ||
      a.isLinkLocalMulticast() || a.isInterfaceLocalMulticast()) {
    return true;
  }
  if (a.is4() && a.as4()[0] == 0) return true;
  return isLocalAddr(a);
}

bool Engine::isLocalAddr(const Addr& addr) {
  const base::TimePoint now = base::Clock::now();
  // Readers only load the shared snapshot pointer, and a published snapshot is never changed
  // afterwards.
  std::shared_ptr<const addrSnapshot> snap = localAddrs_.load();
  if (!snap || now - snap->at > kLocalAddrsLife) {
    // Two tasks may list at once; the later store wins. A list that cannot be read gives
    // an empty snapshot for the snapshot's life.
    auto next = std::make_shared<addrSnapshot>();
    next->at = now;
    if (auto listed = base::interfaceAddresses()) {
      for (const base::InterfaceAddress& ia : *listed) {
        // Addresses are stored unmapped and without zone, the same form the lookup below uses, so
        // fe80::1%eth0 matches fe80::1.
        next->set.insert(ia.addr.unmap().withZone(""));
      }
    }
    snap = std::move(next);
    localAddrs_.store(snap);
  }
  return snap->set.count(addr.unmap().withZone("")) != 0;
}

// ---- refusals ----

std::string targetOf(const ConnInfo& row) {
  return base::joinHostPort(row.Host.empty() ? row.IP : row.Host, std::to_string(row.Port));
}

void Engine::refuse(std::string_view reason, std::string_view level, ConnInfo row) {
  // Opens a row and finishes it at once as "blocked", so the refused connection still appears
  // among the tracked ones; Finish's result is ignored.
  std::shared_ptr<tracked> entry = tracker_.Open(row);
  entry->update([&](ConnInfo& c) {
    c.Status = "blocked";
    c.Error = std::string(reason);
  });
  (void)tracker_.Finish(entry, "blocked", "");
  // The message is formatted only when the level is enabled. Example: "example.com:53 UDP blocked:
  // <reason>".
  if (log_.Enabled(level)) {
    log_.Add(level, row.App,
             fmt::format("{}{} blocked: {}", targetOf(row), row.Network == "udp" ? " UDP" : "",
                         reason));
  }
}

std::string_view leakBlock(const Request& request, const decision& d) {
  if (request.Inbound != "tun" || !d.profile || !d.profile->DNS.LeakProtection) return {};
  // Port 853 is refused whatever the destination; any port other than 853 and 443 is never refused
  // here.
  if (request.Port == 853) return kLeakDoT;
  if (request.Port != 443) return {};
  // Both the decision's resolved IP and the request's own IP are tested, so either one being a
  // public resolver is enough.
  const bool resolver = (d.input.IP.isValid() && isPublicResolver(d.input.IP)) ||
                        (request.IP.isValid() && isPublicResolver(request.IP)) ||
                        (!d.input.Host.empty() && encryptedDNSNames().Match(d.input.Host, Addr()));
  return resolver ? kLeakDoH : std::string_view();
}

// ---- admission ----

namespace {

const base::Error& errTooMany() {
  // Built once; every refusal for the connection limit returns this same error.
  static const base::Error e = base::Error::New("too many connections");
  return e;
}

}  // namespace

base::Task<base::Result<Engine::admission>> Engine::admit(base::Call call, Request request) {
  admission a;
  a.d = co_await decide(call, request);
  // The row is built from the decision before any check, so each refusal below can log and track
  // it with app and rule filled in.
  a.row = connInfo(request.Network, request, a.d);
  const decision& d = a.d;
  if (d.input.PID != 0 && d.input.PID == deps_.SelfPID) {
    // A flow of the engine's own that the capture hands back ends without a row or a line.
    if (request.Network != "udp" || request.Inbound != "tun") {
      refuse("connection loop (the engine's own traffic)", "error", a.row);
    }
    co_return base::fail(errConnectionLoop());
  }
  if (lanClient(request)) {
    if (lanForbidden(d.input)) {
      refuse(errLANForbidden().message(), "error", a.row);
      co_return base::fail(errLANForbidden());
    }
    // The filter keeps the engine alive through shared_from_this and rejects host-only addresses
    // for a dial that comes from another device.
    a.filter = [self = shared_from_this()](const base::Addr& addr) { return self->hostOnly(addr); };
  }
  const model::Options& opts = d.profile->Options;
  // A direct request skips the connection limit and the leak check below.
  a.direct = d.untracked || (d.rule->Action.Type == "direct" && !opts.HandleDirect &&
                             (request.Inbound == "system" || request.Inbound == "lan"));
  if (a.direct) co_return a;
  // Only TCP is limited, and 0 means no limit. With a limit of 100 and 100 active, the next TCP
  // connection is refused with a log line but no tracker row.
  if (request.Network == "tcp" && opts.MaxConnections > 0 &&
      tracker_.ActiveCount() >= opts.MaxConnections) {
    log_.Add("error", a.row.App,
             fmt::format("{} - {} connections total. Block new connection.", targetString(d.input),
                         opts.MaxConnections));
    co_return base::fail(errTooMany());
  }
  if (std::string_view why = leakBlock(request, d); !why.empty()) {
    // Logged at "verbose", unlike the other refusals, which use "error".
    refuse(why, "verbose", a.row);
    co_return base::fail(ErrBlocked());
  }
  co_return a;
}

// ---- loop protection ----

std::shared_ptr<const model::Rule> loopRule(bool killSwitch) {
  auto make = [](std::string_view action) {
    auto rule = std::make_shared<model::Rule>();
    rule->Name = std::string(kLoopRule);
    rule->Enabled = true;
    rule->Action.Type = std::string(action);
    return std::shared_ptr<const model::Rule>(std::move(rule));
  };
  // Both rules are built once, so every call with the same flag returns the same shared pointer.
  static const std::shared_ptr<const model::Rule> blocking = make("block");
  static const std::shared_ptr<const model::Rule> direct = make("direct");
  return killSwitch ? blocking : direct;
}

loopKeys keysOf(const decision& d) {
  loopKeys k;
  // Example: PID 42 with path /usr/bin/curl gives "42|/usr/bin/curl", and the target key appends
  // "|" plus targetString of the input.
  k.app = fmt::format("{}|{}", d.input.PID, d.input.Path);
  k.target = k.app + "|" + targetString(d.input);
  return k;
}

bool loopTables::held(const std::string& key, base::TimePoint now) {
  std::lock_guard lock(holdsMu_);
  auto it = holds_.find(key);
  if (it == holds_.end()) return false;
  // A hold is in force strictly before until; prune uses until <= now, so both treat the same
  // moment as ended.
  if (now < it->second.until) return true;
  holds_.erase(it);
  return false;
}

void loopTables::hold(const std::string& key, loopHold h) {
  std::lock_guard lock(holdsMu_);
  holds_[key] = std::move(h);
}

bool loopTables::count(const std::string& key, base::TimePoint now) {
  std::shared_ptr<counter> c;
  {
    // Load or store in one step, so that two first connections share one counter.
    std::lock_guard lock(hitsMu_);
    // Taking the slot by reference under hitsMu_ creates at most one counter per key. The
    // shared_ptr keeps it alive while its own lock is held after the table lock is released.
    std::shared_ptr<counter>& slot = hits_[key];
    if (!slot) {
      slot = std::make_shared<counter>();
      slot->start = now;
    }
    c = slot;
  }
  std::lock_guard lock(c->mu);
  if (now - c->start > kBurstWindow) {
    c->start = now;
    c->n = 0;
  }
  // With kBurstMax 400, connections 1 to 400 of a window pass and the 401st returns true. The
  // reset means the next 400 pass again.
  if (++c->n <= kBurstMax) return false;
  c->start = now;
  c->n = 0;
  return true;
}

void loopTables::prune(base::TimePoint now) {
  {
    std::lock_guard lock(hitsMu_);
    std::erase_if(hits_, [&](const auto& kv) {
      // Counter locks are taken inside the table lock, the one order loopTables allows.
      std::lock_guard counterLock(kv.second->mu);
      return now - kv.second->start > kBurstWindow;
    });
  }
  std::lock_guard lock(holdsMu_);
  std::erase_if(holds_, [&](const auto& kv) { return kv.second.until <= now; });
}

size_t loopTables::counters() const {
  std::lock_guard lock(hitsMu_);
  return hits_.size();
}

size_t loopTables::holds() const {
  std::lock_guard lock(holdsMu_);
  return holds_.size();
}

bool Engine::loopHeld(const decision& d) {
  // An unknown application (PID 0) is never held.
  if (d.input.PID == 0) return false;
  const loopKeys keys = keysOf(d);
  const base::TimePoint now = base::Clock::now();
  return loops_.held(keys.app, now) || loops_.held(keys.target, now);
}

bool Engine::loopCheck(const decision& d) {
  if (d.input.PID == 0 || !d.profile) return false;
  const model::Profile& profile = *d.profile;
  const loopKeys keys = keysOf(d);
  const std::string target = targetString(d.input);
  if (deps_.Lookup && profile.Proxies) {
    for (const model::Proxy& p : *profile.Proxies) {
      // The port range check keeps the cast to uint16_t below from wrapping.
      if (!loopbackHost(p.Host) || p.Port < 1 || p.Port > 65535) continue;
      // The listening socket is looked up at 127.0.0.1 whatever loopback the proxy names.
      const base::AddrPort listener(base::parseAddr("127.0.0.1").value(),
                                    static_cast<uint16_t>(p.Port));
      base::Result<AppInfo> owner = deps_.Lookup("tcp", listener, base::AddrPort());
      // A loopback proxy whose listening socket belongs to the connecting process means the app is
      // that proxy server itself. Only the first such proxy is reported, and the hold goes on the
      // app key.
      if (!owner || owner->PID != d.input.PID) continue;
      const std::string reason =
          fmt::format("{} is the proxy server {} itself", displayName(d.input),
                      base::joinHostPort(p.Host, std::to_string(p.Port)));
      holdLoop(keys.app, "self", target, reason, d.input, kSelfHold, profile.Options.KillSwitch);
      return true;
    }
  }
  // Burst counting happens only when no self-loop was found, and it counts under the target key.
  if (!loops_.count(keys.target, base::Clock::now())) return false;
  const std::string reason = fmt::format("more than {} connections to {} within {}", kBurstMax,
                                         target, base::durationText(kBurstWindow));
  holdLoop(keys.target, "burst", target, reason, d.input, kBurstHold, profile.Options.KillSwitch);
  return true;
}

void Engine::holdLoop(const std::string& key, std::string_view kind, std::string_view target,
                      std::string_view reason, const AppInfo& app, base::Duration duration,
                      bool killSwitch) {
  loops_.hold(key, loopHold{base::Clock::now() + duration, std::string(kind)});
  const std::string object =
      kind == "self" ? std::string("from this app") : "to " + std::string(target);
  const std::string name = displayName(app);
  log_.Add("error", name,
           fmt::format("Infinite loop connection detected ({}). New connections {} {} for {}; "
                       "no rule was added.",
                       reason, object, killSwitch ? "are blocked (kill switch)" : "go directly",
                       base::durationText(duration)));
  loopEvent data;
  data.Action = killSwitch ? "block" : "direct";
  data.App = name;
  data.Kind = std::string(kind);
  data.Path = app.Path;
  data.PID = app.PID;
  data.Target = std::string(target);
  // The hold ends on the engine clock, while the event reports its end on the wall clock by adding
  // the same duration to wallNow.
  data.Until = base::wallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     duration);
  emit("loop", data);
}

void Engine::pruneLoops(base::TimePoint now) { loops_.prune(now); }

}  // namespace orvo::proxy::core

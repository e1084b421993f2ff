/*
 * Implements the engine declared in engine.hpp: the fixed host and resolver tables, helpers for
 * profiles and placeholder ranges, construction, profile changes and the once-a-second
 * housekeeping. apply checks and compiles a profile and builds its outbound set outside every
 * lock, then swaps one new State in under the state lock. The placeholder pool carries over from
 * the old State unless the profile's ranges changed. The *Locked operations expect the
 * profile-change lock and run on the blocking pool. Readers copy the State pointer under the
 * shared lock. Housekeeping ticks every second; some ticks also save the pool, prune the loop
 * tables or start a local-resolver probe.
 */
#include "proxy/core/engine.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>

#include "base/file.hpp"
#include "base/task.hpp"

namespace orvo::proxy::core {

using base::fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

constexpr std::chrono::seconds kTickEvery{1};
// With one tick a second, the pool is written about every 30 seconds, on ticks 30, 60, 90 and so
// on.
constexpr uint64_t kSaveEvery = 30;   // ticks between saves of the placeholder pool
constexpr uint64_t kPruneEvery = 5;   // ticks between prunings of the loop tables
// Tested as n % 60 == 1, so probes run on ticks 1, 61, 121: the first comes one second after
// Start.
constexpr uint64_t kProbeEvery = 60;  // ticks between local-resolver probes, from tick 1

// Logged when a probe finds the resolver failing after it last answered, or at the very first
// failure.
constexpr std::string_view kDNSUnavailable =
    "(Automatic DNS mode detection) Local DNS service is unavailable. Name resolution through "
    "proxy is enabled.";
// Logged when a probe succeeds after an earlier one failed; the first success logs nothing, since
// localDNSOK_ starts true.
constexpr std::string_view kDNSAvailable =
    "(Automatic DNS mode detection) Local DNS service is available. Name resolution through "
    "proxy is disabled.";

// The data of the "profile" event.
struct profileEvent {
  std::string Name;
};

template <class F>
void jsonFields(F& f, profileEvent& e) {
  f.name("core.profileEvent");
  f("name", e.Name);
}

// The data of the "tick" event; keys in byte order, as every object of the control channel
// that is built from a table.
struct tickEvent {
  // Signed, as SummaryInfo::Active is copied into it unchanged.
  int64_t Active = 0;
  std::string Capture;
  std::string DNS;
  double RateDown = 0;
  double RateUp = 0;
  uint64_t Received = 0;
  uint64_t Sent = 0;
  uint64_t Total = 0;
};

template <class F>
void jsonFields(F& f, tickEvent& e) {
  f.name("core.tickEvent");
  f("active", e.Active);
  f("capture", e.Capture);
  f("dns", e.DNS);
  f("rateDown", e.RateDown);
  f("rateUp", e.RateUp);
  f("received", e.Received);
  f("sent", e.Sent);
  f("total", e.Total);
}

// A built-in host list; its entries are known to compile.
HostList builtInList(std::initializer_list<std::string_view> entries) {
  // CompileHosts reads one entry per line, so the entries are joined with a newline after each.
  std::string text;
  for (std::string_view e : entries) {
    text += e;
    text += '\n';
  }
  // The entries are fixed in this file, so the result is taken with value() and is not checked.
  return CompileHosts(text).value();
}

// The pool is held by shared_ptr, so it stays alive until the save ends even when a profile change
// replaces it. Save's result is dropped, and it runs on the blocking pool so that the file write
// does not hold the loop.
Task<void> savePool(std::shared_ptr<FakeIP> pool) {
  auto save = [pool] { return pool->Save(); };
  (void)co_await base::blocking(base::Call(), std::move(save));
}

}  // namespace

// ---- fixed tables ----

const HostList& alwaysLocalNames() {
  // Compiled once, on first use; function-local statics are initialised under the language's own
  // guard.
  static const HostList list = builtInList({
      // This network and reverse lookups.
      "+.local", "+.lan", "+.home.arpa", "+.localdomain", "localhost", "%SimpleHostnames%",
      "+.in-addr.arpa", "+.ip6.arpa",
      // Captive-portal and connectivity checks.
      "captive.apple.com", "captive.g.aaplimg.com", "www.appleiphonecell.com",
      "connectivitycheck.gstatic.com", "connectivitycheck.android.com", "clients3.google.com",
      "www.msftconnecttest.com", "www.msftncsi.com", "dns.msftncsi.com",
      "detectportal.firefox.com", "nmcheck.gnome.org", "network-test.debian.org",
      "connectivity-check.ubuntu.com",
      // Time servers and pools.
      "time.apple.com", "time.windows.com", "time.google.com", "time.cloudflare.com",
      "time.nist.gov", "+.pool.ntp.org",
      // Push notifications and STUN.
      "+.push.apple.com", "stun.l.google.com",
  });
  return list;
}

const HostList& encryptedDNSNames() {
  // Like alwaysLocalNames: compiled once on first use. A "+." entry is written the same way as in
  // the profile's host lists.
  static const HostList list = builtInList({
      "dns.google", "dns.google.com", "8888.google", "dns64.dns.google",  // Google
      "+.cloudflare-dns.com", "one.one.one.one", "+.cloudflare-gateway.com",  // Cloudflare
      "+.quad9.net",                                                          // Quad9
      "doh.opendns.com", "doh.familyshield.opendns.com", "dns.umbrella.com",  // OpenDNS
      "+.adguard-dns.com", "+.adguard-dns.io", "dns.adguard.com",             // AdGuard
      "+.nextdns.io",                                                         // NextDNS
      "doh.cleanbrowsing.org",                                                // CleanBrowsing
      "+.dns.mullvad.net", "doh.mullvad.net",                                 // Mullvad
      "freedns.controld.com", "dns.controld.com",                             // Control D
      "doh.dns.sb", "dns.alidns.com", "doh.pub", "dns.pub", "doh.360.cn", "dns.twnic.tw",
      "+.dns0.eu", "dns.switch.ch", "dns.digitale-gesellschaft.ch", "doh.applied-privacy.net",
      "ordns.he.net", "dns.njal.la", "doh.ffmuc.net", "dns.aa.net.uk", "doh.libredns.gr",
      "doh.dnslify.com", "dns.brahma.world",
  });
  return list;
}

namespace {

const std::unordered_set<base::Addr>& publicResolvers() {
  // The set is filled once, from the lambda below, on the first call.
  static const std::unordered_set<base::Addr> set = [] {
    const std::string_view texts[] = {
        // IPv4
        "8.8.8.8", "8.8.4.4",                                                // Google
        "1.1.1.1", "1.0.0.1", "1.1.1.2", "1.0.0.2", "1.1.1.3", "1.0.0.3",    // Cloudflare
        "9.9.9.9", "149.112.112.112", "9.9.9.10", "149.112.112.10", "9.9.9.11",
        "149.112.112.11",                                                    // Quad9
        "208.67.222.222", "208.67.220.220", "208.67.222.123", "208.67.220.123",  // OpenDNS
        "94.140.14.14", "94.140.15.15", "94.140.14.15", "94.140.15.16", "94.140.14.140",
        "94.140.14.141",                                                     // AdGuard
        "185.228.168.9", "185.228.169.9", "185.228.168.10", "185.228.169.11", "185.228.168.168",
        "185.228.169.168",                                                   // CleanBrowsing
        "194.242.2.2", "194.242.2.3", "194.242.2.4",                         // Mullvad
        "76.76.2.0", "76.76.10.0", "76.76.2.2", "76.76.10.2",                // Control D
        "45.90.28.0", "45.90.30.0",                                          // NextDNS
        "8.26.56.26", "8.20.247.20",                                         // Comodo
        "64.6.64.6", "64.6.65.6",                                            // Verisign
        "185.222.222.222",                                                   // DNS.SB
        // IPv6
        "2001:4860:4860::8888", "2001:4860:4860::8844",                      // Google
        "2606:4700:4700::1111", "2606:4700:4700::1001", "2606:4700:4700::1112",
        "2606:4700:4700::1002",                                              // Cloudflare
        "2620:fe::fe", "2620:fe::9", "2620:fe::10",                          // Quad9
        "2620:119:35::35", "2620:119:53::53",                                // OpenDNS
        "2a10:50c0::ad1:ff", "2a10:50c0::ad2:ff",                            // AdGuard
        "2a0d:2a00:1::2", "2a0d:2a00:2::2",                                  // CleanBrowsing
        "2a07:e340::2",                                                      // Mullvad
        "2a07:a8c0::",                                                       // NextDNS
    };
    std::unordered_set<base::Addr> out;
    // The texts are fixed literals, so each parse is taken with value() and is not checked.
    for (std::string_view t : texts) out.insert(base::parseAddr(t).value());
    return out;
  }();
  return set;
}

}  // namespace

bool isPublicResolver(const base::Addr& addr) {
  return publicResolvers().count(addr.unmap().withZone("")) != 0;
}

size_t publicResolverCount() { return publicResolvers().size(); }

// ---- helpers of the engine's parts ----

std::string displayName(const AppInfo& app) {
  // A bundle path wins: "/Applications/Safari.app" gives "Safari". A plain executable path keeps
  // its whole base name.
  if (!app.AppPath.empty()) {
    std::string_view name = base::pathBase(app.AppPath);
    if (name.ends_with(".app")) name.remove_suffix(4);
    return std::string(name);
  }
  if (!app.Name.empty()) return app.Name;
  if (!app.Path.empty()) return std::string(base::pathBase(app.Path));
  if (app.PID > 0) return fmt::format("pid {}", app.PID);
  return "";
}

std::vector<base::Addr> reservedAddrs(const base::Prefix& v4, const base::Prefix& v6) {
  std::vector<base::Addr> out;
  // IPv4 is handled first, so its addresses come first in the result. An invalid prefix adds
  // nothing.
  for (const base::Prefix* p : {&v4, &v6}) {
    if (!p->isValid()) continue;
    const base::Prefix network = p->masked();
    base::Addr a = network.addr();
    // At most 16 addresses, and never past the network's end: a /29 gives only its 8 addresses. An
    // address that next() makes invalid also stops the loop.
    for (int i = 0; i < 16 && a.isValid() && network.contains(a); ++i, a = a.next()) {
      out.push_back(a);
    }
  }
  return out;
}

Status checkActions(const model::Profile& profile) {
  // One set holds the ids of proxies and groups, so a group that reuses a proxy's id counts as a
  // duplicate. Rules may refer to either kind.
  std::unordered_set<std::string> ids;
  if (profile.Proxies) {
    for (const model::Proxy& p : *profile.Proxies) {
      if (p.ID.empty()) return fail(fmt::format("proxy {}:{} has no id", p.Host, p.Port));
      if (!ids.insert(p.ID).second) return fail(fmt::format("duplicate id {}", base::quote(p.ID)));
    }
  }
  if (profile.Groups) {
    for (const model::Group& g : *profile.Groups) {
      if (!ids.insert(g.ID).second) return fail(fmt::format("duplicate id {}", base::quote(g.ID)));
    }
  }
  if (profile.Rules) {
    // Rules are checked in order, and the first bad one is the only one reported.
    for (const model::Rule& r : *profile.Rules) {
      const std::string& type = r.Action.Type;
      if (type == "block" || type == "direct") continue;
      if (type == "proxy") {
        if (ids.count(r.Action.Ref) != 0) continue;
        return fail(fmt::format("rule {} refers to a proxy or chain that does not exist",
                                base::quote(r.Name)));
      }
      return fail(fmt::format("rule {} has an unknown action {}", base::quote(r.Name),
                              base::quote(type)));
    }
  }
  return base::ok();
}

// ---- construction ----

Engine::Engine(std::string dir, Deps deps, std::unique_ptr<ProfileStore> store)
    : dir_(std::move(dir)),
      deps_(std::move(deps)),
      store_(std::move(store)),
      pdns_(kPassiveDNS),
      tracker_(kKeepClosed),
      log_(kLogLines),
      ssid_(std::make_shared<const std::string>()),
      capturing_(std::make_shared<const std::string>()) {}

Result<std::shared_ptr<Engine>> Engine::New(std::string dir, Deps deps) {
  // 0 is replaced by this process's id.
  if (deps.SelfPID == 0) deps.SelfPID = ::getpid();
  // Empty callbacks become no-ops, so the rest of the engine calls Logf and Emit without testing
  // them.
  if (!deps.Logf) deps.Logf = [](std::string_view, std::string_view) {};
  if (!deps.Emit) deps.Emit = [](std::string_view, const base::json::RawJSON&) {};
  Result<std::unique_ptr<ProfileStore>> store = NewProfileStore(dir + "/profiles");
  if (!store) return fail(store.error());
  std::shared_ptr<Engine> e(new Engine(std::move(dir), std::move(deps), std::move(*store)));

  // A profile that cannot be loaded is replaced by the defaults under the same name, and the error
  // is logged rather than returned.
  const std::string name = e->store_->Active();
  Result<model::Profile> loaded = e->store_->Load(name);
  model::Profile profile;
  if (loaded) {
    profile = std::move(*loaded);
  } else {
    // The file stays as it is; the next successful change saves over it.
    e->logf("error", loaded.error().message());
    profile = model::Defaults(name);
  }
  // A loaded profile that apply rejects is replaced by the defaults under its name. Only a failure
  // of the defaults as well fails New.
  if (Status st = e->apply(profile); !st) {
    e->logf("error", fmt::format("the profile {} has errors ({}); starting with an empty one",
                                 base::quote(profile.Name), st.error()));
    if (Status again = e->apply(model::Defaults(profile.Name)); !again) return fail(again.error());
  }
  return e;
}

// ---- applying a profile ----

Status Engine::apply(const model::Profile& in) {
  // Works on a deep copy, so the caller's profile is never normalised or changed.
  auto profile = std::make_shared<model::Profile>(CloneProfile(in));
  Normalize(*profile);

  std::map<std::string, std::string> ruleSets;
  if (profile->RuleSets) {
    // Rule sets are looked up by id; with a repeated id the later entries replace the earlier
    // ones.
    for (const model::RuleSet& rs : *profile->RuleSets) ruleSets[rs.ID] = rs.Entries;
  }
  // A profile without rules compiles to an empty rule list.
  Result<Matcher> matcher = CompileRules(profile->Rules.value_or(std::vector<model::Rule>{}),
                                         ruleSets);
  if (!matcher) return fail(matcher.error());
  if (Status st = checkActions(*profile); !st) return st;
  if (deps_.Validate) {
    if (Status st = deps_.Validate(*profile); !st) return st;
  }
  Result<std::vector<appPat>> exclApp = compileApps(profile->Options.ExcludeApps);
  if (!exclApp) return fail(base::errorf("excluded applications: {}", exclApp.error()));
  Result<HostList> exclHst = CompileHosts(profile->Options.ExcludeHosts);
  if (!exclHst) return fail(base::errorf("excluded hosts: {}", exclHst.error()));
  Result<HostList> dnsList = CompileHosts(profile->DNS.List);
  if (!dnsList) return fail(base::errorf("name resolution list: {}", dnsList.error()));
  Result<base::Prefix> v4 = base::parsePrefix(profile->DNS.FakeIPv4);
  // The IPv4 range must be IPv4 and /24 or wider: /16 passes, /25 fails.
  if (!v4 || !v4->addr().is4() || v4->bits() > 24) {
    return fail(base::errorf("the placeholder IPv4 range {} is not a valid /24 or larger network",
                             base::quote(profile->DNS.FakeIPv4)));
  }
  Result<base::Prefix> v6 = base::parsePrefix(profile->DNS.FakeIPv6);
  // The IPv6 range must not be IPv4 and must be /112 or wider.
  if (!v6 || v6->addr().is4() || v6->bits() > 112) {
    return fail(base::errorf("the placeholder IPv6 range {} is not valid",
                             base::quote(profile->DNS.FakeIPv6)));
  }
  // The last step that can fail, outside every lock: nothing is swapped before it.
  OutboundsPtr outs;
  // Without a factory the state has no outbound set (outs stays null).
  if (deps_.Outbounds) {
    Result<OutboundsPtr> built = deps_.Outbounds(*profile, deps_.Base);
    if (!built) return fail(built.error());
    outs = std::move(*built);
  }

  // The new state is filled in before the lock. Only the pool choice and the swap happen under it.
  auto next = std::make_shared<State>();
  next->profile = profile;
  next->matcher = std::make_shared<const Matcher>(std::move(*matcher));
  next->outs = outs;
  next->exclApp = std::make_shared<const std::vector<appPat>>(std::move(*exclApp));
  next->exclHst = std::make_shared<const HostList>(std::move(*exclHst));
  next->dnsList = std::make_shared<const HostList>(std::move(*dnsList));

  std::shared_ptr<const State> prev;  // released after the lock
  bool newPool = false;
  {
    std::unique_lock lock(mu_);
    std::shared_ptr<FakeIP> pool = state_ ? state_->fake : nullptr;
    if (!pool || pool->v4() != v4->masked() || pool->v6() != v6->masked()) {
      // The old pool's names go to the state file first; the new pool takes them back only
      // when the file was written for its ranges.
      if (pool) (void)pool->Save();
      // The pool file lives in the data folder, and the reserved first addresses of each range are
      // never handed out.
      pool = NewFakeIP(*v4, *v6, dir_ + "/placeholders.json", reservedAddrs(*v4, *v6));
      newPool = true;
    }
    next->fake = std::move(pool);
    // The old state is moved into prev and is destroyed only after the lock is released.
    prev = std::exchange(state_, std::move(next));
  }

  // Only a new pool with an IPv4 range narrower than /20 warns. A /24 is reported as 2^8 − 18 =
  // 238 names.
  if (newPool && v4->bits() > 20) {
    logf("warn", fmt::format("the placeholder range {} holds only {} names: placeholders are "
                             "reused sooner than with a /20 or larger range",
                             v4->masked().toString(), (int64_t{1} << (32 - v4->bits())) - 18));
  }
  // The old set is closed only after the swap, so a new dial can only find the new set in the
  // state.
  if (prev && prev->outs) prev->outs->Close();
  log_.SetLevel(profile->Options.LogLevel);
  resolveC_.flush();
  return base::ok();
}

// change runs while the state lock is held exclusively. It must not call state(), cur() or any
// other reader: std::shared_mutex cannot be taken again by the thread that holds it.
model::Profile Engine::editLocked(const std::function<void(model::Profile&)>& change) {
  std::shared_ptr<const State> prev;  // released after the lock
  std::shared_ptr<const model::Profile> edited;
  {
    std::unique_lock lock(mu_);
    auto profile = std::make_shared<model::Profile>(CloneProfile(*state_->profile));
    change(*profile);
    // The copy keeps every compiled part, the outbound set and the pool; only the profile pointer
    // is replaced.
    auto next = std::make_shared<State>(*state_);
    next->profile = profile;
    edited = std::move(profile);
    prev = std::exchange(state_, std::move(next));
  }
  // Copied again after the lock, so the caller gets a profile of its own.
  return CloneProfile(*edited);
}

Status Engine::setProfileLocked(model::Profile profile) {
  // A profile that is set always stays the active profile under the active name.
  profile.Name = store_->Active();
  if (Status st = apply(profile); !st) return st;
  // The normalised profile now in force is saved, not the argument as given.
  if (Status st = store_->Save(*cur()); !st) return st;
  emitProfile(profile.Name);
  return base::ok();
}

Status Engine::switchProfileLocked(const std::string& name) {
  Result<model::Profile> loaded = store_->Load(name);
  if (!loaded) return fail(loaded.error());
  // The stored profile is applied before it is made the active one. If SetActive fails, the
  // profile is already in force while the store still names the old one.
  if (Status st = apply(*loaded); !st) {
    return fail(base::wrapf(st.error(), "profile {}", base::quote(name)));
  }
  if (Status st = store_->SetActive(name); !st) return st;
  log_.Add("info", "", fmt::format("Profile {} loaded", base::quote(name)));
  emitProfile(name);
  return base::ok();
}

void Engine::restoreLocked(const model::Profile& profile) {
  constexpr std::string_view kFailed = "restore the previous profile: ";
  // Save and SetActive are attempted only after a successful apply, and each failure is logged
  // without stopping the next step.
  if (Status st = apply(profile); !st) {
    logf("error", fmt::format("{}{}", kFailed, st.error()));
    return;
  }
  if (Status st = store_->Save(profile); !st) logf("error", fmt::format("{}{}", kFailed, st.error()));
  if (Status st = store_->SetActive(profile.Name); !st) {
    logf("error", fmt::format("{}{}", kFailed, st.error()));
  }
  emitProfile(profile.Name);
}

Task<Status> Engine::UpdateProfile(std::function<Status(model::Profile&)> change) {
  Result<base::AsyncMutex::Guard> guard = co_await profMu_.lock();
  if (!guard) co_return fail(guard.error());
  // The change holds the lock until it has run to its end on the pool, even when this
  // coroutine stops waiting for it.
  auto self = shared_from_this();
  auto work = [self, change = std::move(change), held = std::move(*guard)]() -> Status {
    // The profile is read only after the lock is taken, so two changes run one after the other and
    // never lose each other's edits.
    model::Profile profile = self->Profile();
    // An error from change returns at once: nothing is applied or saved.
    if (Status st = change(profile); !st) return st;
    return self->setProfileLocked(std::move(profile));
  };
  co_return co_await base::blocking(base::Call(), std::move(work));
}

Task<Status> Engine::followCapture(Hooks hooks, model::Profile previous) {
  // Read after the change, so previous and current differ by what the change did.
  model::Profile current = Profile();
  if (hooks.Apply) {
    // Named before the await: the profiles are aggregates (see docs/ARCHITECTURE.md).
    Task<Status> applying = hooks.Apply(previous, current);
    Status st = co_await std::move(applying);
    if (st) co_return base::ok();
    const std::string why = st.error().message();
    auto self = shared_from_this();
    // The restore touches the file system, so it runs on the blocking pool. The caller is expected
    // to hold the profile-change lock for it.
    auto undo = [self, previous] { self->restoreLocked(previous); };
    (void)co_await base::blocking(base::Call(), std::move(undo));
    log_.Add("error", "",
             "The capture could not use the changed settings, so the previous settings were "
             "restored: " +
                 why);
    // The text is the capture's own message; CaptureFailed lets callers tell this failure from
    // others.
    co_return fail(base::Error::WithPayload(why, CaptureFailed()));
  }
  // SetMode is used only without an Apply hook, and only when the capture mode changed.
  if (hooks.SetMode && current.Options.Mode != previous.Options.Mode) {
    Task<Status> switching = hooks.SetMode(current.Options.Mode);
    co_return co_await std::move(switching);
  }
  co_return base::ok();
}

Task<void> Engine::Close() {
  // The tasks are ended before the set is closed, so no tick or probe runs against a closed set.
  tasks_.cancelAll();
  co_await tasks_.join();
  OutboundsPtr outs;
  std::shared_ptr<FakeIP> pool;
  {
    std::unique_lock lock(mu_);
    if (state_) {
      pool = state_->fake;
      if (state_->outs) {
        outs = state_->outs;
        // A copy of the state with outs null replaces it, so later readers see no set and a second
        // Close closes nothing.
        auto next = std::make_shared<State>(*state_);
        next->outs = nullptr;
        state_ = std::move(next);
      }
    }
  }
  if (outs) outs->Close();
  if (pool) co_await savePool(pool);
}

// ---- readers ----

std::shared_ptr<const Engine::State> Engine::state() const {
  // Held only to copy the pointer; the caller then reads the state with no lock.
  std::shared_lock lock(mu_);
  return state_;
}

std::shared_ptr<const model::Profile> Engine::cur() const { return state()->profile; }

std::shared_ptr<FakeIP> Engine::fakePool() const { return state()->fake; }

OutboundsPtr Engine::Outbounds() const { return state()->outs; }

model::Profile Engine::Profile() const { return CloneProfile(*cur()); }

std::string Engine::dnsMode() const { return dnsModeOf(*state()); }

std::string Engine::dnsModeOf(const State& st) const {
  const std::string& mode = st.profile->DNS.Mode;
  if (mode == "local" || mode == "remote") return mode;
  // Any mode other than "local" or "remote" follows the probe. Before the first probe ends,
  // localDNSOK_ is true, so the answer is "local".
  return localDNSOK_.load() ? "local" : "remote";
}

void Engine::SetSSID(std::string name) {
  // Readers load the pointer atomically and never see a half-written string.
  ssid_.store(std::make_shared<const std::string>(std::move(name)));
}

void Engine::SetCapturing(std::string capture) {
  capturing_.store(std::make_shared<const std::string>(std::move(capture)));
}

std::string Engine::ssid() const { return *ssid_.load(); }

std::string Engine::capturing() const { return *capturing_.load(); }

void Engine::logf(std::string_view level, std::string_view text) const { deps_.Logf(level, text); }

void Engine::emitProfile(const std::string& name) const { emit("profile", profileEvent{name}); }

// ---- housekeeping ----

Task<void> Engine::runProbe(std::shared_ptr<Engine> self, base::Call call) {
  co_await self->probeLocalDNS(std::move(call));
}

void Engine::Start(base::Call call, asio::any_io_executor ex) {
  // The task holds shared_from_this(), so the engine stays alive while housekeeping runs.
  tasks_.spawn(ex, "housekeeping", housekeeping(shared_from_this(), std::move(call)));
}

Task<void> Engine::housekeeping(std::shared_ptr<Engine> self, base::Call started) {
  // Ends with the call it was started with, or with Close.
  auto [call, stop] = self->tasks_.call().withCancel();
  auto ex = co_await asio::this_coro::executor;
  base::Call::Hook stopping = started.onCancel(ex, stop);
  // Ticks stay on the whole seconds since the start. When ticks fell due while the loop was
  // held up, the latest of them comes at once and the others are dropped, not made up.
  base::TimePoint next = base::Clock::now() + kTickEvery;
  for (uint64_t n = 1;; ++n) {
    // A failed sleep means the call ended; the loop stops and the pool is saved once more.
    if (Status waited = co_await base::sleepFor(call, next - base::Clock::now()); !waited) break;
    co_await self->tick(call, n);
    next += kTickEvery;
    if (const base::TimePoint now = base::Clock::now(); next < now) {
      // Whole seconds that were missed are skipped. If a tick overran by 2.5 s, next moves on 2 s
      // and ends up 0.5 s in the past, so the next tick comes at once.
      next += (now - next) / kTickEvery * kTickEvery;
    }
  }
  co_await savePool(self->fakePool());
}

Task<void> Engine::tick(base::Call call, uint64_t n) {
  // Wall time goes to the tracker's rates; the monotonic point is used for pruning.
  const base::Time now = base::wallNow();
  const base::TimePoint at = base::Clock::now();
  const auto [rateUp, rateDown] = tracker_.Tick(now);
  const SummaryInfo summary = tracker_.Summary();
  tickEvent data;
  data.Active = summary.Active;
  data.Capture = capturing();
  data.DNS = dnsMode();
  data.RateDown = rateDown;
  data.RateUp = rateUp;
  data.Received = summary.Received;
  data.Sent = summary.Sent;
  data.Total = summary.Total;
  emit("tick", data);

  // The save is awaited inline, so a slow write delays the rest of this tick.
  if (n % kSaveEvery == 0) co_await savePool(fakePool());
  if (n % kPruneEvery == 0) pruneLoops(at);
  if (n % kProbeEvery == 1) {
    // A task of its own, so that a slow resolver never delays a tick.
    auto ex = co_await asio::this_coro::executor;
    // The probe shares this tick's call, so it ends together with the housekeeping.
    tasks_.spawn(ex, "local DNS probe", runProbe(shared_from_this(), call));
  }
}

Task<void> Engine::probeLocalDNS(base::Call call) {
  // Probes run only in "auto" mode and only with a resolver. Otherwise localDNSOK_ keeps its last
  // value.
  if (!deps_.Resolver || cur()->DNS.Mode != "auto") co_return;
  // The lookup is cut off after kProbeTimeout, and a timeout counts as a failed probe.
  auto [limited, cancel] = call.withTimeout(kProbeTimeout);
  ResolverPtr resolver = deps_.Resolver;
  Result<std::vector<base::Addr>> found =
      co_await limited.bound(resolver->LookupIP(limited, std::string(kProbeName)));
  // Releases the time-out as soon as the lookup returns.
  cancel();
  // A probe cut short by the engine's own end says nothing about the resolver.
  if (call.done()) co_return;
  const bool ok = found.has_value();
  // exchange returns the previous value, so a line is logged only when availability flips, not on
  // every probe.
  if (localDNSOK_.exchange(ok) != ok) log_.Add("info", "", ok ? kDNSAvailable : kDNSUnavailable);
}

}  // namespace orvo::proxy::core

/*
 * Serves the engine's control methods over the RPC server: Register wraps every function of
 * kControlMethods in a handler that passes one shared methodCtx, the call and the raw parameters.
 * A method decodes its parameters with decodeParams and answers with a record or a map of JSON
 * texts. Methods that change profiles first take the engine's profile lock and hold it while they
 * do store and profile work on the blocking pool through onPool. Where the active profile changed,
 * they then let the capture follow with follow() and the profile from before. A hook that is unset
 * makes its method answer an error or an empty list.
 */
#include "proxy/control/rpc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "proxy/control/params.hpp"
#include "proxy/core/dns.hpp"
#include "proxy/core/engine.hpp"

namespace orvo::proxy::core {

using base::fail;
using base::Result;
using base::Status;
using base::Task;
using base::json::RawJSON;
using namespace std::chrono_literals;

// Sorts the app text into match fields. A non-empty text keeps its base name as Name. A text with
// a slash or backslash is a Path, and also an AppPath when it ends in .app in any letter case.
// Otherwise, two or more dots without a .exe ending make it a Bundle. Examples:
// "/Applications/Foo.app" gives Path and AppPath, "com.example.foo" gives Bundle, and
// "setup.v2.exe" gives only Name.
matchInput testInput(std::string_view app, int64_t pid, std::string_view host, int64_t port,
                     std::string_view network, std::string ssid) {
  matchInput in;
  in.PID = pid;
  if (!app.empty()) in.Name = std::string(base::pathBase(app));
  const std::string lower = base::toLowerUnicode(app);
  if (app.find_first_of("/\\") != std::string_view::npos) {
    in.Path = std::string(app);
    if (lower.ends_with(".app")) in.AppPath = std::string(app);
  } else if (std::count(app.begin(), app.end(), '.') >= 2 && !lower.ends_with(".exe")) {
    in.Bundle = std::string(app);
  }
  // The host is trimmed and lower-cased, then taken as an IP in unmapped form when it parses as an
  // address, else as a name; for example, " Example.COM " matches as example.com.
  const std::string h = base::toLowerUnicode(base::trimSpaceUnicode(host));
  if (Result<base::Addr> addr = base::parseAddr(h); addr) {
    in.IP = addr->unmap();
  } else {
    in.Host = h;
  }
  in.Port = port;
  in.Network = network.empty() ? "tcp" : std::string(network);
  in.SSID = std::move(ssid);
  return in;
}

// A name that still has text after trimming wins. Otherwise the file's base name is cut at its
// last dot, so "dir/my.conf.yaml" gives "my.conf", and a base name without a dot is kept whole.
std::string importName(std::string_view name, std::string_view fileName) {
  if (std::string_view t = base::trimSpaceUnicode(name); !t.empty()) return std::string(t);
  std::string_view last = base::pathBase(fileName);
  if (const size_t dot = last.rfind('.'); dot != std::string_view::npos) {
    last = last.substr(0, dot);
  }
  return std::string(last);
}

namespace {

// What every method is given besides its call and parameters: the engine and the hooks that
// Register received.
struct methodCtx {
  std::shared_ptr<Engine> e;
  std::shared_ptr<const ControlHooks> hooks;
};

using Answer = Task<Result<rpc::Value>>;
using Method = Answer (*)(methodCtx c, base::Call call, RawJSON params);

// Runs fn on the blocking pool to its end (file system work under the profile-change lock).
template <class F>
auto onPool(F fn) {
  // Each pool job gets a default base::Call, not the request's call, unlike the hook jobs that
  // pass call to base::blocking.
  return base::blocking(base::Call(), std::move(fn));
}

// A value's JSON text, for objects built from a table.
RawJSON rawOf(const rpc::Value& v) {
  // A value with no JSON text and no error reads as null, so a map entry never holds empty text.
  if (v.raw().empty() && !v.error()) return RawJSON{"null"};
  return v.raw();
}
template <class T>
RawJSON rawOf(const T& v) {
  return rawOf(rpc::Value(v));
}

rpc::Value emptyList() { return rpc::Value(RawJSON{"[]"}); }

// The answer of methods that have nothing else to return: true.
Result<rpc::Value> done() { return rpc::Value(true); }

// ---- result records (keys in byte order, as every object built per call) ----

struct parsed {
  std::vector<model::Proxy> Proxies;
  std::vector<std::string> Warnings;
};
template <class F>
void jsonFields(F& f, parsed& p) {
  f.name("core.parsed");
  f("proxies", p.Proxies);
  f("warnings", p.Warnings);
}

struct exported {
  std::string Data;
  std::vector<std::string> Warnings;
};
template <class F>
void jsonFields(F& f, exported& p) {
  f.name("core.exported");
  f("data", p.Data);
  f("warnings", p.Warnings);
}

// The statistics snapshot with the per-minute series.
struct statsResult {
  StatsInfo Info;
  std::vector<point> Series;
};
// The keys are written in byte order, which is why series sits between rules and sent.
template <class F>
void jsonFields(F& f, statsResult& s) {
  f.name("core.statsResult");
  f("apps", s.Info.Apps);
  f("blocked", s.Info.Blocked);
  f("failed", s.Info.Failed);
  f("hosts", s.Info.Hosts);
  f("proxies", s.Info.Proxies);
  f("received", s.Info.Received);
  f("rules", s.Info.Rules);
  f("series", s.Series);
  f("sent", s.Info.Sent);
  f("since", s.Info.Since);
  f("total", s.Info.Total);
}

struct testResult {
  std::string DNS;
  model::Rule Rule;
  std::vector<Step> Steps;
  std::optional<std::string> Via;  // only for a rule that sends through a proxy
};
template <class F>
void jsonFields(F& f, testResult& r) {
  f.name("core.testResult");
  f("dns", r.DNS);
  f("rule", r.Rule);
  f("steps", r.Steps);
  f("via", r.Via, base::json::kOmitEmpty);
}

Status errAlreadyExists(std::string_view name) {
  return fail(fmt::format("a profile named {} already exists", base::quote(name)));
}

// The capture follows a change made under the profile-change lock; when it cannot, the
// answer's code is CAPTURE_FAILED.
Task<Status> follow(methodCtx c, model::Profile previous) {
  // Only a CaptureFailed error gets its own code; errors of any other kind pass through unchanged.
  Task<Status> following = c.e->followCapture(*c.hooks, std::move(previous));
  Status st = co_await std::move(following);
  if (!st && base::as<CaptureFailed>(st.error())) {
    co_return fail(rpc::newError("CAPTURE_FAILED", st.error().message()));
  }
  co_return st;
}

// ---- the methods, in the order Register adds them ----

Answer statusGet(methodCtx c, base::Call, RawJSON) {
  // One state snapshot supplies both the profile and the placeholder count, so the two belong to
  // the same state.
  std::shared_ptr<const Engine::State> st = c.e->state();
  const model::Profile& p = *st->profile;
  std::map<std::string, RawJSON> out;
  out["profile"] = rawOf(p.Name);
  out["mode"] = rawOf(p.Options.Mode);
  out["capture"] = rawOf(c.e->capturing());
  out["dns"] = rawOf(c.e->dnsMode());
  out["dnsSetting"] = rawOf(p.DNS.Mode);
  out["summary"] = rawOf(c.e->tracker().Summary());
  out["placeholders"] = rawOf(static_cast<int64_t>(st->fake->Len()));
  out["listenPort"] = rawOf(p.Options.ListenPort);
  out["allowLan"] = rawOf(p.Options.AllowLAN);
  // Keys from the State hook overwrite engine keys of the same name, because std::map assignment
  // replaces them.
  if (c.hooks->State) {
    for (const auto& [key, value] : c.hooks->State()) out[key] = rawOf(value);
  }
  co_return rpc::Value(out);
}

Answer profileGet(methodCtx c, base::Call, RawJSON) { co_return rpc::Value(c.e->Profile()); }

Answer profileSet(methodCtx c, base::Call, RawJSON params) {
  model::Profile profile;
  // The whole params document is the new profile; a decode failure answers BAD_PARAMS before the
  // lock is taken.
  if (Status st = decodeParams(params, profile); !st) co_return fail(st.error());
  // The guard lives until the method returns, so the profile change and the capture following it
  // run under one holding of the lock.
  Result<base::AsyncMutex::Guard> guard = co_await c.e->profileLock().lock();
  if (!guard) co_return fail(guard.error());
  model::Profile previous = c.e->Profile();
  auto set = [e = c.e, p = std::move(profile)]() mutable {
    return e->setProfileLocked(std::move(p));
  };
  Status st = co_await onPool(std::move(set));
  // Any failure to set the profile is answered with code INVALID_PROFILE and setProfileLocked's
  // message.
  if (!st) co_return fail(rpc::newError("INVALID_PROFILE", st.error().message()));
  Status followed = co_await follow(c, std::move(previous));
  if (!followed) co_return fail(followed.error());
  co_return rpc::Value(c.e->Profile());
}

Answer profilesList(methodCtx c, base::Call, RawJSON) {
  // Listing reads the store, so it runs on the pool, but it does not take the profile lock.
  auto list = [e = c.e] { return e->store().List(); };
  Result<std::vector<ProfileMeta>> metas = co_await onPool(std::move(list));
  if (!metas) co_return fail(metas.error());
  co_return rpc::Value(*metas);
}

Answer profilesSwitch(methodCtx c, base::Call, RawJSON params) {
  nameParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  Result<base::AsyncMutex::Guard> guard = co_await c.e->profileLock().lock();
  if (!guard) co_return fail(guard.error());
  model::Profile previous = c.e->Profile();
  auto doSwitch = [e = c.e, name = p.Name] { return e->switchProfileLocked(name); };
  Status st = co_await onPool(std::move(doSwitch));
  if (!st) co_return fail(st.error());
  // The capture follows only after a successful switch; a failed switch answers its error, and the
  // lock is released on return.
  Status followed = co_await follow(c, std::move(previous));
  if (!followed) co_return fail(followed.error());
  co_return rpc::Value(c.e->Profile());
}

Answer profilesCreate(methodCtx c, base::Call, RawJSON params) {
  createParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  // The name is checked before waiting for the lock, so an invalid name never waits on it.
  if (Status st = ValidName(p.Name); !st) co_return fail(st.error());
  Result<base::AsyncMutex::Guard> guard = co_await c.e->profileLock().lock();
  if (!guard) co_return fail(guard.error());
  auto create = [e = c.e, p]() -> Result<std::vector<ProfileMeta>> {
    // Existence is checked inside the pool job under the lock, so two creations of one name cannot
    // both save.
    if (e->store().Exists(p.Name)) return fail(errAlreadyExists(p.Name).error());
    // With Copy, the active profile is cloned and only renamed; the new profile is saved but not
    // switched to.
    model::Profile profile = p.Copy ? e->Profile() : model::Defaults(p.Name);
    profile.Name = p.Name;
    if (Status st = e->store().Save(profile); !st) return fail(st.error());
    return e->store().List();
  };
  Result<std::vector<ProfileMeta>> metas = co_await onPool(std::move(create));
  if (!metas) co_return fail(metas.error());
  co_return rpc::Value(*metas);
}

Answer profilesDelete(methodCtx c, base::Call, RawJSON params) {
  nameParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  Result<base::AsyncMutex::Guard> guard = co_await c.e->profileLock().lock();
  if (!guard) co_return fail(guard.error());
  // The answer is the store's list after the deletion.
  auto remove = [e = c.e, name = p.Name]() -> Result<std::vector<ProfileMeta>> {
    if (Status st = e->store().Delete(name); !st) return fail(st.error());
    return e->store().List();
  };
  Result<std::vector<ProfileMeta>> metas = co_await onPool(std::move(remove));
  if (!metas) co_return fail(metas.error());
  co_return rpc::Value(*metas);
}

Answer profilesRename(methodCtx c, base::Call, RawJSON params) {
  renameParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  Result<base::AsyncMutex::Guard> guard = co_await c.e->profileLock().lock();
  if (!guard) co_return fail(guard.error());
  auto rename = [e = c.e, p]() -> Result<std::vector<ProfileMeta>> {
    if (Status st = e->store().Rename(p.From, p.To); !st) return fail(st.error());
    // When the renamed profile is the active one, the in-memory copy takes the new name too; the
    // result of that edit is ignored.
    if (e->store().Active() == p.To) {
      (void)e->editLocked([&](model::Profile& profile) { profile.Name = p.To; });
    }
    return e->store().List();
  };
  Result<std::vector<ProfileMeta>> metas = co_await onPool(std::move(rename));
  if (!metas) co_return fail(metas.error());
  co_return rpc::Value(*metas);
}

// The size of an optional list, or 0 when the list is absent.
size_t countOf(const auto& list) { return list ? list->size() : 0; }

Answer profileImport(methodCtx c, base::Call call, RawJSON params) {
  importParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  if (!c.hooks->Import) co_return fail("importing is not available");
  // The import hook gets the request's call; the data is moved into the job because nothing later
  // needs it.
  auto run = [hooks = c.hooks, data = std::move(p.Data), file = p.Filename] {
    return hooks->Import(data, file);
  };
  Result<Imported> imported = co_await base::blocking(call, std::move(run));
  if (!imported) co_return fail(imported.error());

  // The answer first describes the import itself; the counts are of the imported lists, with 0 for
  // those absent.
  std::map<std::string, RawJSON> out;
  out["format"] = rawOf(imported->Format);
  out["warnings"] = rawOf(imported->Warnings);
  out["proxies"] = rawOf(static_cast<int64_t>(countOf(imported->Profile.Proxies)));
  out["groups"] = rawOf(static_cast<int64_t>(countOf(imported->Profile.Groups)));
  out["rules"] = rawOf(static_cast<int64_t>(countOf(imported->Profile.Rules)));
  // Encoded here, before the imported profile is moved into the save or set job below.
  out["profile"] = rawOf(imported->Profile);

  // Mode "new" stores a separate profile and leaves the active one as it was.
  if (p.Mode == "new") {
    const std::string name = importName(p.Name, p.Filename);
    if (Status st = ValidName(name); !st) co_return fail(st.error());
    Result<base::AsyncMutex::Guard> guard = co_await c.e->profileLock().lock();
    if (!guard) co_return fail(guard.error());
    auto save = [e = c.e, name, profile = std::move(imported->Profile)]() mutable -> Status {
      // Existence is checked again under the lock, and Normalize runs on the profile that is
      // saved.
      if (e->store().Exists(name)) return errAlreadyExists(name);
      profile.Name = name;
      Normalize(profile);
      return e->store().Save(profile);
    };
    Status st = co_await onPool(std::move(save));
    if (!st) co_return fail(st.error());
    out["name"] = rawOf(name);
  } else if (p.Mode == "merge" || p.Mode == "replace") {
    Result<base::AsyncMutex::Guard> guard = co_await c.e->profileLock().lock();
    if (!guard) co_return fail(guard.error());
    model::Profile previous = c.e->Profile();
    const bool merge = p.Mode == "merge";
    auto set = [e = c.e, hooks = c.hooks, merge, previous,
                profile =
                    std::move(imported->Profile)]() mutable -> Result<std::vector<std::string>> {
      std::vector<std::string> warnings;
      model::Profile next;
      if (!merge) {
        next = std::move(profile);
        // Replace keeps the active profile's store name, whatever name the import carried.
        next.Name = e->store().Active();
      } else if (hooks->Merge) {
        // Merge without a Merge hook sets the previous profile again, unchanged.
        std::tie(next, warnings) = hooks->Merge(previous, std::move(profile));
      } else {
        next = previous;
      }
      if (Status st = e->setProfileLocked(std::move(next)); !st) return fail(st.error());
      return warnings;
    };
    Result<std::vector<std::string>> mergeWarnings = co_await onPool(std::move(set));
    if (!mergeWarnings) co_return fail(mergeWarnings.error());
    Status followed = co_await follow(c, std::move(previous));
    if (!followed) co_return fail(followed.error());
    // Only a merge adds its own warnings, after the import's; replace answers the import's
    // warnings alone.
    if (merge) {
      std::vector<std::string> warnings = std::move(imported->Warnings);
      warnings.insert(warnings.end(), mergeWarnings->begin(), mergeWarnings->end());
      out["warnings"] = rawOf(warnings);
    }
  }
  // Any other Mode, including the empty one, answers the description without changing a profile.
  co_return rpc::Value(out);
}

Answer profileExport(methodCtx c, base::Call call, RawJSON params) {
  exportParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  model::Profile profile = c.e->Profile();
  exported out;
  // JSON export needs no hook: the engine encodes its profile indented, with no warnings.
  if (p.Format.empty() || p.Format == "json") {
    Result<std::string> data = base::json::encode(profile, base::json::Style::Indented);
    if (!data) co_return fail(data.error());
    out.Data = std::move(*data);
    co_return rpc::Value(out);
  }
  if (!c.hooks->Export) co_return fail("exporting is not available");
  auto run = [hooks = c.hooks, profile = std::move(profile), p] {
    return hooks->Export(profile, p.Format, p.Platform);
  };
  // The export hook runs on the blocking pool with the request's call.
  Result<Exported> made = co_await base::blocking(call, std::move(run));
  if (!made) co_return fail(made.error());
  out.Data = std::move(made->Data);
  out.Warnings = std::move(made->Warnings);
  co_return rpc::Value(out);
}

Answer proxiesParse(methodCtx c, base::Call call, RawJSON params) {
  parseParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  if (!c.hooks->ParseList) co_return fail("not available");
  auto run = [hooks = c.hooks, text = std::move(p.Text)] { return hooks->ParseList(text); };
  // The hook answers a pair: the parsed proxies first, the warnings second.
  auto list = co_await base::blocking(call, std::move(run));
  if (!list) co_return fail(list.error());
  parsed out;
  out.Proxies = std::move(list->first);
  out.Warnings = std::move(list->second);
  co_return rpc::Value(out);
}

// The four listings go on with what was decoded when the parameters are faulty.

Answer connsList(methodCtx c, base::Call, RawJSON params) {
  listParams p;
  (void)decodeParams(params, p);
  // Copied under the tracker's lock, encoded after it.
  std::vector<ConnInfo> rows = c.e->tracker().List(p.Closed);
  co_return rpc::Value(rows);
}

Answer connsClose(methodCtx c, base::Call, RawJSON params) {
  closeParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  int64_t closed = 0;
  for (uint64_t id : p.IDs) {
    // Kill reports whether that ID was closed; IDs it does not close are not counted.
    if (c.e->tracker().Kill(id)) ++closed;
  }
  // A PID of 0 or below closes nothing by process. closed adds both counts, so 2 IDs closed plus 3
  // connections of the PID answers 5.
  if (p.PID > 0) {
    const int64_t pid = p.PID;
    closed += c.e->tracker().KillWhere([pid](const ConnInfo& row) { return row.PID == pid; });
  }
  co_return rpc::Value(std::map<std::string, int64_t>{{"closed", closed}});
}

Answer connsClear(methodCtx c, base::Call, RawJSON) {
  c.e->tracker().ClearClosed();
  co_return done();
}

Answer logQuery(methodCtx c, base::Call, RawJSON params) {
  logParams p;
  (void)decodeParams(params, p);
  // A Limit of 0, which absent or faulty parameters also give, becomes 2000; any other value
  // passes to Query as given.
  if (p.Limit == 0) p.Limit = 2000;
  std::vector<LogLine> lines = c.e->log().Query(p.After, p.Level, p.Q, p.Limit);
  co_return rpc::Value(lines);
}

Answer logClear(methodCtx c, base::Call, RawJSON) {
  c.e->log().Clear();
  co_return done();
}

Answer statsGet(methodCtx c, base::Call, RawJSON params) {
  statsParams p;
  (void)decodeParams(params, p);
  // A Top of 0 becomes 100, and the series is always the per-minute one, whatever the request
  // asks.
  if (p.Top == 0) p.Top = 100;
  statsResult out;
  out.Info = c.e->tracker().StatsSnapshot(p.Top);
  out.Series = c.e->tracker().Series(true);
  co_return rpc::Value(out);
}

Answer statsReset(methodCtx c, base::Call, RawJSON) {
  c.e->tracker().ResetStats();
  co_return done();
}

Answer trafficSeries(methodCtx c, base::Call, RawJSON params) {
  seriesParams p;
  (void)decodeParams(params, p);
  std::vector<point> points = c.e->tracker().Series(p.Minute);
  co_return rpc::Value(points);
}

Answer rulesTest(methodCtx c, base::Call, RawJSON params) {
  testParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  const matchInput in = testInput(p.App, p.PID, p.Host, p.Port, p.Network, c.e->ssid());
  // One state snapshot gives the matcher and the profile, so both come from the same
  // configuration.
  std::shared_ptr<const Engine::State> st = c.e->state();
  std::shared_ptr<const Matcher> matcher = st->matcher;
  std::shared_ptr<const model::Profile> profile = st->profile;
  // Rules given in the request are tried on a clone, so the live profile and matcher stay
  // untouched.
  if (p.Rules) {
    auto copy = std::make_shared<model::Profile>(CloneProfile(*profile));
    copy->Rules = std::move(p.Rules);
    Normalize(*copy);
    // Rule sets are handed to the compiler by ID, each with its entries.
    std::map<std::string, std::string> ruleSets;
    if (copy->RuleSets) {
      for (const model::RuleSet& rs : *copy->RuleSets) ruleSets[rs.ID] = rs.Entries;
    }
    // A rule list that is absent after Normalize compiles as an empty one.
    Result<Matcher> compiled =
        CompileRules(copy->Rules.value_or(std::vector<model::Rule>{}), ruleSets);
    // A rule list that does not compile fails the test with the compiler's error.
    if (!compiled) co_return fail(compiled.error());
    matcher = std::make_shared<const Matcher>(std::move(*compiled));
    profile = std::move(copy);
  }
  auto [steps, rule] = matcher->Explain(in);
  testResult out;
  out.DNS = c.e->dnsModeFor(in.Host);
  out.Steps = std::move(steps);
  // Via is named from the profile the rule came from (the clone when rules were given) and is read
  // before the rule is moved.
  if (rule.Action.Type == "proxy") out.Via = nameOfRef(rule.Action.Ref, *profile);
  out.Rule = std::move(rule);
  co_return rpc::Value(out);
}

Answer dnsExplain(methodCtx c, base::Call call, RawJSON params) {
  nameParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  Task<Explanation> explaining = c.e->LookupExplain(std::move(call), std::move(p.Name));
  Explanation out = co_await std::move(explaining);
  co_return rpc::Value(out);
}

Answer dnsFlush(methodCtx c, base::Call, RawJSON) {
  // Flushes both the placeholder pool and the engine's lookups.
  c.e->fakePool()->Flush();
  c.e->lookups().flush();
  co_return done();
}

// Upper bounds on one proxy check and on one latency test, applied through the request's call.
constexpr auto kCheckLimit = 60s;
constexpr auto kLatencyLimit = 12s;

Answer proxiesCheck(methodCtx c, base::Call call, RawJSON params) {
  checkParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  OutboundsPtr outs = c.e->Outbounds();
  if (!outs) co_return fail("not available");
  // A non-empty ID replaces the given proxy with the active profile's proxy of that ID; when
  // nothing matches, the given proxy stays.
  if (!p.ID.empty()) {
    std::shared_ptr<const model::Profile> profile = c.e->cur();
    if (profile->Proxies) {
      for (const model::Proxy& proxy : *profile->Proxies) {
        if (proxy.ID == p.ID) {
          p.Proxy = proxy;
          break;
        }
      }
    }
  }
  // Both paths end here: a proxy without a host, whether given or found, is refused.
  if (p.Proxy.Host.empty()) co_return fail("enter the proxy address");
  // The check is bound to a 60-second limit derived from the request's call; cancel is called once
  // the wait has ended, whether the check succeeded or failed.
  auto [limited, cancel] = call.withTimeout(kCheckLimit);
  Task<Result<CheckReport>> checking =
      outs->Check(limited, std::move(p.Proxy), std::move(p.Target), p.UDP);
  Result<CheckReport> report = co_await limited.bound(std::move(checking));
  cancel();
  if (!report) co_return fail(report.error());
  co_return rpc::Value(std::move(*report));
}

// The results of one latency run, in the order they arrive; room for all is made first.
struct arrivals {
  // Guards list, because the tests of one run append to it from several tasks.
  std::mutex mu;
  std::vector<res> list;
};

Task<void> measure(OutboundsPtr outs, base::Call call, std::string id, std::string url,
                   std::shared_ptr<arrivals> into) {
  // Each test gets its own 12-second limit, derived from the group's call.
  auto [limited, cancel] = call.withTimeout(kLatencyLimit);
  const base::TimePoint start = base::Clock::now();
  Task<Result<std::chrono::nanoseconds>> testing = outs->TestLatency(limited, id, std::move(url));
  Result<std::chrono::nanoseconds> took = co_await limited.bound(std::move(testing));
  cancel();
  res out;
  out.ID = std::move(id);
  if (took) {
    // A successful test reports its measured time in whole milliseconds; a failed test reports the
    // time until it failed, along with the error's message.
    out.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(*took).count();
  } else {
    out.Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
    out.Error = took.error().message();
  }
  std::lock_guard lock(into->mu);
  into->list.push_back(std::move(out));
}

Answer proxiesLatency(methodCtx c, base::Call call, RawJSON params) {
  latencyParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  OutboundsPtr outs = c.e->Outbounds();
  if (!outs) co_return fail("not available");
  auto got = std::make_shared<arrivals>();
  // Room for every result is made before any test starts; an empty ID list answers an empty list.
  got->list.reserve(p.IDs.size());
  base::TaskGroup tests(call);
  auto ex = co_await boost::asio::this_coro::executor;
  for (const std::string& id : p.IDs) {
    // All tests run at once in one task group on this coroutine's executor, and they share the
    // group's call.
    tests.spawn(ex, "latency test", measure(outs, tests.call(), id, p.URL, got));
  }
  co_await tests.join();
  // After join, no test writes any more. The lock still guards the read, and the list comes in
  // finishing order, not in the order of IDs.
  std::lock_guard lock(got->mu);
  co_return rpc::Value(got->list);
}

Answer groupsSelect(methodCtx c, base::Call, RawJSON params) {
  selectParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  // The lock is taken before selecting, so the choice and the saved profile cannot interleave with
  // another profile change.
  Result<base::AsyncMutex::Guard> guard = co_await c.e->profileLock().lock();
  if (!guard) co_return fail(guard.error());
  OutboundsPtr outs = c.e->Outbounds();
  if (!outs) co_return fail("not available");
  // The outbounds take the choice first; if they refuse it, the profile is neither edited nor
  // saved.
  if (Status st = outs->Select(p.Group, p.Member); !st) co_return fail(st.error());
  // Every group with that ID records the member, and the edited profile is returned for saving.
  model::Profile chosen = c.e->editLocked([&p](model::Profile& profile) {
    if (!profile.Groups) return;
    for (model::Group& g : *profile.Groups) {
      if (g.ID == p.Group) g.Selected = p.Member;
    }
  });
  auto save = [e = c.e, profile = std::move(chosen)] { return e->store().Save(profile); };
  Status saved = co_await onPool(std::move(save));
  if (!saved) co_return fail(saved.error());
  co_return done();
}

Answer healthGet(methodCtx c, base::Call, RawJSON) {
  OutboundsPtr outs = c.e->Outbounds();
  // Without outbounds there is no health to report, so the answer is an empty list.
  if (!outs) co_return emptyList();
  co_return rpc::Value(outs->Health());
}

Answer appsList(methodCtx c, base::Call call, RawJSON) {
  // Without a Processes hook, the answer is an empty list rather than an error.
  if (!c.hooks->Processes) co_return emptyList();
  auto run = [hooks = c.hooks] { return hooks->Processes(); };
  Result<std::vector<AppInfo>> apps = co_await base::blocking(call, std::move(run));
  if (!apps) co_return fail(apps.error());
  co_return rpc::Value(*apps);
}

Answer modeSet(methodCtx c, base::Call, RawJSON params) {
  modeParams p;
  if (Status st = decodeParams(params, p); !st) co_return fail(st.error());
  // The mode is checked before the lock, so an unknown mode fails at once.
  if (p.Mode != "off" && p.Mode != "tun" && p.Mode != "system") {
    co_return fail(fmt::format("unknown mode {}", base::quote(p.Mode)));
  }
  Result<base::AsyncMutex::Guard> guard = co_await c.e->profileLock().lock();
  if (!guard) co_return fail(guard.error());
  const std::string previous = c.e->cur()->Options.Mode;
  // back tells whether there is a different previous mode to return to; setting the same mode
  // again never triggers a restore.
  const bool back = p.Mode != previous;
  if (c.hooks->SetMode) {
    Task<Status> switching = c.hooks->SetMode(p.Mode);
    Status st = co_await std::move(switching);
    if (!st) {
      if (back) {
        // A failed switch tries the previous mode again. If that also fails, the failure is only
        // logged, and the first error is the answer.
        Task<Status> restoring = c.hooks->SetMode(previous);
        Status again = co_await std::move(restoring);
        if (!again) {
          c.e->deps().Logf("warn", fmt::format("restart capture in the previous mode {}: {}",
                                               base::quote(previous), again.error()));
        }
      }
      co_return fail(st.error());
    }
  }
  // When a SetMode hook is set, the profile is saved with the new mode only after the capture has
  // switched.
  model::Profile profile = c.e->Profile();
  profile.Options.Mode = p.Mode;
  auto set = [e = c.e, profile = std::move(profile)]() mutable {
    return e->setProfileLocked(std::move(profile));
  };
  Status st = co_await onPool(std::move(set));
  if (st) co_return done();
  // A failed save puts the capture back in the previous mode, without checking whether that
  // succeeds, and answers the save's error.
  if (c.hooks->SetMode && back) {
    Task<Status> restoring = c.hooks->SetMode(previous);
    (void)co_await std::move(restoring);
  }
  co_return fail(st.error());
}

// The array's size, 28, is the number of entries listed; each name maps to its method function.
constexpr std::array<std::pair<std::string_view, Method>, 28> kControlMethods = {{
    {"status.get", statusGet},
    {"profile.get", profileGet},
    {"profile.set", profileSet},
    {"profiles.list", profilesList},
    {"profiles.switch", profilesSwitch},
    {"profiles.create", profilesCreate},
    {"profiles.delete", profilesDelete},
    {"profiles.rename", profilesRename},
    {"profile.import", profileImport},
    {"profile.export", profileExport},
    {"proxies.parse", proxiesParse},
    {"conns.list", connsList},
    {"conns.close", connsClose},
    {"conns.clear", connsClear},
    {"log.query", logQuery},
    {"log.clear", logClear},
    {"stats.get", statsGet},
    {"stats.reset", statsReset},
    {"traffic.series", trafficSeries},
    {"rules.test", rulesTest},
    {"dns.explain", dnsExplain},
    {"dns.flush", dnsFlush},
    {"proxies.check", proxiesCheck},
    {"proxies.latency", proxiesLatency},
    {"groups.select", groupsSelect},
    {"health.get", healthGet},
    {"apps.list", appsList},
    {"mode.set", modeSet},
}};

}  // namespace

Task<void> Register(std::shared_ptr<rpc::Server> server, std::shared_ptr<Engine> engine,
                    ControlHooks hooks) {
  methodCtx c;
  c.e = std::move(engine);
  // The hooks are copied once into a shared const object, which every handler's context points to.
  c.hooks = std::make_shared<const ControlHooks>(std::move(hooks));
  // Not a structured binding: clang before 16 cannot capture one.
  for (const auto& entry : kControlMethods) {
    auto method = entry.second;
    // Each handler holds its own copy of the context (the engine and the hooks) and ignores the
    // connection.
    server->Handle(std::string(entry.first),
                   [c, method](base::Call call, std::shared_ptr<rpc::Conn>, RawJSON params) {
                     return method(c, std::move(call), std::move(params));
                   });
  }
  co_return;
}

}  // namespace orvo::proxy::core

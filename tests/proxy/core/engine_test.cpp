/*
 * Tests the proxy engine through its public calls and the internal steps it exposes to tests:
 * building it from a profile folder, applying, switching, restoring and updating profiles,
 * following capture hooks, closing, and the once-a-second housekeeping. EngineTest wires every
 * engine to one Recorder, one outbound Factory and one FakeResolver held by shared pointers, so a
 * test can read events, log lines, built outbound sets and DNS lookups afterwards.
 * HousekeepingTest adds a manual clock and its own io_context, so ticks happen only when a test
 * moves time. Most checks compare exact messages and JSON texts, so changing the engine's wording
 * means changing these tables too.
 */
#include "proxy/core/engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "engine_fakes.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;
using base::Result;
using base::Status;
using base::Task;
using testing::runTask;

// Returns the file's text, or the marker when it cannot be read, so tests can check for absence
// with a plain string compare. A file whose real contents equal the marker would look missing.
std::string readOr(const std::string& path, std::string_view otherwise = "<missing>") {
  Result<std::string> data = base::readFile(path);
  return data ? *data : std::string(otherwise);
}

// Each test gets a fresh temporary folder and fresh fakes. The fakes are shared pointers so that
// copies of Deps and the lambdas inside them all reach the same objects the test inspects.
class EngineTest : public ::testing::Test {
 protected:
  // Builds the dependencies the engine normally gets. The outbound lambda captures the factory
  // pointer by value, so a copied Deps keeps working, and every set the engine builds goes through
  // the one Factory whose count() and last() the tests read.
  Deps deps() {
    Deps d;
    d.Outbounds = [f = factory_](const model::Profile& p, const outbound::BasePtr& b) {
      return (*f)(p, b);
    };
    d.Resolver = resolver_;
    recordInto(d, rec_);
    return d;
  }
  // Turns a failed construction into an exception, which fails the current test, so tests can use
  // the engine without unwrapping a Result.
  std::shared_ptr<Engine> make(Deps d) {
    Result<std::shared_ptr<Engine>> e = Engine::New(dir_.path(), std::move(d));
    if (!e) throw std::runtime_error("New: " + e.error().message());
    return *e;
  }
  std::shared_ptr<Engine> make() { return make(deps()); }
  // Path of a named profile's JSON file inside the engine's profiles folder.
  std::string profileFile(std::string_view name) const {
    return dir_.file("profiles/" + std::string(name) + ".json");
  }
  // Stores a profile under its name beside the engine's.
  void store(const model::Profile& p) {
    auto s = NewProfileStore(dir_.path() + "/profiles").value();
    ASSERT_TRUE(s->Save(p));
  }

  testing::TempDir dir_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<Factory> factory_ = std::make_shared<Factory>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
};

// Default profile plus one socks5 proxy "p1" and an enabled "Browsers" rule placed first, so it
// wins for firefox. The default profile has two rules, so this one has three, and tests tell the
// two apart by that count. A ref of "p1" gives a valid profile; any other ref gives a rule that
// points at nothing.
model::Profile withProxyRule(std::string name, std::string ref) {
  model::Profile p = model::Defaults(std::move(name));
  model::Proxy proxy;
  proxy.ID = "p1";
  proxy.Type = "socks5";
  proxy.Host = "proxy.example";
  proxy.Port = 1080;
  p.Proxies = std::vector<model::Proxy>{proxy};
  model::Rule rule;
  rule.ID = "r1";
  rule.Name = "Browsers";
  rule.Enabled = true;
  rule.Apps = "firefox";
  rule.Action.Type = "proxy";
  rule.Action.Ref = std::move(ref);
  p.Rules->insert(p.Rules->begin(), rule);
  return p;
}

// ---- construction ----

TEST_F(EngineTest, NewOnAnEmptyFolder) {
  auto e = make();
  EXPECT_EQ(e->cur()->Name, "Default");
  EXPECT_NE(readOr(profileFile("Default")), "<missing>");
  EXPECT_NE(readOr(dir_.file("profiles/state.json")), "<missing>");
  EXPECT_EQ(e->fakePool()->v4().toString(), "198.18.0.0/15");
  EXPECT_EQ(e->fakePool()->v6().toString(), "fdfe:dcba:9876::/48");
  EXPECT_EQ(e->fakePool()->Lookup("a.example", false), base::parseAddr("198.18.0.16").value());
  EXPECT_EQ(e->deps().SelfPID, ::getpid());
  // One outbound set, built over the given socket layer; no event, no line, no tick.
  ASSERT_EQ(factory_->count(), 1u);
  EXPECT_EQ(e->Outbounds(), factory_->last());
  EXPECT_TRUE(rec_->events.empty());
  EXPECT_TRUE(rec_->logs.empty());
  EXPECT_TRUE(e->log().Enabled("info"));
  EXPECT_FALSE(e->log().Enabled("verbose"));
  EXPECT_EQ(e->dnsMode(), "local");  // "auto" before any probe

  // Without a factory there is no outbound set; without Emit and Logf nothing is sent.
  Deps bare;
  bare.SelfPID = 4242;
  auto plain = make(bare);
  EXPECT_EQ(plain->Outbounds(), nullptr);
  EXPECT_EQ(plain->deps().SelfPID, 4242);
}

// The stored active profile is unusable in two ways, unreadable JSON and a rule with a dangling
// reference. In both cases the engine must still start, with default rules under the stored name,
// write exactly one error line, and leave the file untouched.
TEST_F(EngineTest, NewFallsBackToTheDefaultProfile) {
  struct Case {
    std::string name;
    std::string content;  // the active profile's file
    std::string wantLine;
  };
  const Case cases[] = {
      {"damaged", "{\"rules\": [", "profile \"Work\" is damaged: "},
      {"fails to apply", *base::json::encode(withProxyRule("Work", "missing")),
       "the profile \"Work\" has errors (rule \"Browsers\" refers to a proxy or chain that does "
       "not exist); starting with an empty one"},
  };
  for (const Case& c : cases) {
    // Each case has its own folder and store, so one case's files never reach the next.
    testing::TempDir dir;
    auto s = NewProfileStore(dir.path() + "/profiles").value();
    ASSERT_TRUE(s->Save(model::Defaults("Work")));
    ASSERT_TRUE(s->SetActive("Work"));
    const std::string file = dir.write("profiles/Work.json", c.content);
    auto rec = std::make_shared<Recorder>();
    // Logf is replaced with a recorder local to this case, so the line count covers only this
    // construction.
    Deps d = deps();
    d.Logf = [rec](std::string_view level, std::string_view text) {
      rec->logs.emplace_back(level, text);
    };
    auto e = Engine::New(dir.path(), d);
    ASSERT_TRUE(e) << c.name << ": " << e.error().message();
    EXPECT_EQ((*e)->cur()->Name, "Work") << c.name;
    EXPECT_EQ((*e)->cur()->Rules->size(), 2u) << c.name;  // the default rules
    ASSERT_EQ(rec->logs.size(), 1u) << c.name;
    EXPECT_EQ(rec->logs[0].first, "error") << c.name;
    EXPECT_EQ(rec->logs[0].second.substr(0, c.wantLine.size()), c.wantLine) << c.name;
    EXPECT_EQ(readOr(file), c.content) << c.name;  // left for the next change to replace
  }
}

// When Validate refuses even the default profile, construction fails and returns the refusal
// itself, which base::is checks by identity, after one error line.
TEST_F(EngineTest, NewFails) {
  // Not even the default profile can be applied.
  Deps d = deps();
  const base::Error refused = base::Error::New("proxies are not allowed today");
  d.Validate = [refused](const model::Profile&) -> Status { return base::fail(refused); };
  auto e = Engine::New(dir_.path(), d);
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::is(e.error(), refused));
  ASSERT_EQ(rec_->logLines().size(), 1u);
  EXPECT_EQ(rec_->logLines()[0].second,
            "the profile \"Default\" has errors (proxies are not allowed today); starting with an "
            "empty one");

  // The profile folder cannot be made.
  const std::string blocker = dir_.write("file", "");
  auto noStore = Engine::New(blocker, deps());
  ASSERT_FALSE(noStore);
  EXPECT_NE(noStore.error().message().find("not a directory"), std::string::npos)
      << noStore.error().message();
}

// ---- apply ----

TEST_F(EngineTest, RefusedProfilesChangeNothing) {
  auto e = make();
  const auto before = e->state();
  const auto set = factory_->last();

  struct Case {
    std::string want;  // the whole message, or its start when it ends with "..."
    std::function<void(model::Profile&)> change;
  };
  // Builds an http proxy on port 8080 with the given id and host, for the duplicate-id and
  // missing-id cases.
  auto proxy = [](std::string id, std::string host) {
    model::Proxy p;
    p.ID = std::move(id);
    p.Type = "http";
    p.Host = std::move(host);
    p.Port = 8080;
    return p;
  };
  const Case cases[] = {
      {"rule \"Browsers\" refers to a proxy or chain that does not exist",
       [](model::Profile& p) { p = withProxyRule("Default", "nope"); }},
      {"duplicate id \"p1\"",
       [&](model::Profile& p) { p.Proxies = {proxy("p1", "a"), proxy("p1", "b")}; }},
      {"duplicate id \"p1\"",
       [&](model::Profile& p) {
         p.Proxies = {proxy("p1", "a")};
         model::Group g;
         g.ID = "p1";
         g.Type = "select";
         p.Groups = {g};
       }},
      {"proxy b.example:8080 has no id",
       [&](model::Profile& p) { p.Proxies = {proxy("p1", "a"), proxy("", "b.example")}; }},
      {"rule \"Odd\" has an unknown action \"\"",
       [](model::Profile& p) {
         model::Rule r;
         r.ID = "r9";
         r.Name = "Odd";
         r.Enabled = true;
         p.Rules->insert(p.Rules->begin(), r);
       }},
      {"rule \"Odd\" has an unknown action \"reject\"",
       [](model::Profile& p) {
         model::Rule r;
         r.ID = "r9";
         r.Name = "Odd";
         r.Action.Type = "reject";
         p.Rules->insert(p.Rules->begin(), r);
       }},
      {"excluded applications: incorrect process id \"pid=x\"",
       [](model::Profile& p) { p.Options.ExcludeApps = "pid=x"; }},
      {"excluded hosts: ...", [](model::Profile& p) { p.Options.ExcludeHosts = "1.2.3.4/99"; }},
      {"name resolution list: ...", [](model::Profile& p) { p.DNS.List = "keyword:"; }},
      {"the placeholder IPv4 range \"198.18.0.0/25\" is not a valid /24 or larger network",
       [](model::Profile& p) { p.DNS.FakeIPv4 = "198.18.0.0/25"; }},
      {"the placeholder IPv4 range \"fd00::/64\" is not a valid /24 or larger network",
       [](model::Profile& p) { p.DNS.FakeIPv4 = "fd00::/64"; }},
      {"the placeholder IPv4 range \"198.18/15\" is not a valid /24 or larger network",
       [](model::Profile& p) { p.DNS.FakeIPv4 = "198.18/15"; }},
      {"the placeholder IPv6 range \"fd00::/113\" is not valid",
       [](model::Profile& p) { p.DNS.FakeIPv6 = "fd00::/113"; }},
      {"the placeholder IPv6 range \"10.0.0.0/8\" is not valid",
       [](model::Profile& p) { p.DNS.FakeIPv6 = "10.0.0.0/8"; }},
  };
  // Every case starts from the engine's current profile, which stays the default one because no
  // case is accepted.
  for (const Case& c : cases) {
    model::Profile p = e->Profile();
    c.change(p);
    Status st = e->apply(p);
    ASSERT_FALSE(st) << c.want;
    // A want ending in "..." is compared only up to that point, because the rest of those messages
    // comes from parsers this test does not pin.
    if (c.want.ends_with("...")) {
      const std::string head = c.want.substr(0, c.want.size() - 3);
      EXPECT_EQ(st.error().message().substr(0, head.size()), head) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_EQ(e->state(), before) << c.want;
  }
  EXPECT_EQ(factory_->count(), 1u);  // the factory comes last: never reached
  EXPECT_EQ(set->closes, 0);

  // The accepted sizes: a /24 placeholder range and a /112 IPv6 range.
  model::Profile edge = e->Profile();
  edge.DNS.FakeIPv4 = "10.99.0.0/24";
  edge.DNS.FakeIPv6 = "fd00::/112";
  EXPECT_TRUE(e->apply(edge));
}

// Validate reads an atomic flag captured by reference, so the same engine can accept at
// construction and refuse later.
TEST_F(EngineTest, OutsideRefusalsPassUnchanged) {
  const base::Error invalid = base::Error::New("proxy \"p1\": unknown type");
  std::atomic<bool> refuse{false};
  Deps d = deps();
  d.Validate = [&](const model::Profile&) -> Status {
    if (refuse) return base::fail(invalid);
    return base::ok();
  };
  auto e = make(d);
  const auto before = e->state();
  const auto set = factory_->last();
  model::Profile p = withProxyRule("Default", "p1");

  // An outside refusal comes back as the same error object, not wrapped in new text.
  refuse = true;
  Status st = e->apply(p);
  EXPECT_TRUE(testing::failedWith(st, invalid));
  refuse = false;

  // The factory failing: the engine stays exactly as it was, its set in service.
  factory_->failWith = base::Error::New("Tokyo: unknown cipher \"rot13\"");
  st = e->apply(p);
  EXPECT_TRUE(testing::failedWith(st, factory_->failWith));
  EXPECT_EQ(e->state(), before);
  EXPECT_EQ(e->Outbounds(), set);
  EXPECT_EQ(set->closes, 0);
  EXPECT_EQ(e->cur()->Rules->size(), 2u);
}

TEST_F(EngineTest, ApplySwapsTheStateAndClosesThePreviousSet) {
  auto e = make();
  const auto first = factory_->last();
  const auto held = e->Outbounds();  // a caller that took the set before the change
  // An entry in the lookup cache before the change; a successful apply must drop it (checked
  // below).
  e->lookups().put("example.com", {base::parseAddr("93.184.216.34").value()});

  model::Profile p = withProxyRule("Default", "p1");
  p.Options.LogLevel = "debug";
  // A successful apply closes the previous set exactly once, puts the new set in force, rebuilds
  // the matcher from the three rules and sets the log level from the profile.
  ASSERT_TRUE(e->apply(p));
  EXPECT_EQ(first->closes, 1);
  // A caller that took the set earlier keeps its pointer; closing does not take it away.
  EXPECT_EQ(held, first);  // still usable by its holder, closed
  EXPECT_EQ(e->Outbounds(), factory_->last());
  EXPECT_EQ(factory_->last()->closes, 0);
  EXPECT_EQ(e->cur()->Rules->front().Name, "Browsers");
  EXPECT_EQ(e->state()->matcher->rules().size(), 2u);
  EXPECT_TRUE(e->log().Enabled("debug"));
  EXPECT_EQ(e->lookups().get("example.com"), std::nullopt);
  EXPECT_TRUE(rec_->events.empty());  // apply alone neither saves nor announces

  // A level name outside the table leaves the level; "normal" is "info".
  p.Options.LogLevel = "chatty";
  ASSERT_TRUE(e->apply(p));
  EXPECT_TRUE(e->log().Enabled("debug"));
  p.Options.LogLevel = "normal";
  ASSERT_TRUE(e->apply(p));
  EXPECT_FALSE(e->log().Enabled("verbose"));
  EXPECT_TRUE(e->log().Enabled("info"));
}

// The placeholder pool is replaced only when one of its ranges really changes, because a new pool
// loses every name already handed out.
TEST_F(EngineTest, PoolKeptUnlessARangeChanges) {
  auto e = make();
  const auto pool = e->fakePool();
  const base::Addr a = pool->Lookup("a.example", false);

  // Other rules, or the same range written with host bits: the pool and its names stay.
  model::Profile p = withProxyRule("Default", "p1");
  p.DNS.FakeIPv4 = "198.18.3.4/15";
  ASSERT_TRUE(e->apply(p));
  EXPECT_EQ(e->fakePool(), pool);
  EXPECT_EQ(e->fakePool()->Name(a), "a.example");
  // No save happens while the pool is kept.
  EXPECT_EQ(readOr(dir_.file("placeholders.json")), "<missing>");

  // A new range: the old pool is saved first, the new one starts empty (the file is not
  // its own), and a small range is warned about.
  p.DNS.FakeIPv4 = "10.99.0.0/24";
  ASSERT_TRUE(e->apply(p));
  EXPECT_NE(e->fakePool(), pool);
  EXPECT_EQ(e->fakePool()->v4().toString(), "10.99.0.0/24");
  EXPECT_EQ(e->fakePool()->Len(), 0u);
  EXPECT_NE(readOr(dir_.file("placeholders.json")).find("\"a.example\":[\"198.18.0.16\""),
            std::string::npos);
  EXPECT_EQ(rec_->logLines(),
            (std::vector<std::pair<std::string, std::string>>{
                {"warn",
                 "the placeholder range 10.99.0.0/24 holds only 238 names: placeholders are "
                 "reused sooner than with a /20 or larger range"}}));

  // The IPv6 range alone changes the pool too; a /20 is large enough for no warning.
  p.DNS.FakeIPv6 = "fd00:1::/64";
  // Only the IPv6 range changes here, yet the pool is still replaced; the IPv4 range is still the
  // /24, so its warning comes again.
  const auto small = e->fakePool();
  ASSERT_TRUE(e->apply(p));
  EXPECT_NE(e->fakePool(), small);
  p.DNS.FakeIPv4 = "10.96.0.0/20";
  ASSERT_TRUE(e->apply(p));
  EXPECT_EQ(rec_->logLines().size(), 2u);  // the /24 again when only IPv6 moved, then none
}

// ---- profile changes ----

TEST_F(EngineTest, SetSwitchAndRestore) {
  auto e = make();
  const model::Profile original = e->Profile();
  store(withProxyRule("Work", "p1"));
  store(withProxyRule("Bad", "missing"));

  // Set: the active name wins, the profile is saved and announced.
  model::Profile edited = withProxyRule("Something else", "p1");
  // The edited profile carries another name; the active name "Default" is kept and the profile is
  // saved under it.
  ASSERT_TRUE(e->setProfileLocked(edited));
  EXPECT_EQ(e->cur()->Name, "Default");
  EXPECT_EQ(e->store().Load("Default").value().Rules->front().Name, "Browsers");

  // Switch: loaded, applied, activated, logged, announced; never saved back.
  const std::string workFile = readOr(profileFile("Work"));
  ASSERT_TRUE(e->switchProfileLocked("Work"));
  EXPECT_EQ(e->cur()->Name, "Work");
  EXPECT_EQ(e->store().Active(), "Work");
  EXPECT_EQ(readOr(profileFile("Work")), workFile);
  auto lines = e->log().Query(0, "", "", 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Level, "info");
  EXPECT_EQ(lines[0].Text, "Profile \"Work\" loaded");

  // Failed switches change nothing.
  Status st = e->switchProfileLocked("Nowhere");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().substr(0, 18), "profile \"Nowhere\":");
  st = e->switchProfileLocked("Bad");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "profile \"Bad\": rule \"Browsers\" refers to a proxy or chain that does not exist");
  EXPECT_EQ(e->cur()->Name, "Work");
  EXPECT_EQ(e->store().Active(), "Work");

  // Restore: the previous profile applied, saved, made active and announced.
  steps(e).restoreLocked(original);
  EXPECT_EQ(e->cur()->Name, "Default");
  EXPECT_EQ(e->store().Active(), "Default");
  EXPECT_EQ(e->store().Load("Default").value().Rules->size(), 2u);

  // One event each for set, switch and restore, in that order; the two failed switches sent none.
  EXPECT_EQ(rec_->dataOf("profile"),
            (std::vector<std::string>{R"({"name":"Default"})", R"({"name":"Work"})",
                                      R"({"name":"Default"})"}));
  EXPECT_TRUE(rec_->logLines().empty());

  // A previous profile that no longer applies is only logged.
  steps(e).restoreLocked(withProxyRule("Default", "missing"));
  EXPECT_EQ(e->cur()->Name, "Default");
  EXPECT_EQ(rec_->dataOf("profile").size(), 3u);
  EXPECT_EQ(rec_->logLines(),
            (std::vector<std::pair<std::string, std::string>>{
                {"error",
                 "restore the previous profile: rule \"Browsers\" refers to a proxy or chain "
                 "that does not exist"}}));
}

// A save that fails after apply: the profile stays in force but is not announced. The failed save
// comes after the apply.
TEST_F(EngineTest, SaveFailureAfterTheProfileIsInForce) {
  auto e = make();
  // The profile's file cannot be replaced: a folder with something in it stands there.
  std::filesystem::remove(profileFile("Default"));
  std::filesystem::create_directories(profileFile("Default"));
  dir_.write("profiles/Default.json/keep", "");

  Status st = e->setProfileLocked(withProxyRule("Default", "p1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(e->cur()->Rules->front().Name, "Browsers");  // in force all the same
  EXPECT_TRUE(rec_->dataOf("profile").empty());

  // Restoring goes on past a failed save, and announces.
  steps(e).restoreLocked(model::Defaults("Default"));
  EXPECT_EQ(e->cur()->Rules->size(), 2u);
  ASSERT_EQ(rec_->logLines().size(), 1u);
  EXPECT_EQ(rec_->logLines()[0].second.substr(0, 30), "restore the previous profile: ");
  EXPECT_EQ(rec_->dataOf("profile").size(), 1u);
}

// UpdateProfile runs an editor on a copy of the profile under the profile-change lock, then
// applies, saves and announces the result only if the editor succeeds.
TEST_F(EngineTest, UpdateProfile) {
  auto e = make();
  boost::asio::io_context io;
  const base::Error refused = base::Error::New("the rule set could not be read");
  // The editor changes the copy and then fails, so its change must not reach the engine: 10000 is
  // still the default.
  Status st = runTask(io, e->UpdateProfile([&](model::Profile& p) -> Status {
    p.Options.MaxConnections = 5;
    return base::fail(refused);
  }));
  EXPECT_TRUE(testing::failedWith(st, refused));
  EXPECT_EQ(e->cur()->Options.MaxConnections, 10000);
  EXPECT_TRUE(rec_->dataOf("profile").empty());

  st = runTask(io, e->UpdateProfile([](model::Profile& p) -> Status {
    p.Options.MaxConnections = 5;
    // A name set by the editor is ignored like setProfileLocked's: the profile is still saved as
    // "Default".
    p.Name = "ignored";
    return base::ok();
  }));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(e->cur()->Options.MaxConnections, 5);
  EXPECT_EQ(e->store().Load("Default").value().Options.MaxConnections, 5);
  EXPECT_EQ(rec_->dataOf("profile"), std::vector<std::string>{R"({"name":"Default"})"});

  // It waits for a change in progress.
  Result<base::AsyncMutex::Guard> held = runTask(io, e->profileLock().lock());
  ASSERT_TRUE(held);
  bool done = false;
  runTask(io, [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    testing::Background<Status> update(ex, e->UpdateProfile([](model::Profile&) -> Status {
      return base::ok();
    }));
    // settle lets the update run as far as it can; it must still be waiting because the lock is
    // held.
    co_await testing::settle();
    EXPECT_FALSE(update.done());
    held->unlock();
    Status later = co_await update.result();
    EXPECT_TRUE(later);
    done = true;
  }());
  EXPECT_TRUE(done);

  // A caller that stops waiting does not end the change: it keeps the lock until its end.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  runTask(io, [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [call, cancel] = base::Call().withCancel();
    Task<Status> update = e->UpdateProfile([&started, released](model::Profile& p) -> Status {
      started = true;
      released.wait();
      p.Options.MaxConnections = 9;
      return base::ok();
    });
    testing::Background<Status> waiting(ex, call.bound(std::move(update)));
    // Cancelling before the editor has started would test a different path, so the test waits
    // until the editor runs.
    co_await until([&] { return started.load(); });
    cancel();
    Status gaveUp = co_await waiting.result();
    EXPECT_TRUE(testing::failedWith(gaveUp, base::ErrCanceled()));
    // Giving up must not release the lock while the editor still runs.
    EXPECT_FALSE(e->profileLock().tryLock().owns())
        << "the profile-change lock was free while the change ran";
    release.set_value();
    // The lock is free again only once the change is finished and its result is in force.
    Result<base::AsyncMutex::Guard> after = co_await e->profileLock().lock();
    EXPECT_TRUE(after);
    EXPECT_EQ(e->cur()->Options.MaxConnections, 9);
  }());
}

// followCapture runs after a profile change and tells the capture layer about it, through the
// Apply hook when present, otherwise through SetMode when the mode changed. Only a failed Apply
// restores the previous profile; a failed SetMode is returned as it is.
TEST_F(EngineTest, FollowCapture) {
  struct Case {
    std::string name;
    bool withApply;
    std::string applyError;  // "" succeeds
    bool withSetMode;
    std::string setModeError;
    bool changeMode;
    std::string wantError, wantCode, wantMode;  // wantMode: the mode SetMode got, or ""
    bool wantRestored;
  };
  const Case cases[] = {
      {"applied", true, "", true, "", true, "", "", "", false},
      {"apply fails", true, "utun: device busy", true, "", true, "utun: device busy",
       "CAPTURE_FAILED", "", true},
      {"mode follows", false, "", true, "", true, "", "", "tun", false},
      {"mode fails", false, "", true, "no permission", true, "no permission", "", "tun", false},
      {"mode unchanged", false, "", true, "", false, "", "", "", false},
      {"no hooks", false, "", false, "", true, "", "", "", false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    auto rec = std::make_shared<Recorder>();
    Deps d = deps();
    d.Emit = [rec](std::string_view event, const rpc::Value& data) {
      rec->events.emplace_back(event, data.raw().text);
    };
    auto e = Engine::New(dir.path(), d).value();
    const model::Profile previous = e->Profile();

    // Rule counts passed to Apply; "2 -> 3" is the default profile followed by withProxyRule's.
    std::vector<std::string> applied;  // "old -> new" rule counts
    std::string gotMode;
    Hooks hooks;
    if (c.withApply) {
      hooks.Apply = [&](model::Profile before, model::Profile after) -> Task<Status> {
        applied.push_back(std::to_string(before.Rules->size()) + " -> " +
                          std::to_string(after.Rules->size()));
        if (c.applyError.empty()) co_return base::ok();
        co_return base::fail(c.applyError);
      };
    }
    if (c.withSetMode) {
      hooks.SetMode = [&](std::string mode) -> Task<Status> {
        gotMode = mode;
        if (c.setModeError.empty()) co_return base::ok();
        co_return base::fail(c.setModeError);
      };
    }
    model::Profile next = withProxyRule("Default", "p1");
    if (c.changeMode) next.Options.Mode = "tun";
    // The new profile is already in force and announced before followCapture, and `previous` holds
    // the old one for a restore.
    ASSERT_TRUE(e->setProfileLocked(next)) << c.name;

    boost::asio::io_context io;
    Status st = runTask(io, e->followCapture(hooks, previous));
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.wantError) << c.name;
      // Only a failed Apply is wrapped as CaptureFailed; a failed SetMode keeps its plain error.
      EXPECT_EQ(base::as<CaptureFailed>(st.error()) ? "CAPTURE_FAILED" : "", c.wantCode) << c.name;
    }
    EXPECT_EQ(applied, c.withApply ? std::vector<std::string>{"2 -> 3"}
                                   : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(gotMode, c.wantMode) << c.name;
    const auto lines = e->log().Query(0, "error", "", 0);
    // After a restore the engine and the file hold the two default rules again, two events were
    // sent, new then old, and one error line names the Apply error.
    if (c.wantRestored) {
      EXPECT_EQ(e->cur()->Rules->size(), 2u) << c.name;
      EXPECT_EQ(e->store().Load("Default").value().Rules->size(), 2u) << c.name;
      EXPECT_EQ(rec->dataOf("profile").size(), 2u) << c.name;  // the new, then the old
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].Text,
                "The capture could not use the changed settings, so the previous settings were "
                "restored: " +
                    c.applyError);
    } else {
      EXPECT_EQ(e->cur()->Rules->size(), 3u) << c.name;
      EXPECT_EQ(rec->dataOf("profile").size(), 1u) << c.name;
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

// Close shuts the outbound set once, drops it from the engine and saves the placeholder names. A
// second Close does nothing more, and the profile stays readable.
TEST_F(EngineTest, Close) {
  auto e = make();
  const auto set = factory_->last();
  (void)e->fakePool()->Lookup("a.example", false);
  boost::asio::io_context io;
  runTask(io, e->Close());
  EXPECT_EQ(set->closes, 1);
  EXPECT_EQ(e->Outbounds(), nullptr);
  EXPECT_NE(readOr(dir_.file("placeholders.json")).find("a.example"), std::string::npos);
  EXPECT_EQ(e->cur()->Name, "Default");  // the rest stays readable
  runTask(io, e->Close());
  EXPECT_EQ(set->closes, 1);
}

// ---- housekeeping ----

class HousekeepingTest : public EngineTest {
 protected:
  // Moves the clock one second and waits for that tick's event.
  Task<void> nextTick() {
    // Counts ticks before advancing, so the wait ends on this tick's event and not on an earlier
    // one.
    const size_t seen = rec_->dataOf("tick").size();
    clock_.advance(1s);
    co_await until([&] { return rec_->dataOf("tick").size() > seen; });
  }
  // JSON text of the latest tick event.
  std::string lastTick() { return rec_->dataOf("tick").back(); }
  // The housekeeping ends after its call: its last save comes back to the loop, which must
  // outlive it, so the loop runs until it has no work left. (The limit only guards against
  // a hang.)
  void TearDown() override {
    // The loop may have stopped after the test's runTask; restart lets poll() run the
    // housekeeping's last work.
    io_.restart();
    (void)testing::waitUntil([&] {
      io_.poll();
      return io_.stopped();
    });
  }

  testing::ManualClock clock_;
  boost::asio::io_context io_;
};

// Close ends the housekeeping and a probe that waits for a silent resolver, and returns
// once both have ended; the call the housekeeping was started with is still running.
TEST_F(HousekeepingTest, CloseEndsAndJoinsTheEngineTasks) {
  auto e = make();
  resolver_->mode = FakeResolver::hanging;
  runTask(io_, [&]() -> Task<void> {
    auto [call, cancel] = base::Call().withCancel();
    e->Start(call, co_await boost::asio::this_coro::executor);
    co_await nextTick();  // 1: the probe starts and waits
    co_await until([&] { return resolver_->lookups == 1; });
    (void)e->fakePool()->Lookup("a.example", false);
    co_await e->Close();
    EXPECT_FALSE(call.done());
    EXPECT_EQ(e->dnsMode(), "local");  // a probe cut by the end says nothing
    EXPECT_NE(readOr(dir_.file("placeholders.json")).find("a.example"), std::string::npos);
    // Five more seconds after Close bring no tick, so the housekeeping really ended, though the
    // call it started with is still live until cancel().
    clock_.advance(5s);
    co_await testing::settle();
    EXPECT_EQ(rec_->dataOf("tick").size(), 1u);
    cancel();
  }());
}

// Drives 31 ticks and checks what each stage does: the tick event's counters, pruning of stale
// burst counters, the pool save every 30 ticks, and a last save when the housekeeping ends.
TEST_F(HousekeepingTest, TicksSavesAndPrunes) {
  auto e = make();
  // One open connection with 1000 bytes sent, so tick events show active 1, total 1 and sent 1000.
  auto row = e->tracker().Open(ConnInfo{});
  row->addUp(1000);
  e->SetCapturing("tun");
  // A burst counter begun now is stale from the third second on and goes with the fifth
  // tick's pruning.
  decision d;
  d.input.PID = 42;
  d.profile = e->cur();
  // The first check for pid 42 is not a loop but starts the burst counter that later pruning
  // removes.
  EXPECT_FALSE(steps(e).loopCheck(d));
  (void)e->fakePool()->Lookup("a.example", false);
  const std::string poolFile = dir_.file("placeholders.json");

  runTask(io_, [&]() -> Task<void> {
    auto [call, cancel] = base::Call().withCancel();
    e->Start(call, co_await boost::asio::this_coro::executor);
    co_await testing::settle();
    EXPECT_TRUE(rec_->dataOf("tick").empty());  // the first tick comes after a second

    co_await nextTick();
    // rateUp falls from 600 to 240 though nothing more is sent, so the rate is not just the last
    // second's bytes.
    EXPECT_EQ(lastTick(),
              R"({"active":1,"capture":"tun","dns":"local","rateDown":0,"rateUp":600,)"
              R"("received":0,"sent":1000,"total":1})");
    co_await nextTick();
    EXPECT_EQ(lastTick(),
              R"({"active":1,"capture":"tun","dns":"local","rateDown":0,"rateUp":240,)"
              R"("received":0,"sent":1000,"total":1})");
    for (int n = 3; n <= 4; ++n) co_await nextTick();
    EXPECT_EQ(steps(e).loops().counters(), 1u);
    co_await nextTick();
    EXPECT_EQ(steps(e).loops().counters(), 0u);
    for (int n = 6; n <= 29; ++n) co_await nextTick();
    // Up to tick 29 nothing is written; the periodic save comes on tick 30.
    EXPECT_EQ(readOr(poolFile), "<missing>");
    co_await nextTick();  // 30: the pool is saved within the tick
    co_await until([&] { return readOr(poolFile).find("a.example") != std::string::npos; });

    // Changes after that are saved when the housekeeping ends.
    (void)e->fakePool()->Lookup("b.example", false);
    co_await nextTick();
    cancel();
    co_await until([&] { return readOr(poolFile).find("b.example") != std::string::npos; });
    co_await testing::settle();
    // Moving time after the end must bring no further tick.
    clock_.advance(1s);
    co_await testing::settle();
  }());
  // Thirty ticks before the b.example lookup and one after it.
  EXPECT_EQ(rec_->dataOf("tick").size(), 31u);  // none after the end
  // Only the first tick probes; the next probe would be on tick 61, never reached.
  EXPECT_EQ(resolver_->lookups, 1);  // the probe of tick 1
  EXPECT_EQ(resolver_->host, kProbeName);
}

// Ticks missed while the loop was held up are dropped, except the first one due and the latest
// one, and later ticks fall on whole seconds again.
TEST_F(HousekeepingTest, LateTicksAreDropped) {
  auto e = make();
  runTask(io_, [&]() -> Task<void> {
    auto [call, cancel] = base::Call().withCancel();
    e->Start(call, co_await boost::asio::this_coro::executor);
    co_await nextTick();
    // The loop was held up past the ticks of seconds 2, 3 and 4: the tick of 2, then the
    // latest one late, and none for the one in between.
    clock_.advance(3500ms);
    // Tick 1 plus two more: the one for second 2 and one late one for second 4, none for 3.
    co_await until([&] { return rec_->dataOf("tick").size() == 3; });
    co_await testing::settle();
    EXPECT_EQ(rec_->dataOf("tick").size(), 3u);
    // At 4.999 seconds no tick is due yet, so the late tick did not move the schedule.
    clock_.advance(499ms);
    co_await testing::settle();
    EXPECT_EQ(rec_->dataOf("tick").size(), 3u);
    co_await nextTick();  // on the whole second again
    cancel();
  }());
}

// With DNS mode "auto" the engine probes the local resolver on ticks 1, 61, 121 and 181, one every
// 60 ticks, and switches between "local" and "remote" with the result. A line is logged only when
// the mode changes.
TEST_F(HousekeepingTest, AutomaticDNSModeFollowsTheProbes) {
  auto e = make();
  resolver_->mode = FakeResolver::failing;
  // Collects only the detection lines, found by their text.
  auto detections = [&] {
    std::vector<std::string> out;
    for (const LogLine& l : e->log().Query(0, "", "Automatic DNS mode", 0)) out.push_back(l.Text);
    return out;
  };
  runTask(io_, [&]() -> Task<void> {
    auto [call, cancel] = base::Call().withCancel();
    e->Start(call, co_await boost::asio::this_coro::executor);
    co_await nextTick();  // 1: the probe starts and fails
    co_await until([&] { return e->dnsMode() == "remote"; });
    co_await nextTick();
    EXPECT_NE(lastTick().find(R"("dns":"remote")"), std::string::npos) << lastTick();
    for (int n = 3; n <= 60; ++n) co_await nextTick();
    EXPECT_EQ(resolver_->lookups, 1);
    // A second failure while already "remote" logs nothing new.
    co_await nextTick();  // 61: fails again, no new line
    co_await until([&] { return resolver_->lookups == 2; });
    co_await testing::settle();
    EXPECT_EQ(detections().size(), 1u);

    resolver_->mode = FakeResolver::answer;
    for (int n = 62; n <= 121; ++n) co_await nextTick();  // 121: the resolver is back
    co_await until([&] { return e->dnsMode() == "local"; });

    // A resolver that does not answer counts as failing after the probe's limit.
    resolver_->mode = FakeResolver::hanging;
    for (int n = 122; n <= 181; ++n) co_await nextTick();  // 181 starts a probe
    co_await until([&] { return resolver_->lookups == 4; });
    for (int n = 182; n <= 184; ++n) co_await nextTick();
    co_await testing::settle();
    EXPECT_EQ(e->dnsMode(), "local");
    co_await nextTick();  // four seconds after the probe started

    co_await until([&] { return e->dnsMode() == "remote"; });
    cancel();
  }());
  EXPECT_EQ(detections(),
            (std::vector<std::string>{
                "(Automatic DNS mode detection) Local DNS service is unavailable. Name "
                "resolution through proxy is enabled.",
                "(Automatic DNS mode detection) Local DNS service is available. Name resolution "
                "through proxy is disabled.",
                "(Automatic DNS mode detection) Local DNS service is unavailable. Name "
                "resolution through proxy is enabled."}));
}

// "local" and "remote" are used as they are and never probed; probeLocalDNS is called directly,
// without housekeeping.
TEST_F(HousekeepingTest, FixedDNSModesAreNotProbed) {
  auto e = make();
  resolver_->mode = FakeResolver::failing;
  for (std::string mode : {"local", "remote"}) {
    model::Profile p = e->Profile();
    p.DNS.Mode = mode;
    ASSERT_TRUE(e->apply(p));
    EXPECT_EQ(e->dnsMode(), mode);
    runTask(io_, steps(e).probeLocalDNS(base::Call()));
    EXPECT_EQ(resolver_->lookups, 0);
  }
  // Any other value follows the probe like "auto" for the mode, but only "auto" probes.
  model::Profile p = e->Profile();
  p.DNS.Mode = "automatic";
  ASSERT_TRUE(e->apply(p));
  EXPECT_EQ(e->dnsMode(), "local");
  runTask(io_, steps(e).probeLocalDNS(base::Call()));
  EXPECT_EQ(resolver_->lookups, 0);
  // Without a resolver nothing is probed either.
  Deps d = deps();
  d.Resolver = nullptr;
  testing::TempDir other;
  auto bare = Engine::New(other.path(), d).value();
  runTask(io_, steps(bare).probeLocalDNS(base::Call()));
  EXPECT_EQ(bare->dnsMode(), "local");
}

// ---- concurrency ----

TEST_F(EngineTest, ReadersSeeWholeStatesWhileProfilesChange) {
  auto e = make();
  model::Profile a = withProxyRule("Default", "p1");
  model::Profile b = model::Defaults("Default");
  b.DNS.FakeIPv4 = "10.99.0.0/16";
  b.Options.MaxConnections = 77;
  ASSERT_TRUE(e->apply(a));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      matchInput in;
      in.Name = "firefox";
      in.Host = "example.com";
      in.Port = 443;
      in.Network = "tcp";
      while (!stop.load()) {
        const auto s = e->state();
        // One profile's parts belong together.
        const bool isA = s->profile->Rules->size() == 3;
        EXPECT_EQ(s->matcher->Match(in).Name, isA ? "Browsers" : "Default");
        EXPECT_EQ(s->fake->v4().toString(), isA ? "198.18.0.0/15" : "10.99.0.0/16");
        EXPECT_EQ(s->profile->Options.MaxConnections, isA ? 10000 : 77);
        // Readers also hand out placeholders while pools are being replaced.
        EXPECT_TRUE(s->fake->Lookup("reader.example", false).isValid());
        (void)e->Outbounds();
        (void)e->dnsMode();
        ++reads;
      }
    });
  }
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(e->apply(i % 2 == 0 ? b : a));
  // waitUntil returns false if the readers did not reach 100 reads in its limit; the threads are
  // stopped and joined before that is asserted.
  const bool read = testing::waitUntil([&] { return reads >= 100; });
  stop = true;
  for (auto& t : readers) t.join();
  ASSERT_TRUE(read) << "the readers made " << reads << " reads";
  // Every replaced set was closed once; the one in force is open.
  for (size_t i = 0; i + 1 < factory_->count(); ++i) EXPECT_EQ(factory_->built[i]->closes, 1);
  EXPECT_EQ(factory_->last()->closes, 0);
}

// ---- helpers and tables ----

TEST(EngineHelpers, DisplayName) {
  struct Case {
    AppInfo app;
    std::string want;
  };
  auto app = [](int64_t pid, std::string name, std::string path, std::string appPath) {
    AppInfo a;
    a.PID = pid;
    a.Name = std::move(name);
    a.Path = std::move(path);
    a.AppPath = std::move(appPath);
    return a;
  };
  // The first two cases show that AppPath wins over a process name; the fourth, that an empty name
  // falls back to the path.
  const Case cases[] = {
      {app(10, "editor-helper", "/Applications/Editor.app/Contents/MacOS/editor",
           "/Applications/Editor.app"),
       "Editor"},
      {app(10, "x", "", "/Applications/Tool/"), "Tool"},
      {app(10, "curl", "/usr/bin/curl", ""), "curl"},
      {app(10, "", "/usr/bin/curl", ""), "curl"},
      {app(42, "", "", ""), "pid 42"},
      {app(0, "", "", ""), ""},
      {app(-1, "", "", ""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(displayName(c.app), c.want) << c.want;
}

// reservedAddrs gives the first 16 addresses of the IPv4 network and then of the IPv6 network,
// counted from the network address, so host bits in the prefix are ignored.
TEST(EngineHelpers, ReservedAddresses) {
  auto texts = [](std::string_view v4, std::string_view v6) {
    std::vector<std::string> out;
    for (const base::Addr& a : reservedAddrs(base::parsePrefix(v4).value(),
                                             base::parsePrefix(v6).value())) {
      out.push_back(a.toString());
    }
    return out;
  };
  std::vector<std::string> all = texts("198.18.7.7/15", "fdfe:dcba:9876::/48");
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all[0], "198.18.0.0");
  EXPECT_EQ(all[15], "198.18.0.15");
  EXPECT_EQ(all[16], "fdfe:dcba:9876::");
  EXPECT_EQ(all[31], "fdfe:dcba:9876::f");
  // Only addresses inside the network.
  EXPECT_EQ(texts("10.0.0.0/30", "fd00::/126"),
            (std::vector<std::string>{"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.3", "fd00::",
                                      "fd00::1", "fd00::2", "fd00::3"}));
}

// The sizes of the built-in tables are pinned, so any change to them must update these counts.
TEST(EngineHelpers, FixedTables) {
  EXPECT_EQ(alwaysLocalNames().pats().size(), 29u);
  EXPECT_EQ(encryptedDNSNames().pats().size(), 37u);
  EXPECT_EQ(publicResolverCount(), 61u);
  struct Case {
    const HostList* list;
    std::string name;
    bool want;
  };
  const Case names[] = {
      {&alwaysLocalNames(), "printer.local", true},
      {&alwaysLocalNames(), "nas", true},  // a simple host name
      {&alwaysLocalNames(), "4.3.2.1.in-addr.arpa", true},
      {&alwaysLocalNames(), "captive.apple.com", true},
      {&alwaysLocalNames(), "0.pool.ntp.org", true},
      {&alwaysLocalNames(), "courier.push.apple.com", true},
      {&alwaysLocalNames(), "example.com", false},
      {&encryptedDNSNames(), "dns.google", true},
      {&encryptedDNSNames(), "mozilla.cloudflare-dns.com", true},
      {&encryptedDNSNames(), "abc123.dns.nextdns.io", true},
      {&encryptedDNSNames(), "google.com", false},
  };
  // Matching here is by name alone; an empty address is passed.
  for (const Case& c : names) EXPECT_EQ(c.list->Match(c.name, base::Addr()), c.want) << c.name;
  // The IPv4-mapped IPv6 form is recognized as the IPv4 resolver it carries.
  for (std::string_view t : {"8.8.8.8", "1.1.1.1", "9.9.9.9", "::ffff:208.67.222.222",
                             "2606:4700:4700::1111", "2620:fe::fe"}) {
    EXPECT_TRUE(isPublicResolver(base::parseAddr(t).value())) << t;
  }
  EXPECT_FALSE(isPublicResolver(base::parseAddr("192.168.1.1").value()));
}

}  // namespace
}  // namespace orvo::proxy::core

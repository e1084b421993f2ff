// The engine's control methods, driven as the desktop app drives them: JSON lines over a
// pipe pair to a control channel server with a real engine in a temporary folder, scripted
// service callbacks and a scripted outbound set.
#include "proxy/control/rpc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/file.hpp"
#include "engine_fakes.hpp"
#include "internal/rpc/harness.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- scripted neighbours ----

// The service's callbacks as a script: what was called, in order, and what fails.
struct Script {
  // Guards calls and failMode, because the hooks run on the server's executor while the test
  // thread reads seen().
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, std::string> failMode;  // SetMode's failure by mode
  std::string failApply;                        // Apply's failure; empty: it succeeds
  // Runs inside each SetMode call before the scripted result, so a test can record what was saved
  // at the moment the capture switches.
  std::function<void(const std::string&)> onSetMode;
  std::map<std::string, rpc::Value> state;

  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so assertions never read the vector while a hook is
  // appending to it.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Records the call, runs the observer, then fails with the message scripted for this mode. Any
// mode without a scripted failure succeeds.
Task<Status> scriptedSetMode(std::shared_ptr<Script> s, std::string mode) {
  s->note("SetMode " + mode);
  if (s->onSetMode) s->onSetMode(mode);
  std::string why;
  {
    std::lock_guard lock(s->mu);
    if (auto it = s->failMode.find(mode); it != s->failMode.end()) why = it->second;
  }
  if (!why.empty()) co_return base::fail(why);
  co_return base::ok();
}

// The note records the mode of both profiles the engine passes, so "Apply off -> system" shows the
// old and new settings. It fails whenever failApply is set.
Task<Status> scriptedApply(std::shared_ptr<Script> s, model::Profile previous,
                           model::Profile current) {
  s->note("Apply " + previous.Options.Mode + " -> " + current.Options.Mode);
  if (!s->failApply.empty()) co_return base::fail(s->failApply);
  co_return base::ok();
}

// Hooks with SetMode only. Without Apply, a profile change calls SetMode only when the mode
// actually changes.
ControlHooks setModeOnly(const std::shared_ptr<Script>& s) {
  ControlHooks h;
  h.SetMode = [s](std::string mode) { return scriptedSetMode(s, std::move(mode)); };
  return h;
}

// With Apply present, profile.set, profiles.switch and profile.import record Apply calls and no
// SetMode calls.
ControlHooks withApply(const std::shared_ptr<Script>& s) {
  ControlHooks h = setModeOnly(s);
  h.Apply = [s](model::Profile previous, model::Profile current) {
    return scriptedApply(s, std::move(previous), std::move(current));
  };
  return h;
}

// An outbound set whose diagnostic, selection and latency tests are scripted.
class ScriptedSet : public FakeSet {
 public:
  // Guards checked, latency and failing, which the test thread writes and the engine's coroutines
  // read.
  std::mutex mu;
  std::vector<std::string> checked;  // "host target udp"
  std::map<std::string, std::chrono::milliseconds> latency;  // how long each test takes
  std::set<std::string> failing;                             // tests that fail at their end
  // Counts latency tests that have fixed their deadline, so the test moves the manual clock only
  // after all of them have started.
  std::atomic<int> measuring{0};

  // Records the host the check actually used, so the test can see that an id in the parameters is
  // resolved to the profile's proxy. The summary is always the same.
  Task<Result<CheckReport>> Check(base::Call, model::Proxy proxy, std::string target,
                                  bool udp) override {
    {
      std::lock_guard lock(mu);
      checked.push_back(fmt::format("{} {} {}", proxy.Host, target, udp));
    }
    co_return base::json::RawJSON{R"({"summary":"ok"})"};
  }
  HealthRows Health() override { return base::json::RawJSON{R"([{"id":"p1","alive":true}])"}; }
  // Only member p1 can be selected, in any group. Any other member fails with its name quoted.
  Status Select(std::string_view group, std::string_view member) override {
    if (member != "p1") {
      return base::fail(fmt::format("{} has no member {}", group, base::quote(member)));
    }
    return base::ok();
  }
  // Waits the scripted time on the engine clock, then answers it, or fails after it.
  Task<Result<std::chrono::nanoseconds>> TestLatency(base::Call call, std::string id,
                                                     std::string) override {
    // An id with no scripted time reads 0ms through operator[], which also adds that id to the
    // map.
    std::chrono::milliseconds wait{0};
    bool fails = false;
    {
      std::lock_guard lock(mu);
      wait = latency[id];
      fails = failing.count(id) != 0;
    }
    // The deadline is fixed before the test may see this test as started and move the clock.
    std::pair<base::Call, base::Call::CancelFn> timed =
        call.withDeadline(base::Clock::now() + wait);
    ++measuring;
    co_await timed.first.wait();
    timed.second();
    // Only an error on the outer call fails the test early. Reaching the derived deadline is the
    // normal way for the wait to end.
    if (base::Error e = call.err()) co_return base::fail(e);
    if (fails) co_return base::fail(id + " did not answer");
    // The answer is the scripted wait plus 700us. A 200ms test therefore reports ms 200, not 201,
    // so the reported milliseconds are truncated rather than rounded.
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(wait) + 700us;
  }
};

// The profile the tests start from: a proxy, a group of it and rules that use them.
model::Profile fixtureProfile() {
  model::Profile p = model::Defaults("Default");
  model::Proxy proxy;
  proxy.ID = "p1";
  proxy.Label = "Office";
  proxy.Type = "socks5";
  proxy.Host = "proxy.example";
  proxy.Port = 1080;
  p.Proxies = std::vector<model::Proxy>{proxy};
  model::Group g;
  g.ID = "g1";
  g.Name = "Auto";
  g.Type = "select";
  g.Members = std::vector<model::Member>{{"p1", true}};
  p.Groups = std::vector<model::Group>{g};
  auto rule = [](std::string id, std::string name, std::string apps, std::string hosts,
                 std::string type, std::string ref) {
    model::Rule r;
    r.ID = std::move(id);
    r.Name = std::move(name);
    r.Enabled = true;
    r.Apps = std::move(apps);
    r.Hosts = std::move(hosts);
    r.Action.Type = std::move(type);
    r.Action.Ref = std::move(ref);
    return r;
  };
  // The five rules go in front of the two default ones, giving the seven rules that profiles.list
  // reports. Their order decides which rule rules.test matches first.
  p.Rules->insert(p.Rules->begin(),
                  {rule("r1", "Browsers", "firefox", "", "proxy", "p1"),
                   rule("r2", "Safari", "Safari", "", "proxy", "g1"),
                   rule("r3", "Editor", "com.example.editor", "", "direct", ""),
                   rule("r4", "Corp", "", "+.corp.example", "block", ""),
                   rule("r5", "Private", "", "10.0.0.0/8", "direct", "")});
  return p;
}

// Volatile values (times) replaced by "<time>", wherever they are.
json masked(json j) {
  // Keys are matched by name at any depth, so any field called "t" or "end" is masked as well.
  static const std::set<std::string> kTimes = {"modified", "since", "start", "changed",
                                               "end",      "time",  "t"};
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      // The whole value under a masked key is replaced, even an object. Every other value is
      // masked recursively.
      v = kTimes.count(k) != 0 ? json("<time>") : masked(v);
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = masked(v);
  }
  return j;
}

// Builds the shape that call() gives a failed request. The code key appears only when a code is
// given, to match errors that carry none.
json errorOf(std::string message, std::string code = "") {
  json e = {{"message", std::move(message)}};
  if (!code.empty()) e["code"] = std::move(code);
  return json{{"error", e}};
}

// Each test gets an engine over a fresh temporary folder, with the scripted outbound set, a fake
// resolver and a recorder of events and logs. The engine is loaded with the fixture profile and
// served over a pipe pair.
class Methods : public ::testing::Test {
 protected:
  void SetUp() override {
    Deps d;
    // Every profile gets the same shared ScriptedSet, so tests can script it and read what it saw.
    d.Outbounds = [set = set_](const model::Profile&, const outbound::BasePtr&) {
      return Result<OutboundsPtr>(set);
    };
    d.Resolver = resolver_;
    recordInto(d, rec_);
    e_ = Engine::New(dir_.path(), std::move(d)).value();
    // Installs the fixture directly on the engine, outside the control methods. From here on,
    // Default.json holds it.
    ASSERT_TRUE(e_->setProfileLocked(fixtureProfile()));
    // Registers the methods with empty hooks. Tests that need hooks register again and replace
    // them.
    registerHooks(ControlHooks());
    c_ = h_.pipes(true);
    // Drops the events produced by setup, so each test sees only its own.
    rec_->events.clear();
  }

  // Register runs as a coroutine on the harness executor. Waiting on the promise makes
  // registration finish before any request is sent, and the completion handler fires whether it
  // finished or threw.
  void registerHooks(ControlHooks hooks) {
    std::promise<void> done;
    boost::asio::co_spawn(h_.executor(), Register(h_.srv, e_, std::move(hooks)),
                          [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  }

  // One request; the answer's result, or {"error": ...} when it failed, with times masked.
  json call(std::string_view method, std::string_view params = "") {
    // Each request gets a new id, and the answer's id is checked against it, so a reply to a
    // different request is caught.
    std::string line = fmt::format(R"({{"id":{},"method":"{}")", ++id_, method);
    if (!params.empty()) line += fmt::format(R"(,"params":{})", params);
    line += "}";
    json r = c_.call(line);
    EXPECT_EQ(r["id"], id_) << r.dump();
    if (r.contains("error")) return masked(json{{"error", r["error"]}});
    return masked(r["result"]);
  }

  // Returns an empty string when the file cannot be read, so a profile that was never written
  // compares equal to "".
  std::string fileOf(std::string_view name) {
    return base::readFile(dir_.file("profiles/" + std::string(name) + ".json")).value_or("");
  }
  // The mode as saved on disk. ModeSet compares it with the mode at the moment SetMode runs.
  std::string savedMode() {
    return json::parse(fileOf("Default"))["options"]["mode"].get<std::string>();
  }
  // Encodes the engine's current profile the way the answers are encoded, with times masked, so it
  // compares directly with profile.get.
  json profileJSON() { return masked(json::parse(rpc::Value(e_->Profile()).raw().text)); }

  // Members are destroyed in reverse order, so the client, harness and engine go before the folder
  // and clock they use.
  testing::ManualClock clock_;
  testing::TempDir dir_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<ScriptedSet> set_ = std::make_shared<ScriptedSet>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<Engine> e_;
  internal::rpc::testing::Harness h_;
  internal::rpc::testing::LineClient c_;
  int id_ = 0;
};

// ---- the pure pieces ----

TEST(RuleTestInput, FromTheParameters) {
  struct Case {
    std::string app, host;
    std::string name, path, appPath, bundle, wantHost, wantIP;
  };
  // An app with a slash or backslash fills Path. For a slash path, Name is the last segment, and a
  // ".app" ending in any case also fills AppPath. Without a path, a name with two or more dots and
  // no ".exe" ending is a bundle id. Hosts are trimmed and lowercased. IP literals go to IP
  // instead of Host, with an IPv4-mapped address reduced to IPv4.
  const std::vector<Case> cases = {
      {"com.example.editor", "", "com.example.editor", "", "", "com.example.editor", "", ""},
      {"firefox", "", "firefox", "", "", "", "", ""},
      {"/Applications/Safari.APP", "", "Safari.APP", "/Applications/Safari.APP",
       "/Applications/Safari.APP", "", "", ""},
      {"/usr/bin/curl", "", "curl", "/usr/bin/curl", "", "", "", ""},
      {"C:\\Tools\\app.exe", "", "C:\\Tools\\app.exe", "C:\\Tools\\app.exe", "", "", "", ""},
      {"setup.v2.EXE", "", "setup.v2.EXE", "", "", "", "", ""},  // two dots, but ".exe"
      {"one.dot", "", "one.dot", "", "", "", "", ""},
      {"", "  WWW.Example.COM \t", "", "", "", "", "www.example.com", ""},
      {"", " ::ffff:10.1.2.3 ", "", "", "", "", "", "10.1.2.3"},
      {"", "2001:DB8::1", "", "", "", "", "", "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app + "|" + c.host);
    // The network is passed empty here and is read as tcp.
    matchInput in = testInput(c.app, 42, c.host, 443, "", "home");
    EXPECT_EQ(in.PID, 42);
    EXPECT_EQ(in.Name, c.name);
    EXPECT_EQ(in.Path, c.path);
    EXPECT_EQ(in.AppPath, c.appPath);
    EXPECT_EQ(in.Bundle, c.bundle);
    EXPECT_EQ(in.Host, c.wantHost);
    EXPECT_EQ(in.IP.isValid() ? in.IP.toString() : "", c.wantIP);
    EXPECT_EQ(in.Port, 443);
    EXPECT_EQ(in.Network, "tcp");
    EXPECT_EQ(in.SSID, "home");
  }
  // A network that is given is kept.
  EXPECT_EQ(testInput("", 0, "", 0, "udp", "").Network, "udp");
}

TEST(ImportName, NameElseTheFileWithoutItsExtension) {
  struct Case {
    std::string name, file, want;
  };
  // A name that is not blank after trimming wins. Otherwise the file's last path segment is used
  // with only its final extension removed, so "archive.tar.gz" gives "archive.tar". With neither,
  // the result is "".
  const std::vector<Case> cases = {
      {"  Work  ", "x.yaml", "Work"},
      {"", "My proxies.yaml", "My proxies"},
      {"", "/Users/me/Downloads/My proxies.yaml", "My proxies"},
      {" ", "archive.tar.gz", "archive.tar"},
      {"", "subscription", "subscription"},
      {"", "conf.d/list", "list"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(importName(c.name, c.file), c.want) << c.file;
}

// ---- one row per method ----

TEST_F(Methods, EveryMethodAnswers) {
  struct Row {
    std::string method, params;
    json want;
  };
  // Captured before any call, so every row compares against the profile as set up.
  const json profile = profileJSON();
  const json list = json::array(
      {{{"name", "Default"}, {"modified", "<time>"}, {"proxies", 1}, {"rules", 7}, {"active", true}}});
  // Parameter keys match in any letter case ("NAME", "Name", "IDs", "Id"), and unknown keys are
  // ignored. Methods whose hooks are absent report that they are unavailable. dns.explain trims
  // and lowercases the name and drops the trailing dot. A .local name is marked as always resolved
  // on this computer. conns.close finds nothing to close on a fresh engine.
  const std::vector<Row> rows = {
      {"status.get", R"({"ignored":1})",
       {{"allowLan", false},
        {"capture", ""},
        {"dns", "local"},
        {"dnsSetting", "auto"},
        {"listenPort", 7890},
        {"mode", "off"},
        {"placeholders", 0},
        {"profile", "Default"},
        {"summary",
         {{"active", 0}, {"blocked", 0}, {"failed", 0}, {"rateDown", 0}, {"rateUp", 0},
          {"received", 0}, {"sent", 0}, {"since", "<time>"}, {"total", 0}}}}},
      {"profile.get", "", profile},
      {"profiles.list", "", list},
      {"profiles.switch", R"({"NAME":"Nope"})",
       errorOf("profile \"Nope\": open " + dir_.file("profiles/Nope.json") +
               ": no such file or directory")},
      {"profiles.create", R"({"name":"a/b"})",
       errorOf("a profile name cannot contain \\ / : < > | , \" * or ?")},
      {"profiles.create", R"({"Name":"Default"})",
       errorOf("a profile named \"Default\" already exists")},
      {"profiles.delete", R"({"name":"Default"})",        errorOf("switch to another profile before deleting this one")},
      {"profile.import", R"({"data":"x"})", errorOf("importing is not available")},
      {"profile.export", R"({"format":"clash"})", errorOf("exporting is not available")},
      {"proxies.parse", R"({"text":"1.2.3.4:1080"})", errorOf("not available")},
      {"conns.list", R"({"closed":true})", json::array()},
      {"conns.close", R"({"IDs":[1,2],"pid":7})", {{"closed", 0}}},
      {"conns.clear", "", true},
      {"log.clear", "", true},
      {"stats.reset", "", true},
      {"traffic.series", R"({"minute":true})", json::array()},
      {"dns.explain", R"({"Name":" WWW.Example.COM. "})",
       {{"addresses", {"17.253.144.10"}}, {"how", "local"}, {"mode", "local"},
        {"name", "www.example.com"}}},
      {"dns.explain", R"({"name":"printer.local"})",
       {{"addresses", {"17.253.144.10"}},
        {"how", "local (always resolved on this computer)"},
        {"mode", "local"},
        {"name", "printer.local"}}},
      {"dns.flush", "", true},
      {"proxies.check", R"({"proxy":{"type":"socks5"}})", errorOf("enter the proxy address")},
      {"proxies.check", R"({"Id":"p1","Target":"example.com:443","udp":true})",
       {{"summary", "ok"}}},
      {"proxies.latency", R"({"ids":[]})", json::array()},
      {"groups.select", R"({"group":"g1","member":"p9"})", errorOf("g1 has no member \"p9\"")},
      {"health.get", "", json::parse(R"([{"id":"p1","alive":true}])")},
      {"apps.list", "", json::array()},
      {"mode.set", R"({"mode":"TUN"})", errorOf("unknown mode \"TUN\"")},
  };
  // Each row gets its own trace, so a failure names the method and parameters that caused it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.params);
    EXPECT_EQ(call(r.method, r.params), r.want);
  }
  // The check used the profile's proxy in place of the one sent.
  EXPECT_EQ(set_->checked, std::vector<std::string>{"proxy.example example.com:443 true"});
}

TEST_F(Methods, UndecodableParameters) {
  // A text where a record belongs: every method that takes parameters refuses it...
  const std::vector<std::string> refused = {
      "profile.set",    "profiles.switch", "profiles.create", "profiles.delete", "profiles.rename",
      "profile.import", "profile.export",  "proxies.parse",   "conns.close",     "rules.test",
      "dns.explain",    "proxies.check",   "proxies.latency", "groups.select",   "mode.set",
  };
  for (const auto& method : refused) {
    EXPECT_EQ(call(method, R"("x")"),
              errorOf("invalid parameters: expected an object, got a string", "BAD_PARAMS"))
        << method;
  }
  // ... as a wrong type in a field, named by its keys as sent.
  EXPECT_EQ(
      call("conns.close", R"({"IDs":[2,"1"]})"),
      errorOf("invalid parameters: IDs[1]: expected a whole number, got a string", "BAD_PARAMS"));
  EXPECT_EQ(call("conns.close", R"({"ids":"1"})"),
            errorOf("invalid parameters: ids: expected an array of whole numbers, got a string",
                    "BAD_PARAMS"));
  // The listings go on with what could be read.
  e_->log().Add("info", "", "hello there");
  e_->log().Add("info", "", "goodbye");
  // The bad limit is set aside while q still filters, leaving only the matching line.
  json lines = call("log.query", R"({"limit":"many","q":"hello"})");
  ASSERT_EQ(lines.size(), 1u) << lines.dump();
  EXPECT_EQ(lines[0]["text"], "hello there");
  EXPECT_EQ(call("conns.list", R"("x")"), json::array());
  EXPECT_EQ(call("traffic.series", R"({"minute":1})"), json::array());
  EXPECT_TRUE(call("stats.get", R"({"top":"all"})").contains("series"));
  // Methods without parameters ignore whatever comes.
  EXPECT_EQ(call("conns.clear", R"("x")"), true);
}

// ---- profile changes and the capture ----

TEST_F(Methods, ProfileSetKeepsTheActiveName) {
  auto s = std::make_shared<Script>();
  registerHooks(withApply(s));
  json p = profileJSON();
  // The name inside the sent profile is ignored. The change lands in the active profile's file, no
  // Renamed file appears, and one profile event names Default.
  p["name"] = "Renamed";
  p["options"]["listenPort"] = 8080;
  json got = call("profile.set", p.dump());
  EXPECT_EQ(got["name"], "Default");
  EXPECT_EQ(got["options"]["listenPort"], 8080);
  EXPECT_EQ(json::parse(fileOf("Default"))["options"]["listenPort"], 8080);
  EXPECT_EQ(fileOf("Renamed"), "");
  EXPECT_EQ(s->seen(), std::vector<std::string>{"Apply off -> off"});
  EXPECT_EQ(rec_->dataOf("profile"), std::vector<std::string>{R"({"name":"Default"})"});
}

TEST_F(Methods, RefusedProfileChangesNothing) {
  auto s = std::make_shared<Script>();
  registerHooks(withApply(s));
  const std::string before = fileOf("Default");
  json p = profileJSON();
  // The first rule now points at an unknown id. Validation refuses the profile before anything is
  // saved, applied or announced.
  p["rules"][0]["action"]["ref"] = "missing";
  EXPECT_EQ(call("profile.set", p.dump()),
            errorOf("rule \"Browsers\" refers to a proxy or chain that does not exist",
                    "INVALID_PROFILE"));
  EXPECT_EQ(fileOf("Default"), before);
  EXPECT_EQ(call("profile.get"), profileJSON());
  // The engine's current profile still refers to p1.
  EXPECT_EQ(e_->cur()->Rules->front().Action.Ref, "p1");
  EXPECT_TRUE(s->seen().empty());
  EXPECT_TRUE(rec_->dataOf("profile").empty());
}

TEST_F(Methods, CaptureThatCannotFollowRestoresThePreviousProfile) {
  auto s = std::make_shared<Script>();
  // Apply fails, so profile.get and the file keep port 7890, and two profile events are recorded.
  s->failApply = "port 8080 is in use";
  registerHooks(withApply(s));
  const json before = profileJSON();
  json p = before;
  p["options"]["listenPort"] = 8080;
  EXPECT_EQ(call("profile.set", p.dump()), errorOf("port 8080 is in use", "CAPTURE_FAILED"));
  EXPECT_EQ(call("profile.get"), before);
  EXPECT_EQ(json::parse(fileOf("Default"))["options"]["listenPort"], 7890);
  EXPECT_EQ(rec_->dataOf("profile"),
            (std::vector<std::string>{R"({"name":"Default"})", R"({"name":"Default"})"}));
  // The failure is also logged at error level, with no app field.
  json lines = call("log.query", R"({"level":"error"})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["text"],
            "The capture could not use the changed settings, so the previous settings were "
            "restored: port 8080 is in use");
  EXPECT_FALSE(lines[0].contains("app"));
}

TEST_F(Methods, WithoutApplyAModeChangeCallsSetMode) {
  auto s = std::make_shared<Script>();
  s->failMode["tun"] = "no virtual interface";
  // SetMode fails only for tun, so the first change succeeds and the second returns the hook's
  // error.
  registerHooks(setModeOnly(s));
  json p = profileJSON();
  p["options"]["listenPort"] = 8080;
  EXPECT_EQ(call("profile.set", p.dump())["options"]["listenPort"], 8080);
  EXPECT_TRUE(s->seen().empty());  // the mode stayed
  p["options"]["mode"] = "tun";
  // The hook's error as it is, without a code, and the change stands.
  EXPECT_EQ(call("profile.set", p.dump()), errorOf("no virtual interface"));
  EXPECT_EQ(s->seen(), std::vector<std::string>{"SetMode tun"});
  EXPECT_EQ(savedMode(), "tun");
}

TEST_F(Methods, SwitchFollowsTheCapture) {
  auto s = std::make_shared<Script>();
  registerHooks(withApply(s));
  // Saved straight to the store without switching, so profiles.switch must load it from disk.
  model::Profile other = model::Defaults("Travel");
  other.Options.Mode = "system";
  ASSERT_TRUE(e_->store().Save(other));
  json got = call("profiles.switch", R"({"name":"Travel"})");
  EXPECT_EQ(got["name"], "Travel");
  EXPECT_EQ(got["options"]["mode"], "system");
  // A single Apply from off to system, and no SetMode call.
  EXPECT_EQ(s->seen(), std::vector<std::string>{"Apply off -> system"});
  // A refused capture switches back.
  s->failApply = "no permission";
  EXPECT_EQ(call("profiles.switch", R"({"name":"Default"})"),
            errorOf("no permission", "CAPTURE_FAILED"));
  // After the refused switch back, Travel is still the active profile.
  EXPECT_EQ(call("profile.get")["name"], "Travel");
}

TEST_F(Methods, ModeSet) {
  struct Case {
    std::string name;
    bool hook;
    std::map<std::string, std::string> failMode;
    std::string mode;
    json want;
    std::vector<std::string> calls;
    std::string saved;
    std::string warn;  // the service log line
  };
  // Switching to off calls SetMode and saves off. Without a hook the mode is only saved. Asking
  // for tun again still calls SetMode, and its failure leaves tun saved. A failed switch asks
  // SetMode for the previous mode and keeps it saved. If that request also fails, one warning is
  // logged, and the answer carries only the first error.
  const std::vector<Case> cases = {
      {"off while capturing", true, {}, "off", true, {"SetMode off"}, "off", ""},
      {"no hook only saves", false, {}, "system", true, {}, "system", ""},
      {"the same mode again", true, {{"tun", "busy"}}, "tun", errorOf("busy"), {"SetMode tun"},
       "tun", ""},
      {"failure asks the previous mode back",
       true,
       {{"system", "no proxy settings"}},
       "system",
       errorOf("no proxy settings"),
       {"SetMode system", "SetMode tun"},
       "tun",
       ""},
      {"failure twice is logged",
       true,
       {{"system", "no proxy settings"}, {"tun", "gone"}},
       "system",
       errorOf("no proxy settings"),
       {"SetMode system", "SetMode tun"},
       "tun",
       "restart capture in the previous mode \"tun\": gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture runs in "tun" to begin with.
    model::Profile start = fixtureProfile();
    start.Options.Mode = "tun";
    // Each case resets the profile to tun and installs fresh hooks and a fresh script, so no case
    // inherits calls or failures from an earlier one.
    ASSERT_TRUE(e_->setProfileLocked(start));
    auto s = std::make_shared<Script>();
    s->failMode = c.failMode;
    std::vector<std::string> savedAtSwitch;
    // Records the on-disk mode at every SetMode call.
    s->onSetMode = [&](const std::string&) { savedAtSwitch.push_back(savedMode()); };
    registerHooks(c.hook ? setModeOnly(s) : ControlHooks());
    {
      // Clears log lines left by earlier cases, under the recorder's lock.
      std::lock_guard lock(rec_->mu);
      rec_->logs.clear();
    }
    EXPECT_EQ(call("mode.set", fmt::format(R"({{"Mode":"{}"}})", c.mode)), c.want);
    EXPECT_EQ(s->seen(), c.calls);
    EXPECT_EQ(savedMode(), c.saved);
    // The capture switches before the mode is saved.
    for (const std::string& m : savedAtSwitch) EXPECT_EQ(m, "tun");
    std::vector<std::pair<std::string, std::string>> warns;
    // Only the double failure logs, as a single warn line.
    if (!c.warn.empty()) warns.emplace_back("warn", c.warn);
    EXPECT_EQ(rec_->logLines(), warns);
  }
}

TEST_F(Methods, UnknownModeTakesNoLock) {
  auto s = std::make_shared<Script>();
  registerHooks(setModeOnly(s));
  // The test holds the profile-change lock: a valid mode would wait for it.
  base::AsyncMutex::Guard held = e_->profileLock().tryLock();
  ASSERT_TRUE(held.owns());
  // Both calls answer at once while the lock is held, and an empty mode is refused the same way.
  EXPECT_EQ(call("mode.set", R"({"mode":"TUN"})"), errorOf("unknown mode \"TUN\""));
  EXPECT_EQ(call("mode.set", R"({"mode":""})"), errorOf("unknown mode \"\""));
  held.unlock();
  EXPECT_TRUE(s->seen().empty());
  EXPECT_EQ(savedMode(), "off");
}

// ---- the store ----

TEST_F(Methods, ProfilesCreateWithAndWithoutCopy) {
  // The answer is the whole list, with the new profile inactive and sorted before Default. Blank
  // holds the two default rules, r-localhost then r-default, and no proxies.
  json metas = call("profiles.create", R"({"name":"Blank"})");
  ASSERT_EQ(metas.size(), 2u) << metas.dump();
  EXPECT_EQ(metas[0]["name"], "Blank");
  EXPECT_EQ(metas[0]["rules"], 2);
  EXPECT_EQ(metas[0]["active"], false);
  json blank = json::parse(fileOf("Blank"));
  EXPECT_EQ(blank["proxies"], json::array());
  EXPECT_EQ(blank["rules"].size(), 2u);
  EXPECT_EQ(blank["rules"][0]["id"], "r-localhost");
  EXPECT_EQ(blank["rules"][1]["id"], "r-default");
  EXPECT_EQ(blank["dns"]["servers"], json::array({"system"}));

  // With copy set, the new file duplicates the active profile. Putting the old name back lets one
  // comparison check every other field.
  call("profiles.create", R"({"NAME":"Copy","copy":true})");
  json copy = json::parse(fileOf("Copy"));
  json active = json::parse(fileOf("Default"));
  EXPECT_EQ(copy["name"], "Copy");
  copy["name"] = "Default";
  EXPECT_EQ(copy, active);
  // Neither was made active nor announced.
  EXPECT_EQ(call("profile.get")["name"], "Default");
  EXPECT_TRUE(rec_->dataOf("profile").empty());
}

TEST_F(Methods, RenameOfTheActiveProfileRenamesItInPlace) {
  // Renaming the active profile keeps it active under the new name, updates profile.get and
  // status.get, and emits no profile event.
  json metas = call("profiles.rename", R"({"from":"Default","to":"Home"})");
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0]["name"], "Home");
  EXPECT_EQ(metas[0]["active"], true);
  EXPECT_EQ(call("profile.get")["name"], "Home");
  EXPECT_EQ(call("status.get")["profile"], "Home");
  EXPECT_TRUE(rec_->dataOf("profile").empty());
  // Another profile's rename leaves the active one alone.
  call("profiles.create", R"({"name":"Spare"})");
  call("profiles.rename", R"({"from":"Spare","to":"Extra"})");
  EXPECT_EQ(call("profile.get")["name"], "Home");
  // Deleting Extra answers the remaining list, which holds one profile.
  EXPECT_EQ(call("profiles.delete", R"({"name":"Extra"})").size(), 1u);
}

// ---- import, export, lists ----

class ImportMethods : public Methods {
 protected:
  void SetUp() override {
    Methods::SetUp();
    s_ = std::make_shared<Script>();
    ControlHooks h = withApply(s_);
    // Import fails on "broken". Any other data gives a fixed profile with one http proxy, p7, that
    // its first rule sends to, plus a warning and a format name.
    h.Import = [this](std::string_view data, std::string_view file) -> Result<Imported> {
      s_->note(fmt::format("Import {} {}", data, file));
      if (data == "broken") return base::fail("unrecognised file");
      Imported out;
      out.Profile = model::Defaults("from file");
      model::Proxy p;
      p.ID = "p7";
      p.Type = "http";
      p.Host = "imported.example";
      p.Port = 3128;
      out.Profile.Proxies = std::vector<model::Proxy>{p};
      out.Profile.Rules->front().Action = model::Action{"proxy", "p7"};
      out.Warnings = {"one thing was skipped"};
      out.Format = "Clash / mihomo configuration";
      return out;
    };
    // Copied before Merge is set, so merge_ differs from h only by its Merge hook. The test that
    // needs it registers it later.
    merge_ = h;
    merge_.Merge = [this](model::Profile current, model::Profile imported) {
      s_->note("Merge");
      current.Proxies->push_back(imported.Proxies->front());
      return std::pair{current, std::vector<std::string>{"merged p7"}};
    };
    registerHooks(h);
  }

  std::shared_ptr<Script> s_;
  ControlHooks merge_;
};

TEST_F(ImportMethods, PreviewAndUnknownModesChangeNothing) {
  const std::string before = fileOf("Default");
  // "preview", an empty mode and "Replace" in the wrong case all only preview. The answer counts
  // proxies, groups and rules and carries the profile but no name, and neither the file nor the
  // list changes.
  for (std::string mode : {"preview", "", "Replace"}) {
    json got = call("profile.import",
                    fmt::format(R"({{"data":"d","filename":"c.yaml","mode":"{}"}})", mode));
    EXPECT_EQ(got["format"], "Clash / mihomo configuration");
    EXPECT_EQ(got["warnings"], json::array({"one thing was skipped"}));
    EXPECT_EQ(got["proxies"], 1);
    EXPECT_EQ(got["groups"], 0);
    // Two rules: the imported profile's default pair.
    EXPECT_EQ(got["rules"], 2);
    EXPECT_EQ(got["profile"]["proxies"][0]["host"], "imported.example");
    EXPECT_FALSE(got.contains("name"));
  }
  EXPECT_EQ(fileOf("Default"), before);
  EXPECT_EQ(e_->store().List().size(), 1u);
  // An Import failure comes back as it is, without a code.
  EXPECT_EQ(call("profile.import", R"({"data":"broken","mode":"new"})"),
            errorOf("unrecognised file"));
}

TEST_F(ImportMethods, NewProfilesAreNamedAfterTheFile) {
  struct Case {
    std::string params;
    json want;  // the answer's "name", or the error
  };
  // Without a name, the profile is named from the file as importName does, and a given name is
  // trimmed. The fourth case collides with the Work profile made by the third, and ".yaml" leaves
  // an empty name.
  const std::vector<Case> cases = {
      {R"({"data":"d","filename":"/tmp/x/My proxies.yaml","mode":"new"})", "My proxies"},
      {R"({"data":"d","filename":"subscription","mode":"new"})", "subscription"},
      {R"({"data":"d","filename":"a.yaml","mode":"new","name":"  Work "})", "Work"},
      {R"({"data":"d","filename":"Work.yaml","mode":"new"})",
       errorOf("a profile named \"Work\" already exists")},
      {R"({"data":"d","filename":".yaml","mode":"new"})",
       errorOf("the profile name cannot be empty")},
  };
  for (const Case& c : cases) {
    json got = call("profile.import", c.params);
    // A failed import answers an error object. Otherwise the created profile's name is compared.
    EXPECT_EQ(got.is_object() && got.contains("error") ? got : got["name"], c.want) << c.params;
  }
  json stored = json::parse(fileOf("My proxies"));
  EXPECT_EQ(stored["name"], "My proxies");
  EXPECT_EQ(stored["proxies"][0]["id"], "p7");
  EXPECT_EQ(call("profile.get")["name"], "Default");
  EXPECT_TRUE(s_->seen().size() == cases.size());  // imports only: no capture call
}

TEST_F(ImportMethods, MergeAndReplace) {
  // Without a Merge hook the profile stays as it is, saved and followed again.
  json got = call("profile.import", R"({"data":"d","filename":"c.yaml","mode":"merge"})");
  EXPECT_EQ(got["warnings"], json::array({"one thing was skipped"}));
  EXPECT_EQ(call("profile.get")["proxies"].size(), 1u);
  // A merge without a Merge hook still saves and announces the profile once.
  EXPECT_EQ(rec_->dataOf("profile").size(), 1u);

  // From here Merge appends the imported proxy to the current ones and adds its own warning after
  // the import's.
  registerHooks(merge_);
  got = call("profile.import", R"({"data":"d","filename":"c.yaml","mode":"merge"})");
  EXPECT_EQ(got["warnings"], json::array({"one thing was skipped", "merged p7"}));
  EXPECT_EQ(call("profile.get")["proxies"].size(), 2u);

  // Replace takes the imported profile whole but keeps the active name Default.
  got = call("profile.import", R"({"data":"d","filename":"c.yaml","mode":"replace"})");
  json now = call("profile.get");
  EXPECT_EQ(now["name"], "Default");
  EXPECT_EQ(now["proxies"].size(), 1u);
  EXPECT_EQ(now["proxies"][0]["id"], "p7");
  EXPECT_EQ(json::parse(fileOf("Default"))["proxies"][0]["id"], "p7");
  // Every import that is not a preview ends in one Apply, and Merge runs between Import and Apply
  // only in the merge call.
  EXPECT_EQ(s_->seen(), (std::vector<std::string>{
                            "Import d c.yaml", "Apply off -> off", "Import d c.yaml", "Merge",
                            "Apply off -> off", "Import d c.yaml", "Apply off -> off"}));

  // A refused capture restores, with the code.
  s_->failApply = "nope";
  // Without a filename Import is still called. The failed Apply restores the profile, so the file
  // still holds p7.
  EXPECT_EQ(call("profile.import", R"({"data":"d","mode":"replace"})"),
            errorOf("nope", "CAPTURE_FAILED"));
  EXPECT_EQ(json::parse(fileOf("Default"))["proxies"][0]["id"], "p7");
}

TEST_F(Methods, ExportAsJSONIsTheProfileFile) {
  // Counts hook calls, to show that JSON export never reaches the hook.
  auto exports = std::make_shared<std::atomic<int>>(0);
  ControlHooks h;
  h.Export = [exports](model::Profile p, std::string_view format,
                       std::string_view platform) -> Result<Exported> {
    ++*exports;
    if (format != "ppx") return base::fail("unknown export format " + std::string(format));
    return Exported{fmt::format("<{} {}>", p.Name, platform), {"groups left out"}};
  };
  registerHooks(h);
  // No format and "json" both return the profile file's own text with no warnings.
  for (std::string params : {"", R"({"format":"json"})"}) {
    json got = call("profile.export", params);
    EXPECT_EQ(got["data"], fileOf("Default"));
    EXPECT_EQ(got["warnings"], json::array());
  }
  EXPECT_EQ(exports->load(), 0);
  // Other formats go to the hook with the format and platform as sent, letter case included, and a
  // hook failure comes back as it is.
  EXPECT_EQ(call("profile.export", R"({"Format":"ppx","platform":"MacOS"})"),
            json({{"data", "<Default MacOS>"}, {"warnings", {"groups left out"}}}));
  EXPECT_EQ(call("profile.export", R"({"format":"yaml"})"),
            errorOf("unknown export format yaml"));
}

TEST_F(Methods, ProcessesAndParsingThroughHooks) {
  ControlHooks h;
  h.Processes = []() -> Result<std::vector<AppInfo>> {
    return std::vector<AppInfo>{process(10, "curl", "me")};
  };
  h.ParseList = [](std::string_view text) {
    model::Proxy p;
    p.ID = "p1";
    p.Type = "socks5";
    p.Host = std::string(text);
    p.Port = 1080;
    return std::pair{std::vector<model::Proxy>{p}, std::vector<std::string>{"line 2: bad"}};
  };
  // State entries are merged into status.get. Its listenPort of 7891 replaces the engine's 7890,
  // and an empty Value encodes as JSON null.
  h.State = [] {
    return std::map<std::string, rpc::Value>{{"listenPort", rpc::Value(int64_t{7891})},
                                             {"service", rpc::Value(false)},
                                             {"tun", rpc::Value()}};
  };
  registerHooks(h);
  EXPECT_EQ(call("apps.list"),
            json::parse(R"([{"pid":10,"name":"curl","path":"/usr/bin/curl","user":"me"}])"));
  EXPECT_EQ(call("proxies.parse", R"({"Text":"h.example"})"),
            json::parse(R"({"proxies":[{"id":"p1","type":"socks5","host":"h.example","port":1080}],
                            "warnings":["line 2: bad"]})"));
  json status = call("status.get");
  EXPECT_EQ(status["listenPort"], 7891);
  EXPECT_EQ(status["service"], false);
  EXPECT_EQ(status["tun"], nullptr);
  EXPECT_EQ(status["profile"], "Default");
}

// ---- rules ----

TEST_F(Methods, RulesTest) {
  struct Row {
    std::string params;
    std::string rule;  // the matched rule's name, or the error
    std::optional<std::string> via;
  };
  // Rules are tried in profile order. Apps match by name, app path or bundle id, hosts match after
  // trimming and in any case, and a mapped IPv4 address matches an IPv4 range. An empty "rules"
  // list leaves only the default rule, while null uses the profile's rules. A proxy action reports
  // the proxy's label as via, and a group action reports the group's name.
  const std::vector<Row> rows = {
      {R"({"app":"firefox","host":"example.com","port":443})", "Browsers", "Office"},
      {R"({"App":"/Applications/Safari.app","Host":"example.com"})", "Safari", "Auto"},
      {R"({"app":"com.example.editor"})", "Editor", std::nullopt},
      {R"({"app":"editor"})", "Default", std::nullopt},
      {R"({"host":"  WWW.Corp.Example  "})", "Corp", std::nullopt},
      {R"({"host":"::ffff:10.1.2.3"})", "Private", std::nullopt},
      {R"({"app":"firefox","rules":[]})", "Default", std::nullopt},
      {R"({"app":"firefox","rules":null})", "Browsers", "Office"},
      {R"({"app":"curl","rules":[{"name":"Mine","enabled":true,"apps":"curl",)"
       R"("action":{"type":"proxy","ref":"g1"}}]})",
       "Mine", "Auto"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.params);
    json got = call("rules.test", r.params);
    EXPECT_EQ(got["rule"]["name"], r.rule) << got.dump();
    EXPECT_EQ(got.contains("via"), r.via.has_value());
    if (r.via) {
      EXPECT_EQ(got["via"], *r.via);
    }
    EXPECT_EQ(got["dns"], "local");
    EXPECT_EQ(got["steps"].back()["result"], "match");
  }
  // With no rules, app or host, the only step is the default rule, at index -1.
  json alone = call("rules.test", R"({"rules":[]})");
  EXPECT_EQ(alone["steps"],
            json::parse(R"([{"rule":"Default","index":-1,"result":"match"}])"));
  // An invalid host pattern makes the call fail, and only the start of the message is compared.
  EXPECT_EQ(call("rules.test", R"({"rules":[{"name":"Bad","enabled":true,"hosts":"/[/",)"
                                R"("action":{"type":"direct"}}]})")["error"]["message"]
                .get<std::string>()
                .substr(0, 25),
            "rule \"Bad\", target hosts:");
}

// ---- connections, log, statistics ----

TEST_F(Methods, ConnectionsCloseByIdAndProcess) {
  Tracker& t = e_->tracker();
  std::vector<std::shared_ptr<tracked>> rows;
  auto kills = std::make_shared<std::atomic<int>>(0);
  // Rows open in order, so PIDs 7, 7, 8 and 9 get ids 1 to 4.
  for (int64_t pid : {7, 7, 8, 9}) {
    ConnInfo row;
    row.PID = pid;
    row.Network = "tcp";
    rows.push_back(t.Open(row, {[kills] { ++*kills; }}));
  }
  (void)t.Finish(rows[3], "closed", "");  // id 4 is already closed
  // Of ids 3, 4 and 99 only 3 is open, so one row closes and the others are skipped.
  EXPECT_EQ(call("conns.close", R"({"ids":[3,4,99]})"), json({{"closed", 1}}));
  // PID 7 closes its two rows, ids 1 and 2.
  EXPECT_EQ(call("conns.close", R"({"PID":7})"), json({{"closed", 2}}));
  // PID -1 matches nothing and id 4 is already finished, so the kill callbacks ran three times in
  // all.
  EXPECT_EQ(call("conns.close", R"({"pid":-1,"ids":[4]})"), json({{"closed", 0}}));
  EXPECT_EQ(kills->load(), 3);
  EXPECT_EQ(call("conns.list").size(), 3u);  // killed rows stay live until finished
  EXPECT_EQ(call("conns.list", R"({"closed":true})").size(), 4u);
  // Clearing drops only the finished row, leaving the three killed but unfinished ones.
  EXPECT_EQ(call("conns.clear"), true);
  EXPECT_EQ(call("conns.list", R"({"closed":true})").size(), 3u);
}

// The listings copy under the tracker's lock and encode after it, while the data path opens,
// counts and finishes rows and the housekeeping ticks (run under TSan too).
TEST_F(Methods, ListingsWhileConnectionsComeAndGo) {
  Tracker& t = e_->tracker();
  std::vector<std::shared_ptr<tracked>> held;
  // The 5000 held rows spread over PIDs 100 to 106. Pid 100 gets every i with i % 7 == 0, that is
  // 714 + 1 = 715 rows, the count closed at the end.
  for (int i = 0; i < 5000; ++i) {
    ConnInfo row;
    row.Host = fmt::format("h{}.example", i % 300);
    row.PID = 100 + i % 7;
    held.push_back(t.Open(row, {[] {}}));
  }
  std::atomic<bool> stop{false};
  // The thread opens, counts and finishes PID 5 rows without pause and ticks every 50 rows, racing
  // the listings served on the harness side.
  std::thread traffic([&] {
    for (int n = 0; !stop.load(); ++n) {
      ConnInfo row;
      row.PID = 5;
      auto entry = t.Open(row, {[] {}});
      entry->addUp(100);
      (void)t.Finish(entry, "closed", "");
      if (n % 50 == 0) (void)t.Tick(base::wallNow());
    }
  });
  for (int i = 0; i < 10; ++i) {
    EXPECT_GE(call("conns.list").size(), 5000u);
    EXPECT_TRUE(call("stats.get").contains("series"));
    // Closing pid 5 may or may not catch an unfinished row, so only the key's presence is checked.
    EXPECT_TRUE(call("conns.close", R"({"pid":5})").contains("closed"));
  }
  stop.store(true);
  traffic.join();
  EXPECT_EQ(call("conns.close", R"({"pid":100})"), json({{"closed", 715}}));
}

TEST_F(Methods, DefaultsOfTheListings) {
  for (int i = 1; i <= 2100; ++i) e_->log().Add("info", "", fmt::format("line {}", i));
  for (std::string params : {"", R"({"limit":0})", R"({"limit":"x"})"}) {
    json lines = call("log.query", params);
    ASSERT_EQ(lines.size(), 2000u) << params;
    EXPECT_EQ(lines.back()["text"], "line 2100");
    EXPECT_EQ(lines.front()["text"], "line 101");
  }
  // The after parameter leaves a single line, below the limit of 3.
  EXPECT_EQ(call("log.query", R"({"limit":3,"after":2099})").size(), 1u);
  EXPECT_EQ(call("log.clear"), true);
  EXPECT_EQ(call("log.query"), json::array());

  // 120 distinct hosts: the default top is 100, top 5 gives five, and the total counts all 120
  // finished connections.
  for (int i = 0; i < 120; ++i) {
    ConnInfo row;
    row.Host = fmt::format("h{}.example", i);
    (void)e_->tracker().Finish(e_->tracker().Open(row), "closed", "");
  }
  EXPECT_EQ(call("stats.get")["hosts"].size(), 100u);
  EXPECT_EQ(call("stats.get", R"({"top":5})")["hosts"].size(), 5u);
  EXPECT_EQ(call("stats.get")["total"], 120);
  EXPECT_EQ(call("stats.reset"), true);
  EXPECT_EQ(call("stats.get")["total"], 0);
}

// ---- the outbound set ----

TEST_F(Methods, LatencyResultsComeInTheOrderTheyFinish) {
  // The first id finishes last; the failed test still has its duration.
  set_->latency = {{"lost", 400ms}, {"slow", 300ms}, {"mid", 200ms}};
  set_->failing = {"lost"};
  // Sent without waiting, because the answer comes only after the clock moves.
  std::string line = fmt::format(
      R"({{"id":{},"method":"proxies.latency","params":{{"ids":["lost","slow","mid"]}}}})", ++id_);
  ASSERT_TRUE(c_.send(line));
  // Waits until all three tests have fixed their deadlines, then a single 400ms step reaches every
  // deadline.
  ASSERT_TRUE(testing::waitUntil([&] { return set_->measuring.load() >= 3; }));
  clock_.advance(400ms);
  json got = c_.readJSON();
  // Results come in finishing order, and the failed test keeps its ms next to its error text.
  EXPECT_EQ(got["result"], json::parse(R"([{"id":"mid","ms":200},{"id":"slow","ms":300},
                                           {"id":"lost","ms":400,"error":"lost did not answer"}])"));
}

TEST_F(Methods, GroupSelection) {
  const std::string before = fileOf("Default");
  // An unknown member fails and leaves the file unchanged. A valid choice is written to the
  // group's selected field, both on disk and in the current profile.
  EXPECT_EQ(call("groups.select", R"({"group":"g1","member":"p2"})"),
            errorOf("g1 has no member \"p2\""));
  EXPECT_EQ(fileOf("Default"), before);
  EXPECT_EQ(call("groups.select", R"({"Group":"g1","Member":"p1"})"), true);
  EXPECT_EQ(json::parse(fileOf("Default"))["groups"][0]["selected"], "p1");
  EXPECT_EQ(call("profile.get")["groups"][0]["selected"], "p1");
  EXPECT_TRUE(rec_->dataOf("profile").empty());  // neither applied again nor announced
}

TEST(MethodsWithoutASet, AnswerNotAvailable) {
  testing::TempDir dir;
  // Empty Deps give an engine with no outbound set and no resolver.
  auto e = Engine::New(dir.path(), Deps()).value();
  internal::rpc::testing::Harness h;
  std::promise<void> done;
  boost::asio::co_spawn(h.executor(), Register(h.srv, e, ControlHooks()),
                        [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  auto c = h.pipes(true);
  auto ask = [&](std::string method, std::string params) {
    return c.call(fmt::format(R"({{"id":1,"method":"{}","params":{}}})", method, params));
  };
  // Without a set, the outbound methods fail without a code and health answers an empty list.
  // dns.explain succeeds but reports the missing resolver in an error field of its result.
  const json na = {{"message", "not available"}};
  EXPECT_EQ(ask("proxies.check", R"({"proxy":{"host":"h"}})")["error"], na);
  EXPECT_EQ(ask("proxies.latency", R"({"ids":["p1"]})")["error"], na);
  EXPECT_EQ(ask("groups.select", R"({"group":"g","member":"m"})")["error"], na);
  EXPECT_EQ(ask("health.get", "{}")["result"], json::array());
  EXPECT_EQ(ask("dns.explain", R"({"name":"a.example"})")["result"],
            json({{"error", "no local resolver"}, {"how", "local"}, {"mode", "local"},
                  {"name", "a.example"}}));
}

}  // namespace
}  // namespace orvo::proxy::core

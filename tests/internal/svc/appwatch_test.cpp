// The app record: the pure rules as tables, the file byte for byte, the reports and checks
// under a temporary root with "id" played by the fake runner, and a real "id" that hangs.
#include "internal/svc/appwatch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/svc/fixture.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/wait_until.hpp"

namespace orvo::internal::svc {
namespace {

using std::chrono::system_clock;
namespace fs = std::filesystem;

TEST(AppWatch, UsableAppPath) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/Applications/Orvo.app", true},
      {"/Users/me/Apps/Orvo.app", true},
      {"", false},
      {"Applications/Orvo.app", false},
      {"/Applications/Orvo.app/", false},
      {"/Applications/../Orvo.app", false},
      {"/Applications/./Orvo.app", false},
      {"/Applications//Orvo.app", false},
      {"/", false},
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
      {"/private/var/folders/x/AppTranslocation/1234/d/Orvo.app", false},
      {"/tmp/.mount_OrvoXy/usr", false},
      {"/tmp/orvo-elevate-123/Orvo.app", false},
      {"/tmp/orvo-elevate/Orvo.app", true},
  };
  for (const auto& [path, usable] : cases) {
    EXPECT_EQ(UsableAppPath(path), usable) << path.substr(0, 80);
  }
}

TEST(AppWatch, AppFromEngine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Applications/Orvo.app/Contents/MacOS/proxyd", "/Applications/Orvo.app"},
      {"/A.app/Contents/B.app/Contents/MacOS/proxyd", "/A.app"},
      {"/opt/orvo/resources/bin/proxyd", "/opt/orvo"},
      {"/opt/a/resources/bin/b/resources/bin/proxyd", "/opt/a/resources/bin/b"},
      {".app/Contents/MacOS/proxyd", ""},  // only after the first byte
      {"/resources/bin/proxyd", ""},       // the folder before it would be empty
      {"/usr/local/bin/proxyd", ""},
      {"/x/AppTranslocation/y/Orvo.app/Contents/MacOS/proxyd", ""},
      {"/x/../Orvo.app/Contents/MacOS/proxyd", ""},
  };
  for (const auto& [path, app] : cases) EXPECT_EQ(AppFromEngine(path), app) << path;
}

TEST(AppWatch, ParseIDOutput) {
  struct Case {
    std::string output;
    int64_t uid;
    std::string system;
    std::vector<int64_t> gids;  // empty: "id printed no groups"
    bool admin;
  };
  const std::string mac =
      "uid=501(me) gid=20(staff) groups=20(staff),12(everyone),80(admin),33(_appstore)\n";
  const std::vector<Case> cases = {
      {mac, 501, "darwin", {20, 12, 80, 33}, true},
      {mac, 501, "linux", {20, 12, 80, 33}, true},
      {"uid=501(me) gid=20(staff) groups=20(staff),12(everyone)\n", 501, "darwin", {20, 12}, false},
      // The primary group comes first even where the list leaves it out.
      {"uid=1000(bob) gid=1000(bob) groups=27(sudo)", 1000, "linux", {1000, 27}, true},
      {"uid=1000(bob) gid=1000(bob) groups=27(sudo)", 1000, "darwin", {1000, 27}, false},
      {"uid=1001(eve) gid=1001(eve) groups=1001(eve),10(wheel)", 1001, "linux", {1001, 10}, true},
      {"uid=1001(eve) gid=1001(eve) groups=1001(eve),10(Sudo)", 1001, "linux", {1001, 10}, false},
      // A context after the groups is not read.
      {"uid=1(a) gid=2(b) groups=2(b) context=80(admin)", 1, "darwin", {2}, false},
      // Only the first line.
      {"uid=1(a) gid=2(b) groups=2(b)\ngroups=80(admin)", 1, "darwin", {2}, false},
      // An id too large to read is skipped with its name.
      {"uid=1(a) gid=2(b) groups=99999999999999999999(admin),3(c)", 1, "darwin", {2, 3}, false},
      {"uid=0(root) gid=0(wheel) groups=0(wheel)", 0, "darwin", {0}, true},
      {"uid=1(a) gid=2(b)", 1, "darwin", {}, false},
      {"uid=1(a) gid=x groups=", 1, "darwin", {}, false},
      {"", 1, "darwin", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + " / " + c.system);
    auto user = parseIDOutput(c.output, c.uid, c.system);
    if (c.gids.empty()) {
      ASSERT_FALSE(user);
      EXPECT_EQ(user.error().message(), "id printed no groups");
      continue;
    }
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->UID, c.uid);
    EXPECT_EQ(user->GIDs, c.gids);
    EXPECT_EQ(user->Admin, c.admin);
  }
}

TEST(AppWatch, NextAppRecord) {
  constexpr int64_t kNow = 1'000'000'000'000;
  constexpr int64_t kHour = 3'600'000;
  constexpr int64_t kLimit = 72 * kHour;
  struct Case {
    std::string name;
    Presence presence;
    int64_t missingSince, retryAt;
    int64_t wantMissing, wantRetry;
    bool retire;
  };
  const std::vector<Case> cases = {
      {"present clears both", Presence::Present, kNow - kLimit, kNow + 5, 0, 0, false},
      {"undecided keeps all", Presence::Undecided, kNow - kLimit, kNow - 1, kNow - kLimit,
       kNow - 1, false},
      {"first gone starts the absence", Presence::Gone, 0, 0, kNow, 0, false},
      {"gone short of the limit", Presence::Gone, kNow - kLimit + 1, 0, kNow - kLimit + 1, 0,
       false},
      {"gone at the limit", Presence::Gone, kNow - kLimit, 0, kNow - kLimit, 0, true},
      {"clock went back: absence restarts", Presence::Gone, kNow + 1, 0, kNow, 0, false},
      {"postponed", Presence::Gone, kNow - kLimit, kNow + 1, kNow - kLimit, kNow + 1, false},
      {"postponement over", Presence::Gone, kNow - kLimit, kNow, kNow - kLimit, kNow, true},
      {"postponed a full hour", Presence::Gone, kNow - kLimit, kNow + kHour, kNow - kLimit,
       kNow + kHour, false},
      {"postponed beyond an hour: ignored", Presence::Gone, kNow - kLimit, kNow + kHour + 1,
       kNow - kLimit, kNow + kHour + 1, true},
      // A hand-edited or damaged record: the arithmetic must not wrap.
      {"missing since the earliest time", Presence::Gone, INT64_MIN, 0, INT64_MIN, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppRecord r;
    r.Path = "/Applications/Orvo.app";
    r.Seen = {{"/Other/Orvo.app", "/"}};
    r.MissingSince = c.missingSince;
    r.RetryAt = c.retryAt;
    // The limit is cut to whole milliseconds.
    auto [next, retire] =
        NextAppRecord(r, c.presence, kNow, std::chrono::hours(72) + std::chrono::microseconds(999));
    EXPECT_EQ(next.MissingSince, c.wantMissing);
    EXPECT_EQ(next.RetryAt, c.wantRetry);
    EXPECT_EQ(retire, c.retire);
    EXPECT_EQ(next.Seen, r.Seen);
    EXPECT_EQ(next.Path, r.Path);
  }
}

// A record operation under a temporary root, with "id" played by the fake runner.
class Record : public ::testing::Test {
 protected:
  Record() {
    fs::create_directories(svc.paths().DataDir);
    svc.put(svc.paths().Token, "token\n");
  }

  std::string file() const { return svc.paths().AppRecord; }
  std::string content() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // An app folder inside the root.
  std::string app(std::string_view rel) {
    std::string path = svc.root.file(rel);
    fs::create_directories(path);
    return path;
  }
  std::pair<bool, base::Error> record(const std::string& path) {
    return testing::runTask(io, RecordApp(base::Call::background(), path, svc.host, svc.spec));
  }
  base::Status note(const std::string& path, const std::string& state) {
    return testing::runTask(io, NoteApp(base::Call::background(), path, state, svc.host, svc.spec));
  }
  AppCheck check(int64_t nowMs, bool connected = false) {
    system_clock::time_point now{std::chrono::milliseconds(nowMs)};
    return testing::runTask(
        io, CheckApp(base::Call::background(), now, connected, svc.host, svc.spec));
  }
  // The id path the lookup uses under the root, whichever is there.
  std::string idPath() const { return svc.root.file("bin/id"); }

  ServiceHost svc{"darwin"};
  boost::asio::io_context io;
};

TEST_F(Record, FileForm) {
  AppRecord r;
  r.Path = "/Applications/Orvo <&>.app";
  r.Seen = {{"/Volumes/USB/Orvo.app", "/Volumes/USB"}, {"/Users/me/Orvo.app", ""}};
  r.ProxyState = "/Users/me/Library/state.json";
  r.MissingSince = 1700000000123;
  r.RetryAt = -5;
  ASSERT_TRUE(writeAppRecordAt(file(), r));
  EXPECT_EQ(content(),
            R"({"path":"/Applications/Orvo \u003c\u0026\u003e.app","seen":[{"path":"/Volumes/USB/Orvo.app","mount":"/Volumes/USB"},{"path":"/Users/me/Orvo.app"}],"proxyState":"/Users/me/Library/state.json","missingSince":1700000000123,"retryAt":-5})"
            "\n");
  EXPECT_EQ(modeOf(file())->perm, 0644u);
  EXPECT_FALSE(fs::exists(file() + ".new"));
  EXPECT_EQ(readAppRecordAt(file()), r);

  AppRecord bare;
  bare.Path = "/A.app";
  bare.Mount = "/";
  ASSERT_TRUE(writeAppRecordAt(file(), bare));
  EXPECT_EQ(content(), "{\"path\":\"/A.app\",\"mount\":\"/\"}\n");
}

TEST_F(Record, Reading) {
  const std::vector<std::pair<std::string, std::optional<AppRecord>>> cases = {
      {"", std::nullopt},
      {"{", std::nullopt},
      {R"({"path":"/A.app/"})", std::nullopt},
      {R"({"path":"/x/../A.app"})", std::nullopt},
      {R"({"path":"/x//A.app"})", std::nullopt},
      {R"({"path":"/A.app","missingSince":"soon"})", std::nullopt},
      {R"({"PATH":"/A.app","Mount":"/","other":1,"RetryAt":7})",
       AppRecord{{"/A.app", "/"}, {}, "", 0, 7}},
      {R"({"path":"/A.app","seen":[{"path":"/B.app/"},{"path":"/x/AppTranslocation/y/A.app"}],"proxyState":"rel/state.json"})",
       AppRecord{{"/A.app", ""}, {}, "", 0, 0}},
      {R"({"path":"/A.app","seen":[{"path":"/B.app/"},{"path":"/C.app","mount":"/"}],"proxyState":"/s\u0000x"})",
       AppRecord{{"/A.app", ""}, {{"/C.app", "/"}}, "", 0, 0}},
      // A hand-made list longer than any the engine writes keeps its newest four usable places.
      {R"({"path":"/A.app","seen":[{"path":"/1.app"},{"path":"/2.app"},{"path":"/3.app/"},{"path":"/4.app"},{"path":"/5.app"},{"path":"/6.app"}]})",
       AppRecord{{"/A.app", ""}, {{"/2.app", ""}, {"/4.app", ""}, {"/5.app", ""}, {"/6.app", ""}}, "", 0, 0}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    std::ofstream(file(), std::ios::trunc) << text;
    EXPECT_EQ(readAppRecordAt(file()), want);
  }
  fs::remove(file());
  EXPECT_EQ(readAppRecordAt(file()), std::nullopt);
}

TEST_F(Record, RecordApp) {
  std::string a = app("Apps/Orvo.app");
  auto [ok, err] = record(a);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
  auto stored = readAppRecordAt(file());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Path, a);
  EXPECT_EQ(stored->Mount, *mountOf(svc.root.path()));

  // The same record again is not written.
  auto mark = fs::last_write_time(file()) - std::chrono::hours(1);
  fs::last_write_time(file(), mark);
  EXPECT_TRUE(record(a).first);
  EXPECT_EQ(fs::last_write_time(file()), mark);

  // A path that is not usable removes the record; no record is no error.
  EXPECT_EQ(record(a + "/").first, false);
  EXPECT_FALSE(fs::exists(file()));
  auto again = record("");
  EXPECT_FALSE(again.first);
  EXPECT_FALSE(again.second);

  // What stands in the way is reported, with the answer that a record was meant.
  fs::create_directories(file());
  auto blocked = record(a);
  EXPECT_TRUE(blocked.first);
  ASSERT_TRUE(blocked.second);
  EXPECT_NE(blocked.second.message().find("rename " + file() + ".new " + file()),
            std::string::npos)
      << blocked.second.message();
}

TEST_F(Record, RecordInstalledApp) {
  auto run = [&](std::string given) {
    return testing::runTask(
        io, RecordInstalledApp(base::Call::background(), given, svc.host, svc.spec));
  };
  // Without a path, the app around the engine.
  svc.executable = "/Applications/Orvo.app/Contents/MacOS/proxyd";
  EXPECT_EQ(run("").first, "/Applications/Orvo.app");
  EXPECT_EQ(readAppRecordAt(file())->Path, "/Applications/Orvo.app");
  EXPECT_EQ(run("/Users/me/Orvo.app").first, "/Users/me/Orvo.app");
  // An engine outside an app: nothing is recorded, and the old record goes.
  svc.executable = "/usr/local/bin/proxyd";
  auto none = run("");
  EXPECT_EQ(none.first, "");
  EXPECT_FALSE(none.second);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Record, NoteApp) {
  // Before any record a report writes nothing.
  ASSERT_TRUE(note(app("A.app"), "/state.json"));
  EXPECT_FALSE(fs::exists(file()));

  std::string home = app("A.app");
  ASSERT_TRUE(record(home).first);
  AppRecord r = *readAppRecordAt(file());
  r.MissingSince = 5;
  r.RetryAt = 6;
  ASSERT_TRUE(writeAppRecordAt(file(), r));

  // The record's own place clears the times and leaves Seen; a usable state path is kept.
  ASSERT_TRUE(note(home, "/Users/me/state.json"));
  r = *readAppRecordAt(file());
  EXPECT_EQ(r.MissingSince, 0);
  EXPECT_EQ(r.RetryAt, 0);
  EXPECT_TRUE(r.Seen.empty());
  EXPECT_EQ(r.ProxyState, "/Users/me/state.json");

  // Five other places keep the last four; one seen before moves to the end. Places that
  // do not exist or do not last are not added, and a bad state path keeps the old one.
  std::vector<std::string> places;
  for (int i = 1; i <= 5; ++i) places.push_back(app("P" + std::to_string(i) + ".app"));
  for (const auto& p : places) ASSERT_TRUE(note(p, ""));
  ASSERT_TRUE(note(places[1], "relative/state.json"));
  ASSERT_TRUE(note(svc.root.file("missing.app"), ""));
  ASSERT_TRUE(note(app("x/AppTranslocation/y/A.app"), ""));
  r = *readAppRecordAt(file());
  std::vector<std::string> seen;
  for (const auto& p : r.Seen) seen.push_back(p.Path);
  EXPECT_EQ(seen, (std::vector<std::string>{places[2], places[3], places[4], places[1]}));
  EXPECT_EQ(r.Seen.back().Mount, *mountOf(svc.root.path()));
  EXPECT_EQ(r.ProxyState, "/Users/me/state.json");

  // A report that changes nothing writes nothing.
  auto mark = fs::last_write_time(file()) - std::chrono::hours(1);
  fs::last_write_time(file(), mark);
  ASSERT_TRUE(note(places[1], ""));
  EXPECT_EQ(fs::last_write_time(file()), mark);
}

// Five places missing from a volume still mounted: the account is looked up once for the
// whole check.
TEST_F(Record, OneAccountLookupPerCheck) {
  ASSERT_EQ(::chown(svc.paths().Token.c_str(), 501, 20), 0);
  std::string home = app("A.app");
  ASSERT_TRUE(record(home).first);
  std::vector<std::string> others;
  for (int i = 1; i <= 4; ++i) others.push_back(app("P" + std::to_string(i) + ".app"));
  for (const auto& p : others) ASSERT_TRUE(note(p, ""));
  fs::remove(home);
  for (const auto& p : others) fs::remove(p);

  // The app folders' parent is root's 0755: no write for 501, so gone.
  ::chmod(svc.root.path().c_str(), 0755);
  svc.idRunner->script.expect({idPath(), "501"}).out("uid=501(me) gid=20(staff) groups=20(staff)\n");
  AppCheck c = check(1'000'000);
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.record.MissingSince, 1'000'000);
  EXPECT_EQ(c.record.Seen.size(), 4u);
  EXPECT_EQ(svc.idRunner->script.calls().size(), 1u);

  // A failing lookup leaves every such place undecided: nothing changes.
  svc.idRunner->script.expect({idPath(), "501"}).exit(1).err("id: 501: no such user\n");
  c = check(2'000'000);
  EXPECT_EQ(c.record.MissingSince, 1'000'000);
  EXPECT_EQ(svc.idRunner->script.calls().size(), 2u);

  // A connected app is present whatever the folders say, without any lookup.
  c = check(3'000'000, true);
  EXPECT_EQ(c.record.MissingSince, 0);
  EXPECT_EQ(readAppRecordAt(file())->MissingSince, 0);
  EXPECT_EQ(svc.idRunner->script.calls().size(), 2u);
  EXPECT_TRUE(svc.idRunner->script.pending().empty());

  // Without a record: nothing to do.
  fs::remove(file());
  c = check(4'000'000);
  EXPECT_FALSE(c.retire);
  EXPECT_EQ(c.record, AppRecord{});
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Record, TokenUser) {
  ASSERT_EQ(::chown(svc.paths().Token.c_str(), 502, 20), 0);
  svc.idRunner->script.expect({idPath(), "502"}).out("uid=502(u) gid=20(staff) groups=20(staff),80(admin)\n");
  auto user = tokenUser(base::Call::background(), svc.host, svc.spec);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->GIDs, (std::vector<int64_t>{20, 80}));
  EXPECT_TRUE(user->Admin);

  // "/usr/bin/id" under the root comes first when it is there.
  svc.put(svc.root.file("usr/bin/id"), "");
  svc.idRunner->script.expect({svc.root.file("usr/bin/id"), "502"}).exit(3);
  user = tokenUser(base::Call::background(), svc.host, svc.spec);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(), "id 502: exit status 3");

  fs::remove(svc.paths().Token);
  user = tokenUser(base::Call::background(), svc.host, svc.spec);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(), "stat " + svc.paths().Token + ": no such file or directory");
}

TEST_F(Record, PostponeRetire) {
  system_clock::time_point at{std::chrono::milliseconds(1234)};
  auto postpone = [&] {
    return testing::runTask(io, PostponeRetire(base::Call::background(), at, svc.host, svc.spec));
  };
  ASSERT_TRUE(postpone());
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(record(app("A.app")).first);
  ASSERT_TRUE(postpone());
  EXPECT_EQ(readAppRecordAt(file())->RetryAt, 1234);
}

// The real runner with an "id" that never answers: the 30 s limit on the engine clock ends
// it, and the place stays undecided.
TEST_F(Record, HangingID) {
  testing::ManualClock clock;
  std::string started = svc.root.file("id-started");
  svc.put(svc.root.file("usr/bin/id"), "#!/bin/sh\n: > '" + started + "'\nexec sleep 600\n");
  ::chmod(svc.root.file("usr/bin/id").c_str(), 0755);
  svc.host.IDRunner = std::make_shared<base::ExecRunner>(idRunPolicy());
  ASSERT_EQ(::chown(svc.paths().Token.c_str(), 501, 20), 0);
  std::string home = app("A.app");
  ASSERT_TRUE(record(home).first);
  fs::remove(home);

  auto task = [&]() -> base::Task<AppCheck> {
    testing::Background<AppCheck> pending(
        co_await boost::asio::this_coro::executor,
        CheckApp(base::Call::background(), system_clock::now(), false, svc.host, svc.spec));
    // The script marks its start; only then is its deadline on the clock.
    co_await testing::settle();
    (void)testing::waitUntil([&] { return fs::exists(started); });
    clock.advance(std::chrono::seconds(29));
    co_await testing::settle();
    EXPECT_FALSE(pending.done());
    clock.advance(std::chrono::seconds(1));
    co_return co_await pending.result();
  };
  AppCheck c = testing::runTask(io, task());
  EXPECT_TRUE(fs::exists(started));
  EXPECT_FALSE(c.err);
  EXPECT_FALSE(c.retire);
  EXPECT_EQ(c.record.MissingSince, 0);
}

}  // namespace
}  // namespace orvo::internal::svc

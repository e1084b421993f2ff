/*
 * Tests the change log and its journal file, which record each system change a step makes together
 * with the commands that undo it. A change log built by newChangeLog runs a step's do commands
 * through a scripted fake runner and writes the journal before running anything. A later revert,
 * or RestoreJournal after a crash, replays the undo commands. The tests cover how journal files
 * are read, written, set aside when unreadable or unsafe, and kept to the undo commands
 * allowedUndo accepts. Attempts are counted in the file so a failing undo is eventually given up.
 */
#include "proxy/tun/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "proxy/tun/runner.hpp"
#include "support/fake_runner.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::tun {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRunner;
using testing::TempDir;

// Every test builds its runner with runPolicy(), so calls go through the same policy the real
// runner uses, but replies come from the test's script.
std::shared_ptr<FakeRunner> fake() { return std::make_shared<FakeRunner>(runPolicy()); }

bool exists(const std::string& path) {
  // lstat rather than stat, so a symbolic link counts as present even when its target is gone.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // Returns 0 when stat fails, and otherwise only the permission, setuid, setgid and sticky bits,
  // so a result such as 0600 can be compared directly.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> descs(const std::vector<journalEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Desc);
  return out;
}

// The entries the file at path holds (none when it is missing).
std::vector<journalEntry> onDisk(const std::string& path) {
  // A missing or unreadable file gives an empty list, so a test cannot tell it apart from a
  // journal with no entries.
  auto jf = readJournal(path);
  if (!jf) return {};
  return jf->Entries;
}

// kRuleAdd and kRuleDel differ only in the verb, so ruleStep's undo removes exactly what its do
// command added.
const commandArgv kRuleAdd{"ip",    "rule", "add",      "to",  "224.0.0.0/4",
                           "table", "main", "priority", "9000"};
const commandArgv kRuleDel{"ip",    "rule", "del",      "to",  "224.0.0.0/4",
                           "table", "main", "priority", "9000"};

// The "File exists" phrase marks a failed add as "already in place" rather than as an error, which
// the ApplyEdgeCases rows about File exists depend on.
step ruleStep() {
  step s;
  s.desc = "exclude 224.0.0.0/4";
  s.doCmds = {kRuleAdd};
  s.undo = {kRuleDel};
  s.exists = {"File exists"};
  return s;
}

// ---- Applying steps ---------------------------------------------------------------------

TEST(ChangeLog, ApplyEdgeCases) {
  const FakeReply ok;
  // Exit status 2 with the phrase listed in ruleStep's exists; denied has the same status but a
  // message no step lists.
  const FakeReply inPlace = FakeReply().exit(2).err("RTNETLINK answers: File exists");
  const FakeReply denied = FakeReply().exit(2).err("RTNETLINK answers: Operation not permitted");

  struct Case {
    // The constructor gives every field after err a default, so a row can stop after its error
    // prefix; file then defaults to false and noV6 to false.
    Case(std::string n, step st, std::vector<std::pair<commandArgv, FakeReply>> sc, std::string e,
         std::vector<std::string> en = {}, bool f = false, std::vector<std::string> w = {},
         bool opt = false, bool no = false)
        : name(std::move(n)),
          s(std::move(st)),
          script(std::move(sc)),
          err(std::move(e)),
          entries(std::move(en)),
          file(f),
          warnings(std::move(w)),
          v6Optional(opt),
          noV6(no) {}
    std::string name;
    step s;
    std::vector<std::pair<commandArgv, FakeReply>> script;
    // Checked with starts_with, so a row only needs to give the start of the message, such as the
    // step description and the first words of the command.
    std::string err;                    // prefix of the error; "" for success
    std::vector<std::string> entries;   // in memory afterwards
    bool file;                          // the journal file exists afterwards
    std::vector<std::string> warnings;  // prefixes
    bool v6Optional;
    bool noV6;
  };
  // A step with no undo: nothing is recorded in memory or on disk, whether it succeeds or fails.
  auto mtu = [] {
    step s;
    s.desc = "bring tun0 up";
    s.doCmds = {{"ip", "link", "set", "dev", "tun0", "mtu", "1500", "up"}};
    return s;
  };
  // The device flag keeps the entry in memory but out of the file, as the "device route first" row
  // shows (one entry, no file).
  auto route = [] {
    step s;
    s.desc = "route 0.0.0.0/1 into tun0";
    s.doCmds = {{"ip", "route", "add", "0.0.0.0/1", "dev", "tun0", "table", "673"}};
    s.undo = {{"ip", "route", "del", "0.0.0.0/1", "dev", "tun0", "table", "673"}};
    s.device = true;
    return s;
  };
  // ownExists makes a "File exists" answer count as the step's own change, so the entry is kept
  // and written, unlike plain ruleStep.
  auto own = [] {
    step s = ruleStep();
    s.ownExists = true;
    return s;
  };
  // Two do commands and no exists phrase: the entry is recorded once the first command succeeds,
  // so a failure of the second leaves the entry and its file in place, while a failure of the
  // first drops both.
  auto two = [] {
    step s = ruleStep();
    s.doCmds = {{"ip", "rule", "add", "a"}, {"ip", "rule", "add", "b"}};
    s.exists.clear();
    return s;
  };
  // Sets one bool member through a pointer-to-member, so one helper makes both the optional and
  // the bestEffort variants of ruleStep.
  auto flag = [](step s, bool step::*f) {
    s.*f = true;
    return s;
  };
  auto hinted = [] {
    step s = ruleStep();
    // The hint is put in parentheses after the step description in the error, as the "hint" row
    // expects.
    s.hint = "another VPN or proxy already routes it";
    s.exists.clear();
    return s;
  };
  // gate6 marks the step whose failure means IPv6 cannot be used. With setV6Optional(true) the
  // failure turns into a warning and noV6() becomes true; without it the failure is an error.
  auto gate = [] {
    step s;
    s.desc = "assign fdfe:dcba:9876::1/64 to tun0";
    s.doCmds = {{"ip", "-6", "addr", "add", "fdfe:dcba:9876::1/64", "dev", "tun0", "nodad"}};
    s.v6 = true;
    s.gate6 = true;
    return s;
  };
  auto checked = [] {
    step s;
    s.desc = "check that 198.18.0.2 routes into tun0";
    s.doCmds = {{"ip", "route", "get", "198.18.0.2"}};
    // The check reads the output of ip route get. An answer naming eth0 fails with the device it
    // found, and one naming tun0 passes.
    s.check = linRouteIntoCheck("tun0");
    return s;
  };
  // The full error of a denied ruleStep. The "optional warns" row expects the warning to be this
  // text without its first five characters, the "tun: " prefix.
  const std::string ruleErr =
      "tun: exclude 224.0.0.0/4: ip rule add to 224.0.0.0/4 table main priority 9000: exit "
      "status 2: RTNETLINK answers: Operation not permitted";

  std::vector<Case> cases = {
      {"do only, success", mtu(), {{mtu().doCmds[0], ok}}, "", {}, false},
      {"do only, failure",
       mtu(),
       {{mtu().doCmds[0], denied}},
       "tun: bring tun0 up: ip link set",
       {}},
      {"device route first: no file",
       route(),
       {{route().doCmds[0], ok}},
       "",
       {"route 0.0.0.0/1 into tun0"},
       false},
      {"File exists: not ours", ruleStep(), {{kRuleAdd, inPlace}}, "", {}, false},
      {"File exists: ownExists", own(), {{kRuleAdd, inPlace}}, "", {"exclude 224.0.0.0/4"}, true},
      {"File exists without the phrase listed",
       two(),
       {{two().doCmds[0], inPlace}},
       "tun: exclude 224.0.0.0/4: ip rule add a: exit status 2: RTNETLINK answers: File exists",
       {},
       false},
      {"second command fails: entry kept",
       two(),
       {{two().doCmds[0], ok}, {two().doCmds[1], denied}},
       "tun: exclude 224.0.0.0/4: ip rule add b",
       {"exclude 224.0.0.0/4"},
       true},
      {"first command fails: entry dropped",
       two(),
       {{two().doCmds[0], denied}},
       "tun: exclude 224.0.0.0/4: ip rule add a",
       {},
       false},
      {"hint",
       hinted(),
       {{kRuleAdd, denied}},
       "tun: exclude 224.0.0.0/4 (another VPN or proxy already routes it): ip rule add",
       {}},
      {"optional warns",
       flag(ruleStep(), &step::optional),
       {{kRuleAdd, denied}},
       "",
       {},
       false,
       {ruleErr.substr(5)}},
      {"bestEffort is silent", flag(ruleStep(), &step::bestEffort), {{kRuleAdd, denied}}, "", {}},
      {"gate6 gives IPv6 up",
       gate(),
       {{gate().doCmds[0], denied}},
       "",
       {},
       false,
       {"IPv6 is unavailable on this host (ip -6 addr add"},
       true,
       true},
      {"gate6 while IPv6 is required",
       gate(),
       {{gate().doCmds[0], denied}},
       "tun: assign fdfe:dcba:9876::1/64 to tun0: ip -6 addr add",
       {}},
      {"check fails",
       checked(),
       {{checked().doCmds[0], FakeReply().out("198.18.0.2 dev eth0 src 10.0.0.2 uid 0\n")}},
       "tun: check that 198.18.0.2 routes into tun0: it routes into \"eth0\"",
       {}},
      {"check passes",
       checked(),
       {{checked().doCmds[0], FakeReply().out("198.18.0.2 dev tun0 src 198.18.0.1 uid 0\n")}},
       "",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new temporary directory for each row, so the file check never sees a file left by an
    // earlier row. The path's state folder does not exist yet and has to be created by the save.
    TempDir dir;
    std::string path = dir.file("state/tun-journal.json");
    auto r = fake();
    // Each scripted command answers with its row's reply; pending() later confirms that every
    // scripted command was actually run.
    for (auto& [argv, reply] : c.script) r->script.expect(argv) = reply;
    std::vector<std::string> warnings;
    auto log = newChangeLog(r, path, "linux", "tun0",
                            [&](const std::string& w) { warnings.push_back(w); });
    log->setV6Optional(c.v6Optional);
    auto st = log->apply(base::Call::background(), c.s);
    if (c.err.empty()) {
      // On failure the streamed message shows the error that was returned.
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    }
    EXPECT_TRUE(r->script.pending().empty());
    EXPECT_EQ(descs(log->journal().Entries), c.entries);
    EXPECT_EQ(exists(path), c.file);
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_TRUE(warnings[i].starts_with(c.warnings[i])) << warnings[i];
    }
    // Only the gate6 row with IPv6 optional should report that IPv6 was given up.
    EXPECT_EQ(log->noV6(), c.noV6);
  }
}

TEST(ChangeLog, V6StepsSkippedOnceIPv6IsGivenUp) {
  auto r = fake();
  // An empty path: the log keeps entries only in memory, and no file is written.
  auto log = newChangeLog(r, "", "linux", "tun0");
  log->disableV6();
  step s = ruleStep();
  s.v6 = true;
  EXPECT_TRUE(log->apply(base::Call::background(), s));
  // Once IPv6 is disabled, a v6 step returns success without running a command or recording an
  // entry.
  EXPECT_TRUE(r->script.calls().empty());
  EXPECT_TRUE(log->journal().Entries.empty());
}

// Waits for the thread that applies a step to be done. One that pauses on the standing
// clock when it should not fails the test, and the clock is moved on until its tries have
// run out, so that the thread can be joined.
void stepApplied(const std::atomic<bool>& applied, testing::ManualClock& clock) {
  // This first wait never moves the clock, so it only ends in time if the step does not pause. An
  // unexpected pause makes it time out and fail here.
  EXPECT_TRUE(testing::waitUntil([&] { return applied.load(); })) << "the step still pauses";
  (void)testing::waitUntil([&] {
    if (applied) return true;
    // Each turn moves the clock by one retry delay, so every remaining pause ends and the apply
    // thread can return before join.
    clock.advance(kRetryDelay);
    return false;
  });
}

// Each do command runs retries + 1 times, pausing on the engine clock between tries.
TEST(ChangeLog, RetriesPauseOnTheEngineClock) {
  testing::ManualClock clock;
  auto r = fake();
  step s = ruleStep();
  // Two retries means three tries, so three failing replies are scripted.
  s.retries = 2;
  for (int i = 0; i < 3; ++i) r->script.expect(kRuleAdd).exit(2).err("RTNETLINK answers: busy");
  auto log = newChangeLog(r, "", "linux", "tun0");
  base::Status st;
  std::atomic<bool> applied{false};
  // apply blocks while it pauses, so it runs on its own thread while this thread drives the manual
  // clock.
  std::thread t([&] {
    st = log->apply(base::Call::background(), s);
    applied = true;
  });
  // The pause starts after the failed try has been recorded, so the clock is moved on
  // until the next try shows.
  for (size_t n = 2; n <= 3; ++n) {
    EXPECT_TRUE(testing::waitUntil([&] {
      // Waiting for call n before moving the clock on. Moving it earlier could be lost if the
      // pause has not yet started.
      if (r->script.calls().size() >= n) return true;
      clock.advance(kRetryDelay);
      return false;
    })) << "try " << n << " never came";
  }
  stepApplied(applied, clock);
  t.join();
  EXPECT_EQ(r->script.calls().size(), 3U);
  ASSERT_FALSE(st);
  // All tries failed and the single do command never took effect, so no entry is left.
  EXPECT_TRUE(log->journal().Entries.empty());
}

// A pause ends with the call: no further try.
TEST(ChangeLog, RetryPauseEndsWithTheCall) {
  testing::ManualClock clock;
  auto r = fake();
  step s = ruleStep();
  s.retries = 5;
  // Only one reply is scripted although five retries are allowed; a second try would find nothing
  // scripted and still show up in calls().
  r->script.expect(kRuleAdd).exit(2).err("RTNETLINK answers: busy");
  auto log = newChangeLog(r, "", "linux", "tun0");
  auto [call, cancel] = base::Call::background().withCancel();
  base::Status st;
  std::atomic<bool> applied{false};
  // The thread captures its own copy of the call, so cancel() on this thread reaches the pause the
  // thread is waiting in.
  std::thread t([&, c = call] {
    st = log->apply(c, s);
    applied = true;
  });
  EXPECT_TRUE(testing::waitUntil([&] { return r->script.calls().size() == 1; }));
  // Cancelling while the step pauses after its first failed try must end the pause without another
  // try, so calls() stays at one.
  cancel();
  stepApplied(applied, clock);
  t.join();
  EXPECT_EQ(r->script.calls().size(), 1U);
  EXPECT_FALSE(st);
}

// A journal that cannot be written: nothing runs and the save error comes back as it is.
TEST(ChangeLog, SaveFailureRunsNothing) {
  TempDir dir;
  // A plain file where the state folder belongs makes the journal directory impossible to create.
  dir.write("state", "a file where the folder belongs");
  auto r = fake();
  auto log = newChangeLog(r, dir.file("state/tun-journal.json"), "linux", "tun0");
  auto st = log->apply(base::Call::background(), ruleStep());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("tun: journal directory: ")) << st.error().message();
  // The journal is written before any do command runs, so a save failure means the runner is never
  // called.
  EXPECT_TRUE(r->script.calls().empty());
  EXPECT_TRUE(log->journal().Entries.empty());
}

// ---- The journal file -------------------------------------------------------------------

TEST(Journal, GoldenFile) {
  TempDir dir;
  // The nested data/private folders do not exist yet; the mode checks below show they are created
  // as 0700 and the file as 0600.
  std::string path = dir.file("data/private/tun-journal.json");
  journalFile jf;
  jf.OS = "darwin";
  jf.Device = "utun5";
  jf.PID = 4242;
  // The 500 milliseconds past the whole second show up in the golden text as a one-digit fraction,
  // with trailing zeros left off.
  jf.Started = base::Time(std::chrono::milliseconds(1'797'183'751'500));
  journalEntry a;
  a.Desc = "blackhole 0.0.0.0/1 (kill switch)";
  a.Undo = {{"/sbin/route", "-n", "delete", "-inet", "0.0.0.0/1", "127.0.0.1"}};
  journalEntry dev;
  dev.Desc = "route 0.0.0.0/2 into utun5";
  dev.Undo = {{"/sbin/route", "-n", "delete", "-inet", "0.0.0.0/2", "-interface", "utun5"}};
  // The device-bound entry is not in the golden text: only the other two entries are written.
  dev.DeviceBound = true;
  journalEntry b;
  b.Desc = "point the DNS of network service \"Wi-Fi\" at the tunnel";
  b.Group = "physical";
  b.Undo = {{"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "Empty"}};
  b.After = {{"/usr/bin/dscacheutil", "-flushcache"}};
  // Attempts appears in the output only for the entry where it is set; the first entry has none.
  b.Attempts = 2;
  jf.Entries = {a, dev, b};
  ASSERT_TRUE(writeJournal(path, jf));
  // Another TempDir is used only for its read helper; path is absolute, so that helper reads the
  // journal from the first directory.
  TempDir unused;
  const std::string golden = R"J({
  "version": 1,
  "os": "darwin",
  "device": "utun5",
  "pid": 4242,
  "started": "2026-12-13T17:42:31.5Z",
  "entries": [
    {
      "desc": "blackhole 0.0.0.0/1 (kill switch)",
      "undo": [
        [
          "/sbin/route",
          "-n",
          "delete",
          "-inet",
          "0.0.0.0/1",
          "127.0.0.1"
        ]
      ]
    },
    {
      "desc": "point the DNS of network service \"Wi-Fi\" at the tunnel",
      "group": "physical",
      "undo": [
        [
          "/usr/sbin/networksetup",
          "-setdnsservers",
          "Wi-Fi",
          "Empty"
        ]
      ],
      "after": [
        [
          "/usr/bin/dscacheutil",
          "-flushcache"
        ]
      ],
      "attempts": 2
    }
  ]
}
)J";
  EXPECT_EQ(unused.read(path), golden);
  EXPECT_EQ(modeOf(path), 0600U);
  EXPECT_EQ(modeOf(dir.file("data/private")), 0700U);

  // Keys in another letter case are read; unknown keys are ignored.
  dir.write("other.json",
            R"({"VERSION": 1, "Extra": true, "Entries": [{"DESC": "x", "Undo": [["ip", "rule",
            "del", "to", "1.2.3.0/24"]], "ATTEMPTS": 1}]})",
            0600);
  // Key names are matched whatever their letter case, and the unknown Extra key causes no error.
  auto read = readJournal(dir.file("other.json"));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->Entries.size(), 1U);
  EXPECT_EQ(read->Entries[0].Desc, "x");
  EXPECT_EQ(read->Entries[0].Attempts, 1);
  EXPECT_EQ(read->Entries[0].Undo[0][4], "1.2.3.0/24");

  // Only device-bound entries left: the file goes.
  jf.Entries = {dev};
  // With only device-bound entries left nothing would be written, so writeJournal removes the file
  // instead of leaving an empty journal.
  ASSERT_TRUE(writeJournal(path, jf));
  EXPECT_FALSE(exists(path));
}

TEST(Journal, WhiteSpaceRestoresAsEmpty) {
  TempDir dir;
  // Whitespace alone counts as an empty journal rather than as corrupt JSON.
  std::string path = dir.write("j.json", " \n\t\n", 0600);
  auto jf = readJournal(path);
  ASSERT_TRUE(jf);
  EXPECT_TRUE(jf->Entries.empty());
  auto r = fake();
  // Restoring an empty journal runs nothing and removes the file.
  EXPECT_TRUE(RestoreJournal(path, r));
  EXPECT_FALSE(exists(path));
  // An empty path and a missing file are both successful no-ops.
  EXPECT_TRUE(RestoreJournal("", r));
  EXPECT_TRUE(RestoreJournal(dir.file("missing.json"), r));
  EXPECT_TRUE(r->script.calls().empty());
}

// A file that cannot be understood is set aside, a second one in the same second beside
// the first, and nothing runs.
TEST(Journal, UnreadableFilesAreSetAside) {
  // The manual clock holds the time of day still, so the seconds computed below match the name the
  // restore gives the set-aside file.
  testing::ManualClock clock;  // the time of day stands still
  TempDir dir;
  std::string path = dir.file("tun-journal.json");
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::wallNow().time_since_epoch()).count();
  // Set-aside files are named after the journal path, ".corrupt-", and the whole seconds of the
  // wall clock.
  std::string first = fmt::format("{}.corrupt-{}", path, seconds);
  auto r = fake();

  dir.write("tun-journal.json",
            R"({"version": 2, "entries": [{"desc": "d", "undo": [["ip", "rule", "del", "x"]]}]})",
            0600);
  // Version 2 is refused before any entry is looked at: the file is moved aside and the error
  // names where it went.
  auto st = RestoreJournal(path, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            fmt::format("tun: journal {} has version 2, want 1 (kept as {})", path, first));
  EXPECT_TRUE(exists(first));

  // This text is 27 characters long, so the parser runs out at offset 27, inside the entries
  // array.
  dir.write("tun-journal.json", "{\"version\": 1, \"entries\": [", 0600);
  st = RestoreJournal(path, r);
  ASSERT_FALSE(st);
  // The second corrupt file in the same second cannot reuse the first name, so it gets "-2" added,
  // and the first stays where it is.
  EXPECT_EQ(st.error().message(),
            fmt::format("tun: journal {} is corrupt: entries: the text ends too soon at offset 27 "
                        "(kept as {}-2)",
                        path, first));
  EXPECT_TRUE(exists(first));
  EXPECT_TRUE(exists(first + "-2"));
  // Both times the journal path itself is left empty, so a later restore does not find the same
  // bad file again.
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(r->script.calls().empty());
}

// An undo that keeps failing counts its attempts in the file and is given up at the third.
TEST(Journal, RestoreGivesUpAfterThreeAttempts) {
  TempDir dir;
  std::string path = dir.file("tun-journal.json");
  journalFile jf;
  journalEntry e;
  e.Desc = "exclude 224.0.0.0/4";
  e.Undo = {kRuleDel};
  journalEntry fine;
  fine.Desc = "send unmarked traffic into table 673";
  fine.Undo = {{"ip", "rule", "del", "not", "fwmark", "0x2a1", "table", "673", "priority", "9002"}};
  jf.Entries = {e, fine};
  ASSERT_TRUE(writeJournal(path, jf));
  // Each round is a fresh restore of the same file, as after a new start. Only the failing undo is
  // scripted again after round one, because the fine entry was removed when its undo succeeded.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto r = fake();
    if (round == 1) r->script.expect(fine.Undo[0]);
    r->script.expect(kRuleDel).exit(2).err("RTNETLINK answers: Operation not permitted");
    auto st = RestoreJournal(path, r);
    // The restore reports the failure of the rule delete even in the round where it is given up.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "exclude 224.0.0.0/4: ip rule del to 224.0.0.0/4 table main priority 9000: exit "
              "status 2: RTNETLINK answers: Operation not permitted");
    EXPECT_TRUE(r->script.pending().empty());
    auto left = onDisk(path);
    if (round < 3) {
      ASSERT_EQ(left.size(), 1U);
      // After round one the count is 1 and after round two it is 2. At the third failure the entry
      // is dropped, and with nothing left the file goes too.
      EXPECT_EQ(left[0].Attempts, round);
    } else {
      EXPECT_FALSE(exists(path));
    }
  }
}

// A group revert leaves inherited entries and other groups alone, in recorded order.
TEST(Journal, PhysicalRevertKeepsTheRest) {
  TempDir dir;
  std::string path = dir.file("tun-journal.json");
  auto entry = [](std::string desc, std::string group, std::string dst) {
    journalEntry e;
    e.Desc = std::move(desc);
    e.Group = std::move(group);
    e.Undo = {{"/sbin/route", "-n", "delete", "-inet", std::move(dst), "192.168.1.1"}};
    return e;
  };
  journalFile old;
  old.Entries = {entry("old physical", "physical", "10.1.0.0/16"), entry("old", "", "10.2.0.0/16")};
  ASSERT_TRUE(writeJournal(path, old));

  auto r = fake();
  auto log = newChangeLog(r, path, "darwin", "utun5");
  // inherit() takes over the entries already in the file, so the new entries are appended after
  // the two old ones, as the next check on disk shows.
  log->inherit();
  auto mk = [&](std::string desc, std::string group, std::string dst) {
    auto e = entry(desc, group, dst);
    step s;
    s.desc = desc;
    s.group = group;
    s.doCmds = {{"/sbin/route", "-n", "add", "-inet", dst, "192.168.1.1"}};
    s.undo = e.Undo;
    // Every do command is scripted here, so each apply below finds its reply.
    r->script.expect(s.doCmds[0]);
    return s;
  };
  for (const auto& s :
       {mk("new physical 1", "physical", "10.3.0.0/16"), mk("new", "", "10.4.0.0/16"),
        mk("new physical 2", "physical", "10.5.0.0/16")}) {
    ASSERT_TRUE(log->apply(base::Call::background(), s));
  }
  EXPECT_EQ(descs(onDisk(path)), (std::vector<std::string>{"old physical", "old", "new physical 1",
                                                           "new", "new physical 2"}));
  auto before = r->script.calls().size();
  // Only the log's own physical entries are undone, newest first: 10.5 before 10.3. The inherited
  // "old physical" entry stays.
  r->script.expect({"/sbin/route", "-n", "delete", "-inet", "10.5.0.0/16", "192.168.1.1"});
  r->script.expect({"/sbin/route", "-n", "delete", "-inet", "10.3.0.0/16", "192.168.1.1"});
  ASSERT_TRUE(log->revert(base::Call::background(), "physical"));
  EXPECT_EQ(r->script.calls().size(), before + 2);
  EXPECT_TRUE(r->script.pending().empty());
  std::vector<std::string> rest{"old physical", "old", "new"};
  // Memory and disk agree after the group revert, and the remaining entries keep their recorded
  // order.
  EXPECT_EQ(descs(log->journal().Entries), rest);
  EXPECT_EQ(descs(onDisk(path)), rest);

  // A full revert takes the inherited ones too, newest first; a failure keeps its entry,
  // its attempt counted unless inherited.
  r->script.expect({"/sbin/route", "-n", "delete", "-inet", "10.4.0.0/16", "192.168.1.1"})
      .exit(1)
      .err("route: writing to routing socket: Operation not permitted");
  r->script.expect({"/sbin/route", "-n", "delete", "-inet", "10.2.0.0/16", "192.168.1.1"})
      .exit(1)
      .err("route: writing to routing socket: Operation not permitted");
  r->script.expect({"/sbin/route", "-n", "delete", "-inet", "10.1.0.0/16", "192.168.1.1"});
  // A full revert goes newest first and keeps going past failures. Each failure becomes one line
  // of the error, prefixed with "undo" and the entry's description.
  auto st = log->revert(base::Call::background(), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "undo new: /sbin/route -n delete -inet 10.4.0.0/16 192.168.1.1: exit status 1: route: "
            "writing to routing socket: Operation not permitted\n"
            "undo old: /sbin/route -n delete -inet 10.2.0.0/16 192.168.1.1: exit status 1: route: "
            "writing to routing socket: Operation not permitted");
  auto left = log->journal().Entries;
  ASSERT_EQ(descs(left), (std::vector<std::string>{"old", "new"}));
  // The failed inherited entry keeps an attempt count of 0, while the log's own failed entry
  // counts 1.
  EXPECT_EQ(left[0].Attempts, 0);
  EXPECT_EQ(left[1].Attempts, 1);
}

// Undo failures that say the thing is gone count as done, whatever their letter case.
TEST(Journal, GoneCountsAsDone) {
  TempDir dir;
  std::string path = dir.file("tun-journal.json");
  auto r = fake();
  auto log = newChangeLog(r, path, "linux", "tun0");
  step s = ruleStep();
  s.undo = {kRuleDel, {"iptables", "-w", "-D", "INPUT", "-i", "tun0", "-j", "ACCEPT"}};
  s.after = {{"resolvectl", "flush-caches"}};
  r->script.expect(kRuleAdd);
  ASSERT_TRUE(log->apply(base::Call::background(), s));
  EXPECT_TRUE(exists(path));
  // "No Such Process" and the all-capitals iptables text both match a gone phrase although their
  // letter case differs, so both undo commands count as done.
  r->script.expect(kRuleDel).exit(2).err("RTNETLINK answers: No Such Process");
  r->script.expect(s.undo[1]).exit(1).err("iptables: NO SUCH FILE OR DIRECTORY.");
  // The after command fails too, yet the revert still succeeds and the entry is removed.
  r->script.expect(s.after[0]).exit(1).err("Failed to flush caches: Access denied");
  EXPECT_TRUE(log->revert(base::Call::background(), ""));
  EXPECT_TRUE(log->journal().Entries.empty());
  EXPECT_FALSE(exists(path));
  // The list of gone phrases is pinned by its size and its first and last entries, so any change
  // to it shows up here.
  EXPECT_EQ(gonePhrases().size(), 16U);
  EXPECT_EQ(gonePhrases().front(), "not in table");
  EXPECT_EQ(gonePhrases().back(), "bad interface name");
}

// iptables' "Bad rule" answer to a delete means the rule is not there, for iptables and
// ip6tables only; its other failures, and that text from another tool, still count.
TEST(Journal, FirewallBadRuleCountsAsGone) {
  // Prefixed with the tool's name below, which gives the usual form of that message.
  const std::string badRule = ": Bad rule (does a matching rule exist in that chain?).";
  struct Case {
    std::string tool;
    commandArgv cmd;
    std::string stderrText;
    bool done;
  };
  auto del = [](std::string tool) {
    return commandArgv{tool, "-w", "-D", "INPUT", "-i", "tun0", "-j", "ACCEPT"};
  };
  const std::vector<Case> cases = {
      {"iptables", del("iptables"), "iptables" + badRule, true},
      {"ip6tables", del("ip6tables"), "ip6tables" + badRule, true},
      {"iptables, no chain", del("iptables"), "iptables: No chain/target/match by that name.",
       false},
      {"iptables, locked", del("iptables"),
       "Another app is currently holding the xtables lock. Stopped waiting after 5s.", false},
      {"ip", kRuleDel, "ip" + badRule, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto r = fake();
    journalEntry e;
    e.Desc = "d";
    e.Undo = {c.cmd};
    r->script.expect(c.cmd).exit(1).err(c.stderrText);
    // runUndo is called directly on one entry, without a change log or journal file.
    auto st = runUndo(base::Call::background(), *r, e);
    EXPECT_EQ(bool(st), c.done) << (st ? "" : st.error().message());
    EXPECT_TRUE(r->script.pending().empty());
  }
}

// ---- What a journal may make this program do --------------------------------------------

TEST(Journal, UnsafeFilesAreNotReplayed) {
  // Only root can give a file to another user, so the ownership row is added only when running as
  // root.
  bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<std::string(TempDir&)> make;  // returns the journal's path
    std::string reason;
  };
  const std::string body =
      R"({"version": 1, "entries": [{"desc": "d", "undo": [["ip", "rule", "del", "x"]]}]})";
  std::vector<Case> cases = {
      {"group-writable file", [&](TempDir& d) { return d.write("tun-journal.json", body, 0664); },
       "others may write it (mode 0664)"},
      {"symbolic link",
       [&](TempDir& d) {
         std::string target = d.write("elsewhere.json", body, 0600);
         std::string path = d.file("tun-journal.json");
         std::filesystem::create_symlink(target, path);
         return path;
       },
       "it is a symbolic link"},
      {"FIFO",
       [&](TempDir& d) {
         std::string path = d.file("tun-journal.json");
         // A FIFO would block a plain read, so it is refused because it is not a regular file,
         // before anything is read.
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
       },
       "it is not a regular file"},
      {"group-writable folder",
       [&](TempDir& d) {
         // The mode given to mkdir is reduced by the umask, so chmod sets 0770 afterwards to make
         // sure the folder is group-writable.
         std::string sub = d.file("shared");
         ::mkdir(sub.c_str(), 0700);
         ::chmod(sub.c_str(), 0770);
         std::string path = sub + "/tun-journal.json";
         EXPECT_TRUE(base::writeFileAtomic(path, body, 0600, false));
         return path;
       },
       "others may write its folder"},
  };
  if (root) {
    cases.push_back({"owned by nobody",
                     [&](TempDir& d) {
                       std::string path = d.write("tun-journal.json", body, 0600);
                       // 65534 is just an owner other than root, which the error text then names.
                       EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                       return path;
                     },
                     "it is owned by user 65534, not 0"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = c.make(dir);
    auto r = fake();
    auto st = RestoreJournal(path, r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(
        fmt::format("tun: journal {} is not safe to replay: {}", path, c.reason)))
        << st.error().message();
    // An unsafe file is moved aside like a corrupt one, so the journal path is left free.
    EXPECT_NE(st.error().message().find(" (kept as " + path + ".corrupt-"), std::string::npos);
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(r->script.calls().empty());
    // A change log does not take such a file over either.
    auto again = c.make(dir);
    auto log = newChangeLog(r, again, "linux", "tun0");
    log->inherit();
    // inherit() does not take over an unsafe file; the log starts with no entries.
    EXPECT_TRUE(log->journal().Entries.empty());
  }
}

TEST(Journal, OnlyUndoShapesRun) {
  TempDir dir;
  std::string path = dir.file("state/tun-journal.json");
  auto entry = [](std::string desc, commandArgv undo) {
    journalEntry e;
    e.Desc = std::move(desc);
    e.Undo = {std::move(undo)};
    return e;
  };
  journalFile jf;
  jf.Entries = {
      entry("first", kRuleDel),
      entry("shell", {"sh", "-c", "rm -rf /"}),
      entry("namespace", {"ip", "netns", "exec", "x", "ip", "route", "del", "default"}),
      entry("flush", {"iptables", "-F"}),
      entry("kill", {"killall", "-9", "x"}),
      entry("last", {"resolvectl", "revert", "tun0"}),
  };
  // One allowed command beside a refused one: neither runs.
  jf.Entries.push_back(entry("mixed", {"resolvectl", "flush-caches"}));
  // The undo command of this entry is allowed but its after command is not, so the whole entry is
  // refused.
  jf.Entries.back().After = {{"/bin/sh", "-c", "id"}};
  ASSERT_TRUE(writeJournal(path, jf));
  auto r = fake();
  // Only the two allowed entries, first and last, are scripted; every refused entry must run
  // nothing, which calls() being two confirms.
  r->script.expect({"resolvectl", "revert", "tun0"});
  r->script.expect(kRuleDel);
  auto st = RestoreJournal(path, r);
  ASSERT_FALSE(st);
  // Refusals are listed newest first, one line each, with every argument quoted.
  EXPECT_EQ(st.error().message(),
            "mixed: undo command not allowed: \"/bin/sh\" \"-c\" \"id\"\n"
            "kill: undo command not allowed: \"killall\" \"-9\" \"x\"\n"
            "flush: undo command not allowed: \"iptables\" \"-F\"\n"
            "namespace: undo command not allowed: \"ip\" \"netns\" \"exec\" \"x\" \"ip\" \"route\" "
            "\"del\" \"default\"\n"
            "shell: undo command not allowed: \"sh\" \"-c\" \"rm -rf /\"");
  EXPECT_TRUE(r->script.pending().empty());
  EXPECT_EQ(r->script.calls().size(), 2U);
  // Refused entries stay in the file in their recorded order for a later restore; the two that ran
  // are gone.
  EXPECT_EQ(descs(onDisk(path)),
            (std::vector<std::string>{"shell", "namespace", "flush", "kill", "mixed"}));
  // Rewriting the file keeps its 0600 mode and its folder's 0700.
  EXPECT_EQ(modeOf(path), 0600U);
  EXPECT_EQ(modeOf(dir.file("state")), 0700U);
}

TEST(Journal, UndoShapes) {
  const std::vector<commandArgv> allowed = {
      {"ip", "route", "del", "0.0.0.0/1", "dev", "tun0", "table", "673"},
      {"ip", "-6", "rule", "del", "not", "fwmark", "0x2a1", "table", "673", "priority", "9002"},
      {"iptables", "-w", "-D", "INPUT", "-i", "tun0", "-j", "ACCEPT"},
      {"ip6tables", "-w", "-D", "INPUT", "-i", "tun0", "-j", "ACCEPT"},
      {"firewall-cmd", "--zone=trusted", "--remove-interface=tun0"},
      {"resolvectl", "revert", "tun0"},
      {"resolvectl", "flush-caches"},
      {"/sbin/route", "-n", "delete", "-inet", "0.0.0.0/1", "127.0.0.1"},
      {"/usr/libexec/ApplicationFirewall/socketfilterfw", "--remove", "/Applications/X.app/x"},
      {"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "Empty"},
      {"/usr/bin/dscacheutil", "-flushcache"},
      {"/usr/bin/killall", "-HUP", "mDNSResponder"},
      {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Orvo Proxy Manager TUN (wintun)",
       "dir=in"},
      {"netsh", "interface", "ipv6", "delete", "route", "prefix=::/1", "interface=12",
       "store=active"},
      {"netsh", "interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8", "interface=7",
       "nexthop=192.168.1.1", "store=active"},
  };
  // allowedUndo returns an error that is false when the command is allowed. Only the program name
  // is printed when a row fails.
  for (const auto& c : allowed) EXPECT_FALSE(allowedUndo(c)) << base::commandLine(c[0], {});
  // These rows vary one part of an allowed shape at a time, such as the verb, target, zone,
  // program path, interface, next hop or store, and each variation must be refused.
  const std::vector<commandArgv> refused = {
      {"ip", "route", "add", "default", "via", "1.2.3.4"},
      {"ip", "-n", "x", "route", "del", "default"},
      {"ip", "route", "del"},
      {"/usr/sbin/ip", "route", "del", "default"},
      {"iptables", "-w", "-D", "INPUT", "-i", "tun0", "-j", "DROP"},
      {"iptables", "-w", "-I", "INPUT", "-i", "tun0", "-j", "ACCEPT"},
      {"firewall-cmd", "--zone=trusted", "--add-interface=tun0"},
      {"firewall-cmd", "--zone=public", "--remove-interface=eth0"},
      {"resolvectl", "dns", "tun0", "1.1.1.1"},
      {"/sbin/route", "-n", "add", "-inet", "0.0.0.0/1", "127.0.0.1"},
      {"route", "-n", "delete", "-inet", "0.0.0.0/1"},
      {"/usr/libexec/ApplicationFirewall/socketfilterfw", "--add", "/x"},
      {"/usr/sbin/networksetup", "-setwebproxy", "Wi-Fi", "x", "1"},
      {"/usr/bin/killall", "-9", "mDNSResponder"},
      {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Remote Desktop", "dir=in"},
      {"netsh", "advfirewall", "firewall", "delete", "rule", "name=Orvo Proxy Manager TUN (x)"},
      {"netsh", "interface", "ipv4", "add", "route", "prefix=10.0.0.0/8", "interface=7",
       "store=active"},
      {"netsh", "interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8", "interface=7"},
      {"netsh", "interface", "ipv4", "delete", "route", "prefix=default", "interface=7",
       "store=active"},
      {"netsh", "interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8", "interface=Wi-Fi",
       "store=active"},
      {"netsh", "interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8", "interface=7",
       "nexthop=gw", "store=active"},
      {"netsh", "interface", "ipv4", "delete", "route", "prefix=10.0.0.0/8", "interface=7",
       "store=persistent"},
      {"netsh", "interface", "ipv4", "set", "address", "name=12", "source=dhcp"},
      {"ipconfig", "/release"},
  };
  for (const auto& c : refused) {
    auto err = allowedUndo(c);
    ASSERT_TRUE(err);
    // Every refusal starts the same way, with the first argument already in quotes.
    EXPECT_TRUE(err.message().starts_with("undo command not allowed: \"")) << err.message();
  }
}

}  // namespace
}  // namespace orvo::proxy::tun

/*
 * Tests the journal that writes a snapshot of a system setting to disk before a change is applied
 * and puts it back on failure or on request. The fake backend handles the four test kinds, records
 * what it restores in a process-wide list that each test drains, and refuses services whose value
 * is "fail". The tests cover the file's exact format and permissions, one merged record per kind,
 * rollback, an unwritable file, restore order, records another host cannot restore, unreadable or
 * stray files, and the lock shared by several journal objects and by a second process run from the
 * helper binary.
 */
#include "internal/sysnet/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.hpp"
#include "fake_backend.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::sysnet {
namespace {

using namespace std::chrono_literals;
using fake::Restored;
using fake::Service;
using Services = std::vector<Service>;

// Record kinds in file order, which is the order the tests assert on.
std::vector<std::string> kinds(const std::vector<Record>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.Kind);
  return out;
}

// A decode failure fails the test and yields an empty list.
Services servicesOf(const Snapshot& snap) {
  fake::State state;
  EXPECT_TRUE(decodeState(state, snap));
  return state.services;
}

class JournalTest : public ::testing::Test {
 protected:
  // Drains restores left by earlier tests, since the list is shared by the whole process.
  JournalTest() { fake::takeRestored(); }
  static Host withTestKinds(Host host) {
    // Snapshots of these kinds go to the fake backend; any other kind goes to the backend of the
    // host's OS.
    return fake::withKinds(std::move(host), {"test-proxy", "test-a", "test-b", "test-c"});
  }

  // Each call opens a new Journal on the same path; they share only the file and its lock, not
  // memory.
  std::unique_ptr<Journal> open() { return Journal::NewJournal(path, hostPtr); }

  // Protects a change of kind whose capture reads services and whose apply gives result.
  base::Status change(Journal& j, std::string_view kind, Services services,
                      base::Status result = base::ok()) {
    // The lambdas capture by reference; this is sound because protect runs them before it returns.
    return j.protect(
        base::Call::background(), kind, [&] { return fake::snapshot(*hostPtr, kind, services); },
        [&](const Snapshot&) { return result; });
  }

  testing::TempDir dir;
  // The state folder does not exist yet; the journal must create it.
  std::string path = dir.file("state/system-journal.json");
  testing::FakeHost fakeHost{"linux"};
  std::shared_ptr<const Host> hostPtr =
      std::make_shared<const Host>(withTestKinds(fakeHost.host()));
};

TEST_F(JournalTest, EmptyFilesOpenCleanly) {
  // The loop opens before it writes, so the first pass reads no file, the second an empty file,
  // and the open after the loop reads whitespace.
  for (std::string content : {"", " \n\t "}) {
    auto j = open();
    EXPECT_FALSE(j->LoadError());
    EXPECT_TRUE(j->current().empty());
    std::filesystem::create_directories(dir.file("state"));
    dir.write("state/system-journal.json", content);
  }
  auto j = open();
  EXPECT_FALSE(j->LoadError());
  EXPECT_TRUE(j->current().empty());
}

TEST_F(JournalTest, RecordsBeforeTheChangeAndWritesTheFile) {
  auto j = open();
  ASSERT_TRUE(j->protect(
      base::Call::background(), "test-proxy",
      [&] {
        return fake::snapshot(*hostPtr, "test-proxy", {{"Wi-Fi <1>", "before & after"}});
      },
      [&](const Snapshot& captured) -> base::Status {
        // The setting as it was is in the file before anything changes.
        auto onDisk = Journal::NewJournal(path, hostPtr)->current();
        EXPECT_EQ(kinds(onDisk), std::vector<std::string>{"test-proxy"});
        EXPECT_EQ(servicesOf(captured), (Services{{"Wi-Fi <1>", "before & after"}}));
        return base::ok();
      }));
  EXPECT_EQ(dir.read(path), R"({
  "version": 1,
  "records": [
    {
      "kind": "test-proxy",
      "snapshot": {
        "kind": "test-proxy",
        "os": "linux",
        "backend": "fake",
        "taken": "2023-11-14T22:13:20Z",
        "state": {
          "services": [
            {
              "service": "Wi-Fi \u003c1\u003e",
              "value": "before \u0026 after"
            }
          ]
        }
      },
      "recorded": "2023-11-14T22:13:20Z"
    }
  ]
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is private to the owner (0600), and so is the folder (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The lock file sits beside the journal and stays after the operation.
  EXPECT_EQ(dir.names("state"),
            (std::vector<std::string>{"system-journal.json", "system-journal.json.lock"}));

  // After the restore the file stays, with no records.
  ASSERT_TRUE(j->Restore(base::Call::background(), "test-proxy"));
  EXPECT_EQ(fake::takeRestored(),
            (std::vector<Restored>{{"test-proxy", {{"Wi-Fi <1>", "before & after"}}}}));
  // Restore removes the record but rewrites the file rather than deleting it.
  EXPECT_EQ(dir.read(path), "{\n  \"version\": 1,\n  \"records\": []\n}\n");
}

TEST_F(JournalTest, OneRecordPerKindMergedOldFirst) {
  auto j = open();
  ASSERT_TRUE(change(*j, "test-proxy", {{"Wi-Fi", "orig"}, {"Ethernet", "orig"}}));
  auto firstTime = fakeHost.clock.now();
  // The clock moves so that a changed time would show if the second recording replaced the first.
  fakeHost.clock.advance(90s);
  ASSERT_TRUE(change(*j, "test-a", {{"x", "a"}}));
  // Merge trace: old [Wi-Fi orig, Ethernet orig] plus new [Ethernet ours, USB new, Wi-Fi ours]
  // keeps both old entries in their order and appends only USB, the one service the old snapshot
  // lacks.
  ASSERT_TRUE(change(*j, "test-proxy", {{"Ethernet", "ours"}, {"USB", "new"}, {"Wi-Fi", "ours"}}));

  auto recs = Journal::NewJournal(path, hostPtr)->current();
  // A kind recorded again moves to the end; its first time and first states stay.
  ASSERT_EQ(kinds(recs), (std::vector<std::string>{"test-a", "test-proxy"}));
  EXPECT_EQ(recs[1].Recorded, firstTime);
  EXPECT_EQ(recs[1].Snapshot.Taken, firstTime);
  EXPECT_EQ(servicesOf(recs[1].Snapshot),
            (Services{{"Wi-Fi", "orig"}, {"Ethernet", "orig"}, {"USB", "new"}}));
}

TEST_F(JournalTest, MergeOfSnapshots) {
  const Host& h = *hostPtr;
  auto old = *fake::snapshot(h, "test-proxy", {{"a", "old"}});
  auto neu = *fake::snapshot(h, "test-proxy", {{"a", "new"}, {"b", "new"}});
  auto otherBackend = neu;
  otherBackend.Backend = "other";
  auto otherOS = neu;
  otherOS.OS = "darwin";
  auto broken = neu;
  // The state is valid JSON but "services" is not a list, so it cannot be decoded.
  broken.State.text = R"({"services": "no list"})";

  EXPECT_EQ(servicesOf(h.mergeSnapshots(old, neu)), (Services{{"a", "old"}, {"b", "new"}}));
  // An empty old snapshot yields the new one; an empty new one keeps the old.
  EXPECT_EQ(servicesOf(h.mergeSnapshots(Snapshot{}, neu)), servicesOf(neu));
  EXPECT_EQ(servicesOf(h.mergeSnapshots(old, Snapshot{})), servicesOf(old));
  for (const auto& n : {otherBackend, otherOS, broken}) {
    // A different backend, a different OS, or undecodable state each keeps the old state
    // unchanged.
    EXPECT_EQ(h.mergeSnapshots(old, n).State, old.State);
  }
  // A pair without a registered merge keeps the old snapshot.
  auto unmerged = old;
  // Neither the test kinds nor the fake backend name match, so no merge applies.
  unmerged.Kind = unmerged.Backend = "unregistered";
  auto unmergedNew = neu;
  unmergedNew.Kind = unmergedNew.Backend = "unregistered";
  EXPECT_EQ(h.mergeSnapshots(unmerged, unmergedNew).State, old.State);
}

TEST_F(JournalTest, FailedChangesRollBack) {
  auto j = open();
  auto refused = base::Error::New("refused");

  // A first change that fails leaves no record.
  auto st = change(*j, "test-proxy", {{"Wi-Fi", "orig"}}, base::fail(refused));
  EXPECT_TRUE(base::is(st.error(), refused));
  EXPECT_EQ(fake::takeRestored(), (std::vector<Restored>{{"test-proxy", {{"Wi-Fi", "orig"}}}}));
  EXPECT_TRUE(j->current().empty());

  // A failed later change keeps the earlier record.
  ASSERT_TRUE(change(*j, "test-proxy", {{"Wi-Fi", "orig"}}));
  st = change(*j, "test-proxy", {{"Wi-Fi", "changed"}}, base::fail(refused));
  EXPECT_EQ(st.error().message(), "refused");
  // Drains the rollback of the failed second change, which this part does not assert on.
  fake::takeRestored();
  auto recs = j->current();
  ASSERT_EQ(kinds(recs), std::vector<std::string>{"test-proxy"});
  EXPECT_EQ(servicesOf(recs[0].Snapshot), (Services{{"Wi-Fi", "orig"}}));

  // A rollback that fails keeps the record too.
  st = change(*j, "test-a", {{"x", "fail"}}, base::fail(refused));
  EXPECT_EQ(st.error().message(),
            "refused\nroll back test-a (kept in the journal): cannot restore x");
  EXPECT_EQ(kinds(j->current()), (std::vector<std::string>{"test-proxy", "test-a"}));
}

TEST_F(JournalTest, UnwritableJournalChangesNothing) {
  auto j = open();
  bool applied = false;
  auto st = j->protect(
      base::Call::background(), "test-proxy",
      [&] {
        // A folder where the journal file belongs: the rename of the new file fails.
        std::filesystem::create_directories(path);
        return fake::snapshot(*hostPtr, "test-proxy", {{"Wi-Fi", "orig"}});
      },
      [&](const Snapshot&) {
        applied = true;
        return base::ok();
      });
  ASSERT_FALSE(st);
  EXPECT_FALSE(applied);
  EXPECT_TRUE(st.error().message().starts_with(
      "sysnet: not changing test-proxy, the journal cannot be written: sysnet: write journal: "))
      << st.error().message();
  // No temporary file is left behind after the failed write.
  EXPECT_EQ(dir.names("state"),
            (std::vector<std::string>{"system-journal.json", "system-journal.json.lock"}));
}

TEST_F(JournalTest, RestoreAllNewestFirstKeepsFailures) {
  auto j = open();
  ASSERT_TRUE(change(*j, "test-a", {{"a", "1"}}));
  ASSERT_TRUE(change(*j, "test-b", {{"b", "fail"}}));
  ASSERT_TRUE(change(*j, "test-c", {{"c", "3"}}));
  // Records are restored newest first: test-c, then test-b fails, and test-a is still tried; only
  // the failed record is kept.
  auto st = j->RestoreAll(base::Call::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "restore test-b: cannot restore b");
  EXPECT_EQ(fake::takeRestored(),
            (std::vector<Restored>{{"test-c", {{"c", "3"}}}, {"test-a", {{"a", "1"}}}}));
  EXPECT_EQ(kinds(Journal::NewJournal(path, hostPtr)->current()),
            std::vector<std::string>{"test-b"});
}

TEST_F(JournalTest, RecordsThisHostCannotRestoreStay) {
  // "nobody" is not a test kind, so its snapshot is handled by the host OS backend, which does not
  // know it.
  auto unknown = *fake::snapshot(*hostPtr, "nobody", {{"a", "1"}});
  {
    auto linuxJournal = open();
    ASSERT_TRUE(linuxJournal->protect(
        base::Call::background(), "nobody", [&] { return base::Result<Snapshot>(unknown); },
        [](const Snapshot&) { return base::ok(); }));
    ASSERT_TRUE(change(*linuxJournal, "test-a", {{"a", "1"}}));
  }
  // The journal of a Linux host is read on a macOS host.
  testing::FakeHost mac("darwin");
  auto j = Journal::NewJournal(path, std::make_shared<const Host>(withTestKinds(mac.host())));
  auto st = j->RestoreAll(base::Call::background());
  ASSERT_FALSE(st);
  // Newest first again: test-a fails the OS check and nobody is an unknown kind; both messages are
  // joined, and the whole error still matches ErrNotSupported.
  EXPECT_EQ(st.error().message(),
            "restore test-a: snapshot was taken on linux, this is darwin: sysnet: not supported on "
            "this system\n"
            "restore nobody: sysnet: unknown snapshot kind \"nobody\"");
  EXPECT_TRUE(base::is(st.error(), ErrNotSupported()));
  EXPECT_TRUE(fake::takeRestored().empty());
  // Neither record could be restored, so both stay in their original order.
  EXPECT_EQ(kinds(j->current()), (std::vector<std::string>{"nobody", "test-a"}));
}

TEST_F(JournalTest, CheckSnapshot) {
  auto good = *fake::snapshot(*hostPtr, "test-a", {});
  auto otherKind = good;
  otherKind.Kind = "test-b";
  auto otherOS = good;
  otherOS.OS = "windows";
  auto noState = good;
  // Cleared state must be rejected before any decode is attempted.
  noState.State = {};
  struct Case {
    Snapshot snap;
    std::string err;
  } cases[] = {
      {good, ""},
      {otherKind, "sysnet: snapshot is \"test-b\", not \"test-a\""},
      {otherOS,
       "snapshot was taken on windows, this is linux: sysnet: not supported on this system"},
      {noState, "sysnet: snapshot has no state"},
  };
  for (const auto& c : cases) {
    auto st = hostPtr->checkSnapshot("test-a", c.snap);
    // A passing check maps to an empty string so a single comparison covers every case.
    EXPECT_EQ(st ? "" : st.error().message(), c.err);
  }
  // An empty list is stored as compact JSON.
  EXPECT_EQ(good.State.text, R"({"services":[]})");
}

TEST_F(JournalTest, RestoreWithoutRecordCreatesFolderAndLock) {
  auto j = open();
  ASSERT_TRUE(j->Restore(base::Call::background(), "test-proxy"));
  // Restore with no record creates the folder and lock but no journal file; Remove with no record
  // also succeeds.
  EXPECT_EQ(dir.names("state"), std::vector<std::string>{"system-journal.json.lock"});
  ASSERT_TRUE(j->Remove("test-proxy"));
}

TEST_F(JournalTest, UnreadableFilesAreSetAsideNeverOverwritten) {
  std::filesystem::create_directories(dir.file("state"));
  std::string corrupt = path + ".corrupt-1700000000";
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"{\"version\": 2, \"records\": []}",
       "sysnet: journal " + path + " has version 2, want 1 (kept as " + corrupt + ")"},
      {"{\"records\": []}",
       "sysnet: journal " + path + " has version 0, want 1 (kept as " + corrupt + "-2)"},
      {"{\"version\": 1, \"records\": {}}", ""},
      {"[1, 2", ""},
  };
  // All in the same second: each copy keeps its own name.
  std::vector<std::string> kept;
  for (size_t i = 0; i < std::size(cases); ++i) {
    dir.write("state/system-journal.json", cases[i].content);
    auto j = open();
    ASSERT_TRUE(j->LoadError());
    if (!cases[i].error.empty()) {
      EXPECT_EQ(j->LoadError().message(), cases[i].error);
    }
    // Repeated names within one second get a counter: the first copy has no suffix, the second
    // "-2", the fourth "-4".
    std::string name = i == 0 ? corrupt : corrupt + "-" + std::to_string(i + 1);
    EXPECT_TRUE(j->LoadError().message().ends_with("(kept as " + name + ")"))
        << j->LoadError().message();
    EXPECT_TRUE(j->current().empty());
    EXPECT_EQ(dir.read(name), cases[i].content);
    // Only the last two cases match errJournalCorrupt; a version mismatch is a different error
    // even though its file is also set aside.
    EXPECT_EQ(base::is(j->LoadError(), errJournalCorrupt()), i >= 2);
  }
  // A journal that is not JSON for its shape reads as corrupt.
  dir.write("state/system-journal.json", "[1, 2");
  auto read = readJournalFile(path);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::is(read.error(), errJournalCorrupt()));
  EXPECT_TRUE(read.error().message().starts_with("sysnet: journal " + path + " is corrupt: "))
      << read.error().message();
}

TEST_F(JournalTest, OperationsMeetingBadFiles) {
  auto j = open();
  ASSERT_TRUE(change(*j, "test-a", {{"a", "1"}}));

  // Another version, written behind the journal's back: the operation stops, the file stays.
  std::string v2 = "{\"version\": 2, \"records\": []}";
  dir.write("state/system-journal.json", v2);
  auto st = j->Restore(base::Call::background(), "test-a");
  ASSERT_FALSE(st);
  // Met during an operation, a newer version stops it with no "(kept as ...)", and the file is
  // left exactly as written.
  EXPECT_EQ(st.error().message(), "sysnet: journal " + path + " has version 2, want 1");
  EXPECT_EQ(dir.read(path), v2);

  // A corrupt file goes aside and the records held in memory are written back.
  dir.write("state/system-journal.json", "{garbage");
  // The corrupt file goes aside, then the memory record test-a and the new test-b are written
  // together.
  ASSERT_TRUE(change(*j, "test-b", {{"b", "2"}}));
  EXPECT_EQ(kinds(j->current()), (std::vector<std::string>{"test-a", "test-b"}));
  EXPECT_EQ(dir.read(path + ".corrupt-1700000000"), "{garbage");
}

// The records held in memory are written back as soon as a corrupt file goes aside, also
// by an operation that saves nothing of its own, so the next operation still finds them.
TEST_F(JournalTest, CorruptFileMetByAnOperationThatSavesNothing) {
  auto j = open();
  ASSERT_TRUE(change(*j, "test-b", {{"b", "2"}}));
  dir.write("state/system-journal.json", "{garbage");
  // No record of this kind exists, yet the memory records must still be written back over the
  // corrupt file.
  ASSERT_TRUE(j->Restore(base::Call::background(), "test-a"));  // no record of that kind
  EXPECT_EQ(kinds(j->current()), std::vector<std::string>{"test-b"});

  ASSERT_TRUE(j->Restore(base::Call::background(), "test-b"));
  EXPECT_EQ(fake::takeRestored(), (std::vector<Restored>{{"test-b", {{"b", "2"}}}}));
  // After the last record is restored the file exists and holds no records.
  EXPECT_TRUE(readJournalFile(path)->empty());
}

TEST_F(JournalTest, StrayTemporaryFilesAreRemoved) {
  std::filesystem::create_directories(dir.file("state"));
  dir.write("state/.system-journal.json.tmp-123", "half");
  dir.write("state/.other.json.tmp-1", "not ours");
  auto j = open();
  // Opening removes only temporary files named after this journal; other files stay, and no
  // journal file is created.
  EXPECT_EQ(dir.names("state"),
            (std::vector<std::string>{".other.json.tmp-1", "system-journal.json.lock"}));
  dir.write("state/.system-journal.json.tmp-9", "half");
  // A later operation removes strays again, even when it has no record to restore.
  ASSERT_TRUE(j->Restore(base::Call::background(), "x"));
  EXPECT_EQ(dir.names("state"),
            (std::vector<std::string>{".other.json.tmp-1", "system-journal.json.lock"}));
}

TEST_F(JournalTest, LockHeldByAnotherOpening) {
  // flock locks belong to the open file, so a second journal object on the same file
  // contends like another process does.
  auto holder = open();
  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  // The thread holds the lock for the whole protect by blocking inside apply until release is set.
  std::thread t([&] {
    auto st = holder->protect(
        base::Call::background(), "test-proxy",
        [&] {
          return fake::snapshot(*hostPtr, "test-proxy", {{"Wi-Fi", "orig"}});
        },
        [&](const Snapshot&) {
          std::unique_lock l(m);
          holding = true;
          cv.notify_all();
          cv.wait(l, [&] { return release; });
          return base::ok();
        });
    EXPECT_TRUE(st);
  });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return holding; });
  }

  // A non-blocking attempt fails at once while the lock is held.
  auto busy = acquireFileLock(base::Call::background(), path + ".lock", false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "in use by another process");

  auto waiter = open();
  // With a 60ms limit the wait gives up and names the limit in its error.
  waiter->setLockLimit(60ms);
  auto st = waiter->Restore(base::Call::background(), "test-proxy");
  EXPECT_EQ(st.error().message(),
            "sysnet: lock journal " + path + ": another process has held it for over 60ms");

  // A call cancelled beforehand fails the wait at once; the default limit is set back so that only
  // the cancellation can end it.
  auto [call, cancel] = base::Call::background().withCancel();
  cancel();
  waiter->setLockLimit(kLockLimit);
  st = waiter->protect(
      call, "test-a", [] { return base::Result<Snapshot>(Snapshot{}); },
      [](const Snapshot&) { return base::ok(); });
  EXPECT_EQ(st.error().message(), "sysnet: not changing test-a: sysnet: lock journal " + path +
                                      ": waiting for another process: context canceled");
  EXPECT_TRUE(base::is(st.error(), base::ErrCanceled()));

  {
    std::lock_guard l(m);
    // Letting apply return frees the lock so the thread can finish.
    release = true;
    cv.notify_all();
  }
  t.join();
}

// A second process that records, then dies in the middle of the change.
TEST_F(JournalTest, RestoreAfterAnotherProcessCrashed) {
  std::filesystem::create_directories(dir.file("state"));
  // The helper exits with status 3 inside apply, after recording and before any rollback.
  auto r = base::runProcess(base::Call::background(), ORVO_JOURNAL_HELPER, {"crash", path}, {});
  ASSERT_EQ(r.runErr.message(), "exit status 3") << r.err;

  auto j = open();
  EXPECT_FALSE(j->LoadError());
  ASSERT_EQ(kinds(j->current()), std::vector<std::string>{"test-proxy"});
  // The record left by the dead process is restored with that process's "child" value.
  ASSERT_TRUE(j->RestoreAll(base::Call::background()));
  EXPECT_EQ(fake::takeRestored(), (std::vector<Restored>{{"test-proxy", {{"Wi-Fi", "child"}}}}));
  EXPECT_TRUE(j->current().empty());
}

// Two processes on one journal: the second waits for the first's whole operation and then
// sees its outcome (the first rolls its change back, so no record is left to restore).
TEST_F(JournalTest, TwoProcessesTakeTurns) {
  std::filesystem::create_directories(dir.file("state"));
  std::string marker = dir.file("holding");
  std::string release = dir.file("release");
  base::ProcessResult child;
  std::thread t([&] {
    child = base::runProcess(base::Call::background(), ORVO_JOURNAL_HELPER,
                             {"hold", path, marker, release}, {});
  });
  EXPECT_TRUE(testing::waitForFile(marker));
  // While the child holds the lock, a new journal can still read its record from the file.
  EXPECT_EQ(kinds(open()->current()), std::vector<std::string>{"test-proxy"});
  EXPECT_FALSE(acquireFileLock(base::Call::background(), path + ".lock", false));

  auto j = open();
  base::Status restored = base::fail(base::Error::New("not run"));
  std::thread waiter([&] { restored = j->Restore(base::Call::background(), "test-proxy"); });
  // The waiter blocks on the lock until the child rolls back; writing the release file lets the
  // child finish.
  dir.write("release", "");
  waiter.join();
  t.join();
  EXPECT_FALSE(child.runErr) << child.err;
  EXPECT_TRUE(restored);
  // The rollback ran in the child process, so this process's list stays empty, and the waiter
  // found no record left to restore.
  EXPECT_TRUE(fake::takeRestored().empty());
  EXPECT_TRUE(j->current().empty());
}

}  // namespace
}  // namespace orvo::internal::sysnet

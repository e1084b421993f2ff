// The macOS system over a kernel the test scripts: processes from the process-information
// call and the process table, the executable's app bundle in a folder of the test's, sockets from
// the pcblist_n tables and, once a table is refused, from every process's socket descriptors;
// answers read through the resolver.
#include "internal/procinfo/darwin_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "base/platform.hpp"
#include "internal/procinfo/darwin_records.hpp"
#include "internal/procinfo/helpers.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::procinfo {
namespace {

namespace rec = testing::darwin;
using testing::ap;

// Wraps an errno code in the system category under an operation name, so the system under test
// gets the same kind of error a real call returns, and base::isErrno can match the code later.
base::Error osErr(int code, std::string_view op) {
  return base::osError({code, boost::system::system_category()}, op);
}

// One process of the scripted kernel.
struct fakeProc {
  int64_t pid = 0;
  int64_t ppid = 0;
  int64_t uid = 0;
  uint32_t status = 2;  // running; kSZomb for a zombie
  std::string comm;
  int64_t startSec = 0;
  // Every scripted process starts 250 µs into its second, as startOf assumes. A key taken from the
  // process table is the start in microseconds: 1700000000 s gives 1700000000000250.
  int32_t startUsec = 250;
  // The unique-identifier record carries this value. addProc sets it to 1000 + pid, so pid 300
  // expects key 1300.
  uint64_t unique = 0;
  std::string path;                 // written as the path call writes it (a zero may cut it)
  // Left empty, kern.procargs2 fails with EINVAL, so the only path the test can get is the one
  // from the path call.
  std::optional<std::string> args;  // the argument area, when readable
};

// A kernel whose processes, tables and descriptors the test sets, counting the calls.
class ScriptedKernel : public darwinKernel {
 public:
  // The read is counted before the error check, so refused reads count too. A protocol with no
  // scripted table reads as an empty reply through map operator[].
  base::Result<std::vector<uint8_t>> pcblist(proto p) override {
    std::lock_guard lock(mu);
    ++tableReads[p];
    if (tableError) return base::fail(tableError);
    return tables[p];
  }
  base::Result<std::vector<int64_t>> pids() override {
    std::lock_guard lock(mu);
    // An injected error replaces the whole pid list. Otherwise the pids come in ascending order
    // from the map.
    if (pidsError) return base::fail(pidsError);
    std::vector<int64_t> out;
    for (const auto& [pid, p] : procs) out.push_back(pid);
    return out;
  }
  // A pid with no scripted socket answers EPERM rather than an empty list. In the descriptor test
  // launchd has no sockets, so the lookup only succeeds if the scan goes past that refusal.
  base::Result<std::vector<int32_t>> socketFds(int64_t pid) override {
    std::lock_guard lock(mu);
    std::vector<int32_t> out;
    for (const auto& [key, bytes] : sockets) {
      if (key.first == pid) out.push_back(key.second);
    }
    if (out.empty()) return base::fail(osErr(EPERM, "proc_pidinfo"));
    return out;
  }
  base::Result<std::vector<uint8_t>> socketInfo(int64_t pid, int32_t fd) override {
    std::lock_guard lock(mu);
    // at throws std::out_of_range for a pair that socketFds never reported.
    return sockets.at({pid, fd});
  }
  // The call and arg checks ensure the system only uses the pid-information call with no argument.
  // Injected errors per (pid, flavour) take precedence, and then an unknown pid gets ESRCH.
  base::Result<size_t> procInfo(int call, int64_t pid, int flavor, uint64_t arg,
                                std::span<uint8_t> buf) override {
    std::lock_guard lock(mu);
    ++procInfoCalls;
    EXPECT_EQ(call, kProcInfoPidInfo);
    EXPECT_EQ(arg, 0u);
    if (auto it = procInfoErrors.find({pid, flavor}); it != procInfoErrors.end()) {
      return base::fail(osErr(it->second, "proc_info"));
    }
    auto it = procs.find(pid);
    if (it == procs.end()) return base::fail(osErr(ESRCH, "proc_info"));
    const fakeProc& p = it->second;
    rec::Bytes out;
    if (flavor == kPidTBSDShortInfo) {
      // shortPid lets the short record name another pid than the one asked for, to test that such
      // a record is refused.
      out = rec::shortInfo(static_cast<uint32_t>(shortPid.contains(pid) ? shortPid[pid] : pid),
                           static_cast<uint32_t>(p.ppid), p.status, p.comm,
                           static_cast<uint32_t>(p.uid));
    } else if (flavor == kPidUniqIdentifier) {
      out = rec::uniqueInfo(p.unique);
    } else if (flavor == kPidPathInfo) {
      // An empty path makes the path call fail, so the system must look in the argument area
      // instead.
      if (p.path.empty()) return base::fail(osErr(ESRCH, "proc_info"));
      // The kernel writes the path and its zero into a buffer it finds zeroed.
      for (uint8_t c : buf) EXPECT_EQ(c, 0);
      EXPECT_EQ(buf.size(), 4096u);
      out.assign(p.path.begin(), p.path.end());
      out.push_back(0);
    } else {
      ADD_FAILURE() << "flavour " << flavor;
    }
    // The caller's buffer must hold the whole record. Like the real call, the reply is the number
    // of bytes written.
    EXPECT_GE(buf.size(), out.size());
    std::copy(out.begin(), out.end(), buf.begin());
    return out.size();
  }
  // An injected error for the name wins over everything else, and its operation text is empty.
  // kern.proc.all takes no pid; the other two names need one.
  base::Result<std::vector<uint8_t>> sysctl(std::string_view name,
                                            std::optional<int64_t> pid) override {
    std::lock_guard lock(mu);
    if (auto it = sysctlErrors.find(std::string(name)); it != sysctlErrors.end()) {
      return base::fail(osErr(it->second, ""));
    }
    if (name == kKernProcAll) {
      EXPECT_FALSE(pid);
      rec::Bytes out;
      // kern.proc.all is one kinfo record per process, packed back to back in pid order.
      for (const auto& [id, p] : procs) {
        rec::Bytes one = kinfoOf(p);
        out.insert(out.end(), one.begin(), one.end());
      }
      return out;
    }
    EXPECT_TRUE(pid);
    auto it = procs.find(pid.value_or(-1));
    if (name == kKernProcPid) {
      // A raw reply set for the pid overrides the scripted process. Basics uses it for a reply
      // with two records and for a record of another pid.
      if (auto raw = kinfoReplies.find(*pid); raw != kinfoReplies.end()) return raw->second;
      // The kernel answers an unknown pid with nothing.
      if (it == procs.end()) return rec::Bytes{};
      return kinfoOf(it->second);
    }
    EXPECT_EQ(name, kKernProcArgs2);
    // With no such process or no argument area, the error is EINVAL.
    if (it == procs.end() || !it->second.args) return base::fail(osErr(EINVAL, ""));
    // The argument area starts with a 4-byte argument count (here 1), and the executable path
    // follows it.
    rec::Bytes out = {1, 0, 0, 0};
    out.insert(out.end(), it->second.args->begin(), it->second.args->end());
    return out;
  }

  // Narrows the fields to the record's widths, including status to a single byte, so the
  // process-table path sees the same process as the short record.
  static rec::Bytes kinfoOf(const fakeProc& p) {
    return rec::kinfo(static_cast<uint32_t>(p.pid), static_cast<uint32_t>(p.ppid),
                      static_cast<uint8_t>(p.status), p.comm, static_cast<uint32_t>(p.uid),
                      p.startSec, p.startUsec);
  }

  // A live process started at second start of the epoch (and 250 µs).
  void addProc(int64_t pid, int64_t ppid, int64_t uid, const std::string& comm, int64_t start,
               const std::string& path = "") {
    fakeProc p;
    p.pid = pid;
    p.ppid = ppid;
    p.uid = uid;
    p.comm = comm;
    p.startSec = start;
    p.unique = 1000 + static_cast<uint64_t>(pid);
    p.path = path;
    // Assigning by pid replaces any earlier process with the same pid.
    procs[pid] = p;
  }

  // Each override takes this lock before it touches the maps or counters.
  std::mutex mu;
  std::map<int64_t, fakeProc> procs;
  std::map<std::pair<int64_t, int>, int> procInfoErrors;  // (pid, flavour) -> errno
  std::map<int64_t, int64_t> shortPid;                    // a short record of another pid
  std::map<int64_t, rec::Bytes> kinfoReplies;             // raw "kern.proc.pid" replies
  std::map<std::string, int> sysctlErrors;                // name -> errno
  // Keyed by protocol. One missing here reads as an empty reply.
  std::map<proto, std::vector<uint8_t>> tables;
  // While set, every pcblist call fails with it, whatever the protocol.
  base::Error tableError;
  base::Error pidsError;
  std::map<std::pair<int64_t, int32_t>, std::vector<uint8_t>> sockets;
  std::map<proto, int> tableReads;
  // Counts every process-information call. Tests use it to show that an impossible pid never
  // reaches the kernel and that a refresh needs one call.
  int procInfoCalls = 0;
};

base::Time startOf(int64_t seconds) {
  // Matches the 250 µs default in fakeProc, so expected starts equal the process-table starts.
  return base::Time(std::chrono::seconds(seconds) + std::chrono::microseconds(250));
}

// Writes dir/Contents/Info.plist naming id.
void writeBundle(const std::string& dir, const std::string& id) {
  // The plist holds only the CFBundleIdentifier key, which the bundle tests need and nothing else.
  std::filesystem::create_directories(dir + "/Contents");
  std::ofstream(dir + "/Contents/Info.plist")
      << "<plist><dict><key>CFBundleIdentifier</key><string>" << id << "</string></dict></plist>";
}

// Each case scripts a fresh kernel and asks for the basics of pid 300. It expects either a record,
// not-found, or another error with its exact text.
TEST(DarwinSystem, Basics) {
  struct Case {
    const char* name;
    std::function<void(ScriptedKernel&)> setup;
    std::optional<procBasic> want;  // none: not found
    std::string err;                // another failure's text
  };
  auto live = [](ScriptedKernel& k) { k.addProc(300, 1, 501, "Safari", 1700000000); };
  procBasic fromProcInfo;
  fromProcInfo.pid = 300;
  fromProcInfo.ppid = 1;
  fromProcInfo.uid = 501;
  fromProcInfo.comm = "Safari";
  fromProcInfo.key = 1300;  // the unique id; no start from these calls
  procBasic fromKinfo = fromProcInfo;
  fromKinfo.start = startOf(1700000000);
  // The key from the process table is the start in microseconds: 1700000000 × 1000000 + 250.
  fromKinfo.key = 1700000000000250u;
  // Refusing the short record makes the system read kern.proc.pid instead.
  auto refused = [&](ScriptedKernel& k) {
    live(k);
    k.procInfoErrors[{300, kPidTBSDShortInfo}] = EPERM;
  };
  // The short record's 16-byte name field is full here with no terminating zero, and all 16
  // letters are still expected.
  procBasic longName = fromProcInfo;
  longName.comm = "ABCDEFGHIJKLMNOP";
  // The kinfo name field has room for 17 bytes, so the 19-letter name set below comes back as its
  // first 17 letters.
  procBasic longKinfoName = fromKinfo;
  longKinfoName.comm = "ABCDEFGHIJKLMNOPQ";
  const Case cases[] = {
      {"the process-information call", live, fromProcInfo, ""},
      {"a name of 16 characters, no zero",
       [&](ScriptedKernel& k) {
         live(k);
         k.procs[300].comm = "ABCDEFGHIJKLMNOP";
       },
       longName, ""},
      {"a zombie",
       [&](ScriptedKernel& k) {
         live(k);
         k.procs[300].status = kSZomb;
       },
       {},
       ""},
      {"the record of another pid",
       [&](ScriptedKernel& k) {
         live(k);
         // The short record names pid 999 when 300 was asked, and that counts as not found.
         k.shortPid[300] = 999;
       },
       {},
       ""},
      {"no such process", [](ScriptedKernel&) {}, {}, ""},
      {"EPERM: the process table", refused, fromKinfo, ""},
      {"EPERM on the unique id: the process table",
       [&](ScriptedKernel& k) {
         live(k);
         // A refused unique id also sends the system to the process table, so the key comes from
         // the start.
         k.procInfoErrors[{300, kPidUniqIdentifier}] = EPERM;
       },
       fromKinfo, ""},
      {"EPERM and a name of 17 characters",
       [&](ScriptedKernel& k) {
         refused(k);
         k.procs[300].comm = "ABCDEFGHIJKLMNOPQRS";
       },
       longKinfoName, ""},
      {"EPERM and a zombie",
       [&](ScriptedKernel& k) {
         refused(k);
         k.procs[300].status = kSZomb;
       },
       {},
       ""},
      {"EPERM and a two-record reply",
       [&](ScriptedKernel& k) {
         refused(k);
         rec::Bytes two = ScriptedKernel::kinfoOf(k.procs[300]);
         // The reply is doubled into two records for one pid, and that is treated as not found.
         two.insert(two.end(), two.begin(), two.end());
         k.kinfoReplies[300] = two;
       },
       {},
       ""},
      {"EPERM and the record of another pid",
       [&](ScriptedKernel& k) {
         refused(k);
         fakeProc other = k.procs[300];
         other.pid = 301;
         k.kinfoReplies[300] = ScriptedKernel::kinfoOf(other);
       },
       {},
       ""},
      {"EPERM and ESRCH from the table",
       [&](ScriptedKernel& k) {
         refused(k);
         // ESRCH from the table after EPERM means the process is gone, so not found.
         k.sysctlErrors["kern.proc.pid"] = ESRCH;
       },
       {},
       ""},
      {"EPERM twice",
       [&](ScriptedKernel& k) {
         refused(k);
         // Once both sources refuse, EPERM reaches the caller with its message rather than
         // not-found.
         k.sysctlErrors["kern.proc.pid"] = EPERM;
       },
       {},
       "procinfo: process 300: operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kernel = std::make_shared<ScriptedKernel>();
    c.setup(*kernel);
    darwinSystem sys(kernel);
    auto b = sys.basic(300);
    if (c.want) {
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(b->pid, c.want->pid);
      EXPECT_EQ(b->ppid, c.want->ppid);
      EXPECT_EQ(b->uid, c.want->uid);
      EXPECT_EQ(b->comm, c.want->comm);
      EXPECT_EQ(b->key, c.want->key);
      EXPECT_EQ(b->start, c.want->start);
    } else if (c.err.empty()) {
      ASSERT_FALSE(b);
      // Not-found is wrapped with the pid, so its text names the package twice.
      EXPECT_EQ(b.error().message(), "procinfo: process 300: procinfo: not found");
      EXPECT_TRUE(base::is(b.error(), ErrNotFound()));
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.err);
      EXPECT_FALSE(base::is(b.error(), ErrNotFound()));
      EXPECT_TRUE(base::isErrno(b.error(), EPERM));
    }
  }
  // A pid no process can have is not asked for.
  auto kernel = std::make_shared<ScriptedKernel>();
  darwinSystem sys(kernel);
  // -1 and 2^40 lie outside the non-negative 32-bit range of the records' pid fields.
  for (int64_t pid : {int64_t{-1}, int64_t{1} << 40}) {
    auto none = sys.basic(pid);
    ASSERT_FALSE(none);
    EXPECT_TRUE(base::is(none.error(), ErrNotFound()));
  }
  // No call at all shows both pids are turned down before the kernel is asked.
  EXPECT_EQ(kernel->procInfoCalls, 0);
}

// What a watch keeps is confirmed with the short record alone: its parent, user and name,
// with the key kept.
TEST(DarwinSystem, RefreshReadsTheShortRecordAlone) {
  procBasic kept;
  kept.pid = 300;
  kept.ppid = 1;
  kept.uid = 501;
  kept.comm = "Safari";
  // An arbitrary key. It must survive a refresh whenever the short record alone confirms the
  // process.
  kept.key = 77;
  kept.start = startOf(1700000000);
  procBasic moved = kept;
  moved.ppid = 2;
  moved.uid = 0;
  // When the short record is refused, the basics are rebuilt from the process table, so the key
  // becomes the start-derived one.
  procBasic fromKinfo = moved;
  fromKinfo.key = 1700000000000250u;
  struct Case {
    const char* name;
    std::function<void(ScriptedKernel&)> setup;
    std::optional<procBasic> want;  // none: not found
    int calls;                      // process-information calls
  };
  // The same process now has parent 2 and uid 0, which the refreshed record must carry.
  auto changed = [](ScriptedKernel& k) { k.addProc(300, 2, 0, "Safari", 1700000000); };
  const Case cases[] = {
      {"a new parent and user", changed, moved, 1},
      {"gone", [](ScriptedKernel&) {}, {}, 1},
      {"a zombie",
       [&](ScriptedKernel& k) {
         changed(k);
         k.procs[300].status = kSZomb;
       },
       {},
       1},
      {"the record of another pid",
       [&](ScriptedKernel& k) {
         changed(k);
         k.shortPid[300] = 999;
       },
       {},
       1},
      {"refused: the basics, from the process table",
       [&](ScriptedKernel& k) {
         changed(k);
         k.procInfoErrors[{300, kPidTBSDShortInfo}] = EPERM;
       },
       fromKinfo, 2},
  };
  for (const Case& c : cases) {
    auto kernel = std::make_shared<ScriptedKernel>();
    c.setup(*kernel);
    darwinSystem sys(kernel);
    auto got = sys.refresh(kept);
    EXPECT_EQ(kernel->procInfoCalls, c.calls) << c.name;
    if (!c.want) {
      EXPECT_TRUE(!got && base::is(got.error(), ErrNotFound())) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->pid, c.want->pid) << c.name;
    EXPECT_EQ(got->ppid, c.want->ppid) << c.name;
    EXPECT_EQ(got->uid, c.want->uid) << c.name;
    EXPECT_EQ(got->comm, c.want->comm) << c.name;
    EXPECT_EQ(got->key, c.want->key) << c.name;
    EXPECT_EQ(got->start, c.want->start) << c.name;
  }
}

TEST(DarwinSystem, Details) {
  orvo::testing::TempDir dir;
  const std::string app = dir.file("Foo.app");
  // Foo.app has an Info.plist directly, so a program under it gets both an app path and an
  // identifier.
  writeBundle(app, "com.example.foo");
  // Only Inner.app gets an Info.plist. The nested case expects Outer.app as the app path and
  // Inner.app's identifier.
  writeBundle(dir.file("Outer.app/Contents/Helpers/Inner.app"), "com.example.inner");
  struct Case {
    const char* name;
    std::string path;                 // what the path call writes
    std::optional<std::string> args;  // the argument area
    std::string wantPath, wantName, wantApp, wantBundle;
  };
  const std::string exe = app + "/Contents/MacOS/foo";
  const Case cases[] = {
      {"a plain program", "/usr/bin/curl", {}, "/usr/bin/curl", "curl", "", ""},
      {"cut at its first zero",
       std::string("/usr/bin/tool\0junk", 18),
       {},
       "/usr/bin/tool",
       "tool",
       "",
       ""},
      {"in Foo.app/Contents/MacOS", exe, {}, exe, "foo", app, "com.example.foo"},
      {"in a nested app",
       dir.file("Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/in"),
       {},
       dir.file("Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/in"),
       "in",
       dir.file("Outer.app"),
       "com.example.inner"},
      {"from the argument area", "", std::string("/opt/x/bin/run\0arg\0", 19), "/opt/x/bin/run",
       "run", "", ""},
      {"a relative argument-area path", "", std::string("bin/run\0", 8), "", "", "", ""},
      {"an empty argument area", "", std::string(), "", "", "", ""},
      {"nothing readable", "", {}, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kernel = std::make_shared<ScriptedKernel>();
    kernel->addProc(300, 1, 501, "x", 1700000000, c.path);
    kernel->procs[300].args = c.args;
    darwinSystem sys(kernel);
    auto b = sys.basic(300);
    ASSERT_TRUE(b);
    // Details are taken from the basics just read. Their uid stays -1 and their user empty.
    procDetails d = sys.details(*b);
    EXPECT_EQ(d.path, c.wantPath);
    EXPECT_EQ(d.name, c.wantName);
    EXPECT_EQ(d.appPath, c.wantApp);
    EXPECT_EQ(d.bundle, c.wantBundle);
    EXPECT_EQ(d.uid, -1);
    EXPECT_EQ(d.user, "");
    // The start the basics lack comes from the process table.
    EXPECT_EQ(d.start, startOf(1700000000));
  }
  // A start the basics give is kept; one the table cannot give is zero.
  auto kernel = std::make_shared<ScriptedKernel>();
  darwinSystem sys(kernel);
  procBasic b;
  // Pid 404 is unknown to the kernel, so no start can be read and it stays zero.
  b.pid = 404;
  EXPECT_EQ(sys.details(b).start, base::kZeroTime);
  b.start = startOf(5);
  // A start already in the basics is returned unchanged.
  EXPECT_EQ(sys.details(b).start, startOf(5));
}

TEST(DarwinSystem, ListLeavesOutZombiesAndEndedProcesses) {
  auto kernel = std::make_shared<ScriptedKernel>();
  kernel->addProc(1, 0, 0, "launchd", 1600000000);
  kernel->addProc(300, 1, 501, "Safari", 1700000000);
  kernel->addProc(301, 300, 501, "zombie", 1700000001);
  kernel->procs[301].status = kSZomb;
  kernel->addProc(302, 1, 501, "ended", 1700000002);
  // ESRCH on the short record marks an ended process, which the list leaves out. EPERM below keeps
  // the process, built from its process-table record.
  kernel->procInfoErrors[{302, kPidTBSDShortInfo}] = ESRCH;
  kernel->addProc(303, 1, 0, "guarded", 1700000003);
  kernel->procInfoErrors[{303, kPidTBSDShortInfo}] = EPERM;
  darwinSystem sys(kernel);
  auto all = sys.list();
  ASSERT_TRUE(all) << all.error().message();
  std::map<int64_t, procBasic> got;
  for (const auto& b : *all) got[b.pid] = b;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got.contains(1) && got.contains(300) && got.contains(303));
  EXPECT_EQ(got[300].key, 1300u);  // the unique id
  EXPECT_EQ(got[300].start, startOf(1700000000));
  EXPECT_EQ(got[300].comm, "Safari");
  EXPECT_EQ(got[303].key, 1700000003000250u);  // from the start
  EXPECT_EQ(got[303].start, startOf(1700000003));
  EXPECT_EQ(got[303].comm, "guarded");

  // A refused kern.proc.all fails the whole list, with the sysctl name in the message.
  kernel->sysctlErrors["kern.proc.all"] = EPERM;
  auto failed = sys.list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "procinfo: sysctl kern.proc.all: operation not permitted");
  EXPECT_TRUE(base::isErrno(failed.error(), EPERM));
}

TEST(DarwinSystem, AccountNamesFromTheUserDatabase) {
  darwinSystem sys(std::make_shared<ScriptedKernel>());
  // Names come from the host's user database, not the scripted kernel: uid 0 is root, and a uid
  // with no account gives an empty name.
  EXPECT_EQ(sys.userName(0), "root");
  EXPECT_EQ(sys.userName(2147480000), "");
}

TEST(DarwinRecords, CStringAndTheArgumentArea) {
  const std::vector<uint8_t> none = {'a', 'b', 'c'};
  // cString stops at the first zero or at the end of the bytes.
  EXPECT_EQ(cString(none), "abc");
  const std::vector<uint8_t> cut = {'a', 0, 'c'};
  EXPECT_EQ(cString(cut), "a");
  EXPECT_EQ(cString({}), "");
  const std::vector<uint8_t> four = {1, 0, 0, 0};
  // A count with no path after it gives an empty path. A path with no terminating zero runs to the
  // end.
  EXPECT_EQ(procArgsPathOf(four), "");
  const std::vector<uint8_t> unterminated = {1, 0, 0, 0, '/', 'x'};
  EXPECT_EQ(procArgsPathOf(unterminated), "/x");
}

// A kernel with Safari (300, under launchd) holding a TCP connection and a UDP socket in
// the tables, and a helper (400) whose socket another process (301) created.
std::shared_ptr<ScriptedKernel> tablesKernel(const std::string& root) {
  auto kernel = std::make_shared<ScriptedKernel>();
  writeBundle(root + "/Applications/Safari.app", "com.apple.Safari");
  kernel->addProc(1, 0, 0, "launchd", 1600000000, "/sbin/launchd");
  kernel->addProc(300, 1, 501, "Safari", 1700000000,
                  root + "/Applications/Safari.app/Contents/MacOS/Safari");
  kernel->addProc(400, 1, 501, "helper", 1700000100, "/usr/libexec/helper");
  // Each TCP socket is an inpcb, then an xsocket, then an xtcpcb. At 80 bytes the xsocket is long
  // enough to hold the effective pid at offset 72.
  kernel->tables[kTCP] = rec::reply({
      rec::inpcb(rec::kV4, "192.168.1.5:50000", "93.184.216.34:443"),
      rec::xsocket(80, 501, 300, 0),
      rec::xtcpcb(4),
      rec::inpcb(rec::kV6, "[2001:db8::5]:50001", "[2001:db8::1]:443"),
      rec::xsocket(80, 501, 301, 400),  // last used by 301 (gone), on behalf of 400
      rec::xtcpcb(4),
  });
  // The UDP socket has both version flags, is bound to [::]:5353, has no remote and no xtcpcb.
  kernel->tables[kUDP] = rec::reply({
      rec::inpcb(rec::kV4 | rec::kV6, "[::]:5353", ""),
      rec::xsocket(80, 501, 300, 0),
  });
  return kernel;
}

TEST(DarwinSystem, LookupsFromThePcblistTables) {
  ::orvo::testing::ManualClock clock;  // the first tables stay fresh
  orvo::testing::TempDir dir;
  auto kernel = tablesKernel(dir.path());
  // Lookups go through the resolver, which uses the darwinSystem built on the scripted kernel.
  resolver r(std::make_shared<darwinSystem>(kernel));

  Lookup tcp = r.lookup(kTCP, ap("192.168.1.5:50000"), ap("93.184.216.34:443"));
  ASSERT_FALSE(tcp.err) << tcp.err.message();
  // Info fields in order: pid, parent, path, name, user, uid, start, bundle identifier, app path.
  Info safari{300,
              1,
              dir.file("Applications/Safari.app/Contents/MacOS/Safari"),
              "Safari",
              darwinSystem(kernel).userName(501),
              501,
              startOf(1700000000),
              "com.apple.Safari",
              dir.file("Applications/Safari.app")};
  EXPECT_EQ(tcp.info, safari);

  // The effective process comes first; the last one, gone, is not needed.
  Lookup delegated = r.lookup(kTCP, ap("[2001:db8::5]:50001"), ap("[2001:db8::1]:443"));
  ASSERT_FALSE(delegated.err) << delegated.err.message();
  EXPECT_EQ(delegated.info.PID, 400);
  EXPECT_EQ(delegated.info.Path, "/usr/libexec/helper");
  // For a program outside any app bundle, the app path equals the executable path.
  EXPECT_EQ(delegated.info.AppPath, "/usr/libexec/helper");

  // An IPv4 datagram to a dual-stack socket.
  Lookup udp = r.lookup(kUDP, ap("192.168.1.5:5353"), ap(""));
  ASSERT_FALSE(udp.err) << udp.err.message();
  EXPECT_EQ(udp.info, safari);

  // Two TCP lookups needed one table read, because the clock did not move between them.
  EXPECT_EQ(kernel->tableReads[kTCP], 1);
  // Once the tables are old, a miss reads them again.
  clock.advance(std::chrono::seconds(1));
  Lookup none = r.lookup(kTCP, ap("192.168.1.5:60000"), ap("93.184.216.34:443"));
  EXPECT_TRUE(base::is(none.err, ErrNotFound()));
  EXPECT_EQ(kernel->tableReads[kTCP], 2);
  EXPECT_EQ(kernel->tableReads[kUDP], 1);
}

TEST(DarwinSystem, ARefusedTableTurnsToTheDescriptorsForGood) {
  ::orvo::testing::ManualClock clock;
  orvo::testing::TempDir dir;
  auto kernel = tablesKernel(dir.path());
  // EPERM on the table makes the system read the processes' socket descriptors instead.
  kernel->tableError = osErr(EPERM, "");
  // Protocol 6 and 17 are TCP and UDP. Family 2 and 30 are macOS's AF_INET and AF_INET6.
  kernel->sockets[{300, 7}] =
      rec::fdinfo(6, 2, 2, rec::kV4, "192.168.1.5:50000", "93.184.216.34:443", 4);
  // An unconnected UDP socket bound to [::1]:9000 has to match a lookup that gives any remote.
  kernel->sockets[{400, 3}] = rec::fdinfo(17, 30, 1, rec::kV6, "[::1]:9000", "", 0);
  auto sys = std::make_shared<darwinSystem>(kernel);
  resolver r(sys);

  Lookup tcp = r.lookup(kTCP, ap("192.168.1.5:50000"), ap("93.184.216.34:443"));
  ASSERT_FALSE(tcp.err) << tcp.err.message();
  EXPECT_EQ(tcp.info.PID, 300);
  EXPECT_EQ(tcp.info.Bundle, "com.apple.Safari");
  // After the refusal, the system reports that it uses only the descriptors.
  EXPECT_TRUE(sys->fallbackOnly());

  Lookup udp = r.lookup(kUDP, ap("[::1]:9000"), ap("[::1]:40000"));
  ASSERT_FALSE(udp.err) << udp.err.message();
  EXPECT_EQ(udp.info.PID, 400);
  EXPECT_EQ(udp.info.UID, 501);
  // The tables were asked once, then never again.
  EXPECT_EQ(kernel->tableReads[kTCP], 1);
  // The UDP table is never read, because one refusal moved the system to the descriptors for both
  // protocols.
  EXPECT_EQ(kernel->tableReads[kUDP], 0);
}

TEST(DarwinSystem, OtherTableFailuresReachTheCaller) {
  ::orvo::testing::ManualClock clock;
  orvo::testing::TempDir dir;
  auto kernel = tablesKernel(dir.path());
  // A failure other than EPERM is returned to the caller with the sysctl name, and it does not
  // switch to the descriptors.
  kernel->tableError = osErr(EIO, "");
  auto sys = std::make_shared<darwinSystem>(kernel);
  auto own = sys->owner(testing::makeQuery(kTCP, "192.168.1.5:50000", "93.184.216.34:443"));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "procinfo: sysctl net.inet.tcp.pcblist_n: input/output error");
  EXPECT_TRUE(base::isErrno(own.error(), EIO));
  EXPECT_FALSE(sys->fallbackOnly());

  // A reply the parser refuses.
  kernel->tableError = {};
  // Three bytes are too short for the pcblist_n parser, and the error gives the length.
  kernel->tables[kUDP] = {1, 2, 3};
  own = sys->owner(testing::makeQuery(kUDP, "192.168.1.5:5353", ""));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "procinfo: pcblist_n: 3-byte reply is too short");
}

TEST(DarwinSystem, ElsewhereTheMacOSCallsSayTheyAreMissing) {
  // On macOS the calls exist, so the test checks only other platforms.
  if constexpr (base::kPlatform == "darwin") GTEST_SKIP() << "the calls are there";
  // Off macOS the real kernel reports the calls as missing, and every system request fails.
  auto kernel = libprocKernel();
  auto pids = kernel->pids();
  ASSERT_FALSE(pids);
  EXPECT_EQ(
      pids.error().message(),
      fmt::format("procinfo: the macOS process calls are not available on {}", base::kPlatform));
  darwinSystem sys(kernel);
  EXPECT_FALSE(sys.basic(1));
  EXPECT_FALSE(sys.owner(testing::makeQuery(kTCP, "127.0.0.1:80", "")));
}

}  // namespace
}  // namespace orvo::internal::procinfo

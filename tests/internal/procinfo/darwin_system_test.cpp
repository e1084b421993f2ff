// The macOS system over a kernel the test scripts: processes from their BSD records, the
// executable's app and bundle, sockets from the pcblist_n tables and, once a table is
// refused, from every process's socket descriptors; answers read through the resolver.
#include "internal/procinfo/darwin_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "base/platform.hpp"
#include "internal/procinfo/darwin_records.hpp"
#include "internal/procinfo/helpers.hpp"
#include "support/manual_clock.hpp"

namespace orvo::internal::procinfo {
namespace {

namespace rec = testing::darwin;
using testing::ap;

base::Error osErr(int code, std::string_view op) {
  return base::osError({code, boost::system::system_category()}, op);
}

// A kernel whose processes, tables and descriptors the test sets, counting the calls.
class ScriptedKernel : public darwinKernel {
 public:
  base::Result<std::vector<uint8_t>> pcblist(proto p) override {
    std::lock_guard lock(mu);
    ++tableReads[p];
    if (tableError) return base::fail(tableError);
    return tables[p];
  }
  base::Result<std::vector<int64_t>> pids() override {
    std::lock_guard lock(mu);
    if (pidsError) return base::fail(pidsError);
    std::vector<int64_t> out = extraPids;
    for (const auto& [pid, info] : procs) out.push_back(pid);
    return out;
  }
  base::Result<bsdInfo> bsd(int64_t pid) override {
    std::lock_guard lock(mu);
    ++bsdCalls;
    if (auto it = bsdErrors.find(pid); it != bsdErrors.end()) return base::fail(it->second);
    auto it = procs.find(pid);
    if (it == procs.end()) return base::fail(ErrNotFound());
    return it->second;
  }
  std::string path(int64_t pid) override {
    std::lock_guard lock(mu);
    auto it = paths.find(pid);
    return it == paths.end() ? std::string() : it->second;
  }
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
    return sockets.at({pid, fd});
  }
  std::string bundleIdentifier(const std::string& appPath) override {
    std::lock_guard lock(mu);
    bundleAsked.push_back(appPath);
    auto it = bundles.find(appPath);
    return it == bundles.end() ? std::string() : it->second;
  }
  std::string userName(int64_t uid) override { return uid == 501 ? "me" : ""; }

  // A live process started at second start of the epoch.
  void addProc(int64_t pid, int64_t ppid, int64_t uid, const std::string& comm, int64_t start,
               const std::string& path = "") {
    procs[pid] = bsdInfo{pid, ppid, uid, 2, start, 250, comm};
    if (!path.empty()) paths[pid] = path;
  }

  std::mutex mu;
  std::map<int64_t, bsdInfo> procs;
  std::vector<int64_t> extraPids;  // listed, but gone when read
  std::map<int64_t, base::Error> bsdErrors;
  std::map<int64_t, std::string> paths;
  std::map<proto, std::vector<uint8_t>> tables;
  base::Error tableError;
  base::Error pidsError;
  std::map<std::pair<int64_t, int32_t>, std::vector<uint8_t>> sockets;
  std::map<std::string, std::string> bundles;
  std::vector<std::string> bundleAsked;
  std::map<proto, int> tableReads;
  int bsdCalls = 0;
};

base::Time startOf(int64_t seconds) {
  return base::Time(std::chrono::seconds(seconds) + std::chrono::microseconds(250));
}

TEST(DarwinSystem, BasicsFromTheBSDRecord) {
  auto kernel = std::make_shared<ScriptedKernel>();
  kernel->addProc(300, 1, 501, "Safari", 1700000000);
  kernel->addProc(301, 300, 0, "zombie", 1700000001);
  kernel->procs[301].status = kSZomb;
  kernel->procs[302] = bsdInfo{999, 1, 0, 2, 1, 0, "other"};  // the record of another pid
  kernel->bsdErrors[303] = osErr(EPERM, "proc_pidinfo");
  darwinSystem sys(kernel);

  auto b = sys.basic(300);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->pid, 300);
  EXPECT_EQ(b->ppid, 1);
  EXPECT_EQ(b->uid, 501);
  EXPECT_EQ(b->comm, "Safari");
  EXPECT_EQ(b->start, startOf(1700000000));
  EXPECT_EQ(b->key, 1700000000000250u);

  for (int64_t pid : {301, 302, 404}) {
    SCOPED_TRACE(pid);
    auto gone = sys.basic(pid);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(base::is(gone.error(), ErrNotFound()));
    EXPECT_EQ(gone.error().message(),
              fmt::format("procinfo: process {}: procinfo: not found", pid));
  }
  // A pid no process can have is not asked for.
  const int calls = kernel->bsdCalls;
  for (int64_t pid : {int64_t{-1}, int64_t{1} << 40}) EXPECT_FALSE(sys.basic(pid));
  EXPECT_EQ(kernel->bsdCalls, calls);
  // Any other failure keeps its reason and code.
  auto refused = sys.basic(303);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "procinfo: process 303: proc_pidinfo: operation not permitted");
  EXPECT_TRUE(base::isErrno(refused.error(), EPERM));
  EXPECT_FALSE(base::is(refused.error(), ErrNotFound()));
}

TEST(DarwinSystem, DetailsNameTheOutermostAppAndItsBundle) {
  struct Case {
    std::string path;
    std::string name, appPath, bundle;
  };
  const std::vector<Case> cases = {
      {"/Applications/Safari.app/Contents/MacOS/Safari", "Safari", "/Applications/Safari.app",
       "com.apple.Safari"},
      // A helper app inside an app belongs to the outer one.
      {"/Applications/Slack.app/Contents/Frameworks/Slack Helper.app/Contents/MacOS/Slack Helper",
       "Slack Helper", "/Applications/Slack.app", "com.tinyspeck.slackmacgap"},
      {"/usr/bin/curl", "curl", "/usr/bin/curl", ""},
      // ".app" as a name's end, not a folder's, or the folder alone, is no bundle.
      {"/opt/tools/run.app", "run.app", "/opt/tools/run.app", ""},
      {"/Users/me/.app/bin/tool", "tool", "/Users/me/.app/bin/tool", ""},
      {"/Volumes/USB/Orvo.app/Contents/MacOS/orvo", "orvo", "/Volumes/USB/Orvo.app", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto kernel = std::make_shared<ScriptedKernel>();
    kernel->bundles["/Applications/Safari.app"] = "com.apple.Safari";
    kernel->bundles["/Applications/Slack.app"] = "com.tinyspeck.slackmacgap";
    kernel->addProc(300, 1, 501, "x", 1700000000, c.path);
    darwinSystem sys(kernel);
    procDetails d = sys.details(*sys.basic(300));
    EXPECT_EQ(d.path, c.path);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.appPath, c.appPath);
    EXPECT_EQ(d.bundle, c.bundle);
    EXPECT_EQ(d.start, startOf(1700000000));
    // Only an app folder is asked for its bundle.
    bool inApp = c.appPath != c.path;
    EXPECT_EQ(kernel->bundleAsked,
              inApp ? std::vector<std::string>{c.appPath} : std::vector<std::string>{});
  }
  // Without a path (a process of another user, or of the kernel) only the start is known.
  auto kernel = std::make_shared<ScriptedKernel>();
  kernel->addProc(0, 0, 0, "kernel_task", 1600000000);
  darwinSystem sys(kernel);
  procDetails d = sys.details(*sys.basic(0));
  EXPECT_EQ(d.path, "");
  EXPECT_EQ(d.appPath, "");
  EXPECT_EQ(d.start, startOf(1600000000));
}

TEST(DarwinSystem, ListLeavesOutWhatCannotBeRead) {
  auto kernel = std::make_shared<ScriptedKernel>();
  kernel->addProc(1, 0, 0, "launchd", 1600000000);
  kernel->addProc(300, 1, 501, "Safari", 1700000000);
  kernel->extraPids = {77};  // ended between the listing and the read
  darwinSystem sys(kernel);
  auto all = sys.list();
  ASSERT_TRUE(all) << all.error().message();
  std::set<int64_t> pids;
  for (const auto& b : *all) pids.insert(b.pid);
  EXPECT_EQ(pids, (std::set<int64_t>{1, 300}));

  kernel->pidsError = osErr(EPERM, "proc_listallpids");
  auto failed = sys.list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "procinfo: list processes: proc_listallpids: operation not permitted");
}

// A kernel with Safari (300, under launchd) holding a TCP connection and a UDP socket in
// the tables, and a helper (400) whose socket another process (301) created.
std::shared_ptr<ScriptedKernel> tablesKernel() {
  auto kernel = std::make_shared<ScriptedKernel>();
  kernel->addProc(1, 0, 0, "launchd", 1600000000, "/sbin/launchd");
  kernel->addProc(300, 1, 501, "Safari", 1700000000,
                  "/Applications/Safari.app/Contents/MacOS/Safari");
  kernel->addProc(400, 1, 501, "helper", 1700000100, "/usr/libexec/helper");
  kernel->bundles["/Applications/Safari.app"] = "com.apple.Safari";
  kernel->tables[kTCP] = rec::reply({
      rec::inpcb(rec::kV4, "192.168.1.5:50000", "93.184.216.34:443"),
      rec::xsocket(80, 501, 300, 0),
      rec::xtcpcb(4),
      rec::inpcb(rec::kV6, "[2001:db8::5]:50001", "[2001:db8::1]:443"),
      rec::xsocket(80, 501, 301, 400),  // last used by 301 (gone), on behalf of 400
      rec::xtcpcb(4),
  });
  kernel->tables[kUDP] = rec::reply({
      rec::inpcb(rec::kV4 | rec::kV6, "[::]:5353", ""),
      rec::xsocket(80, 501, 300, 0),
  });
  return kernel;
}

TEST(DarwinSystem, LookupsFromThePcblistTables) {
  ::orvo::testing::ManualClock clock;  // the first tables stay fresh
  auto kernel = tablesKernel();
  resolver r(std::make_shared<darwinSystem>(kernel));

  Lookup tcp = r.lookup(kTCP, ap("192.168.1.5:50000"), ap("93.184.216.34:443"));
  ASSERT_FALSE(tcp.err) << tcp.err.message();
  Info safari{300,
              1,
              "/Applications/Safari.app/Contents/MacOS/Safari",
              "Safari",
              "me",
              501,
              startOf(1700000000),
              "com.apple.Safari",
              "/Applications/Safari.app"};
  EXPECT_EQ(tcp.info, safari);

  // The effective process comes first; the last one, gone, is not needed.
  Lookup delegated = r.lookup(kTCP, ap("[2001:db8::5]:50001"), ap("[2001:db8::1]:443"));
  ASSERT_FALSE(delegated.err) << delegated.err.message();
  EXPECT_EQ(delegated.info.PID, 400);
  EXPECT_EQ(delegated.info.Path, "/usr/libexec/helper");

  // An IPv4 datagram to a dual-stack socket.
  Lookup udp = r.lookup(kUDP, ap("192.168.1.5:5353"), ap(""));
  ASSERT_FALSE(udp.err) << udp.err.message();
  EXPECT_EQ(udp.info, safari);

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
  auto kernel = tablesKernel();
  kernel->tableError = osErr(EPERM, "net.inet.tcp.pcblist_n");
  kernel->sockets[{300, 7}] =
      rec::fdinfo(6, 2, 2, rec::kV4, "192.168.1.5:50000", "93.184.216.34:443", 4);
  kernel->sockets[{400, 3}] = rec::fdinfo(17, 30, 1, rec::kV6, "[::1]:9000", "", 0);
  auto sys = std::make_shared<darwinSystem>(kernel);
  resolver r(sys);

  Lookup tcp = r.lookup(kTCP, ap("192.168.1.5:50000"), ap("93.184.216.34:443"));
  ASSERT_FALSE(tcp.err) << tcp.err.message();
  EXPECT_EQ(tcp.info.PID, 300);
  EXPECT_EQ(tcp.info.Bundle, "com.apple.Safari");
  EXPECT_TRUE(sys->fallbackOnly());

  Lookup udp = r.lookup(kUDP, ap("[::1]:9000"), ap("[::1]:40000"));
  ASSERT_FALSE(udp.err) << udp.err.message();
  EXPECT_EQ(udp.info.PID, 400);
  EXPECT_EQ(udp.info.UID, 501);
  // The tables were asked once, then never again.
  EXPECT_EQ(kernel->tableReads[kTCP], 1);
  EXPECT_EQ(kernel->tableReads[kUDP], 0);
}

TEST(DarwinSystem, OtherTableFailuresReachTheCaller) {
  ::orvo::testing::ManualClock clock;
  auto kernel = tablesKernel();
  kernel->tableError = osErr(EIO, "net.inet.tcp.pcblist_n");
  auto sys = std::make_shared<darwinSystem>(kernel);
  auto own = sys->owner(testing::makeQuery(kTCP, "192.168.1.5:50000", "93.184.216.34:443"));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(),
            "procinfo: pcblist_n tcp: net.inet.tcp.pcblist_n: input/output error");
  EXPECT_FALSE(sys->fallbackOnly());

  // A reply the parser refuses.
  kernel->tableError = {};
  kernel->tables[kUDP] = {1, 2, 3};
  own = sys->owner(testing::makeQuery(kUDP, "192.168.1.5:5353", ""));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "procinfo: pcblist_n: 3-byte reply is too short");
}

TEST(DarwinSystem, ElsewhereTheMacOSCallsSayTheyAreMissing) {
  if constexpr (base::kPlatform == "darwin") GTEST_SKIP() << "the calls are there";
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

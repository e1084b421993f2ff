// The resolver in front of a scripted system: lookups and their partial answers, the
// details and account caches, parent chains and the process list; each without a process
// watch and with one (the scripted system then reports its changes as a kernel would),
// and the basics kept under a watch through sequences of events.
#include "internal/procinfo/resolver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "internal/procinfo/helpers.hpp"
#include "support/manual_clock.hpp"

namespace orvo::internal::procinfo {
namespace {

using namespace std::chrono_literals;
using testing::ap;
using testing::waitUntil;
using kind = procEvent::kind;

base::Time at(int64_t seconds) { return base::Time(std::chrono::seconds(seconds)); }

// A process watch fed by the test (or by FakeSystem's changes).
class FakeWatch : public procWatch {
 public:
  explicit FakeWatch(bool users) : users_(users) {}
  base::Error drain(std::vector<procEvent>& out) override {
    std::lock_guard lock(mu_);
    out.insert(out.end(), queued_.begin(), queued_.end());
    queued_.clear();
    if (failure) out.push_back(procEvent{});
    return failure;
  }
  bool watch(int64_t pid) override {
    std::lock_guard lock(mu_);
    return !gone.contains(pid);
  }
  void forgetAll() override {
    std::lock_guard lock(mu_);
    ++forgets;
  }
  bool reportsUserChanges() const override { return users_; }

  void push(procEvent::kind what, int64_t pid, int64_t thread = 0) {
    std::lock_guard lock(mu_);
    queued_.push_back({what, pid, thread == 0 ? pid : thread});
  }

  // Set by the test.
  base::Error failure;
  std::set<int64_t> gone;  // pids that cannot be watched
  int forgets = 0;

 private:
  const bool users_;
  std::mutex mu_;
  std::vector<procEvent> queued_;
};

// A system scripted by the test. Details name the incarnation they were read for
// ("/bin/<comm>-<key>") unless the test sets them. With a kernel watch, its changes are
// reported there as the kernel reports them (a watch that misses user changes gets only
// execs and exits).
class FakeSystem : public system {
 public:
  base::Result<procBasic> basic(int64_t pid) override {
    std::function<void(int64_t)> hook;
    {
      std::lock_guard lock(mu_);
      ++basicCalls_;
      hook = onBasic;
    }
    base::Result<procBasic> got =
        base::fail(base::Error::Wrapping("procinfo: process gone", {ErrNotFound()}));
    {
      std::lock_guard lock(mu_);
      if (auto it = basicErrors.find(pid); it != basicErrors.end()) {
        got = base::fail(it->second);
      } else if (auto p = procs.find(pid); p != procs.end()) {
        got = p->second;
      }
    }
    if (hook) hook(pid);  // after the read: what it changes comes too late for this one
    return got;
  }

  procDetails details(const procBasic& b) override {
    std::function<void(const procBasic&)> hook;
    {
      std::lock_guard lock(mu_);
      ++detailsCalls_;
      hook = onDetails;
    }
    if (hook) hook(b);
    std::lock_guard lock(mu_);
    if (auto it = detailsOf.find(b.pid); it != detailsOf.end()) return it->second;
    procDetails d;
    d.path = "/bin/" + b.comm + "-" + std::to_string(b.key);
    d.name = b.comm + "-" + std::to_string(b.key);
    return d;
  }

  base::Result<std::vector<procBasic>> list() override {
    std::lock_guard lock(mu_);
    if (listError) return base::fail(listError);
    std::vector<procBasic> out;
    for (auto it = procs.rbegin(); it != procs.rend(); ++it) out.push_back(it->second);
    return out;  // highest pid first: the resolver sorts
  }

  base::Result<procinfo::owner> owner(const query& q) override {
    std::lock_guard lock(mu_);
    ++ownerCalls_;
    lastQuery = q.text();
    return answer;
  }

  std::optional<base::Result<procinfo::owner>> ownerAtOnce(const query&) override {
    std::lock_guard lock(mu_);
    if (!knownAtOnce) return std::nullopt;
    return answer;
  }

  std::string userName(int64_t uid) override {
    std::lock_guard lock(mu_);
    ++userCalls_;
    auto it = users.find(uid);
    return it == users.end() ? "" : it->second;
  }

  void add(int64_t pid, int64_t ppid, int64_t startSecs, std::string comm = "app",
           uint64_t key = 1, int64_t uid = 501) {
    std::lock_guard lock(mu_);
    procBasic b;
    b.pid = pid;
    b.ppid = ppid;
    b.uid = uid;
    b.start = startSecs == 0 ? base::kZeroTime : at(startSecs);
    b.key = key;
    b.comm = std::move(comm);
    if (kernel) {
      auto old = procs.find(pid);
      if (old == procs.end()) {
        if (kernel->reportsUserChanges()) kernel->push(kind::fork, pid);
      } else if (old->second.key != b.key) {
        kernel->push(kind::exit, pid);
        if (kernel->reportsUserChanges()) kernel->push(kind::fork, pid);
      } else {
        if (old->second.comm != b.comm) kernel->push(kind::exec, pid);
        if (old->second.uid != b.uid && kernel->reportsUserChanges()) kernel->push(kind::user, pid);
      }
    }
    procs[pid] = b;
  }
  void remove(int64_t pid) {
    std::lock_guard lock(mu_);
    procs.erase(pid);
    if (kernel) kernel->push(procEvent::kind::exit, pid);
  }
  int basicCalls() {
    std::lock_guard lock(mu_);
    return basicCalls_;
  }
  int detailsCalls() {
    std::lock_guard lock(mu_);
    return detailsCalls_;
  }
  int userCalls() {
    std::lock_guard lock(mu_);
    return userCalls_;
  }
  int ownerCalls() {
    std::lock_guard lock(mu_);
    return ownerCalls_;
  }

  // Set before the resolver runs.
  std::map<int64_t, procBasic> procs;
  std::map<int64_t, base::Error> basicErrors;
  std::map<int64_t, procDetails> detailsOf;
  std::map<int64_t, std::string> users{{0, "root"}, {501, "alice"}};
  base::Result<procinfo::owner> answer = procinfo::owner{};
  bool knownAtOnce = true;  // whether ownerAtOnce gives answer
  base::Error listError;
  std::function<void(const procBasic&)> onDetails;
  std::function<void(int64_t pid)> onBasic;
  std::string lastQuery;
  std::shared_ptr<FakeWatch> kernel;  // where changes are reported; none when null

 private:
  std::mutex mu_;
  int basicCalls_ = 0;
  int detailsCalls_ = 0;
  int userCalls_ = 0;
  int ownerCalls_ = 0;
};

// How the resolver under test learns of changes: not at all (it keeps no basics), from a
// watch that reports every change, or from one that misses user changes.
enum class watchMode { none, everyChange, noUsers };

std::shared_ptr<FakeWatch> kernelFor(watchMode m) {
  if (m == watchMode::none) return nullptr;
  return std::make_shared<FakeWatch>(m == watchMode::everyChange);
}

class ResolverTest : public ::testing::TestWithParam<watchMode> {
 protected:
  ResolverTest() { sys_->kernel = kernel_; }

  ::orvo::testing::ManualClock clock_;
  std::shared_ptr<FakeSystem> sys_ = std::make_shared<FakeSystem>();
  std::shared_ptr<FakeWatch> kernel_ = kernelFor(GetParam());
  resolver r_{sys_, kernel_};
};

INSTANTIATE_TEST_SUITE_P(Watch, ResolverTest,
                         ::testing::Values(watchMode::none, watchMode::everyChange,
                                           watchMode::noUsers),
                         [](const auto& p) {
                           switch (p.param) {
                             case watchMode::none:
                               return "Unwatched";
                             case watchMode::everyChange:
                               return "EveryChange";
                             case watchMode::noUsers:
                               return "NoUserChanges";
                           }
                           return "";
                         });

TEST(Query, NormalisesEndpointsAndTellsWildcards) {
  struct Case {
    proto p;
    std::string local, remote;
    std::string text;
    bool anyLocal, anyRemote;
  };
  const Case cases[] = {
      {kTCP, "127.0.0.1:8080", "10.0.0.1:443", "tcp 127.0.0.1:8080 -> 10.0.0.1:443", false,
       false},
      {kUDP, "0.0.0.0:53", "", "udp 0.0.0.0:53 -> *", true, true},
      {kUDP, "[::]:53", "10.0.0.1:0", "udp [::]:53 -> *", true, true},
      {kTCP, "[::ffff:192.0.2.1]:25", "[::ffff:192.0.2.9]:4000",
       "tcp 192.0.2.1:25 -> 192.0.2.9:4000", false, false},
      {kTCP, "[fe80::1%eth0]:22", "[fe80::2%eth0]:5000", "tcp [fe80::1]:22 -> [fe80::2]:5000",
       false, false},
      {1, "127.0.0.1:7", "", "proto(1) 127.0.0.1:7 -> *", false, true},
  };
  for (const Case& c : cases) {
    auto q = newQuery(c.p, ap(c.local), ap(c.remote));
    ASSERT_TRUE(q) << c.text;
    EXPECT_EQ(q->text(), c.text);
    EXPECT_EQ(q->anyLocal, c.anyLocal) << c.text;
    EXPECT_EQ(q->anyRemote, c.anyRemote) << c.text;
  }

  auto noPort = newQuery(kTCP, ap("[::ffff:127.0.0.1]:0"), ap("1.2.3.4:80"));
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(),
            "procinfo: procinfo: not found: local endpoint [::ffff:127.0.0.1]:0 has no port");
  EXPECT_TRUE(base::is(noPort.error(), ErrNotFound()));

  // Port 0 with no or a wildcard address is the empty endpoint.
  EXPECT_EQ(normAddrPort(*base::parseAddr("::"), 0), base::AddrPort());
  EXPECT_EQ(normAddrPort(base::Addr(), 0), base::AddrPort());
  EXPECT_EQ(normAddrPort(*base::parseAddr("10.0.0.1"), 0), ap("10.0.0.1:0"));
}

TEST(InfoJson, KeysAndOmissions) {
  Info full;
  full.PID = 42;
  full.PPID = 1;
  full.Path = "/Applications/Safari.app/Contents/MacOS/Safari";
  full.Name = "Safari";
  full.User = "alice";
  full.UID = 501;
  full.Start = base::Time(std::chrono::microseconds(1700000000123456));
  full.Bundle = "com.apple.Safari";
  full.AppPath = "/Applications/Safari.app";
  EXPECT_EQ(*base::json::encode(full),
            R"({"pid":42,"ppid":1,"path":"/Applications/Safari.app/Contents/MacOS/Safari",)"
            R"("name":"Safari","user":"alice","uid":501,"start":")" +
                base::formatRFC3339Nano(full.Start, base::Zone::Local) +
                R"(","bundle":"com.apple.Safari","appPath":"/Applications/Safari.app"})");

  Info bare;
  bare.Name = "kworker/0:1";  // root: uid 0 is written
  EXPECT_EQ(*base::json::encode(bare), R"({"pid":0,"ppid":0,"name":"kworker/0:1","uid":0})");
}

TEST_P(ResolverTest, LookupOutcomes) {
  sys_->add(300, 1, 1000, "curl");
  sys_->add(400, 1, 1000, "helper");
  sys_->add(500, 1, 1000, "locked");
  const base::Error tableError = base::Error::New("procinfo: sysctl net.inet.tcp.pcblist_n: x");
  const base::Error denied = base::Error::New("procinfo: process 500: operation not permitted");
  struct Case {
    const char* name;
    base::Result<owner> answer;
    std::map<int64_t, base::Error> basicErrors;
    int64_t wantPID;
    std::string wantPath;
    int64_t wantUID;
    std::string wantUser;
    std::string wantError;  // "" for none
  };
  auto own = [](int64_t pid, int64_t alt, int64_t uid) -> base::Result<owner> {
    return owner{pid, alt, uid};
  };
  const Case cases[] = {
      {"the owner", own(300, 0, 501), {}, 300, "/bin/curl-1", 501, "alice", ""},
      {"the owner gone, the second alive",
       own(999, 400, 501),
       {},
       400,
       "/bin/helper-1",
       501,
       "alice",
       ""},
      {"both gone",
       own(999, 998, 501),
       {},
       999,
       "",
       501,
       "alice",
       "procinfo: not found: the socket's process is unknown (process 999 has exited)"},
      {"no pid",
       own(0, 0, 0),
       {},
       0,
       "",
       0,
       "root",
       "procinfo: not found: the socket's process is unknown"},
      {"no pid, no uid",
       own(-1, 0, -1),
       {},
       -1,
       "",
       -1,
       "",
       "procinfo: not found: the socket's process is unknown"},
      {"no socket",
       base::fail(ErrNotFound()),
       {},
       0,
       "",
       0,
       "",
       "procinfo: no tcp 127.0.0.1:8080 -> *: procinfo: not found"},
      {"the table cannot be read", base::fail(tableError), {}, 0, "", 0, "", tableError.message()},
      {"the process cannot be read",
       own(500, 400, 501),
       {{500, denied}},
       0,
       "",
       0,
       "",
       denied.message()},
  };
  for (const Case& c : cases) {
    sys_->answer = c.answer;
    sys_->basicErrors = c.basicErrors;
    Lookup got = r_.lookup(kTCP, ap("127.0.0.1:8080"), ap(""));
    EXPECT_EQ(got.info.PID, c.wantPID) << c.name;
    EXPECT_EQ(got.info.Path, c.wantPath) << c.name;
    EXPECT_EQ(got.info.UID, c.wantUID) << c.name;
    EXPECT_EQ(got.info.User, c.wantUser) << c.name;
    EXPECT_EQ(got.err ? got.err.message() : "", c.wantError) << c.name;
    if (got.err && c.wantError.starts_with("procinfo: not found: the socket")) {
      EXPECT_TRUE(base::is(got.err, errUnknownProcess())) << c.name;
      EXPECT_TRUE(base::is(got.err, ErrNotFound())) << c.name;
    }
  }
  EXPECT_EQ(sys_->lastQuery, "tcp 127.0.0.1:8080 -> *");

  // An error that already says the process is unknown passes unchanged.
  sys_->answer = base::fail(errUnknownProcess());
  EXPECT_TRUE(r_.lookup(kUDP, ap("127.0.0.1:53"), ap("")).err.same(errUnknownProcess()));

  // Without a local port no table is read.
  const int before = sys_->ownerCalls();
  Lookup noPort = r_.lookup(kTCP, ap("127.0.0.1:0"), ap(""));
  EXPECT_TRUE(base::is(noPort.err, ErrNotFound()));
  EXPECT_EQ(sys_->ownerCalls(), before);
}

TEST_P(ResolverTest, DetailsAreFetchedOncePerIncarnationFor10Seconds) {
  sys_->add(300, 1, 1000, "curl", 7);
  sys_->answer = owner{300, 0, 501};
  auto look = [&] { return r_.lookup(kTCP, ap("127.0.0.1:8080"), ap("")).info; };
  EXPECT_EQ(look().Path, "/bin/curl-7");
  clock_.advance(9999ms);
  EXPECT_EQ(look().Path, "/bin/curl-7");
  EXPECT_EQ(sys_->detailsCalls(), 1);
  clock_.advance(1ms);  // 10 s after the fetch
  EXPECT_EQ(look().Path, "/bin/curl-7");
  EXPECT_EQ(sys_->detailsCalls(), 2);

  // The pid taken by another process (another key, or another name) never gets the old
  // process's details.
  sys_->add(300, 1, 1005, "curl", 8);
  EXPECT_EQ(look().Path, "/bin/curl-8");
  sys_->add(300, 1, 1005, "wget", 8);
  EXPECT_EQ(look().Path, "/bin/wget-8");
  EXPECT_EQ(sys_->detailsCalls(), 4);

  // The account name is asked once, an unknown one (empty) too.
  EXPECT_EQ(sys_->userCalls(), 1);
  EXPECT_EQ(r_.userName(77), "");
  EXPECT_EQ(r_.userName(77), "");
  EXPECT_EQ(sys_->userCalls(), 2);
}

TEST_P(ResolverTest, AssemblyFillsGapsFromTheOtherSide) {
  // No path: the short name, no app path, the account from the uid.
  sys_->add(10, 1, 1000, "kthreadd", 1, 0);
  sys_->detailsOf[10] = procDetails{};
  auto a = r_.process(10);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "kthreadd");
  EXPECT_EQ(a->Path, "");
  EXPECT_EQ(a->AppPath, "");
  EXPECT_EQ(a->User, "root");
  EXPECT_EQ(a->Start, at(1000));

  // The basics know no uid and no start: the details'; the app path defaults to the path.
  sys_->add(11, 1, 0, "tool", 1, -1);
  procDetails d;
  d.path = "/usr/bin/tool";
  d.name = "tool";
  d.uid = 501;
  d.start = at(2000);
  sys_->detailsOf[11] = d;
  auto b = r_.process(11);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->UID, 501);
  EXPECT_EQ(b->User, "alice");
  EXPECT_EQ(b->Start, at(2000));
  EXPECT_EQ(b->AppPath, "/usr/bin/tool");

  auto negative = r_.process(-5);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "procinfo: process -5: procinfo: not found");
}

TEST_P(ResolverTest, AncestorsNearestFirstWithinTheLimit) {
  // 100 -> 99 -> ... -> 2 -> 1, each started a second after its parent.
  for (int64_t pid = 1; pid <= 100; ++pid) sys_->add(pid, pid - 1, 1000 + pid);
  struct Case {
    int n;
    size_t want;
  };
  for (Case c : {Case{8, 8}, Case{1, 1}, Case{64, 64}, Case{0, 64}, Case{-3, 64}, Case{65, 64}}) {
    auto chain = r_.ancestors(100, c.n);
    ASSERT_EQ(chain.size(), c.want) << c.n;
    for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(chain[i].PID, 99 - int64_t(i));
  }
  EXPECT_EQ(r_.ancestors(3, 8).size(), 2u);  // 2, 1; the chain ends at pid 0

  // Stops: at a loop, at a parent younger than its child (a reused pid), at a parent that
  // cannot be read, at a process that is its own parent; nothing for an unknown pid.
  sys_->add(200, 201, 1000);
  sys_->add(201, 202, 999);
  sys_->add(202, 200, 998);
  EXPECT_EQ(r_.ancestors(200, 8).size(), 2u);
  sys_->add(300, 301, 1000);
  sys_->add(301, 302, 999);
  sys_->add(302, 1, 1001);  // started after 301
  EXPECT_EQ(r_.ancestors(300, 8).size(), 1u);
  sys_->add(400, 401, 1000);
  sys_->add(401, 402, 999);  // 402 does not exist
  EXPECT_EQ(r_.ancestors(400, 8).size(), 1u);
  sys_->add(500, 500, 1000);
  EXPECT_TRUE(r_.ancestors(500, 8).empty());
  EXPECT_TRUE(r_.ancestors(12345, 8).empty());
  // Unknown start times do not stop the chain.
  sys_->add(600, 601, 0);
  sys_->add(601, 1, 5000);
  EXPECT_EQ(r_.ancestors(600, 8).size(), 2u);
}

TEST_P(ResolverTest, ListIsSortedAndPrunesTheCache) {
  for (int64_t pid : {5, 3, 9, 7}) sys_->add(pid, 1, 1000, "p" + std::to_string(pid));
  auto all = r_.list();
  ASSERT_TRUE(all);
  std::vector<int64_t> pids;
  for (const Info& i : *all) pids.push_back(i.PID);
  EXPECT_EQ(pids, (std::vector<int64_t>{3, 5, 7, 9}));
  EXPECT_EQ((*all)[0].Path, "/bin/p3-1");
  EXPECT_EQ(r_.cachedDetails(), 4u);

  sys_->remove(5);
  sys_->remove(9);
  ASSERT_EQ(r_.list()->size(), 2u);
  EXPECT_EQ(r_.cachedDetails(), 2u);
  EXPECT_EQ(sys_->detailsCalls(), 4);  // the survivors came from the cache

  sys_->listError = base::Error::New("procinfo: sysctl kern.proc.all: x");
  auto failed = r_.list();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().same(sys_->listError));
}

TEST_P(ResolverTest, TheDetailsCacheIsBounded) {
  auto fill = [&](int64_t from, int64_t count) {
    for (int64_t pid = from; pid < from + count; ++pid) {
      procBasic b;
      b.pid = pid;
      b.key = 1;
      (void)r_.detailsFor(b);  // only the cache is looked at
    }
  };
  fill(1, 4096);
  EXPECT_EQ(r_.cachedDetails(), 4096u);
  // One more, all recently used: too many stay, so the cache is emptied.
  fill(5000, 1);
  EXPECT_EQ(r_.cachedDetails(), 0u);

  // Entries unused for more than 60 s leave first.
  fill(1, 4000);
  clock_.advance(61s);
  fill(10000, 97);
  EXPECT_EQ(r_.cachedDetails(), 97u);  // the 97th entry evicted the 4000 old ones

  // The account cache empties once past 1024 names.
  for (int64_t uid = 0; uid <= 1025; ++uid) (void)r_.userName(uid);
  const int calls = sys_->userCalls();
  (void)r_.userName(0);
  EXPECT_EQ(sys_->userCalls(), calls + 1);
}

// Two lookups of process 300 while its details fetch is held at a gate: the first makes
// the fetch, the second joins it; then the gate opens, and then (when given) the fetch
// throws. Their answers, in order.
std::pair<Info, Info> twoLookupsOfOneFetch(FakeSystem& sys, resolver& r, bool fetchThrows) {
  std::latch gate(1);
  sys.onDetails = [&gate, fetchThrows](const procBasic&) {
    gate.wait();
    if (fetchThrows) throw std::runtime_error("details crashed");
  };
  Info first;
  Info second;
  std::thread a([&] { first = *r.process(300); });
  waitUntil([&] { return sys.detailsCalls() == 1; });
  std::thread b([&] { second = *r.process(300); });
  waitUntil([&] { return r.waitingFor(300) == 1; });
  gate.count_down();
  a.join();
  b.join();
  sys.onDetails = nullptr;
  return {first, second};
}

TEST_P(ResolverTest, ConcurrentLookupsShareOneDetailsFetch) {
  sys_->add(300, 1, 1000, "curl", 7);
  auto [first, second] = twoLookupsOfOneFetch(*sys_, r_, false);
  EXPECT_EQ(first.Path, "/bin/curl-7");
  EXPECT_EQ(second, first);
  EXPECT_EQ(sys_->detailsCalls(), 1);
}

TEST_P(ResolverTest, AFetchThatThrowsStillReleasesItsWaiters) {
  sys_->add(300, 1, 1000, "curl", 7);
  base::LineLogger previous = base::setLogSink([](std::string_view) {});
  auto [first, second] = twoLookupsOfOneFetch(*sys_, r_, true);
  base::setLogSink(previous);
  // Both see empty details: the short name, no path.
  for (const Info* i : {&first, &second}) {
    EXPECT_EQ(i->Name, "curl");
    EXPECT_EQ(i->Path, "");
  }
  // Nothing was cached and nothing is pending: the next lookup fetches again.
  EXPECT_EQ(r_.cachedDetails(), 0u);
  EXPECT_EQ(r_.process(300)->Path, "/bin/curl-7");
  EXPECT_EQ(sys_->detailsCalls(), 2);
}

// A process and its parents as "pid name uid", the process first.
std::string describe(resolver& r, int64_t pid) {
  auto self = r.process(pid);
  if (!self) return self.error().message();
  std::string out = fmt::format("{} {} {}", self->PID, self->Name, self->UID);
  for (const Info& i : r.ancestors(pid, 8))
    out += fmt::format(" <- {} {} {}", i.PID, i.Name, i.UID);
  return out;
}

// Under a watch, the basics read once answer until an event says the process changed; each
// answer is the one a resolver without a watch gives.
// What the resolver answers at once (without a search, a details fetch or an unknown
// account name) is exactly what lookup and ancestors answer, or nothing; after any change
// it is nothing until a lookup has read the change.
TEST_P(ResolverTest, AtOnceAnswersAreTheLookupsOrNone) {
  struct Case {
    const char* name;
    std::function<void(FakeSystem&, resolver&, ::orvo::testing::ManualClock&)> change;
    bool known;       // the lookup of 400's socket answered at once after the change
    bool chainKnown;  // 400's parents answered at once after the change
  };
  const Case cases[] = {
      {"nothing changed", [](FakeSystem&, resolver&, auto&) {}, true, true},
      {"the system cannot tell the owner at once",
       [](FakeSystem& s, resolver&, auto&) { s.knownAtOnce = false; }, false, true},
      {"the details have aged 10 s", [](FakeSystem&, resolver&, auto& c) { c.advance(10s); }, false,
       false},
      {"the owner ran another program",
       [](FakeSystem& s, resolver&, auto&) { s.add(400, 300, 1002, "curl"); }, false, false},
      {"the parent's pid taken by a new process",
       [](FakeSystem& s, resolver&, auto&) {
         s.remove(300);
         s.add(300, 1, 1001, "shell", 2);
       },
       true, false},
      {"the socket's process has exited, its account known",
       [](FakeSystem& s, resolver&, auto&) {
         s.answer = owner{999, 0, 501};
       },
       true, true},
      {"the socket's process has exited, its account not yet asked",
       [](FakeSystem& s, resolver&, auto&) {
         s.answer = owner{999, 0, 77};
       },
       false, true},
      {"no socket", [](FakeSystem& s, resolver&, auto&) { s.answer = base::fail(ErrNotFound()); },
       true, true},
      {"asked while the details are being fetched",
       [](FakeSystem& s, resolver& r, auto& c) {
         c.advance(10s);
         // From within the fetch itself: waiting for it would never end.
         int asked = 0;
         s.onDetails = [&r, &asked](const procBasic& b) {
           if (b.pid != 400) return;
           ++asked;
           EXPECT_FALSE(r.lookupAtOnce(kTCP, ap("127.0.0.1:8080"), ap("")));
         };
         (void)r.lookup(kTCP, ap("127.0.0.1:8080"), ap(""));
         s.onDetails = nullptr;
         EXPECT_EQ(asked, 1);
       },
       true, false},  // 400's details fetched again, its parents' not
  };
  auto same = [](const Lookup& a, const Lookup& b) {
    EXPECT_EQ(a.info, b.info);
    EXPECT_EQ(a.err ? a.err.message() : "", b.err ? b.err.message() : "");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::orvo::testing::ManualClock clock;
    auto sys = std::make_shared<FakeSystem>();
    auto kernel = kernelFor(GetParam());
    sys->kernel = kernel;
    resolver r(sys, kernel);
    sys->add(1, 0, 900, "init", 1, 0);
    sys->add(300, 1, 1000, "shell");
    sys->add(400, 300, 1002, "app");
    sys->answer = owner{400, 0, 501};
    auto lookup = [&] { return r.lookup(kTCP, ap("127.0.0.1:8080"), ap("")); };
    auto atOnce = [&] { return r.lookupAtOnce(kTCP, ap("127.0.0.1:8080"), ap("")); };

    // Nothing read yet: nothing known, and nothing fetched to know it.
    EXPECT_FALSE(atOnce());
    EXPECT_FALSE(r.ancestorsAtOnce(400, 8));
    EXPECT_EQ(sys->detailsCalls(), 0);
    EXPECT_EQ(sys->userCalls(), 0);

    Lookup first = lookup();
    std::vector<Info> parents = r.ancestors(400, 8);
    ASSERT_EQ(parents.size(), 2u);
    std::optional<Lookup> known = atOnce();
    ASSERT_TRUE(known);
    same(*known, first);
    EXPECT_EQ(r.ancestorsAtOnce(400, 8), parents);

    c.change(*sys, r, clock);
    const int fetches = sys->detailsCalls();
    const int users = sys->userCalls();
    const int searches = sys->ownerCalls();
    known = atOnce();
    std::optional<std::vector<Info>> chain = r.ancestorsAtOnce(400, 8);
    EXPECT_EQ(known.has_value(), c.known);
    EXPECT_EQ(chain.has_value(), c.chainKnown);
    EXPECT_EQ(sys->detailsCalls(), fetches);
    EXPECT_EQ(sys->userCalls(), users);
    EXPECT_EQ(sys->ownerCalls(), searches);
    Lookup want = lookup();
    std::vector<Info> wantChain = r.ancestors(400, 8);
    if (known) same(*known, want);
    if (chain) {
      EXPECT_EQ(*chain, wantChain);
    }
    // Once the lookup has read the change, it is known at once, as the lookup gives it.
    EXPECT_EQ(r.ancestorsAtOnce(400, 8), wantChain);
    if (!sys->knownAtOnce) continue;
    known = atOnce();
    ASSERT_TRUE(known);
    same(*known, want);
  }
}

TEST(KeptBasics, EventSequences) {
  struct Case {
    const char* name;
    std::function<void(FakeSystem&, FakeWatch&, resolver&)> change;
    int64_t ask;
    std::string want;
    int reads;  // basics read for the answer
  };
  const Case cases[] = {
      {"nothing reported: nothing read", [](FakeSystem&, FakeWatch&, resolver&) {}, 400,
       "400 app-1 501 <- 300 shell-1 501 <- 1 init-1 0", 0},
      {"threads that start and end",
       [](FakeSystem&, FakeWatch& w, resolver&) {
         w.push(kind::fork, 400, 401);
         w.push(kind::exit, 400, 401);
       },
       400, "400 app-1 501 <- 300 shell-1 501 <- 1 init-1 0", 0},
      {"fork then exec",
       [](FakeSystem& s, FakeWatch& w, resolver& r) {
         s.add(500, 400, 1010, "app");
         w.push(kind::fork, 500);
         EXPECT_EQ(r.process(500)->Name, "app-1");
         s.add(500, 400, 1010, "curl");
         w.push(kind::exec, 500);
       },
       500, "500 curl-1 501 <- 400 app-1 501 <- 300 shell-1 501 <- 1 init-1 0", 1},
      {"an exec that keeps the name",
       [](FakeSystem& s, FakeWatch& w, resolver&) {
         procDetails d;
         d.path = "/usr/bin/app";
         d.name = "app-new";
         s.detailsOf[400] = d;
         w.push(kind::exec, 400);
       },
       400, "400 app-new 501 <- 300 shell-1 501 <- 1 init-1 0", 1},
      {"exit then pid reuse",
       [](FakeSystem& s, FakeWatch& w, resolver&) {
         s.remove(400);
         w.push(kind::exit, 400);
         s.add(400, 1, 1020, "other", 2);
         w.push(kind::fork, 400);
       },
       400, "400 other-2 501 <- 1 init-1 0", 1},
      {"pid reuse reported only by the new process",
       [](FakeSystem& s, FakeWatch& w, resolver&) {
         s.add(400, 1, 1020, "other", 2);
         w.push(kind::fork, 400);
       },
       400, "400 other-2 501 <- 1 init-1 0", 1},
      {"user change of a parent",
       [](FakeSystem& s, FakeWatch& w, resolver&) {
         s.add(300, 1, 1000, "shell", 1, 0);
         w.push(kind::user, 300);
       },
       400, "400 app-1 501 <- 300 shell-1 0 <- 1 init-1 0", 1},
      {"a rename",
       [](FakeSystem& s, FakeWatch& w, resolver&) {
         s.add(400, 300, 1002, "renamed");
         w.push(kind::name, 400);
       },
       400, "400 renamed-1 501 <- 300 shell-1 501 <- 1 init-1 0", 1},
      {"a parent ends: its child has another parent",
       [](FakeSystem& s, FakeWatch& w, resolver&) {
         s.remove(300);
         s.add(400, 1, 1002, "app");  // the kernel reports no event for the child
         w.push(kind::exit, 300);
       },
       400, "400 app-1 501 <- 1 init-1 0", 1},
      {"lost events: all read afresh",
       [](FakeSystem& s, FakeWatch& w, resolver&) {
         s.add(300, 1, 1000, "shell", 1, 0);
         w.push(kind::lost, 0);
       },
       400, "400 app-1 501 <- 300 shell-1 0 <- 1 init-1 0", 3},
      {"a read that an event overtook is not kept",
       [](FakeSystem& s, FakeWatch& w, resolver& r) {
         w.push(kind::user, 400);  // 400 is read again below
         bool once = true;
         s.onBasic = [&s, &w, &r, once](int64_t pid) mutable {
           if (pid != 400 || !std::exchange(once, false)) return;
           s.add(400, 300, 1002, "late");
           w.push(kind::exec, 400);
           (void)r.process(1);  // another lookup applies the exec meanwhile
         };
         EXPECT_EQ(r.process(400)->Name, "app-1");
         s.onBasic = nullptr;
       },
       400, "400 late-1 501 <- 300 shell-1 501 <- 1 init-1 0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::orvo::testing::ManualClock clock;
    auto sys = std::make_shared<FakeSystem>();
    auto watch = std::make_shared<FakeWatch>(true);
    resolver r(sys, watch);
    sys->add(1, 0, 900, "init", 1, 0);
    sys->add(300, 1, 1000, "shell");
    sys->add(400, 300, 1002, "app");
    ASSERT_EQ(describe(r, 400), "400 app-1 501 <- 300 shell-1 501 <- 1 init-1 0");
    EXPECT_EQ(r.keptBasics(), 3u);
    c.change(*sys, *watch, r);
    const int before = sys->basicCalls();
    EXPECT_EQ(describe(r, c.ask), c.want);
    EXPECT_EQ(sys->basicCalls() - before, c.reads);
    resolver unwatched(sys);
    EXPECT_EQ(describe(unwatched, c.ask), c.want);
    EXPECT_TRUE(r.watching());
  }
}

// A watch that fails empties the cache for good: every later answer is read afresh.
// A resolver under a fake watch, with process 400 and its parent 300 read once.
struct WatchedPair {
  explicit WatchedPair(bool users) : watch(std::make_shared<FakeWatch>(users)) {
    sys->add(300, 1, 1000, "shell");
    sys->add(400, 300, 1002, "app");
    EXPECT_EQ(describe(r, 400), "400 app-1 501 <- 300 shell-1 501");
  }
  ::orvo::testing::ManualClock clock;
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  std::shared_ptr<FakeWatch> watch;
  resolver r{sys, watch};
};

TEST(KeptBasics, AFailedWatchStopsKeeping) {
  WatchedPair p(true);
  auto& [clock, sys, watch, r] = p;
  watch->failure = base::Error::New("procinfo: process events: receive: no buffer space");
  sys->add(300, 1, 1000, "shell", 1, 0);  // unreported
  base::LineLogger previous = base::setLogSink([](std::string_view) {});
  EXPECT_EQ(describe(r, 400), "400 app-1 501 <- 300 shell-1 0");
  base::setLogSink(previous);
  EXPECT_FALSE(r.watching());
  EXPECT_EQ(r.keptBasics(), 0u);
  const int before = sys->basicCalls();
  EXPECT_EQ(describe(r, 400), "400 app-1 501 <- 300 shell-1 0");
  EXPECT_EQ(sys->basicCalls() - before, 4);  // both processes, by process() and ancestors()
}

// A watch blind to user changes: what is kept is confirmed on every use, and a pid it
// cannot watch (the process has gone) is never kept.
TEST(KeptBasics, AWatchBlindToUsersConfirms) {
  WatchedPair p(false);
  auto& [clock, sys, watch, r] = p;
  sys->add(300, 1, 1000, "shell", 1, 0);  // no event
  EXPECT_EQ(describe(r, 400), "400 app-1 501 <- 300 shell-1 0");
  EXPECT_EQ(r.keptBasics(), 2u);

  watch->gone.insert(500);
  sys->add(500, 1, 1003, "brief");
  EXPECT_TRUE(r.process(500));
  EXPECT_EQ(r.keptBasics(), 2u);
}

TEST(KeptBasics, AreBounded) {
  ::orvo::testing::ManualClock clock;
  auto sys = std::make_shared<FakeSystem>();
  auto watch = std::make_shared<FakeWatch>(true);
  resolver r(sys, watch);
  const auto max = static_cast<int64_t>(resolver::kMaxBasics);
  for (int64_t pid = 2; pid < max + 2; ++pid) sys->add(pid, 1, 1000);
  for (int64_t pid = 2; pid < max + 2; ++pid) ASSERT_TRUE(r.process(pid));
  EXPECT_EQ(r.keptBasics(), resolver::kMaxBasics);
  // One more, all recently used: none may go by age, so all go.
  sys->add(max + 2, 1, 1000);
  ASSERT_TRUE(r.process(max + 2));
  EXPECT_EQ(r.keptBasics(), 0u);
  EXPECT_EQ(watch->forgets, 1);
  // Those unused for more than 60 s go first.
  for (int64_t pid = 2; pid < 1002; ++pid) ASSERT_TRUE(r.process(pid));
  clock.advance(std::chrono::seconds(61));
  for (int64_t pid = 1002; pid < max + 3; ++pid) ASSERT_TRUE(r.process(pid));
  EXPECT_EQ(r.keptBasics(), static_cast<size_t>(max + 1 - 1000));
}

}  // namespace
}  // namespace orvo::internal::procinfo

// The resolver in front of a scripted system: lookups and their partial answers, the
// details and account caches, parent chains and the process list.
#include "internal/procinfo/resolver.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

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

base::Time at(int64_t seconds) { return base::Time(std::chrono::seconds(seconds)); }

// A system scripted by the test. Details name the incarnation they were read for
// ("/bin/<comm>-<key>") unless the test sets them.
class FakeSystem : public system {
 public:
  base::Result<procBasic> basic(int64_t pid) override {
    std::lock_guard lock(mu_);
    if (auto it = basicErrors.find(pid); it != basicErrors.end()) return base::fail(it->second);
    auto it = procs.find(pid);
    if (it == procs.end()) {
      return base::fail(base::Error::Wrapping("procinfo: process gone", {ErrNotFound()}));
    }
    return it->second;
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
    procs[pid] = b;
  }
  void remove(int64_t pid) {
    std::lock_guard lock(mu_);
    procs.erase(pid);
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
  base::Error listError;
  std::function<void(const procBasic&)> onDetails;
  std::string lastQuery;

 private:
  std::mutex mu_;
  int detailsCalls_ = 0;
  int userCalls_ = 0;
  int ownerCalls_ = 0;
};

class ResolverTest : public ::testing::Test {
 protected:
  ::orvo::testing::ManualClock clock_;
  std::shared_ptr<FakeSystem> sys_ = std::make_shared<FakeSystem>();
  resolver r_{sys_};
};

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

TEST_F(ResolverTest, LookupOutcomes) {
  sys_->add(300, 1, 1000, "curl");
  sys_->add(400, 1, 1000, "helper");
  const base::Error tableError = base::Error::New("procinfo: sysctl net.inet.tcp.pcblist_n: x");
  const base::Error denied = base::Error::New("procinfo: process 300: operation not permitted");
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
      {"the owner gone, the second alive", own(999, 400, 501), {}, 400, "/bin/helper-1", 501,
       "alice", ""},
      {"both gone", own(999, 998, 501), {}, 999, "", 501, "alice",
       "procinfo: not found: the socket's process is unknown (process 999 has exited)"},
      {"no pid", own(0, 0, 0), {}, 0, "", 0, "root",
       "procinfo: not found: the socket's process is unknown"},
      {"no pid, no uid", own(-1, 0, -1), {}, -1, "", -1, "",
       "procinfo: not found: the socket's process is unknown"},
      {"no socket", base::fail(ErrNotFound()), {}, 0, "", 0, "",
       "procinfo: no tcp 127.0.0.1:8080 -> *: procinfo: not found"},
      {"the table cannot be read", base::fail(tableError), {}, 0, "", 0, "", tableError.message()},
      {"the process cannot be read", own(300, 400, 501), {{300, denied}}, 0, "", 0, "",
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

TEST_F(ResolverTest, DetailsAreFetchedOncePerIncarnationFor10Seconds) {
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

TEST_F(ResolverTest, AssemblyFillsGapsFromTheOtherSide) {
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

TEST_F(ResolverTest, AncestorsNearestFirstWithinTheLimit) {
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

TEST_F(ResolverTest, ListIsSortedAndPrunesTheCache) {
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

TEST_F(ResolverTest, TheDetailsCacheIsBounded) {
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

TEST_F(ResolverTest, ConcurrentLookupsShareOneDetailsFetch) {
  sys_->add(300, 1, 1000, "curl", 7);
  auto [first, second] = twoLookupsOfOneFetch(*sys_, r_, false);
  EXPECT_EQ(first.Path, "/bin/curl-7");
  EXPECT_EQ(second, first);
  EXPECT_EQ(sys_->detailsCalls(), 1);
}

TEST_F(ResolverTest, AFetchThatThrowsStillReleasesItsWaiters) {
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

}  // namespace
}  // namespace orvo::internal::procinfo

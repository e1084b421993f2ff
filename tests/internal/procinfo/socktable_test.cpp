// The search for a socket's entry, and the shared, spaced table fetches in front of it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/procinfo/helpers.hpp"
#include "internal/procinfo/socktable.hpp"
#include "support/manual_clock.hpp"

namespace orvo::internal::procinfo {
namespace {

using namespace std::chrono_literals;
using testing::entry;
using testing::makeQuery;
using testing::waitUntil;

TEST(Score, WeighsRemoteThenLocalThenStateThenProcess) {
  struct Case {
    const char* name;
    query q;
    sockEntry e;
    int want;
  };
  const query conn = makeQuery(kTCP, "127.0.0.1:8080", "127.0.0.1:50000");
  const query anyV4 = makeQuery(kTCP, "127.0.0.1:8080", "");
  const query mdns = makeQuery(kUDP, "192.168.1.5:5353", "224.0.0.251:5353");
  const Case cases[] = {
      {"established socket", conn,
       entry(kTCP, "127.0.0.1:8080", "127.0.0.1:50000", kStateEstablished, 11), 2331},
      {"listener on 0.0.0.0", conn, entry(kTCP, "0.0.0.0:8080", "", kStateListen, 10), 1211},
      {"listener without a pid", conn, entry(kTCP, "0.0.0.0:8080", "", kStateListen, 0), 1210},
      {"time-wait", conn,
       entry(kTCP, "127.0.0.1:8080", "127.0.0.1:50000", kStateTimeWait, 0), 2300},
      {"closing", conn, entry(kTCP, "127.0.0.1:8080", "127.0.0.1:50000", kStateClosing, 3),
       2321},
      {"connected to another peer", conn,
       entry(kTCP, "127.0.0.1:8080", "127.0.0.1:50001", kStateEstablished, 11), -1},
      {"dual-stack listener on ::", anyV4, entry(kTCP, "[::]:8080", "", kStateListen, 5, true),
       1111},
      {"IPv6-only listener on ::", anyV4, entry(kTCP, "[::]:8080", "", kStateListen, 5), -1},
      {"IPv4 listener for an IPv6 query", makeQuery(kTCP, "[::1]:8080", ""),
       entry(kTCP, "0.0.0.0:8080", "", kStateListen, 5), -1},
      {"IPv6 wildcard for an IPv6 query", makeQuery(kTCP, "[::1]:8080", ""),
       entry(kTCP, "[::]:8080", "", kStateListen, 5), 1211},
      {"IPv4-mapped entry is the IPv4 address", anyV4,
       entry(kTCP, "[::ffff:127.0.0.1]:8080", "", kStateListen, 5), 1311},
      {"unconnected UDP socket on 0.0.0.0", mdns, entry(kUDP, "0.0.0.0:5353", "", 0, 7), 1211},
      {"UDP socket bound to another address", mdns, entry(kUDP, "10.0.0.2:5353", "", 0, 7), -1},
      {"any local address, specific entry", makeQuery(kUDP, "0.0.0.0:5353", ""),
       entry(kUDP, "10.0.0.2:5353", "", 0, 7), 1111},
      {"any local address, wildcard entry", makeQuery(kUDP, "[::]:5353", ""),
       entry(kUDP, "0.0.0.0:5353", "", 0, 7), 1211},
      {"other protocol", mdns, entry(kTCP, "0.0.0.0:5353", "", kStateListen, 7), -1},
      {"other port", mdns, entry(kUDP, "0.0.0.0:5354", "", 0, 7), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(score(c.q, c.e), c.want) << c.name;

  // The process weight counts a second process, and an inode that names one.
  sockEntry alt = entry(kTCP, "0.0.0.0:8080", "", kStateListen, 0);
  alt.altPID = 9;
  EXPECT_EQ(score(conn, alt), 1211);
  sockEntry byInode = entry(kTCP, "0.0.0.0:8080", "", kStateListen, 0);
  byInode.inode = 4242;
  EXPECT_EQ(score(conn, byInode), 1211);
}

TEST(SockTable, FindsTheBestEntryOnThePort) {
  sockTable t = newSockTable(
      {
          entry(kTCP, "0.0.0.0:8080", "", kStateListen, 10),
          entry(kUDP, "0.0.0.0:53", "", 0, 2),
          entry(kTCP, "127.0.0.1:8081", "", kStateListen, 3),
          entry(kTCP, "127.0.0.1:8080", "127.0.0.1:50001", kStateTimeWait, 0),
          entry(kTCP, "127.0.0.1:8080", "127.0.0.1:50000", kStateEstablished, 11),
          entry(kTCP, "127.0.0.1:80", "", kStateListen, 4),
          entry(kUDP, "10.0.0.2:5353", "", 0, 20),
          entry(kTCP, "127.0.0.1:9090", "127.0.0.1:40000", kStateTimeWait, 0),
          entry(kTCP, "127.0.0.1:9090", "", kStateListen, 90),
      },
      base::TimePoint());

  struct Case {
    query q;
    int32_t want;  // -1: nothing matches
  };
  const Case cases[] = {
      {makeQuery(kTCP, "127.0.0.1:8080", "127.0.0.1:50000"), 11},
      // The exact remote of the earlier connection outweighs the listener.
      {makeQuery(kTCP, "127.0.0.1:8080", "127.0.0.1:50001"), 0},
      {makeQuery(kTCP, "127.0.0.1:8080", "127.0.0.1:50002"), 10},
      // With the same remote and local weights, listening beats time-wait.
      {makeQuery(kTCP, "127.0.0.1:9090", ""), 90},
      {makeQuery(kTCP, "127.0.0.1:8081", ""), 3},
      {makeQuery(kTCP, "127.0.0.1:80", ""), 4},
      {makeQuery(kTCP, "127.0.0.1:81", ""), -1},
      {makeQuery(kTCP, "127.0.0.1:53", ""), -1},
      {makeQuery(kUDP, "127.0.0.1:53", ""), 2},
      // The socket bound to 10.0.0.2 is someone else's: it is not blamed.
      {makeQuery(kUDP, "192.168.1.5:5353", ""), -1},
      {makeQuery(kUDP, "10.0.0.2:5353", ""), 20},
  };
  for (const Case& c : cases) {
    auto found = t.find(c.q);
    EXPECT_EQ(found ? found->pid : -1, c.want) << c.q.text();
  }
}

// A table source scripted by the test: each fetch records when it began and returns the
// entries it is given, optionally advancing the clock (the fetch's duration) or waiting at
// a gate.
class ScriptedSource {
 public:
  explicit ScriptedSource(::orvo::testing::ManualClock& clock) : clock_(clock) {}

  base::Result<std::vector<sockEntry>> operator()() {
    std::unique_lock lock(mu_);
    begins_.push_back(clock_.now());
    auto* gate = gate_;
    gate_ = nullptr;
    auto d = duration_;
    auto result = next_;
    bool fail = throw_;
    lock.unlock();
    if (gate != nullptr) gate->wait();
    clock_.advance(d);
    if (fail) throw std::runtime_error("table reader crashed");
    return result;
  }

  void serve(std::vector<sockEntry> entries) {
    std::lock_guard lock(mu_);
    next_ = std::move(entries);
  }
  void failWith(base::Error err) {
    std::lock_guard lock(mu_);
    next_ = base::fail(std::move(err));
  }
  void throwNext(bool on) {
    std::lock_guard lock(mu_);
    throw_ = on;
  }
  void takes(base::Duration d) {
    std::lock_guard lock(mu_);
    duration_ = d;
  }
  // The next fetch waits until the latch is released.
  void holdNext(std::latch* gate) {
    std::lock_guard lock(mu_);
    gate_ = gate;
  }
  std::vector<base::TimePoint> begins() const {
    std::lock_guard lock(mu_);
    return begins_;
  }
  size_t fetches() const { return begins().size(); }

 private:
  ::orvo::testing::ManualClock& clock_;
  mutable std::mutex mu_;
  base::Result<std::vector<sockEntry>> next_ = std::vector<sockEntry>{};
  base::Duration duration_{};
  std::latch* gate_ = nullptr;
  bool throw_ = false;
  std::vector<base::TimePoint> begins_;
};

// The fixture's cache sleeps by moving the manual clock, and remembers how long.
class TableCacheTest : public ::testing::Test {
 protected:
  tableCache::Fetch fetch() {
    return [this] { return source_(); };
  }
  tableCache::Sleep sleep() {
    return [this](base::Duration d) {
      {
        std::lock_guard lock(mu_);
        slept_.push_back(d);
      }
      clock_.advance(d);
    };
  }
  std::vector<base::Duration> slept() {
    std::lock_guard lock(mu_);
    return slept_;
  }

  ::orvo::testing::ManualClock clock_;
  ScriptedSource source_{clock_};
  std::mutex mu_;
  std::vector<base::Duration> slept_;
  const sockEntry web_ = entry(kTCP, "0.0.0.0:80", "", kStateListen, 80);
  const sockEntry dns_ = entry(kTCP, "0.0.0.0:53", "", kStateListen, 53);
  const query webQ_ = makeQuery(kTCP, "127.0.0.1:80", "");
  const query dnsQ_ = makeQuery(kTCP, "127.0.0.1:53", "");
};

TEST_F(TableCacheTest, AFreshTableAnswersHitsWithoutARead) {
  tableCache cache(fetch(), sleep());
  source_.serve({web_});
  ASSERT_EQ(cache.find(webQ_)->pid, 80);
  EXPECT_EQ(source_.fetches(), 1u);

  clock_.advance(150ms);  // still fresh
  ASSERT_EQ(cache.find(webQ_)->pid, 80);
  EXPECT_EQ(source_.fetches(), 1u);

  // A miss on a fresh table reads again: the socket may be newer than the table.
  source_.serve({web_, dns_});
  ASSERT_EQ(cache.find(dnsQ_)->pid, 53);
  EXPECT_EQ(source_.fetches(), 2u);

  clock_.advance(151ms);  // stale: even a hit reads again
  ASSERT_EQ(cache.find(webQ_)->pid, 80);
  EXPECT_EQ(source_.fetches(), 3u);
  EXPECT_EQ(cache.tables(), 3u);
  EXPECT_TRUE(slept().empty());
}

TEST_F(TableCacheTest, ConcurrentMissesShareOneFetch) {
  tableCache cache(fetch(), sleep());
  source_.serve({web_, dns_});
  std::latch gate(1);
  source_.holdNext(&gate);

  std::vector<std::thread> lookups;
  std::vector<int32_t> pids(8, -1);
  lookups.emplace_back([&] { pids[0] = cache.find(webQ_)->pid; });
  waitUntil([&] { return source_.fetches() == 1; });  // the first lookup reads
  for (size_t i = 1; i < pids.size(); ++i) {
    lookups.emplace_back([&, i] { pids[i] = cache.find(i % 2 == 0 ? webQ_ : dnsQ_)->pid; });
  }
  waitUntil([&] { return cache.waiting() == 7; });
  gate.count_down();
  for (auto& t : lookups) t.join();
  EXPECT_EQ(pids, (std::vector<int32_t>{80, 53, 80, 53, 80, 53, 80, 53}));
  EXPECT_EQ(source_.fetches(), 1u);
}

// Lookups let go together at one instant: a lookup that looked at the table just before the
// first fetch stored it, and asks for a fetch just after that one ended, takes its table
// (it began no earlier than the lookup) instead of reading again after the least gap. Many
// rounds, so that the lookups meet the fetch's end at every point.
TEST_F(TableCacheTest, LookupsOfOneInstantShareOneTable) {
  tableCache cache(fetch(), sleep());
  source_.serve({web_, dns_});
  constexpr int kRounds = 200, kLookups = 16;
  for (int round = 1; round <= kRounds; ++round) {
    clock_.advance(1s);  // the last round's table is stale
    std::latch go(kLookups);
    std::atomic<int> found{0};
    std::vector<std::thread> lookups;
    for (int i = 0; i < kLookups; ++i) {
      lookups.emplace_back([&, i] {
        go.arrive_and_wait();
        auto got = cache.find(i % 2 == 0 ? webQ_ : dnsQ_);
        if (got && got->pid == (i % 2 == 0 ? 80 : 53)) ++found;
      });
    }
    for (auto& t : lookups) t.join();
    ASSERT_EQ(found, kLookups) << "round " << round;
    ASSERT_EQ(source_.fetches(), static_cast<size_t>(round)) << "round " << round;
  }
  EXPECT_TRUE(slept().empty());
}

TEST_F(TableCacheTest, AJoinedFetchThatBeganEarlierIsFollowedByExactlyOneMore) {
  tableCache cache(fetch(), sleep());
  source_.serve({web_});
  std::latch gate(1);
  source_.holdNext(&gate);
  std::thread first([&] { EXPECT_EQ(cache.find(webQ_)->pid, 80); });
  waitUntil([&] { return source_.fetches() == 1; });

  // This lookup begins 1 ms after the fetch was scheduled, so that fetch may have missed
  // its socket; after it, one more fetch is made, and no third.
  clock_.advance(1ms);
  base::Result<sockEntry> second = base::fail(base::Error());
  std::thread late([&] { second = cache.find(dnsQ_); });
  waitUntil([&] { return cache.waiting() == 1; });
  gate.count_down();
  first.join();
  late.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::is(second.error(), ErrNotFound()));
  EXPECT_EQ(source_.fetches(), 2u);
  // The second fetch waited for the least gap after the first (which took 1 ms).
  EXPECT_EQ(slept(), std::vector<base::Duration>{4ms});

  // When that one more fetch has the socket, it is found.
  clock_.advance(1s);
  source_.serve({web_});
  std::latch gate2(1);
  source_.holdNext(&gate2);
  std::thread third([&] { EXPECT_EQ(cache.find(webQ_)->pid, 80); });
  waitUntil([&] { return source_.fetches() == 3; });
  clock_.advance(1ms);
  base::Result<sockEntry> fourth = base::fail(base::Error());
  std::thread later([&] { fourth = cache.find(dnsQ_); });
  waitUntil([&] { return cache.waiting() == 1; });
  source_.serve({web_, dns_});
  gate2.count_down();
  third.join();
  later.join();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->pid, 53);
  EXPECT_EQ(source_.fetches(), 4u);
}

TEST_F(TableCacheTest, FetchesStartFourTimesTheirDurationApartAndAtLeast5ms) {
  tableCache cache(fetch(), sleep());
  source_.takes(20ms);
  const base::TimePoint t0 = clock_.now();
  EXPECT_FALSE(cache.find(webQ_));  // reads from t0 to t0 + 20 ms
  EXPECT_FALSE(cache.find(webQ_));  // waits until t0 + 80 ms
  EXPECT_EQ(source_.begins(), (std::vector<base::TimePoint>{t0, t0 + 80ms}));
  EXPECT_EQ(slept(), std::vector<base::Duration>{60ms});

  // A read that takes no time still spaces the next by 5 ms.
  source_.takes(0ms);
  clock_.advance(1s);
  const base::TimePoint t1 = clock_.now();
  EXPECT_FALSE(cache.find(webQ_));
  EXPECT_FALSE(cache.find(webQ_));
  auto begins = source_.begins();
  ASSERT_EQ(begins.size(), 4u);
  EXPECT_EQ(begins[2], t1);
  EXPECT_EQ(begins[3], t1 + 5ms);
}

TEST_F(TableCacheTest, AFailedFetchKeepsTheTableAndAnAbortedOneReleasesItsWaiters) {
  tableCache cache(fetch(), sleep());
  source_.serve({web_});
  ASSERT_TRUE(cache.find(webQ_));

  // A read error reaches the lookup; the good table still answers its hits.
  const base::Error broken = base::Error::New("procinfo: pcblist_n: bad header length 3");
  source_.failWith(broken);
  clock_.advance(10ms);
  auto miss = cache.find(dnsQ_);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().same(broken));
  EXPECT_EQ(cache.find(webQ_)->pid, 80);
  EXPECT_EQ(source_.fetches(), 2u);

  // A fetch that throws ends for everyone with errTableReadAborted.
  clock_.advance(1s);
  source_.throwNext(true);
  std::latch gate(1);
  source_.holdNext(&gate);
  base::Result<sockEntry> performer = base::fail(base::Error());
  base::Result<sockEntry> waiter = base::fail(base::Error());
  std::thread a([&] { performer = cache.find(webQ_); });
  waitUntil([&] { return source_.fetches() == 3; });
  std::thread b([&] { waiter = cache.find(webQ_); });
  waitUntil([&] { return cache.waiting() == 1; });
  gate.count_down();
  a.join();
  b.join();
  for (const auto* r : {&performer, &waiter}) {
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().same(errTableReadAborted()));
  }

  // The call was cleared: the next lookup reads again.
  source_.throwNext(false);
  source_.serve({web_});
  clock_.advance(1s);
  EXPECT_EQ(cache.find(webQ_)->pid, 80);
  EXPECT_EQ(source_.fetches(), 4u);
}

TEST(SockTables, ARefusedTableTurnsEveryLookupToTheFallbackForGood) {
  ::orvo::testing::ManualClock clock;
  struct Case {
    const char* name;
    base::Error tcpError;
    bool switches;
  };
  const Case cases[] = {
      {"EPERM", base::osError({EPERM, boost::system::system_category()}, "procinfo: sysctl x"),
       true},
      {"EACCES", base::osError({EACCES, boost::system::system_category()}, "procinfo: sysctl x"),
       true},
      {"EIO", base::osError({EIO, boost::system::system_category()}, "procinfo: sysctl x"),
       false},
      {"a malformed reply", base::Error::New("procinfo: pcblist_n: bad header length 3"), false},
  };
  for (const Case& c : cases) {
    int tcpReads = 0;
    int udpReads = 0;
    int fallbackReads = 0;
    sockTables tables(
        [&]() -> base::Result<std::vector<sockEntry>> {
          ++tcpReads;
          return base::fail(c.tcpError);
        },
        [&]() -> base::Result<std::vector<sockEntry>> {
          ++udpReads;
          return std::vector<sockEntry>{entry(kUDP, "0.0.0.0:53", "", 0, 1)};
        },
        [&]() -> base::Result<std::vector<sockEntry>> {
          ++fallbackReads;
          return std::vector<sockEntry>{entry(kTCP, "0.0.0.0:80", "", kStateListen, 2),
                                        entry(kUDP, "0.0.0.0:53", "", 0, 3)};
        });
    auto tcp = tables.find(makeQuery(kTCP, "127.0.0.1:80", ""));
    auto udp = tables.find(makeQuery(kUDP, "127.0.0.1:53", ""));
    EXPECT_EQ(tables.fallbackOnly(), c.switches) << c.name;
    if (c.switches) {
      // The lookup that met the refusal is answered from the fallback; UDP does not even
      // try its own table.
      ASSERT_TRUE(tcp) << c.name;
      EXPECT_EQ(tcp->pid, 2);
      ASSERT_TRUE(udp);
      EXPECT_EQ(udp->pid, 3);
      EXPECT_EQ(udpReads, 0);
      EXPECT_EQ(fallbackReads, 1);  // the second lookup hit the fresh fallback table
      clock.advance(1s);
      EXPECT_TRUE(tables.find(makeQuery(kTCP, "127.0.0.1:80", "")));
      EXPECT_EQ(tcpReads, 1) << c.name;
    } else {
      ASSERT_FALSE(tcp) << c.name;
      EXPECT_TRUE(tcp.error().same(c.tcpError));
      ASSERT_TRUE(udp);
      EXPECT_EQ(udp->pid, 1);
      EXPECT_EQ(fallbackReads, 0);
    }
  }
}

}  // namespace
}  // namespace orvo::internal::procinfo

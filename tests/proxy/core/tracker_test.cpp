/*
 * Tests the connection tracker and the log. Rows are opened with Open, changed through update,
 * addUp and addDown, and closed with Finish. Tick folds the byte counters into rates, per-second
 * and per-minute series, and statistics. Finish counts only the bytes no tick saw, so every byte
 * is counted once. List, Summary, Series, StatsSnapshot, ResetStats, Kill and KillWhere read or
 * act on that shared state, and one test calls them from several threads at once. The fixture's
 * ManualClock fixes base::wallNow, so times can be compared exactly. The Log tests cover its
 * 5000-line ring, ids that keep rising, level handling and word queries, and countingConn is
 * checked by byte counts and by the stream conformance suite.
 */
#include "proxy/core/tracker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/memory_pipe.hpp"
#include "base/text.hpp"
#include "support/async_test.hpp"
#include "support/manual_clock.hpp"
#include "support/stream_conformance.hpp"

namespace orvo::proxy::core {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// Action follows Via: "direct" when Via is empty, otherwise "proxy".
ConnInfo row(std::string app, std::string host = "example.com", std::string via = "") {
  ConnInfo r;
  r.Network = "tcp";
  r.Inbound = "tun";
  r.App = std::move(app);
  r.Host = std::move(host);
  r.Port = 443;
  r.Rule = "Default";
  r.Action = via.empty() ? "direct" : "proxy";
  r.Via = std::move(via);
  return r;
}

class TrackerTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  // Before the tracker: rows still open at the end hold streams of this loop.
  boost::asio::io_context io_;
  // 500 is how many closed rows are kept. ClosedListKeepsTheNewest finishes 501 rows and sees 500
  // of them.
  Tracker t_{500};
};

TEST_F(TrackerTest, RowLivesFromOpenToFinish) {
  const base::Time opened = base::wallNow();
  auto e = t_.Open(row("Safari"));
  // Ids start at 1 in a new tracker.
  EXPECT_EQ(e->id(), 1u);
  ConnInfo live = e->info();
  EXPECT_EQ(live.Status, "connecting");
  // Open stamps Start and Changed with the clock. End stays the zero time while the row is live.
  EXPECT_EQ(live.Start, opened);
  EXPECT_EQ(live.Changed, opened);
  EXPECT_EQ(live.End, base::kZeroTime);

  clock_.advance(2s);
  e->update([](ConnInfo& r) {
    r.Status = "open";
    r.Route = {"Tokyo", "Relay"};
  });
  // The byte counts appear in List at once, before any Tick.
  e->addUp(100);
  e->addDown(2500);
  const auto listed = t_.List(false);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Status, "open");
  // The update moved Changed to the clock's time: 2 s after opening.
  EXPECT_EQ(listed[0].Changed, opened + 2s);
  EXPECT_EQ(listed[0].Sent, 100u);
  EXPECT_EQ(listed[0].Received, 2500u);
  EXPECT_EQ(listed[0].End, base::kZeroTime);
  EXPECT_EQ(t_.ActiveCount(), 1);

  (void)t_.Tick(base::wallNow());
  clock_.advance(3s);
  const ConnInfo done = t_.Finish(e, "closed", "");
  EXPECT_EQ(done.Status, "closed");
  // 2 s plus 3 s after opening.
  EXPECT_EQ(done.End, opened + 5s);
  EXPECT_EQ(done.Changed, done.End);
  EXPECT_EQ(done.Start, opened);
  EXPECT_EQ(done.Sent, 100u);
  EXPECT_EQ(done.Received, 2500u);
  EXPECT_EQ(done.RateUp, 0);
  EXPECT_EQ(done.RateDown, 0);
  EXPECT_EQ(t_.ActiveCount(), 0);
  // List(false) holds only live rows; List(true) adds the closed ones.
  EXPECT_TRUE(t_.List(false).empty());
  ASSERT_EQ(t_.List(true).size(), 1u);
  EXPECT_EQ(t_.List(true)[0].Status, "closed");

  // A second Finish changes the row but counts nothing again.
  e->addUp(7);
  (void)t_.Finish(e, "closed", "late");
  const SummaryInfo s = t_.Summary();
  EXPECT_EQ(s.Total, 1u);
  EXPECT_EQ(s.Sent, 100u);
  EXPECT_EQ(t_.List(true).size(), 1u);

  // Ids are never reused.
  EXPECT_EQ(t_.Open(row("Mail"))->id(), 2u);
}

TEST_F(TrackerTest, FinalStatusAndFirstError) {
  struct Case {
    std::string name;
    std::string setStatus, setError;  // an update before Finish, when not empty
    std::string finishStatus, finishError;
    std::string wantStatus, wantError;
  };
  // A status set before Finish as failed or blocked survives a closing Finish, and the first error
  // is kept. Finish's error fills an Error that is still empty.
  const Case cases[] = {
      {"closed", "open", "", "closed", "", "closed", ""},
      {"failedStaysFailed", "failed", "dial tcp: refused", "closed", "relay: EOF", "failed",
       "dial tcp: refused"},
      {"blockedStaysBlocked", "blocked", "blocked by a rule", "closed", "", "blocked",
       "blocked by a rule"},
      {"failedAtFinish", "", "", "failed", "dial timeout", "failed", "dial timeout"},
      {"errorOnClose", "open", "", "closed", "reset by peer", "closed", "reset by peer"},
  };
  for (const Case& c : cases) {
    auto e = t_.Open(row("App"));
    if (!c.setStatus.empty()) {
      e->update([&](ConnInfo& r) {
        r.Status = c.setStatus;
        r.Error = c.setError;
      });
    }
    const ConnInfo done = t_.Finish(e, c.finishStatus, c.finishError);
    EXPECT_EQ(done.Status, c.wantStatus) << c.name;
    EXPECT_EQ(done.Error, c.wantError) << c.name;
  }
  const SummaryInfo s = t_.Summary();
  // Failed counts failedStaysFailed and failedAtFinish; Blocked counts blockedStaysBlocked.
  EXPECT_EQ(s.Failed, 2u);
  EXPECT_EQ(s.Blocked, 1u);
}

TEST_F(TrackerTest, JsonForms) {
  ConnInfo r = row("Safari");
  r.PID = 42;
  auto e = t_.Open(r);
  // The clock does not move, so this text equals the row's Start and Changed.
  const std::string start = base::formatRFC3339Nano(base::wallNow(), base::Zone::Local);
  base::Result<std::string> live = base::json::encode(e->info());
  ASSERT_TRUE(live) << live.error().message();
  // Empty strings such as via, route and error do not appear. Zero counters, zero rates and the
  // zero End ("0001-01-01T00:00:00Z") do.
  EXPECT_EQ(*live, "{\"id\":1,\"network\":\"tcp\",\"inbound\":\"tun\",\"app\":\"Safari\","
                   "\"pid\":42,\"host\":\"example.com\",\"port\":443,\"rule\":\"Default\","
                   "\"action\":\"direct\",\"status\":\"connecting\",\"sent\":0,\"received\":0,"
                   "\"rateUp\":0,\"rateDown\":0,\"start\":\"" +
                       start + "\",\"changed\":\"" + start +
                       "\",\"end\":\"0001-01-01T00:00:00Z\"}");

  (void)t_.Tick(base::wallNow());
  // A series point's t is Unix time in milliseconds.
  EXPECT_EQ(*base::json::encode(t_.Series(false)),
            "[{\"t\":" +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   base::wallNow().time_since_epoch())
                                   .count()) +
                ",\"up\":0,\"down\":0}]");
  // Keys come out in alphabetical order. proxies is empty because the row goes direct.
  EXPECT_EQ(*base::json::encode(t_.StatsSnapshot(0)),
            "{\"apps\":[{\"name\":\"Safari\",\"conns\":1,\"sent\":0,\"received\":0}],"
            "\"blocked\":0,\"failed\":0,\"hosts\":[{\"name\":\"example.com\",\"conns\":1,"
            "\"sent\":0,\"received\":0}],\"proxies\":[],\"received\":0,\"rules\":[{\"name\":"
            "\"Default\",\"conns\":1,\"sent\":0,\"received\":0}],\"sent\":0,\"since\":\"" +
                start + "\",\"total\":1}");

  Log log;
  log.Add("info", "", "Profile \"Work\" loaded");
  // Query's first argument is the last id already seen: 0 returns everything, and 5, past the only
  // id, returns nothing.
  EXPECT_EQ(*base::json::encode(log.Query(0, "", "", 0)),
            "[{\"id\":1,\"time\":\"" + start +
                "\",\"level\":\"info\",\"text\":\"Profile \\\"Work\\\" loaded\"}]");
  EXPECT_EQ(*base::json::encode(log.Query(5, "", "", 0)), "[]");
}

TEST_F(TrackerTest, ClosedListKeepsTheNewest) {
  auto live = t_.Open(row("Live"));
  for (int i = 0; i < 501; ++i) (void)t_.Finish(t_.Open(row("App")), "closed", "");
  // Ids 2..502 finished; the oldest, 2, was pushed out.
  const auto all = t_.List(true);
  ASSERT_EQ(all.size(), 501u);
  // Newest first: 502, then down to 3 at index 499. The live row 1 comes last because the order is
  // by id.
  EXPECT_EQ(all.front().ID, 502u);
  EXPECT_EQ(all[499].ID, 3u);
  EXPECT_EQ(all.back().ID, 1u);  // the live row, among the closed ones by id
  EXPECT_EQ(all.back().Status, "connecting");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i - 1].ID, all[i].ID);

  // Only the live row remains after clearing.
  t_.ClearClosed();
  ASSERT_EQ(t_.List(true).size(), 1u);
}

// Eight workers share four entries, two per entry. Each entry gets 2 × 20000 × 3 = 120000 bytes up
// and 200000 down.
TEST_F(TrackerTest, CountersFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kAdds = 20000;
  std::vector<std::shared_ptr<tracked>> entries;
  for (int i = 0; i < 4; ++i) entries.push_back(t_.Open(row("App" + std::to_string(i))));

  std::atomic<bool> stop{false};
  // Keeps Tick, List and StatsSnapshot running while the workers add bytes.
  std::thread house([&] {
    // The housekeeping and the control methods run alongside the data path.
    while (!stop.load()) {
      (void)t_.Tick(base::wallNow());
      (void)t_.List(true);
      (void)t_.StatsSnapshot(10);
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      auto& e = *entries[static_cast<size_t>(w) % entries.size()];
      for (int i = 0; i < kAdds; ++i) {
        e.addUp(3);
        e.addDown(5);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after every worker has joined, so the housekeeping loop overlaps all the adds.
  stop = true;
  house.join();

  uint64_t up = 0;
  for (auto& e : entries) {
    const ConnInfo done = t_.Finish(e, "closed", "");
    EXPECT_EQ(done.Sent, 3u * kAdds * 2) << done.App;
    EXPECT_EQ(done.Received, 5u * kAdds * 2) << done.App;
    up += done.Sent;
  }
  // Every byte counted once: by ticks while live, by Finish for the rest.
  const SummaryInfo s = t_.Summary();
  EXPECT_EQ(s.Sent, up);
  // 5 × 20000 × 8 = 800000 bytes received in all.
  EXPECT_EQ(s.Received, 5u * kAdds * kThreads);
  uint64_t apps = 0;
  // The per-app statistics add up to the same total as the summary.
  for (const counter& c : t_.StatsSnapshot(0).Apps) apps += c.Sent;
  EXPECT_EQ(apps, up);
}

// The expected numbers follow a smoothing per tick that keeps 0.4 of the last rate and adds 0.6 of
// the new bytes. Up: 0.6 × 1000 = 600, then 240 and 96 with no new bytes. Down: 6, 2.4, then 0.96,
// which is shown as 0.
TEST_F(TrackerTest, RatesAndSeconds) {
  auto e = t_.Open(row("App"));
  e->addUp(1000);
  e->addDown(10);
  std::vector<double> rates, downs;
  for (int i = 0; i < 4; ++i) {
    auto [up, down] = t_.Tick(base::wallNow());
    rates.push_back(up);
    downs.push_back(down);
    if (i == 0) {
      EXPECT_DOUBLE_EQ(e->info().RateUp, 600);
    }
    clock_.advance(1s);
  }
  EXPECT_DOUBLE_EQ(rates[0], 600);
  EXPECT_DOUBLE_EQ(rates[1], 240);
  EXPECT_DOUBLE_EQ(rates[2], 96);
  // After the fourth tick: 0.4³ × 600 = 38.4. Summary reports the same rate as the last Tick.
  EXPECT_DOUBLE_EQ(e->info().RateUp, 0.4 * 0.4 * 0.4 * 600);
  EXPECT_DOUBLE_EQ(t_.Summary().RateUp, rates[3]);
  // Below a byte a second a rate is 0 (6, 2.4, then 0.96).
  EXPECT_DOUBLE_EQ(downs[0], 6);
  EXPECT_DOUBLE_EQ(downs[1], 2.4);
  EXPECT_EQ(downs[2], 0);
  EXPECT_EQ(downs[3], 0);
  EXPECT_EQ(e->info().RateDown, 0);

  // A point per tick, traffic or not; the 601st pushes out the first.
  auto secs = t_.Series(false);
  ASSERT_EQ(secs.size(), 4u);
  EXPECT_EQ(secs[0].Up, 1000u);
  EXPECT_EQ(secs[1].Up, 0u);
  const int64_t first = secs[0].T;
  EXPECT_EQ(secs[1].T, first + 1000);
  // 597 more ticks make 601 in all, one more than the 600 kept. The first point drops out, and the
  // last sits 600 s after the first.
  for (int i = 0; i < 597; ++i) {
    (void)t_.Tick(base::wallNow());
    clock_.advance(1s);
  }
  secs = t_.Series(false);
  ASSERT_EQ(secs.size(), 600u);
  EXPECT_EQ(secs[0].T, first + 1000);
  EXPECT_EQ(secs.back().T, first + 600'000);
}

TEST_F(TrackerTest, MinuteSeries) {
  // A clock at 10:00:58 UTC of some day.
  const base::Time start{std::chrono::seconds(1'700'000'000 / 60 * 60 + 58)};
  // The start of the minute that holds `start`, in milliseconds.
  const int64_t minuteMs = (1'700'000'000 / 60 * 60) * int64_t{1000};
  // No minute exists before the first Tick.
  EXPECT_TRUE(t_.Series(true).empty());

  auto e = t_.Open(row("App"));
  e->addUp(10);
  (void)t_.Tick(start);
  auto mins = t_.Series(true);
  ASSERT_EQ(mins.size(), 1u);  // the minute in progress
  // The minute still in progress is listed with the bytes counted so far.
  EXPECT_EQ(mins[0], (point{minuteMs, 10, 0}));

  e->addUp(5);
  (void)t_.Tick(start + 1s);
  e->addDown(7);
  (void)t_.Finish(e, "closed", "");  // bytes no tick saw: minute and statistics, not seconds
  mins = t_.Series(true);
  ASSERT_EQ(mins.size(), 1u);
  // 10 + 5 up from the ticks and 7 down from Finish, all in the same minute.
  EXPECT_EQ(mins[0], (point{minuteMs, 15, 7}));
  // The 7 bytes from Finish reach the minute and the statistics, but no per-second point.
  EXPECT_EQ(t_.Series(false).back().Down, 0u);
  EXPECT_EQ(t_.Summary().Received, 7u);

  (void)t_.Tick(start + 2s);  // 10:01:00: the finished minute moves into the list
  mins = t_.Series(true);
  ASSERT_EQ(mins.size(), 2u);
  EXPECT_EQ(mins[0], (point{minuteMs, 15, 7}));
  // The new minute starts at +60000 ms with nothing counted yet.
  EXPECT_EQ(mins[1], (point{minuteMs + 60'000, 0, 0}));
}

TEST_F(TrackerTest, StatisticsKeys) {
  // No app and no host: the app counts as "Unknown" and the host key falls back to the IP.
  ConnInfo noApp = row("", "");
  noApp.IP = "10.1.2.3";
  noApp.Path = "/usr/bin/curl";
  auto a = t_.Open(noApp);
  ConnInfo viaProxy = row("Safari", "example.com", "Tokyo");
  viaProxy.Path = "/Applications/Safari.app/Contents/MacOS/Safari";
  auto b = t_.Open(viaProxy);
  ConnInfo later = viaProxy;
  later.Path = "/other/path";
  auto c = t_.Open(later);
  a->addUp(1);
  b->addUp(100);
  b->addDown(100);
  c->addUp(50);
  (void)t_.Tick(base::wallNow());
  b->update([](ConnInfo& r) { r.Status = "failed"; });
  (void)t_.Finish(b, "failed", "dial tcp: refused");

  const StatsInfo s = t_.StatsSnapshot(0);
  EXPECT_EQ(s.Total, 3u);
  EXPECT_EQ(s.Failed, 1u);
  // 1 + 100 + 50.
  EXPECT_EQ(s.Sent, 151u);
  ASSERT_EQ(s.Apps.size(), 2u);
  // Safari has 2 rows, 150 sent and 100 received, and a fifth value of 1 that matches b's failure.
  // The path kept is b's, the first seen, not c's later one.
  EXPECT_EQ(s.Apps[0], (counter{"Safari", 2, 150, 100, 1,
                                "/Applications/Safari.app/Contents/MacOS/Safari"}));
  EXPECT_EQ(s.Apps[1], (counter{"Unknown", 1, 1, 0, 0, "/usr/bin/curl"}));
  ASSERT_EQ(s.Hosts.size(), 2u);
  // The IP-keyed host comes second, after example.com, which has more bytes.
  EXPECT_EQ(s.Hosts[1].Name, "10.1.2.3");
  ASSERT_EQ(s.Proxies.size(), 1u);  // the direct row has no proxy
  EXPECT_EQ(s.Proxies[0], (counter{"Tokyo", 2, 150, 100, 1, ""}));
  ASSERT_EQ(s.Rules.size(), 1u);
  // Every row uses the "Default" rule.
  EXPECT_EQ(s.Rules[0].Conns, 3u);
}

TEST_F(TrackerTest, StatisticsBoundsAndOrder) {
  // 5001 names fill a table; a further new name counts as "(other)", known names stay.
  for (size_t i = 0; i <= kStatsNames; ++i) (void)t_.Open(row("app" + std::to_string(i)));
  (void)t_.Open(row("late1"));
  (void)t_.Open(row("late2"));
  (void)t_.Open(row("app7"));
  StatsInfo s = t_.StatsSnapshot(0);
  // The expected size is the kStatsNames + 1 app names plus one "(other)" row that takes late1 and
  // late2.
  EXPECT_EQ(s.Apps.size(), kStatsNames + 2);
  // Equal bytes: more connections first.
  EXPECT_EQ(s.Apps[0], (counter{"(other)", 2, 0, 0, 0, ""}));
  EXPECT_EQ(s.Apps[1], (counter{"app7", 2, 0, 0, 0, ""}));
  // A positive limit cuts each list; 0 and -1 return all.
  EXPECT_EQ(t_.StatsSnapshot(3).Apps.size(), 3u);
  EXPECT_EQ(t_.StatsSnapshot(-1).Apps.size(), kStatsNames + 2);
  // Bytes come before connections.
  auto big = t_.Open(row("app9"));
  // One received byte, counted by the Tick below, puts app9 ahead of the entries with 2 rows.
  big->addDown(1);
  (void)t_.Tick(base::wallNow());
  EXPECT_EQ(t_.StatsSnapshot(1).Apps[0].Name, "app9");
}

TEST_F(TrackerTest, ResetStatsKeepsRowsAndRates) {
  auto live = t_.Open(row("App"));
  (void)t_.Finish(t_.Open(row("Old")), "closed", "");
  live->addUp(1000);
  (void)t_.Tick(base::wallNow());
  clock_.advance(5s);
  // ResetStats restarts Since and empties the totals, series and statistics, but keeps the rows,
  // the live rates and the id counter.
  t_.ResetStats();

  SummaryInfo s = t_.Summary();
  EXPECT_EQ(s.Since, base::wallNow());
  EXPECT_EQ(s.Total, 0u);
  EXPECT_EQ(s.Sent, 0u);
  EXPECT_DOUBLE_EQ(s.RateUp, 600);
  EXPECT_EQ(s.Active, 1);
  EXPECT_TRUE(t_.Series(false).empty());
  EXPECT_TRUE(t_.Series(true).empty());
  EXPECT_TRUE(t_.StatsSnapshot(0).Apps.empty());
  EXPECT_EQ(t_.List(true).size(), 2u);

  // Bytes a tick already counted are not counted again.
  live->addUp(1);
  (void)t_.Finish(live, "closed", "");
  // Only the 1 byte after the reset counts. The 1000 bytes were already taken by the Tick before
  // it.
  EXPECT_EQ(t_.Summary().Sent, 1u);
  EXPECT_EQ(t_.Open(row("New"))->id(), 3u);
}

TEST_F(TrackerTest, KillClosesTheStreams) {
  boost::asio::io_context& io = io_;
  auto [appSide, appPeer] = base::memoryPipe(io.get_executor());
  auto [outSide, outPeer] = base::memoryPipe(io.get_executor());
  ConnInfo r = row("App");
  r.PID = 7;
  auto e = t_.Open(r);
  e->addCloser(closerOf(appSide));
  e->addCloser(closerOf(outSide));
  auto other = t_.Open(row("Other"));

  // An unknown id gives errAlreadyClosed, the same error as a finished row.
  EXPECT_TRUE(testing::failedWith(t_.Kill(99), errAlreadyClosed()));
  EXPECT_EQ(errAlreadyClosed().message(), "that connection is already closed");
  // Kill runs the row's closers; the peer reads below expect EOF on both pipes.
  ASSERT_TRUE(t_.Kill(e->id()));
  // Both sides are closed on their loop; the peers see the end.
  testing::runTask(io, [](std::shared_ptr<base::MemoryPipeEnd> a,
                          std::shared_ptr<base::MemoryPipeEnd> b) -> base::Task<void> {
    char buf[8];
    auto n = co_await a->readSome(asio::buffer(buf));
    EXPECT_TRUE(testing::failedWith(n, base::ErrEOF()));
    n = co_await b->readSome(asio::buffer(buf));
    EXPECT_TRUE(testing::failedWith(n, base::ErrEOF()));
  }(appPeer, outPeer));
  // The entry stays live until its relay finishes it.
  EXPECT_EQ(t_.ActiveCount(), 2);
  (void)t_.Finish(e, "closed", "");
  EXPECT_TRUE(testing::failedWith(t_.Kill(e->id()), errAlreadyClosed()));

  auto [s1, p1] = base::memoryPipe(io.get_executor());
  r.PID = 8;
  auto byPid = t_.Open(r);
  byPid->addCloser(closerOf(s1));
  auto noCloser = t_.Open(r);
  // Returns the number of rows matched. The row without closers counts too.
  const int64_t killed = t_.KillWhere([](const ConnInfo& c) { return c.PID == 8; });
  EXPECT_EQ(killed, 2);  // a row without closers is killed too
  testing::runTask(io, [](std::shared_ptr<base::MemoryPipeEnd> peer) -> base::Task<void> {
    char buf[8];
    auto n = co_await peer->readSome(asio::buffer(buf));
    EXPECT_TRUE(testing::failedWith(n, base::ErrEOF()));
  }(p1));
  // A row the kill did not match keeps its status.
  EXPECT_EQ(other->info().Status, "connecting");
}

// The counting layer passes the stream contract (the relay's pooled reads included).
base::StreamPtr counted(base::StreamPtr s) {
  // One static tracker serves every conformance case. Its rows are never finished.
  static Tracker tracker(1);
  return std::make_shared<countingConn>(std::move(s), tracker.Open(ConnInfo{}));
}
ORVO_STREAM_CONFORMANCE(Counting,
                        orvo::testing::layerCase("CountingConnOverTcp", orvo::testing::tcp4Case(),
                                                 counted));

TEST_F(TrackerTest, CountingConnCountsBothWays) {
  boost::asio::io_context& io = io_;
  auto [near, far] = base::memoryPipe(io.get_executor());
  auto e = t_.Open(row("App"));
  auto conn = std::make_shared<countingConn>(near, e);
  // inner() returns the wrapped stream.
  EXPECT_EQ(conn->inner(), near.get());
  testing::runTask(io, [](std::shared_ptr<countingConn> c,
                          std::shared_ptr<base::MemoryPipeEnd> peer) -> base::Task<void> {
    const std::string hello = "hello";
    base::Status st = co_await c->writeAll(asio::buffer(hello));
    CO_ASSERT_TRUE(st);
    const std::string answer = "0123456789";
    st = co_await peer->writeAll(asio::buffer(answer));
    CO_ASSERT_TRUE(st);
    char buf[4];
    // tryReadSome gives an optional result; here it is present and reads 4 of the 10 bytes.
    auto tried = c->tryReadSome(asio::buffer(buf));  // the relay's fast path
    CO_ASSERT_TRUE(tried && *tried);
    EXPECT_EQ(**tried, 4u);
    auto n = co_await c->readSome(asio::buffer(buf));
    EXPECT_EQ(n.value_or(0), 4u);
    (void)peer->closeWrite();
    char rest[16];
    n = co_await c->readSome(asio::buffer(rest));
    // The last 2 of the 10 bytes.
    EXPECT_EQ(n.value_or(0), 2u);
    n = co_await c->readSome(asio::buffer(rest));  // the end counts nothing
    EXPECT_TRUE(testing::failedWith(n, base::ErrEOF()));
  }(conn, far));
  // "hello" is 5 bytes sent. 4 + 4 + 2 = 10 received; the EOF adds nothing.
  EXPECT_EQ(e->info().Sent, 5u);
  EXPECT_EQ(e->info().Received, 10u);
}

// ---- log ----

TEST(Log, RingWrapsAndNumbersGoOn) {
  // Holds base::wallNow fixed, so the last line's Time equals it.
  ManualClock clock;
  Log log;
  for (int i = 1; i <= 5001; ++i) log.Add("info", "", "line " + std::to_string(i));
  auto lines = log.Query(0, "", "", 0);
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines.front().ID, 2u);
  EXPECT_EQ(lines.front().Text, "line 2");
  EXPECT_EQ(lines.back().ID, 5001u);
  EXPECT_EQ(lines.back().Time, base::wallNow());

  EXPECT_TRUE(log.Query(5001, "", "", 0).empty());
  // A limit keeps the newest lines, oldest first: 4999, 5000 and 5001.
  lines = log.Query(4990, "", "", 3);  // the newest three, oldest first
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].ID, 4999u);
  EXPECT_EQ(lines[2].ID, 5001u);

  log.Clear();
  EXPECT_TRUE(log.Query(0, "", "", 0).empty());
  log.Add("info", "", "after clear");
  lines = log.Query(0, "", "", 0);
  ASSERT_EQ(lines.size(), 1u);
  // Clear empties the ring but ids continue from 5002.
  EXPECT_EQ(lines[0].ID, 5002u);
}

TEST(Log, QueryFilters) {
  Log log;
  // debug admits every line below, so only the Query filters decide.
  log.SetLevel("debug");
  log.Add("error", "Mail", "connection refused");       // 1
  log.Add("info", "foo", "Proxy BAR answered");         // 2
  log.Add("verbose", "", "dns query example.com");      // 3
  log.Add("debug", "Foo", "bar baz");                   // 4
  log.Add("warning", "", "a level outside the table");  // 5

  struct Case {
    uint64_t after;
    std::string level, q;
    std::vector<uint64_t> want;
  };
  // A line passes when its level rank is at or below the filter's. "warning" is not in the table,
  // ranks as error and passes every filter. An unknown filter such as "nonsense" filters nothing.
  // The query words split on any whitespace, including U+00A0, ignore case, and must all appear in
  // the line's source or text.
  const Case cases[] = {
      {0, "", "", {1, 2, 3, 4, 5}},
      {0, "nonsense", "", {1, 2, 3, 4, 5}},
      {0, "info", "", {1, 2, 5}},
      {0, "normal", "", {1, 2, 5}},
      {0, "error", "", {1, 5}},
      {0, "verbose", "", {1, 2, 3, 5}},
      {2, "", "", {3, 4, 5}},
      {0, "", "BAR foo", {2, 4}},
      {0, "", "  fOo\tbar ", {2, 4}},
      {0, "info", "foo bar", {2}},
      {0, "", "mail refused", {1}},
      {0, "", "mail\u00a0refused", {1}},
      {0, "", "mail x", {}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> got;
    for (const LogLine& l : log.Query(c.after, c.level, c.q, 0)) got.push_back(l.ID);
    EXPECT_EQ(got, c.want) << c.after << " " << c.level << " " << c.q;
  }
}

TEST(Log, Levels) {
  // Names are case-sensitive, and "normal" is the same rank as "info".
  EXPECT_EQ(logLevel("error"), 0);
  EXPECT_EQ(logLevel("info"), 1);
  EXPECT_EQ(logLevel("normal"), 1);
  EXPECT_EQ(logLevel("verbose"), 2);
  EXPECT_EQ(logLevel("debug"), 3);
  EXPECT_EQ(logLevel("Info"), std::nullopt);

  Log log;
  // A new Log keeps info and below.
  EXPECT_TRUE(log.Enabled("info"));
  EXPECT_FALSE(log.Enabled("verbose"));
  EXPECT_TRUE(log.Enabled("mystery"));  // counts as "error"
  log.Add("verbose", "", "dropped");
  log.Add("debug", "", "dropped");
  log.Add("mystery", "", "kept");
  // An unknown level name leaves the setting as it was.
  log.SetLevel("chatty");  // not in the table: nothing changes
  EXPECT_FALSE(log.Enabled("verbose"));
  log.SetLevel("verbose");
  EXPECT_TRUE(log.Enabled("verbose"));
  log.Add("verbose", "", "kept too");
  log.SetLevel("error");
  log.Add("info", "", "dropped");
  std::vector<std::string> texts;
  for (const LogLine& l : log.Query(0, "", "", 0)) texts.push_back(l.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"kept", "kept too"}));
}

}  // namespace
}  // namespace orvo::proxy::core

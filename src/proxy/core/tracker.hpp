// The engine's live picture of what it carries: the connection tracker (one row per TCP
// connection, UDP flow and refused request, the byte counters the relays add to, smoothed
// rates, the per-second and per-minute traffic series and the statistics by application,
// host, rule and proxy) and the in-memory log the control channel searches.
//
// Locks: the tracker's lock guards its tables, the statistics, the series and every entry's
// lastUp/lastDown; an entry's lock guards its row and its closers. The tracker's lock may be
// held while an entry's is taken, never the reverse. The byte counters are atomics that the
// data path adds to without any lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/handoff.hpp"
#include "base/json.hpp"
#include "base/stream.hpp"
#include "base/text.hpp"

namespace orvo::proxy::core {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------
// Rows

// One row of the connection list, as the control channel shows it.
struct ConnInfo {
  uint64_t ID = 0;            // "id": 1 for the tracker's first entry, counting up, never reused
  std::string Network;        // "network": "tcp" or "udp"
  std::string Inbound;        // "inbound": "tun", "system" or "lan"
  std::string App;            // "app": display name of the owner (a LAN client's address)
  int64_t PID = 0;            // "pid", omitted when 0
  std::string Path;           // "path", omitted when empty
  std::string Bundle;         // "bundle", omitted when empty
  std::string User;           // "user", omitted when empty
  std::string Host;           // "host", omitted when empty
  std::string IP;             // "ip", omitted when empty
  int64_t Port = 0;           // "port"
  std::string Sniffed;        // "sniffed": "tls" or "http", omitted when empty
  std::string Rule;           // "rule": the rule or guard that decided
  std::string RuleID;         // "ruleId", omitted when empty
  std::string Action;         // "action": "direct", "block" or "proxy"
  std::string Via;            // "via": the proxy or group the rule names, omitted when empty
  std::vector<std::string> Route;  // "route": the hops, outermost first, omitted when empty
  std::string Status;         // "status": connecting, open, blocked, failed or closed
  std::string Error;          // "error": the first error recorded, omitted when empty
  uint64_t Sent = 0;          // "sent": bytes towards the destination
  uint64_t Received = 0;      // "received": bytes from the destination
  double RateUp = 0;          // "rateUp": smoothed bytes per second; 0 once finished
  double RateDown = 0;        // "rateDown"
  base::Time Start = base::kZeroTime;    // "start"
  base::Time Changed = base::kZeroTime;  // "changed"
  base::Time End = base::kZeroTime;      // "end": the zero time while the entry is live
};

template <class F>
void jsonFields(F& f, ConnInfo& c) {
  using base::json::kOmitEmpty;
  f.name("core.ConnInfo");
  f("id", c.ID);
  f("network", c.Network);
  f("inbound", c.Inbound);
  f("app", c.App);
  f("pid", c.PID, kOmitEmpty);
  f("path", c.Path, kOmitEmpty);
  f("bundle", c.Bundle, kOmitEmpty);
  f("user", c.User, kOmitEmpty);
  f("host", c.Host, kOmitEmpty);
  f("ip", c.IP, kOmitEmpty);
  f("port", c.Port);
  f("sniffed", c.Sniffed, kOmitEmpty);
  f("rule", c.Rule);
  f("ruleId", c.RuleID, kOmitEmpty);
  f("action", c.Action);
  f("via", c.Via, kOmitEmpty);
  f("route", c.Route, kOmitEmpty);
  f("status", c.Status);
  f("error", c.Error, kOmitEmpty);
  f("sent", c.Sent);
  f("received", c.Received);
  f("rateUp", c.RateUp);
  f("rateDown", c.RateDown);
  f("start", c.Start);
  f("changed", c.Changed);
  f("end", c.End);
}

// One point of a traffic series: the bytes of one second (T the tick's time) or of one
// minute (T its start), T in milliseconds since the Unix epoch.
struct point {
  int64_t T = 0;      // "t"
  uint64_t Up = 0;    // "up"
  uint64_t Down = 0;  // "down"
  friend bool operator==(const point&, const point&) = default;
};

template <class F>
void jsonFields(F& f, point& p) {
  f.name("core.point");
  f("t", p.T);
  f("up", p.Up);
  f("down", p.Down);
}

// One statistics row: an application, host, rule or proxy.
struct counter {
  std::string Name;       // "name"
  uint64_t Conns = 0;     // "conns": entries counted
  uint64_t Sent = 0;      // "sent"
  uint64_t Received = 0;  // "received"
  uint64_t Failed = 0;    // "failed", omitted when 0 (applications and proxies only)
  std::string Path;       // "path", omitted when empty (applications only)
  friend bool operator==(const counter&, const counter&) = default;
};

template <class F>
void jsonFields(F& f, counter& c) {
  using base::json::kOmitEmpty;
  f.name("core.counter");
  f("name", c.Name);
  f("conns", c.Conns);
  f("sent", c.Sent);
  f("received", c.Received);
  f("failed", c.Failed, kOmitEmpty);
  f("path", c.Path, kOmitEmpty);
}

// What Summary gives the housekeeping and "status.get"; keys in byte order, as every
// object of the control channel that is built from a table.
struct SummaryInfo {
  int64_t Active = 0;      // "active": live entries
  uint64_t Blocked = 0;    // "blocked"
  uint64_t Failed = 0;     // "failed"
  double RateDown = 0;     // "rateDown": smoothed total, bytes per second
  double RateUp = 0;       // "rateUp"
  uint64_t Received = 0;   // "received"
  uint64_t Sent = 0;       // "sent"
  base::Time Since = base::kZeroTime;  // "since": when the statistics began
  uint64_t Total = 0;      // "total": entries opened since then
};

template <class F>
void jsonFields(F& f, SummaryInfo& s) {
  f.name("core.SummaryInfo");
  f("active", s.Active);
  f("blocked", s.Blocked);
  f("failed", s.Failed);
  f("rateDown", s.RateDown);
  f("rateUp", s.RateUp);
  f("received", s.Received);
  f("sent", s.Sent);
  f("since", s.Since);
  f("total", s.Total);
}

// The statistics snapshot; keys in byte order. Each table is sorted by bytes (sent plus
// received) descending, then by connections descending, then by name.
struct StatsInfo {
  std::vector<counter> Apps;     // "apps"
  uint64_t Blocked = 0;          // "blocked"
  uint64_t Failed = 0;           // "failed"
  std::vector<counter> Hosts;    // "hosts"
  std::vector<counter> Proxies;  // "proxies"
  uint64_t Received = 0;         // "received"
  std::vector<counter> Rules;    // "rules"
  uint64_t Sent = 0;             // "sent"
  base::Time Since = base::kZeroTime;  // "since"
  uint64_t Total = 0;            // "total"
};

template <class F>
void jsonFields(F& f, StatsInfo& s) {
  f.name("core.StatsInfo");
  f("apps", s.Apps);
  f("blocked", s.Blocked);
  f("failed", s.Failed);
  f("hosts", s.Hosts);
  f("proxies", s.Proxies);
  f("received", s.Received);
  f("rules", s.Rules);
  f("sent", s.Sent);
  f("since", s.Since);
  f("total", s.Total);
}

// ---------------------------------------------------------------------------------------
// Entries

// Something whose closing ends an entry's traffic: a relay's two sides, a UDP flow's socket.
using Closer = std::function<void()>;

// A closer for a stream or datagram socket: closes it on its own loop (base::closeOn),
// keeping it alive until then.
template <class T>
Closer closerOf(std::shared_ptr<T> s) {
  return [s = std::move(s)] { base::closeOn(s); };
}

class Tracker;

// One live entry. The relay and flow tasks add to up and down without locks; the rest goes
// through the tracker.
class tracked {
 public:
  // Bytes sent towards the destination and received from it: only ever grown by atomic
  // addition (relaxed: nothing else is ordered by them).
  std::atomic<uint64_t> up{0};
  std::atomic<uint64_t> down{0};

  void addUp(uint64_t n) { up.fetch_add(n, std::memory_order_relaxed); }
  void addDown(uint64_t n) { down.fetch_add(n, std::memory_order_relaxed); }

  // The entry's number; fixed by Open.
  uint64_t id() const { return id_; }
  // Runs change on the row under the entry's lock, then stamps Changed.
  void update(const std::function<void(ConnInfo&)>& change);
  // Appends a closer (used by Kill), in the order added.
  void addCloser(Closer c);
  // A copy of the row with the counters' current values.
  ConnInfo info() const;

 private:
  friend class Tracker;
  tracked(ConnInfo row, std::vector<Closer> closers)
      : id_(row.ID), info_(std::move(row)), closers_(std::move(closers)) {}

  const uint64_t id_;
  mutable std::mutex mu_;  // guards info_ and closers_
  ConnInfo info_;
  std::vector<Closer> closers_;
  // The counters' values at the last tick; the tracker's lock guards them.
  uint64_t lastUp_ = 0;
  uint64_t lastDown_ = 0;
};

// The outbound side of a TCP relay wrapped with its entry: bytes read from it count as
// received, bytes written to it as sent, and so do the bytes a relay splices around it.
// Everything else, waitReadable, spliceFd and inner() included, is the wrapped stream's, so
// the relay's pooled reads, its splice between sockets and route lookups see through it.
class countingConn final : public base::StreamWrapper {
 public:
  countingConn(base::StreamPtr inner, std::shared_ptr<tracked> entry)
      : StreamWrapper(std::move(inner)), entry_(std::move(entry)) {}

  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override;
  base::Task<base::Status> writeAll(asio::const_buffer buf) override;
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer buf) override;
  int spliceFd() override { return innerPtr()->spliceFd(); }
  void splicedRead(size_t n) override;
  void splicedWrite(size_t n) override;

 private:
  std::shared_ptr<tracked> entry_;
};

// ---------------------------------------------------------------------------------------
// Statistics

// The names a statistics table keeps before it counts new ones under "(other)".
inline constexpr size_t kStatsNames = 5000;

// Totals and the four tables; used only under the tracker's lock.
struct Stats {
  uint64_t Total = 0;
  uint64_t Failed = 0;
  uint64_t Blocked = 0;
  uint64_t Sent = 0;
  uint64_t Received = 0;
  std::unordered_map<std::string, counter> apps;
  std::unordered_map<std::string, counter> hosts;
  std::unordered_map<std::string, counter> rules;
  std::unordered_map<std::string, counter> proxies;

  void opened(const ConnInfo& row);
  void finished(const ConnInfo& row);
  void bytes(uint64_t sent, uint64_t received, const ConnInfo& row);
  // Copies of the totals and the tables, unsorted (rankStats sorts them).
  StatsInfo snapshot(base::Time since) const;
};

// Sorts each table of a snapshot and cuts it to its first top rows when top is positive.
void rankStats(StatsInfo& info, int64_t top);

// ---------------------------------------------------------------------------------------
// Tracker

// The error of Kill for an id that is not live: "that connection is already closed".
const base::Error& errAlreadyClosed();

class Tracker {
 public:
  // keep: how many finished rows the closed list holds at most. Rows and "since" are
  // stamped with base::wallNow().
  explicit Tracker(int64_t keep);

  // Numbers the row, stamps Start and Changed, sets Status "connecting" when empty and makes
  // it live; counts it in the statistics.
  std::shared_ptr<tracked> Open(ConnInfo row, std::vector<Closer> closers = {});
  // Ends an entry: the status unless it is already "blocked" or "failed", the error unless
  // one was recorded, End, the final counters, zero rates. The first Finish of a live entry
  // moves it to the closed list and counts what no tick counted; a later one only changes
  // the row. Returns the final row.
  ConnInfo Finish(const std::shared_ptr<tracked>& entry, std::string_view status,
                  std::string_view err);
  int64_t ActiveCount() const;
  // Closes the live entry's traffic (its closers, in order; their errors ignored); the
  // entry stays live until its relay or flow finishes it. errAlreadyClosed() when not live.
  base::Status Kill(uint64_t id);
  // Kill of every live row the selector accepts; the number of kills that succeeded.
  int64_t KillWhere(const std::function<bool(const ConnInfo&)>& selector);
  // The once-a-second step: rates, series and statistics from the counters. Returns the
  // smoothed totals (up, down) in bytes per second.
  std::pair<double, double> Tick(base::Time now);
  // Copies of the live rows (current counters) and, when asked, the closed rows; highest
  // ID first.
  std::vector<ConnInfo> List(bool includeClosed) const;
  void ClearClosed();
  SummaryInfo Summary() const;
  // The per-second series, or with minutes the per-minute series followed by the minute in
  // progress (once a tick has begun one).
  std::vector<point> Series(bool minutes) const;
  StatsInfo StatsSnapshot(int64_t top) const;
  // New statistics, empty series, "since" now. Entries, rates and what ticks have already
  // counted stay.
  void ResetStats();

 private:
  const size_t keep_;
  mutable std::mutex mu_;
  uint64_t seq_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<tracked>> active_;
  std::deque<ConnInfo> closed_;  // oldest first
  Stats stats_;
  double rateUp_ = 0;
  double rateDn_ = 0;
  std::deque<point> second_;  // at most kSecondPoints
  std::deque<point> minute_;  // at most kMinutePoints
  point curMin_;              // T 0 before the first tick
  base::Time started_;
};

inline constexpr size_t kSecondPoints = 600;
inline constexpr size_t kMinutePoints = 1440;

// ---------------------------------------------------------------------------------------
// Log

// The level table shared by the log and its callers: "error" 0, "info" and "normal" 1,
// "verbose" 2, "debug" 3; nullopt for any other name.
std::optional<int32_t> logLevel(std::string_view name);

struct LogLine {
  uint64_t ID = 0;  // "id": 1 for the process's first line, never reused
  base::Time Time = base::kZeroTime;  // "time"
  std::string Level;  // "level"
  std::string App;    // "app", omitted when empty
  std::string Text;   // "text"
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

template <class F>
void jsonFields(F& f, LogLine& l) {
  f.name("core.LogLine");
  f("id", l.ID);
  f("time", l.Time);
  f("level", l.Level);
  f("app", l.App, base::json::kOmitEmpty);
  f("text", l.Text);
}

inline constexpr size_t kLogLines = 5000;

// The engine's in-memory log: a ring of the newest lines. Safe from any thread.
class Log {
 public:
  // Lines are stamped with base::wallNow().
  explicit Log(size_t lines = kLogLines);

  // Adds a line when its level is enabled (a level name outside the table always is).
  void Add(std::string_view level, std::string_view app, std::string_view text);
  // Lines with an ID above after, a level at most the given one (every level for an empty
  // or unknown one), and every word of q (white-space separated, any case) in the text
  // "app text"; only the newest limit when limit is positive; oldest first.
  std::vector<LogLine> Query(uint64_t after, std::string_view level, std::string_view q,
                             int64_t limit) const;
  // Removes every line; numbering goes on.
  void Clear();
  // The level for a name of the table; any other name changes nothing.
  void SetLevel(std::string_view name);
  // Whether lines of this level are kept now; build a line's text only then.
  bool Enabled(std::string_view level) const;

 private:
  std::atomic<int32_t> level_{1};
  mutable std::mutex mu_;
  std::vector<LogLine> ring_;  // room for cap_ lines, reserved once
  size_t cap_;
  size_t head_ = 0;  // the oldest line's slot
  size_t count_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace orvo::proxy::core

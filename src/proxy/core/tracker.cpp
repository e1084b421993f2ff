/*
 * Implements the tracker's entries, the counting stream wrapper, the statistics tables and the
 * ring log. Relays add bytes to an entry's atomics through countingConn without any lock. Once a
 * second Tick reads those atomics under the tracker's lock and diffs them against
 * lastUp_/lastDown_ to feed the rates, the series and the statistics. Finish counts what no tick
 * reached and moves the row to the closed list. Kill copies an entry's closers under its lock and
 * runs them outside every lock. Log keeps a fixed ring addressed by head_ and count_.
 */
#include "proxy/core/tracker.hpp"

#include <algorithm>
#include <chrono>

namespace orvo::proxy::core {

namespace {

constexpr std::string_view kOther = "(other)";

// Bytes a counter gained since a reading. A Tick between Finish's reading of the counters
// and its accounting may already have read a larger value: then nothing is left to count.
uint64_t since(uint64_t now, uint64_t last) { return now > last ? now - last : 0; }

// floor, not truncation, so a time before the epoch rounds down: -1.5 ms gives -2, not -1.
int64_t unixMillis(base::Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The get-or-create step of a statistics table: a name already there keeps its counter; a
// new name gets one while the table holds kStatsNames or fewer, else it counts as "(other)".
counter& counterFor(std::unordered_map<std::string, counter>& table, const std::string& name) {
  if (auto it = table.find(name); it != table.end()) return it->second;
  const bool room = table.size() <= kStatsNames;
  auto [it, fresh] = table.try_emplace(room ? name : std::string(kOther));
  // Only a newly created counter takes its key as Name, so the first overflow creates a counter
  // named "(other)" and later new names reuse it.
  if (fresh) it->second.Name = it->first;
  return it->second;
}

// Rows without an application name are counted together under "Unknown".
const std::string& appKey(const ConnInfo& row) {
  static const std::string kUnknown = "Unknown";
  return row.App.empty() ? kUnknown : row.App;
}

// The host name when known, else the address.
const std::string& hostKey(const ConnInfo& row) { return row.Host.empty() ? row.IP : row.Host; }

std::vector<counter> rows(const std::unordered_map<std::string, counter>& table) {
  std::vector<counter> out;
  out.reserve(table.size());
  for (const auto& [name, c] : table) out.push_back(c);
  return out;
}

// The order is total: bytes descending, then connections, then name. With a positive top below the
// size, only the first top places are sorted and the rest dropped; 5 rows with top 2 keep the two
// largest.
void rank(std::vector<counter>& list, int64_t top) {
  auto before = [](const counter& a, const counter& b) {
    const uint64_t ab = a.Sent + a.Received;
    const uint64_t bb = b.Sent + b.Received;
    if (ab != bb) return ab > bb;
    if (a.Conns != b.Conns) return a.Conns > b.Conns;
    return a.Name < b.Name;
  };
  if (top > 0 && static_cast<uint64_t>(top) < list.size()) {
    const auto cut = list.begin() + top;
    std::partial_sort(list.begin(), cut, list.end(), before);
    list.erase(cut, list.end());
  } else {
    std::sort(list.begin(), list.end(), before);
  }
}

}  // namespace

// ---- entries ----

void tracked::update(const std::function<void(ConnInfo&)>& change) {
  // Changed is stamped after change runs, so a change that sets Changed itself is overwritten.
  const base::Time now = base::wallNow();
  std::lock_guard lock(mu_);
  change(info_);
  info_.Changed = now;
}

void tracked::addCloser(Closer c) {
  std::lock_guard lock(mu_);
  closers_.push_back(std::move(c));
}

// info_ holds the counters only from Finish on, so a live copy takes them from the atomics.
ConnInfo tracked::info() const {
  std::lock_guard lock(mu_);
  ConnInfo row = info_;
  row.Sent = up.load(std::memory_order_relaxed);
  row.Received = down.load(std::memory_order_relaxed);
  return row;
}

// Only positive reads count; an error or a zero-byte read adds nothing.
base::Task<base::Result<size_t>> countingConn::readSome(asio::mutable_buffer buf) {
  base::Result<size_t> n = co_await StreamWrapper::readSome(buf);
  if (n && *n > 0) entry_->addDown(*n);
  co_return n;
}

// An empty optional means nothing was ready; only a held, positive result counts.
std::optional<base::Result<size_t>> countingConn::tryReadSome(asio::mutable_buffer buf) {
  std::optional<base::Result<size_t>> n = StreamWrapper::tryReadSome(buf);
  if (n && *n && **n > 0) entry_->addDown(**n);
  return n;
}

// The whole buffer counts only when the write succeeded; a failed write counts nothing.
base::Task<base::Status> countingConn::writeAll(asio::const_buffer buf) {
  base::Status st = co_await StreamWrapper::writeAll(buf);
  if (st && buf.size() > 0) entry_->addUp(buf.size());
  co_return st;
}

// Spliced bytes never pass through readSome or writeAll, so they are counted here before the
// wrapped stream hears of them.
void countingConn::splicedRead(size_t n) {
  entry_->addDown(n);
  StreamWrapper::splicedRead(n);
}

void countingConn::splicedWrite(size_t n) {
  entry_->addUp(n);
  StreamWrapper::splicedWrite(n);
}

// ---- statistics ----

void Stats::opened(const ConnInfo& row) {
  // Only connection counts change here; bytes reach the tables later through bytes().
  ++Total;
  counter& app = counterFor(apps, appKey(row));
  ++app.Conns;
  // The first row seen for an application sets its path; later rows never change it.
  if (app.Path.empty()) app.Path = row.Path;
  ++counterFor(hosts, hostKey(row)).Conns;
  ++counterFor(rules, row.Rule).Conns;
  if (!row.Via.empty()) ++counterFor(proxies, row.Via).Conns;
}

// Only "failed" and "blocked" are counted; any other final status adds nothing.
void Stats::finished(const ConnInfo& row) {
  if (row.Status == "failed") {
    ++Failed;
    ++counterFor(apps, appKey(row)).Failed;
    if (!row.Via.empty()) ++counterFor(proxies, row.Via).Failed;
  } else if (row.Status == "blocked") {
    ++Blocked;
  }
}

void Stats::bytes(uint64_t sent, uint64_t received, const ConnInfo& row) {
  Sent += sent;
  Received += received;
  auto add = [&](counter& c) {
    c.Sent += sent;
    c.Received += received;
  };
  add(counterFor(apps, appKey(row)));
  add(counterFor(hosts, hostKey(row)));
  add(counterFor(rules, row.Rule));
  if (!row.Via.empty()) add(counterFor(proxies, row.Via));
}

StatsInfo Stats::snapshot(base::Time since) const {
  StatsInfo s;
  s.Since = since;
  s.Total = Total;
  s.Failed = Failed;
  s.Blocked = Blocked;
  s.Sent = Sent;
  s.Received = Received;
  s.Apps = rows(apps);
  s.Hosts = rows(hosts);
  s.Rules = rows(rules);
  s.Proxies = rows(proxies);
  return s;
}

void rankStats(StatsInfo& info, int64_t top) {
  rank(info.Apps, top);
  rank(info.Hosts, top);
  rank(info.Rules, top);
  rank(info.Proxies, top);
}

// ---- tracker ----

const base::Error& errAlreadyClosed() {
  static const base::Error e = base::Error::New("that connection is already closed");
  return e;
}

// A zero or negative keep gives 0, so Finish drops each row from the closed list right after
// adding it.
Tracker::Tracker(int64_t keep)
    : keep_(keep > 0 ? static_cast<size_t>(keep) : 0), started_(base::wallNow()) {}

std::shared_ptr<tracked> Tracker::Open(ConnInfo row, std::vector<Closer> closers) {
  std::lock_guard lock(mu_);
  // Pre-increment makes the first ID 1.
  row.ID = ++seq_;
  row.Start = row.Changed = base::wallNow();
  if (row.Status.empty()) row.Status = "connecting";
  stats_.opened(row);
  // The constructor is private and only Tracker is its friend, so std::make_shared could not call
  // it.
  std::shared_ptr<tracked> e(new tracked(std::move(row), std::move(closers)));
  active_.emplace(e->id_, e);
  return e;
}

ConnInfo Tracker::Finish(const std::shared_ptr<tracked>& entry, std::string_view status,
                         std::string_view err) {
  ConnInfo row;
  // Declared first, so it is destroyed after both locks below are released.
  std::vector<Closer> closers;  // released outside the locks
  {
    const base::Time now = base::wallNow();
    std::lock_guard lock(entry->mu_);
    ConnInfo& info = entry->info_;
    // A status already "blocked" or "failed" survives, so a Done after a fail leaves the row
    // "failed" with the first error.
    if (info.Status != "blocked" && info.Status != "failed") info.Status = status;
    if (!err.empty() && info.Error.empty()) info.Error = err;
    info.End = info.Changed = now;
    info.Sent = entry->up.load(std::memory_order_relaxed);
    info.Received = entry->down.load(std::memory_order_relaxed);
    info.RateUp = info.RateDown = 0;
    row = info;
    // Nothing closes a finished entry; dropping its closers also breaks a cycle when a
    // closer holds the stream that holds the entry.
    closers.swap(entry->closers_);
  }
  // The entry's lock is released before the tracker's is taken, keeping the lock order the
  // tracker's lock before the entry's.
  std::lock_guard lock(mu_);
  auto it = active_.find(entry->id_);
  // A second Finish of the same entry ends here, so its bytes and status are never counted twice.
  if (it == active_.end()) return row;
  active_.erase(it);
  closed_.push_back(row);
  while (closed_.size() > keep_) closed_.pop_front();
  // Only bytes past the last tick's reading are added; the remainder goes into the current minute
  // as well.
  const uint64_t sent = since(row.Sent, entry->lastUp_);
  const uint64_t received = since(row.Received, entry->lastDown_);
  stats_.bytes(sent, received, row);
  curMin_.Up += sent;
  curMin_.Down += received;
  stats_.finished(row);
  return row;
}

int64_t Tracker::ActiveCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(active_.size());
}

// Closers are copied, not taken, so the entry stays live and a second Kill runs them again.
base::Status Tracker::Kill(uint64_t id) {
  std::shared_ptr<tracked> e;
  {
    std::lock_guard lock(mu_);
    if (auto it = active_.find(id); it != active_.end()) e = it->second;
  }
  if (!e) return base::fail(errAlreadyClosed());
  std::vector<Closer> closers;
  {
    std::lock_guard lock(e->mu_);
    closers = e->closers_;
  }
  // They run outside both non-recursive mutexes, so a closer that leads back into Finish cannot
  // block on a lock held here.
  for (const Closer& c : closers) {
    if (c) c();
  }
  return base::ok();
}

// Rows are copied under the lock; the selector and Kill run after it is released. An entry
// finished in between fails its Kill and is not counted.
int64_t Tracker::KillWhere(const std::function<bool(const ConnInfo&)>& selector) {
  std::vector<ConnInfo> live;
  {
    std::lock_guard lock(mu_);
    live.reserve(active_.size());
    for (const auto& [id, e] : active_) live.push_back(e->info());
  }
  int64_t killed = 0;
  for (const ConnInfo& row : live) {
    if (selector(row) && Kill(row.ID)) ++killed;
  }
  return killed;
}

namespace {

// A rate smoothed over the ticks: most weight on the last second's bytes. Once it decays
// below a byte a second it is 0, not a vanishing fraction (3.2e-37 after traffic stopped).
double smoothed(double rate, uint64_t bytes) {
  // Example: rate 0 and 1000 bytes give 600; then with no traffic 240, 96, 38.4, 15.36, 6.144,
  // 2.4576, then 0.98304, which becomes 0.
  const double next = 0.4 * rate + 0.6 * static_cast<double>(bytes);
  return next < 1 ? 0 : next;
}

}  // namespace

std::pair<double, double> Tracker::Tick(base::Time now) {
  std::lock_guard lock(mu_);
  uint64_t totalUp = 0;
  uint64_t totalDown = 0;
  for (const auto& [id, e] : active_) {
    const uint64_t up = e->up.load(std::memory_order_relaxed);
    const uint64_t down = e->down.load(std::memory_order_relaxed);
    // Advancing lastUp_/lastDown_ makes the next Tick and Finish count only newer bytes.
    const uint64_t sent = since(up, e->lastUp_);
    const uint64_t received = since(down, e->lastDown_);
    e->lastUp_ = up;
    e->lastDown_ = down;
    {
      std::lock_guard entryLock(e->mu_);
      ConnInfo& info = e->info_;
      info.RateUp = smoothed(info.RateUp, sent);
      info.RateDown = smoothed(info.RateDown, received);
      // An idle entry skips the four table lookups.
      if (sent != 0 || received != 0) stats_.bytes(sent, received, info);
    }
    totalUp += sent;
    totalDown += received;
  }
  rateUp_ = smoothed(rateUp_, totalUp);
  rateDn_ = smoothed(rateDn_, totalDown);

  const int64_t ms = unixMillis(now);
  second_.push_back(point{.T = ms, .Up = totalUp, .Down = totalDown});
  while (second_.size() > kSecondPoints) second_.pop_front();

  constexpr int64_t kMinute = 60'000;
  // Floors to the minute's start, negative times included: 125000 gives 120000 and -1 gives
  // -60000.
  const int64_t m = (ms >= 0 ? ms : ms - (kMinute - 1)) / kMinute * kMinute;
  if (m != curMin_.T) {
    // T 0 marks that no minute has begun, so the empty initial point is never stored.
    if (curMin_.T != 0) {
      minute_.push_back(curMin_);
      while (minute_.size() > kMinutePoints) minute_.pop_front();
    }
    curMin_ = point{.T = m, .Up = 0, .Down = 0};
  }
  curMin_.Up += totalUp;
  curMin_.Down += totalDown;
  return {rateUp_, rateDn_};
}

// Rows are copied under the lock and sorted after it; live and closed rows interleave by ID,
// newest first.
std::vector<ConnInfo> Tracker::List(bool includeClosed) const {
  std::vector<ConnInfo> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(active_.size() + (includeClosed ? closed_.size() : 0));
    for (const auto& [id, e] : active_) out.push_back(e->info());
    if (includeClosed) out.insert(out.end(), closed_.begin(), closed_.end());
  }
  std::sort(out.begin(), out.end(),
            [](const ConnInfo& a, const ConnInfo& b) { return a.ID > b.ID; });
  return out;
}

void Tracker::ClearClosed() {
  // Declared before the lock, so the old rows are freed after it is released.
  std::deque<ConnInfo> old;
  std::lock_guard lock(mu_);
  old.swap(closed_);
}

SummaryInfo Tracker::Summary() const {
  std::lock_guard lock(mu_);
  return SummaryInfo{
      .Active = static_cast<int64_t>(active_.size()),
      .Blocked = stats_.Blocked,
      .Failed = stats_.Failed,
      .RateDown = rateDn_,
      .RateUp = rateUp_,
      .Received = stats_.Received,
      .Sent = stats_.Sent,
      .Since = started_,
      .Total = stats_.Total,
  };
}

std::vector<point> Tracker::Series(bool minutes) const {
  std::lock_guard lock(mu_);
  // The per-minute series also returns the minute in progress.
  if (!minutes) return {second_.begin(), second_.end()};
  std::vector<point> out(minute_.begin(), minute_.end());
  if (curMin_.T != 0) out.push_back(curMin_);
  return out;
}

StatsInfo Tracker::StatsSnapshot(int64_t top) const {
  StatsInfo info;
  {
    std::lock_guard lock(mu_);
    // Only the copy happens under the lock; ranking runs outside it.
    info = stats_.snapshot(started_);
  }
  rankStats(info, top);
  return info;
}

void Tracker::ResetStats() {
  // Destroyed after the lock is released, like the old rows in ClearClosed.
  Stats old;
  std::lock_guard lock(mu_);
  std::swap(old, stats_);
  second_.clear();
  minute_.clear();
  curMin_ = point{};
  started_ = base::wallNow();
}

// ---- log ----

std::optional<int32_t> logLevel(std::string_view name) {
  if (name == "error") return 0;
  if (name == "info" || name == "normal") return 1;
  if (name == "verbose") return 2;
  if (name == "debug") return 3;
  return std::nullopt;
}

// At least one slot, so the modulo by cap_ never divides by zero.
Log::Log(size_t lines) : ring_(std::max<size_t>(lines, 1)), cap_(ring_.size()) {}

void Log::Add(std::string_view level, std::string_view app, std::string_view text) {
  // A level name outside the table counts as 0, which every stored level reaches, so such lines
  // are always kept.
  if (level_.load(std::memory_order_relaxed) < logLevel(level).value_or(0)) return;
  std::lock_guard lock(mu_);
  size_t slot;
  if (count_ < cap_) {
    // With cap 3, head 0 and count 3, the next line takes slot 0 and head moves to 1, the new
    // oldest.
    slot = (head_ + count_) % cap_;
    ++count_;
  } else {
    slot = head_;  // the oldest line gives way
    head_ = (head_ + 1) % cap_;
  }
  LogLine& line = ring_[slot];
  line.ID = ++seq_;
  line.Time = base::wallNow();
  line.Level.assign(level);
  line.App.assign(app);
  line.Text.assign(text);
}

std::vector<LogLine> Log::Query(uint64_t after, std::string_view level, std::string_view q,
                                int64_t limit) const {
  // An empty or unknown level allows 3, every level.
  const int32_t most = logLevel(level).value_or(3);
  const std::string lowered = base::toLowerUnicode(q);
  const std::vector<std::string_view> words = base::fieldsUnicode(lowered);
  const size_t want = limit > 0 ? static_cast<size_t>(limit) : SIZE_MAX;

  std::vector<LogLine> out;
  std::lock_guard lock(mu_);
  std::string hay;
  // Newest first, so a limit stops the walk early; reversed at the end.
  for (size_t i = count_; i-- > 0 && out.size() < want;) {
    const LogLine& line = ring_[(head_ + i) % cap_];
    if (line.ID <= after) break;  // numbers only grow along the ring
    // A stored line with an unknown level counts as 0 and always passes.
    if (logLevel(line.Level).value_or(0) > most) continue;
    if (!words.empty()) {
      hay = base::toLowerUnicode(line.App);
      hay += ' ';
      hay += base::toLowerUnicode(line.Text);
      const bool all = std::all_of(words.begin(), words.end(), [&](std::string_view w) {
        // A substring match, so "err" also finds "error".
        return hay.find(w) != std::string::npos;
      });
      if (!all) continue;
    }
    out.push_back(line);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void Log::Clear() {
  std::lock_guard lock(mu_);
  // The slots are reset to free their strings; seq_ is kept, so IDs go on growing and Query's
  // after still holds.
  for (size_t i = 0; i < count_; ++i) ring_[(head_ + i) % cap_] = LogLine{};
  head_ = 0;
  count_ = 0;
}

void Log::SetLevel(std::string_view name) {
  // An unknown name leaves the level as it was.
  if (auto n = logLevel(name)) level_.store(*n, std::memory_order_relaxed);
}

// The same test as Add, so a caller can skip building text that Add would drop.
bool Log::Enabled(std::string_view level) const {
  return level_.load(std::memory_order_relaxed) >= logLevel(level).value_or(0);
}

}  // namespace orvo::proxy::core

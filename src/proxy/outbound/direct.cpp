/*
 * Dials destinations without a proxy. DialContext checks the network, parses the target, bounds
 * the call by the per-hop deadline and resolves names through the Base. dialAddrs then splits the
 * addresses by family and, when both families are present, races them on the dialer's task group
 * through a bounded channel. dialSerial tries one family's addresses in order, giving each try a
 * share of the time left. directPacketConn wraps a Base datagram socket: it unmaps sender
 * addresses and resolves host-name destinations through a small cache guarded by a mutex.
 */
#include "proxy/outbound/direct.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/task.hpp"
#include "base/text.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/target.hpp"

namespace orvo::proxy::outbound {

namespace {

using namespace std::chrono_literals;
using base::Clock;

// The lower limit on one address's share of time in dialSerial, so that a long list does not leave
// each try too short.
constexpr auto kMinTryBudget = 2s;
constexpr auto kLookupTimeout = 5s;
constexpr auto kCacheLifetime = 60s;
constexpr size_t kCacheMax = 256;

// Cancels the calls it holds when it goes out of scope.
class Releaser {
 public:
  Releaser() = default;
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  // Runs every stored cancel function on scope exit, on every co_return path as well. A derived
  // deadline or timeout call is therefore cancelled however the coroutine leaves.
  ~Releaser() {
    for (auto& f : fns_) f();
  }
  void add(base::Call::CancelFn f) { fns_.push_back(std::move(f)); }

 private:
  std::vector<base::Call::CancelFn> fns_;
};

base::Error resolveFailed(std::string_view host, const base::Error& cause) {
  // Keeps both errResolveFailed() and the lookup's own error in the wrapped list, so callers can
  // match either one.
  return base::Error::Wrapping(
      fmt::format("{}: {}: {}", errResolveFailed().message(), host, cause.message()),
      {errResolveFailed(), cause});
}

base::Error noAddresses(std::string_view host) {
  return base::Error::Wrapping(
      fmt::format("{}: {}: no addresses", errResolveFailed().message(), host), {errResolveFailed()});
}

std::string hostPort(const base::Addr& a, uint16_t port) {
  return base::joinHostPort(a.toString(), std::to_string(port));
}

}  // namespace

base::Status checkNetwork(std::string_view network) {
  if (network.empty() || network == "tcp" || network == "tcp4" || network == "tcp6") {
    return base::ok();
  }
  return base::fail(fmt::format("unsupported network {} (only tcp)", base::quote(network)));
}

directDialer::directDialer(BasePtr base, std::string iface)
    : base_(std::move(base)), iface_(std::move(iface)) {}

base::Task<base::Result<base::StreamPtr>> directDialer::DialContext(base::Call call,
                                                                    std::string network,
                                                                    std::string address) {
  if (auto s = checkNetwork(network); !s) co_return base::fail(s.error());
  auto t = parseTarget(address);
  if (!t) co_return base::fail(t.error());

  Releaser release;
  // The hop deadline is applied before the lookup, so resolving and all dial attempts share one
  // hop budget.
  if (auto hop = hopDeadline(call)) {
    auto [bounded, cancel] = call.withDeadline(*hop);
    call = std::move(bounded);
    release.add(std::move(cancel));
  }
  // The proxy's own interface wins over the one the caller's rule named.
  if (!iface_.empty()) call = WithInterface(call, iface_);

  std::vector<base::Addr> addrs;
  // An IP literal skips the lookup. Its single address still goes through dialAddrs, which then
  // dials it serially.
  if (!t->isDomain()) {
    addrs.push_back(t->addr);
  } else {
    auto found = co_await base_->LookupHost(call, t->host);
    if (!found) co_return base::fail(resolveFailed(t->host, found.error()));
    // An empty answer gets its own error, which names the host, instead of dialSerial's generic
    // one.
    if (found->empty()) co_return base::fail(noAddresses(t->host));
    addrs = std::move(*found);
  }
  co_return co_await dialAddrs(call, std::move(addrs), t->port);
}

namespace {

// What the racing tasks and the fallback timer tell the dialling coroutine.
struct RaceEvent {
  bool timer = false;  // the fallback delay is over
  bool primary = false;
  // The default is a failure, so a timer event never carries a stream.
  base::Result<base::StreamPtr> result = base::fail(base::ErrCanceled());
};
using RaceChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, RaceEvent)>;

// Dials one family's list. A connection that comes after the race has ended (another one
// won, or the dial gave up) is closed here: nobody takes it any more.
base::Task<void> raceList(base::Call call, BasePtr base, std::vector<base::Addr> list,
                          uint16_t port, bool primary, std::shared_ptr<RaceChannel> ch) {
  auto r = co_await dialSerial(std::move(call), std::move(base), std::move(list), port);
  // The channel is closed only by endRace, after which the dialling coroutine takes no more
  // events.
  if (!ch->is_open()) {
    if (r) (*r)->close();
    co_return;
  }
  // The channel has room for every event of one race, so this never fails.
  ch->try_send(boost::system::error_code(), RaceEvent{false, primary, std::move(r)});
}

base::Task<void> raceTimer(base::Call call, std::chrono::milliseconds delay,
                           std::shared_ptr<RaceChannel> ch) {
  // Only a completed sleep sends. A cancelled race leaves the timer silent, so at most one timer
  // event enters the channel.
  auto slept = co_await base::sleepFor(call, delay);
  if (slept) {
    ch->try_send(boost::system::error_code(),
                 RaceEvent{true, false, base::fail(base::ErrCanceled())});
  }
}

// Ends the race: its tasks stop with the race call and close what they still bring once
// the channel is closed; what they brought before is closed here. The racing tasks run on
// the dialling coroutine's loop, so none sends in between.
void endRace(const base::Call::CancelFn& cancel, RaceChannel& ch) {
  cancel();
  // Drains results that are already queued, since a second success can sit behind the first, and
  // closes their streams. After ch.close(), tasks that finish later see is_open() as false.
  while (ch.try_receive([](boost::system::error_code, RaceEvent ev) {
    if (ev.result) (*ev.result)->close();
  })) {
  }
  ch.close();
}

}  // namespace

base::Task<base::Result<base::StreamPtr>> directDialer::dialAddrs(base::Call call,
                                                                  std::vector<base::Addr> addrs,
                                                                  uint16_t port) {
  std::vector<base::Addr> primary;
  std::vector<base::Addr> fallback;
  // Unmapping first makes an IPv4-mapped IPv6 address count as IPv4 when the addresses are
  // grouped.
  for (auto& a : addrs) a = a.unmap();
  bool firstIs4 = !addrs.empty() && addrs.front().is4();
  for (auto& a : addrs) (a.is4() == firstIs4 ? primary : fallback).push_back(std::move(a));
  // With one family there is no race. An empty list also ends here, and dialSerial fails it with
  // "no addresses to dial".
  if (fallback.empty())
    co_return co_await dialSerial(std::move(call), base_, std::move(primary), port);

  auto ex = co_await asio::this_coro::executor;
  // The race ends with the dial's call, or with the dialer's tasks.
  auto [race, cancel] = call.withCancel();
  // The race's cancel is hooked onto the task group's call, so cancelling the dialer's tasks also
  // ends this race.
  base::Call::Hook dialerGone = races_.call().onCancel(ex, cancel);
  auto ch = std::make_shared<RaceChannel>(ex, 3);  // two results and the timer
  races_.spawn(ex, "direct dial (primary)",
               raceList(race, base_, std::move(primary), port, true, ch));
  races_.spawn(ex, "direct dial (timer)", raceTimer(race, kFallbackDelay, ch));
  // Counts the list tasks that still owe a result; the timer is not counted.
  int running = 1;
  bool fallbackStarted = false;
  // fallback is moved into the task, so this must run at most once; fallbackStarted guards every
  // call.
  auto startFallback = [&, race = race] {  // clang 14 cannot capture a structured binding
    fallbackStarted = true;
    ++running;
    races_.spawn(ex, "direct dial (fallback)",
                 raceList(race, base_, std::move(fallback), port, false, ch));
  };

  base::Error remembered;
  for (;;) {
    auto [ec, ev] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // This coroutine was cancelled.
      endRace(cancel, *ch);
      co_return base::fail(base::ErrCanceled());
    }
    // The timer starts the fallback after kFallbackDelay. If a primary failure already started it,
    // the timer event is ignored.
    if (ev.timer) {
      if (!fallbackStarted) startFallback();
      continue;
    }
    --running;
    // The first success wins whatever its family; endRace closes any other stream already queued.
    if (ev.result) {
      endRace(cancel, *ch);
      co_return std::move(ev.result);
    }
    // The primary list's error wins whenever the primary list failed.
    if (!remembered || ev.primary) remembered = ev.result.error();
    // A primary failure before the timer starts the fallback at once; running is then 1 again, and
    // the loop waits for it.
    if (!fallbackStarted) {
      startFallback();
    } else if (running == 0) {
      endRace(cancel, *ch);
      co_return base::fail(remembered);
    }
  }
}

base::Task<base::Result<base::StreamPtr>> dialSerial(base::Call call, BasePtr base,
                                                     std::vector<base::Addr> addrs, uint16_t port) {
  if (addrs.empty()) co_return base::fail("no addresses to dial");
  Releaser release;
  base::Error first;
  for (size_t i = 0; i < addrs.size(); ++i) {
    // A call that is cancelled between tries stops the loop. Its error is returned only if no try
    // has failed yet.
    if (auto e = call.err()) {
      if (!first) first = e;
      break;
    }
    base::Call attempt = call;
    size_t left = addrs.size() - i;
    // The last address (left == 1) always keeps the whole call deadline. For the others the
    // remaining time is split: 9 s left over 3 addresses gives 3 s each, and 3 s over 3 gives
    // max(1 s, 2 s) = 2 s.
    if (auto deadline = call.deadline(); deadline && left > 1) {
      auto remaining = *deadline - Clock::now();
      Clock::duration budget = std::max<Clock::duration>(remaining / left, kMinTryBudget);
      // When the share is not below what remains (a 2 s floor against 1.5 s left), the try keeps
      // the call's own deadline.
      if (budget < remaining) {
        auto [bounded, cancel] = call.withTimeout(budget);
        attempt = std::move(bounded);
        release.add(std::move(cancel));
      }
    }
    auto r = co_await base->DialContext(attempt, "tcp", hostPort(addrs[i], port));
    if (r) co_return r;
    // Later failures are dropped; the first error is the one reported.
    if (!first) first = r.error();
  }
  co_return base::fail(first);
}

base::Task<base::Result<PacketConnPtr>> directDialer::ListenPacket(base::Call call) {
  if (!iface_.empty()) call = WithInterface(call, iface_);
  auto pc = co_await base_->ListenPacket(call, "udp", ":0");
  if (!pc) co_return base::fail(pc.error());
  // The wrapper keeps the Base and the interface, so writes to host names resolve the same way
  // dials do.
  co_return std::make_shared<directPacketConn>(std::move(*pc), base_, iface_);
}

directPacketConn::directPacketConn(PacketConnPtr pc, BasePtr base, std::string iface)
    : PacketConnWrapper(std::move(pc)), base_(std::move(base)), iface_(std::move(iface)) {}

base::Task<base::Result<PacketConn::Datagram>> directPacketConn::readFrom(
    asio::mutable_buffer buf) {
  auto r = co_await innerPtr()->readFrom(buf);
  if (!r) co_return base::fail(r.error());
  // Only address-port senders are rewritten; any other sender is passed through unchanged.
  if (const auto& ap = r->from.addrPort(); ap.isValid()) {
    r->from = base::AddrPort(ap.addr().unmap(), ap.port());
  }
  co_return r;
}

base::Task<base::Status> directPacketConn::writeTo(asio::const_buffer buf, base::PacketAddr to) {
  auto t = targetOf(to);
  if (!t) co_return base::fail(t.error());
  base::Addr ip = t->addr;
  if (t->isDomain()) {
    auto r = co_await resolve(t->host);
    if (!r) co_return base::fail(r.error());
    ip = *r;
  }
  base::PacketAddr dst = base::AddrPort(ip, t->port);
  co_return co_await innerPtr()->writeTo(buf, std::move(dst));
}

base::Task<base::Result<base::Addr>> directPacketConn::resolve(std::string host) {
  {
    std::lock_guard lock(mu_);
    // An expired entry is not erased here; the fresh lookup below overwrites it.
    if (auto it = cache_.find(host); it != cache_.end() && it->second.exp > Clock::now()) {
      co_return it->second.ip;
    }
  }
  // A lookup of its own, not cut short by whoever happens to send first.
  auto [call, cancel] = base::Call::background().withTimeout(kLookupTimeout);
  Releaser release;
  release.add(std::move(cancel));
  auto found = co_await base_->LookupHost(WithInterface(call, iface_), host);
  if (!found) co_return base::fail(resolveFailed(host, found.error()));
  if (found->empty()) co_return base::fail(noAddresses(host));
  base::Addr ip = found->front();
  for (const auto& a : *found) {
    if (a.unmap().is4()) {
      ip = a.unmap();
      break;
    }
  }
  // The mutex is not held during the lookup, so two senders can look up the same name at once; the
  // later insert wins.
  std::lock_guard lock(mu_);
  // Once the map holds more than kCacheMax entries it is emptied whole; no single entry is
  // evicted. Because the test is >, the map can reach kCacheMax + 1 entries.
  if (cache_.size() > kCacheMax) cache_.clear();
  cache_[host] = resolved{ip, Clock::now() + kCacheLifetime};
  co_return ip;
}

}  // namespace orvo::proxy::outbound

/*
 * Implements the name tests for VPN and tunnel interfaces, one network reading through the host's
 * backend, and the watch that turns periodic readings into a stream of changes. The three
 * WatchNetwork overloads all reduce to the one over a NetworkReader. That overload spawns
 * watchLoop in the task group under the group's call, with a one-slot channel that only the loop
 * closes. The loop reads on the blocking pool, sends a reading only when it differs from the last
 * one sent, and keeps its ticks on a fixed schedule.
 */
#include "internal/sysnet/network.hpp"

#include <algorithm>

#include "base/scope_exit.hpp"
#include "base/text.hpp"
#include "internal/sysnet/backend.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

constexpr std::chrono::seconds kDefaultWatchInterval{5};
constexpr std::chrono::seconds kMinWatchInterval{1};

template <size_t N>
bool hasPrefix(std::string_view s, const std::array<std::string_view, N>& prefixes) {
  // Matches when any prefix starts the text; for example "wg0" matches "wg".
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [s](std::string_view p) { return s.starts_with(p); });
}

// The watch task: reads, sends what changed, waits for the next tick; closes the channel
// when it ends.
base::Task<void> watchLoop(NetworkReader read, base::Call call, base::Duration interval,
                           std::shared_ptr<base::Channel<Network>> ch) {
  // Closing on every exit, including the end of the call, is what lets the receiver's read loop
  // finish.
  base::ScopeExit closeOnEnd([ch] { ch->close(); });
  // Holds the last reading that was sent, not the last one read; a failed reading leaves it as it
  // was.
  std::optional<Network> last;
  base::TimePoint next = base::Clock::now() + interval;
  for (;;) {
    auto readOnce = [read, call] { return read(call); };
    base::Result<Network> reading = co_await base::blocking(call, std::move(readOnce));
    // A reading that finishes after the call ended is dropped instead of being sent.
    if (call.done()) co_return;
    if (reading && (!last || *last != *reading)) {
      // Started before the await: a Network is an aggregate (docs/ARCHITECTURE.md).
      base::Task<base::Status> sending = ch->send(call, *reading);
      base::Status sent = co_await std::move(sending);
      // The send fails only when the call has ended, so the task stops; last is updated only after
      // a send succeeds.
      if (!sent) co_return;
      last = std::move(*reading);
    }
    const base::TimePoint now = base::Clock::now();
    while (next <= now) next += interval;  // ticks missed while a send waited
    base::Status slept = co_await base::sleepFor(call, next - now);
    if (!slept) co_return;
    next += interval;
  }
}

}  // namespace

bool isVPNInterfaceName(std::string_view name) {
  return hasPrefix(base::toLowerUnicode(base::trimSpaceUnicode(name)), kVPNInterfacePrefixes);
}

// The tunnel prefixes are checked on the name without trimming, so " tap0" fails that test;
// "Tailscale0" passes it.
bool isTunnelRoute(std::string_view name) {
  return isVPNInterfaceName(name) || hasPrefix(base::toLowerUnicode(name), kTunnelRoutePrefixes);
}

bool isVPNDescription(std::string_view text) {
  // A plain substring search, so any description containing "vpn" counts.
  const std::string lower = base::toLowerUnicode(text);
  return std::any_of(kVPNDescriptions.begin(), kVPNDescriptions.end(),
                     [&](std::string_view d) { return lower.find(d) != std::string::npos; });
}

base::Result<Network> CurrentNetwork(const Host& host, const base::Call& call) {
  return host.backend().currentNetwork(host, call);
}

// For example, 0 gives 5 s, 500 ms gives 1 s, and 3 s stays 3 s.
base::Duration watchInterval(base::Duration interval) {
  if (interval <= base::Duration::zero()) return kDefaultWatchInterval;
  return std::max<base::Duration>(interval, kMinWatchInterval);
}

std::shared_ptr<base::Channel<Network>> WatchNetwork(NetworkReader read, base::TaskGroup& group,
                                                     base::asio::any_io_executor ex,
                                                     base::Duration interval) {
  // With room for one value, a send waits while an earlier reading is still unread.
  auto ch = std::make_shared<base::Channel<Network>>(1);
  group.spawn(ex, "network watch",
              watchLoop(std::move(read), group.call(), watchInterval(interval), ch));
  return ch;
}

std::shared_ptr<base::Channel<Network>> WatchNetwork(const Host& host, base::TaskGroup& group,
                                                     base::asio::any_io_executor ex,
                                                     base::Duration interval) {
  // The lambda holds its own copy of host, so the caller's Host need not outlive the watch.
  NetworkReader read = [host](const base::Call& call) { return CurrentNetwork(host, call); };
  return WatchNetwork(std::move(read), group, std::move(ex), interval);
}

std::shared_ptr<base::Channel<Network>> WatchNetwork(base::TaskGroup& group,
                                                     base::asio::any_io_executor ex,
                                                     base::Duration interval) {
  return WatchNetwork(Local(), group, std::move(ex), interval);
}

}  // namespace orvo::internal::sysnet

// The watch of the physical interface: a task that looks the interface up at once and then
// at every tick of the engine clock, and reports the first result and every change on a
// channel, so the service can rebind its sockets and routes when the network changes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "base/call.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/task.hpp"
#include "proxy/tun/physif.hpp"

namespace orvo::proxy::tun {

// The interval a watch given none (zero or less) polls at.
inline constexpr base::Duration kDefaultWatchInterval = std::chrono::seconds(5);

// A lookup of the physical interface; it may block (PhysicalInterface), so the watch runs
// it on the blocking pool.
using ifaceLookup = std::function<base::Result<Iface>(const base::Call& call)>;

// The watcher's body, until call ends: looks up at once, then at every tick of interval on
// the engine clock (ticks that passed while it looked up or waited to send count as one,
// taken at once; the next is the first still to come). A failed lookup
// counts as the empty Iface. The first result, and each that differs from the last one sent
// in any field, is sent on ch, waiting for room as long as it takes or until call ends;
// nothing is dropped or replaced. When call ends (or the task is destroyed) ch is closed.
base::Task<void> watchLoop(base::Call call, std::shared_ptr<base::Channel<Iface>> ch,
                           base::Duration interval, ifaceLookup lookup);

// Starts watchLoop in group on ex, ending with the group's call, and returns its channel
// (room for one value). An interval of zero or less means kDefaultWatchInterval.
std::shared_ptr<base::Channel<Iface>> watchInterfaces(base::TaskGroup& group,
                                                      boost::asio::any_io_executor ex,
                                                      base::Duration interval, ifaceLookup lookup);

}  // namespace orvo::proxy::tun

// Polling for a state that another thread or process reaches with no timer of ours
// involved (a thread that must get to a wait, a file a child writes, a peer's answer on a
// real socket). Tests never poll for what a timer causes: they move the manual clock
// instead.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace orvo::testing {

// Polls pred until it holds; false when it still does not after limit (far beyond any real
// wait), so that a broken program fails its test instead of stalling the suite. Between
// polls it sleeps a millisecond rather than spinning: a peer daemon may take seconds to come
// up on a busy two-core machine, and a spinning waiter would take a core from it. What it
// waits for is never one of our timers.
template <class Pred>
[[nodiscard]] bool waitUntil(Pred pred,
                             std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The same for a state that io's own work reaches (a peer answering on a real socket, a
// job of the blocking pool coming back) while the test's thread runs io: before each look
// at pred it runs every handler that is ready, never waiting on the loop itself.
template <class Pred>
[[nodiscard]] bool waitUntil(boost::asio::io_context& io, Pred pred,
                             std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  return waitUntil(
      [&] {
        if (io.stopped()) io.restart();
        io.poll();
        return pred();
      },
      limit);
}

}  // namespace orvo::testing

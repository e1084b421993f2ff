// The hand-off from any thread to a loop, alone and as the cancel hook of a call, under
// races: thousands of rounds meant to be run under ThreadSanitizer as well.
#include "base/handoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <latch>
#include <thread>

#include "base/call.hpp"
#include "base/task.hpp"

namespace orvo::base {
namespace {

// Runs fn on the loop and waits for it.
template <class F>
void onLoop(asio::io_context& io, F fn) {
  std::promise<void> done;
  asio::post(io, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// Waits until everything queued on the loop before the call has run, including what the
// loop's own handlers posted: a post from a handler reaches the loop's queue only once that
// handler has returned, so the marker is posted from the loop, behind those.
void settleLoop(asio::io_context& io) {
  std::promise<void> done;
  asio::post(io, [&] { asio::post(io, [&] { done.set_value(); }); });
  done.get_future().wait();
}

TEST(Handoff, RunsOnItsExecutorOnceAndNeverAfterClose) {
  Loops loops(1);
  loops.start();
  auto& io = loops.context(0);
  std::atomic<int> ran{0};
  std::promise<std::thread::id> where;
  auto h = Handoff::make(io.get_executor(), [&] {
    ran++;
    where.set_value(std::this_thread::get_id());
  });
  h->signal();
  h->signal();
  auto id = where.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  onLoop(io, [] {});
  EXPECT_EQ(ran.load(), 1);

  // Closed before its turn: the post finds it closed.
  auto late = Handoff::make(io.get_executor(), [&] { ran += 100; });
  onLoop(io, [&] {
    late->signal();
    late->close();
  });
  onLoop(io, [] {});
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(late->closed());

  // Closing from within its own function does not wait for itself.
  std::shared_ptr<Handoff> self;
  self = Handoff::make(io.get_executor(), [&] {
    self->close();
    ran++;
  });
  self->signal();
  onLoop(io, [] {});
  EXPECT_EQ(ran.load(), 2);
}

// A repeating handoff: signals while a post is pending are one run; a signal from within
// a run (or after it) runs it again; after close nothing runs.
TEST(Handoff, RepeatingRunsAgainForALaterSignal) {
  Loops loops(1);
  loops.start();
  auto& io = loops.context(0);
  std::atomic<int> ran{0};
  std::shared_ptr<Handoff> h;
  h = Handoff::makeRepeating(io.get_executor(), [&] {
    if (ran++ == 1) h->signal();  // the second run asks for a third
  });
  onLoop(io, [&] {
    h->signal();
    h->signal();
  });
  settleLoop(io);
  EXPECT_EQ(ran.load(), 1);
  h->signal();
  settleLoop(io);
  EXPECT_EQ(ran.load(), 3);
  onLoop(io, [&] {
    h->signal();
    h->close();
  });
  h->signal();
  settleLoop(io);
  EXPECT_EQ(ran.load(), 3);
}

// closeOn closes a stream (anything with executor() and close()) on its own loop, never on
// the calling thread, whether that is a foreign thread or the loop itself, and keeps it
// alive until then.
TEST(Handoff, CloseOnClosesOnTheStreamsLoop) {
  struct Closable {
    asio::any_io_executor ex;
    std::promise<std::thread::id> closedOn;
    asio::any_io_executor executor() const { return ex; }
    void close() { closedOn.set_value(std::this_thread::get_id()); }
  };
  Loops loops(1);
  loops.start();
  auto& io = loops.context(0);
  std::thread::id loopThread;
  onLoop(io, [&] { loopThread = std::this_thread::get_id(); });

  for (bool fromLoop : {false, true}) {
    SCOPED_TRACE(fromLoop ? "from the loop" : "from another thread");
    auto s = std::make_shared<Closable>();
    s->ex = io.get_executor();
    auto closed = s->closedOn.get_future();
    std::weak_ptr<Closable> alive = s;
    if (fromLoop) {
      onLoop(io, [&] {
        closeOn(std::move(s));
        // Handed off: not closed within the caller's turn.
        EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      });
    } else {
      closeOn(std::move(s));
    }
    EXPECT_EQ(closed.get(), loopThread);
    onLoop(io, [] {});
    EXPECT_TRUE(alive.expired());
  }
}

// One round of a cancel from a foreign thread racing the owner's reset of the hook.
struct Round {
  std::atomic<int> ran{0};
  std::atomic<bool> inFn{false};
  std::atomic<bool> removed{false};  // reset() has returned
  std::atomic<bool> lateRun{false};  // fn started after reset() returned
};

enum class Owner {
  loop,     // the hook is reset on its own loop
  foreign,  // the hook is reset on a third thread while fn may be running on the loop
};

// loop runs the hook; canceller is a loop of its own standing for any foreign thread.
void race(asio::io_context& loop, asio::io_context& canceller, Owner owner) {
  Round r;
  auto [call, cancel] = Call::background().withCancel();
  std::shared_ptr<Call::Hook> hook;
  onLoop(loop, [&] {
    hook = std::make_shared<Call::Hook>(call.onCancel(loop.get_executor(), [&r] {
      if (r.removed.load()) r.lateRun = true;
      r.inFn = true;
      r.ran++;
      for (int i = 0; i < 50; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
      r.inFn = false;
    }));
  });
  std::latch go(2);
  std::promise<void> cancelled;
  asio::post(canceller, [&, end = cancel] {
    go.arrive_and_wait();
    end();
    cancelled.set_value();
  });
  auto resetIt = [&] {
    go.arrive_and_wait();
    hook->reset();
    // Once reset has returned the function is not running and never starts.
    EXPECT_FALSE(r.inFn.load());
    r.removed = true;
  };
  if (owner == Owner::loop) {
    onLoop(loop, resetIt);
  } else {
    resetIt();
  }
  cancelled.get_future().wait();
  onLoop(loop, [] {});  // whatever was posted has had its turn
  EXPECT_LE(r.ran.load(), 1);
  EXPECT_FALSE(r.lateRun.load());
  onLoop(loop, [&] { hook.reset(); });
}

TEST(Handoff, CancelRacingTheHooksReset) {
  Loops loops(2);
  loops.start();
  for (int round = 0; round < 10000; ++round) {
    race(loops.context(0), loops.context(1), round % 3 == 0 ? Owner::foreign : Owner::loop);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Handoff, LoopStoppedFirst) {
  // The loop has stopped (it is never run again): a cancel from a foreign thread runs
  // nothing there, and the loop can go away with the hook and the posted hand-off.
  Loops foreign(1);
  foreign.start();
  for (int round = 0; round < 10000; ++round) {
    auto io = std::make_unique<asio::io_context>(1);
    auto [call, cancel] = Call::background().withCancel();
    std::atomic<int> ran{0};
    io->stop();
    {
      auto hook = call.onCancel(io->get_executor(), [&ran] { ran++; });
      onLoop(foreign.context(0), [end = cancel] { end(); });
      EXPECT_FALSE(hook.reset());
    }
    io.reset();
    EXPECT_EQ(ran.load(), 0);
    if (::testing::Test::HasFailure()) break;
  }
}

// Counts the end of a task's frame, however the task ends.
struct FrameEnd {
  std::atomic<int>* ended;
  ~FrameEnd() { ++*ended; }
};

TEST(Handoff, LoopsGoWhileCancelsAreInFlight) {
  // Tasks wait on calls that foreign threads cancel while the loops shut down: the loops
  // destroy the waiting tasks (which closes their hooks) before any loop is freed, and
  // every task's frame ends, whether its cancel or the shutdown ended it.
  for (int round = 0; round < 100; ++round) {
    std::vector<Call::CancelFn> cancels;
    std::atomic<int> waiting{0};
    std::atomic<int> ended{0};
    {
      Loops loops(2);
      loops.start();
      for (int i = 0; i < 20; ++i) {
        auto [call, cancel] = Call::background().withCancel();
        cancels.push_back(cancel);
        spawn(loops.next(), "waiter",
              [](Call c, std::atomic<int>* n, std::atomic<int>* done) -> Task<void> {
                FrameEnd frame{done};
                ++*n;
                (void)co_await c.wait();
              }(call, &waiting, &ended));
      }
      while (waiting.load() < 20) std::this_thread::yield();
      std::thread canceller([&cancels] {
        for (auto& c : cancels) c();
      });
      loops.stop();
      canceller.join();
    }
    ASSERT_EQ(ended.load(), 20) << "round " << round;
  }
}

}  // namespace
}  // namespace orvo::base

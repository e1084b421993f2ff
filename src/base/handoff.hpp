// The one way a signal raised on any thread reaches the loop that owns what it concerns:
// the end of a call reaching a stream's loop, a blocking job's result reaching its waiter.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orvo::base {

namespace asio = boost::asio;

// Runs fn on an executor when signalled from any thread, at most once (or once per signal
// for a repeating one), and never after it is closed. The owner closes it (on its loop, or from its
// destructor) before what fn touches goes away:
// - signal() posts fn to the executor; it never runs fn on the signalling thread.
// - close() returns only when fn is not running on another thread; afterwards fn never
//   runs. A post already made finds the handoff closed and does nothing.
// - The post happens under the handoff's lock, which close() takes too: once close() has
//   returned nothing is posted to the executor any more, so its loop may go away.
// So the owner must close it before the executor's loop is destroyed; an owner that lives
// in a coroutine frame on that loop does so by itself, as the loop destroys its frames
// first. A loop that is stopped and never run again just never runs fn.
class Handoff : public std::enable_shared_from_this<Handoff> {
 public:
  Handoff(asio::any_io_executor ex, std::function<void()> fn);
  virtual ~Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  static std::shared_ptr<Handoff> make(asio::any_io_executor ex, std::function<void()> fn) {
    return std::make_shared<Handoff>(std::move(ex), std::move(fn));
  }
  // A handoff that can be signalled again once fn has started: signals that come while a
  // post is pending are one; a signal during fn posts fn once more. The executor must run
  // one function at a time (a loop). fn keeps what it captures until the handoff goes, so
  // it should not hold its owner.
  static std::shared_ptr<Handoff> makeRepeating(asio::any_io_executor ex,
                                                std::function<void()> fn) {
    auto h = std::make_shared<Handoff>(std::move(ex), std::move(fn));
    h->repeat_ = true;
    return h;
  }

  // Any thread: fn runs on the executor soon, unless it was signalled before or is closed.
  void signal();
  // Any thread, also from within fn: after it returns, fn is not running (but on this
  // thread) and never runs.
  void close();
  // Whether close() was called (a worker may skip work nobody waits for).
  bool closed() const;

  const asio::any_io_executor& executor() const { return ex_; }

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable idle_;  // fn has returned
  asio::any_io_executor ex_;
  std::function<void()> fn_;
  bool open_ = true;
  bool repeat_ = false;
  bool signalled_ = false;
  std::thread::id running_;  // the thread in fn, if any
  int waiting_ = 0;          // close() calls waiting for fn to return
};

// Runs close on ex through a Handoff: from any thread, never on the calling one. What close
// captures lives until it has run there.
void closeOn(asio::any_io_executor ex, std::function<void()> close);

// Closes s (a stream or datagram socket: anything with executor() and close()) on its own
// loop, as a stream is used on its loop only; s lives until then.
template <class S>
void closeOn(std::shared_ptr<S> s) {
  auto ex = s->executor();
  closeOn(std::move(ex), [s = std::move(s)] { s->close(); });
}

}  // namespace orvo::base

#include "base/handoff.hpp"

#include <boost/asio/post.hpp>

namespace orvo::base {

Handoff::Handoff(asio::any_io_executor ex, std::function<void()> fn)
    : ex_(std::move(ex)), fn_(std::move(fn)) {}

void Handoff::signal() {
  std::lock_guard lock(mu_);
  if (!open_ || signalled_) return;
  signalled_ = true;
  asio::post(ex_, [self = shared_from_this()] { self->run(); });
}

void Handoff::run() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (!open_) return;
    running_ = std::this_thread::get_id();
    if (repeat_) {
      signalled_ = false;  // a signal from now on posts again
    } else {
      fn = std::move(fn_);
    }
  }
  if (repeat_) {
    fn_();  // one run at a time: the executor is a loop, and close() waits for this one
  } else {
    fn();
  }
  // fn's captures go here, on the executor.
  fn = nullptr;
  std::lock_guard lock(mu_);
  running_ = {};
  if (waiting_ > 0) idle_.notify_all();
}

void Handoff::close() {
  std::unique_lock lock(mu_);
  open_ = false;
  if (running_ == std::thread::id() || running_ == std::this_thread::get_id()) return;
  ++waiting_;
  idle_.wait(lock, [this] { return running_ == std::thread::id(); });
  --waiting_;
}

bool Handoff::closed() const {
  std::lock_guard lock(mu_);
  return !open_;
}

void closeOn(asio::any_io_executor ex, std::function<void()> close) {
  Handoff::make(std::move(ex), std::move(close))->signal();
}

}  // namespace orvo::base

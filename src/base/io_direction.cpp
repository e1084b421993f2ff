#include "base/io_direction.hpp"

#include <boost/asio/error.hpp>

namespace orvo::base::detail {

struct IoDirection::Timer {
  explicit Timer(const asio::any_io_executor& ex) : timer(ex) {}
  base::Timer timer;
  IoDirection* owner = nullptr;  // null once the direction is gone
  uint64_t arming = 0;           // bumped on every re-arm so a stale expiry is ignored
};

IoDirection::~IoDirection() { release(); }

void IoDirection::release() {
  if (!timer_) return;
  timer_->owner = nullptr;
  timer_->timer.cancel();
  timer_.reset();
}

Status IoDirection::begin(bool closed, const asio::cancellation_state& cs) {
  if (closed) return fail(ErrClosed());
  if (cs.cancelled() != asio::cancellation_type::none) return fail(ErrCanceled());
  if (auto st = check(); !st) return st;
  pending_ = true;
  timedOut_ = false;
  outer_ = cs.slot();
  link();
  return ok();
}

void IoDirection::link() {
  if (outer_.is_connected()) {
    outer_.assign([this](asio::cancellation_type type) { signal_.emit(type); });
  }
}

Status IoDirection::check() const {
  if (deadline_ && *deadline_ <= Clock::now()) return fail(ErrTimeout());
  return ok();
}

void IoDirection::end(const asio::cancellation_state& cs) {
  pending_ = false;
  outer_ = asio::cancellation_slot();
  if (auto outer = cs.slot(); outer.is_connected()) outer.clear();
}

Error IoDirection::error(const boost::system::error_code& ec, bool closed,
                         std::string_view op) const {
  if (closed) return ErrClosed();
  if (ec == asio::error::operation_aborted) return timedOut_ ? ErrTimeout() : ErrCanceled();
  return osError(ec, op);
}

void IoDirection::expire() {
  timedOut_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

void IoDirection::setDeadline(std::optional<TimePoint> t) {
  deadline_ = t;
  if (!t) {
    // A handshake's deadline is cleared for good once it is over: the timer goes with it
    // (a wait still queued keeps its block alive until it runs), so an idle connection
    // holds no timer on either direction.
    release();
    return;
  }
  stop();
  if (*t <= Clock::now()) {
    if (pending_) expire();
    return;
  }
  if (!timer_) {
    timer_ = std::make_shared<Timer>(ex_);
    timer_->owner = this;
  }
  timer_->timer.expires_at(*t);
  timer_->timer.async_wait([blk = timer_, arming = timer_->arming](boost::system::error_code ec) {
    if (ec || arming != blk->arming || blk->owner == nullptr) return;
    if (blk->owner->pending_) blk->owner->expire();
  });
}

void IoDirection::stop() {
  if (!timer_) return;
  ++timer_->arming;
  timer_->timer.cancel();
}

}  // namespace orvo::base::detail

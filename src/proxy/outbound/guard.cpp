#include "proxy/outbound/guard.hpp"

#include <fmt/format.h>

#include <utility>

namespace orvo::proxy::outbound {

namespace {
// A deadline long past (one second after the clock's epoch): blocked operations fail at
// once.
constexpr base::TimePoint kLongPast{std::chrono::seconds(1)};
}  // namespace

std::optional<base::TimePoint> earliest(const base::Call& call, std::optional<base::TimePoint> t) {
  auto d = call.deadline();
  if (d && (!t || *t >= *d)) return d;
  return t;
}

struct Guard::State {
  base::Call call;
  base::StreamPtr stream;
  base::Call::Hook hook;
};

Guard& Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    if (state_) (void)finish({});
    state_ = std::move(o.state_);
  }
  return *this;
}

Guard::~Guard() {
  if (state_) (void)finish({});
}

Guard guard(const base::Call& call, base::StreamPtr stream,
            std::optional<base::TimePoint> deadline) {
  Guard g;
  auto st = std::make_shared<Guard::State>();
  st->call = call;
  st->stream = std::move(stream);
  // A stream without deadlines cannot be broken this way; the handshake still ends with
  // its own errors.
  (void)st->stream->setDeadline(earliest(call, deadline));
  // The call's end reaches the stream on the stream's loop, and never after finish().
  st->hook = call.onCancel(st->stream->executor(),
                           [s = st.get()] { (void)s->stream->setDeadline(kLongPast); });
  g.state_ = std::move(st);
  return g;
}

base::Error Guard::finish(base::Error err) {
  auto st = std::exchange(state_, nullptr);
  if (!st) return err;
  // A hook that could no longer be removed means the call ended first, even when its
  // function has not run yet: the call's error explains the failure then.
  bool fired = !st->hook.reset();
  (void)st->stream->setDeadline(std::nullopt);
  if (!err || !fired) return err;
  base::Error callErr = st->call.err();
  if (!callErr || base::is(err, callErr)) return err;
  return base::Error::Wrapping(fmt::format("{} ({})", err.message(), callErr.message()),
                               {err, callErr});
}

}  // namespace orvo::proxy::outbound

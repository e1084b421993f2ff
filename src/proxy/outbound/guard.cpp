#include "proxy/outbound/guard.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <mutex>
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

namespace {
// What the cancel hook shares with the guard. Kept apart from the state so that the hook,
// on the cancelling thread, never holds the stream: the last owner of a stream must let go
// of it on the stream's executor.
struct GuardFlags {
  std::mutex mu;
  bool fired = false;
  bool finished = false;
};
}  // namespace

struct Guard::State {
  std::shared_ptr<GuardFlags> flags = std::make_shared<GuardFlags>();
  base::Call call;
  base::StreamPtr stream;
  base::Call::Hook hook;
};

Guard& Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    if (state_) finish({});
    state_ = std::move(o.state_);
  }
  return *this;
}

Guard::~Guard() {
  if (state_) finish({});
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

  std::weak_ptr<Guard::State> weak = st;
  auto ex = st->stream->executor();
  // Runs on the cancelling thread: note the firing there and touch the stream on its own
  // executor. Handing over under the lock means nothing reaches the executor once finish()
  // has run (its loop may be gone by then).
  base::Call::Hook hook = call.onCancel([flags = st->flags, weak, ex] {
    std::lock_guard lock(flags->mu);
    if (flags->finished) return;
    flags->fired = true;
    asio::post(ex, [weak] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock2(s->flags->mu);
      if (!s->flags->finished) (void)s->stream->setDeadline(kLongPast);
    });
  });
  {
    std::lock_guard lock(st->flags->mu);
    st->hook = std::move(hook);
  }
  g.state_ = std::move(st);
  return g;
}

base::Error Guard::finish(base::Error err) {
  auto st = std::exchange(state_, nullptr);
  if (!st) return err;
  base::Call::Hook hook;
  bool fired = false;
  {
    std::lock_guard lock(st->flags->mu);
    hook = std::move(st->hook);
    st->flags->finished = true;
    fired = st->flags->fired;
  }
  // A hook that could no longer be removed has been started by the call's end, even when
  // its body has not run yet: the call's error explains the failure then.
  if (!hook.reset()) fired = true;
  (void)st->stream->setDeadline(std::nullopt);
  if (!err || !fired) return err;
  base::Error callErr = st->call.err();
  if (!callErr || base::is(err, callErr)) return err;
  return base::Error::Wrapping(fmt::format("{} ({})", err.message(), callErr.message()),
                               {err, callErr});
}

}  // namespace orvo::proxy::outbound

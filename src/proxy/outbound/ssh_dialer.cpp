// The SSH dialer: one shared SSH connection per proxy, made on the first dial and watched by
// keep-alive requests, and a forwarding channel over it for every dial.
#include "proxy/outbound/ssh.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <utility>

#include "proxy/outbound/conn.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/guard.hpp"

namespace orvo::proxy::outbound {

// State shared by the dialer, its connection attempts, the host-key checks and the keep-alive
// watchers. It is held through a shared_ptr so that a handshake or watcher still running after the
// dialer is gone can use it; every field is read and written under mu.
struct sshDialer::shared {
  std::mutex mu;
  // The current connection, or null when there is none; get hands it to every dial until
  // dropClient or close clears it.
  sshClientPtr client;
  // The attempt in progress, at most one at a time; get starts one when none is set, and
  // runAttempt clears it when the attempt ends.
  std::shared_ptr<attempt> connecting;
  base::Error connErr;
  bool closed = false;
  // The fingerprint from the latest handshake, empty before any; set even when the pin check then
  // fails.
  std::string seen;
  // The route of the connection under the latest client, with this proxy's name appended; copied
  // into every dialed channel.
  std::vector<std::string> route;
};

// One connection attempt: its end is raised through done; then cl or err holds its outcome.
struct sshDialer::attempt {
  // raise cancels done's call, and that is what wakes attemptEnded in every waiter; runAttempt
  // fills cl and err before it raises.
  base::Call done;
  base::Call::CancelFn raise;
  sshClientPtr cl;
  base::Error err;
};

namespace {

// Ends the shared connection cl, if it is still the current one, and closes it.
void dropClient(sshDialer::shared& sh, const sshClientPtr& cl) {
  {
    std::lock_guard lock(sh.mu);
    // The comparison keeps a watcher of an older connection from dropping a newer one that has
    // since replaced it; the close below runs outside the lock.
    if (sh.client == cl) sh.client.reset();
  }
  cl->close();
}

// Waits for the end of an attempt; fails when the awaiting coroutine is cancelled first.
base::Task<base::Status> attemptEnded(base::Call done) {
  (void)co_await done.wait();  // its error only says that the attempt ended
  // The wait returns both when raise fires and when the awaiting call is cancelled; done.done()
  // tells the two apart.
  if (!done.done()) co_return base::fail(base::ErrCanceled());
  co_return base::ok();
}

}  // namespace

sshDialer::sshDialer(proxyBase b, base::Duration keepAlive, sshMethods methods, std::string pin)
    : proxyDialer(std::move(b)),
      keepAlive_(keepAlive),
      methods_(std::move(methods)),
      pin_(std::move(pin)),
      sh_(std::make_shared<shared>()) {}

sshDialer::~sshDialer() { close(); }

base::Task<base::Result<PacketConnPtr>> sshDialer::ListenPacket(base::Call) {
  // SSH forwarding here carries TCP only.
  co_return base::fail(errUDPUnsupported());
}

std::string sshDialer::HostKey() const {
  std::lock_guard lock(sh_->mu);
  return sh_->seen;
}

namespace {

// The host-key check of a handshake; a value of its own, as the handshake may run on after
// the dialer is gone.
struct hostKeyCheck {
  std::shared_ptr<sshDialer::shared> sh;
  SetCorePtr set;
  std::string id;
  bool tracked = false;
  std::string pin;

  base::Error operator()(const std::string& fingerprint) const;
};

}  // namespace

base::Error hostKeyCheck::operator()(const std::string& fingerprint) const {
  {
    std::lock_guard lock(sh->mu);
    sh->seen = fingerprint;
  }
  if (tracked) set->health().note(id, "SSH host key " + fingerprint);
  // With no pin, any host key passes; it is still recorded in seen.
  if (pin.empty()) return {};
  std::string_view got = fingerprint;
  while (!got.empty() && got.back() == '=') got.remove_suffix(1);
  if (got != pin) return newHostKeyError(fingerprint, pin);
  return {};
}

base::Error sshDialer::checkHostKey(const std::string& fingerprint) const {
  return hostKeyCheck{sh_, set(), proxy().ID, tracked(), pin_}(fingerprint);
}

sshConfig sshDialer::config() const {
  sshConfig cfg;
  cfg.user = proxy().Username;
  cfg.methods = methods_;
  cfg.checkHostKey = hostKeyCheck{sh_, set(), proxy().ID, tracked(), pin_};
  return cfg;
}

void sshDialer::close() {
  sshClientPtr cl;
  {
    std::lock_guard lock(sh_->mu);
    // Once closed is set, get and runAttempt report errSetClosed; cancelAll then ends running
    // attempts and keep-alive watchers.
    sh_->closed = true;
    cl = std::move(sh_->client);
  }
  if (cl) cl->close();
  tasks_.cancelAll();
}

base::Task<base::Result<sshClientPtr>> sshDialer::connect(base::Call call) const {
  auto conn = co_await dialServer(call, std::nullopt);
  if (!conn) co_return base::fail(conn.error());
  auto g = guard(call, *conn, std::nullopt);
  auto cl = co_await sshClient::handshake(call, *conn, config());
  // The guard's finish receives the handshake's error, or none, and its result replaces the error
  // that is reported.
  base::Error err = g.finish(cl ? base::Error() : cl.error());
  if (!cl) {
    (*conn)->close();
    co_return base::fail(handshakeError(err));
  }
  auto route = RouteOf(conn->get()).value_or(std::vector<std::string>{});
  route.push_back(name());
  {
    std::lock_guard lock(sh_->mu);
    sh_->route = std::move(route);
  }
  co_return std::move(*cl);
}

base::Task<void> sshDialer::runAttempt(std::shared_ptr<const sshDialer> self, base::Call call,
                                       base::Call::CancelFn release, std::shared_ptr<attempt> a) {
  auto r = co_await self->connect(call);
  // The attempt's deadline call is released as soon as connect returns, before the outcome is
  // published.
  release();
  auto& sh = *self->sh_;
  sshClientPtr late;
  {
    std::lock_guard lock(sh.mu);
    // The dialer was closed during the attempt: a connection made anyway is kept as late, closed
    // outside the lock, and the attempt reports errSetClosed.
    if (sh.closed) {
      if (r) late = std::move(*r);
      r = base::fail(errSetClosed());
    }
    sh.client = r ? *r : nullptr;
    sh.connErr = r ? base::Error() : r.error();
    // Clearing connecting lets the next get start a fresh attempt after a failure.
    sh.connecting.reset();
    a->cl = sh.client;
    a->err = sh.connErr;
  }
  if (late) late->close();
  // Raised only after cl and err are set, so every waiter reads the outcome.
  a->raise();
  if (r) {
    auto ex = (*r)->executor();
    self->tasks_.spawn(ex, "SSH keep-alive", watch(self->sh_, *r, self->keepAlive_));
  }
}

base::Task<void> sshDialer::watch(std::shared_ptr<shared> sh, sshClientPtr cl,
                                  base::Duration every) {
  // When every is zero or less, no requests are sent; the watcher only waits for the end.
  if (every > base::Duration::zero()) {
    base::TimePoint next = base::Clock::now() + every;
    for (;;) {
      bool ended = co_await cl->endedBefore(next);
      if (ended) break;
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) break;
      // An answer is awaited for half the interval plus a second: with every at 30 s, that is 16
      // s.
      auto answered = co_await cl->keepAlive(every / 2 + std::chrono::seconds(1));
      if (!answered) {
        cl->close();
        break;
      }
      next += every;
      // A round that ran late is rescheduled from now, so that a string of requests is not fired
      // back to back.
      if (next < base::Clock::now()) next = base::Clock::now() + every;
    }
  }
  (void)co_await cl->ended();  // how it ended changes nothing here
  dropClient(*sh, cl);
}

base::Task<base::Result<std::pair<sshClientPtr, bool>>> sshDialer::get(
    base::Call call, std::optional<base::TimePoint> hop) const {
  auto sh = sh_;
  for (;;) {
    std::shared_ptr<attempt> a;
    bool mine = false;
    {
      std::lock_guard lock(sh->mu);
      // Checked first, so a closed dialer never hands out its client or starts an attempt.
      if (sh->closed) co_return base::fail(errSetClosed());
      if (sh->client) co_return std::make_pair(sh->client, false);
      a = sh->connecting;
      if (!a) {
        a = std::make_shared<attempt>();
        std::tie(a->done, a->raise) = base::Call().withCancel();
        sh->connecting = a;
        mine = true;
      }
    }
    if (!mine) {
      // A caller that did not start the attempt waits within its own call; its end only stops the
      // wait, never the attempt.
      auto w = co_await call.bound(attemptEnded(a->done));
      if (!w) {
        co_return base::fail(makeError({.Proxy = name(),
                                        .Stage = Stage::Connect,
                                        .Msg = "the SSH connection is still being set up",
                                        .Err = w.error()}));
      }
      std::lock_guard lock(sh->mu);
      if (sh->client) continue;
      if (sh->connErr) co_return base::fail(sh->connErr);
      // Going round again re-reads the state, which returns the new client or errSetClosed, or
      // starts a new attempt.
      continue;
    }
    auto limit = earliest(call, hop);
    // Example: a call ending in 5 s gives the attempt 6 s; with no deadline, ConnectTimeout
    // applies.
    base::TimePoint until = limit ? *limit + std::chrono::seconds(1)
                                  : base::Clock::now() + set()->options().ConnectTimeout;
    // The attempt runs under the dialer's own call, so its owner's end does not cancel it for
    // other waiters.
    auto [attemptCall, release] = tasks_.call().withDeadline(until);
    auto ex = co_await asio::this_coro::executor;
    tasks_.spawn(ex, "SSH connection attempt",
                 runAttempt(shared_from_this(), attemptCall, release, a));
    auto w = co_await call.bound(attemptEnded(a->done));
    if (!w) {
      co_return base::fail(makeError({.Proxy = name(),
                                      .Stage = Stage::Connect,
                                      .Msg = "the SSH connection was not set up in time",
                                      .Err = w.error()}));
    }
    if (a->cl) co_return std::make_pair(a->cl, true);
    co_return base::fail(a->err);
  }
}

base::Task<base::Result<base::StreamPtr>> sshDialer::dial(
    base::Call call, target t, std::optional<base::TimePoint> hop) const {
  auto forServer = co_await serverTarget(call, std::move(t));
  if (!forServer) co_return base::fail(forServer.error());
  t = std::move(*forServer);
  std::string host = t.hostString();
  // A failure on a shared connection that may have gone stale is retried once over a fresh
  // connection.
  for (int pass = 0; pass < 2; ++pass) {
    auto got = co_await get(call, hop);
    if (!got) co_return base::fail(got.error());
    auto [cl, made] = std::move(*got);
    auto ch = co_await cl->openChannel(call, host, t.port);
    if (ch) {
      std::vector<std::string> route;
      {
        std::lock_guard lock(sh_->mu);
        route = sh_->route;
      }
      auto conn = newDeadlineConn(std::move(*ch));
      co_return withRoute(std::move(conn), std::move(route));
    }
    // The server answered with a refusal, so the connection is sound: it is kept, and there is no
    // retry.
    if (const auto* refusal = base::as<sshOpenFailure>(ch.error())) {
      co_return base::fail(sshChannelError(name(), refusal->code, refusal->message));
    }
    // The caller's call ended first; this is reported as a timeout at the target stage, and the
    // connection is kept.
    if (call.err()) {
      co_return base::fail(makeError({.Proxy = name(),
                                      .Stage = Stage::Target,
                                      .Reason = 4,
                                      .Msg = "the SSH server did not open the channel in time",
                                      .Err = ch.error()}));
    }
    dropClient(*sh_, cl);
    // A failure on a connection this dial had just made, or on the second pass, is not retried.
    if (made || pass == 1) {
      co_return base::fail(makeError({.Proxy = name(),
                                      .Stage = Stage::Connect,
                                      .Msg = "the SSH connection failed",
                                      .Err = ch.error()}));
    }
  }
  co_return base::fail(errSetClosed());  // not reached: the second pass returns
}

base::Result<std::shared_ptr<sshDialer>> newSSHDialer(base::Duration keepAlive,
                                                      const sshMethods* prepared, proxyBase b) {
  sshMethods methods;
  // Methods prepared in advance are used when there are any; otherwise they are built from the
  // proxy's key and password.
  if (prepared != nullptr && !prepared->empty()) {
    methods = *prepared;
  } else {
    auto made = sshAuthMethods(b.proxy().SSHKey, b.proxy().Password);
    if (!made) return base::fail(made.error());
    methods = std::move(*made);
  }
  // A pin that is malformed makes the dialer's creation fail.
  auto pin = normalizeSSHPin(b.proxy().SSHHostKey);
  if (!pin) return base::fail(pin.error());
  return std::make_shared<sshDialer>(std::move(b), keepAlive, std::move(methods), std::move(*pin));
}

}  // namespace orvo::proxy::outbound

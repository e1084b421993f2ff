// The SSH client's session: the blocking handshake on the pool, then libssh driven on the
// server stream's loop through a socket pair that two pumps feed, and the keep-alive.
#include "proxy/outbound/ssh.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/local/stream_protocol.hpp>
#include <utility>

#include "base/handoff.hpp"
#include "base/relay.hpp"
#include "base/socket_stream.hpp"
#include "proxy/outbound/ssh_session.hpp"

namespace orvo::proxy::outbound {

namespace detail {

sshConnState::~sshConnState() {
  pumps.cancelAll();
  if (event) {
    ssh_event_remove_session(event, sess->s);
    ssh_event_free(event);
  }
}

void sshConnState::process() {
  if (!live || over) return;
  // libssh takes at most kLibsshRead bytes per pass (a poll and a read): as many passes as
  // the pair holds bytes for, then one look at what is left. Only this loop writes into
  // the pair, so nothing arrives meanwhile.
  int passes = 1;
  for (int round = 0; round < 65536; ++round) {
    int rc = SSH_OK;
    for (int i = 0; i < passes && rc != SSH_ERROR; ++i) rc = ssh_event_dopoll(event, 0);
    int fd = ssh_get_fd(sess->s);
    int pending = 0;
    if (rc == SSH_ERROR || fd < 0 || ::ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0) break;
    passes = (pending + kLibsshRead - 1) / kLibsshRead;
  }
  int status = ssh_get_status(sess->s);
  if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(sess->s)) {
    end(base::errorf("ssh: {}", ssh_get_error(sess->s)));
    return;
  }
  // A window the server opened, or room the pair made, lets waiting output go on.
  serviceChannels();
  waiters.notifyAll();
}

void sshConnState::end(base::Error err) {
  if (over) return;
  over = true;
  endErr = std::move(err);
  bridge->close();
  server->close();
  pumps.cancelAll();
  endChannels();
  waiters.notifyAll();
}

base::Error sshConnState::endError() const {
  if (endErr) return base::wrap(endErr, "ssh: the connection ended");
  return base::Error::New("ssh: the connection was closed");
}

base::Task<bool> sshConnState::endsBefore(base::TimePoint until) {
  while (!over) {
    if (base::Clock::now() >= until) co_return false;
    bool more = co_await waiters.wait(until);
    if (!more) co_return true;
  }
  co_return true;
}

base::Task<base::Error> sshConnState::waitEnd() {
  while (!over) {
    bool more = co_await waiters.wait();
    if (!more) co_return base::ErrCanceled();
  }
  co_return endErr;
}

}  // namespace detail

namespace {

using detail::kBridgePiece;
using detail::libsshError;
using detail::sshConnState;
using detail::sshSession;

// The server's bytes into the pair; libssh takes them at once.
base::Task<void> fromServer(std::shared_ptr<sshConnState> st) {
  bool busy = false;  // the last read filled its buffer: read the next into a large one
  for (;;) {
    auto chunk = co_await base::readChunk(*st->server, busy);
    if (!chunk) {
      if (base::is(chunk.error(), base::ErrEOF())) {
        st->serverEnded = !st->over;
        st->end(base::Error::New("ssh: the server closed the connection"));
      } else {
        st->end(chunk.error());
      }
      co_return;
    }
    busy = chunk->size == chunk->buf.size();
    for (size_t off = 0; off < chunk->size && !st->over; off += kBridgePiece) {
      size_t n = std::min(kBridgePiece, chunk->size - off);
      auto w = co_await st->bridge->writeAll(asio::buffer(chunk->buf.data() + off, n));
      if (!w) {
        st->end(w.error());
        co_return;
      }
      st->fromServer.fetch_add(n, std::memory_order_relaxed);
      st->process();
    }
  }
}

// libssh's bytes from the pair to the server; then libssh may queue more.
base::Task<void> toServer(std::shared_ptr<sshConnState> st) {
  for (;;) {
    auto chunk = co_await base::readChunk(*st->bridge);
    if (!chunk) {
      st->end(base::is(chunk.error(), base::ErrEOF()) ? base::Error() : chunk.error());
      co_return;
    }
    auto w = co_await st->server->writeAll(asio::buffer(chunk->buf.data(), chunk->size));
    if (!w) {
      st->end(w.error());
      co_return;
    }
    st->process();
  }
}

// The server key's fingerprint in OpenSSH's form.
base::Result<std::string> fingerprintOf(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return base::fail(libsshError(s));
  unsigned char* hash = nullptr;
  size_t len = 0;
  int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
  ssh_key_free(key);
  if (rc != SSH_OK) return base::fail("ssh: cannot hash the server's host key");
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (fp == nullptr) return base::fail("ssh: cannot hash the server's host key");
  std::string out = fp;
  ssh_string_free_char(fp);
  return out;
}

// Keyboard-interactive sign-in answering every prompt with the password.
int keyboardInteractive(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int rounds = 0; rc == SSH_AUTH_INFO && rounds < 32; ++rounds) {
    int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0) {
        return SSH_AUTH_ERROR;
      }
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

// The sign-in: the methods in order, each only when the server offers it.
base::Status authenticate(ssh_session s, const sshMethods& methods) {
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return base::ok();
  if (rc == SSH_AUTH_ERROR) return base::fail(libsshError(s));
  for (const auto& m : methods) {
    int offered = ssh_userauth_list(s, nullptr);
    rc = SSH_AUTH_DENIED;
    switch (m.kind) {
      case sshAuthMethod::Kind::PublicKey:
        if (offered & SSH_AUTH_METHOD_PUBLICKEY)
          rc = ssh_userauth_publickey(s, nullptr, m.key.get());
        break;
      case sshAuthMethod::Kind::Password:
        if (offered & SSH_AUTH_METHOD_PASSWORD) {
          rc = ssh_userauth_password(s, nullptr, m.password.c_str());
        }
        break;
      case sshAuthMethod::Kind::KeyboardInteractive:
        if (offered & SSH_AUTH_METHOD_INTERACTIVE) rc = keyboardInteractive(s, m.password);
        break;
    }
    if (rc == SSH_AUTH_SUCCESS) return base::ok();
    if (rc == SSH_AUTH_ERROR) return base::fail(libsshError(s));
  }
  return base::fail("ssh: unable to authenticate: the server accepted none of the sign-in methods");
}

// The blocking handshake on the pool: version exchange and key exchange, the host key,
// the sign-in. The server's version text.
base::Result<std::string> runHandshake(sshSession& sess, const sshConfig& cfg) {
  ssh_session s = sess.s;
  sess.handedOver = true;
  if (ssh_connect(s) != SSH_OK) return base::fail(libsshError(s));
  auto fp = fingerprintOf(s);
  if (!fp) return base::fail(fp.error());
  if (cfg.checkHostKey) {
    if (auto e = cfg.checkHostKey(*fp)) return base::fail(e);
  }
  if (auto st = authenticate(s, cfg.methods); !st) return base::fail(st.error());
  const char* banner = ssh_get_serverbanner(s);
  return std::string(banner ? banner : "");
}

base::Task<base::Status> keepAliveOn(std::shared_ptr<sshConnState> st, base::Duration wait) {
  if (st->over) co_return base::fail(st->endError());
  uint64_t before = st->fromServer.load(std::memory_order_relaxed);
  // After an answered request the first call only clears libssh's record of it; the
  // second then sends. With a request still unanswered neither sends.
  ssh_send_keepalive(st->sess->s);
  ssh_send_keepalive(st->sess->s);
  st->process();
  base::TimePoint until = base::Clock::now() + wait;
  for (;;) {
    if (st->fromServer.load(std::memory_order_relaxed) > before) co_return base::ok();
    if (st->over) co_return base::fail(st->endError());
    if (base::Clock::now() >= until) {
      co_return base::fail("ssh: the server did not answer the keep-alive request in time");
    }
    bool more = co_await st->waiters.wait(until);
    if (!more) co_return base::fail(base::ErrCanceled());
  }
}

base::Task<base::Result<sshClientPtr>> handshakeOn(base::Call call, base::StreamPtr server,
                                                   sshConfig cfg) {
  auto ex = server->executor();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    server->close();
    co_return base::fail(base::osError(
        boost::system::error_code(errno, boost::system::system_category()), "socketpair"));
  }
  auto sess = std::make_shared<sshSession>();
  sess->fd = pair[0];
  ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  // Room for several of the server pump's pieces whatever the system's default, so that a
  // piece never waits for libssh, which takes it only once the write is done.
  int room = static_cast<int>(4 * kBridgePiece);
  (void)::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);  // a limit only
  asio::local::stream_protocol::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(asio::local::stream_protocol(), pair[1], ec);
  if (ec) {
    ::close(pair[1]);
    server->close();
    co_return base::fail(base::osError(ec, "socketpair"));
  }
  auto bridge = base::makeUnixStream(std::move(sock));
  socket_t fd = pair[0];
  bool no = false;
  // The call bounds the handshake on the engine clock (its end closes the pair). libssh's
  // own limit, 10 s of real time for the key exchange when none is set, is set out of reach.
  long limit = 24 * 3600;  // seconds
  if (sess->s == nullptr || ssh_options_set(sess->s, SSH_OPTIONS_FD, &fd) != SSH_OK ||
      ssh_options_set(sess->s, SSH_OPTIONS_USER, cfg.user.c_str()) != SSH_OK ||
      ssh_options_set(sess->s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(sess->s, SSH_OPTIONS_TIMEOUT, &limit) != SSH_OK) {
    bridge->close();
    server->close();
    co_return base::fail("ssh: cannot set up the session");
  }
  auto st = std::make_shared<sshConnState>(ex, server, bridge, sess);
  st->pumps.spawn(ex, "ssh bridge from server", fromServer(st));
  st->pumps.spawn(ex, "ssh bridge to server", toServer(st));
  auto job = [sess, cfg = std::move(cfg)]() { return runHandshake(*sess, cfg); };
  auto version = co_await base::blocking(call, std::move(job));
  if (!version) {
    // A failed read or write of the server connection says more than libssh's "Socket
    // error" that followed it; after the server's own end, libssh tells why it came.
    base::Error err = st->over && st->endErr && !st->serverEnded ? st->endErr : version.error();
    // Closing the pair ends a handshake still running on the pool.
    st->end(err);
    co_return base::fail(err);
  }
  if (st->over) co_return base::fail(st->endError());
  ssh_set_blocking(sess->s, 0);
  // The blocking handshake left libssh's end of the pair blocking: a write into a full pair
  // would then stop this loop, which is the one that drains it.
  if (int own = ssh_get_fd(sess->s); own >= 0) {
    ::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) | O_NONBLOCK);
  }
  st->event = ssh_event_new();
  if (st->event == nullptr || ssh_event_add_session(st->event, sess->s) != SSH_OK) {
    st->end(base::Error::New("ssh: cannot watch the session"));
    co_return base::fail(st->endError());
  }
  st->live = true;
  st->process();
  if (st->over) co_return base::fail(st->endError());
  co_return std::make_shared<sshClient>(st, std::move(*version));
}

}  // namespace

base::Task<base::Result<sshClientPtr>> sshClient::handshake(base::Call call, base::StreamPtr server,
                                                            sshConfig cfg) {
  auto ex = server->executor();
  auto op = handshakeOn(std::move(call), std::move(server), std::move(cfg));
  co_return co_await base::runOn(ex, std::move(op));
}

sshClient::~sshClient() { close(); }

asio::any_io_executor sshClient::executor() const { return st_->ex; }

void sshClient::close() {
  base::closeOn(st_->ex, [st = st_] { st->end({}); });
}

base::Task<base::Status> sshClient::keepAlive(base::Duration wait) {
  auto op = keepAliveOn(st_, wait);
  co_return co_await base::runOn(st_->ex, std::move(op));
}

base::Task<base::Error> sshClient::ended() {
  auto op = st_->waitEnd();
  co_return co_await base::runOn(st_->ex, std::move(op));
}

base::Task<bool> sshClient::endedBefore(base::TimePoint until) {
  auto op = st_->endsBefore(until);
  co_return co_await base::runOn(st_->ex, std::move(op));
}

}  // namespace orvo::proxy::outbound

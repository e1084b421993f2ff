#include "proxy/outbound/ssh.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/handoff.hpp"
#include "base/notifier.hpp"
#include "base/relay.hpp"
#include "base/socket_stream.hpp"
#include "base/text.hpp"
#include "proxy/outbound/conn.hpp"
#include "proxy/outbound/error.hpp"
#include "proxy/outbound/guard.hpp"

namespace orvo::proxy::outbound {

namespace {

// Reads a private key; asked is set when the key wanted a pass phrase that was not given.
base::Result<std::shared_ptr<ssh_key_struct>> importKey(const std::string& text,
                                                        const char* passphrase, bool* asked) {
  // Called by the import for a key with a pass phrase when none is given; answering
  // nothing fails the import.
  auto ask = [](const char*, char*, size_t, int, int, void* userdata) -> int {
    *static_cast<bool*>(userdata) = true;
    return -1;
  };
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase, passphrase ? nullptr : +ask,
                                         asked, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key) ssh_key_free(key);
    return base::fail(passphrase ? "ssh: cannot decrypt the private key with this passphrase"
                                 : "ssh: cannot parse the private key");
  }
  return std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
}

base::Error unreadable(const base::Error& cause) {
  return base::wrap(cause, "the SSH private key could not be read");
}

}  // namespace

base::Result<sshMethods> sshAuthMethods(std::string_view privateKey, const std::string& password) {
  sshMethods methods;
  bool passphraseUsed = false;
  std::string key(base::trimSpaceUnicode(privateKey));
  if (!key.empty()) {
    bool asked = false;
    auto k = importKey(key, nullptr, &asked);
    if (!k && asked) {
      if (password.empty()) {
        return base::fail("the SSH private key is encrypted: enter its passphrase in the "
                          "password field");
      }
      passphraseUsed = true;
      k = importKey(key, password.c_str(), nullptr);
    }
    if (!k) return base::fail(unreadable(k.error()));
    methods.push_back({.kind = sshAuthMethod::Kind::PublicKey, .key = std::move(*k)});
  }
  if (!password.empty() && !passphraseUsed) {
    methods.push_back({.kind = sshAuthMethod::Kind::Password, .password = password});
    methods.push_back({.kind = sshAuthMethod::Kind::KeyboardInteractive, .password = password});
  }
  if (methods.empty()) return base::fail("SSH needs a password or a private key");
  return methods;
}

base::Result<std::string> normalizeSSHPin(std::string_view text) {
  std::string_view t = base::trimSpaceUnicode(text);
  if (t.empty()) return std::string();
  constexpr std::string_view kPrefix = "SHA256:";
  if (t.size() <= kPrefix.size() || !base::equalFoldUnicode(t.substr(0, kPrefix.size()), kPrefix)) {
    return base::fail(base::errorf(
        "the pinned SSH host key must be a SHA256 fingerprint like SHA256:AbC…, got {}",
        base::quote(t)));
  }
  std::string_view rest = t.substr(kPrefix.size());
  while (!rest.empty() && rest.back() == '=') rest.remove_suffix(1);
  return std::string(kPrefix) + std::string(rest);
}

// ---- errors ----

base::Error newHostKeyError(std::string got, std::string want) {
  std::string text = fmt::format(
      "the SSH server's host key is {}, but {} is pinned (the server was reinstalled, or the "
      "connection is being intercepted)",
      got, want);
  hostKeyError p;
  p.got = std::move(got);
  p.want = std::move(want);
  return base::Error::WithPayload(std::move(text), std::move(p));
}

namespace {

// Reads a decimal number at the start of text into n (at most ten digits); the digits
// read, 0 when there are none or the number does not fit.
size_t readNumber(std::string_view text, uint32_t* n) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < text.size() && i < 10 && std::isdigit(static_cast<unsigned char>(text[i]))) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    ++i;
  }
  if (i == 0 || v > std::numeric_limits<uint32_t>::max()) return 0;
  if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  *n = static_cast<uint32_t>(v);
  return i;
}

bool containsFold(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

}  // namespace

std::optional<sshOpenFailure> parseChannelRefusal(std::string_view text) {
  constexpr std::string_view kHead = "Channel opening failure: channel ";
  if (!text.starts_with(kHead)) return std::nullopt;
  std::string_view rest = text.substr(kHead.size());
  uint32_t channel = 0;
  size_t n = readNumber(rest, &channel);
  if (n == 0) return std::nullopt;
  rest.remove_prefix(n);
  constexpr std::string_view kError = " error (";
  if (!rest.starts_with(kError)) return std::nullopt;
  rest.remove_prefix(kError.size());
  sshOpenFailure f;
  n = readNumber(rest, &f.code);
  if (n == 0) return std::nullopt;
  rest.remove_prefix(n);
  if (!rest.starts_with(")")) return std::nullopt;
  rest.remove_prefix(1);
  if (rest.starts_with(" ")) rest.remove_prefix(1);
  f.message = std::string(rest);
  return f;
}

base::Error sshChannelError(std::string_view proxy, uint32_t code, std::string_view message) {
  sshOpenFailure refusal;
  refusal.code = code;
  refusal.message = std::string(message);
  auto cause = base::Error::WithPayload(
      fmt::format("ssh: the server refused the channel (reason {}): {}", code, message),
      std::move(refusal));
  ErrorFields f{.Proxy = std::string(proxy), .Code = static_cast<int>(code), .Err = cause};
  switch (code) {
    case 1:
      f.Stage = Stage::Target;
      f.Reason = 2;
      f.Msg = "the SSH server does not allow forwarding to this destination";
      break;
    case 2:
      f.Stage = Stage::Target;
      f.Reason = containsFold(base::trimSpaceUnicode(message), "refused") ? 5 : 4;
      f.Msg = "the SSH server could not connect to the destination";
      break;
    case 3:
      f.Stage = Stage::Handshake;
      f.Reason = 0;
      f.Msg = "the SSH server does not support TCP forwarding";
      break;
    default:
      f.Stage = Stage::Target;
      f.Reason = 1;
      f.Msg = "the SSH server refused the channel";
      break;
  }
  return makeError(std::move(f));
}

base::Error sshHandshakeError(std::string_view proxy, const base::Error& err) {
  ErrorFields f{.Proxy = std::string(proxy), .Stage = Stage::Handshake};
  if (const auto* hk = base::as<hostKeyError>(err)) {
    f.Msg = newHostKeyError(hk->got, hk->want).message();
  } else if (err.message().find("unable to authenticate") != std::string::npos) {
    f.Stage = Stage::Auth;
    f.Msg = "authentication failed: check the user name and the password or key";
    f.Err = err;
  } else if (isTimeout(err)) {
    f.Msg = "the SSH handshake timed out";
    f.Err = err;
  } else {
    f.Msg = "the SSH handshake failed";
    f.Err = err;
  }
  return makeError(std::move(f));
}

// ---- the connection ----

namespace detail {

// What libssh reads from its descriptor at a time (its fixed read buffer).
constexpr int kLibsshRead = 4096;
// What the server pump writes into the pair before libssh takes it: well under the pair's
// send buffer (set to hold four), so the write never waits for libssh, which runs on this
// loop too.
constexpr size_t kBridgePiece = 64 * 1024;

// What a channel's inbox (bytes for the reader) and outbox (bytes for the server) hold at
// most; past the inbox, libssh keeps the bytes and its window holds the server back.
constexpr size_t kChannelBox = 256 * 1024;

struct sshChannelBox;

// The libssh session, shared by the loop and a handshake job on the pool (which may finish
// after the loop gave up on it).
struct sshSession {
  ssh_session s = ssh_new();
  int fd = -1;  // libssh's end of the pair, until ssh_connect takes it over
  bool handedOver = false;
  ~sshSession() {
    if (s) ssh_free(s);  // closes the descriptor it took over
    if (!handedOver && fd >= 0) ::close(fd);
  }
};

// One connection's state. Everything but the counter belongs to the owner loop.
struct sshConnState {
  sshConnState(asio::any_io_executor e, base::StreamPtr srv, base::StreamPtr br,
               std::shared_ptr<sshSession> ss)
      : ex(std::move(e)), server(std::move(srv)), bridge(std::move(br)), sess(std::move(ss)) {}
  ~sshConnState() {
    pumps.cancelAll();
    if (event) {
      ssh_event_remove_session(event, sess->s);
      ssh_event_free(event);
    }
  }

  asio::any_io_executor ex;
  base::StreamPtr server;
  base::StreamPtr bridge;
  std::shared_ptr<sshSession> sess;
  ssh_event event = nullptr;
  bool live = false;  // the handshake is over: this loop drives the session
  bool over = false;  // the connection has ended
  base::Error endErr;
  bool serverEnded = false;             // it ended as the server closed its connection
  std::atomic<uint64_t> fromServer{0};  // server bytes that reached the pair
  // The coroutines waiting for the session to move on: each wakes then and re-checks its
  // state.
  base::Notifier waiters;
  base::TaskGroup pumps;
  // The open channels, and those with bytes or an end of data still to hand libssh (its
  // window was shut, or the pair full).
  std::unordered_set<sshChannelBox*> channels;
  std::vector<sshChannelBox*> sending;

  // Hands libssh what the channels in sending hold; the end of the connection reaches
  // every channel's stream.
  void serviceChannels();
  void endChannels();

  // Lets libssh take every byte the pair holds for it and send what it has queued, then
  // wakes the waiters.
  void process() {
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

  // Ends the connection: the pair and the server connection close, waiters wake up.
  void end(base::Error err) {
    if (over) return;
    over = true;
    endErr = std::move(err);
    bridge->close();
    server->close();
    pumps.cancelAll();
    endChannels();
    waiters.notifyAll();
  }

  // The error of an operation on an ended connection.
  base::Error endError() const {
    if (endErr) return base::wrap(endErr, "ssh: the connection ended");
    return base::Error::New("ssh: the connection was closed");
  }

  // Whether the connection ends before until (true also when the waiter is cancelled).
  base::Task<bool> endsBefore(base::TimePoint until) {
    while (!over) {
      if (base::Clock::now() >= until) co_return false;
      bool more = co_await waiters.wait(until);
      if (!more) co_return true;
    }
    co_return true;
  }

  // The error the connection ended with (null: closed), or ErrCanceled for a cancelled
  // waiter.
  base::Task<base::Error> waitEnd() {
    while (!over) {
      bool more = co_await waiters.wait();
      if (!more) co_return base::ErrCanceled();
    }
    co_return endErr;
  }
};

// What a channel's stream, on the loop that opened it, and the session's loop share. The
// session's loop fills the inbox as libssh decodes the channel's bytes and drains the
// outbox into libssh; the stream takes from the one and adds to the other under the lock,
// so neither side waits for a trip to the other loop. Each side wakes the other through a
// repeating handoff: kick runs service on the session's loop, wake the stream's waiters.
struct sshChannelBox {
  explicit sshChannelBox(std::shared_ptr<sshConnState> s) : st(std::move(s)) {}

  // ---- the session's loop only ----
  std::shared_ptr<sshConnState> st;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::string sending;  // taken from the outbox, handed to libssh as its window allows
  size_t sent = 0;
  bool queued = false;  // in st->sending
  bool eofSent = false;
  std::shared_ptr<base::Handoff> kick;  // set before the stream exists

  // ---- shared, under mu ----
  std::mutex mu;
  std::string in;  // bytes for the reader, from inOff on
  size_t inOff = 0;
  bool heldBack = false;  // libssh keeps bytes the inbox had no room for
  base::Error inEnd;      // what a read gives once the inbox is empty: ErrEOF or the end's error
  std::string out;        // bytes for the server
  bool eofQueued = false;
  base::Error outErr;    // what writes fail with
  bool waiting = false;  // the stream waits for a change
  std::shared_ptr<base::Handoff> wake;

  size_t inHeld() const { return in.size() - inOff; }
  void append(const char* p, size_t n) {
    if (inOff > 0 && inOff * 2 >= in.size()) {
      in.erase(0, inOff);
      inOff = 0;
    }
    in.append(p, n);
  }
  // Under mu: the handoff to signal (after the lock) when the stream waits.
  std::shared_ptr<base::Handoff> wakeLocked() {
    if (!waiting || !wake) return nullptr;
    waiting = false;
    return wake;
  }

  // libssh's callbacks, on the session's loop while it handles packets. The data callback
  // gets every byte libssh holds for the channel, in order, and takes what fits.
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
    auto* b = static_cast<sshChannelBox*>(user);
    if (isStderr != 0) return static_cast<int>(len);  // a forwarding channel has none
    std::shared_ptr<base::Handoff> w;
    size_t take = 0;
    {
      std::lock_guard lock(b->mu);
      size_t held = b->inHeld();
      take = held >= kChannelBox ? 0 : std::min<size_t>(len, kChannelBox - held);
      if (take > 0) {
        b->append(static_cast<const char*>(data), take);
        w = b->wakeLocked();
      }
      b->heldBack = take < len;
    }
    if (w) w->signal();
    return static_cast<int>(take);
  }
  // The end of data, or the server's close (which may come without one).
  static void onEnd(ssh_session, ssh_channel, void* user) {
    auto* b = static_cast<sshChannelBox*>(user);
    std::shared_ptr<base::Handoff> w;
    {
      std::lock_guard lock(b->mu);
      if (!b->inEnd) b->inEnd = base::ErrEOF();
      w = b->wakeLocked();
    }
    if (w) w->signal();
  }

  void watch() {
    cb.userdata = this;
    cb.channel_data_function = &sshChannelBox::onData;
    cb.channel_eof_function = &sshChannelBox::onEnd;
    cb.channel_close_function = &sshChannelBox::onEnd;
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(ch, &cb);
    st->channels.insert(this);
  }

  // What the stream asked for: the bytes libssh held back, the outbox, then libssh's turn.
  void service() {
    if (ch == nullptr || st->over) return;
    refill();
    writeOut();
    st->process();
  }

  // Takes what libssh held back into the inbox, as far as there is room.
  void refill() {
    thread_local std::vector<char> tmp(64 * 1024);
    while (ch != nullptr && !st->over) {
      size_t want = 0;
      {
        std::lock_guard lock(mu);
        if (!heldBack || inHeld() >= kChannelBox) return;
        want = std::min(tmp.size(), kChannelBox - inHeld());
      }
      int n = ssh_channel_read_nonblocking(ch, tmp.data(), static_cast<uint32_t>(want), 0);
      std::shared_ptr<base::Handoff> w;
      {
        std::lock_guard lock(mu);
        if (n > 0) {
          append(tmp.data(), static_cast<size_t>(n));
          heldBack = static_cast<size_t>(n) == want;
        } else {
          heldBack = false;  // nothing left: the end, if it came, may show now
          if (n == SSH_ERROR && !inEnd) inEnd = libsshErrorOf(st->sess->s);
        }
        w = wakeLocked();
      }
      if (w) w->signal();
      if (n <= 0 || static_cast<size_t>(n) < want) return;
    }
  }

  // Hands libssh the outbox as the window allows; the end of data after the last byte.
  void writeOut() {
    std::shared_ptr<base::Handoff> w;
    size_t wrote = 0;
    bool more = false;
    while (ch != nullptr && !st->over) {
      if (sent == sending.size()) {
        bool eof = false;
        {
          std::lock_guard lock(mu);
          if (outErr) break;
          sending.clear();
          sent = 0;
          sending.swap(out);
          // Room for a waiting writer. A wake-up once taken is kept: the waiting mark is
          // gone with it, so losing it to a later swap of this turn would leave the
          // stream's waiters asleep for good.
          if (!sending.empty()) {
            if (auto x = wakeLocked()) w = std::move(x);
          }
          eof = eofQueued;
          if (sending.empty()) std::string().swap(out);  // an idle channel holds no buffer
        }
        if (sending.empty()) {
          std::string().swap(sending);
          if (eof && !eofSent) {
            eofSent = true;
            if (ssh_channel_send_eof(ch) == SSH_ERROR) failWrites(libsshErrorOf(st->sess->s));
          }
          break;
        }
      }
      uint32_t window = ssh_channel_window_size(ch);
      if (window == 0) {
        more = true;  // the server's window adjustment brings it back
        break;
      }
      if (wrote >= kChannelBox) {
        // A lot went into libssh this turn: go on once the pair has taken it.
        int flushed = ssh_blocking_flush(st->sess->s, 0);
        if (flushed == SSH_ERROR) break;  // the connection's end follows
        if (flushed == SSH_AGAIN) {
          more = true;
          break;
        }
        wrote = 0;
      }
      uint32_t take =
          static_cast<uint32_t>(std::min<size_t>({sending.size() - sent, window, 64 * 1024}));
      int n = ssh_channel_write(ch, sending.data() + sent, take);
      if (n == SSH_ERROR) {
        failWrites(libsshErrorOf(st->sess->s));
        break;
      }
      sent += static_cast<size_t>(n);
      wrote += static_cast<size_t>(n);
    }
    if (w) w->signal();
    if (more && !queued && ch != nullptr) {
      queued = true;
      st->sending.push_back(this);
    }
  }

  // Writes fail from now on; what was queued is dropped.
  void failWrites(base::Error err) {
    std::shared_ptr<base::Handoff> w;
    {
      std::lock_guard lock(mu);
      if (!outErr) outErr = std::move(err);
      std::string().swap(out);
      w = wakeLocked();
    }
    std::string().swap(sending);
    sent = 0;
    if (w) w->signal();
  }

  // The connection ended: reads give its error after what the inbox holds (unless the end
  // of data came first), writes fail with it.
  void ended(const base::Error& err) {
    std::shared_ptr<base::Handoff> w;
    {
      std::lock_guard lock(mu);
      if (!inEnd) inEnd = err;
      heldBack = false;  // libssh's bytes go with the connection
      if (!outErr) outErr = err;
      w = wakeLocked();
    }
    if (w) w->signal();
  }

  // The stream closed: what the window takes of its output goes first, then the channel.
  void closeFromStream() {
    if (ch != nullptr && !st->over) writeOut();
    free();
  }

  void free() {
    if (ch == nullptr) return;
    // libssh keeps a channel it closed until the server's close comes: no callback may
    // reach this box after it.
    ssh_remove_channel_callbacks(ch, &cb);
    ssh_channel_free(ch);  // closes an open channel; one never opened only goes away
    ch = nullptr;
    st->channels.erase(this);
    std::erase(st->sending, this);
    queued = false;
    if (kick) kick->close();
    st->process();
    st->waiters.notifyAll();
  }

  static base::Error libsshErrorOf(ssh_session s) {
    return base::errorf("ssh: {}", ssh_get_error(s));
  }
};

inline void sshConnState::serviceChannels() {
  if (sending.empty()) return;
  auto now = std::move(sending);
  sending.clear();
  for (auto* b : now) b->queued = false;
  for (auto* b : now) {
    if (over) return;
    if (channels.count(b) != 0) b->writeOut();
  }
}

inline void sshConnState::endChannels() {
  sending.clear();
  auto err = endError();
  for (auto* b : channels) {
    b->queued = false;
    b->ended(err);
  }
}

}  // namespace detail

namespace {

using detail::kBridgePiece;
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

base::Error libsshError(ssh_session s) { return base::errorf("ssh: {}", ssh_get_error(s)); }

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

base::Task<base::Result<sshClientPtr>> handshakeOn(base::Call call, base::StreamPtr server,
                                                   sshConfig cfg);

}  // namespace

// A forwarding channel. Its stream lives on the loop that opened it and meets the session's
// loop only in the channel's box: reads take from the inbox, writes add to the outbox, and
// a wait is woken from there.
class sshChannelStream final : public base::Stream {
 public:
  using box = detail::sshChannelBox;

  sshChannelStream(asio::any_io_executor ex, std::shared_ptr<box> b)
      : ex_(std::move(ex)), b_(std::move(b)), local_(b_->st->ex == ex_) {
    // Closed by close(), before this goes.
    auto w = base::Handoff::makeRepeating(ex_, [this] { waiters_.notifyAll(); });
    std::lock_guard lock(b_->mu);
    b_->wake = std::move(w);
  }
  ~sshChannelStream() override { close(); }

  asio::any_io_executor executor() const override { return ex_; }

  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override {
    if (closed_) co_return base::fail(base::ErrClosed());
    if (buf.size() == 0) co_return size_t{0};
    for (;;) {
      if (closed_) co_return base::fail(base::ErrClosed());
      if (auto r = take(buf, true)) co_return std::move(*r);
      bool more = co_await waiters_.wait();
      if (!more) co_return base::fail(base::ErrCanceled());
    }
  }
  base::Task<base::Status> writeAll(asio::const_buffer buf) override {
    const auto* p = static_cast<const char*>(buf.data());
    size_t left = buf.size();
    if (closed_) co_return base::fail(base::ErrClosed());
    if (halfClosed_) co_return base::fail("ssh: write after the end of data was sent");
    while (left > 0) {
      if (closed_) co_return base::fail(base::ErrClosed());
      size_t n = 0;
      base::Error err;
      {
        std::lock_guard lock(b_->mu);
        if (b_->outErr) {
          err = b_->outErr;
        } else if (b_->out.size() < detail::kChannelBox) {
          n = std::min(left, detail::kChannelBox - b_->out.size());
          b_->out.append(p, n);
        } else {
          b_->waiting = true;
        }
      }
      if (err) co_return base::fail(err);
      if (n > 0) {
        b_->kick->signal();
        p += n;
        left -= n;
        continue;
      }
      bool more = co_await waiters_.wait();
      if (!more) co_return base::fail(base::ErrCanceled());
    }
    co_return base::ok();
  }
  base::Status closeWrite() override {
    if (closed_) return base::fail(base::ErrClosed());
    halfClosed_ = true;
    {
      std::lock_guard lock(b_->mu);
      b_->eofQueued = true;
    }
    b_->kick->signal();
    return base::ok();
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    b_->wake->close();
    waiters_.notifyAll();  // pending operations see the close
    if (local_) {
      b_->closeFromStream();
      return;
    }
    base::closeOn(b_->st->ex, [b = b_] { b->closeFromStream(); });
  }
  base::Task<base::Status> waitReadable() override {
    for (;;) {
      if (closed_) co_return base::ok();
      if (readable()) co_return base::ok();
      bool more = co_await waiters_.wait();
      if (!more) co_return base::fail(base::ErrCanceled());
    }
  }
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer buf) override {
    if (closed_) return base::fail(base::ErrClosed());
    return take(buf, false);
  }
  std::string remoteAddress() const override { return b_->st->server->remoteAddress(); }
  std::string localAddress() const override { return b_->st->server->localAddress(); }

 private:
  // Bytes from the inbox, the end once it is empty, or nullopt (marked as waiting when
  // wait is set, in the same look, so no wake-up falls between).
  std::optional<base::Result<size_t>> take(asio::mutable_buffer buf, bool wait) {
    if (buf.size() == 0) return size_t{0};
    size_t n = 0;
    bool refill = false;
    base::Error end;
    {
      std::lock_guard lock(b_->mu);
      auto& b = *b_;
      if (size_t held = b.inHeld(); held > 0) {
        n = std::min(buf.size(), held);
        std::memcpy(buf.data(), b.in.data() + b.inOff, n);
        b.inOff += n;
        if (b.inOff == b.in.size()) {
          std::string().swap(b.in);  // an idle channel holds no buffer
          b.inOff = 0;
        }
        refill = b.heldBack && b.inHeld() < detail::kChannelBox / 2;
      } else if (b.heldBack) {
        refill = true;
        b.waiting = b.waiting || wait;
      } else if (b.inEnd) {
        end = b.inEnd;
      } else {
        b.waiting = b.waiting || wait;
      }
    }
    if (refill) b_->kick->signal();
    if (n > 0) return n;
    if (end) return base::fail(end);
    return std::nullopt;
  }

  // Whether a read would not wait; marks the stream as waiting otherwise.
  bool readable() {
    bool refill = false;
    {
      std::lock_guard lock(b_->mu);
      auto& b = *b_;
      if (b.inHeld() > 0 || (b.inEnd && !b.heldBack)) return true;
      refill = b.heldBack;
      b.waiting = true;
    }
    if (refill) b_->kick->signal();
    return false;
  }

  asio::any_io_executor ex_;
  std::shared_ptr<box> b_;
  bool local_;
  bool closed_ = false;
  bool halfClosed_ = false;
  base::Notifier waiters_;
};

namespace {

base::Task<base::Result<base::StreamPtr>> openOn(std::shared_ptr<sshConnState> st,
                                                 asio::any_io_executor caller, std::string host,
                                                 uint16_t port) {
  if (st->over) co_return base::fail(st->endError());
  auto b = std::make_shared<sshChannelStream::box>(st);
  b->ch = ssh_channel_new(st->sess->s);
  if (b->ch == nullptr) co_return base::fail(libsshError(st->sess->s));
  b->watch();
  std::weak_ptr<sshChannelStream::box> weak = b;
  b->kick = base::Handoff::makeRepeating(st->ex, [weak] {
    if (auto held = weak.lock()) held->service();
  });
  for (;;) {
    int rc = ssh_channel_open_forward(b->ch, host.c_str(), port, "127.0.0.1", 0);
    st->waiters.notifyAll();
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) {
      std::string text = ssh_get_error(st->sess->s);
      b->free();
      if (st->over) co_return base::fail(st->endError());
      if (auto refusal = parseChannelRefusal(text)) {
        std::string msg = fmt::format("ssh: the server refused the channel (reason {}): {}",
                                      refusal->code, refusal->message);
        co_return base::fail(base::Error::WithPayload(std::move(msg), std::move(*refusal)));
      }
      co_return base::fail(base::errorf("ssh: {}", text));
    }
    if (st->over) {
      b->free();
      co_return base::fail(st->endError());
    }
    bool more = co_await st->waiters.wait();
    if (!more) {
      b->free();
      co_return base::fail(base::ErrCanceled());
    }
  }
  co_return base::StreamPtr(std::make_shared<sshChannelStream>(std::move(caller), std::move(b)));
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

base::Task<base::Result<base::StreamPtr>> sshClient::openChannel(base::Call call, std::string host,
                                                                 uint16_t port) {
  auto here = co_await asio::this_coro::executor;
  auto op = base::runOn(st_->ex, openOn(st_, here, std::move(host), port));
  co_return co_await call.bound(std::move(op));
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

// ---- the dialer ----

struct sshDialer::shared {
  std::mutex mu;
  sshClientPtr client;
  std::shared_ptr<attempt> connecting;
  base::Error connErr;
  bool closed = false;
  std::string seen;
  std::vector<std::string> route;
};

// One connection attempt: its end is raised through done; then cl or err holds its outcome.
struct sshDialer::attempt {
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
    if (sh.client == cl) sh.client.reset();
  }
  cl->close();
}

// Waits for the end of an attempt; fails when the awaiting coroutine is cancelled first.
base::Task<base::Status> attemptEnded(base::Call done) {
  (void)co_await done.wait();  // its error only says that the attempt ended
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
  release();
  auto& sh = *self->sh_;
  sshClientPtr late;
  {
    std::lock_guard lock(sh.mu);
    if (sh.closed) {
      if (r) late = std::move(*r);
      r = base::fail(errSetClosed());
    }
    sh.client = r ? *r : nullptr;
    sh.connErr = r ? base::Error() : r.error();
    sh.connecting.reset();
    a->cl = sh.client;
    a->err = sh.connErr;
  }
  if (late) late->close();
  a->raise();
  if (r) {
    auto ex = (*r)->executor();
    self->tasks_.spawn(ex, "SSH keep-alive", watch(self->sh_, *r, self->keepAlive_));
  }
}

base::Task<void> sshDialer::watch(std::shared_ptr<shared> sh, sshClientPtr cl,
                                  base::Duration every) {
  if (every > base::Duration::zero()) {
    base::TimePoint next = base::Clock::now() + every;
    for (;;) {
      bool ended = co_await cl->endedBefore(next);
      if (ended) break;
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) break;
      auto answered = co_await cl->keepAlive(every / 2 + std::chrono::seconds(1));
      if (!answered) {
        cl->close();
        break;
      }
      next += every;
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
      continue;
    }
    auto limit = earliest(call, hop);
    base::TimePoint until = limit ? *limit + std::chrono::seconds(1)
                                  : base::Clock::now() + set()->options().ConnectTimeout;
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
    if (const auto* refusal = base::as<sshOpenFailure>(ch.error())) {
      co_return base::fail(sshChannelError(name(), refusal->code, refusal->message));
    }
    if (call.err()) {
      co_return base::fail(makeError({.Proxy = name(),
                                      .Stage = Stage::Target,
                                      .Reason = 4,
                                      .Msg = "the SSH server did not open the channel in time",
                                      .Err = ch.error()}));
    }
    dropClient(*sh_, cl);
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
  if (prepared != nullptr && !prepared->empty()) {
    methods = *prepared;
  } else {
    auto made = sshAuthMethods(b.proxy().SSHKey, b.proxy().Password);
    if (!made) return base::fail(made.error());
    methods = std::move(*made);
  }
  auto pin = normalizeSSHPin(b.proxy().SSHHostKey);
  if (!pin) return base::fail(pin.error());
  return std::make_shared<sshDialer>(std::move(b), keepAlive, std::move(methods), std::move(*pin));
}

}  // namespace orvo::proxy::outbound
